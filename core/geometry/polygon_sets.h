#pragma once

// Polygon-set operations on borrowed rings: the boolean engine behind polygon_boolean, offsets and
// healing. Light header; the engines stay inside the sources.

#include <span>
#include <vector>

#include "geometry/boolean.h"

namespace lumo {

// The rings of many polygons in shared buffers: operands of polygon-set operations without a Polygon
// object each.
struct PolygonList {
    std::vector<IntPoint> points;
    std::vector<std::size_t> ring_ends;     // one past the last point of each ring
    std::vector<std::size_t> polygon_ends;  // one past the last ring of each polygon; the first ring is the outer one

    void add(const Ring& outer, const std::vector<Ring>& holes);
    std::size_t size() const { return polygon_ends.size(); }
    std::span<const IntPoint> ring(std::size_t r) const {
        const std::size_t begin = r == 0 ? 0 : ring_ends[r - 1];
        return {points.data() + begin, ring_ends[r] - begin};
    }
};

// The rings of one operand polygon, borrowed for the duration of a call: an outer ring and holes, or a
// polygon of a PolygonList.
struct PolygonRings {
    const Ring* outer = nullptr;
    const std::vector<Ring>* holes = nullptr;
    const PolygonList* list = nullptr;
    std::size_t index = 0;

    // Ring 0 is the outer ring.
    std::size_t ring_count() const {
        if (list) return list->polygon_ends[index] - (index == 0 ? 0 : list->polygon_ends[index - 1]);
        return (outer ? 1 : 0) + (holes ? holes->size() : 0);
    }
    std::span<const IntPoint> ring(std::size_t r) const {
        if (list) return list->ring((index == 0 ? 0 : list->polygon_ends[index - 1]) + r);
        if (outer) return r == 0 ? std::span<const IntPoint>(*outer) : std::span<const IntPoint>((*holes)[r - 1]);
        return (*holes)[r];
    }
};

std::vector<PolygonRings> rings_of(const std::vector<Polygon>& polygons);
std::vector<PolygonRings> rings_of(const std::vector<BooleanPolygon>& polygons);
std::vector<PolygonRings> rings_of(const std::vector<std::shared_ptr<Polygon>>& polygons);
std::vector<PolygonRings> rings_of(const PolygonList& polygons);
// The polygons of several lists, in order.
std::vector<PolygonRings> rings_of(const std::vector<PolygonList>& lists);

// A op B on the grid: every operand vertex is taken to the nearest grid point and the engine works in
// grid steps, so its results are valid polygons on the grid (outer rings counter-clockwise, holes
// clockwise). With `islands_first`, a polygon inside the hole of another comes before it.
std::vector<Polygon> polygon_set_boolean(std::span<const PolygonRings> a, std::span<const PolygonRings> b,
                                         BooleanOperation operation, const GeometryContext& context,
                                         ErrorHandler& error, bool islands_first = false);

std::vector<std::shared_ptr<Polygon>> shared_polygon_set_boolean(std::span<const PolygonRings> a,
                                                                 std::span<const PolygonRings> b,
                                                                 BooleanOperation operation,
                                                                 const GeometryContext& context, ErrorHandler& error,
                                                                 bool islands_first = false);

// The operations on polygon lists, results as shared polygons (for the module functions).
std::vector<std::shared_ptr<Polygon>> polygon_list_boolean(const PolygonList& a, const PolygonList& b,
                                                           BooleanOperation operation, const GeometryContext& context,
                                                           ErrorHandler& error);
std::vector<std::shared_ptr<Polygon>> offset_polygon_list(const PolygonList& polygons, int64_t distance, bool round_joins,
                                                          const BoxSides& trim, const GeometryContext& context,
                                                          ErrorHandler& error);
std::vector<std::shared_ptr<Polygon>> heal_polygon_list(const PolygonList& polygons, int64_t feature_size,
                                                        const GeometryContext& context, ErrorHandler& error);

// A dilation's result cut back, on the trimmed sides, to the extent the polygons had before it.
std::vector<Polygon> trim_offset(std::vector<Polygon>&& result, int64_t distance, const BoxSides& trim,
                                 const GeometryContext& context, ErrorHandler& error);

// Moves polygons into shared ones, freeing the source as it goes.
std::vector<std::shared_ptr<Polygon>> share_polygons(std::vector<Polygon>&& polygons);

}  // namespace lumo
