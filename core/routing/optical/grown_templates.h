#pragma once

// Template outlines grown by the router's collision offset, kept between routers: repeated routing calls
// make the same bends and S-bends, and growing an outline (an arc offset, then a union through the boolean
// engine) costs more than the rest of reducing a template to cells.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"

namespace lumo {

// offset_polygons(polygons, offset, true, context, error), answered from the kept result when the same
// rings were grown before by the same offset with the same context. Only results that reported nothing are
// kept; the store is bounded (it is emptied when full).
std::vector<Polygon> grown_template_polygons(const std::vector<Polygon>& polygons, int64_t offset,
                                             const GeometryContext& context, ErrorHandler& error);

// Lookups answered from kept results since the process started.
std::size_t grown_template_hits();

}  // namespace lumo
