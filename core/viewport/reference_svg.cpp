#include "viewport/reference_svg.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include "base/text_encoding.h"
#include "design/component.h"
#include "design/reference.h"

namespace lumo {

const std::string& SvgSymbols::id(const Component* component, int64_t depth) {
    auto [it, inserted] = ids.try_emplace({component, depth});
    if (inserted) {
        std::string text = std::to_string(ids.size() - 1);
        text.insert(text.begin(), 'C');
        it->second.swap(text);
    }
    return it->second;
}

std::string reference_svg_fragment(const Reference& reference, SvgSymbols& symbols, int64_t depth,
                                   const ConfigSettings& settings, const GeometryContext& context,
                                   ErrorHandler& error) {
    if (!reference.component || reference.repetition.count() == 0) return {};
    std::ostringstream out;
    out << std::fixed << std::setprecision(6);
    if (depth != 0) {
        const std::string& id = symbols.id(reference.component.get(), depth < 0 ? -1 : depth - 1);
        std::ostringstream suffix;
        suffix << std::fixed << std::setprecision(6);
        if (reference.rotation != 0) suffix << " rotate(" << reference.rotation << ")";
        if (reference.x_reflection) suffix << " scale(1 -1)";
        if (reference.scaling != 1) suffix << " scale(" << reference.scaling << ")";
        const std::string transform = suffix.str();
        for (const IntPoint& offset : reference.repetition.offsets()) {
            const IntPoint at{reference.origin.x + offset.x, reference.origin.y + offset.y};
            out << "<use transform=\"translate(" << from_database(at.x) << " " << from_database(at.y) << ")"
                << transform << "\" href=\"#";
            write_xml_escaped(id, out);
            out << "\" />";
        }
        return out.str();
    }
    HierarchyWalk walk;
    const double scale = std::fabs(settings.svg_label_scaling);
    for (const Reference& element : reference.get_repetition()) {
        IntBox box = element.bounds(true, nullptr, walk, context, error);
        if (box.is_empty()) box = IntBox{{0, 0}, {0, 0}};
        out << "<rect class=\"reference\" x=\"" << box.min.x * 1e-5 << "\" y=\"" << box.min.y * 1e-5
            << "\" width=\"" << (box.max.x - box.min.x) * 1e-5 << "\" height=\"" << (box.max.y - box.min.y) * 1e-5
            << "\" />";
        if (!settings.svg_reference_names) continue;
        if (scale != 1) out << "<g transform=\"scale(" << scale << ")\">";
        out << "<text class=\"label\" text-anchor=\"middle\" dominant-baseline=\"central\" x=\""
            << ((box.min.x + box.max.x) / 2) * 1e-5 << "\" y=\"" << -((box.min.y + box.max.y) / 2) * 1e-5 << "\">";
        write_xml_escaped(reference.component->name, out);
        out << "</text>";
        if (scale != 1) out << "</g>";
    }
    return out.str();
}

}  // namespace lumo
