#include "fitting/passivity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <Eigen/SparseCore>

#include "fitting/pole_residue_matrix.h"
#include "fitting/real_eigenvalues.h"

namespace lumo {

namespace {

bool finite(const std::complex<double>& value) { return std::isfinite(value.real()) && std::isfinite(value.imag()); }

// Number of the decreasing singular values at or above `level`; a non-finite matrix counts all of them.
uint64_t count_at_or_above(const Eigen::MatrixXcd& matrix, double level) {
    if (!matrix.allFinite()) return uint64_t(std::min(matrix.rows(), matrix.cols()));
    const Eigen::VectorXd values = singular_values(matrix);
    uint64_t count = 0;
    while (count < uint64_t(values.size()) && values[Eigen::Index(count)] >= level) count++;
    return count;
}

// Whether the largest singular value of `matrix` is below `level`: level^2 I minus the smaller Gram matrix
// has a Cholesky factor.
bool norm_below(const Eigen::MatrixXcd& matrix, double level) {
    Eigen::MatrixXcd shifted = matrix.cols() <= matrix.rows() ? Eigen::MatrixXcd(-(matrix.adjoint() * matrix))
                                                               : Eigen::MatrixXcd(-(matrix * matrix.adjoint()));
    shifted.diagonal().array() += level * level;
    return Eigen::LLT<Eigen::MatrixXcd>(shifted).info() == Eigen::Success;
}

// For a real model, the partner of every pole with positive imaginary part (the pole itself for real
// poles, SIZE_MAX for the partners); empty when the model is not real.
std::vector<std::size_t> real_structure(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices) {
    const std::size_t none = std::numeric_limits<std::size_t>::max();
    if (!matrices.back().imag().isZero(0.0)) return {};
    std::vector<std::size_t> partner(poles.size(), none);
    std::vector<bool> claimed(poles.size(), false);
    std::map<std::pair<double, double>, std::vector<std::size_t>> lower;
    for (std::size_t n = 0; n < poles.size(); n++)
        if (poles[n].imag() < 0) lower[{poles[n].real(), poles[n].imag()}].push_back(n);
    std::map<std::pair<double, double>, std::size_t> next;
    for (std::size_t n = 0; n < poles.size(); n++) {
        if (poles[n].imag() == 0) {
            if (!matrices[n].imag().isZero(0.0)) return {};
            partner[n] = n;
            continue;
        }
        if (poles[n].imag() < 0) continue;
        const std::pair<double, double> key{poles[n].real(), -poles[n].imag()};
        const auto found = lower.find(key);
        std::size_t& cursor = next[key];
        if (found == lower.end() || cursor >= found->second.size()) return {};
        const std::size_t other = found->second[cursor++];
        if (matrices[other] != matrices[n].conjugate()) return {};
        partner[n] = other;
        claimed[other] = true;
    }
    for (std::size_t n = 0; n < poles.size(); n++)
        if (poles[n].imag() < 0 && !claimed[n]) return {};
    return partner;
}

// Whether every residue matrix, the constant included, equals its transpose (a reciprocal model whose inputs
// and outputs are listed in the same order).
bool symmetric_model(const std::vector<Eigen::MatrixXcd>& matrices) {
    for (const auto& matrix : matrices)
        if (matrix.rows() != matrix.cols() || matrix != matrix.transpose()) return false;
    return true;
}

// Eigenvalues of the Hamiltonian of a real realisation: a real pole p gives the block p I with B = I and
// C = R; a pair (p, conj p) with residues (R, conj R) gives [[Re p I, Im p I], [-Im p I, Re p I]] with
// B = [2 I; 0] and C = [Re R, Im R] (the complex states transformed by [[I, I], [i I, -i I]]).
//
// A symmetric response has singular value g at s = i w exactly where det(g^2 I - H(s) H(-s)) = 0, and the
// Hamiltonian's eigenvalues come as the square roots (both signs) of the eigenvalues of the half-size product
// (A - B (D - g I)^-1 C) (A - B (D + g I)^-1 C) (Gustavsen and Semlyen's test matrix).
bool real_hamiltonian_eigenvalues(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                                  const std::vector<std::size_t>& partner, double level, bool allow_product,
                                  std::vector<std::complex<double>>& eigenvalues) {
    const Eigen::MatrixXd D = matrices.back().real();
    const Eigen::Index n_out = D.rows();
    const Eigen::Index n_in = D.cols();
    const Eigen::Index states = Eigen::Index(poles.size()) * n_in;
    std::vector<Eigen::Triplet<double>> a_entries;
    std::vector<Eigen::Triplet<double>> b_entries;
    Eigen::MatrixXd C(n_out, states);
    Eigen::Index at = 0;
    for (std::size_t n = 0; n < poles.size(); n++) {
        if (partner[n] == std::numeric_limits<std::size_t>::max()) continue;
        const double re = poles[n].real();
        const double im = poles[n].imag();
        for (Eigen::Index k = 0; k < n_in; k++) {
            a_entries.emplace_back(at + k, at + k, re);
            b_entries.emplace_back(at + k, k, partner[n] == n ? 1.0 : 2.0);
        }
        C.middleCols(at, n_in) = matrices[n].real();
        if (partner[n] != n) {
            for (Eigen::Index k = 0; k < n_in; k++) {
                a_entries.emplace_back(at + n_in + k, at + n_in + k, re);
                a_entries.emplace_back(at + k, at + n_in + k, im);
                a_entries.emplace_back(at + n_in + k, at + k, -im);
            }
            C.middleCols(at + n_in, n_in) = matrices[n].imag();
            at += n_in;
        }
        at += n_in;
    }
    Eigen::SparseMatrix<double> A(states, states);
    A.setFromTriplets(a_entries.begin(), a_entries.end());
    Eigen::SparseMatrix<double> B(states, n_in);
    B.setFromTriplets(b_entries.begin(), b_entries.end());
    const Eigen::MatrixXd identity_in = Eigen::MatrixXd::Identity(n_in, n_in);

    if (allow_product && symmetric_model(matrices)) {
        Eigen::FullPivLU<Eigen::MatrixXd> minus(D - level * identity_in);
        Eigen::FullPivLU<Eigen::MatrixXd> plus(D + level * identity_in);
        if (minus.isInvertible() && plus.isInvertible()) {
            // (A - B K1) (A - B K2) = (A - B K1) A - ((A - B K1) B) K2, all products with sparse A and B.
            const Eigen::MatrixXd K1 = minus.solve(C);
            const Eigen::MatrixXd K2 = plus.solve(C);
            Eigen::MatrixXd first = -(B * K1);
            first += A;
            Eigen::MatrixXd product = first * A;
            product.noalias() -= (first * B) * K2;
            std::vector<std::complex<double>> squares;
            if (!real_eigenvalues(std::move(product), squares)) return false;
            eigenvalues.clear();
            eigenvalues.reserve(2 * squares.size());
            for (const auto& square : squares) {
                const std::complex<double> root = std::sqrt(square);
                eigenvalues.push_back(root);
                eigenvalues.push_back(-root);
            }
            std::sort(eigenvalues.begin(), eigenvalues.end(), eigenvalue_order);
            return true;
        }
    }

    const double g2 = level * level;
    Eigen::FullPivLU<Eigen::MatrixXd> r_lu(g2 * identity_in - D.transpose() * D);
    Eigen::FullPivLU<Eigen::MatrixXd> s_lu(g2 * Eigen::MatrixXd::Identity(n_out, n_out) - D * D.transpose());
    if (!r_lu.isInvertible() || !s_lu.isInvertible()) return false;
    const Eigen::MatrixXd r_inv = r_lu.inverse();
    const Eigen::MatrixXd s_inv = s_lu.inverse();
    const Eigen::MatrixXd B_r = B * r_inv;
    Eigen::MatrixXd M(2 * states, 2 * states);
    M.topLeftCorner(states, states) = B_r * (D.transpose() * C);
    M.topLeftCorner(states, states) += A;
    M.topRightCorner(states, states) = B_r * B.transpose();
    M.bottomLeftCorner(states, states) = -(C.transpose() * (s_inv * C));
    M.bottomRightCorner(states, states) = -(((C.transpose() * D) * r_inv) * B.transpose());
    M.bottomRightCorner(states, states) -= Eigen::MatrixXd(A.transpose());
    if (!M.allFinite()) return false;
    if (!real_eigenvalues(std::move(M), eigenvalues)) return false;
    std::sort(eigenvalues.begin(), eigenvalues.end(), eigenvalue_order);
    return true;
}

// Whether the response at zero frequency or at the frequency of a pole's imaginary part (where resonances
// peak) has a singular value above 1: a witness that the model is not passive, found without the
// eigenproblem. A sample that is not finite proves nothing here.
bool sampled_violation(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices) {
    std::vector<double> frequencies{0.0};
    for (const auto& pole : poles) frequencies.push_back(pole.imag());
    std::sort(frequencies.begin(), frequencies.end());
    frequencies.erase(std::unique(frequencies.begin(), frequencies.end()), frequencies.end());
    for (const double w : frequencies) {
        const Eigen::MatrixXcd response = response_at(poles, matrices, {0.0, w});
        if (!response.allFinite()) continue;
        // Above 1 by more than the rounding of the sampled value.
        if (!norm_below(response, 1.0 + 1e-12)) return true;
    }
    return false;
}

}  // namespace

bool passivity_certificate(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                           double max_samples) {
    const Eigen::MatrixXcd& D = matrices.back();
    const Eigen::Index n_out = D.rows();
    const Eigen::Index n_in = D.cols();
    const Eigen::Index N = Eigen::Index(poles.size());
    if (N == 0 || D.size() == 0 || !finite_model(poles, matrices)) return false;
    // Samples allowed: about the cost of the eigenproblem this replaces (in flops, its fixed cost included),
    // over the cost of one sample (the response, the Gram matrix and its Cholesky factor, the bounds). Where
    // that allows only a few samples (many ports, few poles) the eigenproblem is cheaper anyway.
    const Eigen::Index side = std::min(n_in, n_out);
    const double states = double(N * n_in);
    const double sample_cost = double(8 * n_out * n_in * N + 11 * side * side * side + 96 * N);
    const double budget = max_samples > 0 ? max_samples : (3.0 * states * states * states + 40000.0) / sample_cost;
    if (budget < 16) return false;
    const double d_norm = singular_values(D)[0];
    const double top = 1.0 - CERTIFICATE_MARGIN;
    const double tail_slack = top - d_norm;
    if (!(tail_slack > 0)) return false;

    // Upper bounds of the spectral norms of the pole residue matrices: the largest eigenvalue of the Gram
    // matrix, raised by far more than its rounding.
    std::vector<double> norms(std::size_t(N), 0.0);
    double norm_sum = 0;
    double highest = 0;
    std::vector<Eigen::Index> active;
    for (Eigen::Index n = 0; n < N; n++) {
        const Eigen::MatrixXcd& R = matrices[std::size_t(n)];
        const double frobenius = R.norm();
        if (frobenius == 0) continue;
        // A pole on the axis with a residue makes the response unbounded there.
        if (poles[std::size_t(n)].real() == 0) return false;
        const Eigen::MatrixXcd gram =
            n_in <= n_out ? Eigen::MatrixXcd(R.adjoint() * R) : Eigen::MatrixXcd(R * R.adjoint());
        const double largest =
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd>(gram, Eigen::EigenvaluesOnly).eigenvalues().maxCoeff();
        norms[std::size_t(n)] = std::min(frobenius, std::sqrt(std::max(largest, 0.0) + 1e-12 * frobenius * frobenius));
        norm_sum += norms[std::size_t(n)];
        highest = std::max(highest, std::abs(poles[std::size_t(n)].imag()));
        active.push_back(n);
    }
    // Beyond +-limit the poles add at most half the slack to the constant.
    const double limit = highest + 2 * norm_sum / tail_slack;
    // (Squared distances below stay far from overflow.)
    if (!(limit < 1e100)) return false;
    const Eigen::Index terms = Eigen::Index(active.size());
    if (terms == 0) return true;

    // Residue matrices as columns, so that a response is one matrix-vector product.
    Eigen::MatrixXcd stacked(n_out * n_in, terms);
    for (Eigen::Index k = 0; k < terms; k++)
        stacked.col(k) = matrices[std::size_t(active[std::size_t(k)])].reshaped();
    const Eigen::VectorXcd constant = D.reshaped();

    // A real model has the same singular values at -w as at w.
    const bool symmetric_in_frequency = !real_structure(poles, matrices).empty();
    std::vector<double> points{symmetric_in_frequency ? 0.0 : -limit, limit};
    for (const Eigen::Index n : active) {
        const double w = poles[std::size_t(n)].imag();
        if (w > points[0] && w < limit) points.push_back(w);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<std::pair<double, double>> pending;
    for (std::size_t k = 0; k + 1 < points.size(); k++) pending.emplace_back(points[k], points[k + 1]);

    const double rounding = 1e-13 * double(terms + 4) * double(n_out + n_in);

    Eigen::VectorXcd weights(terms);
    Eigen::VectorXcd value(n_out * n_in);
    double samples = 0;
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        if (++samples > budget) return false;
        const double c = 0.5 * (a + b);
        const double h = 0.5 * (b - a);
        // Over [a, b] the response moves from its value at c by at most
        // sum |R_n| |1 / (i w - p_n) - 1 / (i c - p_n)| <= h sum |R_n| / (|i c - p_n| dist(p_n, [ia, ib])).
        double drift = 0;
        double magnitude = d_norm;
        for (Eigen::Index k = 0; k < terms; k++) {
            const std::complex<double> p = poles[std::size_t(active[std::size_t(k)])];
            const std::complex<double> u = std::complex<double>(0.0, c) - p;
            const double squared = u.real() * u.real() + u.imag() * u.imag();
            weights[k] = std::conj(u) / squared;
            const double gap = p.imag() - std::clamp(p.imag(), a, b);
            const double reach = std::sqrt(p.real() * p.real() + gap * gap);
            const double size = norms[std::size_t(active[std::size_t(k)])] / std::sqrt(squared);
            magnitude += size;
            drift += size / reach;
        }
        value = constant;
        value.noalias() += stacked * weights;
        if (!value.allFinite()) return false;
        const auto H = value.reshaped(n_out, n_in);
        const double bound = top - h * drift - rounding * magnitude;
        if (bound > 0 && std::isfinite(bound) && norm_below(H, bound)) continue;
        // Close to 1 at the centre itself: no certificate is to be had here.
        if (!norm_below(H, top)) return false;
        if (!(c > a && c < b)) return false;
        pending.emplace_back(a, c);
        pending.emplace_back(c, b);
    }
    return true;
}

ResidueTable gather_residue_table(const std::map<ElementKey, ComplexVector>& residues) {
    ResidueTable table;
    std::unordered_map<std::string, std::size_t> input_index;
    std::unordered_map<std::string, std::size_t> output_index;
    for (const auto& [key, values] : residues) {
        if (input_index.emplace(key.first, table.inputs.size()).second) table.inputs.push_back(key.first);
        if (output_index.emplace(key.second, table.outputs.size()).second) table.outputs.push_back(key.second);
    }
    if (residues.empty()) return table;
    const std::size_t n_in = table.inputs.size();
    table.entries.assign(n_in * table.outputs.size(), ComplexVector(residues.begin()->second.size()));
    for (const auto& [key, values] : residues)
        table.entries[input_index[key.first] + n_in * output_index[key.second]] = values;
    return table;
}

std::vector<Eigen::MatrixXcd> residue_matrices(const ComplexVector& poles, const ResidueTable& table, std::size_t n_in,
                                               std::size_t n_out) {
    std::vector<Eigen::MatrixXcd> matrices(poles.size() + 1, Eigen::MatrixXcd::Zero(Eigen::Index(n_out), Eigen::Index(n_in)));
    for (std::size_t o = 0; o < n_out; o++)
        for (std::size_t i = 0; i < n_in; i++) {
            const ComplexVector& entry = table.entries[i + n_in * o];
            const std::size_t count = std::min(entry.size(), matrices.size());
            for (std::size_t n = 0; n < count; n++) matrices[n](Eigen::Index(o), Eigen::Index(i)) = entry[n];
        }
    return matrices;
}

Eigen::VectorXd singular_values(const Eigen::MatrixXcd& matrix) {
    if (matrix.size() == 0) return Eigen::VectorXd();
    return Eigen::JacobiSVD<Eigen::MatrixXcd>(matrix).singularValues();
}

ThinSvd thin_svd(const Eigen::MatrixXcd& matrix) {
    ThinSvd result;
    if (matrix.size() == 0) {
        result.u.resize(matrix.rows(), 0);
        result.v.resize(matrix.cols(), 0);
        return result;
    }
    Eigen::JacobiSVD<Eigen::MatrixXcd> svd(matrix, Eigen::ComputeThinU | Eigen::ComputeThinV);
    result.values = svd.singularValues();
    result.u = svd.matrixU();
    result.v = svd.matrixV();
    return result;
}

std::complex<double> reciprocal(std::complex<double> value) {
    const double scale = std::max(std::abs(value.real()), std::abs(value.imag()));
    if (!(scale > 0) || !std::isfinite(scale)) return 1.0 / value;
    const std::complex<double> scaled = value / scale;
    return std::conj(scaled) / (std::norm(scaled) * scale);
}

Eigen::MatrixXcd response_at(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                             std::complex<double> s) {
    Eigen::MatrixXcd result = matrices.back();
    for (std::size_t n = 0; n < poles.size(); n++) result += matrices[n] * reciprocal(s - poles[n]);
    return result;
}

bool finite_model(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices) {
    for (const auto& pole : poles)
        if (!finite(pole)) return false;
    for (const auto& matrix : matrices)
        if (!matrix.allFinite()) return false;
    return true;
}

double pole_normalisation(const ComplexVector& poles) {
    double largest = 0;
    for (const auto& pole : poles) {
        const double magnitude = std::abs(pole);
        if (std::isfinite(magnitude)) largest = std::max(largest, magnitude);
    }
    if (!(largest > 0)) return 1.0;
    return std::ldexp(1.0, std::ilogb(largest));
}

void normalise_model(ComplexVector& poles, std::vector<Eigen::MatrixXcd>& matrices, double factor) {
    for (auto& pole : poles) pole /= factor;
    for (std::size_t n = 0; n + 1 < matrices.size(); n++) matrices[n] /= factor;
}

bool real_model(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices) {
    return matrices.back().size() > 0 && !real_structure(poles, matrices).empty();
}

bool eigenvalue_order(const std::complex<double>& a, const std::complex<double>& b) {
    return a.imag() > b.imag() || (a.imag() == b.imag() && a.real() > b.real());
}

bool hamiltonian_eigenvalues(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices, double level,
                             std::vector<std::complex<double>>& eigenvalues, bool allow_real, bool allow_product) {
    eigenvalues.clear();
    if (allow_real && !poles.empty() && matrices.back().size() > 0) {
        const std::vector<std::size_t> partner = real_structure(poles, matrices);
        if (!partner.empty())
            return real_hamiltonian_eigenvalues(poles, matrices, partner, level, allow_product, eigenvalues);
    }
    const Eigen::MatrixXcd& D = matrices.back();
    const Eigen::Index n_out = D.rows();
    const Eigen::Index n_in = D.cols();
    const Eigen::Index pole_count = Eigen::Index(poles.size());
    const Eigen::Index states = pole_count * n_in;
    if (states == 0) return true;
    const double g2 = level * level;
    Eigen::FullPivLU<Eigen::MatrixXcd> r_lu(g2 * Eigen::MatrixXcd::Identity(n_in, n_in) - D.adjoint() * D);
    Eigen::FullPivLU<Eigen::MatrixXcd> s_lu(g2 * Eigen::MatrixXcd::Identity(n_out, n_out) - D * D.adjoint());
    if (!r_lu.isInvertible() || !s_lu.isInvertible()) return false;
    const Eigen::MatrixXcd r_inv = r_lu.inverse();
    const Eigen::MatrixXcd s_inv = s_lu.inverse();

    Eigen::MatrixXcd C(n_out, states);
    for (Eigen::Index t = 0; t < pole_count; t++) C.middleCols(t * n_in, n_in) = matrices[std::size_t(t)];
    // B_ss stacks identities, so every row block of B R^-1 D^H C and of B R^-1 B^H is the same.
    const Eigen::MatrixXcd top_left_row = r_inv * D.adjoint() * C;  // n_in x states
    const Eigen::MatrixXcd bottom_right_column = -(C.adjoint() * D * r_inv);  // states x n_in

    Eigen::MatrixXcd M(2 * states, 2 * states);
    for (Eigen::Index t = 0; t < pole_count; t++) {
        M.block(t * n_in, 0, n_in, states) = top_left_row;
        for (Eigen::Index u = 0; u < pole_count; u++) {
            M.block(t * n_in, states + u * n_in, n_in, n_in) = r_inv;
            M.block(states + t * n_in, states + u * n_in, n_in, n_in) = bottom_right_column.middleRows(t * n_in, n_in);
        }
    }
    M.bottomLeftCorner(states, states) = -(C.adjoint() * s_inv * C);
    for (Eigen::Index k = 0; k < states; k++) {
        const std::complex<double> pole = poles[std::size_t(k / n_in)];
        M(k, k) += pole;
        M(states + k, states + k) -= std::conj(pole);
    }
    if (!M.allFinite()) return false;
    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> solver(M, false);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::VectorXcd& values = solver.eigenvalues();
    if (!values.allFinite()) return false;
    eigenvalues.assign(values.data(), values.data() + values.size());
    std::sort(eigenvalues.begin(), eigenvalues.end(), eigenvalue_order);
    return true;
}

uint64_t count_violations(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                          const std::vector<std::complex<double>>& eigenvalues, double level, double scaling,
                          std::vector<double>& crossings, std::vector<uint64_t>& bands) {
    crossings.clear();
    bands.clear();
    // Only eigenvalues on the imaginary axis are crossings; the others are left out, with a tolerance far
    // above the rounding of the eigenvalues (and of the square roots of the half-size product).
    double largest = 0;
    for (const auto& value : eigenvalues) largest = std::max(largest, std::abs(value));
    std::vector<double> axis;  // imaginary parts, in eigenvalue order
    for (const auto& value : eigenvalues)
        if (std::abs(value.real()) <= AXIS_TOLERANCE * largest) axis.push_back(value.imag());
    const std::size_t K = axis.size();
    std::vector<uint64_t> counts(K + 1, 0);
    counts[0] = count_at_or_above(matrices.back(), level);
    if (K == 0) {
        bands.push_back(counts[0]);
        return counts[0];
    }
    counts[K] = counts[0];
    for (std::size_t m = 0; m + 1 < K; m++) {
        const std::complex<double> s(0.0, 0.5 * (axis[m] + axis[m + 1]));
        counts[m + 1] = count_at_or_above(response_at(poles, matrices, s), level);
    }
    bands.push_back(counts[0]);
    for (std::size_t j = 0; j < K; j++) {
        if (counts[j + 1] == counts[j]) continue;
        crossings.push_back(-axis[j] / scaling);
        bands.push_back(counts[j + 1]);
    }
    if (crossings.empty()) return counts[0];
    uint64_t total = 0;
    for (std::size_t b = 0; b + 1 < bands.size(); b++) total += bands[b];
    return total;
}

bool check_passivity(const ComplexVector& poles, const ResidueTable& table, std::size_t n_in, std::size_t n_out,
                     double scaling) {
    if (n_in == 0 || n_out == 0) return true;
    const std::vector<Eigen::MatrixXcd> matrices = residue_matrices(poles, table, n_in, n_out);
    // Non-finite numbers would give NaN eigenvalues, which have no order.
    if (!finite_model(poles, matrices)) return false;
    const Eigen::VectorXd values = singular_values(matrices.back());
    if (values.size() > 0 && values[0] > 1) return false;
    if (poles.empty()) return true;
    if (values.size() > 0 && values[0] == 1) return false;
    // Crossing frequencies are divided by the scaling.
    if (scaling == 0 || !std::isfinite(scaling)) return false;
    // A pole on the axis with a residue makes the response unbounded there.
    for (std::size_t n = 0; n < poles.size(); n++)
        if (poles[n].real() == 0 && !matrices[n].isZero(0.0)) return false;
    ComplexVector normalised = poles;
    std::vector<Eigen::MatrixXcd> normalised_matrices = matrices;
    const double factor = pole_normalisation(poles);
    normalise_model(normalised, normalised_matrices, factor);
    if (sampled_violation(normalised, normalised_matrices)) return false;
    if (passivity_certificate(normalised, normalised_matrices)) return true;
    std::vector<std::complex<double>> eigenvalues;
    if (!crossing_eigenvalues(normalised, normalised_matrices, 1.0, eigenvalues)) return false;
    std::vector<double> crossings;
    std::vector<uint64_t> bands;
    if (count_violations(normalised, normalised_matrices, eigenvalues, 1.0, scaling / factor, crossings, bands) != 0)
        return false;
    return resonance_violations(normalised, normalised_matrices, 1.0).empty();
}

bool PoleResidueMatrix::is_passive() const {
    if (!residues_consistent()) return false;
    const ResidueTable table = gather_residue_table(residues);
    return check_passivity(poles, table, table.inputs.size(), table.outputs.size(), frequency_scaling);
}

}  // namespace lumo
