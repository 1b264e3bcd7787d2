/*
 * Tests poses by comparison: the same inputs go through the port path (Port, check_ports_connected
 * or event_pose) and through the pose path, and the two results have to agree. Three parameterized
 * suites cover placing a port, checking a connection and reading placed ports through
 * EventPoseMemo. Their tables hold inputs only, so the expected values are computed at run time
 * and follow any change in the port path. A last test fills the memo directly and looks its
 * entries up again. The spec builders and GRID_100 are shared by these tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "routing/builder/port_pose.h"
#include "routing/builder/route_builder.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

// Case coordinates are chosen around the half step of 50: 1050 lies on it, while 1030 and 270 do
// not and so bring out differences in snapping.
const GeometryContext GRID_100{100, 500};

// Makes a new PortSpec on each call, so two calls with equal profiles give equal but distinct
// objects; the connection cases depend on that difference.
std::shared_ptr<PortSpec> make_spec(PathProfileMap profiles, bool electrical = false) {
    return std::make_shared<PortSpec>("wg", 100000, std::array<int64_t, 2>{-20000, 30000}, 0, 1, 0, Polarization::None,
                                      0.0, std::move(profiles), electrical ? make_electrical_spec() : nullptr);
}

// Both profiles have offset 0, so mirroring leaves them unchanged and the inverted flag makes no
// difference to the shape.
std::shared_ptr<PortSpec> symmetric_spec() {
    return make_spec({{"clad", {300000, 0, {2, 0}}}, {"core", {50000, 0, {1, 0}}}});
}

// A rib off the axis: only its mirror image fits it.
std::shared_ptr<PortSpec> asymmetric_spec() {
    // Mirrored, the rib would sit at -40000 instead of 40000, where this spec has nothing.
    return make_spec({{"core", {50000, 0, {1, 0}}}, {"rib", {20000, 40000, {3, 0}}}});
}

// Compares with plain equality and no tolerance, so a direction that is off in its last bit fails.
// The name identifies the case in the failure text.
void expect_same(const PortPose& pose, const Port& port, const std::string& name) {
    EXPECT_EQ(pose.center, port.center) << name;
    EXPECT_EQ(pose.input_direction, port.input_direction) << name;
    EXPECT_EQ(pose.bend_radius, port.bend_radius) << name;
    EXPECT_EQ(pose.spec, port.spec) << name;
    EXPECT_EQ(pose.extended, port.extended) << name;
    EXPECT_EQ(pose.inverted, port.inverted) << name;
}

// The fields up to inverted describe the port before placement; the rest are the transformation
// handed unchanged to both paths.
struct PlacementCase {
    const char* name;
    IntPoint center;
    double direction;
    int64_t radius;
    bool inverted;
    IntPoint translation;
    double rotation;
    double magnification;
    bool reflection;
};

class PortPosePlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PortPosePlacement, PlacesAsTheReferenceDoes) {
    const PlacementCase& c = GetParam();
    const Port port(c.center, c.direction, c.radius, symmetric_spec(), false, c.inverted, GRID_100);
    const Port placed = port.transformed_port(c.translation, c.rotation, c.magnification, c.reflection, GRID_100);
    // The pose is placed from the original port, not from the placed one, so it has to repeat the
    // snapping, rounding and overflow behaviour of transformed_port by itself.
    expect_same(placed_pose(port, c.translation, c.rotation, c.magnification, c.reflection, GRID_100), placed, c.name);
    // Built from its values the pose gives the same port back, and turned the same as `reversed`.
    const PortPose pose(placed);
    expect_same(pose, pose.port(GRID_100), c.name);
    expect_same(pose.turned(), *placed.reversed(), c.name);
    // A centre off the grid stays where it is.
    PortPose off(placed);
    // One unit is far below the grid step, so a port() that snapped the centre again would move it
    // and fail the comparison.
    off.center = {placed.center.x + 1, placed.center.y - 1};
    expect_same(off, off.port(GRID_100), c.name);
}

// Has no positive counterpart in int64_t: negating it would need 2^63, one more than the largest
// value. Reflection cases use it for that reason.
constexpr int64_t LOWEST = std::numeric_limits<int64_t>::min();

// Several cases sit on numeric edges. A radius of 2501 halved is 1250.5 and has to round; 2^53 + 1
// is the first whole number a double cannot hold; 1000 added to the maximum less 500 no longer
// fits. In the last group directions leave the range of one turn: 180 + 270 = 450, 90 + 270 = 360,
// -270 + 90 = -180 after a reflection, and 180 + 630.5 = 810.5. The names become test name
// suffixes, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortPosePlacement,
    ::testing::Values(PlacementCase{"quarter_turn", {1000, 200}, 0, 5000, false, {300, -700}, 90, 1, false},
                      PlacementCase{"half_turn_inverted", {1000, 200}, 90, 5000, true, {0, 0}, 180, 1, false},
                      PlacementCase{"reflected", {1000, 250}, 270, 5000, false, {50, 50}, 90, 1, true},
                      PlacementCase{"magnified_radius_rounds", {1050, 0}, 180, 2501, false, {0, 0}, 0, 0.5, false},
                      PlacementCase{"diagonal_snaps_to_half_grid", {1000, 0}, 0, 0, false, {10, 10}, 45, 1, false},
                      PlacementCase{"general_angle_reflected", {1000, 330}, 0, 7, true, {0, 0}, 30, 3, true},
                      PlacementCase{"lowest_radius_reflected", {0, 0}, 0, LOWEST, false, {0, 0}, 0, 1, true},
                      PlacementCase{"translated_off_grid", {1234, 567}, 90, 0, false, {1, 1}, 0, 1, false},
                      PlacementCase{"three_quarters_reflected", {1000, 250}, 0, 5000, false, {-300, 700}, 270, 1, true},
                      PlacementCase{"half_turn_reflected", {-700, 350}, 90, -5000, true, {100, -100}, 180, 1, true},
                      PlacementCase{"beyond_whole_doubles", {1000, 0}, 0, (int64_t(1) << 53) + 1, false, {0, 0}, 90,
                                    1, false},
                      PlacementCase{"translation_overflows", {1000, -2000}, 0, 0, false,
                                    {std::numeric_limits<int64_t>::max() - 500, 0}, 0, 1, false},
                      PlacementCase{"reflection_overflows", {0, LOWEST}, 90, 0, false, {0, 0}, 90, 1, true},
                      // Directions beyond one turn or below zero, the centre off the half grid on both axes.
                      PlacementCase{"beyond_a_turn", {1030, 270}, 180, 5000, false, {30, 70}, 270, 1, false},
                      PlacementCase{"whole_turn", {1030, 270}, 90, 5000, false, {-30, 20}, 270, 1, false},
                      PlacementCase{"below_zero_reflected", {1030, 270}, 270, 5000, true, {30, -70}, 90, 1, true},
                      PlacementCase{"half_turn_below_zero", {-1030, 270}, 270, 5000, false, {70, 30}, 90, 1, true},
                      PlacementCase{"two_turns_general", {1030, 270}, 180, 5000, false, {30, 70}, 630.5, 1, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Two ports to be joined, with no expected answer stored: the test takes it from
// check_ports_connected.
struct ConnectionCase {
    const char* name;
    IntPoint a_center;
    double a_direction;
    bool a_inverted;
    IntPoint b_center;
    double b_direction;
    bool b_inverted;
    // 0: the same PortSpec object; 1: an equal one; 2: the asymmetric one for both; 3: b electrical.
    int specs;
};

class PortPoseConnection : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(PortPoseConnection, AnswersAndReportsAsThePorts) {
    const ConnectionCase& c = GetParam();
    const auto sym = symmetric_spec();
    const auto asym = asymmetric_spec();
    const std::shared_ptr<PortSpec> a_spec = c.specs == 2 ? asym : sym;
    // Case 3 reuses the symmetric profiles and adds only an electrical spec, so nothing but the
    // electrical side differs between the two ports.
    const std::shared_ptr<PortSpec> b_spec = c.specs == 0   ? sym
                                             : c.specs == 1 ? symmetric_spec()
                                             : c.specs == 2 ? asym
                                                            : make_spec(sym->path_profiles, true);
    const Port a(c.a_center, c.a_direction, 0, a_spec, true, c.a_inverted, GRID_100);
    const Port b(c.b_center, c.b_direction, 0, b_spec, true, c.b_inverted, GRID_100);
    // Separate handlers keep an error reported by one check from showing up in the other's result.
    ErrorHandler from_ports, from_poses;
    const bool expected = check_ports_connected(a, b, from_ports);
    EXPECT_EQ(check_poses_connected(PortPose(a), PortPose(b), GRID_100, from_poses), expected) << c.name;
    EXPECT_EQ(from_poses.ok(), from_ports.ok()) << c.name;
    // The wording has to match as well, so a message changed in one check must be changed in the
    // other.
    EXPECT_EQ(from_poses.message, from_ports.message) << c.name;
}

// Facing ports differ by half a turn once whole turns are removed: from -90 to 450 is 540, which
// is 360 + 180. The symmetric and asymmetric pairs with equal inversion differ only in whether the
// profile is its own mirror image. In the last case the directions face but the centres are 500
// apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortPoseConnection,
    ::testing::Values(ConnectionCase{"same_spec_facing", {0, 0}, 0, false, {0, 0}, 180, true, 0},
                      ConnectionCase{"equal_spec_facing", {0, 0}, 90, true, {0, 0}, 270, false, 1},
                      ConnectionCase{"symmetric_same_inversion", {0, 0}, 0, false, {0, 0}, 180, false, 1},
                      ConnectionCase{"asymmetric_same_inversion", {0, 0}, 0, false, {0, 0}, 180, false, 2},
                      ConnectionCase{"asymmetric_mirrored", {0, 0}, 0, false, {0, 0}, 180, true, 2},
                      ConnectionCase{"whole_turns_apart", {0, 0}, -90, false, {0, 0}, 450, true, 0},
                      ConnectionCase{"direction_within_tolerance", {0, 0}, 1e-17, false, {0, 0}, 180, true, 0},
                      ConnectionCase{"same_direction", {0, 0}, 0, false, {0, 0}, 0, true, 0},
                      ConnectionCase{"electrical_and_optical", {0, 0}, 0, false, {0, 0}, 180, true, 3},
                      ConnectionCase{"apart", {0, 0}, 0, false, {500, 0}, 180, true, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The fields from origin to reflection configure the reference. port_center moves only the port
// "in"; "out" is the same in all cases.
struct TurnedCase {
    const char* name;
    IntPoint origin;
    double rotation;
    double scaling;
    bool reflection;
    IntPoint port_center;
};

class EventPoseTurned : public ::testing::TestWithParam<TurnedCase> {};

// Each port of a component placed by a reference, read through the memo (made, then again for a second
// reference of the same orientation elsewhere), is the pose the reference places.
TEST_P(EventPoseTurned, PlacesAsTheEventDoes) {
    const TurnedCase& c = GetParam();
    const auto component = std::make_shared<Component>("bend", nullptr);
    component->ports["in"] = std::make_shared<Port>(c.port_center, 0, 5000, symmetric_spec(), true, false, GRID_100);
    // Differs from "in" in centre, direction, radius sign, both flags and spec object, so an
    // answer taken from the wrong port cannot pass unnoticed.
    component->ports["out"] = std::make_shared<Port>(IntPoint{1230, -470}, 90, -5000, symmetric_spec(), false, true,
                                                     GRID_100);
    // The component has no port called "none"; for it the memo has to agree with event_pose on
    // whether there is a pose at all.
    const std::string names[3] = {"in", "out", "none"};
    // Both live outside the loop so that the second reference meets whatever the first one left in
    // them. Created inside, they would start empty and reuse would go untested.
    EventPoseMemo memo;
    EventPortLookup lookup;
    // The second origin is derived from the first: {1000, 2000} gives {130, 2130}. Halving before
    // adding keeps it in range even for an origin near the int64_t maximum.
    for (const IntPoint origin : {c.origin, IntPoint{c.origin.x / 2 - 370, c.origin.y / 2 + 1130}}) {
        auto reference = make_reference(component);
        reference->origin = origin;
        reference->rotation = c.rotation;
        reference->scaling = c.scaling;
        reference->x_reflection = c.reflection;
        const PathEvent event{reference, PathEventKind::bend90, -1};
        for (int n = 0; n < 3; n++) {
            const std::optional<PortPose> expected = event_pose(event, names[n], GRID_100);
            const std::optional<PortPose> got = memo.placed_port(event, names[n], GRID_100, lookup, n == 1);
            // Must stop the test on a mismatch, because the lines below dereference both optionals
            // after looking only at got.
            ASSERT_EQ(got.has_value(), expected.has_value()) << c.name << " " << names[n];
            if (!got) continue;
            EXPECT_EQ(got->center, expected->center) << c.name << " " << names[n];
            EXPECT_EQ(got->input_direction, expected->input_direction) << c.name << " " << names[n];
            EXPECT_EQ(got->bend_radius, expected->bend_radius) << c.name << " " << names[n];
            EXPECT_EQ(got->spec, expected->spec) << c.name << " " << names[n];
            EXPECT_EQ(got->extended, expected->extended) << c.name << " " << names[n];
            EXPECT_EQ(got->inverted, expected->inverted) << c.name << " " << names[n];
        }
    }
}

constexpr int64_t HIGHEST = std::numeric_limits<int64_t>::max();

// In move_overflows the origin is 100 below the maximum. A quarter turn brings the ports' y
// values, 250 and -470, onto the x axis with opposite signs, so whichever way it turns one port
// passes the limit and the other stays inside. In turn_overflows the reflection meets a y that
// cannot be negated.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventPoseTurned,
    ::testing::Values(TurnedCase{"unturned", {1000, 2000}, 0, 1, false, {-500, 250}},
                      TurnedCase{"quarter", {1030, -2070}, 90, 1, false, {-500, 250}},
                      TurnedCase{"half_reflected", {-1030, 2070}, 180, 1, true, {-530, 270}},
                      TurnedCase{"three_quarters", {30, 70}, 270, 1, false, {-500, 250}},
                      TurnedCase{"three_quarters_reflected", {30, 70}, 270, 1, true, {-530, 250}},
                      TurnedCase{"diagonal", {1000, 0}, 45, 1, false, {-500, 250}},
                      TurnedCase{"scaled", {1000, 0}, 90, 2, false, {-500, 250}},
                      TurnedCase{"whole_turn", {1000, 0}, 360, 1, false, {-500, 250}},
                      TurnedCase{"move_overflows", {HIGHEST - 100, 0}, 90, 1, false, {-500, 250}},
                      TurnedCase{"turn_overflows", {0, 0}, 90, 1, true, {0, LOWEST}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Many references (the table grows several times), each with its own poses; one added twice keeps the first.
TEST(EventPoseMemo, FindsEveryReferenceAcrossGrowth) {
    // All references share this component, so the memo can tell them apart only by the reference
    // itself.
    const auto component = std::make_shared<Component>("bend", nullptr);
    const auto spec = symmetric_spec();
    std::vector<std::shared_ptr<Reference>> references;
    EventPoseMemo memo;
    for (int64_t i = 0; i < 1500; i++) {
        references.push_back(make_reference(component));
        // Centre and radius are derived from i, so an entry returned for the wrong reference shows
        // up by its numbers.
        const PortPose entry({100 * i, 0}, 0, i, spec, true, false, GRID_100);
        std::optional<PortPose> exit;
        // Leaves the exit empty for multiples of 3, which checks that a missing pose is kept as
        // missing.
        if (i % 3 != 0) exit = PortPose({0, 100 * i}, 90, -i, spec, false, true, GRID_100);
        memo.add(references.back(), entry, exit);
    }
    // Reference 7 already has both poses, since 7 % 3 is 1. Had this call replaced them, the
    // has_value checks below would fail at i = 7, and a second slot would make the size 1501.
    memo.add(references[7], std::nullopt, std::nullopt);
    EXPECT_EQ(memo.size(), references.size());
    for (int64_t i = 0; i < int64_t(references.size()); i++) {
        const EventPoseMemo::Entry* found = memo.find(references[std::size_t(i)].get());
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->reference, references[std::size_t(i)]) << i;
        ASSERT_TRUE(found->entry.has_value()) << i;
        EXPECT_EQ(found->entry->center, (IntPoint{100 * i, 0})) << i;
        EXPECT_EQ(found->entry->bend_radius, i) << i;
        ASSERT_EQ(found->exit.has_value(), i % 3 != 0) << i;
        if (found->exit) {
            EXPECT_EQ(found->exit->center, (IntPoint{0, 100 * i})) << i;
            EXPECT_EQ(found->exit->bend_radius, -i) << i;
            EXPECT_TRUE(found->exit->inverted) << i;
        }
    }
    // Shares the component but was never added, so a lookup by component would wrongly find
    // something.
    const auto stranger = make_reference(component);
    EXPECT_EQ(memo.find(stranger.get()), nullptr);
    // A memo that has had nothing added must also answer with null.
    EXPECT_EQ(EventPoseMemo().find(stranger.get()), nullptr);
}

}  // namespace
