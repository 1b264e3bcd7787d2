// Content equality of components.

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/parametric_data.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// Both absent, the same object, or both present and equal.
template <class T, class Equal>
bool same_or_equal(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b, Equal equal) {
    // Covers both absent as well as the same object; after this, a single absent side means
    // different.
    if (a == b) return true;
    return a && b && equal(*a, *b);
}

// Compares layer maps in step, which relies on equal maps listing their keys in the same order.
// The order within a layer counts: the same two objects listed the other way round make the maps
// different, unless they are equal to each other.
template <class Map, class Equal>
bool maps_equal(const Map& a, const Map& b, Equal equal) {
    if (a.size() != b.size()) return false;
    // Only the first iterator is checked against its end; the size test above keeps the second
    // from running past its own.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->first != y->first || x->second.size() != y->second.size()) return false;
        for (std::size_t i = 0; i < x->second.size(); i++)
            if (!same_or_equal(x->second[i], y->second[i], equal)) return false;
    }
    return true;
}

// The same walk in step for maps with one object per name. A name must match as well as its
// object, so renaming a port makes two components differ.
template <class Map, class Equal>
bool named_equal(const Map& a, const Map& b, Equal equal) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x->first != y->first || !same_or_equal(x->second, y->second, equal)) return false;
    return true;
}

// Position of each reference in the component's list (the first one for a repeated object).
std::unordered_map<const Reference*, int64_t> reference_positions(const Component& component) {
    std::unordered_map<const Reference*, int64_t> positions;
    positions.reserve(component.references.size());
    for (std::size_t i = 0; i < component.references.size(); i++)
        positions.emplace(component.references[i].get(), int64_t(i));
    return positions;
}

// Positions start at 0, so -1 cannot be mistaken for a listed reference.
int64_t position_of(const std::unordered_map<const Reference*, int64_t>& positions, const Reference* reference) {
    auto it = positions.find(reference);
    return it == positions.end() ? -1 : it->second;
}

using EndKey = std::tuple<int64_t, std::string, uint64_t>;

// A connection as its two ends in a fixed order, so that the two orders of one connection compare equal.
std::vector<std::pair<EndKey, EndKey>> connection_keys(const Component& component) {
    // The two components usually hold different reference objects, so pointers say nothing;
    // positions in the lists can be compared.
    const auto positions = reference_positions(component);
    std::vector<std::pair<EndKey, EndKey>> keys;
    keys.reserve(component.virtual_connections.size());
    for (const VirtualConnection& c : component.virtual_connections) {
        EndKey a{position_of(positions, c.first.reference.get()), c.first.port_name, c.first.repetition_index};
        EndKey b{position_of(positions, c.second.reference.get()), c.second.port_name, c.second.repetition_index};
        // A connection from port "out" of reference 1 to port "in" of reference 0 is stored with
        // the end at 0 first, the same as if it had been made from the other side.
        if (b < a) std::swap(a, b);
        keys.emplace_back(std::move(a), std::move(b));
    }
    // Sorting makes the order in which connections were added irrelevant, while a connection
    // listed twice still counts twice.
    std::sort(keys.begin(), keys.end());
    return keys;
}

using NetKey = std::set<EndKey>;

// Each net becomes a set, so neither the order of its members nor a repeated member matters. The
// nets are then sorted, which makes their own order irrelevant too.
std::vector<NetKey> net_keys(const Component& component) {
    const auto positions = reference_positions(component);
    std::vector<NetKey> keys;
    keys.reserve(component.virtual_nets.size());
    for (const auto& net : component.virtual_nets) {
        NetKey key;
        for (const VirtualNetMember& m : net)
            key.emplace(position_of(positions, m.reference.get()), m.terminal_name, m.repetition_index);
        keys.push_back(std::move(key));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool terminals_equal(const Terminal& a, const Terminal& b) {
    if (&a == &b) return true;
    if (a.routing_layer != b.routing_layer) return false;
    return same_or_equal(a.structure, b.structure, [](const Structure& x, const Structure& y) { return x == y; });
}

}  // namespace

// Starts a fresh comparison whose error is dropped at the end, so a failure while comparing shows
// up as plain inequality.
bool Component::operator==(const Component& other) const {
    ComponentComparison comparison;
    return equals(other, comparison);
}

// Goes from cheap tests to costly ones, so that most differences are found before any geometry or
// reference is compared. The comparison object is passed down through the references and carries
// the visited pairs and the error for the whole hierarchy.
bool Component::equals(const Component& other, ComponentComparison& comparison) const {
    if (this == &other) return true;
    // A pair met again is taken as equal here: any difference found below makes the whole comparison false.
    if (!comparison.pairs.emplace(this, &other).second) return true;
    const HierarchyLevel level;
    if (name != other.name) return false;
    // Besides being quick, the equal sizes are what allow the loops over references and models
    // below to index or advance the other side unchecked.
    if (references.size() != other.references.size() || structures.size() != other.structures.size() ||
        labels.size() != other.labels.size() || models.size() != other.models.size() ||
        virtual_connections.size() != other.virtual_connections.size() ||
        virtual_nets.size() != other.virtual_nets.size())
        return false;
    if (active_optical_model_name != other.active_optical_model_name ||
        active_electrical_model_name != other.active_electrical_model_name)
        return false;
    // Technologies are compared only when both sides have one and they are different objects; a
    // side without one does not count as a difference.
    if (technology && other.technology && technology != other.technology &&
        !technology->equals(*other.technology, comparison.error))
        return false;
    if (!maps_equal(structures, other.structures, [](const Structure& a, const Structure& b) { return a == b; }))
        return false;
    if (!maps_equal(labels, other.labels, [](const Label& a, const Label& b) { return a == b; })) return false;
    if (!named_equal(ports, other.ports, [](const Port& a, const Port& b) { return a == b; })) return false;
    if (!named_equal(ports3d, other.ports3d,
                     [&](const Port3D& a, const Port3D& b) { return a.equals(b, comparison.error); }))
        return false;
    if (!named_equal(terminals, other.terminals, terminals_equal)) return false;
    // References are compared in list order. The link keys below rest on that: equal positions
    // then stand for references already found equal.
    for (std::size_t i = 0; i < references.size(); i++) {
        const auto& a = references[i];
        const auto& b = other.references[i];
        if (a != b && !(a && b && a->equals(*b, comparison))) return false;
    }
    // The sizes are known to match, so an empty list here means an empty one there and the keys
    // need not be built.
    if (!virtual_connections.empty() && connection_keys(*this) != connection_keys(other)) return false;
    if (!virtual_nets.empty() && net_keys(*this) != net_keys(other)) return false;

    // The nested comparisons report into this one handler, so it is looked at once, at the very
    // end.
    ErrorHandler& error = comparison.error;
    for (auto x = models.begin(), y = other.models.begin(); x != models.end(); ++x, ++y) {
        if (x->first != y->first) return false;
        if (x->second) {
            if (!y->second || !x->second->equals(*y->second, error)) return false;
        } else if (y->second) {
            return false;
        }
    }
    // Pointer equality covers both absent and the same object; after that, a missing one on this
    // side makes the components different.
    if (parametric_data != other.parametric_data &&
        !(parametric_data && parametric_data->equals(other.parametric_data, error)))
        return false;
    // Finding no difference is not enough: if a nested comparison failed along the way, the answer
    // is false.
    return error.ok();
}

}  // namespace lumo
