#pragma once

// OASIS files: one CELL per prepared component (its body raw or as one CBLOCK), explicit name tables
// after the cells, and a 256-byte END holding the table offsets. Coordinates are written in grid units.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/properties.h"
#include "layout/export_preparation.h"
#include "layout/streams.h"

namespace lumo::layout {

// Writes prepared components to a stream (no commit or flush of a file). Names are checked first:
// nothing is written when one is refused.
bool write_oas_stream(OutputStream& stream, const PreparedComponents& components, const PreparationMap& map,
                      bool paths_to_polygons, int compression_level, std::shared_ptr<Properties> library_properties,
                      const GeometryContext& context, ErrorHandler& error);

// Refuses reference cycles and unusable names, then writes the file: it appears (or replaces an existing
// one) only when the whole file was written.
bool write_oas_library(const std::string& filename, const PreparedComponents& components, const PreparationMap& map,
                       bool paths_to_polygons, int compression_level, std::shared_ptr<Properties> library_properties,
                       const GeometryContext& context, ErrorHandler& error);

// The compression level is checked first; then the components are prepared (export preparation) and
// written as by write_oas_library.
bool write_oas(const std::string& filename, const std::vector<Component*>& components, bool paths_to_polygons,
               int compression_level, std::shared_ptr<Properties> library_properties,
               const PreExportCallback& callback, const GeometryContext& context, ErrorHandler& error);

// The component with its dependencies; an empty file name is the component's sanitised name with ".oas".
bool write_component_oas(const std::shared_ptr<Component>& component, const std::string& filename,
                         bool paths_to_polygons, int compression_level, std::shared_ptr<Properties> library_properties,
                         const PreExportCallback& callback, const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo::layout
