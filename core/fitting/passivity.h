#pragma once

// Exact passivity test of pole-residue models and the pieces it shares with passivity enforcement: the
// residue table (elements arranged as an n_out x n_in matrix), the residue matrices, singular value
// decompositions, the eigenvalues of the Hamiltonian at a level and the count of singular values at or above
// that level in the bands between the imaginary-axis crossings. Included by the fitting area and its tests
// only (Eigen).
//
// A model with N poles has N + 1 residue matrices R_0 .. R_N (n_out x n_in): one per pole, then the constant
// term D. Its response is H(s) = D + sum of R_n / (s - p_n) at s = -i h f.

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "circuit/s_matrix.h"

namespace lumo {

struct ResidueTable {
    // Names in order of first appearance over the elements in key order.
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    // inputs x outputs entries, entry i + n_in * o for input i and output o; pairs without an element hold
    // zeros (as many as the first element's residue count).
    std::vector<ComplexVector> entries;
};

ResidueTable gather_residue_table(const std::map<ElementKey, ComplexVector>& residues);

// N + 1 matrices, R_n(o, i) = value n of entry i + n_in * o (zero where an entry is shorter).
std::vector<Eigen::MatrixXcd> residue_matrices(const ComplexVector& poles, const ResidueTable& table, std::size_t n_in,
                                               std::size_t n_out);

// Decreasing singular values.
Eigen::VectorXd singular_values(const Eigen::MatrixXcd& matrix);

struct ThinSvd {
    Eigen::VectorXd values;  // decreasing, k = min(rows, columns)
    Eigen::MatrixXcd u;      // rows x k
    Eigen::MatrixXcd v;      // columns x k; matrix = u diag(values) v^H
};
ThinSvd thin_svd(const Eigen::MatrixXcd& matrix);

// 1 / value, the divisor scaled by the larger of its absolute parts first.
std::complex<double> reciprocal(std::complex<double> value);

// The response D + sum of R_n / (s - p_n).
Eigen::MatrixXcd response_at(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                             std::complex<double> s);

// Whether every pole and every value of the matrices is finite.
bool finite_model(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices);

// A power of two near the largest pole magnitude (1 without finite non-zero poles). Dividing the poles, the
// pole residues and the scaling by it leaves the response unchanged (exactly, being a power of two) and
// brings the Hamiltonian and the correction programs to magnitudes near 1.
double pole_normalisation(const ComplexVector& poles);

// The model divided by `factor` as above: poles and residue matrices of the poles (not the constant).
void normalise_model(ComplexVector& poles, std::vector<Eigen::MatrixXcd>& matrices, double factor);

// a before b: larger imaginary part first, then larger real part.
bool eigenvalue_order(const std::complex<double>& a, const std::complex<double>& b);

// The 2 N n_in eigenvalues of the Hamiltonian at `level`, sorted by eigenvalue_order. False (and no
// sorting) when an eigenvalue is not finite or I - D^H D / level^2 cannot be inverted. A real model (real
// constant, real poles with real residues, other poles in exact conjugate pairs with conjugate residues)
// is solved, when `allow_real`, through a real realisation (pairs as 2 x 2 rotation blocks): a similar real
// Hamiltonian, whose eigenproblem costs a fraction of the complex one. A real model whose residue matrices
// are all symmetric (reciprocal, inputs and outputs in the same order) takes, when `allow_product`, a real
// product of half the size, whose eigenvalues are the squares of the Hamiltonian's (and whose rounding,
// relative to its largest entries, is that of the squares).
bool hamiltonian_eigenvalues(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices, double level,
                             std::vector<std::complex<double>>& eigenvalues, bool allow_real = true,
                             bool allow_product = true);

// Whether the model is real: a real constant, real poles with real residues, the other poles in exact
// conjugate pairs with conjugate residues.
bool real_model(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices);

// Ratio of the largest to the smallest pole magnitude above which, and distance of the constant's largest
// singular value below the level (relative to it) under which, the Hamiltonian alone loses the eigenvalues
// of small magnitude or near the poles in its rounding: its eigenvalues are only accurate to the rounding
// of its largest entries.
constexpr double VIEW_SPREAD = 1e4;
constexpr double NEAR_LEVEL = 1e-4;

// The Hamiltonian's eigenvalues at `level` (hamiltonian_eigenvalues), and on models whose pole magnitudes
// spread over many decades or whose constant is near the level, also those of the views of the model from
// z = 1 / (s - i w) (at w = 0, and at the pole frequency where the response is farthest below the level):
// each view resolves accurately the eigenvalues close to its own point, so that every crossing of the level
// is among the eigenvalues, some also more than once (extra values only cost another sampled band). Such
// models do without the half-size product. Sorted by eigenvalue_order. False when the model's own
// eigenproblem has no answer.
bool crossing_eigenvalues(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices, double level,
                          std::vector<std::complex<double>>& eigenvalues);

// Points w of s = i w near the poles' resonances where the largest singular value of the response reaches
// `level`: a golden-section search for the peak of each resonance (within two half-widths of the pole's
// frequency). Empty when none does; a confirmation of a verdict of the eigenvalues that does not rest on
// their rounding.
std::vector<double> resonance_violations(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                                         double level);

// Eigenvalues whose real part is within this fraction of the largest eigenvalue magnitude count as being on
// the imaginary axis: far above rounding, also for the square-root and cube-root sensitive eigenvalues of
// touching crossings. A value let in wrongly only costs one more sampled band.
constexpr double AXIS_TOLERANCE = 1e-5;

// Singular values of the response at or above `level`, band by band between consecutive eigenvalues on the
// imaginary axis (the first and the last band meet at infinite frequency). Fills the crossing frequencies (-Im / h, in
// eigenvalue order) and the L + 1 band counts of L crossings; returns the sum of the first L band counts (the
// only count without crossings). A response that is not finite counts all its singular values.
uint64_t count_violations(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                          const std::vector<std::complex<double>>& eigenvalues, double level, double scaling,
                          std::vector<double>& crossings, std::vector<uint64_t>& bands);

// Margin below 1 that passivity_certificate keeps at every frequency.
constexpr double CERTIFICATE_MARGIN = 1e-9;
// A proof that no singular value of the response reaches 1 - CERTIFICATE_MARGIN at any real frequency (the
// negative ones included), without the eigenproblem: the response is sampled at the centres of intervals of
// the imaginary axis, each interval's drift from its centre is bounded through the residue norms and the
// distances to the poles, and intervals whose bound does not stay below 1 are halved. False (nothing proven)
// when a sample comes close to 1, after `max_samples` samples (by default about the cost of the eigenproblem),
// or for a pole on the axis.
bool passivity_certificate(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                           double max_samples = 0);
// Exact test: no singular value of H above 1 at any real frequency. Models with non-finite poles or
// residues, and models with poles whose scaling is 0 or not finite, are not passive.
bool check_passivity(const ComplexVector& poles, const ResidueTable& table, std::size_t n_in, std::size_t n_out,
                     double scaling);

}  // namespace lumo
