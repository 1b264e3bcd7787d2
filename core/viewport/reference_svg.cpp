/*
 * Draws references and hands out the ids of the component groups they use. With depth left, a
 * reference becomes one use element per repetition offset, and the component's key is registered
 * in the symbol map with the depth reduced by one. At depth 0 it becomes a box per element
 * instead, with the component's name if the settings ask for it. The map's list of keys records
 * the order of registration, from which the document code later draws the groups, so a key must
 * enter both the map and the list.
 */
#include "viewport/reference_svg.h"

#include <cmath>

#include "design/component.h"
#include "design/element_origin.h"
#include "design/reference.h"
#include "viewport/svg_bounds.h"
#include "viewport/svg_text.h"

namespace lumo {

// An existing key keeps its first text and its place in the list, so ids already written stay
// valid.
const std::string& SvgSymbolMap::add(const Component* component, int64_t depth, const std::string& text) {
    auto [it, inserted] = ids.try_emplace({component, depth}, text);
    if (inserted) order.push_back(it->first);
    return it->second;
}

// Generated ids count the entries of the map, including those made by add: after two added keys
// the next one is C2.
const std::string& SvgSymbolMap::id(const Component* component, int64_t depth) {
    auto [it, inserted] = ids.try_emplace({component, depth});
    if (inserted) {
        it->second = 'C';
        it->second += std::to_string(ids.size() - 1);
        order.push_back(it->first);
    }
    return it->second;
}

void append_reference_svg(std::string& out, const Reference& reference, SvgSymbolMap& symbols, int64_t depth,
                          const ConfigSettings& settings, const GeometryContext& context, ErrorHandler& error) {
    // The component is checked first, as both branches below depend on it.
    if (!reference.component || reference.repetition.count() == 0) return;
    const Repetition& repetition = reference.repetition;
    if (depth != 0) {
        // Depth 1 registers the key with depth 0, so the references inside that group are drawn as
        // boxes. A negative depth stays -1 and never counts down to 0.
        const std::string& id = symbols.id(reference.component.get(), depth < 0 ? -1 : depth - 1);
        // Everything after the translation is the same for every element.
        std::string tail = ")";
        if (reference.rotation != 0) {
            tail += " rotate(";
            append_fixed(tail, reference.rotation);
            tail += ')';
        }
        // Placed after the rotation, so the reflection is applied before it.
        if (reference.x_reflection) tail += " scale(1 -1)";
        if (reference.scaling != 1) {
            tail += " scale(";
            append_fixed(tail, reference.scaling);
            tail += ')';
        }
        tail += "\" href=\"#";
        // Ids taken from a component's pda_id are free text, hence the escaping, which
        // append_group applies to the group's id as well.
        append_escaped(tail, id);
        tail += "\" />";
        for (const IntPoint& offset : repetition.offsets()) {
            const IntPoint at = element_origin(reference, offset);
            out += "<use transform=\"translate(";
            append_user_point(out, at.x, at.y, ' ');
            out += tail;
        }
        return;
    }
    HierarchyWalk walk;
    const double scale = std::fabs(settings.svg_label_scaling);
    for (const Reference& element : reference.get_repetition()) {
        IntBox box = svg_bounds([&] { return element.bounds(true, nullptr, walk, context, error); }, error);
        // An empty box would give meaningless sizes, so it is replaced by a zero-size one at the
        // origin.
        if (box.is_empty()) box = IntBox{{0, 0}, {0, 0}};
        out += "<rect class=\"reference\" x=\"";
        append_user_units(out, box.min.x);
        out += "\" y=\"";
        append_user_units(out, box.min.y);
        out += "\" width=\"";
        append_user_units(out, box.max.x - box.min.x);
        out += "\" height=\"";
        append_user_units(out, box.max.y - box.min.y);
        out += "\" />";
        if (!settings.svg_reference_names) continue;
        if (scale != 1) {
            out += "<g transform=\"scale(";
            append_fixed(out, scale);
            out += ")\">";
        }
        out += "<text class=\"label\" text-anchor=\"middle\" dominant-baseline=\"central\" x=\"";
        // Integer division rounds the centre towards zero.
        append_user_units(out, (box.min.x + box.max.x) / 2);
        out += "\" y=\"";
        // The negated product, as a negative zero for a centre on the axis.
        append_fixed(out, -(((box.min.y + box.max.y) / 2) * 1e-5));
        out += "\">";
        append_escaped(out, reference.component->name);
        out += "</text>";
        if (scale != 1) out += "</g>";
    }
}

std::string reference_svg_fragment(const Reference& reference, SvgSymbolMap& symbols, int64_t depth,
                                   const ConfigSettings& settings, const GeometryContext& context,
                                   ErrorHandler& error) {
    std::string out;
    append_reference_svg(out, reference, symbols, depth, settings, context, error);
    return out;
}

}  // namespace lumo
