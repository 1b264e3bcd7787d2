/*
 * Groups the instance terminals and boundary terminals of a circuit into electrical nodes and
 * gives each node a name. resolve_net_terminals validates all net members first and then calls
 * build_node_map, which does no checks of its own. That function joins the members of each net in
 * a union-find whose root is the smallest member of its set. A node takes its smallest boundary
 * name, or an internal name made from its root when no boundary terminal touches it.
 */
#include "circuit/terminal_resolution.h"

#include <algorithm>
#include <set>

namespace lumo {

// Instance 2 with terminal "a" gives "2", the separator and "a". Boundary names holding the
// separator are refused, so an internal name cannot collide with one that passed the check.
std::string internal_node_name(const NetMember& root) {
    return std::to_string(root.instance_index) + GROUP_SEPARATOR + root.terminal_name;
}

NetMemberFault net_member_fault(bool boundary, int64_t index, const std::string& name, std::size_t instance_count) {
    // For a boundary member only the name matters; index and instance count are not read, so
    // callers may pass 0 for both.
    if (boundary)
        return name.find(GROUP_SEPARATOR) == std::string::npos ? NetMemberFault::None
                                                               : NetMemberFault::SeparatorInBoundaryName;
    return index >= 0 && uint64_t(index) < instance_count ? NetMemberFault::None : NetMemberFault::InvalidInstance;
}

const char* net_member_fault_text(NetMemberFault fault) {
    switch (fault) {
        case NetMemberFault::None: break;
        case NetMemberFault::SeparatorInBoundaryName:
            return "A boundary terminal name may not contain the group separator control character (\\x1d).";
        case NetMemberFault::InvalidInstance: return "Connection refers to an invalid instance.";
    }
    return "";
}

bool check_net_member(const NetMember& member, const std::vector<std::vector<std::string>>& instance_terminals,
                      ErrorHandler& error) {
    // A boundary member passes here whatever its name; resolve_net_terminals checks those names in
    // a second pass.
    if (member.instance_index == BOUNDARY_INDEX) return true;
    if (member.instance_index >= instance_terminals.size()) {
        error.set_error("A net refers to an invalid instance.");
        return false;
    }
    const std::vector<std::string>& names = instance_terminals[member.instance_index];
    if (std::find(names.begin(), names.end(), member.terminal_name) == names.end()) {
        error.set_error("A net references terminal '" + member.terminal_name + "' on reference " +
                        std::to_string(member.instance_index) + ", which has no such terminal.");
        return false;
    }
    return true;
}

namespace {

using Parents = std::map<NetMember, NetMember>;

// The root of a member's set (a new member is its own root), with path compression.
NetMember find_terminal_root(Parents& parents, const NetMember& member) {
    // Looking up an unknown member also registers it as a set of its own, so this call doubles as
    // the insertion.
    auto found = parents.try_emplace(member, member).first;
    NetMember root = found->first;
    while (true) {
        const NetMember& parent = parents.at(root);
        if (parent == root) break;
        root = parent;
    }
    // Second walk along the same path, pointing each member straight at the root. The old parent
    // is copied before it is overwritten, since it is the next step of the walk.
    for (auto it = found; !(it->first == root);) {
        NetMember next = it->second;
        it->second = root;
        it = parents.find(next);
    }
    return root;
}

}  // namespace

void build_node_map(const std::vector<Net>& nets, const std::vector<std::vector<std::string>>& instance_terminals,
                    NodeMap& node_map, BoundaryAliases& aliases) {
    Parents parents;
    // Registers unconnected terminals too, so that they end up as nodes of their own.
    for (std::size_t i = 0; i < instance_terminals.size(); i++)
        for (const std::string& name : instance_terminals[i]) find_terminal_root(parents, {i, name});
    for (const Net& net : nets) {
        // A single member joins nothing; if it is a boundary terminal, the loop over boundary
        // names below still registers it.
        if (net.size() < 2) continue;
        for (std::size_t m = 1; m < net.size(); m++) {
            const NetMember a = find_terminal_root(parents, net[0]);
            const NetMember b = find_terminal_root(parents, net[m]);
            if (a == b) continue;
            // The smaller root wins, so the root is the smallest member whatever the order of the
            // nets: joining (2, "a") with (0, "b") gives the root (0, "b"). Boundary members have
            // the largest index, so one is a root only in a set without instance terminals.
            if (b < a) parents[a] = b;
            else parents[b] = a;
        }
    }
    std::map<NetMember, std::set<std::string>> boundary_names;
    for (const Net& net : nets)
        for (const NetMember& member : net)
            if (member.instance_index == BOUNDARY_INDEX)
                boundary_names[find_terminal_root(parents, member)].insert(member.terminal_name);
    std::map<NetMember, std::string> node_names;
    for (const auto& [root, names] : boundary_names) {
        // The set is sorted: a node with the boundary names "gnd" and "in" is called "gnd", and
        // "in" becomes an alias of it.
        const std::string& node = *names.begin();
        node_names.emplace(root, node);
        for (auto it = std::next(names.begin()); it != names.end(); ++it) aliases.emplace(*it, node);
    }
    NodeMap result;
    for (std::size_t i = 0; i < instance_terminals.size(); i++)
        for (const std::string& name : instance_terminals[i]) {
            const NetMember root = find_terminal_root(parents, {i, name});
            const auto named = node_names.find(root);
            result.emplace(NetMember{i, name}, named != node_names.end() ? named->second : internal_node_name(root));
        }
    // Boundary members map to their own names even when the node is called otherwise; the aliases
    // link the two.
    for (const Net& net : nets)
        for (const NetMember& member : net)
            if (member.instance_index == BOUNDARY_INDEX) result.emplace(member, member.terminal_name);
    node_map = std::move(result);
}

bool resolve_net_terminals(const std::vector<Net>& nets, const std::vector<std::vector<std::string>>& instance_terminals,
                           NodeMap& node_map, BoundaryAliases& aliases, ErrorHandler& error) {
    // Both passes finish before build_node_map touches the outputs, and a bad instance or terminal
    // in any net is reported ahead of a bad boundary name.
    for (const Net& net : nets)
        for (const NetMember& member : net)
            if (!check_net_member(member, instance_terminals, error)) return false;
    for (const Net& net : nets)
        for (const NetMember& member : net)
            if (member.instance_index == BOUNDARY_INDEX &&
                net_member_fault(true, 0, member.terminal_name, 0) != NetMemberFault::None) {
                error.set_error(net_member_fault_text(NetMemberFault::SeparatorInBoundaryName));
                return false;
            }
    build_node_map(nets, instance_terminals, node_map, aliases);
    return true;
}

}  // namespace lumo
