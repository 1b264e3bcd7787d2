/*
 * Checks the base layer through small tables of inputs and expected results: type names, object
 * identifiers, error collection, unit conversion, snapping, configuration rules and point
 * cleaning. Many cases sit on a boundary, such as a halfway value, the ends of the 64-bit range or
 * an empty list, because that is where a rewrite would change results first. Where a fast and a
 * plain route exist, both run on the same input and must agree. Conversions are also compared with
 * exact rational arithmetic. Message texts are compared literally, so rewording one means changing
 * its expectation here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <boost/multiprecision/cpp_int.hpp>

#include <set>
#include <thread>

#include "base/base_type.h"
#include "base/checked_units.h"
#include "base/config_rules.h"
#include "base/config_settings.h"
#include "base/error_handler.h"
#include "base/properties.h"
#include "base/units.h"
#include "geometry/grid_math.h"

using namespace lumo;

// Numbers past the table give an empty name, and names that are not found give 0. As 0 is also the
// number of "Void", a caller cannot tell the two apart from the result; "polygon" shows that case
// matters.
TEST(TypeNames, TableAndReverseLookup) {
    EXPECT_EQ(type_name(0), "Void");
    EXPECT_EQ(type_name(14), "Polygon");
    EXPECT_EQ(type_name(36), "PathLengthMatching");
    EXPECT_EQ(type_name(37), "");
    EXPECT_EQ(type_name(255), "");
    EXPECT_EQ(type_name(256 + 14), "Polygon");  // only the low 8 bits count
    EXPECT_EQ(type_id_from_name("Void"), 0);
    EXPECT_EQ(type_id_from_name("polygon"), 0);
    EXPECT_EQ(type_id_from_name(""), 0);
    // The round trip also fails if two types share a name, as the lookup could return only one of
    // them.
    for (unsigned id = 1; id < TYPE_ID_COUNT; id++) EXPECT_EQ(type_id_from_name(type_name(id)), id);
}

// The identifier has the usual UUID form: 32 lower case hex digits and four dashes.
TEST(ObjectIds, FormatAndStability) {
    Properties object;
    const std::string text = object.identifier();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t i = 0; i < text.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(text[i], '-');
        }
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i])) && !std::isupper(text[i])) << text;
    }
    // In a UUID of version 4 this digit is the version, and the one at 19 holds the variant bits
    // 10, which leaves 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    // Asking again must return the same text rather than draw a new identifier.
    EXPECT_EQ(object.identifier(), text);
}

TEST(ObjectIds, DistinctAcrossThreads) {
    constexpr int per_thread = 2000;
    // Sized before the threads start, so the references they capture stay valid. Each thread fills
    // a list of its own and needs no lock.
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            // A new temporary object each time, so each call has to produce a fresh identifier.
            for (int i = 0; i < per_thread; i++) list.push_back(Properties().identifier());
        });
    for (auto& t : threads) t.join();
    // The set drops duplicates, so a single identifier met twice makes the total less than 8000.
    std::set<std::string> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 4u * per_thread);
}

struct IdTextCase {
    const char* text;
    const char* message;  // empty when accepted
};

class ObjectIdText : public ::testing::TestWithParam<IdTextCase> {};

// All accepted spellings, with or without dashes or braces and in either case, must give the same
// identifier, printed in lower case with dashes and no braces.
TEST_P(ObjectIdText, Parse) {
    ObjectId id{};
    std::string message;
    const bool ok = parse_object_id(GetParam().text, id, message);
    if (GetParam().message[0] == '\0') {
        ASSERT_TRUE(ok) << message;
        EXPECT_EQ(object_id_text(id), "0123abcd-ef01-4567-89ab-cdef01234567");
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, GetParam().message);
    }
}

// Positions count from 0 over the whole text, an opening brace included, hence 37 for the closing
// brace. The first dash decides the form: with one at position 8 the others become required
// (missing at 13 in one case), without it a later dash, as at 12, is read as a bad hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectIdText,
    ::testing::Values(IdTextCase{"0123abcd-ef01-4567-89ab-cdef01234567", ""},
                      IdTextCase{"{0123ABCDEF01456789ABCDEF01234567}", ""},
                      IdTextCase{"0123abcdef01456789abcdef01234567", ""},
                      IdTextCase{"{0123abcd-ef01-4567-89ab-cdef01234567}", ""},
                      IdTextCase{"", "Invalid UUID string at position 0: unexpected end of input"},
                      IdTextCase{"0123abcd-ef01-4567-89ab", "Invalid UUID string at position 23: unexpected end of input"},
                      IdTextCase{"0123abcd-ef01-4567-89ab-cdef0123456",
                                 "Invalid UUID string at position 35: unexpected end of input"},
                      IdTextCase{"0123abcd-ef0145-67-89ab-cdef01234567",
                                 "Invalid UUID string at position 13: dash expected"},
                      IdTextCase{"0123abcdef01-4567-89ab-cdef01234567",
                                 "Invalid UUID string at position 12: hex digit expected"},
                      IdTextCase{"0123abcg-ef01-4567-89ab-cdef01234567",
                                 "Invalid UUID string at position 7: hex digit expected"},
                      IdTextCase{"{0123abcd-ef01-4567-89ab-cdef01234567",
                                 "Invalid UUID string at position 37: unexpected end of input"},
                      IdTextCase{"{0123abcd-ef01-4567-89ab-cdef01234567)",
                                 "Invalid UUID string at position 37: closing brace expected"},
                      IdTextCase{"0123abcd-ef01-4567-89ab-cdef01234567}",
                                 "Invalid UUID string at position 36: unexpected extra input"}));

// A copy has equal properties in storage of its own, and it has its own identity.
TEST(BaseObjects, CopiesOwnPropertiesAndIdentity) {
    Properties source;
    source.properties = make_properties();
    source.properties->entries["a"] = {int64_t(1)};
    const std::string source_id = source.identifier();
    Properties copy(source);
    copy.copy_properties(source);
    ASSERT_TRUE(copy.properties);
    // Different pointers with equal contents: a deep copy, not a shared one.
    EXPECT_NE(copy.properties.get(), source.properties.get());
    EXPECT_EQ(*copy.properties, *source.properties);
    copy.properties->entries["a"] = {int64_t(2)};
    // Changing the copy to 2 must leave the 1 in the source.
    EXPECT_EQ(std::get<int64_t>(source.properties->entries["a"][0]), 1);
    EXPECT_NE(copy.identifier(), source_id);
    EXPECT_EQ(BaseType(CircleType).str(true), "Circle");
    EXPECT_EQ(BaseType(CircleType).str(false), "Circle");
}

// The swap exchanges type, properties and identifier together; leaving one out would attach an
// identity to the wrong object.
TEST(BaseObjects, SwapExchangesWholeBase) {
    BaseType a(CircleType), b(PolygonType);
    a.properties = make_properties();
    const std::string id = a.identifier();
    a.swap(b);
    EXPECT_EQ(a.type_id, PolygonType);
    EXPECT_EQ(b.type_id, CircleType);
    EXPECT_FALSE(a.properties);
    EXPECT_TRUE(b.properties);
    // `b` was never asked for its identifier, so it had none to hand over. Asking `a` for its
    // identifier before this check would create one.
    EXPECT_FALSE(a.has_id);
    EXPECT_EQ(b.identifier(), id);
    // Swapping an object with itself must not lose its identifier.
    b.swap(b);
    EXPECT_EQ(b.identifier(), id);
}

// The level only rises, and the message is the first one reported at the current level. Warnings
// are kept once each in order of arrival, and after an error nothing more is recorded.
TEST(ErrorCollector, Rules) {
    ErrorHandler e;
    e.report(0, "ignored");
    EXPECT_EQ(e.level, 0);
    e.warning("A");
    e.warning("B");
    e.warning("A");
    EXPECT_EQ(e.level, 1);
    EXPECT_EQ(e.message, "A");
    EXPECT_EQ(e.warnings, (std::vector<std::string>{"A", "B"}));
    // The error replaces "A" as the message, but the warnings collected before it stay.
    e.set_error("E1");
    e.report(2, "E2");
    e.set_error("E3");
    e.warning("C");
    EXPECT_EQ(e.level, 2);
    EXPECT_EQ(e.message, "E1");
    EXPECT_EQ(e.warnings, (std::vector<std::string>{"A", "B"}));

    // With an error first, a later warning is not even added to the list.
    ErrorHandler first_error;
    first_error.report(2, "E");
    first_error.warning("W");
    EXPECT_TRUE(first_error.warnings.empty());

    std::string kept = "text";
    ErrorHandler frozen;
    frozen.set_error("E");
    frozen.report(1, kept);
    EXPECT_EQ(kept, "text");  // an ignored text is left to the caller

    // The helper puts format name and byte offset in front of the text.
    ErrorHandler at_byte;
    at_byte.set_error_at_byte("GDSII", 42, "bad record");
    EXPECT_EQ(at_byte.message, "GDSII at byte 42: bad record");
}

struct SnapCase {
    int64_t value;
    int64_t grid;
    int64_t expected;
};

class Snapping : public ::testing::TestWithParam<SnapCase> {};

// Runs each row through the single value function and through the list version, which must agree
// to the last unit.
TEST_P(Snapping, NearestMultiple) {
    EXPECT_EQ(snap_coordinate(GetParam().value, GetParam().grid), GetParam().expected);
    // The point snapping divides by a reciprocal of the grid where the values allow it: the same results.
    const int64_t negated = GetParam().value == INT64_MIN ? INT64_MAX : -GetParam().value;
    // The second coordinate puts the negated value through the same call. INT64_MIN has no
    // positive counterpart in 64 bits, so INT64_MAX takes its place.
    std::vector<IntPoint> points{{GetParam().value, negated}};
    snap_points(points, GetParam().grid);
    EXPECT_EQ(points[0].x, GetParam().expected);
    // The expected value cannot simply be negated, as halfway cases are not symmetric: on grid
    // 100, 50 goes to 100 but -50 goes to 0.
    EXPECT_EQ(points[0].y, snap_coordinate(negated, GetParam().grid));
}

// Halfway values go towards positive infinity, so 150 becomes 200 and -150 becomes -100. The rows
// near 4503599627370496, which is 2 to the power 52, lie where doubles stop holding fractions, and
// an imprecise division would show there. At the ends of the range the nearest multiple of 100
// still fits in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, Snapping,
    ::testing::Values(SnapCase{49, 100, 0}, SnapCase{50, 100, 100}, SnapCase{149, 100, 100},
                      SnapCase{150, 100, 200}, SnapCase{-49, 100, 0}, SnapCase{-50, 100, 0},
                      SnapCase{-51, 100, -100}, SnapCase{-150, 100, -100}, SnapCase{-151, 100, -200},
                      SnapCase{2, 5, 0}, SnapCase{3, 5, 5}, SnapCase{-2, 5, 0}, SnapCase{-3, 5, -5},
                      SnapCase{-8, 5, -10}, SnapCase{0, 1, 0}, SnapCase{-7, 1, -7}, SnapCase{12345, 1, 12345},
                      SnapCase{25, 50, 50}, SnapCase{-25, 50, 0}, SnapCase{700, 100, 700},
                      SnapCase{-700, 7, -700}, SnapCase{4503599627370495, 7, 4503599627370494},
                      SnapCase{-4503599627370495, 7, -4503599627370494},
                      SnapCase{4503599627370496, 3, 4503599627370495},
                      SnapCase{-4503599627370497, 3, -4503599627370498},
                      SnapCase{999999999999999, 1000, 1000000000000000},
                      SnapCase{-999999999999950, 100, -999999999999900},
                      SnapCase{-4503599627370000, 1000003, -4503599627758351},
                      SnapCase{123456789012345, 2, 123456789012346}, SnapCase{INT64_MAX, 100, 9223372036854775800},
                      SnapCase{INT64_MIN, 100, -9223372036854775800}));

// One user unit is 100000 database units. Halfway cases go away from zero here, unlike in grid
// snapping, where they go upwards.
TEST(Units, Conversions) {
    EXPECT_EQ(to_database(1.0), 100000);
    EXPECT_EQ(to_database(0.000005), 1);   // halfway rounds away from zero
    EXPECT_EQ(to_database(-0.000005), -1);
    EXPECT_EQ(to_database(-1.234567), -123457);
    EXPECT_DOUBLE_EQ(from_database(5), 5e-05);
    // An empty box must take its first point as both corners, with no trace of its starting
    // values.
    IntBox box = IntBox::empty();
    EXPECT_TRUE(box.is_empty());
    box.add({3, -2});
    EXPECT_EQ(box.min, (IntPoint{3, -2}));
    EXPECT_EQ(box.max, (IntPoint{3, -2}));
    EXPECT_FALSE(boxes_equal({{0, 0}, {1, 1}}, {{0, 0}, {1, 2}}));
    EXPECT_TRUE(boxes_equal({{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}));
}

// The limit comes from the 64-bit range: 9.1e13 times 100000 is 9.1e18 and fits below about
// 9.22e18, whereas 9.3e13 gives 9.3e18 and does not.
TEST(Units, CheckedLengthsRefuseWhatDoesNotConvert) {
    // value -> database units, or the refusal; the finiteness check alone refuses only the first two.
    const double inf = INFINITY;
    const struct {
        double value;
        const char* refusal;
        int64_t stored;
    } cases[] = {{1.25, nullptr, 125000},
                 {-0.000005, nullptr, -1},
                 {9.1e13, nullptr, 9100000000000000000},
                 {-9.1e13, nullptr, -9100000000000000000},
                 {9.3e13, "'width' is out of range.", 0},
                 {-1e300, "'width' is out of range.", 0},
                 {std::nan(""), "'width' must be finite.", 0},
                 {-inf, "'width' must be finite.", 0}};
    for (const auto& c : cases) {
        // The 7 is a marker: a refused value must leave the output as it was.
        int64_t out = 7;
        ErrorHandler error;
        EXPECT_EQ(checked_to_database(c.value, "width", out, error), !c.refusal) << c.value;
        EXPECT_EQ(out, c.refusal ? 7 : c.stored) << c.value;
        EXPECT_EQ(error.message, c.refusal ? c.refusal : "") << c.value;
        // A refusal sets the kind to value; a handler without an error still has its initial kind,
        // runtime.
        EXPECT_EQ(error.kind, c.refusal ? ErrorKind::value : ErrorKind::runtime) << c.value;
        ErrorHandler finite;
        // Derived from the message, so it holds for NaN and infinity alike. Values merely out of
        // range must pass the finiteness check.
        const bool infinite = c.refusal && error.message.find("finite") != std::string::npos;
        EXPECT_EQ(checked_finite(c.value, "width", finite), !infinite) << c.value;
        EXPECT_EQ(finite.message, infinite ? c.refusal : "") << c.value;
    }
}

TEST(Units, CheckedPointsRefuseTheFirstCoordinateThatDoesNotConvert) {
    // point -> database units, or the refusal (x checked first); on either side of the unchecked range.
    const double inf = INFINITY;
    const struct {
        DoublePoint point;
        const char* refusal;
        IntPoint stored;
    } cases[] = {{{1.25, -2}, nullptr, {125000, -200000}},
                 {{9.9e9, -9.9e9}, nullptr, {990000000000000, -990000000000000}},
                 {{9.1e13, -1e10}, nullptr, {9100000000000000000, -1000000000000000}},
                 {{9.3e13, 0}, "'center' is out of range.", {}},
                 {{0, -9.3e13}, "'center' is out of range.", {}},
                 {{std::nan(""), 9.3e13}, "'center' must be finite.", {}},
                 {{9.3e13, inf}, "'center' is out of range.", {}},
                 {{0, -inf}, "'center' must be finite.", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point.x << ", " << c.point.y);
        // Markers again: a refused point leaves both coordinates alone, even if x alone would have
        // converted.
        IntPoint out{7, 7};
        ErrorHandler error;
        EXPECT_EQ(checked_point_to_database(c.point, "center", out, error), !c.refusal);
        EXPECT_EQ(out, (c.refusal ? IntPoint{7, 7} : c.stored));
        EXPECT_EQ(error.message, c.refusal ? c.refusal : "");
        // In a list, the same point after a good one: the list is refused whole.
        std::vector<IntPoint> list{{1, 1}};
        ErrorHandler list_error;
        // The list starts with an old point. Success replaces it and refusal leaves the list
        // empty, unlike the single point, which keeps its former value.
        EXPECT_EQ(checked_points_to_database({{1, 2}, c.point}, "center", list, list_error), !c.refusal);
        EXPECT_EQ(list, (c.refusal ? std::vector<IntPoint>{} : std::vector<IntPoint>{{100000, 200000}, c.stored}));
        EXPECT_EQ(list_error.message, error.message);
    }
}

// The settings differ in how they treat bad input: a grid that is too small is raised to 4
// database units with a warning, while a tolerance or refinement that is not positive is refused.
// A label scaling of 0 is stored as -1 without any message.
TEST(ConfigRules, UserValuesKeptReplacedOrRefused) {
    // setting, value -> kept value (database units for lengths), warning or refusal.
    enum Setting { Grid, Tolerance, Refinement, Scaling };
    const double nan = std::nan("");
    const struct {
        Setting setting;
        double value;
        double kept;
        const char* message;
        int level;  // 1 warning, 2 refusal
        ErrorKind kind;
    } cases[] = {
        {Grid, 0.005, 500, nullptr, 0, ErrorKind::runtime},
        {Grid, 0.00004, 4, nullptr, 0, ErrorKind::runtime},
        {Grid, 0.00003, 4, "Grid value too small. Resetting to minimal value.", 1, ErrorKind::runtime},
        {Grid, -1.0, 4, "Grid value too small. Resetting to minimal value.", 1, ErrorKind::runtime},
        {Grid, nan, 4, "Grid value too small. Resetting to minimal value.", 1, ErrorKind::runtime},
        {Tolerance, 0.01, 1000, nullptr, 0, ErrorKind::runtime},
        {Tolerance, 0.000005, 1, nullptr, 0, ErrorKind::runtime},
        {Tolerance, 0.000004, 0, "Tolerance must be a positive number after conversion.", 2, ErrorKind::value},
        {Tolerance, 1e300, 0, "Tolerance must be a positive number after conversion.", 2, ErrorKind::value},
        {Refinement, 12.5, 12.5, nullptr, 0, ErrorKind::runtime},
        {Refinement, 0.0, 0, "The default mesh_refinement must be positive.", 2, ErrorKind::runtime},
        {Refinement, nan, 0, "The default mesh_refinement must be positive.", 2, ErrorKind::runtime},
        {Scaling, 0.0, -1.0, nullptr, 0, ErrorKind::runtime},
        {Scaling, -2.5, -2.5, nullptr, 0, ErrorKind::runtime},
    };
    // The tolerance rows turn on rounding: 0.000005 is half a database unit and rounds to 1,
    // whereas 0.000004 is 0.4 units, rounds to 0 and is refused.
    for (const auto& c : cases) {
        ErrorHandler error;
        int64_t length = -7;
        double number = -7.0;
        // Grid and tolerance write the integer, refinement and scaling the double; each starts at
        // -7, so a setter that stores nothing is noticed.
        const bool kept = c.setting == Grid         ? grid_setting(c.value, length, error)
                          : c.setting == Tolerance  ? tolerance_setting(c.value, length, error)
                          : c.setting == Refinement ? mesh_refinement_setting(c.value, number, error)
                                                    : label_scaling_setting(c.value, number, error);
        EXPECT_EQ(kept, c.level < 2) << c.setting << " " << c.value;
        EXPECT_EQ(error.level, c.level) << c.setting << " " << c.value;
        // A warning is read from the list, where a missing entry makes at() throw and the test
        // fail.
        const std::string message = c.level == 1 ? error.warnings.at(0) : error.message;
        // Searching backwards from position 0 tests for a prefix, so text after the expected
        // message is allowed. Rows without a message compare with an empty prefix, which matches
        // anything; the level check covers them.
        EXPECT_EQ(message.rfind(c.message ? c.message : "", 0), 0u) << message;
        EXPECT_EQ(error.kind, c.kind);
        // What a refused setting leaves in its output is not checked, so the 0 in those rows is a
        // filler.
        if (c.level == 2) continue;
        if (c.setting == Grid || c.setting == Tolerance) {
            EXPECT_EQ(length, int64_t(c.kept)) << c.value;
        } else {
            EXPECT_EQ(number, c.kept) << c.value;
        }
    }
}

// With a class name given, the message offers its own entry first and then the general one; with
// null, just the general one.
TEST(ConfigRules, MissingDefaultKeywordMessages) {
    EXPECT_EQ(missing_default_kwarg("radius", nullptr),
              "Please set 'config.default_kwargs[\"radius\"]' before trying to use it.");
    EXPECT_EQ(missing_default_kwarg("radius", "bend"),
              "Please set 'config.default_kwargs[\"bend\"][\"radius\"]' or 'config.default_kwargs[\"radius\"]' "
              "before trying to use it.");
}

// Lengths are stored in database units and shown in user units. The texts handed in appear as they
// are, and the two flags as True and False.
TEST(ConfigRules, TextOfTheSettings) {
    ConfigSettings settings;
    const ConfigTexts texts{"(unset)", "{}", "{'a': 1}", true, false};
    const std::string tail = "\n- default technology: (unset)\n- default time steppers: {}\n- default kwargs: {'a': 1}"
                             "\n- use local mode solver: True\n- compile circuit time steppers: False";
    EXPECT_EQ(config_text(settings, texts),
              "Current configuration:\n- grid: 0.001\n- tolerance: 0.005\n- default mesh refinement: 20" + tail);
    // The values show six significant digits: 12345678 units are 123.45678 and print as 123.457, 7
    // units print as 7e-05, and the binary error of 0.1 + 0.2 disappears.
    settings.grid = 12345678;
    settings.tolerance = 7;
    settings.default_mesh_refinement = 0.1 + 0.2;
    EXPECT_EQ(config_text(settings, texts),
              "Current configuration:\n- grid: 123.457\n- tolerance: 7e-05\n- default mesh refinement: 0.3" + tail);
}

// The exact rational value of a double or an integer.
boost::multiprecision::cpp_rational exact(double value) { return boost::multiprecision::cpp_rational(value); }
// Goes through an integer type, since a double would round values such as 2 to the power 53 plus 1
// and spoil the comparison.
boost::multiprecision::cpp_rational exact(int64_t value) {
    return boost::multiprecision::cpp_rational(boost::multiprecision::cpp_int(value));
}

// Checks both directions against rational numbers, which carry no rounding error, so the test does
// not depend on the arithmetic it judges.
TEST(Units, ConversionsAreCorrectlyRounded) {
    using boost::multiprecision::cpp_rational;
    const cpp_rational unit(DATABASE_UNIT), half(1, 2);
    // A fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    std::vector<double> users = {1.5e-5, -2.5e-5, 0.1, 0.3, 9.19e13, -9.19e13, 2618598302590.1602, 1e-300};
    std::vector<int64_t> databases = {1, -3, 9190000000000000000, INT64_MAX, INT64_MIN, (int64_t(1) << 53) + 1};
    for (int i = 0; i < 20000; i++) {
        // The shift leaves 53 bits, as many as a double holds, so the conversion is exact.
        // Dividing by a power of two up to 2 to the power 69 then spreads the sizes without
        // further rounding.
        const double mantissa = double(random() >> 11);
        users.push_back(std::ldexp(mantissa, -int(random() % 70)) * (random() & 1 ? 1 : -1));
        // The random shift gives numbers of all lengths and both signs, from full 64-bit values
        // down to a single bit.
        databases.push_back(int64_t(random()) >> (random() % 64));
    }
    for (const double user : users) {
        // Large random values exceed the 64-bit range after multiplication by 100000 and have no
        // result to compare.
        if (!database_representable(user)) continue;
        // The nearest integer to user * 100000, halfway cases away from zero.
        const cpp_rational product = exact(user) * unit;
        const cpp_rational difference = product - exact(to_database(user));
        // The difference is exact minus stored. For 0.015625 the product is 1562.5 and the stored
        // value 1563, so the difference is -1/2, which is right only for a positive product;
        // negative ones mirror it.
        const bool nearest = (difference < half && difference > -half) || (difference == -half && product > 0) ||
                             (difference == half && product < 0);
        EXPECT_TRUE(nearest) << user;
    }
    for (const int64_t database : databases) {
        // No double lies closer to database / 100000.
        const cpp_rational quotient = exact(database) / unit;
        const double user = from_database(database);
        auto distance = [&](double x) {
            const cpp_rational d = exact(x) - quotient;
            return d < 0 ? cpp_rational(-d) : d;
        };
        // Comparing with the next double on either side is enough, because those further away are
        // also further from the quotient. Equality is allowed for a quotient midway between two
        // doubles.
        EXPECT_LE(distance(user), distance(std::nextafter(user, HUGE_VAL))) << database;
        EXPECT_LE(distance(user), distance(std::nextafter(user, -HUGE_VAL))) << database;
    }
}

// The result is the number of points removed. Of the six points two repeat their predecessor and
// the last repeats the first, so 3 go. One point always stays, even if the whole ring is the same
// point twice.
TEST(Units, RemoveRepeatedVertices) {
    std::vector<IntPoint> ring = {{0, 0}, {0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 0}};
    EXPECT_EQ(remove_repeated_vertices(ring), 3u);
    EXPECT_EQ(ring, (std::vector<IntPoint>{{0, 0}, {10, 0}, {10, 10}}));
    std::vector<IntPoint> one = {{1, 1}};
    EXPECT_EQ(remove_repeated_vertices(one), 0u);
    std::vector<IntPoint> none;
    EXPECT_EQ(remove_repeated_vertices(none), 0u);
    std::vector<IntPoint> pair = {{5, 5}, {5, 5}};
    EXPECT_EQ(remove_repeated_vertices(pair), 1u);
    EXPECT_EQ(pair, (std::vector<IntPoint>{{5, 5}}));
}

// The plain pass is the reference for two other forms: one that also returns the bounding box, and
// one that starts at a given index.
TEST(Units, RemoveRepeatedVerticesWithBoundsMatchesThePlainPass) {
    // Repeats inside, at the closing point and across the whole ring; an extreme coordinate that only a
    // repeated or closing point holds must still count (the point stays in the ring once).
    const std::vector<std::vector<IntPoint>> rings = {
        {{0, 0}, {0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 0}},
        {{-7, 3}, {4, -9}, {4, -9}, {4, -9}, {12, 1}, {-7, 3}, {-7, 3}},
        {{5, 5}, {5, 5}},
        {{1, 1}},
        {},
        {{3, 8}, {-2, 8}, {-2, -6}, {-2, -6}, {3, 8}},
        {{INT64_MIN / 2, 0}, {0, INT64_MAX / 2}, {0, INT64_MAX / 2}, {INT64_MAX / 2, INT64_MIN / 2}},
    };
    for (const auto& ring : rings) {
        std::vector<IntPoint> plain = ring, bounded = ring;
        IntBox box;
        EXPECT_EQ(remove_repeated_vertices(bounded, box), remove_repeated_vertices(plain));
        EXPECT_EQ(bounded, plain);
        // Built from the cleaned ring, so an empty ring must give an empty box, not one around the
        // origin.
        IntBox expected = IntBox::empty();
        for (const IntPoint& p : plain) expected.add(p);
        EXPECT_TRUE(boxes_equal(box, expected)) << ring.size();
        // Starting at any index up to the first repeat (or past the end when there is none inside).
        std::size_t first = 0;
        while (first + 1 < ring.size() && ring[first] != ring[first + 1]) first++;
        const std::size_t removed = ring.size() - plain.size();
        // Starting late is valid because no point before `first` equals its successor. The second
        // ring has its first repeat at index 1, so 0 and 1 are tried; rings without an inner
        // repeat also get SIZE_MAX, which must not overflow or read past the end.
        for (std::size_t start : {std::size_t(0), first / 2, first, first + 1 < ring.size() ? first : SIZE_MAX}) {
            std::vector<IntPoint> started = ring;
            EXPECT_EQ(remove_repeated_vertices(started, start), removed) << ring.size() << " from " << start;
            EXPECT_EQ(started, plain) << ring.size() << " from " << start;
        }
    }
}

// Floor goes towards negative infinity and ceil towards positive infinity, so -10 gives -100 and
// -190 gives -100.
TEST(GridMath, FloorCeilAndSBends) {
    EXPECT_EQ(grid_floor_value(-10, 100), -100);
    EXPECT_EQ(grid_floor_value(190, 100), 100);
    EXPECT_EQ(grid_ceil_value(10, 100), 100);
    EXPECT_EQ(grid_ceil_value(-190, 100), -100);
    EXPECT_EQ(grid_ceil_value(1700, 100), 1700);
    // The true floor, -9223372036854775900, does not fit in 64 bits, so the result is the lowest
    // multiple of 100 that does. The ceil of INT64_MAX is limited in the same way.
    EXPECT_EQ(grid_floor_value(INT64_MIN, 100), INT64_MIN + 8);
    EXPECT_EQ(grid_ceil_value(INT64_MAX, 100), INT64_MAX - 7);
    EXPECT_EQ(ideal_s_bend_length(0, 1000000, true, 100), 0);
    // The lengths with `true` agree with the root of offset times (4 radius - offset), rounded up
    // to the grid: 500000 times 3500000 has the root 1322875.7, giving 1322900. With `false` the
    // offset of 2500000 exceeds two radii and the length is 2 radii.
    EXPECT_EQ(ideal_s_bend_length(500000, 1000000, true, 100), 1322900);
    EXPECT_EQ(ideal_s_bend_length(2500000, 1000000, true, 100), 1936500);
    EXPECT_EQ(ideal_s_bend_length(2500000, 1000000, false, 100), 2000000);
    // Two radii are 2 to the power 63 here, one more than fits, so the length stops at INT64_MAX
    // although that is no multiple of the grid.
    EXPECT_EQ(ideal_s_bend_length(INT64_MAX, INT64_MAX / 2 + 1, false, 100), INT64_MAX);
}
