/*
 * Turns a set of prepared components into one OASIS file. The entry points refuse bad compression
 * levels and reference cycles, then build_name_tables checks the names and numbers the cells,
 * texts and property strings before any byte is written. write_file then emits the START record,
 * one CELL per component in order, the name tables and the END record. Each cell is encoded into
 * its own buffer, and above level 0 that buffer is deflated by BodyCompressor and taken back in
 * order. Cells, placements and tables agree because they share the numbers fixed at the start, and
 * the modal state is reset for each cell so that every body stands alone.
 */
#include "layout/oas_writer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zlib.h>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/boolean.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"
#include "geometry/triangulation.h"
#include "layout/gds_writer.h"
#include "base/parallel.h"
#include "layout/oas_encoding.h"

namespace lumo::layout {

namespace {

using Int128 = __int128;

// 64 MiB, the longest name or string write_string accepts.
constexpr uint64_t STRING_BOUND = uint64_t(1) << 26;
// 512 MiB, counted over the raw and deflated bytes of the whole file, not per CBLOCK; see
// write_cell_body.
constexpr uint64_t CBLOCK_WORK_BOUND = uint64_t(1) << 29;
constexpr uint64_t INSTANCE_BOUND = uint64_t(1) << 24;
// Output is handed to the stream once at least 1 MiB has gathered in file_, so small records do
// not each cost a write.
constexpr std::size_t FILE_CHUNK = std::size_t(1) << 20;
// Cell bodies waiting for their compression or their turn in the file: at most this many bytes, and
// at most two per worker.
constexpr uint64_t PENDING_BODY_BYTES = uint64_t(1) << 28;
// With the encoding thread, which also compresses while it waits, at most eight threads deflate at
// once.
constexpr unsigned MAX_COMPRESSION_WORKERS = 7;

// Raw deflate of `bytes` at `level` (the payload of a CBLOCK).
bool deflate_bytes(int level, const std::string& bytes, std::string& packed) {
    // The window bits of -15 ask zlib for a bare deflate stream without its header and checksum,
    // which is the form a CBLOCK of compression type 0 holds.
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    packed.clear();
    packed.reserve(bytes.size() / 2 + 64);
    const uint8_t* next = reinterpret_cast<const uint8_t*>(bytes.data());
    std::size_t left = bytes.size();
    std::vector<uint8_t> window(65536);
    int status = Z_OK;
    while (status == Z_OK) {
        if (z.avail_in == 0 && left > 0) {
            // avail_in is a 32-bit count, so a larger body is fed in pieces of at most 4 GiB - 1
            // bytes.
            const std::size_t m = std::min<std::size_t>(left, 0xFFFFFFFFu);
            z.next_in = const_cast<Bytef*>(next);
            z.avail_in = uInt(m);
            next += m;
            left -= m;
        }
        z.next_out = window.data();
        z.avail_out = uInt(window.size());
        // Z_FINISH is given as soon as the last piece has been handed over, so a body below 4 GiB
        // gets it from the first call. deflate then keeps returning Z_OK while output remains and
        // Z_STREAM_END at the end; any other status leaves the loop and makes the result false.
        status = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        packed.append(reinterpret_cast<const char*>(window.data()), window.size() - z.avail_out);
    }
    deflateEnd(&z);
    return status == Z_STREAM_END;
}

// Cell bodies deflated on worker threads and taken back in the order they were given.
class BodyCompressor {
public:
    // The threads start in the constructor body, when the mutex, conditions and queues declared
    // after workers_ already exist. Starting them in the initializer list would let a worker use
    // members that are not built yet. With zero workers all the compression happens in take().
    BodyCompressor(int level, unsigned workers) : level_(level) {
        for (unsigned k = 0; k < workers; k++) workers_.emplace_back([this] { work(); });
    }
    // Bodies still queued are dropped, while one already being deflated is finished before its
    // worker sees stopping_. The join must come before the members go, as the workers use the
    // mutex and the jobs. An export that fails halfway ends through here.
    ~BodyCompressor() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }
    BodyCompressor(const BodyCompressor&) = delete;
    BodyCompressor& operator=(const BodyCompressor&) = delete;

    // Called by the thread that also calls take(), pending() and busy(). The raw bytes stay with
    // the job because the CBLOCK header needs their size later.
    void submit(std::string&& raw) {
        auto job = std::make_unique<Job>();
        job->raw = std::move(raw);
        pending_bytes_ += job->raw.size();
        Job* queued = job.get();
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        // An empty body is born done and never queued: it gets no CBLOCK, but it keeps its place
        // in jobs_ so that the cell order and numbers hold.
        if (queued->raw.empty()) {
            queued->done = queued->ok = true;
        } else {
            todo_.push_back(queued);
            ready_.notify_one();
        }
    }
    std::size_t pending() const { return jobs_.size(); }
    uint64_t pending_bytes() const { return pending_bytes_; }
    // True when the owner should write a body out before encoding more. With 7 workers that is
    // from the 15th waiting body, with none from the third, or earlier once the raw bytes pass 256
    // MiB. An empty queue is never busy, so a loop on busy() cannot call take() with nothing to
    // take.
    bool busy() const { return pending() > 2 * std::max<std::size_t>(workers_.size(), 1) ||
                               pending_bytes_ > PENDING_BODY_BYTES; }

    // The oldest body and its deflated bytes; false when deflate failed. While it is not ready, this
    // thread compresses queued bodies itself, oldest first.
    bool take(std::string& raw, std::string& packed) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // At least one job must be pending, since front() of an empty deque is undefined. The
            // pointer stays good while the lock is released, because only this thread removes
            // jobs.
            Job* front = jobs_.front().get();
            while (!front->done) {
                if (todo_.empty()) {
                    finished_.wait(lock);
                    continue;
                }
                // This may be a later body than the front. If a worker holds cell 4 and cell 5 is
                // queued, this thread deflates 5 and then looks at 4 again.
                Job* next = todo_.front();
                todo_.pop_front();
                lock.unlock();
                const bool ok = deflate_bytes(level_, next->raw, next->packed);
                lock.lock();
                next->ok = ok;
                next->done = true;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        pending_bytes_ -= job->raw.size();
        raw = std::move(job->raw);
        packed = std::move(job->packed);
        return job->ok;
    }

private:
    struct Job {
        std::string raw;
        std::string packed;
        bool done = false;
        bool ok = false;
    };

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
            if (stopping_) return;
            Job* job = todo_.front();
            todo_.pop_front();
            lock.unlock();
            bool ok = false;
            // An exception leaving a thread function would end the process. Here it leaves ok
            // false, which take() returns and write_file turns into an error.
            try {
                ok = deflate_bytes(level_, job->raw, job->packed);
            } catch (...) {
            }
            lock.lock();
            job->ok = ok;
            job->done = true;
            finished_.notify_all();
        }
    }

    int level_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable finished_;
    // Every body not yet taken, in file order.
    std::deque<std::unique_ptr<Job>> jobs_;
    // The jobs nobody has started, oldest first; a subset of jobs_.
    std::deque<Job*> todo_;
    uint64_t pending_bytes_ = 0;
    bool stopping_ = false;
};

// Keeps the first error, so a failure passed up through several callers retains its most specific
// message. It always returns false, which allows `return fail(...)`.
bool fail(ErrorHandler& error, std::string message) {
    if (error.ok()) error.set_error(message);
    return false;
}

// Standard properties that describe one particular file, such as byte offsets and size limits, and
// would not hold for the newly written one. Scope 0 is the library, 1 a cell, 2 an element, where
// no name is held back. collect() and write_properties() must use the same scope for the same
// properties, or a name would be written that has no number.
bool is_reserved_property_name(const std::string& name, int scope) {
    if (scope == 0)
        return name == "S_TOP_CELL" || name == "S_BOUNDING_BOXES_AVAILABLE" || name == "S_MAX_SIGNED_INTEGER_WIDTH" ||
               name == "S_MAX_UNSIGNED_INTEGER_WIDTH" || name == "S_MAX_STRING_LENGTH" ||
               name == "S_POLYGON_MAX_VERTICES" || name == "S_PATH_MAX_VERTICES";
    if (scope == 1) return name == "S_CELL_OFFSET" || name == "S_BOUNDING_BOX";
    return false;
}

// Kind 'n' is a name: not empty, and without spaces. Kind 'a' is text, which may be empty and may
// hold spaces. So "A B" is refused as a cell name and accepted as a label; a byte above 0x7E, as
// in UTF-8 letters beyond ASCII, is refused in both.
bool check_name_string(const std::string& text, char kind, const char* what, ErrorHandler& error) {
    if (kind == 'n' && text.empty()) return fail(error, std::string(what) + " must not be empty");
    const uint8_t low = kind == 'n' ? 0x21 : 0x20;
    for (const char c : text)
        if (uint8_t(c) < low || uint8_t(c) > 0x7E)
            return fail(error, std::string(what) + " contains characters outside the OASIS " + kind + "-string range");
    return true;
}

// Depth-first without recursion (hierarchies may be deep); state 1 in progress, 2 done.
bool find_reference_cycle(const Component* start, const PreparationMap& map,
                          std::unordered_map<const Component*, int>& state, const Component*& closing) {
    // Each entry is a component on the current path and the index of its next reference to follow.
    std::vector<std::pair<const Component*, std::size_t>> stack;
    const auto enter = [&](const Component* component) {
        int& s = state[component];
        if (s == 2) return false;
        // The component is still on the current path, so this reference closes a loop. For A -> B
        // -> A, entering A the second time finds state 1 and sets closing to A. Meeting a finished
        // component again (state 2) is ordinary reuse and is not followed twice.
        if (s == 1) {
            closing = component;
            return true;
        }
        s = 1;
        stack.emplace_back(component, 0);
        return false;
    };
    if (enter(start)) return true;
    while (!stack.empty()) {
        // These names refer into the stack, and enter() may push and move its storage. They must
        // not be used after enter(target), which is why next is advanced first.
        auto& [component, next] = stack.back();
        if (next == component->references.size()) {
            state[component] = 2;
            stack.pop_back();
            continue;
        }
        const auto& reference = component->references[next++];
        // A repetition with no columns or rows places nothing. write_placement writes no record
        // for it, so it cannot close a loop in the file.
        if (!reference->component || reference->repetition.columns == 0 || reference->repetition.rows == 0) continue;
        const Component* target = reference->component.get();
        // Follow the component that is actually exported. Mixing an original with its prepared
        // counterpart would give one cell two addresses and could hide a loop.
        const auto prepared = map.find(target);
        if (prepared != map.end()) target = prepared->second.get();
        if (enter(target)) return true;
    }
    return false;
}

class OasWriter {
public:
    // Components, map, context and error handler are kept by reference and must outlive the
    // writer. The stream may be null until write_file sets it, as write_oas_library does.
    OasWriter(OutputStream* stream, const PreparedComponents& components, const PreparationMap& map,
              bool paths_to_polygons, int level, std::shared_ptr<Properties> library_properties,
              const GeometryContext& context, ErrorHandler& error)
        : stream_(stream), components_(components), map_(map), paths_to_polygons_(paths_to_polygons),
          level_(std::min(level, 9)), library_properties_(std::move(library_properties)), context_(context),
          grid_(context.grid), error_(error) {}

    // Must run once before write_file, which looks up every number here. It produces no output, so
    // a bad name is found before the first byte. Sets remove duplicates and sort: the texts "b",
    // "a", "b" become a = 0 and b = 1, so the numbers do not depend on the order of the elements.
    bool build_name_tables() {
        std::set<std::string> texts, names, strings;
        for (std::size_t i = 0; i < components_.size(); i++) {
            const Component& c = *components_[i];
            if (!check_name_string(c.name, 'n', "OASIS cell name", error_)) return false;
            // The index in components_ is the cell's number in its CELL record, in placements and
            // in the CELLNAME table.
            cells_[&c] = i;
            if (!collect(c.properties, 1, names, strings)) return false;
            for (const auto& [layer, structures] : c.structures)
                for (const auto& s : structures)
                    if (!collect(s->properties, 2, names, strings)) return false;
            for (const auto& [layer, labels] : c.labels)
                for (const auto& l : labels) {
                    if (!check_name_string(l->text, 'a', "OASIS text", error_) ||
                        !collect(l->properties, 2, names, strings))
                        return false;
                    texts.insert(l->text);
                }
            for (const auto& r : c.references)
                if (!collect(r->properties, 2, names, strings)) return false;
        }
        if (!collect(library_properties_, 0, names, strings)) return false;
        number(texts, textstrings_);
        number(names, propnames_);
        number(strings, propstrings_);
        return true;
    }

    // Writes the whole file to `stream` (after build_name_tables).
    bool write_file(OutputStream& stream) {
        stream_ = &stream;
        // Makes file_.position() count from the stream's position rather than from the buffer's
        // start; the table offsets in END rely on it.
        file_.base = stream_->position;
        file_.put("%SEMI-OASIS\r\n");
        file_.write_unsigned(1);
        file_.write_string("1.0");
        ExactRational unit;
        if (grid_ <= 0) return fail(error_, "OASIS export requires a positive grid");
        // The unit is stored as grid steps per DATABASE_UNIT, kept exact as a fraction. A
        // denominator of 1 is written as a whole number (real type 0), anything else as a ratio
        // (type 4).
        if (!make_rational(BigInt(DATABASE_UNIT), BigInt(grid_), unit, error_, "OASIS unit") ||
            !file_.write_real(unit, unit.denominator == 1 ? 0 : 4, error_))
            return false;
        // This flag says that the table offsets stand in the END record; they are not known yet,
        // as the tables follow the cells.
        file_.write_unsigned(1);
        if (!write_properties(file_, library_properties_, 0)) return false;
        OasBuffer body;
        if (level_ == 0) {
            for (std::size_t i = 0; i < components_.size(); i++) {
                file_.write_unsigned(13);
                file_.write_unsigned(i);
                body.bytes.clear();
                // A CELL record resets the modal variables of a reader, so the writer must forget
                // its own before encoding each body. Otherwise the first shape could leave out a
                // layer the reader no longer knows.
                reset_modal();
                if (!write_properties(body, components_[i]->properties, 1) ||
                    !write_cell_elements(body, *components_[i]) || !write_cell_body(body.bytes, "") || !flush_file(false))
                    return false;
            }
        } else {
            // Each cell's body is compressed on a worker while the next ones are encoded; the cells go
            // into the file in order.
            const unsigned total = context_.threads == 0 ? available_cores() : context_.threads;
            // One thread is left for encoding: 1 thread gives no workers, 4 give 3, and 16 give
            // the maximum of 7.
            BodyCompressor compressor(level_, std::min(total > 1 ? total - 1 : 0u, MAX_COMPRESSION_WORKERS));
            std::size_t written = 0;
            std::string raw, packed;
            const auto write_next = [&] {
                if (!compressor.take(raw, packed)) return fail(error_, "Unable to compress OASIS CBLOCK");
                // The CELL record stays outside the CBLOCK and only the body is compressed. take()
                // returns bodies in submission order, so counting them gives back the component
                // index.
                file_.write_unsigned(13);
                file_.write_unsigned(written++);
                return write_cell_body(raw, packed) && flush_file(false);
            };
            for (std::size_t i = 0; i < components_.size(); i++) {
                body.bytes.clear();
                reset_modal();
                if (!write_properties(body, components_[i]->properties, 1) || !write_cell_elements(body, *components_[i]))
                    return false;
                // The buffer is moved away, so its contents are unspecified until the clear() at
                // the top of the loop.
                compressor.submit(std::move(body.bytes));
                while (compressor.busy())
                    if (!write_next()) return false;
            }
            while (compressor.pending() > 0)
                if (!write_next()) return false;
        }
        // The tables must be complete before END, which records where each begins.
        if (!write_name_tables() || !write_end()) return false;
        return flush_file(true);
    }

private:
    OutputStream* stream_;
    const PreparedComponents& components_;
    const PreparationMap& map_;
    bool paths_to_polygons_;
    int level_;
    std::shared_ptr<Properties> library_properties_;
    const GeometryContext& context_;
    int64_t grid_;
    ErrorHandler& error_;
    OasBuffer file_;
    std::unordered_map<const Component*, uint64_t> cells_;
    std::map<std::string, uint64_t> textstrings_, propnames_, propstrings_;
    // Where each table begins, in the order of the END record; an entry stays 0 when its table is
    // not written.
    uint64_t table_offsets_[6] = {};
    uint64_t cblock_work_ = 0;
    // What a reader would hold as modal values at this point of the current cell. A field is left
    // out of a record when its flag is set and its value is unchanged. Shapes and texts keep
    // separate layer values.
    bool layer_valid_ = false, datatype_valid_ = false, textlayer_valid_ = false, texttype_valid_ = false;
    bool text_valid_ = false, cell_valid_ = false;
    uint32_t layer_ = 0, datatype_ = 0, textlayer_ = 0, texttype_ = 0;
    uint64_t text_ = 0, cell_ = 0;

    static void number(const std::set<std::string>& set, std::map<std::string, uint64_t>& map) {
        uint64_t n = 0;
        // The set is already sorted, so each key belongs at the end and the hint spares a search.
        for (const std::string& s : set) map.emplace_hint(map.end(), s, n++);
    }

    // Gathers the names and strings that write_properties will later refer to by number. Numbers
    // are written inline and need no entry. Strings inside value lists count too, and missing one
    // would make write_scalar fail. The character check covers names, not string values.
    bool collect(const std::shared_ptr<Properties>& properties, int scope, std::set<std::string>& names,
                 std::set<std::string>& strings) {
        if (!properties) return true;
        for (const auto& [name, values] : properties->entries) {
            if (is_reserved_property_name(name, scope)) continue;
            if (!check_name_string(name, 'n', "OASIS property name", error_)) return false;
            names.insert(name);
            for (const PropertyValue& value : values) {
                if (const auto* text = std::get_if<std::string>(&value)) {
                    strings.insert(*text);
                } else if (const auto* list = std::get_if<std::vector<PropertyScalar>>(&value)) {
                    for (const PropertyScalar& item : *list)
                        if (const auto* item_text = std::get_if<std::string>(&item)) strings.insert(*item_text);
                }
            }
        }
        return true;
    }

    void reset_modal() {
        layer_valid_ = datatype_valid_ = textlayer_valid_ = texttype_valid_ = text_valid_ = cell_valid_ = false;
    }

    // Unless `all` is set, waits until a chunk has gathered. After a write the buffer is emptied
    // and base moved on by way of the stream's position, so file_.position() is the same before
    // and after a flush.
    bool flush_file(bool all) {
        if (file_.bytes.size() < FILE_CHUNK && !all) return true;
        if (file_.bytes.empty()) return true;
        if (!stream_->write_all(reinterpret_cast<const uint8_t*>(file_.bytes.data()), file_.bytes.size(), error_,
                                "OASIS file"))
            return false;
        file_.bytes.clear();
        file_.base = stream_->position;
        return true;
    }

    // ---- properties ----

    bool write_double(OasBuffer& out, double value, const char* what) {
        if (!std::isfinite(value)) return fail(error_, std::string(what) + " must be finite");
        // -0.0 also compares equal to 0, so both zeros come out as the same bytes.
        if (value == 0) value = 0.0;  // no negative zero
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        out.put(7);
        // Shifting gives the low byte first on every host. 1.0 becomes seven zero bytes with F0 as
        // the seventh replaced value's byte and 3F last, after the type byte 7.
        for (int i = 0; i < 8; i++) out.put(uint8_t(bits >> (8 * i)));
        return true;
    }

    bool write_scalar(OasBuffer& out, const PropertyScalar& value) {
        if (const auto* i = std::get_if<int64_t>(&value)) {
            // Zero and positive integers use the unsigned form (type 8), negative ones the signed
            // form (type 9). A string is written as its number in the table (type 14).
            if (*i >= 0) {
                out.write_unsigned(8);
                out.write_unsigned(uint64_t(*i));
            } else {
                out.write_unsigned(9);
                out.write_signed(*i);
            }
            return true;
        }
        if (const auto* d = std::get_if<double>(&value)) return write_double(out, *d, "OASIS property real");
        const auto found = propstrings_.find(std::get<std::string>(value));
        if (found == propstrings_.end()) return fail(error_, "OASIS property string is missing from its table");
        out.write_unsigned(14);
        out.write_unsigned(found->second);
        return true;
    }

    bool write_property(OasBuffer& out, const std::string& name, const PropertyScalar* values, std::size_t count) {
        const auto found = propnames_.find(name);
        if (found == propnames_.end()) return fail(error_, "OASIS property name is missing from its table");
        out.write_unsigned(28);
        // The high four bits hold the value count, with 15 meaning that the count follows. 0x06
        // says the name is given by number, and the lowest bit marks a standard property. Two
        // values under an ordinary name give 0x26; twenty give 0xF6 and then the count 20.
        out.put(uint8_t((std::min<std::size_t>(count, 15) << 4) | 0x06 | (name == GDS_PROPERTY_NAME ? 1 : 0)));
        out.write_unsigned(found->second);
        if (count >= 15) out.write_unsigned(count);
        for (std::size_t i = 0; i < count; i++)
            if (!write_scalar(out, values[i])) return false;
        return true;
    }

    // A PROPERTY record belongs to the record before it, so this must be called directly after its
    // owner, or first in a body for the CELL record. Each value gets its own record, and a list
    // becomes one record with several values: 3 and [1, 2] under one name make two records, with
    // one and two values. A name without values still gets an empty record.
    bool write_properties(OasBuffer& out, const std::shared_ptr<Properties>& properties, int scope) {
        if (!properties || properties->entries.empty()) return true;
        std::vector<const std::string*> names;
        for (const auto& [name, values] : properties->entries)
            if (!is_reserved_property_name(name, scope)) names.push_back(&name);
        // Sorting makes the output independent of the order in which the entries are iterated.
        std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        for (const std::string* name : names) {
            const PropertyList& values = properties->entries.at(*name);
            if (values.empty() && !write_property(out, *name, nullptr, 0)) return false;
            for (const PropertyValue& value : values) {
                bool ok;
                if (const auto* list = std::get_if<std::vector<PropertyScalar>>(&value)) {
                    ok = write_property(out, *name, list->data(), list->size());
                } else {
                    const PropertyScalar scalar = std::visit(
                        [](const auto& v) -> PropertyScalar {
                            // Lists are handled above and never arrive here; the branch exists
                            // because visit needs a result for every alternative.
                            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<PropertyScalar>>)
                                return PropertyScalar{int64_t(0)};
                            else
                                return PropertyScalar{v};
                        },
                        value);
                    ok = write_property(out, *name, &scalar, 1);
                }
                if (!ok) return false;
            }
        }
        return true;
    }

    // ---- conversions ----

    bool to_grid(int64_t value, int64_t& result) {
        if (grid_ <= 0) return fail(error_, "OASIS export requires a positive grid");
        const int64_t q = value / grid_, r = value % grid_, h = grid_ / 2 + grid_ % 2;
        result = r >= h ? q + 1 : r <= -h ? q - 1 : q;
        return true;
    }

    bool length_to_grid(double value, int64_t& result, const char* what) {
        if (grid_ <= 0) return fail(error_, "OASIS export requires a positive grid");
        const double r = std::round(value / double(grid_));
        // The upper limit is excluded because 2^63 does not fit in int64_t, and converting a
        // double outside the range is undefined. Infinity and NaN stop at the isfinite test.
        if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
            return fail(error_, std::string(what) + " exceeds the OASIS coordinate range");
        result = int64_t(r);
        return true;
    }

    // Points that fall together after rounding are merged, and for a closed ring the last point is
    // dropped if it equals the first. With grid 10, (0,0) (2,1) (100,0) (100,100) (3,0) becomes
    // (0,0) (10,0) (10,10). `out` is cleared first and so must not be the same vector as `points`.
    bool points_to_grid(const std::vector<IntPoint>& points, bool closed, std::vector<IntPoint>& out) {
        out.clear();
        out.reserve(points.size());
        for (const IntPoint& p : points) {
            IntPoint q;
            if (!to_grid(p.x, q.x) || !to_grid(p.y, q.y)) return false;
            if (out.empty() || !(out.back() == q)) out.push_back(q);
        }
        if (closed && out.size() >= 2 && out.back() == out.front()) out.pop_back();
        return true;
    }

    void position(OasBuffer& out, const IntPoint& p) {
        out.write_signed(p.x);
        out.write_signed(p.y);
    }

    // Adds to info the bits for the fields that differ from the modal values, and records the new
    // values as known. Call it only when the record is certain to follow, and pass its result to
    // layer_fields; otherwise later shapes would leave out a layer that was never written.
    uint8_t layer_bits(const Layer& layer, uint8_t info) {
        if (!layer_valid_ || layer_ != layer.layer) {
            info |= 0x01;
            layer_ = layer.layer;
            layer_valid_ = true;
        }
        if (!datatype_valid_ || datatype_ != layer.datatype) {
            info |= 0x02;
            datatype_ = layer.datatype;
            datatype_valid_ = true;
        }
        return info;
    }

    void layer_fields(OasBuffer& out, uint8_t info, const Layer& layer) {
        if (info & 0x01) out.write_unsigned(layer.layer);
        if (info & 0x02) out.write_unsigned(layer.datatype);
    }

    // ---- geometry ----

    bool write_rectangle(OasBuffer& out, const std::vector<IntPoint>& ring, const Layer& layer,
                         const std::shared_ptr<Properties>& properties, bool& written) {
        written = false;
        int64_t x0 = ring[0].x, x1 = ring[0].x, y0 = ring[0].y, y1 = ring[0].y;
        for (const IntPoint& p : ring) {
            x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
        }
        // Each point must be a corner of the bounding box. That suffices because the caller passes
        // four points with a nonzero area: a bow-tie over the same corners, or a ring that returns
        // to a corner, has area 0 and was dropped earlier.
        for (const IntPoint& p : ring)
            if ((p.x != x0 && p.x != x1) || (p.y != y0 && p.y != y1)) return true;
        // Unsigned subtraction gives the right extent even when it exceeds INT64_MAX, where the
        // signed one would overflow.
        const uint64_t w = uint64_t(x1) - uint64_t(x0), h = uint64_t(y1) - uint64_t(y0);
        // 0xD8 marks a square, for which the width alone is stored; 0x78 announces both width and
        // height. A box from -5 to 15 and from 0 to 20 is a square of 20.
        const uint8_t info = layer_bits(layer, w == h ? 0xD8 : 0x78);
        out.write_unsigned(20);
        out.put(info);
        layer_fields(out, info, layer);
        out.write_unsigned(w);
        if (w != h) out.write_unsigned(h);
        position(out, {x0, y0});
        written = true;
        return write_properties(out, properties, 2);
    }

    // Takes a ring already in grid steps, without a repeated closing point. Fewer than three
    // points are dropped without a message, as small shapes can shrink to that by rounding. The
    // records end with the properties, so each piece of a split polygon carries them.
    bool write_polygon_points(OasBuffer& out, const std::vector<IntPoint>& ring, const Layer& layer,
                              const std::shared_ptr<Properties>& properties) {
        if (ring.size() < 3) return true;
        // Twice the signed area; only whether it is zero matters, so either direction of the ring
        // is accepted. 128 bits are used because a product of two coordinates can exceed 64.
        Int128 area = 0;
        for (std::size_t i = 0, n = ring.size(); i < n; i++) {
            const IntPoint& a = ring[i];
            const IntPoint& b = ring[(i + 1) % n];
            area += Int128(a.x) * b.y - Int128(a.y) * b.x;
        }
        if (area == 0) {
            // Collinear on the grid: nothing to store; the other writers write such rings too.
            error_.warning("degenerate OASIS polygons after grid quantization were skipped");
            return true;
        }
        if (ring.size() == 4) {
            bool written;
            if (!write_rectangle(out, ring, layer, properties, written)) return false;
            if (written) return true;
        }
        const uint8_t info = layer_bits(layer, 0x38);
        out.write_unsigned(21);
        out.put(info);
        layer_fields(out, info, layer);
        // Takes the ring's own compact form when there is one; otherwise the general point list
        // below is written. In both cases the position of the first vertex follows the list.
        if (out.write_ring_point_list(ring)) {
            position(out, ring[0]);
            return write_properties(out, properties, 2);
        }
        // Relative to the first vertex; differences are exact in the g-deltas.
        relative_.clear();
        for (const IntPoint& p : ring) {
            // Two 64-bit coordinates can lie further apart than 64 bits express, so the difference
            // is formed in 128 bits and checked before it is narrowed.
            const Int128 dx = Int128(p.x) - ring[0].x, dy = Int128(p.y) - ring[0].y;
            if (dx < INT64_MIN || dx > INT64_MAX || dy < INT64_MIN || dy > INT64_MAX)
                return fail(error_, "OASIS point-list delta exceeds the supported range");
            relative_.push_back({int64_t(dx), int64_t(dy)});
        }
        if (!out.write_point_list(relative_, true, error_)) return false;
        position(out, ring[0]);
        return write_properties(out, properties, 2);
    }

    // Last resort for a piece that still has holes: each triangle becomes a polygon record of its
    // own with the same properties. Triangles that collapse on the grid are left out by
    // write_polygon_points.
    bool write_triangulated(OasBuffer& out, const Polygon& polygon, const Layer& layer,
                            const std::shared_ptr<Properties>& properties) {
        const Triangulation triangulation = triangulate_polygon(polygon, context_);
        if (triangulation.triangles.empty()) return fail(error_, "Unable to remove polygon holes for OASIS export");
        std::vector<IntPoint> ring;
        for (const auto& triangle : triangulation.triangles) {
            const std::vector<IntPoint> corners = {triangulation.vertices[triangle[0]],
                                                   triangulation.vertices[triangle[1]],
                                                   triangulation.vertices[triangle[2]]};
            if (!points_to_grid(corners, true, ring) || !write_polygon_points(out, ring, layer, properties))
                return false;
        }
        return true;
    }

    // An OASIS polygon is a single ring, so a shape with holes is first merged into pieces, and
    // pieces that keep holes are triangulated. The input is rounded to the grid only after that,
    // on each piece.
    bool write_polygon(OasBuffer& out, const Polygon& polygon, const Layer& layer,
                       const std::shared_ptr<Properties>& properties) {
        if (polygon.holes.empty())
            return points_to_grid(polygon.vertices, true, grid_ring_) &&
                   write_polygon_points(out, grid_ring_, layer, properties);
        // A failed merge leaves no pieces, which is reported below with this writer's message.
        ErrorHandler scratch;
        const std::vector<Polygon> pieces = merge_polygons({polygon}, context_, scratch);
        if (pieces.empty()) return fail(error_, "Unable to normalize polygon holes for OASIS export");
        for (const Polygon& piece : pieces) {
            const bool ok = piece.holes.empty() ? points_to_grid(piece.vertices, true, grid_ring_) &&
                                                      write_polygon_points(out, grid_ring_, layer, properties)
                                                : write_triangulated(out, piece, layer, properties);
            if (!ok) return false;
        }
        return true;
    }

    // An unrotated rectangle: its snapped corners, without making its polygon.
    bool write_box(OasBuffer& out, const Rectangle& rectangle, const Layer& layer) {
        IntPoint corners[4];
        if (!rectangle.corners(corners)) return write_outline(out, rectangle, layer);
        // box_ring_ and grid_ring_ have to be separate, since points_to_grid clears its output
        // before reading its input.
        std::vector<IntPoint>& ring = box_ring_;
        ring.assign(std::begin(corners), std::end(corners));
        snap_points(ring, grid_);
        return points_to_grid(ring, true, grid_ring_) && write_polygon_points(out, grid_ring_, layer, rectangle.properties);
    }

    // The general route for shapes without a record of their own here: the outline is computed
    // with the tolerance and settings of the context and written as a polygon.
    bool write_outline(OasBuffer& out, const Structure& structure, const Layer& layer) {
        const Polygon outline = structure.to_polygon(context_, error_);
        if (!error_.ok()) return false;
        return write_polygon(out, outline, layer, structure.properties);
    }

    // The CIRCLE record holds just a centre and one radius. Ellipses, rings and sectors therefore
    // go out as outlines; equal sector ends stand for the full circle.
    bool write_circle(OasBuffer& out, const Circle& circle, const Layer& layer) {
        if (circle.radius.x != circle.radius.y || !(circle.inner_radius == IntPoint{0, 0}) ||
            circle.sector.x != circle.sector.y)
            return write_outline(out, circle, layer);
        IntPoint centre;
        int64_t r;
        if (!to_grid(circle.center.x, centre.x) || !to_grid(circle.center.y, centre.y) ||
            !length_to_grid(std::fabs(double(circle.radius.x)), r, "OASIS circle radius"))
            return false;
        // A circle that rounds to nothing is skipped before layer_bits, so the modal state still
        // matches what was written.
        if (r == 0) return true;
        const uint8_t info = layer_bits(layer, 0x38);
        out.write_unsigned(27);
        out.put(info);
        layer_fields(out, info, layer);
        out.write_unsigned(uint64_t(r));
        position(out, centre);
        return write_properties(out, circle.properties, 2);
    }

    bool write_path(OasBuffer& out, const Path& path, const Layer& layer) {
        // The magnitude of the width; negating as unsigned also holds for INT64_MIN, whose
        // positive value does not fit in int64_t.
        const uint64_t width = path.end_width < 0 ? uint64_t(0) - uint64_t(path.end_width) : uint64_t(path.end_width);
        // Round caps, and widths that are not an even number of grid steps (a half-width in whole steps
        // would change them), are stored as outlines.
        if (path.round_caps[0] || path.round_caps[1] || width % (2 * uint64_t(grid_ > 0 ? grid_ : 1)) != 0)
            return write_outline(out, path, layer);
        std::vector<IntPoint> centre;
        path.line_vertices(centre, 0.0, 1.0, true, context_, error_);
        if (!error_.ok()) return false;
        std::vector<IntPoint> line;
        if (!points_to_grid(centre, false, line)) return false;
        if (line.empty()) return true;
        int64_t half;
        if (!length_to_grid(double(width) * 0.5, half, "OASIS path half-width")) return false;
        const auto& caps = path.cap_extensions;
        // The cap extensions are fractions of the width. Scheme 10 means half the width at both
        // ends, 5 means flush ends, and 15 means that both extensions follow explicitly. With
        // width 200, grid 10 and caps 0 and 0.25, the scheme is 15 with extensions 0 and 5.
        uint64_t scheme = 15;
        int64_t start = 0, end = 0;
        if (caps[0] == 0.5 && caps[1] == 0.5)
            scheme = 10;
        else if (caps[0] == 0 && caps[1] == 0)
            scheme = 5;
        else if (!length_to_grid(caps[0] * double(width), start, "OASIS path start extension") ||
                 !length_to_grid(caps[1] * double(width), end, "OASIS path end extension"))
            return false;
        relative_.clear();
        for (const IntPoint& p : line) {
            const Int128 dx = Int128(p.x) - line[0].x, dy = Int128(p.y) - line[0].y;
            if (dx < INT64_MIN || dx > INT64_MAX || dy < INT64_MIN || dy > INT64_MAX)
                return fail(error_, "OASIS point-list delta exceeds the supported range");
            relative_.push_back({int64_t(dx), int64_t(dy)});
        }
        const uint8_t info = layer_bits(layer, 0xF8);
        out.write_unsigned(22);
        out.put(info);
        layer_fields(out, info, layer);
        out.write_unsigned(uint64_t(half));
        out.write_unsigned(scheme);
        if (scheme == 15) {
            out.write_signed(start);
            out.write_signed(end);
        }
        if (!out.write_point_list(relative_, false, error_)) return false;
        position(out, line[0]);
        return write_properties(out, path.properties, 2);
    }

    // Looks the string up by number, so build_name_tables must have seen this label. Text, layer
    // and type are each left out when unchanged since the last text of the cell; a second label
    // with the same text on the same layer stores just its position.
    bool write_text(OasBuffer& out, const Label& label, const Layer& layer) {
        const auto found = textstrings_.find(label.text);
        if (found == textstrings_.end()) return fail(error_, "OASIS text is missing from its table");
        IntPoint origin;
        if (!to_grid(label.origin.x, origin.x) || !to_grid(label.origin.y, origin.y)) return false;
        uint8_t info = 0x18;
        if (!text_valid_ || text_ != found->second) info |= 0x60;
        if (!textlayer_valid_ || textlayer_ != layer.layer) info |= 0x01;
        if (!texttype_valid_ || texttype_ != layer.datatype) info |= 0x02;
        text_ = found->second, textlayer_ = layer.layer, texttype_ = layer.datatype;
        text_valid_ = textlayer_valid_ = texttype_valid_ = true;
        out.write_unsigned(19);
        out.put(info);
        if (info & 0x60) out.write_unsigned(found->second);
        if (info & 0x01) out.write_unsigned(layer.layer);
        if (info & 0x02) out.write_unsigned(layer.datatype);
        position(out, origin);
        return write_properties(out, label.properties, 2);
    }

    // Writes nothing for fewer than two instances, which matches write_placement setting the
    // repetition bit only from two on. Counts are stored less 2.
    bool write_repetition(OasBuffer& out, const Repetition& r) {
        const uint64_t n = r.columns, m = r.rows;
        if (n == 0 || m == 0 || n * m <= 1) return true;
        if (n * m > INSTANCE_BOUND) return fail(error_, "OASIS repetition exceeds the configured instance bound");
        int64_t sx, sy;
        if (!to_grid(r.spacing.x, sx) || !to_grid(r.spacing.y, sy)) return false;
        // The offset of the last instance is checked, in 128 bits, since a valid spacing times a
        // large count can leave the coordinate range.
        const Int128 ex = Int128(n - 1) * sx, ey = Int128(m - 1) * sy;
        if (ex < INT64_MIN || ex > INT64_MAX || ey < INT64_MIN || ey > INT64_MAX)
            return fail(error_, "OASIS repetition endpoint exceeds the coordinate range");
        if (n >= 2 && m >= 2) {
            // Type 1 takes unsigned spacings, so a negative one needs type 8 with two vectors. 3
            // columns and 2 rows with spacing (500, -400) on grid 10 give type 8, the counts 1 and
            // 0, and the vectors (50, 0) and (0, -40).
            out.write_unsigned(sx >= 0 && sy >= 0 ? 1 : 8);
            out.write_unsigned(n - 2);
            out.write_unsigned(m - 2);
            if (sx >= 0 && sy >= 0) {
                out.write_unsigned(uint64_t(sx));
                out.write_unsigned(uint64_t(sy));
                return true;
            }
            return out.write_gdelta({sx, 0}, error_) && out.write_gdelta({0, sy}, error_);
        }
        const bool row = m == 1;
        const int64_t s = row ? sx : sy;
        if (s >= 0) {
            out.write_unsigned(row ? 2 : 3);
            out.write_unsigned((row ? n : m) - 2);
            out.write_unsigned(uint64_t(s));
            return true;
        }
        // A single row or column with negative spacing: type 9 takes one vector, where types 2 and
        // 3 take an unsigned distance.
        out.write_unsigned(9);
        out.write_unsigned((row ? n : m) - 2);
        return out.write_gdelta(row ? OasDelta{s, 0} : OasDelta{0, s}, error_);
    }

    // The target is resolved in two steps: from the referenced component to its prepared one, then
    // to the cell number. An empty repetition is skipped before that, so its target is not looked
    // up.
    bool write_placement(OasBuffer& out, const Reference& reference) {
        const Repetition& r = reference.repetition;
        if (r.columns == 0 || r.rows == 0) return true;
        const auto prepared = map_.find(reference.component.get());
        if (prepared == map_.end()) return fail(error_, "OASIS reference target was not prepared for export");
        const auto cell = cells_.find(prepared->second.get());
        if (cell == cells_.end()) return fail(error_, "OASIS reference target is missing from the cell table");
        const double magnification = reference.scaling, rotation = reference.rotation;
        // Written as a negation so that a NaN magnification is refused as well.
        if (!(magnification > 0) || !std::isfinite(magnification) || !std::isfinite(rotation))
            return fail(error_, "OASIS placement transform must have positive finite magnification and finite rotation");
        IntPoint origin;
        if (!to_grid(reference.origin.x, origin.x) || !to_grid(reference.origin.y, origin.y)) return false;
        int64_t turns = 0;
        // Unscaled quarter turns fit into two bits of record 17. Any other transform uses record
        // 18, where the same bits instead announce a magnification and an angle stored as reals.
        const bool plain = magnification == 1 && quarter_turns(rotation, turns);
        uint8_t info = 0x30;
        if (uint64_t(r.columns) * r.rows >= 2) info |= 0x08;
        if (reference.x_reflection) info |= 0x01;
        if (!cell_valid_ || cell_ != cell->second) info |= 0xC0;
        cell_ = cell->second;
        cell_valid_ = true;
        if (plain) {
            // The double remainder brings negative turns into 0 to 3: -1 becomes 3, that is 270
            // degrees.
            info |= uint8_t((((turns % 4) + 4) % 4) << 1);
            out.write_unsigned(17);
        } else {
            if (magnification != 1) info |= 0x04;
            if (rotation != 0) info |= 0x02;
            out.write_unsigned(18);
        }
        out.put(info);
        if (info & 0x80) out.write_unsigned(cell->second);
        if (!plain) {
            if ((info & 0x04) && !write_double(out, magnification, "OASIS placement magnification")) return false;
            if ((info & 0x02) && !write_double(out, rotation, "OASIS placement angle")) return false;
        }
        position(out, origin);
        if ((info & 0x08) && !write_repetition(out, r)) return false;
        return write_properties(out, reference.properties, 2);
    }

    // Selects the most compact form for each type, with the outline as fallback. Paths arrive
    // there when they are not plain or paths_to_polygons is set, and rectangles when they are
    // rotated. type_id justifies the static casts.
    bool write_structure(OasBuffer& out, const Structure& s, const Layer& layer) {
        if (s.type_id == PathType && !paths_to_polygons_ && is_plain_path(static_cast<const Path&>(s)))
            return write_path(out, static_cast<const Path&>(s), layer);
        if (s.type_id == CircleType) return write_circle(out, static_cast<const Circle&>(s), layer);
        if (s.type_id == PolygonType)
            return write_polygon(out, static_cast<const Polygon&>(s), layer, s.properties);
        if (s.type_id == RectangleType && static_cast<const Rectangle&>(s).rotation == 0)
            return write_box(out, static_cast<const Rectangle&>(s), layer);
        return write_outline(out, s, layer);
    }

    // A packed shape, written as its object would be.
    bool write_packed(OasBuffer& out, const PackedShape& packed, const Layer& layer) {
        static const std::shared_ptr<Properties> no_properties;
        switch (packed.kind) {
            case PackedShape::Rectangle:
                return write_box(out, Rectangle(packed.a, packed.b, 0.0), layer);
            case PackedShape::Polygon: {
                return write_polygon(out, unpack_polygon(packed, scratch_polygon_), layer, no_properties);
            }
            case PackedShape::Circle:
                return write_structure(out, *make_loaded_circle(packed.a, packed.b.x, packed.b.y), layer);
        }
        return false;
    }

    // The order of shapes, references and labels is part of the output: the modal fields left out
    // depend on what was encoded before.
    bool write_cell_elements(OasBuffer& out, const Component& component) {
        for (const auto& [layer, structures] : component.structures) {
            if (structures.packed()) {
                // Loaded shapes are written from their packed form, making no object.
                bool ok = true;
                // The callbacks return nothing and cannot stop the visit, so after a failure `ok`
                // makes the remaining shapes do no work.
                structures.visit([&](const std::shared_ptr<Structure>& s) { ok = ok && write_structure(out, *s, layer); },
                                 [&](const PackedShape& s) { ok = ok && write_packed(out, s, layer); });
                if (!ok) return false;
                continue;
            }
            for (const auto& s : structures)
                if (!write_structure(out, *s, layer)) return false;
        }
        for (const auto& r : component.references)
            if (!write_placement(out, *r)) return false;
        for (const auto& [layer, labels] : component.labels)
            for (const auto& l : labels)
                if (!write_text(out, *l, layer)) return false;
        return true;
    }

    // ---- cell bodies, tables, END ----

    // A cell's body: as it is at level 0, else as a CBLOCK of its deflated bytes.
    bool write_cell_body(const std::string& bytes, const std::string& packed) {
        // A cell without content is its CELL record alone, with no CBLOCK.
        if (bytes.empty()) return true;
        if (level_ == 0) {
            file_.put(bytes);
            return true;
        }
        // cblock_work_ adds up over all cells, so many moderate bodies can reach the bound
        // together. A 300 MiB body packed to 100 MiB uses 400 of the 512 MiB.
        if (cblock_work_ + bytes.size() + packed.size() > CBLOCK_WORK_BOUND)
            return fail(error_, "OASIS CBLOCK exceeds the configured work bound");
        cblock_work_ += bytes.size() + packed.size();
        file_.write_unsigned(34);
        file_.write_unsigned(0);
        // The raw size comes before the packed size, as a reader needs both to inflate the block
        // and find its end.
        file_.write_unsigned(bytes.size());
        file_.write_unsigned(packed.size());
        file_.put(packed);
        return true;
    }

    bool write_string(const std::string& text, const char* what) {
        if (text.size() > STRING_BOUND) return fail(error_, std::string(what) + " exceeds the configured size bound");
        file_.write_string(text);
        return true;
    }

    // All records of a table are written in one run with nothing between them, so the offset of
    // the first one locates the table. An empty table leaves its offset at 0. Flushing midway does
    // no harm, because the offset was taken as a position in the stream.
    bool write_table(const std::map<std::string, uint64_t>& table, uint64_t id, int index, const char* what) {
        if (table.empty()) return true;
        table_offsets_[index] = file_.position();
        for (const auto& [text, reference] : table) {
            file_.write_unsigned(id);
            if (!write_string(text, what)) return false;
            file_.write_unsigned(reference);
            if (!flush_file(false)) return false;
        }
        return true;
    }

    bool write_name_tables() {
        if (!components_.empty()) {
            table_offsets_[0] = file_.position();
            for (std::size_t i = 0; i < components_.size(); i++) {
                file_.write_unsigned(4);
                if (!write_string(components_[i]->name, "OASIS CELLNAME string")) return false;
                // The same index as in the CELL records and in cells_.
                file_.write_unsigned(i);
                if (!flush_file(false)) return false;
            }
        }
        return write_table(textstrings_, 6, 1, "OASIS TEXTSTRING string") &&
               write_table(propnames_, 8, 2, "OASIS PROPNAME string") &&
               write_table(propstrings_, 10, 3, "OASIS PROPSTRING string");
    }

    // The END record is exactly 256 bytes, so a reader can find it, and through it the tables,
    // from the end of the file. It must be the last thing written.
    bool write_end() {
        OasBuffer end;
        end.write_unsigned(2);
        for (const uint64_t offset : table_offsets_) {
            // The 1 before each offset marks the table as strict: all its records stand together
            // at that offset.
            end.write_unsigned(1);
            end.write_unsigned(offset);
        }
        const std::size_t p = end.bytes.size();
        int padding = -1;
        // Finds the padding length so that the fields, the length itself, the padding and the
        // final byte make 256. The length takes one byte below 128 and two from there on. With six
        // offsets of 0, p is 13, and 13 + 2 + 240 + 1 = 256 gives a padding of 240.
        for (int i = 0; i <= 255 && padding < 0; i++)
            if (p + (i < 128 ? 1 : 2) + std::size_t(i) == 255) padding = i;
        if (padding < 0) return fail(error_, "Unable to construct the 256-byte OASIS END record");
        end.write_unsigned(uint64_t(padding));
        end.bytes.append(std::size_t(padding), '\0');
        // The validation scheme: 0 means that no checksum follows.
        end.write_unsigned(0);
        if (end.bytes.size() != 256) return fail(error_, "OASIS END record is not exactly 256 bytes");
        file_.put(end.bytes);
        return true;
    }

    // Buffers reused from shape to shape to save allocations. Their contents last only until the
    // next shape is written.
    std::vector<IntPoint> relative_;
    std::vector<IntPoint> grid_ring_;
    std::vector<IntPoint> box_ring_;
    // Outline of the packed polygon being written.
    Polygon scratch_polygon_;
};

}  // namespace

namespace {

bool check_export(const PreparedComponents& components, const PreparationMap& map, int compression_level,
                  ErrorHandler& error) {
    if (compression_level < 0 || compression_level > 9)
        return fail(error, "OASIS compression level must be between 0 and 9");
    // Shared by all the searches, so a component reached from several others is examined once and
    // the whole check stays linear in the number of references.
    std::unordered_map<const Component*, int> state;
    for (const auto& component : components) {
        const Component* closing = nullptr;
        if (find_reference_cycle(component.get(), map, state, closing))
            return fail(error, "OASIS export does not support reference cycles involving component '" + closing->name + "'");
    }
    return true;
}

}  // namespace

// For a stream that is already open. The checks and name tables come first, so a refused level,
// cycle or name leaves it unwritten; later failures, such as a coordinate out of range, can come
// after some output.
bool write_oas_stream(OutputStream& stream, const PreparedComponents& components, const PreparationMap& map,
                      bool paths_to_polygons, int compression_level, std::shared_ptr<Properties> library_properties,
                      const GeometryContext& context, ErrorHandler& error) {
    if (!check_export(components, map, compression_level, error)) return false;
    OasWriter writer(&stream, components, map, paths_to_polygons, compression_level, std::move(library_properties),
                     context, error);
    return writer.build_name_tables() && writer.write_file(stream);
}

bool write_oas_library(const std::string& filename, const PreparedComponents& prepared, const PreparationMap& map,
                       bool paths_to_polygons, int compression_level, std::shared_ptr<Properties> library_properties,
                       const GeometryContext& context, ErrorHandler& error) {
    // Cycles and names are checked before the file is opened, so that a refused export creates no file.
    if (!check_export(prepared, map, compression_level, error)) return false;
    // The writer has no stream yet; write_file sets it once the file is open.
    OasWriter writer(nullptr, prepared, map, paths_to_polygons, compression_level, std::move(library_properties),
                     context, error);
    if (!writer.build_name_tables()) return false;
    FileOutputStream stream(filename, error);
    if (!stream.is_open()) return false;
    // commit is reached only when the END record has been written and flushed.
    return writer.write_file(stream) && stream.commit(error);
}

bool write_oas(const std::string& filename, const std::vector<Component*>& components, bool paths_to_polygons,
               int compression_level, std::shared_ptr<Properties> library_properties,
               const PreExportCallback& callback, const GeometryContext& context, ErrorHandler& error) {
    // Checked here as well as in check_export, so that a bad level is refused before the
    // preparation, and the callback given to it, can run.
    if (compression_level < 0 || compression_level > 9)
        return fail(error, "OASIS compression level must be between 0 and 9");
    // The writer refers to both of these, so they must live until write_oas_library returns.
    PreparedComponents prepared;
    PreparationMap map;
    return prepare_layout_export(components, prepared, map, callback, context, error) &&
           write_oas_library(filename, prepared, map, paths_to_polygons, compression_level,
                             std::move(library_properties), context, error);
}

bool write_component_oas(const std::shared_ptr<Component>& component, const std::string& filename,
                         bool paths_to_polygons, int compression_level, std::shared_ptr<Properties> library_properties,
                         const PreExportCallback& callback, const GeometryContext& context, ErrorHandler& error) {
    std::string name = filename;
    if (name.empty()) {
        name = default_layout_file_name(component->name);
        // Swaps the extension of the default name; this relies on that name ending in a dot and
        // three letters.
        name.replace(name.size() - 4, 4, ".oas");
    }
    return write_oas(name, {component.get()}, paths_to_polygons, compression_level, std::move(library_properties),
                     callback, context, error);
}

}  // namespace lumo::layout
