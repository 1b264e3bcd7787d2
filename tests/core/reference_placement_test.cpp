// Transforms of references, connection of reference ports and the placed ports and terminals of references.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "design/model.h"
#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

const GeometryContext CONTEXT{10, 5};

// Each call builds a new object. Ports made by separate calls hold equal but distinct
// specifications, so a match between them rests on content and not on the pointer.
std::shared_ptr<PortSpec> spec(PathProfileMap profiles = {{"core", {500, 0, {1, 0}}}}, bool electrical = false) {
    return std::make_shared<PortSpec>("wg", 1000, std::array<int64_t, 2>{0, 200}, 0, 1, 0, Polarization::None, 0.0,
                                      std::move(profiles), electrical ? make_electrical_spec() : nullptr);
}

std::shared_ptr<Port> port_at(IntPoint center, double direction, std::shared_ptr<PortSpec> port_spec = spec()) {
    return std::make_shared<Port>(center, direction, 0, std::move(port_spec), true, false, CONTEXT);
}

// A component with one port P0 at the given place.
std::shared_ptr<Component> with_port(IntPoint center, double direction, std::shared_ptr<PortSpec> port_spec = spec()) {
    auto c = std::make_shared<Component>("child", nullptr);
    c->add_port(port_at(center, direction, std::move(port_spec)), "P0");
    return c;
}

TEST(ReferenceTransform, ExactAndGeneralPaths) {
    struct Case {
        IntPoint origin;
        double rotation;
        double scaling;
        bool reflection;
        IntPoint translation;
        IntPoint expected_origin;
        double expected_rotation;
        double expected_scaling;
        bool expected_reflection;
    };
    // Multiples of 90 must be exact: (10, 3) turned by 180 and moved by (5, 5) gives (-5, 2). At
    // 90.0000001 the origin is off by about 0.002 units and rounds to (0, 1000000), but the angle
    // is stored as given, and -270 is not changed to 90. The last row runs in order: reflect to
    // (3, -4), turn by 30 to (4.60, -1.96), add (1, 1), and round to (6, -1).
    const std::vector<Case> cases{
        {{10, 0}, 90, 1, false, {0, 0}, {0, 10}, 90, 1, false},
        {{10, 0}, -270, 1, false, {0, 0}, {0, 10}, -270, 1, false},
        {{10, 3}, 180, 1, false, {5, 5}, {-5, 2}, 180, 1, false},
        {{10, 3}, -90, 1, true, {0, 0}, {-3, -10}, -90, 1, true},
        {{1000000, 0}, 90.0000001, 1, false, {0, 0}, {0, 1000000}, 90.0000001, 1, false},
        {{3, 4}, 0, 2, false, {0, 0}, {6, 8}, 0, 2, false},
        {{3, 4}, 30, 1, true, {1, 1}, {6, -1}, 30, 1, true},
    };
    for (std::size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        // No component is needed: transform works only on the reference's own placement values.
        Reference r(nullptr, c.origin, 0, 1, false);
        r.transform(c.translation, c.rotation, c.scaling, c.reflection);
        EXPECT_EQ(r.origin, c.expected_origin) << i;
        EXPECT_EQ(r.rotation, c.expected_rotation) << i;
        EXPECT_EQ(r.scaling, c.expected_scaling) << i;
        EXPECT_EQ(r.x_reflection, c.expected_reflection) << i;
    }
    // The general path rounds each coordinate to whole database units.
    Reference rounded(nullptr, {7, 0}, 0, 1, false);
    rounded.transform({0, 0}, 45, 1, false);
    // 7 times cos 45 is 4.95 in each coordinate, which rounds to 5; truncation would give 4.
    EXPECT_EQ(rounded.origin, (IntPoint{5, 5}));

    // A reflection negates the rotation and toggles the flag; twice restores both.
    Reference reflected(nullptr, {0, 5}, 30, 1, false);
    reflected.transform({0, 0}, 0, 1, true);
    // The reflection acts on the already rotated reference, so 30 becomes -30 and does not stay as
    // it was.
    EXPECT_EQ(reflected.rotation, -30);
    EXPECT_TRUE(reflected.x_reflection);
    EXPECT_EQ(reflected.origin, (IntPoint{0, -5}));
    reflected.transform({0, 0}, 0, 1, true);
    EXPECT_EQ(reflected.rotation, 30);
    EXPECT_FALSE(reflected.x_reflection);
    // The repetition never changes.
    Reference array(nullptr, {0, 0}, 0, 1, false, Repetition{2, 3, {10, 20}});
    array.transform({1, 1}, 90, 3, true);
    EXPECT_EQ(array.repetition.spacing, (IntPoint{10, 20}));
}

TEST(ReferenceTransform, AboutAPointAndAcrossAnAxis) {
    enum class Op { rotate, scale, mirror };
    constexpr int64_t far = 9'000'000'000'000'000'000;  // differences between far points leave the 64-bit range
    // Twice the angle of the axis from (-far, 0) to (far, far / 9). Its run is 2 far and its rise
    // far / 9, a slope of 1 in 18; a mirror turns things by twice the angle of its axis.
    const double shallow = 2 * std::atan2(1.0, 18.0) * 180 / 3.141592653589793;
    struct Case {
        Op op;
        double amount;
        IntPoint a, b;  // center for rotate/scale; axis end and origin for mirror
        IntPoint origin;
        double rotation;
        IntPoint expected_origin;
        double expected_rotation;
        double expected_scaling;
        bool expected_reflection;
    };
    // Scaling (21, -7) by 0.5 gives 10.5 and -3.5, and the halves round away from zero to (11,
    // -4). Mirroring is stored as a reflection across the x axis plus a turn by twice the axis
    // angle, so the y axis gives 180 degrees with the flag set. The axis y = 3 has angle 0 and
    // only moves the origin, from y 4 to y 2.
    const std::vector<Case> cases{
        {Op::rotate, 90, {10, 0}, {}, {20, 0}, 0, {10, 10}, 90, 1, false},
        {Op::rotate, -90, {0, 0}, {}, {20, 5}, 30, {5, -20}, -60, 1, false},
        {Op::scale, 2, {10, 10}, {}, {20, 0}, 0, {30, -10}, 0, 2, false},
        {Op::scale, 0.5, {0, 0}, {}, {21, -7}, 45, {11, -4}, 45, 0.5, false},
        // Across the x axis, the y axis, and a zero-length axis (nothing changes).
        {Op::mirror, 0, {10, 0}, {0, 0}, {3, 4}, 30, {3, -4}, -30, 1, true},
        {Op::mirror, 0, {0, 10}, {0, 0}, {3, 4}, 0, {-3, 4}, 180, 1, true},
        {Op::mirror, 0, {0, 5}, {0, -5}, {3, 4}, 0, {-3, 4}, 180, 1, true},
        {Op::mirror, 0, {10, 3}, {0, 3}, {3, 4}, 0, {3, 2}, 0, 1, true},
        {Op::mirror, 0, {7, 7}, {7, 7}, {3, 4}, 15, {3, 4}, 15, 1, false},
        // About far points: the shifts and the axis direction are exact.
        {Op::rotate, 0, {-far, 0}, {}, {far, 0}, 0, {far, 0}, 0, 1, false},
        {Op::scale, 0.5, {-far, 0}, {}, {far, 0}, 0, {0, 0}, 0, 0.5, false},
        {Op::mirror, 0, {far, far / 9}, {-far, 0}, {-far, 0}, 0, {-far, 0}, shallow, 1, true},
    };
    for (std::size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        // An array is used so that the loop can also show that none of the three operations
        // touches the spacing.
        Reference r(nullptr, c.origin, c.rotation, 1, false, Repetition{2, 3, {10, 20}});
        if (c.op == Op::rotate) r.rotate(c.amount, c.a);
        if (c.op == Op::scale) r.scale(c.amount, c.a);
        if (c.op == Op::mirror) r.mirror(c.a, c.b);
        EXPECT_EQ(r.origin, c.expected_origin) << i;
        // The mirror angle comes from trigonometry, so a tiny difference is allowed; origins are
        // integers and must match exactly.
        EXPECT_NEAR(r.rotation, c.expected_rotation, 1e-12) << i;
        EXPECT_EQ(r.scaling, c.expected_scaling) << i;
        EXPECT_EQ(r.x_reflection, c.expected_reflection) << i;
        EXPECT_EQ(r.repetition.spacing, (IntPoint{10, 20})) << i;
    }
    // Across a far axis, a point away from it lands at its exact image (up to double rounding).
    Reference mirrored(nullptr, {0, 0}, 0, 1, false);
    mirrored.mirror({far, far / 9}, {-far, 0});
    const long double u = 2.0L * far * 18 / 325;  // twice the projection of (far, 0) on the unit axis (18, 1)/sqrt(325)
    // Seen from the axis origin (-far, 0) the point is (far, 0). Twice its projection is (18u, u);
    // subtracting the point and adding the axis origin back gives (18u - 2 far, u). Doubles near
    // 9e18 are 1024 apart, so 4096 allows four such steps.
    EXPECT_NEAR(double(mirrored.origin.x), double(-far + u * 18 - far), 4096.0);
    EXPECT_NEAR(double(mirrored.origin.y), double(u), 4096.0);
    EXPECT_NEAR(mirrored.rotation, shallow, 1e-12);
}

TEST(ReferenceBounds, SidesMiddlesAndMoves) {
    using Side = Reference::BoxSide;
    auto child = std::make_shared<Component>("child", nullptr);
    // The box is not what the corners suggest. The centre truncates to (0, 10), and the odd size
    // of 21 reaches from 11 below the centre to 10 above it. The child's box is therefore (-11,
    // -1) to (10, 20), and the origin (5, 7) moves it to (-6, 6) and (15, 27).
    child->structures[Layer{1, 0}].push_back(std::make_shared<Rectangle>(IntBox{{-10, 0}, {11, 21}}, 0.0));
    struct Case {
        Side side;
        double value;     // with the origin at (5, 7): the box is (-6, 6)-(15, 27)
        int64_t target;
        IntPoint moved;   // origin afterwards
    };
    // A side moves by target minus value: max_x goes from 15 to 1, so the origin x drops by 14 to
    // -9. Middles can lie on a half unit, and the origin cannot: the shifts of -4.5 and -13.5 are
    // applied as -4 and -13, which leaves the middle half a unit above its target.
    const std::vector<Case> cases{
        {Side::min_x, -6, 0, {11, 7}},     {Side::min_y, 6, 0, {5, 1}},
        {Side::max_x, 15, 1, {-9, 7}},     {Side::max_y, 27, -2, {5, -22}},
        {Side::mid_x, 4.5, 0, {1, 7}},     {Side::mid_y, 16.5, 3, {5, -6}},
    };
    for (std::size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        Reference r(child, {5, 7}, 0, 1, false);
        ErrorHandler error;
        // Read before the move, because the move changes the origin and with it every coordinate
        // of the box.
        EXPECT_EQ(r.box_coordinate(c.side, CONTEXT, error), c.value) << i;
        EXPECT_TRUE(r.move_box_coordinate(c.side, c.target, "side", CONTEXT, error)) << i;
        EXPECT_EQ(r.origin, c.moved) << i;
        EXPECT_TRUE(error.ok()) << i;
    }
    // An origin that would leave the 64-bit range is refused and kept.
    Reference far(child, {0, 0}, 0, 1, false);
    ErrorHandler error;
    // The left side is at -11, so reaching the largest 64-bit value would need an origin 11 beyond
    // it. The name passed in is quoted in the message.
    EXPECT_FALSE(far.move_box_coordinate(Side::min_x, std::numeric_limits<int64_t>::max(), "x_min", CONTEXT, error));
    EXPECT_EQ(error.kind, ErrorKind::value);
    EXPECT_EQ(error.message, "'x_min' is out of range.");
    EXPECT_EQ(far.origin, (IntPoint{0, 0}));
    // An empty reference has the zero box.
    Reference empty(std::make_shared<Component>("empty", nullptr), {5, 7}, 0, 1, false);
    ErrorHandler quiet;
    // The zero box is not shifted by the origin (5, 7), so an empty reference reports 0 and not 7.
    EXPECT_EQ(empty.box_coordinate(Side::max_y, CONTEXT, quiet), 0);
}

TEST(ReferencePorts, NamedItemsPortsThen3DPortsThenTerminals) {
    auto child = with_port({0, 0}, 180);
    // Held directly: add_port3d would replace the planar port of that name.
    child->ports3d["P0"] = std::make_shared<Port3D>(IntPoint3{10, 0, 50}, DoubleVector3{1, 0, 0},
                                                    std::make_shared<GaussianMode>(1000, 0, 0, 1e-3), CONTEXT);
    child->terminals["P0"] =
        std::make_shared<Terminal>(Layer{1, 0}, std::make_shared<Rectangle>(IntBox{{0, 0}, {20, 20}}, 0.0));
    // One terminal object under two names: a lookup must go by the name asked for and not by the
    // object.
    child->terminals["T"] = child->terminals["P0"];
    struct Case {
        std::string name;
        std::vector<std::string> kinds;  // of the component's items, in order
    };
    const std::vector<Case> cases{{"P0", {"port", "port3d", "terminal"}}, {"T", {"terminal"}}, {"X", {}}};
    // Tells the items apart by their dynamic type, since named_items returns them all through the
    // base class.
    auto kind = [](const std::shared_ptr<BaseType>& item) {
        if (std::dynamic_pointer_cast<Port>(item)) return "port";
        if (std::dynamic_pointer_cast<Port3D>(item)) return "port3d";
        return std::dynamic_pointer_cast<Terminal>(item) ? "terminal" : "other";
    };
    const Reference array(child, {0, 0}, 0, 1, false, Repetition{2, 1, {100, 0}});
    for (const Case& c : cases) {
        const auto own = child->named_items(c.name);
        ASSERT_EQ(own.size(), c.kinds.size()) << c.name;
        for (std::size_t i = 0; i < own.size(); i++) EXPECT_EQ(kind(own[i]), c.kinds[i]) << c.name << i;
        // The component's items are its own objects; the reference's are placed copies, one per element.
        if (!own.empty()) {
            // Terminals come after both kinds of ports, so the last item is the terminal of this
            // name.
            EXPECT_EQ(own.back().get(), child->terminals.at(c.name).get()) << c.name;
        }
        ErrorHandler error;
        const auto placed = array.named_items(c.name, CONTEXT, error);
        ASSERT_EQ(placed.size(), 2 * c.kinds.size()) << c.name;
        // Copies are grouped by item and then by element. For P0 the order is port, port, port3d,
        // port3d, terminal, terminal, which is why dividing the index by 2 gives the item.
        for (std::size_t i = 0; i < placed.size(); i++) EXPECT_EQ(kind(placed[i]), c.kinds[i / 2]) << c.name << i;
        if (!placed.empty()) {
            EXPECT_NE(placed.back().get(), child->terminals.at(c.name).get()) << c.name;
        }
        EXPECT_TRUE(error.ok());
    }
    ErrorHandler error;
    // Index 1 is the same planar port in the second element, shifted by the spacing of 100.
    EXPECT_EQ(std::static_pointer_cast<Port>(array.named_items("P0", CONTEXT, error)[1])->center, (IntPoint{100, 0}));
}

TEST(ReferencePorts, PlacedOncePerElement) {
    auto child = with_port({0, 0}, 180);
    child->add_port3d(std::make_shared<Port3D>(IntPoint3{10, 0, 50}, DoubleVector3{1, 0, 0},
                                               std::make_shared<GaussianMode>(1000, 0, 0, 1e-3), CONTEXT),
                      "G");
    child->terminals["T"] = std::make_shared<Terminal>(
        Layer{1, 0}, std::make_shared<Rectangle>(IntBox{{0, 0}, {20, 20}}, 0.0));
    const Reference array(child, {0, 0}, 0, 1, false, Repetition{2, 1, {100, 0}});
    const std::vector<Port> ports = array.get_port("P0", CONTEXT);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].center, (IntPoint{0, 0}));
    EXPECT_EQ(ports[1].center, (IntPoint{100, 0}));
    // Array elements are only shifted, so the direction of 180 is the same for both.
    EXPECT_EQ(ports[1].input_direction, 180);
    EXPECT_EQ(array.get_ports(CONTEXT).at("P0").size(), 2u);
    // G exists, but as a 3D port, and the planar lookup does not report it.
    EXPECT_TRUE(array.get_port("G", CONTEXT).empty());

    const Reference turned(child, {0, 0}, 90, 1, false);
    const std::vector<Port3D> spatial = turned.get_port3d("G");
    ASSERT_EQ(spatial.size(), 1u);
    // The turn acts in the plane: (10, 0) goes to (0, 10) and the height 50 stays.
    EXPECT_EQ(spatial[0].center, (IntPoint3{0, 10, 50}));
    // The direction is turned with floating-point sine and cosine, hence the small tolerance.
    EXPECT_NEAR(spatial[0].input_vector.y, 1.0, 1e-15);
    EXPECT_EQ(turned.get_ports3d().size(), 1u);

    ErrorHandler error;
    const auto terminals = array.get_terminal("T", CONTEXT, error);
    ASSERT_EQ(terminals.size(), 2u);
    EXPECT_EQ(terminals[1].structure->bounds(CONTEXT, error).min, (IntPoint{100, 0}));
    EXPECT_EQ(array.get_terminals(CONTEXT, error).at("T").size(), 2u);
    // The component's own objects are untouched.
    EXPECT_EQ(child->terminals["T"]->structure->bounds(CONTEXT, error).min, (IntPoint{0, 0}));

    const Reference rotated(with_port({10, 0}, 0), {0, 0}, 90, 1, false);
    EXPECT_EQ(rotated.get_port("P0", CONTEXT).at(0).center, (IntPoint{0, 10}));
    EXPECT_EQ(rotated.get_port("P0", CONTEXT).at(0).input_direction, 90);

    // Two ways of placing nothing: no component at all, and a repetition with a zero count.
    for (const Reference& empty : {Reference(nullptr, {0, 0}, 0, 1, false),
                                   Reference(child, {0, 0}, 0, 1, false, Repetition{1, 0, {0, 0}})}) {
        // Either form of nothing is accepted for the planar ports: no entries in the map, or no
        // ports under P0.
        EXPECT_TRUE(empty.get_ports(CONTEXT).empty() || empty.get_port("P0", CONTEXT).empty());
        EXPECT_TRUE(empty.get_port3d("G").empty());
        EXPECT_TRUE(empty.get_terminal("T", CONTEXT, error).empty());
    }
    // Placing nothing is not an error, so the handler must still be unused after the loop.
    EXPECT_TRUE(error.ok());
}

TEST(ReferenceConnect, TurnsAndLandsOnTheTarget) {
    struct Case {
        double own_direction;
        double target_direction;
        double rotation;
    };
    // Connected ports face each other, so the rotation is the target direction plus 180 minus the
    // port's own direction. For own 0 and target 270 that is 450, brought down to 90. For own 270
    // and target 0 it is -90, which stays negative.
    for (const Case& c : std::vector<Case>{{0, 0, 180}, {0, 270, 90}, {270, 0, -90}, {90, 90, 180}}) {
        auto reference = std::make_shared<Reference>(with_port({0, 0}, c.own_direction), IntPoint{0, 0}, 0, 1, false);
        ErrorHandler error;
        const Port target(IntPoint{300, 50}, c.target_direction, 0, spec(), true, false, CONTEXT);
        ASSERT_TRUE(reference->connect("P0", target, 0, CONTEXT, error)) << error.message;
        EXPECT_EQ(reference->rotation, c.rotation);
        EXPECT_FALSE(reference->x_reflection);
        const Port placed = reference->get_port("P0", CONTEXT).at(0);
        // Checks the placed port as well as the rotation, since the origin has to make up for the
        // turn.
        EXPECT_EQ(placed.center, target.center);
        EXPECT_TRUE(placed.is_connected_to(target));
    }
}

TEST(ReferenceConnect, ArrayElementsLandOnTheTarget) {
    // Element 1 of a 2 x 1 array turned by 180: the array offset does not turn with the reference.
    for (double target_direction : {0.0, 90.0, 180.0, 37.0}) {
        auto reference = std::make_shared<Reference>(with_port({0, 0}, 0), IntPoint{0, 0}, 0, 1, false,
                                                     Repetition{2, 1, {20, 0}});
        ErrorHandler error;
        const Port target(IntPoint{100, 50}, target_direction, 0, spec(), true, false, CONTEXT);
        // Connects element 1, so the origin has to end up at the target minus the array offset:
        // (100, 50) - (20, 0) = (80, 50).
        ASSERT_TRUE(reference->connect("P0", target, 1, CONTEXT, error));
        // Rebuilds the placement by hand: the offset (20, 0) is added to the origin outside the
        // rotation. The loop repeats this for several angles, 37 degrees among them, and an offset
        // that turned with the reference would miss the target at most of them.
        const IntPoint landed = transform_point(reference->component->ports["P0"]->center,
                                                reference->origin + IntPoint{20, 0}, reference->rotation,
                                                reference->scaling, reference->x_reflection);
        EXPECT_EQ(landed, target.center) << target_direction;
    }
}

TEST(ReferenceConnect, ErrorsWarningsAndMirroring) {
    auto reference = std::make_shared<Reference>(with_port({0, 0}, 0), IntPoint{5, 5}, 0, 1, false);
    const Port target(IntPoint{100, 0}, 0, 0, spec(), true, false, CONTEXT);
    struct Case {
        std::string port;
        uint64_t index;
        std::string message;
    };
    // A reference without a repetition has one element, so index 1 is already too large. The
    // component has no port G, and the second message makes clear that a 3D port of that name
    // would not count.
    for (const Case& c : std::vector<Case>{
             {"P0", 1, "Index larger than the number of repetitions in this reference."},
             {"G", 0, "Port not found in this reference's component (3D ports not included)."},
         }) {
        ErrorHandler error;
        EXPECT_FALSE(reference->connect(c.port, target, c.index, CONTEXT, error));
        EXPECT_EQ(error.message, c.message);
        // A failed connection must leave the reference where it was.
        EXPECT_EQ(reference->origin, (IntPoint{5, 5}));
    }

    ErrorHandler mixed;
    // Same profile as the reference's port; only the electrical part differs, so the warnings come
    // from that alone. The connection is still made and returns true.
    const Port electrical(IntPoint{100, 0}, 0, 0, spec({{"core", {500, 0, {1, 0}}}}, true), true, false, CONTEXT);
    EXPECT_TRUE(reference->connect("P0", electrical, 0, CONTEXT, mixed));
    EXPECT_EQ(mixed.warnings, (std::vector<std::string>{
                                  "Incompatible connection between an electrical with an optical port.",
                                  "Connecting ports with incompatible specifications."}));

    // An asymmetric specification matched directly, with equal inverted flags, mirrors the reference.
    const PathProfileMap asymmetric{{"a", {200, 150, {1, 0}}}, {"b", {200, -300, {2, 0}}}};
    // One specification object serves both ports, so the mirroring cannot be put down to a
    // mismatch between them.
    auto shared = spec(asymmetric);
    // The expected reflection depends on this, so it is verified before connecting.
    ASSERT_FALSE(shared->symmetric());
    auto mirrored = std::make_shared<Reference>(with_port({0, 0}, 0, shared), IntPoint{0, 0}, 0, 1, false);
    const Port asymmetric_target(IntPoint{100, 0}, 0, 0, shared, true, false, CONTEXT);
    ErrorHandler quiet;
    ASSERT_TRUE(mirrored->connect("P0", asymmetric_target, 0, CONTEXT, quiet));
    // Two ports that face each other see left and right swapped. With uneven offsets, 150 and -300
    // here, a plain half turn would lay the profiles on opposite sides, and reflecting the
    // reference lines them up again.
    EXPECT_TRUE(mirrored->x_reflection);
    EXPECT_TRUE(quiet.warnings.empty());
    // The origin is worked out with the reflection included, so the port still lands on the
    // target.
    EXPECT_EQ(mirrored->get_port("P0", CONTEXT).at(0).center, asymmetric_target.center);
    // A symmetric specification never mirrors.
    auto plain = std::make_shared<Reference>(with_port({0, 0}, 0), IntPoint{0, 0}, 0, 1, false);
    ASSERT_TRUE(plain->connect("P0", target, 0, CONTEXT, quiet));
    EXPECT_FALSE(plain->x_reflection);
}

// A model whose copy is a new object and which equals any other model. Only a comparison of
// pointers can show whether the component was given the same model or a copy of it.
class SharedModel : public Model {
public:
    std::string class_name() const override { return "S"; }
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return std::make_shared<SharedModel>(); }
    bool equals(const Model&, ErrorHandler&) const override { return true; }
};

TEST(ReferenceTransformedComponent, OneElementOneLevelDeep) {
    auto leaf = std::make_shared<Component>("leaf", nullptr);
    auto source = with_port({0, 500}, 0);
    source->structures[{1, 0}] = {std::make_shared<Rectangle>(IntBox{{0, 0}, {100, 100}}, 0.0)};
    auto label = make_label("twice");
    source->labels[{2, 0}] = {label, label};
    source->terminals["T"] = std::make_shared<Terminal>(Layer{3, 0}, std::make_shared<Rectangle>(IntBox{{0, 0}, {20, 20}}, 0.0));
    source->references = {std::make_shared<Reference>(leaf, IntPoint{0, 0}, 0.0, 1.0, false),
                          std::make_shared<Reference>(leaf, IntPoint{0, 0}, 0.0, 1.0, false)};
    // Connections and nets point at references inside the source, so the new component has to
    // point at its own copies; otherwise they would lead back into the source.
    source->virtual_connections.push_back({{source->references[0], "P0", 0}, {source->references[1], "P0", 0}});
    // The second end has no reference, and it has to stay null in the result.
    source->virtual_nets.push_back({{source->references[1], "T", 0, ""}, {nullptr, "T", 0, ""}});
    auto model = std::make_shared<SharedModel>();
    source->models["m"] = model;
    source->active_optical_model_name = "m";
    const Reference reference(source, IntPoint{1000, 0}, 90.0, 1.0, false, Repetition{3, 2, {100, 200}});
    ErrorHandler error;
    // Index 4 in a 3 x 2 array is column 1, row 1, which adds (100, 200) to the origin (1000, 0).
    // The element is therefore placed at (1100, 200), and the checks below start from that point.
    auto made = reference.transformed_component("made", 4, CONTEXT, error);
    ASSERT_TRUE(made) << error.message;
    const auto& placed = made->structures[Layer{1, 0}];
    const auto& labels = made->labels[Layer{2, 0}];
    // A turn of 90 takes the square from x 0 to 100 into x -100 to 0, which becomes 1000 to 1100
    // after the move.
    EXPECT_EQ(placed[0]->bounds(CONTEXT, error), (IntBox{{1000, 200}, {1100, 300}}));
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], labels[1]) << "a label held twice is copied once";
    EXPECT_EQ(labels[0]->origin, (IntPoint{1100, 200})) << "and moved once";
    // The source's label must not move, so the transformation works on copies.
    EXPECT_EQ(label->origin, (IntPoint{0, 0}));
    // The port at (0, 500) turns to (-500, 0) before the move.
    EXPECT_EQ(made->ports["P0"]->center, (IntPoint{1100 - 500, 200}));
    // Terminals of the source are not carried over, although structures, labels and ports are.
    EXPECT_TRUE(made->terminals.empty());
    EXPECT_EQ(made->models["m"], model);
    EXPECT_EQ(made->active_optical_model_name, "m");
    ASSERT_EQ(made->references.size(), 2u);
    // References are copied and moved, but the component below them is shared, so the copy goes
    // one level deep.
    EXPECT_EQ(made->references[0]->component, leaf);
    EXPECT_EQ(made->references[0]->origin, (IntPoint{1100, 200}));
    ASSERT_EQ(made->virtual_connections.size(), 1u);
    // Compares with the new component's reference, not the source's; the net below is checked the
    // same way.
    EXPECT_EQ(made->virtual_connections[0].first.reference, made->references[0]);
    EXPECT_EQ(made->virtual_nets[0][0].reference, made->references[1]);
    EXPECT_FALSE(made->virtual_nets[0][1].reference);

    ErrorHandler bad;
    // The array has 3 x 2 = 6 elements, so 5 is the last valid index and 6 the first one refused.
    EXPECT_FALSE(reference.transformed_component("x", 6, CONTEXT, bad));
    EXPECT_EQ(bad.message, "Index larger than the maximum repetition index");
    ErrorHandler missing;
    // Index 0 is within range here, so the failure comes from the null component alone.
    EXPECT_FALSE(Reference(nullptr, IntPoint{0, 0}, 0.0, 1.0, false).transformed_component("x", 0, CONTEXT, missing));
    EXPECT_EQ(missing.message, "Reference is missing a component.");
}

}  // namespace
