// The checks of a new interpolator's data and the shape of a call's result.

#include <gtest/gtest.h>

#include <optional>

#include "circuit/interpolation.h"

using namespace lumo;

namespace {

// A grid read either as one parameter (`flat`) or as `count` announced samples.
struct GridCase {
    // Becomes the test's name suffix through the lambda at the end of the suite, so it must be
    // unique among the rows and hold only letters, digits and underscores.
    const char* name;
    // When set, `count` and `samples` are not read; std::nullopt selects the announced-samples
    // path. An empty vector is still set, so it tests an empty parameter and not missing samples.
    std::optional<std::vector<double>> flat;
    std::size_t count;
    std::vector<std::vector<double>> samples;
    // Expected dimension and layout, or the failure.
    std::size_t dimension;
    // Coordinates one sample after another: {0, 1}, {2, 3}, {4, 5} become 0 to 5.
    std::vector<double> values;
    // Null when the grid must be accepted. Otherwise `dimension` and `values` are placeholders,
    // because the test returns before it reads them.
    const char* error;
};

class InterpolatorGridRead : public testing::TestWithParam<GridCase> {};

// Feeds one row through either entry point, then checks the failure or the finished grid. Both
// paths report through the same handler, so the checks after them are shared.
TEST_P(InterpolatorGridRead, ChecksEverySampleAsItComes) {
    const GridCase& c = GetParam();
    InterpolatorGrid grid;
    ErrorHandler error;
    bool ok = true;
    if (c.flat) {
        ok = grid.set_one_parameter(*c.flat, error);
    } else {
        ok = grid.expect_samples(c.count, error);
        // After the first refusal no further sample is added, so the handler still holds the
        // message of the call that failed.
        for (const auto& sample : c.samples)
            if (ok) ok = grid.add_sample(sample, error);
    }
    if (c.error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.message, c.error);
        EXPECT_EQ(error.kind, ErrorKind::runtime);
        return;
    }
    ASSERT_TRUE(ok) << error.message;
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(grid.dimension(), c.dimension);
    // Six values of dimension 2 make 3 samples. Refused rows carry dimension 0 and have returned
    // above, so this never divides by zero.
    EXPECT_EQ(grid.sample_count(), c.values.size() / c.dimension);
    // take() hands over the values and leaves the grid without samples, which the next check
    // relies on. The dimension and count must therefore be read before it.
    EXPECT_EQ(grid.take(), c.values);
    EXPECT_EQ(grid.sample_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterpolatorGridRead,
    testing::Values(
        GridCase{"one_parameter", std::vector<double>{2, 0, 1}, 0, {}, 1, {2, 0, 1}, nullptr},
        GridCase{"one_parameter_empty", std::vector<double>{}, 0, {}, 0, {}, "Independent variable 'x' cannot be empty."},
        GridCase{"samples", std::nullopt, 3, {{0, 1}, {2, 3}, {4, 5}}, 2, {0, 1, 2, 3, 4, 5}, nullptr},
        GridCase{"no_samples", std::nullopt, 0, {}, 0, {}, "Independent variable 'x' must have at least 1 sample."},
        GridCase{"empty_first_sample", std::nullopt, 2, {{}, {1}}, 0, {},
                 "Independent variable 'x' must have at least 1 dimension."},
        // Only the first sample sets the dimension: a later empty one is a mismatch.
        GridCase{"empty_later_sample", std::nullopt, 2, {{1}, {}}, 0, {},
                 "All samples in 'x' must have the same dimension."},
        GridCase{"longer_later_sample", std::nullopt, 2, {{0, 1}, {1, 2, 3}}, 0, {},
                 "All samples in 'x' must have the same dimension."}),
    [](const testing::TestParamInfo<GridCase>& row) { return std::string(row.param.name); });

// Covers three independent checks in turn: the length of a value against the samples, the number
// of names against the parameters, and the method against the dimension.
TEST(InterpolatorData, ValueLengthsNameCountsAndMethods) {
    const InterpolatorValue three{{1, 2, 3}, true};
    struct ValueCase {
        std::size_t samples;
        bool scalar;
        const char* error;
    };
    // The scalar flag does not change which lengths fit, only the wording: 2 samples against 3
    // values is a mismatch of 'x' and 'y' when scalar, while 4 against 3 blames each 'y' sequence
    // otherwise.
    for (const ValueCase& c : {ValueCase{3, true, nullptr}, ValueCase{3, false, nullptr},
                               ValueCase{2, true, "'x' and 'y' must have the same length."},
                               ValueCase{4, false, "Each 'y' value sequence must have the same size as 'x'."}}) {
        ErrorHandler error;
        EXPECT_EQ(check_interpolator_value(three, c.samples, c.scalar, error), c.error == nullptr);
        EXPECT_EQ(error.message, c.error ? c.error : "");
        // Holds for accepted and refused rows alike: a length mismatch keeps the runtime kind that
        // a handler has when nothing went wrong.
        EXPECT_EQ(error.kind, ErrorKind::runtime);
    }

    struct NameCase {
        std::size_t count;
        std::size_t dimension;
        const char* error;
    };
    // No names at all is accepted whatever the dimension, as 0 names for 3 parameters shows. Once
    // there are names, their count must equal the dimension exactly.
    for (const NameCase& c : {NameCase{0, 3, nullptr}, NameCase{3, 3, nullptr},
                              NameCase{2, 1, "'parameter_names' length (2) must match the number of parameters (1)."},
                              NameCase{1, 12, "'parameter_names' length (1) must match the number of parameters (12)."}}) {
        ErrorHandler error;
        EXPECT_EQ(check_parameter_name_count(c.count, c.dimension, error), c.error == nullptr);
        EXPECT_EQ(error.message, c.error ? c.error : "");
        // Unlike a wrong value length, a wrong name count changes the kind to value.
        EXPECT_EQ(error.kind, c.error ? ErrorKind::value : ErrorKind::runtime);
    }

    const char* const method_error = "Multidimensional interpolation is only available with 'linear' method.";
    for (std::size_t dimension : {1, 2}) {
        for (InterpolatorMethod method : {InterpolatorMethod::Linear, InterpolatorMethod::Barycentric,
                                          InterpolatorMethod::CubicSpline, InterpolatorMethod::Makima}) {
            Interpolator in;
            // Rows of x are parameters and columns are samples, so this is a grid of 3 samples
            // whose dimension is the row count. The coordinates stay unset because only the shape
            // matters here.
            in.x.resize(Eigen::Index(dimension), 3);
            in.method = method;
            ErrorHandler error;
            // With one parameter all four methods listed pass; with two only Linear does.
            const bool fits = dimension == 1 || method == InterpolatorMethod::Linear;
            EXPECT_EQ(check_interpolator_method(in, error), fits);
            EXPECT_EQ(error.message, fits ? "" : method_error);
            EXPECT_EQ(error.kind, fits ? ErrorKind::runtime : ErrorKind::value);
        }
    }
}

TEST(InterpolatorData, QueryPointsAndEvaluatedShapes) {
    // For one point `count` is its number of coordinates; for several it is the number of points,
    // and `first_size` is the length of the first of them, or -1 when it has none.
    struct QueryCase {
        int64_t count;
        bool one_point;
        int64_t first_size;
        const char* error;
    };
    // The dimension is 2 throughout. A single point of 2 coordinates fits, and so do 5 points
    // whose first has 2. An empty query gets its own message before any length is compared.
    const QueryCase queries[] = {
        {2, true, -1, nullptr},
        {5, false, 2, nullptr},
        {0, false, -1, "'x' must be a non-empty sequence."},
        {3, true, -1, "'x' must have length 2."},
        {1, false, 3, "All items in 'x' must have length 2."},
        // A first point that is no sequence at all.
        {4, false, -1, "All items in 'x' must have length 2."},
    };
    for (const QueryCase& c : queries) {
        ErrorHandler error;
        EXPECT_EQ(check_query_points(c.count, c.one_point, c.first_size, 2, error), c.error == nullptr);
        EXPECT_EQ(error.message, c.error ? c.error : "");
    }

    // The shape an evaluator gave back, held against 4 by 3; a null error means it fits.
    struct ShapeCase {
        std::vector<int64_t> shape;
        const char* error;
    };
    // The message prints the true number of dimensions but just the first two extents, with -1 for
    // one that is absent. So {4, 3, 1} reads as shape (4, 3) and differs from the expected text
    // only in its dimension. {12} is refused although it holds as many entries as 4 by 3.
    const ShapeCase shapes[] = {
        {{4, 3}, nullptr},
        {{3, 4}, "Invalid output. Expected dimension 2 and shape (4, 3), got dimension 2 and shape (3, 4)."},
        {{12}, "Invalid output. Expected dimension 2 and shape (4, 3), got dimension 1 and shape (12, -1)."},
        {{}, "Invalid output. Expected dimension 2 and shape (4, 3), got dimension 0 and shape (-1, -1)."},
        {{4, 3, 1}, "Invalid output. Expected dimension 2 and shape (4, 3), got dimension 3 and shape (4, 3)."},
    };
    for (const ShapeCase& c : shapes) {
        ErrorHandler error;
        EXPECT_EQ(check_evaluation_shape(4, 3, c.shape, error), c.error == nullptr);
        EXPECT_EQ(error.message, c.error ? c.error : "");
    }

    // What an evaluator returned: an array before its element type, the element type before the shape.
    struct OutputCase {
        bool array;
        bool doubles;
        std::vector<int64_t> shape;
        const char* error;
    };
    // Rows with two faults fix the order of the checks: {1} has both a wrong element type and a
    // wrong shape, and the type is what gets reported.
    const OutputCase outputs[] = {
        {true, true, {4, 3}, nullptr},
        {false, false, {}, "Expected array output."},
        {false, true, {4, 3}, "Expected array output."},
        {true, false, {1}, "Invalid output type. Expected 64-bit floats (double)."},
        {true, true, {4}, "Invalid output. Expected dimension 2 and shape (4, 3), got dimension 1 and shape (4, -1)."},
    };
    for (const OutputCase& c : outputs) {
        ErrorHandler error;
        EXPECT_EQ(check_evaluation_output(c.array, c.doubles, 4, 3, c.shape, error), c.error == nullptr);
        EXPECT_EQ(error.message, c.error ? c.error : "");
        EXPECT_EQ(error.kind, ErrorKind::runtime);
    }
}

TEST(InterpolatorData, ArgumentRefusalsAndRealParts) {
    using I = InterpolatorArgument;
    // Pairs each argument with its exact text. Sequence and Query both speak of 'x', but only
    // Query also allows a plain number.
    const std::pair<I, const char*> refusals[] = {
        {I::ParameterNames, "'parameter_names' must be a sequence or None."},
        {I::ParameterName, "All items in 'parameter_names' must be strings."},
        {I::Sequence, "'x' must be a sequence."},
        {I::Values, "'y' must be a sequence."},
        {I::Query, "'x' must be a number or sequence."},
        {I::Call, "__call__() takes exactly one argument 'x'."},
    };
    for (const auto& [argument, message] : refusals) {
        ErrorHandler error;
        // The refusal itself returns false, and it sets a type kind, unlike the value and runtime
        // kinds of the checks above.
        EXPECT_FALSE(refuse_interpolator_argument(argument, error));
        EXPECT_EQ(error.kind, ErrorKind::type);
        EXPECT_EQ(error.message, message);
    }
    // The real parts of every sample, whatever the value says of itself.
    EXPECT_EQ(real_samples({{{1, 0}, {-2.5, 0}}, true}), std::vector<double>({1, -2.5}));
    // A value marked complex loses its imaginary parts without a failure: 1+3i, -i and 4+4i give
    // 1, 0 and 4.
    EXPECT_EQ(real_samples({{{1, 3}, {0, -1}, {4, 4}}, false}), std::vector<double>({1, 0, 4}));
    EXPECT_TRUE(real_samples({}).empty());
}

TEST(InterpolatorData, ResultShapes) {
    // The scalar flag and `one_point` together choose the form: Number or Points for a scalar
    // value, Values or ValuesByPoints otherwise.
    struct ShapeCase {
        bool scalar;
        std::vector<bool> real;  // of each value
        bool one_point;
        InterpolatorResultForm form;
        std::size_t values;
        bool all_real;
        const char* error;
    };
    using Form = InterpolatorResultForm;
    // `all_real` needs every value that is read to be real, so it holds for an empty list as well.
    // An empty list is a valid result with 0 values, but a scalar interpolator needs a first value
    // and is refused without one.
    const ShapeCase cases[] = {
        {true, {true}, true, Form::Number, 1, true, nullptr},
        {true, {false}, false, Form::Points, 1, false, nullptr},
        // A scalar-valued interpolator reads its first value only: later complex ones do not count.
        {true, {true, false}, false, Form::Points, 1, true, nullptr},
        {false, {true, false}, true, Form::Values, 2, false, nullptr},
        {false, {true, true}, false, Form::ValuesByPoints, 2, true, nullptr},
        {false, {}, false, Form::ValuesByPoints, 0, true, nullptr},
        {true, {}, true, Form::Number, 0, true, "Invalid object."},
    };
    for (const ShapeCase& c : cases) {
        Interpolator in;
        in.scalar_value = c.scalar;
        // The two samples are filler: the shape follows from the flags and the number of values,
        // and x stays empty.
        for (bool real : c.real) in.y.push_back({{1, 2}, real});
        InterpolatorResultShape shape;
        ErrorHandler error;
        const bool ok = interpolator_result_shape(in, c.one_point, shape, error);
        EXPECT_EQ(ok, c.error == nullptr);
        if (!ok) {
            EXPECT_EQ(error.message, c.error);
            // A refused row says nothing about the shape, so its form and counts are not compared.
            continue;
        }
        EXPECT_EQ(shape.form, c.form);
        EXPECT_EQ(shape.values, c.values);
        EXPECT_EQ(shape.real, c.all_real);
    }
}

}  // namespace

namespace {

// The scipy maker and keywords an interpolator of `dimension` parameters is handed to.
struct MakerCase {
    // Used as the test name suffix, so it must be unique and free of spaces and punctuation other
    // than underscores.
    const char* name;
    std::size_t dimension;
    InterpolatorMethod method;
    const char* maker;  // null when refused
    bool axis;
    // 0 where the maker takes no degree; the `k` keyword is then absent from the list.
    int spline_degree;
    // Null for every maker but Akima1DInterpolator, which serves two methods and tells them apart
    // by its `method` keyword.
    const char* akima_method;
    bool extrapolate;
    const char* keywords;  // as maker.keywords() gives them, in order
};

// "name=value" per keyword, space-separated: integers as numbers, texts quoted, True.
std::string keyword_text(const std::vector<ScipyKeyword>& keywords) {
    std::string text;
    for (const ScipyKeyword& keyword : keywords) {
        // The space goes in front of each keyword except the first, so an empty list gives an
        // empty text.
        text += (text.empty() ? "" : " ") + std::string(keyword.name) + "=";
        // A text wins over a truth value, and a truth value over the number. The number is the
        // fallback, which is how axis=0 is printed.
        text += keyword.text ? "'" + std::string(keyword.text) + "'"
                : keyword.truth ? std::string("True")
                                : std::to_string(keyword.integer);
    }
    return text;
}

// The same wording that check_interpolator_method gives, expected here from the maker itself.
const char* const MULTIDIMENSIONAL = "Multidimensional interpolation is only available with 'linear' method.";

class ScipyMaker : public testing::TestWithParam<MakerCase> {};

// Each row is refused with the right message and kind, or yields a maker whose fields and keyword
// list must agree with each other.
TEST_P(ScipyMaker, NamesTheMakerAndItsKeywords) {
    const MakerCase& c = GetParam();
    Interpolator in;
    in.x.resize(Eigen::Index(c.dimension), 3);
    in.method = c.method;
    ScipyInterpolatorMaker maker;
    maker.extrapolate = true;  // a refusal or a result replaces what the maker held
    ErrorHandler error;
    const bool made = scipy_interpolator_maker(in, maker, error);
    if (!c.maker) {
        // Refused: several parameters need linear (a refused value); an unknown method is a plain failure.
        const bool several = c.dimension > 1;
        EXPECT_FALSE(made);
        EXPECT_EQ(error.message, several ? MULTIDIMENSIONAL : "Invalid interpolation method.");
        EXPECT_EQ(error.kind, several ? ErrorKind::value : ErrorKind::runtime);
        return;
    }
    ASSERT_TRUE(made) << error.message;
    // Compares characters and not pointers; the same macro on `akima_method` below also accepts
    // null against null.
    EXPECT_STREQ(maker.name, c.maker);
    EXPECT_EQ(maker.axis, c.axis);
    EXPECT_EQ(maker.spline_degree, c.spline_degree);
    EXPECT_STREQ(maker.akima_method, c.akima_method);
    EXPECT_EQ(maker.extrapolate, c.extrapolate);
    EXPECT_EQ(keyword_text(maker.keywords()), c.keywords);
}

using M = InterpolatorMethod;

// A degree 1 spline is piecewise linear, hence make_interp_spline with k=1. LinearNDInterpolator
// gets no keywords at all. M(9) is a value outside the methods named here, cast to reach the
// refusal of an unknown method with a single parameter.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScipyMaker,
    testing::Values(
        MakerCase{"linear", 1, M::Linear, "make_interp_spline", true, 1, nullptr, false, "axis=0 k=1"},
        MakerCase{"barycentric", 1, M::Barycentric, "BarycentricInterpolator", true, 0, nullptr, false, "axis=0"},
        MakerCase{"cubic_spline", 1, M::CubicSpline, "CubicSpline", true, 0, nullptr, true, "axis=0 extrapolate=True"},
        MakerCase{"pchip", 1, M::Pchip, "PchipInterpolator", true, 0, nullptr, true, "axis=0 extrapolate=True"},
        MakerCase{"akima", 1, M::Akima, "Akima1DInterpolator", true, 0, "akima", true,
                  "axis=0 method='akima' extrapolate=True"},
        MakerCase{"makima", 1, M::Makima, "Akima1DInterpolator", true, 0, "makima", true,
                  "axis=0 method='makima' extrapolate=True"},
        MakerCase{"linear_2d", 2, M::Linear, "LinearNDInterpolator", false, 0, nullptr, false, ""},
        MakerCase{"pchip_2d", 2, M::Pchip, nullptr, false, 0, nullptr, false, ""},
        MakerCase{"unknown_method", 1, M(9), nullptr, false, 0, nullptr, false, ""}),
    [](const testing::TestParamInfo<MakerCase>& row) { return std::string(row.param.name); });

}  // namespace

namespace {

// Evaluated rows laid out as an array result: two points of a real value (column 0) and a complex value
// (columns 1, 2), read as one point or both.
struct ResultCase {
    const char* name;
    bool scalar;
    std::vector<bool> real;  // of each value
    bool one_point;
    // Outermost extent first: values, then points, when both are present.
    std::vector<int64_t> extents;
    std::vector<std::complex<double>> entries;  // real results have zero imaginary parts
};

class InterpolatorResult : public testing::TestWithParam<ResultCase> {};

// Writes numbered rows through the shape and extents into an output buffer, and compares where
// each number landed.
TEST_P(InterpolatorResult, EntriesFollowTheExtents) {
    const ResultCase& c = GetParam();
    Interpolator in;
    in.scalar_value = c.scalar;
    for (bool real : c.real) in.y.push_back({{1, 2}, real});
    // A real value takes one column and a complex one two, so {true, false} gives 3 columns and no
    // values give 0.
    const std::size_t width = in.table_width();
    // Point p, column j holds 10 p + j.
    std::vector<double> rows;
    // Two rows are laid out even when one point is read, so an entry of 10 or more in a one-point
    // result would come from the wrong row.
    for (std::size_t p = 0; p < 2; p++)
        for (std::size_t j = 0; j < width; j++) rows.push_back(double(10 * p + j));
    const std::size_t points = c.one_point ? 1 : 2;
    InterpolatorResultShape shape;
    ErrorHandler error;
    ASSERT_TRUE(interpolator_result_shape(in, c.one_point, shape, error));
    EXPECT_EQ(interpolator_result_extents(shape, points), c.extents);
    // Filled with -1, which no expected entry holds, so an entry left unwritten shows up as a
    // mismatch.
    std::vector<std::complex<double>> entries(c.entries.size(), {-1, -1});
    // The shape decides the element type of the output buffer: doubles for an all-real result,
    // complex numbers otherwise. Real entries are widened afterwards for one common comparison.
    if (shape.real) {
        std::vector<double> real(c.entries.size(), -1);
        interpolator_result_values(in, shape, rows.data(), points, real.data());
        entries.assign(real.begin(), real.end());
    } else {
        interpolator_result_values(in, shape, rows.data(), points, entries.data());
    }
    EXPECT_EQ(entries, c.entries);
}

using C = std::complex<double>;

// Values vary slowest: with two real values over two points, entry v * 2 + p gives 0, 10, 1, 11.
// In the first row the complex second value still widens the table to 3 columns, yet only column 0
// is read, giving 0 and 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterpolatorResult,
    testing::Values(
        ResultCase{"real_over_points", true, {true, false}, false, {2}, {C(0), C(10)}},
        ResultCase{"complex_over_points", true, {false}, false, {2}, {C(0, 1), C(10, 11)}},
        ResultCase{"real_values_of_a_point", false, {true, true}, true, {2}, {C(0), C(1)}},
        ResultCase{"mixed_values_of_a_point", false, {true, false}, true, {2}, {C(0), C(1, 2)}},
        ResultCase{"real_values_by_points", false, {true, true}, false, {2, 2}, {C(0), C(10), C(1), C(11)}},
        ResultCase{"mixed_values_by_points", false, {true, false}, false, {2, 2},
                   {C(0), C(10), C(1, 2), C(11, 12)}},
        ResultCase{"no_values", false, {}, false, {0, 2}, {}}),
    [](const testing::TestParamInfo<ResultCase>& row) { return std::string(row.param.name); });

// A plain number is a result without dimensions, unlike one value over a single point, which would
// have the extent 1.
TEST(InterpolatorResult, ANumberHasNoExtents) {
    EXPECT_TRUE(interpolator_result_extents({InterpolatorResultForm::Number, 1, true}, 1).empty());
}

}  // namespace
