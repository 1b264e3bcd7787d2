#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/units.h"
#include "technology/layer.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
class Structure;
struct ConfigSettings;

// An electrical connection point: a planar shape on which wires land and the layer routes reach it on.
// The structure is shared with whoever handed it in.
class Terminal : public BaseType {
public:
    std::shared_ptr<Structure> structure;
    Layer routing_layer;

    Terminal(const Layer& terminal_routing_layer, std::shared_ptr<Structure> terminal_structure);
    // Shares the structure; a fresh base part with a copy of the properties.
    Terminal(const Terminal& other) = default;
    Terminal(Terminal&& other) noexcept;
    ~Terminal() override;

    // Type id, routing layer, then the structure's own key behind a presence byte.
    bool append_key(std::string& key, KeyMap& keyed) const override;

    // The copy made for this terminal in the copy operation, or a new one with the structure copied
    // through the same map.
    std::shared_ptr<Terminal> copy(DeepCopyMap& map, const GeometryContext& context) const;
    // A new terminal on a placed clone of the structure.
    std::shared_ptr<Terminal> transformed(const IntPoint& translation, double rotation, double magnification,
                                          bool x_reflection, const GeometryContext& context,
                                          ErrorHandler& error) const;

    // Same object, or equal routing layers and structures (both absent or equal).
    bool operator==(const Terminal& other) const;
    bool operator!=(const Terminal& other) const { return !(*this == other); }

    // The str form locates the structure by its bounds at the default grid and tolerance.
    std::string str(bool repr) const override;
    // The SVG fragment (or, with `fragment` clear, a whole document) of a terminal of the drawn
    // component (`own`) or of a referenced one, with its name label when the settings ask for it. The
    // geometry follows the settings' grid and tolerance.
    std::string to_svg(bool fragment, const std::string& name, bool own, const ConfigSettings& settings,
                       ErrorHandler& error) const;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Terminal>& terminal,
                          ErrorHandler& error);
    static std::shared_ptr<Terminal> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<Terminal>& terminal, ErrorHandler& error);
    // Reports a record of another type; missing keys and wrongly typed values throw the JSON library's
    // exceptions.
    static std::shared_ptr<Terminal> from_json(const nlohmann::json& json, const GeometryContext& context,
                                               ErrorHandler& error);
};

}  // namespace lumo
