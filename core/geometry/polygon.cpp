/*
 * Holds a polygon as an outer ring and hole rings of integer points, and measures, normalizes,
 * moves and compares it. Construction from rings and successful moves end in snap_to_grid(), which
 * puts the points on the grid and drops cached results. Area, perimeter and bounds are computed on
 * first request and kept in a block behind an atomic pointer, which const methods can create; code
 * that changes the rings has to clear it. normalize() gives the outer ring a positive area and, if
 * there are holes, rebuilds the rings through a boolean difference.
 */
#include "geometry/polygon.h"
#include "geometry/polygon_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/boolean.h"
#include "geometry/exact.h"
#include "geometry/transform.h"

namespace lumo {

Polygon::Polygon() : Structure(PolygonType, PolygonKind) {}

Polygon::Polygon(Ring outer, const GeometryContext& context)
    : Structure(PolygonType, PolygonKind), vertices(std::move(outer)) {
    snap_to_grid(context.grid);
}

Polygon::Polygon(Ring outer, std::vector<Ring> hole_rings, const GeometryContext& context)
    : Structure(PolygonType, PolygonKind), vertices(std::move(outer)), holes(std::move(hole_rings)) {
    snap_to_grid(context.grid);
}

Polygon::Polygon(const Polygon& other)
    : Structure(other), vertices(other.vertices), holes(other.holes), cache_(copy_cache(other)) {}

// Takes over the cache block with the rings it describes. The source is left without rings or
// cache, so it cannot report results for points it no longer has.
Polygon::Polygon(Polygon&& other) noexcept
    : Structure(std::move(other)),
      vertices(std::move(other.vertices)),
      holes(std::move(other.holes)),
      cache_(other.cache_.exchange(nullptr)) {
    other.vertices.clear();
    other.holes.clear();
}

Polygon::~Polygon() { delete_cache(cache_.load()); }

Polygon& Polygon::operator=(const Polygon& other) {
    if (this == &other) return *this;
    Structure::operator=(other);
    vertices = other.vertices;
    holes = other.holes;
    // The old block is deleted at once, so no reference from cache() may be in use during an
    // assignment. The same holds for clear_cache().
    delete_cache(cache_.exchange(copy_cache(other)));
    return *this;
}

Polygon& Polygon::operator=(Polygon&& other) noexcept {
    if (this == &other) return *this;
    properties = std::move(other.properties);
    vertices = std::move(other.vertices);
    holes = std::move(other.holes);
    delete_cache(cache_.exchange(other.cache_.exchange(nullptr)));
    other.vertices.clear();
    other.holes.clear();
    return *this;
}

// The acquire load makes the contents written before the pointer was published visible to this
// thread.
Polygon::Cache* Polygon::copy_cache(const Polygon& other) {
    const Cache* cache = other.cache_.load(std::memory_order_acquire);
    return cache ? new Cache(*cache) : nullptr;
}

void Polygon::delete_cache(Cache* cache) { delete cache; }

// Creates the block on first use without a lock. If two threads get here together, the exchange
// succeeds for one; the other deletes its own block and returns the winner's, which the failed
// exchange has stored in cache.
Polygon::Cache& Polygon::cache() const {
    Cache* cache = cache_.load(std::memory_order_acquire);
    if (cache) return *cache;
    auto* made = new Cache;
    if (cache_.compare_exchange_strong(cache, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *cache;
}

void Polygon::clear_cache() { delete_cache(cache_.exchange(nullptr)); }

void Polygon::snap_to_grid(int64_t grid) {
    // Snapping can change every measure, so the cache goes first. Holes stay in the list even if
    // snapping collapses them.
    clear_cache();
    snap_points(vertices, grid);
    remove_repeated_vertices(vertices);
    for (auto& hole : holes) {
        snap_points(hole, grid);
        remove_repeated_vertices(hole);
    }
}

// Gives the outer ring a positive area and returns false for a zero one. A ring measured at -100
// is reversed, its cache dropped and 100 stored. With make_cache false the area is stored only if
// a block still exists after that.
bool Polygon::orient_outer(Int128 area, bool make_cache) {
    if (area == 0) return false;
    if (area < 0) {
        std::reverse(vertices.begin(), vertices.end());
        clear_cache();
        area = -area;
    }
    if (Cache* cache = make_cache ? &this->cache() : cache_.load(std::memory_order_acquire)) {
        cache->set_area(area);
        cache->claim(Cache::Area);
        cache->publish(Cache::Area);
    }
    return true;
}

bool Polygon::normalize_ring(const IntBox& bounds, Int128 double_area) {
    if (!orient_outer(double_area / 2, true)) return false;
    // Reversing the ring changes neither its bounds nor the size of its area.
    Cache& cache = this->cache();
    if (cache.claim(Cache::Bounds)) {
        cache.bounds = bounds;
        cache.publish(Cache::Bounds);
    }
    return true;
}

bool Polygon::normalize(const GeometryContext& context) {
    // The area is kept when a cache exists (loaded polygons make none); with holes it is discarded below.
    if (!orient_outer(ring_signed_area(vertices), false)) return false;
    if (holes.empty()) return true;

    // The holes become polygons of their own, snapped and turned to positive area. All are
    // processed before a failure returns, and by then this polygon has lost its holes.
    std::vector<Polygon> hole_polygons;
    hole_polygons.reserve(holes.size());
    bool valid = true;
    for (auto& hole : holes) {
        hole_polygons.emplace_back(std::move(hole), context);
        if (!hole_polygons.back().normalize(context)) valid = false;
    }
    holes.clear();
    clear_cache();
    if (!valid) return false;

    std::vector<Polygon> outer;
    // A copy goes into the operation, so the outer ring survives if the difference fails.
    outer.emplace_back(Ring(vertices), context);
    ErrorHandler boolean_error;
    std::vector<Polygon> result =
        polygon_boolean(outer, hole_polygons, BooleanOperation::Difference, context, boolean_error);
    // The result has to be one piece. A hole that cuts a strip right through a square leaves two
    // polygons and one that covers it leaves none; both make normalize() return false.
    if (result.size() != 1 || !boolean_error.ok()) return false;

    vertices = std::move(result[0].vertices);
    holes = std::move(result[0].holes);
    // Keep the orientation invariant whatever ring order the engine returned.
    if (ring_area_sign(vertices) < 0) std::reverse(vertices.begin(), vertices.end());
    for (auto& hole : holes)
        if (ring_area_sign(hole) > 0) std::reverse(hole.begin(), hole.end());
    clear_cache();
    return true;
}

Int128 ring_signed_area(const Ring& ring) {
    // Twice the area of a snapped ring is even; halve toward zero.
    return ring_double_area(ring) / 2;
}

// Widening before the multiplication keeps the products exact, and their difference fits in 128
// bits for any 64-bit coordinates.
Int128 cross_product(const IntPoint& u, const IntPoint& v) { return Int128(u.x) * v.y - Int128(u.y) * v.x; }

Int128 Polygon::area(const GeometryContext&, ErrorHandler&) const {
    Cache& cache = this->cache();
    if (cache.ready(Cache::Area)) return cache.area();
    Int128 sum = ring_signed_area(vertices);
    for (const auto& hole : holes) {
        // Holes of a normalized polygon have negative areas, so adding them subtracts: 100 and -4
        // give 96. On overflow the wrapped sum has the opposite sign, so a negative one is
        // replaced by the maximum and any other by the minimum.
        if (__builtin_add_overflow(sum, ring_signed_area(hole), &sum))
            sum = sum < 0 ? INT128_MAX_VALUE : INT128_MIN_VALUE;
    }
    // A zero is not kept (as an empty polygon's), so rings filled in later are measured.
    if (sum != 0 && cache.claim(Cache::Area)) {
        cache.set_area(sum);
        cache.publish(Cache::Area);
    }
    return sum;
}

namespace {

double ring_length(const Ring& ring) {
    double length = 0.0;
    if (ring.empty()) return length;
    // Starting from the last point includes the closing edge.
    const IntPoint* previous = &ring.back();
    for (const auto& p : ring) {
        // The difference is taken in 128 bits because two distant 64-bit coordinates can overflow
        // it.
        const double dx = double(Int128(p.x) - previous->x);
        const double dy = double(Int128(p.y) - previous->y);
        length += std::sqrt(dx * dx + dy * dy);
        previous = &p;
    }
    return length;
}

}  // namespace

int64_t Polygon::perimeter(const GeometryContext&, ErrorHandler&) const {
    Cache& cache = this->cache();
    if (cache.ready(Cache::Perimeter)) return cache.perimeter;
    double sum = ring_length(vertices);
    for (const auto& hole : holes) sum += ring_length(hole);
    // Adding a half before the truncating cast rounds to the nearest integer: 3.41 becomes 3.91
    // and then 3. Values from 2^63 up are replaced by the largest integer, as their cast would be
    // undefined.
    const double value = sum + 0.5;
    const int64_t perimeter =
        value >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
    if (perimeter != 0 && cache.claim(Cache::Perimeter)) {
        cache.perimeter = perimeter;
        cache.publish(Cache::Perimeter);
    }
    return perimeter;
}

// Covers the outer ring alone; holes are not looked at. Without vertices it returns a default box
// and creates no cache.
IntBox Polygon::box() const {
    if (vertices.empty()) return IntBox{};
    Cache& cache = this->cache();
    if (cache.ready(Cache::Bounds)) return cache.bounds;
    IntBox box = IntBox::empty();
    for (const auto& p : vertices) box.add(p);
    if (cache.claim(Cache::Bounds)) {
        cache.bounds = box;
        cache.publish(Cache::Bounds);
    }
    return box;
}

bool Polygon::is_empty(const GeometryContext& context, ErrorHandler& error) const {
    return vertices.empty() || area(context, error) == 0;
}

// Builds the copy from the rings and snaps it to the grid of the given context, so its points may
// differ from these and its cache starts empty, unlike with the copy constructor.
std::shared_ptr<Structure> Polygon::clone(const GeometryContext& context) const {
    auto copy = std::make_shared<Polygon>(vertices, holes, context);
    copy->copy_properties(*this);
    return copy;
}

Polygon Polygon::to_polygon(const GeometryContext& context, ErrorHandler&) const {
    Polygon copy(vertices, holes, context);
    copy.copy_properties(*this);
    return copy;
}

void Polygon::transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                        const GeometryContext& context, ErrorHandler& error) {
    // The identity moves no point (as the exact transformation would not): only the snapping is left.
    if (translation.x == 0 && translation.y == 0 && rotation == 0.0 && magnification == 1.0 && !x_reflection) {
        snap_to_grid(context.grid);
        return;
    }
    if (transform_rings(translation, rotation, magnification, x_reflection, error)) snap_to_grid(context.grid);
}

// Turns the corners directly, without a range check, so the moved points must already be known to
// fit. The box from (1, 2) to (3, 4) after one turn spans (-4, 1) to (-2, 3): minimum and maximum
// swap where a coordinate changes sign.
IntBox quarter_turned_box(const IntBox& box, int64_t turns, bool x_reflection, const IntPoint& translation) {
    // The y range after the reflection, then the quarter turn applied to the box.
    const int64_t y0 = x_reflection ? -box.max.y : box.min.y, y1 = x_reflection ? -box.min.y : box.max.y;
    const int64_t x0 = box.min.x, x1 = box.max.x, tx = translation.x, ty = translation.y;
    // The extra addition maps negative turns into 0 to 3, as % keeps the sign: -1 becomes 3.
    switch (((turns % 4) + 4) % 4) {
        case 0: return {{tx + x0, ty + y0}, {tx + x1, ty + y1}};
        case 1: return {{tx - y1, ty + x0}, {tx - y0, ty + x1}};
        case 2: return {{tx - x1, ty - y1}, {tx - x0, ty - y0}};
        default: return {{tx + y0, ty - x1}, {tx + y1, ty - x0}};
    }
}

bool Polygon::transform_rings(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                              ErrorHandler& error) {
    return assign_transformed_rings(*this, translation, rotation, magnification, x_reflection, error);
}

// Replaces the rings with those of source, transformed but not snapped; properties stay. Both may
// be the same object, since the results are built in new rings and stored only once all of them
// fit.
bool Polygon::assign_transformed_rings(const Polygon& source, const IntPoint& translation, double rotation,
                                       double magnification, bool x_reflection, ErrorHandler& error) {
    // Bounds known for another source move with a quarter turn without scaling: the moved extremes are those of
    // the box, turned (in range when the vertices are).
    const Cache* known = &source != this && magnification == 1.0 && !source.vertices.empty()
                             ? source.cache_.load(std::memory_order_acquire)
                             : nullptr;
    int64_t turns = 0;
    if (known && !(known->ready(Cache::Bounds) && quarter_turns(rotation, turns))) known = nullptr;
    const IntBox from = known ? known->bounds : IntBox{};
    Ring outer;
    bool ok = transform_points_checked(source.vertices, outer, translation, rotation, magnification, x_reflection);
    std::vector<Ring> new_holes(source.holes.size());
    // The call stands before ok in the condition, so the remaining holes are still transformed
    // after a failure.
    for (std::size_t i = 0; i < source.holes.size(); i++)
        ok = transform_points_checked(source.holes[i], new_holes[i], translation, rotation, magnification,
                                      x_reflection) &&
             ok;
    if (!ok) {
        error.set_error("Transformed polygon coordinates are out of range.");
        return false;
    }
    // Only a reflection changes the orientation; a negative magnification is a half turn.
    if (x_reflection) {
        std::reverse(outer.begin(), outer.end());
        for (auto& hole : new_holes) std::reverse(hole.begin(), hole.end());
    }
    vertices = std::move(outer);
    holes = std::move(new_holes);
    clear_cache();
    if (known) {
        const IntBox moved_bounds = quarter_turned_box(from, turns, x_reflection, translation);
        Cache& moved = cache();
        if (moved.claim(Cache::Bounds)) {
            moved.bounds = moved_bounds;
            moved.publish(Cache::Bounds);
        }
    }
    return true;
}

namespace {

bool translate_ring(const Ring& ring, const IntPoint& offset, Ring& result) {
    bool overflow = false;
    result.clear();
    result.reserve(ring.size());
    for (const auto& p : ring)
        result.push_back({clamp_to_int64(Int128(p.x) + offset.x, overflow), clamp_to_int64(Int128(p.y) + offset.y, overflow)});
    return !overflow;
}

}  // namespace

// Shifts into new rings and stores them only if no coordinate was clamped, so a failure leaves the
// polygon as it was.
void Polygon::translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler& error) {
    Ring outer;
    bool ok = translate_ring(vertices, offset, outer);
    std::vector<Ring> new_holes(holes.size());
    for (std::size_t i = 0; i < holes.size(); i++) ok = translate_ring(holes[i], offset, new_holes[i]) && ok;
    if (!ok) {
        error.set_error("Translated polygon coordinates are out of range.");
        return;
    }
    vertices = std::move(outer);
    holes = std::move(new_holes);
    snap_to_grid(context.grid);
}

namespace {

template <class T>
void append_raw(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

void append_ring(std::string& key, const Ring& ring) {
    // The count comes before the points so that ring borders are part of the key: an outer ring of
    // 4 with a hole of 3 cannot match a 3 with a 4.
    append_raw(key, static_cast<uint64_t>(ring.size()));
    for (const auto& p : ring) {
        append_raw(key, p.x);
        append_raw(key, p.y);
    }
}

}  // namespace

// Equal keys mean the same kind and the same rings point by point. Properties are left out, and
// the values are raw bytes in the machine's own order.
bool Polygon::append_key(std::string& key, KeyMap&) const {
    append_raw(key, static_cast<uint32_t>(kind));
    append_ring(key, vertices);
    append_raw(key, static_cast<uint64_t>(holes.size()));
    for (const auto& hole : holes) append_ring(key, hole);
    return true;
}

// Compares order as well: the same outline starting at another vertex, or with its holes listed
// differently, is unequal. Properties do not count.
bool Polygon::operator==(const Polygon& other) const {
    if (this == &other) return true;
    return vertices == other.vertices && holes == other.holes;
}

// The outer ring comes first and the rings keep their direction, so in a normalized polygon the
// holes still run opposite to it.
void Polygon::append_paths(ClipPaths& paths) const {
    paths.push_back(vertices);
    for (const auto& hole : holes) paths.push_back(hole);
}

}  // namespace lumo
