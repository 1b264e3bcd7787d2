#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "design/mask_evaluation.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_spec.h"

namespace lumo {

class Component;
class Structure;
class Structure3D;

// What direct extrusion of a mask tree needs from the component extrusion that runs it.
struct MaskExtrusionContext {
    const Component& component;
    // Extruded for the empty specification.
    std::shared_ptr<Structure> bounds;
    const ExtrusionSpec& extrusion_spec;
    unsigned classification = 0;
    // Passed to the flattened fallback.
    int64_t heal = 0;
    int64_t extrusion_tolerance = 0;
    // Each layer's structures through the hierarchy, read on first use.
    std::unordered_map<Layer, std::vector<std::shared_ptr<Structure>>, LayerHash> layer_structures;
    MaskCache& mask_cache;
};

// Appends the solids of a mask tree: layers as extruded structures, operations as constructive solids
// (flattened to polygons and extruded when a tree other than a union reaches 100 leaves). Answers whether
// the mask produced anything.
bool extrude_mask_spec(const MaskSpec& mask, MaskExtrusionContext& extrusion, std::vector<std::shared_ptr<Structure3D>>& out,
                       const GeometryContext& context, ErrorHandler& error);

// The solids of a component by its technology's extrusion specifications, in order. Ports marked extended
// are prolonged by `port_extension` (database units) and the bounds grown by it; `heal` (0 for none) heals
// the evaluated masks; `extrusion_tolerance` is handed to angled extrusion. The component itself is not
// changed: the prolongations go into a working copy of its layer lists. `used` receives the
// specifications that produced solids.
std::vector<std::shared_ptr<Structure3D>> extrude_component(const Component& component, int64_t port_extension,
                                                            int64_t heal, int64_t extrusion_tolerance,
                                                            unsigned classification,
                                                            std::vector<std::shared_ptr<ExtrusionSpec>>& used,
                                                            const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
