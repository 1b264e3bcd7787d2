#pragma once

// The atlas recipe plan: the cells whose hierarchy is small enough to be listed in full, each with the
// placements that compose it, under fixed budgets; and the per-cell recipe (dominant layer, coverage).

#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "viewport/requests/packet.h"

namespace lumo {

class ViewportScene;
struct ViewportCell;

struct AtlasPlanEntry {
    uint64_t first = 0;
    uint64_t count = 0;
    bool planned = false;
    bool atlas_ready = false;
};

struct AtlasRecipePlan {
    std::vector<AtlasPlanEntry> cells;
    std::vector<uint64_t> placements;
};

struct AtlasCellRecipe {
    uint32_t layer = 0xFFFFFFFFu;
    uint32_t datatype = 0xFFFFFFFFu;
    float coverage = 0;
    bool truncated = false;
};

AtlasRecipePlan atlas_recipe_plan(const ViewportScene& scene);
AtlasCellRecipe atlas_cell_recipe(const ViewportScene& scene, const ViewportCell& cell);
// Section 6 of the assets packet; empty after an error.
ViewportBytes write_atlas_section(const ViewportScene& scene, ErrorHandler& error);

}  // namespace lumo
