#pragma once

// Which instance terminals of a circuit are one electrical node, and the names of the nodes: nets of
// instance terminals and named boundary terminals joined by a union-find over the members.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error_handler.h"

namespace lumo {

// The instance index of a boundary terminal of the circuit itself.
constexpr uint64_t BOUNDARY_INDEX = ~uint64_t(0);
// Separates the parts of internal node and branch-current names; never part of a boundary name.
constexpr char GROUP_SEPARATOR = '\x1d';

struct NetMember {
    uint64_t instance_index = 0;
    std::string terminal_name;

    // By index (boundary members last), then by name byte by byte.
    auto operator<=>(const NetMember& other) const = default;
    bool operator==(const NetMember& other) const = default;
};

using Net = std::vector<NetMember>;
// Node name of every instance terminal and of every boundary member of a net.
using NodeMap = std::map<NetMember, std::string>;
// Further boundary names of a node to the node's name (its smallest boundary name).
using BoundaryAliases = std::map<std::string, std::string>;

// Index, the group separator and the terminal name.
std::string internal_node_name(const NetMember& root);

// What is wrong with a member as a caller gives it, before any matrix is seen: a boundary member's name
// holding the group separator, or an instance index (as given, possibly negative) not below
// `instance_count`. Texts: "A boundary terminal name may not contain the group separator control
// character (\x1d)." and "Connection refers to an invalid instance.".
enum class NetMemberFault { None, SeparatorInBoundaryName, InvalidInstance };
NetMemberFault net_member_fault(bool boundary, int64_t index, const std::string& name, std::size_t instance_count);
const char* net_member_fault_text(NetMemberFault fault);

bool check_net_member(const NetMember& member, const std::vector<std::vector<std::string>>& instance_terminals,
                      ErrorHandler& error);

// Builds the node map aside and installs it; aliases are added to `aliases` (existing entries kept).
void build_node_map(const std::vector<Net>& nets, const std::vector<std::vector<std::string>>& instance_terminals,
                    NodeMap& node_map, BoundaryAliases& aliases);

// Checks every member and boundary name, then builds the node map; on failure both maps stay as they were.
bool resolve_net_terminals(const std::vector<Net>& nets, const std::vector<std::vector<std::string>>& instance_terminals,
                           NodeMap& node_map, BoundaryAliases& aliases, ErrorHandler& error);

}  // namespace lumo
