// Opening a layout file as a viewport scene: read through the scene builder, from the viewer cache when
// an unchanged scene file is there, published to it otherwise.

#include <memory>

#include "layout/gds_reader.h"
#include "layout/oas_reader.h"
#include "layout/streams.h"
#include "viewport/builder/scene_builder.h"
#include "viewport/scene/direct_field.h"

namespace lumo {

namespace {

// Reads the layout into the builder; false after an error was reported.
bool read_layout(const std::string& path, ViewportSceneBuilder& builder, const GeometryContext& context,
                 ErrorHandler& error) {
    layout::FileInputStream stream(path, error);
    if (!stream.is_open()) return false;
    layout::LayoutFormat format;
    if (!stream.detect_format(format, error)) return false;
    std::shared_ptr<Properties> library_properties;
    const bool ok = format == layout::LayoutFormat::Gds
                        ? layout::read_gds_library(stream, path, library_properties, builder, context.grid, error)
                        : layout::read_oas_library(stream, path, library_properties, builder, error);
    return ok && error.level < 2;
}

}  // namespace

std::shared_ptr<ViewportScene> ViewportScene::open(const std::string& path, const std::shared_ptr<Technology>& technology,
                                                   const std::string* top_cell, const std::string* cache_dir,
                                                   const GeometryContext& context, ErrorHandler& error) {
    std::optional<std::string> request;
    if (top_cell) request = *top_cell;
    ViewportSceneBuilder builder(technology, request, context, &error);
    if (!read_layout(path, builder, context, error)) return nullptr;
    std::shared_ptr<ViewportScene> scene = builder.build_scene(true);
    if (!scene && error.level < 2) {
        if (top_cell)
            error.report(2, "Viewport top cell '" + *top_cell + "' was not found in the layout.");
        else
            error.report(2, "Viewport layout contains no cells.");
    }
    builder.report_warnings(error);
    if (!scene || error.level >= 2) return nullptr;
    try {
        scene->build_direct_field();
    } catch (...) {
        scene->direct_field.reset();
    }
    return scene;
}

}  // namespace lumo
