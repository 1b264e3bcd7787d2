// The least-squares steps of vector fitting against the whole least-squares problems they reduce, solved
// directly, and against data that a model over the current poles represents exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>

#include <Eigen/QR>
#include <Eigen/SVD>

#include "fitting/vector_fit_steps.h"

using namespace lumo;
using Complex = std::complex<double>;

namespace {

const Complex I(0.0, 1.0);

// Samples on the imaginary axis and poles paired off (p, conj p), plus one real pole.
Eigen::VectorXcd samples(int n) {
    Eigen::VectorXcd s(n);
    for (int i = 0; i < n; i++) s(i) = Complex(0.0, -0.3 - 0.45 * i);
    return s;
}

Eigen::VectorXcd poles_of(bool real) {
    Eigen::VectorXcd p(3);
    if (real) p << Complex(-0.3, 1.2), Complex(-0.3, -1.2), Complex(-0.8, 0.0);
    else p << Complex(-0.3, -1.2), Complex(-0.1, -2.5), Complex(-0.8, 0.4);
    return p;
}

Eigen::MatrixXcd basis(const Eigen::VectorXcd& s, const Eigen::VectorXcd& poles, bool real) {
    Eigen::MatrixXcd D(s.size(), poles.size() + 1);
    D.col(poles.size()).setOnes();
    if (real) cauchy_basis<true>(s, poles, D);
    else cauchy_basis<false>(s, poles, D);
    return D;
}

// Data not represented by the basis: a smooth response plus a small ripple per element.
Eigen::MatrixXcd data(const Eigen::VectorXcd& s, int elements) {
    Eigen::MatrixXcd H(s.size(), elements);
    for (int e = 0; e < elements; e++)
        for (int i = 0; i < s.size(); i++)
            H(i, e) = Complex(0.7 + 0.1 * e, 0.2) / (s(i) - Complex(-0.4, -1.0 - 0.3 * e)) +
                      0.05 * std::cos(3.0 * i + e) + Complex(0.1 * e, 0.0);
    return H;
}

// Real rows of a complex block when `real`: real parts over imaginary parts.
Eigen::MatrixXcd rows_of(const Eigen::MatrixXcd& m, bool real) {
    if (!real) return m;
    Eigen::MatrixXcd out(2 * m.rows(), m.cols());
    out.topRows(m.rows()) = m.real().cast<Complex>();
    out.bottomRows(m.rows()) = m.imag().cast<Complex>();
    return out;
}

struct Variant {
    bool real;
    bool feedthrough;
};

class StepVariant : public ::testing::TestWithParam<Variant> {};

INSTANTIATE_TEST_SUITE_P(Steps, StepVariant,
                         ::testing::Values(Variant{false, false}, Variant{false, true}, Variant{true, false},
                                           Variant{true, true}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.real ? "Real" : "Complex") +
                                    (param_info.param.feedthrough ? "Feedthrough" : "");
                         });

template <bool Real, bool Feedthrough>
Eigen::VectorXcd relaxed(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, double x) {
    Coefficients<Real> sigma;
    solve_sigma_relaxed<Real, Feedthrough>(H, D, sigma, x);
    return sigma.template cast<Complex>();
}

Eigen::VectorXcd relaxed(const Variant& v, const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, double x) {
    if (v.real) return v.feedthrough ? relaxed<true, true>(H, D, x) : relaxed<true, false>(H, D, x);
    return v.feedthrough ? relaxed<false, true>(H, D, x) : relaxed<false, false>(H, D, x);
}

template <bool Real, bool Feedthrough>
Eigen::VectorXcd fixed(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, Complex constant) {
    Coefficients<Real> sigma = Coefficients<Real>::Zero(D.cols());
    if constexpr (Real) sigma(D.cols() - 1) = constant.real();
    else sigma(D.cols() - 1) = constant;
    const auto held = sigma(D.cols() - 1);
    solve_sigma_fixed<Real, Feedthrough>(H, D, sigma);
    EXPECT_EQ(std::memcmp(&held, &sigma(D.cols() - 1), sizeof(held)), 0) << "the constant stays bit for bit";
    return sigma.template cast<Complex>();
}

Eigen::VectorXcd fixed(const Variant& v, const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, Complex constant) {
    if (v.real) return v.feedthrough ? fixed<true, true>(H, D, constant) : fixed<true, false>(H, D, constant);
    return v.feedthrough ? fixed<false, true>(H, D, constant) : fixed<false, false>(H, D, constant);
}

template <bool Real, bool Feedthrough>
Eigen::MatrixXcd residues(const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D) {
    CoefficientMatrix<Real> R;
    solve_residues<Real, Feedthrough>(H, D, R);
    return R.template cast<Complex>();
}

Eigen::MatrixXcd residues(const Variant& v, const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D) {
    if (v.real) return v.feedthrough ? residues<true, true>(H, D) : residues<true, false>(H, D);
    return v.feedthrough ? residues<false, true>(H, D) : residues<false, false>(H, D);
}

// The whole least-squares problem over every element's coefficients and sigma's, solved by SVD: per
// element its N equations (real and imaginary rows with Real) and, for the relaxed form, its relaxation row.
Eigen::VectorXcd whole_problem(const Variant& v, const Eigen::MatrixXcd& H, const Eigen::MatrixXcd& D, double x,
                               const Complex* constant) {
    const Eigen::Index n = H.rows();
    const Eigen::Index elements = H.cols();
    const Eigen::Index k = D.cols();
    const Eigen::Index own = v.feedthrough ? k : k - 1;
    const Eigen::Index shared = constant ? k - 1 : k;
    const Eigen::Index block = (v.real ? 2 * n : n) + (constant ? 0 : 1);
    Eigen::MatrixXcd A = Eigen::MatrixXcd::Zero(elements * block, elements * own + shared);
    Eigen::VectorXcd b = Eigen::VectorXcd::Zero(elements * block);
    for (Eigen::Index e = 0; e < elements; e++) {
        const Eigen::MatrixXcd G = H.col(e).asDiagonal() * D;
        const Eigen::Index rows = v.real ? 2 * n : n;
        A.block(e * block, e * own, rows, own) = rows_of(D.leftCols(own), v.real);
        A.block(e * block, elements * own, rows, shared) = rows_of(-G.leftCols(shared), v.real);
        if (constant) {
            b.segment(e * block, rows) = rows_of(*constant * H.col(e), v.real);
        } else {
            for (Eigen::Index j = 0; j < k; j++) A(e * block + rows, elements * own + j) = x / n * D.col(j).real().sum();
            b(e * block + rows) = x;
        }
    }
    Eigen::VectorXcd solution;
    if (v.real) solution = A.real().jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b.real()).cast<Complex>();
    else solution = A.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
    return solution.tail(shared);
}

}  // namespace

TEST_P(StepVariant, RelaxedSolveEqualsTheWholeProblem) {
    const Variant v = GetParam();
    const Eigen::VectorXcd s = samples(12);
    const Eigen::MatrixXcd D = basis(s, poles_of(v.real), v.real);
    const Eigen::MatrixXcd H = data(s, 3);
    const Eigen::VectorXcd sigma = relaxed(v, H, D, H.norm());
    const Eigen::VectorXcd expected = whole_problem(v, H, D, H.norm(), nullptr);
    ASSERT_EQ(sigma.size(), 4);
    EXPECT_LT((sigma - expected).norm(), 1e-10 * expected.norm()) << sigma.transpose() << "\n" << expected.transpose();
}

TEST_P(StepVariant, FixedSolveEqualsTheWholeProblem) {
    const Variant v = GetParam();
    const Eigen::VectorXcd s = samples(12);
    const Eigen::MatrixXcd D = basis(s, poles_of(v.real), v.real);
    const Eigen::MatrixXcd H = data(s, 3);
    for (const Complex constant : {Complex(1e-18, 0.0), Complex(-0.75, 0.0), Complex(1e18, 0.0)}) {
        const Eigen::VectorXcd sigma = fixed(v, H, D, constant);
        const Eigen::VectorXcd expected = whole_problem(v, H, D, 0.0, &constant);
        EXPECT_LT((sigma.head(3) - expected).norm(), 1e-9 * expected.norm()) << constant;
    }
}

TEST_P(StepVariant, ExactModelsAreRecovered) {
    const Variant v = GetParam();
    const Eigen::VectorXcd s = samples(12);
    const Eigen::VectorXcd poles = poles_of(v.real);
    const Eigen::MatrixXcd D = basis(s, poles, v.real);
    const Eigen::Index own = v.feedthrough ? 4 : 3;
    Eigen::MatrixXcd truth(own, 2);
    for (Eigen::Index r = 0; r < own; r++)
        for (Eigen::Index e = 0; e < 2; e++)
            truth(r, e) = v.real ? Complex(0.5 + r - e, 0.0) : Complex(0.5 + r - e, 0.25 * r + e);
    const Eigen::MatrixXcd H = D.leftCols(own) * truth;

    // The residues come back; with Real the two rows of a pair read as a +- i b.
    const Eigen::MatrixXcd R = residues(v, H, D);
    ASSERT_EQ(R.rows(), own);
    EXPECT_LT((R - truth).norm(), 1e-10 * truth.norm());

    // sigma is the constant 1 (up to scale), and the relocated poles are the poles.
    const Eigen::VectorXcd sigma = relaxed(v, H, D, H.norm());
    EXPECT_LT(sigma.head(3).norm(), 1e-9 * std::abs(sigma(3)));
    EXPECT_NEAR(std::abs(sigma(3) - 1.0), 0.0, 1e-9);
    Eigen::VectorXcd relocated = poles;
    if (v.real) {
        // The solver's order: the pair (listed upper member first) and the real pole, in some order.
        relocate_poles<true, true>(sigma.real(), relocated);
        const Eigen::Index pair = relocated(0).imag() > 0 ? 0 : 1;
        EXPECT_LT(std::abs(relocated(pair) - poles(0)), 1e-8);
        EXPECT_EQ(relocated(pair + 1), std::conj(relocated(pair)));
        EXPECT_LT(std::abs(relocated(pair == 0 ? 2 : 0) - poles(2)), 1e-8);
    } else {
        relocate_poles<false, true>(sigma, relocated);
        // Increasing modulus: -0.8+0.4i, -0.3-1.2i, -0.1-2.5i.
        Eigen::VectorXcd sorted(3);
        sorted << poles(2), poles(0), poles(1);
        EXPECT_LT((relocated - sorted).norm(), 1e-8);
    }
}

TEST(VectorFitSteps, RealBasisColumns) {
    const Eigen::VectorXcd s = samples(4);
    const Eigen::VectorXcd poles = poles_of(true);
    const Eigen::MatrixXcd D = basis(s, poles, true);
    for (Eigen::Index i = 0; i < s.size(); i++) {
        const Complex a = 1.0 / (s(i) - poles(0));
        const Complex b = 1.0 / (s(i) - std::conj(poles(0)));
        EXPECT_NEAR(std::abs(D(i, 0) - (a + b)), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(D(i, 1) - (I * a - I * b)), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(D(i, 2) - 1.0 / (s(i) - poles(2))), 0.0, 1e-15);
        EXPECT_EQ(D(i, 3), Complex(1.0, 0.0));
    }
    // A pair listed with its lower member first has the same columns.
    Eigen::VectorXcd swapped = poles;
    std::swap(swapped(0), swapped(1));
    EXPECT_EQ(basis(s, swapped, true), D);
    // A pole without its conjugate leaves no valid basis.
    Eigen::VectorXcd unpaired(2);
    unpaired << Complex(-1, 1), Complex(-2, 0);
    EXPECT_TRUE(basis(s, unpaired, true).leftCols(2).hasNaN());
}

// With sigma = (0, ..., 0, 1) the zeros of sigma are the current poles themselves, so the relocation shows
// its real-part rule alone.
TEST(VectorFitSteps, RelocationRealPartRule) {
    struct Case {
        double real_part, loose, stable;
    };
    const Case cases[] = {{0.0, -1e-10, -1e-10}, {5e-11, 1e-10, -1e-10}, {-5e-11, -1e-10, -1e-10},
                          {3.0, 3.0, -3.0},      {-2.0, -2.0, -2.0}};
    for (const Case& c : cases) {
        Eigen::VectorXcd sigma = Eigen::VectorXcd::Zero(2);
        sigma(1) = 1.0;
        Eigen::VectorXcd loose(1);
        loose << Complex(c.real_part, -4.0);
        Eigen::VectorXcd stable = loose;
        relocate_poles<false, false>(sigma, loose);
        relocate_poles<false, true>(sigma, stable);
        EXPECT_EQ(loose(0), Complex(c.loose, -4.0)) << c.real_part;
        EXPECT_EQ(stable(0), Complex(c.stable, -4.0)) << c.real_part;
    }
}

TEST(VectorFitSteps, RelocationOrder) {
    // Complex: increasing modulus.
    Eigen::VectorXcd sigma = Eigen::VectorXcd::Zero(4);
    sigma(3) = 1.0;
    Eigen::VectorXcd poles(3);
    poles << Complex(-1, -5), Complex(-1, 0.5), Complex(-2, 2);
    relocate_poles<false, true>(sigma, poles);
    EXPECT_LT(std::abs(poles(0)), std::abs(poles(1)));
    EXPECT_LT(std::abs(poles(1)), std::abs(poles(2)));
    EXPECT_NEAR(std::abs(poles(0) - Complex(-1, 0.5)), 0.0, 1e-12);

    // Real: each pair as (p, conj p) with Im p > 0 wherever the solver puts it, real eigenvalues as real poles.
    Eigen::VectorXd real_sigma = Eigen::VectorXd::Zero(6);
    real_sigma(5) = 1.0;
    real_sigma(4) = 0.01;
    Eigen::VectorXcd pairs(5);
    pairs << Complex(-1, -2), Complex(-1, 2), Complex(-0.5, 0), Complex(-3, 7), Complex(-3, -7);
    relocate_poles<true, true>(real_sigma, pairs);
    int reals = 0;
    for (Eigen::Index i = 0; i < pairs.size(); i++) {
        EXPECT_LT(pairs(i).real(), 0.0);
        if (pairs(i).imag() == 0) {
            reals++;
        } else {
            ASSERT_GT(pairs(i).imag(), 0.0) << i;
            ASSERT_LT(i + 1, pairs.size());
            EXPECT_EQ(pairs(i + 1), std::conj(pairs(i)));
            i++;
        }
    }
    EXPECT_EQ(reals, 1);

    // A non-finite weighting function gives NaN poles, not a solver running on NaN.
    sigma(0) = Complex(std::nan(""), 0.0);
    relocate_poles<false, true>(sigma, poles);
    EXPECT_TRUE(poles.hasNaN());
}

namespace {

struct ProductCase {
    const char* name;
    Eigen::Index rows;
    Eigen::Index own;       // columns of the basis used
    Eigen::Index elements;  // columns of R
    double odd_value;       // written into the basis at (1, 0); non-finite values take Eigen's product
};

class RealModelProduct : public ::testing::TestWithParam<ProductCase> {};

// The model of real coefficients equals Eigen's product with the coefficients as complex numbers, bit for bit
// (the error measure of the fit, and so its iteration count, depends on it).
TEST_P(RealModelProduct, EqualsTheComplexProduct) {
    const ProductCase& c = GetParam();
    std::srand(5);
    Eigen::MatrixXcd D = Eigen::MatrixXcd::Random(c.rows, c.own + 2);
    D(1, 0) = Complex(c.odd_value, -0.5);
    const Eigen::MatrixXd R = Eigen::MatrixXd::Random(c.own, c.elements) * 1e3;
    Eigen::MatrixXcd model;
    real_model_product(D, c.own, R, model);
    const Eigen::MatrixXcd expected = D.leftCols(c.own) * R.cast<Complex>();
    ASSERT_EQ(model.rows(), c.rows);
    ASSERT_EQ(model.cols(), c.elements);
    EXPECT_EQ(std::memcmp(model.data(), expected.data(), sizeof(Complex) * std::size_t(expected.size())), 0);
}

INSTANTIATE_TEST_SUITE_P(
    VectorFitSteps, RealModelProduct,
    testing::Values(ProductCase{"FourPortSize", 1001, 25, 16, 0.25}, ProductCase{"TwoPortSize", 201, 11, 4, 0.25},
                    ProductCase{"ShortRunsAndSingleColumns", 75, 13, 9, 0.25},
                    ProductCase{"NoWholeRun", 130, 7, 6, 0.25}, ProductCase{"ManyRuns", 97, 41, 7, 0.25},
                    ProductCase{"OneElement", 100, 12, 1, 0.25}, ProductCase{"Tiny", 4, 3, 2, 0.25},
                    ProductCase{"Infinite", 64, 10, 5, HUGE_VAL}, ProductCase{"NotANumber", 64, 10, 5, NAN}),
    [](const testing::TestParamInfo<ProductCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
