/*
 * Tests the Verilog-A export from small text helpers up to complete modules, comparing the
 * generated text exactly. A VerilogABuilder collects declarations, statements, initial statements
 * and functions, and its methods return signals: pairs of real and imaginary expression texts,
 * where an empty imaginary text means a real signal. generate_verilog_a_module wraps the ports
 * around a callback, which receives the builder and the input signals and supplies the outputs.
 * Names are made unique within one builder, so the order of calls decides which suffix a name
 * gets. Failures go to an ErrorHandler that keeps its first message, so cases that expect another
 * message need a new handler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <ostream>
#include <vector>

#include "base/expression.h"
#include "base/interpolator.h"
#include "fitting/pole_residue_matrix.h"
#include "verilog_a/builder.h"
#include "verilog_a/module_generation.h"

using namespace lumo;

namespace lumo {
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// VerilogASignal. Without it a failed comparison would not show the two texts in readable form.
void PrintTo(const VerilogASignal& signal, std::ostream* out) { *out << "{\"" << signal.real << "\", \"" << signal.imag << "\"}"; }
}  // namespace lumo

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// ---- identifiers and texts ----

TEST(VerilogAText, UniqueNamesFollowSanitizingAndTakenNames) {
    VerilogABuilder builder;
    builder.reserve("gnd");
    std::vector<std::string> names;
    // Unusable characters become underscores and outer underscores are stripped, so "_x_" turns
    // into x and then x_3. If nothing is left, the name is "model". A leading digit or a keyword
    // gets the prefix "m_". Keywords are case-sensitive, so "Module" stays. The two bytes of the
    // last accented letter give one underscore, while the double underscore in "a__b" is kept.
    for (const char* text : {"x", "x", "3dB", "module", "gnd", "", "__", "Module", "a b.z", "_x_", "a__b",
                             "\xc3\xa9", "a\xc3\xa9" "b"})
        names.push_back(builder.unique(text));
    EXPECT_EQ(names, (std::vector<std::string>{"x", "x_2", "m_3dB", "m_module", "gnd_2", "model", "model_2",
                                               "Module", "a_b_z", "x_3", "a__b", "model_3", "a_b"}));
    // A suffixed name taken on its own pushes the next suffix on.
    VerilogABuilder other;
    EXPECT_EQ(other.unique("x_2"), "x_2");
    EXPECT_EQ(other.unique("x"), "x");
    EXPECT_EQ(other.unique("x"), "x_3");
}

TEST(VerilogAText, LoopModeMakesArraysAtTheLoopVariable) {
    // The two arguments name the loop variable and the array size. Each declared name becomes an
    // array over the loop, and the returned text already carries the index, so later code can use
    // it like a scalar.
    VerilogABuilder loop("channel", "channels");
    EXPECT_EQ(loop.node("out"), "out[channel]");
    EXPECT_EQ(loop.variable("x"), "x[channel]");
    EXPECT_EQ(loop.unique("channel"), "channel_2");
    // The genvar comes first because the constructor declares it, before anything is requested
    // from the builder.
    EXPECT_EQ(loop.declarations,
              (std::vector<std::string>{"genvar channel", "electrical [0:channels-1] out", "real x[0:channels-1]"}));
    VerilogABuilder plain;
    EXPECT_EQ(plain.node("out"), "out");
    EXPECT_EQ(plain.declarations, std::vector<std::string>{"electrical out"});
}

TEST(VerilogAText, StoredTextsLoseTrailingSemicolonsAndFunctionBlanks) {
    VerilogABuilder builder;
    builder.declare("real x;;");
    // Semicolons are removed only at the very end of the text. The blank after this one protects
    // it, and the text is stored unchanged.
    builder.declare("real y; ");
    builder.equation(";");
    builder.initial("a = 1;");
    builder.function("\n  analog function real f;\nendfunction \t\n");
    builder.function(" \x1c\n");
    // An equation that is only ";" is still stored, as an empty statement. Functions lose blanks
    // at both ends, where the control character \x1c counts as a blank, but their inner line
    // breaks stay.
    EXPECT_EQ(builder.declarations, (std::vector<std::string>{"real x", "real y; "}));
    EXPECT_EQ(builder.statements, std::vector<std::string>{""});
    EXPECT_EQ(builder.initial_statements, std::vector<std::string>{"a = 1"});
    EXPECT_EQ(builder.functions, (std::vector<std::string>{"analog function real f;\nendfunction", ""}));
}

struct RealCase {
    double value;
    const char* text;
};

TEST(VerilogAText, RealsHaveEighteenSignificantDigits) {
    // Seventeen digits after the point are enough to read back the same double, and they show its
    // binary rounding: 0.001 ends in 02. The sign of negative zero is kept.
    const RealCase cases[] = {{1.0, "1.00000000000000000e+00"},
                              {0.001, "1.00000000000000002e-03"},
                              {299792458.0, "2.99792458000000000e+08"},
                              {1e100, "1.00000000000000002e+100"},
                              {-0.0, "-0.00000000000000000e+00"}};
    for (const RealCase& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(format_real(c.value, error), c.text);
        EXPECT_TRUE(error.ok());
    }
    ErrorHandler error;
    // A non-finite value still returns usable text, "0.0", so callers have to look at the error
    // handler and not at the result.
    EXPECT_EQ(format_real(NaN, error), "0.0");
    EXPECT_EQ(format_real(-INF, error), "0.0");
    // The second failure, for -inf, did not replace the message of the first one. That is why the
    // negative case below needs its own handler.
    EXPECT_EQ(error.message, "Cannot emit non-finite numeric value nan.");
    ErrorHandler negative;
    format_real(-INF, negative);
    EXPECT_EQ(negative.message, "Cannot emit non-finite numeric value -inf.");
}

TEST(VerilogAText, QuotingJoiningAndComments) {
    EXPECT_EQ(quote_text("it's"), "\"it's\"");
    // The quoting follows Python's repr: single quotes by default, double quotes if the text holds
    // a single quote and no double quote. With both kinds present, single quotes are used and the
    // inner one is escaped.
    EXPECT_EQ(quote_text("it's \"x\""), "'it\\'s \"x\"'");
    EXPECT_EQ(quote_text("a\tb\x01\x7f\\"), "'a\\tb\\x01\\x7f\\\\'");
    EXPECT_EQ(quote_text("\xc3\xa9"), "'\xc3\xa9'");
    // A separator is written only once the result has some text. An empty first element therefore
    // leaves no trace, while an empty element in the middle keeps the separators on both sides.
    EXPECT_EQ(join_strings({"", "a"}, ", "), "a");
    EXPECT_EQ(join_strings({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(join_strings({}, ", "), "");
    // The accented letter has two bytes but gives one blank, and the tab gives the second one.
    EXPECT_EQ(printable_ascii("a\xc3\xa9\tb"), "a  b");
    EXPECT_EQ(conjugate_signal({"x", ""}), (VerilogASignal{"x", ""}));
    EXPECT_EQ(conjugate_signal({"x", "y"}), (VerilogASignal{"x", "-(y)"}));
    EXPECT_TRUE(is_reserved_identifier("xor"));
    EXPECT_FALSE(is_reserved_identifier("xo"));
}

// ---- signal primitives ----

TEST(VerilogAPrimitives, SumsAndProducts) {
    ErrorHandler error;
    // An empty sum is the real signal "0.0", so the result can always be placed in an expression.
    EXPECT_EQ(sum_signals({}), (VerilogASignal{"0.0", ""}));
    EXPECT_EQ(sum_signals({{"x", ""}}), (VerilogASignal{"(x)", ""}));
    // One term with an imaginary text makes the whole sum complex. The imaginary sum then has only
    // zero terms, which are left out, and "0.0" remains.
    EXPECT_EQ(sum_signals({{"x", ""}, {"y", "0.0"}}), (VerilogASignal{"(x) + (y)", "0.0"}));
    EXPECT_EQ(sum_terms({"0.0", "y"}), "(y)");
    // A real factor keeps a real signal real. With an imaginary part in the factor, as in the next
    // check, the result gets both texts even if the real one is zero.
    EXPECT_EQ(multiply_signal(2, 0, {"x", ""}, error), (VerilogASignal{"((2.00000000000000000e+00)*(x))", ""}));
    EXPECT_EQ(multiply_signal(0, 1, {"x", ""}, error), (VerilogASignal{"0.0", "((1.00000000000000000e+00)*(x))"}));
    EXPECT_EQ(multiply_signal(0, 0, {"x", "y"}, error), (VerilogASignal{"0.0", "0.0"}));
    // This is (1 + 2i)*(x + iy): the real part is 1*x - 2*y and the imaginary part is 1*y + 2*x.
    // The minus is carried by the coefficient, not by the operator.
    EXPECT_EQ(multiply_signal(1, 2, {"x", "y"}, error),
              (VerilogASignal{"((1.00000000000000000e+00)*(x)) + ((-2.00000000000000000e+00)*(y))",
                              "((1.00000000000000000e+00)*(y)) + ((2.00000000000000000e+00)*(x))"}));
    // A product of two signals is written out in full as a complex product. Missing imaginary
    // parts enter as "0.0", and the result has an imaginary text even for two real signals.
    EXPECT_EQ(multiply_dynamic({"a", ""}, {"b", ""}), (VerilogASignal{"(a)*(b) - (0.0)*(0.0)", "(a)*(0.0) + (0.0)*(b)"}));
    EXPECT_EQ(polar("r", "p"), (VerilogASignal{"(r)*cos(p)", "(r)*sin(p)"}));
    EXPECT_TRUE(error.ok());
    // The text looks valid although the coefficient was NaN; only the error shows that it must not
    // be used.
    EXPECT_EQ(multiply_signal(NaN, 0, {"x", ""}, error), (VerilogASignal{"((0.0)*(x))", ""}));
    EXPECT_EQ(error.message, "Cannot emit non-finite numeric value nan.");
}

TEST(VerilogAPrimitives, LowPassWorkedExampleAndLimits) {
    VerilogABuilder builder;
    ErrorHandler error;
    // The coefficient is what remains of the state after one time step. The rate is -ln(0.5)/1e-12
    // = 6.93e11 per second, which appears in the idt statement. A transient analysis starts the
    // state at zero, the others start it at the settled value x.
    EXPECT_EQ(builder.low_pass("x", 0.5, 1e-12, "lp", error), "V(lp)");
    EXPECT_EQ(builder.declarations, (std::vector<std::string>{"electrical lp", "real lp_initial"}));
    EXPECT_EQ(builder.statements,
              (std::vector<std::string>{
                  "if (analysis(\"tran\")) lp_initial = (0.00000000000000000e+00); else lp_initial = (x)",
                  "V(lp) <+ idt((6.93147180559945312e+11)*((x) - V(lp)), lp_initial)"}));
    // Zero would need an infinite rate, so the input is passed through without a state. One would
    // mean a rate of zero, a state that stays at its initial zero, so a constant is returned.
    EXPECT_EQ(builder.low_pass("x", 0.0, 1e-12, "lp", error), "x");
    EXPECT_EQ(builder.low_pass("x", 1.0, 1e-12, "lp", error), "0.00000000000000000e+00");
    EXPECT_TRUE(error.ok());
    // The NaN case matters because both range comparisons with NaN are false; it has to be refused
    // all the same.
    for (double bad : {1.5, -0.1, NaN}) {
        ErrorHandler failure;
        EXPECT_EQ(builder.low_pass("x", bad, 1e-12, "lp", failure), "");
        EXPECT_EQ(failure.message, "Low-pass coefficient must be finite and between zero and one.");
    }
    // The two limits and the failed calls must leave nothing behind: there are still just the node
    // and the initial value of the first call.
    EXPECT_EQ(builder.declarations.size(), 2u);
}

TEST(VerilogAPrimitives, DelayWorkedExampleAndCarrierForm) {
    VerilogABuilder builder;
    ErrorHandler error;
    // The delay is written twice because absdelay also takes the largest delay. Until one delay
    // has passed in a transient analysis, the result is forced to zero, since no earlier input
    // exists.
    EXPECT_EQ(builder.delay_signal({"x", ""}, 1e-12, "d", std::nullopt, error), (VerilogASignal{"d_re_initialized", ""}));
    EXPECT_EQ(builder.declarations, (std::vector<std::string>{"real d_re", "real d_re_initialized"}));
    EXPECT_EQ(builder.statements,
              (std::vector<std::string>{"d_re = absdelay(x, 9.99999999999999980e-13, 9.99999999999999980e-13)",
                                        "if (analysis(\"tran\") && $abstime < (9.99999999999999980e-13)) "
                                        "d_re_initialized = (0.0); else d_re_initialized = (d_re)"}));
    // With a carrier offset f, the input is first turned by the phase 2*pi*1e-12*f, which is the
    // factor 6.28e-12 in the text. A turned real input has an imaginary part, so this result is
    // complex and needs four more variables, six in all.
    const VerilogASignal turned = builder.delay_signal({"x", ""}, 1e-12, "d", std::string("f"), error);
    EXPECT_EQ(turned, (VerilogASignal{"d_re_initialized_2", "d_im_initialized"}));
    EXPECT_EQ(builder.declarations.size(), 6u);
    EXPECT_EQ(builder.statements[2],
              "d_re_2 = absdelay(((1.0)*cos((6.28318530717958614e-12)*(f)))*(x) - "
              "((1.0)*sin((6.28318530717958614e-12)*(f)))*(0.0), 9.99999999999999980e-13, 9.99999999999999980e-13)");
    // A zero delay adds no statement and returns the input as it is, with its imaginary text.
    EXPECT_EQ(builder.delay_signal({"x", "y"}, 0.0, "d", std::nullopt, error), (VerilogASignal{"x", "y"}));
    EXPECT_TRUE(error.ok());
    // A negative delay also returns the input, but with an error. The unchanged count of
    // declarations shows that nothing was written before the check.
    EXPECT_EQ(builder.delay_signal({"x", ""}, -1.0, "d", std::nullopt, error), (VerilogASignal{"x", ""}));
    EXPECT_EQ(error.message, "Delay must be finite and non-negative.");
    EXPECT_EQ(builder.declarations.size(), 6u);
    EXPECT_EQ(builder.white_noise("p", "n"), "white_noise(p, \"n\")");
    // The label of a noise source goes through the same unique names. Two sources with the same
    // label would otherwise be combined as one in the simulator's noise report.
    EXPECT_EQ(builder.white_noise("p", "n"), "white_noise(p, \"n_2\")");
}

// Builds a one-dimensional interpolator from sample lists without comparing their lengths, because
// a refused case below needs two coordinates with a single value.
Interpolator interpolator(InterpolatorMethod method, std::vector<double> xs, std::vector<std::complex<double>> ys,
                          InterpolatorExtrapolation extrapolation = InterpolatorExtrapolation::Extrapolate) {
    Interpolator result;
    result.method = method;
    result.extrapolation = extrapolation;
    result.scalar_value = true;
    // Each row of x is one dimension and each column one sample, so a single row makes the
    // interpolator one-dimensional.
    result.x.resize(1, Eigen::Index(xs.size()));
    for (std::size_t k = 0; k < xs.size(); k++) result.x(0, Eigen::Index(k)) = xs[k];
    InterpolatorValue value;
    value.samples = std::move(ys);
    // One sample with a non-zero imaginary part clears the flag for good. It decides whether the
    // builder writes a second function for the imaginary part.
    for (auto v : value.samples) value.real = value.real && v.imag() == 0;
    result.y.push_back(std::move(value));
    return result;
}

TEST(VerilogAPrimitives, InterpolatorFunctions) {
    VerilogABuilder builder;
    ErrorHandler error;
    VerilogASignal out;
    ASSERT_EQ(builder.interpolate(interpolator(InterpolatorMethod::Linear, {0, 2}, {1, 5},
                                               InterpolatorExtrapolation::Constant),
                                  "V(a)", "g", out, error),
              VerilogAInterpolation::Done);
    // The values are real, so there is one function and no imaginary text. Its slope is (5 - 1)/2
    // = 2, and constant extrapolation adds the two outer branches that return the end values 1 and
    // 5.
    EXPECT_EQ(out, (VerilogASignal{"g_re(V(a))", ""}));
    EXPECT_EQ(builder.functions[0], "analog function real g_re;\n"
                                    "    input value;\n"
                                    "    real value;\n"
                                    "    begin\n"
                                    "        if (value <= 0.00000000000000000e+00)\n"
                                    "            g_re = 1.00000000000000000e+00;\n"
                                    "        else if (value >= 2.00000000000000000e+00)\n"
                                    "            g_re = 5.00000000000000000e+00;\n"
                                    "        else begin\n"
                                    "            g_re = 1.00000000000000000e+00 + (2.00000000000000000e+00)*(value - "
                                    "0.00000000000000000e+00);\n"
                                    "        end\n"
                                    "    end\n"
                                    "endfunction");
    // Three samples: a bisection at the middle one; complex values add the imaginary function.
    ASSERT_EQ(builder.interpolate(interpolator(InterpolatorMethod::Linear, {0, 1, 3}, {{0, 1}, {1, 0}, {3, 0}}), "u",
                                  "g", out, error),
              VerilogAInterpolation::Done);
    // The name g_re was taken by the first interpolator, so the real part gets a suffix. No g_im
    // existed yet, so the two parts of one signal can have different suffixes.
    EXPECT_EQ(out, (VerilogASignal{"g_re_2(u)", "g_im(u)"}));
    // The default extrapolation has no branches for the ends: the first and the last segment
    // simply continue. The first one rises from 0 to 1 over a width of 1, hence the slope 1.
    EXPECT_NE(builder.functions[1].find("    begin\n        if (value < 1.00000000000000000e+00) begin\n"
                                        "            g_re_2 = 0.00000000000000000e+00 + (1.00000000000000000e+00)*"
                                        "(value - 0.00000000000000000e+00);\n        end else begin\n"),
              std::string::npos);
    // Polynomial through two samples: coefficients y0 and y1 - y0 in u, the argument clamped.
    ASSERT_EQ(builder.interpolate(interpolator(InterpolatorMethod::Barycentric, {1, 3}, {2, 8},
                                               InterpolatorExtrapolation::Constant),
                                  "u", "p", out, error),
              VerilogAInterpolation::Done);
    // Index 3 follows from the calls so far: one real function, then a real and an imaginary one.
    // Here u runs from 0 to 1 over the samples. At value 3 it is 1, and the result is 2 + 6 = 8,
    // the second sample.
    EXPECT_NE(builder.functions[3].find("    real u;\n    begin\n        u = (min(max(value, 1.00000000000000000e+00), "
                                        "3.00000000000000000e+00) - 1.00000000000000000e+00)/2.00000000000000000e+00;\n"
                                        "        p_re = 2.00000000000000000e+00 + u*(6.00000000000000000e+00);\n"),
              std::string::npos);
    // With a single sample there is no interval to divide by, so the spline becomes a constant and
    // the coordinate 7 does not appear.
    ASSERT_EQ(builder.interpolate(interpolator(InterpolatorMethod::CubicSpline, {7}, {2}), "u", "c", out, error),
              VerilogAInterpolation::Done);
    EXPECT_NE(builder.functions[4].find("    begin\n        c_re = 2.00000000000000000e+00;\n    end"), std::string::npos);
    EXPECT_TRUE(error.ok());

    struct Refused {
        Interpolator source;
        VerilogAInterpolation status;
        const char* message;
    };
    // A second coordinate row makes it two-dimensional. The resize does not keep the coordinates,
    // which is no problem here because the refusal depends on the shape.
    Interpolator two_d = interpolator(InterpolatorMethod::Linear, {0, 1}, {1, 2});
    two_d.x.resize(2, 2);
    // Unsupported means valid data in a form that has no translation, such as a spline through
    // four samples. InvalidData means that the data itself is inconsistent: lengths that differ,
    // or a coordinate that repeats.
    const Refused refused[] = {
        {interpolator(InterpolatorMethod::Pchip, {0, 1}, {1, 2}), VerilogAInterpolation::Unsupported,
         "Verilog-A export supports only linear real_imag interpolators, barycentric ones, or cubic splines through "
         "at most three samples."},
        {interpolator(InterpolatorMethod::CubicSpline, {0, 1, 2, 3}, {1, 2, 3, 4}), VerilogAInterpolation::Unsupported,
         "Verilog-A export supports only linear real_imag interpolators, barycentric ones, or cubic splines through "
         "at most three samples."},
        {two_d, VerilogAInterpolation::Unsupported, "Verilog-A export supports only one-dimensional interpolators."},
        {interpolator(InterpolatorMethod::Linear, {0, 1}, {1}), VerilogAInterpolation::InvalidData,
         "Interpolator coordinates and values must have equal non-zero length."},
        {interpolator(InterpolatorMethod::Linear, {0, 1, 1}, {1, 2, 3}), VerilogAInterpolation::InvalidData,
         "Interpolator coordinates must be strictly increasing."},
    };
    for (const Refused& c : refused) {
        ErrorHandler failure;
        EXPECT_EQ(builder.interpolate(c.source, "u", "g", out, failure), c.status);
        EXPECT_EQ(failure.message, c.message);
    }
}

// ---- expressions ----

struct ExpressionCase {
    // Parsed with the three parameters a, b and c, which are bound to the signals x, y and z.
    const char* text;
    const char* result;  // the translation, or the message of the failure
    bool fails;
};

class VerilogAExpressions : public ::testing::TestWithParam<ExpressionCase> {};

TEST_P(VerilogAExpressions, TranslateOrFailAtTheirPosition) {
    const ExpressionCase& c = GetParam();
    Expression expression({"a", "b", "c"});
    expression.add_expression("y", c.text);
    VerilogABuilder builder;
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    // Expressions work on real numbers only. The imaginary text of the third input must not show
    // up in a result, even where c is used.
    const bool ok = builder.expression(expression, {{"x", ""}, {"y", ""}, {"z", "ignored"}}, "m", outputs, error);
    if (c.fails) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.message, c.result);
        // A failed translation must not hand out partial outputs.
        EXPECT_TRUE(outputs.empty());
    } else {
        ASSERT_TRUE(ok) << error.message;
        EXPECT_EQ(outputs, (std::vector<VerilogASignal>{VerilogASignal{c.result, ""}}));
    }
}

const std::string TWO = "2.00000000000000000e+00";
const std::string PI = "3.14159265358979312e+00";

// Powers group from the right, so 2^3^2 is 2^9, and they bind tighter than a leading minus. A
// function without parentheses takes only the next operand: "sin a^2" is sin(a)^2. A comma keeps
// its last value, also inside sin(1, 2). Verilog-A's log is the decimal one, so "log" becomes ln
// and "log10" becomes log. Positions count from 1 and belong to the token being read: for "a % 2"
// it is the 2 at position 5, and for "1+" the end of the text at 3.
INSTANTIATE_TEST_SUITE_P(
    Table, VerilogAExpressions,
    ::testing::Values(
        ExpressionCase{"a+b*c", "(x) + ((y) * (z))", false}, ExpressionCase{"a-b-c", "((x) - (y)) - (z)", false},
        ExpressionCase{"(a)", "x", false}, ExpressionCase{"a, b", "y", false},
        ExpressionCase{"2^3^2",
                       "pow((2.00000000000000000e+00), (pow((3.00000000000000000e+00), (2.00000000000000000e+00))))",
                       false},
        ExpressionCase{"-a^2", "-(pow((x), (2.00000000000000000e+00)))", false},
        ExpressionCase{"a^-b", "pow((x), (-(y)))", false}, ExpressionCase{"--a", "x", false},
        ExpressionCase{"sin a^2", "pow((sin(x)), (2.00000000000000000e+00))", false},
        ExpressionCase{"sin(1, 2)", "sin(2.00000000000000000e+00)", false},
        ExpressionCase{"ceil(a)", "-floor(-(x))", false}, ExpressionCase{"log(a)", "ln(x)", false},
        ExpressionCase{"log10(a)", "log(x)", false}, ExpressionCase{"ln(a)", "ln(x)", false},
        ExpressionCase{"pow(a, 2)", "pow(x, 2.00000000000000000e+00)", false},
        ExpressionCase{"pi + pi()", "(3.14159265358979312e+00) + (3.14159265358979312e+00)", false},
        ExpressionCase{"0x1p4", "1.60000000000000000e+01", false}, ExpressionCase{"1.", "1.00000000000000000e+00", false},
        ExpressionCase{"atan2(a, b) / e", "(atan2(x, y)) / (2.71828182845904509e+00)", false},
        ExpressionCase{"pi(1", "Unsupported TinyExpr syntax at position 4: expected ')'.", true},
        ExpressionCase{" .", "Unsupported TinyExpr syntax at position 2: invalid number.", true},
        ExpressionCase{"2e", "Unsupported TinyExpr syntax at position 2: unexpected token 'e'.", true},
        ExpressionCase{"1e999", "Unsupported TinyExpr syntax at position 1: non-finite numbers are not supported.",
                       true},
        ExpressionCase{"a % 2", "Unsupported TinyExpr syntax at position 5: modulo operator is not supported.", true},
        ExpressionCase{"a == 1", "Unsupported TinyExpr syntax at position 3: unsupported character '='.", true},
        ExpressionCase{"a \xc3\xa9", "Unsupported TinyExpr syntax at position 3: unsupported character '\xc3\xa9'.",
                       true},
        ExpressionCase{"max(1, 2, 3)", "Unsupported TinyExpr syntax at position 9: expected ')'.", true},
        ExpressionCase{"(1", "Unsupported TinyExpr syntax at position 3: expected ')'.", true},
        ExpressionCase{"1+", "Unsupported TinyExpr syntax at position 3: unexpected token ''.", true},
        ExpressionCase{"a+q", "Unsupported TinyExpr syntax at position 3: unknown identifier 'q'.", true}));

TEST(VerilogAExpression, ConditionalsEntriesAndNesting) {
    // A parameter named "pi" hides the constant of the same name, so "pi" below must become the
    // signal P.
    Expression expression({"a", "pi"});
    expression.add_expression("c1", "if(a, 1, 2)");
    // An entry may use the results of earlier entries by name. c1 therefore stands for the
    // variable m_condition, and its conditional is not written a second time.
    expression.add_expression("c2", "and(c1, pi) + or(a, 3)");
    expression.add_value("k", 4.0);
    VerilogABuilder builder;
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    ASSERT_TRUE(builder.expression(expression, {{"x", ""}, {"P", ""}}, "m", outputs, error)) << error.message;
    // The outputs follow the order of the entries, whether they are expressions or plain values.
    // Each conditional gets a variable of its own, filled by a statement, and the output only
    // names it.
    EXPECT_EQ(outputs, (std::vector<VerilogASignal>{{"m_condition", ""},
                                                     {"(m_condition_2) + (m_condition_3)", ""},
                                                     {"4.00000000000000000e+00", ""}}));
    EXPECT_EQ(builder.statements[0], "if ((x) > 0.0) m_condition = (1.00000000000000000e+00); else m_condition = "
                                     "(2.00000000000000000e+00)");
    // "and" returns its second argument if the first is positive, and otherwise the first. "or" in
    // the next statement does the opposite: the first argument if it is positive, else the second.
    EXPECT_EQ(builder.statements[1], "if ((m_condition) > 0.0) m_condition_2 = (P); else m_condition_2 = (m_condition)");
    EXPECT_EQ(builder.statements[2], "if ((x) > 0.0) m_condition_3 = (x); else m_condition_3 = (3.00000000000000000e+00)");

    Expression later({"a"});
    // Entries are translated in order, so a name defined by a later entry is still unknown here.
    later.add_expression("y", "z + 1");
    later.add_expression("z", "a");
    ErrorHandler failure;
    EXPECT_FALSE(builder.expression(later, {{"x", ""}}, "m", outputs, failure));
    EXPECT_EQ(failure.message, "Unsupported TinyExpr syntax at position 1: unknown identifier 'z'.");
    ErrorHandler mismatch;
    // The number of inputs is compared with the parameters first. The message is therefore not the
    // one about 'z', though the same expression is used.
    EXPECT_FALSE(builder.expression(later, {}, "m", outputs, mismatch));
    EXPECT_EQ(mismatch.message, "Expression parameters do not match the inputs.");

    // Hostile nesting fails instead of exhausting the stack.
    Expression deep({"a"});
    deep.add_expression("y", std::string(100000, '(') + "a" + std::string(100000, ')'));
    ErrorHandler nested;
    EXPECT_FALSE(builder.expression(deep, {{"x", ""}}, "m", outputs, nested));
    // The failure comes at position 201, long before the innermost "a" at position 100001, so the
    // depth of the recursion is bounded by the parser and not by the text.
    EXPECT_EQ(nested.message, "Unsupported TinyExpr syntax at position 201: expression nested too deeply.");
}

// ---- pole-residue channels ----

PoleResidueMatrix one_pole(std::vector<std::complex<double>> values, std::complex<double> pole = {-1, 0}) {
    // The residue list has one value per pole and then a constant term for the direct path. The
    // channel leads from "in" to "out" only.
    PoleResidueMatrix matrix;
    // Poles are multiplied by 2*pi/frequency_scaling. With 2*pi here that factor is 1, and the
    // pole -1 appears unchanged as a rate in the generated text.
    matrix.frequency_scaling = 2 * M_PI;
    matrix.poles = {pole};
    matrix.residues[{"in", "out"}] = std::move(values);
    return matrix;
}

TEST(VerilogAPoleResidue, StatesAndOutputsOfOneRealPole) {
    VerilogABuilder builder;
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    ASSERT_TRUE(builder.pole_residue({{"a", ""}, {"b", ""}}, {"in", "out"}, one_pole({2.0, 0.5}), {false, false}, "m",
                                     std::nullopt, outputs, error))
        << error.message;
    // The state gets a real and an imaginary node even though pole and input are real. The second
    // input has no channel and gets no state.
    EXPECT_EQ(builder.declarations,
              (std::vector<std::string>{"electrical m_in_0_re", "electrical m_in_0_im", "real m_initial_re",
                                        "real m_initial_im"}));
    // Outside a transient analysis the state starts at its settled value, -a divided by the pole,
    // which is 1*a for the pole -1. The input enters the real state equation only, because it has
    // no imaginary text.
    EXPECT_EQ(builder.statements,
              (std::vector<std::string>{
                  "if (analysis(\"tran\")) m_initial_re = (0.0); else m_initial_re = (((1.00000000000000000e+00)*(a)))",
                  "if (analysis(\"tran\")) m_initial_im = (0.0); else m_initial_im = "
                  "(((1.00000000000000000e+00)*(0.0)))",
                  "V(m_in_0_re) <+ idt((((-1.00000000000000000e+00)*(V(m_in_0_re)))) + (a), m_initial_re)",
                  "V(m_in_0_im) <+ idt((((-1.00000000000000000e+00)*(V(m_in_0_im)))), m_initial_im)"}));
    // No channel ends at "in", so its output is zero. The other output is 2 times the state plus
    // the constant term 0.5 times the input; settled, that gives 2.5*a.
    EXPECT_EQ(outputs, (std::vector<VerilogASignal>{
                           {"0.0", ""},
                           {"((((2.00000000000000000e+00)*(V(m_in_0_re)))) + (((5.00000000000000000e-01)*(a))))", ""}}));
}

TEST(VerilogAPoleResidue, CarrierDelayAndConjugatePairs) {
    PoleResidueMatrix matrix;
    matrix.frequency_scaling = 2 * M_PI;
    // The poles and the residues below are conjugate pairs. Their imaginary parts cancel in the
    // sum, which an electrical output needs because it has no imaginary signal.
    matrix.poles = {{-1, 2}, {-1, -2}};
    matrix.residues[{"in", "out"}] = {{1, 1}, {1, -1}, 0.0};
    // This channel has only its constant term, so no pole contributes to the output "in".
    matrix.residues[{"in", "in"}] = {0.0, 0.0, 0.5};
    matrix.delays[{"in", "out"}] = 1e-12;
    VerilogABuilder builder;
    ErrorHandler error;
    std::vector<VerilogASignal> outputs;
    // The flags say which keys are optical: "in" is, "out" is not. The last text, "df", names the
    // carrier offset and selects the form with a shifted pole.
    ASSERT_TRUE(builder.pole_residue({{"a", ""}, {"c", ""}}, {"in", "out"}, matrix, {true, false}, "m",
                                     std::string("df"), outputs, error))
        << error.message;
    // The offset shifts the imaginary part of the pole: 2 becomes 2 + 2*pi*df. The real part is
    // not touched, so the decay of the state does not depend on the carrier.
    EXPECT_EQ(builder.statements[2],
              "V(m_in_0_re) <+ idt((-1.00000000000000000e+00)*(V(m_in_0_re)) - ((2.00000000000000000e+00) + "
              "(6.28318530717958623e+00)*(df))*(V(m_in_0_im)) + (a), m_initial_re)");
    // The settled value is again -a divided by the pole, written as a division by a complex
    // number. The denominator is the squared size of the shifted pole, (-1)^2 + (2 + 2*pi*df)^2,
    // which cannot be zero because the real part is not zero.
    EXPECT_EQ(builder.statements[0],
              "if (analysis(\"tran\")) m_initial_re = (0.0); else m_initial_re = ((-(-1.00000000000000000e+00)*(a) - "
              "((2.00000000000000000e+00) + (6.28318530717958623e+00)*(df))*(0.0))/((-1.00000000000000000e+00)*"
              "(-1.00000000000000000e+00) + ((2.00000000000000000e+00) + (6.28318530717958623e+00)*(df))*"
              "((2.00000000000000000e+00) + (6.28318530717958623e+00)*(df))))");
    // Two poles of one input: two pairs of state nodes, then the delay of the electrical output.
    EXPECT_EQ(builder.declarations[4], "electrical m_in_1_re");
    // An optical output is complex, so its imaginary text is "0.0" and not empty, although only a
    // real term contributes.
    EXPECT_EQ(outputs[0], (VerilogASignal{"((((5.00000000000000000e-01)*(a))))", "0.0"}));
    // Only the channel from "in" to "out" has a delay. Its sum is computed first and then delayed,
    // so the output refers to the delayed variable.
    EXPECT_EQ(outputs[1].real, "(m_in_out_delay_re_initialized)");
    EXPECT_EQ(outputs[1].imag, "");
}

// One refused call: the matrix, the keys, the optical flag of each key and the first input signal,
// with the expected message. The second input is the same for all cases.
struct PoleResidueFailure {
    const char* name;
    PoleResidueMatrix matrix;
    std::vector<std::string> keys;
    std::vector<bool> kinds;
    VerilogASignal first_input;
    const char* message;
};

TEST(VerilogAPoleResidue, ChecksInOrder) {
    // Changes a copy of a valid matrix in one respect, so that the expected message can come from
    // that change alone.
    auto with = [](auto change) {
        PoleResidueMatrix matrix = one_pole({2.0, 0.5});
        change(matrix);
        return matrix;
    };
    const std::vector<std::string> keys = {"in", "out"};
    // A pole on the imaginary axis is refused as well as a growing one, because its state would
    // not decay. Unmatched delays and missing channels are listed in sorted order: the element
    // from 'y' to 'x' is reported as ['x', 'y']. An electrical output accepts neither an input
    // with an imaginary text nor a complex pole without its conjugate.
    const PoleResidueFailure cases[] = {
        {"sizes", one_pole({1.0, 0.0}), {"in", "out", "x"}, {true, true}, {"a", ""},
         "Pole-residue signal metadata does not match its keys."},
        {"repeated key", one_pole({1.0, 0.0}), {"a", "a"}, {true, true}, {"a", ""}, "Pole-residue keys must be unique."},
        {"scaling", with([](PoleResidueMatrix& m) { m.frequency_scaling = NaN; }), keys, {true, true}, {"a", ""},
         "Pole-residue frequency_scaling must be finite and positive."},
        {"unstable", one_pole({1.0, 0.0}, {0, 1}), keys, {true, true}, {"a", ""},
         "Pole-residue poles must be finite and strictly stable."},
        {"overflow", with([](PoleResidueMatrix& m) {
             // The pole itself is finite and stable, but with a scaling of 1 it is multiplied by
             // 2*pi, and -6.28e308 is beyond the range of a double. The check has to look at the
             // scaled value.
             m.frequency_scaling = 1.0;
             m.poles = {-1e308};
         }),
         keys, {true, true}, {"a", ""},
         "Pole-residue poles must be finite and strictly stable."},
        {"count", one_pole({1.0}), keys, {true, true}, {"a", ""},
         "Pole-residue element ('in', 'out') has the wrong number of residues."},
        {"non-finite", one_pole({NaN, 1.0}), keys, {true, true}, {"a", ""},
         "Pole-residue element ('in', 'out') contains non-finite values."},
        {"unmatched delays", with([](PoleResidueMatrix& m) { m.delays = {{{"a", "b"}, 1.0}, {{"c", "d"}, 1.0}}; }),
         keys, {true, true}, {"a", ""}, "Pole-residue delays have no matching elements: [('a', 'b'), ('c', 'd')]."},
        {"delay", with([](PoleResidueMatrix& m) { m.delays = {{{"in", "out"}, -1.0}}; }), keys, {true, true},
         {"a", ""}, "Pole-residue delay for ('in', 'out') must be finite and non-negative."},
        {"missing keys", with([](PoleResidueMatrix& m) { m.residues[{"y", "x"}] = {0.0, 1.0}; }), keys, {true, true},
         {"a", ""}, "Pole-residue channels are not present in time-stepper keys: ['x', 'y']."},
        {"complex input", one_pole({1.0, 0.0}), keys, {true, false}, {"a", "b"},
         "Electrical output 'out' cannot depend on complex input 'in'."},
        {"complex response", one_pole({1.0, 0.0}, {-1, 1}), keys, {true, false}, {"a", ""},
         "Pole-residue element ('in', 'out') does not have a real impulse response required by an electrical "
         "output."},
    };
    for (const PoleResidueFailure& c : cases) {
        VerilogABuilder builder;
        ErrorHandler error;
        // The entry shows that a failed call leaves the caller's vector as it was.
        std::vector<VerilogASignal> outputs{{"kept", ""}};
        EXPECT_FALSE(builder.pole_residue({c.first_input, {"b", ""}}, c.keys, c.matrix, c.kinds, "m", std::nullopt,
                                          outputs, error))
            << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        EXPECT_EQ(outputs.size(), 1u) << c.name;
    }
}

// ---- port conventions and modules ----

VerilogAPort optical(std::string key, std::string name, int64_t mode) {
    // The cast accepts numbers that are not named modes, which the failure cases use for mode 2.
    // The last field says whether an impedance is given, so the 0.0 before it is not read as one.
    return {key, name, VerilogAMode(mode), true, 0.0, false};
}
VerilogAPort electrical(std::string key, std::string name, double impedance) {
    return {key, name, VerilogAMode::Te, false, impedance, true};
}

// The emitter that passes every input through and records a fitted range.
VerilogAEmitCallback identity(std::vector<std::pair<double, double>> ranges = {}, bool decline_carrier = false) {
    // The settings are captured by value because the callback is used after this function has
    // returned.
    return [ranges, decline_carrier](const std::shared_ptr<VerilogABuilder>& builder,
                                     const std::vector<VerilogASignal>& inputs, const std::string* carrier,
                                     std::vector<VerilogASignal>& outputs, ErrorHandler&) {
        // The carrier text is passed only when the module is built for several carriers. Declining
        // it asks the generator to try again without it, and is not an error.
        if (carrier && decline_carrier) return VerilogAEmit::UnsupportedCarrier;
        // Several ranges are narrowed to the part they share, so one module can report a single
        // range for which each fit holds.
        for (const auto& [lo, hi] : ranges) builder->fit_frequency_range(lo, hi);
        outputs = inputs;
        return VerilogAEmit::Emitted;
    };
}

VerilogAOptions gf_options() {
    VerilogAOptions options;
    options.backend = VerilogABackend::Spectre;
    options.port_convention = VerilogAPortConvention::PackedOptical;
    options.stem = "m";
    options.suffix = ".va";
    ErrorHandler error;
    // Validation comes before use because it also completes the options: only the stem is set
    // here, and the modules in the tests are named "m" after it.
    EXPECT_TRUE(validate_verilog_a_options(options, error));
    return options;
}

// The start of a packed module, up to the name of the time stepper. It ends with "S", so the tests
// that compare a whole module have to pass that name.
const std::string HEADER = "`include \"disciplines.vams\"\n`include \"constants.vams\"\n\n"
                           "`ifndef EFIELD\n`define EFIELD\nnature Efield\n    units = \"V/m\";\n    access = E;\n"
                           "    sigtype = \"optical\";\n`ifdef EFIELD_ABSTOL\n    abstol = `EFIELD_ABSTOL;\n`else\n"
                           "    abstol = 1e-6;\n`endif\nendnature\n\ndiscipline optical\n    potential Efield;\n"
                           "enddiscipline\n`endif\n\n"
                           "// Generated by Lumora from a configured TimeStepper.\n// Backend: spectre\n"
                           "// Port convention: gf_45spclo_npe\n// Time stepper: S\n";

TEST(VerilogAModule, PackedSingleCarrierWithElectricalPort) {
    ErrorHandler error;
    // The emitter would accept a carrier, but with an electrical port beside the optical one the
    // module is written for a single carrier.
    const std::string text = generate_verilog_a_module(
        gf_options(), {optical("P1@0", "P1", 0), electrical("T1@0", "T1", 50.0)}, 1.931e14, "S", identity(), error);
    ASSERT_TRUE(error.ok()) << error.message;
    // P1 has eight entries: incoming TE and TM, then outgoing TE and TM, each as real and
    // imaginary part. Only TE is given, so the outgoing TM entries 6 and 7 are driven to zero.
    // Imaginary parts change sign on the way in and again on the way out, hence the double minus.
    // For 50 ohm the wave factors are sqrt(50) = 7.07 and 2*sqrt(50) = 14.14.
    EXPECT_EQ(text,
              HEADER +
                  "// Keys: P1@0, T1@0\n// Terminals: P1, T1_0, gnd\n"
                  "// Carrier frequency: 1.93100000000000000e+14 Hz\n// Optical z0: 5.00000000000000000e+01 ohm\n"
                  "// Electrical T1@0 z0: 5.00000000000000000e+01 ohm\n"
                  "// Field impedance: 1.00000000000000000e+00 ohm\n"
                  "module m(P1, T1_0, gnd);\n"
                  "    inout [0:7] P1;\n    optical [0:7] P1;\n    inout T1_0, gnd;\n    electrical T1_0, gnd;\n\n"
                  "    analog begin\n"
                  "        E(P1[4]) <+ (1.00000000000000000e+00)*(E(P1[0])/(1.00000000000000000e+00));\n"
                  "        E(P1[5]) <+ (1.00000000000000000e+00)*(-(-(E(P1[1])/(1.00000000000000000e+00))));\n"
                  "        I(T1_0, gnd) <+ (V(T1_0, gnd) - 2.0*(7.07106781186547551e+00)*((V(T1_0, gnd) + "
                  "(5.00000000000000000e+01)*I(T1_0, gnd))/(1.41421356237309510e+01)))/(5.00000000000000000e+01);\n"
                  "        E(P1[6]) <+ 0.0;\n        E(P1[7]) <+ 0.0;\n"
                  "    end\nendmodule\n");
}

TEST(VerilogAModule, PackedMultiCarrierWithFittedRanges) {
    ErrorHandler error;
    // Both keys belong to the physical port "channels" and become one vector. That name is needed
    // for the parameter with the number of carriers, so the terminal is called channels_2.
    const std::string text = generate_verilog_a_module(
        gf_options(), {optical("a", "channels", 0), optical("b", "channels", 1)}, 2e14, "S",
        identity({{1e14, 2e14}, {1.5e14, 3e14}}), error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The fitted range is the overlap of 1e14 to 2e14 and 1.5e14 to 3e14. The default wavelength
    // is 299792458/2e14 = 1.499e-6 m. With two carriers, arr_size is 4 and the vector has 16
    // entries: the incoming real part of mode 1 on carrier 1 is entry 2*(1 + 2*1) = 6, and the
    // outgoing one is 2*(3 + 4) = 14. There is no electrical port and so no gnd terminal.
    EXPECT_EQ(text,
              HEADER +
                  "// Keys: a, b\n// Terminals: channels_2\n// Carrier frequency: 2.00000000000000000e+14 Hz\n"
                  "// Optical z0: 5.00000000000000000e+01 ohm\n// Field impedance: 1.00000000000000000e+00 ohm\n"
                  "// GF transient carrier channels: Spectre $cds_get_ch_freq_size()\n"
                  "// GF transient frequencies: Spectre $cds_get_ch_freq()\n"
                  "// GF packed entries per physical optical port: 8*channels\n"
                  "// GF channel order: carrier-major incident TE/TM real/imag, then carrier-major outgoing TE/TM "
                  "real/imag\n"
                  "// GF indices: q=2*carrier+mode; a_re=2*q, a_im=2*q+1, b_re=2*(q+2*N), b_im=2*(q+2*N)+1\n"
                  "// GF fitted frequency range: 1.50000000000000000e+14 to 2.00000000000000000e+14 Hz\n"
                  "module m(channels_2);\n"
                  "    parameter integer channels=$cds_get_ch_freq_size() from [1:128];\n"
                  "    localparam integer modes=2;\n    localparam integer arr_size=channels*modes;\n"
                  "    parameter real ch_freq[0:channels-1]=$cds_get_ch_freq();\n"
                  "    inout [0:4*channels*modes-1] channels_2;\n    optical [0:4*channels*modes-1] channels_2;\n"
                  "    genvar channel;\n    parameter real wavelength=1.49896228999999997e-06 from (0:inf);\n"
                  "    real carrier_frequency[0:channels-1];\n    real carrier_frequency_offset[0:channels-1];\n"
                  "    localparam real fitted_frequency_min=1.50000000000000000e+14;\n"
                  "    localparam real fitted_frequency_max=2.00000000000000000e+14;\n    integer check_channel;\n\n"
                  "    analog initial begin\n"
                  "        if (analysis(\"tran\")) for (check_channel=0; check_channel<channels; "
                  "check_channel=check_channel+1) if (ch_freq[check_channel] < fitted_frequency_min || "
                  "ch_freq[check_channel] > fitted_frequency_max) $strobe(\"ERROR: Lumora %m channel %0d frequency "
                  "%e Hz is outside fitted range [%e, %e] Hz.\", check_channel, ch_freq[check_channel], "
                  "fitted_frequency_min, fitted_frequency_max);\n"
                  "        if (!analysis(\"tran\") && ((299792458.0/wavelength) < fitted_frequency_min || "
                  "(299792458.0/wavelength) > fitted_frequency_max)) $strobe(\"ERROR: Lumora %m frequency %e Hz is "
                  "outside fitted range [%e, %e] Hz.\", 299792458.0/wavelength, fitted_frequency_min, "
                  "fitted_frequency_max);\n"
                  "    end\n\n"
                  "    analog for (channel=0; channel<channels; channel=channel+1) begin\n"
                  "        if (analysis(\"tran\")) carrier_frequency[channel] = (ch_freq[channel]); else "
                  "carrier_frequency[channel] = (299792458.0/wavelength);\n"
                  "        carrier_frequency_offset[channel] = carrier_frequency[channel] - "
                  "(2.00000000000000000e+14);\n"
                  "        E(channels_2[2*(0 + modes*channel + arr_size)]) <+ (1.00000000000000000e+00)*"
                  "(E(channels_2[2*(0 + modes*channel)])/(1.00000000000000000e+00));\n"
                  "        E(channels_2[2*(0 + modes*channel + arr_size) + 1]) <+ (1.00000000000000000e+00)*"
                  "(-(-(E(channels_2[2*(0 + modes*channel) + 1])/(1.00000000000000000e+00))));\n"
                  "        E(channels_2[2*(1 + modes*channel + arr_size)]) <+ (1.00000000000000000e+00)*"
                  "(E(channels_2[2*(1 + modes*channel)])/(1.00000000000000000e+00));\n"
                  "        E(channels_2[2*(1 + modes*channel + arr_size) + 1]) <+ (1.00000000000000000e+00)*"
                  "(-(-(E(channels_2[2*(1 + modes*channel) + 1])/(1.00000000000000000e+00))));\n"
                  "    end\nendmodule\n");
}

// One refused module: its ports and carrier frequency, with the expected message.
struct ModuleFailure {
    const char* name;
    std::vector<VerilogAPort> ports;
    double carrier;
    const char* message;
};

TEST(VerilogAModule, PortFailures) {
    // Modes have to start at 0 without a gap, so TM alone is refused like 0 and 2. Port names that
    // meet after sanitizing are an error and get no suffix, because a renamed terminal would no
    // longer tell which port it is. An electrical T1 becomes the terminal T1_0, which is how it
    // can meet an optical port of that name. Without an impedance the value is NaN and fails when
    // it is written.
    const ModuleFailure cases[] = {
        {"modes", {optical("a", "P1", 0), optical("b", "P1", 2)}, 2e14,
         "GF optical port 'P1' must contain consecutive modes starting at 0, with at most TE and TM."},
        {"tm only", {optical("a", "P1", 1)}, 0.0,
         "GF optical port 'P1' must contain consecutive modes starting at 0, with at most TE and TM."},
        {"physical names", {optical("a", "a.b", 0), optical("b", "a_b", 0)}, 2e14,
         "Physical port names collide after Verilog-A sanitization."},
        {"electrical names", {optical("a", "T1_0", 0), electrical("T1", "T1", 50)}, 2e14,
         "Port names collide after Verilog-A sanitization."},
        {"no impedance", {VerilogAPort{"T1", "T1", VerilogAMode::Te, false, 0.0, false}}, 2e14,
         "Cannot emit non-finite numeric value nan."},
        {"carrier", {optical("a", "P1", 0)}, NaN, "Cannot emit non-finite numeric value nan."},
    };
    for (const ModuleFailure& c : cases) {
        ErrorHandler error;
        // A failure returns an empty text and no partial module.
        EXPECT_EQ(generate_verilog_a_module(gf_options(), c.ports, c.carrier, "S", identity(), error), "") << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
    }
    // Travelling-wave names that meet after sanitizing.
    VerilogAOptions options;
    // These options are not validated, so the module name is set directly and is not derived from
    // a stem.
    options.module_name = "m";
    ErrorHandler error;
    EXPECT_EQ(generate_verilog_a_module(options, {electrical("A-B", "A-B", 50), electrical("A_B", "A_B", 50)}, 0, "S",
                                        identity(), error),
              "");
    EXPECT_EQ(error.message, "Time-stepper keys collide after Verilog-A sanitization.");
}

TEST(VerilogAModule, DeclinedCarrierFormFallsBackToOneCarrier) {
    int calls = 0;
    auto declined = identity({}, true);
    // Captures by reference, which is enough because the generator calls it only while this test
    // is running. It counts the attempts and leaves the answer to the declining emitter.
    VerilogAEmitCallback counting = [&](const std::shared_ptr<VerilogABuilder>& builder,
                                        const std::vector<VerilogASignal>& inputs, const std::string* carrier,
                                        std::vector<VerilogASignal>& outputs, ErrorHandler& error) {
        calls++;
        return declined(builder, inputs, carrier, outputs, error);
    };
    ErrorHandler error;
    const std::string text =
        generate_verilog_a_module(gf_options(), {optical("a", "P1", 0)}, 2e14, "S\xc3\xa9", counting, error);
    // The first call offers a carrier and is declined, the second one comes without it.
    EXPECT_EQ(calls, 2);
    // The name of the time stepper is reduced to printable ASCII before it goes into the comment,
    // so the accented letter turns into one blank.
    EXPECT_NE(text.find("// Time stepper: S \n"), std::string::npos);
    // The vector has the fixed size of the single-carrier form, and the header lines about several
    // carriers are missing, as the next check shows.
    EXPECT_NE(text.find("module m(P1);\n    inout [0:7] P1;\n"), std::string::npos);
    EXPECT_EQ(text.find("GF transient"), std::string::npos);
}

TEST(VerilogAModule, TravellingWavePortsUseTheirOwnImpedance) {
    VerilogAOptions options;
    options.stem = "m";
    options.suffix = ".va";
    ErrorHandler error;
    ASSERT_TRUE(validate_verilog_a_options(options, error));
    // The carrier frequency is 0, which this port convention accepts. Terminal names come from the
    // keys: "P1@0#1" gives P1_0_1 with a real and an imaginary terminal.
    const std::string text =
        generate_verilog_a_module(options, {electrical("T1", "T1", 25.0), optical("P1@0#1", "P1", 0)}, 0.0, "S",
                                  identity(), error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_NE(text.find("// Electrical T1 z0: 2.50000000000000000e+01 ohm\nmodule m(T1_0, P1_0_1_re, P1_0_1_im, gnd);"),
              std::string::npos);
    // The impedance of the port is 25 ohm, so the factors are sqrt(25) = 5 and 2*sqrt(25) = 10. A
    // default of 50 ohm would show up here as 7.07 and 14.14.
    EXPECT_NE(text.find("        I(T1_0, gnd) <+ (V(T1_0, gnd) - 2.0*(5.00000000000000000e+00)*((V(T1_0, gnd) + "
                        "(2.50000000000000000e+01)*I(T1_0, gnd))/(1.00000000000000000e+01)))/"
                        "(2.50000000000000000e+01);\n"),
              std::string::npos);
    // This form has no fitted range to check at the start and does not declare the optical
    // discipline, because its optical signals use other terminals than the packed vectors.
    EXPECT_EQ(text.find("analog initial"), std::string::npos);
    EXPECT_EQ(text.find("EFIELD"), std::string::npos);
    // Without ports the module still closes its port list with gnd.
    const std::string empty = generate_verilog_a_module(options, {}, 0.0, "S", identity(), error);
    EXPECT_NE(empty.find("module m(gnd);\n    inout gnd;\n    electrical gnd;\n\n    analog begin\n    end\n"),
              std::string::npos);
}

// A port given by key, physical name and mode, with the identifier expected for its terminal.
struct PortIdentifierCase {
    const char* key;
    const char* name;
    int64_t mode;
    const char* identifier;
};

TEST(VerilogAModule, PortIdentifiers) {
    // The identifier is made from the name and the mode of the port, not from the number in the
    // key: "P1@3" with mode 0 gives P1_0. Only a numeric part after '#' is taken from the key and
    // appended. A part that is not a number, like "#x", is dropped, and a mode text too long for
    // an integer does no harm because it is not used.
    const PortIdentifierCase cases[] = {{"P1@0", "P1", 0, "P1_0"},     {"P1@0#2", "P1", 0, "P1_0_2"},
                                        {"T1", "T1", 0, "T1_0"},       {"P1@3", "P1", 0, "P1_0"},
                                        {"P1@0#x", "P1", 0, "P1_0"},   {"P1@99999999999999999999", "P1", 0, "P1_0"},
                                        {"Q@1", "Q", 1, "Q_1"}};
    for (const PortIdentifierCase& c : cases)
        EXPECT_EQ(port_identifier({c.key, c.name, VerilogAMode(c.mode), true, 0, false}), c.identifier) << c.key;
}

}  // namespace
