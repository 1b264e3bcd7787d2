// Built with AVX2 and FMA enabled (see CMakeLists.txt); only called when the processor has them. Eigen is
// renamed here so that its instantiations, compiled for AVX2, never merge with the plain build's.
// Compiled without those flags (unoptimised builds, which never call it), the element reduction keeps Eigen's QR.
#define Eigen lumora_eigen_avx2
#if defined(__AVX2__) && defined(__FMA__)
#define LUMORA_STREAM_TRIANGLE
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/QR>

#include "fitting/vector_fit_kernels.h"

namespace lumo::vector_fit_kernels {

namespace {

#ifdef LUMORA_STREAM_TRIANGLE
// Rows taken into the triangle at a time by stream_triangle: eight AVX registers per column.
constexpr std::ptrdiff_t BLOCK = 32;
constexpr int LANES = BLOCK / 4;

double horizontal_sum(__m256d x) {
    const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
    return _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
}

// The upper triangle (cols x cols, row-major, row stride cols) of a Householder QR of a (rows x cols,
// column-major, column stride lda). The rows are taken BLOCK at a time: each column's reflector acts on
// one row of the triangle and the block only, so the work stays in the first-level cache, unlike a
// factorisation of the whole tall matrix column by column. The triangle equals that of a QR of the whole
// matrix up to the signs of its rows.
void stream_triangle(const double* a, std::ptrdiff_t lda, std::ptrdiff_t rows, std::ptrdiff_t cols, double* r) {
    std::fill(r, r + cols * cols, 0.0);
    // Column j of the block at block + j * BLOCK, 32-byte aligned.
    std::vector<double> storage(std::size_t(cols * BLOCK + 4));
    double* const block = storage.data() + (-(reinterpret_cast<std::uintptr_t>(storage.data()) / 8) & 3);
    for (std::ptrdiff_t start = 0; start < rows; start += BLOCK) {
        const std::ptrdiff_t count = std::min(BLOCK, rows - start);
        for (std::ptrdiff_t j = 0; j < cols; j++) {
            const double* source = a + j * lda + start;
            std::copy(source, source + count, block + j * BLOCK);
            std::fill(block + j * BLOCK + count, block + (j + 1) * BLOCK, 0.0);
        }
        for (std::ptrdiff_t k = 0; k < cols; k++) {
            const double* x = block + k * BLOCK;
            __m256d v[LANES];
            for (int l = 0; l < LANES; l++) v[l] = _mm256_load_pd(x + 4 * l);
            __m256d squares = _mm256_mul_pd(v[0], v[0]);
            for (int l = 1; l < LANES; l++) squares = _mm256_fmadd_pd(v[l], v[l], squares);
            const double tail = horizontal_sum(squares);
            double* row = r + k * cols;
            const double alpha = row[k];
            // As Eigen's makeHouseholder: no reflection when the part below the diagonal vanishes.
            if (tail <= std::numeric_limits<double>::min()) continue;
            double beta = std::sqrt(alpha * alpha + tail);
            if (alpha >= 0) beta = -beta;
            const double tau = (beta - alpha) / beta;
            const __m256d scale = _mm256_set1_pd(1.0 / (alpha - beta));
            for (int l = 0; l < LANES; l++) v[l] = _mm256_mul_pd(v[l], scale);
            row[k] = beta;
            for (std::ptrdiff_t j = k + 1; j < cols; j++) {
                double* y = block + j * BLOCK;
                __m256d even = _mm256_mul_pd(v[0], _mm256_load_pd(y));
                __m256d odd = _mm256_mul_pd(v[1], _mm256_load_pd(y + 4));
                for (int l = 2; l < LANES; l += 2) {
                    even = _mm256_fmadd_pd(v[l], _mm256_load_pd(y + 4 * l), even);
                    odd = _mm256_fmadd_pd(v[l + 1], _mm256_load_pd(y + 4 * l + 4), odd);
                }
                const double w = (row[j] + horizontal_sum(_mm256_add_pd(even, odd))) * tau;
                row[j] -= w;
                const __m256d step = _mm256_set1_pd(w);
                for (int l = 0; l < LANES; l++)
                    _mm256_store_pd(y + 4 * l, _mm256_fnmadd_pd(step, v[l], _mm256_load_pd(y + 4 * l)));
            }
        }
    }
}
#endif

template <class Scalar>
void reduce(const Scalar* q, std::ptrdiff_t rows, std::ptrdiff_t own, Scalar* augmented, std::ptrdiff_t total_rows,
            std::ptrdiff_t size, Scalar* stacked, std::ptrdiff_t stacked_rows, std::ptrdiff_t at, Scalar* right) {
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    const Eigen::Map<const Matrix> basis(q, rows, own);
    Eigen::Map<Matrix> system(augmented, total_rows, size + 1);
    const Matrix projection = basis.adjoint() * system.topRows(rows);
    system.topRows(rows).noalias() -= basis * projection;
    Eigen::Map<Matrix> target(stacked, stacked_rows, size);
#ifdef LUMORA_STREAM_TRIANGLE
    if constexpr (std::is_same_v<Scalar, double>) {
        using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        RowMajor triangle(size + 1, size + 1);
        stream_triangle(augmented, total_rows, total_rows, size + 1, triangle.data());
        target.middleRows(at, size) = triangle.topLeftCorner(size, size);
        Eigen::Map<Eigen::VectorXd>(right + at, size) = triangle.col(size).head(size);
        return;
    }
#endif
    {
        const Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(system);
        target.middleRows(at, size) = system.topLeftCorner(size, size).template triangularView<Eigen::Upper>();
        Eigen::Map<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>(right + at, size) = system.col(size).head(size);
    }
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
