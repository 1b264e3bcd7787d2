#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "design/component.h"

namespace lumo {

// Checks the members of a new virtual net of a component one at a time, in order: each member against
// the component (its reference added to it, the element and the named port and terminal present) and
// against the members before it (no duplicates). Refusals are value errors (ErrorKind::value).
class VirtualNetCheck {
public:
    VirtualNetCheck(const Component& component, const GeometryContext& context)
        : component_(component), context_(context) {}

    // A net joins at least two terminals.
    static bool check_size(std::size_t count, ErrorHandler& error);
    bool check(const VirtualNetMember& member, ErrorHandler& error);

private:
    bool check_port_terminal(const Component& owner, const VirtualNetMember& member, ErrorHandler& error) const;

    const Component& component_;
    GeometryContext context_;
    std::unordered_set<const Reference*> held_;
    std::set<std::tuple<const Reference*, std::string, uint64_t, std::string>> seen_;
};

// Checks the members as above and appends them as a net of the component; false (nothing added) when a
// member is refused.
bool add_virtual_net(Component& component, std::vector<VirtualNetMember> members, const GeometryContext& context,
                     ErrorHandler& error);

}  // namespace lumo
