#pragma once

// Convex quadratic programs
//     minimise x^T P x / 2 + q^T x  subject to  l <= A x <= u
// by the operator-splitting (ADMM) method with Ruiz equilibration, a quasi-definite KKT system factorised by
// a sparse LDL^T under AMD ordering (refactorised when the step size rho changes), over-relaxation,
// adaptive rho and primal/dual infeasibility detection. Settings, stopping rules and statuses are those of
// the published OSQP algorithm with its default values. Included by the fitting area and its tests only.

#include <cstdint>
#include <memory>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace lumo {

// Bounds at or beyond this magnitude are infinite.
constexpr double QP_INFINITY = 1e30;

struct QpSettings {
    double rho = 0.1;
    double sigma = 1e-6;
    double alpha = 1.6;
    int64_t max_iterations = 4000;
    double eps_abs = 1e-3;
    double eps_rel = 1e-3;
    double eps_primal_infeasible = 1e-4;
    double eps_dual_infeasible = 1e-4;
    // Ruiz equilibration passes (0: none).
    int64_t scaling = 10;
    // Residuals are checked every this many iterations (0: only at the end).
    int64_t check_termination = 25;
    bool adaptive_rho = true;
    // Iterations between rho updates; 0 picks 4 x check_termination (or 100 without termination checks).
    int64_t adaptive_rho_interval = 0;
    double adaptive_rho_tolerance = 5.0;
    // Whether the stopping rules use the scaled problem's residuals.
    bool scaled_termination = false;
};

enum class QpStatus {
    Solved,
    SolvedInaccurate,
    MaxIterationsReached,
    PrimalInfeasible,
    PrimalInfeasibleInaccurate,
    DualInfeasible,
    DualInfeasibleInaccurate,
    NonConvex,
    Unsolved,
};

// Whether a solution of this status is used: solved, marked inaccurate or stopped at the iteration limit.
inline bool usable_solution(QpStatus status) {
    return status == QpStatus::Solved || status == QpStatus::SolvedInaccurate ||
           status == QpStatus::MaxIterationsReached;
}

// Outcome of setup and solve; status() tells what a failed setup or solve left (NonConvex or Unsolved).
enum class QpCode {
    Ok,
    DataInvalid,
    SettingsInvalid,
    NonConvex,
    FactorizationFailed,
    NotSetUp,
};

class QpSolver {
public:
    QpSolver();
    ~QpSolver();
    QpSolver(const QpSolver&) = delete;
    QpSolver& operator=(const QpSolver&) = delete;

    // P: n x n, only its upper triangle (diagonal included) is read; A: m x n; q: n; l, u: m with l <= u
    // (values beyond QP_INFINITY are infinite). Copies and scales the data, factorises the KKT system.
    QpCode setup(const Eigen::SparseMatrix<double>& P, const Eigen::VectorXd& q, const Eigen::SparseMatrix<double>& A,
                 const Eigen::VectorXd& l, const Eigen::VectorXd& u, const QpSettings& settings = QpSettings());
    // Runs the iterations from zero; the outcome is in status(), x() and y().
    QpCode solve();
    // Releases the problem data and the factorisation.
    void cleanup();

    QpStatus status() const { return status_; }
    // Primal and dual solution (NaN after an infeasibility certificate).
    const Eigen::VectorXd& x() const { return x_; }
    const Eigen::VectorXd& y() const { return y_; }
    int64_t iterations() const { return iterations_; }
    double primal_residual() const { return primal_residual_; }
    double dual_residual() const { return dual_residual_; }
    double rho() const;

private:
    struct Work;
    std::unique_ptr<Work> work_;
    QpStatus status_ = QpStatus::Unsolved;
    Eigen::VectorXd x_;
    Eigen::VectorXd y_;
    int64_t iterations_ = 0;
    double primal_residual_ = 0.0;
    double dual_residual_ = 0.0;
};

}  // namespace lumo
