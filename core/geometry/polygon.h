#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geometry/structure.h"

namespace lumo {

using Ring = std::vector<IntPoint>;
using Segment = std::pair<IntPoint, IntPoint>;
// Rings in the form handed to the clipping engine: outer rings and holes, open.
using ClipPath = std::vector<IntPoint>;
using ClipPaths = std::vector<ClipPath>;

// General planar shape: an outer ring and holes on the grid. Every constructor from rings and every
// change of the rings ends by snapping to the context's grid; validation and orientation is `normalize`.
class Polygon : public Structure {
public:
    Ring vertices;
    std::vector<Ring> holes;

    Polygon();
    Polygon(Ring outer, const GeometryContext& context);
    Polygon(Ring outer, std::vector<Ring> hole_rings, const GeometryContext& context);
    // Copies keep the rings and cached measures as they are (no snap) and get a fresh base part.
    Polygon(const Polygon& other);
    Polygon(Polygon&& other) noexcept;
    // Takes the rings, cached measures and properties; both objects keep their Python object and id.
    Polygon& operator=(Polygon&& other) noexcept;
    // Copies the rings, cached measures and properties; the destination keeps its identity.
    Polygon& operator=(const Polygon& other);
    ~Polygon() override;

    // Snaps every vertex to the grid and drops repeated vertices.
    void snap_to_grid(int64_t grid);
    // Orients the outer ring counter-clockwise and subtracts the holes (which come back clockwise).
    // False for a zero-area outer ring, a zero-area hole or a result that is not one polygon.
    bool normalize(const GeometryContext& context);
    // normalize for a polygon without holes and with no cached measures, whose outer ring has the bounds
    // `bounds` and twice the signed area `double_area`: keeps the bounds and the area in the cache.
    bool normalize_ring(const IntBox& bounds, Int128 double_area);
    // Discards the cached measures (after changing the rings directly).
    void clear_cache();

    std::shared_ptr<Structure> clone(const GeometryContext& context) const override;
    Polygon to_polygon(const GeometryContext& context, ErrorHandler& error) const override;
    Int128 area(const GeometryContext& context, ErrorHandler& error) const override;
    int64_t perimeter(const GeometryContext& context, ErrorHandler& error) const override;
    // Bounding box of the outer ring; all zeros for an empty polygon.
    IntBox bounds(const GeometryContext& context, ErrorHandler& error) const override { return box(); }
    IntBox box() const;
    bool is_empty(const GeometryContext& context, ErrorHandler& error) const override;
    void transform(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                   const GeometryContext& context, ErrorHandler& error) override;
    // The same transformation without the snapping pass; false, with the error set and the rings unchanged,
    // when a coordinate leaves the range.
    bool transform_rings(const IntPoint& translation, double rotation, double magnification, bool x_reflection,
                         ErrorHandler& error);
    // The rings of `source` (which may be this polygon) so transformed, in place of this polygon's rings; the
    // same contract. The other parts of this polygon (properties) stay.
    bool assign_transformed_rings(const Polygon& source, const IntPoint& translation, double rotation,
                                  double magnification, bool x_reflection, ErrorHandler& error);
    void translate(const IntPoint& offset, const GeometryContext& context, ErrorHandler& error) override;
    std::vector<Interval> slice(Axis cut, int64_t position, const GeometryContext& context,
                                ErrorHandler& error) override;
    std::string to_svg(const std::string& class_name, bool element_only, const GeometryContext& context,
                       ErrorHandler& error) const;

    bool append_key(std::string& key, KeyMap& keyed) const override;
    std::string str(bool repr) const override;

    // Same rings, point by point and in order.
    bool operator==(const Polygon& other) const;
    bool equals(const Structure& other) const override {
        return *this == static_cast<const Polygon&>(other);
    }

    // Rounds every corner with arcs of the given radius (database units).
    void fillet(int64_t radius, const GeometryContext& context, ErrorHandler& error);

    // Point and edge queries.
    std::size_t remove_collinear();
    std::vector<IntBox> bounds_of_holes() const;
    bool in_hole(const IntPoint& point) const;
    // The outer boundary belongs to the polygon, a hole's boundary does not.
    bool contains(const IntPoint& point, ErrorHandler& error) const;
    std::vector<Segment> straight_edges(double angle) const;

    // Outer ring, then each hole.
    void append_paths(ClipPaths& paths) const;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Polygon>& polygon,
                          ErrorHandler& error);
    static std::shared_ptr<Polygon> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Polygon>& polygon);
    static std::shared_ptr<Polygon> from_json(const nlohmann::json& json, const GeometryContext& context,
                                         ErrorHandler& error);

private:
    // Values computed on demand, allocated on first use (most polygons of a loaded layout never need
    // them); defined in polygon_cache.h. Each value is published once, so const calls on several threads
    // may fill it at the same time.
    struct Cache;
    // The cache, made once even when const calls on several threads ask at the same time.
    Cache& cache() const;
    // A copy of the other's cache, or none.
    static Cache* copy_cache(const Polygon& other);
    static void delete_cache(Cache* cache);
    // Makes the outer ring counter-clockwise given its signed area (a reversal discards cached measures)
    // and keeps the area's size in the cache, made first when `make_cache`. False, with nothing changed,
    // for a zero area.
    bool orient_outer(Int128 area, bool make_cache);

    mutable std::atomic<Cache*> cache_{nullptr};
};

// The box of a box's points reflected about the x axis (if asked), turned by quarter turns and moved.
IntBox quarter_turned_box(const IntBox& box, int64_t turns, bool x_reflection, const IntPoint& translation);
// Signed area of a ring, exact; positive for counter-clockwise rings.
Int128 ring_signed_area(const Ring& ring);
// u.x * v.y - u.y * v.x, exact.
Int128 cross_product(const IntPoint& u, const IntPoint& v);

// True when (q - p) x (r - q) is zero.
bool points_collinear(const IntPoint& p, const IntPoint& q, const IntPoint& r);
// Vertex, edge or winding number not zero; the orientation does not matter.
bool point_in_ring(const IntPoint& point, std::span<const IntPoint> ring);
bool point_in_ring_of(const IntPoint& point, const Ring& ring);
// Removes collinear vertices in place; returns the count removed.
std::size_t remove_collinear_vertices(Ring& ring);
// Appends the straight edges between corners that turn by at least `angle` degrees.
void ring_straight_edges(const Ring& ring, double angle, std::vector<Segment>& segments);

// Rounds the corners of a ring in place (radius in database units). False, with the ring unchanged, when
// the result would have more than MAX_OUTLINE_POINTS vertices.
bool fillet_ring(Ring& ring, double radius, const GeometryContext& context);

// Intervals where an axis-parallel line crosses the inside of one ring, ascending and disjoint.
std::vector<Interval> ring_cross_section(const Ring& ring, Axis cut, int64_t position, bool is_hole,
                                         ErrorHandler& error);

}  // namespace lumo
