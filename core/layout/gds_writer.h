#pragma once

// GDSII stream files (format 6.0): one library, one structure per prepared component. Coordinates are
// divided by the grid (the file's database unit) and written as 32-bit integers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "layout/export_preparation.h"
#include "layout/streams.h"

namespace lumo {
class Path;
class Polygon;
struct PackedShape;
}

namespace lumo::layout {

// Whether the path can be stored as one layout PATH element: caps alike, one constant width, no offset,
// no bevelled or rounded joins.
bool is_plain_path(const Path& path);

// The polygon of a packed outline as its object holds it, built in `scratch` (its vertex storage reused).
Polygon& unpack_polygon(const PackedShape& packed, Polygon& scratch);

// Writes prepared components to a stream (no commit or flush of a file).
bool write_gds_stream(OutputStream& stream, const PreparedComponents& components, const PreparationMap& map,
                      bool paths_to_polygons, uint64_t fracture_limit, const std::string& library_name,
                      const GeometryContext& context, ErrorHandler& error);

// Writes prepared components to a file: the file appears (or replaces an existing one) only when the
// whole library was written.
bool write_gds_library(const std::string& filename, const PreparedComponents& components, const PreparationMap& map,
                       bool paths_to_polygons, uint64_t fracture_limit, const std::string& library_name,
                       const GeometryContext& context, ErrorHandler& error);

// Prepares the components (export preparation) and writes them.
bool write_gds(const std::string& filename, const std::vector<Component*>& components, bool paths_to_polygons,
               uint64_t fracture_limit, const std::string& library_name, const PreExportCallback& callback,
               const GeometryContext& context, ErrorHandler& error);

// The component with its dependencies as a library named after it; an empty file name is made from the
// component's name.
bool write_component_gds(const std::shared_ptr<Component>& component, const std::string& filename,
                         bool paths_to_polygons, uint64_t fracture_limit, const PreExportCallback& callback,
                         const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo::layout
