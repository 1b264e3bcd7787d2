// The quadratic-program solver of the passivity enforcement against the osqp package on the same programs:
// random convex programs with equality, two-sided and one-sided constraints, passivity-shaped programs
// (upper bounds only, a Gram-matrix cost) and an infeasible one.

#include <gtest/gtest.h>

#include <vector>

#include "fitting/qp_solver.h"
#include "python_helpers.h"

namespace {

// The fixed seed gives the same programs on every run. The bounds are laid around A x0 for a
// random x0, which makes those programs feasible: kind 0 is an equality, 1 two-sided, 2 has an
// upper bound only and 3 a lower bound only. Cases 1, 5 and 9 replace them with negative upper
// bounds that x0 need not meet. Every third cost matrix gets 1e-2 on its diagonal and is positive
// definite; the others may be singular.
const char* const PROGRAMS = R"(
import numpy as np
try:
    import osqp
    from scipy import sparse
except ImportError:
    osqp = None

def programs():
    rng = np.random.default_rng(5)
    result = []
    for case in range(12):
        n = int(rng.integers(3, 30))
        m = int(rng.integers(0, 25))
        M = rng.normal(size=(n + 2, n)) * (rng.random((n + 2, n)) < 0.4)
        if case % 3 == 0:
            P = M.T @ M + 1e-2 * np.eye(n)
        else:
            P = M.T @ M
        q = rng.normal(size=n)
        A = rng.normal(size=(m, n)) * (rng.random((m, n)) < 0.5)
        x0 = rng.normal(size=n)
        Ax0 = A @ x0
        kind = rng.integers(0, 4, size=m)
        l = np.where(kind == 0, Ax0, np.where(kind == 2, -np.inf, Ax0 - rng.random(m)))
        u = np.where(kind == 0, Ax0, np.where(kind == 3, np.inf, Ax0 + rng.random(m)))
        if case % 4 == 1:
            # Passivity-shaped: zero linear cost, upper bounds only, all of them negative.
            q = np.zeros(n)
            l = np.full(m, -np.inf)
            u = -0.1 - rng.random(m)
            if m == 0:
                continue
        result.append((P, q, A, l, u))
    # Infeasible: x0 >= 1 and x0 <= 0.
    result.append((np.eye(2), np.zeros(2), np.array([[1.0, 0.0], [1.0, 0.0]]), np.array([1.0, -np.inf]),
                   np.array([np.inf, 0.0])))
    return result

def solve(P, q, A, l, u):
    solver = osqp.OSQP()
    solver.setup(sparse.triu(sparse.csc_matrix(P), format='csc'), q, sparse.csc_matrix(A), l, u, verbose=False)
    r = solver.solve()
    return r.info.status, r.x, r.info.obj_val

cases = [(P, q, A, l, u) + solve(P, q, A, l, u) for P, q, A, l, u in programs()] if osqp else None
)";

// Goes through nested Python lists, so no numpy headers are needed. The column count comes from
// `shape` because a program without constraints has a 0 by n matrix, whose empty list no longer
// tells n.
Eigen::MatrixXd matrix_of(PyObject* array) {
    PyRef list(PyObject_CallMethod(array, "tolist", nullptr));
    const Py_ssize_t rows = PyList_GET_SIZE(list.get());
    Py_ssize_t columns = 0;
    PyRef shape(PyObject_GetAttrString(array, "shape"));
    columns = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 1));
    Eigen::MatrixXd result(rows, columns);
    for (Py_ssize_t r = 0; r < rows; r++)
        for (Py_ssize_t c = 0; c < columns; c++)
            result(r, c) = PyFloat_AsDouble(PyList_GET_ITEM(PyList_GET_ITEM(list.get(), r), c));
    return result;
}

// Infinite bounds pass through as ordinary infinite doubles.
Eigen::VectorXd vector_of(PyObject* array) {
    PyRef list(PyObject_CallMethod(array, "tolist", nullptr));
    Eigen::VectorXd result(PyList_GET_SIZE(list.get()));
    for (Eigen::Index k = 0; k < result.size(); k++) result[k] = PyFloat_AsDouble(PyList_GET_ITEM(list.get(), k));
    return result;
}

}  // namespace

TEST(QpOracle, AgreesWithOsqp) {
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef done(PyRun_String(PROGRAMS, Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(done) << error_text();
    PyObject* cases = PyDict_GetItemString(globals.get(), "cases");
    if (cases == Py_None) GTEST_SKIP() << "osqp is not installed";
    // Of the 13 programs, cases 1, 5 and 9 drop out if they have no constraints, so at least 10
    // remain.
    ASSERT_GT(PyList_GET_SIZE(cases), 5);
    int solved = 0;
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(cases); c++) {
        // Tuple layout: P, q, A, l, u, then the status, solution and objective from osqp.
        PyObject* item = PyList_GET_ITEM(cases, c);
        const Eigen::MatrixXd P = matrix_of(PyTuple_GET_ITEM(item, 0));
        const Eigen::VectorXd q = vector_of(PyTuple_GET_ITEM(item, 1));
        const Eigen::MatrixXd A = matrix_of(PyTuple_GET_ITEM(item, 2));
        const Eigen::VectorXd l = vector_of(PyTuple_GET_ITEM(item, 3));
        const Eigen::VectorXd u = vector_of(PyTuple_GET_ITEM(item, 4));
        const std::string status = PyUnicode_AsUTF8(PyTuple_GET_ITEM(item, 5));
        lumo::QpSolver solver;
        // The solver is given the upper triangle of P only, as osqp is in the script. The full
        // matrix is kept for computing the objective below.
        ASSERT_EQ(solver.setup(Eigen::MatrixXd(P.triangularView<Eigen::Upper>()).sparseView(), q, A.sparseView(), l, u),
                  lumo::QpCode::Ok);
        // Ok means only that the solver ran; an infeasible program returns it too, and the outcome
        // has to be read from status().
        ASSERT_EQ(solver.solve(), lumo::QpCode::Ok);
        if (status == "primal infeasible" || status == "dual infeasible") {
            EXPECT_EQ(solver.status(), status == "primal infeasible" ? lumo::QpStatus::PrimalInfeasible
                                                                      : lumo::QpStatus::DualInfeasible)
                << c;
            continue;
        }
        // With another outcome, such as an iteration limit, osqp offers no result to compare with.
        if (status != "solved") continue;
        solved++;
        EXPECT_EQ(solver.status(), lumo::QpStatus::Solved) << c;
        const Eigen::VectorXd x = solver.x();
        const Eigen::VectorXd reference = vector_of(PyTuple_GET_ITEM(item, 6));
        const double objective = 0.5 * x.dot(P * x) + q.dot(x);
        const double reference_objective = PyFloat_AsDouble(PyTuple_GET_ITEM(item, 7));
        // Both stop at OSQP's default tolerances (1e-3 absolute and relative).
        const double scale = 1 + std::abs(reference_objective);
        // Objectives are compared rather than solutions, because a singular P can have many
        // minimisers with the same value. A reference of -4 allows a difference of 2e-2 * 5 = 0.1.
        EXPECT_NEAR(objective, reference_objective, 2e-2 * scale) << c;
        const Eigen::VectorXd Ax = A * x;
        // maxCoeff needs at least one coefficient, so a program without constraints takes 0; the
        // loop below then has no rows to check.
        const double bound_scale = 1 + (A.size() ? (A * reference).cwiseAbs().maxCoeff() : 0.0);
        for (Eigen::Index i = 0; i < Ax.size(); i++) {
            EXPECT_LE(Ax[i], u[i] + 1e-2 * bound_scale) << c << " row " << i;
            EXPECT_GE(Ax[i], l[i] - 1e-2 * bound_scale) << c << " row " << i;
        }
    }
    // Keeps the test from passing when nearly every program was skipped.
    EXPECT_GE(solved, 6);
}
