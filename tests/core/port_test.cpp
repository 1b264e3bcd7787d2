/*
 * Tests how a port is placed, copied, compared, connected, drawn and stored. The helpers build a
 * spec from named path profiles and put a port on a shared grid, so that a test mostly states a
 * position, a direction and a spec and compares the result with worked numbers. Many expected
 * values rest on the default spec and on the grid step, so a change to either moves literals in
 * several tests. Each test builds its own ports, and no state passes between tests. The function
 * at the end hands sample ports to code outside these tests.
 */
#include <gtest/gtest.h>

#include "registry_samples.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/config_settings.h"
#include "base/deep_copy.h"
#include "base/properties.h"
#include "design/port.h"
#include "design/terminal.h"
#include "geometry/path.h"
#include "geometry/rectangle.h"
#include "lmx_test_util.h"
#include "technology/port_spec.h"

using namespace lumo;
using nlohmann::json;

namespace {

// Placed centres are multiples of the step of 100 or of half of it, so the literals below hold for
// this grid alone.
const GeometryContext GRID_100{100, 500};

// The limits -20000 and 30000 come back in the axis-aligned test as a height of 50000 about a
// middle of 5000. Without an electrical spec the port counts as optical.
std::shared_ptr<PortSpec> make_spec(PathProfileMap profiles, bool electrical = false, int64_t width = 100000) {
    return std::make_shared<PortSpec>("wg", width, std::array<int64_t, 2>{-20000, 30000}, 0, 1, 0, Polarization::None,
                                      0.0, std::move(profiles), electrical ? make_electrical_spec() : nullptr);
}

// Core and cladding centred: symmetric.
std::shared_ptr<PortSpec> symmetric_spec() {
    // Both offsets are 0, so negating them, as a mirror image does, changes nothing.
    return make_spec({{"clad", {300000, 0, {2, 0}}}, {"core", {50000, 0, {1, 0}}}});
}

// A rib off the axis: only its mirror image fits it.
std::shared_ptr<PortSpec> asymmetric_spec() {
    // With offset 40000 and width 20000 the rib covers 30000 to 50000 on one side of the axis; its
    // mirror image covers -50000 to -30000.
    return make_spec({{"core", {50000, 0, {1, 0}}}, {"rib", {20000, 40000, {3, 0}}}});
}

// The bend radius is fixed at 0 and the extended flag at true; tests that need other values call
// the constructor themselves.
Port port_at(const IntPoint& center, double direction, std::shared_ptr<PortSpec> spec, bool inverted = false) {
    return Port(center, direction, 0, std::move(spec), true, inverted, GRID_100);
}

struct CenterCase {
    IntPoint point;
    double direction;
    IntPoint placed;
};

// Along the port's axis a centre goes to the full step of 100, across it to the half step of 50:
// at direction 0, (70, 70) becomes (100, 50), and at 90 it becomes (50, 100). Off the axes both
// coordinates use the half step, hence (50, 50) at 45. Ties go upwards: across the axis 75 gives
// 100 and -75 gives -50.
TEST(Port, CenterFollowsTheGridOfItsDirection) {
    // Angles count modulo 360, so 450 behaves as 90. A deviation of 1e-17 is still on the axis,
    // while 1e-10 is not and gets the half step both ways.
    const std::vector<CenterCase> cases{
        {{75, 75}, 0, {100, 100}},    {{70, 70}, 0, {100, 50}},      {{70, 70}, 90, {50, 100}},
        {{70, 70}, 45, {50, 50}},     {{-75, -75}, 0, {-100, -50}},  {{70, 70}, 1e-17, {100, 50}},
        {{70, 70}, 360, {100, 50}},   {{70, 70}, -180, {100, 50}},   {{70, 70}, 450, {50, 100}},
        {{70, 70}, 270, {50, 100}},   {{70, 70}, 1e-10, {50, 50}},
    };
    for (const CenterCase& c : cases) {
        const Port port = port_at(c.point, c.direction, symmetric_spec());
        EXPECT_EQ(port.center, c.placed) << c.direction;
    }
    Port port = port_at({70, 70}, 0, symmetric_spec());
    // Writing the direction leaves the centre where it was; set_center() then places it by the
    // rule for 90 degrees. Code that changes both must set the direction first.
    port.input_direction = 90;
    EXPECT_EQ(port.center, (IntPoint{100, 50}));
    port.set_center({70, 70}, GRID_100);
    EXPECT_EQ(port.center, (IntPoint{50, 100}));
}

TEST(Port, CopiesAndReversal) {
    // Both ports hold the same spec object, which lets the test see whether deep copies keep that
    // sharing.
    auto spec = symmetric_spec();
    auto a = std::make_shared<Port>(port_at({0, 0}, 0, spec));
    auto b = std::make_shared<Port>(port_at({1000, 0}, 180, spec));
    a->properties = make_properties();
    a->properties->entries["x"] = {int64_t(1)};
    // The map remembers what has been copied. With one map for both ports, a second copy of `a`
    // returns the first result, and the two copies share one new spec.
    DeepCopyMap map;
    auto copy_a = a->copy(map, GRID_100);
    auto copy_b = b->copy(map, GRID_100);
    EXPECT_EQ(a->copy(map, GRID_100), copy_a);
    // Shared pointers compare by address, so this asks for a new spec object; the dereferenced
    // comparisons ask for equal content.
    EXPECT_NE(copy_a->spec, spec);
    EXPECT_EQ(copy_a->spec, copy_b->spec);
    EXPECT_TRUE(*copy_a == *a);
    ASSERT_TRUE(copy_a->properties);
    EXPECT_EQ(*copy_a->properties, *a->properties);

    // Unlike copy(), the copy constructor keeps pointing at the source's spec.
    const Port shallow(*a);
    EXPECT_EQ(shallow.spec, spec);
    EXPECT_TRUE(shallow == *a);

    // Turning by 180 degrees swaps the two sides of the port and flipping `inverted` swaps them
    // back, so an off-axis profile stays where it was.
    auto back = a->reversed();
    EXPECT_EQ(back->input_direction, 180);
    EXPECT_TRUE(back->inverted);
    EXPECT_EQ(back->center, a->center);
    EXPECT_TRUE(back->properties && *back->properties == *a->properties);
}

TEST(Port, PlacementScalesTheBendRadiusBothWays) {
    Port port(IntPoint{1000, 0}, 30, 500, symmetric_spec(), true, false, GRID_100);
    // The reflection acts before the rotation: direction 30 becomes -30, and adding 90 gives 60.
    // The centre (1000, 0) is scaled to (2000, 0) and turned to (0, 2000).
    auto placed = port.transformed({0, 0}, 90, 2.0, true, GRID_100);
    // The radius of 500 doubles with the scaling and changes sign with the reflection, because a
    // bend to one side becomes a bend to the other.
    EXPECT_EQ(placed->bend_radius, -1000);
    EXPECT_TRUE(placed->inverted);
    EXPECT_DOUBLE_EQ(placed->input_direction, 60);
    EXPECT_EQ(placed->center, (IntPoint{0, 2000}));
    EXPECT_FALSE(placed->properties);

    // The in-place form works on a copy, since `port` is the source of the later cases too.
    Port in_place = port;
    in_place.transform({0, 0}, 90, 2.0, true, GRID_100);
    EXPECT_TRUE(in_place == *placed);
    EXPECT_EQ(in_place.bend_radius, -1000);

    // The value form places alike and, like the shared one, leaves the properties behind.
    Port with_properties = port;
    with_properties.properties = make_properties();
    with_properties.properties->entries["x"] = {int64_t(1)};
    const Port value = with_properties.transformed_port({0, 0}, 90, 2.0, true, GRID_100);
    EXPECT_TRUE(value == *placed);
    EXPECT_EQ(value.bend_radius, placed->bend_radius);
    EXPECT_FALSE(value.properties);

    Port halved = port;
    // Scaling gives 500, the translation makes it 510, and the full step along the axis brings it
    // back to 500. Without a reflection the radius keeps its sign.
    halved.transform({10, 0}, 0, 0.5, false, GRID_100);
    EXPECT_EQ(halved.bend_radius, 250);
    EXPECT_EQ(halved.center, (IntPoint{500, 0}));
}

// In the table, matches() needs the same centre and direction, is_connected_to() the same centre
// and opposite directions. can_connect_to() depends on the specs and the inversion, so it can hold
// at a distance and at any angle.
TEST(Port, MatchingAndConnection) {
    auto sym = symmetric_spec();
    auto asym = asymmetric_spec();
    // These are the profiles of `sym` with an electrical spec added, so a refusal against `sym`
    // comes from that spec.
    auto electrical = make_spec({{"core", {50000, 0, {1, 0}}}, {"clad", {300000, 0, {2, 0}}}}, true);
    struct Case {
        Port a, b;
        bool matches, connected, can_connect;
    };
    const std::vector<Case> cases{
        {port_at({0, 0}, 0, sym), port_at({0, 0}, 360, sym), true, false, true},
        {port_at({0, 0}, 0, sym), port_at({0, 0}, 180, sym), false, true, true},
        {port_at({0, 0}, 0, sym), port_at({5000, 0}, 0, sym), false, false, true},
        // An asymmetric profile connects only to its mirror image: one of the two ports inverted.
        {port_at({0, 0}, 0, asym), port_at({0, 0}, 180, asym), false, false, false},
        {port_at({0, 0}, 0, asym), port_at({0, 0}, 180, asym, true), false, true, true},
        {port_at({0, 0}, 0, asym), port_at({0, 0}, 0, asym), true, false, false},
        {port_at({0, 0}, 0, asym), port_at({0, 0}, 0, asym, true), false, false, true},
        // Optical never pairs with electrical, even with the same profiles.
        {port_at({0, 0}, 0, sym), port_at({0, 0}, 0, electrical), false, false, false},
        {port_at({0, 0}, 0, sym), port_at({0, 0}, 180, electrical), false, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        EXPECT_EQ(c.a.matches(c.b), c.matches) << i;
        EXPECT_EQ(c.a.is_connected_to(c.b), c.connected) << i;
        EXPECT_EQ(c.a.can_connect_to(c.b), c.can_connect) << i;
    }
    const Port self = port_at({0, 0}, 0, asym);
    EXPECT_TRUE(self.matches(self));
}

TEST(Port, Equality) {
    // Each comparison below changes one argument; only the direction 450, equal to 90 modulo 360,
    // keeps the ports equal. The specs are built anew each time, so equality has to look at their
    // content and not at the pointer.
    const Port a(IntPoint{0, 0}, 90, 10, symmetric_spec(), true, false, GRID_100);
    EXPECT_TRUE(a == Port(IntPoint{0, 0}, 450, 10, symmetric_spec(), true, false, GRID_100));
    EXPECT_FALSE(a == Port(IntPoint{0, 0}, 90.1, 10, symmetric_spec(), true, false, GRID_100));
    EXPECT_FALSE(a == Port(IntPoint{0, 0}, 90, 11, symmetric_spec(), true, false, GRID_100));
    EXPECT_FALSE(a == Port(IntPoint{0, 0}, 90, 10, symmetric_spec(), false, false, GRID_100));
    EXPECT_FALSE(a == Port(IntPoint{0, 0}, 90, 10, symmetric_spec(), true, true, GRID_100));
    EXPECT_FALSE(a == Port(IntPoint{0, 0}, 90, 10, asymmetric_spec(), true, false, GRID_100));
}

TEST(Port, TerminalsFromNamedProfiles) {
    ErrorHandler error;
    // Inversion makes the rib's offset -40000, and the turn by 90 degrees puts it on the positive
    // x side: 100000 + 40000 ± 10000 gives 130000 to 150000. The structure has no extent along the
    // port, so both y bounds are 0.
    const Port port(IntPoint{100000, 0}, 90, 0, asymmetric_spec(), true, true, GRID_100);
    auto terminals = port.terminals(GRID_100, error);
    ASSERT_EQ(terminals.size(), 2u);
    const std::shared_ptr<Terminal>& rib = terminals.at("rib");
    EXPECT_EQ(rib->routing_layer, (Layer{3, 0}));
    // Across the direction of the port, the offset negated by the inversion and turned by 90 degrees.
    EXPECT_EQ(rib->structure->bounds(GRID_100, error), (IntBox{{130000, 0}, {150000, 0}}));
    EXPECT_EQ(port.terminal("rib", GRID_100, error)->structure->bounds(GRID_100, error),
              rib->structure->bounds(GRID_100, error));
    // An unknown name gives a null terminal without raising an error, so callers have to test the
    // pointer.
    EXPECT_FALSE(port.terminal("none", GRID_100, error));
    EXPECT_TRUE(error.ok());

    // A profile stored under a generated name counts as unnamed and yields no terminal.
    PathProfileMap unnamed{{unnamed_profile_name(0), {50000, 0, {1, 0}}}};
    EXPECT_TRUE(port_at({0, 0}, 0, make_spec(unnamed)).terminals(GRID_100, error).empty());
    EXPECT_TRUE(port_at({0, 0}, 0, make_spec({})).terminals(GRID_100, error).empty());
}

// The port is described by a plane across the nearest axis, and `angle_theta` is the tilt left
// between that axis and the port. The width grows with the tilt: 100000 / cos(45°) gives 141421.
// At 45 and 135 degrees, equally far from both axes, x is chosen.
TEST(Port, AxisAlignedProperties) {
    struct Case {
        double direction;
        int64_t axis;
        char sign;
        double theta, phi;
        // The extent along `axis` is 0, and the last entry is the distance between the spec's
        // limits, 30000 + 20000 = 50000.
        std::array<int64_t, 3> size;
    };
    const std::vector<Case> cases{
        {0, 0, '+', 0, 0, {0, 100000, 50000}},
        {90, 1, '+', 0, 180, {100000, 0, 50000}},
        {135, 0, '-', 45, 180, {0, 141421, 50000}},
        {45, 0, '+', 45, 0, {0, 141421, 50000}},
        {180, 0, '-', 0, 0, {0, 100000, 50000}},
        {-90, 1, '-', 0, 180, {100000, 0, 50000}},
    };
    for (const Case& c : cases) {
        const AxisAlignedProperties p = port_at({100, 200}, c.direction, symmetric_spec()).axis_aligned_properties();
        EXPECT_EQ(p.axis, c.axis) << c.direction;
        EXPECT_EQ(p.direction, c.sign) << c.direction;
        EXPECT_NEAR(p.angle_theta, c.theta, 1e-9) << c.direction;
        EXPECT_EQ(p.angle_phi, c.phi) << c.direction;
        EXPECT_EQ(p.size, c.size) << c.direction;
        EXPECT_EQ(p.center[2], 5000) << c.direction;
    }
}

TEST(Port, ProfilePaths) {
    ErrorHandler error;
    const Port port = port_at({0, 0}, 0, asymmetric_spec());
    auto forward = port.profile_paths(1000, GRID_100, error);
    // The size is asserted because the next lines index the result; with EXPECT the test would go
    // on and read past the end.
    ASSERT_EQ(forward.size(), 2u);
    EXPECT_EQ(forward[1].first, (Layer{3, 0}));
    EXPECT_EQ(forward[1].second->end_position, (IntPoint{1000, 0}));
    EXPECT_EQ(forward[1].second->end_offset, 40000);
    EXPECT_EQ(forward[1].second->cap_extensions[0], 0.0);
    // Backwards on an asymmetric, non-inverted spec the offsets are negated.
    auto backward = port.profile_paths(-1000, GRID_100, error);
    EXPECT_EQ(backward[1].second->end_position, (IntPoint{-1000, 0}));
    EXPECT_EQ(backward[1].second->end_offset, -40000);
    EXPECT_EQ(port_at({0, 0}, 0, symmetric_spec()).profile_paths(-1000, GRID_100, error)[0].second->end_offset, 0);
    // Off-axis directions extend the start by one grid step.
    auto diagonal = port_at({0, 0}, 45, asymmetric_spec()).profile_paths(1000, GRID_100, error);
    // 1000 × cos(45°) is 707.1, rounded to a whole unit and not to the grid.
    EXPECT_EQ(diagonal[1].second->end_position, (IntPoint{707, 707}));
    // The extension is a fraction of the path width: one step of 100 over the rib's 20000 is
    // 0.005.
    EXPECT_DOUBLE_EQ(diagonal[1].second->cap_extensions[0], 100.0 / 20000.0);
    EXPECT_TRUE(error.ok());
}

TEST(Port, TextForms) {
    // Text shows coordinates in units of 100000, so 150000 reads 1.5.
    const Port port(IntPoint{150000, 0}, 180, 0, symmetric_spec(), true, false, GRID_100);
    EXPECT_EQ(port.str(true), "Port(center=(1.5, 0), input_direction=180, spec=" + port.spec->str(true) +
                                  ", extended=True, inverted=False, bend_radius=0)");
    EXPECT_EQ(port.str(false), "Port at (1.5, 0) at 180 deg with spec \"wg\"");
}

TEST(Port, SvgFragments) {
    ConfigSettings settings;
    settings.svg_ports = settings.svg_port_names = true;
    settings.svg_reference_ports = true;
    settings.svg_reference_port_names = false;
    // The magnitude is the text scale: -1 and 1 add no group, -2 wraps the label in scale(2). In
    // the cases here a negative value goes with text-after-edge and a positive one with
    // text-before-edge.
    settings.svg_label_scaling = -1;
    const Port port(IntPoint{100000, 200000}, 90, -200, symmetric_spec(), true, false, GRID_100);
    // The line is as long as the spec's width, 1.0 in drawing units, and so runs from -0.5 to 0.5;
    // the negative bend radius puts the bend symbol at the -0.5 end. The label stands outside the
    // rotated group, so it does not turn with the port.
    EXPECT_EQ(port.to_svg("P0", true, settings),
              "<g transform=\"translate(1.000000 2.000000) rotate(90.000000)\"><path class=\"port\" d=\"M "
              "0,-0.500000 V 0.500000\" /><use href=\"#port-symbol\" /><g transform=\"translate(0 -0.500000)\"><use "
              "href=\"#port-bend-symbol\" /></g></g><text class=\"label\" text-anchor=\"end\" "
              "dominant-baseline=\"text-after-edge\" x=\"1.000000\" y=\"-2.000000\">P0</text>");
    // With `false` the port is drawn as one of a reference: its own symbol, without line or bend,
    // and no label because reference names are switched off.
    EXPECT_EQ(port.to_svg("P0", false, settings),
              "<g transform=\"translate(1.000000 2.000000) rotate(90.000000)\"><use href=\"#ref-port-symbol\" /></g>");
    settings.svg_reference_ports = false;
    EXPECT_EQ(port.to_svg("P0", false, settings), "");

    settings.svg_label_scaling = -2;
    // The `<` in the name has to be escaped, or it would open a tag in the SVG.
    const std::string scaled = port_at({0, 0}, 0, symmetric_spec()).to_svg("a<b", true, settings);
    EXPECT_NE(scaled.find("<g transform=\"scale(2.000000)\"><text class=\"label\" text-anchor=\"start\" "
                          "dominant-baseline=\"text-after-edge\" x=\"0.000000\" y=\"-0.000000\">a&lt;b</text></g>"),
              std::string::npos)
        << scaled;
    settings.svg_label_scaling = 1;
    // -90 and 270 point the same way but expect different anchors, so the label depends on the
    // angle as given.
    for (auto [direction, anchor] : std::vector<std::pair<double, std::string>>{
             {-90, "text-anchor=\"end\" dominant-baseline=\"text-before-edge\""},
             {270, "text-anchor=\"start\" dominant-baseline=\"text-before-edge\""},
             {-45, "text-anchor=\"start\" dominant-baseline=\"text-before-edge\""},
             {180, "text-anchor=\"end\" dominant-baseline=\"text-before-edge\""}}) {
        const std::string svg = port_at({0, 0}, direction, symmetric_spec()).to_svg("n", true, settings);
        EXPECT_NE(svg.find("<text class=\"label\" " + anchor + " x="), std::string::npos) << direction;
        EXPECT_EQ(svg.find("scale("), std::string::npos);
    }
}

TEST(Port, StreamRecordOfAStraightPort) {
    ErrorHandler error;
    auto straight = std::make_shared<Port>(port_at({100, 50}, 0, symmetric_spec()));
    const std::string record = lumo::testing::record_bytes(straight, error);
    // Head (type byte and properties offset), flags (extended only), centre, direction, spec offset.
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(uint8_t(record[0]), PortType);
    // The extended flag alone gives 1; a port neither inverted nor bent sets no other bit.
    EXPECT_EQ(uint8_t(record[2]), 1);
    auto back = lumo::testing::round_trip(straight, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->bend_radius, 0);
    EXPECT_TRUE(*back == *straight);
}

TEST(Port, JsonRecords) {
    ErrorHandler error;
    auto port = std::make_shared<Port>(IntPoint{100, 50}, 0, -7, symmetric_spec(), false, true, GRID_100);
    json record = Port::to_json(port, error);
    // The flags are stored as the integers 0 and 1, and the reader refuses other integers such as
    // the 2 below.
    EXPECT_EQ(record["extended"], 0);
    EXPECT_EQ(record["inverted"], 1);
    EXPECT_EQ(record["bend_radius"], -7);
    EXPECT_EQ(record["center"], json::array({100, 50}));
    auto back = Port::from_json(record, GRID_100, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *port);

    // Read at a coarser grid, the centre is placed again.
    auto coarse = Port::from_json(record, GeometryContext{1000, 500}, error);
    // At a step of 1000, 100 along the axis rounds to 0, and so does 50 across it at the half step
    // of 500.
    EXPECT_EQ(coarse->center, (IntPoint{0, 0}));

    json bad = record;
    // A bad flag throws, whereas a missing spec or a wrong type returns null and fills the error
    // handler, so a caller has to be ready for both.
    bad["extended"] = 2;
    try {
        Port::from_json(bad, GRID_100, error);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
    }
    bad = record;
    bad["spec"] = nullptr;
    EXPECT_FALSE(Port::from_json(bad, GRID_100, error));
    EXPECT_EQ(error.message, "Unable to read Port record: missing port specification.");
    // The spec is still null here, so the message also shows that the type is checked before the
    // spec. A new handler keeps the earlier message out of the comparison.
    bad["type"] = 23;
    ErrorHandler type_error;
    EXPECT_FALSE(Port::from_json(bad, GRID_100, type_error));
    EXPECT_EQ(type_error.message, "Expected type 'Port', found 'Terminal'.");
}

TEST(Port, SortByCenter) {
    std::vector<Port> ports;
    for (IntPoint p : {IntPoint{500, 0}, IntPoint{0, 700}, IntPoint{0, 200}, IntPoint{-100, 900}, IntPoint{500, -50}})
        ports.push_back(port_at(p, 0, symmetric_spec()));
    // This marks the port at (0, 700), which sorting moves from index 1 to index 2.
    ports[1].properties = make_properties();
    // The order is by x, and y decides between equal x: (0, 200) comes before (0, 700).
    sort_ports_by_center(ports);
    std::vector<IntPoint> centers;
    for (const Port& p : ports) centers.push_back(p.center);
    EXPECT_EQ(centers, (std::vector<IntPoint>{{-100, 900}, {0, 200}, {0, 700}, {500, -50}, {500, 0}}));
    // Each port moves as a whole.
    EXPECT_TRUE(ports[2].properties);
}

}  // namespace

// An explicit specialisation cannot live in the unnamed namespace above, but it can still use the
// helpers defined there.
template <>
RegistrySamples lumo::registry_samples<Port>() {
    // Combines an off-axis direction, a negative bend radius, inversion and properties. The centre
    // already lies on the half step of 50, so placing does not move it.
    auto full = std::make_shared<Port>(IntPoint{-100, 250}, 33.5, -123456, asymmetric_spec(), false, true, GRID_100);
    full->properties = make_properties();
    full->properties->entries["k"] = {std::string("v")};
    // The counterpart has an axis direction, no bend and no properties, with an electrical spec
    // and a negative profile offset.
    auto electrical = std::make_shared<Port>(IntPoint{0, 0}, 270, 0,
                                             make_spec({{"a", {1000, -500, {5, 5}}}}, true), true, false, GRID_100);
    return make_samples<Port>({full, electrical});
}
