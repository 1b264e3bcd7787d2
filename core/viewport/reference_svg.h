#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/config_settings.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {

class Component;
class Reference;

// A virtual-net member as the connectivity extraction names it: (reference, element, terminal, port),
// the reference null for the component's own terminals.
using SvgNetMemberKey = std::tuple<const Reference*, uint64_t, std::string, std::string>;
// Member to the index of the extracted electrical node holding it.
using SvgNetNodes = std::map<SvgNetMemberKey, uint64_t>;

// The id registry of one drawing, shared by every group and reference it writes: (component, depth left,
// every negative depth as -1) to the group id, "C" and the number of entries before it unless given.
struct SvgSymbolMap {
    using Key = std::pair<const Component*, int64_t>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<const void*>()(key.first) * 1000003u ^ std::hash<int64_t>()(key.second);
        }
    };
    std::unordered_map<Key, std::string, KeyHash> ids;
    // Keys in the order they were added: the order of the definitions.
    std::vector<Key> order;
    // The node map of a component's virtual-net members, from the connectivity extraction (which lives
    // above the drawing); unset, or an empty map, leaves every member a node of its own.
    std::function<SvgNetNodes(const Component&)> net_member_nodes;

    // The id of (component, depth), added by the id rule when new.
    const std::string& id(const Component* component, int64_t depth);
    // The id of the key, added with `text` when new.
    const std::string& add(const Component* component, int64_t depth, const std::string& text);
};

// The body elements of a reference: with depth != 0 one `use` of its component's symbol per element
// (the symbol drawn to depth - 1, or without limit for a negative depth); with depth 0 a placeholder
// rectangle per element, followed by the component's name when `svg_reference_names` is set. Nothing
// without a component or elements.
void append_reference_svg(std::string& out, const Reference& reference, SvgSymbolMap& symbols, int64_t depth,
                          const ConfigSettings& settings, const GeometryContext& context, ErrorHandler& error);

// The same as a new text.
std::string reference_svg_fragment(const Reference& reference, SvgSymbolMap& symbols, int64_t depth,
                                   const ConfigSettings& settings, const GeometryContext& context,
                                   ErrorHandler& error);

}  // namespace lumo
