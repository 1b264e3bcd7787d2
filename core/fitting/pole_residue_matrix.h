#pragma once

// Rational model of an S matrix over frequency: every element (input, output) is a sum of pole terms over
// one set of poles shared by all elements, plus a constant, optionally times the phase of a pure delay.
// The model variable is s = -i h f (f in hertz, h the frequency scaling); causal, stable models have
// poles with negative real part.

#include <complex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "circuit/s_matrix.h"

namespace lumo {

// Per-element delays in seconds.
using DelayMap = std::map<ElementKey, double>;

class PoleResidueMatrix : public BaseType {
public:
    // P + 1 values per element: the residue of each pole in pole order, then the constant term.
    std::map<ElementKey, ComplexVector> residues;
    ComplexVector poles;
    // An empty pointer stands for a port known by name only. A name is in at most one of the maps.
    std::map<std::string, std::shared_ptr<Port>> ports;
    std::map<std::string, std::shared_ptr<Port3D>> ports3d;
    double frequency_scaling = 0.0;
    // An element without an entry has no delay; entries for keys without residues do nothing.
    DelayMap delays;

    PoleResidueMatrix() : BaseType(PoleResidueMatrixType) {}
    // Every field by value, the same port objects, a copy of the properties.
    PoleResidueMatrix(const PoleResidueMatrix& other) = default;
    ~PoleResidueMatrix() override;

    // Whether every residue vector holds P + 1 values.
    bool residues_consistent() const;
    // Stores the residues of an element given by a caller (`name` names it in the refusal): refused (a
    // value error) "<name> has length <size>, but <P + 1> expected." unless there are P + 1 values; both
    // port names join the ports (add_named_port) and an element stored before keeps its residues.
    bool add_residue(ElementKey key, const std::string& name, ComplexVector values, ErrorHandler& error);

    // One S-matrix element per residue entry, (r_P + sum of r_k / (s - p_k)) exp(i 2 pi f tau) at
    // s = -i h f; the delay factor uses 2 pi whatever h is. An element whose residue vector does not hold
    // P + 1 values evaluates to NaN. The ports are shared with the result.
    std::shared_ptr<SMatrix> evaluate(const std::vector<double>& frequencies) const;

    // Root mean square of the difference over the union of the element keys of both (an element missing
    // on one side counts with its whole magnitude) and over the frequencies of `s`. NaN without
    // frequencies or elements.
    double rms_error(const SMatrix& s) const;

    // Scaling, residues, poles and the ports (same_port_maps); delays take no part. NaN scalings never
    // compare equal.
    bool operator==(const PoleResidueMatrix& other) const;
    bool operator!=(const PoleResidueMatrix& other) const { return !(*this == other); }

    // Exact test that no singular value of the response exceeds 1 at any real frequency (delays take no
    // part). A model with non-finite numbers, or with residue vectors of the wrong length, is not passive.
    bool is_passive() const;

    std::string str(bool repr) const override;

    // Records (defined in storage). Streams older than format version 6 carry no delays. The JSON reader
    // refuses residue vectors of other than P + 1 values; missing keys and wrongly typed values throw the
    // JSON library's exceptions.
    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<PoleResidueMatrix>& object,
                          ErrorHandler& error);
    static std::shared_ptr<PoleResidueMatrix> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<PoleResidueMatrix>& object, ErrorHandler& error);
    static std::shared_ptr<PoleResidueMatrix> from_json(const nlohmann::json& json, const GeometryContext& context,
                                                        ErrorHandler& error);
};

// Delays given by a caller, refused (a value error) when negative: one element's ("Delays cannot be
// negative (negative value in '<name>')."), or one delay for every element of `elements` ("Delays cannot
// be negative."; a zero delay gives the elements entries only with `zero_entries`). An entry stored
// before keeps its delay.
bool add_delay(DelayMap& delays, ElementKey key, const std::string& name, double delay, ErrorHandler& error);
bool add_uniform_delay(DelayMap& delays, const std::map<ElementKey, ComplexVector>& elements, double delay,
                       bool zero_entries, ErrorHandler& error);

}  // namespace lumo
