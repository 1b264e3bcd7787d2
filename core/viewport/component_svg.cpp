// SVG groups and documents of components, and documents of references.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_map>
#include <vector>

#include "base/config_settings.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/exact.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "technology/technology.h"
#include "viewport/reference_svg.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_bounds.h"
#include "viewport/svg_document.h"
#include "viewport/svg_text.h"

namespace lumo {

namespace {

using SymbolKey = SvgSymbolMap::Key;

// Settings and shared state of one drawing.
struct Drawing {
    // References to the caller's objects, so a Drawing must not outlive the call that builds it.
    // The map grows while groups are written, which is how append_definitions learns what is left
    // to draw.
    SvgSymbolMap& symbols;
    const ConfigSettings& settings;
    GeometryContext context;
    ErrorHandler& error;
};

// Layer 3 with datatype 1 gives layer_3_1.
void append_layer_class(std::string& out, const Layer& layer) {
    out += "layer_";
    out += std::to_string(layer.layer);
    out += '_';
    out += std::to_string(layer.datatype);
}

// Position and direction of one end of a virtual connection: the chosen element's planar port, else its 3D
// port; false when the end finds neither or the element is out of range.
bool connection_end(const ConnectionEnd& end, const GeometryContext& context, IntPoint& position, double& dx,
                    double& dy) {
    if (!end.reference) return false;
    const std::vector<Port> ports = end.reference->get_port(end.port_name, context);
    if (!ports.empty()) {
        // A planar port list that is too short ends the search; the 3D ports are tried only when
        // there is no planar port at all.
        if (end.repetition_index >= ports.size()) return false;
        const Port& port = ports[end.repetition_index];
        // Degrees become a unit vector: 90 gives (0, 1) up to rounding.
        const double angle = port.input_direction / 180.0 * std::numbers::pi;
        position = port.center;
        dx = std::cos(angle);
        dy = std::sin(angle);
        return true;
    }
    const std::vector<Port3D> ports3d = end.reference->get_port3d(end.port_name);
    if (end.repetition_index >= ports3d.size()) return false;
    const Port3D& port = ports3d[end.repetition_index];
    // The drawing is planar, so z is dropped from both the position and the direction. The
    // direction is not normalised again.
    position = {port.center.x, port.center.y};
    dx = port.input_vector.x;
    dy = port.input_vector.y;
    return true;
}

void append_connection_symbol(std::string& out, const IntPoint& at) {
    out += "<g transform=\"translate(";
    append_user_point(out, at.x, at.y, ' ');
    out += ")\"><use href=\"#connection-symbol\" /></g>";
}

void append_virtual_connection(std::string& out, const VirtualConnection& connection, const GeometryContext& context) {
    IntPoint p0, p1;
    double dx0, dy0, dx1, dy1;
    // Both ends are resolved before anything is written, so a connection with one unresolved end
    // leaves no stray symbol.
    if (!connection_end(connection.first, context, p0, dx0, dy0) ||
        !connection_end(connection.second, context, p1, dx1, dy1))
        return;
    append_connection_symbol(out, p0);
    // Ends at the same point share one symbol, and there is no curve to draw.
    if (p0.x == p1.x && p0.y == p1.y) return;
    const double x0 = from_database(p0.x), y0 = from_database(p0.y);
    const double x1 = from_database(p1.x), y1 = from_database(p1.y);
    // The control points of the cubic curve lie a sixth of the end distance away from each end,
    // against its input direction. Ends at (0, 0) and (6, 0) with directions (-1, 0) and (1, 0)
    // give k = 1 and the control points (1, 0) and (5, 0).
    const double k = std::hypot(x1 - x0, y1 - y0) / 6.0;
    append_connection_symbol(out, p1);
    out += "<path class=\"virtual-connection\" d=\"M ";
    const double points[8] = {x0, y0, x0 - k * dx0, y0 - k * dy0, x1 - k * dx1, y1 - k * dy1, x1, y1};
    // Point 0 follows the M already written; C introduces the two control points and the end
    // point.
    for (int i = 0; i < 4; i++) {
        if (i == 1) out += " C ";
        else if (i > 1) out += ' ';
        append_fixed(out, points[2 * i]);
        out += ',';
        append_fixed(out, points[2 * i + 1]);
    }
    out += "\" />";
}

// Orders by x, then y. It is a strict ordering, as std::sort and the comparison of whole groups
// require.
bool point_less(const IntPoint& a, const IntPoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }

// Widening before the subtraction keeps the coordinate difference exact. The square is enough for
// comparing lengths, so no rounded root can disturb ties.
Int128 squared_distance(const IntPoint& a, const IntPoint& b) {
    const Int128 dx = Int128(a.x) - b.x, dy = Int128(a.y) - b.y;
    return dx * dx + dy * dy;
}

// One virtual net: a connection symbol per member that has a terminal, then the dashed spanning tree that
// joins the groups of members (one group per extracted node; a member without a node alone), grown from
// the group with the smallest point by always reaching the nearest group next.
void append_virtual_net(std::string& out, const Component& component, const std::vector<VirtualNetMember>& net,
                        const SvgNetNodes& nodes, const GeometryContext& context) {
    std::vector<std::vector<IntPoint>> groups;
    // Maps an extracted node to its index in groups, so later members on the same node join the
    // group opened by the first.
    std::unordered_map<uint64_t, std::size_t> group_of_node;
    for (const VirtualNetMember& member : net) {
        const std::shared_ptr<const Terminal> terminal = resolve_net_member(component, member, context);
        // A member without a resolved terminal gets no symbol and takes no part in the tree.
        if (!terminal || !terminal->structure) continue;
        // Drawing only places a symbol: a box that cannot be computed leaves it where the empty box puts it.
        ErrorHandler quiet;
        const IntBox box = terminal->structure->bounds(context, quiet);
        // Centre rounded towards zero; the sums are taken in 128 bits.
        const IntPoint point{int64_t((Int128(box.min.x) + box.max.x) / 2),
                             int64_t((Int128(box.min.y) + box.max.y) / 2)};
        append_connection_symbol(out, point);
        auto node = nodes.find({member.reference.get(), member.repetition_index, member.terminal_name,
                                member.port_name});
        std::size_t group = groups.size();
        // An unseen node is given the next free index, a known one returns its earlier index.
        // Members on node 7, on no node and on node 7 again end up in groups 0, 1 and 0.
        if (node != nodes.end()) group = group_of_node.try_emplace(node->second, groups.size()).first->second;
        // An index equal to the size means a new group, which must exist before the point is
        // stored.
        if (group == groups.size()) groups.emplace_back();
        groups[group].push_back(point);
    }
    // Fewer than two groups need no joining. Leaving here also ensures that the path closed at the
    // end has been opened, since two groups give at least one step.
    if (groups.size() < 2) return;
    // Points are sorted first because the group order below compares them from the smallest on.
    // Together the two sorts make the start and the choice between equal distances independent of
    // the order in which the net lists its members.
    for (auto& points : groups) std::sort(points.begin(), points.end(), point_less);
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), point_less);
    });

    // Prim's algorithm over the groups. best[g]: the smallest distance found from a reached group to g and
    // the pair that first gave it (reached point, point of g).
    struct Candidate {
        Int128 distance = INT128_MAX_VALUE;
        IntPoint from, to;
    };
    const std::size_t count = groups.size();
    std::vector<Candidate> best(count);
    std::vector<bool> reached(count, false);
    // Only distances from the group reached last are measured in a step; those from earlier groups
    // are already held in best.
    std::size_t newest = 0;
    reached[0] = true;
    bool first = true;
    for (std::size_t step = 1; step < count; step++) {
        for (std::size_t g = 0; g < count; g++) {
            if (reached[g]) continue;
            Candidate& candidate = best[g];
            for (const IntPoint& p : groups[newest])
                for (const IntPoint& q : groups[g]) {
                    const Int128 distance = squared_distance(p, q);
                    // The strict comparison keeps the earlier pair when distances are equal.
                    if (distance < candidate.distance) candidate = {distance, p, q};
                }
        }
        // The value count stands for "none chosen yet". At the start of a step exactly step groups
        // are reached, fewer than count, so an unreached one is found and next is a valid index
        // afterwards.
        std::size_t next = count;
        for (std::size_t g = 0; g < count; g++)
            if (!reached[g] && (next == count || best[g].distance < best[next].distance)) next = g;
        reached[next] = true;
        newest = next;
        // All edges share one path element, each as its own subpath. Single-point groups at x = 0,
        // 4 and 10 on one line give the edges 0 to 4 and 4 to 10: the second step finds 10 nearer
        // to 4 than to 0.
        out += first ? "<path class=\"virtual-connection dashed\" d=\"M " : " M ";
        first = false;
        append_user_point(out, best[next].from.x, best[next].from.y, ',');
        out += " L ";
        append_user_point(out, best[next].to.x, best[next].to.y, ',');
    }
    out += "\" />";
}

// Appends the component's group (its id registered under the key (component, depth)).
void append_group(const Component& component, std::string& out, Drawing& drawing, bool partial, bool top_level,
                  bool show_labels, int64_t depth) {
    SvgSymbolMap& symbols = drawing.symbols;
    const ConfigSettings& settings = drawing.settings;
    const GeometryContext& context = drawing.context;
    ErrorHandler& error = drawing.error;
    // Negative depths all mean no limit, so they share the key -1; otherwise one component could
    // be registered, and drawn, once per negative value.
    const int64_t key_depth = depth < 0 ? -1 : depth;
    // The map's nodes stay in place when more keys are added.
    const std::string& group_id =
        partial ? symbols.add(&component, key_depth, component.pda_id) : symbols.id(&component, key_depth);
    // The ids of referenced components must be registered before the references are drawn.
    // append_reference_svg asks the map for an id and would otherwise be handed a generated one,
    // which a later add does not replace. Components with an empty pda_id do get a generated id.
    if (partial)
        for (const auto& reference : component.references)
            if (reference && reference->component && !reference->component->pda_id.empty())
                symbols.add(reference->component.get(), -1, reference->component->pda_id);

    out += "<g id=\"";
    append_escaped(out, group_id);
    if (!component.name.empty()) {
        out += "\" data-name=\"";
        append_escaped(out, component.name);
    }
    out += "\">";
    // SVG paints in document order, so references lie beneath the component's own structures, and
    // ports, labels and connections come on top.
    for (const auto& reference : component.references)
        if (reference) append_reference_svg(out, *reference, symbols, depth, settings, context, error);
    std::string class_name;
    for (const auto& [layer, items] : component.structures) {
        // The string is reused and rebuilt once per layer, so it has to be cleared first.
        class_name.clear();
        append_layer_class(class_name, layer);
        for (const auto& structure : items)
            if (structure) append_svg_element(out, *structure, class_name, context, error);
    }
    for (const auto& [name, port] : component.ports)
        if (port) out += port->to_svg(name, top_level, settings);
    for (const auto& [name, port] : component.ports3d)
        if (port) out += port->to_svg(name, top_level, settings);
    for (const auto& [name, terminal] : component.terminals)
        if (terminal) out += terminal->to_svg(true, name, top_level, settings, error);
    // A partial drawing ignores the svg_labels setting, but show_labels can still turn the labels
    // off.
    if (show_labels && (partial || settings.svg_labels))
        for (const auto& [layer, items] : component.labels)
            for (const auto& label : items)
                if (label) out += label->to_svg(layer, settings.svg_label_scaling);
    // As with labels, a partial drawing includes the connections whatever the setting says.
    if (partial || settings.svg_virtual_connections) {
        for (const VirtualConnection& connection : component.virtual_connections)
            append_virtual_connection(out, connection, context);
        if (!component.virtual_nets.empty()) {
            // The node lookup is optional. Without it the map is empty, so each member that has a
            // terminal forms a group of its own. It is fetched once for all nets of the component.
            const SvgNetNodes nodes = symbols.net_member_nodes ? symbols.net_member_nodes(component) : SvgNetNodes();
            for (const auto& net : component.virtual_nets) append_virtual_net(out, component, net, nodes, context);
        }
    }
    out += "</g>";
}

// Appends the group of every registered key after `first` other than `own`, in the order of registration;
// drawing them may register more, which are appended in turn. Each key is drawn once, so the loop ends
// also for reference cycles.
void append_definitions(Drawing& drawing, std::string& defs, std::size_t first, const SymbolKey* own) {
    const SvgSymbolMap& symbols = drawing.symbols;
    // The size is read again on each pass because append_group may register further keys; an index
    // stays usable while the list grows.
    for (std::size_t i = first; i < symbols.order.size(); i++) {
        // Copied, since the list may grow while this key's group is drawn.
        const SymbolKey key = symbols.order[i];
        if (own && key == *own) continue;
        // The registered depth is passed on, so append_group arrives at the same key and writes
        // the id that the use elements already refer to.
        append_group(*key.first, defs, drawing, false, false, drawing.settings.svg_reference_labels, key.second);
    }
}

}  // namespace

// Draws the component's group, then wraps it in a document unless body_only is set. The result is
// built in the caller's string, which is also returned. The symbol map is shared with the caller:
// keys already in it keep their ids, and new ones are added while drawing.
std::string& Component::to_svg(std::string& out, SvgSymbolMap& symbols, bool partial, bool body_only, bool top_level,
                               bool show_labels, int64_t depth, bool light_page, const ConfigSettings& settings,
                               ErrorHandler& error) const {
    out.clear();
    if (partial) {
        // The PDA id becomes the group's id in a partial drawing, so without it the error is set
        // and the output stays empty.
        if (pda_id.empty()) {
            error.set_error("Missing PDA id for partial SVG in " + name);
            return out;
        }
        // References of a partial drawing are registered under depth -1, so the whole drawing must
        // use that depth.
        depth = -1;
    }
    Drawing drawing{symbols, settings, settings.geometry(), error};
    if (body_only) {
        // No definitions are written here; components used by the group are merely registered in
        // symbols, where the caller can find them.
        append_group(*this, out, drawing, partial, top_level, show_labels, depth);
        return out;
    }
    std::string body;
    // The body has to be drawn before the definitions, because drawing it registers the components
    // they must contain.
    append_group(*this, body, drawing, partial, top_level, show_labels, depth);

    IntBox box = svg_bounds([&] { return bounding_box(top_level, true, nullptr, drawing.context, error); }, error);
    if (box.is_empty()) box = IntBox{};
    const DoubleBox bounds = from_database(box);
    std::string style, defs;
    // A component without a technology gets a document with empty styles and no patterns.
    if (technology) {
        style = technology->svg_styles(light_page);
        defs = technology->svg_patterns(bounds, 2.0, light_page);
    }
    if (!partial) {
        // The body already holds this component's group. The key is normalised as in append_group,
        // or the comparison would miss it for a depth such as -2 and the same id would appear
        // twice.
        const SymbolKey own{this, depth < 0 ? -1 : depth};
        // Starting at 0 also draws keys that were in the map before this call.
        append_definitions(drawing, defs, 0, &own);
    }
    out = make_svg_document(body, bounds, 2.0, style, defs);
    return out;
}

std::string Reference::to_svg(SvgSymbolMap& symbols, bool fragment, int64_t depth, const ConfigSettings& settings,
                              ErrorHandler& error) const {
    Drawing drawing{symbols, settings, settings.geometry(), error};
    std::string body;
    append_reference_svg(body, *this, symbols, depth, settings, drawing.context, error);
    // A reference without a component yields an empty body, so this return also protects the uses
    // of component below.
    if (fragment || body.empty()) return body;

    HierarchyWalk walk;
    IntBox box = svg_bounds([&] { return bounds(true, nullptr, walk, drawing.context, error); }, error);
    if (box.is_empty()) box = IntBox{};
    const DoubleBox user = from_database(box);
    std::string style, defs;
    if (component->technology) {
        style = component->technology->svg_styles(false);
        defs = component->technology->svg_patterns(user, 1.0, false);
    }
    // The body consists of use elements or boxes rather than a component group, so no key is left
    // out.
    append_definitions(drawing, defs, 0, nullptr);
    return make_svg_document(body, user, 1.0, style, defs);
}

}  // namespace lumo
