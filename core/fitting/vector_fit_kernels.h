#pragma once

// Kernels of the vector-fitting steps built a second time for processors with AVX2 and FMA, chosen at run
// time. The plain-pointer interface keeps the two builds of the linear algebra apart: the AVX2 build has
// its own copy of Eigen under another namespace, so that no inline function of one build stands in for the
// other's, and a test of the build (tests/core/avx2_symbols.cmake) checks that the AVX2 object defines no
// outside symbol but its own. Matrices are column-major and dense.

#include <complex>
#include <cstddef>

namespace lumo::vector_fit_kernels {

// Alignment at which the kernels take their operands in place. Eigen's vectorised loops over mapped memory
// start with single values up to the first aligned packet, so that the order of their sums follows the
// address: an operand at another alignment is first copied to a buffer at this one, so that the result
// depends on the values alone (callers that allocate their buffers at this alignment save the copy).
constexpr std::size_t OPERAND_ALIGNMENT = 64;

// Whether the AVX2 kernels were built (LUMORA_FITTING_AVX2, set by the build for optimised x86-64 builds)
// and the processor runs them.
bool avx2_available();

// How the real reduction runs: the projection as a matrix product before the triangle, or fused into the
// triangle's loads of each block of rows (up to the last whole panel of the product kernel); either with
// four-row (AVX2) registers or, where the processor has AVX-512, eight-row ones. All four give the same
// result, bit for bit: the fused forms run the product where its kernel would order the sums otherwise.
enum class ReduceForm { Product, ProductWide, Fused, FusedWide };

// Reduction of one element's equations: `augmented` (total_rows x (size + 1)) holds [A | b] in its first
// `rows` rows and extra rows below them; q (rows x own) has orthonormal columns. Projects the first `rows`
// rows off the columns of q, factorises the whole by Householder QR, and writes the size x size upper
// triangle to rows at .. at + size - 1 of `stacked` (stacked_rows x size) and the first `size` entries of
// the transformed last column to right[at ..]. `augmented` is overwritten.
void reduce_avx2(const double* q, std::ptrdiff_t rows, std::ptrdiff_t own, double* augmented,
                 std::ptrdiff_t total_rows, std::ptrdiff_t size, double* stacked, std::ptrdiff_t stacked_rows,
                 std::ptrdiff_t at, double* right, ReduceForm form = ReduceForm::FusedWide);
void reduce_avx2(const std::complex<double>* q, std::ptrdiff_t rows, std::ptrdiff_t own,
                 std::complex<double>* augmented, std::ptrdiff_t total_rows, std::ptrdiff_t size,
                 std::complex<double>* stacked, std::ptrdiff_t stacked_rows, std::ptrdiff_t at,
                 std::complex<double>* right);

// q (rows x cols): the first columns of the Q factor of a Householder QR of a (rows x cols, rows >= cols),
// an orthonormal basis of its columns.
void orthonormal_columns_avx2(const double* a, std::ptrdiff_t rows, std::ptrdiff_t cols, double* q);
void orthonormal_columns_avx2(const std::complex<double>* a, std::ptrdiff_t rows, std::ptrdiff_t cols,
                              std::complex<double>* q);

// x (cols x count): the least-squares solutions of a x = b (b rows x count) by column-pivoting Householder QR.
void least_squares_avx2(const double* a, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* b,
                        std::ptrdiff_t count, double* x);
void least_squares_avx2(const std::complex<double>* a, std::ptrdiff_t rows, std::ptrdiff_t cols,
                        const std::complex<double>* b, std::ptrdiff_t count, std::complex<double>* x);

}  // namespace lumo::vector_fit_kernels
