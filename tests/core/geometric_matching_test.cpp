/*
 * Drives the path-length matcher on small hand-drawn routes, from the chaining of sections up to
 * the matching of a whole group. The helpers build a route as a component with two ports and one
 * reference per section, drawn in the route's own frame, so expected points can be read off the
 * literals. Chaining is tested first because centre lines, bend counts and insert cells all fail
 * on a broken chain. The last tests run `match_geometry` against a fake group whose callbacks
 * count calls and add up lengths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "routing/matching/geometric_matching.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

// Database units in one user unit: points are stored as integers in the former, while radii,
// centre lines and census names use the latter.
constexpr int64_t UM = 100000;
const GeometryContext CONTEXT{};

// Rounds to the nearest database unit; a plain cast would lose a whole unit whenever the product
// falls just under an integer.
IntPoint um(double x, double y) { return {int64_t(std::llround(x * UM)), int64_t(std::llround(y * UM))}; }

// Built on the first call and shared by every port made here, so ports differ in place and
// direction but not in spec.
std::shared_ptr<PortSpec> spec() {
    static auto shared = std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000});
    return shared;
}

// `direction` is the input direction in degrees: a straight from (0, 0) to (20, 0) carries 0 at
// its left port and 180 at its right one.
std::shared_ptr<Port> port(double x, double y, double direction) {
    return std::make_shared<Port>(um(x, y), direction, 0, spec(), true, false, CONTEXT);
}

// A two-port section drawn in the route's frame: ports named `first` and `second`, a thin rectangle
// between their centres for the collision tests.
std::shared_ptr<Component> section(DoublePoint a, double a_direction, DoublePoint b, double b_direction,
                                   const char* first = "P0", const char* second = "P1") {
    auto c = std::make_shared<Component>("section", nullptr);
    c->ports[first] = port(a.x, a.y, a_direction);
    c->ports[second] = port(b.x, b.y, b_direction);
    // The margin of 0.25 gives a horizontal section, whose ports share one y, a height of 0.5
    // instead of none. Straights drawn 1 apart therefore have edges 0.5 apart, which the spacing
    // test relies on. For a bend, the rectangle covers the whole box between the ports.
    const IntPoint lo = um(std::min(a.x, b.x) - 0.25, std::min(a.y, b.y) - 0.25);
    const IntPoint hi = um(std::max(a.x, b.x) + 0.25, std::max(a.y, b.y) + 0.25);
    c->structures[Layer{1, 0}] = {
        std::make_shared<Polygon>(Ring{lo, {hi.x, lo.y}, hi, {lo.x, hi.y}}, CONTEXT)};
    return c;
}

// The route's own ports are given apart from its sections, so a test can ask for ends that the
// sections do not reach. Sections are held by pointer and can be recognised later by identity.
std::shared_ptr<Component> route(DoublePoint start, double start_direction, DoublePoint end, double end_direction,
                                 const std::vector<std::shared_ptr<Component>>& sections) {
    auto c = std::make_shared<Component>("route", nullptr);
    c->ports["P0"] = port(start.x, start.y, start_direction);
    c->ports["P1"] = port(end.x, end.y, end_direction);
    for (const auto& s : sections) c->references.push_back(make_reference(s));
    return c;
}

// Straight (0, 0)-(20, 0), bend of radius 5 to (25, 5), straight up to (25, 30): stored out of order and the
// last one with its ports the other way round.
std::shared_ptr<Component> ell_route() {
    // The order of travel is reference 2, then 0, then 1. The ports named A and B keep the
    // chaining from leaning on the names P0 and P1.
    return route({0, 0}, 0, {25, 30}, 270,
                 {section({25, 5}, 90, {20, 0}, 0, "A", "B"), section({25, 30}, 270, {25, 5}, 90, "A", "B"),
                  section({0, 0}, 0, {20, 0}, 180)});
}

// The raw pointers belong to components that the route holds, so they are good only while `r` is
// alive.
std::vector<const Component*> chain_components(const Component& r) {
    std::vector<RouteSection> chain;
    EXPECT_TRUE(route_sections(r, chain, CONTEXT));
    std::vector<const Component*> out;
    for (const auto& s : chain) out.push_back(s.reference->component.get());
    return out;
}

}  // namespace

TEST(RouteSections, ChainRunsFromStartToEndWhateverTheStoredOrder) {
    auto r = ell_route();
    EXPECT_EQ(chain_components(*r), (std::vector<const Component*>{r->references[2]->component.get(),
                                                                   r->references[0]->component.get(),
                                                                   r->references[1]->component.get()}));
    std::vector<RouteSection> chain;
    ASSERT_TRUE(route_sections(*r, chain, CONTEXT));
    EXPECT_EQ(chain[2].entry->center, um(25, 5));  // swapped to run forwards
    EXPECT_EQ(count_route_bends(*r, CONTEXT), 1u);
    EXPECT_EQ(route_bend_census(*r, CONTEXT), (BendCensusList{{"bend90_r5", 1}}));
    // Zero asks for the radius measured on the route's bend; the 7.5 below is handed back as
    // given, whatever the bend measures.
    EXPECT_DOUBLE_EQ(route_bend_radius(*r, 0, CONTEXT), 5.0);
    EXPECT_DOUBLE_EQ(route_bend_radius(*r, 7.5, CONTEXT), 7.5);

    CentreLine line;
    ASSERT_TRUE(route_centre_line(*r, line, CONTEXT));
    // The bend collapses to the corner (25, 0) where the lines of its neighbours meet, and the
    // joints at (20, 0) and (25, 5) vanish.
    EXPECT_EQ(line, (CentreLine{{0, 0}, {25, 0}, {25, 30}}));
}

// Every stored order of a four-section route, each section drawn forwards or backwards: the chain always runs
// from P0 to P1, and a section whose entry meets the current point wins over an earlier one meeting by its exit.
TEST(RouteSections, EveryStoredOrderAndPortOrientationChainsTheSameWay) {
    struct Leg {
        DoublePoint a, b;
        double a_direction, b_direction;
    };
    const std::vector<Leg> legs{{{0, 0}, {20, 0}, 0, 180},
                                {{20, 0}, {25, 5}, 0, 90},
                                {{25, 5}, {25, 30}, 270, 90},
                                {{25, 30}, {40, 30}, 180, 0}};
    // Has to start sorted: next_permutation ends the loop when it wraps round to the sorted order,
    // so another start would skip some of the 24 orders.
    std::vector<std::size_t> order{0, 1, 2, 3};
    int checked = 0;
    do {
        // Bit k turns round the section at stored position k, not leg k. With flips = 5, positions
        // 0 and 2 are drawn backwards, whichever legs the permutation put there.
        for (unsigned flips = 0; flips < 16; flips++) {
            std::vector<std::shared_ptr<Component>> sections(legs.size());
            for (std::size_t k = 0; k < legs.size(); k++) {
                const Leg& leg = legs[order[k]];
                sections[k] = flips >> k & 1 ? section(leg.b, leg.b_direction, leg.a, leg.a_direction)
                                             : section(leg.a, leg.a_direction, leg.b, leg.b_direction);
            }
            auto r = route({0, 0}, 0, {40, 30}, 180, sections);
            std::vector<RouteSection> chain;
            ASSERT_TRUE(route_sections(*r, chain, CONTEXT));
            // Fatal, since a short chain would make the loop below read past its end.
            ASSERT_EQ(chain.size(), legs.size());
            for (std::size_t k = 0; k < legs.size(); k++) {
                // The printed number identifies the failing combination as 16 * permutation +
                // flips: 37 is the permutation of index 2 with flips = 5.
                EXPECT_EQ(chain[k].entry->center, um(legs[k].a.x, legs[k].a.y)) << checked;
                EXPECT_EQ(chain[k].exit->center, um(legs[k].b.x, legs[k].b.y)) << checked;
            }
            // The leg from (20, 0) to (25, 5) is the one that moves in both x and y, so the count
            // stays 1 however it is drawn.
            EXPECT_EQ(count_route_bends(*r, CONTEXT), 1u);
            checked++;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(checked, 24 * 16);

    // Two sections leave the start: the one entering there is taken although the other is stored first.
    auto back = section({10, 0}, 180, {0, 0}, 0);
    auto forth = section({0, 0}, 0, {10, 0}, 180);
    // Start and end coincide, yet the chain still has to use up both sections: `forth` out to (10,
    // 0), then `back` home to (0, 0).
    auto r = route({0, 0}, 0, {0, 0}, 0, {back, forth});
    std::vector<RouteSection> chain;
    ASSERT_TRUE(route_sections(*r, chain, CONTEXT));
    EXPECT_EQ(chain[0].reference->component, forth);
    EXPECT_EQ(chain[1].reference->component, back);
}

// Ports of sections placed by turned, mirrored and repeated references are those of the first element.
TEST(RouteSections, PlacedSectionsGiveTheFirstElementsPorts) {
    auto straight = section({0, 0}, 0, {10, 0}, 180);
    auto r = route({5, 5}, 90, {5, 15}, 270, {});
    auto placed = make_reference(straight);
    // Mirroring leaves this section in place, because it lies on the x axis. Turning by 90 takes
    // its far port from (10, 0) to (0, 10), and the origin moves that to (5, 15), where the route
    // ends.
    placed->origin = um(5, 5);
    placed->rotation = 90;
    placed->x_reflection = true;
    // The second and third elements start at x = 55 and 105 and must not enter the chain.
    placed->repetition.columns = 3;
    placed->repetition.spacing = um(50, 0);
    r->references.push_back(placed);
    std::vector<RouteSection> chain;
    ASSERT_TRUE(route_sections(*r, chain, CONTEXT));
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].entry->center, um(5, 5));
    EXPECT_EQ(chain[0].exit->center, um(5, 15));
    // The same direction may come back as -90 or as 270; adding 360 before fmod turns both into
    // 270.
    EXPECT_DOUBLE_EQ(std::fmod(chain[0].exit->input_direction + 360, 360), 270);
    // Editing `placed` now still changes the route, as both hold the same reference. Without
    // columns no element is placed, so there is no port to chain from.
    placed->repetition.columns = 0;
    EXPECT_FALSE(route_sections(*r, chain, CONTEXT));
}

TEST(RouteSections, BrokenChainsHaveNoBendsAndTheDefaultRadius) {
    // Each route breaks for one reason: the first has a section with a third port, the second
    // stops at (20, 0), 10 short of its end.
    auto three = section({0, 0}, 0, {20, 0}, 180);
    three->ports["P2"] = port(10, 5, 270);
    auto gap = route({0, 0}, 0, {30, 0}, 180, {section({0, 0}, 0, {20, 0}, 180)});
    for (const auto& r : {route({0, 0}, 0, {20, 0}, 180, {three}), gap}) {
        std::vector<RouteSection> chain;
        EXPECT_FALSE(route_sections(*r, chain, CONTEXT));
        EXPECT_EQ(count_route_bends(*r, CONTEXT), 0u);
        // With no chain there is no bend to measure, and a requested radius of 0 falls back to 10.
        EXPECT_DOUBLE_EQ(route_bend_radius(*r, 0, CONTEXT), 10.0);
        EXPECT_FALSE(find_insert_cell(*r, 1, 1, CONTEXT).valid);
        CentreLine line;
        EXPECT_FALSE(route_centre_line(*r, line, CONTEXT));
    }
    // An empty route chains exactly when its ends coincide.
    std::vector<RouteSection> chain;
    EXPECT_TRUE(route_sections(*route({0, 0}, 0, {0, 0}, 180, {}), chain, CONTEXT));
}

TEST(RouteSections, CensusNamesBendsAndSBendsInOrderOfFirstAppearance) {
    // Two bends of radius 5 around an S-bend of offset 2; a parametric detour with four inner bends.
    auto r = route({0, 0}, 0, {20, 12}, 180,
                   {section({0, 0}, 0, {5, 5}, 270), section({5, 5}, 90, {7, 7}, 270),
                    section({7, 7}, 90, {12, 12}, 180)});
    // The last section stops at (12, 12) while the route ends at (20, 12), so the sections do not
    // chain. The census names them all the same, unlike count_route_bends, which gives 0 for a
    // broken chain. The middle section is an S-bend because its directions, 90 and 270, are
    // opposite.
    EXPECT_EQ(route_bend_census(*r, CONTEXT), (BendCensusList{{"bend90_r5", 2}, {"s_bend_dy2", 1}}));
    // An x offset of 1e-7 is 0.01 database units and rounds to zero in `um`, so both ports share
    // one x.
    EXPECT_FALSE(is_corner(*port(0, 0, 0), *port(1e-7, 5, 90)));
    EXPECT_TRUE(is_corner(*port(0, 0, 0), *port(5, 5, 270)));
    // Both offsets are non-zero, but opposite directions make this an S-bend, not a corner.
    EXPECT_FALSE(is_corner(*port(0, 0, 0), *port(10, 2, 180)));
}

// Sections placed by turned, mirrored, magnified and off-grid references are named from where the references
// place their ports (centres snapped for the placed directions), as the placed ports themselves give.
TEST(RouteSections, CensusOfPlacedSectionsFollowsTheirPlacedPorts) {
    struct Placement {
        IntPoint origin;
        double rotation, scaling;
        bool reflection;
    };
    const Placement placements[] = {{{0, 0}, 0, 1, false},       {{150, 250}, 90, 1, false},
                                    {{12345, -777}, 180, 1, true}, {{3, 50001}, 270, 1, false},
                                    {{0, 0}, 30, 1, false},       {{-999, 4}, 45, 1.5, true},
                                    {{70, 70}, -135.5, 0.3, false}, {{0, 0}, 0, 1, false}};
    // In order: a quarter bend, an S-bend, a straight, and a bend with ports off the 0.001 grid.
    // The straight gets a name only once a skewed placement gives it both an x and a y offset.
    const std::shared_ptr<Component> sections[] = {section({0, 0}, 0, {5, 5}, 270), section({0, 0}, 0, {10, 2}, 180),
                                                   section({0, 0}, 0, {20, 0}, 180),
                                                   section({0.0013, 0.0021}, 0, {7.0014, 3.0027}, 270)};
    int named = 0;
    for (const Placement& p : placements)
        for (const auto& component : sections) {
            auto r = route({0, 0}, 0, {0, 0}, 180, {});
            auto placed = make_reference(component);
            placed->origin = p.origin;
            placed->rotation = p.rotation;
            placed->scaling = p.scaling;
            placed->x_reflection = p.reflection;
            r->references.push_back(placed);
            // The expected name is worked out from Port::transformed, independently of the census.
            const auto a = component->ports.at("P0")->transformed(p.origin, p.rotation, p.scaling, p.reflection, CONTEXT);
            const auto b = component->ports.at("P1")->transformed(p.origin, p.rotation, p.scaling, p.reflection, CONTEXT);
            const double dx = std::abs(double(b->center.x - a->center.x)) / UM;
            const double dy = std::abs(double(b->center.y - a->center.y)) / UM;
            BendCensusList expected;
            // Centres are integers, so the smallest real offset is 1e-5 user units, and a limit of
            // 1e-6 separates exactly zero from everything else.
            if (dx > 1e-6 && dy > 1e-6) {
                // The two fmod calls bring the difference into [0, 360): 0 - 270 becomes 90, a
                // quarter turn, and 0 - 180 becomes 180, an S-bend.
                const bool s_bend = std::abs(std::fmod(std::fmod(a->input_direction - b->input_direction, 360.0) + 360.0,
                                                       360.0) - 180.0) < 1e-6;
                char name[64];
                // %g drops trailing zeros, so an offset of 2 reads s_bend_dy2. The smaller offset
                // goes into both kinds of name.
                std::snprintf(name, sizeof(name), s_bend ? "s_bend_dy%g" : "bend90_r%g", std::min(dx, dy));
                expected.emplace_back(name, 1);
                named++;
            }
            EXPECT_EQ(route_bend_census(*r, CONTEXT), expected) << p.rotation << " " << p.scaling;
        }
    // Guards against a run that only compares empty lists. Of the 32 combinations, the five
    // placements at multiples of 90 degrees leave the straight unnamed, so 27 is the upper limit.
    EXPECT_GT(named, 20);
}

TEST(CentreLines, RunsAndSBends) {
    auto r = route({0, 0}, 0, {30, 4}, 180,
                   {section({0, 0}, 0, {10, 0}, 180), section({10, 0}, 0, {20, 4}, 180),
                    section({20, 4}, 0, {30, 4}, 180)});
    CentreLine line;
    ASSERT_TRUE(route_centre_line(*r, line, CONTEXT));
    // The S-bend from (10, 0) to (20, 4) becomes a step at its middle, x = 15, and both straights
    // are extended to meet it.
    EXPECT_EQ(line, (CentreLine{{0, 0}, {15, 0}, {15, 4}, {30, 4}}));

    const auto runs = centre_line_runs({{0, 0}, {10, 3}, {20, 7}, {20, 20}});
    ASSERT_EQ(runs.size(), 2u);  // slope 0.3 runs along x, 0.4 does not
    // `segment` is an index into the input line, so it jumps from 0 to 2 over the sloping leg in
    // between.
    EXPECT_EQ(runs[0].segment, 0u);
    EXPECT_EQ(runs[1].segment, 2u);
    EXPECT_EQ(runs[1].axis, 1u);
    // A run that drifts from y = 0 to y = 3 is given its mean position, 1.5.
    EXPECT_DOUBLE_EQ(runs[0].offset, 1.5);
}

TEST(InsertCells, LongestStraightFirstAmongEquals) {
    auto r = route({0, 0}, 0, {90, 40}, 180,
                   {section({0, 0}, 0, {40, 0}, 180), section({40, 0}, 0, {45, 5}, 270),
                    section({45, 5}, 90, {45, 35}, 270), section({45, 35}, 90, {50, 40}, 180),
                    section({50, 40}, 0, {90, 40}, 180)});
    // A cell of 12 with a margin of 7 at both ends needs 26. The straights at y = 0 and y = 40 are
    // both 40 long, against 30 for the vertical one, and the earlier of the two wins.
    SpliceCell cell = find_insert_cell(*r, 12, 7, CONTEXT);
    ASSERT_TRUE(cell.valid);
    EXPECT_EQ(cell.section, 0u);
    EXPECT_EQ(cell.axis, 0);
    // `lo` and `hi` span the whole straight; the margins are not taken off.
    EXPECT_DOUBLE_EQ(cell.lo, 0);
    EXPECT_DOUBLE_EQ(cell.hi, 40);
    EXPECT_EQ(cell.section_reference, r->references[0]);
    // Margin 17 leaves no straight: margin 2 is tried next.
    cell = find_insert_cell(*r, 12, 17, CONTEXT);
    // Margin 17 needs 12 + 34 = 46, more than 40; margin 2 needs only 16.
    ASSERT_TRUE(cell.valid);
    EXPECT_EQ(cell.section, 0u);
    // Even with the smaller margin, 40 + 4 = 44 is too long for every straight.
    EXPECT_FALSE(find_insert_cell(*r, 40, 2, CONTEXT).valid);
}

TEST(DetourPoints, SnapSpaceSortAndBump) {
    EXPECT_EQ(snap_points_to_grid({{1.0004, 1.0007}}, CONTEXT), (CentreLine{{1.0, 1.001}}));
    EXPECT_EQ(linspace(1, 3, 5), (std::vector<double>{1, 1.5, 2, 2.5, 3}));
    // A single point is the upper end, not the lower one or the middle.
    EXPECT_EQ(linspace(1, 3, 1), (std::vector<double>{3}));
    // 1.5 and 2.5 are equally far from 2 and come out in their input order.
    EXPECT_EQ(sort_by_distance({1, 1.5, 2, 2.5, 3}, 2), (std::vector<double>{2, 1.5, 2.5, 1, 3}));
    // The two legs of 30 give their midpoints; the leg of 10, under the limit of 20, gives
    // nothing.
    EXPECT_EQ(centre_line_waypoints({{0, 0}, {30, 0}, {30, 10}, {60, 10}}, 20, CONTEXT),
              (CentreLine{{15, 0}, {45, 10}}));
    // A bump of width 100 on a leg from 0 to 200 along x, 4 high: ramps 34 long, plateau 56 wide.
    EXPECT_EQ(bump_points({0, 0}, {200, 0}, 100, 100, 4, false),
              (CentreLine{{19, 0}, {38, 0}, {72, 4}, {128, 4}, {162, 0}, {181, 0}}));
    const CentreLine up = bump_points({0, 0}, {0, 200}, 100, 10, -3, true);
    // Index 2 is where the plateau starts, 5 before the centre at y = 100. On a leg along y the
    // height of -3 goes into x.
    EXPECT_EQ(up[2], (DoublePoint{-3, 95}));
}

TEST(SpliceEdits, StubInAndOut) {
    auto straight = section({0, 0}, 0, {20, 0}, 180);
    auto bend = section({20, 0}, 0, {25, 5}, 270);
    auto r = route({0, 0}, 0, {25, 5}, 90, {straight, bend});
    SpliceEntry entry;
    entry.route = r;
    entry.bend_radius = 5;
    entry.cell = find_insert_cell(*r, 1, 1, CONTEXT);
    ASSERT_TRUE(entry.cell.valid);
    std::vector<std::pair<Port, Port>> asked;
    SpliceContext context;
    context.make_stub = [&](const Port& a, const Port& b, double radius) {
        asked.emplace_back(a, b);
        EXPECT_EQ(radius, 5);
        return section({0, 0}, 0, {20, 0}, 180);
    };
    ASSERT_TRUE(insert_stub(entry, context));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first.center, um(0, 0));
    // The maker is given ports that face away from the removed section: 180 at its start and 0 at
    // its end, the reverse of the section's own directions.
    EXPECT_EQ(asked[0].first.input_direction, 180);
    EXPECT_EQ(asked[0].second.center, um(20, 0));
    EXPECT_EQ(asked[0].second.input_direction, 0);
    ASSERT_EQ(r->references.size(), 2u);
    // The straight is taken out and the stub appended, so the bend moves from index 1 to 0. An
    // index into the references does not survive an insertion.
    EXPECT_EQ(r->references[0]->component, bend);
    EXPECT_EQ(r->references[1]->component, entry.inserted);
    // `replaced` keeps the removed reference, which remove_stub needs to put the section back.
    EXPECT_EQ(entry.replaced->component, straight);
    remove_stub(entry);
    EXPECT_FALSE(entry.inserted);
    ASSERT_EQ(r->references.size(), 2u);
    EXPECT_EQ(r->references[1]->component, straight);  // the restored section is last
    // A maker that builds nothing changes nothing.
    context.make_stub = [](const Port&, const Port&, double) { return std::shared_ptr<Component>(); };
    EXPECT_FALSE(insert_stub(entry, context));
    EXPECT_FALSE(entry.inserted);
    EXPECT_EQ(r->references.size(), 2u);
}

TEST(SpliceChecks, CollisionsSpacingAndInterruption) {
    SpliceContext context;
    context.routes = {route({0, 0}, 0, {20, 0}, 180, {section({0, 0}, 0, {20, 0}, 180)}),
                      route({0, 1}, 0, {20, 1}, 180, {section({0, 1}, 0, {20, 1}, 180)}),
                      route({0, 30}, 0, {20, 30}, 180, {section({0, 30}, 0, {20, 30}, 180)})};
    ErrorHandler error;
    EXPECT_EQ(route_collision_flags(context, error, 0, false), (std::vector<bool>{false, false, false}));
    // `min_gap` still has its default here, and no spacing is enforced.
    EXPECT_EQ(spacing_flags(context, error), (std::vector<bool>{false, false, false}));
    context.min_gap = 1.0;  // the first two are 0.5 apart edge to edge: touching at half the gap
    EXPECT_EQ(spacing_flags(context, error), (std::vector<bool>{false, false, false}));
    context.min_gap = 1.2;
    // Half of 1.2 is 0.6, more than the 0.5 between the edges, so both routes of the close pair
    // are flagged.
    EXPECT_EQ(spacing_flags(context, error), (std::vector<bool>{true, true, false}));
    // Spans y from 29 to 31 and so crosses the third route at y = 30.
    context.obstacle_polygons = {Polygon({um(5, 29), um(6, 29), um(6, 31), um(5, 31)}, CONTEXT)};
    EXPECT_EQ(route_collision_flags(context, error, 0, false), (std::vector<bool>{false, false, true}));
    // With the last argument true, the same obstacle flags nothing.
    EXPECT_EQ(route_collision_flags(context, error, 0, true), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(error.ok());

    // With no callback set there is nothing to ask, and the answer is false.
    EXPECT_FALSE(check_interrupt(context, error));
    context.is_interrupted = [] { return true; };
    // The return value still reports the interruption, but the message set first is kept, so the
    // earlier cause is not lost.
    error.set_error("earlier");
    EXPECT_TRUE(check_interrupt(context, error));
    EXPECT_EQ(error.message, "earlier");
    ErrorHandler fresh;
    EXPECT_TRUE(check_interrupt(context, fresh));
    EXPECT_EQ(fresh.message, "Path-length matching was interrupted by its caller.");
    EXPECT_EQ(join_notes({"a", "b"}), "a; b");
    EXPECT_EQ(join_notes({}), "");
}

// `evaluations` is the exact number of probe calls expected, so a search that takes more steps
// fails even when it still finds `found`.
struct SolveCase {
    const char* name;
    std::function<double(double)> probe;
    double x0;
    double x1;
    int evaluations;
    double found;
};

class SolveParameter : public ::testing::TestWithParam<SolveCase> {};

TEST_P(SolveParameter, EvaluationsAndResult) {
    const SolveCase& c = GetParam();
    int evaluations = 0;
    double value = 0;
    const double x = solve_parameter(
        10.0, [&](double v) { evaluations++; return c.probe(v); }, c.x0, c.x1, 1e-6, 0.5, value);
    EXPECT_EQ(evaluations, c.evaluations);
    EXPECT_NEAR(x, c.found, 1e-9);
    // The geometry ends at the parameter returned.
    if (std::isfinite(value)) {
        EXPECT_DOUBLE_EQ(value, c.probe(x));
    }
}

// In `linear`, probes at 1 and 2 give 2 and 4, a slope of 2; the missing 6 moves the next guess to
// 2 + 3 = 5, which hits the target of 10 on the third call. In `within_at_start` the first probe
// is off by 1e-9, inside the tolerance of 1e-6, so x1 is not tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, SolveParameter,
    ::testing::Values(
        SolveCase{"within_at_start", [](double v) { return 10.0 + v * 1e-9; }, 1, 2, 1, 1},
        SolveCase{"linear", [](double v) { return 2 * v; }, 1, 2, 3, 5},
        // A constant probe: x0, x1 (no change of the residual), four probes, the best once more.
        SolveCase{"constant", [](double) { return 3.0; }, 1, 2, 6, 1},
        // Not finite (an interrupted probe): the search ends at once.
        SolveCase{"interrupted", [](double) { return double(NAN); }, 1, 2, 1, 1}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ObstacleBoxes, OwnStructuresAndPlacedReferences) {
    auto device = std::make_shared<Component>("device", nullptr);
    device->structures[Layer{1, 0}] = {
        std::make_shared<Polygon>(Ring{um(0, 0), um(10, 0), um(10, 5), um(0, 5)}, CONTEXT)};
    ErrorHandler error;
    // Boxes come back in user units, although the polygon is stored in database units.
    EXPECT_EQ(component_obstacle_boxes(*device, CONTEXT, error), (std::vector<DoubleBox>{{{0, 0}, {10, 5}}}));

    auto r = route({0, 0}, 0, {20, 0}, 180, {section({0, 0}, 0, {20, 0}, 180)});
    // Holds the route one level down: neither this nor the direct reference may yield a box, or
    // the route would be an obstacle to itself.
    auto wrapper = std::make_shared<Component>("wrapper", nullptr);
    wrapper->references.push_back(make_reference(r));
    auto host = std::make_shared<Component>("host", nullptr);
    host->references.push_back(make_reference(r));
    host->references.push_back(make_reference(wrapper));
    // Doubling makes the 10 by 5 box 20 by 10. The quarter turn puts it at x from -10 to 0 and y
    // from 0 to 20, and the origin moves x to 90 to 100.
    host->references.push_back(std::make_shared<Reference>(device, um(100, 0), 90.0, 2.0, false));
    host->references.push_back(std::make_shared<Reference>(device, um(0, 50), Repetition{2, 1, um(20, 0)}));
    const std::vector<DoubleBox> boxes = host_obstacle_boxes(*host, {r}, CONTEXT, error);
    // One box for the turned device and one for each of the two repeated elements.
    ASSERT_EQ(boxes.size(), 3u);
    // Rotated by 90 degrees and magnified twice about the origin, then moved.
    EXPECT_NEAR(boxes[0].min.x, 90, 1e-9);
    EXPECT_NEAR(boxes[0].max.x, 100, 1e-9);
    EXPECT_NEAR(boxes[0].min.y, 0, 1e-9);
    EXPECT_NEAR(boxes[0].max.y, 20, 1e-9);
    EXPECT_EQ(boxes[1], (DoubleBox{{0, 50}, {10, 55}}));
    EXPECT_EQ(boxes[2], (DoubleBox{{20, 50}, {30, 55}}));
    EXPECT_TRUE(error.ok());
}

namespace {

// A group whose lengths are the Manhattan lengths of the routes' centre lines, each stub counting through
// the waypoints last applied to it.
struct FakeGroup {
    // The callbacks stored here capture `this`, so a group has to stay where it was built; those
    // of a copy would go on counting in the original.
    SpliceContext context;
    // Keyed by the component's address; a section without an entry counts as the straight line
    // between its ports.
    std::map<const Component*, CentreLine> shapes;
    int measures = 0, stubs = 0, applies = 0, reverts = 0;

    explicit FakeGroup(std::vector<std::shared_ptr<Component>> routes, std::vector<double> targets) {
        context.routes = std::move(routes);
        context.targets = std::move(targets);
        context.tolerance = 1e-3;
        context.measure_length = [this](const std::shared_ptr<Component>& c) {
            measures++;
            return length(*c);
        };
        // The directions of `a` and `b` are not used, since `length` needs only the centres. The
        // stub takes the default names P0 and P1, which `length` looks up.
        context.make_stub = [this](const Port& a, const Port& b, double) {
            stubs++;
            auto stub = section({double(a.center.x) / UM, double(a.center.y) / UM}, 0,
                                {double(b.center.x) / UM, double(b.center.y) / UM}, 180);
            return stub;
        };
        context.apply_waypoints = [this](const std::shared_ptr<Component>& c, const CentreLine& points) {
            applies++;
            // Replaces the earlier waypoints, so repeated trials on one stub do not add up.
            shapes[c.get()] = points;
            return true;
        };
        context.revert_route = [this](uint64_t) {
            reverts++;
            return true;
        };
    }

    // Puts the waypoints between the two ports and sums |dx| + |dy| over the legs: on a stub from
    // 0 to 200, a bump 4 high adds 4 up and 4 down, giving 208. Ports are read in the component's
    // own frame, which is right while sections are referenced without a move or turn.
    double length(const Component& c) {
        double total = 0;
        for (const auto& reference : c.references) {
            const Component& s = *reference->component;
            const DoublePoint a{double(s.ports.at("P0")->center.x) / UM, double(s.ports.at("P0")->center.y) / UM};
            const DoublePoint b{double(s.ports.at("P1")->center.x) / UM, double(s.ports.at("P1")->center.y) / UM};
            CentreLine line{a};
            const auto shape = shapes.find(&s);
            if (shape != shapes.end()) line.insert(line.end(), shape->second.begin(), shape->second.end());
            line.push_back(b);
            for (std::size_t i = 1; i < line.size(); i++)
                total += std::abs(line[i].x - line[i - 1].x) + std::abs(line[i].y - line[i - 1].y);
        }
        return total;
    }
};

std::shared_ptr<Component> straight_route(double y, double length) {
    return route({0, y}, 0, {length, y}, 180, {section({0, y}, 0, {length, y}, 180)});
}

}  // namespace

TEST(MatchGeometry, SettledTooLongAndEmptyGroups) {
    FakeGroup settled({straight_route(0, 10), straight_route(20, 10)}, {10, 10});
    ErrorHandler error;
    SpliceReport report = match_geometry(settled.context, error);
    EXPECT_TRUE(report.handled);
    EXPECT_EQ(report.notes, "ok");
    EXPECT_EQ(report.changed, (std::vector<uint8_t>{0, 0}));
    // The counters only go up, so a sum of zero means that none of these callbacks ran. Measuring
    // is left out, because lengths have to be read to see that they fit.
    EXPECT_EQ(settled.stubs + settled.applies + settled.reverts, 0);

    FakeGroup empty({}, {});
    report = match_geometry(empty.context, error);
    EXPECT_TRUE(report.handled);
    EXPECT_EQ(report.notes, "ok");
    EXPECT_TRUE(report.targets.empty() && report.changed.empty());

    FakeGroup too_long({straight_route(0, 100)}, {50});
    // Asking for a bend raises the target from 50 to 50 + 23.5 + 3 = 76.5, still below the present
    // length of 100.
    too_long.context.bends = 1;
    report = match_geometry(too_long.context, error);
    EXPECT_FALSE(report.handled);
    EXPECT_EQ(report.notes, "r0: target below current length; REVERTED (group incomplete)");
    // equal_added: 2.35 * Rmax + 3 on every target, Rmax the default radius of a route without bends.
    EXPECT_EQ(report.targets, (std::vector<double>{50 + 2.35 * 10 + 3}));
    // A refused group is told in the report's notes and leaves the error handler untouched.
    EXPECT_TRUE(error.ok());
}

TEST(MatchGeometry, InterruptionUndoesEverything) {
    FakeGroup group({straight_route(0, 300), straight_route(100, 300)}, {350, 360});
    int asked = 0;
    // The first three questions get no, the fourth and later ones yes, so the run is stopped after
    // it has begun.
    group.context.is_interrupted = [&] { return ++asked > 3; };
    ErrorHandler error;
    const SpliceReport report = match_geometry(group.context, error);
    EXPECT_FALSE(report.handled);
    // Empty after an interruption, whereas a settled group has a zero for each route.
    EXPECT_TRUE(report.changed.empty());
    EXPECT_EQ(error.message, "Path-length matching was interrupted by its caller.");
    for (const auto& r : group.context.routes) {
        ASSERT_EQ(r->references.size(), 1u);
        EXPECT_EQ(r->references[0]->component->name, "section");
        // Stubs are built by `section` too and share its name, so it is the length that shows no
        // detour was left behind.
        EXPECT_DOUBLE_EQ(group.length(*r), 300);
    }
}
