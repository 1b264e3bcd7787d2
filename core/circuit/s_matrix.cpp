#include "circuit/s_matrix.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <unordered_map>

#include "base/interpolator.h"
#include "base/number_format.h"
#include "design/port.h"
#include "design/port3d.h"

namespace lumo {

std::pair<std::string, uint64_t> split_port_mode(const std::string& name) {
    if (name.size() < 3) return {name, NO_PORT_MODE};
    const std::size_t at = name.rfind('@', name.size() - 2);
    if (at == std::string::npos || at == 0) return {name, NO_PORT_MODE};
    uint64_t mode = 0;
    for (std::size_t i = at + 1; i < name.size(); i++) {
        const char c = name[i];
        if (c < '0' || c > '9') return {name, NO_PORT_MODE};
        mode = mode * 10 + uint64_t(c - '0');
        if (mode > 0xFFFFFFFFull) return {name, NO_PORT_MODE};
    }
    return {name.substr(0, at), mode};
}

SMatrix::~SMatrix() = default;

std::shared_ptr<SMatrix> SMatrix::copy() const { return std::make_shared<SMatrix>(*this); }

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
        if (count <= 0) {
            names.push_back(name);
            return;
        }
        for (int64_t m = 0; m < count; m++) names.push_back(name + "@" + std::to_string(m));
    };
    const auto named_count = [&](const std::string& name) { return largest.emplace(name, 0).first->second + 1; };
    for (const auto& [name, port] : ports) append(name, port ? int64_t(port->num_modes()) : named_count(name));
    for (const auto& [name, port] : ports3d) append(name, port ? int64_t(port->num_modes()) : named_count(name));
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

template <class P>
bool port_maps_equal(const std::map<std::string, std::shared_ptr<P>>& a,
                     const std::map<std::string, std::shared_ptr<P>>& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || bool(i->second) != bool(j->second)) return false;
        if (i->second && i->second != j->second && !(*i->second == *j->second)) return false;
    }
    return true;
}

}  // namespace

bool SMatrix::operator==(const SMatrix& other) const {
    if (this == &other) return true;
    if (frequencies.size() != other.frequencies.size() || elements.size() != other.elements.size()) return false;
    for (std::size_t i = 0; i < frequencies.size(); i++)
        if (frequencies[i] != other.frequencies[i]) return false;
    for (auto i = elements.begin(), j = other.elements.begin(); i != elements.end(); ++i, ++j)
        if (i->first != j->first || !complex_vectors_equal(i->second, j->second)) return false;
    return port_maps_equal(ports, other.ports) && port_maps_equal(ports3d, other.ports3d);
}

std::string SMatrix::str(bool repr) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "S matrix with " << ports.size() + ports3d.size() << " ports";
        return out.str();
    }
    out << "SMatrix(frequencies=";
    print_double_vector(out, frequencies);
    out << ", elements={";
    bool first = true;
    for (const auto& [key, values] : elements) {
        if (!first) out << ", ";
        first = false;
        out << "('" << key.first << "', '" << key.second << "'): ";
        print_complex_vector(out, values);
    }
    out << "}, ports={";
    first = true;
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
