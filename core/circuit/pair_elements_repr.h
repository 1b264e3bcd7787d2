#pragma once

// The part of a repr shared by the matrices whose elements are keyed by pairs of names (S matrix, terminal
// matrix).

#include <complex>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/number_format.h"

namespace lumo {

// "[f0, f1, ...], elements={('a', 'b'): [values], ...}" in the stream's current number format.
inline void print_frequencies_and_elements(
    std::ostream& out, const std::vector<double>& frequencies,
    const std::map<std::pair<std::string, std::string>, std::vector<std::complex<double>>>& elements) {
    print_double_vector(out, frequencies);
    out << ", elements={";
    bool first = true;
    for (const auto& [key, values] : elements) {
        if (!first) out << ", ";
        first = false;
        out << "('" << key.first << "', '" << key.second << "'): ";
        print_complex_vector(out, values);
    }
    out << "}";
}

}  // namespace lumo
