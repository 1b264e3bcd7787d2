/*
 * Checks interpolators from stored record to evaluated number: their texts, copies, JSON and
 * binary stream forms, and then their tables, linear evaluation, grid preparation and settings.
 * Two small builders supply valid objects, which the record tests send through a round trip or
 * spoil in one place to reach one refusal. Binary records are also written by hand, byte by byte,
 * so that older stream versions and unusable contents can be read. The later tests set fields
 * directly and compare with numbers that can be worked out on paper.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/deep_copy.h"
#include "base/interpolator.h"
#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"

using namespace lumo;
using nlohmann::json;

namespace {

// The smallest common case: one parameter, three samples and one real value marked as scalar.
// Failure tests start from it, so it must stay valid by itself.
std::shared_ptr<Interpolator> real_scalar() {
    auto real = make_interpolator();
    real->x.resize(1, 3);
    real->x << 0, 1, 2;
    real->y.push_back({{{-1, 0}, {1, 0}, {1, 0}}, true});
    real->scalar_value = true;
    return real;
}

// Departs from real_scalar in each respect that a record must carry: two parameters, a complex
// value, names, coords and properties. A field lost on the way breaks the equality checks.
std::shared_ptr<Interpolator> complex_grid() {
    auto grid = make_interpolator();
    grid->x.resize(2, 2);
    // The comma initializer fills row by row, so the parameters hold (0, 1) and (2, 3), while the
    // samples are the columns (0, 2) and (1, 3).
    grid->x << 0, 1, 2, 3;
    grid->y.push_back({{{0, 2}, {1, -2}}, false});
    grid->parameter_names = {"a", "b"};
    grid->coords = InterpolatorCoords::MagPhase;
    grid->properties = std::make_shared<Properties>();
    grid->properties->entries["key"] = {int64_t(3)};
    return grid;
}

}  // namespace

// Supplies three samples: both builders as they are, and a variant with another method, another
// extrapolation and a second, real value beside the complex one.
template <>
RegistrySamples lumo::registry_samples<Interpolator>() {
    // complex_grid() builds a new object on each call, so the changes below do not reach the plain
    // grid passed next to it.
    auto settings = complex_grid();
    settings->method = InterpolatorMethod::Makima;
    settings->extrapolation = InterpolatorExtrapolation::Constant;
    settings->y.push_back({{{3, 0}, {4, 0}}, true});
    return make_samples<Interpolator>({real_scalar(), complex_grid(), settings});
}

// Takes both builders through their long and short texts, the stream and JSON, then spoils JSON
// records one key at a time, and ends with equality in the presence of NaN.
TEST(InterpolatorRecords, TextCopiesAndRecords) {
    auto real = real_scalar();
    EXPECT_EQ(real->str(true),
              "Interpolator(x=[0, 1, 2], y=[-1, 1, 1], method=\"linear\", coords=\"real_imag\", "
              "extrapolation=\"extrapolate\", parameter_names=())");
    EXPECT_EQ(real->str(false), "Interpolator for 1 value with 3 samples");

    auto grid = complex_grid();
    // With two parameters x is printed per sample and not per matrix row, hence [[0, 2], [1, 3]]
    // for the rows (0, 1) and (2, 3).
    EXPECT_EQ(grid->str(true),
              "Interpolator(x=[[0, 2], [1, 3]], y=[[2j, 1-2j]], method=\"linear\", coords=\"mag_phase\", "
              "extrapolation=\"extrapolate\", parameter_names=(\"a\", \"b\"))");
    EXPECT_EQ(grid->str(false), "Interpolator for 1 value with 2 samples and 2 parameters");

    for (const auto& source : {real, grid}) {
        ErrorHandler error;
        auto back = lumo::testing::round_trip(source, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(*back, *source);
        auto from = Interpolator::from_json(Interpolator::to_json(source), error);
        ASSERT_TRUE(from) << error.message;
        EXPECT_EQ(*from, *source);
    }
    // Written JSON nests each sample in a list of its own, even with one parameter.
    EXPECT_EQ(Interpolator::to_json(real)["x"], json::parse("[[0], [1], [2]]"));

    json flat = Interpolator::to_json(real);
    // A flat list is accepted as well and means one parameter, so it must read back as the same
    // interpolator.
    flat["x"] = {0, 1, 2};
    ErrorHandler error;
    auto read = Interpolator::from_json(flat, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *real);
    // One replaced key and the refusal it must cause. The base has 3 samples of one parameter, so
    // two values in 'y' or two names no longer fit.
    struct Bad {
        const char* key;
        json value;
        const char* message;
    } bad[] = {
        {"x", json::parse("[[], [1]]"), "Invalid 'Interpolator' dimension."},
        {"x", json::parse("[[0], [1, 2], [3]]"), "All 'Interpolator' samples must have the same dimension."},
        {"y", json::parse("[[1, 2]]"), "Size of 'Interpolator' values must match the number of samples."},
        {"parameter_names", json::parse("[\"a\", \"b\"]"), "parameter_names size must match the number of parameters in x."},
    };
    for (const auto& b : bad) {
        // The record is made anew for each row, so that only one fault is present at a time.
        json record = Interpolator::to_json(real);
        record[b.key] = b.value;
        ErrorHandler e;
        EXPECT_FALSE(Interpolator::from_json(record, e));
        EXPECT_EQ(e.message, b.message);
    }

    auto nan = make_interpolator();
    nan->x.resize(1, 1);
    nan->x << std::nan("");
    DeepCopyMap map;
    // NaN differs from itself, so two objects with the same NaN coordinate are unequal, yet an
    // object still equals itself. Equality therefore cannot rest on the coordinates alone.
    EXPECT_EQ(*nan, *nan);
    EXPECT_NE(*nan->copy(map), *nan);
}

TEST(InterpolatorRecords, StreamCountsAreBoundedByTheBytes) {
    // Version 2 record: type, properties 0, a sample count of 2^40 with one parameter and no data.
    std::string record;
    write_byte(record, InterpolatorType);
    write_varint64(record, 0);
    // 2^40 samples of one double would need 8 TiB. The reader must report a truncated stream and
    // not try to make room for them.
    write_varint64(record, uint64_t(1) << 40);
    write_varint64(record, 1);
    lumo::testing::RawReader reader(record);
    // The record does not state its version; the stream's table does. Version 2 makes the reader
    // expect a dimension after the sample count.
    reader.stream().type_versions[InterpolatorType] = 2;
    ErrorHandler error;
    EXPECT_FALSE(Interpolator::read_lmx(reader.stream(), error));
    EXPECT_EQ(error.message, "Unable to read Interpolator record: truncated or corrupt stream.");

    std::string zero_dimension;
    write_byte(zero_dimension, InterpolatorType);
    write_varint64(zero_dimension, 0);
    // With dimension 0 even 2^62 samples need no bytes, so comparing the size with the remaining
    // stream would let this count pass. The dimension has to be refused on its own.
    write_varint64(zero_dimension, uint64_t(1) << 62);
    write_varint64(zero_dimension, 0);
    lumo::testing::RawReader zero_reader(zero_dimension);
    zero_reader.stream().type_versions[InterpolatorType] = 2;
    ErrorHandler zero_error;
    EXPECT_FALSE(Interpolator::read_lmx(zero_reader.stream(), zero_error));
    EXPECT_EQ(zero_error.message, "Invalid 'Interpolator' dimension.");
}

namespace {

// A record body as the given stream version writes it: (N, [D], grid, values, [names], settings).
std::string raw_record(uint8_t version, uint64_t n, uint64_t d, const std::vector<double>& grid,
                       const std::vector<InterpolatorValue>& values, const std::vector<std::string>& names,
                       uint8_t method, uint8_t coords, uint8_t extrapolation, bool scalar) {
    // No argument is checked, so callers can write counts and setting bytes that do not fit
    // together.
    std::string record;
    write_byte(record, InterpolatorType);
    write_varint64(record, 0);
    write_varint64(record, n);
    // Version 0 has no dimension field and is read as one parameter; `d` is then dropped.
    if (version >= 1) write_varint64(record, d);
    for (double g : grid) write_double(record, g);
    write_varint64(record, values.size());
    for (const auto& value : values) {
        // The flag tells the reader how many doubles each sample takes, one if real and two if
        // complex. The number of samples is not written per value, so it must equal `n` for the
        // record to be well formed.
        write_byte(record, value.real ? 1 : 0);
        for (const auto& z : value.samples) {
            write_double(record, z.real());
            if (!value.real) write_double(record, z.imag());
        }
    }
    // Names came with version 1. Leaving them out for version 0 matters, since the reader would
    // take the count for the method byte.
    if (version >= 1) {
        write_varint64(record, names.size());
        for (const auto& name : names) write_string(record, name);
    }
    write_byte(record, method);
    write_byte(record, coords);
    // Extrapolation exists from version 2 on and sits between coords and the scalar flag.
    if (version >= 2) write_byte(record, extrapolation);
    write_byte(record, scalar ? 1 : 0);
    return record;
}

// Sets the version before the read, as it decides which fields the reader looks for. Returns null
// with `error` filled when the record is refused.
std::shared_ptr<Interpolator> read_raw(const std::string& record, uint8_t version, ErrorHandler& error) {
    lumo::testing::RawReader reader(record);
    reader.stream().type_versions[InterpolatorType] = version;
    return Interpolator::read_lmx(reader.stream(), error);
}

}  // namespace

// Writes the same content in each version and checks that fields a version lacks come back as
// defaults, then checks the coordinate order of a grid with two parameters.
TEST(InterpolatorRecords, StreamVersions) {
    const std::vector<InterpolatorValue> values = {{{{1, 0}, {2, 0}}, true}, {{{0, 1}, {3, -1}}, false}};
    for (uint8_t version : {0, 1, 2}) {
        ErrorHandler error;
        // The setting bytes 3, 1, 1 stand for Pchip, MagPhase and Constant, as the checks below
        // show.
        auto in = read_raw(raw_record(version, 2, 1, {5, 6}, values, {"f"}, 3, 1, 1, false), version, error);
        ASSERT_TRUE(in) << error.message;
        EXPECT_EQ(in->dimension(), 1u);
        EXPECT_EQ(in->sample_count(), 2u);
        EXPECT_EQ(in->x(0, 1), 6);
        EXPECT_EQ(in->y[1].samples[1], std::complex<double>(3, -1));
        EXPECT_EQ(in->method, InterpolatorMethod::Pchip);
        EXPECT_EQ(in->coords, InterpolatorCoords::MagPhase);
        EXPECT_EQ(in->parameter_names, version >= 1 ? std::vector<std::string>{"f"} : std::vector<std::string>{});
        // Records older than version 2 cannot say Constant, so they read as Extrapolate although 1
        // was passed in.
        EXPECT_EQ(in->extrapolation,
                  version >= 2 ? InterpolatorExtrapolation::Constant : InterpolatorExtrapolation::Extrapolate);
    }
    ErrorHandler error;
    auto two = read_raw(raw_record(1, 2, 2, {0, 1, 2, 3}, {{{{1, 0}, {2, 0}}, true}}, {}, 0, 0, 0, true), 1, error);
    ASSERT_TRUE(two) << error.message;
    // Coordinates are stored sample by sample: 0, 1, 2, 3 are the samples (0, 1) and (2, 3), so
    // parameter 1 of sample 0 is 1 and parameter 0 of sample 1 is 2.
    EXPECT_EQ(two->x(1, 0), 1);
    EXPECT_EQ(two->x(0, 1), 2);
}

TEST(InterpolatorRecords, UnusableRecordsAreRefused) {
    // Two samples, matching the grid {0, 1} of the rows that use it, so each row fails only for
    // the fault it was given.
    const InterpolatorValue value{{{1, 0}, {2, 0}}, true};
    struct Case {
        std::string record;
        const char* message;
    } cases[] = {
        {raw_record(2, 0, 1, {}, {}, {}, 0, 0, 0, false), "Invalid 'Interpolator' samples: at least 1 sample is required."},
        {raw_record(2, 2, 1, {0, 1}, {}, {}, 0, 0, 0, true), "Invalid 'Interpolator' values: a scalar value is missing."},
        {raw_record(2, 2, 1, {0, 1}, {value}, {}, 6, 0, 0, true), "Invalid 'Interpolator' method, coords or extrapolation."},
        {raw_record(2, 2, 1, {0, 1}, {value}, {}, 0, 2, 0, true), "Invalid 'Interpolator' method, coords or extrapolation."},
        {raw_record(2, 2, 1, {0, 1}, {value}, {}, 0, 0, 9, true), "Invalid 'Interpolator' method, coords or extrapolation."},
        {raw_record(2, 2, 1, {0, 1}, {value}, {"a", "b"}, 0, 0, 0, true),
         "parameter_names size must match the number of dimensions in x."},
    };
    // All records are read as version 2, the version they were written for; otherwise the bytes
    // would be taken for other fields.
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_FALSE(read_raw(c.record, 2, error));
        EXPECT_EQ(error.message, c.message);
    }
    auto usable = real_scalar();
    // JSON must refuse the same two gaps with the same texts as the stream. An empty 'y' is a
    // fault here because real_scalar is marked scalar and needs its one value.
    for (const char* key : {"x", "y"}) {
        json record = Interpolator::to_json(usable);
        record[key] = json::array();
        ErrorHandler error;
        EXPECT_FALSE(Interpolator::from_json(record, error)) << key;
        EXPECT_EQ(error.message, key[0] == 'x' ? "Invalid 'Interpolator' samples: at least 1 sample is required."
                                               : "Invalid 'Interpolator' values: a scalar value is missing.");
    }
}

// Builds a table from a real and a complex value, evaluates inside, outside and at NaN, and then
// covers magnitude and phase and the grid of a single sample.
TEST(Interpolator, ValueTableAndLinearEvaluation) {
    auto in = make_interpolator();
    in->x.resize(1, 3);
    in->x << 0, 1, 2;
    in->y.push_back({{{-1, 0}, {1, 0}, {1, 0}}, true});
    in->y.push_back({{{0, 1}, {1, 0}, {0, -1}}, false});
    EXPECT_EQ(in->table_width(), 3u);
    // One row per sample: the real value, then the real and imaginary parts of the complex one.
    // Sample 0 gives -1, 0, 1.
    EXPECT_EQ(in->value_table(), (std::vector<double>{-1, 0, 1, 1, 1, 0, 1, 0, -1}));

    const double queries[] = {-1, 0.5, 2, 3, std::nan("")};
    double out[15];
    in->evaluate_linear(queries, 5, out);
    // Outside the grid the nearest segment is continued. At -1 the real value has slope 2 from (0,
    // -1), giving -3; at 3 the complex value goes from 1 and -i on to -1-2i.
    EXPECT_EQ(std::vector<double>(out, out + 12), (std::vector<double>{-3, -1, 2, 0, 0.5, 0.5, 1, 0, -1, 1, -1, -2}));
    // A NaN query is no failure; it turns up as NaN in its own row.
    EXPECT_TRUE(std::isnan(out[12]));
    in->extrapolation = InterpolatorExtrapolation::Constant;
    // Constant holds the end rows: -1 gives the row of sample 0 and 3 gives that of sample 2.
    in->evaluate_linear(queries, 4, out);
    EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{-1, 0, 1}));
    EXPECT_EQ(std::vector<double>(out + 9, out + 12), (std::vector<double>{1, 0, -1}));

    // Magnitude and phase: unwrapped along one parameter (3.0 to -3.0 passes through pi), not over two.
    auto phase = make_interpolator();
    phase->coords = InterpolatorCoords::MagPhase;
    phase->x.resize(1, 2);
    phase->x << 0, 1;
    phase->y.push_back({{std::polar(1.0, 3.0), std::polar(3.0, -3.0)}, false});
    const double mid = 0.5;
    double z[2];
    // The phase -3.0 is taken as 2 pi - 3, about 3.283, whose midpoint with 3.0 is pi. Without
    // unwrapping the midpoint would be 0. The magnitude is the mean of 1 and 3.
    phase->evaluate_linear(&mid, 1, z);
    EXPECT_DOUBLE_EQ(z[0], 2.0);
    EXPECT_NEAR(z[1], 3.141592653589793, 1e-12);
    auto flat = make_interpolator();
    flat->coords = InterpolatorCoords::MagPhase;
    flat->x.resize(2, 2);
    flat->x << 0, 1, 0, 1;
    flat->y = phase->y;
    // Index 3 is the phase column of sample 1 in a table two columns wide; it keeps the -3.0 it
    // was given.
    EXPECT_NEAR(flat->value_table()[3], -3.0, 1e-12);

    // A single sample (stored data only) answers every query with its row; a copy keeps the table.
    auto single = make_interpolator();
    single->x.resize(1, 1);
    single->x << 4;
    single->y.push_back({{{7, 0}}, true});
    single->evaluate_linear(queries, 2, out);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 7);
    DeepCopyMap map;
    EXPECT_EQ(in->copy(map)->value_table(), in->value_table());
}

// Turns evaluated rows back into complex numbers, grouped by value and then by point, for both
// meanings of a column pair.
TEST(Interpolator, ComplexValuesOfEvaluatedRows) {
    // Two rows of a real value, a complex value and a second complex value, laid out as the value table.
    const double rows[] = {1, 2, 3, 4, 5,  -1, 0.5, -0.5, 0, 1};
    struct Case {
        InterpolatorCoords coords;
        // `count` limits how many values are converted, from the first on; 0 converts none, and 2
        // leaves out the last complex value.
        std::size_t points, count;
        std::vector<std::complex<double>> expected;
    };
    // Under MagPhase a pair is magnitude and phase, so (2, 3) becomes polar(2, 3). Real values
    // have a single column and pass unchanged, which is why -1 stays -1 and is not read as a
    // magnitude.
    const Case cases[] = {
        {InterpolatorCoords::RealImag, 2, 3, {{1, 0}, {-1, 0}, {2, 3}, {0.5, -0.5}, {4, 5}, {0, 1}}},
        {InterpolatorCoords::RealImag, 1, 2, {{1, 0}, {2, 3}}},
        {InterpolatorCoords::RealImag, 2, 0, {}},
        {InterpolatorCoords::MagPhase, 2, 3,
         {{1, 0}, {-1, 0}, std::polar(2.0, 3.0), std::polar(0.5, -0.5), std::polar(4.0, 5.0), std::polar(0.0, 1.0)}},
    };
    for (const Case& c : cases) {
        auto in = make_interpolator();
        in->coords = c.coords;
        // The values need no samples here, since the real flags alone fix the columns: 0, then 1
        // and 2, then 3 and 4.
        in->y = {{{}, true}, {{}, false}, {{}, false}};
        std::vector<std::complex<double>> out(c.expected.size());
        in->complex_values(rows, c.points, c.count, out.data());
        for (std::size_t i = 0; i < out.size(); i++) {
            EXPECT_NEAR(out[i].real(), c.expected[i].real(), 1e-15) << i;
            EXPECT_NEAR(out[i].imag(), c.expected[i].imag(), 1e-15) << i;
        }
    }
}

// Checks what set_grid does to the coordinates, the values and the extrapolation together, as each
// change to the grid has to be followed by the values.
TEST(Interpolator, GridsAreWidenedSortedAndSettingsChecked) {
    const double nan = std::nan("");
    struct Case {
        std::vector<double> grid;
        std::size_t dimension;
        std::vector<double> values;  // one real value, a sample per grid point
        bool constant;
        std::vector<double> x;       // column by column
        std::vector<double> y;
        bool warned;
    };
    // A single sample is widened to three with its value repeated: 2.0 gets 0.4, a fifth of its
    // size, on both sides, while a zero coordinate becomes 0, 0.5, 1. One-parameter grids are
    // sorted with NaN last and carry their values along, so 30, 10, 0, 20 becomes 10, 20, 30, 0.
    // Two samples of two parameters keep their order, but lose Constant with a warning.
    const Case cases[] = {
        {{2.0}, 1, {7.0}, false, {1.6, 2.0, 2.4}, {7.0, 7.0, 7.0}, false},
        {{-2.0}, 1, {7.0}, true, {-2.4, -2.0, -1.6}, {7.0, 7.0, 7.0}, false},
        {{0.0, 3.0}, 2, {7.0}, false, {0.0, 2.4, 0.5, 3.0, 1.0, 3.6}, {7.0, 7.0, 7.0}, false},
        {{3.0, 1.0, nan, 2.0}, 1, {30, 10, 0, 20}, false, {1.0, 2.0, 3.0, nan}, {10, 20, 30, 0}, false},
        {{3.0, nan, 1.0, 2.0}, 1, {30, 0, 10, 20}, false, {1.0, 2.0, 3.0, nan}, {10, 20, 30, 0}, false},
        {{1.0, 2.0, 3.0}, 1, {1, 2, 3}, true, {1.0, 2.0, 3.0}, {1, 2, 3}, false},
        {{0, 0, 1, 1}, 2, {5, 6}, true, {0, 0, 1, 1}, {5, 6}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        Interpolator in;
        in.extrapolation = c.constant ? InterpolatorExtrapolation::Constant : InterpolatorExtrapolation::Extrapolate;
        // The values must be in place before set_grid, which repeats or reorders their samples
        // along with the grid.
        in.y.push_back({{c.values.begin(), c.values.end()}, true});
        ErrorHandler error;
        in.set_grid(c.grid, c.dimension, error);
        ASSERT_EQ(in.dimension(), c.dimension) << i;
        // Asserted and not just expected, because the loop below indexes the grid by the expected
        // size.
        ASSERT_EQ(std::size_t(in.x.size()), c.x.size()) << i;
        for (std::size_t k = 0; k < c.x.size(); k++) {
            // NaN never compares equal, so expected NaN entries need a test of their own.
            if (std::isnan(c.x[k])) EXPECT_TRUE(std::isnan(in.x.data()[k])) << i;
            else EXPECT_DOUBLE_EQ(in.x.data()[k], c.x[k]) << i << " " << k;
        }
        ASSERT_EQ(in.y[0].samples.size(), c.y.size()) << i;
        for (std::size_t k = 0; k < c.y.size(); k++) EXPECT_EQ(in.y[0].samples[k].real(), c.y[k]) << i << " " << k;
        EXPECT_EQ(error.level, c.warned ? 1 : 0) << i;
        // Constant survives exactly where it was asked for and no warning was given.
        EXPECT_EQ(in.extrapolation == InterpolatorExtrapolation::Constant, c.constant && !c.warned) << i;
    }
}

TEST(Interpolator, SettingsFromTheirTexts) {
    struct Case {
        const char* method;
        const char* coords;
        const char* extrapolation;
        const char* refusal;  // null: accepted
    };
    // Rows with several bad texts fix the order of the checks: method, then coords, then
    // extrapolation. Capitals matter, so "Linear" is refused although "linear" is accepted.
    const Case cases[] = {
        {"makima", "mag_phase", "constant", nullptr},
        {"linear", "real_imag", "extrapolate", nullptr},
        {"cubic", "polar", "none", "Invalid method"},
        {"pchip", "polar", "none", "Invalid coords"},
        {"pchip", "mag_phase", "None", "Invalid extrapolation"},
        {"Linear", "real_imag", "extrapolate", "Invalid method"},
    };
    for (const Case& c : cases) {
        Interpolator in;
        // A start value that no row asks for, so a method stored by a refused call would be
        // noticed.
        in.method = InterpolatorMethod::Barycentric;
        ErrorHandler error;
        EXPECT_EQ(in.set_settings(c.method, c.coords, c.extrapolation, error), c.refusal == nullptr) << c.method;
        if (c.refusal) {
            EXPECT_EQ(error.message, c.refusal);
            EXPECT_EQ(error.kind, ErrorKind::value);
            // Holds for the "pchip" rows too: a valid method is not kept when a later text is
            // refused.
            EXPECT_EQ(in.method, InterpolatorMethod::Barycentric);
        } else {
            // The name functions must give back the very texts that were read, so both directions
            // agree.
            EXPECT_EQ(interpolator_method_name(in.method), c.method);
            EXPECT_EQ(interpolator_coords_name(in.coords), c.coords);
            EXPECT_EQ(interpolator_extrapolation_name(in.extrapolation), c.extrapolation);
        }
    }
}
