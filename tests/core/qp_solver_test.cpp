/*
 * Runs a solver for quadratic programs, which minimises x'Px/2 + q'x with Ax kept between l and u,
 * on small problems with known answers. Each case goes through setup() and then solve() before it
 * reads the status or the solution. Refused data shows in the code from setup(), while the verdict
 * on an accepted problem is read from status().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fitting/qp_solver.h"

using namespace lumo;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// sparseView() leaves out the zeros, and the return type turns the view into a matrix of its own
// before `dense` can go away.
Eigen::SparseMatrix<double> sparse(const Eigen::MatrixXd& dense) { return dense.sparseView(); }

Eigen::VectorXd vector(std::initializer_list<double> values) {
    Eigen::VectorXd v(Eigen::Index(values.size()));
    Eigen::Index k = 0;
    for (double value : values) v[k++] = value;
    return v;
}

struct Problem {
    Eigen::MatrixXd P;
    Eigen::VectorXd q;
    Eigen::MatrixXd A;
    Eigen::VectorXd l, u;
};

}  // namespace

TEST(QpSolver, SolvesASmallProgram) {
    Eigen::MatrixXd P(2, 2), A(3, 2);
    P << 4, 1, 1, 2;
    A << 1, 1, 1, 0, 0, 1;
    QpSolver solver;
    // Only the upper triangle is read.
    Eigen::MatrixXd upper = P;
    upper(1, 0) = 0;
    ASSERT_EQ(solver.setup(sparse(upper), vector({1, 1}), sparse(A), vector({1, 0, 0}), vector({1, 0.7, 0.7})),
              QpCode::Ok);
    ASSERT_EQ(solver.solve(), QpCode::Ok);
    EXPECT_EQ(solver.status(), QpStatus::Solved);
    // On the line x0 + x1 = 1 the cost is smallest at x0 = 0.25, but x1 may not exceed 0.7, so the
    // answer is (0.3, 0.7). There Px + q is (2.9, 2.7), which the multipliers -2.9 and 0.2 cancel.
    EXPECT_NEAR(solver.x()[0], 0.3, 2e-3);
    EXPECT_NEAR(solver.x()[1], 0.7, 2e-3);
    EXPECT_NEAR(solver.y()[0], -2.9, 2e-2);
    EXPECT_NEAR(solver.y()[2], 0.2, 2e-2);
    // The stopping rule: 1e-3 + 1e-3 times the largest term.
    EXPECT_LT(solver.primal_residual(), 2e-3);
    EXPECT_LT(solver.dual_residual(), 1e-2);
}

TEST(QpSolver, StatusesAndCodes) {
    struct Case {
        const char* name;
        Problem problem;
        QpCode setup_code;
        QpStatus status;
    };
    Eigen::MatrixXd one(1, 1), minus_one(1, 1), zero(1, 1), two_rows(2, 1), empty_rows(0, 1);
    one << 1;
    minus_one << -1;
    zero << 0;
    two_rows << 1, 1;
    // The first case asks for x >= 1 and x <= 0 together, the second lowers the cost -x without
    // limit, and the third has its minimum at x = 2.
    const Case cases[] = {
        {"primal infeasible", {one, vector({0}), two_rows, vector({1, -INF}), vector({INF, 0})}, QpCode::Ok,
         QpStatus::PrimalInfeasible},
        {"dual infeasible", {zero, vector({-1}), empty_rows, Eigen::VectorXd(0), Eigen::VectorXd(0)}, QpCode::Ok,
         QpStatus::DualInfeasible},
        {"no constraints", {one, vector({-2}), empty_rows, Eigen::VectorXd(0), Eigen::VectorXd(0)}, QpCode::Ok,
         QpStatus::Solved},
        {"not convex", {minus_one, vector({0}), one, vector({-1}), vector({1})}, QpCode::NonConvex,
         QpStatus::NonConvex},
        {"lower above upper", {one, vector({0}), one, vector({1}), vector({0})}, QpCode::DataInvalid,
         QpStatus::Unsolved},
        {"NaN cost", {one, vector({std::nan("")}), one, vector({0}), vector({1})}, QpCode::DataInvalid,
         QpStatus::Unsolved},
        {"wrong size", {one, vector({0, 1}), one, vector({0}), vector({1})}, QpCode::DataInvalid, QpStatus::Unsolved},
    };
    for (const Case& c : cases) {
        QpSolver solver;
        const Problem& p = c.problem;
        const QpCode code = solver.setup(sparse(p.P), p.q, sparse(p.A), p.l, p.u);
        EXPECT_EQ(code, c.setup_code) << c.name;
        if (code == QpCode::Ok) {
            // Ok only means that the solver ran; an infeasible problem returns it too, and the
            // status tells the outcomes apart.
            EXPECT_EQ(solver.solve(), QpCode::Ok) << c.name;
        } else {
            // After a refused setup, solve() does nothing but report that, and the status left by
            // setup() stays.
            EXPECT_EQ(solver.solve(), QpCode::NotSetUp) << c.name;
        }
        EXPECT_EQ(solver.status(), c.status) << c.name;
        const bool usable = c.status == QpStatus::Solved;
        if (code == QpCode::Ok) {
            // An infeasible problem leaves non-finite values in x(), so they cannot be taken for a
            // solution.
            EXPECT_EQ(solver.x().allFinite(), usable) << c.name;
        }
    }
}

TEST(QpSolver, IterationLimitKeepsTheIterate) {
    Eigen::MatrixXd P(2, 2), A(3, 2);
    P << 4, 1, 1, 2;
    A << 1, 1, 1, 0, 0, 1;
    QpSettings settings;
    settings.max_iterations = 3;
    QpSolver solver;
    ASSERT_EQ(solver.setup(sparse(P), vector({1, 1}), sparse(A), vector({1, 0, 0}), vector({1, 0.7, 0.7}), settings),
              QpCode::Ok);
    ASSERT_EQ(solver.solve(), QpCode::Ok);
    // Either status will do after three iterations; the point is that x() still holds finite
    // values.
    EXPECT_TRUE(solver.status() == QpStatus::MaxIterationsReached || solver.status() == QpStatus::SolvedInaccurate);
    EXPECT_EQ(solver.iterations(), 3);
    EXPECT_TRUE(solver.x().allFinite());
    // The other settings and the data passed setup() above, so the refusal is due to alpha.
    settings.alpha = 2.0;
    EXPECT_EQ(solver.setup(sparse(P), vector({1, 1}), sparse(A), vector({1, 0, 0}), vector({1, 0.7, 0.7}), settings),
              QpCode::SettingsInvalid);
}
