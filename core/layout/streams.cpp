/*
 * Moves layout bytes between readers or writers and files or memory, keeping a running offset for
 * error messages. Input requests drain the peeked bytes first and then the source, so
 * detect_format can look at the start without consuming it. File output collects in a temporary
 * target until commit moves it into place. BackgroundWriter hands filled blocks to one thread
 * through a bounded queue and recycles their buffers, with a single mutex and condition variable
 * serving both sides.
 */
#include "layout/streams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_encoding.h"

namespace lumo::layout {

void report_file_error(ErrorHandler& error, const std::string& path, uint64_t offset, int error_number) {
    error.set_error_at_byte("layout file " + path, offset, std::strerror(error_number));
}

// ---- input ----

bool InputStream::read_some(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) {
    count = 0;
    const std::size_t available = lookahead.size() - std::size_t(lookahead_position);
    const std::size_t m = std::min(available, n);
    if (m > 0) {
        std::memcpy(data, lookahead.data() + lookahead_position, m);
        lookahead_position += m;
        count = m;
        position += m;
    }
    // Emptying the used-up lookahead matters beyond memory: read_exact, take and buffered go
    // straight to the source only when it is empty.
    if (lookahead_position >= lookahead.size()) {
        lookahead.clear();
        lookahead_position = 0;
    }
    // The remainder comes from a single source read, so success with a short count is possible;
    // read_rest loops for that reason. If that read fails, the bytes taken from the lookahead stay
    // consumed.
    if (count == n) return true;
    std::size_t delivered = 0;
    if (!read(data + count, n - count, delivered, error)) return false;
    count += delivered;
    position += delivered;
    return true;
}

// `start` is the offset of the whole request, not of the missing byte: asking for 8 bytes at
// offset 100 with 3 left reports byte 100.
bool InputStream::read_rest(uint8_t* data, std::size_t n, std::size_t done, uint64_t start, ErrorHandler& error,
                            const char* what) {
    while (done < n) {
        std::size_t count = 0;
        if (!read_some(data + done, n - done, count, error)) return false;
        if (count == 0) {
            error.set_error_at_byte(what, start, "truncated input");
            return false;
        }
        done += count;
    }
    return true;
}

// Fetched bytes are appended to the lookahead and `position` stays put, so repeated peeks return
// the same bytes. A source that ends early gives a smaller count, not a failure.
bool InputStream::peek(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) {
    std::size_t available = lookahead.size() - std::size_t(lookahead_position);
    uint8_t scratch[4096];
    while (available < n) {
        std::size_t delivered = 0;
        if (!read(scratch, std::min<std::size_t>(n - available, sizeof(scratch)), delivered, error)) return false;
        if (delivered == 0) break;
        lookahead.insert(lookahead.end(), scratch, scratch + delivered);
        available += delivered;
    }
    count = std::min(available, n);
    if (count > 0) std::memcpy(data, lookahead.data() + lookahead_position, count);
    return true;
}

bool InputStream::read_fixed64(uint64_t& value, ErrorHandler& error, const char* what) {
    uint8_t bytes[8];
    if (!read_exact(bytes, 8, error, what)) return false;
    value = 0;
    // Going from the last byte down puts the first one lowest: 01 02 followed by six zeros gives
    // 0x0201, that is 513.
    for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
    return true;
}

bool InputStream::detect_format(LayoutFormat& format, ErrorHandler& error) {
    static constexpr char OASIS_MAGIC[] = "%SEMI-OASIS\r\n";
    format = LayoutFormat::None;
    uint8_t head[13];
    std::size_t k = 0;
    if (!peek(head, sizeof(head), k, error)) return false;
    if (k >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
        error.set_error_at_byte("layout format", position, "gzip input is not supported yet");
        return false;
    }
    // A GDSII stream opens with its HEADER record: length 6, record type 0, data type 2.
    if (k >= 4 && head[0] == 0x00 && head[1] == 0x06 && head[2] == 0x00 && head[3] == 0x02) {
        format = LayoutFormat::Gds;
        return true;
    }
    // Only the k bytes present are compared, so a short input such as "%SEMI" gets past this test
    // and is reported as truncated below. Zero bytes would compare equal, hence the separate test.
    if (k == 0 || std::memcmp(head, OASIS_MAGIC, k) != 0) {
        error.set_error_at_byte("layout format", position, "unrecognized content signature");
        return false;
    }
    if (k == 13) {
        format = LayoutFormat::Oasis;
        return true;
    }
    error.set_error_at_byte("layout format", position, "truncated OASIS magic");
    return false;
}

FileInputStream::FileInputStream(const std::string& utf8_path, ErrorHandler& error) : path(utf8_path) {
    // Cleared so that an older error is not reported; ENOENT fills in when opening fails without
    // setting errno.
    errno = 0;
    file = FileSource::open(utf8_path);
    if (!file) {
        report_file_error(error, path, 0, errno ? errno : ENOENT);
        return;
    }
    cursor_ = std::make_unique<ByteCursor>(*file, std::size_t(1) << 20);
}

bool FileInputStream::read(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) {
    count = 0;
    if (!file) {
        error.set_error_at_byte("layout file " + path, position, "file is not open");
        return false;
    }
    // Clamping to what remains turns the end of the file into a successful read of 0 bytes, so a
    // failing cursor read below is a real error.
    const std::size_t m = std::size_t(std::min<uint64_t>(n, cursor_->remaining()));
    if (m == 0) return true;
    errno = 0;
    if (!cursor_->read(data, m)) {
        report_file_error(error, path, position, errno ? errno : EIO);
        return false;
    }
    count = m;
    return true;
}

MemoryInputStream::MemoryInputStream(std::string bytes) : bytes_(std::move(bytes)) {}

bool MemoryInputStream::read(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler&) {
    count = std::min(n, bytes_.size() - next_);
    if (count > 0) std::memcpy(data, bytes_.data() + next_, count);
    next_ += count;
    return true;
}

// All or nothing: with 10 bytes left, a request for 12 returns null and leaves `next_` alone, so
// the caller can still use read.
const uint8_t* MemoryInputStream::take_buffered(std::size_t n) {
    if (bytes_.size() - next_ < n) return nullptr;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bytes_.data()) + next_;
    next_ += n;
    return bytes;
}

std::span<const uint8_t> MemoryInputStream::buffered_bytes() {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()) + next_, bytes_.size() - next_};
}

// ---- output ----

bool OutputStream::write_all(const uint8_t* data, std::size_t count, ErrorHandler& error, const char* what) {
    // `position` advances only after the whole block succeeds, so a failure names the block's
    // first byte.
    if (write(data, count, error)) {
        position += count;
        return true;
    }
    // An error the stream recorded itself is kept, as it says more than this general one.
    if (error.ok()) error.set_error_at_byte(what, position, "write failed");
    return false;
}

FileOutputStream::FileOutputStream(const std::string& utf8_path, ErrorHandler& error) : path(utf8_path) {
    int failure = 0;
    if (!target_.open(native_file_name(utf8_path), failure)) {
        report_file_error(error, path, 0, failure);
        return;
    }
    file = ::fdopen(target_.descriptor(), "wb");
    if (!file) {
        // Saved before discard, whose calls may change errno.
        failure = errno;
        discard();
        report_file_error(error, path, 0, failure);
        return;
    }
    // From here the handle alone closes the descriptor; releasing it earlier would leave nobody to
    // close it if fdopen failed.
    target_.release_descriptor();
}

FileOutputStream::~FileOutputStream() { discard(); }

void FileOutputStream::discard() {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    target_.discard();
}

bool FileOutputStream::write(const uint8_t* data, std::size_t count, ErrorHandler& error) {
    if (!file) {
        error.set_error_at_byte("layout file " + path, position, "file is not open");
        return false;
    }
    errno = 0;
    // fwrite may only fill the stdio buffer, so a full disk can first show up in flush or commit.
    if (std::fwrite(data, 1, count, file) == count) return true;
    report_file_error(error, path, position, errno ? errno : EIO);
    return false;
}

bool FileOutputStream::flush(ErrorHandler& error) {
    if (!file) {
        error.set_error_at_byte("layout file " + path, position, "file is not open");
        return false;
    }
    errno = 0;
    if (std::fflush(file) == 0) return true;
    report_file_error(error, path, position, errno ? errno : EIO);
    return false;
}

bool FileOutputStream::commit(ErrorHandler& error) {
    if (!flush(error)) {
        discard();
        return false;
    }
    errno = 0;
    const int closed = std::fclose(file);
    // The handle is invalid after fclose even when that fails; nulling it keeps discard from
    // closing it twice.
    file = nullptr;
    if (closed != 0) {
        report_file_error(error, path, position, errno ? errno : EIO);
        discard();
        return false;
    }
    int failure = 0;
    if (!target_.commit(failure)) {
        report_file_error(error, path, position, failure);
        return false;
    }
    return true;
}

bool MemoryOutputStream::write(const uint8_t* data, std::size_t count, ErrorHandler&) {
    bytes.append(reinterpret_cast<const char*>(data), count);
    return true;
}

// ---- writing on a thread of its own ----

struct BackgroundWriter::State {
    struct Block {
        std::vector<uint8_t> bytes;
        std::size_t fill;
        // Only the pointer is kept, so the text must outlive the writing of the block.
        const char* what;
    };

    // A limit of 0 becomes 1, since no queue size is below 0 and write would wait forever.
    explicit State(OutputStream& output, std::size_t limit) : stream(output), blocks(std::max<std::size_t>(limit, 1)) {}

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || !queue.empty(); });
            // Tested before the queue is looked at, so stopping drops the waiting blocks.
            if (stop) return;
            // The front stays queued while it is written: references to it survive pushes at the back.
            Block& block = queue.front();
            // After a failure, later blocks are taken off the queue unwritten: finish still sees
            // it run empty, nothing lands after the gap, and the first failure is kept.
            const bool skip = failed;
            lock.unlock();
            ErrorHandler outcome;
            const bool ok = skip || stream.write_all(block.bytes.data(), block.fill, outcome, block.what);
            lock.lock();
            if (!ok) {
                failed = true;
                failure = std::move(outcome);
            }
            spare.push_back(std::move(block.bytes));
            // Removed only after the write, so a block in progress counts against the limit and an
            // empty queue means nothing is still being written.
            queue.pop_front();
            changed.notify_all();
        }
    }
    // Called with the mutex held. The failure is not cleared, so each later write or finish fails
    // with it too.
    bool report(ErrorHandler& error) const {
        if (!failed) return true;
        std::string message = failure.message;
        error.set_error(message);
        return false;
    }

    OutputStream& stream;
    const std::size_t blocks;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Block> queue;
    std::vector<std::vector<uint8_t>> spare;
    bool stop = false;
    bool failed = false;
    ErrorHandler failure;
    std::thread thread;
};

BackgroundWriter::BackgroundWriter(OutputStream& stream, std::size_t blocks)
    : state_(std::make_unique<State>(stream, blocks)) {
    // The thread uses a raw pointer to the state, which stays valid because the destructor joins
    // before the state is released.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

BackgroundWriter::~BackgroundWriter() {
    {
        // Setting the flag under the lock keeps the thread from missing it between its test and
        // its wait.
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

bool BackgroundWriter::write(std::vector<uint8_t>& block, std::size_t fill, ErrorHandler& error, const char* what) {
    State& state = *state_;
    std::vector<uint8_t> next;
    {
        std::unique_lock lock(state.mutex);
        // With a limit of 2, a third block waits until the front one is written. A failure also
        // ends the wait, and then `block` stays with the caller unqueued.
        state.changed.wait(lock, [&] { return state.failed || state.queue.size() < state.blocks; });
        if (!state.report(error)) return false;
        if (!state.spare.empty()) {
            next = std::move(state.spare.back());
            state.spare.pop_back();
        }
        // Read before the move empties `block`. A recycled buffer keeps its old bytes, so only the
        // first `fill` of them have meaning.
        const std::size_t size = block.size();
        state.queue.push_back({std::move(block), fill, what});
        block = std::move(next);
        // A block of the same size as the one queued (the first ones are made here).
        if (block.size() != size) block.assign(size, 0);
    }
    state.changed.notify_all();
    return true;
}

// The thread keeps running and the stream is not flushed here, so more blocks may follow and
// flushing is left to the caller.
bool BackgroundWriter::finish(ErrorHandler& error) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.queue.empty(); });
    return state.report(error);
}

}  // namespace lumo::layout
