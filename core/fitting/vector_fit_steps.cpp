#include "fitting/vector_fit_steps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <new>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "base/parallel.h"
#include "fitting/vector_fit_kernels.h"

namespace lumo {

namespace {

using Complex = std::complex<double>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Relocated poles keep at least this distance from the imaginary axis.
constexpr double MIN_REAL_PART = 1e-10;

template <bool Real>
using Scalar = std::conditional_t<Real, double, Complex>;
template <bool Real>
using Matrix = Eigen::Matrix<Scalar<Real>, Eigen::Dynamic, Eigen::Dynamic>;
template <bool Real>
using Vector = Eigen::Matrix<Scalar<Real>, Eigen::Dynamic, 1>;

enum class PoleKind { Single, PairFirst, PairSecond };

// Real-variant role of a pole: a pair is led by its member with positive imaginary part.
PoleKind kind_of(const Complex& pole) {
    if (pole.imag() > 0) return PoleKind::PairFirst;
    if (pole.imag() < 0) return PoleKind::PairSecond;
    return PoleKind::Single;
}

// Whether the pairs of a real-variant list number P columns: as many members above the real axis as below.
bool balanced(const Eigen::VectorXcd& poles) {
    Eigen::Index above = 0;
    Eigen::Index below = 0;
    for (const Complex& pole : poles) {
        above += pole.imag() > 0;
        below += pole.imag() < 0;
    }
    return above == below;
}

// Rows of one complex equation block: as they are, or real parts over imaginary parts.
template <bool Real, class Source, class Target>
void place_rows(const Source& source, Eigen::Index rows, Target&& target) {
    if constexpr (Real) {
        target.topRows(rows) = source.real();
        target.middleRows(rows, rows) = source.imag();
    } else {
        target.topRows(rows) = source;
    }
}

// A column-major matrix in storage at the kernels' operand alignment, so that they take it in place.
template <bool Real>
class AlignedMatrix {
public:
    AlignedMatrix(Eigen::Index rows, Eigen::Index cols)
        : storage_(static_cast<Scalar<Real>*>(::operator new(std::size_t(rows * cols) * sizeof(Scalar<Real>),
                                                             std::align_val_t(vector_fit_kernels::OPERAND_ALIGNMENT)))),
          view_(storage_.get(), rows, cols) {}
    Eigen::Map<Matrix<Real>>& matrix() { return view_; }
    const Eigen::Map<Matrix<Real>>& matrix() const { return view_; }

private:
    struct Release {
        void operator()(Scalar<Real>* data) const {
            ::operator delete(data, std::align_val_t(vector_fit_kernels::OPERAND_ALIGNMENT));
        }
    };
    std::unique_ptr<Scalar<Real>, Release> storage_;
    Eigen::Map<Matrix<Real>> view_;
};

// The first `columns` columns of -diag(h) D into `target` as rows of equations (place_rows); the real form
// forms each product once for both of its rows.
template <bool Real, class Target>
void place_products(const Eigen::MatrixXcd& H, Eigen::Index e, const Eigen::MatrixXcd& D, Eigen::Index columns,
                    Target& target) {
    const Eigen::Index n = D.rows();
    if constexpr (Real) {
        const Complex* h = H.col(e).data();
        for (Eigen::Index j = 0; j < columns; j++) {
            const Complex* basis = D.col(j).data();
            double* column = target.col(j).data();
            // The parts of the complex product, written out so that the loop vectorises.
            for (Eigen::Index i = 0; i < n; i++) {
                const double hr = h[i].real();
                const double hi = h[i].imag();
                const double dr = basis[i].real();
                const double di = basis[i].imag();
                column[i] = -(hr * dr - hi * di);
                column[n + i] = -(hr * di + hi * dr);
            }
        }
    } else {
        target.topLeftCorner(n, columns) = -(H.col(e).asDiagonal() * D.leftCols(columns));
    }
}

// Least-squares solutions of a x = b by a column-pivoting QR.
template <class Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> least_squares(
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& a,
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& b) {
    if (vector_fit_kernels::avx2_available()) {
        Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> x(a.cols(), b.cols());
        vector_fit_kernels::least_squares_avx2(a.data(), a.rows(), a.cols(), b.data(), b.cols(), x.data());
        return x;
    }
    return Eigen::ColPivHouseholderQR<Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>>(a).solve(b);
}

// Solves the stacked reduced system by a column-pivoting QR after scaling its columns to unit norm.
template <bool Real>
Vector<Real> solve_scaled(Matrix<Real>& stacked, const Vector<Real>& right) {
    Eigen::VectorXd scale(stacked.cols());
    for (Eigen::Index j = 0; j < stacked.cols(); j++) {
        scale(j) = 1.0 / stacked.col(j).norm();
        stacked.col(j) *= scale(j);
    }
    Vector<Real> y = least_squares<Scalar<Real>>(stacked, right);
    for (Eigen::Index j = 0; j < y.size(); j++) y(j) *= scale(j);
    return y;
}

// Elimination of each element's own coefficients. The element's equations are
//     [D_f | -G] (c; y) = b   (plus, for the relaxed form, a last row [0 | w] (c; y) = x),
// and the best c for any y leaves the projection of -G y - b off the columns of D_f, which all elements
// share. So, with an orthonormal basis Q of D_f's columns (computed once), the element's reduced system is
// the triangle of [(I - Q Q^H)(-G) | (I - Q Q^H) b] (with the last row appended): its top block and last
// column, the same least-squares system as the matching block of a QR factorisation of the whole element
// matrix, at a fraction of its cost.
template <bool Real>
class Elimination {
public:
    Elimination(const Eigen::MatrixXcd& D, Eigen::Index own, Eigen::Index rows) : rows_(rows), q_(rows, own) {
        Matrix<Real> basis(rows, own);
        place_rows<Real>(D.leftCols(own), D.rows(), basis);
        if (vector_fit_kernels::avx2_available()) {
            vector_fit_kernels::orthonormal_columns_avx2(basis.data(), rows, own, q_.matrix().data());
            return;
        }
        const Eigen::HouseholderQR<Matrix<Real>> qr(basis);
        q_.matrix() = qr.householderQ() * Matrix<Real>::Identity(rows, own);
    }

    // Buffers of one thread.
    struct Workspace {
        Workspace(Eigen::Index rows, Eigen::Index cols) : storage(rows, cols), augmented(storage.matrix()) {}
        AlignedMatrix<Real> storage;
        Eigen::Map<Matrix<Real>> augmented;
        Matrix<Real> projection;
        Eigen::HouseholderQR<Matrix<Real>> qr;
    };

    // `space.augmented` holds [-G | b] in its first rows and any extra row below; the reduced block
    // (size x size) and right side go to row `at` of the stacked system.
    void reduce(Workspace& space, Eigen::Index size, Eigen::Index at, Matrix<Real>& stacked,
                Vector<Real>& right) const {
        const Eigen::Map<Matrix<Real>>& q = q_.matrix();
        if (vector_fit_kernels::avx2_available()) {
            vector_fit_kernels::reduce_avx2(q.data(), rows_, q.cols(), space.augmented.data(),
                                            space.augmented.rows(), size, stacked.data(), stacked.rows(), at,
                                            right.data());
            return;
        }
        space.projection.noalias() = q.adjoint() * space.augmented.topRows(rows_);
        space.augmented.topRows(rows_).noalias() -= q * space.projection;
        space.qr.compute(space.augmented);
        const auto& factor = space.qr.matrixQR();
        stacked.middleRows(at, size) = factor.topLeftCorner(size, size).template triangularView<Eigen::Upper>();
        right.segment(at, size) = factor.col(size).head(size);
    }

    // Calls reduce for every element, on as many threads as the work keeps busy (at least WORKER_WORK
    // floating-point operations each: a thread that waits for a core on a loaded machine holds up the
    // whole step, so small and middling fits stay on fewer threads or the calling one); each element's
    // rows of the stacked system are its own, so the result does not depend on the threads. Each worker
    // keeps its buffers from element to element; `fill` writes every entry of the element's matrix.
    template <class Fill>
    void reduce_all(Eigen::Index elements, Eigen::Index size, Eigen::Index extra_rows, Matrix<Real>& stacked,
                    Vector<Real>& right, const Fill& fill) const {
        const double work =
            double(elements) * double(rows_) * double(size + 1) * double(size + 1 + 3 * q_.matrix().cols());
        const std::size_t workers = std::max<std::size_t>(
            1, std::min({std::size_t(work / WORKER_WORK), std::size_t(available_cores()), std::size_t(elements)}));
        std::atomic<Eigen::Index> next{0};
        parallel_for(workers, unsigned(workers), [&](std::size_t) {
            Workspace space(rows_ + extra_rows, size + 1);
            for (Eigen::Index e = next++; e < elements; e = next++) {
                fill(e, space.augmented);
                reduce(space, size, e * size, stacked, right);
            }
        });
    }

private:
    // Floating-point operations that make it worth a thread.
    static constexpr double WORKER_WORK = 2e7;
    Eigen::Index rows_;
    AlignedMatrix<Real> q_;
};

double relocated_real_part(double r, bool stable) {
    if (stable) return std::abs(r) < MIN_REAL_PART ? -MIN_REAL_PART : -std::abs(r);
    if (r > -MIN_REAL_PART && r <= 0) return -MIN_REAL_PART;
    if (r > 0 && r < MIN_REAL_PART) return MIN_REAL_PART;
    return r;
}

}  // namespace

bool vector_fit_kernels::avx2_available() {
#if defined(LUMORA_FITTING_AVX2) && (defined(__x86_64__) || defined(__i386__))
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
#else
    return false;
#endif
}

template <bool Real>
void cauchy_basis(const Eigen::VectorXcd& s, const Eigen::VectorXcd& poles, Eigen::MatrixXcd& D) {
    const Eigen::Index count = poles.size();
    if (Real && !balanced(poles)) {
        D.leftCols(count).setConstant(Complex(NaN, NaN));
        return;
    }
    const Complex i_unit(0.0, 1.0);
    Eigen::Index k = 0;
    for (Eigen::Index j = 0; j < count; j++) {
        const Complex p = poles(j);
        const PoleKind kind = Real ? kind_of(p) : PoleKind::Single;
        if (kind == PoleKind::PairSecond) continue;
        if (kind == PoleKind::Single) {
            for (Eigen::Index i = 0; i < s.size(); i++) D(i, k) = Complex(1.0, 0.0) / (s(i) - p);
            k++;
            continue;
        }
        const Complex q = std::conj(p);
        for (Eigen::Index i = 0; i < s.size(); i++) {
            const Complex a = Complex(1.0, 0.0) / (s(i) - p);
            const Complex b = Complex(1.0, 0.0) / (s(i) - q);
            D(i, k) = a + b;
            D(i, k + 1) = i_unit * a - i_unit * b;
        }
        k += 2;
    }
}

template <bool Real, bool Feedthrough>
void solve_sigma_relaxed(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, Coefficients<Real>& sigma, double x) {
    const Eigen::Index n = H.rows();
    const Eigen::Index elements = H.cols();
    const Eigen::Index k = D.cols();
    const Eigen::Index own = Feedthrough ? k : k - 1;
    const Eigen::Index rows = Real ? 2 * n : n;
    // The relaxation row asks for sum over the samples of Re sigma(s) = N, weighted by x / N.
    Eigen::RowVectorXd weights(k);
    for (Eigen::Index j = 0; j < k; j++) weights(j) = (x / double(n)) * D.col(j).real().sum();

    const Elimination<Real> elimination(D, own, rows);
    Matrix<Real> stacked(elements * k, k);
    Vector<Real> right(elements * k);
    elimination.reduce_all(elements, k, 1, stacked, right, [&](Eigen::Index e, auto& augmented) {
        place_products<Real>(H, e, D, k, augmented);
        augmented.col(k).head(rows).setZero();
        augmented.block(rows, 0, 1, k) = weights.template cast<Scalar<Real>>();
        augmented(rows, k) = x;
    });
    sigma = solve_scaled<Real>(stacked, right);
}

template <bool Real, bool Feedthrough>
void solve_sigma_fixed(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, Coefficients<Real>& sigma) {
    const Eigen::Index n = H.rows();
    const Eigen::Index elements = H.cols();
    const Eigen::Index p = D.cols() - 1;
    const Eigen::Index own = Feedthrough ? p + 1 : p;
    const Eigen::Index rows = Real ? 2 * n : n;
    const Scalar<Real> constant = sigma(p);

    const Elimination<Real> elimination(D, own, rows);
    Matrix<Real> stacked(elements * p, p);
    Vector<Real> right(elements * p);
    elimination.reduce_all(elements, p, 0, stacked, right, [&](Eigen::Index e, auto& augmented) {
        place_products<Real>(H, e, D, p, augmented);
        place_rows<Real>(constant * H.col(e), n, augmented.col(p));
    });
    sigma.head(p) = solve_scaled<Real>(stacked, right);
}

template <bool Real, bool Stable>
void relocate_poles(const Coefficients<Real>& sigma, Eigen::VectorXcd& poles) {
    const Eigen::Index count = poles.size();
    const auto fail = [&] { poles.setConstant(Complex(NaN, NaN)); };
    Eigen::VectorXcd eigenvalues;
    if constexpr (Real) {
        if (!balanced(poles)) return fail();
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(count, count);
        Eigen::VectorXd b = Eigen::VectorXd::Zero(count);
        Eigen::Index j = 0;
        for (const Complex& p : poles) {
            const PoleKind kind = kind_of(p);
            if (kind == PoleKind::PairSecond) continue;
            if (kind == PoleKind::Single) {
                A(j, j) = p.real();
                b(j) = 1.0;
                j++;
                continue;
            }
            A(j, j) = p.real();
            A(j, j + 1) = p.imag();
            A(j + 1, j) = -p.imag();
            A(j + 1, j + 1) = p.real();
            b(j) = 2.0;
            j += 2;
        }
        const Eigen::MatrixXd M = A - (b / sigma(count)) * sigma.head(count).transpose();
        if (!M.allFinite()) return fail();
        Eigen::EigenSolver<Eigen::MatrixXd> solver(M, false);
        if (solver.info() != Eigen::Success) return fail();
        eigenvalues = solver.eigenvalues();
    } else {
        const Complex factor = Complex(-1.0, 0.0) / sigma(count);
        Eigen::MatrixXcd M = Eigen::VectorXcd::Ones(count) * (sigma.head(count).transpose() * factor);
        M.diagonal() += poles;
        if (!M.allFinite()) return fail();
        Eigen::ComplexEigenSolver<Eigen::MatrixXcd> solver(M, false);
        if (solver.info() != Eigen::Success) return fail();
        eigenvalues = solver.eigenvalues();
        // Increasing modulus; of equal moduli the first comes first.
        for (Eigen::Index i = 0; i < count; i++) {
            Eigen::Index smallest = i;
            for (Eigen::Index m = i + 1; m < count; m++)
                if (std::abs(eigenvalues(m)) < std::abs(eigenvalues(smallest))) smallest = m;
            if (smallest != i) {
                const Complex chosen = eigenvalues(smallest);
                for (Eigen::Index m = smallest; m > i; m--) eigenvalues(m) = eigenvalues(m - 1);
                eigenvalues(i) = chosen;
            }
        }
    }
    if (Real && !balanced(eigenvalues)) return fail();
    Eigen::Index l = 0;
    for (const Complex& lambda : eigenvalues) {
        const Complex moved(relocated_real_part(lambda.real(), Stable), lambda.imag());
        const PoleKind kind = Real ? kind_of(lambda) : PoleKind::Single;
        if (kind == PoleKind::PairSecond) continue;
        poles(l++) = moved;
        if (kind == PoleKind::PairFirst) poles(l++) = std::conj(moved);
    }
}

template <bool Real, bool Feedthrough>
void solve_residues(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, CoefficientMatrix<Real>& R) {
    const Eigen::Index n = H.rows();
    const Eigen::Index own = Feedthrough ? D.cols() : D.cols() - 1;
    if constexpr (Real) {
        Eigen::MatrixXd basis(2 * n, own);
        place_rows<true>(D.leftCols(own), n, basis);
        Eigen::MatrixXd data(2 * n, H.cols());
        place_rows<true>(H, n, data);
        R = least_squares<double>(basis, data);
    } else {
        R = least_squares<Complex>(D.leftCols(own), H);
    }
}

void real_model_product(const Eigen::MatrixXcd& D, Eigen::Index own, const Eigen::MatrixXd& R, Eigen::MatrixXcd& model) {
    const Eigen::Index n = D.rows();
    const Eigen::Index elements = R.cols();
    const auto basis = D.leftCols(own);
    // The sums below are those of Eigen's complex matrix product kernel where Eigen uses it (not for small
    // products, which it evaluates coefficient by coefficient, nor for products with one row or column), in
    // one pass over the depth (fewer than 128 terms), on processors whose builds multiply and add in two
    // roundings; a product with a zero imaginary part is an exact zero there, unless a factor is not finite.
    bool kernel_sums = n > 1 && elements > 1 && own > 0 && own <= 128 &&
                       own + n + elements >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD && basis.allFinite() && R.allFinite();
#if !defined(__x86_64__) || defined(__FMA__)
    kernel_sums = false;
#endif
    if (!kernel_sums) {
        model.noalias() = basis * R.cast<Complex>();
        return;
    }
    // Each entry sums its terms in order; in columns of the groups of four, the terms of each run of eight
    // go to two partial sums (even and odd terms) that are added after the last whole run.
    model.resize(n, elements);
    const Eigen::Index grouped = elements & ~Eigen::Index(3);
    const Eigen::Index runs = own & ~Eigen::Index(7);
    constexpr Eigen::Index ROWS = 64;
    Complex even[4][ROWS];
    Complex odd[4][ROWS];
    for (Eigen::Index e = 0; e < elements; e += 4) {
        const int group = int(std::min<Eigen::Index>(4, elements - e));
        const bool split = e < grouped;
        for (Eigen::Index start = 0; start < n; start += ROWS) {
            const Eigen::Index count = std::min(ROWS, n - start);
            for (int c = 0; c < group; c++)
                for (Eigen::Index i = 0; i < count; i++) even[c][i] = odd[c][i] = Complex();
            for (Eigen::Index k = 0; k < own; k++) {
                const Complex* column = basis.col(k).data() + start;
                const bool to_odd = split && k < runs && (k & 1);
                for (int c = 0; c < group; c++) {
                    const double r = R(k, e + c);
                    Complex* sum = to_odd ? odd[c] : even[c];
                    for (Eigen::Index i = 0; i < count; i++)
                        sum[i] = Complex(sum[i].real() + column[i].real() * r, sum[i].imag() + column[i].imag() * r);
                }
                if (split && k + 1 == runs)
                    for (int c = 0; c < group; c++)
                        for (Eigen::Index i = 0; i < count; i++)
                            even[c][i] = Complex(even[c][i].real() + odd[c][i].real(), even[c][i].imag() + odd[c][i].imag());
            }
            for (int c = 0; c < group; c++)
                std::copy(even[c], even[c] + count, model.col(e + c).data() + start);
        }
    }
}

template void cauchy_basis<false>(const Eigen::VectorXcd&, const Eigen::VectorXcd&, Eigen::MatrixXcd&);
template void cauchy_basis<true>(const Eigen::VectorXcd&, const Eigen::VectorXcd&, Eigen::MatrixXcd&);

#define LUMORA_FLAG_STEPS(REAL, FLAG)                                                                          \
    template void solve_sigma_relaxed<REAL, FLAG>(const Eigen::MatrixXcd&, const Eigen::MatrixXcd&,            \
                                                  Coefficients<REAL>&, double);                                \
    template void solve_sigma_fixed<REAL, FLAG>(const Eigen::MatrixXcd&, const Eigen::MatrixXcd&,              \
                                                Coefficients<REAL>&);                                          \
    template void relocate_poles<REAL, FLAG>(const Coefficients<REAL>&, Eigen::VectorXcd&);                    \
    template void solve_residues<REAL, FLAG>(const Eigen::MatrixXcd&, const Eigen::MatrixXcd&, CoefficientMatrix<REAL>&);
LUMORA_FLAG_STEPS(false, false)
LUMORA_FLAG_STEPS(false, true)
LUMORA_FLAG_STEPS(true, false)
LUMORA_FLAG_STEPS(true, true)
#undef LUMORA_FLAG_STEPS

}  // namespace lumo
