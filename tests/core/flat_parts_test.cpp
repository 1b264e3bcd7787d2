// Flattened route parts: the direct outline of one-segment straights matches the sampled outline exactly,
// quarter-turned placements match the general transformation, and a part's polygons come out as the
// hierarchy query gives them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/properties.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/path.h"
#include "geometry/rectangle.h"
#include "routing/matching/flat_parts.h"

using namespace lumo;

namespace {

struct StraightCase {
    const char* name;
    int64_t grid;
    IntPoint start;
    // Further points of the path (more than one: a polyline).
    std::vector<IntPoint> points;
    int64_t width;
    int64_t offset;
    std::array<double, 2> caps;
    std::array<bool, 2> round;
    // Whether the outline is made directly (else the path is left to its own outline).
    bool direct;
    // A linear width profile ending at this width instead of a constant one (0: constant).
    double width_to = 0.0;
};

class StraightOutline : public ::testing::TestWithParam<StraightCase> {};

std::shared_ptr<Path> straight_path(const StraightCase& c, const GeometryContext& context, ErrorHandler& error) {
    auto path = make_path(c.start, c.width, c.offset, context, c.caps, c.round);
    std::shared_ptr<PathInterpolator> width;
    if (c.width_to != 0.0) width = std::make_shared<LinearPathInterpolator>(double(c.width), c.width_to);
    path->segment(c.points, false, -1, false, 4, 10000, width, nullptr, context, error);
    return path;
}

TEST_P(StraightOutline, SameAsTheSampledOutline) {
    const StraightCase& c = GetParam();
    const GeometryContext context{c.grid, 5};
    ErrorHandler error;
    auto path = straight_path(c, context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    path->properties = std::make_shared<Properties>();
    path->properties->add_gds_property(1, "straight");
    Polygon direct;
    // Also written over a polygon holding rings, a hole, cached measures and other properties.
    Polygon used({{0, 0}, {8000, 0}, {8000, 8000}, {0, 8000}}, {{{1000, 1000}, {1000, 2000}, {2000, 2000}}}, context);
    used.properties = std::make_shared<Properties>();
    used.properties->add_gds_property(2, "old");
    const IntBox used_box = used.box();
    const Ring used_vertices = used.vertices;
    ASSERT_EQ(straight_path_outline(*path, context, direct), c.direct);
    ASSERT_EQ(straight_path_outline(*path, context, used), c.direct);
    if (!c.direct) {
        EXPECT_TRUE(direct.vertices.empty());
        EXPECT_EQ(used.vertices, used_vertices);
        EXPECT_EQ(used.holes.size(), 1u);
        EXPECT_EQ(used.box(), used_box);
        return;
    }
    const Polygon sampled = path->to_polygon(context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    for (const Polygon* made : {&direct, &used}) {
        EXPECT_EQ(made->vertices, sampled.vertices);
        EXPECT_TRUE(made->holes.empty());
        EXPECT_EQ(made->box(), sampled.box());
        EXPECT_EQ(made->area(context, error), sampled.area(context, error));
        ASSERT_TRUE(made->properties);
        EXPECT_EQ(*made->properties, *sampled.properties);
    }
}

// The box of a component of such straights placed by quarter turns, given without making the outlines:
// the bounds of the outlines placed; none for other paths, other structures or placements out of range.
TEST_P(StraightOutline, PlacedBoxWithoutTheOutline) {
    const StraightCase& c = GetParam();
    const GeometryContext context{c.grid, 5};
    ErrorHandler error;
    const Layer layer{1, 0}, other{2, 0};
    auto component = std::make_shared<Component>("straight", nullptr);
    component->structures[layer].push_back(straight_path(c, context, error));
    component->structures[other].push_back(straight_path(StraightCase{"second", c.grid, {0, 0}, {{0, 4000}}, 200, 0,
                                                                      {0, 0}, {false, false}, true},
                                                         context, error));
    ASSERT_TRUE(error.ok()) << error.message;
    const IntBox start{{-3, -3}, {-1, -1}};
    for (const Layer* only : {&layer, static_cast<const Layer*>(nullptr)}) {
        std::vector<Polygon> items;
        ASSERT_EQ(flat_part_polygons(*component, only, context, error, items), c.direct);
        for (const int64_t turns : {0, 1, 2, 3})
            for (const bool reflection : {false, true}) {
                const IntPoint at{300 * c.grid, -700 * c.grid};
                IntBox box = start;
                ASSERT_EQ(placed_straights_box(*component, only, context, at, turns, reflection, box), c.direct);
                IntBox expected = start;
                for (const Polygon& item : items) {
                    Polygon placed;
                    if (!place_quarter_turned(item, at, turns, reflection, context, error, placed)) continue;
                    expected.merge(placed.box());
                }
                EXPECT_EQ(box, c.direct ? expected : start) << turns << reflection;
            }
    }
    IntBox box = start;
    EXPECT_FALSE(placed_straights_box(*component, &layer, context, {int64_t(1) << 62, 0}, 0, false, box));
    EXPECT_EQ(box, start);
}

constexpr int64_t FAR = int64_t(1) << 48;

INSTANTIATE_TEST_SUITE_P(
    Cases, StraightOutline,
    ::testing::Values(
        StraightCase{"east", 1, {0, 0}, {{12000, 0}}, 500, 0, {0, 0}, {false, false}, true},
        StraightCase{"west_offset", 1, {7000, -300}, {{-5000, -300}}, 500, 300, {0, 0}, {false, false}, true},
        StraightCase{"north_grid", 5, {10, 20}, {{10, 9020}}, 600, -40, {0, 0}, {false, false}, true},
        StraightCase{"south_grid", 100, {1000, 5000}, {{1000, -3000}}, 800, 200, {0, 0}, {false, false}, true},
        StraightCase{"far_out", 2, {FAR, -FAR}, {{FAR + 40000, -FAR}}, 1000, 0, {0, 0}, {false, false}, true},
        // Edges half a unit off the whole numbers, or off the grid: the sampled outline rounds and snaps them.
        StraightCase{"odd_width", 1, {0, 0}, {{9000, 0}}, 501, 0, {0, 0}, {false, false}, false},
        StraightCase{"edges_off_grid", 10, {0, 0}, {{9000, 0}}, 500, 5, {0, 0}, {false, false}, false},
        StraightCase{"slanted", 1, {0, 0}, {{9000, 3000}}, 500, 0, {0, 0}, {false, false}, false},
        StraightCase{"extended_cap", 1, {0, 0}, {{9000, 0}}, 500, 0, {0.5, 0}, {false, false}, false},
        StraightCase{"round_end", 1, {0, 0}, {{9000, 0}}, 500, 0, {0, 0}, {false, true}, false},
        StraightCase{"bent", 1, {0, 0}, {{9000, 0}, {9000, 4000}}, 500, 0, {0, 0}, {false, false}, false},
        StraightCase{"tapered", 1, {0, 0}, {{9000, 0}}, 500, 0, {0, 0}, {false, false}, false, 900.0},
        StraightCase{"beyond_exact_range", 1, {int64_t(1) << 51, 0}, {{(int64_t(1) << 51) + 9000, 0}}, 500, 0,
                     {0, 0}, {false, false}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct PlacementCase {
    const char* name;
    int64_t turns;
    bool reflection;
    IntPoint at;
    // Whether the ring is placed here (else it is left to the general transformation).
    bool direct;
    bool with_hole = false;
    // The item's ring turned clockwise.
    bool clockwise = false;
};

class QuarterTurnedPlacement : public ::testing::TestWithParam<PlacementCase> {};

// An uneven ring (no symmetry hides a wrong turn, reflection or order), or one far out.
Polygon placement_item(const PlacementCase& c, int64_t far) {
    Polygon item;
    item.vertices = {{far, 0}, {far + 700, 0}, {far + 700, 200}, {far + 300, 250}, {far + 100, 900}, {far, 400}};
    if (c.with_hole) item.holes = {{{far + 50, 50}, {far + 60, 150}, {far + 150, 60}}};
    if (c.clockwise) std::reverse(item.vertices.begin(), item.vertices.end());
    return item;
}

TEST_P(QuarterTurnedPlacement, SameAsTheGeneralTransformation) {
    const PlacementCase& c = GetParam();
    for (const int64_t far : {int64_t(0), (int64_t(1) << 61) - 100}) {
        const Polygon item = placement_item(c, far);
        const bool direct = c.direct && far == 0;
        Polygon placed;
        ErrorHandler error;
        const GeometryContext context{1, 5};
        ASSERT_EQ(place_quarter_turned(item, c.at, c.turns, c.reflection, context, error, placed), direct) << far;
        if (!direct) {
            EXPECT_TRUE(placed.vertices.empty());
            continue;
        }
        Polygon expected;
        ASSERT_TRUE(expected.assign_transformed_rings(item, c.at, 90.0 * double(c.turns), 1.0, c.reflection, error));
        EXPECT_EQ(placed.vertices, expected.vertices);
        EXPECT_TRUE(placed.holes.empty());
        // Kept from the item (counter-clockwise) or measured: the placed ring's own.
        EXPECT_EQ(placed.box(), expected.box());
        EXPECT_EQ(placed.area(context, error), ring_signed_area(expected.vertices));
    }
}

constexpr int64_t NEAR_LIMIT = (int64_t(1) << 61) - 1;

INSTANTIATE_TEST_SUITE_P(
    Cases, QuarterTurnedPlacement,
    ::testing::Values(PlacementCase{"none", 0, false, {3000, -4000}, true},
                      PlacementCase{"quarter", 1, false, {3000, -4000}, true},
                      PlacementCase{"half", 2, false, {-3000, 4000}, true},
                      PlacementCase{"three_quarters", 3, false, {0, 0}, true},
                      PlacementCase{"minus_quarter", -1, false, {100, 100}, true},
                      PlacementCase{"five_quarters", 5, false, {100, 100}, true},
                      PlacementCase{"mirrored", 0, true, {3000, -4000}, true},
                      PlacementCase{"mirrored_quarter", 1, true, {3000, -4000}, true},
                      PlacementCase{"mirrored_half", 2, true, {-3000, 4000}, true},
                      PlacementCase{"mirrored_minus_quarter", -1, true, {-7, 9}, true},
                      PlacementCase{"far_translation", 1, false, {NEAR_LIMIT, 0}, true},
                      PlacementCase{"translation_out_of_range", 1, false, {NEAR_LIMIT + 1, 0}, false},
                      PlacementCase{"holed", 1, false, {3000, -4000}, false, true},
                      PlacementCase{"clockwise_quarter", 1, false, {3000, -4000}, true, false, true},
                      PlacementCase{"clockwise_mirrored", 3, true, {-3000, 4000}, true, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A part with a straight, a bend and a rectangle on two layers, with and without a placed child, and one of
// straights only: the polygons of each layer and of every layer are those of the hierarchy query, in its
// order, and only those of straights alone are reported as made directly (on the grid).
TEST(FlatParts, SameAsTheHierarchyQuery) {
    const GeometryContext context{1, 5};
    ErrorHandler error;
    auto straight = make_path({0, 0}, 500, 0, context);
    straight->segment({{20000, 0}}, false, -1, false, 4, 10000, nullptr, nullptr, context, error);
    auto bend = make_path({0, 0}, 500, 0, context);
    bend->turn(5000, 90, 0, 4, 10000, nullptr, nullptr, context, error);
    auto odd = make_path({0, 1000}, 501, 0, context);
    odd->segment({{0, 9000}}, false, -1, false, 4, 10000, nullptr, nullptr, context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto part = std::make_shared<Component>("part", nullptr);
    part->structures[Layer{1, 0}] = {straight, bend, odd};
    part->structures[Layer{2, 0}] = {std::make_shared<Rectangle>(IntBox{{-10, -10}, {30, 40}}, 0.0), straight};
    auto parent = std::make_shared<Component>("parent", nullptr);
    parent->structures[Layer{1, 0}] = {straight};
    parent->references.push_back(std::make_shared<Reference>(part, IntPoint{300, -700}, 90.0, 1.0, false));
    auto straights = std::make_shared<Component>("straights", nullptr);
    straights->structures[Layer{1, 0}] = {straight, straight};
    const Layer first{1, 0}, second{2, 0}, missing{3, 0};
    for (const auto& component : {part, parent, straights})
        for (const Layer* layer : {&first, &second, &missing, static_cast<const Layer*>(nullptr)}) {
            std::vector<Polygon> flat, queried;
            const bool direct = flat_part_polygons(*component, layer, context, error, flat);
            // Made directly: only the straights' component, or a layer it has nothing on.
            EXPECT_EQ(direct, component == straights || (component == part && layer == &missing))
                << component->name;
            for (const Polygon& polygon : flat)
                if (direct) {
                    Polygon snapped = polygon;
                    snapped.snap_to_grid(context.grid);
                    EXPECT_EQ(snapped.vertices, polygon.vertices);
                }
            HierarchyWalk walk;
            component->get_polygons(layer, -1, {}, walk, context, error, queried);
            ASSERT_TRUE(error.ok()) << error.message;
            ASSERT_EQ(flat.size(), queried.size()) << component->name;
            for (std::size_t i = 0; i < flat.size(); i++) {
                EXPECT_EQ(flat[i].vertices, queried[i].vertices) << component->name << " polygon " << i;
                EXPECT_EQ(flat[i].holes, queried[i].holes);
            }
        }
}

}  // namespace
