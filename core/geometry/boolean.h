#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error_handler.h"
#include "geometry/polygon.h"

namespace lumo {

// Union ("+"), intersection ("*"), difference ("-") and symmetric difference ("^").
enum class BooleanOperation : int32_t { Union, Intersection, Difference, SymmetricDifference };

// One polygon with holes as the boolean engine takes and returns it.
struct BooleanPolygon {
    Ring outer;
    std::vector<Ring> holes;
};

BooleanPolygon make_boolean_polygon(const Polygon& polygon);
std::vector<BooleanPolygon> make_boolean_polygons(const std::vector<Polygon>& polygons);
std::vector<BooleanPolygon> make_boolean_polygons_shared(const std::vector<std::shared_ptr<Polygon>>& polygons);

// Engine result for A op B (closed rings). The engine works in grid steps: operand vertices are taken
// to the nearest grid point, so results are valid polygons on the grid. Operands are split into groups
// of polygons whose boxes touch, swept on up to `context.threads` threads. Coordinates whose spread the
// engine cannot handle exactly report an error and give no polygons.
std::vector<BooleanPolygon> boolean_polygon_sets(const std::vector<BooleanPolygon>& a,
                                                 const std::vector<BooleanPolygon>& b, BooleanOperation operation,
                                                 const GeometryContext& context, ErrorHandler& error);
// Polygon from an engine result (closing points dropped, snapped to the grid).
Polygon polygon_from_boolean(const BooleanPolygon& polygon, const GeometryContext& context);
std::vector<Polygon> polygon_boolean(const std::vector<BooleanPolygon>& a, const std::vector<BooleanPolygon>& b,
                                     BooleanOperation operation, const GeometryContext& context, ErrorHandler& error);
std::vector<Polygon> polygon_boolean(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                                     BooleanOperation operation, const GeometryContext& context, ErrorHandler& error);
std::vector<Polygon> polygon_boolean_shared(const std::vector<std::shared_ptr<Polygon>>& a,
                                            const std::vector<std::shared_ptr<Polygon>>& b, BooleanOperation operation,
                                            const GeometryContext& context, ErrorHandler& error);
std::vector<Polygon> polygon_pair_boolean(const Polygon& a, const Polygon& b, BooleanOperation operation,
                                          const GeometryContext& context, ErrorHandler& error);

// True when the polygons share at least one point (touching boundaries included).
bool polygons_intersect(const Polygon& a, const Polygon& b);
// True when a polygon of `a` shares a point with a polygon of `b`. Candidate pairs come from an R-tree of
// the bounding boxes of `b`, so large sets are not compared pair by pair.
bool polygon_sets_intersect(const std::vector<std::shared_ptr<Polygon>>& a,
                            const std::vector<std::shared_ptr<Polygon>>& b);

ClipPaths polygons_to_paths(const std::vector<Polygon>& polygons);
ClipPaths shared_polygons_to_paths(const std::vector<std::shared_ptr<Polygon>>& polygons);

// Union of all rings with the even-odd rule: regions covered an even number of times drop out.
std::vector<Polygon> merge_polygons(const std::vector<Polygon>& polygons, const GeometryContext& context, ErrorHandler& error);
// Grows (distance > 0) or shrinks the polygons; shrinking acts on their union. Distance 0 gives the union.
std::vector<Polygon> offset_polygons(const std::vector<Polygon>& polygons, int64_t distance, bool round_joins,
                                     const GeometryContext& context, ErrorHandler& error);
std::vector<Polygon> offset_shared_polygons(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t distance,
                                            bool round_joins, const GeometryContext& context, ErrorHandler& error);
// Sides of a bounding box chosen for trimming.
struct BoxSides {
    bool x_min = false;
    bool x_max = false;
    bool y_min = false;
    bool y_max = false;
    bool any() const { return x_min || x_max || y_min || y_max; }
};

// offset_shared_polygons; a dilation is then cut back, on the trimmed sides, to the extent the polygons
// had before it.
std::vector<Polygon> offset_trimmed(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t distance,
                                    bool round_joins, const BoxSides& trim, const GeometryContext& context, ErrorHandler& error);

// The envelope of the polygons: their bounding box (`use_box`) or the convex hull of their outer rings,
// grown by `offset` (>= 0) except beyond the trimmed sides. Without round joins a box envelope stays a box
// (`is_box`); otherwise the envelope is one polygon. No polygons is an error.
struct Envelope {
    bool is_box = false;
    IntBox box{};
    Polygon polygon;
};
Envelope polygon_envelope(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t offset, const BoxSides& trim,
                          bool round_joins, bool use_box, const GeometryContext& context, ErrorHandler& error);

// Removes features and closes gaps narrower than the feature size.
std::vector<Polygon> heal_polygons(const std::vector<Polygon>& polygons, int64_t feature_size, const GeometryContext& context, ErrorHandler& error);
std::vector<Polygon> heal_shared_polygons(const std::vector<std::shared_ptr<Polygon>>& polygons,
                                          int64_t feature_size, const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
