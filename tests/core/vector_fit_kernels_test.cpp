// The AVX2 build of the element reduction against the same reduction in the plain build.

#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <iostream>

#include <Eigen/QR>

#include "fitting/vector_fit_kernels.h"

using namespace lumo;

namespace {

struct ReductionCase {
    const char* name;
    bool complex;
    Eigen::Index rows;   // rows of [A | b] projected
    Eigen::Index own;    // columns of the basis projected off
    Eigen::Index size;   // columns of A
    Eigen::Index extra;  // rows appended below, not projected
    Eigen::Index at;     // first row written in the stacked system
};

class ReductionKernel : public testing::TestWithParam<ReductionCase> {};

template <class Scalar>
void check(const ReductionCase& c) {
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    std::srand(7);
    const Matrix basis = Matrix::Random(c.rows, c.own);
    const Matrix q = Eigen::HouseholderQR<Matrix>(basis).householderQ() * Matrix::Identity(c.rows, c.own);
    const Matrix augmented = Matrix::Random(c.rows + c.extra, c.size + 1);

    // Plain build: project, factorise, take the triangle and the right side.
    Matrix expected = augmented;
    expected.topRows(c.rows) -= q * (q.adjoint() * expected.topRows(c.rows));
    const Eigen::HouseholderQR<Matrix> qr(expected);
    const Matrix triangle = qr.matrixQR().topLeftCorner(c.size, c.size).template triangularView<Eigen::Upper>();
    const Vector side = qr.matrixQR().col(c.size).head(c.size);

    const Eigen::Index stacked_rows = c.at + c.size + 2;
    Matrix stacked = Matrix::Constant(stacked_rows, c.size, Scalar(-7.0));
    Vector right = Vector::Constant(stacked_rows, Scalar(-7.0));
    Matrix work = augmented;
    vector_fit_kernels::reduce_avx2(q.data(), c.rows, c.own, work.data(), work.rows(), c.size, stacked.data(),
                                    stacked_rows, c.at, right.data());

    // A triangle of a QR factorisation is fixed up to a unit factor per row (applied to its right side too):
    // compare with real, positive diagonals.
    Matrix block = stacked.middleRows(c.at, c.size);
    Vector block_side = right.segment(c.at, c.size);
    Matrix want = triangle;
    Vector want_side = side;
    for (Eigen::Index r = 0; r < c.size; r++) {
        const Scalar got_unit = std::abs(block(r, r)) / block(r, r);
        block.row(r) *= got_unit;
        block_side(r) *= got_unit;
        const Scalar want_unit = std::abs(want(r, r)) / want(r, r);
        want.row(r) *= want_unit;
        want_side(r) *= want_unit;
    }
    const double scale = triangle.cwiseAbs().maxCoeff();
    EXPECT_LE((block - want).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_LE((block_side - want_side).cwiseAbs().maxCoeff(), 1e-12 * scale);
    // Rows outside the element's block stay as they were.
    EXPECT_TRUE((stacked.topRows(c.at).array() == Scalar(-7.0)).all());
    EXPECT_TRUE((stacked.bottomRows(2).array() == Scalar(-7.0)).all());
    EXPECT_TRUE((right.head(c.at).array() == Scalar(-7.0)).all());
    EXPECT_TRUE((right.tail(2).array() == Scalar(-7.0)).all());
}

TEST_P(ReductionKernel, EqualsThePlainBuild) {
    if (!vector_fit_kernels::avx2_available()) GTEST_SKIP() << "no AVX2 with FMA";
    const ReductionCase& c = GetParam();
    if (c.complex) check<std::complex<double>>(c);
    else check<double>(c);
}

// The real reduction's forms (projection as a product or fused into the triangle's block loads, four- or
// eight-row registers) give the same bits.
TEST_P(ReductionKernel, RealFormsAgreeBitForBit) {
    if (!vector_fit_kernels::avx2_available()) GTEST_SKIP() << "no AVX2 with FMA";
    const ReductionCase& c = GetParam();
    if (c.complex) GTEST_SKIP() << "one form";
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const bool wide = __builtin_cpu_supports("avx512f");
#else
    const bool wide = false;
#endif
    // Without AVX-512 the eight-row forms run the four-row registers: the comparison shows less then.
    if (!wide) std::cout << "[   NOTE   ] no AVX-512: the wide forms ran with four-row registers\n";
    std::srand(11);
    const Eigen::MatrixXd basis = Eigen::MatrixXd::Random(c.rows, c.own);
    const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(basis).householderQ() *
                              Eigen::MatrixXd::Identity(c.rows, c.own);
    const Eigen::MatrixXd augmented = Eigen::MatrixXd::Random(c.rows + c.extra, c.size + 1);
    const Eigen::Index stacked_rows = c.at + c.size;
    const auto run = [&](vector_fit_kernels::ReduceForm form, Eigen::MatrixXd& stacked, Eigen::VectorXd& right) {
        Eigen::MatrixXd work = augmented;
        stacked = Eigen::MatrixXd::Zero(stacked_rows, c.size);
        right = Eigen::VectorXd::Zero(stacked_rows);
        vector_fit_kernels::reduce_avx2(q.data(), c.rows, c.own, work.data(), work.rows(), c.size, stacked.data(),
                                        stacked_rows, c.at, right.data(), form);
    };
    Eigen::MatrixXd expected;
    Eigen::VectorXd expected_right;
    run(vector_fit_kernels::ReduceForm::Product, expected, expected_right);
    for (const auto form : {vector_fit_kernels::ReduceForm::ProductWide, vector_fit_kernels::ReduceForm::Fused,
                            vector_fit_kernels::ReduceForm::FusedWide}) {
        Eigen::MatrixXd stacked;
        Eigen::VectorXd right;
        run(form, stacked, right);
        EXPECT_TRUE((stacked.array() == expected.array()).all()) << "form " << int(form);
        EXPECT_TRUE((right.array() == expected_right.array()).all()) << "form " << int(form);
    }
}

INSTANTIATE_TEST_SUITE_P(
    VectorFitKernels, ReductionKernel,
    testing::Values(ReductionCase{"RealRelaxed", false, 402, 25, 25, 1, 25},
                    ReductionCase{"RealFixed", false, 402, 25, 24, 0, 48},
                    ReductionCase{"RealSmall", false, 7, 2, 3, 1, 0},
                    ReductionCase{"RealTall", false, 2002, 25, 25, 1, 0},
                    ReductionCase{"RealWide", false, 300, 10, 45, 0, 45},
                    ReductionCase{"RealPanels", false, 515, 7, 26, 2, 26},
                    ReductionCase{"RealOneRowPastPanels", false, 397, 25, 25, 1, 0},
                    ReductionCase{"RealDeepBasis", false, 802, 400, 20, 1, 20},
                    ReductionCase{"ComplexRelaxed", true, 301, 16, 17, 1, 17},
                    ReductionCase{"ComplexFixed", true, 301, 17, 16, 0, 0}),
    [](const testing::TestParamInfo<ReductionCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
