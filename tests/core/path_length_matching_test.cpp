/*
 * Checks the settings object that asks for a group of nets to be matched by length, phase or group
 * delay: its validation, texts, names, equality, copies, and stream and JSON records. Small
 * builders make the groups, one of them with nearly everything set so that a dropped field shows
 * up as an inequality. Setting fields checks nothing; validate() is a separate call, which is why
 * invalid groups can be built, printed and stored here. A tolerance of 0 means unset: storage and
 * equality use that 0, while the texts show the default of the objective.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/deep_copy.h"
#include "base/interpolator.h"
#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "routing/matching/path_length_matching.h"

using namespace lumo;
using nlohmann::json;

namespace {

// Builds a table with one channel and two samples, 2.4 at 0 and 2.5 at 1. Each call returns a new
// object with the same contents, which lets the tests tell equal indices from shared ones.
std::shared_ptr<Interpolator> index_table() {
    auto index = make_interpolator();
    index->x.resize(1, 2);
    index->x << 0, 1;
    index->y.push_back({{{2.4, 0}, {2.5, 0}}, true});
    return index;
}

// Sets the nets and the objective and leaves the rest at the defaults. Nothing is checked, so
// repeated or negative nets are possible.
std::shared_ptr<PathLengthMatching> group_of(std::vector<int64_t> nets, MatchObjective objective = MatchObjective::Length) {
    auto group = make_path_length_matching();
    group->nets = std::move(nets);
    group->objective = objective;
    return group;
}

// Every recorded field set, an index, properties.
std::shared_ptr<PathLengthMatching> full_group() {
    // The nets are deliberately not in ascending order, so sorting them on the way through a
    // record or a copy would be noticed. The target and offsets have three values each to match
    // the three nets.
    auto group = group_of({4, 0, 7}, MatchObjective::GroupDelay);
    group->target = {10.5, 11.5, 12.5};
    group->offsets = {0.25, -1, 3};
    group->index = index_table();
    group->frequency = 1.9e14;
    group->tolerance = 0.02;
    group->bends = BendContract::EqualAdded;
    group->min_gap = 2.5;
    group->strict = true;
    group->properties = std::make_shared<Properties>();
    group->properties->entries["owner"] = {std::string("bus")};
    return group;
}

}  // namespace

// The specialization stands outside the unnamed namespace because it belongs to a template of lumo
// and must be declared in a namespace that encloses it. The samples cover an empty group, a full
// one, and one that has a frequency but no index.
template <>
RegistrySamples lumo::registry_samples<PathLengthMatching>() {
    auto single = group_of({3}, MatchObjective::Phase);
    single->target = {1.5};
    single->frequency = 2e14;
    return make_samples<PathLengthMatching>({make_path_length_matching(), full_group(), single});
}

struct ValidationCase {
    const char* name;
    std::shared_ptr<PathLengthMatching> group;
    const char* message;  // null: valid
};

// Lists groups with the first message that validate() should give. Several break more than one
// rule to fix the order of the checks: {-1, -1} is both negative and repeated, and the sign is
// reported. The number in a repeat message is the net itself, not its position: {5, 2, 9, 2} gives
// 2.
std::vector<ValidationCase> validation_cases() {
    // Builds a group with the given nets, then lets the case change it in place. The change is a
    // generic parameter, so each case can pass its own lambda.
    auto with = [](std::vector<int64_t> nets, auto change) {
        auto group = group_of(std::move(nets));
        change(*group);
        return group;
    };
    // The count rules differ. A target may be one value for the whole group or one per net, so 1
    // is valid for three nets and 2 is not. Offsets need one per net, so a single offset for three
    // nets fails. With no nets neither count is checked, and two targets with one offset pass.
    return {
        {"Empty", make_path_length_matching(), nullptr},
        {"Repeated", group_of({0, 0}), "Net index 0 repeated in 'nets'."},
        {"RepeatedLater", group_of({5, 2, 9, 2}), "Net index 2 repeated in 'nets'."},
        {"NegativeFirst", group_of({-1, -1}), "Net indices in 'nets' must be non-negative."},
        {"NegativeFrequency", with({}, [](auto& g) { g.frequency = -1; }), "'frequency' cannot be negative."},
        {"PhaseWithout", group_of({0, 1}, MatchObjective::Phase),
         "Objective 'phase' requires 'index' -- an interpolator over curvature holding n_eff values -- or "
         "'frequency', to mode-solve one from the route's own cross-section."},
        {"GroupDelayWithout", group_of({0, 1}, MatchObjective::GroupDelay),
         "Objective 'group_delay' requires 'index' -- an interpolator over curvature holding n_group values -- or "
         "'frequency', to mode-solve one from the route's own cross-section."},
        {"PhaseWithFrequency", with({0}, [](auto& g) { g.objective = MatchObjective::Phase; g.frequency = 2e14; }),
         nullptr},
        {"PhaseWithBoth",
         with({0}, [](auto& g) { g.objective = MatchObjective::Phase; g.frequency = 2e14; g.index = index_table(); }),
         nullptr},
        {"LengthWithIndex", with({}, [](auto& g) { g.index = index_table(); }),
         "'index' is only used by the optical objectives."},
        {"LengthWithFrequency", with({}, [](auto& g) { g.frequency = 2e14; }),
         "'frequency' is only used by the optical objectives."},
        {"NegativeTolerance", with({}, [](auto& g) { g.tolerance = -0.1; }), "'tolerance' cannot be negative."},
        {"NegativeGap", with({}, [](auto& g) { g.min_gap = -1; }), "'min_gap' cannot be negative."},
        {"TargetCount", with({0, 1, 2}, [](auto& g) { g.target = {1.0, 2.0}; }),
         "'target' must be a single value or one value per net (3), not 2."},
        {"OffsetCount", with({0, 1, 2}, [](auto& g) { g.offsets = {1.0}; }),
         "'offsets' must have one value per net (3), not 1."},
        {"CountsWithoutNets", with({}, [](auto& g) { g.target = {1.0, 2.0}; g.offsets = {1.0}; }), nullptr},
        {"SingleTarget", with({0, 1, 2}, [](auto& g) { g.target = {1.0}; }), nullptr},
        // The checks run in order: the nets before the frequency.
        {"NetsFirst", with({1, 1}, [](auto& g) { g.frequency = -1; }), "Net index 1 repeated in 'nets'."},
    };
}

class PathLengthMatchingValidation : public ::testing::TestWithParam<ValidationCase> {};

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PathLengthMatchingValidation, ::testing::ValuesIn(validation_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(PathLengthMatchingValidation, ReportsTheFirstFailure) {
    ErrorHandler error;
    const bool valid = GetParam().group->validate(error);
    // A null message marks a valid group. The early return also keeps the null pointer out of the
    // string comparison below.
    if (!GetParam().message) {
        EXPECT_TRUE(valid) << error.message;
        EXPECT_TRUE(error.ok());
        return;
    }
    EXPECT_FALSE(valid);
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, GetParam().message);
}

TEST(PathLengthMatching, TextsUseTheEffectiveTolerance) {
    // Fields that are unset, such as offsets, frequency, min_gap and strict, are left out, but an
    // unset target prints as None. The tolerance is stored as 0 and printed as the length default,
    // 0.001.
    EXPECT_EQ(make_path_length_matching()->str(true),
              "PathLengthMatching(nets=(), target=None, objective=\"length\", tolerance=0.001, bends=\"free\")");
    auto bus = group_of({0, 1, 2});
    bus->bends = BendContract::Equal;
    bus->min_gap = 10;
    EXPECT_EQ(bus->str(true), "PathLengthMatching(nets=(0, 1, 2), target=None, objective=\"length\", "
                              "tolerance=0.001, bends=\"equal\", min_gap=10)");
    EXPECT_EQ(bus->str(false), "PathLengthMatching 3 net(s), length");

    auto single = group_of({4}, MatchObjective::Phase);
    single->target = {1.5};
    single->offsets = {0.5};
    single->frequency = 2e14;
    single->strict = true;
    // One net or offset keeps the trailing comma of a Python tuple, while a single target prints
    // as a bare number. The phase objective brings its own default tolerance, 0.005.
    EXPECT_EQ(single->str(true), "PathLengthMatching(nets=(4,), target=1.5, offsets=(0.5,), objective=\"phase\", "
                                 "frequency=2e+14, tolerance=0.005, bends=\"free\", strict=True)");
    // Two targets for one net would not pass validate(), but the text prints what is stored. Two
    // values also switch the target from a bare number to a tuple.
    single->target = {1, 2.25};
    single->objective = MatchObjective::GroupDelay;
    EXPECT_NE(single->str(true).find("target=(1, 2.25), offsets=(0.5,), objective=\"group_delay\""), std::string::npos);
    // The comma in the searched text matters: without it, a tolerance such as 0.015 would match
    // too.
    EXPECT_NE(single->str(true).find("tolerance=0.01,"), std::string::npos);
    EXPECT_EQ(single->str(false), "PathLengthMatching 1 net(s), group_delay");

    // An explicit tolerance wins; an unknown objective falls back to the length default.
    single->tolerance = 0.25;
    EXPECT_EQ(single->effective_tolerance(), 0.25);
    single->tolerance = 0;
    single->objective = static_cast<MatchObjective>(9);
    EXPECT_EQ(single->effective_tolerance(), 1e-3);
}

TEST(PathLengthMatching, NamesAreExact) {
    // Starting from a value other than the default shows that a failed parse leaves the output as
    // it was. Case, a trailing space and a hyphen in place of the underscore each make a name
    // unknown.
    MatchObjective objective = MatchObjective::Phase;
    EXPECT_FALSE(parse_match_objective("Length", objective));
    EXPECT_FALSE(parse_match_objective("length ", objective));
    EXPECT_EQ(objective, MatchObjective::Phase);
    EXPECT_TRUE(parse_match_objective("group_delay", objective));
    EXPECT_EQ(objective, MatchObjective::GroupDelay);
    BendContract bends = BendContract::Free;
    EXPECT_TRUE(parse_bend_contract("equal_added", bends));
    EXPECT_EQ(bends, BendContract::EqualAdded);
    EXPECT_FALSE(parse_bend_contract("equal-added", bends));
    // Values outside the enum can come from a stream record, which keeps the byte as read, so the
    // name functions must cope with them. They return an empty string.
    EXPECT_EQ(bend_contract_name(static_cast<BendContract>(3)), "");
    EXPECT_EQ(match_objective_name(static_cast<MatchObjective>(200)), "");
}

TEST(PathLengthMatching, EqualityUsesStoredValues) {
    auto a = full_group();
    auto b = full_group();
    EXPECT_TRUE(*a == *b);  // distinct but equal indices
    // Sharing one index object must give the same answer as two equal ones, while a missing index
    // on one side makes the groups differ.
    b->index = a->index;
    EXPECT_TRUE(*a == *b);
    b->index.reset();
    EXPECT_FALSE(*a == *b);

    auto unset = make_path_length_matching();
    auto explicit_default = make_path_length_matching();
    // Both groups behave alike, with an effective tolerance of 0.001, yet one stores 0 and the
    // other 0.001. Equality compares the stored numbers, so they differ.
    explicit_default->tolerance = 1e-3;
    EXPECT_EQ(unset->effective_tolerance(), explicit_default->effective_tolerance());
    EXPECT_FALSE(*unset == *explicit_default);

    auto nan = make_path_length_matching();
    // NaN is unequal to itself, so a copy with the same NaN target is unequal to its source. An
    // object compared with itself is still equal, which means that identity is decided before the
    // values are looked at.
    nan->target = {std::nan("")};
    DeepCopyMap map;
    EXPECT_FALSE(*nan == *nan->copy(map));
    EXPECT_TRUE(*nan == *nan);  // the same object

    auto order = group_of({0, 1});
    EXPECT_FALSE(*order == *group_of({1, 0}));
}

TEST(PathLengthMatching, CopiesShareIndicesThroughOneMap) {
    auto a = full_group();
    auto b = group_of({1, 2}, MatchObjective::Phase);
    b->index = a->index;
    // One map must serve both copies: it remembers the index copied for the first group and hands
    // the same copy to the second. With a map for each call, the copied groups would no longer
    // share an index.
    DeepCopyMap map;
    auto ca = a->copy(map);
    auto cb = b->copy(map);
    EXPECT_TRUE(*ca == *a);
    EXPECT_NE(ca->index, a->index);
    EXPECT_EQ(ca->index, cb->index);
    ASSERT_TRUE(ca->properties);
    EXPECT_NE(ca->properties, a->properties);
    EXPECT_EQ(*ca->properties, *a->properties);
    // The group itself is not recorded: a second copy is a new object.
    EXPECT_NE(a->copy(map), ca);
    // The plain copy shares the index.
    PathLengthMatching plain(*a);
    EXPECT_EQ(plain.index, a->index);
    EXPECT_FALSE(plain.has_id);
}

TEST(PathLengthMatchingRecords, StreamCarriesStoredFields) {
    auto group = full_group();
    group->tolerance = 0;  // unset: stored as 0
    group->objective = static_cast<MatchObjective>(7);  // kept as stored, no validation
    ErrorHandler error;
    auto back = lumo::testing::round_trip(group, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *group);
    EXPECT_EQ(back->tolerance, 0.0);

    // Without an index the flag byte is 0 and no offset follows; the strict byte ends the record.
    auto plain = group_of({-3, 2});
    plain->strict = true;
    plain->properties.reset();
    ErrorHandler write_error;
    const std::string bytes = lumo::testing::record_bytes(plain, write_error);
    // Spells out the record by hand to fix its byte order. Nets are a count followed by signed
    // values, so -3 is stored without complaint. The next two zeros are the counts of the empty
    // target and offsets.
    std::string expected;
    write_byte(expected, PathLengthMatchingType);
    write_varint64(expected, 0);  // no properties
    write_varint64(expected, 2);
    write_svarint64(expected, -3);
    write_svarint64(expected, 2);
    write_varint64(expected, 0);
    write_varint64(expected, 0);
    write_byte(expected, 0);  // objective
    write_byte(expected, 0);  // no index
    write_double(expected, 0);
    write_double(expected, 0);
    write_byte(expected, 0);  // bends
    write_double(expected, 0);
    write_byte(expected, 1);
    EXPECT_EQ(bytes, expected);
}

// Counts come from the file: one that the bytes left cannot hold is refused before anything is sized.
TEST(PathLengthMatchingRecords, CountsBeyondTheBytesAreRefused) {
    for (int field = 0; field < 3; field++) {
        std::string bytes;
        write_byte(bytes, PathLengthMatchingType);
        write_varint64(bytes, 0);
        for (int i = 0; i < field; i++) write_varint64(bytes, 0);
        // The loop writes zero counts for the lists before the one under test, so the huge count
        // lands on the nets, then on each of the next two lists. It is 2^63 - 1, which still fits
        // a signed 64-bit integer, and 64 bytes follow it, so the input has not simply ended.
        write_varint64(bytes, std::numeric_limits<uint64_t>::max() / 2);
        bytes.append(64, '\0');
        lumo::testing::RawReader reader(bytes);
        ErrorHandler error;
        EXPECT_FALSE(PathLengthMatching::read_lmx(reader.stream(), error));
        EXPECT_EQ(error.message, "Invalid value in record: invalid or corrupted file.") << field;
    }
    // A strict byte other than 0 or 1 reads as true; objective and bends bytes are kept.
    auto group = group_of({1});
    group->properties.reset();
    ErrorHandler error;
    std::string bytes = lumo::testing::record_bytes(group, error);
    // Strict is the last byte of the record, so it can be changed without working out any other
    // position. A field added after it would break this.
    bytes[bytes.size() - 1] = 7;
    lumo::testing::RawReader reader(bytes);
    auto back = PathLengthMatching::read_lmx(reader.stream(), error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(back->strict);
}

TEST(PathLengthMatchingRecords, JsonObject) {
    auto group = full_group();
    const json object = PathLengthMatching::to_json(group);
    // The count fixes the set of keys, type and version included, so a new field in the record has
    // to be reflected here.
    EXPECT_EQ(object.size(), 13u);
    EXPECT_EQ(object.at("type"), 36);
    EXPECT_EQ(object.at("type_version"), "0.0");
    EXPECT_EQ(object.at("nets"), json({4, 0, 7}));
    EXPECT_EQ(object.at("objective"), "group_delay");
    EXPECT_EQ(object.at("bends"), "equal_added");
    EXPECT_EQ(object.at("strict"), true);
    // The index is written as a whole object inside the group, with a type number of its own.
    EXPECT_EQ(object.at("index").at("type"), 32);
    EXPECT_EQ(object.at("tolerance"), 0.02);

    auto unset = make_path_length_matching();
    // An unknown contract has an empty name, but the JSON writer puts "free" in its place, so the
    // stored value is lost here, unlike in the stream. An unset index or properties are written as
    // null, not left out.
    unset->bends = static_cast<BendContract>(5);
    json plain = PathLengthMatching::to_json(unset);
    EXPECT_TRUE(plain.at("index").is_null());
    EXPECT_TRUE(plain.at("properties").is_null());
    EXPECT_EQ(plain.at("tolerance"), 0.0);
    EXPECT_EQ(plain.at("bends"), "free");

    ErrorHandler error;
    // An objective name that cannot be parsed does not fail the read: the group comes back with
    // the length objective. The known bends name next to it is still applied.
    plain["objective"] = "delay";
    plain["bends"] = "equal";
    auto back = PathLengthMatching::from_json(plain, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->objective, MatchObjective::Length);
    EXPECT_EQ(back->bends, BendContract::Equal);

    // The type number, in contrast, is checked strictly. 32 belongs to the interpolator, so the
    // result is null and the message names both types.
    plain["type"] = 32;
    EXPECT_FALSE(PathLengthMatching::from_json(plain, error));
    EXPECT_EQ(error.message, "Expected type 'PathLengthMatching', found 'Interpolator'.");
}
