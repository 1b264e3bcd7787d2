// Factorizations of zero-delay loop Jacobians: identity plus the loop's entries, full-pivoting dense LU up
// to CIRCUIT_DENSE_LOOP_LIMIT unknowns, sparse LU above.

#include <Eigen/Dense>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>
#include <limits>

#include "timedomain/circuit_kernel.h"

namespace lumo {

// Builds and solves the linear systems of zero-delay loops. factorize keeps the decomposition in
// the group, and solve_factorized reuses it for each right-hand side, so it needs an earlier
// successful factorize. The use_sparse flag set by the first decides which member the second
// reads.
struct LoopFactorization {
    Eigen::FullPivLU<Eigen::MatrixXd> dense;
    Eigen::SparseMatrix<double> matrix;
    Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> sparse;
};

void LoopFactorizationDeleter::operator()(LoopFactorization* factorization) const { delete factorization; }

bool factorize(CircuitGroup& group) {
    const auto n = static_cast<Eigen::Index>(group.x.size());
    // Set again from the current size, so the solve picks the decomposition computed here.
    group.use_sparse = static_cast<std::size_t>(n) > CIRCUIT_DENSE_LOOP_LIMIT;
    if (!group.factorization) group.factorization.reset(new LoopFactorization());
    LoopFactorization& f = *group.factorization;
    if (!group.use_sparse) {
        Eigen::MatrixXd matrix = Eigen::MatrixXd::Identity(n, n);
        // Entries are added, since several can meet at one position and the diagonal already holds
        // 1.
        for (const JacobianEntry& e : group.entries) matrix(e.row, e.column) += e.value;
        f.dense.compute(matrix);
        // Pivots above n * epsilon * the largest pivot count towards the rank.
        f.dense.setThreshold(static_cast<double>(n) * std::numeric_limits<double>::epsilon());
        return f.dense.rank() == n;
    }
    std::vector<Eigen::Triplet<double>> triplets;
    triplets.reserve(group.entries.size() + static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < n; k++) triplets.emplace_back(static_cast<int>(k), static_cast<int>(k), 1.0);
    // setFromTriplets sums repeated positions, matching the dense branch.
    for (const JacobianEntry& e : group.entries) triplets.emplace_back(e.row, e.column, e.value);
    f.matrix.resize(n, n);
    f.matrix.setFromTriplets(triplets.begin(), triplets.end());
    f.matrix.makeCompressed();
    // A threshold of 1 asks for full partial pivoting, favouring accuracy over sparsity.
    f.sparse.setPivotThreshold(1.0);
    f.sparse.compute(f.matrix);
    return f.sparse.info() == Eigen::Success;
}

// The map writes straight into update, which must already have the size of rhs.
void solve_factorized(const CircuitGroup& group, const LineVector<double>& rhs, LineVector<double>& update) {
    const auto n = static_cast<Eigen::Index>(rhs.size());
    Eigen::Map<const Eigen::VectorXd> b(rhs.data(), n);
    Eigen::Map<Eigen::VectorXd> x(update.data(), n);
    if (group.use_sparse)
        x = group.factorization->sparse.solve(b);
    else
        x = group.factorization->dense.solve(b);
}

}  // namespace lumo
