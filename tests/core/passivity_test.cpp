/*
 * Tests the passivity check and its enforcement on pole-residue models, where passive means that
 * no singular value of the response exceeds 1 on the imaginary axis. A model is turned into a
 * residue table, then into one matrix per pole plus a constant one, then into Hamiltonian
 * eigenvalues, whose crossings delimit the violating bands. Results are held against closed-form
 * values, dense sampling and a second computation path. Later tests cover the variable layout,
 * sensitivity and cost of a residue correction, and the enforcement that changes a model in place.
 * Random models come from generators with fixed seeds, so the order of the draws decides which
 * models are tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "fitting/passivity.h"
#include "fitting/passivity_enforcement.h"
#include "fitting/passivity_qp.h"
#include "fitting/pole_residue_matrix.h"

using namespace lumo;
using Complex = std::complex<double>;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

PoleResidueMatrix model(ComplexVector poles, std::map<ElementKey, ComplexVector> residues,
                        double scaling = 2 * std::numbers::pi) {
    PoleResidueMatrix m;
    m.poles = std::move(poles);
    m.residues = std::move(residues);
    m.frequency_scaling = scaling;
    return m;
}

// Largest singular value of the response over a dense grid of frequencies (both signs).
double sampled_peak(const PoleResidueMatrix& m, double f_max, int count = 4001) {
    const ResidueTable table = gather_residue_table(m.residues);
    const auto matrices = residue_matrices(m.poles, table, table.inputs.size(), table.outputs.size());
    double peak = 0;
    for (int k = 0; k < count; k++) {
        // With an odd count the middle sample is exactly 0: for 4001 samples and f_max = 40 the
        // step is 0.02 and k = 2000 gives f = 0.
        const double f = -f_max + 2 * f_max * k / (count - 1);
        // The sign convention is s = -i * scaling * f, so with a positive scaling a positive
        // frequency lies on the lower half of the axis.
        const Eigen::VectorXd values =
            singular_values(response_at(m.poles, matrices, Complex(0, -m.frequency_scaling * f)));
        peak = std::max(peak, values[0]);
    }
    // The last matrix is the constant term, the limit of the response at infinite frequency, which
    // a finite grid does not reach.
    return std::max(peak, singular_values(matrices.back())[0]);
}

// Every element (i, o) of a `ports`-port, in row order, takes the residues `values()` makes.
template <class Values>
void fill_residues(PoleResidueMatrix& m, int ports, Values&& values) {
    for (int i = 0; i < ports; i++)
        for (int o = 0; o < ports; o++)
            m.residues[ElementKey("P" + std::to_string(i), "P" + std::to_string(o))] = values();
}

// A random stable n-port with `pairs` conjugate pole pairs and one real pole, real residues per pair.
PoleResidueMatrix random_real_model(std::mt19937& rng, int ports, int pairs) {
    std::uniform_real_distribution<double> unit(-1, 1);
    PoleResidueMatrix m;
    m.frequency_scaling = 1.0;
    for (int k = 0; k < pairs; k++) {
        // Real parts lie between -0.35 and -0.05, so the pole is stable. Imaginary parts centre on
        // 0.5, 3.5, 6.5 and so on with a spread of 1, which keeps the pairs apart in frequency.
        const Complex p(-0.05 - 0.3 * std::abs(unit(rng)), 0.5 + 3.0 * k + unit(rng));
        m.poles.push_back(p);
        m.poles.push_back(std::conj(p));
    }
    m.poles.push_back({-0.7, 0.0});
    fill_residues(m, ports, [&] {
        // Values follow the order of the poles, pair by pair, then the real pole, then the
        // constant: three pairs give 3 * 2 + 1 + 1 = 8 values for 7 poles.
        ComplexVector r;
        for (int k = 0; k < pairs; k++) {
            const Complex value(0.1 * unit(rng), 0.1 * unit(rng));
            r.push_back(value);
            r.push_back(std::conj(value));
        }
        r.push_back(0.2 * unit(rng));
        r.push_back(0.05 * unit(rng));
        return r;
    });
    return m;
}

// The same model made reciprocal: every element (i, o) takes the values of (o, i) for o < i.
void make_symmetric(PoleResidueMatrix& m, int ports) {
    for (int i = 0; i < ports; i++)
        for (int o = 0; o < i; o++)
            m.residues[ElementKey("P" + std::to_string(i), "P" + std::to_string(o))] =
                m.residues[ElementKey("P" + std::to_string(o), "P" + std::to_string(i))];
}

// Violations counted from the Hamiltonian's eigenvalues alone (no sampled witness).
uint64_t exact_violations(const PoleResidueMatrix& m) {
    const ResidueTable table = gather_residue_table(m.residues);
    const auto matrices = residue_matrices(m.poles, table, table.inputs.size(), table.outputs.size());
    std::vector<Complex> eigenvalues;
    // A failed eigenvalue computation is only recorded here, because gtest's ASSERT macros need a
    // function that returns void.
    EXPECT_TRUE(hamiltonian_eigenvalues(m.poles, matrices, 1.0, eigenvalues));
    std::vector<double> crossings;
    std::vector<uint64_t> bands;
    return count_violations(m.poles, matrices, eigenvalues, 1.0, m.frequency_scaling, crossings, bands);
}

// The response is linear in the residues and the constant, so one positive factor on them
// multiplies the singular values too. Scaling by target / peak therefore puts the peak at the
// target: a peak of 0.5 and a target of 1.3 need a factor of 2.6.
void scale_residues(PoleResidueMatrix& m, double factor) {
    for (auto& [key, values] : m.residues)
        for (auto& value : values) value *= factor;
}

}  // namespace

TEST(Passivity, ResidueTableNamesInKeyOrderAndFirstAppearance) {
    // Outputs keep the order in which the sorted keys first mention them, so z comes before y.
    // Entries are indexed by input + inputs * output: (b, y) is 1 + 2 * 1 = 3. A pair absent from
    // the map is filled with zeros.
    const ResidueTable table = gather_residue_table({{{"a", "z"}, {1.0, 2.0}}, {{"b", "y"}, {3.0, 4.0}}});
    EXPECT_EQ(table.inputs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table.outputs, (std::vector<std::string>{"z", "y"}));
    ASSERT_EQ(table.entries.size(), 4u);
    EXPECT_EQ(table.entries[0], (ComplexVector{1.0, 2.0}));  // (a, z)
    EXPECT_EQ(table.entries[1], (ComplexVector{0.0, 0.0}));  // (b, z)
    EXPECT_EQ(table.entries[3], (ComplexVector{3.0, 4.0}));  // (b, y)
    const auto matrices = residue_matrices({Complex(-1, 0)}, table, 2, 2);
    EXPECT_EQ(matrices[1](1, 1), Complex(4.0));
    EXPECT_EQ(matrices[0](0, 1), Complex(0.0));
}

TEST(Passivity, EigenvalueOrderAndCrossingsIncrease) {
    // The order is by decreasing imaginary part, then by decreasing real part. Equal values
    // compare false, as std::sort requires of a strict ordering. Because s = -i * scaling * f, a
    // decreasing imaginary part means an increasing frequency.
    EXPECT_TRUE(eigenvalue_order({0, 2}, {5, 1}));
    EXPECT_TRUE(eigenvalue_order({1, 1}, {0, 1}));
    EXPECT_FALSE(eigenvalue_order({0, 1}, {0, 1}));
    // One pole with residue 1.5: |H| = 1.5 / |s + 1| crosses 1 at two frequencies of opposite sign.
    const PoleResidueMatrix m = model({{-1, 0}}, {{{"a", "a"}, {1.5, 0.0}}}, 2.0);
    const ResidueTable table = gather_residue_table(m.residues);
    const auto matrices = residue_matrices(m.poles, table, 1, 1);
    std::vector<Complex> eigenvalues;
    ASSERT_TRUE(hamiltonian_eigenvalues(m.poles, matrices, 1.0, eigenvalues));
    std::vector<double> crossings;
    std::vector<uint64_t> bands;
    EXPECT_EQ(count_violations(m.poles, matrices, eigenvalues, 1.0, 2.0, crossings, bands), 1u);
    ASSERT_EQ(crossings.size(), 2u);
    // w is sqrt(1.25), about 1.118; divided by the scaling of 2 it puts the crossings near -0.559
    // and 0.559.
    const double w = std::sqrt(1.5 * 1.5 - 1.0);  // |i w + 1| = 1.5
    EXPECT_NEAR(crossings[0], -w / 2.0, 1e-12);
    EXPECT_NEAR(crossings[1], w / 2.0, 1e-12);
    // Two crossings split the axis into three bands, and a band's entry counts the singular values
    // above 1 in it. Only the middle band, where |H(0)| = 1.5, has one.
    EXPECT_EQ(bands, (std::vector<uint64_t>{0, 1, 0}));
}

TEST(Passivity, CrossingsComeFromEigenvaluesOnTheAxis) {
    // |H| = 1.5 / |s + 1| is 1 at s = +-i w; eigenvalues off the axis bound no band.
    const PoleResidueMatrix m = model({{-1, 0}}, {{{"a", "a"}, {1.5, 0.0}}}, 1.0);
    const ResidueTable table = gather_residue_table(m.residues);
    const auto matrices = residue_matrices(m.poles, table, 1, 1);
    const double w = std::sqrt(1.5 * 1.5 - 1.0);
    // The eigenvalues are written by hand rather than computed, so that a case can show what
    // count_violations makes of rounding errors and of values off the axis.
    struct Case {
        const char* name;
        std::vector<Complex> eigenvalues;
        std::size_t crossings;
        uint64_t violations;
    };
    // A real part of 1e-13 still counts as on the axis, while 0.3 or 0.5 does not. The last case
    // expects no violation although |H(0)| = 1.5, since the crossings are taken from the
    // eigenvalues passed in.
    const Case cases[] = {
        {"rounded onto the axis", {{1e-13, w}, {-1e-13, -w}}, 2, 1},
        {"with values off the axis in between", {{0.8, 2 * w}, {1e-13, w}, {0.3, 0.2}, {-0.3, 0.2}, {-1e-13, -w}}, 2, 1},
        {"crossings moved off the axis", {{0.5, w}, {-0.5, -w}}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<Complex> eigenvalues = c.eigenvalues;
        // Puts the list in the order in which the crossings come out increasing, so a case may
        // list its values freely.
        std::sort(eigenvalues.begin(), eigenvalues.end(), eigenvalue_order);
        std::vector<double> crossings;
        std::vector<uint64_t> bands;
        EXPECT_EQ(count_violations(m.poles, matrices, eigenvalues, 1.0, 1.0, crossings, bands), c.violations) << c.name;
        ASSERT_EQ(crossings.size(), c.crossings) << c.name;
        if (c.crossings == 2) {
            EXPECT_NEAR(crossings[0], -w, 1e-12) << c.name;
            EXPECT_EQ(bands, (std::vector<uint64_t>{0, 1, 0})) << c.name;
        }
    }
}

TEST(Passivity, RealRealisationHasTheSameEigenvalues) {
    std::mt19937 rng(3);
    // Symmetric responses take the half-size product; the others the full real Hamiltonian.
    const std::pair<int, bool> shapes[] = {{1, true}, {3, false}, {3, true}, {4, true}};
    for (const auto& [ports, symmetric] : shapes) {
        PoleResidueMatrix m = random_real_model(rng, ports, 4);
        if (symmetric) make_symmetric(m, ports);
        // The pairs listed apart from each other and the real pole in between.
        std::swap(m.poles[1], m.poles[8]);
        // Residues belong to poles by index, so they have to be swapped along with them. With four
        // pairs, index 8 is the real pole and index 9 the constant, which stays last.
        for (auto& [key, values] : m.residues) std::swap(values[1], values[8]);
        const ResidueTable table = gather_residue_table(m.residues);
        const auto matrices = residue_matrices(m.poles, table, table.inputs.size(), table.outputs.size());
        std::vector<Complex> real_path, complex_path;
        ASSERT_TRUE(hamiltonian_eigenvalues(m.poles, matrices, 1.0, real_path));
        // The final false switches off the real form, so the same model goes through the complex
        // computation as a reference.
        ASSERT_TRUE(hamiltonian_eigenvalues(m.poles, matrices, 1.0, complex_path, false));
        ASSERT_EQ(real_path.size(), complex_path.size());
        // The tolerance is relative to the largest eigenvalue, as the rounding errors of an
        // eigenvalue solver grow with the norm of the matrix.
        double largest = 0;
        for (const Complex& value : complex_path) largest = std::max(largest, std::abs(value));
        // Both sorted: compare as multisets through the nearest value.
        for (const Complex& value : real_path) {
            // Rounding can exchange neighbours with nearly equal imaginary parts, so a comparison
            // by index could fail on two correct results.
            double nearest = INF;
            for (const Complex& other : complex_path) nearest = std::min(nearest, std::abs(value - other));
            EXPECT_LT(nearest, 1e-9 * largest) << ports;
        }
    }
}

TEST(Passivity, ExactTestTable) {
    struct Case {
        const char* name;
        PoleResidueMatrix matrix;
        bool passive;
    };
    // A value of exactly 1 passes for a constant without poles but not once a pole is present. A
    // pole in the right half-plane does not matter here, as 0.5 / |s - 1| is at most 0.5 on the
    // axis. Models without a usable response count as not passive: NaN or infinite values, a zero
    // scaling, a pole at s = 0, or a vector shorter than the number of poles plus one.
    const Case cases[] = {
        {"below one", model({{-1, 0}}, {{{"a", "a"}, {0.9, 0.0}}}), true},
        {"above one", model({{-1, 0}}, {{{"a", "a"}, {1.5, 0.0}}}), false},
        {"constant one without poles", model({}, {{{"a", "a"}, {1.0}}}), true},
        {"constant above one without poles", model({}, {{{"a", "a"}, {Complex(0, 1.01)}}}), false},
        {"constant one with a pole", model({{-1, 0}}, {{{"a", "a"}, {0.0, 1.0}}}), false},
        {"no elements", model({{-1, 0}}, {}), true},
        {"2x2 with zero off-diagonals", model({{-1, 0}}, {{{"a", "x"}, {0.9, 0.0}}, {{"b", "y"}, {0.5, 0.1}}}), true},
        {"2x2 off-diagonal too large", model({{-1, 0}}, {{{"a", "x"}, {0.9, 0.0}}, {{"b", "y"}, {1.1, 0.0}}}), false},
        {"right-half-plane pole", model({{1, 0}}, {{{"a", "a"}, {0.5, 0.0}}}), true},
        {"NaN pole", model({{NaN, 1}}, {{{"a", "a"}, {0.5, 0.0}}}), false},
        {"infinite residue", model({{-1, 0}}, {{{"a", "a"}, {INF, 0.0}}}), false},
        {"huge residue", model({{-1, 0}}, {{{"a", "a"}, {1e300, 0.0}}}), false},
        {"zero scaling", model({{-1, 0}}, {{{"a", "a"}, {0.5, 0.0}}}, 0.0), false},
        {"pole at zero", model({{0, 0}}, {{{"a", "a"}, {0.5, 0.0}}}), false},
        {"short residue vector", model({{-1, 0}}, {{{"a", "a"}, {0.5}}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.matrix.is_passive(), c.passive) << c.name;
}

TEST(Passivity, AgreesWithDenseSampling) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 6; trial++) {
        PoleResidueMatrix m = random_real_model(rng, 2, 3);
        // The pole frequencies of three pairs stay within 7.5, well inside the grid up to 40,
        // whose step here is 80 / 8000 = 0.01.
        const double peak = sampled_peak(m, 40.0, 8001);
        for (const double target : {0.7, 1.3}) {
            PoleResidueMatrix scaled = m;
            scale_residues(scaled, target / peak);
            EXPECT_EQ(scaled.is_passive(), target < 1) << trial << " " << target;
            EXPECT_EQ(exact_violations(scaled) == 0, target < 1) << trial << " " << target;
            make_symmetric(scaled, 2);
            const double symmetric_peak = sampled_peak(scaled, 40.0, 8001);
            // Copying elements moves the peak away from the target, so it is sampled again. A peak
            // within 0.05 of 1 is skipped, since a grid can miss the true maximum and then give
            // the wrong verdict.
            if (std::abs(symmetric_peak - 1) > 0.05) {
                EXPECT_EQ(exact_violations(scaled) == 0, symmetric_peak < 1) << trial << " " << target;
            }
        }
    }
}

namespace {

// Largest singular value over s = i w, |w| <= w_max: a grid, then finer grids around its best point and
// around every pole's frequency (narrow resonances), three times.
double refined_peak(const ComplexVector& poles, const std::vector<Eigen::MatrixXcd>& matrices, double w_max) {
    // Here s = i w with no scaling applied, so w can be compared directly with the imaginary part
    // of a pole.
    const auto at = [&](double w) { return singular_values(response_at(poles, matrices, Complex(0, w)))[0]; };
    double best = singular_values(matrices.back())[0];
    double best_w = 0;
    const int count = 20001;
    // For w_max = 60 the step is 120 / 20000 = 0.006, which is wide against a resonance with a
    // damping of 0.001. The finer grids below make up for that.
    const double step = 2 * w_max / (count - 1);
    for (int k = 0; k < count; k++) {
        const double w = -w_max + step * k;
        if (const double value = at(w); value > best) best = value, best_w = w;
    }
    std::vector<double> seeds{best_w};
    for (const Complex& pole : poles) seeds.push_back(pole.imag());
    for (double seed : seeds) {
        // The window is at least four coarse steps wide: 0.024 for a step of 0.006 and a seed at
        // 5.
        double width = 4 * std::max(step, std::abs(seed) * 1e-3);
        // The window shrinks by 50 while its grid has 400 intervals, so the next one still spans
        // four old steps on either side of the best point. A first width of 0.024 is followed by
        // 4.8e-4, 9.6e-6 and 1.92e-7.
        for (int round = 0; round < 4; round++, width /= 50) {
            double local = 0, local_w = seed;
            for (int k = 0; k <= 400; k++) {
                const double w = seed - width / 2 + width * k / 400;
                if (const double value = at(w); value > local) local = value, local_w = w;
            }
            // The seed is a copy, so moving it recentres the next round without touching the list.
            seed = local_w;
            if (local > best) best = local;
        }
    }
    return best;
}

// One narrow resonance whose peak lies beside its pole's frequency: with constant 0.5 and residue
// i k |Re p|, the response near w = Im p runs on a circle through 0.5 and 0.5 + i k whose point farthest
// from 0 is reached off the pole. `conjugate` adds the mirrored pole (a real model).
PoleResidueMatrix offset_resonance(double w, double damping, bool conjugate) {
    const Complex pole(-damping, w);
    // Leaving out the other poles, the response at w = Im p is 0.5 + 0.75i, with magnitude 0.901.
    // The circle has its centre at 0.5 + 0.375i and radius 0.375, so its farthest point has
    // magnitude 0.625 + 0.375 = 1. Sampling only at the pole's frequency would miss about a tenth
    // of the peak.
    const Complex residue(0, 0.75 * damping);
    PoleResidueMatrix m = model({pole, {-0.5, 3.0}}, {}, 1.0);
    ComplexVector r{residue, 0.05};
    if (conjugate) {
        m.poles = {pole, std::conj(pole), {-0.5, 1.0}, {-0.5, -1.0}};
        r = {residue, std::conj(residue), 0.05, 0.05};
    }
    // The constant must follow the pole values, so it is added after the branch above has replaced
    // them.
    r.push_back(0.5);
    m.residues[{"a", "a"}] = r;
    return m;
}

// Draws poles without conjugate partners, so the response at a negative frequency is not tied to
// the one at the positive frequency. The residue loop runs to k <= poles because the extra value
// is the constant.
PoleResidueMatrix random_complex_model(std::mt19937& rng, int ports, int poles) {
    std::uniform_real_distribution<double> unit(-1, 1);
    PoleResidueMatrix m = model({}, {}, 1.0);
    for (int k = 0; k < poles; k++) m.poles.push_back({-0.05 - 0.3 * std::abs(unit(rng)), 6 * unit(rng)});
    fill_residues(m, ports, [&] {
        ComplexVector r;
        for (int k = 0; k <= poles; k++) r.push_back({0.1 * unit(rng), 0.1 * unit(rng)});
        return r;
    });
    return m;
}

}  // namespace

TEST(Passivity, CertificateAgreesWithTheEigenvalues) {
    std::mt19937 rng(19);
    // The generator is shared: this model is drawn first and the cases below in their listed
    // order, so inserting or removing a random case changes the models after it.
    PoleResidueMatrix symmetric = random_real_model(rng, 3, 4);
    make_symmetric(symmetric, 3);
    struct Case {
        const char* name;
        PoleResidueMatrix matrix;
    };
    const Case cases[] = {
        {"real 2-port", random_real_model(rng, 2, 3)},
        {"real reciprocal 3-port", symmetric},
        {"real 4-port", random_real_model(rng, 4, 6)},
        {"complex 2-port", random_complex_model(rng, 2, 5)},
        {"complex 3-port", random_complex_model(rng, 3, 8)},
        {"peak beside a pole near zero", offset_resonance(0.002, 1e-3, false)},
        {"peak beside the highest pole", offset_resonance(5.0, 1e-3, true)},
    };
    int certified = 0;
    for (const Case& c : cases) {
        const ResidueTable table = gather_residue_table(c.matrix.residues);
        const auto matrices = residue_matrices(c.matrix.poles, table, table.inputs.size(), table.outputs.size());
        const double peak = refined_peak(c.matrix.poles, matrices, 60.0);
        // The two levels next to 1 place the peak only 0.1 % from the limit, so the refined peak
        // has to be much more accurate than that.
        for (const double level : {0.9, 0.999, 1.001}) {
            PoleResidueMatrix scaled = c.matrix;
            scale_residues(scaled, level / peak);
            const auto scaled_matrices = residue_matrices(scaled.poles, gather_residue_table(scaled.residues),
                                                          table.inputs.size(), table.outputs.size());
            const bool passive = level < 1;
            // Samples without limit: the bound alone has to keep the certificate from the violating models.
            const bool certificate = passivity_certificate(scaled.poles, scaled_matrices, 1e6);
            certified += certificate;
            // An implication, not an equality: a certificate proves passivity, but its absence
            // proves nothing.
            EXPECT_TRUE(!certificate || passive) << c.name << " " << level;
            EXPECT_EQ(exact_violations(scaled) == 0, passive) << c.name << " " << level;
            EXPECT_EQ(scaled.is_passive(), passive) << c.name << " " << level;
        }
    }
    // Seven cases at the two levels below 1 make 14 passive models. As a violating model may not
    // be certified, reaching 14 means that the certificate was granted to each passive one, so a
    // bound that becomes too cautious fails here.
    EXPECT_EQ(certified, 14);
}

TEST(PassivityQp, VariableLayoutPairsPolesOnce) {
    const ComplexVector poles = {{-1, 2}, {-1, -2}, {-3, 0}, {-1, 2}, {-2, 5}, {-1, -2}, {-4, -1}};
    // The leading pole of a pair takes two blocks, its partner none, a real pole one and an
    // unpaired complex pole two. Repeated poles are matched to different partners: 0 with 1, and 3
    // with 5.
    const VariableLayout layout = variable_layout<true, true>(poles);
    EXPECT_EQ(layout.roles, (std::vector<PoleRole>{PoleRole::PairLead, PoleRole::PairPartner, PoleRole::Real,
                                                   PoleRole::PairLead, PoleRole::Unpaired, PoleRole::PairPartner,
                                                   PoleRole::Unpaired}));
    EXPECT_EQ(layout.partner[0], 1u);
    EXPECT_EQ(layout.partner[3], 5u);
    // Running start offsets: the sizes 2, 0, 1, 2, 2, 0, 2 give 0, 2, 2, 3, 5, 7, 7 and a total of
    // 9. A partner therefore has the same offset as the pole listed after it.
    const std::vector<std::size_t> blocks = {0, 2, 2, 3, 5, 7, 7};
    EXPECT_EQ(layout.block, blocks);
    EXPECT_EQ(layout.pole_blocks, 9u);
    // The constant adds one block in the real variant. In the complex variant seven poles and the
    // constant take two blocks apiece, 8 * 2 = 16.
    EXPECT_EQ(layout.blocks, 10u);
    EXPECT_EQ((variable_layout<false, true>(poles).blocks), 16u);
}

TEST(PassivityQp, CostIsTheGramMatrixOfTheSensitivity) {
    const ComplexVector poles = {{-1, 2}, {-1, -2}, {-0.5, 0}};
    const std::vector<double> frequencies = {-1.0, 0.1, 0.4, 2.0};
    // The flags arrive as types, because a template argument must be a compile-time constant and a
    // plain bool parameter would not be one.
    const auto check = [&](auto real, auto feedthrough) {
        constexpr bool R = decltype(real)::value;
        constexpr bool F = decltype(feedthrough)::value;
        const VariableLayout layout = variable_layout<R, F>(poles);
        const Eigen::SparseMatrix<double> B = response_sensitivity<R, F>(frequencies, poles, layout, 6, 3.0);
        const Eigen::SparseMatrix<double> P = passivity_cost<R, F>(frequencies, poles, layout, 6, 3.0);
        const Eigen::MatrixXd expected = Eigen::MatrixXd(B).transpose() * Eigen::MatrixXd(B);
        EXPECT_LT((Eigen::MatrixXd(P) - expected).cwiseAbs().maxCoeff(), 1e-12) << R << F;
        // The sensitivity times a correction is the response change that the correction makes.
        std::vector<Eigen::MatrixXcd> before(poles.size() + 1, Eigen::MatrixXcd::Zero(3, 2));
        // The entries differ from one another, so exchanged columns would change the result. Since
        // the matrices start at zero, the response after the correction is the change itself.
        Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(B.cols(), -1.0, 2.0);
        std::vector<Eigen::MatrixXcd> after = before;
        apply_residue_correction<R, F>(layout, x, after);
        const Eigen::VectorXd change = B * x;
        for (std::size_t k = 0; k < frequencies.size(); k++) {
            const Eigen::MatrixXcd H = response_at(poles, after, Complex(0, -3.0 * frequencies[k]));
            for (Eigen::Index o = 0; o < 3; o++)
                for (Eigen::Index i = 0; i < 2; i++) {
                    // A frequency fills 12 rows, six real parts and then six imaginary parts, with
                    // the input running fastest. For k = 1, o = 2 and i = 1, e is 5 and the rows
                    // are 17 and 23.
                    const Eigen::Index e = i + 2 * o;
                    EXPECT_NEAR(change[Eigen::Index(12 * k) + e], H(o, i).real(), 1e-12);
                    EXPECT_NEAR(change[Eigen::Index(12 * k + 6) + e], H(o, i).imag(), 1e-12);
                }
        }
        // In the real variant a correction to the leading pole must appear conjugated at its
        // partner, or the model would stop being real.
        if (R) {
            EXPECT_LT(std::abs(after[1](2, 1) - std::conj(after[0](2, 1))), 1e-15);
        }
    };
    check(std::false_type{}, std::false_type{});
    check(std::false_type{}, std::true_type{});
    check(std::true_type{}, std::false_type{});
    check(std::true_type{}, std::true_type{});
}

TEST(PassivityEnforcement, MakesRandomModelsPassive) {
    std::mt19937 rng(11);
    std::vector<double> frequencies;
    // Gives 201 points from -20 to 20 in steps of 0.2. With the models' scaling of 1 they cover
    // the pole frequencies of both signs.
    for (int k = 0; k <= 200; k++) frequencies.push_back(-20.0 + 0.2 * k);
    for (const bool real : {false, true}) {
        for (int trial = 0; trial < 6; trial++) {
            // Odd trials are reciprocal and have to stay exactly so.
            const bool reciprocal = trial % 2 == 1;
            PoleResidueMatrix m = random_real_model(rng, 2, 3);
            if (reciprocal) make_symmetric(m, 2);
            // A sampled peak is a lower bound of the true one, so a value of 1.25 ensures that
            // there is a violation to correct.
            scale_residues(m, 1.25 / sampled_peak(m, 40.0));
            const ComplexVector poles = m.poles;
            const double size = enforce_passivity(m, real, false, frequencies, 20, 1e-6, 1e-4);
            EXPECT_TRUE(std::isfinite(size)) << real << trial;
            EXPECT_TRUE(m.is_passive());
            EXPECT_LE(sampled_peak(m, 40.0), 1 + 1e-6);
            // The poles are already stable, so they must come back exactly as they were; only the
            // values in the residue vectors may change.
            EXPECT_EQ(m.poles, poles);
            if (reciprocal) {
                EXPECT_EQ(m.residues[ElementKey("P0", "P1")], m.residues[ElementKey("P1", "P0")]) << real << trial;
            }
            for (const auto& [key, values] : m.residues) {
                for (const Complex& value : values) EXPECT_TRUE(std::isfinite(value.real()) && std::isfinite(value.imag()));
                if (!real) continue;
                // Pairs start at 0, 2 and 4 of the eight values; the bound k + 2 < 8 stops before
                // the real pole at 6 and the constant at 7. The comparison has no tolerance.
                for (std::size_t k = 0; k + 2 < values.size(); k += 2) EXPECT_EQ(values[k + 1], std::conj(values[k]));
            }
        }
    }
}

TEST(PassivityEnforcement, EndsAndFailures) {
    const std::vector<double> frequencies = {0.0, 0.1, 0.5, 1.0, 3.0};
    // Already passive: nothing corrected, poles reflected, the missing pair added with zeros.
    PoleResidueMatrix passive = model({{1, 2}}, {{{"a", "x"}, {0.1, 0.0}}, {{"b", "y"}, {0.1, 0.0}}});
    // A model that needs no correction gives 0 but is still edited: the pole 1 + 2i becomes -1 +
    // 2i, and two elements grow to the full 2 x 2 set.
    EXPECT_EQ(enforce_passivity(passive, false, false, frequencies, 20, 1e-6, 1e-4), 0.0);
    EXPECT_EQ(passive.poles, (ComplexVector{{-1, 2}}));
    EXPECT_EQ(passive.residues.size(), 4u);
    EXPECT_EQ(passive.residues.at(ElementKey("a", "y")), (ComplexVector{0.0, 0.0}));

    PoleResidueMatrix empty = model({{1, 2}}, {});
    // Without elements nothing is touched, so here the unstable pole stays where it is.
    EXPECT_EQ(enforce_passivity(empty, true, true, frequencies, 20, 1e-6, 1e-4), 0.0);
    EXPECT_EQ(empty.poles, (ComplexVector{{1, 2}}));

    // A constant above 1 is corrected only with feedthrough.
    const PoleResidueMatrix loud = model({{-1, 0}}, {{{"a", "a"}, {0.2, 1.2}}});
    PoleResidueMatrix fixed = loud;
    // The response tends to 1.2 at infinite frequency whatever the pole's residue is, so without
    // feedthrough no correction can succeed. The residues must come back unchanged, as the next
    // call starts from them.
    EXPECT_EQ(enforce_passivity(fixed, false, false, frequencies, 20, 1e-6, 1e-4), INF);
    EXPECT_EQ(fixed.residues, loud.residues);
    EXPECT_TRUE(std::isfinite(enforce_passivity(fixed, false, true, frequencies, 20, 1e-6, 1e-4)));
    EXPECT_TRUE(fixed.is_passive());

    // Models the enforcement cannot correct: residues unchanged, result infinite.
    const PoleResidueMatrix hostile[] = {
        model({{NaN, 1}}, {{{"a", "a"}, {1.5, 0.0}}}),
        model({{-1, 0}}, {{{"a", "a"}, {INF, 0.0}}}),
        model({{-1, 0}}, {{{"a", "a"}, {1.5, 0.0}}}, 0.0),
    };
    for (const PoleResidueMatrix& h : hostile) {
        PoleResidueMatrix m = h;
        EXPECT_EQ(enforce_passivity(m, true, false, frequencies, 20, 1e-6, 1e-4), INF);
        for (std::size_t k = 0; k < h.residues.begin()->second.size(); k++) {
            const Complex a = m.residues.begin()->second[k];
            const Complex b = h.residues.begin()->second[k];
            // NaN differs from itself, so a pair of NaN values needs its own check to count as
            // unchanged.
            EXPECT_TRUE(a == b || (std::isnan(a.real()) && std::isnan(b.real())));
        }
    }

    // An unpaired complex pole with the real variant gets its own correction; residues stay finite.
    PoleResidueMatrix unpaired = model({{-1, 2}, {-0.5, 0}}, {{{"a", "a"}, {Complex(1.5, 0.5), 0.8, 0.0}}});
    std::vector<double> dense;
    // Negative frequencies matter here: with s = -i * 2 pi * f, the pole with imaginary part 2
    // resonates near f = -0.32.
    for (int k = 0; k <= 100; k++) dense.push_back(-2.0 + 0.04 * k);
    EXPECT_TRUE(std::isfinite(enforce_passivity(unpaired, true, false, dense, 20, 1e-6, 1e-4)));
    EXPECT_TRUE(unpaired.is_passive());
    // The pole at -0.5 is real, so its corrected residue has to stay real too.
    EXPECT_EQ(unpaired.residues.at(ElementKey("a", "a"))[1].imag(), 0.0);

    // One iteration at most: the correction stays even when the test still fails.
    PoleResidueMatrix once = model({{-1, 0}}, {{{"a", "a"}, {3.0, 0.0}}});
    const double result = enforce_passivity(once, false, false, {0.0}, 1, 1e-6, 1e-4);
    // Unlike for the rejected models above, an infinite result after an attempted correction
    // leaves the residues changed. A finite result is accepted as well.
    if (result == INF) {
        EXPECT_NE(once.residues.at(ElementKey("a", "a"))[0], Complex(3.0));
    }
}
