#pragma once

// GDSII stream files read record by record into layout events. Defects that could change the geometry
// stop the read with one positioned error; the others are counted into warnings.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error_handler.h"
#include "base/properties.h"
#include "layout/builder.h"
#include "layout/events.h"
#include "layout/streams.h"

namespace lumo::layout {

// Reads one library to ENDLIB (trailing zero bytes are silent), driving the sink; `grid` (database units)
// is checked against the file's unit. `file` labels every message.
bool read_gds_library(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
                      detail::EventSink& sink, int64_t grid, ErrorHandler& error);

// Reads a GDSII file into components by cell name; nothing on error. The warnings of the load are
// reported as one joined warning.
LoadedComponents load_gds(InputStream& stream, const std::string& file,
                          std::shared_ptr<Properties>& library_properties, const LoadOptions& options,
                          ErrorHandler& error);

}  // namespace lumo::layout
