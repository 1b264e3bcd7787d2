#pragma once

// Conversions between S matrices and Z or Y terminal matrices, frequency by frequency, with a reference
// impedance per terminal (travelling-wave convention, scaling F = diag(sqrt(Re z))). Terminal T is the
// port-mode name T@0.

#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"

namespace lumo {

class SMatrix;
class YMatrix;
class ZMatrix;

// Reference impedance (ohms) by terminal name.
using ImpedanceMap = std::map<std::string, std::complex<double>>;
// The same impedance for every name.
ImpedanceMap uniform_impedances(const std::vector<std::string>& names, std::complex<double> impedance);

// The text before the last '@' when a decimal number fitting 32 bits follows it; otherwise the name.
std::string terminal_name_of_port_key(const std::string& key);
// The terminal names of port-mode names, each once, in order of first appearance.
std::vector<std::string> terminal_names_of_port_keys(const std::vector<std::string>& keys);
// The impedance of each name; reports a missing one or one without a positive real part.
bool reference_impedances(const std::vector<std::string>& names, const ImpedanceMap& impedances,
                          std::vector<std::complex<double>>& result, ErrorHandler& error);

// Runs the dense per-frequency work of a conversion (for example with an interpreter lock released): the
// input is read before and the result built after it, so the input needs no copy.
using DenseWorkRunner = std::function<void(const std::function<void()>&)>;

// S = F^-1 (Z - Zr) (Z + Zr)^-1 F and S = F^-1 (I - Zr Y) (I + Zr Y)^-1 F.
std::shared_ptr<SMatrix> convert_z_to_s(const std::shared_ptr<ZMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error, const DenseWorkRunner& runner = {});
std::shared_ptr<SMatrix> convert_y_to_s(const std::shared_ptr<YMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error, const DenseWorkRunner& runner = {});
// Z = F (I + S) (I - S)^-1 Zr F^-1 and Y = Zr^-1 F (I - S) (I + S)^-1 F^-1; single-mode ports only.
std::shared_ptr<ZMatrix> convert_s_to_z(const std::shared_ptr<SMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error, const DenseWorkRunner& runner = {});
std::shared_ptr<YMatrix> convert_s_to_y(const std::shared_ptr<SMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error, const DenseWorkRunner& runner = {});

}  // namespace lumo
