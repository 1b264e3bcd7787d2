/*
 * Solves convex quadratic programs, minimising x'Px/2 + q'x subject to l <= Ax <= u, with an
 * alternating direction (ADMM) iteration. setup validates the data, copies and rescales it into
 * Work, classifies the constraints and factorises one KKT matrix. solve then reuses that factor in
 * each iteration, tests for convergence or infeasibility at intervals, and factorises again only
 * when the penalty rho changes. Work holds scaled quantities throughout; x and y are scaled back
 * at the end of solve. Without a successful setup there is no Work, and solve returns NotSetUp.
 */
#include "fitting/qp_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

namespace lumo {

namespace {

constexpr double MIN_SCALING = 1e-4;
constexpr double MAX_SCALING = 1e4;
constexpr double RHO_MIN = 1e-6;
constexpr double RHO_MAX = 1e6;
// A row whose scaled bounds lie closer together than this is treated as an equality.
constexpr double RHO_TOLERANCE = 1e-4;
constexpr double RHO_EQUALITY_FACTOR = 1e3;
// Keeps the quotients in rho_estimate from dividing by zero, and is the size up to which a step
// counts as no step in the infeasibility tests.
constexpr double DIVISION_TOLERANCE = 1.0 / QP_INFINITY;
// Scaled bounds beyond this are infinite.
constexpr double INFINITE_BOUND = QP_INFINITY * MIN_SCALING;

using Sparse = Eigen::SparseMatrix<double>;
using Vector = Eigen::VectorXd;

// Loose rows have neither bound finite and Equality rows have nearly equal ones. The kind decides
// the penalty a row gets in set_rho_vector.
enum class ConstraintKind { Loose, Inequality, Equality };

// The empty case is answered directly, as it arises in problems without constraints.
double inf_norm(const Vector& v) { return v.size() == 0 ? 0.0 : v.lpNorm<Eigen::Infinity>(); }

// A norm below the limit counts as 1 (no scaling), one above it is clipped.
double limit_scaling(double value) {
    // A zero row or column would otherwise lead to a division by zero in scale. 5e-5 gives 1, 0.01
    // stays 0.01 and 1e6 gives 1e4.
    if (value < MIN_SCALING) return 1.0;
    return std::min(value, MAX_SCALING);
}

// Largest magnitude per column.
Vector column_inf_norms(const Sparse& matrix) {
    Vector norms = Vector::Zero(matrix.cols());
    for (Eigen::Index j = 0; j < matrix.outerSize(); j++)
        for (Sparse::InnerIterator it(matrix, j); it; ++it) norms[j] = std::max(norms[j], std::abs(it.value()));
    return norms;
}

// The matrix is stored by columns, so the row maxima are gathered in one pass over all columns.
Vector row_inf_norms(const Sparse& matrix) {
    Vector norms = Vector::Zero(matrix.rows());
    for (Eigen::Index j = 0; j < matrix.outerSize(); j++)
        for (Sparse::InnerIterator it(matrix, j); it; ++it)
            norms[it.row()] = std::max(norms[it.row()], std::abs(it.value()));
    return norms;
}

bool all_finite(const Sparse& matrix) {
    for (Eigen::Index k = 0; k < matrix.nonZeros(); k++)
        if (!std::isfinite(matrix.valuePtr()[k])) return false;
    return true;
}

}  // namespace

// Everything that lives from setup to solve, for n variables and m constraints. rho, rho_vector,
// rho_inverse, the last m diagonal entries of kkt and the factor in ldlt belong together: after a
// change of rho all of them must be renewed, which update_rho does in that order.
struct QpSolver::Work {
    Eigen::Index n = 0;
    Eigen::Index m = 0;
    QpSettings settings;
    // Scaled data: P (both triangles), A, q, l, u.
    Sparse P;
    Sparse A;
    Vector q, l, u;
    // Equilibration: x = D x_scaled, constraints E A D, cost c.
    Vector D, E, D_inverse, E_inverse;
    // The scaled objective is c times the original one, so the multipliers y must be multiplied by
    // c_inverse on the way out.
    double c = 1.0;
    double c_inverse = 1.0;
    double rho = 0.1;
    Vector rho_vector, rho_inverse;
    std::vector<ConstraintKind> kinds;
    Sparse kkt;
    // Reads only the upper triangle, which is why build_kkt fills no other entries. The ordering
    // reduces fill-in of the factor.
    Eigen::SimplicialLDLT<Sparse, Eigen::Upper, Eigen::AMDOrdering<int>> ldlt;
    // Iterates (scaled).
    Vector x, z, y, x_previous, z_previous, y_previous;
    // Products of the last residual computation.
    Vector Ax, Px, Aty;
    double primal_residual = 0.0;
    double dual_residual = 0.0;

    // With rho = 0.1 an inequality gets 0.1, an equality 100 and a loose row 1e-6: equalities are
    // held tightly, while rows without bounds hardly influence the step.
    void set_rho_vector() {
        rho_vector.resize(m);
        for (Eigen::Index i = 0; i < m; i++) {
            switch (kinds[std::size_t(i)]) {
                case ConstraintKind::Loose: rho_vector[i] = RHO_MIN; break;
                case ConstraintKind::Equality: rho_vector[i] = RHO_EQUALITY_FACTOR * rho; break;
                case ConstraintKind::Inequality: rho_vector[i] = rho; break;
            }
        }
        rho_inverse = rho_vector.cwiseInverse();
    }

    // The upper triangle of [P + sigma I, A^T; A, -diag(1/rho)].
    void build_kkt() {
        std::vector<Eigen::Triplet<double>> entries;
        entries.reserve(std::size_t(P.nonZeros() / 2 + n + A.nonZeros() + m));
        for (Eigen::Index j = 0; j < n; j++) {
            for (Sparse::InnerIterator it(P, j); it; ++it)
                if (it.row() <= j) entries.emplace_back(it.row(), j, it.value());
            // setFromTriplets sums duplicates, so sigma is added to a diagonal entry of P where
            // there is one and creates the entry where there is none.
            entries.emplace_back(j, j, settings.sigma);
        }
        // Entry (i, j) of A lands at (j, n + i), which is above the diagonal because j < n.
        for (Eigen::Index j = 0; j < n; j++)
            for (Sparse::InnerIterator it(A, j); it; ++it) entries.emplace_back(j, n + it.row(), it.value());
        // These entries are stored explicitly for every row, so update_rho can overwrite them
        // without changing the sparsity pattern.
        for (Eigen::Index i = 0; i < m; i++) entries.emplace_back(n + i, n + i, -rho_inverse[i]);
        kkt.resize(n + m, n + m);
        kkt.setFromTriplets(entries.begin(), entries.end());
    }

    // Factorises the KKT system; the inertia tells whether P + sigma I is positive definite.
    QpCode factorize() {
        // Only the numeric phase runs here; the symbolic analysis made in setup stays valid
        // because later changes touch values, not the pattern.
        ldlt.factorize(kkt);
        if (ldlt.info() != Eigen::Success) return QpCode::FactorizationFailed;
        const Vector& d = ldlt.vectorD();
        if (!d.allFinite()) return QpCode::FactorizationFailed;
        Eigen::Index positive = 0;
        for (Eigen::Index k = 0; k < d.size(); k++)
            if (d[k] > 0) positive++;
        // If the leading block is positive definite, this matrix has n positive and m negative
        // pivots. With n = 2 and m = 3, any count other than two positive pivots is reported as
        // NonConvex.
        return positive == n ? QpCode::Ok : QpCode::NonConvex;
    }

    // rho enters only the last m diagonal entries, so these are overwritten in place and the rest
    // of the matrix is kept. The old factor is lost even when the new factorisation fails.
    QpCode update_rho(double new_rho) {
        rho = std::clamp(new_rho, RHO_MIN, RHO_MAX);
        set_rho_vector();
        for (Eigen::Index i = 0; i < m; i++) kkt.coeffRef(n + i, n + i) = -rho_inverse[i];
        return factorize();
    }

    // Equilibrates the problem: each pass divides rows and columns by the square root of their
    // largest magnitude, then rescales the cost. A diagonal entry of 100 in P that dominates its
    // column gives the step 0.1, and 100 * 0.1 * 0.1 = 1. With zero passes all factors stay 1.
    void scale() {
        D = Vector::Ones(n);
        E = Vector::Ones(m);
        c = 1.0;
        for (int64_t pass = 0; pass < settings.scaling; pass++) {
            // Columns of P and A are measured together because they share a variable. Both steps
            // must be taken from the matrices before either is rescaled.
            Vector d_step = column_inf_norms(P).cwiseMax(column_inf_norms(A));
            Vector e_step = row_inf_norms(A);
            for (Eigen::Index j = 0; j < n; j++) d_step[j] = 1.0 / std::sqrt(limit_scaling(d_step[j]));
            for (Eigen::Index i = 0; i < m; i++) e_step[i] = 1.0 / std::sqrt(limit_scaling(e_step[i]));
            // Scaling from both sides keeps P symmetric.
            P = d_step.asDiagonal() * P * d_step.asDiagonal();
            A = e_step.asDiagonal() * A * d_step.asDiagonal();
            q = d_step.cwiseProduct(q);
            D = D.cwiseProduct(d_step);
            E = E.cwiseProduct(e_step);
            const double mean_norm = n > 0 ? column_inf_norms(P).mean() : 0.0;
            // The cost is divided by the larger of the two norms: a mean of 0.5 and a q norm of 4
            // give the step 0.25. The inner limit lets a zero q count as 1, so it does not drive
            // the step.
            const double cost_step = 1.0 / limit_scaling(std::max(mean_norm, limit_scaling(inf_norm(q))));
            P *= cost_step;
            q *= cost_step;
            c *= cost_step;
        }
        D_inverse = D.cwiseInverse();
        E_inverse = E.cwiseInverse();
        c_inverse = 1.0 / c;
        // The passes never read the bounds, so these are scaled once with the accumulated E.
        l = E.cwiseProduct(l);
        u = E.cwiseProduct(u);
    }

    // Must run before check and rho_estimate, which read Ax, Px, Aty and the residuals it leaves
    // behind. The residuals measure Ax = z and Px + q + A'y = 0.
    void compute_residuals() {
        Ax = A * x;
        Px = P * x;
        Aty = A.transpose() * y;
        if (settings.scaled_termination) {
            primal_residual = m > 0 ? inf_norm(Ax - z) : 0.0;
            dual_residual = inf_norm(Px + q + Aty);
        } else {
            // Constraint rows carry the factor E and the gradient the factors c and D; dividing
            // these out gives residuals in the caller's units.
            primal_residual = m > 0 ? inf_norm(E_inverse.cwiseProduct(Ax - z)) : 0.0;
            dual_residual = c_inverse * inf_norm(D_inverse.cwiseProduct(Px + q + Aty));
        }
    }

    // The relative part follows the larger of the two sides being compared: with both tolerances
    // 1e-3 and norms 5 and 2 the limit is 0.001 + 0.005 = 0.006.
    double primal_tolerance(double eps_abs, double eps_rel) const {
        if (settings.scaled_termination) return eps_abs + eps_rel * std::max(inf_norm(Ax), inf_norm(z));
        return eps_abs + eps_rel * std::max(inf_norm(E_inverse.cwiseProduct(Ax)), inf_norm(E_inverse.cwiseProduct(z)));
    }

    double dual_tolerance(double eps_abs, double eps_rel) const {
        if (settings.scaled_termination)
            return eps_abs + eps_rel * std::max({inf_norm(Px), inf_norm(Aty), inf_norm(q)});
        return eps_abs + eps_rel * c_inverse *
                             std::max({inf_norm(D_inverse.cwiseProduct(Px)), inf_norm(D_inverse.cwiseProduct(Aty)),
                                       inf_norm(D_inverse.cwiseProduct(q))});
    }

    // Looks for weights on the rows that prove the bounds contradictory: A'delta vanishes while
    // the bounds weighted by delta sum to less than zero. For x <= 0 and x >= 1, delta = (1, -1)
    // gives A'delta = 0 and a sum of 0 * 1 + 1 * (-1) = -1, so no x can satisfy both.
    bool primal_infeasible(double eps) const {
        // The step of y, projected onto the polar of the recession cone of [l, u].
        Vector delta = y - y_previous;
        for (Eigen::Index i = 0; i < m; i++) {
            if (u[i] > INFINITE_BOUND) delta[i] = l[i] < -INFINITE_BOUND ? 0.0 : std::min(delta[i], 0.0);
            else if (l[i] < -INFINITE_BOUND) delta[i] = std::max(delta[i], 0.0);
        }
        const double norm = settings.scaled_termination ? inf_norm(delta) : inf_norm(E.cwiseProduct(delta));
        // Written as a negation so that a NaN norm proves nothing; the later tests follow the same
        // form.
        if (!(norm > DIVISION_TOLERANCE)) return false;
        double support = 0.0;
        // After the projection a positive component meets only a finite upper bound and a negative
        // one only a finite lower bound, so infinite bounds stay out of the sum.
        for (Eigen::Index i = 0; i < m; i++) {
            if (delta[i] > 0) support += u[i] * delta[i];
            else if (delta[i] < 0) support += l[i] * delta[i];
        }
        if (!(support < -eps * norm)) return false;
        Vector At_delta = A.transpose() * delta;
        if (!settings.scaled_termination) At_delta = D_inverse.cwiseProduct(At_delta);
        return inf_norm(At_delta) < eps * norm;
    }

    // Looks for a direction along which the cost falls forever: q'delta is negative, P delta
    // vanishes and A delta runs into no finite bound. With P = 0, q = -1 and no upper limit on x,
    // delta = 1 is such a direction. The matrix products come after the cheaper tests.
    bool dual_infeasible(double eps) const {
        const Vector delta = x - x_previous;
        const double norm = settings.scaled_termination ? inf_norm(delta) : inf_norm(D.cwiseProduct(delta));
        if (!(norm > DIVISION_TOLERANCE)) return false;
        double cost = q.dot(delta);
        if (!settings.scaled_termination) cost *= c_inverse;
        if (!(cost < -eps * norm)) return false;
        Vector P_delta = P * delta;
        if (!settings.scaled_termination) P_delta = c_inverse * D_inverse.cwiseProduct(P_delta);
        if (!(inf_norm(P_delta) < eps * norm)) return false;
        Vector A_delta = A * delta;
        if (!settings.scaled_termination) A_delta = E_inverse.cwiseProduct(A_delta);
        for (Eigen::Index i = 0; i < m; i++) {
            // Only a finite bound restricts the direction; movement towards an infinite one is
            // allowed.
            if (u[i] < INFINITE_BOUND && A_delta[i] > eps * norm) return false;
            if (l[i] > -INFINITE_BOUND && A_delta[i] < -eps * norm) return false;
        }
        return true;
    }

    // Status after a residual computation; Unsolved when no rule holds.
    QpStatus check(bool approximate) const {
        // The approximate mode loosens every tolerance tenfold and reports the Inaccurate
        // statuses. solve uses it only as a last resort after the iterations have run out.
        const double factor = approximate ? 10.0 : 1.0;
        const double eps_abs = factor * settings.eps_abs;
        const double eps_rel = factor * settings.eps_rel;
        bool primal_ok = m == 0;
        bool primal_certificate = false;
        if (!primal_ok) {
            // A certificate is sought only while the residual is too large. It uses the difference
            // of the last two iterates, so iterate must have run before.
            if (primal_residual < primal_tolerance(eps_abs, eps_rel)) primal_ok = true;
            else primal_certificate = primal_infeasible(factor * settings.eps_primal_infeasible);
        }
        bool dual_ok = false;
        bool dual_certificate = false;
        if (dual_residual < dual_tolerance(eps_abs, eps_rel)) dual_ok = true;
        else dual_certificate = dual_infeasible(factor * settings.eps_dual_infeasible);
        // Convergence on both sides wins over a certificate, and a primal certificate wins over a
        // dual one.
        if (primal_ok && dual_ok) return approximate ? QpStatus::SolvedInaccurate : QpStatus::Solved;
        if (primal_certificate) return approximate ? QpStatus::PrimalInfeasibleInaccurate : QpStatus::PrimalInfeasible;
        if (dual_certificate) return approximate ? QpStatus::DualInfeasibleInaccurate : QpStatus::DualInfeasible;
        return QpStatus::Unsolved;
    }

    // Balances the relative residuals: a lagging primal side raises rho, a lagging dual side
    // lowers it. Ratios of 0.04 and 0.01 turn rho = 0.1 into 0.1 * sqrt(4) = 0.2. The scaled
    // quantities are used whatever scaled_termination says.
    double rho_estimate() const {
        const double primal = inf_norm(Ax - z) / (std::max(inf_norm(Ax), inf_norm(z)) + DIVISION_TOLERANCE);
        const double dual = inf_norm(Px + q + Aty) /
                            (std::max({inf_norm(Px), inf_norm(Aty), inf_norm(q)}) + DIVISION_TOLERANCE);
        return std::clamp(rho * std::sqrt(primal / (dual + DIVISION_TOLERANCE)), RHO_MIN, RHO_MAX);
    }

    // One step: solve the KKT system for a trial point, relax it with alpha, clip z to the bounds
    // and update the multipliers. z needs the old y, so y has to be updated last.
    void iterate() {
        x_previous = x;
        z_previous = z;
        y_previous = y;
        Vector rhs(n + m);
        rhs.head(n) = settings.sigma * x_previous - q;
        rhs.tail(m) = z_previous - rho_inverse.cwiseProduct(y);
        const Vector solution = ldlt.solve(rhs);
        const Vector x_tilde = solution.head(n);
        // The lower part of the solution holds multipliers, not z; this line recovers the trial z
        // from them without a product with A.
        const Vector z_tilde = z_previous + rho_inverse.cwiseProduct(solution.tail(m) - y);
        const double alpha = settings.alpha;
        // alpha = 1 takes the trial point as it is; 1.6 goes beyond it, with 1.6 parts trial and
        // -0.6 parts previous.
        x = alpha * x_tilde + (1.0 - alpha) * x_previous;
        const Vector z_relaxed = alpha * z_tilde + (1.0 - alpha) * z_previous;
        z = (z_relaxed + rho_inverse.cwiseProduct(y)).cwiseMax(l).cwiseMin(u);
        // Only clipping leaves a multiplier behind. With bounds 0 and 1, rho = 0.1, y = 0 and a
        // relaxed value of 1.5, z becomes 1 and y 0.05; a row strictly inside its bounds ends with
        // y at zero, up to rounding.
        y = y + rho_vector.cwiseProduct(z_relaxed - z);
    }
};

QpSolver::QpSolver() = default;
QpSolver::~QpSolver() = default;

// The current penalty, which solve may have moved away from the one in the settings; 0 while there
// is no Work.
double QpSolver::rho() const { return work_ ? work_->rho : 0.0; }

// Drops the former problem first and installs the new Work only after the factorisation succeeded,
// so a failure at any point leaves the solver without a problem.
QpCode QpSolver::setup(const Eigen::SparseMatrix<double>& P, const Eigen::VectorXd& q,
                       const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& l, const Eigen::VectorXd& u,
                       const QpSettings& settings) {
    cleanup();
    const Eigen::Index n = A.cols();
    const Eigen::Index m = A.rows();
    if (P.rows() != n || P.cols() != n || q.size() != n || l.size() != m || u.size() != m) return QpCode::DataInvalid;
    if (!q.allFinite() || !all_finite(P) || !all_finite(A)) return QpCode::DataInvalid;
    // Infinite bounds are accepted and equal ones express an equality; NaN and crossed bounds are
    // refused.
    for (Eigen::Index i = 0; i < m; i++)
        if (std::isnan(l[i]) || std::isnan(u[i]) || l[i] > u[i]) return QpCode::DataInvalid;
    // The floating-point conditions are negated so that a NaN setting fails them too.
    if (!(settings.rho > 0) || !(settings.sigma > 0) || !(settings.alpha > 0 && settings.alpha < 2) ||
        settings.max_iterations <= 0 || !(settings.eps_abs >= 0) || !(settings.eps_rel >= 0) ||
        !(settings.eps_abs > 0 || settings.eps_rel > 0) || !(settings.eps_primal_infeasible > 0) ||
        !(settings.eps_dual_infeasible > 0) || settings.scaling < 0 || settings.check_termination < 0 ||
        settings.adaptive_rho_interval < 0 || !(settings.adaptive_rho_tolerance >= 1))
        return QpCode::SettingsInvalid;

    auto work = std::make_unique<Work>();
    work->n = n;
    work->m = m;
    work->settings = settings;
    // An interval of 0 asks for a default: four times the check interval, so 25 gives 100, or 100
    // when periodic checks are off.
    if (settings.adaptive_rho && settings.adaptive_rho_interval == 0)
        work->settings.adaptive_rho_interval = settings.check_termination > 0 ? 4 * settings.check_termination : 100;
    // Both triangles from the upper one.
    const Sparse upper = P.triangularView<Eigen::Upper>();
    // Entries the caller stored below the diagonal are ignored. The full matrix is needed for the
    // products P * x and the column norms.
    work->P = Sparse(upper.selfadjointView<Eigen::Upper>());
    work->A = A;
    work->A.makeCompressed();
    work->q = q;
    work->l = l.cwiseMax(-QP_INFINITY);
    work->u = u.cwiseMin(QP_INFINITY);
    work->scale();
    work->kinds.resize(std::size_t(m));
    // Runs after scale, so the bounds are compared in scaled units. A row with only an upper bound
    // of 3 is an Inequality, one with l = u = 2 an Equality.
    for (Eigen::Index i = 0; i < m; i++) {
        if (work->l[i] < -INFINITE_BOUND && work->u[i] > INFINITE_BOUND) work->kinds[std::size_t(i)] = ConstraintKind::Loose;
        else if (work->u[i] - work->l[i] < RHO_TOLERANCE) work->kinds[std::size_t(i)] = ConstraintKind::Equality;
        else work->kinds[std::size_t(i)] = ConstraintKind::Inequality;
    }
    work->rho = std::clamp(settings.rho, RHO_MIN, RHO_MAX);
    work->set_rho_vector();
    work->build_kkt();
    work->ldlt.analyzePattern(work->kkt);
    const QpCode code = work->factorize();
    if (code != QpCode::Ok) {
        status_ = code == QpCode::NonConvex ? QpStatus::NonConvex : QpStatus::Unsolved;
        return code;
    }
    work_ = std::move(work);
    status_ = QpStatus::Unsolved;
    return QpCode::Ok;
}

// Each call starts from zero iterates but keeps the rho and the factor that an earlier solve
// arrived at, so a repeated call may take a different number of iterations.
QpCode QpSolver::solve() {
    if (!work_) return QpCode::NotSetUp;
    Work& w = *work_;
    w.x = Vector::Zero(w.n);
    w.z = Vector::Zero(w.m);
    w.y = Vector::Zero(w.m);
    const QpSettings& settings = w.settings;
    status_ = QpStatus::Unsolved;
    int64_t iteration = 0;
    bool checked = false;
    for (iteration = 1; iteration <= settings.max_iterations; iteration++) {
        w.iterate();
        // Remembers whether the stored residuals belong to the current iterate, so that they are
        // not computed twice for rho or after the loop.
        checked = settings.check_termination > 0 && iteration % settings.check_termination == 0;
        if (checked) {
            w.compute_residuals();
            status_ = w.check(false);
            if (status_ != QpStatus::Unsolved) break;
        }
        if (settings.adaptive_rho && settings.adaptive_rho_interval > 0 &&
            iteration % settings.adaptive_rho_interval == 0) {
            if (!checked) w.compute_residuals();
            const double estimate = w.rho_estimate();
            // A new rho costs a factorisation, so small changes are ignored. With a tolerance of 5
            // and rho = 0.1, only an estimate above 0.5 or below 0.02 is adopted.
            if (estimate > w.rho * settings.adaptive_rho_tolerance ||
                estimate < w.rho / settings.adaptive_rho_tolerance) {
                const QpCode code = w.update_rho(estimate);
                if (code != QpCode::Ok) {
                    iterations_ = iteration;
                    status_ = code == QpCode::NonConvex ? QpStatus::NonConvex : QpStatus::Unsolved;
                    x_ = Vector::Constant(w.n, std::numeric_limits<double>::quiet_NaN());
                    y_ = Vector::Constant(w.m, std::numeric_limits<double>::quiet_NaN());
                    return code;
                }
            }
        }
    }
    // A loop that runs to its end leaves the counter one past the limit.
    iterations_ = std::min(iteration, settings.max_iterations);
    if (status_ == QpStatus::Unsolved) {
        // The last iterate may not have fallen on a check, so it is tested at full accuracy before
        // the looser test is tried.
        if (!checked) {
            w.compute_residuals();
            status_ = w.check(false);
        }
        if (status_ == QpStatus::Unsolved) {
            status_ = w.check(true);
            if (status_ == QpStatus::Unsolved) status_ = QpStatus::MaxIterationsReached;
        }
    }
    primal_residual_ = w.primal_residual;
    dual_residual_ = w.dual_residual;
    if (usable_solution(status_)) {
        // Undoes the scaling of variables, constraints and cost. The other branch fills both
        // vectors with NaN, so an unfinished iterate cannot be mistaken for a solution.
        x_ = w.D.cwiseProduct(w.x);
        y_ = w.c_inverse * w.E.cwiseProduct(w.y);
    } else {
        x_ = Vector::Constant(w.n, std::numeric_limits<double>::quiet_NaN());
        y_ = Vector::Constant(w.m, std::numeric_limits<double>::quiet_NaN());
    }
    // Ok means that the iteration ran; whether the problem was solved, infeasible or stopped at
    // the limit is told by status_.
    return QpCode::Ok;
}

// Releases the problem and its factor only; the solution, status and residuals of the last solve
// remain stored.
void QpSolver::cleanup() { work_.reset(); }

}  // namespace lumo
