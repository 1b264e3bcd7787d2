// Built with AVX2 and FMA enabled (see CMakeLists.txt); only called when the processor has them. Eigen is
// renamed here so that its instantiations, compiled for AVX2, never merge with the plain build's.
#define Eigen lumora_eigen_avx2
#include <Eigen/Core>
#include <Eigen/QR>

#include "fitting/vector_fit_kernels.h"

namespace lumo::vector_fit_kernels {

namespace {

template <class Scalar>
void reduce(const Scalar* q, std::ptrdiff_t rows, std::ptrdiff_t own, Scalar* augmented, std::ptrdiff_t total_rows,
            std::ptrdiff_t size, Scalar* stacked, std::ptrdiff_t stacked_rows, std::ptrdiff_t at, Scalar* right) {
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    const Eigen::Map<const Matrix> basis(q, rows, own);
    Eigen::Map<Matrix> system(augmented, total_rows, size + 1);
    const Matrix projection = basis.adjoint() * system.topRows(rows);
    system.topRows(rows).noalias() -= basis * projection;
    const Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(system);
    Eigen::Map<Matrix> target(stacked, stacked_rows, size);
    target.middleRows(at, size) = system.topLeftCorner(size, size).template triangularView<Eigen::Upper>();
    Eigen::Map<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>(right + at, size) = system.col(size).head(size);
}

template <class Scalar>
void orthonormal_columns(const Scalar* a, std::ptrdiff_t rows, std::ptrdiff_t cols, Scalar* q) {
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    const Eigen::HouseholderQR<Matrix> qr(Eigen::Map<const Matrix>(a, rows, cols));
    Eigen::Map<Matrix>(q, rows, cols) = qr.householderQ() * Matrix::Identity(rows, cols);
}

template <class Scalar>
void least_squares(const Scalar* a, std::ptrdiff_t rows, std::ptrdiff_t cols, const Scalar* b, std::ptrdiff_t count,
                   Scalar* x) {
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    const Eigen::ColPivHouseholderQR<Matrix> qr(Eigen::Map<const Matrix>(a, rows, cols));
    Eigen::Map<Matrix>(x, cols, count) = qr.solve(Eigen::Map<const Matrix>(b, rows, count));
}

}  // namespace

#if defined(__AVX2__) && defined(__FMA__)
bool avx2_built() { return true; }
#else
bool avx2_built() { return false; }
#endif

void reduce_avx2(const double* q, std::ptrdiff_t rows, std::ptrdiff_t own, double* augmented,
                 std::ptrdiff_t total_rows, std::ptrdiff_t size, double* stacked, std::ptrdiff_t stacked_rows,
                 std::ptrdiff_t at, double* right) {
    reduce(q, rows, own, augmented, total_rows, size, stacked, stacked_rows, at, right);
}

void reduce_avx2(const std::complex<double>* q, std::ptrdiff_t rows, std::ptrdiff_t own,
                 std::complex<double>* augmented, std::ptrdiff_t total_rows, std::ptrdiff_t size,
                 std::complex<double>* stacked, std::ptrdiff_t stacked_rows, std::ptrdiff_t at,
                 std::complex<double>* right) {
    reduce(q, rows, own, augmented, total_rows, size, stacked, stacked_rows, at, right);
}

void orthonormal_columns_avx2(const double* a, std::ptrdiff_t rows, std::ptrdiff_t cols, double* q) {
    orthonormal_columns(a, rows, cols, q);
}

void orthonormal_columns_avx2(const std::complex<double>* a, std::ptrdiff_t rows, std::ptrdiff_t cols,
                              std::complex<double>* q) {
    orthonormal_columns(a, rows, cols, q);
}

void least_squares_avx2(const double* a, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* b,
                        std::ptrdiff_t count, double* x) {
    least_squares(a, rows, cols, b, count, x);
}

void least_squares_avx2(const std::complex<double>* a, std::ptrdiff_t rows, std::ptrdiff_t cols,
                        const std::complex<double>* b, std::ptrdiff_t count, std::complex<double>* x) {
    least_squares(a, rows, cols, b, count, x);
}

}  // namespace lumo::vector_fit_kernels
