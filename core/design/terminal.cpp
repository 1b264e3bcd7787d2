/*
 * Implements a terminal: a routing layer paired with a structure that may be absent. Key building,
 * copying, placing, comparing and printing each handle the missing structure and otherwise leave
 * the geometric work to it. Construction keeps the structure it is handed, whereas copying and
 * placing work on a copy or clone.
 */
#include "design/terminal.h"

#include <sstream>

#include "base/box_math.h"
#include "base/content_key.h"
#include "base/deep_copy.h"
#include "base/number_format.h"
#include "geometry/structure.h"

namespace lumo {

Terminal::Terminal(const Layer& terminal_routing_layer, std::shared_ptr<Structure> terminal_structure)
    : BaseType(TerminalType), structure(std::move(terminal_structure)), routing_layer(terminal_routing_layer) {}

Terminal::Terminal(Terminal&& other) noexcept
    : BaseType(TerminalType), structure(std::move(other.structure)), routing_layer(other.routing_layer) {
    // The base starts fresh and is then exchanged, so the moved-from terminal keeps a newly built
    // base and its layer, but no structure.
    BaseType::swap(other);
}

Terminal::~Terminal() = default;

bool Terminal::append_key(std::string& key, KeyMap& keyed) const {
    append_raw(key, static_cast<uint8_t>(type_id));
    append_raw(key, routing_layer.layer);
    append_raw(key, routing_layer.datatype);
    append_raw(key, static_cast<uint8_t>(structure ? 1 : 0));
    // When the structure fails, the bytes above are already in the key, so a false result means
    // the key is incomplete.
    return !structure || structure->append_key(key, keyed);
}

std::shared_ptr<Terminal> Terminal::copy(DeepCopyMap& map, const GeometryContext& context) const {
    // A terminal reached twice in one copy operation yields the same copy, which preserves
    // sharing.
    if (auto found = map.find<Terminal>(this)) return found;
    auto result =
        std::make_shared<Terminal>(routing_layer, structure ? Structure::copy(structure, map, context) : nullptr);
    map.record(this, result);
    result->copy_properties(*this);
    return result;
}

std::shared_ptr<Terminal> Terminal::transformed(const IntPoint& translation, double rotation, double magnification,
                                                bool x_reflection, const GeometryContext& context,
                                                ErrorHandler& error) const {
    std::shared_ptr<Structure> placed;
    if (structure) {
        // The structure may have other owners, so only the clone is moved; the terminal's
        // properties are not carried over.
        placed = structure->clone(context);
        placed->transform(translation, rotation, magnification, x_reflection, context, error);
    }
    return std::make_shared<Terminal>(routing_layer, std::move(placed));
}

bool Terminal::operator==(const Terminal& other) const {
    if (this == &other) return true;
    if (routing_layer != other.routing_layer) return false;
    if (!structure || !other.structure) return !structure && !other.structure;
    return structure == other.structure || *structure == *other.structure;
}

std::string Terminal::str(bool repr) const {
    std::ostringstream out;
    if (repr) {
        out << "Terminal(routing_layer=(" << routing_layer.layer << ", " << routing_layer.datatype
            << "), structure=" << (structure ? structure->str(true) : std::string("None")) << ')';
        return out.str();
    }
    if (!structure) return "Terminal with invalid structure:";
    // Failures stay local and end up in the returned text, as the caller passes no handler.
    ErrorHandler bounds_error;
    const IntBox box = structure->bounds(GeometryContext{}, bounds_error);
    if (!bounds_error.ok()) return "Terminal with invalid structure:" + bounds_error.message;
    out << "Terminal at ";
    const IntPoint center = box_center(box);
    write_vector2(out, {from_database(center.x), from_database(center.y)});
    return out.str();
}

}  // namespace lumo
