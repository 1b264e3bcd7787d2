// The vector-fitting driver: its loop control, the clamp of the weighting function's constant, starting
// poles, refusals and errors, and fits of data that a known model represents.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "base/number_format.h"
#include "fitting/pole_residue_fit.h"
#include "fitting/vector_fit.h"

using namespace lumo;
using Complex = std::complex<double>;

namespace {

constexpr double TWO_PI = 2 * std::numbers::pi;

// Spaces the samples evenly with both ends included, so band(6, 1e9, 2e9) steps by 0.2e9. The
// count must be at least 2: with 1 the division is 0.0 / 0.0 and the only sample would be NaN.
std::vector<double> band(std::size_t count, double low, double high) {
    std::vector<double> f(count);
    for (std::size_t i = 0; i < count; i++) f[i] = low + (high - low) * double(i) / double(count - 1);
    return f;
}

// A real 2-port: two conjugate pairs and a real pole (s = -i 2 pi f), constant terms per element.
PoleResidueMatrix real_model() {
    PoleResidueMatrix m;
    m.frequency_scaling = TWO_PI;
    const Complex p1(-0.3e9, 2 * TWO_PI * 1e9);
    const Complex p2(-0.8e9, 5 * TWO_PI * 1e9);
    // The order of the poles fixes the order of the residues below: entry i of each residue list
    // belongs to pole i.
    m.poles = {p1, std::conj(p1), p2, std::conj(p2), {-3e9, 0}};
    const Complex r1(2e8, -1e8);
    const Complex r2(-0.5e9, 0.7e9);
    // Five poles need six entries, the last being the constant term. Conjugate poles carry
    // conjugate residues and the real pole a real one; breaking that pairing would make data that
    // a real fit cannot represent.
    m.residues[ElementKey("A", "A")] = {r1, std::conj(r1), r2, std::conj(r2), {1e9, 0}, {0.1, 0}};
    m.residues[ElementKey("A", "B")] = {r2, std::conj(r2), r1, std::conj(r1), {-2e9, 0}, {-0.05, 0}};
    return m;
}

}  // namespace

TEST(VectorFit, IterationControl) {
    struct Case {
        const char* name;
        double tolerance;
        int64_t max_iterations, max_stale;
        std::vector<double> errors;
        // Number of times next() must grant an iteration, not an index. In the first case 1.0 and
        // 0.5 improve, the next three 0.5 values use up the budget of 3, and the loop ends after 5
        // without reaching 0.1.
        std::size_t expected_iterations;
    };
    const Case cases[] = {
        // Three iterations in a row without a strictly smaller error end the loop; equal errors are stale.
        {"equal errors are stale", 0.0, 100, 3, {1.0, 0.5, 0.5, 0.5, 0.5, 0.1}, 5},
        {"an improvement restores the budget", 0.0, 100, 3, {1.0, 2.0, 3.0, 0.5, 0.6, 0.7, 0.8, 0.01}, 7},
        {"the tolerance ends it", 0.1, 100, 3, {1.0, 0.5, 0.1, 0.01}, 3},
        {"the iteration limit ends it", 0.0, 2, 3, {1.0, 0.5, 0.1}, 2},
        {"a NaN error ends it", 0.0, 100, 3, {1.0, std::nan(""), 0.1}, 2},
        {"no iterations", 0.0, 0, 3, {1.0}, 0},
        {"no stale budget", 0.0, 100, 0, {1.0}, 0},
    };
    // In the second case 2.0 and 3.0 are two stale steps after 1.0, then 0.5 is a new best and
    // clears the count, so 0.6, 0.7 and 0.8 are needed to end it: 1 + 2 + 1 + 3 = 7. In the
    // tolerance case an error of exactly 0.1 already ends the loop, so meeting the tolerance is
    // enough.
    for (const Case& c : cases) {
        FitIterationControl control(c.tolerance, c.max_iterations, c.max_stale);
        std::size_t iterations = 0;
        while (control.next()) {
            // Stops a control that grants too many iterations before the next line reads past the
            // listed errors.
            ASSERT_LT(iterations, c.errors.size()) << c.name;
            control.record(c.errors[iterations++]);
        }
        EXPECT_EQ(iterations, c.expected_iterations) << c.name;
    }
}

// The clamp limits the magnitude to 1e-18 .. 1e18 and keeps the direction, returning whether it
// changed the value. Zero has no direction and becomes +1e-18. Both bounds count as inside, so
// -1e-18 and 1e18 come back unchanged.
TEST(VectorFit, ClampOfTheWeightingConstant) {
    struct Case {
        Complex value, expected;
        bool changed;
    };
    const double big = 1e18;
    // The third case has magnitude 5e20, so it is scaled by 1e18 / 5e20 = 0.002, which gives
    // 0.6e18 and -0.8e18. Clamping each component separately would give 1e18 and -1e18 and turn
    // the phase.
    const Case cases[] = {
        {{0, 0}, {1e-18, 0}, true},
        {{0, 1e-20}, {0, 1e-18}, true},
        {{3e20, -4e20}, {0.6 * big, -0.8 * big}, true},
        {{1, 0}, {1, 0}, false},
        {{-1e-18, 0}, {-1e-18, 0}, false},
        {{1e18, 0}, {1e18, 0}, false},
    };
    for (const Case& c : cases) {
        Complex value = c.value;
        EXPECT_EQ(clamp_sigma_constant(value), c.changed) << c.value;
        // The tolerance is relative to the expected magnitude, since the scaling may round in the
        // last digits: near 1e18 it allows about 1000, near 1e-18 about 1e-33.
        EXPECT_NEAR(value.real(), c.expected.real(), 1e-15 * std::abs(c.expected));
        EXPECT_NEAR(value.imag(), c.expected.imag(), 1e-15 * std::abs(c.expected));
        double real = c.value.real();
        // Only values on the real axis have a counterpart in the overload for double, so the other
        // cases stop here.
        if (c.value.imag() != 0) continue;
        EXPECT_EQ(clamp_sigma_constant(real), c.changed) << c.value;
        EXPECT_EQ(real, c.expected.real());
    }
    // Negative reals keep their sign at both ends of the range; a clamp that compared the signed
    // value would turn them positive.
    double negative = -1e-30;
    EXPECT_TRUE(clamp_sigma_constant(negative));
    EXPECT_EQ(negative, -1e-18);
    negative = -5e19;
    EXPECT_TRUE(clamp_sigma_constant(negative));
    EXPECT_EQ(negative, -1e18);
}

TEST(VectorFit, StartingPolesOnTheImaginaryAxisMoveLeft) {
    const std::vector<double> f = band(10, 1.0, 10.0);
    std::vector<ComplexVector> columns(1, ComplexVector(10, Complex(0.5, 0.1)));
    // No iteration: the residues are fitted to the converted starting poles (times w / 2 pi, w = 1).
    const VectorFitResult loose = vector_fit_iteration<false, false, false>(f, columns, {{0.0, -TWO_PI * 3}}, 0.0, 0, 3);
    ASSERT_EQ(loose.poles.size(), 1u);
    // A real part of zero is replaced by exactly -1e-10 in scaled units, which is why the
    // comparison can be exact. The imaginary part is only divided by 2 pi: -6 pi becomes -3.
    EXPECT_EQ(loose.poles[0].real(), -1e-10);
    EXPECT_NEAR(loose.poles[0].imag(), -3.0, 1e-15);
    EXPECT_EQ(loose.frequency_scaling, 1.0);
    // After the scaling the real part is 2e-10, larger than 1e-10, so this pole stays where it is,
    // even though it lies in the right half plane.
    const VectorFitResult kept =
        vector_fit_iteration<false, false, false>(f, columns, {{TWO_PI * 2e-10, -TWO_PI * 3}}, 0.0, 0, 3);
    EXPECT_NEAR(kept.poles[0].real(), 2e-10, 1e-24);
    // A real pole follows the same rule: 1e-12 / 2 pi is far below 1e-10 in size, so it moves to
    // the left side and its imaginary part stays exactly zero.
    const VectorFitResult real = vector_fit_iteration<true, false, true>(f, columns, {{1e-12, 0.0}}, 0.0, 0, 3);
    EXPECT_EQ(real.poles[0], Complex(-1e-10, 0.0));
}

TEST(VectorFit, RefusalsAndErrors) {
    SMatrix s;
    s.frequencies = band(6, 1e9, 2e9);
    s.elements[ElementKey("A", "B")] = ComplexVector(6, Complex(0.5, 0.0));
    PoleResidueMatrix m;
    // An entry set beforehand shows that the fits below replace poles and residues but leave the
    // ports in place.
    m.ports3d["kept"] = nullptr;
    // Complex without feedthrough over 6 frequencies: 3 poles pass, 4 do not.
    ErrorHandler error;
    // The return value -1 marks a refusal and cannot be confused with an RMS error, which is not
    // negative. The limits tested here agree with two unknowns per pole plus one for the constant:
    // 2 * 4 = 8 exceeds 6 frequencies, while 2 * 3 = 6 fits.
    EXPECT_EQ((vector_fit<false, false, true>(s, ComplexVector(4, Complex(-1, -1)), 0.0, 10, 3, {}, m, error)), -1.0);
    EXPECT_EQ(error.message, "The number of poles (4) must be at most 3 for 6 frequencies.");
    EXPECT_TRUE(m.poles.empty() && m.residues.empty());
    ErrorHandler feedthrough;
    // The second template flag adds the constant term, so three poles now need 2 * 3 + 1 = 7
    // values and the limit drops to 2.
    vector_fit<false, true, true>(s, ComplexVector(3, Complex(-1, -1)), 0.0, 10, 3, {}, m, feedthrough);
    EXPECT_EQ(feedthrough.message, "The number of poles (3) must be at most 2 for 6 frequencies.");
    ErrorHandler enough;
    EXPECT_GE((vector_fit<false, false, true>(s, ComplexVector(3, Complex(-1, -1)), 0.0, 10, 3, {}, m, enough)), 0.0);
    EXPECT_TRUE(enough.ok()) << enough.message;
    EXPECT_EQ(m.poles.size(), 3u);
    EXPECT_EQ(m.ports3d.size(), 1u) << "ports stay";

    // Only this element has 5 values for 6 frequencies. The message must name it and not the valid
    // element ('A', 'B'), with the key written as a Python tuple.
    s.elements[ElementKey("B", "B")] = ComplexVector(5);
    ErrorHandler length;
    EXPECT_EQ((vector_fit<true, false, true>(s, {}, 0.0, 10, 3, {}, m, length)), -1.0);
    EXPECT_EQ(length.message, "Number of values for S[('B', 'B')] (5) does not match number of frequencies (6).");

    // Unpaired poles in a real fit are refused by the iteration.
    s.elements.erase(ElementKey("B", "B"));
    ErrorHandler unpaired;
    // The pole -1 + i has no conjugate in the list. The driver reports this with its general
    // message; the exact reason is in the status of the iteration, tested below.
    EXPECT_EQ((vector_fit<true, false, true>(s, {{-1, 1}}, 0.0, 10, 3, {}, m, unpaired)), -1.0);
    EXPECT_EQ(unpaired.message, "Vector fit failed.");
    ErrorHandler one;
    SMatrix single;
    single.frequencies = {1e9};
    // A single frequency is refused even when no poles are asked for.
    EXPECT_EQ((vector_fit<true, false, true>(single, {}, 0.0, 10, 3, {}, m, one)), -1.0);
    EXPECT_EQ(one.message, "The number of poles (0) must be at most 0 for 1 frequencies.");
}

// The iteration names why it refused an input; refusals leave no poles, residues or error.
TEST(VectorFit, IterationStatusNamesTheReason) {
    struct Case {
        const char* name;
        bool real;
        // Held apart from the frequency count so that a case can make the column shorter than the
        // band.
        std::size_t frequencies, column_length;
        ComplexVector poles;
        double sample;
        VectorFitStatus status;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The limit of two values per pole also holds for small bands: with 3 frequencies, 2 poles
    // would need 4 values and are refused.
    const Case cases[] = {
        {"fitted", false, 6, 6, ComplexVector(3, Complex(-1, -1)), 0.5, VectorFitStatus::Fitted},
        {"one pole too many", false, 6, 6, ComplexVector(4, Complex(-1, -1)), 0.5, VectorFitStatus::TooManyPoles},
        {"pole count reaching the frequencies", false, 3, 3, ComplexVector(2, Complex(-1, -1)), 0.5,
         VectorFitStatus::TooManyPoles},
        {"short column", false, 6, 5, ComplexVector(2, Complex(-1, -1)), 0.5, VectorFitStatus::ColumnLengthMismatch},
        {"unpaired", true, 6, 6, {{-1, 1}}, 0.5, VectorFitStatus::UnpairedPoles},
        {"NaN sample", false, 6, 6, ComplexVector(2, Complex(-1, -1)), nan, VectorFitStatus::NotFinite},
    };
    for (const Case& c : cases) {
        const std::vector<double> f = band(c.frequencies, 1.0, 10.0);
        const std::vector<ComplexVector> columns(1, ComplexVector(c.column_length, Complex(c.sample, 0.1)));
        // Whether the fit is real is a template argument, so the runtime flag has to choose
        // between two instantiations.
        const VectorFitResult result =
            c.real ? vector_fit_iteration<true, false, true>(f, columns, c.poles, 0.0, 10, 3)
                   : vector_fit_iteration<false, false, true>(f, columns, c.poles, 0.0, 10, 3);
        EXPECT_EQ(result.status, c.status) << c.name;
        // NotFinite is not a refusal: the input was accepted and the fit then ended with a NaN
        // error. Only the other failing statuses count as refused.
        EXPECT_EQ(vector_fit_refused(result.status), c.status != VectorFitStatus::Fitted &&
                                                         c.status != VectorFitStatus::NotFinite) << c.name;
        // Refusals and NotFinite both leave rms_error as NaN, so a NaN alone does not tell them
        // apart; callers have to look at the status.
        if (vector_fit_refused(result.status))
            EXPECT_TRUE(result.poles.empty() && result.residues.empty() && std::isnan(result.rms_error)) << c.name;
        else
            EXPECT_EQ(std::isnan(result.rms_error), c.status == VectorFitStatus::NotFinite) << c.name;
    }
}

// Non-finite samples never reach the solvers: the fit ends with a NaN error.
TEST(VectorFit, NonFiniteSamplesGiveNaN) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SMatrix s;
        s.frequencies = band(20, 1e9, 5e9);
        s.elements[ElementKey("A", "A")] = ComplexVector(20, Complex(0.5, 0.25));
        s.elements[ElementKey("A", "A")][7] = Complex(bad, 0.0);
        PoleResidueMatrix m;
        ErrorHandler error;
        ComplexVector poles(4);
        // The size of the vector tells how many poles to place. With no real poles requested, the
        // four entries form two conjugate pairs, as a real fit requires.
        place_initial_poles<true>(s.frequencies, 1e-3, true, 0, poles);
        const double rms = vector_fit<true, true, true>(s, poles, 0.0, 100, 3, {}, m, error);
        EXPECT_TRUE(std::isnan(rms));
        // A NaN result is not an error: the handler stays clean and the caller has to test the
        // returned value.
        EXPECT_TRUE(error.ok());
        // The residue lists keep their usual shape, 4 poles plus the constant, so code that
        // indexes them still works after such a fit.
        EXPECT_EQ(m.residues.at(ElementKey("A", "A")).size(), 5u);
        // And a NaN frequency.
        s.elements[ElementKey("A", "A")][7] = 0.0;
        s.frequencies[3] = bad;
        // The sample was restored first, so the bad frequency alone has to cause the NaN.
        EXPECT_TRUE(std::isnan((vector_fit<false, false, false>(s, poles, 0.0, 100, 3, {}, m, error))));
    }
}

TEST(VectorFit, NoPoles) {
    SMatrix s;
    s.frequencies = band(5, 1.0, 2.0);
    s.elements[ElementKey("A", "A")] = {{1, 1}, {2, 0}, {3, -1}, {4, 0}, {5, 2}};
    ErrorHandler error;
    PoleResidueMatrix plain;
    const double rms = vector_fit<false, false, true>(s, {}, 0.0, 10, 3, {}, plain, error);
    // Without poles or a constant the model is zero, so the error is the RMS of the data itself.
    // The squared magnitudes are 2, 4, 10, 16 and 29; their sum 61 over 5 samples gives
    // sqrt(12.2), about 3.49.
    EXPECT_NEAR(rms, std::sqrt((2 + 4 + 10 + 16 + 29) / 5.0), 1e-12);
    // The slot for the constant exists even in a fit without one and holds zero, so a list has one
    // entry more than there are poles.
    EXPECT_EQ(plain.residues.at(ElementKey("A", "A")), ComplexVector{0.0});
    PoleResidueMatrix constant;
    vector_fit<false, true, true>(s, {}, 0.0, 10, 3, {}, constant, error);
    // With only a constant to fit, least squares gives the mean: 15 / 5 = 3 for the real parts and
    // (1 + 0 - 1 + 0 + 2) / 5 = 0.4 for the imaginary ones.
    EXPECT_NEAR(std::abs(constant.residues.at(ElementKey("A", "A"))[0] - Complex(3.0, 0.4)), 0.0, 1e-12);
    PoleResidueMatrix real_constant;
    vector_fit<true, true, true>(s, {}, 0.0, 10, 3, {}, real_constant, error);
    // A real constant cannot follow the imaginary parts, so just the mean of the real parts
    // remains.
    EXPECT_NEAR(std::abs(real_constant.residues.at(ElementKey("A", "A"))[0] - Complex(3.0, 0.0)), 0.0, 1e-12);
}

TEST(VectorFit, StartingPolePlacement) {
    const std::vector<double> f = {0.0, 1.0, 3.0, 9.0};
    const double loss = 0.01;
    // Complex, linear over the signed band (0 .. 9): imaginary parts from 0 to -2 pi 9.
    ComplexVector complex(3);
    place_initial_poles<false>(f, loss, false, 0, complex);
    // Negative and positive zero compare equal, so this accepts either sign.
    EXPECT_EQ(complex[0], Complex(-0.0, -0.0));
    EXPECT_NEAR(complex[1].imag(), -TWO_PI * 4.5, 1e-12);
    // The real part is the loss times the size of the imaginary part, negated. Each pole thus lies
    // in the left half plane at a distance that grows with its frequency.
    EXPECT_NEAR(complex[1].real(), -TWO_PI * 4.5 * loss, 1e-12);
    EXPECT_NEAR(complex[2].imag(), -TWO_PI * 9, 1e-12);
    // A single complex pole sits on the positive-imaginary side at pi (a + b).
    ComplexVector single(1);
    place_initial_poles<false>(f, loss, false, 0, single);
    EXPECT_NEAR(std::abs(single[0] - Complex(-std::numbers::pi * 9 * loss, std::numbers::pi * 9)), 0.0, 1e-12);

    // Real, logarithmic over |f| from 0.1 (the zero frequency) to 9: pairs, then the real pole.
    ComplexVector real(5);
    place_initial_poles<true>(f, loss, true, 1, real);
    // Five poles with one real leave two pairs, which land on the two ends of the range, 0.1 and
    // 9. Within a placed pair the negative imaginary part comes first, the reverse of the order in
    // which a real fit returns its pairs.
    EXPECT_NEAR(std::abs(real[0] - Complex(-TWO_PI * 0.1 * loss, -TWO_PI * 0.1)), 0.0, 1e-12);
    EXPECT_EQ(real[1], std::conj(real[0]));
    EXPECT_NEAR(std::abs(real[3] - Complex(-TWO_PI * 9 * loss, TWO_PI * 9)), 0.0, 1e-10);
    EXPECT_EQ(real[2], std::conj(real[3]));
    // The real pole takes no loss factor: its size is pi times the sum of the two ends, pi * 9.1
    // or about 28.6.
    EXPECT_NEAR(real[4].real(), -std::numbers::pi * (9 + 0.1), 1e-12);
    EXPECT_EQ(real[4].imag(), 0.0);
}

TEST(VectorFit, RealModelIsRecovered) {
    const PoleResidueMatrix truth = real_model();
    // Both resonances, at 2 GHz and 5 GHz, lie inside the sampled band, so the data determine each
    // pair.
    SMatrix s = *truth.evaluate(band(101, 0.1e9, 8e9));
    ComplexVector poles(5);
    // Two pairs and one real pole match the structure of the model, so an exact fit exists and the
    // errors can be held near rounding level.
    place_initial_poles<true>(s.frequencies, 1e-3, true, 1, poles);
    PoleResidueMatrix m;
    ErrorHandler error;
    const double rms = vector_fit<true, true, true>(s, poles, 1e-12, 100, 3, {}, m, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_LT(rms, 1e-9);
    // Evaluates the stored model again, which would expose residues or a scaling that do not match
    // the error reported by the fit.
    EXPECT_LT(m.rms_error(s), 1e-9);
    ASSERT_EQ(m.poles.size(), 5u);
    // Pairs as (p, conj p) with Im p > 0, with conjugate residues; the poles match the true ones.
    for (std::size_t i = 0; i < m.poles.size(); i++) {
        // The fit stores its poles relative to its own frequency scaling, while the model uses 2
        // pi, for which this factor is 1. Without the conversion the two sets would differ by the
        // scale.
        const Complex p = m.poles[i] * (TWO_PI / m.frequency_scaling);
        // The fit promises no order across pairs, so each pole is compared with the nearest true
        // one, relative to its size.
        double nearest = INFINITY;
        for (const Complex& q : truth.poles) nearest = std::min(nearest, std::abs(p - q) / std::abs(q));
        EXPECT_LT(nearest, 1e-7) << p;
        if (m.poles[i].imag() > 0) {
            ASSERT_EQ(m.poles[i + 1], std::conj(m.poles[i]));
            for (const auto& [key, r] : m.residues) EXPECT_EQ(r[i + 1], std::conj(r[i]));
        }
    }
}

TEST(VectorFit, PreparedStartingPoles) {
    struct Case {
        ComplexVector given;
        bool real, stable;
        ComplexVector expected;
        bool reflected, added;
    };
    // The expected lists follow from taking the given poles from the last to the first. In the
    // third case the middle pole is reflected to -1 + 2i; the last pole then pairs with the first,
    // and the middle one is left over and gets a new partner.
    const Case cases[] = {
        {{{1, 2}}, true, true, {{-1, 2}, {-1, -2}}, true, true},
        {{{-1, 2}, {-1, -2}}, true, false, {{-1, -2}, {-1, 2}}, false, false},
        // The partner is matched after reflection; a repeated pole takes the first free partner.
        {{{-1, -2}, {1, 2}, {-1, 2}}, true, true, {{-1, 2}, {-1, -2}, {-1, 2}, {-1, -2}}, true, true},
        {{{1, 2}, {3, 0}}, false, true, {{-3, 0}, {-1, 2}}, true, false},
        {{{1, 2}}, false, false, {{1, 2}}, false, false},
    };
    for (const Case& c : cases) {
        bool reflected = false;
        bool added = false;
        // The two flags report what was changed: reflected when a pole was moved to the left half
        // plane, added when a conjugate had to be supplied. A list that is merely reordered, as in
        // the second case, sets neither.
        EXPECT_EQ(prepare_initial_poles(c.given, c.real, c.stable, reflected, added), c.expected);
        EXPECT_EQ(reflected, c.reflected);
        EXPECT_EQ(added, c.added);
    }
}

// The fit's argument rules hold for every caller: the fit refuses before it starts.
TEST(VectorFit, FitArgumentRules) {
    struct Case {
        const char* name;
        int64_t min_poles, max_poles, max_iterations, max_stale_iterations;
        bool initial_poles;
        std::size_t frequencies;
        ErrorKind kind;
        const char* message;  // empty: accepted
    };
    const char* const negative =
        "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be negative.";
    // One case breaks several rules at once: min 3 above max -1 and a single frequency. It must
    // give the message about negative counts, which fixes the order of the checks. Starting poles
    // switch off the min and max comparison but not the check for negative counts.
    const Case cases[] = {
        {"sweep", 0, 2, 5, 3, false, 6, ErrorKind::runtime, ""},
        {"negative min_poles", -1, 2, 5, 3, false, 6, ErrorKind::value, negative},
        {"negative max_poles", 0, -1, 5, 3, false, 6, ErrorKind::value, negative},
        {"negative max_iterations", 0, 2, -1, 3, false, 6, ErrorKind::value, negative},
        {"negative max_stale_iterations", 0, 2, 5, -1, false, 6, ErrorKind::value, negative},
        {"counts before the sweep", 3, -1, 5, 3, false, 1, ErrorKind::value, negative},
        {"min above max", 3, 2, 5, 3, false, 6, ErrorKind::type, "'min_poles' cannot be greater than 'max_poles'."},
        {"min equal to max", 2, 2, 5, 3, false, 6, ErrorKind::runtime, ""},
        {"one frequency", 0, 2, 5, 3, false, 1, ErrorKind::value, "At least 2 frequencies are required."},
        {"starting poles skip the sweep rules", 3, 2, 5, 3, true, 6, ErrorKind::runtime, ""},
        {"starting poles keep the count rules", 0, 2, 5, -1, true, 6, ErrorKind::value, negative},
    };
    for (const Case& c : cases) {
        PoleResidueFitSettings settings;
        settings.min_poles = c.min_poles;
        settings.max_poles = c.max_poles;
        settings.max_iterations = c.max_iterations;
        settings.max_stale_iterations = c.max_stale_iterations;
        settings.passive = false;
        settings.silence_warnings = true;
        if (c.initial_poles) settings.initial_poles = {{-1.0, -TWO_PI}};
        SMatrix s;
        // band() cannot produce one frequency, so that case builds its list directly.
        s.frequencies = c.frequencies == 1 ? std::vector<double>{1e9} : band(c.frequencies, 1e9, 2e9);
        s.elements[ElementKey("A", "B")] = ComplexVector(c.frequencies, Complex(0.5, 0.1));
        ErrorHandler error;
        const PoleResidueFit fit = pole_residue_fit(s, settings, error);
        const bool accepted = c.message[0] == 0;
        EXPECT_EQ(fit.status == PoleResidueFitStatus::Fitted, accepted) << c.name;
        // Accepted cases expect an empty text, so a successful fit must leave no message behind.
        EXPECT_EQ(error.message, c.message) << c.name;
        // The kind is compared for refusals alone; its value in the accepted cases has no effect.
        if (!accepted) {
            EXPECT_EQ(error.kind, c.kind) << c.name;
            EXPECT_EQ(fit.matrix, nullptr) << c.name;
        }
    }
}

TEST(VectorFit, PythonFloatText) {
    // The text of the tolerance warning: Python's repr of the error.
    struct Case {
        double value;
        const char* text;
    };
    // Python's repr uses an exponent below 1e-4 and from 1e16 on, which the neighbouring cases
    // 0.0001 and 1e-05, 1e15 and 1e16 pin down. Whole numbers keep a trailing .0, exponents have
    // at least two digits, and the digits are the fewest that read back as the same double, which
    // for 0.1 + 0.2 takes 17.
    const Case cases[] = {{0.0, "0.0"},           {-0.0, "-0.0"},
                          {1.0, "1.0"},           {0.0001, "0.0001"},
                          {1e-05, "1e-05"},       {1.5e-07, "1.5e-07"},
                          {123.25, "123.25"},     {1e15, "1000000000000000.0"},
                          {1e16, "1e+16"},        {1.7976931348623157e308, "1.7976931348623157e+308"},
                          {0.1 + 0.2, "0.30000000000000004"},
                          {std::nan(""), "nan"},  {-INFINITY, "-inf"}};
    for (const Case& c : cases) EXPECT_EQ(python_float_text(c.value), c.text);
}
