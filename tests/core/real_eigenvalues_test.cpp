/*
 * Checks an eigenvalue routine for real matrices and the Hessenberg reduction against Eigen's own
 * results. The matrices come from fixed seeds or simple formulas, and each table entry builds its
 * matrix through a function, so a large one exists only while its case runs. Two solvers may list
 * eigenvalues in different orders, so these are paired by distance, whereas Hessenberg entries are
 * compared one by one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <Eigen/Eigenvalues>

#include "fitting/real_eigenvalues.h"

using namespace lumo;
using Complex = std::complex<double>;

namespace {

// A fixed seed repeats the matrix on each run, but the C++ standard leaves the algorithm of
// normal_distribution open, so entries can differ between standard libraries. Tolerances should
// not be fitted to one platform's numbers.
Eigen::MatrixXd random_matrix(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd m(n, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) m(i, j) = normal(rng);
    return m;
}

// Every value of `a` has one of `b` within `tolerance`, each used once (greedy, closest first).
void expect_same_multiset(std::vector<Complex> a, std::vector<Complex> b, double tolerance, const char* name) {
    // Equal sizes leave an unused partner for each value below. A failed ASSERT returns from this
    // helper only, and the calling test goes on.
    ASSERT_EQ(a.size(), b.size()) << name;
    std::vector<bool> used(b.size(), false);
    for (const Complex& value : a) {
        // b.size() stands for no partner found yet.
        std::size_t best = b.size();
        for (std::size_t k = 0; k < b.size(); k++)
            if (!used[k] && (best == b.size() || std::abs(b[k] - value) < std::abs(b[best] - value))) best = k;
        ASSERT_LT(best, b.size()) << name;
        EXPECT_LT(std::abs(b[best] - value), tolerance) << name << ": " << value;
        used[best] = true;
    }
}

struct EigenCase {
    const char* name;
    std::function<Eigen::MatrixXd()> matrix;
    double tolerance;  // relative to the largest magnitude
};

}  // namespace

TEST(RealEigenvalues, AgreeWithTheReferenceSolver) {
    // The 2 x 2 case has trace 2 and determinant 9, so its values are 1 ± 2.83i.
    const EigenCase cases[] = {
        {"1 x 1", [] { return Eigen::MatrixXd::Constant(1, 1, -3.5); }, 1e-15},
        {"2 x 2 complex pair", [] { return (Eigen::MatrixXd(2, 2) << 1, -4, 2, 1).finished(); }, 1e-14},
        {"zero", [] { return Eigen::MatrixXd::Zero(5, 5); }, 1e-15},
        {"upper triangular", [] { return Eigen::MatrixXd(random_matrix(9, 1).triangularView<Eigen::Upper>()); }, 1e-12},
        // Roots of unity: the plain shifts stall, the exceptional shifts break the symmetry.
        {"cyclic permutation", [] {
             Eigen::MatrixXd m = Eigen::MatrixXd::Zero(8, 8);
             // The ones lie on the subdiagonal, except that i = 7 wraps to the corner (0, 7).
             for (int i = 0; i < 8; i++) m((i + 1) % 8, i) = 1;
             return m;
         }, 1e-12},
        {"block diagonal with repeated blocks", [] {
             Eigen::MatrixXd m = Eigen::MatrixXd::Zero(12, 12);
             // Each block has the values -0.1 ± 3i, so both occur six times, and the pairing must
             // not use one partner twice.
             for (int k = 0; k < 6; k++) m.block(2 * k, 2 * k, 2, 2) << -0.1, 3.0, -3.0, -0.1;
             return m;
         }, 1e-12},
        {"random 7", [] { return random_matrix(7, 2); }, 1e-12},
        {"random 60", [] { return random_matrix(60, 3); }, 1e-11},
        {"random 260 (reduced in panels)", [] { return random_matrix(260, 6); }, 1e-10},
        {"random 150 graded", [] {
             Eigen::MatrixXd m = random_matrix(150, 4);
             // The row factors fall from 1 to about 0.001.
             for (int i = 0; i < 150; i++) m.row(i) *= std::pow(10.0, -3.0 * i / 150.0);
             return m;
         }, 1e-10},
    };
    for (const EigenCase& c : cases) {
        const Eigen::MatrixXd m = c.matrix();
        std::vector<Complex> values;
        ASSERT_TRUE(real_eigenvalues(m, values)) << c.name;
        Eigen::EigenSolver<Eigen::MatrixXd> reference(m, false);
        const Eigen::VectorXcd& expected = reference.eigenvalues();
        double largest = 1e-300;
        // The tolerance grows with the largest magnitude but is not taken below a magnitude of 1,
        // so the zero matrix still gets 1e-15.
        for (Eigen::Index k = 0; k < expected.size(); k++) largest = std::max(largest, std::abs(expected[k]));
        expect_same_multiset(values, std::vector<Complex>(expected.data(), expected.data() + expected.size()),
                             c.tolerance * std::max(largest, 1.0), c.name);
        // Complex values come in conjugate pairs, positive imaginary part first.
        for (std::size_t k = 0; k < values.size(); k++)
            if (values[k].imag() > 0) {
                // The next entry must exist before it is read. The conjugate is then compared
                // exactly, with no tolerance.
                ASSERT_LT(k + 1, values.size()) << c.name;
                EXPECT_EQ(values[k + 1], std::conj(values[k])) << c.name;
            }
    }
}

TEST(RealEigenvalues, RefusesWhatHasNoEigenvalues) {
    // The list starts non-empty so that the check below can show that a refusal clears it.
    std::vector<Complex> values{1.0};
    Eigen::MatrixXd m = random_matrix(4, 5);
    m(2, 1) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(real_eigenvalues(m, values));
    EXPECT_TRUE(values.empty());
    m(2, 1) = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(real_eigenvalues(m, values));
    EXPECT_FALSE(real_eigenvalues(Eigen::MatrixXd::Zero(2, 3), values));
    // An empty matrix is not refused: it succeeds with no values.
    EXPECT_TRUE(real_eigenvalues(Eigen::MatrixXd(0, 0), values));
    EXPECT_TRUE(values.empty());
}

// The reduction in panels gives the Hessenberg matrix of the column-by-column reduction (the same reflectors),
// exactly zero below the subdiagonal, for orders around the panel boundaries and columns needing no reflector.
TEST(RealEigenvalues, HessenbergReductionMatchesTheColumnByColumnOne) {
    // The orders below follow these constants, so the cases stay around the switch between the two
    // methods if the constants change.
    const Eigen::Index from = HESSENBERG_BLOCKED_FROM;
    const Eigen::Index block = HESSENBERG_BLOCK;
    const struct {
        const char* name;
        std::function<Eigen::MatrixXd()> matrix;
    } cases[] = {
        {"3 x 3", [] { return random_matrix(3, 7); }},
        {"last order reduced by columns", [&] { return random_matrix(int(from) - 1, 8); }},
        {"first order reduced in panels", [&] { return random_matrix(int(from), 9); }},
        {"one panel and a narrow last one", [&] { return random_matrix(int(from + block + 3), 10); }},
        {"leading columns already reduced", [&] {
             // No reflector for the first three columns, then full ones.
             Eigen::MatrixXd m = random_matrix(int(from + 5), 11);
             // tail() starts at row j + 2 and so spares the subdiagonal entry.
             for (Eigen::Index j = 0; j < 3; j++) m.col(j).tail(m.rows() - j - 2).setZero();
             return m;
         }},
        {"zero columns", [&] {
             Eigen::MatrixXd m = random_matrix(int(from + 9), 13);
             m.col(0).setZero();
             m.col(block).setZero();
             return m;
         }},
        {"graded rows", [&] {
             Eigen::MatrixXd m = random_matrix(int(from + 40), 14);
             for (Eigen::Index i = 0; i < m.rows(); i++) m.row(i) *= std::pow(10.0, -6.0 * double(i) / double(m.rows()));
             return m;
         }},
    };
    for (const auto& c : cases) {
        const Eigen::MatrixXd m = c.matrix();
        // The reduction overwrites its argument, and `m` is still needed for the reference and the
        // norm.
        Eigen::MatrixXd reduced = m;
        hessenberg_reduction(reduced);
        // matrixH() refers to the temporary decomposition, so it has to become a MatrixXd within
        // this statement; held by `auto` it would dangle.
        const Eigen::MatrixXd expected = Eigen::HessenbergDecomposition<Eigen::MatrixXd>(m).matrixH();
        const double scale = m.norm();
        for (Eigen::Index j = 0; j < m.cols(); j++)
            for (Eigen::Index i = 0; i < m.rows(); i++) {
                // Below the subdiagonal exact zeros are required; elsewhere rounding is allowed in
                // proportion to the norm. Signs have to agree too, which is why both methods need
                // the same reflectors.
                if (i > j + 1)
                    ASSERT_EQ(reduced(i, j), 0.0) << c.name << " (" << i << ", " << j << ")";
                else
                    ASSERT_NEAR(reduced(i, j), expected(i, j), 1e-13 * scale) << c.name << " (" << i << ", " << j << ")";
            }
    }
}
