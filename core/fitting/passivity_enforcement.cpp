/*
 * Changes the residues of a pole-residue model in test-and-correct rounds until no singular value
 * of its response is found at or above 1, or the run is given up. The path starts at
 * enforce_passivity, which gathers the residues into a table. passivity_enforcement_loop then
 * makes the real parts of the poles non-positive and rescales the model, and
 * normalised_enforcement_loop alternates between locating violations and solving a quadratic
 * program for a small correction. One VariableLayout, computed from the poles, is shared by the
 * cost, the constraints and the application of the solution, so all three must agree on block
 * order and element numbering. The table is written only through the store callback, so an
 * abandoned run leaves its residues unchanged.
 */
#include "fitting/passivity_enforcement.h"

#include <cmath>
#include <limits>
#include <map>

#include "fitting/passivity_qp.h"
#include "fitting/qp_solver.h"

namespace lumo {

namespace {

using Sparse = Eigen::SparseMatrix<double>;
using Triplet = Eigen::Triplet<double>;

// Serves both as the result of a run that did not succeed and, negated, as the absent lower bound
// of the constraints.
constexpr double INF = std::numeric_limits<double>::infinity();

// The sign is negative: frequency 3 with scaling 2 gives s = -6i. Code that turns an imaginary
// part w back into a frequency must therefore use -w / scaling.
std::complex<double> point_of(double frequency, double scaling) { return {0.0, -scaling * frequency}; }

}  // namespace

// Roles are settled first and blocks numbered afterwards, because a partner takes no variables and
// may stand before or after its lead in the pole list.
template <bool Real, bool Feedthrough>
VariableLayout variable_layout(const ComplexVector& poles) {
    VariableLayout layout;
    const std::size_t count = poles.size();
    layout.roles.assign(count, Real ? PoleRole::Real : PoleRole::Unpaired);
    layout.partner.resize(count);
    layout.block.assign(count, 0);
    for (std::size_t n = 0; n < count; n++) layout.partner[n] = n;
    if constexpr (Real) {
        // Candidates of negative imaginary part by value, each claimed once, in index order.
        std::map<std::pair<double, double>, std::vector<std::size_t>> lower;
        // Indices are pushed in ascending order, so equal poles are later claimed lowest index
        // first.
        for (std::size_t n = 0; n < count; n++)
            if (poles[n].imag() < 0) lower[{poles[n].real(), poles[n].imag()}].push_back(n);
        std::map<std::pair<double, double>, std::size_t> claimed;
        for (std::size_t n = 0; n < count; n++) {
            const double imag = poles[n].imag();
            if (imag == 0) continue;
            if (imag < 0) {
                // A lead with a smaller index may already have claimed this pole, and that role
                // must survive. Otherwise Unpaired is provisional, since a lead further on can
                // still claim the pole.
                if (layout.roles[n] != PoleRole::PairPartner) layout.roles[n] = PoleRole::Unpaired;
                continue;
            }
            const std::pair<double, double> key{poles[n].real(), -imag};
            const auto found = lower.find(key);
            // The counter starts at 0 on first access and is a reference, so next++ below records
            // the claim. With poles -1+2i, -1+2i, -1-2i the first takes index 2; the second finds
            // next = 1 with one candidate and becomes Unpaired.
            std::size_t& next = claimed[key];
            if (found == lower.end() || next >= found->second.size()) {
                layout.roles[n] = PoleRole::Unpaired;
                continue;
            }
            const std::size_t partner = found->second[next++];
            layout.roles[n] = PoleRole::PairLead;
            layout.roles[partner] = PoleRole::PairPartner;
            layout.partner[n] = partner;
            layout.partner[partner] = n;
        }
    }
    // With Real, the roles Real, PairLead, PairPartner, Unpaired get first blocks 0, 1, 3, 3 and
    // pole_blocks = 5. The partner's 3 belongs to the pole after it, so block must not be used for
    // a partner.
    std::size_t block = 0;
    for (std::size_t n = 0; n < count; n++) {
        layout.block[n] = block;
        switch (layout.roles[n]) {
            case PoleRole::Real: block += 1; break;
            case PoleRole::PairLead:
            case PoleRole::Unpaired: block += 2; break;
            case PoleRole::PairPartner: break;
        }
    }
    layout.pole_blocks = block;
    // The constant term's blocks come last, which makes pole_blocks the index of its first block.
    layout.blocks = block + (Feedthrough ? (Real ? 1 : 2) : 0);
    return layout;
}

template <bool Real, bool Feedthrough>
Eigen::MatrixXd block_sensitivity(const std::vector<double>& frequencies, const ComplexVector& poles,
                                  const VariableLayout& layout, double scaling) {
    const Eigen::Index K = Eigen::Index(frequencies.size());
    // Starting from zero matters: entries that no case below writes, such as the imaginary rows of
    // a real constant term, have to read as no influence.
    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(2 * K, Eigen::Index(layout.blocks));
    for (Eigen::Index k = 0; k < K; k++) {
        const std::complex<double> s = point_of(frequencies[std::size_t(k)], scaling);
        for (std::size_t n = 0; n < poles.size(); n++) {
            const Eigen::Index b = Eigen::Index(layout.block[n]);
            const std::complex<double> v = reciprocal(s - poles[n]);
            switch (layout.roles[n]) {
                case PoleRole::Real:
                    result(2 * k, b) = v.real();
                    result(2 * k + 1, b) = v.imag();
                    break;
                case PoleRole::Unpaired:
                    result(2 * k, b) = v.real();
                    result(2 * k + 1, b) = v.imag();
                    // A residue change a + ib adds a v + b (i v), and i v = -Im v + i Re v gives
                    // the second column. For pole -1 and s = -i, v = 0.5 + 0.5i, so the columns
                    // are (0.5, 0.5) and (-0.5, 0.5).
                    result(2 * k, b + 1) = -v.imag();
                    result(2 * k + 1, b + 1) = v.real();
                    break;
                case PoleRole::PairLead: {
                    // r v + conj(r) w for a change r of this pole's residue, conj(r) of its partner's.
                    const std::complex<double> w = reciprocal(s - poles[layout.partner[n]]);
                    const std::complex<double> sum = v + w;
                    const std::complex<double> difference = v - w;
                    // With r = a + ib the change is a (v + w) + ib (v - w), so the real variable
                    // sees the sum and the imaginary one i times the difference. Both poles are
                    // covered here, which is why the partner's own case is empty.
                    result(2 * k, b) = sum.real();
                    result(2 * k + 1, b) = sum.imag();
                    result(2 * k, b + 1) = -difference.imag();
                    result(2 * k + 1, b + 1) = difference.real();
                    break;
                }
                case PoleRole::PairPartner: break;
            }
        }
        if constexpr (Feedthrough) {
            const Eigen::Index b = Eigen::Index(layout.pole_blocks);
            // The constant term enters the response unchanged at every frequency, hence a
            // coefficient of 1 whatever s is.
            result(2 * k, b) = 1.0;
            if constexpr (!Real) result(2 * k + 1, b + 1) = 1.0;
        }
    }
    return result;
}

// Repeats each coefficient of the block matrix along a diagonal of length E, since a residue
// change in one element moves only that element of the response.
template <bool Real, bool Feedthrough>
Sparse response_sensitivity(const std::vector<double>& frequencies, const ComplexVector& poles,
                            const VariableLayout& layout, std::size_t elements, double scaling) {
    const Eigen::MatrixXd blocks = block_sensitivity<Real, Feedthrough>(frequencies, poles, layout, scaling);
    const Eigen::Index E = Eigen::Index(elements);
    std::vector<Triplet> entries;
    for (Eigen::Index b = 0; b < blocks.cols(); b++)
        for (Eigen::Index row = 0; row < blocks.rows(); row++) {
            const double value = blocks(row, b);
            if (value == 0) continue;
            // Rows of the block matrix alternate real and imaginary, while the result groups all E
            // real parts before the E imaginary ones. With E = 4, block row 3 has k = 1 and offset
            // 4 and lands in rows 12 to 15.
            const Eigen::Index k = row / 2;
            const Eigen::Index offset = (row % 2) * E;
            for (Eigen::Index e = 0; e < E; e++) entries.emplace_back(2 * E * k + offset + e, b * E + e, value);
        }
    Sparse result(2 * E * Eigen::Index(frequencies.size()), blocks.cols() * E);
    result.setFromTriplets(entries.begin(), entries.end());
    return result;
}

// For the resulting P, x^T P x is the sum over all frequencies and elements of the squared real
// and imaginary parts of the response change. It depends on poles and frequencies but not on
// residues, so one P serves every round.
template <bool Real, bool Feedthrough>
Sparse passivity_cost(const std::vector<double>& frequencies, const ComplexVector& poles, const VariableLayout& layout,
                      std::size_t elements, double scaling) {
    const Eigen::MatrixXd blocks = block_sensitivity<Real, Feedthrough>(frequencies, poles, layout, scaling);
    // Every element sees the same coefficients, so B^T B repeats one small Gram matrix per element.
    const Eigen::MatrixXd gram = blocks.transpose() * blocks;
    const Eigen::Index E = Eigen::Index(elements);
    std::vector<Triplet> entries;
    for (Eigen::Index b2 = 0; b2 < gram.cols(); b2++)
        for (Eigen::Index b1 = 0; b1 < gram.rows(); b1++) {
            const double value = gram(b1, b2);
            if (value == 0) continue;
            // Different elements never share a coefficient, so each Gram entry becomes a diagonal
            // of length E: with E = 4, entry (1, 2) fills (4, 8) to (7, 11).
            for (Eigen::Index e = 0; e < E; e++) entries.emplace_back(b1 * E + e, b2 * E + e, value);
        }
    Sparse result(gram.rows() * E, gram.cols() * E);
    result.setFromTriplets(entries.begin(), entries.end());
    return result;
}

// Linearises the singular values around the current matrices, so the rows hold for one round only
// and must be rebuilt after each correction. The samples are where violations were found, not the
// frequencies of the cost. A false return comes before constraints is touched.
template <bool Real, bool Feedthrough>
bool assemble_passivity_constraints(const std::vector<double>& samples, const ComplexVector& poles,
                                    const std::vector<Eigen::MatrixXcd>& matrices, const VariableLayout& layout,
                                    double level, double feedthrough_margin, double band_margin, double scaling,
                                    PassivityConstraints& constraints) {
    const Eigen::MatrixXcd& D = matrices.back();
    const Eigen::Index n_out = D.rows();
    const Eigen::Index n_in = D.cols();
    const Eigen::Index E = n_in * n_out;
    const Eigen::Index columns = Eigen::Index(layout.blocks) * E;
    const Eigen::MatrixXd blocks = block_sensitivity<Real, Feedthrough>(samples, poles, layout, scaling);
    std::vector<Triplet> entries;
    std::vector<double> upper;
    Eigen::Index row = 0;
    for (std::size_t k = 0; k < samples.size(); k++) {
        const Eigen::MatrixXcd H = response_at(poles, matrices, point_of(samples[k], scaling));
        if (!H.allFinite()) return false;
        const ThinSvd svd = thin_svd(H);
        // Stopping at the first value below level relies on thin_svd giving the values in
        // descending order. Smaller values get no row, so a correction may push one of them up;
        // the next round's test has to find it.
        for (Eigen::Index l = 0; l < svd.values.size() && svd.values[l] >= level; l++, row++) {
            // With level 1, sigma 1.02 and band_margin 0.001 the bound is -0.021, which to first
            // order brings sigma to 0.999.
            upper.push_back(level - svd.values[l] - band_margin);
            for (Eigen::Index o = 0; o < n_out; o++)
                for (Eigen::Index i = 0; i < n_in; i++) {
                    // First-order change of sigma_l: Re(u_l^H dH v_l).
                    const std::complex<double> g = svd.v(i, l) * std::conj(svd.u(o, l));
                    const Eigen::Index e = i + n_in * o;
                    for (Eigen::Index b = 0; b < blocks.cols(); b++) {
                        // This is Re(g dH) for the change dH of element e: the real row of the
                        // sample weighted by Re g, minus the imaginary row weighted by Im g.
                        const double value = g.real() * blocks(2 * Eigen::Index(k), b) -
                                             g.imag() * blocks(2 * Eigen::Index(k) + 1, b);
                        if (value != 0) entries.emplace_back(row, b * E + e, value);
                    }
                }
        }
    }
    // The constant term is the limit of the response at infinite frequency, which no finite sample
    // reaches, so it needs rows of its own.
    if constexpr (Feedthrough) {
        const ThinSvd svd = thin_svd(D);
        const Eigen::Index base = Eigen::Index(layout.pole_blocks) * E;
        for (Eigen::Index l = 0; l < svd.values.size() && svd.values[l] >= level; l++, row++) {
            upper.push_back(level - svd.values[l] - feedthrough_margin);
            for (Eigen::Index o = 0; o < n_out; o++)
                for (Eigen::Index i = 0; i < n_in; i++) {
                    const std::complex<double> g = svd.v(i, l) * std::conj(svd.u(o, l));
                    const Eigen::Index e = i + n_in * o;
                    // A change of the constant term is the variable itself, so the coefficients
                    // are Re g and -Im g without any sensitivity factor.
                    if (g.real() != 0) entries.emplace_back(row, base + e, g.real());
                    if constexpr (!Real)
                        if (g.imag() != 0) entries.emplace_back(row, base + E + e, -g.imag());
                }
        }
    }
    // row now counts the rows of both parts and equals upper.size(). It can be 0, which gives an A
    // without rows but still with one column per variable.
    constraints.A.resize(row, columns);
    constraints.A.setFromTriplets(entries.begin(), entries.end());
    constraints.upper = Eigen::Map<const Eigen::VectorXd>(upper.data(), Eigen::Index(upper.size()));
    constraints.lower = Eigen::VectorXd::Constant(row, -INF);
    return true;
}

// x is assigned only when the solution is usable and finite, so callers must test the returned
// status before reading it.
QpStatus solve_passivity_qp(const Sparse& P, const Eigen::VectorXd& q, const PassivityConstraints& constraints,
                            Eigen::VectorXd& x) {
    QpSolver solver;
    if (solver.setup(P, q, constraints.A, constraints.lower, constraints.upper) != QpCode::Ok ||
        solver.solve() != QpCode::Ok || !usable_solution(solver.status()))
        return solver.status();
    // A status that counts as usable does not rule out NaN or infinity here, and such values would
    // spread into every residue matrix.
    if (!solver.x().allFinite()) return QpStatus::Unsolved;
    x = solver.x();
    return solver.status();
}

// Reads x by the same block and element numbering that block_sensitivity and the constraints used;
// a change to one has to be made in all of them.
template <bool Real, bool Feedthrough>
void apply_residue_correction(const VariableLayout& layout, const Eigen::VectorXd& x,
                              std::vector<Eigen::MatrixXcd>& matrices) {
    Eigen::MatrixXcd& D = matrices.back();
    const Eigen::Index n_out = D.rows();
    const Eigen::Index n_in = D.cols();
    const Eigen::Index E = n_in * n_out;
    const auto value = [&](std::size_t block, Eigen::Index e) { return x[Eigen::Index(block) * E + e]; };
    for (Eigen::Index o = 0; o < n_out; o++)
        for (Eigen::Index i = 0; i < n_in; i++) {
            const Eigen::Index e = i + n_in * o;
            // matrices holds one matrix per pole and then the constant term, so n + 1 < size
            // leaves the last one out.
            for (std::size_t n = 0; n + 1 < matrices.size(); n++) {
                const std::size_t b = layout.block[n];
                switch (layout.roles[n]) {
                    case PoleRole::Real: matrices[n](o, i) += value(b, e); break;
                    case PoleRole::Unpaired: matrices[n](o, i) += std::complex<double>(value(b, e), value(b + 1, e)); break;
                    case PoleRole::PairLead: {
                        const std::complex<double> change(value(b, e), value(b + 1, e));
                        matrices[n](o, i) += change;
                        // A change of 0.1 + 0.2i on the lead gives the partner 0.1 - 0.2i, the
                        // conj(r) assumed by the sensitivity. The partner may have a lower or
                        // higher index, and its own case adds nothing more.
                        matrices[layout.partner[n]](o, i) += std::conj(change);
                        break;
                    }
                    case PoleRole::PairPartner: break;
                }
            }
            if constexpr (Feedthrough) {
                if constexpr (Real) D(o, i) += value(layout.pole_blocks, e);
                else D(o, i) += std::complex<double>(value(layout.pole_blocks, e), value(layout.pole_blocks + 1, e));
            }
        }
}

// Needs n of at least 1, because base advances by n * n; passivity_enforcement_loop returns
// earlier for a model without elements.
void symmetrise_correction(Eigen::VectorXd& x, std::size_t n) {
    const Eigen::Index E = Eigen::Index(n * n);
    const Eigen::Index side = Eigen::Index(n);
    for (Eigen::Index base = 0; base + E <= x.size(); base += E)
        for (Eigen::Index o = 0; o < side; o++)
            for (Eigen::Index i = 0; i < o; i++) {
                // For n = 2 the only pair is offsets 2 and 1 within each block, so 0.3 and 0.1
                // both become 0.2. The diagonal is skipped because i stays below o.
                double& a = x[base + i + side * o];
                double& b = x[base + o + side * i];
                a = b = 0.5 * (a + b);
            }
}

// bands[j] belongs to the interval from crossings[j - 1] to crossings[j], so bands needs at least
// as many entries as crossings. Crossings 1, 3, 7 with only bands[2] non-zero give the sample 5.
// Fewer than two crossings give none.
std::vector<double> violation_samples(const std::vector<double>& crossings, const std::vector<uint64_t>& bands) {
    std::vector<double> samples;
    for (std::size_t j = 1; j < crossings.size(); j++)
        if (bands[j] != 0) samples.push_back(0.5 * (crossings[j - 1] + crossings[j]));
    return samples;
}

void store_residue_matrices(const std::vector<Eigen::MatrixXcd>& matrices, std::size_t n_in, std::size_t n_out,
                            ResidueTable& table) {
    table.entries.resize(n_in * n_out);
    for (std::size_t o = 0; o < n_out; o++)
        for (std::size_t i = 0; i < n_in; i++) {
            ComplexVector& entry = table.entries[i + n_in * o];
            // Each entry ends up with one residue per pole followed by the constant term, the
            // order of matrices.
            entry.resize(matrices.size());
            for (std::size_t n = 0; n < matrices.size(); n++) entry[n] = matrices[n](Eigen::Index(o), Eigen::Index(i));
        }
}

void scatter_residue_table(const ResidueTable& table, std::map<ElementKey, ComplexVector>& residues) {
    const std::size_t n_in = table.inputs.size();
    for (std::size_t o = 0; o < table.outputs.size(); o++)
        for (std::size_t i = 0; i < n_in; i++)
            residues[ElementKey(table.inputs[i], table.outputs[o])] = table.entries[i + n_in * o];
}

// The loop on a model whose poles have been normalised; `store` writes the matrices back.
template <bool Real, bool Feedthrough, class Store>
double normalised_enforcement_loop(const ComplexVector& poles, std::vector<Eigen::MatrixXcd>& matrices,
                                   const std::vector<double>& frequencies, double scaling, int64_t max_iterations,
                                   double feedthrough_margin, double band_margin, const Store& store) {
    const std::size_t n_out = std::size_t(matrices.back().rows());
    const std::size_t n_in = std::size_t(matrices.back().cols());
    const VariableLayout layout = variable_layout<Real, Feedthrough>(poles);
    const std::size_t elements = n_in * n_out;
    // Built once ahead of the rounds, as neither the poles nor the frequencies change in them.
    // With q zero the program prefers no change at all unless a constraint forces one.
    const Sparse P = passivity_cost<Real, Feedthrough>(frequencies, poles, layout, elements, scaling);
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(P.cols());
    // Here the constant term cannot be corrected, and the response tends to it at high frequency,
    // so a value above 1 cannot be cured. Exactly 1 is accepted only without poles, where the
    // response is that constant everywhere.
    if constexpr (!Feedthrough) {
        const Eigen::VectorXd values = singular_values(matrices.back());
        if (values.size() > 0 && (values[0] > 1 || (values[0] == 1 && !poles.empty()))) return INF;
        if (poles.empty()) return 0.0;
    }
    // Transposing every correction maps the program of a reciprocal model onto itself (cost and linearised
    // constraints alike), so its exact solution is symmetric; averaging the solver's approximate solution
    // with its transpose keeps it feasible and costs no more, and the model stays exactly reciprocal (which
    // also keeps the test on the half-size product).
    const bool reciprocal = n_in == n_out && [&] {
        // A plain transpose, not the adjoint, compared exactly and including the constant term; a
        // single differing entry turns the averaging off.
        for (const auto& matrix : matrices)
            if (matrix != matrix.transpose()) return false;
        return true;
    }();
    double total = 0.0;
    std::vector<std::complex<double>> eigenvalues;
    std::vector<double> crossings;
    std::vector<uint64_t> bands;
    // Each pass tests first and corrects afterwards, so max_iterations = 3 allows three
    // corrections and four tests.
    for (int64_t iteration = 0;; iteration++) {
        if constexpr (Feedthrough) {
            ThinSvd svd = thin_svd(matrices.back());
            // Only a value of exactly 1 is shifted here, to 1 - feedthrough_margin; larger ones
            // are left to the constraints. The shift is not counted in total.
            for (Eigen::Index l = 0; l < svd.values.size(); l++)
                if (svd.values[l] == 1) svd.values[l] -= feedthrough_margin;
            matrices.back() = svd.u * svd.values.asDiagonal() * svd.v.adjoint();
        }
        uint64_t violations = 0;
        // Peaks above 1 that the bands of the eigenvalues missed (frequencies).
        std::vector<double> peaks;
        if (!poles.empty()) {
            // The order is fixed: the eigenvalues feed count_violations, which fills the crossings
            // and bands that violation_samples reads further down.
            if (!crossing_eigenvalues(poles, matrices, 1.0, eigenvalues)) return INF;
            violations = count_violations(poles, matrices, eigenvalues, 1.0, scaling, crossings, bands);
            if (violations == 0)
                for (const double w : resonance_violations(poles, matrices, 1.0)) peaks.push_back(-w / scaling);
        } else {
            // Without poles the response is the constant term at every frequency, so its singular
            // values at or above 1 are the violations. The loop relies on descending order.
            const Eigen::VectorXd values = singular_values(matrices.back());
            while (violations < uint64_t(values.size()) && values[Eigen::Index(violations)] >= 1) violations++;
        }
        // Tested before the iteration limit, so a model that becomes passive with the last allowed
        // correction still counts as a success.
        if (violations == 0 && peaks.empty()) {
            store();
            return total;
        }
        if (iteration == max_iterations) {
            store();
            return INF;
        }
        // Without poles crossings and bands were never filled, and only the rows of the constant
        // term constrain the program.
        std::vector<double> samples = poles.empty() ? std::vector<double>() : violation_samples(crossings, bands);
        samples.insert(samples.end(), peaks.begin(), peaks.end());
        PassivityConstraints constraints;
        if (!assemble_passivity_constraints<Real, Feedthrough>(samples, poles, matrices, layout, 1.0,
                                                               feedthrough_margin, band_margin, scaling, constraints))
            return INF;
        Eigen::VectorXd x;
        if (!usable_solution(solve_passivity_qp(P, q, constraints, x))) return INF;
        // Must come before both the application and the size below, so that the model receives,
        // and total measures, the averaged correction.
        if (reciprocal) symmetrise_correction(x, n_in);
        apply_residue_correction<Real, Feedthrough>(layout, x, matrices);
        // Mean square over real and imaginary parts, frequencies and elements: x^T P x = 0.8 with
        // 10 frequencies and 4 elements gives 0.8 / 80 = 0.01, a size of 0.1. Rounding can make
        // the product slightly negative, hence the max before the root.
        const double size = std::sqrt(std::max(0.0, x.dot(P * x)) / (2.0 * double(frequencies.size()) * double(elements)));
        total += size;
    }
}

template <bool Real, bool Feedthrough>
double passivity_enforcement_loop(ComplexVector& poles, ResidueTable& table, std::size_t n_in, std::size_t n_out,
                                  const std::vector<double>& frequencies, double scaling, int64_t max_iterations,
                                  double feedthrough_margin, double band_margin) {
    if (n_in == 0 || n_out == 0) return 0.0;
    // A pole 3 + 2i becomes -3 + 2i. This changes the caller's poles and stays in place even when
    // the run later returns infinity.
    for (auto& pole : poles) pole = {-std::abs(pole.real()), pole.imag()};
    std::vector<Eigen::MatrixXcd> matrices = residue_matrices(poles, table, n_in, n_out);
    // Non-finite numbers have no passive correction; crossings are divided by the scaling.
    if (!finite_model(poles, matrices)) return INF;
    // A model without poles has the same response at every frequency, so its scaling does not
    // matter.
    if (!poles.empty() && (scaling == 0 || !std::isfinite(scaling))) return INF;
    // The loop works on the normalised model (same response), the poles of the matrix stay as they are.
    const double factor = pole_normalisation(poles);
    ComplexVector normalised = poles;
    normalise_model(normalised, matrices, factor);
    // Dividing s, poles and residues by one factor leaves r / (s - p) as it was: with factor 100,
    // 200 / (100 - 100i) equals 2 / (1 - i). Scaling takes the division for s, so frequencies keep
    // their unit.
    scaling /= factor;
    // matrices is captured by reference, so the call sees the corrections made so far. Residues
    // are multiplied back by factor in a copy; the constant term, last in the list, was never
    // scaled and is left out.
    const auto store = [&] {
        std::vector<Eigen::MatrixXcd> restored = matrices;
        for (std::size_t n = 0; n + 1 < restored.size(); n++) restored[n] *= factor;
        store_residue_matrices(restored, n_in, n_out, table);
    };
    return normalised_enforcement_loop<Real, Feedthrough>(normalised, matrices, frequencies, scaling, max_iterations,
                                                          feedthrough_margin, band_margin, store);
}

template <bool Real, bool Feedthrough>
double enforce_passivity(PoleResidueMatrix& matrix, const std::vector<double>& frequencies, int64_t max_iterations,
                         double feedthrough_margin, double band_margin) {
    ResidueTable table = gather_residue_table(matrix.residues);
    const double result = passivity_enforcement_loop<Real, Feedthrough>(
        matrix.poles, table, table.inputs.size(), table.outputs.size(), frequencies, matrix.frequency_scaling,
        max_iterations, feedthrough_margin, band_margin);
    // Runs after a failed run too, when the table still holds the gathered residues.
    scatter_residue_table(table, matrix.residues);
    return result;
}

// The flags are template parameters below this point, so the run-time choice has to name each of
// the four variants.
double enforce_passivity(PoleResidueMatrix& matrix, bool real, bool feedthrough, const std::vector<double>& frequencies,
                         int64_t max_iterations, double feedthrough_margin, double band_margin) {
    if (real) {
        return feedthrough ? enforce_passivity<true, true>(matrix, frequencies, max_iterations, feedthrough_margin, band_margin)
                           : enforce_passivity<true, false>(matrix, frequencies, max_iterations, feedthrough_margin, band_margin);
    }
    return feedthrough ? enforce_passivity<false, true>(matrix, frequencies, max_iterations, feedthrough_margin, band_margin)
                       : enforce_passivity<false, false>(matrix, frequencies, max_iterations, feedthrough_margin, band_margin);
}

// The template bodies are in this source file, so other files can link only to the variants
// instantiated here. A template added to the headers, or a changed signature, needs the matching
// line in this macro.
#define LUMORA_PASSIVITY_VARIANT(R, F)                                                                              \
    template VariableLayout variable_layout<R, F>(const ComplexVector&);                                           \
    template Eigen::MatrixXd block_sensitivity<R, F>(const std::vector<double>&, const ComplexVector&,              \
                                                     const VariableLayout&, double);                                \
    template Sparse response_sensitivity<R, F>(const std::vector<double>&, const ComplexVector&, const VariableLayout&, \
                                               std::size_t, double);                                                \
    template Sparse passivity_cost<R, F>(const std::vector<double>&, const ComplexVector&, const VariableLayout&,    \
                                         std::size_t, double);                                                      \
    template bool assemble_passivity_constraints<R, F>(const std::vector<double>&, const ComplexVector&,            \
                                                       const std::vector<Eigen::MatrixXcd>&, const VariableLayout&, \
                                                       double, double, double, double, PassivityConstraints&);      \
    template void apply_residue_correction<R, F>(const VariableLayout&, const Eigen::VectorXd&,                     \
                                                 std::vector<Eigen::MatrixXcd>&);                                   \
    template double passivity_enforcement_loop<R, F>(ComplexVector&, ResidueTable&, std::size_t, std::size_t,       \
                                                     const std::vector<double>&, double, int64_t, double, double);  \
    template double enforce_passivity<R, F>(PoleResidueMatrix&, const std::vector<double>&, int64_t, double, double);

LUMORA_PASSIVITY_VARIANT(false, false)
LUMORA_PASSIVITY_VARIANT(false, true)
LUMORA_PASSIVITY_VARIANT(true, false)
LUMORA_PASSIVITY_VARIANT(true, true)

#undef LUMORA_PASSIVITY_VARIANT

}  // namespace lumo
