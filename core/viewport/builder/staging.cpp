// Staging of layout geometry: elements are queued; a full queue is triangulated in parallel and appended in
// order, one record per element, to anonymous memory and beyond a bound to anonymous temporary files by a
// background job while the reader goes on.
// Cells keep counters, bounds, layers and the extents of their records. Replays read the records back one at
// a time, through the byte cursor (in place for memory).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "base/byte_cursor.h"
#include "base/file_io.h"
#include "base/parallel.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "viewport/builder/scene_builder.h"
#include "viewport/scene/viewport_triangulation.h"
#include "viewport/sidecar/sidecar_format.h"
#include "viewport/sidecar/sidecar_writer.h"

namespace lumo {

namespace {

// Encodes queued layout elements into length-prefixed records, stores them and reads them back per
// cell. stage_geometry queues elements; a full batch is encoded in tasks by a background job,
// which also writes the records in queue order. While that job runs, batch_ and the staging files
// belong to it, so finish_staging_job has to come before anything else uses them. It ends in
// take_batch, which merges errors and cell totals on the caller's thread. flush_staging has to run
// before a replay, or the last partial batch is absent. replay_cell then checks and widens each
// record, and append_staged_geometry can add it to a scene.
constexpr uint64_t STAGING_FILE_LIMIT = 0x4000000;  // 64 MiB
// Four 32-bit fields (16 bytes) and nine 64-bit values (72 bytes). The 8-byte length word in front
// of a record is not counted here, which is why sizes in a file are written as length + 8.
constexpr uint64_t RECORD_HEAD = 88;
// Record flags: an implicit rectangle (nothing stored after the head), else the shorter forms of the arrays.
constexpr uint32_t RECORD_IMPLICIT = 1;
// Usable only when the leading vertices equal the ring bit for bit, because the replay rebuilds
// them by converting the coordinates to double.
constexpr uint32_t RECORD_MESH_FROM_RING = 2;       // mesh vertices begin with the ring; only the rest stored
constexpr uint32_t RECORD_NARROW_NUMBERS = 4;       // triangle and edge corners as 32 bits
// With a minimum x of 1000, an x of 1250 is stored as 250, so a point takes 8 bytes in place of
// 16.
constexpr uint32_t RECORD_NARROW_COORDINATES = 8;   // coordinates as 32-bit offsets from the bounds' minimum
// The mask of known flags. The replay refuses a record with a bit outside it, so a new flag has to
// be added here too.
constexpr uint32_t RECORD_FLAGS = 15;
// Small appends are gathered up to this size before a write; a single piece of this size or more
// bypasses the buffer.
constexpr std::size_t WRITE_BUFFER = 1 << 20;
constexpr std::size_t READ_BUFFER = 1 << 20;

// An unset and an empty TMPDIR both lead to /tmp.
std::string temporary_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// The flushed bytes of a staging file for the byte cursor.
class StagingSource : public ByteSource {
public:
    // Keeps a reference, so the file has to outlive the source and the cursor that reads from it.
    explicit StagingSource(const ViewportStagingFile& file) : file_(file) {}
    uint64_t size() const override { return file_.size(); }
    // Shortens a read that runs past the end. A failed read gives 0, the same answer as the end of
    // the data.
    std::size_t read_at(uint64_t offset, uint8_t* data, std::size_t count) override {
        if (offset >= file_.size()) return 0;
        count = std::size_t(std::min<uint64_t>(count, file_.size() - offset));
        return file_.read_at(offset, data, count) ? count : 0;
    }

private:
    const ViewportStagingFile& file_;
};

// Compares without forming the sum, which would wrap: a + b is too large exactly when a exceeds
// the maximum minus b.
bool add_overflows(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b; }

}  // namespace

// ---- staging files ----

ViewportStagingFile::ViewportStagingFile(int fd) : fd_(fd) {}

ViewportStagingFile::~ViewportStagingFile() { close(); }

// Returns null when no file can be made in the temporary directory. Either way the file has no
// name left, so the system frees its space once the descriptor is closed, even after a crash.
std::unique_ptr<ViewportStagingFile> ViewportStagingFile::create() {
    const std::string dir = temporary_directory();
    int fd = -1;
#ifdef O_TMPFILE
    // Creates a file that never has a name; O_EXCL also keeps it from being linked to one later.
    // Where the file system does not support this, the open fails and the named way below is
    // taken.
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        // mkstemp replaces the X characters in place, so the name has to be a writable string, and
        // the unlink after it uses the changed name.
        std::string name = dir + "/lumora-staging-XXXXXX";
        fd = ::mkstemp(name.data());
        if (fd < 0) return nullptr;
        ::unlink(name.c_str());
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return std::unique_ptr<ViewportStagingFile>(new ViewportStagingFile(fd));
}

// Acts only on a fresh file on disk: nothing flushed, nothing buffered and no prefetch started
// before. In all other cases it does nothing.
void ViewportStagingFile::prefetch(uint64_t size) {
    if (fd_ < 0 || memory_ || flushed_ != 0 || !buffer_.empty() || prefetch_) return;
    prefetch_ = std::make_unique<ViewportPagePrefetch>(fd_, size, std::vector<std::pair<uint64_t, uint64_t>>{{0, size}},
                                                       1);
}

// Reserves the whole capacity at once. Anonymous pages take up real memory only when first
// touched, so an unused rest costs address space rather than memory. A capacity of 0 is refused,
// since mmap does not accept an empty mapping.
std::unique_ptr<ViewportStagingFile> ViewportStagingFile::create_in_memory(uint64_t capacity) {
    if (capacity == 0 || capacity > std::numeric_limits<std::size_t>::max()) return nullptr;
    void* memory = ::mmap(nullptr, std::size_t(capacity), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    // The descriptor stays -1; a non-null memory_ is what marks this kind, and append, flush and
    // read_at test it before they look at the descriptor.
    std::unique_ptr<ViewportStagingFile> file(new ViewportStagingFile(-1));
    file->memory_ = static_cast<uint8_t*>(memory);
    file->capacity_ = capacity;
    return file;
}

// Drops bytes that are still buffered. The fields are reset, so a second call, such as the one
// from the destructor, does nothing more.
void ViewportStagingFile::close() {
    // The prefetch was given the descriptor, so it ends before the descriptor is closed and its
    // number can be reused.
    prefetch_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (memory_) ::munmap(memory_, std::size_t(capacity_));
    memory_ = nullptr;
    fd_ = -1;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

// Adds the bytes at the end or returns false. A memory piece does not grow: if the bytes do not
// fit, nothing is copied and the piece stays usable for shorter ones.
bool ViewportStagingFile::append(const uint8_t* bytes, std::size_t size) {
    if (memory_) {
        if (size > capacity_ - flushed_) return false;
        std::memcpy(memory_ + flushed_, bytes, size);
        flushed_ += size;
        return true;
    }
    if (fd_ < 0 || failed_) return false;
    // Writes out what is buffered first when the new bytes would push the buffer past its limit,
    // which keeps the bytes in order.
    if (buffer_.size() + size > WRITE_BUFFER && !flush()) return false;
    // At this size the buffer is empty: either it was just flushed or it held nothing. The direct
    // write at flushed_ therefore lands right behind all earlier bytes.
    if (size >= WRITE_BUFFER) {
        // The expression sets failed_ and returns false. The mark stays, so later appends and
        // flushes fail as well and no record is placed after a gap.
        if (!pwrite_all(fd_, bytes, size, flushed_)) return !(failed_ = true);
        flushed_ += size;
        return true;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return true;
}

// Moves the buffer to disk so that read_at can see it. Memory pieces have no buffer and are always
// up to date. After a failed write flushed_ does not advance.
bool ViewportStagingFile::flush() {
    if (memory_) return true;
    if (fd_ < 0 || failed_) return false;
    if (!pwrite_all(fd_, buffer_.data(), buffer_.size(), flushed_)) return !(failed_ = true);
    flushed_ += buffer_.size();
    buffer_.clear();
    return true;
}

// Reaches flushed bytes only; a request that goes past them fails as a whole. The size is compared
// with flushed_ - offset, since offset + size could wrap.
bool ViewportStagingFile::read_at(uint64_t offset, uint8_t* out, std::size_t size) const {
    if (!is_open() || offset > flushed_ || size > flushed_ - offset) return false;
    if (memory_) {
        if (size > 0) std::memcpy(out, memory_ + offset, size);
        return true;
    }
    return pread_all(fd_, out, size, offset);
}

// ---- encoding ----

bool ViewportSceneBuilder::encode_geometry(ViewportScene& scratch, uint64_t cell,
                                           const ViewportBuilderElement& element, ErrorHandler& element_error,
                                           ViewportTriangulationMemo* memo) const {
    // The scratch scene serves many elements in turn. Clearing keeps the capacity, and it lets all
    // ranges of the record below start at 0.
    scratch.coordinates.clear();
    scratch.ring_ends.clear();
    scratch.mesh_vertices.clear();
    scratch.triangles.clear();
    scratch.edges.clear();
    scratch.geometry_records.clear();
    Polygon polygon(element.ring, context);
    // From here on the vertices held by the Polygon count, not element.ring, so bounds,
    // coordinates and mesh come from the same points.
    const std::vector<IntPoint>& ring = polygon.vertices;
    IntBox box{};
    const bool candidate = !element.is_circle && rectangle_ring_box(ring, box);
    ViewportGeometry record;
    record.cell = cell;
    record.source_type = ViewportSourceType(element.source_type);
    record.source_offset = element.source_offset;
    if (element.is_circle) {
        // A circle's bounds follow from centre and radius, not from its outline: centre (100, 50)
        // with radius 20 gives (80, 30) to (120, 70).
        record.bounds = {{element.center.x - element.radius, element.center.y - element.radius},
                         {element.center.x + element.radius, element.center.y + element.radius}};
    } else if (!ring.empty()) {
        // Starts from the first vertex, so no artificial extreme value is needed; an empty ring
        // keeps the record's initial bounds.
        record.bounds = {ring[0], ring[0]};
        for (const IntPoint& p : ring) {
            record.bounds.min.x = std::min(record.bounds.min.x, p.x);
            record.bounds.min.y = std::min(record.bounds.min.y, p.y);
            record.bounds.max.x = std::max(record.bounds.max.x, p.x);
            record.bounds.max.y = std::max(record.bounds.max.y, p.y);
        }
    }
    scratch.coordinates.insert(scratch.coordinates.end(), ring.begin(), ring.end());
    // Pushed even for an empty ring, so the ring range of {0, 1} below holds in each case.
    scratch.ring_ends.push_back(scratch.coordinates.size());
    record.coordinate_range = {0, scratch.coordinates.size()};
    record.ring_range = {0, 1};
    if (element.is_circle) {
        // The outline is made only to be triangulated. Its points reach the mesh but are not added
        // to the coordinates.
        Circle circle(IntPoint{element.radius, element.radius}, IntPoint{0, 0}, element.center, DoublePoint{0.0, 0.0},
                      0.0, 0u);
        // 0 means that the element sets no minimum, so the Circle keeps its own.
        if (element.min_evals != 0) circle.set_min_evals(element.min_evals);
        const Polygon outline = circle.to_polygon(context, element_error);
        if (!element_error.ok()) return false;
        if (!triangulate_viewport_rings(outline, scratch.mesh_vertices, scratch.triangles, scratch.edges,
                                        element_error))
            return false;
    } else if (!triangulate_viewport_polygon(polygon, context, memo, scratch.mesh_vertices, scratch.triangles,
                                             scratch.edges, element_error)) {
        return false;
    }
    record.mesh_vertex_range = {0, scratch.mesh_vertices.size()};
    record.triangle_range = {0, scratch.triangles.size()};
    record.edge_range = {0, scratch.edges.size()};
    if (candidate) {
        // A ring recognized as a rectangle has to be encodable as one; if its bounds or its code
        // do not agree, the element fails rather than falling back to stored arrays. The ranges
        // are filled in before this because the encoder is handed the record.
        uint64_t code = 0;
        if (!boxes_equal(record.bounds, box) || !scratch.encode_rectangle_code(record, code)) {
            element_error.set_error("Unable to encode implicit viewport rectangle.");
            return false;
        }
        record.implicit_rectangle = true;
        record.rectangle_code = code;
    }
    // Reached only on success; encode_element picks the record up with back().
    scratch.geometry_records.push_back(record);
    return true;
}

namespace {

// Elements per batch. With tasks of 256 elements a full batch makes 32 tasks.
constexpr std::size_t STAGING_BATCH = 8192;
// Elements per task. A task is also the unit that owns a scratch scene and a memo.
constexpr std::size_t STAGING_TASK = 256;
// Point lists kept for the reader: how many, and the most points each may hold.
constexpr std::size_t SPARE_RINGS = 2 * STAGING_BATCH;
// Compared with the capacity of a list, so it bounds the memory kept: 16384 lists of 64 points at
// 16 bytes are at most 16 MiB.
constexpr std::size_t SPARE_RING_POINTS = 64;

// Returns the place after the last value, so calls can be chained. Negative values are stored as
// their two's complement bits.
uint8_t* put_values(uint8_t* out, const int64_t* values, std::size_t count) {
    for (std::size_t k = 0; k < count; k++, out += 8) store_le64(out, uint64_t(values[k]));
    return out;
}

// The array from item `first` on as consecutive little-endian 64-bit words: one copy on a little-endian host.
template <class T>
uint8_t* put_words(uint8_t* out, const std::vector<T>& items, std::size_t first) {
    // Items are copied as raw 64-bit words, so a type with other contents or an odd size must not
    // get here.
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 8 == 0);
    // A `first` beyond the end gives a count of 0 instead of wrapping below zero.
    const std::size_t count = items.size() - std::min(first, items.size());
    if constexpr (std::endian::native == std::endian::little) {
        // The test keeps the data pointer of an empty vector, which may be null, out of memcpy.
        if (count > 0) std::memcpy(out, items.data() + first, count * sizeof(T));
        return out + count * sizeof(T);
    } else {
        // On a big-endian host each word is written by itself, so the record has the same bytes as
        // on a little-endian one.
        for (std::size_t k = first; k < items.size(); k++) {
            uint64_t words[sizeof(T) / 8];
            std::memcpy(words, &items[k], sizeof(T));
            for (const uint64_t word : words) {
                store_le64(out, word);
                out += 8;
            }
        }
        return out;
    }
}

// Comparing bits tells -0.0 from 0.0, which == does not; a vertex left out of a record has to come
// back with exactly the same bits.
uint64_t double_bits(double value) { return std::bit_cast<uint64_t>(value); }

// The shorter forms a record of the element in `scratch` can take: coordinates as 32-bit offsets from the
// bounds' corner, mesh vertices that begin with the ring's coordinates (as doubles) left out, mesh numbers as
// 32 bits.
uint32_t compact_flags(const ViewportScene& scratch, const IntBox& bounds) {
    uint32_t flags = 0;
    const std::vector<IntPoint>& ring = scratch.coordinates;
    const std::vector<DoublePoint>& mesh = scratch.mesh_vertices;
    bool narrow = true;
    for (const IntPoint& c : ring) {
        // The difference of two 64-bit values can need 65 bits, so it is formed in 128 bits.
        const __int128 dx = __int128(c.x) - bounds.min.x, dy = __int128(c.y) - bounds.min.y;
        // One point outside the range 0 to 4294967295 makes the whole ring wide, since the flag
        // applies to the full array.
        if (dx < 0 || dy < 0 || dx > 0xffffffff || dy > 0xffffffff) {
            narrow = false;
            break;
        }
    }
    if (narrow) flags |= RECORD_NARROW_COORDINATES;
    // The mesh has to start with the entire ring in the same order. An empty ring does not set the
    // flag, as there would be nothing to leave out.
    bool from_ring = !ring.empty() && mesh.size() >= ring.size();
    for (std::size_t k = 0; k < ring.size() && from_ring; k++)
        from_ring = double_bits(mesh[k].x) == double_bits(double(ring[k].x)) &&
                    double_bits(mesh[k].y) == double_bits(double(ring[k].y));
    if (from_ring) flags |= RECORD_MESH_FROM_RING;
    // Corners are indices below the number of vertices, so with at most 4294967295 vertices each
    // of them fits in 32 bits.
    if (mesh.size() <= 0xffffffff) flags |= RECORD_NARROW_NUMBERS;
    return flags;
}

}  // namespace

// Turns one element into the bytes of its record plus the counts for the cell. It writes only to
// the scratch, memo and output it is given, so tasks with separate ones can run side by side.
// `out` is reused between batches: ok is false from the start and turns true only at the very end,
// so each early return leaves a failed element.
bool ViewportSceneBuilder::encode_element(ViewportScene& scratch, ViewportTriangulationMemo& memo,
                                          const ViewportPendingElement& pending, ViewportEncodedElement& out) const {
    out.ok = false;
    out.error = ErrorHandler();
    out.bytes.clear();
    if (!encode_geometry(scratch, pending.cell, pending.element, out.error, &memo)) return false;
    const ViewportGeometry& g = scratch.geometry_records.back();
    const bool implicit = g.implicit_rectangle;
    const uint64_t nc = implicit ? 4 : g.coordinate_range.count, nm = g.mesh_vertex_range.count,
                   nt = g.triangle_range.count, ne = g.edge_range.count;
    uint32_t flags = implicit ? RECORD_IMPLICIT : 0;
    uint64_t length = RECORD_HEAD;
    if (!implicit) {
        // 16 times this limit is 2^64 - 16, so the products with 16 below cannot wrap; triangles
        // take 24 bytes each and have their own bound.
        const uint64_t limit = (uint64_t(1) << 60) - 1;
        if (nc > limit || nm > limit || ne > limit || nt > std::numeric_limits<uint64_t>::max() / 24) {
            out.error.set_error("Viewport staged geometry size overflow.");
            return false;
        }
        flags |= compact_flags(scratch, g.bounds);
        const uint64_t stored_mesh = flags & RECORD_MESH_FROM_RING ? nm - nc : nm;
        const bool narrow_numbers = flags & RECORD_NARROW_NUMBERS;
        // Example: 3 points, 3 mesh vertices equal to them, 1 triangle and 3 edges, all in short
        // form, give 88 + 24 + 0 + 12 + 24 = 148. In wide form it would be 88 + 48 + 48 + 24 + 48
        // = 256.
        for (const uint64_t part : {(flags & RECORD_NARROW_COORDINATES ? 8 : 16) * nc, 16 * stored_mesh,
                                    (narrow_numbers ? 12 : 24) * nt, (narrow_numbers ? 8 : 16) * ne}) {
            if (add_overflows(length, part)) {
                out.error.set_error("Viewport staged geometry size overflow.");
                return false;
            }
            length += part;
        }
    }
    // The 8 extra bytes hold the length word, which does not count itself; the record of 148 bytes
    // takes 156 in the file.
    out.bytes.resize(std::size_t(8 + length));
    uint8_t* p = out.bytes.data();
    store_le64(p, length);
    // Offsets here include the length word. replay_cell reads them from behind it, so each is 8
    // less there: the layer at 0, the flags at 12, the 64-bit values from 16 on.
    store_le32(p + 8, pending.element.layer.layer);
    store_le32(p + 12, pending.element.layer.datatype);
    store_le32(p + 16, uint32_t(g.source_type));
    store_le32(p + 20, flags);
    // The fifth value has two meanings: the rectangle code for an implicit rectangle, otherwise
    // the number of coordinates. replay_cell reads these nine by fixed offsets, so order and
    // number have to change in both places together.
    const int64_t head[] = {g.bounds.min.x, g.bounds.min.y, g.bounds.max.x, g.bounds.max.y,
                            int64_t(implicit ? g.rectangle_code : nc), int64_t(nm), int64_t(nt), int64_t(ne),
                            int64_t(g.source_offset)};
    p = put_values(p + 24, head, 9);
    if (!implicit) {
        // The length computed above and the strides of the replay rely on these sizes; a changed
        // struct stops the build here instead of shifting the arrays.
        static_assert(sizeof(IntPoint) == 16 && sizeof(DoublePoint) == 16 && sizeof(ViewportTriangle) == 24 &&
                      sizeof(ViewportEdge) == 16);
        if (flags & RECORD_NARROW_COORDINATES) {
            for (const IntPoint& c : scratch.coordinates) {
                // Unsigned subtraction wraps in a defined way and gives the right offset whatever
                // the signs: a minimum of -100 and an x of 20 give 120. compact_flags has already
                // shown that the result fits in 32 bits.
                store_le32(p, uint32_t(uint64_t(c.x) - uint64_t(g.bounds.min.x)));
                store_le32(p + 4, uint32_t(uint64_t(c.y) - uint64_t(g.bounds.min.y)));
                p += 8;
            }
        } else {
            p = put_words(p, scratch.coordinates, 0);
        }
        // Skips the first nc vertices when the ring supplies them; the length above counted only
        // the rest.
        p = put_words(p, scratch.mesh_vertices, flags & RECORD_MESH_FROM_RING ? nc : 0);
        // Triangle corners and edge ends form one unbroken row of 32-bit words, which the replay
        // widens in a single pass.
        if (flags & RECORD_NARROW_NUMBERS) {
            for (const ViewportTriangle& t : scratch.triangles)
                for (const uint64_t v : t) {
                    store_le32(p, uint32_t(v));
                    p += 4;
                }
            for (const ViewportEdge& e : scratch.edges)
                for (const uint64_t v : e) {
                    store_le32(p, uint32_t(v));
                    p += 4;
                }
        } else {
            p = put_words(p, scratch.triangles, 0);
            put_words(p, scratch.edges, 0);
        }
    }
    // These counts describe the full geometry, not what is stored: vertices left out of the record
    // are included, and a rectangle counts with its 4 corners.
    out.implicit = implicit;
    out.coordinates = nc;
    out.mesh_vertices = nm;
    out.triangles = nt;
    out.edges = ne;
    out.bounds = g.bounds;
    out.ok = true;
    return true;
}

// Only queues the element until the batch is full, so false may report the failure of an element
// from an earlier batch. Nothing is accepted once an error of level 2 or more is set.
bool ViewportSceneBuilder::stage_geometry(uint64_t cell, ViewportBuilderElement element, uint8_t set) {
    if (error->level >= 2) return false;
    pending_.push_back({cell, set, std::move(element)});
    if (pending_.size() < STAGING_BATCH) return true;
    // The previous job still reads batch_, so it has to end, and its results have to be taken,
    // before the batch is refilled.
    if (!finish_staging_job()) return false;
    // Hands over the full list and gets back the one that take_batch cleared, with its capacity.
    std::swap(pending_, batch_.pending);
    // Done before the job starts, since the vectors it resizes must not move while tasks work in
    // them.
    prepare_batch(batch_);
    staging_job_ = std::async(std::launch::async, [this] { write_batch(batch_); });
    return true;
}

bool ViewportSceneBuilder::finish_staging_job() {
    // No job is running, either because none was started or because get() already collected it;
    // only the error state is left to report.
    if (!staging_job_.valid()) return error->level < 2;
    // The reader needs the batch now: it encodes what is still to be handed out rather than wait.
    encode_tasks(batch_);
    // Waits until the records are written and passes on an exception thrown in the job. After it,
    // this thread may use the batch and the files again.
    staging_job_.get();
    return take_batch(batch_);
}

// Ends staging: collects the running job, then encodes and writes the rest on this thread without
// a new job. encode_tasks has claimed the remaining tasks by the time write_batch runs. If the
// earlier batch failed, the rest is not staged.
bool ViewportSceneBuilder::flush_staging() {
    bool ok = finish_staging_job();
    if (ok && !pending_.empty()) {
        std::swap(pending_, batch_.pending);
        prepare_batch(batch_);
        encode_tasks(batch_);
        write_batch(batch_);
        ok = take_batch(batch_);
    }
    // The reader is done: no file is added after this and no point list goes back to it.
    spare_file_.reset();
    // Assigning an empty container drops the kept lists and their memory.
    spare_rings_ = {};
    return ok && error->level < 2;
}

void ViewportSceneBuilder::prepare_batch(StagingBatch& batch) {
    const std::size_t count = batch.pending.size();
    // Grows but does not shrink, so the byte buffers of earlier batches are reused. It can thus be
    // longer than the batch, and loops have to go by the number of pending elements.
    if (batch.encoded.size() < count) batch.encoded.resize(count);
    batch.positions.resize(count);
    // Rounds up: 300 elements make 2 tasks, the second with 44 elements.
    batch.tasks = (count + STAGING_TASK - 1) / STAGING_TASK;
    batch.next_task = 0;
    batch.finished_tasks = 0;
    // One scratch scene and memo for each task number rather than for each thread: a task is
    // claimed once, so neither is used by two threads at a time and they need no lock.
    while (scratches_.size() < batch.tasks) {
        scratches_.push_back(std::make_unique<ViewportScene>());
        memos_.push_back(std::make_unique<ViewportTriangulationMemo>());
    }
}

namespace {

// Counts a task of the batch as finished however it ends, so that the writer never waits for it in vain.
template <class Batch>
struct FinishedTask {
    Batch& batch;
    // Counting under the lock means the writer cannot miss the change between testing its
    // condition and going to sleep. The notification follows after the lock is released.
    ~FinishedTask() {
        {
            std::lock_guard<std::mutex> lock(batch.task_mutex);
            batch.finished_tasks++;
        }
        batch.task_finished.notify_all();
    }
};

}  // namespace

// Claims the tasks nobody has started and finishes them without encoding, so a waiting writer ends
// soon. Tasks already claimed by another thread run to their end.
void ViewportSceneBuilder::abandon_tasks(StagingBatch& batch) {
    for (;;) {
        const std::size_t t = batch.next_task.fetch_add(1);
        if (t >= batch.tasks) return;
        FinishedTask<StagingBatch> finished{batch};
        // Marking the first element is enough: write_batch and take_batch both stop at the first
        // element that is not ok, so what the later ones still hold from an earlier batch is not
        // looked at.
        batch.encoded[t * STAGING_TASK].ok = false;
    }
}

// Runs on the threads of the job and on the reader's thread at the same time; the atomic counter
// hands each task to just one of them. A thread returns when no task is left to claim, although
// others may still be encoding.
void ViewportSceneBuilder::encode_tasks(StagingBatch& batch) const {
    const std::size_t count = batch.pending.size();
    for (;;) {
        const std::size_t t = batch.next_task.fetch_add(1);
        if (t >= batch.tasks) return;
        // Created right after the claim, so the task is counted also when the loop breaks off or
        // throws.
        FinishedTask<StagingBatch> finished{batch};
        // The last task stops at the number of elements: with 300 of them, task 1 covers 256 to
        // 299. After a failed element the rest of its task is skipped, since nothing behind it is
        // written.
        for (std::size_t k = t * STAGING_TASK; k < std::min(count, (t + 1) * STAGING_TASK); k++)
            if (!encode_element(*scratches_[t], *memos_[t], batch.pending[k], batch.encoded[k])) break;
    }
}

void ViewportSceneBuilder::write_batch(StagingBatch& batch) {
    const std::size_t count = batch.pending.size();
    // With one thread the reader encodes every task itself (when it needs the batch).
    if (context.threads != 1)
        parallel_for(batch.tasks, context.threads, [&](std::size_t) { encode_tasks(batch); });
    {
        // Having no task left to claim does not mean that all are done: the reader may still be
        // encoding one. Without this wait, unfinished elements could be written.
        std::unique_lock<std::mutex> lock(batch.task_mutex);
        batch.task_finished.wait(lock, [&] { return batch.finished_tasks == batch.tasks; });
    }
    batch.failure.clear();
    // Ends as the index of the first element not written, or as the number of elements when all
    // went well. take_batch uses it to find the element a write failure belongs to.
    batch.written = 0;
    // Goes through the elements in queue order, whichever task finished first, so the order in the
    // files does not depend on the threads.
    while (batch.written < count && batch.encoded[batch.written].ok &&
           write_element(batch.pending[batch.written].staging_set, batch.encoded[batch.written],
                         batch.positions[batch.written], batch.failure))
        batch.written++;
}

// Appends one record to the last file of the set and reports where it went. A record is not split
// between files; if it does not fit, another file is started and the old one gets no more.
bool ViewportSceneBuilder::write_element(uint8_t set, const ViewportEncodedElement& encoded,
                                         std::pair<uint64_t, uint64_t>& position, std::string& failure) {
    const uint64_t length = encoded.bytes.size() - 8;
    auto& files = staging_set(set);
    // A file takes records up to its limit (a longer record goes alone into a new file); memory holds what
    // fits in it.
    const auto full = [&](const ViewportStagingFile& current) {
        // Two bounds apply: the capacity is firm, while the 64 MiB limit counts only for a file
        // that already holds something. With 60 MiB written, a 5 MiB record opens a new file. The
        // inner minimum keeps the subtraction from wrapping once one long record has taken a file
        // past the limit.
        const uint64_t limit = std::min(current.capacity(), STAGING_FILE_LIMIT);
        return length + 8 > current.capacity() - std::min(current.bytes_written, current.capacity()) ||
               (current.bytes_written > 0 && length + 8 > limit - std::min(current.bytes_written, limit));
    };
    if (files.empty() || full(*files.back())) {
        std::unique_ptr<ViewportStagingFile> file = next_staging_file(length + 8);
        if (!file) {
            failure = "Unable to create viewport geometry staging file.";
            return false;
        }
        files.push_back(std::move(file));
    }
    ViewportStagingFile& file = *files.back();
    // Taken before the append: the index of the file within its set and the offset of the record's
    // length word.
    position = {files.size() - 1, file.bytes_written};
    if (!file.append(encoded.bytes.data(), encoded.bytes.size())) {
        failure = "Unable to write viewport geometry staging data.";
        return false;
    }
    // Includes bytes still in the write buffer, so offsets are right before they reach the disk;
    // replay_cell flushes before it reads them.
    file.bytes_written += length + 8;
    // Half full with no memory left for the next: the next file is made now and its pages brought in while
    // this one fills (small layouts never get that far).
    // A spare file that could not be made is not tried again: the next file is made when it is needed.
    if (!spare_file_ && !spare_file_failed_ &&
        file.bytes_written >= std::min(file.capacity(), STAGING_FILE_LIMIT) / 2 && !staging_memory_left()) {
        spare_file_ = ViewportStagingFile::create();
        if (spare_file_)
            spare_file_->prefetch(STAGING_FILE_LIMIT);
        else
            spare_file_failed_ = true;
    }
    return true;
}

// Memory is given out in whole pieces: a budget of 100 with pieces of 40 allows two, and the
// remaining 20 are not used. A piece size of 0 turns memory off. The middle test keeps the
// subtraction from wrapping.
bool ViewportSceneBuilder::staging_memory_left() const {
    return staging_memory_piece > 0 && staging_memory_used_ <= staging_memory &&
           staging_memory - staging_memory_used_ >= staging_memory_piece;
}

// Prefers a memory piece, then the spare file, then a new file. A record larger than a piece goes
// to a file even while memory is left. If the mapping fails, the budget is not charged and a file
// is used.
std::unique_ptr<ViewportStagingFile> ViewportSceneBuilder::next_staging_file(uint64_t size) {
    if (size <= staging_memory_piece && staging_memory_left()) {
        if (std::unique_ptr<ViewportStagingFile> piece = ViewportStagingFile::create_in_memory(staging_memory_piece)) {
            staging_memory_used_ += staging_memory_piece;
            return piece;
        }
    }
    // Moving leaves spare_file_ empty, so write_element can prepare another one later.
    if (spare_file_) return std::move(spare_file_);
    return ViewportStagingFile::create();
}

// Applies the results of a written batch to the shared error handler and the cells, in queue order
// and on the caller's thread, so neither needs a lock. It stops at the first failure; earlier
// elements stay counted.
bool ViewportSceneBuilder::take_batch(StagingBatch& batch) {
    const std::size_t count = batch.pending.size();
    bool ok = true;
    for (std::size_t k = 0; k < count && ok; k++) {
        ViewportEncodedElement& encoded = batch.encoded[k];
        for (std::string& warning : encoded.error.warnings) error->warning(std::move(warning));
        // Tested before the comparison with `written`: an element that failed to encode also
        // stopped the writer at its index, and its own message should win over the batch's.
        if (!encoded.ok) {
            if (!encoded.error.ok()) error->set_error(encoded.error.message);
            ok = false;
        } else if (k == batch.written) {
            error->set_error(batch.failure);
            ok = false;
        } else {
            ok = take_element(batch.pending[k], encoded, batch.positions[k]);
        }
    }
    // Short point lists go back to the reader (polygon).
    for (ViewportPendingElement& pending : batch.pending) {
        std::vector<IntPoint>& ring = pending.element.ring;
        if (spare_rings_.size() >= SPARE_RINGS) break;
        // A list without capacity saves the reader no allocation, and a long one would hold too
        // much memory; both are left to be freed.
        if (ring.capacity() == 0 || ring.capacity() > SPARE_RING_POINTS) continue;
        ring.clear();
        spare_rings_.push_back(std::move(ring));
    }
    batch.pending.clear();
    return ok && error->level < 2;
}

// Adds one written record to its cell: first its place in the files, then counts, layers and
// bounds. The stored bytes are no longer needed except for their length.
bool ViewportSceneBuilder::take_element(const ViewportPendingElement& pending, const ViewportEncodedElement& encoded,
                                        const std::pair<uint64_t, uint64_t>& at) {
    const uint8_t set = pending.staging_set;
    const bool implicit = encoded.implicit;
    const uint64_t length = encoded.bytes.size() - 8, nc = encoded.coordinates, nm = encoded.mesh_vertices,
                   nt = encoded.triangles, ne = encoded.edges;
    const uint64_t position = at.second;
    const int64_t end = int64_t(position + length + 8);
    ViewportBuilderCell& c = cells[pending.cell];
    const Layer& layer = pending.element.layer;
    const IntBox& bounds = encoded.bounds;
    // A record that begins where the cell's last chunk ends, in the same set and file, extends
    // that chunk. Records of one cell at 0 and 156, each 156 bytes long, form one chunk from 0 to
    // 312. If another cell then writes up to 468, the next record of this cell opens a new chunk
    // there.
    if (!c.staged_chunks.empty() && c.staged_chunks.back().repetition == set &&
        c.staged_chunks.back().file_index == at.first && c.staged_chunks.back().end == int64_t(position)) {
        ViewportStagedChunk& chunk = c.staged_chunks.back();
        chunk.end = end;
        chunk.records++;
        chunk.explicit_records += implicit ? 0 : 1;
    } else {
        c.staged_chunks.push_back({set, at.first, int64_t(position), end, 1, implicit ? 0u : 1u});
    }
    // All sums are tested before the first total changes, so the totals are not left half updated.
    if (c.geometry_count == std::numeric_limits<uint64_t>::max() || add_overflows(c.coordinate_total, nc) ||
        add_overflows(c.mesh_vertex_total, nm) || add_overflows(c.triangle_total, nt) ||
        add_overflows(c.edge_total, ne) || (implicit && c.implicit_count == std::numeric_limits<uint64_t>::max())) {
        error->set_error("Viewport staged geometry count overflow.");
        return false;
    }
    // Counts changes of layer in staging order: the layers A, A, B, A make 3 runs, while the list
    // below holds just A and B.
    if (!c.has_last_layer || c.last_layer != layer) {
        c.layer_runs++;
        c.last_layer = layer;
        c.has_last_layer = true;
    }
    if (std::find(c.geometry_layers.begin(), c.geometry_layers.end(), layer) == c.geometry_layers.end())
        c.geometry_layers.push_back(layer);
    c.geometry_count++;
    c.coordinate_total += nc;
    c.mesh_vertex_total += nm;
    c.triangle_total += nt;
    c.edge_total += ne;
    if (implicit) c.implicit_count++;
    grow_bounds(c.geometry_bounds, c.geometry_bounds_valid, bounds);
    return true;
}

// ---- replay ----

bool ViewportSceneBuilder::replay_cell(const ViewportBuilderCell& cell,
                                       const std::function<bool(const ViewportStagedChunk&)>& closed_ok,
                                       const std::function<bool(const StagedGeometry&)>& consume,
                                       const std::function<void(const ViewportStagedChunk&)>& chunk_done) {
    // Shared by all records of the cell to save allocations. The pointers in a StagedGeometry lead
    // into these buffers or into the cursor's window, so consume must copy what it wants to keep.
    std::vector<uint8_t> buffer, wide_coordinates, wide_mesh, wide_numbers;
    for (const ViewportStagedChunk& chunk : cell.staged_chunks) {
        auto& files = staging_set(chunk.repetition);
        if (chunk.file_index >= files.size()) return false;
        ViewportStagingFile& file = *files[chunk.file_index];
        // Records of a closed file can no longer be read. closed_ok decides whether the chunk may
        // be passed over or the replay fails.
        if (!file.is_open()) {
            if (!closed_ok(chunk)) return false;
            if (chunk_done) chunk_done(chunk);
            continue;
        }
        // Records still in the write buffer would be out of reach for the reads below.
        if (!file.flush() || chunk.begin < 0) return false;
        // Records in memory are read in place; those of a file pass through the cursor's buffer.
        StagingSource source(file);
        std::optional<ByteCursor> reader;
        if (file.in_memory())
            reader.emplace(std::span<const uint8_t>(file.memory(), std::size_t(file.size())));
        else
            reader.emplace(source, READ_BUFFER);
        ByteCursor& cursor = *reader;
        cursor.seek(uint64_t(chunk.begin));
        if (!cursor.ok()) return false;
        for (uint64_t r = 0; r < chunk.records; r++) {
            uint8_t head[8];
            if (!cursor.read(head, 8)) return false;
            const uint64_t length = load_le64(head);
            // Checked before the length is used to take or allocate anything: it has to fit in
            // what is left and cover at least the head.
            if (length >> 63 || length > cursor.remaining() || length < RECORD_HEAD) return false;
            // Records inside the cursor's window are read in place.
            const uint8_t* p = cursor.take(std::size_t(length));
            // The record is not wholly in the window, so it is copied into a buffer to have its
            // bytes in one piece.
            if (!p) {
                buffer.resize(std::size_t(length));
                if (!cursor.read(buffer.data(), std::size_t(length))) return false;
                p = buffer.data();
            }
            StagedGeometry g;
            g.layer = {load_le32(p), load_le32(p + 4)};
            g.source_type = load_le32(p + 8);
            const uint32_t flags = load_le32(p + 12);
            // Unknown flags are refused, and the implicit flag has to stand alone, since the
            // others describe arrays that a rectangle does not have.
            if (g.source_type > 3 || (flags & ~RECORD_FLAGS) || ((flags & RECORD_IMPLICIT) && flags != RECORD_IMPLICIT))
                return false;
            g.implicit_rectangle = flags == RECORD_IMPLICIT;
            g.bounds = {{int64_t(load_le64(p + 16)), int64_t(load_le64(p + 24))},
                        {int64_t(load_le64(p + 32)), int64_t(load_le64(p + 40))}};
            // A count or a rectangle code, depending on the flags; it is not to be used as a count
            // before that is settled.
            const uint64_t nc = load_le64(p + 48);
            g.mesh_vertex_count = load_le64(p + 56);
            g.triangle_count = load_le64(p + 64);
            g.edge_count = load_le64(p + 72);
            g.source_offset = load_le64(p + 80);
            if (g.implicit_rectangle) {
                // A rectangle's mesh has fixed sizes and nothing follows the head, so any other
                // number means a damaged record.
                if (g.mesh_vertex_count != 4 || g.triangle_count != 2 || g.edge_count != 4 ||
                    !is_valid_rectangle_code(nc) || length != RECORD_HEAD)
                    return false;
                g.rectangle_code = nc;
                g.coordinate_count = 4;
            } else {
                g.coordinate_count = nc;
                const bool narrow_coordinates = flags & RECORD_NARROW_COORDINATES;
                const bool from_ring = flags & RECORD_MESH_FROM_RING;
                const bool narrow_numbers = flags & RECORD_NARROW_NUMBERS;
                const uint64_t coordinate_size = narrow_coordinates ? 8 : 16, triangle_size = narrow_numbers ? 12 : 24,
                               edge_size = narrow_numbers ? 8 : 16;
                // Has to precede the subtraction in the next line, which would otherwise wrap.
                if (from_ring && g.mesh_vertex_count < nc) return false;
                const uint64_t stored_mesh = from_ring ? g.mesh_vertex_count - nc : g.mesh_vertex_count;
                // Each count is bounded by the record's length before the products are formed.
                const uint64_t room = length - RECORD_HEAD;
                if (nc > room / coordinate_size || stored_mesh > room / 16 || g.triangle_count > room / triangle_size ||
                    g.edge_count > room / edge_size)
                    return false;
                // Each product is at most `room`, and a length is below 2^63, so their sum cannot
                // wrap.
                const uint64_t need = coordinate_size * nc + 16 * stored_mesh;
                // The arrays have to fill the record exactly; leftover bytes are refused just like
                // missing ones.
                if (need > room || triangle_size * g.triangle_count > room - need ||
                    edge_size * g.edge_count != room - need - triangle_size * g.triangle_count)
                    return false;
                const uint8_t* coordinates = p + RECORD_HEAD;
                const uint8_t* mesh = coordinates + coordinate_size * nc;
                const uint8_t* triangles = mesh + 16 * stored_mesh;
                const uint8_t* edges = triangles + triangle_size * g.triangle_count;
                if (narrow_coordinates) {
                    wide_coordinates.resize(std::size_t(16 * nc));
                    // Even words are x and odd ones y. The unsigned addition undoes the encoder's
                    // subtraction, also for negative bounds: -100 plus 120 gives 20 again.
                    for (uint64_t k = 0; k < 2 * nc; k++)
                        store_le64(wide_coordinates.data() + 8 * k,
                                   uint64_t(k % 2 ? g.bounds.min.y : g.bounds.min.x) + load_le32(coordinates + 4 * k));
                    g.coordinates = wide_coordinates.data();
                } else {
                    g.coordinates = coordinates;
                }
                if (from_ring) {
                    // Rebuilds the leading vertices from g.coordinates, which are 64-bit words by
                    // now whichever form was stored, so this step has to follow the widening
                    // above. The stored rest goes behind them.
                    wide_mesh.resize(std::size_t(16 * g.mesh_vertex_count));
                    for (uint64_t k = 0; k < 2 * nc; k++)
                        store_le64(wide_mesh.data() + 8 * k,
                                   std::bit_cast<uint64_t>(double(int64_t(load_le64(g.coordinates + 8 * k)))));
                    if (stored_mesh > 0) std::memcpy(wide_mesh.data() + 16 * nc, mesh, std::size_t(16 * stored_mesh));
                    g.mesh_vertices = wide_mesh.data();
                } else {
                    g.mesh_vertices = mesh;
                }
                if (narrow_numbers) {
                    wide_numbers.resize(std::size_t(24 * g.triangle_count + 16 * g.edge_count));
                    // Three corners for a triangle and two ends for an edge, read as one row. In
                    // the widened buffer the edges therefore begin 24 bytes per triangle from the
                    // start.
                    const uint64_t words = 3 * g.triangle_count + 2 * g.edge_count;
                    for (uint64_t k = 0; k < words; k++)
                        store_le64(wide_numbers.data() + 8 * k, load_le32(triangles + 4 * k));
                    g.triangles = wide_numbers.data();
                    g.edges = g.triangles + 24 * g.triangle_count;
                } else {
                    g.triangles = triangles;
                    g.edges = edges;
                }
            }
            if (!consume(g)) return false;
        }
        // The records have to end exactly where staging ended the chunk; otherwise the extents and
        // the records do not belong together.
        if (cursor.position() != uint64_t(chunk.end)) return false;
        if (chunk_done) chunk_done(chunk);
    }
    return true;
}

// Adds one replayed element to the scene and moves its indices to where its vertices land. `layer`
// comes from the caller; g.layer is not looked at. When it returns false, items may already have
// been added to the arrays, but without a record that refers to them.
bool append_staged_geometry(ViewportScene& scene, uint64_t cell, uint64_t layer, const StagedGeometry& g) {
    ViewportGeometry record;
    record.cell = cell;
    record.layer = layer;
    record.source_type = ViewportSourceType(g.source_type);
    record.bounds = g.bounds;
    record.source_offset = g.source_offset;
    record.rectangle_code = g.rectangle_code;
    record.implicit_rectangle = g.implicit_rectangle;
    // Sizes before anything is added: they are the starts of the record's ranges, and m0 is also
    // the shift for all vertex indices.
    const uint64_t c0 = scene.coordinates.size(), r0 = scene.ring_ends.size(), m0 = scene.mesh_vertices.size(),
                   t0 = scene.triangles.size(), e0 = scene.edges.size();
    if (g.implicit_rectangle) {
        // The code's fields lie 2 apart: ring corners at 0 to 6, mesh corners at 8 to 14, triangle
        // corners at 16 to 26, edge ends at 28 to 42. The last corner of the second triangle is at
        // 16 + 6 + 4 = 26.
        for (unsigned k = 0; k < 4; k++)
            scene.coordinates.push_back(box_corner(g.bounds, rectangle_code_field(g.rectangle_code, 2 * k)));
    } else {
        for (uint64_t k = 0; k < g.coordinate_count; k++)
            scene.coordinates.push_back(
                {int64_t(load_le64(g.coordinates + 16 * k)), int64_t(load_le64(g.coordinates + 16 * k + 8))});
    }
    // An element without coordinates adds no ring end, so its ring range comes out empty.
    if (scene.coordinates.size() > c0) scene.ring_ends.push_back(scene.coordinates.size());
    if (g.implicit_rectangle) {
        for (unsigned k = 0; k < 4; k++) {
            const IntPoint corner = box_corner(g.bounds, rectangle_code_field(g.rectangle_code, 8 + 2 * k));
            scene.mesh_vertices.push_back({double(corner.x), double(corner.y)});
        }
        for (unsigned t = 0; t < 2; t++) {
            ViewportTriangle tri;
            // Fields number the rectangle's own 4 vertices: with 100 vertices already in the
            // scene, field 2 becomes 102.
            for (unsigned v = 0; v < 3; v++) tri[v] = m0 + rectangle_code_field(g.rectangle_code, 16 + 6 * t + 2 * v);
            scene.triangles.push_back(tri);
        }
        for (unsigned e = 0; e < 4; e++)
            scene.edges.push_back({m0 + rectangle_code_field(g.rectangle_code, 28 + 4 * e),
                                   m0 + rectangle_code_field(g.rectangle_code, 30 + 4 * e)});
    } else {
        for (uint64_t k = 0; k < g.mesh_vertex_count; k++) {
            const double x = std::bit_cast<double>(load_le64(g.mesh_vertices + 16 * k));
            const double y = std::bit_cast<double>(load_le64(g.mesh_vertices + 16 * k + 8));
            // An infinite or NaN position cannot be drawn or bounded, so it makes the record
            // invalid.
            if (!std::isfinite(x) || !std::isfinite(y)) return false;
            scene.mesh_vertices.push_back({x, y});
        }
        for (uint64_t k = 0; k < g.triangle_count; k++) {
            ViewportTriangle tri;
            for (unsigned v = 0; v < 3; v++) {
                tri[v] = load_le64(g.triangles + 24 * k + 8 * v);
                // Compared with the element's own count before the shift; afterwards a wrong index
                // could point into the vertices of another element.
                if (tri[v] >= g.mesh_vertex_count) return false;
                tri[v] += m0;
            }
            scene.triangles.push_back(tri);
        }
        for (uint64_t k = 0; k < g.edge_count; k++) {
            ViewportEdge edge;
            for (unsigned v = 0; v < 2; v++) {
                edge[v] = load_le64(g.edges + 16 * k + 8 * v);
                if (edge[v] >= g.mesh_vertex_count) return false;
                edge[v] += m0;
            }
            scene.edges.push_back(edge);
        }
    }
    record.coordinate_range = {c0, scene.coordinates.size() - c0};
    record.ring_range = {r0, scene.ring_ends.size() - r0};
    record.mesh_vertex_range = {m0, scene.mesh_vertices.size() - m0};
    record.triangle_range = {t0, scene.triangles.size() - t0};
    record.edge_range = {e0, scene.edges.size() - e0};
    // Added last, so a record appears only when its arrays are complete.
    scene.geometry_records.push_back(record);
    return true;
}

}  // namespace lumo
