#include <gtest/gtest.h>

#include <cmath>

#include "base/config_settings.h"
#include "base/deep_copy.h"
#include "base/properties.h"
#include "design/port3d.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "text_medium.h"

using namespace lumo;
using lumo::testing::TextMedium;

namespace {

const GeometryContext GRID_100{100, 500};

std::shared_ptr<Port3D> gaussian(const IntPoint3& center, const DoubleVector3& vector, double position = 0,
                                 double angle = 0, double tolerance = 1e-3) {
    return std::make_shared<Port3D>(center, vector, std::make_shared<GaussianMode>(520000, position, angle, tolerance),
                                    GRID_100);
}

std::shared_ptr<Polygon> asymmetric_polygon() {
    return std::make_shared<Polygon>(Ring{{0, 0}, {300, 0}, {0, 100}}, GRID_100);
}

std::shared_ptr<Port3D> fiber(std::shared_ptr<Structure> structure, const DoubleVector3& vector = {0, 0, 1},
                              IntPoint limits = {-100, 100}) {
    auto mode = make_fiber_mode({1000, 2000}, limits, 1.45, 2, 1, Polarization::TE);
    mode->cross_section.push_back({std::move(structure), std::make_shared<TextMedium>("glass")});
    return std::make_shared<Port3D>(IntPoint3{0, 0, 0}, vector, mode, GRID_100);
}

TEST(Port3D, ConstructionSnapsAndNormalises) {
    auto a = gaussian({75, 25, -25}, {0, 0, 2});
    EXPECT_EQ(a->center, (IntPoint3{100, 50, 0}));
    EXPECT_EQ(a->input_vector, (DoubleVector3{0, 0, 1}));
    EXPECT_EQ(a->type_id, GaussianPortType);
    EXPECT_EQ(gaussian({-26, 24, 0}, {1, 0, 0})->center, (IntPoint3{-50, 0, 0}));
    EXPECT_EQ(gaussian({0, 0, 0}, {1e-17, 0, 0})->input_vector, (DoubleVector3{1e-17, 0, 0}));
    EXPECT_EQ(fiber(asymmetric_polygon())->type_id, FiberPortType);
    EXPECT_EQ(fiber(asymmetric_polygon())->num_modes(), 2u);
    EXPECT_EQ(a->num_modes(), 1u);
}

TEST(Port3D, ModeComparisons) {
    auto base = gaussian({0, 0, 0}, {0, 0, 1}, 100, 10, 1e-3);
    EXPECT_TRUE(base->matches(*base));
    EXPECT_TRUE(base->matches(*std::make_shared<Port3D>(*base)));
    EXPECT_TRUE(base->matches(*gaussian({0, 0, 0}, {0, 0, 1}, 100, 370, 1e-3)));
    auto tolerance = gaussian({0, 0, 0}, {0, 0, 1}, 100, 10, 1e-2);
    EXPECT_TRUE(base->matches(*tolerance));
    EXPECT_FALSE(*base == *tolerance);
    auto tilted = std::make_shared<Port3D>(*base);
    tilted->input_vector.x = 1e-15;
    EXPECT_FALSE(base->matches(*tilted));
    EXPECT_FALSE(base->matches(*gaussian({0, 0, 50}, {0, 0, 1}, 100, 10, 1e-3)));
    EXPECT_FALSE(base->matches(*fiber(asymmetric_polygon())));

    auto polygon = asymmetric_polygon();
    auto a = fiber(polygon);
    auto limits = fiber(polygon, {0, 0, 1}, {-200, 100});
    EXPECT_TRUE(a->matches(*limits));
    EXPECT_FALSE(*a == *limits);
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
    EXPECT_TRUE(source->is_connected_to(*gaussian({0, 0, 0}, {0, 0, -1}, -3, -20), GRID_100, error));
    EXPECT_FALSE(source->is_connected_to(*gaussian({0, 0, 0}, {0, 0, -1}, 3, -20), GRID_100, error));

    // The mirror image of an asymmetric cross-section connects; the same section does not.
    auto polygon = asymmetric_polygon();
    auto mirrored = std::make_shared<Polygon>(Ring{{0, 100}, {-300, 0}, {0, 0}}, GRID_100);
    EXPECT_TRUE(fiber(polygon)->is_connected_to(*fiber(mirrored, {0, 0, -1}), GRID_100, error));
    EXPECT_FALSE(fiber(polygon)->is_connected_to(*fiber(polygon, {0, 0, -1}), GRID_100, error));
    EXPECT_TRUE(error.ok());

    auto reversed = fiber(polygon)->reversed(GRID_100, error);
    EXPECT_EQ(reversed->input_vector, (DoubleVector3{0, 0, -1}));
    EXPECT_FALSE(reversed->properties);
    // The source's structure is not touched.
    EXPECT_TRUE(*polygon == *asymmetric_polygon());
}

TEST(Port3D, CopiesOwnTheirModes) {
    auto polygon = asymmetric_polygon();
    auto a = fiber(polygon);
    auto b = fiber(polygon);
    a->properties = make_properties();
    DeepCopyMap map;
    auto copy_a = a->copy(map, GRID_100);
    auto copy_b = b->copy(map, GRID_100);
    EXPECT_EQ(a->copy(map, GRID_100), copy_a);
    EXPECT_NE(copy_a->mode, a->mode);
    const auto& section_a = static_cast<FiberMode&>(*copy_a->mode).cross_section[0];
    const auto& section_b = static_cast<FiberMode&>(*copy_b->mode).cross_section[0];
    EXPECT_NE(section_a.structure, polygon);
    EXPECT_EQ(section_a.structure, section_b.structure);
    EXPECT_EQ(section_a.medium, static_cast<FiberMode&>(*a->mode).cross_section[0].medium);
    EXPECT_TRUE(copy_a->properties);
    EXPECT_TRUE(*copy_a == *a);

    const Port3D constructed(*a);
    EXPECT_NE(constructed.mode, a->mode);
    EXPECT_EQ(static_cast<FiberMode&>(*constructed.mode).cross_section[0].structure, polygon);
    EXPECT_TRUE(constructed == *a);
}

TEST(Port3D, Transform) {
    const double n = std::sqrt(1.25);
    auto port = gaussian({1000, 0, 300}, {1, 0, 0.5});
    auto placed = port->transformed({10, 20}, 90, 2.0, false);
    EXPECT_EQ(placed->center, (IntPoint3{10, 2020, 300}));
    EXPECT_NEAR(placed->input_vector.x, 0, 1e-15);
    EXPECT_NEAR(placed->input_vector.y, 1 / n, 1e-15);
    EXPECT_NEAR(placed->input_vector.z, 0.5 / n, 1e-15);
    auto mirrored = gaussian({1000, 700, 0}, {0, 1, 0})->transformed({0, 0}, 0, 1.0, true);
    EXPECT_EQ(mirrored->center, (IntPoint3{1000, -700, 0}));
    EXPECT_NEAR(mirrored->input_vector.y, -1, 1e-15);
    // No re-snapping.
    EXPECT_EQ(gaussian({0, 0, 0}, {1, 0, 0})->transformed({3, 7}, 0, 1, false)->center, (IntPoint3{3, 7, 0}));
}

TEST(Port3D, TextForms) {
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
    auto port = gaussian({100000, 0, 0}, {0, -1, 0.5});
    EXPECT_EQ(port->to_svg("G", true, settings),
              "<g transform=\"translate(1.000000 0.000000) rotate(-90.000000)\"><use href=\"#port-symbol\" /></g>"
              "<text class=\"label\" text-anchor=\"end\" dominant-baseline=\"text-before-edge\" x=\"1.000000\" "
              "y=\"-0.000000\">G</text>");
    EXPECT_EQ(port->to_svg("G", false, settings),
              "<g transform=\"translate(1.000000 0.000000) rotate(-90.000000)\"><use href=\"#ref-port-symbol\" /></g>");
    EXPECT_EQ(port->to_svg("", true, settings).find("<text"), std::string::npos);
}

}  // namespace
