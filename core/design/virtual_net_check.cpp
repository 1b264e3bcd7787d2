/*
 * Validates the members of a proposed net and appends the net only when every one passes. The size
 * is tested first, then each member goes through one checker, which remembers the component's
 * references and the members accepted so far. A checker therefore serves a single net, and
 * checking stops at the first refusal.
 */
#include "design/virtual_net_check.h"

#include <utility>

#include "design/port.h"
#include "design/reference.h"

namespace lumo {

bool VirtualNetCheck::check_size(std::size_t count, ErrorHandler& error) {
    return count >= 2 || error.refuse(ErrorKind::value, "A net must join at least two terminals.");
}

// A port terminal must name a planar port of the component that carries the terminal.
bool VirtualNetCheck::check_port_terminal(const Component& owner, const VirtualNetMember& member,
                                          ErrorHandler& error) const {
    // An empty port name means the member names no port, so its terminal name passes without a
    // lookup.
    if (member.port_name.empty()) return true;
    auto it = owner.ports.find(member.port_name);
    if (it == owner.ports.end())
        return error.refuse(ErrorKind::value,
                            "Component '" + owner.name + "' has no port '" + member.port_name + "'.");
    // Why the terminal cannot be made is not asked: the refusal below names the port and terminal.
    ErrorHandler quiet;
    if (!it->second || !it->second->terminal(member.terminal_name, context_, quiet))
        return error.refuse(ErrorKind::value,
                            "Port '" + member.port_name + "' has no terminal '" + member.terminal_name + "'.");
    return true;
}

bool VirtualNetCheck::check(const VirtualNetMember& member, ErrorHandler& error) {
    if (member.reference) {
        // Filled at the first member with a reference; references added to the component after
        // that are not seen.
        if (held_.empty())
            for (const auto& reference : component_.references) held_.insert(reference.get());
        if (!held_.count(member.reference.get()))
            return error.refuse(ErrorKind::value, "Each Reference in a net must already be added to this component.");
        // Indices count from zero: a count of 3 accepts 0 to 2 and refuses 3.
        if (member.repetition_index >= member.reference->repetition.count())
            return error.refuse(ErrorKind::value, "A net terminal repetition index is out of range.");
        if (member.reference->component && !check_port_terminal(*member.reference->component, member, error))
            return false;
    } else {
        if (!check_port_terminal(component_, member, error)) return false;
        if (member.terminal_name.find('\x1d') != std::string::npos)
            return error.refuse(
                ErrorKind::value,
                "A boundary terminal name may not contain the group separator control character (\\x1d).");
        if (member.repetition_index != 0)
            return error.refuse(ErrorKind::value, "A component boundary terminal cannot have a repetition index.");
    }
    // A boundary terminal enters with a null reference, so it stays distinct from a referenced
    // terminal of the same name. Likewise (R, T0, 0, P0) and (R, T0, 1, P0) differ, while
    // repeating the first is refused.
    if (!seen_.emplace(member.reference.get(), member.terminal_name, member.repetition_index, member.port_name)
             .second)
        return error.refuse(ErrorKind::value, "A net may not contain duplicate terminals.");
    return true;
}

bool add_virtual_net(Component& component, std::vector<VirtualNetMember> members, const GeometryContext& context,
                     ErrorHandler& error) {
    if (!VirtualNetCheck::check_size(members.size(), error)) return false;
    VirtualNetCheck check(component, context);
    for (const VirtualNetMember& member : members)
        if (!check.check(member, error)) return false;
    // Reached only after all members have passed, so a refusal leaves the component unchanged.
    component.virtual_nets.push_back(std::move(members));
    return true;
}

}  // namespace lumo
