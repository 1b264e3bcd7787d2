#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "geometry/polygon.h"
#include "technology/mask_spec.h"

namespace lumo {

class Component;

// Polygons of every mask specification evaluated in one call (one heal distance), keyed by value. A
// caller may fill entries first, for example the bounds under the empty specification.
using MaskCache = std::unordered_map<MaskSpec, std::vector<Polygon>, MaskSpecHash>;

// What a mask reads from a component: the flattened polygons of each layer it names and, when it uses
// the bounds, the component's bounds rectangle (none for a component with nothing to bound).
struct MaskSources {
    std::unordered_map<Layer, std::vector<Polygon>, LayerHash> layers;
    std::vector<Polygon> bounds;
};

// Collects the sources of `mask` from the component and its whole reference hierarchy.
MaskSources gather_mask_sources(const Component& component, const MaskSpec& mask, const GeometryContext& context,
                                ErrorHandler& error);

// Evaluates the mask over gathered sources: booleans, dilation and erosion (mitred), healing by `heal`
// (database units, 0 for none) at every node and leaf that yields polygons, then translation. Every
// node is evaluated once per cache.
std::vector<Polygon> evaluate_mask(const MaskSpec& mask, const MaskSources& sources, int64_t heal, MaskCache& cache,
                                   const GeometryContext& context, ErrorHandler& error);

// Both steps on one component.
std::vector<Polygon> build_mask(const Component& component, const MaskSpec& mask, int64_t heal, MaskCache& cache,
                                const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo
