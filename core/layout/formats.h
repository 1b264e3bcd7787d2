#pragma once

// The layout file formats: one row per format with its file-name endings, its reader and its writer,
// and the policies of loading and writing that do not depend on the format (compact loading, the
// choice of format by file name).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "layout/builder.h"
#include "layout/export_preparation.h"
#include "layout/streams.h"

namespace lumo {
class Properties;
}

namespace lumo::layout {

// Files of at least 256 MiB load in compact form under CompactMode::Auto.
constexpr uint64_t COMPACT_FILE_SIZE = 268435456;

enum class CompactMode { Off, On, Auto };

// What a writer may use; each format reads the fields it has.
struct WriteOptions {
    bool paths_to_polygons = true;
    // OASIS: 0 to 9.
    int compression_level = 9;
    // GDSII: most vertices per polygon (0: the format's own limit).
    uint64_t fracture_limit = 0;
    std::string library_name = "LIBRARY";
    // OASIS: written with the library.
    std::shared_ptr<Properties> library_properties;
};

struct LayoutFormatEntry {
    LayoutFormat format;
    // For messages: "GDSII", "OASIS".
    const char* name;
    // File names with one of these endings are written in this format (exact case).
    std::span<const char* const> endings;
    LoadedComponents (*load)(InputStream& stream, const std::string& file, std::shared_ptr<Properties>& library_properties,
                             const LoadOptions& options, ErrorHandler& error);
    // Refuses options the format cannot write before anything is prepared; true when they are fine.
    bool (*check)(const WriteOptions& options, ErrorHandler& error);
    bool (*write)(const std::string& filename, const PreparedComponents& components, const PreparationMap& map,
                  const WriteOptions& options, const GeometryContext& context, ErrorHandler& error);
};

// Every format, GDSII first: the one written when no ending matches.
std::span<const LayoutFormatEntry> layout_formats();

// The row of a format; the first row for LayoutFormat::None.
const LayoutFormatEntry& layout_format(LayoutFormat format);

// The format a file of this name is written in.
const LayoutFormatEntry& format_for_file_name(const std::string& filename);

// Whether a file loads in compact form: On and Off as said; Auto when the file has at least
// COMPACT_FILE_SIZE bytes (a file whose size cannot be had: not compact).
bool compact_loading(CompactMode mode, const std::string& filename);

// Opens the file, tells its format from its first bytes and reads it with that format's reader. The
// options' compact flag comes from `compact` and their file size from the file. Empty after an error.
LoadedComponents load_layout(const std::string& filename, CompactMode compact, LoadOptions& options,
                             std::shared_ptr<Properties>& library_properties, ErrorHandler& error);

// Prepares the components (the callback sees each prepared copy) and writes them in the format the file
// name asks for. False, with the error reported ("Unable to prepare components for <name> export." when
// nothing else was), on failure.
bool write_layout(const std::string& filename, const std::vector<Component*>& components,
                  const WriteOptions& options, const PreExportCallback& callback, const GeometryContext& context,
                  ErrorHandler& error);

}  // namespace lumo::layout
