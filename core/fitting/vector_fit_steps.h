#pragma once

// The least-squares steps of relaxed vector fitting over dense sampled data (fast form: each element's own
// coefficients are eliminated by its QR factorisation, so that only the weighting function's coefficients,
// shared by all elements, enter the common solve). Stateless; sizes are the caller's to guarantee, and
// non-finite values flow through. Included by the fitting driver and its tests only (Eigen).
//
// Symbols: N samples, E elements (one data column each), P poles (both members of a conjugate pair
// counted), K = P + 1. The basis D is N x K: column j < P the partial fraction of pole j, column P all ones
// (written by the caller, never by a step). An element's own model uses the first n_f columns of D: P
// without Feedthrough, K with it. sigma holds the K coefficients of the weighting function, the last one its
// constant d~.
//
// Real: poles are real or come in conjugate pairs (each pair listed once with each sign of the imaginary
// part), coefficients are real, and every equation is split into its real part and its imaginary part. A
// pair (p, conj p) with Im p > 0 has the two basis columns 1/(s-p) + 1/(s-conj p) and
// i/(s-p) - i/(s-conj p), at the places of its two list entries; its coefficients a_k, a_k+1 stand for the
// complex residues a_k + i a_k+1 of p and a_k - i a_k+1 of conj p. A pole whose imaginary part is neither
// positive nor negative (zero, or NaN) is real.

#include <type_traits>

#include <Eigen/Core>

namespace lumo {

template <bool Real>
using Coefficients = std::conditional_t<Real, Eigen::VectorXd, Eigen::VectorXcd>;
template <bool Real>
using CoefficientMatrix = std::conditional_t<Real, Eigen::MatrixXd, Eigen::MatrixXcd>;

// Writes columns 0 .. P-1 of D (sized N x K by the caller) from the sample points s and the poles.
template <bool Real>
void cauchy_basis(const Eigen::VectorXcd& s, const Eigen::VectorXcd& poles, Eigen::MatrixXcd& D);

// The relaxed weighting function: sigma (sized to K) from the data H (N x E), the basis and x, the
// Frobenius norm of H, which weights the equation that fixes sigma's scale.
template <bool Real, bool Feedthrough>
void solve_sigma_relaxed(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, Coefficients<Real>& sigma, double x);

// The weighting function with its constant held at sigma[P]: rewrites sigma[0 .. P-1] only.
template <bool Real, bool Feedthrough>
void solve_sigma_fixed(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, Coefficients<Real>& sigma);

// The zeros of the weighting function replace the poles (same count). Stable reflects them into the left
// half-plane; every real part ends at least 1e-10 away from the imaginary axis. Complex poles come in
// increasing order of modulus, real ones as the eigen solver gives them with each pair listed as
// (p, conj p), Im p > 0. A non-finite sigma, pole or eigenvalue iteration without convergence gives NaN
// poles.
template <bool Real, bool Stable>
void relocate_poles(const Coefficients<Real>& sigma, Eigen::VectorXcd& poles);

// Residues (n_f x E; with Feedthrough the last row holds each element's constant) fitting the data.
template <bool Real, bool Feedthrough>
void solve_residues(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, CoefficientMatrix<Real>& R);

// D_f R (D_f the first `own` columns of D, R real) into `model` (N x E), equal to the last bit to Eigen's
// product of D_f with R taken as complex numbers, at a fraction of its cost.
void real_model_product(const Eigen::MatrixXcd& D, Eigen::Index own, const Eigen::MatrixXd& R, Eigen::MatrixXcd& model);

}  // namespace lumo
