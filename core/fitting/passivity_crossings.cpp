// Where the response of a pole-residue model reaches a level, found reliably on ill-conditioned models: the
// Hamiltonian's eigenvalues from several views of the model, and a search of the resonances' peaks that
// confirms a verdict of the eigenvalues.

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "fitting/passivity.h"

namespace lumo {

namespace {

using Complex = std::complex<double>;

// Whether a residue matrix takes part in the response.
bool active(const Eigen::MatrixXcd& matrix) { return !matrix.isZero(0.0); }

// The model seen from z = 1 / (s - i w): with q_n = p_n - i w, each term R_n / (s - p_n) equals
// -R_n / q_n - (R_n / q_n^2) / (z - 1 / q_n), so the view has the poles 1 / q_n, the residues -R_n / q_n^2 and
// the constant H(i w). The imaginary axis maps onto itself, and an eigenvalue mu of the view's Hamiltonian is
// the eigenvalue i w + 1 / mu of the model's. Poles without residues are left out. A real model seen from
// w = 0 stays real (the conjugate of each pole and residue is computed as the conjugate).
struct View {
    ComplexVector poles;
    std::vector<Eigen::MatrixXcd> matrices;
};

bool inverse_view(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices, double w, bool real,
                  View& view) {
    view.poles.clear();
    view.matrices.clear();
    Eigen::MatrixXcd constant = response_at(poles, matrices, Complex(0.0, w));
    if (real) constant = constant.real().cast<Complex>();
    for (std::size_t n = 0; n < poles.size(); n++) {
        if (!active(matrices[n])) continue;
        const Complex q = poles[n] - Complex(0.0, w);
        if (q == Complex(0.0, 0.0)) return false;
        const Complex inverse = reciprocal(q);
        view.poles.push_back(inverse);
        view.matrices.push_back(matrices[n] * (-(inverse * inverse)));
    }
    view.matrices.push_back(std::move(constant));
    return finite_model(view.poles, view.matrices);
}

// Largest singular value (closed form for two columns or rows).
double largest_singular_value(const Eigen::MatrixXcd& matrix) {
    if (std::min(matrix.rows(), matrix.cols()) <= 1) return matrix.norm();
    const Eigen::MatrixXcd gram = matrix.cols() <= matrix.rows() ? Eigen::MatrixXcd(matrix.adjoint() * matrix)
                                                                 : Eigen::MatrixXcd(matrix * matrix.adjoint());
    double largest = 0;
    if (gram.rows() == 2) {
        const double a = gram(0, 0).real();
        const double d = gram(1, 1).real();
        largest = 0.5 * (a + d) + std::hypot(0.5 * (a - d), std::abs(gram(0, 1)));
    } else {
        largest =
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd>(gram, Eigen::EigenvaluesOnly).eigenvalues().maxCoeff();
    }
    return std::sqrt(std::max(largest, 0.0));
}

// The largest singular value of the response on the imaginary axis, the terms of the poles with residues
// formed as one matrix-vector product.
class AxisResponse {
public:
    AxisResponse(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices)
        : rows_(matrices.back().rows()), cols_(matrices.back().cols()), constant_(matrices.back().reshaped()) {
        for (std::size_t n = 0; n < poles.size(); n++)
            if (active(matrices[n])) poles_.push_back(poles[n]), columns_.push_back(n);
        stacked_.resize(rows_ * cols_, Eigen::Index(columns_.size()));
        for (std::size_t k = 0; k < columns_.size(); k++)
            stacked_.col(Eigen::Index(k)) = matrices[columns_[k]].reshaped();
        weights_.resize(Eigen::Index(poles_.size()));
    }

    double largest(double w) {
        for (std::size_t k = 0; k < poles_.size(); k++)
            weights_[Eigen::Index(k)] = reciprocal(Complex(0.0, w) - poles_[k]);
        value_ = constant_;
        value_.noalias() += stacked_ * weights_;
        return largest_singular_value(value_.reshaped(rows_, cols_));
    }

private:
    Eigen::Index rows_;
    Eigen::Index cols_;
    Eigen::VectorXcd constant_;
    ComplexVector poles_;
    std::vector<std::size_t> columns_;
    Eigen::MatrixXcd stacked_;
    Eigen::VectorXcd weights_;
    Eigen::VectorXcd value_;
};

// Eigenvalues of the Hamiltonian of `view` (normalised first), mapped back to the model's variable and
// appended to `eigenvalues`. False when the view's eigenproblem has no answer.
bool append_view_eigenvalues(View view, double w, double level, std::vector<Complex>& eigenvalues) {
    const double factor = pole_normalisation(view.poles);
    normalise_model(view.poles, view.matrices, factor);
    std::vector<Complex> values;
    if (!hamiltonian_eigenvalues(view.poles, view.matrices, level, values, true, false)) return false;
    for (const Complex& value : values) {
        const Complex mu = value * factor;
        if (mu == Complex(0.0, 0.0)) continue;  // the model's eigenvalue at infinity
        eigenvalues.push_back(Complex(0.0, w) + reciprocal(mu));
    }
    return true;
}

}  // namespace

bool crossing_eigenvalues(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices, double level,
                          std::vector<Complex>& eigenvalues) {
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0;
    std::vector<double> frequencies;
    for (std::size_t n = 0; n < poles.size(); n++) {
        if (!active(matrices[n])) continue;
        smallest = std::min(smallest, std::abs(poles[n]));
        largest = std::max(largest, std::abs(poles[n]));
        frequencies.push_back(poles[n].imag());
    }
    const double constant_gap = level - largest_singular_value(matrices.back());
    const bool spread = !(largest <= VIEW_SPREAD * smallest);
    const bool near_level = !(constant_gap >= NEAR_LEVEL * level);
    const bool views = !frequencies.empty() && (spread || near_level);
    // With views, the model's own eigenvalues without the half-size product, which would square the rounding.
    if (!hamiltonian_eigenvalues(poles, matrices, level, eigenvalues, true, !views)) return false;
    if (!views) return true;

    // From w = 0 the view resolves the eigenvalues of small magnitude, unless the response there is near the
    // level too; then, and when the constant is near the level, a view from the pole frequency where the
    // response is farthest below the level resolves those between. A view without an answer (its constant
    // at the level) adds nothing.
    View view;
    const double zero_gap = level - largest_singular_value(response_at(poles, matrices, Complex(0.0, 0.0)));
    const bool zero_view = zero_gap >= NEAR_LEVEL * level;
    if (zero_view && inverse_view(poles, matrices, 0.0, real_model(poles, matrices), view))
        append_view_eigenvalues(std::move(view), 0.0, level, eigenvalues);
    if (near_level || !zero_view) {
        double best_gap = 0;
        double best_w = 0;
        for (const double w : frequencies) {
            const double gap = level - largest_singular_value(response_at(poles, matrices, Complex(0.0, w)));
            if (gap > best_gap) best_gap = gap, best_w = w;
        }
        if (best_gap > 0 && inverse_view(poles, matrices, best_w, false, view))
            append_view_eigenvalues(std::move(view), best_w, level, eigenvalues);
    }
    std::sort(eigenvalues.begin(), eigenvalues.end(), eigenvalue_order);
    return true;
}

std::vector<double> resonance_violations(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices,
                                         double level) {
    std::vector<double> found;
    AxisResponse response(poles, matrices);
    const auto value = [&](double w) { return response.largest(w); };
    // A real model has the same singular values at -w as at w.
    const bool real = real_model(poles, matrices);
    // Golden-section steps: the bracket shrinks from 4 half-widths to about 1e-6 of one, within a violating
    // band of a peak 1e-12 above the level.
    constexpr int STEPS = 32;
    const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
    for (std::size_t n = 0; n < poles.size(); n++) {
        const double width = std::abs(poles[n].real());
        if (!active(matrices[n]) || !(width > 0) || !std::isfinite(width)) continue;
        if (real && poles[n].imag() < 0) continue;
        const double centre = poles[n].imag();
        double a = centre - 2 * width;
        double b = centre + 2 * width;
        double c = b - ratio * (b - a);
        double d = a + ratio * (b - a);
        double fc = value(c);
        double fd = value(d);
        for (int step = 0; step < STEPS && fc < level && fd < level; step++) {
            if (fc > fd) {
                b = d, d = c, fd = fc;
                c = b - ratio * (b - a);
                fc = value(c);
            } else {
                a = c, c = d, fc = fd;
                d = a + ratio * (b - a);
                fd = value(d);
            }
        }
        if (fc >= level) found.push_back(c);
        else if (fd >= level) found.push_back(d);
    }
    return found;
}

}  // namespace lumo
