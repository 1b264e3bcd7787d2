// Results lengthened by an insert: their measure and their parts and polygons, made from those of the
// result they copy, equal what a full walk of the lengthened result gives, on every leg that can hold the
// insert; shapes the shortcut does not cover are declined before anything is made.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "routing/matching/insert_parts.h"
#include "routing/matching/insert_placement.h"
#include "routing/matching/match_inserts.h"
#include "routing/optical/optical_router.h"
#include "routing/builder/route_builder.h"
#include "routing/builder/route_measure.h"
#include "technology/port_spec.h"

#include "router_fixtures.h"

using namespace lumo;

namespace {

const Layer LAYER{1, 0};
const Layer OTHER{2, 0};
const GeometryContext CONTEXT{100, 500};
constexpr int64_t UM = 100000;
constexpr int64_t R = 5 * UM;
constexpr int64_t HALF_WIDTH = UM / 4;
// The S-bend of the router: 12 um long for every lateral offset.
constexpr int64_t S_LENGTH = 12 * UM;

// Made once and shared, so the ports of the parts and of the route all hold the same spec object,
// 2 * HALF_WIDTH = 50000 units wide.
const std::shared_ptr<PortSpec>& spec() {
    static const auto made = std::make_shared<PortSpec>(2 * HALF_WIDTH, std::array<int64_t, 2>{-UM, UM});
    return made;
}

Polygon rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return router_fixtures::rectangle(x0, y0, x1, y1, CONTEXT);
}

std::shared_ptr<Component> part(const std::string& name, const std::vector<Polygon>& polygons,
                                const router_fixtures::PortPlacements& ports) {
    return router_fixtures::part(name, polygons, ports, LAYER, spec(), CONTEXT);
}

// Straights along x or y, made once per endpoint (as the routing call's section cache does), with a second
// polygon on another layer.
struct Straights {
    // Keyed by the end point. The tests compare components by address and the placed-polygon memo
    // uses that address as its key, so one end point must keep giving the same object, and the map
    // keeps it alive.
    std::map<std::pair<int64_t, int64_t>, std::shared_ptr<Component>> made;

    // The returned callable keeps a pointer to this object, which therefore has to stay in place
    // and outlive the builder that holds the callable.
    StraightFactory factory() {
        return [this](const IntPoint& end, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
            // The lookup inserts a null entry for a new end point; the reference lets the part
            // made below fill that entry.
            std::shared_ptr<Component>& c = made[{end.x, end.y}];
            if (c) return c;
            // Each port looks into the body, towards the other port: an end at (0, -5 um) gives P0
            // an angle of -90 and P1 an angle of 90.
            const double angle = std::atan2(double(end.y), double(end.x)) * 180 / M_PI;
            // Ends lie on one axis. The min and max keep the corners in order when the straight
            // runs towards negative coordinates.
            const Polygon body = end.y == 0 ? rectangle(std::min<int64_t>(0, end.x), -HALF_WIDTH,
                                                        std::max<int64_t>(0, end.x), HALF_WIDTH)
                                            : rectangle(-HALF_WIDTH, std::min<int64_t>(0, end.y), HALF_WIDTH,
                                                        std::max<int64_t>(0, end.y));
            c = part("straight", {body}, {{"P0", {0, 0}, angle}, {"P1", end, angle + 180}});
            // The same outline on the second layer, so that listings over one layer, over two and
            // over an empty layer list differ in what they hold.
            c->structures[OTHER].push_back(std::make_shared<Polygon>(body));
            return c;
        };
    }
};

std::unique_ptr<OpticalRouter> make_router(double bend_cost, ErrorHandler& error) {
    // Two rectangles, the second inside the first, so that a part can own more than one polygon
    // and part indices do not coincide with polygon indices.
    auto bend = part("bend", {rectangle(0, -HALF_WIDTH, R + HALF_WIDTH, R), rectangle(0, 0, UM, UM)},
                     {{"P0", {0, 0}, 0.0}, {"P1", {R, R}, 270.0}});
    // The body spans y from 0 to the offset, with the corners ordered for negative offsets too.
    OffsetSBendFactory s_bends = [](int64_t offset, ErrorHandler&) {
        return part("s", {rectangle(0, std::min<int64_t>(0, offset), S_LENGTH, std::max<int64_t>(0, offset))},
                    {{"a", {0, 0}, 0.0}, {"b", {S_LENGTH, offset}, 180.0}});
    };
    // The router collides on LAYER alone in every scene; the layers that vary between cases are
    // those of the builder.
    return std::make_unique<OpticalRouter>(OpticalRouterOptions{.bend90 = bend,
                                                                .offset_s_bend_factory = s_bends,
                                                                .bend90_cost = bend_cost,
                                                                .bend45_cost = 5.0,
                                                                .crossing_cost = 5.0,
                                                                .grid_size = UM,
                                                                .max_iterations = 200000,
                                                                .collision_layers = {LAYER}},
                                           CONTEXT, error);
}

// Lengths that do not add up exactly in every order.
SectionMeasurer measurer() {
    SectionMeasurer m;
    m.length = [](const std::shared_ptr<Component>& c, double& length) {
        // Made-up values told apart by the component's name: a "straight" has 8 letters and counts
        // 0.1 * 8 + 0.3 = 1.1 whatever its real size. That is enough here, since totals are
        // compared only with each other.
        length = c->name == "bend" ? M_PI * 2.5 : c->name == "s" ? 12.1 : 0.1 * double(c->name.size()) + 0.3;
        return true;
    };
    m.x_index = 1.0;
    // Differs from the x index, so that taking one axis for the other would change the total.
    m.y_index = 1.1;
    return m;
}

// A plan of the kind on leg `leg` of the measure, centred on it, towards `side`; none when the leg is
// slanted or too short.
std::optional<InsertPlan> plan_on(const RouteMeasure& measure, std::size_t leg, InsertKind kind, double side) {
    // A leg joins two consecutive ports of the measure; `leg` must be a valid index, as it is not
    // checked.
    const MeasuredLeg& l = measure.legs[leg];
    const IntPoint a = measure.ports[l.port].center, b = measure.ports[l.port + 1].center;
    if (a.x != b.x && a.y != b.y) return std::nullopt;
    InsertPlan plan;
    plan.planned = true;
    plan.leg = leg;
    plan.kind = kind;
    // Axis 0 runs along x, axis 1 along y. A leg of no length falls under axis 0 and is turned
    // down by the length check at the end.
    plan.axis = a.y == b.y ? 0 : 1;
    // The leg's two ends along its axis, in ascending order whichever way the route runs through
    // it.
    const double lo = from_database(std::min(plan.axis == 0 ? a.x : a.y, plan.axis == 0 ? b.x : b.y));
    const double hi = from_database(std::max(plan.axis == 0 ? a.x : a.y, plan.axis == 0 ? b.x : b.y));
    const double radius = from_database(R);
    plan.margin = radius + 2;
    // Rounded down to a whole number, so the insert may sit slightly below the middle: ends at 5
    // and 150 give 77, not 77.5.
    plan.centre = std::floor((lo + hi) / 2);
    // The coordinate that stays fixed along the leg.
    plan.level = from_database(plan.axis == 0 ? a.y : a.x);
    // With a radius of 5 this is 15, and the margin above is 7; the shallow kind replaces the
    // spacing.
    plan.spacing = 2 * radius + 5;
    plan.depth = side * 12;
    // Two S-bends of 12 with 4 between them: a width of 28.
    if (kind == InsertKind::Shallow) {
        plan.spacing = 4;
        plan.width = 2 * from_database(S_LENGTH) + plan.spacing;
        plan.depth = side * 3;
    } else if (kind == InsertKind::Staircase) {
        // Four radii and 5 between: a width of 25.
        plan.width = 4 * radius + 5;
    } else {
        // Two trombones take three spacings, 3 * 15 = 45.
        plan.count = 2;
        plan.width = 3 * plan.spacing;
    }
    // The margin is needed at both ends, so a leg must measure at least 45 + 14 = 59 for
    // trombones, 42 for the shallow kind and 39 for the staircase.
    if (hi - lo < plan.width + 2 * plan.margin) return std::nullopt;
    return plan;
}

// A routed connection from the origin with all that is needed to list and measure it. The builder
// and the measurer keep addresses of members, so a Scene is built where it is used and must not be
// moved.
struct Scene {
    ErrorHandler error;
    std::unique_ptr<OpticalRouter> router;
    Straights straights;
    std::unique_ptr<RouteBuilder> builder;
    PlacedPolygonMemo memo;
    EventPoseMemo poses;
    SectionMeasurer measure = measurer();
    OpticalRouterResult result;

    // `arrival` is the angle of the target port. `layers` goes to the builder as its collision
    // layers, and an empty list is a case of its own.
    Scene(const IntPoint& target, double arrival, double bend_cost, std::vector<Layer> layers) {
        router = make_router(bend_cost, error);
        builder = std::make_unique<RouteBuilder>(
            nullptr, straights.factory(),
            [](int64_t, int64_t, const std::shared_ptr<PortSpec>&, ErrorHandler&) { return std::shared_ptr<Component>(); },
            std::vector<Polygon>{}, std::move(layers), 0, false, CONTEXT);
        // The tests read this memo directly, both for the polygon count of each component and to
        // see that planning adds no entry.
        builder->placed_memo = &memo;
        builder->pose_memo = &poses;
        // Measuring and listing share one pose memo.
        measure.poses = &poses;
        // The source looks back at 180 degrees, so the route leaves along +x.
        const Port source({0, 0}, 180, 0, spec(), true, false, CONTEXT);
        const Port end(target, arrival, 0, spec(), true, false, CONTEXT);
        result = router->route(source, end, source, end, SBendFactory(), 0, true, nullptr);
        // The measure and the builder are handed the result without the ports, so its two ends are
        // set on it here.
        result.source_port = source;
        result.target_port = end;
    }
};

struct LegCase {
    const char* name;
    IntPoint target;
    // The direction the route arrives in (0: along +x).
    double arrival;
    // Low: the route climbs in a staircase of bends; high: it turns twice.
    double bend_cost;
    InsertKind kind;
    // The sign of the insert's depth: 1 or -1 picks the side of the leg it bulges to.
    double side;
    std::vector<Layer> layers;
    // Legs that can hold the insert.
    std::size_t legs;
};

class InsertOnLeg : public ::testing::TestWithParam<LegCase> {};

// The name becomes part of the test's name, so it must be unique in the table and free of spaces.
std::string leg_case_name(const ::testing::TestParamInfo<LegCase>& c) { return c.param.name; }

// Lists and measures the route once, then lengthens each inner leg that has room and compares the
// shortcut with a full walk of the lengthened result. The shortcut runs three ways: making the
// polygons, leaving them for later, and with the copied polygons given only as boxes and counts.
TEST_P(InsertOnLeg, SameAsTheFullWalk) {
    const LegCase& c = GetParam();
    Scene scene(c.target, c.arrival, c.bend_cost, c.layers);
    ASSERT_TRUE(scene.error.ok()) << scene.error.message;
    ASSERT_TRUE(scene.result.success) << scene.result.failure_message;
    OpticalRouter& router = *scene.router;
    RouteBuilder& builder = *scene.builder;
    ErrorHandler& error = scene.error;
    const StraightIndex index{scene.measure.x_index, scene.measure.y_index};
    RouteMeasure measure;
    ASSERT_TRUE(measure_route(scene.result, router, scene.measure, SBendFactory(), index, measure, error))
        << error.message;
    RoutePartsLog log;
    // While set, the log receives the parts behind each listing. It is taken off right after the
    // one call, so the walks of the lengthened results are not added to it.
    builder.parts_log = &log;
    const std::vector<Polygon> listed_polygons = builder.refinement_polygons(scene.result, router, error);
    builder.parts_log = nullptr;
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(log.size(), 1u);
    // Refers to parts owned through the log, which must live as long as `listed` is used.
    const RouteParts& listed = *log[0].second;

    std::size_t tried = 0, unmade = 0;
    // The first and the last leg are left out: they join the ports and take no insert.
    for (std::size_t leg = 1; leg + 1 < measure.legs.size(); leg++) {
        const std::optional<InsertPlan> plan = plan_on(measure, leg, c.kind, c.side);
        if (!plan) continue;
        tried++;
        SCOPED_TRACE("leg " + std::to_string(leg));
        OpticalRouterResult changed;
        ASSERT_TRUE(apply_insert(scene.result, measure, *plan, router, changed, error)) << error.message;
        // The number of added events is what tells the shortcut where the copied events resume
        // after the insert. The origin points at `measure` and does not own it.
        const InsertOrigin origin{&measure, leg, changed.path_events.size() - scene.result.path_events.size()};

        RouteMeasure full;
        ASSERT_TRUE(measure_route(changed, router, scene.measure, SBendFactory(), index, full, error));
        // Values no real route gives, so an output left unwritten would show in the comparisons
        // below.
        double total = -1.0;
        int32_t bends = -1;
        ASSERT_TRUE(measure_insert(changed, measure, leg, origin.added, router, scene.measure, SBendFactory(), index,
                                   total, bends, error))
            << error.message;
        // Compared exactly on purpose: the shortcut has to add the same lengths in the same order
        // as the full walk, or the last digits differ.
        EXPECT_EQ(total, full.total);
        EXPECT_EQ(bends, full.bends);

        InsertReuse reuse;
        // Planning comes first and only decides what can be copied; the call that makes the parts
        // works from its outcome.
        ASSERT_TRUE(plan_insert_reuse(builder, changed, origin, listed, listed_polygons, reuse));
        RouteParts parts;
        std::vector<Polygon> polygons;
        ASSERT_TRUE(make_insert_parts(builder, router, changed, origin, reuse, listed, listed_polygons, parts, polygons,
                                      error))
            << error.message;
        RouteParts walked;
        ASSERT_TRUE(builder.route_parts(changed, router, walked, error));
        const std::vector<Polygon> expected = builder.refinement_polygons(changed, router, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_EQ(parts.size(), walked.size());
        for (std::size_t p = 0; p < parts.size(); p++) {
            // Compares addresses, so both ways must end up with the very same component and not an
            // equal one.
            EXPECT_EQ(parts[p]->component, walked[p]->component) << p;
            EXPECT_EQ(parts[p]->origin, walked[p]->origin) << p;
            EXPECT_EQ(parts[p]->rotation, walked[p]->rotation) << p;
            EXPECT_EQ(parts[p]->x_reflection, walked[p]->x_reflection) << p;
        }
        // The parts around the leg are those listed for the copied result.
        const std::size_t kept_end = listed.size() - reuse.tail;
        // Equal pointers: the leading parts are shared with the listing, not made again.
        for (std::size_t p = 0; p < reuse.head; p++) EXPECT_EQ(parts[p], listed[p]) << p;
        // `tail` is the index in the listing where copying resumes. With 5 listed parts, a head of
        // 2 and a tail of 3, the last two parts are listed[3] and listed[4], and listed[2] gave
        // way to the insert.
        for (std::size_t p = 0; p < kept_end; p++)
            EXPECT_EQ(parts[parts.size() - kept_end + p], listed[reuse.tail + p]) << p;
        // The order counts as well, since whole vectors are compared.
        EXPECT_EQ(polygons, expected);

        // Asked to leave the polygons unmade: the same parts, the box of the polygons and, made later from the
        // plan, the same polygons.
        RouteParts same_parts;
        std::vector<Polygon> none;
        InsertPolygons later;
        // Passing `later` asks for the box and a plan in place of the polygons.
        ASSERT_TRUE(make_insert_parts(builder, router, changed, origin, reuse, listed, listed_polygons, same_parts,
                                      none, error, &later))
            << error.message;
        ASSERT_EQ(same_parts.size(), parts.size());
        for (std::size_t p = 0; p < parts.size(); p++) {
            EXPECT_EQ(same_parts[p]->component, parts[p]->component) << p;
            EXPECT_EQ(same_parts[p]->origin, parts[p]->origin) << p;
        }
        ASSERT_TRUE(later.unmade);
        unmade++;
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(later.box, route_polygons_box(expected));
        std::vector<Polygon> made;
        // Made from the parts of this same call together with its plan and the polygons listed
        // before.
        ASSERT_TRUE(make_insert_polygons(builder, same_parts, later, listed_polygons, made, error)) << error.message;
        EXPECT_EQ(made, expected);

        // The copied polygons themselves unmade (their boxes and each part's count given): the same plan and
        // box, and nothing asked of them while the new parts are boxed exactly.
        std::vector<IntBox> listed_boxes;
        // In the order of the listed polygons, so a box and its polygon share an index.
        for (const Polygon& polygon : listed_polygons) listed_boxes.push_back(polygon.box());
        std::vector<std::size_t> counts;
        // The counts run layer by layer and, within a layer, part by part: two layers and three
        // parts give six, the second layer starting at index 3. An empty layer list still makes
        // one pass.
        for (std::size_t l = 0; l < std::max<std::size_t>(1, builder.collision_layers.size()); l++)
            for (const auto& part : listed) {
                // Entries are found by component address and layer index. A null part is looked up
                // under a null address.
                const auto found = builder.placed_memo->entries.find({part ? part->component.get() : nullptr, l});
                // A component without an entry for the layer counts as having no polygons.
                counts.push_back(found == builder.placed_memo->entries.end() ? 0 : found->second.polygons.size());
            }
        InsertReuse counted;
        ASSERT_TRUE(plan_insert_reuse(builder, changed, origin, listed, counts, counted));
        EXPECT_EQ(counted.blocks, reuse.blocks);
        EXPECT_EQ(counted.head, reuse.head);
        EXPECT_EQ(counted.tail, reuse.tail);
        // Each count is read: one more polygon for a part of the last layer grows that layer's block by one.
        const auto block_size = [](const std::array<std::size_t, 5>& block) {
            // The last four numbers add up to the block's polygons; the first is not part of that
            // sum.
            return block[1] + block[2] + block[3] + block[4];
        };
        // With six counts and three parts this is 3, the first count of the last layer.
        const std::size_t last_layer = counts.size() - listed.size();
        // Moves on to a part that has polygons on this layer; the assertion after the loop makes
        // sure one was found.
        std::size_t bumped = last_layer;
        while (bumped < counts.size() && counts[bumped] == 0) bumped++;
        ASSERT_LT(bumped, counts.size());
        counts[bumped]++;
        ASSERT_TRUE(plan_insert_reuse(builder, changed, origin, listed, counts, counted));
        EXPECT_EQ(block_size(counted.blocks.back()), block_size(reuse.blocks.back()) + 1);
        // Restored first, so that the missing entry is the only reason for the refusal that
        // follows.
        counts[bumped]--;
        // One count short of layers times parts, which the planner has to turn down.
        counts.pop_back();
        EXPECT_FALSE(plan_insert_reuse(builder, changed, origin, listed, counts, counted));
        const std::vector<Polygon> nothing;
        int asked = 0;
        // Offers the boxes plus a callback for the moment the real polygons are needed. It only
        // counts its calls, and the polygon list handed over is empty, so using those polygons
        // would show.
        UnmadeListed unmade_listed{&listed_boxes, [&] {
                                       asked++;
                                       return true;
                                   }};
        RouteParts boxed_parts;
        InsertPolygons boxed_later;
        ASSERT_TRUE(make_insert_parts(builder, router, changed, origin, reuse, listed, nothing, boxed_parts, none,
                                      error, &boxed_later, &unmade_listed))
            << error.message;
        EXPECT_EQ(boxed_parts.size(), parts.size());
        EXPECT_TRUE(boxed_later.unmade);
        EXPECT_EQ(boxed_later.box, later.box);
        EXPECT_EQ(asked, 0);
    }
    // Without this a case whose legs are all too short would pass having compared nothing.
    EXPECT_EQ(tried, c.legs);
    // Every insert tried must have taken the postponed path.
    EXPECT_EQ(unmade, tried);
}

// The layer lists cover one layer, two in either order and none, because blocks and counts are
// laid out in layer order. A bend cost of 5 or 200 gives the same end points a staircase or plain
// turns.
INSTANTIATE_TEST_SUITE_P(
    Legs, InsertOnLeg,
    ::testing::Values(
        LegCase{"straight_trombones", {120 * UM, 0}, 0.0, 5.0, InsertKind::Trombone, 1.0, {LAYER}, 1},
        LegCase{"straight_shallow_every_layer", {120 * UM, 0}, 0.0, 5.0, InsertKind::Shallow, -1.0, {}, 1},
        LegCase{"straight_staircase_two_layers", {120 * UM, 0}, 0.0, 5.0, InsertKind::Staircase, -1.0, {OTHER, LAYER},
                1},
        // From the first section into a bend and between bends (the last bend ends at the last section).
        LegCase{"turns_trombones", {160 * UM, 120 * UM}, 0.0, 200.0, InsertKind::Trombone, 1.0, {LAYER}, 2},
        LegCase{"turns_shallow", {160 * UM, 120 * UM}, 0.0, 200.0, InsertKind::Shallow, 1.0, {LAYER, OTHER}, 2},
        // From the first section into a bend and from the bend into the last section.
        LegCase{"one_turn_staircase", {160 * UM, 120 * UM}, 90.0, 200.0, InsertKind::Staircase, -1.0, {}, 2},
        LegCase{"one_turn_trombones", {160 * UM, 120 * UM}, 90.0, 200.0, InsertKind::Trombone, -1.0, {LAYER}, 2},
        // Bends joined without straights before the last leg.
        LegCase{"staircase_of_bends", {160 * UM, 120 * UM}, 0.0, 5.0, InsertKind::Staircase, -1.0, {LAYER}, 1}),
    leg_case_name);

// Starts from inputs that are accepted and spoils one at a time, so that each refusal has a single
// cause. A refusal must leave the memo, the error state and the outputs alone.
TEST(InsertOnLeg, DeclinedShapesMakeNothing) {
    Scene scene({120 * UM, 0}, 0.0, 5.0, {LAYER});
    ASSERT_TRUE(scene.result.success) << scene.result.failure_message;
    OpticalRouter& router = *scene.router;
    RouteBuilder& builder = *scene.builder;
    ErrorHandler& error = scene.error;
    const StraightIndex index{1.0, 1.1};
    RouteMeasure measure;
    ASSERT_TRUE(measure_route(scene.result, router, scene.measure, SBendFactory(), index, measure, error));
    RoutePartsLog log;
    builder.parts_log = &log;
    const std::vector<Polygon> listed_polygons = builder.refinement_polygons(scene.result, router, error);
    builder.parts_log = nullptr;
    ASSERT_EQ(log.size(), 1u);
    const RouteParts& listed = *log[0].second;
    // A straight route has three legs, and leg 1 is the only one between the access legs.
    const std::optional<InsertPlan> plan = plan_on(measure, 1, InsertKind::Trombone, 1.0);
    ASSERT_TRUE(plan);
    OpticalRouterResult changed;
    ASSERT_TRUE(apply_insert(scene.result, measure, *plan, router, changed, error));
    const std::size_t added = changed.path_events.size() - scene.result.path_events.size();
    OpticalRouterResult crossed = changed;
    // The events stay as they were; only the crossing count differs from the accepted result.
    crossed.num_crossings = 1;
    // One part short at the front, so the listing no longer matches the measured route.
    const RouteParts other(listed.begin() + 1, listed.end());
    // One polygon short, while the parts still match.
    const std::vector<Polygon> fewer(listed_polygons.begin() + 1, listed_polygons.end());

    struct Case {
        const char* name;
        const OpticalRouterResult* result;
        InsertOrigin origin;
        const RouteParts* parts;
        const std::vector<Polygon>* polygons;
        bool memo;
    };
    // The first row is the accepted one; each further row differs from it in one input.
    const std::vector<Case> cases{
        {"as made", &changed, {&measure, 1, added}, &listed, &listed_polygons, true},
        {"access leg", &changed, {&measure, 0, added}, &listed, &listed_polygons, true},
        {"last leg", &changed, {&measure, 2, added}, &listed, &listed_polygons, true},
        {"nothing inserted", &changed, {&measure, 1, 0}, &listed, &listed_polygons, true},
        {"another count of events", &changed, {&measure, 1, added - 1}, &listed, &listed_polygons, true},
        {"no measure", &changed, {nullptr, 1, added}, &listed, &listed_polygons, true},
        {"a crossing", &crossed, {&measure, 1, added}, &listed, &listed_polygons, true},
        {"parts of another listing", &changed, {&measure, 1, added}, &other, &listed_polygons, true},
        {"polygons of another listing", &changed, {&measure, 1, added}, &listed, &fewer, true},
        {"no memo", &changed, {&measure, 1, added}, &listed, &listed_polygons, false},
    };
    for (const Case& c : cases) {
        builder.placed_memo = c.memo ? &scene.memo : nullptr;
        // Planning may only look entries up: the number of entries must be the same afterwards,
        // accepted or not.
        const std::size_t flattened = scene.memo.entries.size();
        InsertReuse reuse;
        const bool accepted = std::string(c.name) == "as made";
        EXPECT_EQ(plan_insert_reuse(builder, *c.result, c.origin, *c.parts, *c.polygons, reuse), accepted) << c.name;
        EXPECT_EQ(scene.memo.entries.size(), flattened) << c.name;
        // measure_insert takes the measure by reference, so the row without one can only go
        // through the planner.
        if (!c.origin.measure) continue;
        double total = -1.0;
        int32_t bends = -1;
        const bool measured = measure_insert(*c.result, *c.origin.measure, c.origin.leg, c.origin.added, router,
                                             scene.measure, SBendFactory(), index, total, bends, error);
        // Measuring sees neither parts, polygons nor memo, so the rows that spoil only those still
        // measure; a wrong leg, event count or result does not.
        const bool shaped = c.result == &changed && c.origin.leg == 1 && c.origin.added == added;
        EXPECT_EQ(measured, shaped) << c.name;
        // A refusal is an ordinary answer and sets no error.
        EXPECT_TRUE(error.ok()) << c.name << ": " << error.message;
        if (!measured) {
            // A refused measure leaves the caller's total as it was.
            EXPECT_EQ(total, -1.0) << c.name;
        }
    }
}

// The box of a part's placed polygons without placing them: given exactly (the box of what `part_polygons`
// adds) for a single placement by quarter turns and whole grid steps, declined otherwise with the box left
// as it was.
struct BoxCase {
    const char* name;
    IntPoint origin;
    double rotation;
    bool reflection;
    double scaling = 1.0;
    Repetition repetition{};
    // The component: 0 the bend's two rectangles, 1 a rectangle with a hole, 2 a ring without area, 3 a
    // straight path (its box comes from the path: no memo entry until it is placed).
    int shape = 0;
    // Whether a box is given without placing; if not, the caller must get its box back unchanged.
    bool exact = true;
};

class PartBox : public ::testing::TestWithParam<BoxCase> {};

// Checks the merged box first and then the box of each polygon against the polygons really placed,
// once for an accepted or refused call of either kind.
TEST_P(PartBox, BoxOfThePlacedPolygons) {
    const BoxCase& c = GetParam();
    ErrorHandler error;
    // No factories are needed, since only ready-made references are handed in.
    RouteBuilder builder(nullptr, nullptr, nullptr, {}, {LAYER}, 0, false, CONTEXT);
    PlacedPolygonMemo memo;
    builder.placed_memo = &memo;
    std::shared_ptr<Component> component;
    if (c.shape == 0) {
        component = part("bend", {rectangle(0, -HALF_WIDTH, R + HALF_WIDTH, R), rectangle(0, 0, UM, UM)}, {});
    } else if (c.shape == 1) {
        const Polygon holed({{0, 0}, {UM, 0}, {UM, UM}, {0, UM}}, {{{UM / 4, UM / 4}, {UM / 2, UM / 4}, {UM / 2, UM / 2}}},
                            CONTEXT);
        component = part("holed", {holed}, {});
    } else if (c.shape == 2) {
        // Three points on one line: a polygon that encloses nothing.
        component = part("flat", {Polygon({{0, 0}, {UM, 0}, {2 * UM, 0}}, CONTEXT)}, {});
    } else {
        component = part("straight", {}, {});
        auto path = make_path({0, 0}, 2 * HALF_WIDTH, 0, CONTEXT, {0, 0}, {false, false});
        path->segment({{3 * UM, 0}}, false, -1, false, 4, 10000, nullptr, nullptr, CONTEXT, error);
        // Added as a path, not as a polygon, so that its box can come from the path itself.
        component->structures[LAYER].push_back(path);
    }
    Reference reference(component, c.origin, c.rotation, c.scaling, c.reflection, c.repetition);
    // Starts away from empty, to show that the result is merged in and does not replace what was
    // there. The unmoved bend turns it into the box from (-100000, -100000) to (525000, 500000).
    const IntBox before{{-UM, -UM}, {-UM / 2, -UM / 2}};
    IntBox box = before;
    EXPECT_EQ(builder.part_box(reference, &LAYER, 0, box, error), c.exact);
    EXPECT_TRUE(error.ok()) << error.message;
    // Checked before the polygons are placed below, as placing may add an entry. The straight
    // given exactly leaves the memo empty; the other cases leave one entry, refused ones included.
    EXPECT_EQ(memo.entries.size(), c.shape == 3 && c.exact ? 0u : 1u);
    std::vector<Polygon> placed;
    builder.part_polygons(reference, &LAYER, 0, placed, error);
    ASSERT_FALSE(placed.empty());
    IntBox expected = before;
    expected.merge(route_polygons_box(placed));
    EXPECT_EQ(box, c.exact ? expected : before);
    // Polygon by polygon, from a memo of its own (the entry made on the way, a straight's too).
    PlacedPolygonMemo own;
    // A fresh memo, so the entry count below is due to this call alone.
    builder.placed_memo = &own;
    // Holds one box beforehand: the call must append and leave that one in place.
    std::vector<IntBox> boxes{before};
    EXPECT_EQ(builder.placed_boxes(reference, &LAYER, 0, boxes, error), c.exact);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(own.entries.size(), c.shape == 3 && c.exact ? 0u : 1u);
    ASSERT_EQ(boxes.size(), c.exact ? placed.size() + 1 : 1u);
    EXPECT_EQ(boxes[0], before);
    // Shifted by one because of the box put in first.
    for (std::size_t i = 1; i < boxes.size(); i++) EXPECT_EQ(boxes[i], placed[i - 1].box()) << i;
}

// The accepted offsets are multiples of 100, while 150 and 250 are not and get refused. Each other
// refused row has one cause: angle, scaling, repetition, a hole or no area.
INSTANTIATE_TEST_SUITE_P(
    Placements, PartBox,
    ::testing::Values(BoxCase{"unmoved", {0, 0}, 0.0, false},
                      BoxCase{"quarter_turn", {300, -700}, 90.0, false},
                      BoxCase{"half_turn_reflected", {-UM, 2 * UM}, 180.0, true},
                      BoxCase{"three_quarters_reflected", {500, 500}, 270.0, true},
                      BoxCase{"negative_quarter", {100, 0}, -90.0, false},
                      BoxCase{"off_the_grid", {150, 0}, 0.0, false, 1.0, {}, 0, false},
                      BoxCase{"slanted", {0, 0}, 45.0, false, 1.0, {}, 0, false},
                      BoxCase{"scaled", {0, 0}, 0.0, false, 2.0, {}, 0, false},
                      BoxCase{"repeated", {0, 0}, 0.0, false, 1.0, Repetition{2, 1, {3 * UM, 0}}, 0, false},
                      BoxCase{"with_a_hole", {0, 0}, 90.0, false, 1.0, {}, 1, false},
                      BoxCase{"without_area", {0, 0}, 90.0, false, 1.0, {}, 2, false},
                      BoxCase{"straight", {200, -UM}, 90.0, true, 1.0, {}, 3},
                      BoxCase{"straight_off_the_grid", {250, 0}, 0.0, false, 1.0, {}, 3, false}),
    [](const ::testing::TestParamInfo<BoxCase>& c) { return std::string(c.param.name); });

}  // namespace
