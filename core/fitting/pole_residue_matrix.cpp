/*
 * Stores, evaluates, compares and prints a rational model of an S matrix. The poles have to be in
 * place before residues are added, since the required length is derived from them. evaluate turns
 * poles, residues and delays into S matrix samples, and rms_error builds on it to measure the
 * distance to given data. Residues and delays sit in ordered maps, which gives rms_error and
 * operator== a common key order to walk two models side by side.
 */
#include "fitting/pole_residue_matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "base/interpolator.h"
#include "base/math_constants.h"
#include "base/number_format.h"
#include "design/port.h"
#include "design/port3d.h"

namespace lumo {

namespace {

// Frequencies evaluated together: the pole terms of a block are shared by all elements.
constexpr std::size_t EVALUATION_BLOCK = 256;

// Left without a square root, since rms_error sums squares and takes one root at the end.
double squared_magnitude(const std::complex<double>& value) {
    return value.real() * value.real() + value.imag() * value.imag();
}

}  // namespace

PoleResidueMatrix::~PoleResidueMatrix() = default;

// With 3 poles exactly 4 values are accepted. The length is checked before anything is stored, so
// a refusal leaves ports and residues as they were.
bool PoleResidueMatrix::add_residue(ElementKey key, const std::string& name, ComplexVector values,
                                    ErrorHandler& error) {
    const std::size_t expected = poles.size() + 1;
    if (values.size() != expected)
        return error.refuse(ErrorKind::value, name + " has length " + std::to_string(values.size()) + ", but " +
                                                  std::to_string(expected) + " expected.");
    // Both names must be read before the key is moved into the map below.
    add_named_port(ports, ports3d, key.first);
    add_named_port(ports, ports3d, key.second);
    residues.emplace(std::move(key), std::move(values));
    return true;
}

bool add_delay(DelayMap& delays, ElementKey key, const std::string& name, double delay, ErrorHandler& error) {
    if (delay < 0)
        return error.refuse(ErrorKind::value, "Delays cannot be negative (negative value in '" + name + "').");
    delays.emplace(std::move(key), delay);
    return true;
}

// The sign is checked once before the loop, so a refusal leaves the map untouched. A zero delay
// may go unrecorded because evaluate treats a missing entry as no delay.
bool add_uniform_delay(DelayMap& delays, const std::map<ElementKey, ComplexVector>& elements, double delay,
                       bool zero_entries, ErrorHandler& error) {
    if (delay < 0) return error.refuse(ErrorKind::value, "Delays cannot be negative.");
    if (delay > 0 || zero_entries)
        for (const auto& entry : elements) delays.emplace(entry.first, delay);
    return true;
}

// True for a model without elements.
bool PoleResidueMatrix::residues_consistent() const {
    return std::all_of(residues.begin(), residues.end(),
                       [&](const auto& entry) { return entry.second.size() == poles.size() + 1; });
}

// Works through the frequencies in blocks and computes the pole terms of a block once for all
// elements, so the number of divisions does not grow with the number of elements. The delays are
// applied afterwards as a separate rotation.
std::shared_ptr<SMatrix> PoleResidueMatrix::evaluate(const std::vector<double>& frequencies) const {
    auto result = make_s_matrix();
    result->frequencies = frequencies;
    result->ports = ports;
    result->ports3d = ports3d;
    const std::size_t count = frequencies.size();
    const std::size_t pole_count = poles.size();
    // Parallel lists of the output and residues of each well-formed element. The pointers stay
    // valid while more elements are inserted because std::map does not move its nodes.
    std::vector<ComplexVector*> columns;
    std::vector<const ComplexVector*> values;
    for (const auto& [key, residue] : residues) {
        ComplexVector& column = result->elements[key];
        if (residue.size() == pole_count + 1) {
            column.assign(count, std::complex<double>());
            columns.push_back(&column);
            values.push_back(&residue);
        } else {
            // The key is kept and filled with NaN, so rms_error also becomes NaN instead of
            // passing over the element.
            column.assign(count, std::complex<double>(std::numeric_limits<double>::quiet_NaN(),
                                                      std::numeric_limits<double>::quiet_NaN()));
        }
    }
    // terms[j * P + k] = 1 / (s_j - p_k) for the frequencies j of one block.
    std::vector<std::complex<double>> terms(std::min(count, EVALUATION_BLOCK) * pole_count);
    // 600 frequencies are handled as 0 to 255, 256 to 511 and 512 to 599; rows of `terms` are
    // indexed from the start of the block.
    for (std::size_t start = 0; start < count; start += EVALUATION_BLOCK) {
        const std::size_t end = std::min(count, start + EVALUATION_BLOCK);
        for (std::size_t i = start; i < end; i++) {
            std::complex<double>* row = terms.data() + (i - start) * pole_count;
            // s lies on the imaginary axis, so the real part of s - p is just -Re(p), and a pole
            // off that axis cannot make the denominator zero. For p = -2 at frequency 0 the term
            // is 1 / 2.
            for (std::size_t k = 0; k < pole_count; k++)
                row[k] = 1.0 / std::complex<double>(0.0 - poles[k].real(),
                                                    (-frequencies[i]) * frequency_scaling - poles[k].imag());
        }
        for (std::size_t e = 0; e < columns.size(); e++) {
            const ComplexVector& r = *values[e];
            ComplexVector& column = *columns[e];
            for (std::size_t i = start; i < end; i++) {
                const std::complex<double>* row = terms.data() + (i - start) * pole_count;
                // The sum starts from the constant term stored after the residues, so a model
                // without poles yields that constant at every frequency.
                std::complex<double> v = r[pole_count];
                for (std::size_t k = 0; k < pole_count; k++) v += r[k] * row[k];
                column[i] = v;
            }
        }
    }
    for (const auto& [key, tau] : delays) {
        const auto found = result->elements.find(key);
        if (found == result->elements.end()) continue;
        for (std::size_t i = 0; i < count; i++) {
            // For a delay of 1 ns at 250 MHz the angle is 2 pi * 0.25, a quarter turn, which takes
            // the value 1 to i.
            const double phi = ((tau + tau) * PI) * frequencies[i];
            std::complex<double>& v = found->second[i];
            const double c = std::cos(phi);
            const double s = std::sin(phi);
            // Both parts are computed from the old value before the assignment; writing them one
            // at a time would feed the new real part into the imaginary one.
            v = {v.real() * c - v.imag() * s, v.imag() * c + v.real() * s};
        }
    }
    return result;
}

double PoleResidueMatrix::rms_error(const SMatrix& s) const {
    const std::size_t count = s.frequencies.size();
    const std::shared_ptr<SMatrix> model = evaluate(s.frequencies);
    // An element of `s` whose value count differs from its frequencies has no defined difference.
    const auto sum_of = [&](const ComplexVector* data, const ComplexVector* fitted) {
        if (data && data->size() != count) return std::numeric_limits<double>::quiet_NaN();
        double sum = 0.0;
        for (std::size_t i = 0; i < count; i++) {
            // The walk below passes at least one non-null pointer, so `fitted` can be read
            // whenever `data` is null.
            if (data && fitted) sum += squared_magnitude((*data)[i] - (*fitted)[i]);
            else sum += squared_magnitude(data ? (*data)[i] : (*fitted)[i]);
        }
        return sum;
    };
    double sum = 0.0;
    std::size_t keys = 0;
    auto i = s.elements.begin();
    auto j = model->elements.begin();
    // Merges the two sorted maps, advancing the side with the smaller key, or both when the keys
    // match. Keys {a, b} against {b, c} are counted as 3. The end tests come first so that an
    // exhausted side is not dereferenced.
    while (i != s.elements.end() || j != model->elements.end()) {
        keys++;
        if (j == model->elements.end() || (i != s.elements.end() && i->first < j->first)) {
            sum += sum_of(&i->second, nullptr);
            ++i;
        } else if (i == s.elements.end() || j->first < i->first) {
            sum += sum_of(nullptr, &j->second);
            ++j;
        } else {
            sum += sum_of(&i->second, &j->second);
            ++i;
            ++j;
        }
    }
    // One element with differences of magnitude 0.3 and 0.4 at two frequencies gives sqrt(0.25 / 2
    // / 1), about 0.354.
    return std::sqrt(sum / double(count) / double(keys));
}

bool PoleResidueMatrix::operator==(const PoleResidueMatrix& other) const {
    // An object equals itself even with a NaN scaling, which the next test would reject.
    if (this == &other) return true;
    // Equal sizes are required before the lockstep walk, which only watches the end of this
    // object's map.
    if (!(frequency_scaling == other.frequency_scaling) || residues.size() != other.residues.size()) return false;
    for (auto i = residues.begin(), j = other.residues.begin(); i != residues.end(); ++i, ++j)
        if (i->first != j->first || !complex_vectors_equal(i->second, j->second)) return false;
    return complex_vectors_equal(poles, other.poles) && same_port_maps(ports, ports3d, other.ports, other.ports3d);
}

std::string PoleResidueMatrix::str(bool repr) const {
    std::ostringstream out;
    // Keeps the point as decimal separator and leaves out digit grouping, whatever the global
    // locale is.
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "Pole-residue matrix with " << poles.size() << " poles and " << ports.size() + ports3d.size()
            << " ports";
        return out.str();
    }
    out << "PoleResidueMatrix(poles=";
    print_complex_vector(out, poles);
    out << ", residues={";
    const char* separator = "";
    for (const auto& [key, values] : residues) {
        out << separator << "('" << key.first << "', '" << key.second << "'): ";
        print_complex_vector(out, values);
        separator = ", ";
    }
    out << "}, frequency_scaling=" << frequency_scaling << ", ports={";
    separator = "";
    // Captures the separator by reference, so the two port maps print as one comma-separated list.
    // A port known by name only is written as None.
    const auto write_port = [&](const std::string& name, const BaseType* port) {
        out << separator << "'" << name << "': ";
        if (port) out << port->str(true);
        else out << "None";
        separator = ", ";
    };
    for (const auto& [name, port] : ports) write_port(name, port.get());
    for (const auto& [name, port] : ports3d) write_port(name, port.get());
    out << "}, delays={";
    separator = "";
    for (const auto& [key, delay] : delays) {
        out << separator << "('" << key.first << "', '" << key.second << "'): " << delay;
        separator = ", ";
    }
    out << "})";
    return out.str();
}

}  // namespace lumo
