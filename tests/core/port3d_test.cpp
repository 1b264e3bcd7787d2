/*
 * Checks 3D ports, which pair a centre and a direction vector with a Gaussian or fiber mode: how
 * they are built, compared, reversed, copied, transformed and printed, and the plane and beam
 * fields derived from them. Small factories build the ports with one shared grid context, so the
 * tests differ only in the argument under study. Expected numbers are worked out from closed
 * formulas beside the assertions or written as exact strings. The end of the file supplies sample
 * ports for the registry, one pair for each port kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "base/config_settings.h"
#include "base/deep_copy.h"
#include "base/properties.h"
#include "design/port3d.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "registry_samples.h"
#include "text_medium.h"

using namespace lumo;
using lumo::testing::TextMedium;

namespace {

const GeometryContext GRID_100{100, 500};

// The waist radius is fixed at 520000 units. Each call allocates a new mode, so a test may alter
// one port's mode without touching another port.
std::shared_ptr<Port3D> gaussian(const IntPoint3& center, const DoubleVector3& vector, double position = 0,
                                 double angle = 0, double tolerance = 1e-3) {
    return std::make_shared<Port3D>(center, vector, std::make_shared<GaussianMode>(520000, position, angle, tolerance),
                                    GRID_100);
}

// The right triangle has unequal legs, 300 and 100, so its mirror image never coincides with
// itself. Each call returns a new object, which lets tests tell equality by value from sharing.
std::shared_ptr<Polygon> asymmetric_polygon() {
    return std::make_shared<Polygon>(Ring{{0, 0}, {300, 0}, {0, 100}}, GRID_100);
}

// Gives a mode with num_modes 2, added_solver_modes 1, target_neff 1.45 and a single cross-section
// entry in glass. The structure is held by pointer, so ports built from the same polygon share it,
// while the mode is new on each call.
std::shared_ptr<Port3D> fiber(std::shared_ptr<Structure> structure, const DoubleVector3& vector = {0, 0, 1},
                              IntPoint limits = {-100, 100}) {
    auto mode = make_fiber_mode({1000, 2000}, limits, 1.45, 2, 1, Polarization::TE);
    mode->cross_section.push_back({std::move(structure), std::make_shared<TextMedium>("glass")});
    return std::make_shared<Port3D>(IntPoint3{0, 0, 0}, vector, mode, GRID_100);
}

TEST(Port3D, ConstructionSnapsAndNormalises) {
    auto a = gaussian({75, 25, -25}, {0, 0, 2});
    // Centres snap to multiples of 50, half of the grid value 100, and halves round upward: 75
    // goes to 100, 25 to 50 and -25 to 0. Below, -26 goes to -50 because it lies past the
    // midpoint.
    EXPECT_EQ(a->center, (IntPoint3{100, 50, 0}));
    EXPECT_EQ(a->input_vector, (DoubleVector3{0, 0, 1}));
    EXPECT_EQ(a->type_id, GaussianPortType);
    EXPECT_EQ(gaussian({-26, 24, 0}, {1, 0, 0})->center, (IntPoint3{-50, 0, 0}));
    // A vector this short is kept as given; dividing by its length would turn it into a full unit
    // vector along x.
    EXPECT_EQ(gaussian({0, 0, 0}, {1e-17, 0, 0})->input_vector, (DoubleVector3{1e-17, 0, 0}));
    EXPECT_EQ(fiber(asymmetric_polygon())->type_id, FiberPortType);
    EXPECT_EQ(fiber(asymmetric_polygon())->num_modes(), 2u);
    EXPECT_EQ(a->num_modes(), 1u);
}

TEST(Port3D, ModeComparisons) {
    auto base = gaussian({0, 0, 0}, {0, 0, 1}, 100, 10, 1e-3);
    EXPECT_TRUE(base->matches(*base));
    EXPECT_TRUE(base->matches(*std::make_shared<Port3D>(*base)));
    // 370 is 10 plus a full turn, so the polarization angle is compared modulo 360.
    EXPECT_TRUE(base->matches(*gaussian({0, 0, 0}, {0, 0, 1}, 100, 370, 1e-3)));
    auto tolerance = gaussian({0, 0, 0}, {0, 0, 1}, 100, 10, 1e-2);
    // The field tolerance does not take part in matches, but equality does compare it. A fiber's
    // extrusion limits are treated the same way below.
    EXPECT_TRUE(base->matches(*tolerance));
    EXPECT_FALSE(*base == *tolerance);
    auto tilted = std::make_shared<Port3D>(*base);
    // Writing the field directly bypasses the constructor's normalisation. Even a difference of
    // 1e-15 must fail, so direction vectors are compared without a tolerance.
    tilted->input_vector.x = 1e-15;
    EXPECT_FALSE(base->matches(*tilted));
    EXPECT_FALSE(base->matches(*gaussian({0, 0, 50}, {0, 0, 1}, 100, 10, 1e-3)));
    EXPECT_FALSE(base->matches(*fiber(asymmetric_polygon())));

    auto polygon = asymmetric_polygon();
    auto a = fiber(polygon);
    auto limits = fiber(polygon, {0, 0, 1}, {-200, 100});
    EXPECT_TRUE(a->matches(*limits));
    EXPECT_FALSE(*a == *limits);
    // The two ports hold separate polygon objects, so this passes only if structures are compared
    // by value and not by pointer.
    EXPECT_TRUE(*a == *fiber(asymmetric_polygon()));
    auto medium = fiber(polygon);
    static_cast<FiberMode&>(*medium->mode).cross_section[0].medium = std::make_shared<TextMedium>("air");
    EXPECT_FALSE(a->matches(*medium));
    auto empty = fiber(polygon);
    static_cast<FiberMode&>(*empty->mode).cross_section.clear();
    EXPECT_FALSE(a->matches(*empty));
}

TEST(Port3D, Connection) {
    ErrorHandler error;
    auto source = gaussian({0, 0, 0}, {0, 0, 1}, 3, 20);
    // Position is signed relative to the port's direction. The source gives a waist distance of -1
    // * 3 = -3 and the opposite port gives +1 * -3 = -3, so both describe the same waist; position
    // 3 on the opposite port would give +3. The polarization angle changes sign too.
    EXPECT_TRUE(source->is_connected_to(*gaussian({0, 0, 0}, {0, 0, -1}, -3, -20), GRID_100, error));
    EXPECT_FALSE(source->is_connected_to(*gaussian({0, 0, 0}, {0, 0, -1}, 3, -20), GRID_100, error));

    // The mirror image of an asymmetric cross-section connects; the same section does not.
    auto polygon = asymmetric_polygon();
    // Each x is negated, taking (300, 0) to (-300, 0), and the vertices are listed in reverse so
    // that the ring stays counterclockwise.
    auto mirrored = std::make_shared<Polygon>(Ring{{0, 100}, {-300, 0}, {0, 0}}, GRID_100);
    EXPECT_TRUE(fiber(polygon)->is_connected_to(*fiber(mirrored, {0, 0, -1}), GRID_100, error));
    EXPECT_FALSE(fiber(polygon)->is_connected_to(*fiber(polygon, {0, 0, -1}), GRID_100, error));
    // A plain mismatch returns false without reporting an error; only a failed inversion does
    // that.
    EXPECT_TRUE(error.ok());

    auto reversed = fiber(polygon)->reversed(GRID_100, error);
    EXPECT_EQ(reversed->input_vector, (DoubleVector3{0, 0, -1}));
    EXPECT_FALSE(reversed->properties);
    // The source's structure is not touched.
    EXPECT_TRUE(*polygon == *asymmetric_polygon());
}

// A mode whose inverse cannot be built: the inversion reports an error and gives nothing.
class UninvertibleMode : public GaussianMode {
public:
    UninvertibleMode() : GaussianMode(520000, 0, 0, 1e-3) {}
    std::shared_ptr<PortMode> inverted(const GeometryContext&, ErrorHandler& error) const override {
        error.set_error("No inverse.");
        return nullptr;
    }
};

TEST(Port3D, ConnectionWhenTheModeCannotBeInverted) {
    // A cross-section at the end of the coordinate range has no mirror image.
    constexpr int64_t low = std::numeric_limits<int64_t>::min();
    // With width 100 the left edge lies exactly at the lowest int64_t, -2^63. Mirroring would put
    // it at 2^63, one more than the type can hold, although the mirrored centre itself would still
    // fit.
    auto edge = fiber(std::make_shared<Rectangle>(IntPoint{low + 50, 0}, IntPoint{100, 100}, 0.0));
    auto stub = std::make_shared<Port3D>(IntPoint3{0, 0, 0}, DoubleVector3{0, 0, -1},
                                         std::make_shared<UninvertibleMode>(), GRID_100);
    // The two ports fail differently: one through its geometry, the other through a mode that
    // refuses outright. Fresh error handlers keep one failure from hiding the absence of the next.
    for (const auto& port : {edge, stub}) {
        ErrorHandler error;
        EXPECT_EQ(port->reversed(GRID_100, error), nullptr);
        EXPECT_EQ(error.level, 2);
        ErrorHandler connection_error;
        // The port passed as argument is the one inverted. The fiber port differs from the source
        // in mode kind and does not face it, yet the error is still expected, so the inversion has
        // to run before such a mismatch can end the comparison.
        EXPECT_FALSE(gaussian({0, 0, 0}, {0, 0, 1})->is_connected_to(*port, GRID_100, connection_error));
        EXPECT_EQ(connection_error.level, 2);
    }
}

TEST(Port3D, CopiesOwnTheirModes) {
    auto polygon = asymmetric_polygon();
    auto a = fiber(polygon);
    auto b = fiber(polygon);
    a->properties = make_properties();
    // The map records what has already been copied. Using the same map for both ports makes them
    // share one copied polygon, as the originals share one, and makes a repeated copy of a port
    // return the earlier result.
    DeepCopyMap map;
    auto copy_a = a->copy(map, GRID_100);
    auto copy_b = b->copy(map, GRID_100);
    EXPECT_EQ(a->copy(map, GRID_100), copy_a);
    EXPECT_NE(copy_a->mode, a->mode);
    const auto& section_a = static_cast<FiberMode&>(*copy_a->mode).cross_section[0];
    const auto& section_b = static_cast<FiberMode&>(*copy_b->mode).cross_section[0];
    EXPECT_NE(section_a.structure, polygon);
    EXPECT_EQ(section_a.structure, section_b.structure);
    // The medium is shared with the source, unlike the structure, which is duplicated.
    EXPECT_EQ(section_a.medium, static_cast<FiberMode&>(*a->mode).cross_section[0].medium);
    EXPECT_TRUE(copy_a->properties);
    EXPECT_TRUE(*copy_a == *a);

    // The copy constructor is shallower than copy(): it clones the mode, but the cross-section
    // still points to the same polygon.
    const Port3D constructed(*a);
    EXPECT_NE(constructed.mode, a->mode);
    EXPECT_EQ(static_cast<FiberMode&>(*constructed.mode).cross_section[0].structure, polygon);
    EXPECT_TRUE(constructed == *a);
}

TEST(Port3D, Transform) {
    const double n = std::sqrt(1.25);
    auto port = gaussian({1000, 0, 300}, {1, 0, 0.5});
    // Scaling and rotation come before translation: (1000, 0) doubles to (2000, 0), turns to (0,
    // 2000) and moves to (10, 2020). The z coordinate stays at 300, and the direction turns but
    // keeps unit length.
    auto placed = port->transformed({10, 20}, 90, 2.0, false);
    EXPECT_EQ(placed->center, (IntPoint3{10, 2020, 300}));
    EXPECT_NEAR(placed->input_vector.x, 0, 1e-15);
    EXPECT_NEAR(placed->input_vector.y, 1 / n, 1e-15);
    EXPECT_NEAR(placed->input_vector.z, 0.5 / n, 1e-15);
    // The last argument reflects across the x axis, negating y in both the centre and the
    // direction.
    auto mirrored = gaussian({1000, 700, 0}, {0, 1, 0})->transformed({0, 0}, 0, 1.0, true);
    EXPECT_EQ(mirrored->center, (IntPoint3{1000, -700, 0}));
    EXPECT_NEAR(mirrored->input_vector.y, -1, 1e-15);
    // No re-snapping.
    EXPECT_EQ(gaussian({0, 0, 0}, {1, 0, 0})->transformed({3, 7}, 0, 1, false)->center, (IntPoint3{3, 7, 0}));
}

TEST(Port3D, TextForms) {
    // Lengths are printed divided by 100000, so the centre's z of 100000 appears as 1 and the
    // waist radius of 520000 as 5.2.
    auto port = gaussian({0, 0, 100000}, {0, 0, -1}, 0, 0, 0.001);
    EXPECT_EQ(port->str(true), "GaussianPort((0, 0, 1), (0, 0, -1), waist_radius=5.2, waist_position=0, "
                               "polarization_angle=0, field_tolerance=0.001)");
    EXPECT_EQ(port->str(false), "GaussianPort at (0, 0, 1)");
    auto empty = std::make_shared<Port3D>(IntPoint3{0, 0, 0}, DoubleVector3{1, 0, 0},
                                          make_fiber_mode({100000, 200000}, {-100000, 300000}, 0, 1, 0,
                                                          Polarization::None),
                                          GRID_100);
    EXPECT_EQ(empty->str(true), "FiberPort((0, 0, 0), (1, 0, 0), size=(1, 2), extrusion_limits=(-1, 3), "
                                "cross_section=[], num_modes=1, added_solver_modes=0, target_neff=0, "
                                "polarization=\"\")");
    auto full = fiber(std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{100000, 100000}, 0.0));
    EXPECT_NE(full->str(true).find("cross_section=[(Rectangle(center=(0, 0), size=(1, 1), rotation=0), "
                                   "Medium(glass))], num_modes=2, added_solver_modes=1, target_neff=1.45, "
                                   "polarization=\"TE\")"),
              std::string::npos)
        << full->str(true);
}

TEST(Port3D, SvgFragments) {
    ConfigSettings settings;
    settings.svg_label_scaling = -1;
    // The symbol's rotation comes from the x and y components alone: (0, -1) gives -90 degrees
    // whatever z is. The expected text includes the sign of a negative zero, so a change in
    // arithmetic that is harmless numerically can still break it.
    auto port = gaussian({100000, 0, 0}, {0, -1, 0.5});
    EXPECT_EQ(port->to_svg("G", true, settings),
              "<g transform=\"translate(1.000000 0.000000) rotate(-90.000000)\"><use href=\"#port-symbol\" /></g>"
              "<text class=\"label\" text-anchor=\"end\" dominant-baseline=\"text-before-edge\" x=\"1.000000\" "
              "y=\"-0.000000\">G</text>");
    EXPECT_EQ(port->to_svg("G", false, settings),
              "<g transform=\"translate(1.000000 0.000000) rotate(-90.000000)\"><use href=\"#ref-port-symbol\" /></g>");
    EXPECT_EQ(port->to_svg("", true, settings).find("<text"), std::string::npos);
}

// A direction vector with its expected dominant axis, the sign along that axis, and the tilt in
// degrees: theta away from the axis and phi within the plane.
struct AxisCase {
    DoubleVector3 vector;
    int64_t axis;
    char direction;
    double theta, phi;
};

TEST(Port3DPlane, AxisAndAngles) {
    const double s = std::sqrt(0.5);
    // Phi is measured from the first in-plane axis toward the second, in x, y, z order with the
    // normal left out. For (s, 0, -s) the in-plane part (0, -s) gives -90. With a negative
    // direction half a turn is added, so (-s, 0, s) gives 90 + 180 = 270, not wrapped to -90. An
    // untilted port has phi 0, and the tie in (s, s, 0) goes to x.
    const AxisCase cases[] = {
        {{0, 0, -1}, 2, '-', 0, 0},    {{s, s, 0}, 0, '+', 45, 0},      {{s, 0, -s}, 0, '+', 45, -90},
        {{-s, 0, s}, 0, '-', 45, 270}, {{0, -1, 0}, 1, '-', 0, 0},      {{0.6, 0.8, 0}, 1, '+', 36.8699, 0},
        {{0, 0.6, 0.8}, 2, '+', 36.8699, 90},
    };
    for (const AxisCase& c : cases) {
        const auto port = gaussian({0, 0, 0}, c.vector);
        const Port3DAxisProperties p = port->axis_aligned_properties({}, {});
        EXPECT_EQ(p.axis, c.axis) << c.vector.x << ' ' << c.vector.y << ' ' << c.vector.z;
        EXPECT_EQ(p.direction, c.direction);
        EXPECT_NEAR(p.angle_theta, c.theta, 1e-4);
        EXPECT_NEAR(p.angle_phi, c.phi, 1e-9);
        EXPECT_EQ(p.size, (std::array<double, 3>{0, 0, 0}));
    }
}

std::shared_ptr<Port3D> beam(const DoubleVector3& vector, double position = 0, double angle = 0) {
    return std::make_shared<Port3D>(IntPoint3{100, 200, 300}, vector,
                                    std::make_shared<GaussianMode>(500000, position, angle, 1e-3), GRID_100);
}

TEST(Port3D, WaistDistanceAlongTheDominantAxis) {
    struct Case {
        DoubleVector3 vector;
        double sign;  // of the position for a positive distance
    };
    // The sign is opposite to that of the dominant component: (0.5, -0.8, 0.3) is dominated by y =
    // -0.8, so it is +1. Both conversions use the same sign, which makes them inverses of each
    // other.
    const std::vector<Case> cases{
        {{0, 0, 1}, -1}, {{0, 0, -1}, 1}, {{1, 0, 0}, -1}, {{0, -1, 0}, 1},
        // Ties go to the lower axis.
        {{1, 1, 0}, -1}, {{-1, 1, 0}, 1}, {{0, -1, 1}, 1}, {{0.5, -0.8, 0.3}, 1}, {{0.3, 0.3, -0.9}, 1},
    };
    for (std::size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(GaussianMode::position_for_distance(250, cases[i].vector), cases[i].sign * 250) << i;
        const GaussianMode mode(1000, -40, 0, 1e-3);
        EXPECT_EQ(mode.waist_distance(cases[i].vector), cases[i].sign * -40) << i;
    }
}

TEST(Port3DPlane, GaussianPlane) {
    // The field falls as exp(-r^2 / w^2), so it reaches the tolerance at r = w *
    // sqrt(-ln(tolerance)), and the plane spans twice that. For w = 500000 and 1e-3 this is about
    // 2628260 units. With the waist on the plane, frequency does not matter.
    const double width = 2 * 500000 * std::sqrt(-std::log(1e-3));
    for (double frequency : {1e14, 2e14}) {
        const Port3DAxisProperties p = beam({0, 0, 1})->axis_aligned_properties({frequency}, {2.25});
        EXPECT_NEAR(p.size[0], width, 1e-6);
        EXPECT_NEAR(p.size[1], width, 1e-6);
        EXPECT_EQ(p.size[2], 0);
        EXPECT_EQ(p.min_extrusion_length, 0);
        EXPECT_EQ(p.center, (std::array<double, 3>{100, 200, 300}));
    }
    EXPECT_NEAR(width * 1e-5, 26.2826, 1e-4);
    // No frequency: no plane.
    EXPECT_EQ(beam({0, 0, 1})->axis_aligned_properties({}, {}).size, (std::array<double, 3>{0, 0, 0}));
    // A waist away from the plane widens it at every frequency by its own spread.
    const Port3DAxisProperties far = beam({0, 0, 1}, 3e6)->axis_aligned_properties({1e14, 2e14}, {1, 1});
    EXPECT_GT(far.size[0], width * 1.01);

    // Tilted ports grow in steps of 1.2 along the tilt (the first in-plane axis for phi 0) and keep the
    // untilted extent across it, whichever axis the plane is normal to.
    const double t = std::sin(0.3), c = std::cos(0.3);
    const DoubleVector3 tilted[] = {{t, 0, c}, {c, t, 0}, {t, c, 0}};
    // Indices into size, chosen per normal axis. For example, (c, t, 0) has normal x and leans
    // toward y, so y grows (1) and z keeps its extent (2).
    const int along[] = {0, 1, 0};
    const int across[] = {1, 2, 2};
    for (int i = 0; i < 3; i++) {
        const Port3DAxisProperties p = beam(tilted[i])->axis_aligned_properties({2e14}, {1});
        EXPECT_NEAR(p.angle_phi, 0, 1e-12);
        EXPECT_NEAR(p.size[across[i]], width, 1e-6) << i;
        // Recovers the number of growth steps from the size ratio. It must be a whole number and
        // at least one; the bound 0.999 only allows for rounding.
        const double steps = std::log(p.size[along[i]] / width) / std::log(1.2);
        EXPECT_GE(steps, 0.999) << i;
        EXPECT_NEAR(steps, std::round(steps), 1e-9) << i;
    }
}

TEST(Port3DPlane, FiberPlane) {
    auto fiber_at = [](const DoubleVector3& vector) {
        return std::make_shared<Port3D>(IntPoint3{0, 0, 0}, vector,
                                        make_fiber_mode({1000000, 1000000}, {-10000, 10000000}, 0, 1, 0,
                                                        Polarization::None),
                                        GRID_100);
    };
    // Unlike a Gaussian port, a fiber port takes its plane from the mode's size, so no frequencies
    // are needed.
    Port3DAxisProperties p = fiber_at({1, 0, 0})->axis_aligned_properties({}, {});
    EXPECT_EQ(p.axis, 0);
    EXPECT_NEAR(p.size[1], 1000000, 1e-6);
    EXPECT_NEAR(p.size[2], 1000000, 1e-6);
    EXPECT_EQ(p.size[0], 0);
    EXPECT_EQ(p.min_extrusion_length, 0);

    // Tilted by 30 degrees from x toward z.
    const double angle = std::numbers::pi / 6;
    p = fiber_at({std::cos(angle), 0, std::sin(angle)})->axis_aligned_properties({}, {});
    EXPECT_EQ(p.axis, 0);
    EXPECT_NEAR(p.angle_theta, 30, 1e-12);
    // At 30 degrees the side along the tilt stretches to 1000000 / cos(30), about 1154701, the
    // side across it is unchanged, and the minimum extrusion is 1000000 * tan(30), about 577350.
    EXPECT_EQ(p.min_extrusion_length, std::llround(1000000 * std::tan(angle)));
    EXPECT_NEAR(p.min_extrusion_length * 1e-5, 5.7735, 1e-4);
    EXPECT_NEAR(p.size[1], 1000000, 1e-6);
    EXPECT_NEAR(p.size[2], 1000000 / std::cos(angle), 1e-3);
}

TEST(Port3DFields, BeamValues) {
    const GaussianMode mode(500000, 0, 0, 1e-3);
    const double frequency = 2e14, k = 2 * std::numbers::pi * frequency / PORT3D_C0;
    const double rayleigh = k * 500000.0 * 500000.0 / 2;
    EXPECT_NEAR(std::abs(mode.field(0, 0, frequency, 1) - 1.0), 0, 1e-15);
    EXPECT_NEAR(std::abs(mode.field(500000, 0, frequency, 1)), std::exp(-1.0), 1e-15);
    // One Rayleigh range from the waist the beam is sqrt(2) times wider, so the axial amplitude
    // drops to sqrt(0.5), and the phase lags a plane wave by pi / 4. The remainder removes whole
    // turns, since arg only returns values within one turn.
    const std::complex<double> at_range = mode.field(0, rayleigh, frequency, 1);
    EXPECT_NEAR(std::abs(at_range), std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(std::remainder(std::arg(at_range) - (k * rayleigh - std::numbers::pi / 4), 2 * std::numbers::pi), 0,
                1e-6);
    // The phase is 0 at the port centre when the waist lies elsewhere.
    EXPECT_NEAR(std::arg(GaussianMode(500000, 2e6, 0, 1e-3).field(0, 0, frequency, 2)), 0, 1e-12);
}

TEST(Port3DFields, PolarizationAndCoefficients) {
    int axis = -1;
    // The reference is the first in-plane axis for an untilted port, and the call also writes the
    // normal axis to its argument. With a tilt it stays perpendicular to the direction: (-0.8, 0,
    // 0.6) dotted with (0.6, 0, 0.8) is 0.
    EXPECT_EQ(beam({0, 0, 1})->polarization_reference(axis), (DoubleVector3{1, 0, 0}));
    EXPECT_EQ(axis, 2);
    EXPECT_EQ(beam({0, -1, 0})->polarization_reference(axis), (DoubleVector3{1, 0, 0}));
    EXPECT_EQ(beam({1, 0, 0})->polarization_reference(axis), (DoubleVector3{0, 1, 0}));
    const DoubleVector3 tilted = beam({0.6, 0, 0.8})->polarization_reference(axis);
    EXPECT_NEAR(tilted.x, -0.8, 1e-15);
    EXPECT_NEAR(tilted.z, 0.6, 1e-15);

    // The caller provides room for points times frequencies, here 3 * 2. Frequency varies fastest,
    // so index 2 is the second point at the first frequency and index 5 the third point at the
    // second.
    std::vector<std::complex<double>> amplitudes(6);
    const GaussianFields f = beam({0, 0, 1}, 0, 90)->gaussian_fields(
        {{100, 200, 300}, {100 + 500000, 200, 300}, {100, 200, 300 + 1e6}}, {2e14, 3e14}, {1, 2.25},
        amplitudes.data());
    EXPECT_NEAR(f.electric.x, 0, 1e-15);
    // The 90 degree polarization angle turns the electric field from x to y, and the magnetic
    // field follows as direction cross electric, z cross y = -x.
    EXPECT_NEAR(f.electric.y, 1, 1e-15);
    EXPECT_NEAR(f.magnetic.x, -1, 1e-15);
    EXPECT_NEAR(f.electric_coefficients[0], 4.380265, 1e-6);
    EXPECT_NEAR(f.magnetic_coefficients[0], 0.0116271, 1e-7);
    // The last list holds squared refractive indices: 2.25 means index 1.5. At equal power the
    // electric field scales with one over the square root of the index, hence sqrt(1.5).
    EXPECT_NEAR(f.electric_coefficients[1], f.electric_coefficients[0] / std::sqrt(1.5), 1e-12);
    EXPECT_NEAR(std::abs(amplitudes[0] - 1.0), 0, 1e-15);
    EXPECT_NEAR(std::abs(amplitudes[2]), std::exp(-1.0), 1e-15);
    const GaussianMode mode(500000, 0, 90, 1e-3);
    EXPECT_EQ(amplitudes[5], mode.field(0, 1e6, 3e14, 2.25));
}

}  // namespace

// A specialisation must be declared in a namespace that encloses its template, so this stands
// outside the unnamed namespace. One sample has a tilted direction and properties, the other is
// minimal and has none; neither has a cross-section.
template <>
RegistrySamples lumo::registry_samples<FiberPort>() {
    auto full = std::make_shared<Port3D>(IntPoint3{100, -250, 350}, DoubleVector3{0.6, 0, 0.8},
                                         make_fiber_mode({1000, 2000}, {-100, 300}, 1.45, 2, 1, Polarization::TE),
                                         GRID_100);
    full->properties = make_properties();
    full->properties->entries["k"] = {std::string("v")};
    auto plain = std::make_shared<Port3D>(IntPoint3{0, 0, 0}, DoubleVector3{-1, 0, 0},
                                          make_fiber_mode({5, 7}, {-1, 1}, 0, 1, 0, Polarization::TM), GRID_100);
    return make_samples<Port3D>({full, plain});
}

// The first sample's direction is not of unit length and is normalised on construction. Its
// property is an integer, whereas the fiber sample stores a string, so both value types occur.
template <>
RegistrySamples lumo::registry_samples<GaussianPort>() {
    auto full = gaussian({-50, 150, 1000}, {0.1, 0.2, -0.9}, -12.5, 33, 0.25);
    full->properties = make_properties();
    full->properties->entries["k"] = {int64_t(4)};
    return make_samples<Port3D>({full, gaussian({0, 0, 0}, {0, 1, 0})});
}
