/*
 * Parses an OASIS layout stream and hands its cells, shapes, labels and placements to an event
 * sink. OasReader takes START, then loops over records until END; a record fills the incoming slot
 * from its own fields and the modal state, and is delivered when a later record displaces it,
 * because PROPERTY records may still attach to it. CBLOCK payloads are inflated and run through
 * the same loop, while following blocks are inflated on worker threads. Names used before their
 * table entry travel as placeholders that finish() settles after END. The physical input folds
 * consumed bytes into the signatures END checks.
 */
#include "layout/oas_reader.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <zlib.h>

#include "base/parallel.h"
#include "layout/oas_encoding.h"
#include "layout/repetition.h"

namespace lumo::layout {

namespace {

// The int64 limits held in the wide type, so that to_coordinate compares wide sums without
// narrowing them first.
constexpr OasWide WIDE_INT64_LOW = std::numeric_limits<int64_t>::min();
constexpr OasWide WIDE_INT64_HIGH = std::numeric_limits<int64_t>::max();
// Ceiling for one string, 64 MiB; read_string also charges the string's length against the total
// below, so many medium strings are bounded as well.
constexpr uint64_t STRING_BOUND = uint64_t(1) << 26;
constexpr uint64_t STRING_TOTAL_BOUND = uint64_t(1) << 29;
constexpr uint64_t TABLE_BOUND = uint64_t(1) << 24;
constexpr uint64_t PROPERTY_BOUND = uint64_t(1) << 24;
// Caps the compressed and uncompressed counts of the file's CBLOCKs added together, as well as
// either count alone.
constexpr uint64_t CBLOCK_BOUND = uint64_t(1) << 29;
// The stream stores a repetition count minus two, so this largest stored value gives 16777214 + 2
// = 16777216 copies, which equals EXPANSION_BOUND.
constexpr uint64_t DIMENSION_BOUND = 16777214;
// Ceiling on the copies of a two-dimensional repetition, and on points times copies for a PATH.
constexpr uint64_t EXPANSION_BOUND = uint64_t(1) << 24;

// Names a record ID for error messages. Neighbouring IDs share a name where the format has several
// forms of one record, such as 3 and 4 for CELLNAME; an ID above 34 gives UNKNOWN, which is what
// read_records reports before it has read an ID.
const char* record_name(uint64_t id) {
    static const char* const names[] = {
        "PAD",        "START",      "END",        "CELLNAME",   "CELLNAME",  "TEXTSTRING", "TEXTSTRING",
        "PROPNAME",   "PROPNAME",   "PROPSTRING", "PROPSTRING", "LAYERNAME", "LAYERNAME",  "CELL",
        "CELL",       "XYABSOLUTE", "XYRELATIVE", "PLACEMENT",  "PLACEMENT", "TEXT",       "RECTANGLE",
        "POLYGON",    "PATH",       "TRAPEZOID",  "TRAPEZOID",  "TRAPEZOID", "CTRAPEZOID", "CIRCLE",
        "PROPERTY",   "LAST_PROPERTY", "XNAME",   "XNAME",      "XELEMENT",  "XGEOMETRY",  "CBLOCK"};
    return id < 35 ? names[id] : "UNKNOWN";
}

// Where a record was met, for error messages. It is copied into the pending slot, so a failure
// during delivery still points at the record that caused it and not at the one being read by then.
struct OasRecordContext {
    uint64_t id = 0;
    // A byte in the file. For a record inside a CBLOCK it is the byte of the CBLOCK record, since
    // the inner record has no file position of its own.
    uint64_t position = 0;
    bool in_cblock = false;
    uint64_t decompressed_offset = 0;
    uint64_t cblock_position = 0;
};

void report_record_error(ErrorHandler& error, const std::string& file, const OasRecordContext& context,
                         const std::string& message) {
    if (!error.ok()) return;
    std::string text = file + ": " + record_name(context.id) + " record " + std::to_string(context.id) + " at byte " +
                       std::to_string(context.position);
    if (context.in_cblock)
        text += " (CBLOCK at byte " + std::to_string(context.cblock_position) + ", decompressed byte " +
                std::to_string(context.decompressed_offset) + ")";
    text += ": " + message;
    error.set_error(text);
}

// Sets a message without file or position and returns false, so that callers can return the call
// itself. fail_record later wraps the text with the record's context. An error already set is
// kept, which lets a more specific message from a nested call stand.
bool plain_error(ErrorHandler& error, std::string message) {
    if (error.ok()) error.set_error(message);
    return false;
}

// ---- inputs ----

// The file, folding every byte consumed into both validation signatures.
class OasPhysicalInput : public OasInput {
public:
    explicit OasPhysicalInput(InputStream& stream) : stream_(stream), buffer_(std::size_t(1) << 16) {
        // Positions count from where the stream already stands, so they remain file bytes even if
        // something was consumed before.
        base_ = stream.position;
        begin_ = next_ = end_ = folded_ = buffer_.data();
    }

    // The CRC-32 and checksum-32 of `length` bytes from file byte `start` (after every range given
    // before), not yet folded in: used when the folding reaches them whole.
    void signed_ahead(uint64_t start, uint64_t length, uint32_t crc, uint32_t sum) {
        ranges_.push_back({start, length, crc, sum});
    }

    // Signatures over every byte consumed so far.
    void signatures(uint32_t& crc, uint32_t& checksum) {
        // Folding normally waits until buffered bytes are discarded, so the consumed part of the
        // current buffer must be caught up here. Bytes buffered beyond next_ stay out of the
        // result.
        fold(next_);
        crc = crc_.signature;
        checksum = checksum_.signature;
    }

    // Makes at least `n` bytes after the read position buffered when the file still has them, without
    // consuming any; false when it has fewer or the source fails (the failure is met again by the reads
    // that come to it).
    bool buffer_ahead(std::size_t n) {
        if (std::size_t(end_ - next_) >= n) return true;
        // The consumed bytes are about to be overwritten, so they go into the signatures first.
        // Unconsumed ones are kept and folded later.
        fold(next_);
        const std::size_t kept = std::size_t(end_ - next_);
        // Grows to at least double, so a run of rising requests doesn't copy the kept bytes each
        // time. Without growth the kept bytes slide to the front, where source and target may
        // overlap, hence memmove.
        if (buffer_.size() < n) {
            std::vector<uint8_t> bigger(std::max(n, 2 * buffer_.size()));
            std::memcpy(bigger.data(), next_, kept);
            buffer_.swap(bigger);
        } else {
            std::memmove(buffer_.data(), next_, kept);
        }
        // Must come before the pointers are reset: base_ is the file byte of begin_, and it moves
        // forward by exactly the consumed bytes dropped from the front.
        base_ += uint64_t(next_ - begin_);
        begin_ = next_ = folded_ = buffer_.data();
        end_ = begin_ + kept;
        // A failing source is met again, and reported, by the reads that come to it.
        ErrorHandler scratch;
        // A single read may return less than asked, so reading goes on until n bytes are there.
        // The buffer holds at least n bytes and fewer than n are filled, so room is above zero on
        // each pass.
        while (std::size_t(end_ - next_) < n) {
            std::size_t count = 0;
            const std::size_t room = buffer_.size() - std::size_t(end_ - begin_);
            uint8_t* free = buffer_.data() + (end_ - begin_);
            // A false result still leaves what did arrive in the buffer, and read_ahead makes use
            // of that near the end of the file.
            if (!stream_.read_some(free, room, count, scratch) || count == 0) return false;
            end_ += count;
        }
        return true;
    }

protected:
    bool fill(ErrorHandler& error) override {
        // Folds up to end_, since the whole buffer is replaced below. base_ advances by the same
        // length, which keeps file positions continuous across refills.
        fold(end_);
        base_ += uint64_t(end_ - begin_);
        std::size_t count = 0;
        // The pointers are made to describe an empty buffer before the read, so a failing source
        // leaves no stale bytes visible.
        begin_ = next_ = end_ = folded_ = buffer_.data();
        if (!stream_.read_some(buffer_.data(), buffer_.size(), count, error)) return false;
        end_ = begin_ + count;
        return true;
    }

private:
    InputStream& stream_;
    std::vector<uint8_t> buffer_;
    // First buffered byte not yet in the signatures. It has to be reset together with begin_ and
    // next_ whenever the buffer is refilled or compacted.
    const uint8_t* folded_;
    OasValidation crc_{1, 0};
    OasValidation checksum_{2, 0};

    // Bytes at [start, start + length) of the file whose signatures were computed elsewhere, in file order.
    struct Range {
        uint64_t start = 0, length = 0;
        uint32_t crc = 0, sum = 0;
    };
    // Ranges wait here until fold() reaches them. They must be added in rising file order, because
    // fold() looks at the front one alone.
    std::deque<Range> ranges_;

    // Brings both signatures up to `to`, using ready-made range signatures where it can. With
    // folding at byte 100, a target of 500 and a range of 150 bytes at 200, bytes 100 to 199 are
    // hashed, the range is combined in one step, and bytes 350 to 499 are hashed.
    void fold(const uint8_t* to) {
        if (to <= folded_) return;
        const uint64_t until = base_ + uint64_t(to - begin_);
        while (!ranges_.empty()) {
            const Range& range = ranges_.front();
            const uint64_t from = base_ + uint64_t(folded_ - begin_);
            if (range.start < from) {  // met in part: folded byte by byte
                ranges_.pop_front();
                continue;
            }
            // The range ends beyond the bytes consumed so far and can't be combined yet.
            // fold_bytes below may then run into its beginning, in which case the next call drops
            // it and hashes the rest directly.
            if (range.start + range.length > until) break;
            // Bytes before the range must be folded first, because a CRC depends on order.
            fold_bytes(folded_ + (range.start - from));
            // Joins the CRC of what came before with that of the range; the length is needed
            // because the earlier CRC has to be carried across that many bytes.
            crc_.signature = uint32_t(crc32_combine(crc_.signature, range.crc, z_off_t(range.length)));
            // The checksum is a plain sum modulo 2^32, so that of a range can simply be added.
            checksum_.signature += range.sum;
            folded_ += range.length;
            ranges_.pop_front();
        }
        fold_bytes(to);
    }

    // Hashes the bytes from folded_ up to `to` into both signatures. Both are kept because the
    // scheme that selects one is read at the very end of the file.
    void fold_bytes(const uint8_t* to) {
        if (to <= folded_) return;
        update_validation(crc_, folded_, std::size_t(to - folded_));
        update_validation(checksum_, folded_, std::size_t(to - folded_));
        folded_ = to;
    }
};

// The decompressed payload of one CBLOCK, held to its declared byte counts.
class OasCblockInput : public OasInput {
public:
    // Takes a reference to the outer input and to the file name, so both must outlive this object.
    // The output buffer is at most 64 KiB; the caller has rejected an uncompressed count of zero,
    // so it isn't empty.
    OasCblockInput(OasInput& outer, uint64_t compressed, uint64_t uncompressed, const std::string& file,
                   uint64_t position, ErrorHandler& error)
        : outer_(outer), remaining_(compressed), declared_(uncompressed), file_(file), cblock_position_(position),
          output_(std::size_t(std::min<uint64_t>(uncompressed, uint64_t(1) << 16))) {
        std::memset(&stream_, 0, sizeof(stream_));
        // Negative window bits tell zlib that the data is raw DEFLATE, without a zlib or gzip
        // header and trailer.
        ready_ = inflateInit2(&stream_, -15) == Z_OK;
        if (!ready_) fail(error, "unable to initialize raw DEFLATE stream");
        begin_ = next_ = end_ = output_.data();
    }
    ~OasCblockInput() override {
        if (ready_) inflateEnd(&stream_);
    }
    OasCblockInput(const OasCblockInput&) = delete;
    OasCblockInput& operator=(const OasCblockInput&) = delete;

protected:
    // Inflates until some output exists, and returns true with an empty buffer once the stream has
    // ended. A fault sets failed_, so later calls fail as well and inflate is not called again on
    // a broken stream.
    bool fill(ErrorHandler& error) override {
        base_ += uint64_t(end_ - begin_);
        begin_ = next_ = end_ = output_.data();
        if (!ready_ || failed_) return false;
        if (finished_) return true;
        for (;;) {
            if (finished_) return true;
            // Takes more input after inflate has used up the last piece, and not beyond the
            // declared compressed count, so bytes of the next record are not touched.
            if (stream_.avail_in == 0 && remaining_ != 0) {
                const std::size_t m = std::size_t(std::min<uint64_t>(remaining_, sizeof(input_)));
                if (!outer_.read_exact(input_, m, error, "OASIS CBLOCK compressed payload")) {
                    failed_ = true;
                    return false;
                }
                remaining_ -= m;
                stream_.next_in = input_;
                stream_.avail_in = uInt(m);
            }
            stream_.next_out = output_.data();
            stream_.avail_out = uInt(output_.size());
            const int status = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t wrote = output_.size() - stream_.avail_out;
            produced_ += wrote;
            // Tested after each step, so a stream that inflates to far more than it declared is
            // stopped within one output buffer of the limit.
            if (produced_ > declared_) return fail(error, "decompressed byte count exceeds the declared count");
            if (status == Z_STREAM_END) {
                // The stream must end exactly with the declared payload; bytes left over, whether
                // still outside or already in input_, are an error.
                if (remaining_ != 0 || stream_.avail_in != 0)
                    return fail(error, "raw DEFLATE stream has extra compressed payload");
                if (produced_ != declared_)
                    return fail(error, "decompressed byte count does not match the declared count");
                finished_ = true;
            } else if (status != Z_OK) {
                return fail(error, "invalid raw DEFLATE stream");
            } else if (wrote == 0 && stream_.avail_in == 0 && remaining_ == 0) {
                return fail(error, "truncated raw DEFLATE stream");
            }
            // A step may consume input without producing output, for example while reading a block
            // header. Looping then avoids an empty buffer, which the reader would take for the end
            // of the data.
            if (wrote > 0) {
                end_ = begin_ + wrote;
                return true;
            }
        }
    }

private:
    OasInput& outer_;
    z_stream stream_;
    uint8_t input_[16384];
    // Compressed bytes not yet fetched from the outer input.
    uint64_t remaining_;
    uint64_t declared_;
    // Output so far, compared with the declared count as it grows and again at the end of the
    // stream.
    uint64_t produced_ = 0;
    const std::string& file_;
    uint64_t cblock_position_;
    std::vector<uint8_t> output_;
    bool ready_ = false;
    bool finished_ = false;
    bool failed_ = false;

    // Builds a whole message with file and position, because fill() is reached from deep inside
    // field readers. OasReader::fail_record recognises its beginning and doesn't wrap it a second
    // time.
    bool fail(ErrorHandler& error, const char* message) {
        failed_ = true;
        if (error.ok())
            error.set_error(file_ + ": CBLOCK record 34 at byte " + std::to_string(cblock_position_) + ": " + message);
        return false;
    }
};

// Bytes kept between CBLOCKs: grown as they arrive, never zero-filled.
class OasByteBuffer {
public:
    uint8_t* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    // Room for `n` bytes in all (the contents are kept).
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        // Grows by at least half, so that appending a payload in small steps costs a bounded
        // number of copies per byte.
        const std::size_t grown = std::max(n, capacity_ + capacity_ / 2);
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        // Copies the used part alone; the rest of the new array is uninitialised and must be
        // written before it is read.
        if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = grown;
    }
    // Bytes gained by growing hold no defined value, so callers write them directly afterwards.
    // Shrinking keeps the capacity for the next payload.
    void resize(std::size_t n) {
        reserve(n);
        size_ = n;
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// One raw DEFLATE stream, reset for each payload.
class OasInflater {
public:
    OasInflater() { std::memset(&stream_, 0, sizeof(stream_)); }
    ~OasInflater() {
        if (ready_) inflateEnd(&stream_);
    }
    OasInflater(const OasInflater&) = delete;
    OasInflater& operator=(const OasInflater&) = delete;

    // Inflates a whole raw DEFLATE stream: true when it ends exactly at the end of the input with exactly
    // `declared` bytes. The output grows from four times the input (the declared count is a ceiling, not
    // a size hint).
    bool inflate_whole(const uint8_t* packed, std::size_t size, OasByteBuffer& out, uint64_t declared) {
        // The stream is set up on first use and afterwards just reset, which keeps zlib's
        // allocated state between payloads.
        if (!ready_) {
            ready_ = inflateInit2(&stream_, -15) == Z_OK;
            if (!ready_) return false;
        } else if (inflateReset2(&stream_, -15) != Z_OK) {
            return false;
        }
        // zlib's byte counters for input and output are of type uInt, so larger sizes can't be
        // passed in one call.
        if (size > std::numeric_limits<uInt>::max() || declared > std::numeric_limits<uInt>::max()) return false;
        // For 100,000 packed bytes with 1,000,000 declared, the first room is 400,000 and the next
        // is min(1,000,000, 1,600,000) = 1,000,000. A false declared count thus doesn't reserve
        // its full size unless the data really fills the room.
        std::size_t room = std::size_t(std::min<uint64_t>(declared, std::max<uint64_t>(65536, 4 * uint64_t(size))));
        out.resize(room);
        stream_.next_in = const_cast<Bytef*>(packed);
        stream_.avail_in = uInt(size);
        stream_.next_out = out.data();
        stream_.avail_out = uInt(room);
        for (;;) {
            const int status = inflate(&stream_, Z_FINISH);
            if (status == Z_STREAM_END)
                return stream_.avail_in == 0 && stream_.total_out == declared;
            if (status != Z_BUF_ERROR && status != Z_OK) return false;
            // Room left over means the input ran out. A full buffer already at the declared size
            // means the stream holds more than it declared.
            if (stream_.avail_out != 0 || room >= declared) return false;  // truncated input or too long
            const std::size_t grown = std::size_t(std::min<uint64_t>(declared, 4 * uint64_t(room)));
            out.resize(grown);
            // resize may have moved the buffer, so the output pointer is taken anew, just behind
            // the bytes already written.
            stream_.next_out = out.data() + room;
            stream_.avail_out = uInt(grown - room);
            room = grown;
        }
    }

private:
    z_stream stream_;
    bool ready_ = false;
};

// A CBLOCK that follows the current one, inflated on a worker thread while earlier records are read.
struct OasInflateJob {
    // File bytes of the CBLOCK record and of its payload, then the two declared counts.
    // parse_cblock compares position and counts with the record it really meets before it takes
    // the result.
    uint64_t position = 0, payload = 0, compressed = 0, uncompressed = 0;
    OasByteBuffer packed, inflated;
    // False also after an exception in the worker. The reading thread then inflates the payload
    // itself, so a failed job costs time but doesn't decide the outcome.
    bool ok = false;
    bool done = false;  // guarded by the pool's mutex
    // Validation signatures of the payload.
    OasValidation crc{1, 0}, sum{2, 0};

    void run(OasInflater& inflater) {
        try {
            // Jobs are reused, so the signatures of the previous payload must be cleared before
            // new bytes are folded in.
            crc.signature = sum.signature = 0;
            update_validation(crc, packed.data(), packed.size());
            update_validation(sum, packed.data(), packed.size());
            ok = inflater.inflate_whole(packed.data(), packed.size(), inflated, uncompressed);
        } catch (...) {
            ok = false;
        }
    }
};

// Worker threads inflating queued CBLOCKs, each with its own stream; started with the first job.
class OasInflatePool {
public:
    ~OasInflatePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex, so that a worker can't test it and then miss the wake-up that
            // follows. A job still running is finished before join returns; queued ones are
            // dropped.
            stop_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    // False when no worker could be started (the job is then left undone).
    bool submit(OasInflateJob* job, unsigned workers) {
        // Tops the pool up to the wanted number of threads. If the system refuses one, the loop
        // stops and the threads already running carry on with the work.
        while (threads_.size() < workers) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (...) {
                break;
            }
        }
        if (threads_.empty()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A reused job still has the flag from its last run. It is cleared before the job is
            // queued, otherwise wait() could return before the worker has begun.
            job->done = false;
            queue_.push_back(job);
        }
        work_.notify_one();
        return true;
    }

    // Blocks until the job has run. The worker sets done after run() returns and doesn't touch the
    // job again, so afterwards the caller may read, move or reuse it. A job that was never queued
    // would block here for good.
    void wait(OasInflateJob* job) {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [job] { return job->done; });
    }

private:
    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<OasInflateJob*> queue_;
    std::vector<std::thread> threads_;
    bool stop_ = false;

    // Loop of one worker. The mutex is held while the queue and flags are looked at and released
    // while a job runs, so other workers and the reading thread can proceed.
    void serve() {
        OasInflater inflater;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Stopping comes before remaining jobs, which keeps the destructor from waiting for
            // blocks nobody will read.
            if (stop_) return;
            OasInflateJob* const job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            job->run(inflater);
            lock.lock();
            // Set with the mutex held again, which also makes the job's results visible to the
            // thread that sees the flag in wait().
            job->done = true;
            finished_.notify_all();
        }
    }
};

// ---- name tables ----

class OasNameTable {
public:
    // The label goes into error messages and placeholders. With `unique` set, a text may belong to
    // one reference alone, as for cell, text and property names; PROPSTRING and XNAME tables may
    // repeat a text.
    OasNameTable(const char* table_label, bool unique) : label(table_label), unique_values(unique) {}

    const char* label;
    bool unique_values;
    // Zero until the first record, then 1 for implicit or 2 for explicit numbering. One table must
    // stay with one of them.
    uint32_t mode = 0;
    // Number of records so far, which is also the next implicit reference: the third implicit
    // CELLNAME gets reference 2.
    uint64_t count = 0;
    std::unordered_map<uint64_t, std::string> names;
    std::unordered_map<std::string, uint64_t> numbers;
    // Placeholders handed out for references that were used before their entry arrived. They stay
    // here after the entry is known, so that later uses of the reference keep giving the same
    // name.
    std::unordered_map<uint64_t, std::string> forward;

    // Binds a reference to its text after checking numbering mode, size and duplicates. If the
    // reference was used earlier, the placeholder given out then is recorded in `renames`, from
    // which finish() and the sink take the final text.
    bool add(bool implicit, uint64_t reference, const std::string& text,
             std::unordered_map<std::string, std::string>& renames, ErrorHandler& error) {
        const uint32_t record_mode = implicit ? 1 : 2;
        if (mode != 0 && mode != record_mode)
            return plain_error(error, std::string(label) + " table mixes implicit and explicit records");
        mode = record_mode;
        if (++count > TABLE_BOUND)
            return plain_error(error, std::string(label) + " table exceeds the configured entry bound");
        // Repeating a reference is an error even if the text is the same.
        if (names.count(reference))
            return plain_error(error, std::string(label) + " table repeats reference " + std::to_string(reference));
        if (unique_values) {
            const auto found = numbers.find(text);
            if (found != numbers.end() && found->second != reference)
                return plain_error(error, std::string(label) + " table assigns one value to multiple references");
            numbers.emplace(text, reference);
        }
        names.emplace(reference, text);
        if (!forward.empty()) {
            const auto early = forward.find(reference);
            if (early != forward.end()) renames[early->second] = text;
        }
        return true;
    }

    // Gives the text of a reference or, if it has none yet, a placeholder. Early placeholders come
    // first on purpose: a cell referred to both before and after its entry would otherwise appear
    // under two names until the end.
    std::string name_of(uint64_t reference, uint64_t& counter) {
        if (!forward.empty()) {
            const auto early = forward.find(reference);
            if (early != forward.end()) return early->second;
        }
        const auto bound = names.find(reference);
        if (bound != names.end()) return bound->second;
        // Starts with a NUL, which read_string refuses in n-strings and a-strings, so it can't
        // equal a name from the file. The running counter, shared by the tables, makes it unique.
        std::string placeholder = std::string(1, '\0') + "LUMORA_OAS_" + label + "_" + std::to_string(counter++) + "_" +
                                  std::to_string(reference);
        forward.emplace(reference, placeholder);
        return placeholder;
    }

    // Looks up the bound text without creating a placeholder; null if there is no entry. The
    // pointer refers into the table.
    const std::string* find(uint64_t reference) const {
        const auto bound = names.find(reference);
        return bound == names.end() ? nullptr : &bound->second;
    }

    // Run after END, when the tables are complete: a reference that was used early and never bound
    // is an error. References met after their entry were resolved at once and need no check.
    bool check_references(ErrorHandler& error) const {
        for (const auto& [reference, placeholder] : forward)
            if (!names.count(reference))
                return plain_error(error, std::string(label) + " reference " + std::to_string(reference) +
                                              " has no name-table entry");
        return true;
    }
};

// ---- modal state and pending record ----

struct OasModalState {
    // False until a CELL or XY mode record sets it; read_xy refuses coordinates before that.
    bool xy_defined = false;
    bool xy_absolute = true;
    // Placements, texts and geometry have separate running positions. Rectangles, polygons, paths,
    // trapezoids and circles share the geometry one, so in relative mode a circle is offset from
    // the shape before it.
    int64_t placement_x = 0, placement_y = 0, text_x = 0, text_y = 0, geometry_x = 0, geometry_y = 0;
    bool has_placement_cell = false;
    std::string placement_cell;
    bool has_text_string = false;
    std::string text_string;
    bool has_layer = false, has_datatype = false, has_textlayer = false, has_texttype = false;
    uint32_t layer = 0, datatype = 0, textlayer = 0, texttype = 0;
    // Shared by rectangles and both trapezoid kinds, so a size given for one of them is inherited
    // by the next.
    bool has_w = false, has_h = false;
    uint64_t w = 0, h = 0;
    // Point lists relative to their origin; records translate them, never copy them.
    bool has_polygon_points = false, has_path_points = false;
    std::vector<IntPoint> polygon_points;
    std::vector<IntPoint> path_points;
    bool has_halfwidth = false, has_start_extension = false, has_end_extension = false;
    uint64_t halfwidth = 0;
    int64_t start_extension = 0, end_extension = 0;
    bool has_ctrapezoid_type = false;
    uint64_t ctrapezoid_type = 0;
    bool has_radius = false;
    uint64_t radius = 0;
    // Shared with the records that use it and const, so a later repetition replaces the pointer
    // and leaves records already holding the old one unaffected.
    std::shared_ptr<const LayoutRepetition> repetition;
    bool has_property_name = false;
    std::string property_name;
    bool has_value_list = false;
    std::vector<PropertyScalar> value_list;
};

// Selects what emit() does with a pending record. Rectangles and both kinds of trapezoid are
// delivered as Polygon, while Start, CellName, NameIgnored and Cell are held back solely for the
// properties that may follow them.
enum class PendingKind { Start, CellName, NameIgnored, Cell, Placement, Text, Polygon, Path, Circle };

// One record waiting for its properties. The slots are reused without clearing, so a parser must
// set the fields that emit() reads for its kind; others may still hold values of an earlier
// record.
struct OasPendingElement {
    bool active = false;
    OasRecordContext context;
    // Null until the first PROPERTY record arrives, so records without properties allocate
    // nothing.
    std::shared_ptr<Properties> properties;
    PendingKind kind = PendingKind::Start;
    std::string name;
    // Meaning depends on kind: the sink's cell number for most elements, the place in cells_ for
    // Cell, the record's ordinal for CellName. Polygon leaves it unset, and emit() uses
    // current_cell_ there.
    uint64_t index = 0;
    Layer layer;
    std::vector<IntPoint> points;
    std::shared_ptr<const LayoutRepetition> repetition;
    bool is_rectangle = false;
    // Used by placements and circles; texts and outlines carry their coordinates in points.
    IntPoint origin{0, 0};
    double rotation = 0.0;
    double magnification = 1.0;
    bool x_reflection = false;
    int64_t width = 0, begin_extension = 0, end_extension = 0, radius = 0;
    int32_t path_type = 0;
};

// The repetition of a pending record (null: a single copy).
const LayoutRepetition& repetition_of(const OasPendingElement& p) {
    static const LayoutRepetition single;
    return p.repetition ? *p.repetition : single;
}

struct CellEntry {
    uint64_t index;
    std::string name;
    std::shared_ptr<Properties> properties;
    // Taken from the counter that also numbers CELLNAME records, so finish() can tell which of the
    // two came first in the file.
    uint64_t ordinal;
};

struct CellNameEntry {
    std::string name;
    std::shared_ptr<Properties> properties;
    uint64_t ordinal;
};

// Adds the values of source behind those target already has under the same name. The target is
// created when first needed, and a null source changes nothing. The source is copied from and
// stays as it was.
void append_properties(std::shared_ptr<Properties>& target, const std::shared_ptr<Properties>& source) {
    if (!source) return;
    if (!target) target = make_properties();
    for (const auto& [name, values] : source->entries) {
        PropertyList& list = target->entries[name];
        list.insert(list.end(), values.begin(), values.end());
    }
}

// ---- the reader ----

class OasReader {
public:
    OasReader(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
              detail::EventSink& sink, ErrorHandler& error)
        : physical_(stream), file_(file), library_properties_(library_properties), sink_(sink), error_(error) {
        reset_modal(false);
    }

    // Runs the whole parse. Errors that were set without file name, such as a failed read of the
    // START record ID, get it added here, so a caller can count on the message naming the file.
    bool read() {
        if (!parse_start() || !read_records(physical_, false, 0)) {
            if (!error_.ok() && error_.message.find(file_) == std::string::npos) {
                std::string text = file_ + ": " + error_.message;
                // set_error is used on a cleared handler, the same way report_record_error expects
                // one that is ok.
                error_.level = 0;
                error_.message.clear();
                error_.set_error(text);
            }
            return false;
        }
        // Faults found while resolving names have no record of their own, so they are reported at
        // END.
        if (!finish()) return fail_record(end_context_);
        // Asked after finish(), when the sink has been given the final names that references are
        // matched by.
        if (sink_.has_dependency_cycle()) {
            report_record_error(error_, file_, end_context_, "reference cycle detected");
            return false;
        }
        return true;
    }

private:
    OasPhysicalInput physical_;
    const std::string& file_;
    std::shared_ptr<Properties>& library_properties_;
    detail::EventSink& sink_;
    ErrorHandler& error_;
    ExactRational scale_;
    OasModalState modal_;
    // The pending record and the one being read; defer swaps their roles.
    OasPendingElement slots_[2];
    // Flipping this index turns the freshly filled slot into the pending one without copying
    // points or strings, and both slots keep their buffers.
    int pending_slot_ = 0;
    OasPendingElement& pending() { return slots_[pending_slot_]; }
    OasPendingElement& incoming() { return slots_[1 - pending_slot_]; }
    OasRecordContext end_context_;
    OasNameTable cellnames_{"CELLNAME", true};
    OasNameTable textstrings_{"TEXTSTRING", true};
    OasNameTable propnames_{"PROPNAME", true};
    OasNameTable propstrings_{"PROPSTRING", false};
    OasNameTable xnames_{"XNAME", false};
    // Final text for each placeholder whose entry has arrived, for table references and property
    // strings alike. It is passed to the sink at the end.
    std::unordered_map<std::string, std::string> renames_;
    std::unordered_map<std::string, std::string> property_strings_;
    // Cells in file order, as opposed to the numbers the sink gives out, which are kept in the
    // index field.
    std::vector<CellEntry> cells_;
    std::vector<CellNameEntry> cellname_properties_;
    // Holds the property sets alive until finish(), which also ensures that the raw pointers used
    // as keys in property_log_ stay distinct.
    std::vector<std::shared_ptr<Properties>> created_properties_;
    // Property values per set in the order read, still with placeholders. finish() rebuilds the
    // sets from it.
    std::unordered_map<const Properties*, std::vector<std::pair<std::string, PropertyValue>>> property_log_;
    // Reference and value type of each PROPSTRING use. Which characters are allowed depends on the
    // type, and the text may come later in the file, so the check waits for finish().
    std::vector<std::pair<uint64_t, uint64_t>> propstring_uses_;
    // Pairs of strict-mode flag and byte offset, read from START or END. The offsets are used for
    // a range check against the file length, not for seeking.
    uint64_t table_offsets_[6][2] = {};
    uint64_t placeholder_counter_ = 0;
    uint64_t string_bytes_ = 0;
    uint64_t property_count_ = 0;
    uint64_t property_values_ = 0;
    uint64_t cblock_bytes_ = 0;
    // One counter for CELLNAME and CELL records together, which gives their relative order in the
    // file.
    uint64_t record_ordinal_ = 0;
    uint64_t current_cell_ = 0;
    bool in_cell_ = false;
    bool offsets_at_end_ = false;
    bool end_seen_ = false;
    uint64_t ignored_name_properties_ = 0;
    // The compressed and inflated bytes of the current CBLOCK (CBLOCKs do not nest).
    OasByteBuffer packed_, inflated_;
    OasInflater inflater_;
    // CBLOCKs read ahead, in file order, with their compressed and inflated bytes held; spare jobs keep
    // their buffers for reuse. The pool is destroyed first, so no worker outlives its job.
    std::deque<std::unique_ptr<OasInflateJob>> ahead_, spare_;
    uint64_t ahead_bytes_ = 0;
    unsigned ahead_workers_ = std::max(1u, std::min(3u, available_cores() - 1));
    OasInflatePool pool_;

    // ---- errors ----

    bool fail_record(const OasRecordContext& context) {
        // A CBLOCK's inflation fault met inside a record is already a whole message.
        if (!error_.ok() && error_.message.rfind(file_ + ": CBLOCK record 34 at byte ", 0) == 0) return false;
        // Takes over the bare message left by a field reader and adds record name and position.
        // The handler must be cleared in between, because report_record_error ignores a call while
        // an error is set.
        std::string text = error_.message.empty() ? std::string("invalid record") : error_.message;
        error_.level = 0;
        error_.message.clear();
        report_record_error(error_, file_, context, text);
        return false;
    }

    // For faults the parser finds itself: reports with context at once and returns false, so it
    // can end a parse function directly.
    bool record_error(const OasRecordContext& context, const std::string& message) {
        report_record_error(error_, file_, context, message);
        return false;
    }

    // ---- field readers ----

    bool read_string(OasInput& in, char kind, std::string& out, const char* label) {
        if (!oas_read_bytes(in, out, STRING_BOUND, error_, label)) return false;
        // A running total over the file. Strings are charged on each appearance, repeated texts
        // included.
        if (string_bytes_ + out.size() > STRING_TOTAL_BOUND)
            return plain_error(error_, "OASIS strings exceed the configured aggregate byte bound");
        string_bytes_ += out.size();
        // Kind n needs at least one character, each from 0x21 to 0x7E, so no blanks; kind a may be
        // empty and allows the blank 0x20; for kind b no character is refused.
        if (kind == 'n') {
            if (out.empty()) return plain_error(error_, std::string(label) + " is an empty n-string");
            for (const char c : out)
                if (uint8_t(c) < 0x21 || uint8_t(c) > 0x7E)
                    return plain_error(error_, std::string(label) + " contains an invalid character");
        } else if (kind == 'a') {
            for (const char c : out)
                if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E)
                    return plain_error(error_, std::string(label) + " contains an invalid character");
        }
        return true;
    }

    // Reads the number in full width first, so a value above 32 bits is reported and not cut to
    // its low bits.
    bool read_uint32(OasInput& in, uint32_t& value, const char* label) {
        uint64_t v;
        if (!oas_read_unsigned(in, v, error_, label)) return false;
        if (v > UINT32_MAX) return plain_error(error_, std::string(label) + " exceeds uint32 range");
        value = uint32_t(v);
        return true;
    }

    // Checks that a value the record leaves out was set earlier. Records that omit it depend on
    // this, because reset_modal clears the flags at each CELL and name record.
    bool require_modal(bool defined, const char* name) {
        if (defined) [[likely]]
            return true;
        return modal_missing(name);
    }
    [[gnu::cold, gnu::noinline]] bool modal_missing(const char* name) {
        return plain_error(error_, std::string("undefined OASIS modal variable ") + name);
    }

    // Narrows a wide result to 64 bits, or reports it and leaves result unchanged. Callers compute
    // in the wide type, so an overflowing sum is seen here with its true value.
    bool to_coordinate(OasWide value, int64_t& result, const char* label) {
        if (value < WIDE_INT64_LOW || value > WIDE_INT64_HIGH) [[unlikely]]
            return out_of_range(label);
        result = int64_t(value);
        return true;
    }
    [[gnu::cold, gnu::noinline]] bool out_of_range(const char* label) {
        return plain_error(error_, std::string(label) + " exceeds the supported coordinate range");
    }

    // Updates a modal position in place from the fields whose bits are set; a coordinate left out
    // keeps its old value. With x at 100, a read value of 20 gives 20 in absolute mode and 120 in
    // relative mode. The bits are parameters because placements and shapes place them differently.
    bool read_xy(OasInput& in, uint8_t info, uint8_t x_bit, uint8_t y_bit, int64_t& x, int64_t& y) {
        // Asked even when neither coordinate is present, because the old position is used in that
        // case.
        if (!require_modal(modal_.xy_defined, "xy-mode")) return false;
        int64_t v;
        if (info & x_bit) {
            if (!oas_read_signed(in, v, error_, "OASIS x coordinate")) return false;
            if (modal_.xy_absolute)
                x = v;
            else if (!to_coordinate(OasWide(x) + v, x, "OASIS x coordinate"))
                return false;
        }
        if (info & y_bit) {
            if (!oas_read_signed(in, v, error_, "OASIS y coordinate")) return false;
            if (modal_.xy_absolute)
                y = v;
            else if (!to_coordinate(OasWide(y) + v, y, "OASIS y coordinate"))
                return false;
        }
        return true;
    }

    // Moves a relative point list to x, y and writes it to `out`, whose capacity is reused. The
    // first pass adds without branching and collects overflow in one flag; a second, checked pass
    // runs just for the failing case, to find which coordinate to name.
    bool translate_points(const std::vector<IntPoint>& points, int64_t x, int64_t y, std::vector<IntPoint>& out) {
        out.resize(points.size());
        bool overflow = false;
        IntPoint* o = out.data();
        for (const IntPoint& p : points) {
            // The plain | makes sure both additions run, so both coordinates are stored whatever
            // the first one reports.
            overflow |= __builtin_add_overflow(p.x, x, &o->x) | __builtin_add_overflow(p.y, y, &o->y);
            ++o;
        }
        if (!overflow) return true;
        // The first coordinate out of range names the error.
        out.clear();
        out.reserve(points.size());
        for (const IntPoint& p : points) {
            IntPoint q;
            if (!to_coordinate(OasWide(p.x) + x, q.x, "OASIS translated x coordinate") ||
                !to_coordinate(OasWide(p.y) + y, q.y, "OASIS translated y coordinate"))
                return false;
            out.push_back(q);
        }
        return true;
    }

    // Forgets the modal values, as is needed at START, at a name record and at a CELL. With
    // from_cell the xy-mode is defined as absolute from the start; otherwise it stays undefined.
    void reset_modal(bool from_cell) {
        // The lists keep their capacity.
        std::vector<PropertyScalar> values = std::move(modal_.value_list);
        std::vector<IntPoint> polygon = std::move(modal_.polygon_points), path = std::move(modal_.path_points);
        values.clear();
        polygon.clear();
        path.clear();
        // Resets all fields at once, so a field added to the struct is covered as long as it has a
        // default. The emptied vectors are put back afterwards.
        modal_ = OasModalState{};
        modal_.value_list = std::move(values);
        modal_.polygon_points = std::move(polygon);
        modal_.path_points = std::move(path);
        modal_.xy_defined = from_cell;
        modal_.xy_absolute = true;
    }

    // ---- pending record ----

    // Makes `incoming_` the pending record after delivering the one before it.
    bool defer(const OasRecordContext& context, PendingKind kind) {
        // The old record goes out first, while it is still in the pending slot. The new one sits
        // complete in the other slot, so a flush doesn't disturb it.
        if (!flush_pending()) return false;
        pending_slot_ = 1 - pending_slot_;
        OasPendingElement& p = pending();
        p.active = true;
        p.context = context;
        p.kind = kind;
        p.properties.reset();
        return true;
    }

    // Delivers the pending record, if there is one. It is marked inactive beforehand, so it can't
    // be delivered twice and a PROPERTY that follows finds nothing to attach to. A failure is
    // reported at the delivered record's position, not at the one now being parsed.
    bool flush_pending() {
        OasPendingElement& p = pending();
        if (!p.active) return true;
        p.active = false;
        std::shared_ptr<Properties> properties = std::move(p.properties);
        p.properties.reset();
        if (!emit(p, properties)) return fail_record(p.context);
        return true;
    }

    // Turns the slot into a sink call or into bookkeeping for finish(). Points and strings mostly
    // stay in the slot for reuse, while the repetition is released, as its list of displacements
    // can be large.
    bool emit(OasPendingElement& p, const std::shared_ptr<Properties>& properties) {
        switch (p.kind) {
            case PendingKind::Start:
                // Also assigned when START had no properties, so the caller's pointer becomes null
                // then.
                library_properties_ = properties;
                return true;
            case PendingKind::CellName:
                cellname_properties_.push_back({p.name, properties, p.index});
                return true;
            case PendingKind::NameIgnored:
                // Properties on these name records are dropped and merely counted, which leads to
                // one warning at the end.
                if (properties) ignored_name_properties_++;
                return true;
            case PendingKind::Cell:
                // The index is a place in cells_. It stays valid because entries are appended and
                // none is removed.
                cells_[p.index].properties = properties;
                return true;
            case PendingKind::Placement: {
                LayoutPlacement placement;
                placement.cell = p.index;
                // May still be a placeholder; the sink receives the map of final names at the end.
                // The string is moved out, and parse_placement assigns a new one for the next
                // placement.
                placement.name = std::move(p.name);
                placement.origin = p.origin;
                placement.repetition = repetition_of(p);
                placement.rotation = p.rotation;
                placement.magnification = p.magnification;
                placement.x_reflection = p.x_reflection;
                placement.record_kind = OasisPlacement;
                placement.properties = properties;
                placement.offset = p.context.position;
                p.repetition.reset();
                return sink_.placement(std::move(placement));
            }
            case PendingKind::Text: {
                const bool ok = sink_.label(p.index, p.layer, p.points, p.name, 8, 0.0, 1.0, false, repetition_of(p),
                                            properties, p.context.position);
                p.repetition.reset();
                return ok;
            }
            case PendingKind::Polygon: {
                // Uses current_cell_ because the polygon parsers don't store a cell. That holds
                // because parse_cell flushes before it changes current_cell_.
                const bool ok = sink_.polygon(current_cell_, p.is_rectangle, p.layer, p.points, repetition_of(p),
                                              properties, p.context.position);
                p.repetition.reset();
                return ok;
            }
            case PendingKind::Path: {
                const bool ok = sink_.path(p.index, p.layer, p.points, p.width, true, p.path_type, p.begin_extension,
                                           p.end_extension, repetition_of(p), properties, p.context.position);
                p.repetition.reset();
                return ok;
            }
            case PendingKind::Circle: {
                const bool ok = sink_.circle(p.index, p.layer, p.origin, p.radius, repetition_of(p), properties,
                                             p.context.position);
                p.repetition.reset();
                return ok;
            }
        }
        return true;
    }

    // Attaches values to the pending record; parse_property has checked that there is one. The
    // value is entered in the set and in the log, since names and texts may still be placeholders.
    void add_property(const std::string& name, const std::vector<PropertyScalar>& values) {
        if (!pending().properties) {
            pending().properties = make_properties();
            created_properties_.push_back(pending().properties);
        }
        PropertyValue value;
        // A single value is stored as itself. None or several are stored as a list, which may
        // therefore be empty.
        if (values.size() == 1)
            value = std::visit([](const auto& v) { return PropertyValue(v); }, values[0]);
        else
            value = PropertyValue(values);
        pending().properties->entries[name].push_back(value);
        property_log_[pending().properties.get()].emplace_back(name, std::move(value));
    }

    // ---- records ----

    bool read_records(OasInput& in, bool in_cblock, uint64_t cblock_position) {
        for (;;) {
            // END sets the flag in parse_end, after it has made sure that no bytes follow, so the
            // loop stops here without another read.
            if (end_seen_) return true;
            const uint64_t s = in.position();
            // The ID isn't known yet, so 35 stands in and prints as UNKNOWN. Within a CBLOCK the
            // position is that of the CBLOCK record, and s counts bytes inside the decompressed
            // data.
            OasRecordContext context{35, in_cblock ? cblock_position : s, in_cblock, s, cblock_position};
            bool end;
            if (!in.at_end(end, error_)) {
                // An inflation fault already names the file and its CBLOCK, so it is passed on as
                // it is; other messages are given the record's context.
                if (error_.message.find(file_) == std::string::npos) return fail_record(context);
                return false;
            }
            if (end) {
                // The end of a block is a normal return to the record loop of the file. At file
                // level, running out of bytes means that END is missing.
                if (in_cblock) return true;
                context.id = 2;
                return record_error(context, "missing END record");
            }
            uint64_t id;
            if (!oas_read_unsigned(in, id, error_, "OASIS record ID")) return fail_record(context);
            context.id = id;
            if (id > 34) return record_error(context, "record ID exceeds 34");
            if (in_cblock) {
                // IDs 1, 2, 13 and 14 are START, END and both CELL forms. Refusing END and CBLOCK
                // here matters to the code below: parse_end reads from the physical input, and the
                // CBLOCK buffers exist once.
                if (id == 1 || id == 2 || id == 13 || id == 14)
                    return record_error(context, std::string(record_name(id)) + " is forbidden inside CBLOCK");
                if (id == 34) return record_error(context, "nested CBLOCK is forbidden");
            }
            if (!parse_record(in, context)) {
                // Guarantees a message for a parser that returned false without setting one.
                if (error_.ok()) record_error(context, "invalid record");
                return false;
            }
        }
    }

    // Picks the parser for a record. IDs above 34 were refused by the caller, so the default
    // branch is reached for 34 alone.
    bool parse_record(OasInput& in, const OasRecordContext& context) {
        switch (context.id) {
            // PAD leaves the pending record in place, so a PROPERTY after padding still belongs to
            // the element before it.
            case 0: return true;
            case 1: return record_error(context, "START is not the first record");
            case 2: return parse_end(context);
            case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 30: case 31:
                return parse_name(in, context);
            case 13: case 14: return parse_cell(in, context);
            case 15:
            case 16:
                if (!in_cell_) return record_error(context, "XY mode record appears outside a cell");
                // Delivers the element before, after which a PROPERTY has nothing to attach to
                // until another element or name is read.
                if (!flush_pending()) return false;
                modal_.xy_defined = true;
                modal_.xy_absolute = context.id == 15;
                return true;
            case 17: case 18: return parse_placement(in, context);
            case 19: return parse_text(in, context);
            case 20: return parse_rectangle(in, context);
            case 21: return parse_polygon(in, context);
            case 22: return parse_path(in, context);
            case 23: case 24: case 25: return parse_trapezoid(in, context);
            case 26: return parse_ctrapezoid(in, context);
            case 27: return parse_circle(in, context);
            case 28: case 29: return parse_property(in, context);
            case 32: return record_error(context, "XELEMENT is unsupported");
            case 33: return record_error(context, "XGEOMETRY is unsupported");
            default: return parse_cblock(in, context);
        }
    }

    // Reads the six pairs in file order. It is called once per file, from START or from END
    // depending on the offset flag.
    bool parse_table_offsets(OasInput& in) {
        for (auto& entry : table_offsets_) {
            if (!oas_read_unsigned(in, entry[0], error_, "OASIS table strict-mode flag") ||
                !oas_read_unsigned(in, entry[1], error_, "OASIS table offset"))
                return false;
            if (entry[0] > 1) return plain_error(error_, "OASIS table strict-mode flag must be 0 or 1");
        }
        return true;
    }

    // Reads the magic and the START record, and gives the sink its scale before any cell begins.
    // START then becomes the pending record, since the properties after it belong to the library.
    bool parse_start() {
        // The 13 bytes of magic come first, so START is at byte 13.
        OasRecordContext context{1, 13, false, 13, 0};
        uint8_t magic[13];
        if (!physical_.read_exact(magic, 13, error_, "OASIS magic")) return fail_record(context);
        if (std::memcmp(magic, "%SEMI-OASIS\r\n", 13) != 0) return record_error(context, "invalid OASIS magic");
        uint64_t id;
        if (!oas_read_unsigned(physical_, id, error_, "OASIS START record ID")) return false;
        if (id != 1) {
            context.id = id;
            return record_error(context, "expected START as the first record");
        }
        std::string version;
        if (!read_string(physical_, 'a', version, "OASIS version string")) return fail_record(context);
        if (version != "1.0") return record_error(context, "unsupported OASIS version");
        ExactRational unit;
        if (!oas_read_real(physical_, unit, error_)) return fail_record(context);
        if (unit.numerator <= 0) return record_error(context, "OASIS unit must be positive");
        // The scale is kept as an exact fraction: a unit of 1000 gives 100000 / 1000 = 100, and a
        // unit of 3 stays 100000/3 without rounding.
        if (!make_rational(BigInt(100000) * unit.denominator, unit.numerator, scale_, error_,
                           "OASIS source-to-Lumo scale"))
            return fail_record(context);
        uint64_t flag;
        if (!oas_read_unsigned(physical_, flag, error_, "OASIS offset flag")) return fail_record(context);
        if (flag > 1) return record_error(context, "offset flag must be 0 or 1");
        // With flag 1 the table offsets are in END, else they follow right here. Either way they
        // are part of the record's bytes and must be consumed.
        offsets_at_end_ = flag == 1;
        if (!offsets_at_end_ && !parse_table_offsets(physical_)) return fail_record(context);
        if (!sink_.units(scale_)) return fail_record(context);
        reset_modal(false);
        incoming().points.clear();
        return defer(context, PendingKind::Start);
    }

    // Checks the closing record from the physical input. Its fields must be taken in this order,
    // since the signatures cover what was consumed up to the moment they are asked for.
    bool parse_end(const OasRecordContext& context) {
        end_context_ = context;
        // The last element of the file is still pending and has no other record to push it out.
        if (!flush_pending()) return false;
        in_cell_ = false;
        if (offsets_at_end_ && !parse_table_offsets(physical_)) return fail_record(context);
        std::string padding;
        if (!oas_read_bytes(physical_, padding, 255, error_, "OASIS END padding string")) return fail_record(context);
        uint64_t scheme;
        if (!oas_read_unsigned(physical_, scheme, error_, "OASIS validation scheme")) return fail_record(context);
        if (scheme > 2) return record_error(context, "validation scheme exceeds 2");
        uint32_t crc, checksum;
        // Taken after the scheme number and before the signature bytes, so those four bytes are
        // not part of what they sign.
        physical_.signatures(crc, checksum);
        uint32_t signature = 0;
        if (scheme != 0) {
            uint8_t b[4];
            if (!physical_.read_exact(b, 4, error_, "OASIS validation signature")) return fail_record(context);
            // Low byte first: 78 56 34 12 gives 0x12345678.
            signature = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        }
        const uint64_t length = physical_.position();
        // The padding string makes up the length, so the record from its ID to its last signature
        // byte must span 256 bytes.
        if (length - context.position != 256) return record_error(context, "END record is not exactly 256 bytes");
        if ((scheme == 1 && signature != crc) || (scheme == 2 && signature != checksum))
            return record_error(context, "validation signature mismatch");
        // Offset 0 stands for no table and is skipped.
        for (const auto& entry : table_offsets_)
            if (entry[1] != 0 && entry[1] >= length) return record_error(context, "table offset lies outside the file");
        bool end;
        // Done last, because testing for the end may refill the buffer and fold more bytes into
        // the signatures.
        if (!physical_.at_end(end, error_)) return false;
        if (!end) return record_error(context, "trailing bytes follow END");
        end_seen_ = true;
        return true;
    }

    // Reads a block's header and payload, obtains the inflated bytes and runs the record loop on
    // them. The pending record isn't flushed, so a PROPERTY at the start of a block can belong to
    // the element before the block.
    bool parse_cblock(OasInput& in, const OasRecordContext& context) {
        uint64_t type, uncompressed, compressed;
        if (!oas_read_unsigned(in, type, error_, "OASIS CBLOCK compression type") ||
            !oas_read_unsigned(in, uncompressed, error_, "OASIS CBLOCK uncompressed byte count") ||
            !oas_read_unsigned(in, compressed, error_, "OASIS CBLOCK compressed byte count"))
            return fail_record(context);
        if (type != 0) return record_error(context, "unsupported CBLOCK compression type");
        if (uncompressed == 0) return record_error(context, "CBLOCK contains no decompressed records");
        // Both counts are tested alone first, which keeps the sum in the last test from
        // overflowing.
        if (uncompressed > CBLOCK_BOUND || compressed > CBLOCK_BOUND ||
            cblock_bytes_ + uncompressed + compressed > CBLOCK_BOUND)
            return record_error(context, "CBLOCK exceeds the configured byte/work bound");
        // Charged before inflating and never given back, so many small blocks count as much as one
        // large one.
        cblock_bytes_ += uncompressed + compressed;
        // The payload is read whole (in 16 KiB steps, grown as it arrives) and inflated in one call; a
        // stream that does not inflate cleanly to the declared count is read again as it streams, which
        // gives the error of the first fault met.
        packed_.resize(0);
        // The buffer grows with the bytes that really arrive, so a false count in a short file
        // fails at the read without first reserving the declared size.
        for (uint64_t remaining = compressed; remaining != 0;) {
            const std::size_t m = std::size_t(std::min<uint64_t>(remaining, 16384));
            const std::size_t at = packed_.size();
            packed_.resize(at + m);
            if (!in.read_exact(packed_.data() + at, m, error_, "OASIS CBLOCK compressed payload")) {
                if (error_.message.find(file_) != std::string::npos) return false;
                return fail_record({35, context.position, true, 0, context.position});
            }
            remaining -= m;
        }
        bool inflated = false;
        // The payload was consumed above in either case, which keeps the file position right; a
        // finished job just saves the inflating and the hashing.
        if (!ahead_.empty()) {
            std::unique_ptr<OasInflateJob> job = std::move(ahead_.front());
            ahead_.pop_front();
            // Must be the same amount read_ahead added for this job.
            ahead_bytes_ -= job->compressed + job->uncompressed;
            pool_.wait(job.get());
            // The look-ahead guessed at record boundaries, so its result counts only if byte
            // position and both sizes agree with the record actually met.
            const bool same = job->position == context.position && job->compressed == compressed &&
                              job->uncompressed == uncompressed && &in == &physical_;
            if (same) {
                // Registered after the payload was consumed but typically not yet folded, so the
                // next fold combines these signatures instead of hashing the payload. If part was
                // folded already, the range is dropped and the bytes are hashed.
                physical_.signed_ahead(job->payload, compressed, job->crc.signature, job->sum.signature);
                inflated = job->ok;
                // Hands the bytes over without copying; the job takes the old buffer, which is
                // reused by a later block.
                if (inflated) std::swap(job->inflated, inflated_);
            } else {
                // Later jobs were located by continuing from this one, so a mismatch makes them
                // worthless too.
                drop_ahead();
            }
            spare_.push_back(std::move(job));
        }
        // Reached when there was no job, when it didn't match, or when the worker failed.
        if (!inflated) inflated = inflater_.inflate_whole(packed_.data(), packed_.size(), inflated_, uncompressed);
        if (inflated) {
            // Started before the records of this block are parsed, so the workers run during that
            // time. The search reads the physical input, so it is of no use for another one.
            if (&in == &physical_) read_ahead();
            OasMemoryInput block(inflated_.data(), std::size_t(uncompressed));
            return read_records(block, true, context.position);
        }
        // The streaming second attempt reads the payload already in memory. Records before the
        // fault are parsed as usual, then the fault is reported where it is met.
        OasMemoryInput packed(packed_.data(), packed_.size());
        OasCblockInput block(packed, compressed, uncompressed, file_, context.position, error_);
        if (!error_.ok()) return false;
        return read_records(block, true, context.position);
    }

    // Waits for every CBLOCK read ahead and forgets them.
    void drop_ahead() {
        for (auto& job : ahead_) {
            // A worker may still be writing to the job, so it must be finished before it goes to
            // the spares for reuse.
            pool_.wait(job.get());
            spare_.push_back(std::move(job));
        }
        ahead_.clear();
        ahead_bytes_ = 0;
    }

    // Starts inflating the CBLOCKs that follow the current one (and those read ahead) while only PAD
    // records and a CELL record lie between each and the one before, up to a few blocks and a byte bound,
    // when their payloads can be buffered ahead; the records themselves are read as usual later, and
    // parse_cblock takes a result only for the CBLOCK at the same byte with the same counts.
    void read_ahead() {
        // PEEK is how many bytes are buffered to find the next block header, PREFETCH_BOUND the
        // largest payload copied ahead, and AHEAD_BOUND the memory that waiting jobs may take.
        constexpr std::size_t PEEK = 4096;
        constexpr uint64_t PREFETCH_BOUND = uint64_t(1) << 25;
        constexpr uint64_t AHEAD_BOUND = uint64_t(1) << 28;
        while (ahead_.size() < ahead_workers_) {
            // File byte where the search starts: after the last payload read ahead.
            const uint64_t here = physical_.position();
            // Jobs already queued cover consecutive blocks, so the search goes on behind the last
            // of them.
            const uint64_t from = ahead_.empty() ? here : ahead_.back()->payload + ahead_.back()->compressed;
            const std::size_t skip = std::size_t(from - here);
            // The result is ignored on purpose: near the end of the file fewer bytes come, and
            // they may still contain a header. The next test deals with having none.
            physical_.buffer_ahead(skip + PEEK);
            const uint8_t* const begin = physical_.buffered_begin();
            const uint8_t* const end = physical_.buffered_end();
            if (std::size_t(end - begin) <= skip) return;
            const uint8_t* p = begin + skip;
            // Decodes an unsigned integer from the buffer, seven bits per byte with the lowest
            // first and the top bit meaning more follow: E8 07 is 104 + 7 * 128 = 1000. Running
            // out of bytes or exceeding nine of them gives false, which ends the search without an
            // error.
            const auto number = [&](uint64_t& value) {
                value = 0;
                for (int shift = 0; p < end && shift < 63; shift += 7) {
                    const uint8_t b = *p++;
                    value |= uint64_t(b & 0x7F) << shift;
                    if (!(b & 0x80)) return true;
                }
                return false;
            };
            uint64_t value;
            while (p < end && *p == 0) p++;
            // Steps over one CELL record, by reference (13) or by name (14), without interpreting
            // it; the ordinary loop will parse and check it later.
            if (p < end && *p == 13) {
                p++;
                if (!number(value)) return;
            } else if (p < end && *p == 14) {
                p++;
                // The length is tested against the bytes left before p moves, so a name that runs
                // past the buffer ends the search.
                if (!number(value) || value > uint64_t(end - p)) return;
                p += value;
            }
            while (p < end && *p == 0) p++;
            // Something other than a block follows, for example a name record or END, so there is
            // nothing to inflate ahead.
            if (p == end || *p != 34) return;
            const uint64_t position = here + uint64_t(p - begin);
            p++;
            uint64_t type, uncompressed, compressed;
            // Turns down what parse_cblock would refuse, including blocks that would exceed the
            // total budget once the waiting ones are counted. Nothing is reported; parse_cblock
            // gives the error if the record is reached.
            if (!number(type) || !number(uncompressed) || !number(compressed) || type != 0 || uncompressed == 0 ||
                compressed == 0 || compressed > PREFETCH_BOUND || uncompressed > CBLOCK_BOUND ||
                cblock_bytes_ + ahead_bytes_ + uncompressed + compressed > CBLOCK_BOUND)
                return;
            if (ahead_bytes_ + uncompressed + compressed > AHEAD_BOUND) return;
            // The next call may move or replace the buffer, which makes begin and p invalid. The
            // distance from the read position remains right, so it is saved first.
            const std::size_t offset = std::size_t(p - begin);
            if (!physical_.buffer_ahead(offset + std::size_t(compressed))) return;
            std::unique_ptr<OasInflateJob> job;
            if (spare_.empty()) {
                job = std::make_unique<OasInflateJob>();
            } else {
                job = std::move(spare_.back());
                spare_.pop_back();
            }
            // The worker gets its own copy, because the physical buffer changes while reading goes
            // on.
            job->packed.resize(std::size_t(compressed));
            std::memcpy(job->packed.data(), physical_.buffered_begin() + offset, std::size_t(compressed));
            job->position = position;
            job->payload = here + offset;
            job->compressed = compressed;
            job->uncompressed = uncompressed;
            job->ok = false;
            // From this call on a worker may use the job, so its fields are filled in before.
            if (!pool_.submit(job.get(), ahead_workers_)) {
                spare_.push_back(std::move(job));
                return;  // no thread: the CBLOCK is inflated when it is read
            }
            ahead_bytes_ += uncompressed + compressed;
            ahead_.push_back(std::move(job));
        }
    }

    // ---- names and cells ----

    bool parse_name(OasInput& in, const OasRecordContext& context) {
        // The name record becomes pending itself at the end, so the element before it has to go
        // out first, with its properties.
        if (!flush_pending()) return false;
        // A name record ends the current cell: an element after it without a new CELL is reported
        // as lying outside a cell.
        in_cell_ = false;
        reset_modal(false);
        const uint64_t id = context.id;
        if (id >= 3 && id <= 10) {
            static const char* const labels[] = {"OASIS CELLNAME string", "OASIS TEXTSTRING string",
                                                 "OASIS PROPNAME string", "OASIS PROPSTRING string"};
            // Pairs of IDs share a table: 3 and 4 give 0, 5 and 6 give 1, 7 and 8 give 2, 9 and 10
            // give 3.
            const int which = int((id - 3) / 2);
            OasNameTable& table = which == 0 ? cellnames_ : which == 1 ? textstrings_ : which == 2 ? propnames_ : propstrings_;
            // PROPSTRING texts are taken as arbitrary bytes here, as the allowed characters depend
            // on the property that uses them; finish() checks that.
            const char kind = which == 1 ? 'a' : which == 3 ? 'b' : 'n';
            std::string text;
            if (!read_string(in, kind, text, labels[which])) return fail_record(context);
            // With implicit numbering (odd IDs) the reference is the number of entries so far.
            // Explicit records overwrite it with the number they carry.
            uint64_t reference = table.count;
            const bool implicit = id % 2 == 1;
            if (!implicit && !oas_read_unsigned(in, reference, error_, "OASIS name reference")) return fail_record(context);
            if (!table.add(implicit, reference, text, renames_, error_)) return fail_record(context);
            if (which == 0) {
                incoming().name = std::move(text);
                // The ordinal places this record among the CELL records, which decides the order
                // of merged properties later.
                incoming().index = record_ordinal_++;
                return defer(context, PendingKind::CellName);
            }
            return defer(context, PendingKind::NameIgnored);
        }
        if (id == 11 || id == 12) {
            std::string text;
            if (!read_string(in, 'n', text, "OASIS LAYERNAME string") || !parse_interval(in) || !parse_interval(in))
                return fail_record(context);
            sink_.add_warning("LAYERNAME metadata was ignored");
            return defer(context, PendingKind::NameIgnored);
        }
        uint64_t attribute;
        std::string text;
        if (!oas_read_unsigned(in, attribute, error_, "OASIS XNAME attribute") ||
            !read_string(in, 'b', text, "OASIS XNAME string"))
            return fail_record(context);
        // Here the even ID, 30, is the implicit form and 31 the explicit one, unlike the pairs
        // above.
        uint64_t reference = xnames_.count;
        if (id == 31 && !oas_read_unsigned(in, reference, error_, "OASIS XNAME reference")) return fail_record(context);
        // Attribute and string are joined by a NUL into one table text. The entry serves to check
        // the numbering; its content isn't passed on.
        if (!xnames_.add(id == 30, reference, std::to_string(attribute) + std::string(1, '\0') + text, renames_, error_))
            return fail_record(context);
        sink_.add_warning("XNAME metadata was ignored");
        return defer(context, PendingKind::NameIgnored);
    }

    // Checks one interval and discards it. Type 0 has no bound, types 1 to 3 have one, and type 4
    // has two, which may be equal but not reversed.
    bool parse_interval(OasInput& in) {
        uint64_t type, low = 0, high = 0;
        if (!oas_read_unsigned(in, type, error_, "OASIS LAYERNAME interval type")) return false;
        if (type > 4) return plain_error(error_, "OASIS LAYERNAME interval type exceeds 4");
        if (type >= 1 && !oas_read_unsigned(in, low, error_, "OASIS LAYERNAME interval bound")) return false;
        if (type == 4) {
            if (!oas_read_unsigned(in, high, error_, "OASIS LAYERNAME interval bound")) return false;
            if (high < low) return plain_error(error_, "OASIS LAYERNAME bounded interval is reversed");
        }
        return true;
    }

    // Opens a cell in the sink at once, but keeps the record pending so that properties after it
    // reach the cell.
    bool parse_cell(OasInput& in, const OasRecordContext& context) {
        // Must precede begin_cell: the pending element belongs to the previous cell, and a polygon
        // is delivered to whatever current_cell_ says.
        if (!flush_pending()) return false;
        reset_modal(true);
        std::string name;
        if (context.id == 13) {
            uint64_t reference;
            if (!oas_read_unsigned(in, reference, error_, "OASIS CELL reference")) return fail_record(context);
            // A placeholder if the CELLNAME entry comes later in the file, which is common with
            // tables at the end.
            name = cellnames_.name_of(reference, placeholder_counter_);
        } else if (!read_string(in, 'n', name, "OASIS CELL name")) {
            return fail_record(context);
        }
        current_cell_ = sink_.begin_cell(name);
        cells_.push_back({current_cell_, std::move(name), nullptr, record_ordinal_++});
        in_cell_ = true;
        incoming().index = cells_.size() - 1;
        return defer(context, PendingKind::Cell);
    }

    // Gives equal texts the same placeholder. Property strings may hold arbitrary bytes, so a text
    // starting with NUL could be taken for a placeholder; with all of them replaced, resolve_name
    // meets no raw text of that sort.
    std::string intern_property_string(const std::string& text) {
        const auto found = property_strings_.find(text);
        if (found != property_strings_.end()) return found->second;
        std::string placeholder =
            std::string(1, '\0') + "LUMORA_OAS_PROPERTY_STRING_" + std::to_string(placeholder_counter_++);
        renames_[placeholder] = text;
        property_strings_.emplace(text, placeholder);
        return placeholder;
    }

    // Returns the final text for a placeholder and any other string unchanged. The result may
    // refer to the argument itself, so it lives no longer than that. An unknown placeholder is
    // returned as it is, but check_references has ruled that out for table names.
    const std::string& resolve_name(const std::string& text) const {
        if (text.empty() || text[0] != '\0') return text;
        const auto found = renames_.find(text);
        return found == renames_.end() ? text : found->second;
    }

    // Settles what could not be known while reading: missing names, PROPSTRING characters,
    // property names and texts, and properties given on CELLNAME records. The references are
    // checked first, so the steps after it can rely on complete tables.
    bool finish() {
        if (!cellnames_.check_references(error_) || !textstrings_.check_references(error_) ||
            !propnames_.check_references(error_) || !propstrings_.check_references(error_))
            return false;
        for (const auto& [reference, type] : propstring_uses_) {
            const std::string* text = propstrings_.find(reference);
            if (!text)
                return plain_error(error_, "PROPSTRING reference " + std::to_string(reference) + " has no name-table entry");
            // Type 13 allows characters from 0x20 to 0x7E, type 14 any byte, and type 15 is as 13
            // but without blanks and not empty.
            if (type == 15 && text->empty()) return plain_error(error_, "PROPSTRING used as an n-string is empty");
            if (type != 14)
                for (const char c : *text)
                    if (uint8_t(c) < (type == 15 ? 0x21 : 0x20) || uint8_t(c) > 0x7E)
                        return plain_error(error_, "PROPSTRING contains invalid characters for its reference type");
        }
        // Properties keep their identity; names and strings take their final texts.
        for (const auto& properties : created_properties_) {
            // The set is emptied and filled again from the log, because a name may have been
            // stored under a placeholder and under its real text. After resolving, both go to one
            // list in file order.
            properties->entries.clear();
            for (auto& [name, value] : property_log_[properties.get()]) {
                if (auto* text = std::get_if<std::string>(&value)) {
                    *text = resolve_name(*text);
                } else if (auto* list = std::get_if<std::vector<PropertyScalar>>(&value)) {
                    for (auto& item : *list)
                        if (auto* item_text = std::get_if<std::string>(&item)) *item_text = resolve_name(*item_text);
                }
                properties->entries[resolve_name(name)].push_back(value);
            }
        }
        // Needed before the loop below, which matches CELLNAME entries to cells by final name.
        for (CellEntry& cell : cells_) cell.name = resolve_name(cell.name);
        for (CellNameEntry& entry : cellname_properties_) {
            entry.name = resolve_name(entry.name);
            if (!entry.properties) continue;
            // Checked on the CELLNAME record alone, before its values are mixed with those of the
            // CELL.
            for (const char* key : {"S_CELL_OFFSET", "S_BOUNDING_BOX"}) {
                const auto found = entry.properties->entries.find(key);
                if (found != entry.properties->entries.end() && found->second.size() > 1)
                    return plain_error(error_, "CELLNAME has duplicate S_CELL_OFFSET or S_BOUNDING_BOX properties");
            }
            for (CellEntry& cell : cells_) {
                if (cell.name != entry.name) continue;
                // Keeps file order within a merged list. If the CELLNAME gives a property the
                // value 1 and the CELL gives it 2, the list is 1, 2 when the CELLNAME came first
                // and 2, 1 otherwise.
                if (entry.ordinal < cell.ordinal) {
                    std::shared_ptr<Properties> merged;
                    append_properties(merged, entry.properties);
                    append_properties(merged, cell.properties);
                    cell.properties = merged;
                } else {
                    if (!cell.properties) cell.properties = make_properties();
                    append_properties(cell.properties, entry.properties);
                }
            }
        }
        // Delivered here and not in emit(), because CELLNAME records anywhere in the file can
        // still add to a cell.
        for (const CellEntry& cell : cells_) sink_.cell_properties(cell.index, cell.properties);
        // The sink may hold placeholders in cell, placement, label and property names, so it gets
        // the whole map.
        sink_.finish(renames_);
        if (ignored_name_properties_ != 0) sink_.add_warning("unsupported name-table property metadata was ignored");
        return true;
    }

    // ---- repetitions ----

    bool parse_repetition(OasInput& in, std::shared_ptr<const LayoutRepetition>& result) {
        uint64_t type;
        if (!oas_read_unsigned(in, type, error_, "OASIS repetition type")) return false;
        if (type > 11) return plain_error(error_, "OASIS repetition type exceeds 11");
        if (type == 0) {
            // Type 0 repeats the last repetition, which must therefore exist since the last reset
            // of the modal state.
            if (!require_modal(modal_.repetition != nullptr, "repetition")) return false;
            // A reused list of displacements is shared; each reuse still counts as work.
            if (modal_.repetition->kind == LayoutRepetition::Explicit &&
                !sink_.reuse(modal_.repetition->displacements().size()))
                return false;
            result = modal_.repetition;
            return true;
        }
        auto r = std::make_shared<LayoutRepetition>();
        uint64_t d, e = 0;
        if (!oas_read_unsigned(in, d, error_, "OASIS repetition dimension")) return false;
        if (d > DIMENSION_BOUND) return plain_error(error_, "OASIS repetition dimension exceeds the configured bound");
        // The stored number is the count minus two, so 0 stands for two copies and a single copy
        // can't be expressed.
        const uint64_t n = d + 2;
        uint64_t m = 1;
        if (type == 1 || type == 8) {
            if (!oas_read_unsigned(in, e, error_, "OASIS repetition dimension")) return false;
            if (e > DIMENSION_BOUND) return plain_error(error_, "OASIS repetition dimension exceeds the configured bound");
            m = e + 2;
            // Dividing avoids overflow in n * m. With m = 4096 the limit is 16777216 / 4096 = 4096
            // for n.
            if (n > EXPANSION_BOUND / m) return plain_error(error_, "OASIS repetition expansion exceeds the configured bound");
        }
        int64_t cx, cy;
        switch (type) {
            case 1: {
                uint64_t xs, ys;
                if (!oas_read_unsigned(in, xs, error_, "OASIS repetition x-space") ||
                    !oas_read_unsigned(in, ys, error_, "OASIS repetition y-space"))
                    return false;
                r->kind = LayoutRepetition::Lattice;
                r->count_a = uint32_t(n);
                r->count_b = uint32_t(m);
                // The last two checks compute the far corner of the grid and drop it; they refuse
                // grids that leave the coordinate range. Three columns 10 apart and two rows 20
                // apart end at (20, 20).
                if (!to_coordinate(OasWide(xs), r->step_a.x, "OASIS repetition x offset") ||
                    !to_coordinate(OasWide(ys), r->step_b.y, "OASIS repetition y offset") ||
                    !to_coordinate(OasWide(n - 1) * OasWide(xs), cx, "OASIS repetition x offset") ||
                    !to_coordinate(OasWide(m - 1) * OasWide(ys), cy, "OASIS repetition y offset"))
                    return false;
                break;
            }
            case 2:
            case 3: {
                uint64_t space;
                if (!oas_read_unsigned(in, space, error_, "OASIS repetition space")) return false;
                // A single row or column: count_b keeps its default, and the step lies along x for
                // type 2 and along y for type 3.
                r->kind = LayoutRepetition::Lattice;
                r->count_a = uint32_t(n);
                int64_t v;
                if (!to_coordinate(OasWide(space), v, "OASIS repetition offset")) return false;
                r->step_a = type == 2 ? IntPoint{v, 0} : IntPoint{0, v};
                break;
            }
            case 8:
            case 9: {
                // Type 8 has a step vector for each direction, type 9 just the first, in which
                // case m is still 1.
                OasDelta a, b;
                if (!oas_read_gdelta(in, a, error_)) return false;
                if (type == 8 && !oas_read_gdelta(in, b, error_)) return false;
                r->kind = LayoutRepetition::Lattice;
                r->count_a = uint32_t(n);
                r->count_b = uint32_t(m);
                if (!to_coordinate(a.x, r->step_a.x, "OASIS repetition x offset") ||
                    !to_coordinate(a.y, r->step_a.y, "OASIS repetition y offset"))
                    return false;
                if (type == 8 && (!to_coordinate(b.x, r->step_b.x, "OASIS repetition x offset") ||
                                  !to_coordinate(b.y, r->step_b.y, "OASIS repetition y offset")))
                    return false;
                break;
            }
            case 4:
            case 5:
            case 6:
            case 7: {
                uint64_t grid = 1;
                if ((type == 5 || type == 7) && !oas_read_unsigned(in, grid, error_, "OASIS repetition grid")) return false;
                r->kind = LayoutRepetition::Explicit;
                auto offsets = std::make_shared<std::vector<IntPoint>>();
                // The element's own place is the first copy, so n copies need n - 1 spacings from
                // the stream.
                offsets->push_back({0, 0});
                // Each running position must fit 64 bits, so 128-bit sums are exact until one does not.
                OasWide running = 0;
                // Spacings are distances from the previous copy and are summed up. With grid 10
                // and spacings 2 and 3 the offsets are 0, 20 and 50. Types 4 and 5 put them on x,
                // 6 and 7 on y.
                for (uint64_t i = 0; i + 1 < n; i++) {
                    uint64_t space;
                    if (!oas_read_unsigned(in, space, error_, "OASIS repetition space")) return false;
                    OasWide step;
                    int64_t v;
                    // If to_coordinate has already set its message, plain_error leaves that in
                    // place and just returns false.
                    if (__builtin_mul_overflow(OasWide(space), OasWide(grid), &step) ||
                        __builtin_add_overflow(running, step, &running) ||
                        !to_coordinate(running, v, "OASIS repetition offset"))
                        return plain_error(error_, "OASIS repetition offset exceeds the supported coordinate range");
                    offsets->push_back(type <= 5 ? IntPoint{v, 0} : IntPoint{0, v});
                }
                r->shared_offsets = std::move(offsets);
                break;
            }
            default: {
                // Types 10 and 11: free displacements, again each relative to the copy before. The
                // grid of type 11 multiplies both x and y.
                uint64_t grid = 1;
                if (type == 11 && !oas_read_unsigned(in, grid, error_, "OASIS repetition grid")) return false;
                r->kind = LayoutRepetition::Explicit;
                auto offsets = std::make_shared<std::vector<IntPoint>>();
                offsets->push_back({0, 0});
                OasWide x = 0, y = 0;
                for (uint64_t i = 0; i + 1 < n; i++) {
                    OasDelta delta;
                    if (!oas_read_gdelta(in, delta, error_)) return false;
                    OasWide sx, sy;
                    IntPoint p;
                    if (__builtin_mul_overflow(delta.x, OasWide(grid), &sx) || __builtin_add_overflow(x, sx, &x) ||
                        !to_coordinate(x, p.x, "OASIS repetition x offset"))
                        return plain_error(error_, "OASIS repetition x offset exceeds the supported coordinate range");
                    if (__builtin_mul_overflow(delta.y, OasWide(grid), &sy) || __builtin_add_overflow(y, sy, &y) ||
                        !to_coordinate(y, p.y, "OASIS repetition y offset"))
                        return plain_error(error_, "OASIS repetition y offset exceeds the supported coordinate range");
                    offsets->push_back(p);
                }
                r->shared_offsets = std::move(offsets);
                break;
            }
        }
        // Stored as modal value and handed to the record, both sharing one object. This happens
        // after a complete parse, so a failed one leaves the old value.
        modal_.repetition = r;
        result = std::move(r);
        return true;
    }

    // ---- elements ----

    bool outside(const OasRecordContext& context) {
        return record_error(context, std::string(record_name(context.id)) + " appears outside a cell");
    }

    bool read_info(OasInput& in, uint8_t& info) { return in.byte(info, error_, "OASIS info byte"); }

    // Reads layer and datatype if bits 0 and 1 are set. Absent values stay as they were, and
    // require_layer checks later that both are known.
    bool read_layer(OasInput& in, uint8_t info) {
        if ((info & 0x01) && !read_uint32(in, modal_.layer, "OASIS geometry layer")) return false;
        if (info & 0x01) modal_.has_layer = true;
        if ((info & 0x02) && !read_uint32(in, modal_.datatype, "OASIS geometry datatype")) return false;
        if (info & 0x02) modal_.has_datatype = true;
        return true;
    }

    bool require_layer() {
        return require_modal(modal_.has_layer, "layer") && require_modal(modal_.has_datatype, "datatype");
    }

    // Without the bit the slot's repetition must be cleared, otherwise one left by an earlier
    // record in this reused slot would apply. The modal repetition stays available for a later
    // type 0.
    bool read_repetition(OasInput& in, uint8_t info, uint8_t bit) {
        if (info & bit) return parse_repetition(in, incoming().repetition);
        incoming().repetition.reset();
        return true;
    }

    // Reads a placement of another cell in the current one. Record 17 holds rotation in two info
    // bits and has no magnification; record 18 has optional real numbers for magnification and
    // angle.
    bool parse_placement(OasInput& in, const OasRecordContext& context) {
        if (!in_cell_) return outside(context);
        uint8_t info;
        if (!read_info(in, info)) return fail_record(context);
        OasPendingElement& p = incoming();
        // Bit 7 says that a cell is given, bit 6 that it is a reference number and not a name.
        // Without bit 7 the cell of the previous placement is used again.
        if (info & 0x80) {
            if (info & 0x40) {
                uint64_t reference;
                if (!oas_read_unsigned(in, reference, error_, "OASIS placement cell reference")) return fail_record(context);
                modal_.placement_cell = cellnames_.name_of(reference, placeholder_counter_);
            } else if (!read_string(in, 'n', modal_.placement_cell, "OASIS placement cell name")) {
                return fail_record(context);
            }
            modal_.has_placement_cell = true;
        } else if (!require_modal(modal_.has_placement_cell, "placement-cell")) {
            return fail_record(context);
        }
        // Reset for each placement, since these two are not modal and the slot may hold values
        // from an earlier one.
        p.rotation = 0.0;
        p.magnification = 1.0;
        if (context.id == 17) {
            // Bits 1 and 2 count quarter turns: an info byte of 0x04 gives 2, so 180 degrees.
            p.rotation = double((info >> 1) & 3) * 90.0;
        } else {
            ExactRational value;
            if (info & 0x04) {
                if (!oas_read_real(in, value, error_)) return fail_record(context);
                const double m = rational_to_double(value);
                // Both tests are needed: a positive fraction can still be too large for a double
                // and become infinite.
                if (value.numerator <= 0 || !std::isfinite(m))
                    return record_error(context, "placement magnification must be positive and finite");
                p.magnification = m;
            }
            if (info & 0x02) {
                if (!oas_read_real(in, value, error_)) return fail_record(context);
                const double a = rational_to_double(value);
                if (!std::isfinite(a)) return record_error(context, "placement angle must be finite");
                p.rotation = a;
            }
        }
        if (!read_xy(in, info, 0x20, 0x10, modal_.placement_x, modal_.placement_y) || !read_repetition(in, info, 0x08))
            return fail_record(context);
        p.index = current_cell_;
        p.name = modal_.placement_cell;
        p.origin = {modal_.placement_x, modal_.placement_y};
        p.x_reflection = info & 0x01;
        return defer(context, PendingKind::Placement);
    }

    // Reads a label. Its layer, type and position are modal values of their own, separate from
    // those of shapes, so texts between shapes don't disturb relative coordinates.
    bool parse_text(OasInput& in, const OasRecordContext& context) {
        if (!in_cell_) return outside(context);
        uint8_t info;
        if (!read_info(in, info)) return fail_record(context);
        if (info & 0x80) return record_error(context, "TEXT has a reserved info bit set");
        if (info & 0x40) {
            if (info & 0x20) {
                uint64_t reference;
                if (!oas_read_unsigned(in, reference, error_, "OASIS TEXTSTRING reference")) return fail_record(context);
                modal_.text_string = textstrings_.name_of(reference, placeholder_counter_);
            } else if (!read_string(in, 'a', modal_.text_string, "OASIS text string")) {
                return fail_record(context);
            }
            modal_.has_text_string = true;
        } else if (!require_modal(modal_.has_text_string, "text-string")) {
            return fail_record(context);
        }
        if (info & 0x01) {
            if (!read_uint32(in, modal_.textlayer, "OASIS text layer")) return fail_record(context);
            modal_.has_textlayer = true;
        }
        if (info & 0x02) {
            if (!read_uint32(in, modal_.texttype, "OASIS text type")) return fail_record(context);
            modal_.has_texttype = true;
        }
        if (!require_modal(modal_.has_textlayer, "textlayer") || !require_modal(modal_.has_texttype, "texttype") ||
            !read_xy(in, info, 0x10, 0x08, modal_.text_x, modal_.text_y) || !read_repetition(in, info, 0x04))
            return fail_record(context);
        OasPendingElement& p = incoming();
        p.index = current_cell_;
        p.layer = {modal_.textlayer, modal_.texttype};
        // The anchor is stored as a list of one point, the form the sink's label call takes.
        p.points.assign(1, IntPoint{modal_.text_x, modal_.text_y});
        p.name = modal_.text_string;
        return defer(context, PendingKind::Text);
    }

    // Reads a box given by its lower left corner, width and height, and passes it on as a polygon
    // of four points marked as a rectangle.
    bool parse_rectangle(OasInput& in, const OasRecordContext& context) {
        if (!in_cell_) return outside(context);
        uint8_t info;
        if (!read_info(in, info)) return fail_record(context);
        if ((info & 0x80) && (info & 0x20)) return record_error(context, "square RECTANGLE explicitly supplies a height");
        if (!read_layer(in, info)) return fail_record(context);
        if (info & 0x40) {
            if (!oas_read_unsigned(in, modal_.w, error_, "OASIS rectangle width")) return fail_record(context);
            modal_.has_w = true;
        }
        if (info & 0x80) {
            if (!require_modal(modal_.has_w, "geometry-w")) return fail_record(context);
            // A square stores its height as modal value too, so a following rectangle without a
            // height inherits it.
            modal_.h = modal_.w;
            modal_.has_h = true;
        } else if (info & 0x20) {
            if (!oas_read_unsigned(in, modal_.h, error_, "OASIS rectangle height")) return fail_record(context);
            modal_.has_h = true;
        }
        if (!require_layer() || !require_modal(modal_.has_w, "geometry-w") || !require_modal(modal_.has_h, "geometry-h") ||
            !read_xy(in, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y))
            return fail_record(context);
        int64_t w, h, x1, y1;
        const int64_t x = modal_.geometry_x, y = modal_.geometry_y;
        // The sizes are unsigned in the file, so they are checked against the signed range, and
        // then the opposite corner is.
        if (!to_coordinate(OasWide(modal_.w), w, "OASIS rectangle width") ||
            !to_coordinate(OasWide(modal_.h), h, "OASIS rectangle height") ||
            !to_coordinate(OasWide(x) + w, x1, "OASIS rectangle x") || !to_coordinate(OasWide(y) + h, y1, "OASIS rectangle y"))
            return fail_record(context);
        if (!read_repetition(in, info, 0x04)) return fail_record(context);
        OasPendingElement& p = incoming();
        p.layer = {modal_.layer, modal_.datatype};
        // Corners in order around the box: x 10, y 20, width 5 and height 3 give (10,20), (15,20),
        // (15,23), (10,23).
        p.points.assign({IntPoint{x, y}, IntPoint{x1, y}, IntPoint{x1, y1}, IntPoint{x, y1}});
        p.is_rectangle = true;
        return defer(context, PendingKind::Polygon);
    }

    bool parse_polygon(OasInput& in, const OasRecordContext& context) {
        if (!in_cell_) return outside(context);
        uint8_t info;
        if (!read_info(in, info)) return fail_record(context);
        if (info & 0xC0) return record_error(context, "POLYGON has reserved info bits set");
        if (!read_layer(in, info)) return fail_record(context);
        if (info & 0x20) {
            // Cleared during the read, so the flag doesn't vouch for a list that was read in part.
            modal_.has_polygon_points = false;
            if (!oas_read_point_list(in, {0, 0}, true, modal_.polygon_points, error_)) return fail_record(context);
            modal_.has_polygon_points = true;
        } else if (modal_.has_polygon_points && !sink_.reuse(modal_.polygon_points.size())) {
            // A reused list takes few bytes in the file but is written out in full again, so its
            // points are reported to the sink, which can refuse.
            return fail_record(context);
        }
        // The conditions run from left to right and also consume the stream, so x, y and the
        // repetition must stay in this order.
        if (!require_layer() || !require_modal(modal_.has_polygon_points, "polygon-point-list") ||
            !read_xy(in, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y) ||
            !translate_points(modal_.polygon_points, modal_.geometry_x, modal_.geometry_y, incoming().points) ||
            !read_repetition(in, info, 0x04))
            return fail_record(context);
        // No cell index is stored; emit() uses the current cell for polygons.
        incoming().layer = {modal_.layer, modal_.datatype};
        incoming().is_rectangle = false;
        return defer(context, PendingKind::Polygon);
    }

    // Determines one end of a path from a two-bit code: 0 keeps the earlier value, 1 ends flush
    // with 0, 2 extends by the half-width, 3 reads a signed length. The half-width must be known
    // before, which parse_path ensures.
    bool path_extension(OasInput& in, int code, bool& defined, int64_t& value, const char* name, const char* label) {
        switch (code) {
            case 0: return require_modal(defined, name);
            case 1: value = 0; break;
            case 2:
                if (modal_.halfwidth > uint64_t(INT64_MAX))
                    return plain_error(error_, "PATH half-width exceeds the supported range");
                value = int64_t(modal_.halfwidth);
                break;
            default:
                if (!oas_read_signed(in, value, error_, label)) return false;
                break;
        }
        defined = true;
        return true;
    }

    bool parse_path(OasInput& in, const OasRecordContext& context) {
        if (!in_cell_) return outside(context);
        uint8_t info;
        if (!read_info(in, info)) return fail_record(context);
        if (!read_layer(in, info)) return fail_record(context);
        if (info & 0x40) {
            if (!oas_read_unsigned(in, modal_.halfwidth, error_, "OASIS path half-width")) return fail_record(context);
            modal_.has_halfwidth = true;
        }
        // Checked before the extensions, because code 2 takes its value from the half-width.
        if (!require_modal(modal_.has_halfwidth, "path-halfwidth")) return fail_record(context);
        if (info & 0x80) {
            uint64_t scheme;
            if (!oas_read_unsigned(in, scheme, error_, "OASIS path extension scheme")) return fail_record(context);
            if (scheme >= 16) return record_error(context, "PATH extension scheme has reserved bits set");
            // The scheme has the start code in bits 2 and 3 and the end code in bits 0 and 1.
            // Scheme 9, binary 1001, is start 2 and end 1: extended by the half-width at the
            // start, flush at the end. Explicit lengths follow in the same order.
            if (!path_extension(in, int(scheme >> 2) & 3, modal_.has_start_extension, modal_.start_extension,
                                "path-start-extension", "OASIS path start extension") ||
                !path_extension(in, int(scheme) & 3, modal_.has_end_extension, modal_.end_extension,
                                "path-end-extension", "OASIS path end extension")) {
                if (error_.message == "PATH half-width exceeds the supported range") {
                    error_.level = 0;
                    error_.message.clear();
                    return record_error(context, "PATH half-width exceeds the supported range");
                }
                return fail_record(context);
            }
        } else if (!require_modal(modal_.has_start_extension, "path-start-extension") ||
                   !require_modal(modal_.has_end_extension, "path-end-extension")) {
            return fail_record(context);
        }
        if (info & 0x20) {
            modal_.has_path_points = false;
            if (!oas_read_point_list(in, {0, 0}, false, modal_.path_points, error_)) return fail_record(context);
            modal_.has_path_points = true;
        } else if (modal_.has_path_points && !sink_.reuse(modal_.path_points.size())) {
            return fail_record(context);
        }
        if (!require_layer() || !require_modal(modal_.has_path_points, "path-point-list") ||
            !read_xy(in, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y) ||
            !translate_points(modal_.path_points, modal_.geometry_x, modal_.geometry_y, incoming().points) ||
            !read_repetition(in, info, 0x04))
            return fail_record(context);
        // At least 1, so that the division below is defined for an empty list. A path of 1024
        // points may have up to 16777216 / 1024 = 16384 copies.
        const uint64_t n = std::max<uint64_t>(1, modal_.path_points.size());
        if (repetition_of(incoming()).copy_count() > EXPANSION_BOUND / n)
            return record_error(context, "expanded PATH point count exceeds the configured bound");
        // The full width is twice this value, and below 2^62 the doubled number still fits a
        // signed 64-bit integer.
        if (modal_.halfwidth >= (uint64_t(1) << 62)) return record_error(context, "PATH width exceeds the supported range");
        OasPendingElement& p = incoming();
        const int64_t half = int64_t(modal_.halfwidth);
        p.index = current_cell_;
        p.layer = {modal_.layer, modal_.datatype};
        p.width = 2 * half;
        p.begin_extension = modal_.start_extension;
        p.end_extension = modal_.end_extension;
        // 0 for flush ends, 2 when both ends extend by the half-width, 4 for any other pair. With
        // a half-width of 0 and no extension the first case applies.
        p.path_type = p.begin_extension == 0 && p.end_extension == 0         ? 0
                      : p.begin_extension == half && p.end_extension == half ? 2
                                                                             : 4;
        return defer(context, PendingKind::Path);
    }

    // Reads a circle as centre and modal radius; the sink gets it as a circle and not as an
    // outline.
    bool parse_circle(OasInput& in, const OasRecordContext& context) {
        if (!in_cell_) return outside(context);
        uint8_t info;
        if (!read_info(in, info)) return fail_record(context);
        if (info & 0xC0) return record_error(context, "CIRCLE has reserved info bits set");
        if (!read_layer(in, info)) return fail_record(context);
        if (info & 0x20) {
            if (!oas_read_unsigned(in, modal_.radius, error_, "OASIS circle radius")) return fail_record(context);
            modal_.has_radius = true;
        }
        if (!require_layer() || !require_modal(modal_.has_radius, "circle-radius") ||
            !read_xy(in, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y) || !read_repetition(in, info, 0x04))
            return fail_record(context);
        OasPendingElement& p = incoming();
        p.index = current_cell_;
        p.layer = {modal_.layer, modal_.datatype};
        p.origin = {modal_.geometry_x, modal_.geometry_y};
        p.radius = int64_t(modal_.radius);
        return defer(context, PendingKind::Circle);
    }

    // Builds a four-sided polygon within a w by h box. Two deltas slant two opposite sides: record
    // 23 carries both, 24 just the first and 25 just the second, a missing one being 0. Bit 7
    // chooses whether the deltas act along y instead of x.
    bool parse_trapezoid(OasInput& in, const OasRecordContext& context) {
        if (!in_cell_) return outside(context);
        uint8_t info;
        if (!read_info(in, info) || !read_layer(in, info)) return fail_record(context);
        if (info & 0x40) {
            if (!oas_read_unsigned(in, modal_.w, error_, "OASIS trapezoid width")) return fail_record(context);
            modal_.has_w = true;
        }
        if (info & 0x20) {
            if (!oas_read_unsigned(in, modal_.h, error_, "OASIS trapezoid height")) return fail_record(context);
            modal_.has_h = true;
        }
        if (!require_layer() || !require_modal(modal_.has_w, "geometry-w") || !require_modal(modal_.has_h, "geometry-h"))
            return fail_record(context);
        int64_t a = 0, b = 0;
        if (context.id != 25 && !oas_read_1delta(in, a, error_)) return fail_record(context);
        if (context.id != 24 && !oas_read_1delta(in, b, error_)) return fail_record(context);
        if (!read_xy(in, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y)) return fail_record(context);
        int64_t w64, h64;
        if (!to_coordinate(OasWide(modal_.w), w64, "OASIS trapezoid width") ||
            !to_coordinate(OasWide(modal_.h), h64, "OASIS trapezoid height"))
            return fail_record(context);
        // From here the arithmetic is in the wide type, so sums of 64-bit values can't overflow
        // before they are checked.
        const OasWide x = modal_.geometry_x, y = modal_.geometry_y, w = w64, h = h64;
        // Splitting each delta by sign decides which end of its side is moved inward, so the
        // corners always lie within the box if the delta fits.
        const OasWide amax = std::max<int64_t>(a, 0), amin = std::min<int64_t>(a, 0);
        const OasWide bmax = std::max<int64_t>(b, 0), bmin = std::min<int64_t>(b, 0);
        OasWide px[4], py[4];
        const bool vertical = info & 0x80;
        if (!vertical) {
            // A positive a moves the upper left corner right, a negative one the lower left. With
            // x = y = 0, w = 10, h = 4, a = 3 and b = -2 the corners are (0,0), (10,0), (8,4),
            // (3,4).
            px[0] = x - amin, py[0] = y;
            px[1] = x + w - bmax, py[1] = y;
            px[2] = x + w + bmin, py[2] = y + h;
            px[3] = x + amax, py[3] = y + h;
        } else {
            // The same with the axes exchanged: w = 4, h = 10, a = 3 and b = -2 at the origin give
            // (0,3), (4,0), (4,10), (0,8).
            px[0] = x, py[0] = y + amax;
            px[1] = x + w, py[1] = y - amin;
            px[2] = x + w, py[2] = y + h - bmax;
            px[3] = x, py[3] = y + h + bmin;
        }
        bool fits = true;
        // One coordinate per corner is tested, as the other lies on the box edge by construction.
        for (int i = 0; i < 4; i++) {
            const OasWide v = vertical ? py[i] : px[i];
            const OasWide low = vertical ? y : x, high = vertical ? y + h : x + w;
            if (v < low || v > high) fits = false;
        }
        // Corners inside the box can still cross over: w = 10, a = 7 and b = -5 put the upper left
        // at 7 and the upper right at 5. Equal positions are allowed and give a triangle.
        if (!vertical && (px[0] > px[1] || px[3] > px[2])) fits = false;
        if (vertical && (py[0] > py[3] || py[1] > py[2])) fits = false;
        if (!fits) return record_error(context, "TRAPEZOID deltas do not fit within its bounding box");
        std::vector<IntPoint>& points = incoming().points;
        points.resize(4);
        for (int i = 0; i < 4; i++)
            if (!to_coordinate(px[i], points[i].x, "OASIS trapezoid x") ||
                !to_coordinate(py[i], points[i].y, "OASIS trapezoid y"))
                return fail_record(context);
        if (!read_repetition(in, info, 0x04)) return fail_record(context);
        incoming().layer = {modal_.layer, modal_.datatype};
        incoming().is_rectangle = false;
        return defer(context, PendingKind::Polygon);
    }

    // Builds one of 26 fixed shapes from a type number, a width and a height, with slanted sides
    // at fixed slopes. For some types one size follows from the other; it must then be absent from
    // the record, and the derived value becomes the modal one.
    bool parse_ctrapezoid(OasInput& in, const OasRecordContext& context) {
        if (!in_cell_) return outside(context);
        uint8_t info;
        if (!read_info(in, info) || !read_layer(in, info)) return fail_record(context);
        if (info & 0x80) {
            uint64_t type;
            if (!oas_read_unsigned(in, type, error_, "OASIS CTRAPEZOID type")) return fail_record(context);
            if (type > 25) return record_error(context, "CTRAPEZOID type exceeds 25");
            modal_.ctrapezoid_type = type;
            modal_.has_ctrapezoid_type = true;
        }
        if (!require_modal(modal_.has_ctrapezoid_type, "ctrapezoid-type")) return fail_record(context);
        const uint64_t t = modal_.ctrapezoid_type;
        // These types derive the height from the width, while the next line lists those that
        // derive the width from the height.
        const bool no_height = (t >= 16 && t <= 19) || t == 22 || t == 23 || t == 25;
        const bool no_width = t == 20 || t == 21;
        if (no_height && (info & 0x20)) return record_error(context, "CTRAPEZOID type forbids an explicit height");
        if (no_width && (info & 0x40)) return record_error(context, "CTRAPEZOID type forbids an explicit width");
        if (info & 0x40) {
            if (!oas_read_unsigned(in, modal_.w, error_, "OASIS CTRAPEZOID width")) return fail_record(context);
            modal_.has_w = true;
        }
        if (info & 0x20) {
            if (!oas_read_unsigned(in, modal_.h, error_, "OASIS CTRAPEZOID height")) return fail_record(context);
            modal_.has_h = true;
        }
        if (!require_layer()) return fail_record(context);
        constexpr uint64_t HALF = uint64_t(1) << 63;
        // Squares and right triangles with equal legs: the height is the width. The derived size
        // is stored as modal value, so the next shape inherits it.
        if ((t >= 16 && t <= 19) || t == 25) {
            if (!require_modal(modal_.has_w, "geometry-w")) return fail_record(context);
            modal_.h = modal_.w;
            modal_.has_h = true;
        } else if (t == 22 || t == 23) {
            if (!require_modal(modal_.has_w, "geometry-w")) return fail_record(context);
            // Tested before doubling, since 2 * w would wrap around from 2^63 on.
            if (modal_.w >= HALF) return record_error(context, "CTRAPEZOID derived height overflows");
            modal_.h = 2 * modal_.w;
            modal_.has_h = true;
        } else if (t == 20 || t == 21) {
            if (!require_modal(modal_.has_h, "geometry-h")) return fail_record(context);
            if (modal_.h >= HALF) return record_error(context, "CTRAPEZOID derived width overflows");
            modal_.w = 2 * modal_.h;
            modal_.has_w = true;
        } else if (!require_modal(modal_.has_w, "geometry-w") || !require_modal(modal_.has_h, "geometry-h")) {
            return fail_record(context);
        }
        const uint64_t uw = modal_.w, uh = modal_.h;
        // One corner cut at 45 degrees takes as much width as the shape is high, so the width must
        // be at least the height. The tests that follow are the same for two cuts and for upright
        // shapes.
        if ((t <= 3 || t == 6 || t == 7) && uw < uh)
            return record_error(context, "CTRAPEZOID width is smaller than its height");
        // Two cuts on one side need twice the height: type 4 with h = 3 needs w of at least 6, and
        // at exactly 6 the top edge shrinks to a point. The test against HALF keeps 2 * uh from
        // wrapping.
        if ((t == 4 || t == 5) && (uh >= HALF || uw < 2 * uh))
            return record_error(context, "CTRAPEZOID width is smaller than twice its height");
        if (((t >= 8 && t <= 11) || t == 14 || t == 15) && uh < uw)
            return record_error(context, "CTRAPEZOID height is smaller than its width");
        if ((t == 12 || t == 13) && (uw >= HALF || uh < 2 * uw))
            return record_error(context, "CTRAPEZOID height is smaller than twice its width");
        if (!read_xy(in, info, 0x10, 0x08, modal_.geometry_x, modal_.geometry_y)) return fail_record(context);
        int64_t w64, h64;
        if (!to_coordinate(OasWide(uw), w64, "OASIS CTRAPEZOID width") ||
            !to_coordinate(OasWide(uh), h64, "OASIS CTRAPEZOID height"))
            return fail_record(context);
        const OasWide w = w64, h = h64;
        OasWide rel[4][2];
        int count = 4;
        // Takes x, y pairs relative to the lower left corner and sets the number of points from
        // their count, so six values make a triangle.
        auto set = [&](std::initializer_list<OasWide> values) {
            int i = 0;
            for (auto it = values.begin(); it != values.end(); it += 2, i++) {
                rel[i][0] = *it;
                rel[i][1] = *(it + 1);
            }
            count = i;
        };
        // Corners by type, in order around the shape. Type 0 with w = 10 and h = 4 gives (0,0),
        // (10,0), (6,4), (0,4). The size checks above keep differences such as w - h from going
        // negative.
        switch (t) {
            case 0: set({0, 0, w, 0, w - h, h, 0, h}); break;
            case 1: set({0, 0, w - h, 0, w, h, 0, h}); break;
            case 2: set({0, 0, w, 0, w, h, h, h}); break;
            case 3: set({h, 0, w, 0, w, h, 0, h}); break;
            case 4: set({0, 0, w, 0, w - h, h, h, h}); break;
            case 5: set({h, 0, w - h, 0, w, h, 0, h}); break;
            case 6: set({0, 0, w - h, 0, w, h, h, h}); break;
            case 7: set({h, 0, w, 0, w - h, h, 0, h}); break;
            case 8: set({0, 0, w, 0, w, h - w, 0, h}); break;
            case 9: set({0, 0, w, 0, w, h, 0, h - w}); break;
            case 10: set({0, 0, w, w, w, h, 0, h}); break;
            case 11: set({0, w, w, 0, w, h, 0, h}); break;
            case 12: set({0, 0, w, w, w, h - w, 0, h}); break;
            case 13: set({0, w, w, 0, w, h, 0, h - w}); break;
            case 14: set({0, 0, w, w, w, h, 0, h - w}); break;
            case 15: set({0, w, w, 0, w, h - w, 0, h}); break;
            case 16: set({0, 0, w, 0, 0, w}); break;
            case 17: set({0, 0, w, w, 0, w}); break;
            case 18: set({0, 0, w, 0, w, w}); break;
            case 19: set({w, 0, w, w, 0, w}); break;
            // The width used here is 2 * h, the value derived above, so the triangle has its apex
            // in the middle.
            case 20: set({0, 0, 2 * h, 0, h, h}); break;
            case 21: set({h, 0, 2 * h, h, 0, h}); break;
            case 22: set({0, 0, w, w, 0, 2 * w}); break;
            case 23: set({w, 0, w, 2 * w, 0, w}); break;
            case 24: set({0, 0, w, 0, w, h, 0, h}); break;
            default: set({0, 0, w, 0, w, w, 0, w}); break;
        }
        std::vector<IntPoint>& points = incoming().points;
        // The slot's list may have another length from an earlier record, so it is set to 3 or 4
        // here.
        points.resize(std::size_t(count));
        for (int i = 0; i < count; i++)
            if (!to_coordinate(modal_.geometry_x + rel[i][0], points[i].x, "OASIS CTRAPEZOID x") ||
                !to_coordinate(modal_.geometry_y + rel[i][1], points[i].y, "OASIS CTRAPEZOID y"))
                return fail_record(context);
        if (!read_repetition(in, info, 0x04)) return fail_record(context);
        incoming().layer = {modal_.layer, modal_.datatype};
        // Types 24 and 25 are a plain rectangle and a square.
        incoming().is_rectangle = t == 24 || t == 25;
        return defer(context, PendingKind::Polygon);
    }

    // ---- properties ----

    bool parse_property_real(OasInput& in, uint64_t type, double& result) {
        // With the defaults of 1, types 0 and 1 read a whole number, 2 and 3 a reciprocal, and 4
        // and 5 both parts of a ratio. Types 6 and 7 are IEEE values of 4 and 8 bytes.
        uint64_t n = 1, d = 1;
        if (type <= 1) {
            if (!oas_read_unsigned(in, n, error_, "OASIS property integer real")) return false;
        } else if (type <= 3) {
            if (!oas_read_unsigned(in, d, error_, "OASIS property reciprocal real")) return false;
            if (d == 0) return plain_error(error_, "OASIS property reciprocal has a zero denominator");
        } else if (type <= 5) {
            if (!oas_read_unsigned(in, n, error_, "OASIS property ratio numerator") ||
                !oas_read_unsigned(in, d, error_, "OASIS property ratio denominator"))
                return false;
            if (d == 0) return plain_error(error_, "OASIS property ratio has a zero denominator");
        } else {
            const uint64_t at = in.position();
            uint8_t b[8];
            const int size = type == 6 ? 4 : 8;
            if (!in.read_exact(b, std::size_t(size), error_, type == 6 ? "OASIS property float" : "OASIS property double"))
                return false;
            uint64_t bits = 0;
            // The bytes are stored lowest first, so they are put together from the last one down:
            // 00 00 80 3F gives 0x3F800000, which is 1.0.
            for (int i = size - 1; i >= 0; i--) bits = (bits << 8) | b[i];
            ExactRational value;
            if (!ieee_to_rational(bits, type == 6 ? 8 : 11, type == 6 ? 23 : 52, value, error_, at)) return false;
            result = rational_to_double(value);
            return true;
        }
        ExactRational value;
        // Odd types are the negative forms: type 5 with 3 and 8 is -3/8, or -0.375. The sign is
        // applied to a BigInt, since the unsigned value may not fit a signed 64-bit integer.
        const BigInt numerator = type % 2 == 1 ? BigInt(-BigInt(n)) : BigInt(n);
        if (!make_rational(numerator, BigInt(d), value, error_, "OASIS property real")) return false;
        result = rational_to_double(value);
        return true;
    }

    // Attaches one property to the pending record. Name and values come from the record or from
    // the modal state; record 29 repeats both. The element itself stays pending, so several
    // properties can follow one another.
    bool parse_property(OasInput& in, const OasRecordContext& context) {
        if (!pending().active) return record_error(context, "PROPERTY has no associable preceding record");
        if (++property_count_ > PROPERTY_BOUND) return record_error(context, "property count exceeds the configured bound");
        std::string name;
        std::vector<PropertyScalar> values;
        if (context.id == 29) {
            if (!require_modal(modal_.has_property_name, "last-property-name") ||
                !require_modal(modal_.has_value_list, "last-value-list"))
                return fail_record(context);
            name = modal_.property_name;
            values = modal_.value_list;
        } else {
            uint8_t info;
            if (!read_info(in, info)) return fail_record(context);
            // Bit 2 says that a name is given and bit 1 that it is a reference. Bit 3 reuses the
            // last values, and the upper four bits count new ones: info 0x24 is a name spelled out
            // with two values.
            if (!(info & 0x04)) {
                if (!require_modal(modal_.has_property_name, "last-property-name")) return fail_record(context);
                name = modal_.property_name;
            } else if (info & 0x02) {
                uint64_t reference;
                if (!oas_read_unsigned(in, reference, error_, "OASIS PROPNAME reference")) return fail_record(context);
                name = propnames_.name_of(reference, placeholder_counter_);
            } else if (!read_string(in, 'n', name, "OASIS property name")) {
                return fail_record(context);
            }
            if (info & 0x08) {
                if (info & 0xF0) return record_error(context, "PROPERTY value reuse has a nonzero UUUU field");
                if (!require_modal(modal_.has_value_list, "last-value-list")) return fail_record(context);
                values = modal_.value_list;
            } else {
                uint64_t count = info >> 4;
                // The four bits hold counts up to 14; 15 means that the count follows as a number
                // of its own.
                if (count == 15 && !oas_read_unsigned(in, count, error_, "OASIS property value count"))
                    return fail_record(context);
                // Tested before the loop, so a huge count is refused before values are read. The
                // subtraction can't go below zero, as the total is kept within the bound.
                if (count > PROPERTY_BOUND - property_values_)
                    return record_error(context, "property values exceed the configured bound");
                for (uint64_t i = 0; i < count; i++) {
                    uint64_t type;
                    if (!oas_read_unsigned(in, type, error_, "OASIS property value type")) return fail_record(context);
                    if (type > 15) return record_error(context, "property value type exceeds 15");
                    if (type <= 7) {
                        double v;
                        if (!parse_property_real(in, type, v)) return fail_record(context);
                        values.emplace_back(v);
                    } else if (type == 8) {
                        uint64_t v;
                        if (!oas_read_unsigned(in, v, error_, "OASIS unsigned property value")) return fail_record(context);
                        if (v > uint64_t(INT64_MAX)) return record_error(context, "unsigned property value exceeds INT64_MAX");
                        values.emplace_back(int64_t(v));
                    } else if (type == 9) {
                        int64_t v;
                        if (!oas_read_signed(in, v, error_, "OASIS signed property value")) return fail_record(context);
                        values.emplace_back(v);
                    } else if (type <= 12) {
                        std::string text;
                        if (!read_string(in, type == 10 ? 'a' : type == 11 ? 'b' : 'n', text, "OASIS property string"))
                            return fail_record(context);
                        // Stored as a placeholder, whatever its kind, and replaced by the text in
                        // finish().
                        values.emplace_back(intern_property_string(text));
                    } else {
                        uint64_t reference;
                        if (!oas_read_unsigned(in, reference, error_, "OASIS PROPSTRING reference"))
                            return fail_record(context);
                        // Types 13 to 15 refer to a PROPSTRING. The use is noted even if the text
                        // is known already, so that its characters are checked in one place.
                        propstring_uses_.emplace_back(reference, type);
                        const std::string* bound = propstrings_.find(reference);
                        // A known text is interned like a literal string; an unknown one gets the
                        // table's placeholder. Both resolve through the same map.
                        values.emplace_back(bound ? intern_property_string(*bound)
                                                : propstrings_.name_of(reference, placeholder_counter_));
                    }
                }
            }
            // Set after the values have been read, so the earlier name and list remain available
            // for reuse while this record is parsed.
            modal_.property_name = name;
            modal_.has_property_name = true;
            modal_.value_list = values;
            modal_.has_value_list = true;
        }
        // Reused lists reach this point without the earlier test and count in full again, because
        // their values are copied for each property.
        if (values.size() > PROPERTY_BOUND - property_values_)
            return record_error(context, "property values exceed the configured bound");
        property_values_ += values.size();
        add_property(name, values);
        return true;
    }
};

}  // namespace

bool read_oas_library(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
                      detail::EventSink& sink, ErrorHandler& error) {
    // The reader keeps references to the arguments and is destroyed on return, which also stops
    // and joins its worker threads.
    auto reader = std::make_unique<OasReader>(stream, file, library_properties, sink, error);
    return reader->read();
}

// Reads into a builder that serves as the event sink and returns its result. On failure the
// components are empty and the reason is in error.
LoadedComponents load_oas(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
                          const LoadOptions& options, ErrorHandler& error) {
    CompactLumoBuilder builder(options, file, error);
    // library_properties may already have been replaced when this fails, because START is
    // delivered as soon as the next record displaces it.
    if (!read_oas_library(stream, file, library_properties, builder, error)) return {};
    LoadedComponents result = builder.build_result();
    builder.report_warnings(error);
    // Tested after building and after passing on the warnings, so a failure in either step gives
    // an empty result as well.
    if (!error.ok()) return {};
    return result;
}

}  // namespace lumo::layout
