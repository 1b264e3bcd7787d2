#pragma once

// Reduction of polygons to routing grid cells. A cell (x, y) is covered when the polygons, cut to the strip
// of row y, reach into column x, and, cut to the strip of column x, reach into row y: the row and column
// extents of the pieces, taken as the boolean engine gives them (vertices on the geometry grid, crossings
// rounded down).

#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"
#include "routing/optical/routing_grid.h"

namespace lumo {

// Cells one rasterisation may cover (its box), and cells all obstacles of one router may cover together:
// bounds on memory and time for huge obstacles on fine grids.
constexpr int64_t MAX_RASTER_CELLS = int64_t(1) << 24;
constexpr int64_t MAX_OBSTACLE_CELLS = int64_t(1) << 26;
// Strips of a polygon rasterisation (rows plus columns) handed to one boolean operation.
constexpr int64_t RASTER_STRIPS_PER_OPERATION = 2048;

constexpr const char* OBSTACLE_SIZE_MESSAGE = "Obstacle covers too many routing grid cells.";

// How the strip pieces are found: a scan over the polygon edges where every polygon is one simple ring
// inside the box (the engine otherwise), or always the boolean engine.
enum class RasterMethod { Automatic, Engine };

// Whether the scan over the edges serves these polygons (else the engine does).
bool raster_scan_applies(const std::vector<Polygon>& polygons, const CellBox& box, int64_t grid_size,
                         const GeometryContext& context);

// Bitmap of the box's cells, row by row from box.min, bit (y - min.y) * width + (x - min.x).
std::vector<uint32_t> rasterize_cells(const std::vector<Polygon>& polygons, const CellBox& box, int64_t grid_size,
                                      const GeometryContext& context, ErrorHandler& error,
                                      RasterMethod method = RasterMethod::Automatic);

}  // namespace lumo
