#pragma once

// OASIS files read in one forward pass into layout events: CBLOCKs inflated as they come, names bound
// through their tables (numbers used before their records are resolved after END), PROPERTY records
// attached to the record before them. The first failure ends the read with one error naming the file,
// the record and its byte (and, inside a CBLOCK, the decompressed offset).

#include <cstdint>
#include <memory>
#include <string>

#include "base/error_handler.h"
#include "base/properties.h"
#include "layout/builder.h"
#include "layout/events.h"
#include "layout/streams.h"

namespace lumo::layout {

// Reads one OASIS file from its first byte, driving the sink; `file` begins every message.
bool read_oas_library(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
                      detail::EventSink& sink, ErrorHandler& error);

// Reads an OASIS file into components by cell name; nothing on error. The warnings of the load are
// reported as one joined warning.
LoadedComponents load_oas(InputStream& stream, const std::string& file,
                          std::shared_ptr<Properties>& library_properties, const LoadOptions& options,
                          ErrorHandler& error);

}  // namespace lumo::layout
