/*
 * Turns a component's layer structures into 3D solids, one extrusion specification after another.
 * extrude_component measures the bounds, prolongs extended ports in a working copy and only then
 * runs the specifications, because layer lists are cached on first read and must contain the
 * prolongations by then. A specification takes one of two routes: masks with vertical walls and
 * neither dilation nor healing become Extruded and ConstructiveSolid objects by recursion over the
 * mask tree, the others are evaluated to polygons and handed to ExtrusionSpec::extrude. The bounds
 * rectangle, the mask caches and the layer lists outlive a single specification and are reused by
 * the next.
 */
#include "solid/component_extrusion.h"

#include <cmath>
#include <unordered_set>

#include "design/component.h"
#include "design/port.h"
#include "geometry/boolean.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "solid/constructive_solid.h"
#include "solid/extruded.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// Callers pass a fresh clone as the face, so a solid does not share it with the component, the
// cached layer lists or another solid.
std::shared_ptr<Extruded> extruded_face(std::shared_ptr<Structure> face, const ExtrusionSpec& spec, int64_t dilation,
                                        const std::shared_ptr<Medium>& medium) {
    return std::make_shared<Extruded>(std::move(face), spec.limits, std::array<int64_t, 2>{dilation, dilation},
                                      ExtrusionAxis::Z, medium);
}

// With a zero or positive dilation each structure gives its own solid and nothing is united, so
// overlapping structures give overlapping solids; the dilation is left to Extruded. A negative one
// is applied to polygons first.
bool extrude_layer(const MaskSpec& mask, MaskExtrusionContext& extrusion, const std::shared_ptr<Medium>& medium,
                   std::vector<std::shared_ptr<Structure3D>>& out, const GeometryContext& context,
                   ErrorHandler& error) {
    // The cached list holds the structures untranslated and undilated, since other masks read the
    // same layer with their own translation and dilation. Faces are therefore cloned before they
    // are moved.
    auto found = extrusion.layer_structures.find(mask.layer);
    if (found == extrusion.layer_structures.end()) {
        std::vector<std::shared_ptr<Structure>> structures;
        HierarchyWalk walk;
        extrusion.component.get_structures(mask.layer, -1, NameSet{}, walk, context, error, structures);
        found = extrusion.layer_structures.emplace(mask.layer, std::move(structures)).first;
    }
    const bool translated = mask.translation.x != 0 || mask.translation.y != 0;
    if (mask.dilation < 0) {
        std::vector<Polygon> polygons;
        for (const auto& structure : found->second)
            if (structure && !structure->is_empty(context, error))
                polygons.push_back(structure->to_polygon(context, error));
        // All polygons are eroded in one call. The resulting solids get dilation 0, otherwise the
        // shrinkage would be applied twice.
        const std::vector<Polygon> eroded = offset_polygons(polygons, mask.dilation, false, context, error);
        for (const Polygon& polygon : eroded) {
            std::shared_ptr<Structure> face = polygon.clone(context);
            if (translated) face->translate(mask.translation, context, error);
            out.push_back(extruded_face(std::move(face), extrusion.extrusion_spec, 0, medium));
        }
        // Erosion can consume everything: a strip 100 wide vanishes at a dilation of -60. Nothing
        // is appended then and the answer is false.
        return !eroded.empty();
    }
    bool any = false;
    for (const auto& structure : found->second) {
        if (!structure || structure->is_empty(context, error)) continue;
        std::shared_ptr<Structure> face = structure->clone(context);
        if (translated) face->translate(mask.translation, context, error);
        out.push_back(extruded_face(std::move(face), extrusion.extrusion_spec, mask.dilation, medium));
        any = true;
    }
    return any;
}

SolidOperation solid_operation(MaskOperation operation) {
    switch (operation) {
        case MaskOperation::Union: return SolidOperation::Union;
        case MaskOperation::Intersection: return SolidOperation::Intersection;
        case MaskOperation::Difference: return SolidOperation::Difference;
        case MaskOperation::SymmetricDifference: return SolidOperation::SymmetricDifference;
    }
    // Reached only by a value that none of the four cases lists; it is treated as a union.
    return SolidOperation::Union;
}

// The flattened mask extruded as polygons.
bool extrude_flattened(const MaskSpec& mask, MaskExtrusionContext& extrusion,
                       std::vector<std::shared_ptr<Structure3D>>& out, const GeometryContext& context,
                       ErrorHandler& error, bool empty_answer) {
    const std::vector<Polygon> polygons =
        build_mask(extrusion.component, mask, extrusion.heal, extrusion.mask_cache, context, error);
    // The caller's constructive tree has already passed its own emptiness test, so it passes true,
    // and a mask that flattens to no polygons still answers true without adding a solid.
    if (polygons.empty()) return empty_answer;
    auto solids = extrusion.extrusion_spec.extrude(polygons, extrusion.extrusion_tolerance, extrusion.classification,
                                                   context, error);
    const bool any = !solids.empty();
    for (auto& solid : solids) out.push_back(std::move(solid));
    return any;
}

// Closed-interval overlap of two boxes.
bool boxes_touch(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

// Box around the two ends of the port's cross-section, which is perpendicular to input_direction.
// With direction 0 and width 500 the ends lie 250 either side of the center in y; x has no extent
// and is widened by one grid step each way. With direction 90 the axes swap. A port without a spec
// has width 0, so both axes are widened.
IntBox port_box(const Port& port, const GeometryContext& context) {
    const double width = port.spec ? static_cast<double>(port.spec->width) : 0.0;
    const double angle = port.input_direction / 180.0 * M_PI;
    const int64_t v = std::llround(-std::sin(angle) * width / 2);
    const int64_t u = std::llround(std::cos(angle) * width / 2);
    const IntPoint c = port.center;
    IntBox box = IntBox::empty();
    box.add({c.x + v, c.y + u});
    box.add({c.x - v, c.y - u});
    if (box.min.x == box.max.x) {
        box.min.x -= context.grid;
        box.max.x += context.grid;
    }
    if (box.min.y == box.max.y) {
        box.min.y -= context.grid;
        box.max.y += context.grid;
    }
    return box;
}

// Prolongs the extended ports on the working layer lists: a prolongation overlapping a structure is
// merged with it when their union is one polygon, otherwise added as a path.
void extend_ports(const Component& component, int64_t port_extension, StructureMap& layers,
                  const GeometryContext& context, ErrorHandler& error) {
    for (const auto& [name, port] : component.ports) {
        if (!port || !port->extended) continue;
        const IntBox box = port_box(*port, context);
        for (const auto& [layer, path] : port->profile_paths(-port_extension, context, error)) {
            if (!path) continue;
            const Polygon path_polygon = path->to_polygon(context, error);
            // Indexing creates the list when the layer has no structures yet, so the prolongation
            // can become its first entry.
            std::vector<std::shared_ptr<Structure>>& list = layers[layer];
            bool merged = false;
            for (auto& structure : list) {
                // The test uses the box of the port's end, not of the whole prolongation, so only
                // structures that reach the port are candidates for the costlier union.
                if (!structure || !boxes_touch(structure->bounds(context, error), box)) continue;
                std::vector<Polygon> united = polygon_boolean(std::vector<Polygon>{path_polygon},
                                                              std::vector<Polygon>{structure->to_polygon(context, error)},
                                                              BooleanOperation::Union, context, error);
                if (united.size() != 1) continue;
                // Only the pointer in the working list is replaced; the structure object itself
                // may still belong to the given component. The loop goes on, so a prolongation
                // that touches two structures is united with each of them.
                structure = std::make_shared<Polygon>(std::move(united.front()));
                merged = true;
            }
            if (!merged) list.push_back(path);
        }
    }
}

// A missing technology on either side counts as different, so a dependency without one triggers
// the warning. The pointer test spares the full comparison for a shared object.
bool same_technology(const std::shared_ptr<Technology>& a, const std::shared_ptr<Technology>& b) {
    if (!a || !b) return false;
    return a == b || *a == *b;
}

}  // namespace

// Translations are summed on the way down instead of moving finished solids: a layer at (10, 0)
// inside an operation at (5, 20) is extruded at (15, 20). Operands are copied for this, so the
// specification stays unchanged.
bool extrude_mask_spec(const MaskSpec& mask, MaskExtrusionContext& extrusion,
                       std::vector<std::shared_ptr<Structure3D>>& out, const GeometryContext& context,
                       ErrorHandler& error) {
    const std::shared_ptr<Medium> medium = extrusion.extrusion_spec.media.get(extrusion.classification);
    if (mask.mask_type == MaskType::Layer) return extrude_layer(mask, extrusion, medium, out, context, error);
    if (mask.is_empty()) {
        if (!extrusion.bounds) return false;
        out.push_back(extruded_face(extrusion.bounds->clone(context), extrusion.extrusion_spec, 0, medium));
        return true;
    }
    // A lone operand, from whichever list, is extruded in place of the operation, without a tree
    // around it.
    if (mask.operands0.size() + mask.operands1.size() == 1) {
        MaskSpec operand = mask.operands0.empty() ? mask.operands1.front() : mask.operands0.front();
        operand.translation.x += mask.translation.x;
        operand.translation.y += mask.translation.y;
        return extrude_mask_spec(operand, extrusion, out, context, error);
    }
    auto tree = std::make_shared<ConstructiveSolid>(Structure3DSet{}, Structure3DSet{}, solid_operation(mask.operation),
                                                    medium);
    // For a union, or when one list is empty, the solids of both lists go into operand1 and
    // operand2 stays empty.
    const bool one_set =
        mask.operation == MaskOperation::Union || mask.operands0.empty() || mask.operands1.empty();
    const std::vector<MaskSpec>* lists[2] = {&mask.operands0, &mask.operands1};
    for (int i = 0; i < 2; i++) {
        std::vector<std::shared_ptr<Structure3D>> solids;
        for (const MaskSpec& source : *lists[i]) {
            MaskSpec operand = source;
            operand.translation.x += mask.translation.x;
            operand.translation.y += mask.translation.y;
            // The answer is not needed: an operand that yields nothing adds no member, and the
            // emptiness test on the finished tree decides. A difference whose first list yields no
            // solids thus produces nothing.
            extrude_mask_spec(operand, extrusion, solids, context, error);
        }
        Structure3DSet& target = (i == 0 || one_set) ? tree->operand1 : tree->operand2;
        for (const auto& solid : solids) target.insert(solid);
    }
    if (tree->is_empty(context, error)) return false;
    // A difference with 60 and 39 leaves stays a tree; one leaf more makes 100, and the tree is
    // dropped for evaluated polygons. In a nested call `mask` is the copy that already includes
    // the translations of the enclosing operations.
    if (mask.operation != MaskOperation::Union && tree->leaf_count(error) >= 100)
        return extrude_flattened(mask, extrusion, out, context, error, true);
    out.push_back(std::move(tree));
    return true;
}

std::vector<std::shared_ptr<Structure3D>> extrude_component(const Component& component, int64_t port_extension,
                                                            int64_t heal, int64_t extrusion_tolerance,
                                                            unsigned classification,
                                                            std::vector<std::shared_ptr<ExtrusionSpec>>& used,
                                                            const GeometryContext& context, ErrorHandler& error) {
    std::vector<std::shared_ptr<Structure3D>> out;
    if (!component.technology) return out;

    DependencyMap dependencies;
    component.collect_dependencies(dependencies);
    for (const auto& [key, dependency] : dependencies) {
        if (!dependency || same_technology(dependency->technology, component.technology)) continue;
        error.warning("Technology for component " + dependency->name +
                      " differs from this component's. Extrusion might lead to unexpected results.");
        // The first mismatch ends the search, so a run gives at most one such warning.
        break;
    }

    HierarchyWalk walk;
    const IntBox box = component.bounds(true, false, nullptr, walk, context, error);
    if (box.is_empty() || (box.min == IntPoint{0, 0} && box.max == IntPoint{0, 0})) return out;

    // The prolongations go into a working component that shares everything else with the given one, so
    // the component is never changed, whatever fails on the way.
    Component working(component.name, component.technology);
    working.references = component.references;
    working.structures = component.structures;
    working.ports = component.ports;
    if (port_extension != 0) extend_ports(component, port_extension, working.structures, context, error);

    const IntPoint center{(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2};
    // The box was measured before the ports were prolonged, so the extension is added on both
    // sides here: x from -100 to 300 with an extension of 50 gives center 100 and size 500, that
    // is -150 to 350.
    const IntPoint size{std::llabs(box.max.x - box.min.x + 2 * port_extension),
                        std::llabs(box.max.y - box.min.y + 2 * port_extension)};
    const auto bounds = std::make_shared<Rectangle>(center, size, 0.0);

    MaskCache cache;
    // The entry under the empty specification makes the polygon route use the same rectangle that
    // extrude_mask_spec extrudes for an empty mask.
    cache.emplace(MaskSpec(), std::vector<Polygon>{bounds->to_polygon(context, error)});
    MaskCache tree_cache;
    tree_cache.emplace(MaskSpec(), std::vector<Polygon>{bounds->to_polygon(context, error)});
    std::unordered_map<Layer, std::vector<std::shared_ptr<Structure>>, LayerHash> layer_structures;

    for (const auto& spec : component.technology->extrusion_specs) {
        if (!spec || !spec->mask_spec) continue;
        const MaskSpec& mask = *spec->mask_spec;
        const bool vertical = spec->sidewall_offset(spec->limits[0]) == spec->sidewall_offset(spec->limits[1]);
        // The direct route has no step for healing or slanted walls, and it reads a dilation on
        // layers but not on operations. A mask that needs one of these has to be evaluated to
        // polygons.
        if (heal == 0 && vertical && !mask.uses_dilation()) {
            MaskExtrusionContext extrusion{working,        bounds,     *spec, classification, heal,
                                           extrusion_tolerance, {}, tree_cache};
            // The layer lists are moved into the context and back out after the call, so that a
            // layer read for one specification is not collected again for the next. Leaving out
            // the move back would lose them.
            extrusion.layer_structures = std::move(layer_structures);
            const bool produced = extrude_mask_spec(mask, extrusion, out, context, error);
            layer_structures = std::move(extrusion.layer_structures);
            if (produced) used.push_back(spec);
            continue;
        }
        const std::vector<Polygon> polygons = build_mask(working, mask, heal, cache, context, error);
        if (polygons.empty()) continue;
        auto solids = spec->extrude(polygons, extrusion_tolerance, classification, context, error);
        if (solids.empty()) continue;
        for (auto& solid : solids) out.push_back(std::move(solid));
        used.push_back(spec);
    }
    working.references.clear();
    return out;
}

}  // namespace lumo
