// Flattened route parts: the direct outline of one-segment straights matches the sampled outline exactly,
// and a part's polygons come out as the hierarchy query gives them.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/properties.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/path.h"
#include "geometry/rectangle.h"
#include "routing/flat_parts.h"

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
    ASSERT_EQ(straight_path_outline(*path, context, direct), c.direct);
    if (!c.direct) {
        EXPECT_TRUE(direct.vertices.empty());
        return;
    }
    const Polygon sampled = path->to_polygon(context, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(direct.vertices, sampled.vertices);
    EXPECT_TRUE(direct.holes.empty());
    EXPECT_EQ(direct.box(), sampled.box());
    EXPECT_EQ(direct.area(context, error), sampled.area(context, error));
    ASSERT_TRUE(direct.properties);
    EXPECT_EQ(*direct.properties, *sampled.properties);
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

// A part with a straight, a bend and a rectangle on two layers, with and without a placed child: the
// polygons of each layer and of every layer are those of the hierarchy query, in its order.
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
    const Layer first{1, 0}, second{2, 0}, missing{3, 0};
    for (const auto& component : {part, parent})
        for (const Layer* layer : {&first, &second, &missing, static_cast<const Layer*>(nullptr)}) {
            std::vector<Polygon> flat, queried;
            flat_part_polygons(*component, layer, context, error, flat);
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
