/*
 * Builds one circuit matrix by renaming each instance's terminals to circuit nodes and summing the
 * elements that land on the same pair of nodes. assemble_mna_nets first resolves the nets into a
 * node map and boundary aliases, then passes both to assemble_mna. There the instances are checked
 * and added one by one, aliases are tied to their nodes by extra branch variables, and unused
 * nodes are dropped at the end. The first problem found sets the error and gives a null result, so
 * a partly summed matrix never leaves the function.
 */
#include "circuit/mna_assembly.h"

#include <unordered_set>

#include "circuit/terminal_matrix.h"

namespace lumo {

std::string branch_current_name(const std::string& alias) { return "I" + alias + GROUP_SEPARATOR; }

std::shared_ptr<MNAMatrix> assemble_mna(const std::vector<std::shared_ptr<MNAMatrix>>& matrices,
                                        const NodeMap& node_map, const BoundaryAliases& aliases, ErrorHandler& error) {
    if (matrices.empty()) {
        error.set_error("Cannot assemble an MNA matrix from zero instances.");
        return nullptr;
    }
    if (!matrices[0]) {
        error.set_error("Null MNA matrix for instance 0.");
        return nullptr;
    }
    auto result = make_mna_matrix();
    // Instance 0 sets the frequency grid. The others are compared with it value by value with no
    // tolerance, so grids that differ only by rounding are refused.
    result->frequencies = matrices[0]->frequencies;
    const std::size_t count = result->frequencies.size();
    for (std::size_t i = 0; i < matrices.size(); i++) {
        const MNAMatrix* matrix = matrices[i].get();
        if (!matrix) {
            error.set_error("Null MNA matrix for instance " + std::to_string(i) + ".");
            return nullptr;
        }
        bool same = matrix->frequencies.size() == count;
        for (std::size_t k = 0; same && k < count; k++) same = matrix->frequencies[k] == result->frequencies[k];
        if (!same) {
            error.set_error("Instance " + std::to_string(i) +
                            " frequencies differ from instance 0; all instances must share a grid.");
            return nullptr;
        }
        std::map<std::string, const std::string*> local;
        for (const auto& [name, terminal] : matrix->terminals) {
            const auto found = node_map.find(NetMember{i, name});
            if (found == node_map.end()) {
                error.set_error("Terminal '" + name + "' of instance " + std::to_string(i) +
                                " is missing from the node map.");
                return nullptr;
            }
            // Holds a pointer to the node name inside `node_map` instead of a copy; the map is
            // const here and outlives the loop.
            local.emplace(name, &found->second);
            // When several terminals share a node, the data of the first one met is kept and later
            // ones are ignored.
            result->terminals.try_emplace(found->second, terminal);
        }
        for (const auto& [key, values] : matrix->elements) {
            const auto row = local.find(key.first);
            const auto column = local.find(key.second);
            if (row == local.end() || column == local.end()) {
                error.set_error("Instance " + std::to_string(i) + " has a stamp on an unregistered terminal.");
                return nullptr;
            }
            if (values.size() != count) {
                error.set_error("Instance " + std::to_string(i) + " MNA element ('" + key.first + "', '" + key.second +
                                "') has " + std::to_string(values.size()) + " values for " + std::to_string(count) +
                                " frequencies.");
                return nullptr;
            }
            std::vector<std::complex<double>>& sum = result->elements[{*row->second, *column->second}];
            // A new entry starts as an empty vector and is filled with zeros once, so later stamps
            // on the same node pair add to it. Two instances with 0.02 and 0.01 on one pair give
            // 0.03.
            if (sum.empty()) sum.assign(count, {});
            for (std::size_t k = 0; k < count; k++) sum[k] += values[k];
        }
    }
    for (const auto& [alias, node] : aliases) {
        // An alias of a node that no instance terminal reached gets no branch, as there is nothing
        // to short it to.
        if (!result->terminals.contains(node)) continue;
        const std::string branch = branch_current_name(alias);
        result->terminals.try_emplace(alias);
        result->terminals.try_emplace(branch);
        // The branch row reads v(alias) - v(node) = 0, which forces equal voltages. The branch
        // column makes the same current leave the alias and enter the node. Both halves are
        // needed: the row alone would fix the voltage without carrying current.
        const std::vector<std::complex<double>> one(count, 1.0), minus_one(count, -1.0);
        result->elements[{alias, branch}] = one;
        result->elements[{branch, alias}] = one;
        result->elements[{node, branch}] = minus_one;
        result->elements[{branch, node}] = minus_one;
    }
    std::unordered_set<std::string> used;
    for (const auto& entry : result->elements) {
        used.insert(entry.first.first);
        used.insert(entry.first.second);
    }
    // Must come after the alias branches are added, since their elements count as uses of the
    // alias, the branch and the node.
    std::erase_if(result->terminals, [&](const auto& entry) { return !used.contains(entry.first); });
    return result;
}

std::shared_ptr<MNAMatrix> assemble_mna_nets(const std::vector<std::shared_ptr<MNAMatrix>>& matrices,
                                             const std::vector<Net>& nets, NodeMap& node_map, ErrorHandler& error) {
    std::vector<std::vector<std::string>> terminals;
    terminals.reserve(matrices.size());
    // A null matrix contributes an empty list rather than being skipped, so list positions still
    // equal instance numbers; assemble_mna reports the null itself.
    for (const auto& matrix : matrices) terminals.push_back(matrix ? matrix->terminal_names() : std::vector<std::string>{});
    BoundaryAliases aliases;
    if (!resolve_net_terminals(nets, terminals, node_map, aliases, error)) return nullptr;
    std::shared_ptr<MNAMatrix> result = assemble_mna(matrices, node_map, aliases, error);
    if (!result && error.ok()) error.set_error("Failed to assemble the MNA matrix.");
    return error.ok() ? result : nullptr;
}

}  // namespace lumo
