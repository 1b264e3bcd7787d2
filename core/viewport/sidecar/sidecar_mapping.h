#pragma once

// Read-only mappings of scene files and the first-use checks of their bulk chunks.

#include <cstdint>
#include <memory>
#include <string>

#include "viewport/scene/viewport_scene.h"

namespace lumo {

// A whole file mapped read-only; unmapped and closed with the last owner.
struct ViewportSidecarMapping {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    int file = -1;

    ViewportSidecarMapping() = default;
    ViewportSidecarMapping(const ViewportSidecarMapping&) = delete;
    ViewportSidecarMapping& operator=(const ViewportSidecarMapping&) = delete;
    ~ViewportSidecarMapping();
};

// The mapping of a regular, non-empty file (a link is not followed); empty otherwise, silently. With
// `private_only` the file must belong to the effective user and be writable by nobody else.
std::shared_ptr<ViewportSidecarMapping> map_viewport_sidecar(const std::string& path, bool private_only = false);

// The cell whose geometry (placements = false) or placement range holds `index`; the cell count when none.
uint64_t find_owning_cell(const ViewportScene& scene, uint64_t index, bool placements);

// Whether origin + offset lies within int64 on both axes.
bool offset_origin_fits(const ViewportPlacement& placement, const IntPoint& offset);

}  // namespace lumo
