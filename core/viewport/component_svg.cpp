// SVG groups and documents of components, and documents of references.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <set>
#include <sstream>
#include <vector>

#include "base/config_settings.h"
#include "base/text_encoding.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "technology/technology.h"
#include "viewport/reference_svg.h"
#include "viewport/svg_document.h"

namespace lumo {

namespace {

using SymbolKey = std::pair<const Component*, int64_t>;

void append_number(std::string& out, double value) {
    char text[64];
    const int n = std::snprintf(text, sizeof(text), "%.6f", value);
    out.append(text, n > 0 ? std::min<std::size_t>(n, sizeof(text) - 1) : 0);
}

void append_escaped(std::string& out, const std::string& text) {
    std::ostringstream escaped;
    write_xml_escaped(text, escaped);
    out += escaped.str();
}

std::string layer_class(const Layer& layer) {
    return "layer_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
}

DoubleBox to_user(const IntBox& box) {
    return {{from_database(box.min.x), from_database(box.min.y)}, {from_database(box.max.x), from_database(box.max.y)}};
}

// Position and direction of one end of a virtual connection: the chosen element's planar port, else its 3D
// port; false when the end finds neither or the element is out of range.
bool connection_end(const ConnectionEnd& end, const GeometryContext& context, IntPoint& position, double& dx,
                    double& dy) {
    if (!end.reference) return false;
    const std::vector<Port> ports = end.reference->get_port(end.port_name, context);
    if (!ports.empty()) {
        if (end.repetition_index >= ports.size()) return false;
        const Port& port = ports[end.repetition_index];
        const double angle = port.input_direction / 180.0 * std::numbers::pi;
        position = port.center;
        dx = std::cos(angle);
        dy = std::sin(angle);
        return true;
    }
    const std::vector<Port3D> ports3d = end.reference->get_port3d(end.port_name);
    if (end.repetition_index >= ports3d.size()) return false;
    const Port3D& port = ports3d[end.repetition_index];
    position = {port.center.x, port.center.y};
    dx = port.input_vector.x;
    dy = port.input_vector.y;
    return true;
}

void append_connection_symbol(std::string& out, double x, double y) {
    out += "<g transform=\"translate(";
    append_number(out, x);
    out += ' ';
    append_number(out, y);
    out += ")\"><use href=\"#connection-symbol\" /></g>";
}

void append_virtual_connection(std::string& out, const VirtualConnection& connection, const GeometryContext& context) {
    IntPoint p0, p1;
    double dx0, dy0, dx1, dy1;
    if (!connection_end(connection.first, context, p0, dx0, dy0) ||
        !connection_end(connection.second, context, p1, dx1, dy1))
        return;
    const double x0 = from_database(p0.x), y0 = from_database(p0.y);
    const double x1 = from_database(p1.x), y1 = from_database(p1.y);
    append_connection_symbol(out, x0, y0);
    if (p0.x == p1.x && p0.y == p1.y) return;
    const double k = std::hypot(x1 - x0, y1 - y0) / 6.0;
    append_connection_symbol(out, x1, y1);
    out += "<path class=\"virtual-connection\" d=\"M ";
    const double points[8] = {x0, y0, x0 - k * dx0, y0 - k * dy0, x1 - k * dx1, y1 - k * dy1, x1, y1};
    for (int i = 0; i < 4; i++) {
        if (i == 1) out += " C ";
        else if (i > 1) out += ' ';
        append_number(out, points[2 * i]);
        out += ',';
        append_number(out, points[2 * i + 1]);
    }
    out += "\" />";
}

// Appends the component's group.
void append_group(const Component& component, std::string& out, SvgSymbols& symbols, bool partial, bool top_level,
                  bool show_labels, int64_t depth, const ConfigSettings& settings, ErrorHandler& error) {
    const GeometryContext context = settings.geometry();
    const SymbolKey key{&component, depth < 0 ? -1 : depth};
    const std::string id = partial ? symbols.ids.try_emplace(key, component.pda_id).first->second
                                   : symbols.id(key.first, key.second);
    if (partial)
        for (const auto& reference : component.references)
            if (reference->component && !reference->component->pda_id.empty())
                symbols.ids.try_emplace({reference->component.get(), -1}, reference->component->pda_id);

    out += "<g id=\"";
    append_escaped(out, id);
    if (!component.name.empty()) {
        out += "\" data-name=\"";
        append_escaped(out, component.name);
    }
    out += "\">";
    for (const auto& reference : component.references)
        out += reference->to_svg(symbols, true, depth, settings, error);
    for (const auto& [layer, items] : component.structures) {
        const std::string class_name = layer_class(layer);
        for (const auto& structure : items) out += structure->to_svg(class_name, true, context, error);
    }
    for (const auto& [name, port] : component.ports) out += port->to_svg(name, top_level, settings);
    for (const auto& [name, port] : component.ports3d) out += port->to_svg(name, top_level, settings);
    for (const auto& [name, terminal] : component.terminals)
        out += terminal->to_svg(true, name, top_level, settings, error);
    if (show_labels && (partial || settings.svg_labels))
        for (const auto& [layer, items] : component.labels)
            for (const auto& label : items) out += label->to_svg(layer, settings.svg_label_scaling);
    if (partial || settings.svg_virtual_connections)
        for (const VirtualConnection& connection : component.virtual_connections)
            append_virtual_connection(out, connection, context);
    out += "</g>";
}

// Appends the groups of every symbol entry not in `emitted` (drawing them may add entries), in id order.
void append_definitions(SvgSymbols& symbols, std::set<SymbolKey>& emitted, std::string& defs, bool light_page,
                        const ConfigSettings& settings, ErrorHandler& error) {
    std::vector<std::pair<std::string, SymbolKey>> pending;
    while (emitted.size() < symbols.ids.size()) {
        pending.clear();
        for (const auto& [key, id] : symbols.ids)
            if (!emitted.count(key)) pending.emplace_back(id, key);
        std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
            return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
        });
        for (const auto& [id, key] : pending) {
            emitted.insert(key);
            std::string group;
            key.first->to_svg(group, symbols, false, true, false, settings.svg_reference_labels, key.second,
                              light_page, settings, error);
            defs += group;
        }
    }
}

}  // namespace

std::string& Component::to_svg(std::string& out, SvgSymbols& symbols, bool partial, bool body_only, bool top_level,
                               bool show_labels, int64_t depth, bool light_page, const ConfigSettings& settings,
                               ErrorHandler& error) const {
    out.clear();
    if (partial) {
        if (pda_id.empty()) {
            error.set_error("Missing PDA id for partial SVG in " + name);
            return out;
        }
        depth = -1;
    }
    std::string body;
    append_group(*this, body_only ? out : body, symbols, partial, top_level, show_labels, depth, settings, error);
    if (body_only) return out;

    const DoubleBox bounds = to_user(bounding_box(top_level, true, nullptr, settings.geometry(), error));
    std::string style, defs;
    if (technology) {
        style = technology->svg_styles(light_page);
        defs = technology->svg_patterns(bounds, 2.0, light_page);
    }
    if (!partial) {
        std::set<SymbolKey> emitted{{this, depth < 0 ? -1 : depth}};
        append_definitions(symbols, emitted, defs, light_page, settings, error);
    }
    out = make_svg_document(body, bounds, 2.0, style, defs);
    return out;
}

std::string Reference::to_svg(SvgSymbols& symbols, bool fragment, int64_t depth, const ConfigSettings& settings,
                              ErrorHandler& error) const {
    const GeometryContext context = settings.geometry();
    std::string body = reference_svg_fragment(*this, symbols, depth, settings, context, error);
    if (fragment || body.empty()) return body;

    std::string style, defs;
    HierarchyWalk walk;
    IntBox box = bounds(true, nullptr, walk, context, error);
    if (box.is_empty()) box = IntBox{};
    const DoubleBox user = to_user(box);
    if (component->technology) {
        style = component->technology->svg_styles(false);
        defs = component->technology->svg_patterns(user, 1.0, false);
    }
    std::set<SymbolKey> emitted;
    append_definitions(symbols, emitted, defs, false, settings, error);
    return make_svg_document(body, user, 1.0, style, defs);
}

}  // namespace lumo
