/*
 * Builds path interpolators, the profiles that give a value and its derivative for a parameter u,
 * and checks how they evaluate, change, compare, print and survive storage. Results go to output
 * arguments and failures to an ErrorHandler, so the tests preset the outputs to see whether a call
 * touched them. Small helpers evaluate one point, pass a profile through the binary stream and
 * supply a mixed set of kinds. That set is cloned, streamed and written to JSON in one loop, and
 * the results are compared with the source by operator== and by evaluated numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "geometry/path_interpolator.h"
#include "lmx_test_util.h"

using namespace lumo;
using nlohmann::json;

namespace {

// Parameter u, then value and derivative entries.
Expression profile_expression(const std::string& value, const std::string& derivative) {
    Expression e({"u"});
    e.add_expression("value", value);
    e.add_expression("derivative", derivative);
    return e;
}

// Evaluates at one point with a fresh handler, so an error left by an earlier call cannot affect
// this one. The outputs start at -1, which makes an evaluation that writes nothing show up in the
// compared pair. The check on the handler is not fatal, so the pair is returned even after an
// error.
std::pair<double, double> at(const PathInterpolator& p, double u) {
    ErrorHandler error;
    double value = -1, derivative = -1;
    p.evaluate(u, value, derivative, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return {value, derivative};
}

// Writes to a string and reads it back. Errors while writing are dropped, and the caller's handler
// receives those of reading, with a null result if the record cannot be read. The string and the
// reader end with this call, so the returned profile must not depend on them.
std::shared_ptr<PathInterpolator> stream_round_trip(const PathInterpolator& p, ErrorHandler& error) {
    std::string bytes;
    ErrorHandler ignored;
    LmxStream writer(nullptr, LmxStream::Write, ignored);
    PathInterpolator::write_lmx(writer, bytes, p);
    lumo::testing::RawReader reader(bytes);
    return PathInterpolator::read_lmx(reader.stream(), error);
}

std::vector<std::shared_ptr<PathInterpolator>> one_of_each() {
    auto parametric = std::make_shared<ParametricPathInterpolator>(profile_expression("2 * u", "2"), 1.5, 250);
    // The last entry nests slices: the inner one runs over 0 to 5, and its second half over 2.5 to
    // 5. It makes clone and both readers recurse more than one level.
    return {
        std::make_shared<ConstantPathInterpolator>(50000.7),
        std::make_shared<LinearPathInterpolator>(0.25, 10),
        std::make_shared<SmoothPathInterpolator>(-3, 8.5),
        parametric,
        std::make_shared<SlicePathInterpolator>(*parametric, 0.5, 1),
        std::make_shared<SlicePathInterpolator>(SlicePathInterpolator(LinearPathInterpolator(0, 10), 0, 0.5), 0.5, 1),
    };
}

TEST(PathInterpolator, EvaluatesEachKind) {
    EXPECT_EQ(at(ConstantPathInterpolator(7), 0.3), std::make_pair(7.0, 0.0));
    EXPECT_EQ(at(LinearPathInterpolator(2, 6), 0.25), std::make_pair(3.0, 4.0));
    const SmoothPathInterpolator smooth(0, 10);
    // The numbers fit the cubic 10 * (3u^2 - 2u^3): at 0.5 the value is 10 * (0.75 - 0.25) = 5 and
    // the slope 10 * 6 * 0.5 * 0.5 = 15. The slope is zero at both ends, unlike that of the linear
    // profile.
    EXPECT_EQ(at(smooth, 0.5), std::make_pair(5.0, 15.0));
    EXPECT_EQ(at(smooth, 0).second, 0.0);
    EXPECT_EQ(at(smooth, 1), std::make_pair(10.0, 0.0));

    // Values in user units: 0.5 and 3 become 101000 and 600000 with scaling 2 and offset 1000.
    const ParametricPathInterpolator parametric(profile_expression("u", "6 * u"), 2, 1000);
    EXPECT_TRUE(parametric.valid());
    // The value is 0.5 * 2 * 100000 + 1000. The derivative, 3 * 2 * 100000, takes the scaling but
    // not the offset, since a constant shift has no slope.
    const auto [v, d] = at(parametric, 0.5);
    EXPECT_DOUBLE_EQ(v, 101000);
    EXPECT_DOUBLE_EQ(d, 600000);

    const SlicePathInterpolator slice(LinearPathInterpolator(0, 10), 0.5, 1);
    // The slice maps its own 0 to 1 onto 0.5 to 1 of the base, so the base slope of 10 is
    // multiplied by the width of the limits, 0.5, and becomes 5.
    EXPECT_EQ(at(slice, 0), std::make_pair(5.0, 5.0));
    EXPECT_EQ(at(slice, 1), std::make_pair(10.0, 5.0));
    double c = 0;
    EXPECT_TRUE(SlicePathInterpolator(ConstantPathInterpolator(4), 0.2, 0.4).constant_value(c));
    EXPECT_EQ(c, 4);
}

TEST(PathInterpolator, InvalidParametricReportsAndKeepsOutputs) {
    Expression short_expression({"u"});
    short_expression.add_expression("value", "u");
    // Construction accepts an expression with one entry and has no handler to report to. The
    // problem shows in valid() and as an error from evaluate().
    const ParametricPathInterpolator invalid(short_expression, 1, 0);
    EXPECT_FALSE(invalid.valid());
    ErrorHandler error;
    double value = 3, derivative = 4;
    invalid.evaluate(0.5, value, derivative, error);
    EXPECT_EQ(error.message, "Invalid parametric interpolator expression.");
    EXPECT_EQ(value, 3);
    EXPECT_EQ(derivative, 4);

    // A slice passes the error on and leaves its outputs too.
    ErrorHandler slice_error;
    SlicePathInterpolator(invalid, 0, 1).evaluate(0.5, value, derivative, slice_error);
    EXPECT_EQ(slice_error.message, "Invalid parametric interpolator expression.");
    EXPECT_EQ(derivative, 4);
}

TEST(PathInterpolator, OffsetClampsWidthsAtZero) {
    struct Case {
        double value, delta;
        bool clamp;
        double expected;
    };
    // The expected values fit a clamp that stops a value at zero when the offset would carry it to
    // the other sign, from either side: 2 - 3 gives 0, and so does -2 + 3, although that sum is 1.
    // A start at exactly 0 is free to move, so 0 + 5 gives 5.
    for (const Case& c : {Case{2, -3, true, 0}, Case{2, -2, true, 0}, Case{2, -3, false, -1}, Case{0, 5, true, 5},
                          Case{-2, 3, true, 0}}) {
        ConstantPathInterpolator p(c.value);
        p.offset(c.delta, c.clamp);
        EXPECT_EQ(p.value, c.expected) << c.value << " + " << c.delta;
    }
    // Each end on its own: -1 + 1 is 0 by the sum, 2 - 3 is clamped.
    LinearPathInterpolator linear(2, -1);
    linear.offset(1, true);
    EXPECT_EQ(linear.from_value, 3);
    EXPECT_EQ(linear.to_value, 0);
    LinearPathInterpolator other(2, -1);
    // The second end is already negative and moves further from zero, so it does not cross and
    // stays at -1 - 3 = -4 even with the clamp on.
    other.offset(-3, true);
    EXPECT_EQ(other.from_value, 0);
    EXPECT_EQ(other.to_value, -4);

    // Parametric profiles shift and scale their offset value; the clamp does not apply.
    ParametricPathInterpolator parametric(profile_expression("u", "1"), 1, 0);
    parametric.offset(-5, true);
    // Scaling multiplies the stored offset as well: (0 - 5) * 2 = -10. In the reverse order the
    // offset would end at -5, so the two calls cannot be swapped.
    parametric.scale(2);
    EXPECT_EQ(parametric.scaling(), 2);
    EXPECT_EQ(parametric.offset_value(), -10);
}

TEST(PathInterpolator, ConstantValues) {
    double v = 0;
    EXPECT_TRUE(LinearPathInterpolator(5, 5).constant_value(v));
    EXPECT_EQ(v, 5);
    // A profile that is not constant must leave the output alone, so v still holds the 5 from the
    // call before.
    EXPECT_FALSE(SmoothPathInterpolator(4, 6).constant_value(v));
    EXPECT_EQ(v, 5);
    // Ends that differ by a rounding-sized amount count as constant, and the result is their mean,
    // here half of 5e-17.
    EXPECT_TRUE(LinearPathInterpolator(0, 5e-17).constant_value(v));
    EXPECT_EQ(v, 2.5e-17);
    v = 9;
    EXPECT_FALSE(ParametricPathInterpolator(profile_expression("u", "1"), 1, 0).constant_value(v));
    EXPECT_EQ(v, 9);
}

TEST(PathInterpolator, Equality) {
    // Equality has the same tolerance for tiny differences, but the kind must match: a linear and
    // a smooth profile with the same ends are unequal.
    EXPECT_TRUE(LinearPathInterpolator(0, 0) == LinearPathInterpolator(0, 5e-17));
    EXPECT_FALSE(LinearPathInterpolator(0, 1) == SmoothPathInterpolator(0, 1));
    EXPECT_FALSE(ConstantPathInterpolator(1) == ConstantPathInterpolator(1.5));
    const ParametricPathInterpolator a(profile_expression("u", "1"), 1, 0);
    EXPECT_TRUE(a == ParametricPathInterpolator(profile_expression("u", "1"), 1, 0));
    EXPECT_FALSE(a == ParametricPathInterpolator(profile_expression("u", "1"), 2, 0));
    EXPECT_FALSE(a == ParametricPathInterpolator(profile_expression("2 * u", "2"), 1, 0));
    const SlicePathInterpolator slice(a, 0, 0.5);
    EXPECT_TRUE(slice == SlicePathInterpolator(a, 0, 0.5));
    EXPECT_FALSE(slice == SlicePathInterpolator(a, 0.5, 1));
    EXPECT_FALSE(slice == SlicePathInterpolator(ConstantPathInterpolator(1), 0, 0.5));
}

TEST(PathInterpolator, TextForms) {
    EXPECT_EQ(ConstantPathInterpolator(50000).print(), "ConstantPathInterpolator(50000, min_evals=1)");
    EXPECT_EQ(LinearPathInterpolator(0, 1.5e6).print(), "LinearPathInterpolator(0, 1.5e+06, min_evals=2)");
    EXPECT_EQ(SmoothPathInterpolator(1, 2).print(), "SmoothPathInterpolator(1, 2, min_evals=5)");
    const ParametricPathInterpolator parametric(profile_expression("u", "1"), 1, 0);
    EXPECT_EQ(parametric.print(), "ParametricPathInterpolator(value = u\nderivative = 1, 1, 0, min_evals=5)");
    // The slice prints its base in full, then its limits, and reports min_evals=1 like the
    // constant it wraps.
    EXPECT_EQ(SlicePathInterpolator(ConstantPathInterpolator(3), 0, 0.5).print(),
              "SlicePathInterpolator(ConstantPathInterpolator(3, min_evals=1), 0, 0.5, min_evals=1)");
}

// Clones and both records keep every value exactly, a constant's fraction included.
TEST(PathInterpolator, ClonesAndRecordsKeepValues) {
    for (const auto& p : one_of_each()) {
        SCOPED_TRACE(p->print());
        const auto clone = p->clone();
        EXPECT_TRUE(*clone == *p);
        EXPECT_EQ(clone->print(), p->print());
        // Evaluated pairs are compared exactly because operator== accepts tiny differences and
        // could hide a lost digit.
        EXPECT_EQ(at(*clone, 0.3), at(*p, 0.3));

        ErrorHandler error;
        const auto streamed = stream_round_trip(*p, error);
        ASSERT_TRUE(streamed) << error.message;
        EXPECT_TRUE(*streamed == *p);
        EXPECT_EQ(at(*streamed, 0.7), at(*p, 0.7));

        // Dumping to text and parsing again tests the numbers as they would be read from a file,
        // not just the object in memory.
        const json record = json::parse(PathInterpolator::to_json(*p).dump());
        const auto parsed = PathInterpolator::from_json(record, error);
        ASSERT_TRUE(parsed) << error.message;
        EXPECT_TRUE(*parsed == *p);
        EXPECT_EQ(at(*parsed, 0.7), at(*p, 0.7));
    }
    // The cast reaches the stored field through the base type that clone() returns. The temporary
    // clone lives until the end of the full expression, so the reference stays valid for the
    // comparison.
    EXPECT_EQ(static_cast<ConstantPathInterpolator&>(*ConstantPathInterpolator(50000.7).clone()).value, 50000.7);
}

TEST(PathInterpolator, StreamRecordBytes) {
    std::string bytes;
    ErrorHandler ignored;
    LmxStream writer(nullptr, LmxStream::Write, ignored);
    PathInterpolator::write_lmx(writer, bytes, LinearPathInterpolator(1, 2));
    // A linear record is a kind byte of 1 followed by the two end values in order. Changing this
    // layout would make stored records unreadable.
    std::string expected(1, '\x01');
    write_double(expected, 1);
    write_double(expected, 2);
    EXPECT_EQ(bytes, expected);
}

TEST(PathInterpolator, ReaderErrors) {
    ErrorHandler error;
    lumo::testing::RawReader unknown(std::string(1, '\x07'));
    EXPECT_FALSE(PathInterpolator::read_lmx(unknown.stream(), error));
    EXPECT_EQ(error.message, "Unexpected PathInterpolator type: invalid or corrupted file.");

    ErrorHandler truncated_error;
    // The explicit length of 3 is needed because the literal holds zero bytes, which would
    // otherwise end the string after the kind byte. What remains is too short for the two end
    // values.
    lumo::testing::RawReader truncated(std::string("\x01\x00\x00", 3));
    EXPECT_FALSE(PathInterpolator::read_lmx(truncated.stream(), truncated_error));
    EXPECT_EQ(truncated_error.message, "Unable to read PathInterpolator record: truncated or corrupt stream.");

    // A slice whose base fails stops there.
    ErrorHandler slice_error;
    // Kind 4 is a slice, and its base record follows directly. The unknown kind 9 is reported
    // instead of a truncated record, although no limits follow it.
    lumo::testing::RawReader bad_slice(std::string("\x04\x09", 2));
    EXPECT_FALSE(PathInterpolator::read_lmx(bad_slice.stream(), slice_error));
    EXPECT_EQ(slice_error.message, "Unexpected PathInterpolator type: invalid or corrupted file.");

    // A parametric profile with one named expression is stored and read back, and reports when evaluated.
    Expression one({"u"});
    one.add_expression("value", "u");
    ErrorHandler stream_error;
    const auto streamed = stream_round_trip(ParametricPathInterpolator(one, 1, 0), stream_error);
    ASSERT_TRUE(streamed);
    double value = 0, derivative = 0;
    streamed->evaluate(0.5, value, derivative, stream_error);
    EXPECT_EQ(stream_error.message, "Invalid parametric interpolator expression.");

    struct Case {
        json record;
        std::string message;
    };
    // The first case is the same one-expression profile that the stream reader has just returned:
    // the JSON reader refuses it at once. The last shows an error in a nested base ending the read
    // of the whole slice.
    const std::vector<Case> cases = {
        {json::parse(PathInterpolator::to_json(ParametricPathInterpolator(one, 1, 0)).dump()),
         "Parametric interpolators must have a single independent variable and must contain at least 2 expressions "
         "[..., value, gradient]"},
        {{{"variant", "cubic"}}, "Invalid interpolator type: cubic"},
        {{{"variant", "slice"}, {"base", {{"variant", "cubic"}}}, {"limits", {0, 1}}},
         "Invalid interpolator type: cubic"},
    };
    for (const Case& c : cases) {
        ErrorHandler json_error;
        EXPECT_FALSE(PathInterpolator::from_json(c.record, json_error));
        EXPECT_EQ(json_error.message, c.message);
    }
    ErrorHandler type_error;
    // A value of the wrong type or a missing key is not sent to the handler: the JSON library's
    // exception passes through from_json, so callers have to expect both ways of failing.
    EXPECT_THROW(PathInterpolator::from_json(json{{"variant", 3}}, type_error), json::type_error);
    EXPECT_THROW(PathInterpolator::from_json(json{{"variant", "constant"}}, type_error), json::out_of_range);
}

}  // namespace
