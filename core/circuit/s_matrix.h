#pragma once

// Scattering matrix of a device over a list of frequencies: one complex value per frequency for every
// ordered pair of port modes, and the ports (planar or three-dimensional) the port names stand for.

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {

class LmxStream;
class Port;
class Port3D;

using ComplexVector = std::vector<std::complex<double>>;

// (input port-mode name, output port-mode name): the element (a, b) is the response at b to an
// excitation at a. Ordered byte-wise on the input name, then on the output name.
using ElementKey = std::pair<std::string, std::string>;

// Port name and mode number of a port-mode name ("P1@2"). Names of at most 2 bytes, names whose last
// '@' is the first or last byte and names whose text after it is not a decimal number fitting 32 bits
// are port names without mode number (NO_PORT_MODE).
constexpr uint64_t NO_PORT_MODE = ~uint64_t(0);
std::pair<std::string, uint64_t> split_port_mode(const std::string& name);

// Whether two pairs of planar and 3D port maps hold the same ports: the same names, equal ports where a
// pointer is set, and the same names known by name only (an empty pointer), whichever map holds such a
// name: the JSON readers put them into the planar map, the Python constructors into the 3D map.
bool same_port_maps(const std::map<std::string, std::shared_ptr<Port>>& ports,
                    const std::map<std::string, std::shared_ptr<Port3D>>& ports3d,
                    const std::map<std::string, std::shared_ptr<Port>>& other_ports,
                    const std::map<std::string, std::shared_ptr<Port3D>>& other_ports3d);

class SMatrix : public BaseType {
public:
    std::map<ElementKey, ComplexVector> elements;
    // An empty pointer stands for a port known by name only. A name is in at most one of the maps.
    std::map<std::string, std::shared_ptr<Port>> ports;
    std::map<std::string, std::shared_ptr<Port3D>> ports3d;
    // In hertz, in the caller's order; every element holds one value per frequency.
    std::vector<double> frequencies;

    SMatrix() : BaseType(SMatrixType) {}
    // Elements and frequencies by value, the same port objects, a copy of the properties.
    SMatrix(const SMatrix& other) = default;
    ~SMatrix() override;

    std::shared_ptr<SMatrix> copy() const;
    // A new matrix with the frequencies and elements only (no ports, no properties): the data a fit or an
    // error measure reads, taken before the work leaves the caller's lock.
    std::shared_ptr<SMatrix> values_copy() const;

    // The sorted port-mode names that order the rows and columns of every matrix form of the S matrix:
    // the modes of every port of both maps (a named-only port takes its mode count from the element keys).
    std::vector<std::string> port_mode_names() const;

    // Content equality: frequencies and elements exactly, the ports as same_port_maps compares them.
    // Properties take no part.
    bool operator==(const SMatrix& other) const;
    bool operator!=(const SMatrix& other) const { return !(*this == other); }

    std::string str(bool repr) const override;

    // Reciprocity in place: (S + S^T) / 2, a missing transpose copied from its element.
    void force_symmetric();
    // Replaces the phase of every element by that of the minimum-phase-shift system with its amplitude,
    // keeping the phase of the samples closest to zero frequency on each side.
    void estimate_phase();
    // One delay (seconds) per element from its unwrapped phase slope; the lossless form subtracts the
    // minimum-phase part. NaN when the frequencies span no interval.
    void estimate_delays(bool lossless, std::map<ElementKey, double>& delays) const;
    // Multiplies the value of every element at frequency f by exp(2 pi i f delay) (delay in seconds).
    void apply_time_delay(double delay);

    // The stored values of an element, or null when there are none: the element is then zero if both of
    // its ports exist (`unknown` empty), else `unknown` names the first port (of the input, then the
    // output) that does not.
    const ComplexVector* find_element(const ElementKey& key, std::optional<std::string>& unknown) const;
    // Stores the values of an element given by a caller (`name` names it in the refusal): refused, as
    // check_value_count does, unless there is one value per frequency; both port names join the ports
    // (add_named_port) and an element stored before keeps its values.
    bool add_element(ElementKey key, const std::string& name, ComplexVector values, ErrorHandler& error);

    // Writes a Touchstone 2.0 file with the port modes in the order of port_mode_names().
    void write_snp(const std::string& filename, ErrorHandler& error) const;
    // The matrices written by write_snp: per frequency (in stored order) N by N, output on the row; false
    // after reporting an element whose value count differs from the frequency count.
    bool touchstone_data(ComplexVector& data, std::size_t& num_ports, ErrorHandler& error) const;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<SMatrix>& object,
                          ErrorHandler& error);
    static std::shared_ptr<SMatrix> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<SMatrix>& object, ErrorHandler& error);
    // Missing keys and wrongly typed values throw the JSON library's exceptions.
    static std::shared_ptr<SMatrix> from_json(const nlohmann::json& json, const GeometryContext& context,
                                              ErrorHandler& error);
};

// The port of a port-mode name, known by name only (in `ports3d`) unless either map holds it.
void add_named_port(std::map<std::string, std::shared_ptr<Port>>& ports,
                    std::map<std::string, std::shared_ptr<Port3D>>& ports3d, const std::string& port_mode);

// Refuses (a value error) "<name> has length <size>, but 'frequencies' has length <count>: same size
// expected." unless the counts agree.
bool check_value_count(const std::string& name, std::size_t size, std::size_t count, ErrorHandler& error);

inline std::shared_ptr<SMatrix> make_s_matrix() { return std::make_shared<SMatrix>(); }

// The vacuum wavelengths (micrometres) of frequencies in hertz.
std::vector<double> frequency_wavelengths(const std::vector<double>& frequencies);

// Curves of the phase analysis, F ordered outward from zero frequency (F_0 closest to zero).
// Phase of the minimum-phase-shift system with amplitudes A (n samples; zeros below 2 samples).
std::vector<double> mps_phase(const std::vector<double>& f, const std::vector<double>& a);
// Its change from the first to the last sample; 0 below 2 samples or with a zero amplitude.
double mps_phase_change(const std::vector<double>& f, const std::vector<double>& a);
// Change from the first to the last value of a phase sequence after unwrapping.
double unwrapped_phase_change(const std::vector<double>& phases);

}  // namespace lumo
