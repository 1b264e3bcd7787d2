/*
 * Tests PortSpec as a value: mirroring, profile matching, combining, equality, text, deep copies
 * and its stream and JSON records. Small builders make the specs, and most tests change one
 * property at a time and compare through the spec's own operators. That equality ignores the
 * description and properties, so tests that care about those check them separately. The
 * registry_samples specialization supplies sample specs instead of testing anything itself.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/deep_copy.h"
#include "base/interpolator.h"
#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "technology/port_spec.h"

using namespace lumo;
using nlohmann::json;

namespace {

// The two layers differ, so otherwise equal profiles on them must not be taken for one another.
const Layer L1{1, 0};
const Layer L2{2, 0};

// Keys come from unnamed_profile_name in list order, so tests can reach the n-th profile of the
// list by calling the same function with n, starting at 0.
PathProfileMap unnamed(std::initializer_list<PathProfile> profiles) {
    PathProfileMap map;
    std::size_t i = 0;
    for (const PathProfile& p : profiles) map.emplace(unnamed_profile_name(i++), p);
    return map;
}

// The default width of 200000 and limits of 100000 either side print as 2 and (-1, 1) in the text
// tests: 100000 stored units make one printed unit.
std::shared_ptr<PortSpec> spec(PathProfileMap profiles, int64_t width = 200000,
                               std::shared_ptr<ElectricalSpec> electrical = nullptr) {
    return std::make_shared<PortSpec>("d", width, std::array<int64_t, 2>{-100000, 100000}, 0, 1, 0,
                                      Polarization::None, 0.0, std::move(profiles), std::move(electrical));
}

// Leaves the impedance null unless one is given, so specs with paths but no impedance can be
// tested too.
std::shared_ptr<ElectricalSpec> electrical(std::vector<IntPoint> voltage, std::vector<IntPoint> current,
                                           std::shared_ptr<Interpolator> impedance = nullptr) {
    auto e = make_electrical_spec();
    e->voltage_path = std::move(voltage);
    e->current_path = std::move(current);
    e->impedance = std::move(impedance);
    return e;
}

}  // namespace

// The three samples range from a plain optical spec, through one with nearly all fields filled, to
// one with no profiles and an electrical spec left as created.
template <>
RegistrySamples lumo::registry_samples<PortSpec>() {
    auto full = spec({{"core", {45000, -7, L2}}, {"", {1, 2, L1}}}, 12345,
                     electrical({{1, 2}, {-3, 4}}, {{5, 6}}, constant_impedance({50, -2}, 2)));
    full->default_radius = 500000;
    full->added_solver_modes = 3;
    full->num_modes = 2;
    full->polarization = Polarization::TM;
    full->target_neff = 2.5;
    full->properties = std::make_shared<Properties>();
    full->properties->entries["note"] = {std::string("x")};
    return make_samples<PortSpec>({spec(unnamed({{45000, 0, L1}, {90000, 3, L2}})), full,
                                   spec({}, 1, make_electrical_spec())});
}

// A spec is symmetric when each profile has a partner of the same width and layer at the negated
// offset. The failing cases break this one way at a time: no partner, another layer, another
// width. The last offset is INT64_MIN, whose negation does not fit in int64_t, and the answer
// there must be false.
TEST(PortSpecCore, SymmetryAndInversion) {
    struct Case {
        PathProfileMap profiles;
        bool symmetric;
    } cases[] = {
        {{}, true},
        {unnamed({{100000, 50000, L1}, {100000, -50000, L1}}), true},
        {unnamed({{100000, 50000, L1}}), false},
        {unnamed({{100000, 50000, L1}, {100000, -50000, L2}}), false},
        {unnamed({{100000, 50000, L1}, {90000, -50000, L1}}), false},
        {unnamed({{100000, 0, L1}, {100000, INT64_MIN, L1}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(spec(c.profiles)->symmetric(), c.symmetric);

    auto source = spec(unnamed({{100000, 50000, L1}, {20000, -3, L2}}), 200000,
                       electrical({{10, 5}, {-20, 7}}, {{1, 1}}, constant_impedance({50, 0}, 1)));
    const PortSpec inverted = source->inverted();
    // Inversion negates profile offsets and the x of path points and leaves y alone: (10, 5)
    // becomes (-10, 5).
    EXPECT_EQ(inverted.path_profiles.at(unnamed_profile_name(0)).offset, -50000);
    EXPECT_EQ(inverted.path_profiles.at(unnamed_profile_name(1)).offset, 3);
    EXPECT_EQ(inverted.electrical_spec->voltage_path, (std::vector<IntPoint>{{-10, 5}, {20, 7}}));
    EXPECT_EQ(inverted.electrical_spec->current_path, (std::vector<IntPoint>{{-1, 1}}));
    // The inverted spec owns its own impedance, so editing one spec's interpolator does not reach
    // the other.
    EXPECT_NE(inverted.electrical_spec->impedance, source->electrical_spec->impedance);
    const PortSpec back = inverted.inverted();
    // Inverting twice restores the original by value, although the impedance is by then a
    // different object.
    EXPECT_EQ(back, *source);
    EXPECT_FALSE(back.has_id);
    EXPECT_FALSE(back.properties);
}

TEST(PortSpecCore, ProfileMatchingByCoveredIntervals) {
    // The two pieces cover -300000 to -100000 and -100000 to 300000. Together that is the same
    // stretch as one profile of width 600000 at 0, so the split must not matter.
    auto split = spec(unnamed({{200000, -200000, L1}, {400000, 100000, L1}}), 600000);
    auto whole = spec(unnamed({{600000, 0, L1}}), 600000);
    // The extra profile covers 895000 to 905000, beyond the half width of 300000, and so takes no
    // part in the match.
    auto with_outside = spec(unnamed({{600000, 0, L1}, {10000, 900000, L2}}), 600000);
    auto other_layer = spec(unnamed({{600000, 0, L2}}), 600000);
    EXPECT_TRUE(split->profile_matches(whole));
    EXPECT_TRUE(whole->profile_matches(split));
    EXPECT_TRUE(whole->profile_matches(with_outside));
    EXPECT_FALSE(whole->profile_matches(other_layer));
    EXPECT_TRUE(spec({})->profile_matches(spec({})));

    // Touching intervals merge; a gap does not.
    auto touching = spec(unnamed({{2, -1, L1}, {2, 1, L1}}), 4);
    // These cover -2.5 to -1.5 and 1.5 to 2.5, leaving the middle open, while the touching pair
    // meets at 0 and covers -2 to 2. Odd widths put edges on half units, which whole-number
    // halving would lose.
    auto gapped = spec(unnamed({{1, -2, L1}, {1, 2, L1}}), 4);
    auto full = spec(unnamed({{4, 0, L1}}), 4);
    EXPECT_TRUE(touching->profile_matches(full));
    EXPECT_FALSE(gapped->profile_matches(full));

    // Equal profiles are not enough: the number of modes must agree, and so must being electrical
    // or not.
    auto modes = spec(unnamed({{600000, 0, L1}}), 600000);
    modes->num_modes = 2;
    EXPECT_FALSE(whole->profile_matches(modes));
    auto electric = spec(unnamed({{600000, 0, L1}}), 600000, make_electrical_spec());
    EXPECT_FALSE(whole->profile_matches(electric));
    EXPECT_TRUE(whole->profile_matches(whole));

    // Extreme values neither overflow nor match by accident.
    auto huge = spec(unnamed({{INT64_MAX, INT64_MAX, L1}, {INT64_MAX, INT64_MIN, L1}}), INT64_MAX);
    // Matching against a copy makes the comparison go through the intervals; the same pointer on
    // both sides could be answered without computing them.
    DeepCopyMap map;
    EXPECT_TRUE(huge->profile_matches(huge->copy(map)));
}

TEST(PortSpecCore, CombinationEqualityAndText) {
    auto first = spec({{"a", {1000, 0, L1}}, {"b", {2000, 5, L2}}}, 200000,
                      electrical({{1, 2}}, {}, constant_impedance({50, 0}, 1)));
    auto second = spec(unnamed({{10, 1, L1}, {20, 2, L1}, {30, 3, L2}}));
    // Profiles of the first spec come first, then those of the second shifted by 100, all under
    // new unnamed keys. Index 4 is the second spec's last profile, so its offset is 3 + 100 = 103.
    const PortSpec combined = first->combined_with(*second, 100);
    ASSERT_EQ(combined.path_profiles.size(), 5u);
    for (std::size_t i = 0; i < 5; i++) EXPECT_TRUE(combined.path_profiles.count(unnamed_profile_name(i)));
    EXPECT_EQ(combined.path_profiles.at(unnamed_profile_name(1)).offset, 5);
    EXPECT_EQ(combined.path_profiles.at(unnamed_profile_name(4)).offset, 103);
    EXPECT_TRUE(combined.is_electrical());
    EXPECT_NE(combined.electrical_spec, first->electrical_spec);
    // The electrical spec is taken from the spec the method is called on, not from the argument,
    // so the order of the two matters.
    EXPECT_FALSE(second->combined_with(*first, 0).is_electrical());

    auto a = spec({});
    auto b = spec({});
    // Neither the description nor the properties take part in equality.
    b->description = "other";
    b->properties = std::make_shared<Properties>();
    EXPECT_EQ(*a, *b);
    // target_neff is compared with a tolerance: against 0, 1e-17 still counts as equal and 1e-15
    // does not.
    b->target_neff = 1e-17;
    EXPECT_EQ(*a, *b);
    b->target_neff = 1e-15;
    EXPECT_NE(*a, *b);
    EXPECT_NE(*spec({}, 200000, make_electrical_spec()), *a);
    auto e1 = spec({}, 200000, electrical({{1, 2}}, {}, constant_impedance({50, 0}, 1)));
    // A second impedance object with the same values must compare equal, so equality looks at the
    // samples and not at the pointers.
    auto e2 = spec({}, 200000, electrical({{1, 2}}, {}, constant_impedance({50, 0}, 1)));
    EXPECT_EQ(*e1, *e2);
    e2->electrical_spec->impedance = constant_impedance({50, 1}, 1);
    EXPECT_NE(*e1, *e2);

    EXPECT_EQ(a->str(true),
              "PortSpec(description=\"d\", width=2, limits=(-1, 1), num_modes=1, added_solver_modes=0, "
              "polarization=\"\", target_neff=0, default_radius=0, path_profiles=[])");
    first->polarization = Polarization::TE;
    first->target_neff = 2.4;
    // Named profiles print as a map in braces, unnamed ones as a list in brackets. The electrical
    // fields appear only for an electrical spec.
    EXPECT_EQ(first->str(true),
              "PortSpec(description=\"d\", width=2, limits=(-1, 1), num_modes=1, added_solver_modes=0, "
              "polarization=\"TE\", target_neff=2.4, default_radius=0, path_profiles={\"a\": (0.01, 0, (1, 0)), "
              "\"b\": (0.02, 5e-05, (2, 0))}, voltage_path=[(1e-05, 2e-05)], current_path=[], "
              "impedance=Interpolator(x=[0, 1], y=[[50+0j, 50+0j]], method=\"linear\", coords=\"real_imag\", "
              "extrapolation=\"extrapolate\", parameter_names=()))");
    EXPECT_EQ(first->str(false), "Electrical PortSpec \"d\"");
    EXPECT_EQ(second->str(false), "PortSpec \"d\"");
    // Comparing from path_profiles to the end also shows that nothing follows the list for an
    // optical spec.
    const std::string text = spec(unnamed({{45000, -100000, L1}}))->str(true);
    EXPECT_EQ(text.substr(text.find("path_profiles")),
              "path_profiles=[(0.45, -1, (1, 0))])");
}

TEST(PortSpecCore, DeepCopyKeepsSharedImpedancesShared) {
    auto impedance = constant_impedance({50, 0}, 2);
    auto a = spec({}, 200000, electrical({}, {}, impedance));
    auto b = spec({}, 200000, electrical({}, {}, impedance));
    a->properties = std::make_shared<Properties>();
    // One map serves both copies: it remembers what was already copied, so the shared impedance is
    // copied once. A separate map for each would split it in two.
    DeepCopyMap map;
    auto ca = a->copy(map);
    auto cb = b->copy(map);
    // Copying again through the same map returns the earlier copy instead of making another.
    EXPECT_EQ(a->copy(map), ca);
    EXPECT_EQ(ca->electrical_spec->impedance, cb->electrical_spec->impedance);
    EXPECT_NE(ca->electrical_spec->impedance, impedance);
    EXPECT_EQ(*ca, *a);
    EXPECT_TRUE(ca->properties);
    EXPECT_NE(ca->properties, a->properties);
}

TEST(PortSpecCore, ImpedancePerModeAndProfilesOnALayer) {
    // (values in the interpolator, modes) -> values after, or refused.
    const struct {
        // An expected count of 0 means refusal. One value is repeated for all modes, so 1 value
        // and 3 modes give 3; otherwise the counts must be equal, and 2 for 3 or 3 for 1 is an
        // error.
        std::size_t values;
        uint32_t modes;
        std::size_t expected;
    } cases[] = {{1, 1, 1}, {1, 3, 3}, {3, 3, 3}, {2, 3, 0}, {3, 1, 0}};
    for (const auto& c : cases) {
        auto given = constant_impedance({50, 1}, uint32_t(c.values));
        // Set by hand to mark the input as a single value; the result must have the mark cleared.
        given->scalar_value = c.values == 1;
        ErrorHandler error;
        auto result = impedance_for_modes(*given, c.modes, error);
        ASSERT_EQ(bool(result), c.expected > 0) << c.values << " " << c.modes;
        if (!result) {
            EXPECT_EQ(error.message, "'impedance' interpolator must have a single value or one value per mode.");
            continue;
        }
        // The result is a new interpolator even when the count already fits and nothing has to be
        // repeated.
        EXPECT_NE(result, given);
        EXPECT_FALSE(result->scalar_value);
        ASSERT_EQ(result->y.size(), c.expected);
        for (const auto& value : result->y) EXPECT_EQ(value.samples[1], std::complex<double>(50, 1));
    }
    auto s = spec(unnamed({{45000, -100000, L1}, {30000, 0, Layer{2, 0}}, {20000, 100000, L1}}));
    const auto on_first = s->profiles_on(L1);
    // The profile on the other layer, between the two, is left out and the remaining ones keep
    // their order.
    ASSERT_EQ(on_first.size(), 2u);
    EXPECT_EQ(on_first[0].offset, -100000);
    EXPECT_EQ(on_first[1].offset, 100000);
    EXPECT_TRUE(s->profiles_on(Layer{9, 0}).empty());
}

TEST(PortSpecRecords, StreamRecords) {
    auto optical = spec(unnamed({{45000, 0, L1}}));
    ErrorHandler error;
    std::vector<uint64_t> offsets;
    const std::string bytes = lumo::testing::write_objects<PortSpec>({optical}, offsets, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Type byte, properties reference, then flags 0 and the description.
    EXPECT_EQ(uint8_t(bytes[offsets[0]]), PortSpecType);
    // The length of 3 is needed because the expected bytes begin with a zero, at which a string
    // built from the literal alone would end. The 1 is the length of the description "d".
    EXPECT_EQ(bytes.substr(offsets[0] + 2, 3), std::string("\0\1d", 3));

    auto full = spec({{"core", {45000, -7, L2}}, {"clad", {1, 2, L1}}}, 12345,
                     electrical({{1, 2}, {-3, 4}}, {{5, 6}}, constant_impedance({50, -2}, 2)));
    full->default_radius = 500000;
    full->added_solver_modes = 3;
    full->num_modes = 2;
    full->polarization = Polarization::TM;
    full->target_neff = 2.5;
    full->properties = std::make_shared<Properties>();
    for (const auto& source : {optical, full}) {
        ErrorHandler e;
        auto back = lumo::testing::round_trip(source, e);
        ASSERT_TRUE(back) << e.message;
        EXPECT_EQ(*back, *source);
        // Needed besides the comparison above, which would pass with a lost description.
        EXPECT_EQ(back->description, source->description);
    }

    // A negative radius is not stored.
    auto negative = spec({});
    negative->default_radius = -5;
    ErrorHandler e;
    // Reading gives 0, so a negative radius does not survive a round trip.
    EXPECT_EQ(lumo::testing::round_trip(negative, e)->default_radius, 0);

    // Every truncation of a record fails.
    auto no_impedance = spec({{"core", {45000, -7, L2}}}, 12345, electrical({{1, 2}, {-3, 4}}, {{5, 6}}));
    no_impedance->default_radius = 7;
    // Opened on empty input because only its stream is wanted; write_lmx puts the bytes in record.
    lumo::testing::RawReader writer("");
    std::string record;
    ErrorHandler w;
    PortSpec::write_lmx(writer.stream(), record, no_impedance, w);
    // Runs from the empty record to one byte short of the full one. The complete record is read
    // afterwards, which shows that the failures come from the cut and not from the bytes.
    for (std::size_t cut = 0; cut < record.size(); cut++) {
        lumo::testing::RawReader reader(record.substr(0, cut));
        ErrorHandler r;
        EXPECT_FALSE(PortSpec::read_lmx(reader.stream(), r)) << cut;
    }
    lumo::testing::RawReader whole(record);
    ErrorHandler r;
    auto read = PortSpec::read_lmx(whole.stream(), r);
    ASSERT_TRUE(read) << r.message;
    EXPECT_EQ(*read, *no_impedance);
}

TEST(PortSpecRecords, JsonRecords) {
    PathProfileMap twelve;
    // Twelve profiles take the index to two digits, where plain text sorting would put 10 before
    // 2. Widths of 1 to 12 reveal a wrong order.
    for (std::size_t i = 0; i < 12; i++) twelve.emplace(unnamed_profile_name(i), PathProfile{int64_t(i + 1), 0, L1});
    auto many = spec(twelve);
    const json record = PortSpec::to_json(many);
    ASSERT_EQ(record["path_profiles"].size(), 12u);
    for (std::size_t i = 0; i < 12; i++) {
        EXPECT_EQ(record["path_profiles"][i]["width"], i + 1);
        EXPECT_FALSE(record["path_profiles"][i].contains("name"));
    }
    ErrorHandler error;
    auto back = PortSpec::from_json(record, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *many);

    auto full = spec({{"core", {45000, -7, L2}}}, 12345, electrical({{1, 2}}, {}, constant_impedance({50, -2}, 2)));
    full->polarization = Polarization::TE;
    const json full_record = PortSpec::to_json(full);
    EXPECT_EQ(full_record["polarization"], "TE");
    EXPECT_EQ(full_record["electrical_spec"]["voltage_path"], json::parse("[[1, 2]]"));
    EXPECT_EQ(full_record["electrical_spec"]["impedance"]["type"], 32);
    EXPECT_EQ(full_record["path_profiles"][0]["name"], "core");
    back = PortSpec::from_json(full_record, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *full);

    json mixed = full_record;
    // The first profile has a name and this one does not. Such a record throws a JSON exception
    // instead of reporting through the error handler.
    mixed["path_profiles"].push_back({{"width", 1}, {"offset", 0}, {"layer", {1, 0}}});
    EXPECT_THROW(PortSpec::from_json(mixed, error), json::exception);
    json unnamed_first = record;
    // The first profile decides: as it has no name, all are read as unnamed and a name further on
    // is dropped.
    unnamed_first["path_profiles"][1]["name"] = "ignored";
    back = PortSpec::from_json(unnamed_first, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->path_profiles.count(unnamed_profile_name(1)));

    json wrong = record;
    // A wrong type gives null and a message in the handler, unlike the mixed record above, which
    // throws.
    wrong["type"] = 7;
    EXPECT_FALSE(PortSpec::from_json(wrong, error));
    EXPECT_EQ(error.message, "Expected type 'PortSpec', found 'LayerSpec'.");
    json odd = record;
    odd["polarization"] = "XX";
    // A fresh handler, since the other one still holds the type error. An unknown polarization
    // text does not fail the read but gives None.
    ErrorHandler ok;
    EXPECT_EQ(PortSpec::from_json(odd, ok)->polarization, Polarization::None);
}

