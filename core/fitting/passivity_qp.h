#pragma once

// The pieces of passivity enforcement: correction variables, sensitivity of the response to them, the
// linearised singular-value constraints, the quadratic program and the application of its solution.
// Included by the fitting area and its tests only (Eigen).
//
// E = n_in n_out elements, element e = i + n_in o; the variables come in blocks of E values, one per element.
// Without Real: per pole a block of real parts and a block of imaginary parts of its residue change, then
// (Feedthrough) the same two blocks for the constant term. With Real: a real pole has one block (real
// parts); a pole with positive imaginary part and a conjugate partner has a real and an imaginary block,
// its partner none; a complex pole without partner has a real and an imaginary block of its own; then
// (Feedthrough) one block of real parts of the constant term.

#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "fitting/passivity.h"
#include "fitting/qp_solver.h"

namespace lumo {

enum class PoleRole : uint8_t { Real, PairLead, PairPartner, Unpaired };

struct VariableLayout {
    std::vector<PoleRole> roles;       // per pole
    std::vector<std::size_t> partner;  // per pole: its partner (leads and partners), else the pole itself
    std::vector<std::size_t> block;    // per pole: its first block (unused for partners)
    std::size_t pole_blocks = 0;       // blocks of the poles
    std::size_t blocks = 0;            // with the constant term's
};

// Pairs each pole of positive imaginary part with the first unclaimed pole of equal real part and negated
// imaginary part (exact comparison).
template <bool Real, bool Feedthrough>
VariableLayout variable_layout(const ComplexVector& poles);

// Element-independent sensitivity: for K frequencies a (2K x blocks) matrix, row 2k the real part and row
// 2k + 1 the imaginary part of the response change of any element per unit of each of its block variables.
template <bool Real, bool Feedthrough>
Eigen::MatrixXd block_sensitivity(const std::vector<double>& frequencies, const ComplexVector& poles,
                                  const VariableLayout& layout, double scaling);

// The whole sensitivity: 2 E K rows (row 2 E k + e the real part, 2 E k + E + e the imaginary part of the
// change at frequency k and element e), one column per variable.
template <bool Real, bool Feedthrough>
Eigen::SparseMatrix<double> response_sensitivity(const std::vector<double>& frequencies, const ComplexVector& poles,
                                                 const VariableLayout& layout, std::size_t elements, double scaling);

// B^T B of the whole sensitivity at the frequencies (formed from the element-independent blocks).
template <bool Real, bool Feedthrough>
Eigen::SparseMatrix<double> passivity_cost(const std::vector<double>& frequencies, const ComplexVector& poles,
                                           const VariableLayout& layout, std::size_t elements, double scaling);

struct PassivityConstraints {
    Eigen::SparseMatrix<double> A;
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
};

// One row per singular value at or above `level` at each sample (bound level - sigma - band_margin), then
// one per such singular value of the constant term (bound level - sigma - feedthrough_margin). False when a
// sampled response is not finite.
template <bool Real, bool Feedthrough>
bool assemble_passivity_constraints(const std::vector<double>& samples, const ComplexVector& poles,
                                    const std::vector<Eigen::MatrixXcd>& matrices, const VariableLayout& layout,
                                    double level, double feedthrough_margin, double band_margin, double scaling,
                                    PassivityConstraints& constraints);

// The solver's status, with the solution in x when it is usable (usable_solution). A failed setup or solve
// leaves NonConvex or Unsolved; a solution that is not finite is Unsolved.
QpStatus solve_passivity_qp(const Eigen::SparseMatrix<double>& P, const Eigen::VectorXd& q,
                       const PassivityConstraints& constraints, Eigen::VectorXd& x);

template <bool Real, bool Feedthrough>
void apply_residue_correction(const VariableLayout& layout, const Eigen::VectorXd& x,
                              std::vector<Eigen::MatrixXcd>& matrices);

// For a square n x n model: every block's value of element (i, o) and of element (o, i) become their mean.
void symmetrise_correction(Eigen::VectorXd& x, std::size_t n);

// Midpoints of the finite bands with a non-zero count.
std::vector<double> violation_samples(const std::vector<double>& crossings, const std::vector<uint64_t>& bands);

void store_residue_matrices(const std::vector<Eigen::MatrixXcd>& matrices, std::size_t n_in, std::size_t n_out,
                            ResidueTable& table);

void scatter_residue_table(const ResidueTable& table, std::map<ElementKey, ComplexVector>& residues);

template <bool Real, bool Feedthrough>
double passivity_enforcement_loop(ComplexVector& poles, ResidueTable& table, std::size_t n_in, std::size_t n_out,
                                  const std::vector<double>& frequencies, double scaling, int64_t max_iterations,
                                  double feedthrough_margin, double band_margin);

}  // namespace lumo
