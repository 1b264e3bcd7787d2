// SVG fragments of terminals.

#include "base/box_math.h"
#include "base/config_settings.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "viewport/structure_svg.h"
#include "viewport/svg_document.h"

namespace lumo {

std::string Terminal::to_svg(bool fragment, const std::string& name, bool own, const ConfigSettings& settings,
                             ErrorHandler& error) const {
    // Without a structure the result is empty even when a whole document was asked for.
    if (!structure) return std::string();
    const GeometryContext context = settings.geometry();
    const IntBox bounds = structure->bounds(context, error);
    std::string body;
    // Own terminals and those of references have separate settings for showing names.
    if (!name.empty() && (own ? settings.svg_port_names : settings.svg_reference_port_names)) {
        const Label label(name, box_center(bounds), 0.0, 1.0, Anchor::O, false);
        body += label.to_svg(routing_layer, settings.svg_label_scaling);
    }
    // The outline follows the label in the text, so SVG paints it over the name. Terminals that
    // are not own get the dashed class as well.
    append_svg_element(body, *structure, own ? "terminal" : "terminal dashed", context, error);
    if (fragment) return body;
    return make_svg_document(body, bounds);
}

}  // namespace lumo
