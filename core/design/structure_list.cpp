/*
 * Keeps a list of structures in one of two forms: plain objects, or a packed form where
 * rectangles, polygons and circles are 32-bit numbers in flat arrays and other entries stay in
 * objects_. Loading adds shapes directly, or reserves a place with add_pending and settles it with
 * a fill call. Reading either visits the packed shapes as they are or turns the whole list into
 * objects, which ends the packed form. That switch happens in const methods, so readers test
 * packed_flag_ and test it again under mutex_. The modifying methods take no lock and need the
 * list to themselves.
 */
#include "design/structure_list.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <mutex>
#include <numeric>

#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"

namespace lumo {

namespace {

// Entries of a packed list.
enum PackedKind : uint8_t { PackedObject = 0, PackedRectangle = 1, PackedPolygon = 2, PackedCircle = 3, PackedPending = 4 };

bool fits32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Whether every coordinate fits 32 bits: adding 2^31 to one that does leaves the high half clear.
bool all_fit32(std::span<const IntPoint> points) {
    // The sum wraps modulo 2^64: -1 becomes 2^31 - 1 and passes, while 2^31 becomes 2^32 and sets
    // a high bit, as does anything below -2^31. Collecting the bits with OR leaves one test after
    // the loop; an empty span passes.
    constexpr uint64_t half = uint64_t(1) << 31;
    uint64_t spread = 0;
    for (const IntPoint& p : points) spread |= (uint64_t(p.x) + half) | (uint64_t(p.y) + half);
    return (spread >> 32) == 0;
}

// Entry indices are stored in 32 bits, and so are block numbers, hence the same limit for both.
constexpr std::size_t MAX_PACKED = std::numeric_limits<uint32_t>::max();
// Outline blocks grow from the first size by doubling up to the largest, so that a list never moves
// its vertices to grow (a growing vector would briefly hold them twice and a half).
constexpr std::size_t FIRST_BLOCK = 256;
// Counted in int32_t values, so 4 MiB; a longer outline still gets a block of its own size.
constexpr std::size_t LARGEST_BLOCK = std::size_t(1) << 20;

}  // namespace

// An `evals` of zero or less leaves the circle's own minimum in place, and one above UINT32_MAX is
// capped. Unpacking a circle comes through here too.
std::shared_ptr<Structure> make_loaded_circle(const IntPoint& centre, int64_t radius, int64_t evals) {
    auto circle =
        std::make_shared<Circle>(IntPoint{radius, radius}, IntPoint{0, 0}, centre, DoublePoint{0.0, 0.0}, 0.0, 0u);
    if (evals > 0) circle->set_min_evals(uint32_t(std::min<int64_t>(evals, UINT32_MAX)));
    return circle;
}

// `kinds` and `refs` have one element per list entry, in list order. The objects need not be in
// that order: if entry 0 is pending while entry 1 is added as an object, entry 1 takes objects_[0]
// and entry 0, filled later, takes objects_[1].
struct StructureList::Packed {
    // Per entry its kind and its index among the objects or the packed shapes of its kind.
    std::vector<uint8_t> kinds;
    std::vector<uint32_t> refs;
    // Rectangles: centre and size, four values each.
    std::vector<int32_t> rectangles;
    // Polygons: per polygon its block and place there, (block << 32) | offset; at that place its vertex
    // count, then its x, y pairs.
    struct Release {
        // The blocks come from malloc because shrink() needs realloc, so they must go back through
        // free.
        void operator()(int32_t* data) const noexcept { std::free(data); }
    };
    struct Block {
        std::unique_ptr<int32_t[], Release> data;
        std::size_t size = 0;
        // Like `size`, counted in values, not bytes.
        std::size_t capacity = 0;
    };
    std::vector<Block> blocks;
    std::vector<uint64_t> polygons;
    // Circles: centre, radius and least vertex count, four values each.
    std::vector<int32_t> circles;

    void add(PackedKind kind, std::size_t ref) {
        kinds.push_back(kind);
        refs.push_back(uint32_t(ref));
    }
    // A polygon's outline: its vertex count and x, y pairs.
    std::span<const int32_t> outline(std::size_t polygon) const {
        // For example, (2 << 32) | 10 means block 2, value 10: the vertex count is at 10 and the
        // coordinates start at 11. A triangle has count 3 and gives a span of 6 values.
        const uint64_t location = polygons[polygon];
        const int32_t* at = blocks[location >> 32].data.get() + (location & 0xFFFFFFFFu);
        return {at + 1, 2 * std::size_t(uint32_t(at[0]))};
    }
    // Room for `count` values in the last block, or a new one.
    int32_t* room(std::size_t count, uint64_t& location) {
        if (blocks.empty() || blocks.back().capacity - blocks.back().size < count) {
            // Worked out before shrink(), which lowers the capacity this doubles. With 250 of 256
            // values used, a triangle needing 7 does not fit: the next block gets 512 and the old
            // one is cut to 250.
            const std::size_t grown = blocks.empty() ? FIRST_BLOCK : std::min(2 * blocks.back().capacity, LARGEST_BLOCK);
            // The full block gives back what it will not use.
            shrink();
            Block block;
            block.capacity = std::max(count, grown);
            block.data.reset(static_cast<int32_t*>(std::malloc(block.capacity * sizeof(int32_t))));
            // Thrown before the block joins the list, so the polygons stored so far remain valid.
            if (!block.data) throw std::bad_alloc();
            blocks.push_back(std::move(block));
        }
        Block& block = blocks.back();
        // Taken before `size` grows, so it marks the start of the new room. Block number and
        // offset stay valid when `blocks` reallocates, which a stored pointer into the vector
        // would not.
        location = (uint64_t(blocks.size() - 1) << 32) | block.size;
        int32_t* at = block.data.get() + block.size;
        block.size += count;
        return at;
    }
    void shrink() {
        // An empty block is left out because realloc to size zero may free the memory.
        if (blocks.empty() || blocks.back().size == blocks.back().capacity || blocks.back().size == 0) return;
        Block& block = blocks.back();
        // Giving back the end of a block leaves it in place; should that fail it stays as it is.
        if (void* data = std::realloc(block.data.get(), block.size * sizeof(int32_t))) {
            (void)block.data.release();
            // The old pointer was released, not freed, as realloc has already taken it over;
            // freeing it again would corrupt the heap.
            block.data.reset(static_cast<int32_t*>(data));
            block.capacity = block.size;
        }
    }
};

void StructureList::PackedDeleter::operator()(Packed* packed) const noexcept { delete packed; }

// The flag is not moved with the pointer, so it is set by hand on both sides. The mutex stays with
// its own list.
StructureList::StructureList(StructureList&& other) noexcept
    : objects_(std::move(other.objects_)), packed_(std::move(other.packed_)) {
    packed_flag_.store(packed_ != nullptr, std::memory_order_release);
    other.objects_.clear();
    other.packed_flag_.store(false, std::memory_order_release);
}

StructureList& StructureList::operator=(const StructureList& other) {
    if (this != &other) {
        // Copied before anything is dropped, so an exception here leaves this list unchanged.
        Vector copy = other.objects();
        drop_packed();
        objects_ = std::move(copy);
    }
    return *this;
}

StructureList& StructureList::operator=(StructureList&& other) noexcept {
    if (this != &other) {
        objects_ = std::move(other.objects_);
        packed_ = std::move(other.packed_);
        packed_flag_.store(packed_ != nullptr, std::memory_order_release);
        other.objects_.clear();
        other.packed_flag_.store(false, std::memory_order_release);
    }
    return *this;
}

StructureList& StructureList::operator=(Vector objects) noexcept {
    drop_packed();
    objects_ = std::move(objects);
    return *this;
}

StructureList::~StructureList() = default;

// Callers must also replace or clear objects_, which without `kinds` and `refs` lacks the packed
// shapes and may be out of order.
void StructureList::drop_packed() noexcept {
    packed_.reset();
    packed_flag_.store(false, std::memory_order_release);
}

StructureList::size_type StructureList::size() const {
    if (packed_flag_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another thread may have unpacked the list while this one waited for the lock, and
        // packed_ would then be null. While packed, objects_.size() would miss the packed shapes.
        if (packed_flag_.load(std::memory_order_relaxed)) return packed_->kinds.size();
    }
    return objects_.size();
}

// Builds the complete list aside, in entry order, before touching the members, so an exception
// leaves the packed form intact. A second caller that waited for the lock finds the flag cleared
// and returns.
void StructureList::make_packed_objects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!packed_flag_.load(std::memory_order_relaxed)) return;
    const Packed& packed = *packed_;
    Vector made;
    made.reserve(packed.kinds.size());
    for (std::size_t entry = 0; entry < packed.kinds.size(); entry++) {
        const std::size_t ref = packed.refs[entry];
        switch (packed.kinds[entry]) {
            case PackedObject:
                made.push_back(objects_[ref]);
                break;
            case PackedRectangle: {
                const int32_t* r = packed.rectangles.data() + 4 * ref;
                made.push_back(std::make_shared<Rectangle>(IntPoint{r[0], r[1]}, IntPoint{r[2], r[3]}, 0.0));
                break;
            }
            case PackedPolygon: {
                const std::span<const int32_t> outline = packed.outline(ref);
                const int32_t* c = outline.data();
                const std::size_t n = outline.size() / 2;
                auto polygon = std::make_shared<Polygon>();
                polygon->vertices.resize(n);
                for (std::size_t k = 0; k < n; k++) polygon->vertices[k] = {c[2 * k], c[2 * k + 1]};
                made.push_back(std::move(polygon));
                break;
            }
            case PackedCircle: {
                const int32_t* c = packed.circles.data() + 4 * ref;
                made.push_back(make_loaded_circle({c[0], c[1]}, c[2], c[3]));
                break;
            }
            default:
                // A place that was never filled becomes a null element, so later entries keep
                // their positions.
                made.push_back(nullptr);
        }
    }
    objects_.swap(made);
    packed_.reset();
    // Cleared last, with release order: a reader that sees false without taking the lock must also
    // see the finished objects_.
    packed_flag_.store(false, std::memory_order_release);
}

void StructureList::visit_entries(void (*on_object)(void*, const value_type&), void* object_context,
                                  void (*on_packed)(void*, const PackedShape&), void* packed_context) const {
    if (!packed_flag_.load(std::memory_order_acquire)) {
        for (const value_type& value : objects_) on_object(object_context, value);
        return;
    }
    // Held during the callbacks, so they must not call size() or make_packed_objects() on this
    // list: both would lock the same mutex again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!packed_flag_.load(std::memory_order_relaxed)) {
        for (const value_type& value : objects_) on_object(object_context, value);
        return;
    }
    const Packed& p = *packed_;
    const value_type none;
    for (std::size_t entry = 0; entry < p.kinds.size(); entry++) {
        const std::size_t ref = p.refs[entry];
        switch (p.kinds[entry]) {
            case PackedObject:
                on_object(object_context, objects_[ref]);
                break;
            case PackedRectangle: {
                const int32_t* r = p.rectangles.data() + 4 * ref;
                on_packed(packed_context, {PackedShape::Rectangle, {r[0], r[1]}, {r[2], r[3]}, {}});
                break;
            }
            case PackedPolygon:
                // The outline points into the block itself, so a callback that needs it later has
                // to copy it.
                on_packed(packed_context, {PackedShape::Polygon, {0, 0}, {0, 0}, p.outline(ref)});
                break;
            case PackedCircle: {
                const int32_t* c = p.circles.data() + 4 * ref;
                // The second point carries the radius and the least vertex count, not a size.
                on_packed(packed_context, {PackedShape::Circle, {c[0], c[1]}, {c[2], c[3]}, {}});
                break;
            }
            default:
                on_object(object_context, none);
        }
    }
}

void StructureList::clear() noexcept {
    drop_packed();
    objects_.clear();
}

void StructureList::swap(StructureList& other) noexcept {
    objects_.swap(other.objects_);
    packed_.swap(other.packed_);
    // Both flags are worked out anew from the pointers, as either list may have been packed.
    packed_flag_.store(packed_ != nullptr, std::memory_order_release);
    other.packed_flag_.store(other.packed_ != nullptr, std::memory_order_release);
}

void StructureList::shrink_to_fit() {
    objects_.shrink_to_fit();
    if (packed_) {
        packed_->kinds.shrink_to_fit();
        packed_->refs.shrink_to_fit();
        packed_->rectangles.shrink_to_fit();
        packed_->polygons.shrink_to_fit();
        packed_->blocks.shrink_to_fit();
        // Earlier blocks were trimmed when room() moved on, so the last one is enough. A polygon
        // added afterwards starts a new block.
        packed_->shrink();
        packed_->circles.shrink_to_fit();
    }
}

void StructureList::add_object(value_type value) {
    // The index is taken before the push, when the size is still the place the value will get.
    if (packed_) packed_->add(PackedObject, objects_.size());
    objects_.push_back(std::move(value));
}

// Returns the index in objects_, not the position in the list: after one packed rectangle, the
// first slot is 0 though it is entry 1.
StructureList::size_type StructureList::add_slot() {
    add_object(nullptr);
    return objects_.size() - 1;
}

bool StructureList::start_packing() {
    if (!packed_) {
        if (objects_.size() >= MAX_PACKED) return false;
        // Existing objects become entries 0, 1, 2 and so on, pointing at themselves. Built in a
        // local pointer, so a failed allocation leaves the list unpacked.
        std::unique_ptr<Packed, PackedDeleter> packed(new Packed);
        packed->kinds.assign(objects_.size(), PackedObject);
        packed->refs.resize(objects_.size());
        std::iota(packed->refs.begin(), packed->refs.end(), uint32_t(0));
        packed_ = std::move(packed);
        packed_flag_.store(true, std::memory_order_release);
    }
    // False when no further entry can be numbered.
    return packed_->kinds.size() < MAX_PACKED;
}

// On false nothing was added, and the caller has to keep the shape in another way, such as
// add_object.
bool StructureList::add_rectangle(const IntPoint& center, const IntPoint& size) {
    const IntPoint values[2] = {center, size};
    if (!all_fit32(values)) return false;
    if (!(packed_ && packed_->kinds.size() < MAX_PACKED) && !start_packing()) return false;
    std::vector<int32_t>& rectangles = packed_->rectangles;
    const std::size_t at = rectangles.size();
    rectangles.insert(rectangles.end(), {int32_t(center.x), int32_t(center.y), int32_t(size.x), int32_t(size.y)});
    // Four values per rectangle: with 8 stored before, the new one has index 2.
    packed_->add(PackedRectangle, at / 4);
    return true;
}

// Reserves the position now so that a shape finished later still lands in order. The list must
// stay packed until the fill call, which uses packed_ without a check. Returns npos when the list
// is full.
StructureList::size_type StructureList::add_pending() {
    if (!(packed_ && packed_->kinds.size() < MAX_PACKED) && !start_packing()) return npos;
    packed_->add(PackedPending, 0);
    return packed_->kinds.size() - 1;
}

void StructureList::fill_object(size_type entry, value_type value) {
    packed_->kinds[entry] = PackedObject;
    packed_->refs[entry] = uint32_t(objects_.size());
    objects_.push_back(std::move(value));
}

bool StructureList::fill_polygon(size_type entry, std::span<const IntPoint> outline) {
    Packed& p = *packed_;
    // The count is stored as an int32_t ahead of the pairs, and the block number must fit the
    // upper half of the location. On false the entry is still pending, so fill_object can take it.
    if (outline.size() > std::numeric_limits<int32_t>::max() / 2 || p.blocks.size() >= MAX_PACKED ||
        !all_fit32(outline))
        return false;
    uint64_t location;
    int32_t* c = p.room(1 + 2 * outline.size(), location);
    *c++ = int32_t(outline.size());
    for (const IntPoint& point : outline) {
        *c++ = int32_t(point.x);
        *c++ = int32_t(point.y);
    }
    // Set after room() has succeeded; if that throws, the entry remains pending.
    p.kinds[entry] = PackedPolygon;
    p.refs[entry] = uint32_t(p.polygons.size());
    p.polygons.push_back(location);
    return true;
}

bool StructureList::fill_circle(size_type entry, const IntPoint& centre, int64_t radius, int64_t evals) {
    // Radius and count must fit 32 bits and not be negative; zero is allowed for both, and a zero
    // count unpacks to the circle's own minimum.
    if (!fits32(centre.x) || !fits32(centre.y) || radius < 0 || !fits32(radius) || evals < 0 || !fits32(evals))
        return false;
    Packed& p = *packed_;
    const std::size_t at = p.circles.size();
    p.circles.insert(p.circles.end(), {int32_t(centre.x), int32_t(centre.y), int32_t(radius), int32_t(evals)});
    p.kinds[entry] = PackedCircle;
    p.refs[entry] = uint32_t(at / 4);
    return true;
}

}  // namespace lumo
