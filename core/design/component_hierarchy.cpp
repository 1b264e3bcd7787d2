// Hierarchy walks of components and references: bounds and convex hulls, flattened structures, labels and
// polygons, layer operations, flattening, clipping to a box and slice profiles.

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/deep_copy.h"
#include "design/component.h"
#include "design/element_origin.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/boolean.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"
#include "technology/port_spec.h"

namespace lumo {

namespace {

std::string cycle_message(const Component& component) {
    std::string text = "Reference cycle involving component '";
    text += component.name;
    text += "'.";
    return text;
}

// A component being visited by a walk, one level deeper; meeting it again below itself is a reference cycle.
class PathEntry {
public:
    // If the component is already on the path the constructor throws, and the destructor of this
    // entry does not run. The mark set by the outer visit therefore stays until that visit ends.
    PathEntry(HierarchyWalk& walk, const Component& component) : walk_(walk), component_(&component) {
        if (!walk_.path.insert(component_).second) throw HierarchyCycle(cycle_message(component));
    }
    // The mark lasts only as long as the visit, so a component used in two separate branches is
    // not taken for a cycle.
    ~PathEntry() { walk_.path.erase(component_); }
    // A copy would erase the same mark a second time, possibly while the component is still being
    // visited.
    PathEntry(const PathEntry&) = delete;
    PathEntry& operator=(const PathEntry&) = delete;

private:
    HierarchyLevel level_;
    HierarchyWalk& walk_;
    const Component* component_;
};

// A null set means no filter at all, whereas an empty set lets no layer through.
bool passes(const LayerSet* layers, const Layer& layer) { return !layers || layers->count(layer) != 0; }

// Compares the angle with the nearest multiple of 90. For 270 the difference is 0; for 45 the
// nearest multiple is 90 and the difference 45. The tolerance is finer than the spacing of doubles
// around 90, so apart from angles next to 0 only exact multiples pass.
bool quarter_turn(double rotation) { return std::fabs(double(std::llround(rotation / 90.0)) * 90.0 - rotation) < 1e-16; }

// The two ends of a port's mouth: the segment across its width about its centre.
void mouth_ends(const Port& port, IntPoint& a, IntPoint& b) {
    // The direction is in degrees and the mouth lies at right angles to it. A port with direction
    // 0 and width 500 has its ends 250 below and 250 above its centre. Without a spec the width is
    // 0 and both ends fall on the centre.
    const double theta = port.input_direction / 180.0 * 3.141592653589793;
    const double half = port.spec ? double(port.spec->width) * 0.5 : 0.0;
    const int64_t dx = std::llround(-std::sin(theta) * half);
    const int64_t dy = std::llround(std::cos(theta) * half);
    a = {port.center.x - dx, port.center.y - dy};
    b = {port.center.x + dx, port.center.y + dy};
}

// The limit is divided rather than the product tested, because the product would already have
// wrapped around. Too large a count is reported like a failed allocation.
uint64_t checked_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) throw std::bad_alloc();
    return a * b;
}

// Room for `more` items; the capacity at least doubles when it grows, so that appending the items of many
// references one after another stays linear.
template <class T>
void reserve_more(std::vector<T>& items, uint64_t more) {
    // An unsigned sum that wraps around is smaller than either part, which is what the first test
    // catches.
    const uint64_t total = uint64_t(items.size()) + more;
    if (total < more || total > items.max_size()) throw std::bad_alloc();
    if (total <= items.capacity()) return;
    // With 90 items in a capacity of 100 and 20 more to come, the total is 110 but room is made
    // for 200. The bound by the largest possible size keeps the doubling from asking for too much.
    items.reserve(std::size_t(std::min<uint64_t>(std::max<uint64_t>(total, 2 * uint64_t(items.capacity())),
                                                 items.max_size())));
}

void reserve_more(StructureList& items, uint64_t more) { reserve_more(items.objects(), more); }

// Places items of a component once per element of a reference and appends them item-major. An item listed
// again (one object held twice) is listed again with the placements made the first time.
template <class T, class Clone, class Place>
void place_items(std::vector<std::shared_ptr<T>>& items, const std::vector<IntPoint>& offsets,
                 std::vector<std::shared_ptr<T>>& out, Clone clone, Place place) {
    // Two items a and b with three offsets come out as a0 a1 a2 b0 b1 b2. The items are changed in
    // place, so the caller must own them; the gathering methods below pass fresh copies for that
    // reason.
    const std::size_t count = offsets.size();
    reserve_more(out, checked_product(items.size(), count));
    std::unordered_map<const T*, std::size_t> first;
    for (auto& item : items) {
        if (items.size() > 1) {
            // The position of an item's first placement is remembered before it is added. A
            // repeated item has to take those results: the object itself was moved during the
            // first round, and placing it again would apply the transformation twice. A list of
            // one item has no repeats and skips the map.
            auto [it, inserted] = first.emplace(item.get(), out.size());
            if (!inserted) {
                for (std::size_t e = 0; e < count; e++) out.push_back(out[it->second + e]);
                continue;
            }
        }
        for (std::size_t e = 0; e < count; e++) {
            // The last element takes the item itself and saves one copy. It has to be the last,
            // since the earlier clones must be made from the item before it is moved.
            std::shared_ptr<T> placed = e + 1 == count ? item : clone(*item);
            place(*placed, offsets[e]);
            out.push_back(std::move(placed));
        }
    }
}

void place_structures(const Reference& reference, std::vector<std::shared_ptr<Structure>>& items,
                      const std::vector<IntPoint>& offsets, std::vector<std::shared_ptr<Structure>>& out,
                      const GeometryContext& context, ErrorHandler& error) {
    place_items(
        items, offsets, out, [&](const Structure& s) { return s.clone(context); },
        [&](Structure& s, const IntPoint& offset) {
            s.transform(element_origin(reference, offset), reference.rotation, reference.scaling,
                        reference.x_reflection, context, error);
        });
}

void place_labels(const Reference& reference, std::vector<std::shared_ptr<Label>>& items,
                  const std::vector<IntPoint>& offsets, std::vector<std::shared_ptr<Label>>& out, ErrorHandler& error) {
    place_items(
        items, offsets, out, [](const Label& l) { return std::make_shared<Label>(l); },
        [&](Label& l, const IntPoint& offset) {
            l.transform(element_origin(reference, offset), reference.rotation, reference.scaling,
                        reference.x_reflection, error);
        });
}

// A component on a cycle is among its own dependencies, so it is left out of the loop and handled
// once at the end. Doing it twice would matter: with a map from A to B and B to C, a second pass
// would carry the contents of A on to C.
template <class Map, class Apply>
void for_each_once(Component& top, bool include_dependencies, Apply apply) {
    if (include_dependencies)
        for (auto& [key, component] : top.dependencies())
            if (component.get() != &top) apply(*component);
    apply(top);
}

template <class Map>
void remap(Map& map, const LayerMap& layer_map) {
    // Building a new map keeps the changes from running into each other, so a map from A to B and
    // B to A swaps the two layers. Layers without an entry keep their place.
    Map result;
    for (auto& [layer, items] : map) {
        auto found = layer_map.find(layer);
        const Layer target = found == layer_map.end() ? layer : found->second;
        // When several layers end up on one target, the first hands over its list and the others
        // are appended to it in the order of the old map.
        auto [it, inserted] = result.try_emplace(target);
        if (inserted) {
            it->second = std::move(items);
        } else {
            it->second.insert(it->second.end(), std::make_move_iterator(items.begin()),
                              std::make_move_iterator(items.end()));
        }
    }
    map.swap(result);
}

// With layers A, B and C and a set holding only B, keep set to true leaves B, and keep set to
// false leaves A and C.
template <class Map>
void filter(Map& map, const LayerSet& layers, bool keep) {
    for (auto it = map.begin(); it != map.end();) {
        if ((layers.count(it->first) != 0) == keep)
            ++it;
        else
            it = map.erase(it);
    }
}

// Edges count as inside, so a box that touches the bounds from within, or equals them, passes.
bool inside(const IntBox& box, const IntBox& bounds) {
    return box.min.x >= bounds.min.x && box.max.x <= bounds.max.x && box.min.y >= bounds.min.y &&
           box.max.y <= bounds.max.y;
}

// Boxes that share only an edge or a corner count as overlapping: 0 to 10 and 10 to 20 do, 0 to 10
// and 11 to 20 do not.
bool overlaps(const IntBox& a, const IntBox& b) {
    return !(a.max.x < b.min.x || b.max.x < a.min.x || a.max.y < b.min.y || b.max.y < a.min.y);
}

// The bounds of a packed shape, as its object has them.
IntBox packed_bounds(const PackedShape& shape, const GeometryContext& context, ErrorHandler& error) {
    switch (shape.kind) {
        case PackedShape::Rectangle:
            return Rectangle(shape.a, shape.b, 0.0).bounds(context, error);
        case PackedShape::Polygon: {
            // Coordinates lie flat as x, y, x, y, so the loop takes them in pairs, and its bound
            // keeps it from reading beyond the last full pair.
            IntBox box = IntBox::empty();
            for (std::size_t k = 0; k + 1 < shape.coordinates.size(); k += 2)
                box.add({shape.coordinates[k], shape.coordinates[k + 1]});
            return box;
        }
        case PackedShape::Circle:
            return make_loaded_circle(shape.a, shape.b.x, shape.b.y)->bounds(context, error);
    }
    return IntBox::empty();
}

}  // namespace

// The multiplication binds before the xor: the hash of the address is scaled first and then mixed
// with that of the index, so that both parts of the key count.
std::size_t MemoKeyHash::operator()(const MemoKey& key) const noexcept {
    return std::hash<const void*>()(key.first) * 1000003u ^ std::hash<int64_t>()(key.second);
}

// ---- bounds and hulls ----

IntBox Component::bounds(bool include_ports, bool include_labels, const LayerSet* layers, HierarchyWalk& walk,
                         const GeometryContext& context, ErrorHandler& error) const {
    // The index -1 stands for the object as a whole. The key holds neither the label flag nor the
    // layer filter, so one walk must be used with a single choice of them; a different choice
    // needs a new walk.
    const MemoKey key{this, -1};
    // Looked up before the path entry is made, so a component used in many places is measured
    // once. One that is still being measured has no result here yet, and the path entry then
    // reports the cycle.
    if (auto it = walk.bounds.find(key); it != walk.bounds.end()) return it->second;
    PathEntry entry(walk, *this);
    IntBox box = IntBox::empty();
    for (const auto& [layer, items] : structures) {
        if (!passes(layers, layer)) continue;
        if (items.packed())
            // Loaded shapes are measured in their packed form, making no object.
            items.visit([&](const std::shared_ptr<Structure>& s) { box.merge(s->bounds(context, error)); },
                        [&](const PackedShape& s) { box.merge(packed_bounds(s, context, error)); });
        else
            for (const auto& structure : items) box.merge(structure->bounds(context, error));
    }
    if (include_labels)
        for (const auto& [layer, items] : labels)
            if (passes(layers, layer))
                for (const auto& label : items) box.add(label->origin);
    // Ports of referenced components do not count: the call below takes no port flag and asks for
    // the component's bounds without them.
    for (const auto& reference : references)
        if (reference) box.merge(reference->bounds(include_labels, layers, walk, context, error));
    if (include_ports) box.merge(port_bounds(context, error));
    walk.bounds.emplace(key, box);
    return box;
}

// Adds the ends of each port's mouth, the centre of each 3D port without its height, and the
// structures of the terminals. No layer filter applies here, and a terminal without a structure
// adds nothing.
IntBox Component::port_bounds(const GeometryContext& context, ErrorHandler& error) const {
    IntBox box = IntBox::empty();
    for (const auto& [port_name, port] : ports) {
        IntPoint a, b;
        mouth_ends(*port, a, b);
        box.add(a);
        box.add(b);
    }
    for (const auto& [port_name, port] : ports3d) box.add({port->center.x, port->center.y});
    for (const auto& [terminal_name, terminal] : terminals)
        if (terminal->structure) box.merge(terminal->structure->bounds(context, error));
    return box;
}

IntBox Component::bounding_box(bool include_ports, bool include_labels, const LayerSet* layers,
                               const GeometryContext& context, ErrorHandler& error) const {
    // The walk lives for this one call, so results kept in it cannot outlast a later change to the
    // components.
    HierarchyWalk walk;
    const IntBox box = bounds(include_ports, include_labels, layers, walk, context, error);
    // An empty box is an internal marker for merging; the caller gets a default box instead.
    return box.is_empty() ? IntBox{} : box;
}

std::vector<IntPoint> Component::convex_hull(bool include_labels, const LayerSet* layers, HierarchyWalk& walk,
                                             const GeometryContext& context, ErrorHandler& error) const {
    // Works like the bounds above but keeps points instead of a box, with the same rule that one
    // walk serves one choice of labels and layers.
    const MemoKey key{this, -1};
    if (auto it = walk.points.find(key); it != walk.points.end()) return it->second;
    PathEntry entry(walk, *this);
    std::vector<IntPoint> points;
    for (const auto& [layer, items] : structures)
        if (passes(layers, layer))
            for (const auto& structure : items) {
                const Polygon polygon = structure->to_polygon(context, error);
                points.insert(points.end(), polygon.vertices.begin(), polygon.vertices.end());
            }
    if (include_labels)
        for (const auto& [layer, items] : labels)
            if (passes(layers, layer))
                for (const auto& label : items) points.push_back(label->origin);
    for (const auto& reference : references)
        if (reference) {
            // The index -1 asks for the hull over all elements of the reference.
            const auto placed = reference->convex_hull(include_labels, layers, -1, walk, context, error);
            points.insert(points.end(), placed.begin(), placed.end());
        }
    // The hull of the children's hulls and the own points equals the hull of all points, so inner
    // points can be dropped at each level. The qualified name is needed because the member
    // function hides the free one.
    std::vector<IntPoint> hull = lumo::convex_hull(points);
    walk.points.emplace(key, hull);
    return hull;
}

IntBox Reference::bounds(bool include_labels, const LayerSet* layers, HierarchyWalk& walk,
                         const GeometryContext& context, ErrorHandler& error) const {
    const MemoKey key{this, -1};
    if (auto it = walk.bounds.find(key); it != walk.bounds.end()) return it->second;
    IntBox box = IntBox::empty();
    // A reference without a component or with no elements takes up no space; its empty box is kept
    // in the memo like any other.
    if (component && repetition.count() != 0) {
        if (quarter_turn(rotation)) {
            // Corners of the component's box placed at the corner elements: exact for quarter turns.
            const IntBox cb = component->bounds(false, include_labels, layers, walk, context, error);
            // An empty box has no real corners, and transforming its limits would turn them into a
            // seemingly valid box.
            if (!cb.is_empty()) {
                const IntPoint corners[4] = {cb.min, {cb.max.x, cb.min.y}, cb.max, {cb.min.x, cb.max.y}};
                for (const IntPoint& offset : repetition.corner_offsets())
                    for (const IntPoint& corner : corners)
                        box.add(
                            transform_point(corner, element_origin(*this, offset), rotation, scaling, x_reflection));
            }
        } else {
            // At other angles the component's box would give too large a result. A diamond with
            // its points 5 from the centre fills a box of 10 by 10; turned by 45 degrees it spans
            // about 7, but the corners of that box would span about 14. The hull points give the
            // true extent.
            for (const IntPoint& p : convex_hull(include_labels, layers, -1, walk, context, error)) box.add(p);
        }
    }
    walk.bounds.emplace(key, box);
    return box;
}

IntBox Reference::bounding_box(bool include_labels, const LayerSet* layers, const GeometryContext& context,
                               ErrorHandler& error) const {
    HierarchyWalk walk;
    const IntBox box = bounds(include_labels, layers, walk, context, error);
    return box.is_empty() ? IntBox{} : box;
}

std::vector<IntPoint> Reference::convex_hull(bool include_labels, const LayerSet* layers, int64_t index,
                                             HierarchyWalk& walk, const GeometryContext& context,
                                             ErrorHandler& error) const {
    // Nothing to place, so the result is empty and no memo entry is made.
    if (!component || repetition.count() == 0) return {};
    // The index is part of the key, so the hull of the whole array and those of single elements
    // are kept apart.
    const MemoKey key{this, index};
    if (auto it = walk.points.find(key); it != walk.points.end()) return it->second;
    const std::vector<IntPoint> points = component->convex_hull(include_labels, layers, walk, context, error);
    std::vector<IntPoint> result;
    // A negative index covers the whole array: the component's hull is placed at the corner
    // elements only, and one hull is drawn around them. The elements in between lie within it, so
    // a large array costs no more than a small one.
    if (index < 0) {
        std::vector<IntPoint> placed;
        for (const IntPoint& offset : repetition.corner_offsets()) {
            const auto moved = transform_points(points, element_origin(*this, offset), rotation, scaling, x_reflection);
            placed.insert(placed.end(), moved.begin(), moved.end());
        }
        result = lumo::convex_hull(placed);
    } else {
        // A single element needs no further hull; its points are those of the component, moved to
        // that element.
        const IntPoint offset = repetition.offset(uint64_t(index), error);
        result = transform_points(points, element_origin(*this, offset), rotation, scaling, x_reflection);
    }
    walk.points.emplace(key, result);
    return result;
}

// ---- flattened contents ----

void Component::get_polygons(const Layer* layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                             const GeometryContext& context, ErrorHandler& error, std::vector<Polygon>& out) const {
    // Appends to the list and does not clear it. A depth of 0 takes only this component's own
    // shapes, 1 adds those of its direct children, and a negative depth does not get to 0 by
    // counting down, so the whole hierarchy is taken.
    PathEntry entry(walk, *this);
    // Only the component's own shapes are left out when its name is listed; its references are
    // still followed.
    if (!skip.count(name)) {
        auto add = [&](const std::vector<std::shared_ptr<Structure>>& items) {
            for (const auto& structure : items) out.push_back(structure->to_polygon(context, error));
        };
        if (layer) {
            if (auto it = structures.find(*layer); it != structures.end()) add(it->second);
        } else {
            for (const auto& [key, items] : structures) add(items);
        }
    }
    if (depth != 0)
        for (const auto& reference : references)
            if (reference) reference->get_polygons(layer, depth - 1, skip, walk, context, error, out);
}

// Delivers copies, because the references above move the structures in place on the way up and the
// originals must stay as they are.
void Component::get_structures(const Layer& layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                               const GeometryContext& context, ErrorHandler& error,
                               std::vector<std::shared_ptr<Structure>>& out) const {
    PathEntry entry(walk, *this);
    if (!skip.count(name))
        if (auto it = structures.find(layer); it != structures.end()) {
            // The map lasts for this visit only, so two references to the same component each get
            // copies of their own and can move them separately.
            DeepCopyMap map;
            reserve_more(out, it->second.size());
            for (const auto& structure : it->second) out.push_back(Structure::copy(structure, map, context));
        }
    if (depth != 0)
        for (const auto& reference : references)
            if (reference) reference->get_structures(layer, depth - 1, skip, walk, context, error, out);
}

void Component::get_structures_by_layer(int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                                        const GeometryContext& context, ErrorHandler& error, StructureMap& out) const {
    PathEntry entry(walk, *this);
    if (!skip.count(name)) {
        DeepCopyMap map;
        for (const auto& [layer, items] : structures) {
            // The entry is made even for a layer with an empty list, so such a layer appears in
            // the result too.
            auto& target = out[layer];
            reserve_more(target, items.size());
            for (const auto& structure : items) target.push_back(Structure::copy(structure, map, context));
        }
    }
    if (depth != 0)
        for (const auto& reference : references)
            if (reference) reference->get_structures_by_layer(depth - 1, skip, walk, context, error, out);
}

// Labels follow the same rules as structures: copies with a map per visit, a skipped name that
// hides only its own labels, and a depth counted down per level.
void Component::get_labels(const Layer& layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                           ErrorHandler& error, std::vector<std::shared_ptr<Label>>& out) const {
    PathEntry entry(walk, *this);
    if (!skip.count(name))
        if (auto it = labels.find(layer); it != labels.end()) {
            DeepCopyMap map;
            for (const auto& label : it->second) out.push_back(label->copy(map));
        }
    if (depth != 0)
        for (const auto& reference : references)
            if (reference) reference->get_labels(layer, depth - 1, skip, walk, error, out);
}

// Gathers every layer in one walk, which spares the caller a walk of the hierarchy for each layer.
void Component::get_labels_by_layer(int32_t depth, const NameSet& skip, HierarchyWalk& walk, ErrorHandler& error,
                                    LabelMap& out) const {
    PathEntry entry(walk, *this);
    if (!skip.count(name)) {
        DeepCopyMap map;
        for (const auto& [layer, items] : labels) {
            auto& target = out[layer];
            for (const auto& label : items) target.push_back(label->copy(map));
        }
    }
    if (depth != 0)
        for (const auto& reference : references)
            if (reference) reference->get_labels_by_layer(depth - 1, skip, walk, error, out);
}

void Reference::get_polygons(const Layer* layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                             const GeometryContext& context, ErrorHandler& error, std::vector<Polygon>& out) const {
    if (!component || repetition.count() == 0) return;
    // The component is walked once into a local list, in its own coordinates, and that list is
    // then placed for each element. Five polygons in an array of 200 elements give 1000, but the
    // hierarchy below is visited a single time.
    std::vector<Polygon> items;
    component->get_polygons(layer, depth, skip, walk, context, error, items);
    const std::vector<IntPoint> offsets = repetition.offsets();
    reserve_more(out, checked_product(items.size(), offsets.size()));
    for (Polygon& item : items)
        for (std::size_t e = 0; e < offsets.size(); e++) {
            // Polygons are held by value here. The last element takes over the gathered one and
            // the earlier elements copy it, so it must not be moved out before then.
            Polygon placed = e + 1 == offsets.size() ? std::move(item) : item;
            placed.transform(element_origin(*this, offsets[e]), rotation, scaling, x_reflection, context, error);
            out.push_back(std::move(placed));
        }
}

// The depth is passed on unchanged, since the component that holds this reference has already
// taken one off.
void Reference::get_structures(const Layer& layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                               const GeometryContext& context, ErrorHandler& error,
                               std::vector<std::shared_ptr<Structure>>& out) const {
    if (!component || repetition.count() == 0) return;
    std::vector<std::shared_ptr<Structure>> items;
    component->get_structures(layer, depth, skip, walk, context, error, items);
    place_structures(*this, items, repetition.offsets(), out, context, error);
}

void Reference::get_structures_by_layer(int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                                        const GeometryContext& context, ErrorHandler& error, StructureMap& out) const {
    if (!component || repetition.count() == 0) return;
    StructureMap items;
    component->get_structures_by_layer(depth, skip, walk, context, error, items);
    // Taken once for all layers, as the offsets depend on the repetition and not on what is
    // placed.
    const std::vector<IntPoint> offsets = repetition.offsets();
    for (auto& [layer, list] : items) place_structures(*this, list, offsets, out[layer], context, error);
}

void Reference::get_labels(const Layer& layer, int32_t depth, const NameSet& skip, HierarchyWalk& walk,
                           ErrorHandler& error, std::vector<std::shared_ptr<Label>>& out) const {
    if (!component || repetition.count() == 0) return;
    std::vector<std::shared_ptr<Label>> items;
    component->get_labels(layer, depth, skip, walk, error, items);
    // Labels are placed by the same helper as structures, so their order is the same: all elements
    // of the first label, then all of the second.
    place_labels(*this, items, repetition.offsets(), out, error);
}

void Reference::get_labels_by_layer(int32_t depth, const NameSet& skip, HierarchyWalk& walk, ErrorHandler& error,
                                    LabelMap& out) const {
    if (!component || repetition.count() == 0) return;
    LabelMap items;
    component->get_labels_by_layer(depth, skip, walk, error, items);
    const std::vector<IntPoint> offsets = repetition.offsets();
    // Each layer is appended to the list already gathered for it, so contents of several
    // references add up in reference order.
    for (auto& [layer, list] : items) place_labels(*this, list, offsets, out[layer], error);
}

// ---- layers ----

LayerSet Component::layers(bool include_structures, bool include_labels) const {
    // Collects the layers of the whole hierarchy. The set absorbs those found in several
    // components, and also the case of a cycle, where this component is among its own
    // dependencies.
    LayerSet result;
    auto add = [&](const Component& component) {
        if (include_structures)
            for (const auto& [layer, items] : component.structures) result.insert(layer);
        if (include_labels)
            for (const auto& [layer, items] : component.labels) result.insert(layer);
    };
    for (const auto& [key, component] : dependencies()) add(*component);
    add(*this);
    return result;
}

// Dependencies are changed in place, not copied, so any other component that refers to them sees
// the new layers as well.
void Component::remap_layers(const LayerMap& layer_map, bool include_dependencies) {
    for_each_once<StructureMap>(*this, include_dependencies, [&](Component& c) { remap(c.structures, layer_map); });
}

void Component::remap_label_layers(const LayerMap& layer_map, bool include_dependencies) {
    for_each_once<LabelMap>(*this, include_dependencies, [&](Component& c) { remap(c.labels, layer_map); });
}

// Also works on shared dependencies directly; what is filtered out is gone for their other users
// too.
void Component::filter_layers(const LayerSet& layer_set, bool keep, bool include_dependencies) {
    for_each_once<StructureMap>(*this, include_dependencies,
                                [&](Component& c) { filter(c.structures, layer_set, keep); });
}

void Component::filter_label_layers(const LayerSet& layer_set, bool keep, bool include_dependencies) {
    for_each_once<LabelMap>(*this, include_dependencies, [&](Component& c) { filter(c.labels, layer_set, keep); });
}

void Component::flatten(const GeometryContext& context, ErrorHandler& error) {
    // Everything is gathered before anything changes: a failing walk (a cycle, memory) leaves the component
    // as it was.
    HierarchyWalk walk;
    // Puts this component on the path before its references are followed, so a reference leading
    // back to it is found as a cycle.
    PathEntry entry(walk, *this);
    const NameSet skip;
    StructureMap new_structures;
    LabelMap new_labels;
    for (const auto& reference : references)
        if (reference) {
            reference->get_structures_by_layer(-1, skip, walk, context, error, new_structures);
            reference->get_labels_by_layer(-1, skip, walk, error, new_labels);
        }
    // The gathered structures go after the component's own, whose order and place stay unchanged.
    for (auto& [layer, items] : new_structures) {
        auto& target = structures[layer];
        target.insert(target.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    for (auto& [layer, items] : new_labels) {
        auto& target = labels[layer];
        target.insert(target.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    // Connections and nets are cleared along with the references whose ends they name, as no
    // placed reference is left to link.
    references.clear();
    virtual_connections.clear();
    virtual_nets.clear();
}

// ---- clipping ----

void Component::set_bounds(const IntBox& box, const GeometryContext& context, ErrorHandler& error) {
    HierarchyWalk walk;
    PathEntry entry(walk, *this);
    const NameSet skip;
    // References: kept whole inside, flattened (single) or expanded into elements (arrays) across the edge,
    // dropped outside. The list grows while it is visited: expanded elements are visited in turn.
    std::vector<std::shared_ptr<Reference>> visit = references;
    std::vector<std::shared_ptr<Reference>> kept;
    ReferenceSet removed;
    StructureMap flattened;
    // Counts by index because the list grows inside the loop, which would invalidate iterators.
    for (std::size_t i = 0; i < visit.size(); i++) {
        // The pointer is copied because adding to the list may move its storage while this
        // reference is still in use.
        const std::shared_ptr<Reference> reference = visit[i];
        if (!reference) continue;
        // The walk remembers bounds by address. That holds only because the list keeps every
        // visited reference alive until the end; if an expanded element were freed, a new one at
        // the same address would get its bounds.
        const IntBox rb = reference->bounds(true, nullptr, walk, context, error);
        const IntBox placed = rb.is_empty() ? IntBox{} : rb;
        if (inside(placed, box)) {
            kept.push_back(reference);
            continue;
        }
        removed.insert(reference.get());
        if (!overlaps(placed, box)) continue;
        // A single reference across the edge is taken apart to its full depth. Its structures join
        // the component's own further down and are cut there together with them.
        if (reference->repetition.count() < 2) {
            reference->get_structures_by_layer(-1, skip, walk, context, error, flattened);
        } else {
            const uint64_t count = reference->repetition.count();
            reserve_more(visit, count);
            // Each element becomes a reference of its own and is judged in a later round. Of three
            // elements in a row across the right edge, the first may be kept whole, the second
            // flattened and the third dropped.
            for (Reference& element : reference->get_repetition())
                visit.push_back(std::make_shared<Reference>(std::move(element)));
        }
    }
    // Only references of the component's own list leave links behind.
    ReferenceSet removed_own;
    for (const auto& reference : references)
        if (reference && removed.count(reference.get())) removed_own.insert(reference.get());
    references = std::move(kept);
    remove_reference_links(removed_own);
    // Must come before the structure pass below, since the gathered pieces still reach beyond the
    // box.
    for (auto& [layer, items] : flattened) {
        auto& target = structures[layer];
        target.insert(target.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }

    // Structures: kept inside, cut across the edge, dropped outside.
    const Polygon clip = Rectangle(box, 0.0).to_polygon(context, error);
    // The new list is built beside the old one, and a layer left with nothing is erased, so no
    // empty layers remain.
    for (auto it = structures.begin(); it != structures.end();) {
        std::vector<std::shared_ptr<Structure>> result;
        for (auto& structure : it->second) {
            const IntBox sb = structure->bounds(context, error);
            if (inside(sb, box)) {
                result.push_back(structure);
            } else if (overlaps(sb, box)) {
                // An unrotated rectangle can be cut by comparing its sides, which avoids the
                // polygon operation and keeps it a rectangle. One from 0 to 10 in x, cut by a box
                // from 5 to 20, becomes 5 to 10.
                const auto* rectangle = dynamic_cast<const Rectangle*>(structure.get());
                if (rectangle && rectangle->rotation == 0.0) {
                    const IntBox cut{{std::max(sb.min.x, box.min.x), std::max(sb.min.y, box.min.y)},
                                     {std::min(sb.max.x, box.max.x), std::min(sb.max.y, box.max.y)}};
                    // A new object is made instead of shrinking the old one, which something else
                    // may hold as well.
                    result.push_back(std::make_shared<Rectangle>(cut, 0.0));
                } else {
                    // Any other shape is intersected as a polygon. The result may be several
                    // pieces, as when the box cuts through the arms of a U, and each becomes a
                    // structure of its own.
                    for (Polygon& piece : polygon_pair_boolean(structure->to_polygon(context, error), clip,
                                                               BooleanOperation::Intersection, context, error))
                        result.push_back(std::make_shared<Polygon>(std::move(piece)));
                }
            }
        }
        if (result.empty()) {
            it = structures.erase(it);
        } else {
            it->second = std::move(result);
            ++it;
        }
    }
    for (auto it = labels.begin(); it != labels.end();) {
        auto& items = it->second;
        // A label is judged by its origin alone, as a box of no size; one right on the edge stays.
        std::erase_if(items, [&](const std::shared_ptr<Label>& label) {
            return !inside({label->origin, label->origin}, box);
        });
        it = items.empty() ? labels.erase(it) : std::next(it);
    }
    // The whole mouth must fit. A port of width 500 with direction 0 whose centre lies 100 below
    // the top edge reaches 150 beyond it and is removed, although its centre is inside.
    std::erase_if(ports, [&](const auto& item) {
        IntPoint a, b;
        mouth_ends(*item.second, a, b);
        IntBox mouth = IntBox::empty();
        mouth.add(a);
        mouth.add(b);
        return !inside(mouth, box);
    });
    // Terminals are not cut: one whose structure reaches over the edge goes as a whole, and so
    // does one without a structure.
    std::erase_if(terminals, [&](const auto& item) {
        return !item.second->structure || !inside(item.second->structure->bounds(context, error), box);
    });
}

// ---- slicing ----

std::vector<SlicePiece> Component::slice_profile(int axis, const IntPoint& center, int64_t length, int32_t depth,
                                                 const GeometryContext& context, ErrorHandler& error) const {
    // Axis 0 cuts along the line x = center.x and measures in y, and axis 1 does the reverse. Any
    // other axis gives an empty profile.
    std::vector<SlicePiece> pieces;
    if (axis != 0 && axis != 1) return pieces;
    const int64_t p = axis == 0 ? center.x : center.y;
    const int64_t m = axis == 0 ? center.y : center.x;
    // Half the length is rounded down, so an odd length of 7 gives a window reaching 3 to each
    // side.
    const int64_t h = length / 2;
    // The wider type is needed because a centre near the end of the 64-bit range would overflow
    // when half the length is added or subtracted.
    const __int128 low = __int128(m) - h, high = __int128(m) + h;
    HierarchyWalk walk;
    StructureMap gathered;
    // The hierarchy is flattened to the given depth first, so all pieces are already in this
    // component's coordinates; a negative depth takes everything.
    get_structures_by_layer(depth, NameSet{}, walk, context, error, gathered);
    for (const auto& [layer, items] : gathered)
        for (const auto& structure : items)
            for (const auto& [lo, hi] : structure->slice(axis == 0 ? Axis::X : Axis::Y, p, context, error)) {
                if (lo > high || hi < low) continue;
                const __int128 a = std::max<__int128>(lo, low), b = std::min<__int128>(hi, high);
                // Each piece holds its size and the position of its middle relative to the centre.
                // With the centre at 100 and a length of 50 the window is 75 to 125; an interval
                // from 110 to 200 is cut to 110 to 125, giving size 15 and middle 117 - 100 = 17
                // after integer division.
                pieces.push_back({int64_t(b - a), int64_t((a + b) / 2 - m), layer});
            }
    return pieces;
}

}  // namespace lumo
