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
#include <cstring>
#include <limits>
#include <memory>
#include <new>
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

// The element matrix as the triangle reads it: a (column stride lda), except that its rows below
// `projected` are read as a - q p (q: q_rows x own, column-major; p: own x columns, column-major), each
// entry computed as the matrix product kernel does it: the products summed in order from zero, the sum
// subtracted from the entry of a.
struct Source {
    const double* a;
    std::ptrdiff_t lda;
    const double* q;
    std::ptrdiff_t q_rows;
    std::ptrdiff_t own;
    const double* p;
    std::ptrdiff_t projected;
};

// Rows start .. start + count - 1 of column j of the source into `out`, zero below them up to BLOCK rows.
// `projected` - start is a multiple of four.
void load_column(const Source& source, std::ptrdiff_t j, std::ptrdiff_t start, std::ptrdiff_t count, double* out) {
    const double* a = source.a + j * source.lda + start;
    const double* p = source.p + j * source.own;
    const std::ptrdiff_t fused = std::clamp<std::ptrdiff_t>(source.projected - start, 0, count);
    if (fused == BLOCK) {
        __m256d sum[LANES];
        for (int l = 0; l < LANES; l++) sum[l] = _mm256_setzero_pd();
        for (std::ptrdiff_t k = 0; k < source.own; k++) {
            const double* q = source.q + k * source.q_rows + start;
            const __m256d factor = _mm256_broadcast_sd(p + k);
            for (int l = 0; l < LANES; l++) sum[l] = _mm256_fmadd_pd(_mm256_loadu_pd(q + 4 * l), factor, sum[l]);
        }
        for (int l = 0; l < LANES; l++) _mm256_store_pd(out + 4 * l, _mm256_sub_pd(_mm256_loadu_pd(a + 4 * l), sum[l]));
        return;
    }
    for (std::ptrdiff_t i = 0; i < fused; i += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (std::ptrdiff_t k = 0; k < source.own; k++)
            sum = _mm256_fmadd_pd(_mm256_loadu_pd(source.q + k * source.q_rows + start + i), _mm256_broadcast_sd(p + k),
                                  sum);
        _mm256_store_pd(out + i, _mm256_sub_pd(_mm256_loadu_pd(a + i), sum));
    }
    std::copy(a + fused, a + count, out + fused);
    std::fill(out + count, out + BLOCK, 0.0);
}

// The reflector of triangle row k from the block column `quads` (its eight four-row registers): false when
// there is none (as Eigen's makeHouseholder: the part below the diagonal vanishes). Otherwise writes beta
// to row[k] and gives tau and the factor that turns the block column into the reflector's vector.
bool reflector(const __m256d* quads, double* row, std::ptrdiff_t k, double& tau, double& factor) {
    __m256d squares = _mm256_mul_pd(quads[0], quads[0]);
    for (int l = 1; l < LANES; l++) squares = _mm256_fmadd_pd(quads[l], quads[l], squares);
    const double tail = horizontal_sum(squares);
    const double alpha = row[k];
    if (tail <= std::numeric_limits<double>::min()) return false;
    double beta = std::sqrt(alpha * alpha + tail);
    if (alpha >= 0) beta = -beta;
    tau = (beta - alpha) / beta;
    factor = 1.0 / (alpha - beta);
    row[k] = beta;
    return true;
}

// Step k of the triangle's update by one block (column j at block + j * BLOCK): the reflector of block
// column k acts on row k of the triangle r (row stride cols) and the block's later columns.
inline void triangle_step(double* block, double* r, std::ptrdiff_t k, std::ptrdiff_t cols) {
    const double* x = block + k * BLOCK;
    __m256d v[LANES];
    for (int l = 0; l < LANES; l++) v[l] = _mm256_load_pd(x + 4 * l);
    double* row = r + k * cols;
    double tau = 0.0;
    double factor = 0.0;
    if (!reflector(v, row, k, tau, factor)) return;
    const __m256d scale = _mm256_set1_pd(factor);
    for (int l = 0; l < LANES; l++) v[l] = _mm256_mul_pd(v[l], scale);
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

// The upper triangle (cols x cols, row-major, row stride cols) of a Householder QR of the source's first
// `rows` rows. The rows are taken BLOCK at a time: each column's reflector acts on one row of the triangle
// and the block only, so the work stays in the first-level cache, unlike a factorisation of the whole tall
// matrix column by column. The triangle equals that of a QR of the whole matrix up to the signs of its rows.
// Two blocks go through the steps together, the second one step behind (its step k needs row k as the
// first left it), so that the processor has two independent chains of dependent operations to overlap;
// every row sees the blocks in order, so the result is that of one block after the other.
template <class Load, class Step>
void stream_blocks(const Source& source, std::ptrdiff_t rows, std::ptrdiff_t cols, double* r, double* blocks,
                   const Load& load, const Step& step) {
    std::fill(r, r + cols * cols, 0.0);
    double* const first = blocks;
    double* const second = blocks + cols * BLOCK;
    for (std::ptrdiff_t start = 0; start < rows; start += 2 * BLOCK) {
        const std::ptrdiff_t count = std::min(BLOCK, rows - start);
        const std::ptrdiff_t next = std::clamp<std::ptrdiff_t>(rows - start - BLOCK, 0, BLOCK);
        load(source, start, count, cols, first);
        if (next > 0) load(source, start + BLOCK, next, cols, second);
        for (std::ptrdiff_t k = 0; k <= cols; k++) {
            if (k < cols) step(first, r, k, cols);
            if (next > 0 && k > 0) step(second, r, k - 1, cols);
        }
    }
}

void stream_triangle(const Source& source, std::ptrdiff_t rows, std::ptrdiff_t cols, double* r) {
    // Two blocks, 32-byte aligned.
    std::vector<double> storage(std::size_t(2 * cols * BLOCK + 4));
    double* const blocks = storage.data() + (-(reinterpret_cast<std::uintptr_t>(storage.data()) / 8) & 3);
    const auto load = [](const Source& from, std::ptrdiff_t start, std::ptrdiff_t count, std::ptrdiff_t columns,
                         double* block) {
        for (std::ptrdiff_t j = 0; j < columns; j++) load_column(from, j, start, count, block + j * BLOCK);
    };
    stream_blocks(source, rows, cols, r, blocks, load, triangle_step);
}

// Columns j .. j + G - 1 of a full projected block with eight-row registers: the same operations on each
// entry as load_column, each row piece of q loaded once for the G columns.
template <int G>
__attribute__((target("avx512f"))) inline void project_columns_wide(const Source& source, std::ptrdiff_t j,
                                                                    std::ptrdiff_t start, double* out) {
    constexpr int WIDE = BLOCK / 8;
    __m512d sum[G][WIDE];
    for (int c = 0; c < G; c++)
        for (int l = 0; l < WIDE; l++) sum[c][l] = _mm512_setzero_pd();
    const double* p = source.p + j * source.own;
    for (std::ptrdiff_t k = 0; k < source.own; k++) {
        const double* q = source.q + k * source.q_rows + start;
        __m512d quads[WIDE];
        for (int l = 0; l < WIDE; l++) quads[l] = _mm512_loadu_pd(q + 8 * l);
        for (int c = 0; c < G; c++) {
            const __m512d factor = _mm512_set1_pd(p[k + c * source.own]);
            for (int l = 0; l < WIDE; l++) sum[c][l] = _mm512_fmadd_pd(quads[l], factor, sum[c][l]);
        }
    }
    for (int c = 0; c < G; c++) {
        const double* a = source.a + (j + c) * source.lda + start;
        for (int l = 0; l < WIDE; l++)
            _mm512_store_pd(out + c * BLOCK + 8 * l, _mm512_sub_pd(_mm512_loadu_pd(a + 8 * l), sum[c][l]));
    }
}

// The rows start .. start + count - 1 of the source into the block (column j at block + j * BLOCK), as
// load_column, with eight-row registers for full projected blocks.
__attribute__((target("avx512f"))) void load_block_wide(const Source& source, std::ptrdiff_t start,
                                                        std::ptrdiff_t count, std::ptrdiff_t cols, double* block) {
    if (source.projected - start < BLOCK) {
        for (std::ptrdiff_t j = 0; j < cols; j++) load_column(source, j, start, count, block + j * BLOCK);
        return;
    }
    std::ptrdiff_t j = 0;
    for (; j + 4 <= cols; j += 4) project_columns_wide<4>(source, j, start, block + j * BLOCK);
    if (cols - j == 3) project_columns_wide<3>(source, j, start, block + j * BLOCK);
    else if (cols - j == 2) project_columns_wide<2>(source, j, start, block + j * BLOCK);
    else if (cols - j == 1) project_columns_wide<1>(source, j, start, block + j * BLOCK);
}

// triangle_step with eight-row registers: a register holds an even four-row piece of the block in its
// lower half and the next odd piece in its upper half, so that one instruction does the work of the even
// and the odd chain of the dot products, with the same operations in the same order (the same result).
__attribute__((target("avx512f"))) inline void triangle_step_wide(double* block, double* r, std::ptrdiff_t k,
                                                                  std::ptrdiff_t cols) {
    constexpr int WIDE = BLOCK / 8;
    const double* x = block + k * BLOCK;
    __m256d quads[LANES];
    for (int l = 0; l < LANES; l++) quads[l] = _mm256_load_pd(x + 4 * l);
    double* row = r + k * cols;
    double tau = 0.0;
    double factor = 0.0;
    if (!reflector(quads, row, k, tau, factor)) return;
    const __m512d scale = _mm512_set1_pd(factor);
    __m512d v[WIDE];
    for (int l = 0; l < WIDE; l++) v[l] = _mm512_mul_pd(_mm512_load_pd(x + 8 * l), scale);
    std::ptrdiff_t j = k + 1;
    // Four columns at a time: their four horizontal sums pair the same entries in the same order as
    // horizontal_sum, and the triangle row's four entries are updated as one register.
    const __m256d tau4 = _mm256_set1_pd(tau);
    for (; j + 4 <= cols; j += 4) {
        double* y = block + j * BLOCK;
        __m256d sums[4];
        for (int c = 0; c < 4; c++) {
            const double* column = y + c * BLOCK;
            __m512d sum = _mm512_mul_pd(v[0], _mm512_load_pd(column));
            for (int l = 1; l < WIDE; l++) sum = _mm512_fmadd_pd(v[l], _mm512_load_pd(column + 8 * l), sum);
            sums[c] = _mm256_add_pd(_mm512_castpd512_pd256(sum), _mm512_extractf64x4_pd(sum, 1));
        }
        const __m256d first = _mm256_add_pd(_mm256_permute2f128_pd(sums[0], sums[2], 0x20),
                                            _mm256_permute2f128_pd(sums[0], sums[2], 0x31));
        const __m256d second = _mm256_add_pd(_mm256_permute2f128_pd(sums[1], sums[3], 0x20),
                                             _mm256_permute2f128_pd(sums[1], sums[3], 0x31));
        const __m256d entries = _mm256_loadu_pd(row + j);
        const __m256d w = _mm256_mul_pd(_mm256_add_pd(entries, _mm256_hadd_pd(first, second)), tau4);
        _mm256_storeu_pd(row + j, _mm256_sub_pd(entries, w));
        alignas(32) double steps[4];
        _mm256_store_pd(steps, w);
        for (int c = 0; c < 4; c++) {
            double* column = y + c * BLOCK;
            const __m512d step = _mm512_set1_pd(steps[c]);
            for (int l = 0; l < WIDE; l++)
                _mm512_store_pd(column + 8 * l, _mm512_fnmadd_pd(step, v[l], _mm512_load_pd(column + 8 * l)));
        }
    }
    for (; j < cols; j++) {
        double* y = block + j * BLOCK;
        __m512d sum = _mm512_mul_pd(v[0], _mm512_load_pd(y));
        for (int l = 1; l < WIDE; l++) sum = _mm512_fmadd_pd(v[l], _mm512_load_pd(y + 8 * l), sum);
        const __m256d halves = _mm256_add_pd(_mm512_castpd512_pd256(sum), _mm512_extractf64x4_pd(sum, 1));
        const double w = (row[j] + horizontal_sum(halves)) * tau;
        row[j] -= w;
        const __m512d step = _mm512_set1_pd(w);
        for (int l = 0; l < WIDE; l++)
            _mm512_store_pd(y + 8 * l, _mm512_fnmadd_pd(step, v[l], _mm512_load_pd(y + 8 * l)));
    }
}

// stream_triangle with eight-row registers.
__attribute__((target("avx512f"))) void stream_triangle_wide(const Source& source, std::ptrdiff_t rows,
                                                             std::ptrdiff_t cols, double* r) {
    // Two blocks, 64-byte aligned.
    std::vector<double> storage(std::size_t(2 * cols * BLOCK + 8));
    double* const blocks = storage.data() + (-(reinterpret_cast<std::uintptr_t>(storage.data()) / 8) & 7);
    stream_blocks(source, rows, cols, r, blocks, load_block_wide, triangle_step_wide);
}

bool wide_available() {
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}
#endif

// An operand at OPERAND_ALIGNMENT: the caller's memory when it is there already, else a copy of it (Value
// may be const).
template <class Value>
class AlignedOperand {
public:
    AlignedOperand(Value* source, std::ptrdiff_t count) : data_(source) {
        if (reinterpret_cast<std::uintptr_t>(source) % OPERAND_ALIGNMENT == 0) return;
        const std::size_t bytes = std::size_t(count) * sizeof(Value);
        storage_.reset(static_cast<Stored*>(::operator new(bytes, std::align_val_t(OPERAND_ALIGNMENT))));
        std::memcpy(storage_.get(), source, bytes);
        data_ = storage_.get();
    }
    Value* data() const { return data_; }

private:
    using Stored = std::remove_const_t<Value>;
    struct Release {
        void operator()(Stored* data) const { ::operator delete(data, std::align_val_t(OPERAND_ALIGNMENT)); }
    };
    std::unique_ptr<Stored, Release> storage_;
    Value* data_;
};

template <class Scalar>
void reduce(const Scalar* q_source, std::ptrdiff_t rows, std::ptrdiff_t own, Scalar* augmented_source,
            std::ptrdiff_t total_rows, std::ptrdiff_t size, Scalar* stacked, std::ptrdiff_t stacked_rows,
            std::ptrdiff_t at, Scalar* right, ReduceForm form) {
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    // Both are read by Eigen's vectorised loops (the augmented matrix is factorised in place).
    const AlignedOperand<const Scalar> aligned_q(q_source, rows * own);
    const AlignedOperand<Scalar> aligned_augmented(augmented_source, total_rows * (size + 1));
    const Scalar* const q = aligned_q.data();
    Scalar* const augmented = aligned_augmented.data();
    const Eigen::Map<const Matrix> basis(q, rows, own);
    Eigen::Map<Matrix> system(augmented, total_rows, size + 1);
    const Matrix projection = basis.adjoint() * system.topRows(rows);
    Eigen::Map<Matrix> target(stacked, stacked_rows, size);
#ifdef LUMORA_STREAM_TRIANGLE
    if constexpr (std::is_same_v<Scalar, double>) {
        // The fused forms leave the subtraction of the projection to the triangle's block loads, up to the
        // last whole panel of the product kernel's rows; the rows below keep their own arithmetic there.
        // Products too small for that kernel (Eigen evaluates them coefficient by coefficient) stay whole,
        // and so do those whose sums the kernel orders otherwise: one row left below the panels (a
        // matrix-vector product there, a single-row panel in the whole product) and a depth the kernel may
        // split into blocks (128 terms are below its smallest block).
        constexpr std::ptrdiff_t PANEL = Eigen::internal::gebp_traits<double, double>::mr;
        const bool fused = (form == ReduceForm::Fused || form == ReduceForm::FusedWide) &&
                           own + size + 2 >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD && rows % PANEL != 1 &&
                           own <= 128;
        const std::ptrdiff_t projected = fused ? rows - rows % PANEL : 0;
        system.middleRows(projected, rows - projected).noalias() -=
            basis.middleRows(projected, rows - projected) * projection;
        using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        RowMajor triangle(size + 1, size + 1);
        const Source source{augmented, total_rows, q, rows, own, projection.data(), projected};
        const bool wide = form == ReduceForm::ProductWide || form == ReduceForm::FusedWide;
        if (wide && wide_available()) stream_triangle_wide(source, total_rows, size + 1, triangle.data());
        else stream_triangle(source, total_rows, size + 1, triangle.data());
        target.middleRows(at, size) = triangle.topLeftCorner(size, size);
        Eigen::Map<Eigen::VectorXd>(right + at, size) = triangle.col(size).head(size);
        return;
    }
#endif
    (void)form;
    system.topRows(rows).noalias() -= basis * projection;
    const Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(system);
    target.middleRows(at, size) = system.topLeftCorner(size, size).template triangularView<Eigen::Upper>();
    Eigen::Map<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>(right + at, size) = system.col(size).head(size);
}

// The factorisations below work on their own (aligned) copies of the operands; the solve on its own copy
// of the right side, whose result is only copied out.
template <class Scalar>
void orthonormal_columns(const Scalar* a, std::ptrdiff_t rows, std::ptrdiff_t cols, Scalar* q) {
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    const Eigen::HouseholderQR<Matrix> qr(Eigen::Map<const Matrix>(a, rows, cols));
    // The reflectors are applied in place: to an aligned matrix, not to the caller's memory.
    const Matrix columns = qr.householderQ() * Matrix::Identity(rows, cols);
    Eigen::Map<Matrix>(q, rows, cols) = columns;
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
                 std::ptrdiff_t at, double* right, ReduceForm form) {
    reduce(q, rows, own, augmented, total_rows, size, stacked, stacked_rows, at, right, form);
}

void reduce_avx2(const std::complex<double>* q, std::ptrdiff_t rows, std::ptrdiff_t own,
                 std::complex<double>* augmented, std::ptrdiff_t total_rows, std::ptrdiff_t size,
                 std::complex<double>* stacked, std::ptrdiff_t stacked_rows, std::ptrdiff_t at,
                 std::complex<double>* right) {
    reduce(q, rows, own, augmented, total_rows, size, stacked, stacked_rows, at, right, ReduceForm::Product);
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
