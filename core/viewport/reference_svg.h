#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/config_settings.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {

class Component;
class Reference;

// Symbol ids of component definitions in one rendering, keyed by (component, depth left): "C0", "C1", ...
// in order of first use.
struct SvgSymbols {
    std::map<std::pair<const Component*, int64_t>, std::string> ids;
    // The id of (component, depth), added when new.
    const std::string& id(const Component* component, int64_t depth);
};

// The body elements of a reference: with depth != 0 one `use` of its component's symbol per element
// (the symbol drawn to depth - 1, or without limit for a negative depth); with depth 0 a placeholder
// rectangle per element, followed by the component's name when `svg_reference_names` is set. Empty
// without a component or elements.
std::string reference_svg_fragment(const Reference& reference, SvgSymbols& symbols, int64_t depth,
                                   const ConfigSettings& settings, const GeometryContext& context,
                                   ErrorHandler& error);

}  // namespace lumo
