/*
 * Routes layout loading and writing to the GDSII or OASIS code through one table of function
 * pointers. Loading chooses the row from the format detected in the stream, whatever the file is
 * called; writing chooses it from the ending of the file name. Both lookups fall back to the first
 * row, so the order of the table is part of its meaning.
 */
#include "layout/formats.h"

#include <sys/stat.h>

#include "base/text_encoding.h"
#include "layout/gds_reader.h"
#include "layout/gds_writer.h"
#include "layout/oas_reader.h"
#include "layout/oas_writer.h"

namespace lumo::layout {

namespace {

constexpr const char* GDS_ENDINGS[] = {".gds", ".GDS"};
constexpr const char* OASIS_ENDINGS[] = {".oas", ".OAS", ".oasis", ".OASIS"};

bool any_options(const WriteOptions&, ErrorHandler&) { return true; }

bool oasis_options(const WriteOptions& options, ErrorHandler& error) {
    if (options.compression_level >= 0 && options.compression_level <= 9) return true;
    error.set_error("OASIS compression level must be between 0 and 9");
    return false;
}

// Fits the GDSII writer to the table's signature; compression level and library properties are
// left behind here.
bool write_gds(const std::string& filename, const PreparedComponents& components, const PreparationMap& map,
               const WriteOptions& options, const GeometryContext& context, ErrorHandler& error) {
    return write_gds_library(filename, components, map, options.paths_to_polygons, options.fracture_limit,
                             options.library_name, context, error);
}

// The OASIS counterpart, which leaves the fracture limit and library name behind.
bool write_oas(const std::string& filename, const PreparedComponents& components, const PreparationMap& map,
               const WriteOptions& options, const GeometryContext& context, ErrorHandler& error) {
    return write_oas_library(filename, components, map, options.paths_to_polygons, options.compression_level,
                             options.library_properties, context, error);
}

const LayoutFormatEntry FORMATS[] = {
    {LayoutFormat::Gds, "GDSII", GDS_ENDINGS, load_gds, any_options, write_gds},
    {LayoutFormat::Oasis, "OASIS", OASIS_ENDINGS, load_oas, oasis_options, write_oas},
};

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the ending.
bool ends_with(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

std::span<const LayoutFormatEntry> layout_formats() { return FORMATS; }

const LayoutFormatEntry& layout_format(LayoutFormat format) {
    for (const LayoutFormatEntry& entry : FORMATS)
        if (entry.format == format) return entry;
    return FORMATS[0];
}

// Case counts: "a.OAS" selects OASIS, while "a.Oas" matches no ending and falls through to GDSII.
const LayoutFormatEntry& format_for_file_name(const std::string& filename) {
    for (const LayoutFormatEntry& entry : FORMATS)
        for (const char* ending : entry.endings)
            if (ends_with(filename, ending)) return entry;
    return FORMATS[0];
}

bool compact_loading(CompactMode mode, const std::string& filename) {
    if (mode != CompactMode::Auto) return mode == CompactMode::On;
    // Left uninitialised, so st_size may be read only after stat has returned 0; the && keeps that
    // order.
    struct stat status;
    return ::stat(native_file_name(filename).c_str(), &status) == 0 && uint64_t(status.st_size) >= COMPACT_FILE_SIZE;
}

LoadedComponents load_layout(const std::string& filename, CompactMode compact, LoadOptions& options,
                             std::shared_ptr<Properties>& library_properties, ErrorHandler& error) {
    options.compact = compact_loading(compact, filename);
    FileInputStream stream(filename, error);
    if (!stream.is_open()) return {};
    LayoutFormat format;
    if (!stream.detect_format(format, error)) return {};
    // Must be set before the call below, since the reader gets the options as const.
    options.file_size = stream.size();
    return layout_format(format).load(stream, filename, library_properties, options, error);
}

bool write_layout(const std::string& filename, const std::vector<Component*>& components,
                  const WriteOptions& options, const PreExportCallback& callback, const GeometryContext& context,
                  ErrorHandler& error) {
    const LayoutFormatEntry& format = format_for_file_name(filename);
    if (!format.check(options, error)) return false;
    PreparedComponents prepared;
    PreparationMap map;
    // The && keeps the writer from running, and so from touching the target file, when preparation
    // fails.
    const bool ok = prepare_layout_export(components, prepared, map, callback, context, error) &&
                    format.write(filename, prepared, map, options, context, error);
    // The general message is set only when no error stands, so a more precise one is not
    // overwritten.
    if (!ok && error.ok())
        error.set_error(std::string("Unable to prepare components for ") + format.name + " export.");
    return ok;
}

}  // namespace lumo::layout
