#pragma once

// Eigenvalues (no vectors) of a dense real matrix: Householder reduction to upper Hessenberg form, then
// Francis double-shift QR steps confined to the unreduced block that is still active, so that only the rows
// and columns whose eigenvalues are not known yet are updated. Included by the fitting area and its tests
// only (Eigen).

#include <complex>
#include <vector>

#include <Eigen/Core>

namespace lumo {

// Iterations allowed per eigenvalue (or pair) before the matrix counts as not converging; exceptional shifts
// every tenth iteration.
constexpr int MAX_QR_ITERATIONS_PER_EIGENVALUE = 60;

// Orders from which the Hessenberg reduction works in panels, and the panel width.
constexpr Eigen::Index HESSENBERG_BLOCKED_FROM = 192;
constexpr Eigen::Index HESSENBERG_BLOCK = 32;

// Reduces the square matrix `a` to upper Hessenberg form by an orthogonal similarity (Householder
// reflectors, not kept; entries below the subdiagonal become zero). From HESSENBERG_BLOCKED_FROM rows on the
// reflectors are applied a panel at a time as matrix products.
void hessenberg_reduction(Eigen::MatrixXd& a);

// The eigenvalues of `matrix` (square; complex ones as conjugate pairs, positive imaginary part first), in
// the order they deflate. False, with `eigenvalues` empty, when the matrix is not finite or an eigenvalue
// does not converge.
bool real_eigenvalues(Eigen::MatrixXd matrix, std::vector<std::complex<double>>& eigenvalues);

// The same for a matrix already in upper Hessenberg form (entries below the subdiagonal are ignored); the
// matrix is overwritten.
bool hessenberg_eigenvalues(Eigen::MatrixXd& hessenberg, std::vector<std::complex<double>>& eigenvalues);

}  // namespace lumo
