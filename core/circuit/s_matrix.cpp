/*
 * Implements the S matrix: complex values per frequency, stored under pairs of port names that may
 * carry a mode number, as in "P0@1". split_port_mode is the common ground: adding, finding and
 * listing elements all use it to get from a key to the port it belongs to. Ports live in two maps,
 * planar and 3D, and a null entry in either stands for a port known only by name. Elements are
 * checked against the frequencies, so these must be set before elements are added. Comparison and
 * listing treat the two maps together.
 */
#include "circuit/s_matrix.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <unordered_map>

#include "base/interpolator.h"
#include "base/math_constants.h"
#include "base/number_format.h"
#include "circuit/named_pair_lookup.h"
#include "circuit/pair_elements_repr.h"
#include "design/port.h"
#include "design/port3d.h"

namespace lumo {

std::pair<std::string, uint64_t> split_port_mode(const std::string& name) {
    // The shortest name with a mode has three characters, such as "a@0".
    if (name.size() < 3) return {name, NO_PORT_MODE};
    // The search starts at the last but one character, so the '@' found has something behind it.
    // With several, the last one counts: "a@b@2" splits into "a@b" and 2.
    const std::size_t at = name.rfind('@', name.size() - 2);
    // An '@' in front would leave an empty port name, so the whole text is taken as the name.
    if (at == std::string::npos || at == 0) return {name, NO_PORT_MODE};
    uint64_t mode = 0;
    for (std::size_t i = at + 1; i < name.size(); i++) {
        const char c = name[i];
        if (c < '0' || c > '9') return {name, NO_PORT_MODE};
        mode = mode * 10 + uint64_t(c - '0');
        // Tested after each digit, so the 64-bit number cannot overflow however many digits
        // follow. "a@4294967296" is one too large and stays a plain name.
        if (mode > 0xFFFFFFFFull) return {name, NO_PORT_MODE};
    }
    return {name.substr(0, at), mode};
}

SMatrix::~SMatrix() = default;

std::vector<double> frequency_wavelengths(const std::vector<double>& frequencies) {
    constexpr double SPEED_OF_LIGHT = 2.99792458e14;  // micrometres per second
    std::vector<double> wavelengths = frequencies;
    // A frequency of 2e14 Hz gives 1.49896229 micrometres; a zero frequency gives infinity.
    for (double& value : wavelengths) value = SPEED_OF_LIGHT / value;
    return wavelengths;
}

// Multiplies each value by exp(+i 2 pi f delay). The factors depend only on the frequency, so they
// are computed once and shared by the elements. Where f * delay is 0.25, the value turns by a
// quarter circle, a factor of about i.
void SMatrix::apply_time_delay(double delay) {
    const std::size_t count = frequencies.size();
    std::vector<std::complex<double>> factors(count);
    for (std::size_t i = 0; i < count; i++) {
        const double theta = delay * frequencies[i] * TWO_PI;
        factors[i] = {std::cos(theta), std::sin(theta)};
    }
    // The smaller of the two lengths bounds the loop, so an element with fewer values than
    // frequencies is not read past its end, and surplus values stay as they are.
    for (auto& [key, values] : elements)
        for (std::size_t i = 0; i < std::min(count, values.size()); i++) values[i] *= factors[i];
}

// The length is tested before anything changes, so a refused element leaves neither values nor
// ports behind. `name` serves only the refusal text.
bool SMatrix::add_element(ElementKey key, const std::string& name, ComplexVector values, ErrorHandler& error) {
    if (!check_value_count(name, values.size(), frequencies.size(), error)) return false;
    add_named_port(ports, ports3d, key.first);
    add_named_port(ports, ports3d, key.second);
    // Comes after the ports are registered, because the key is moved from here. For a key already
    // present, emplace keeps the old values and the method still returns true.
    elements.emplace(std::move(key), std::move(values));
    return true;
}

void add_named_port(std::map<std::string, std::shared_ptr<Port>>& ports,
                    std::map<std::string, std::shared_ptr<Port3D>>& ports3d, const std::string& port_mode) {
    std::string name = split_port_mode(port_mode).first;
    // Names known only from an element go into the 3D map as null entries. "P0@0" and "P0@1" share
    // the single entry "P0", and a port already in either map is left alone.
    if (!ports.contains(name) && !ports3d.contains(name)) ports3d.emplace(std::move(name), nullptr);
}

bool check_value_count(const std::string& name, std::size_t size, std::size_t count, ErrorHandler& error) {
    if (size == count) return true;
    return error.refuse(ErrorKind::value, name + " has length " + std::to_string(size) +
                                              ", but 'frequencies' has length " + std::to_string(count) +
                                              ": same size expected.");
}

// Lookup strips the mode to decide whether a port is known, and a null entry counts as known.
const ComplexVector* SMatrix::find_element(const ElementKey& key, std::optional<std::string>& unknown) const {
    return find_named_pair(
        elements, key, [](const std::string& side) { return split_port_mode(side).first; },
        [&](const std::string& port) { return ports.contains(port) || ports3d.contains(port); }, unknown);
}

std::shared_ptr<SMatrix> SMatrix::copy() const { return std::make_shared<SMatrix>(*this); }

// Takes over frequencies and elements only; the ports of this matrix are not copied.
std::shared_ptr<SMatrix> SMatrix::values_copy() const {
    auto result = make_s_matrix();
    result->frequencies = frequencies;
    result->elements = elements;
    return result;
}

// Lists the modes of the ports in both maps. A set port supplies its own mode count; for a port
// known only by name, the count is derived from the element keys.
std::vector<std::string> SMatrix::port_mode_names() const {
    // The largest mode number each port name has in the element keys (-1: only without mode number).
    std::unordered_map<std::string, int64_t> largest;
    for (const auto& entry : elements) {
        for (const std::string* name : {&entry.first.first, &entry.first.second}) {
            auto [port, mode] = split_port_mode(*name);
            const int64_t number = mode == NO_PORT_MODE ? -1 : int64_t(mode);
            auto [it, inserted] = largest.emplace(std::move(port), number);
            if (!inserted && number > it->second) it->second = number;
        }
    }
    std::vector<std::string> names;
    const auto append = [&](const std::string& name, int64_t count) {
        // No count means no mode suffix: the bare name is listed instead of name@0.
        if (count <= 0) {
            names.push_back(name);
            return;
        }
        for (int64_t m = 0; m < count; m++) names.push_back(name + "@" + std::to_string(m));
    };
    // The count is the largest mode plus one: a port seen as "A@0" and "A@2" gives A@0, A@1 and
    // A@2. A name seen only without a mode has -1, so 0, and is listed bare; one in no element is
    // entered with 0 and listed as name@0.
    const auto named_count = [&](const std::string& name) { return largest.emplace(name, 0).first->second + 1; };
    for (const auto& [name, port] : ports) append(name, port ? int64_t(port->num_modes()) : named_count(name));
    for (const auto& [name, port] : ports3d) append(name, port ? int64_t(port->num_modes()) : named_count(name));
    // The two maps were appended one after the other, so the joint list needs sorting. The order
    // is by text: "P@10" comes before "P@2".
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Set ports of one map: the same names with equal ports, skipping the empty entries of both.
template <class P>
bool same_set_ports(const std::map<std::string, std::shared_ptr<P>>& a,
                    const std::map<std::string, std::shared_ptr<P>>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (true) {
        while (i != a.end() && !i->second) ++i;
        while (j != b.end() && !j->second) ++j;
        // Both walks must end together; otherwise one side has a set port that the other lacks.
        if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
        if (i->first != j->first) return false;
        // Equal pointers settle the comparison at once; different objects are compared by content.
        if (i->second != j->second && !(*i->second == *j->second)) return false;
        ++i;
        ++j;
    }
}

// The names of the empty entries of both maps, in name order.
std::vector<const std::string*> name_only_ports(const std::map<std::string, std::shared_ptr<Port>>& ports,
                                                const std::map<std::string, std::shared_ptr<Port3D>>& ports3d) {
    // Points at the keys inside the maps, so the result must not outlive them.
    std::vector<const std::string*> names;
    for (const auto& [name, port] : ports)
        if (!port) names.push_back(&name);
    const std::size_t planar = names.size();
    for (const auto& [name, port] : ports3d)
        if (!port) names.push_back(&name);
    // Each half is already in order because it comes from a sorted map, so merging at `planar` is
    // enough.
    std::inplace_merge(names.begin(), names.begin() + std::ptrdiff_t(planar), names.end(),
                       [](const std::string* x, const std::string* y) { return *x < *y; });
    return names;
}

}  // namespace

bool same_port_maps(const std::map<std::string, std::shared_ptr<Port>>& ports,
                    const std::map<std::string, std::shared_ptr<Port3D>>& ports3d,
                    const std::map<std::string, std::shared_ptr<Port>>& other_ports,
                    const std::map<std::string, std::shared_ptr<Port3D>>& other_ports3d) {
    // Set ports must agree map by map, but null entries are compared by name alone. A null "A"
    // among the planar ports therefore equals a null "A" among the 3D ports, which is why the
    // sizes are added up here instead of being compared per map.
    if (ports.size() + ports3d.size() != other_ports.size() + other_ports3d.size()) return false;
    if (!same_set_ports(ports, other_ports) || !same_set_ports(ports3d, other_ports3d)) return false;
    const std::vector<const std::string*> names = name_only_ports(ports, ports3d);
    const std::vector<const std::string*> other_names = name_only_ports(other_ports, other_ports3d);
    return std::equal(names.begin(), names.end(), other_names.begin(), other_names.end(),
                      [](const std::string* x, const std::string* y) { return *x == *y; });
}

// Values are compared exactly, without tolerance. The sizes are compared first, which lets the
// loops below step through both matrices without testing the end of the other one.
bool SMatrix::operator==(const SMatrix& other) const {
    if (this == &other) return true;
    if (frequencies.size() != other.frequencies.size() || elements.size() != other.elements.size()) return false;
    for (std::size_t i = 0; i < frequencies.size(); i++)
        if (frequencies[i] != other.frequencies[i]) return false;
    for (auto i = elements.begin(), j = other.elements.begin(); i != elements.end(); ++i, ++j)
        if (i->first != j->first || !complex_vectors_equal(i->second, j->second)) return false;
    return same_port_maps(ports, ports3d, other.ports, other.ports3d);
}

std::string SMatrix::str(bool repr) const {
    std::ostringstream out;
    // The classic locale keeps the decimal point and leaves out digit grouping, whatever the
    // global locale is.
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "S matrix with " << ports.size() + ports3d.size() << " ports";
        return out.str();
    }
    out << "SMatrix(frequencies=";
    print_frequencies_and_elements(out, frequencies, elements);
    out << ", ports={";
    bool first = true;
    // Takes the common base type so that both kinds of port share the code. `first` carries over
    // from one map to the next, which puts the comma between them as well.
    const auto write_port = [&](const std::string& name, const BaseType* port) {
        if (!first) out << ", ";
        first = false;
        out << "'" << name << "': ";
        if (port) out << port->str(true);
        else out << "None";
    };
    for (const auto& [name, port] : ports) write_port(name, port.get());
    for (const auto& [name, port] : ports3d) write_port(name, port.get());
    out << "})";
    return out.str();
}

}  // namespace lumo
