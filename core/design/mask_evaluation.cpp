/*
 * Turns a mask specification, a tree of layers, boolean operations and component bounds, into
 * polygons. The work has two stages: the polygons of the layers the tree mentions, and the bounds
 * if it needs them, are gathered from the component first, and the tree is then evaluated from
 * these sources alone. Evaluation recurses through the cache, so a repeated subtree is computed
 * once. The cache is keyed by the mask only, so one cache must serve a single component state and
 * a single `heal` value.
 */
#include "design/mask_evaluation.h"

#include <set>

#include "design/component.h"
#include "geometry/boolean.h"
#include "geometry/rectangle.h"

namespace lumo {

namespace {

// An empty mask stands for the component's bounds, so a single empty operand at any depth is
// enough. A tree of layers alone spares the bounds computation.
bool uses_bounds(const MaskSpec& mask) {
    if (mask.is_empty()) return true;
    if (mask.mask_type == MaskType::Layer) return false;
    for (const MaskSpec& operand : mask.operands0)
        if (uses_bounds(operand)) return true;
    for (const MaskSpec& operand : mask.operands1)
        if (uses_bounds(operand)) return true;
    return false;
}

BooleanOperation boolean_operation(MaskOperation operation) {
    switch (operation) {
        case MaskOperation::Union:
            return BooleanOperation::Union;
        case MaskOperation::Intersection:
            return BooleanOperation::Intersection;
        case MaskOperation::Difference:
            return BooleanOperation::Difference;
        case MaskOperation::SymmetricDifference:
            return BooleanOperation::SymmetricDifference;
    }
    // Reached only by a value outside the enumerators, which is treated as a union.
    return BooleanOperation::Union;
}

std::vector<Polygon> evaluate_node(const MaskSpec& mask, const MaskSources& sources, int64_t heal, MaskCache& cache,
                                   const GeometryContext& context, ErrorHandler& error) {
    std::vector<Polygon> result;
    if (mask.is_empty()) {
        // The bounds are neither dilated nor healed.
        result = sources.bounds;
    } else if (mask.mask_type == MaskType::Boolean) {
        // Operands on the same side are just joined into one list; overlaps among them are left to
        // the boolean operation below. Each has already had its own dilation, healing and
        // translation.
        std::vector<Polygon> a, b;
        for (const MaskSpec& operand : mask.operands0) {
            std::vector<Polygon> part = evaluate_mask(operand, sources, heal, cache, context, error);
            a.insert(a.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
        for (const MaskSpec& operand : mask.operands1) {
            std::vector<Polygon> part = evaluate_mask(operand, sources, heal, cache, context, error);
            b.insert(b.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
        const bool intersection = mask.operation == MaskOperation::Intersection;
        // An intersection with an empty side is empty, so the result stays as it is. Catching this
        // first lets the shortcuts below pass a lone polygon through without checking for
        // intersection.
        if (intersection && (a.empty() || b.empty())) {
        } else if (!a.empty() && a.size() == 1 && b.empty()) {
            result = std::move(a);
        } else if (a.empty() && (b.empty() || mask.operation == MaskOperation::Difference)) {
        } else if (a.empty() && b.size() == 1) {
            // Only union and symmetric difference get here with an empty first side; both leave
            // the single polygon unchanged.
            result = std::move(b);
        } else {
            // Several polygons go through the operation even if the other side is empty, since
            // they may overlap each other.
            result = polygon_boolean(a, b, boolean_operation(mask.operation), context, error);
        }
        if (!result.empty() && mask.dilation != 0)
            result = offset_polygons(result, mask.dilation, false, context, error);
        // Emptiness is tested again because the offset may have left nothing to heal.
        if (!result.empty() && heal != 0) result = heal_polygons(result, heal, context, error);
    } else {
        auto it = sources.layers.find(mask.layer);
        // A copy, because the same layer may be used by other nodes of the tree.
        if (it != sources.layers.end()) result = it->second;
        if (!result.empty()) {
            if (mask.dilation != 0) result = offset_polygons(result, mask.dilation, false, context, error);
            // Without dilation or healing, two or more polygons are still united to merge
            // overlaps; a lone polygon is kept as drawn.
            if (heal != 0)
                result = heal_polygons(result, heal, context, error);
            else if (mask.dilation == 0 && result.size() >= 2)
                result = polygon_boolean(result, std::vector<Polygon>{}, BooleanOperation::Union, context, error);
        }
    }
    // Translation comes last and applies to every kind of node, the bounds included.
    if (!result.empty() && (mask.translation.x != 0 || mask.translation.y != 0))
        for (Polygon& polygon : result) polygon.translate(mask.translation, context, error);
    return result;
}

}  // namespace

MaskSources gather_mask_sources(const Component& component, const MaskSpec& mask, const GeometryContext& context,
                                ErrorHandler& error) {
    MaskSources sources;
    // A set, so a layer used several times in the tree is gathered once.
    std::set<Layer> layers;
    mask.collect_layers(layers);
    const NameSet skip;
    for (const Layer& layer : layers) {
        HierarchyWalk walk;
        std::vector<Polygon>& polygons = sources.layers[layer];
        component.get_polygons(&layer, -1, skip, walk, context, error, polygons);
    }
    if (uses_bounds(mask)) {
        HierarchyWalk walk;
        const IntBox box = component.bounds(true, false, nullptr, walk, context, error);
        // A component with nothing to bound has no bounds polygon.
        if (!box.is_empty()) sources.bounds.push_back(Rectangle(box, 0.0).to_polygon(context, error));
    }
    return sources;
}

std::vector<Polygon> evaluate_mask(const MaskSpec& mask, const MaskSources& sources, int64_t heal, MaskCache& cache,
                                   const GeometryContext& context, ErrorHandler& error) {
    auto cached = cache.find(mask);
    if (cached != cache.end()) return cached->second;
    std::vector<Polygon> result = evaluate_node(mask, sources, heal, cache, context, error);
    // Stored after the operands have added their own entries; empty results are cached too.
    cache.emplace(mask, result);
    return result;
}

std::vector<Polygon> build_mask(const Component& component, const MaskSpec& mask, int64_t heal, MaskCache& cache,
                                const GeometryContext& context, ErrorHandler& error) {
    // Sources are gathered on each call, even when the cache already holds the mask.
    const MaskSources sources = gather_mask_sources(component, mask, context, error);
    return evaluate_mask(mask, sources, heal, cache, context, error);
}

}  // namespace lumo
