#include "design/structure_list.h"

#include <algorithm>
#include <limits>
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

constexpr std::size_t MAX_PACKED = std::numeric_limits<uint32_t>::max();

}  // namespace

std::shared_ptr<Structure> make_loaded_circle(const IntPoint& centre, int64_t radius, int64_t evals) {
    auto circle =
        std::make_shared<Circle>(IntPoint{radius, radius}, IntPoint{0, 0}, centre, DoublePoint{0.0, 0.0}, 0.0, 0u);
    if (evals > 0) circle->set_min_evals(uint32_t(std::min<int64_t>(evals, UINT32_MAX)));
    return circle;
}

struct StructureList::Packed {
    // Per entry its kind and its index among the objects or the packed shapes of its kind.
    std::vector<uint8_t> kinds;
    std::vector<uint32_t> refs;
    // Rectangles: centre and size, four values each.
    std::vector<int32_t> rectangles;
    // Polygons: where each one's x, y pairs end in `coordinates`.
    std::vector<uint32_t> polygon_ends;
    std::vector<int32_t> coordinates;
    // Circles: centre, radius and least vertex count, four values each.
    std::vector<int32_t> circles;

    void add(PackedKind kind, std::size_t ref) {
        kinds.push_back(kind);
        refs.push_back(uint32_t(ref));
    }
};

void StructureList::PackedDeleter::operator()(Packed* packed) const noexcept { delete packed; }

StructureList::StructureList(StructureList&& other) noexcept
    : objects_(std::move(other.objects_)), packed_(std::move(other.packed_)) {
    packed_flag_.store(packed_ != nullptr, std::memory_order_release);
    other.objects_.clear();
    other.packed_flag_.store(false, std::memory_order_release);
}

StructureList& StructureList::operator=(const StructureList& other) {
    if (this != &other) {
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

void StructureList::drop_packed() noexcept {
    packed_.reset();
    packed_flag_.store(false, std::memory_order_release);
}

StructureList::size_type StructureList::size() const {
    if (packed_flag_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (packed_flag_.load(std::memory_order_relaxed)) return packed_->kinds.size();
    }
    return objects_.size();
}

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
                const std::size_t first = ref == 0 ? 0 : packed.polygon_ends[ref - 1];
                const int32_t* c = packed.coordinates.data() + first;
                const std::size_t n = (packed.polygon_ends[ref] - first) / 2;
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
                made.push_back(nullptr);
        }
    }
    objects_.swap(made);
    packed_.reset();
    packed_flag_.store(false, std::memory_order_release);
}

void StructureList::visit_entries(void (*object)(void*, const value_type&), void* object_context,
                                  void (*packed)(void*, const PackedShape&), void* packed_context) const {
    if (!packed_flag_.load(std::memory_order_acquire)) {
        for (const value_type& value : objects_) object(object_context, value);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!packed_flag_.load(std::memory_order_relaxed)) {
        for (const value_type& value : objects_) object(object_context, value);
        return;
    }
    const Packed& p = *packed_;
    const value_type none;
    for (std::size_t entry = 0; entry < p.kinds.size(); entry++) {
        const std::size_t ref = p.refs[entry];
        switch (p.kinds[entry]) {
            case PackedObject:
                object(object_context, objects_[ref]);
                break;
            case PackedRectangle: {
                const int32_t* r = p.rectangles.data() + 4 * ref;
                packed(packed_context, {PackedShape::Rectangle, {r[0], r[1]}, {r[2], r[3]}, {}});
                break;
            }
            case PackedPolygon: {
                const std::size_t first = ref == 0 ? 0 : p.polygon_ends[ref - 1];
                packed(packed_context, {PackedShape::Polygon, {0, 0}, {0, 0},
                                        {p.coordinates.data() + first, p.polygon_ends[ref] - first}});
                break;
            }
            case PackedCircle: {
                const int32_t* c = p.circles.data() + 4 * ref;
                packed(packed_context, {PackedShape::Circle, {c[0], c[1]}, {c[2], c[3]}, {}});
                break;
            }
            default:
                object(object_context, none);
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
    packed_flag_.store(packed_ != nullptr, std::memory_order_release);
    other.packed_flag_.store(other.packed_ != nullptr, std::memory_order_release);
}

void StructureList::shrink_to_fit() {
    objects_.shrink_to_fit();
    if (packed_) {
        packed_->kinds.shrink_to_fit();
        packed_->refs.shrink_to_fit();
        packed_->rectangles.shrink_to_fit();
        packed_->polygon_ends.shrink_to_fit();
        packed_->coordinates.shrink_to_fit();
        packed_->circles.shrink_to_fit();
    }
}

void StructureList::add_object(value_type value) {
    if (packed_) packed_->add(PackedObject, objects_.size());
    objects_.push_back(std::move(value));
}

StructureList::size_type StructureList::add_slot() {
    add_object(nullptr);
    return objects_.size() - 1;
}

bool StructureList::start_packing() {
    if (!packed_) {
        if (objects_.size() >= MAX_PACKED) return false;
        std::unique_ptr<Packed, PackedDeleter> packed(new Packed);
        packed->kinds.assign(objects_.size(), PackedObject);
        packed->refs.resize(objects_.size());
        std::iota(packed->refs.begin(), packed->refs.end(), uint32_t(0));
        packed_ = std::move(packed);
        packed_flag_.store(true, std::memory_order_release);
    }
    return packed_->kinds.size() < MAX_PACKED;
}

bool StructureList::add_rectangle(const IntPoint& center, const IntPoint& size) {
    if (!fits32(center.x) || !fits32(center.y) || !fits32(size.x) || !fits32(size.y)) return false;
    if (!start_packing()) return false;
    packed_->add(PackedRectangle, packed_->rectangles.size() / 4);
    packed_->rectangles.insert(packed_->rectangles.end(),
                               {int32_t(center.x), int32_t(center.y), int32_t(size.x), int32_t(size.y)});
    return true;
}

StructureList::size_type StructureList::add_pending() {
    if (!start_packing()) return npos;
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
    if (outline.size() > (MAX_PACKED - p.coordinates.size()) / 2) return false;
    for (const IntPoint& point : outline)
        if (!fits32(point.x) || !fits32(point.y)) return false;
    const std::size_t first = p.coordinates.size();
    p.coordinates.resize(first + 2 * outline.size());
    int32_t* c = p.coordinates.data() + first;
    for (const IntPoint& point : outline) {
        *c++ = int32_t(point.x);
        *c++ = int32_t(point.y);
    }
    p.kinds[entry] = PackedPolygon;
    p.refs[entry] = uint32_t(p.polygon_ends.size());
    p.polygon_ends.push_back(uint32_t(p.coordinates.size()));
    return true;
}

bool StructureList::fill_circle(size_type entry, const IntPoint& centre, int64_t radius, int64_t evals) {
    if (!fits32(centre.x) || !fits32(centre.y) || radius < 0 || !fits32(radius) || evals < 0 || !fits32(evals))
        return false;
    Packed& p = *packed_;
    p.kinds[entry] = PackedCircle;
    p.refs[entry] = uint32_t(p.circles.size() / 4);
    p.circles.insert(p.circles.end(), {int32_t(centre.x), int32_t(centre.y), int32_t(radius), int32_t(evals)});
    return true;
}

}  // namespace lumo
