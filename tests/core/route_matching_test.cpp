/*
 * Routes straight nets through auto_route with length-matching groups attached and checks the
 * outcome reports, bend counts, measure calls and error messages; two further suites feed
 * plan_insert and event_census hand-made data instead. route() builds a fresh layout and request
 * from net lengths and groups and returns a Routed, which the tests read once the layout is gone.
 * Coordinates are integers, UM of them to one unit of length, while lengths, radii, targets and
 * deficits are doubles in units of length. A CountingMeasure has to outlive the route() call that
 * uses its function, since the function points back at it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "routing/optical/auto_route.h"
#include "routing/matching/insert_placement.h"
#include "routing/matching/route_matching.h"
#include "technology/port_spec.h"

#include "router_fixtures.h"

using namespace lumo;

namespace {

const Layer LAYER{1, 0};
const GeometryContext CONTEXT{100, 500};
// Integer coordinates in one unit of length: a length of 5.0 is the coordinate 500000, so values
// that cross between the two kinds are scaled by this.
constexpr int64_t UM = 100000;
constexpr int64_t R = 5 * UM;
constexpr int64_t HALF_WIDTH = UM / 4;
// A quarter circle of radius 5, about 7.854, in units of length and not in the integer units of R.
const double BEND_LENGTH = M_PI * 5.0 / 2;

// A new object on each call. Its first value, 50000, agrees with the bodies drawn HALF_WIDTH to
// either side of their axis.
std::shared_ptr<PortSpec> spec() { return std::make_shared<PortSpec>(2 * HALF_WIDTH, std::array<int64_t, 2>{-UM, UM}); }

Polygon rectangle(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return router_fixtures::rectangle(x0, y0, x1, y1, CONTEXT);
}

std::shared_ptr<Component> part(const std::string& name, const std::vector<Polygon>& polygons,
                                const router_fixtures::PortPlacements& ports) {
    return router_fixtures::part(name, polygons, ports, LAYER, spec(), CONTEXT);
}

// A straight along x or y to the endpoint, entered at the origin.
std::shared_ptr<Component> straight(const IntPoint& end, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
    // Direction of travel in degrees: 0 for an end at (300000, 0), -90 for one at (0, -300000). P0
    // takes it as its direction and P1 the reverse.
    const double angle = std::atan2(double(end.y), double(end.x)) * 180 / M_PI;
    // An end on the negative side would swap the corners and reverse the order of the ring, so min
    // and max sort them. With end.y other than 0 the body is vertical and end.x takes no part in
    // it.
    const Polygon body = end.y == 0 ? rectangle(std::min<int64_t>(0, end.x), -HALF_WIDTH, std::max<int64_t>(0, end.x),
                                                HALF_WIDTH)
                                    : rectangle(-HALF_WIDTH, std::min<int64_t>(0, end.y), HALF_WIDTH,
                                                std::max<int64_t>(0, end.y));
    return part("straight", {body}, {{"P0", {0, 0}, angle}, {"P1", end, angle + 180}});
}

// The caller's measure: the bend's arc; every call recorded.
struct CountingMeasure {
    // Raw addresses, kept to compare identity; they own nothing. Routed holds on to the bend so
    // that its address still means something after the route.
    std::vector<const Component*> calls;
    // The returned function captures this, so the object must neither move nor end while a group
    // can still call it.
    SectionLength function() {
        return [this](const std::shared_ptr<Component>& c, double& length) {
            calls.push_back(c.get());
            // A component with another name counts as 0 long and the call succeeds, so an
            // unexpected call shows up in calls and not as a routing error.
            length = c->name == "bend" ? BEND_LENGTH : 0.0;
            return true;
        };
    }
};

class TestHooks : public AutoRouteHooks {
public:
    // Lets the router go on as long as no error has been recorded.
    bool checkpoint(const ErrorHandler& error) override { return error.ok(); }
};

struct Routed {
    bool done = false;
    BatchRouterStats stats;
    std::vector<RouteMatchingReport> reports;
    std::shared_ptr<Component> bend;
    // Growth of the layout's reference list during auto_route; the two end parts of each net are
    // not in it.
    std::size_t built = 0;
    std::string message;
};

// Straight nets side by side, 40 apart; net i from (0, 40 i) to (lengths[i], 40 i).
Routed route(const std::vector<double>& lengths, std::vector<RouteMatchingGroup> groups) {
    Routed out;
    Component top("top", nullptr);
    AutoRouteRequest request;
    for (std::size_t i = 0; i < lengths.size(); i++) {
        const int64_t y = int64_t(i) * 40 * UM;
        // The left part covers x from -10 to 0 and the right part starts at the net's end, each
        // with its port on the inner edge. A net of length 120 so has 120 units of open space
        // between its ports.
        auto left = std::make_shared<Reference>(
            part("left", {rectangle(-10 * UM, -2 * UM, 0, 2 * UM)}, {{"P0", {0, 0}, 180.0}}), IntPoint{0, y}, 0.0, 1.0,
            false);
        // Rounded and not cut off: a product that falls just below a whole number would otherwise
        // put the port one coordinate short.
        auto right = std::make_shared<Reference>(
            part("right", {rectangle(0, -2 * UM, 10 * UM, 2 * UM)}, {{"P0", {0, 0}, 0.0}}),
            IntPoint{int64_t(std::llround(lengths[i] * UM)), y}, 0.0, 1.0, false);
        top.references.push_back(left);
        top.references.push_back(right);
        // The position in this list is the number by which a group names the net, so net i is the
        // one of lengths[i].
        request.nets.push_back({{left, "P0", 0}, {right, "P0", 0}});
    }
    // Template for 90 degree turns: in at the origin along x, out at (R, R), 5 units further on
    // both axes. It is handed back in the result so that tests can recognise it by address.
    out.bend = part("bend", {rectangle(0, -HALF_WIDTH, R + HALF_WIDTH, R)}, {{"P0", {0, 0}, 0.0}, {"P1", {R, R}, 270.0}});
    request.bend90 = out.bend;
    request.straight_factory = straight;
    // Yields no component whatever the offset: the ends of a net share one y, so a route needs no
    // S bend.
    request.s_bend_factory = [](int64_t, int64_t, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        return std::shared_ptr<Component>();
    };
    request.collision_layers = {LAYER};
    request.collision_offset = UM / 2;
    request.grid_size = UM;
    request.max_iterations = 200000;
    request.bend90_cost = 10.0;
    request.matching = std::move(groups);
    // Taken after the end parts are in and before the router runs, so that the difference counts
    // just what the router added.
    const std::size_t before = top.references.size();
    TestHooks hooks;
    ErrorHandler error;
    out.done = auto_route(top, request, hooks, out.stats, out.reports, CONTEXT, error);
    out.message = error.message;
    out.built = top.references.size() - before;
    return out;
}

// With empty nets the group takes in every routed net, and with an empty target the longest net
// sets the length, as where 120 grows to meet 160. The tolerance of 0.01 is also the bound that
// the tests put on residuals and lengths.
RouteMatchingGroup group(uint64_t key, std::vector<int64_t> nets, BendContract bends, SectionLength measure,
                         std::vector<double> target = {}) {
    RouteMatchingGroup g;
    g.key = key;
    g.group = make_path_length_matching();
    g.group->nets = std::move(nets);
    g.group->target = std::move(target);
    g.group->tolerance = 0.01;
    g.group->bends = bends;
    g.measure = std::move(measure);
    return g;
}

}  // namespace

// Nets of 120 and 160 leave the first one 40 short. The contract settles who gets bends: Free puts
// four on net 0 and none on net 1, while the other two put four on both, so that the longer net
// takes a detour as well.
TEST(RouteMatching, BendContractsHoldOnRouterResults) {
    struct Case {
        const char* name;
        BendContract bends;
        std::vector<int32_t> added;
        // Compared exactly. A note is not a refusal: the last case carries one and is still
        // handled.
        const char* notes;
    };
    const std::vector<Case> cases{
        {"free: only the short net grows", BendContract::Free, {4, 0}, ""},
        {"equal_added: every net gets one trombone", BendContract::EqualAdded, {4, 4}, ""},
        {"equal: the census decides, two nets are never a fan", BendContract::Equal, {4, 4},
         "ride_bus: the group is not an ordered fan"},
    };
    for (const Case& c : cases) {
        CountingMeasure measure;
        const Routed routed = route({120, 160}, {group(3, {}, c.bends, measure.function())});
        // An ASSERT, as is the next line, because the code below indexes reports[0], which a
        // failed route need not have filled.
        ASSERT_TRUE(routed.done) << c.name << ": " << routed.message;
        ASSERT_EQ(routed.reports.size(), 1u) << c.name;
        const MatchOutcome& o = routed.reports[0].outcome;
        EXPECT_EQ(routed.reports[0].key, 3u);
        EXPECT_TRUE(o.handled) << c.name << ": " << o.notes;
        EXPECT_EQ(o.notes, c.notes) << c.name;
        EXPECT_EQ(o.added_bends, c.added) << c.name;
        for (std::size_t k = 0; k < 2; k++) {
            EXPECT_LE(o.residuals[k], 0.01) << c.name;
            // A straight net has no bends of its own, so the router's statistics must show just
            // the bends that the report says were added.
            EXPECT_EQ(routed.stats.routes[k].num_bends_90, c.added[k]) << c.name;
        }
        // Free leaves 4 bends against 0, so equal censuses can be asked of the other two contracts
        // only.
        if (c.bends != BendContract::Free) {
            EXPECT_EQ(o.census[0], o.census[1]) << c.name;
            EXPECT_EQ(o.census[0], (std::map<std::string, int32_t>{{"bend", 4}})) << c.name;
        }
        // One new reference for each of the two nets, however many bends its route holds.
        EXPECT_EQ(routed.built, 2u) << c.name;
    }
}

TEST(RouteMatching, LaterGroupsSeeEarlierInsertsAndMeasuresAreMemoisedPerGroup) {
    // Group 1 brings nets 0 and 2 from 120 and 140 to its target of 160. Group 2 spans all three
    // nets and must find them equal: had it worked on the routes as they were before group 1, two
    // nets would still be short and would get bends again.
    CountingMeasure measure;
    const Routed routed = route({120, 160, 140}, {group(1, {0, 2}, BendContract::Free, measure.function(), {160.0}),
                                                  group(2, {}, BendContract::Free, measure.function())});
    ASSERT_TRUE(routed.done) << routed.message;
    ASSERT_EQ(routed.reports.size(), 2u);
    const MatchOutcome& first = routed.reports[0].outcome;
    const MatchOutcome& second = routed.reports[1].outcome;
    EXPECT_TRUE(first.handled) << first.notes;
    EXPECT_EQ(first.added_bends, (std::vector<int32_t>{4, 4}));
    EXPECT_TRUE(second.handled) << second.notes;
    ASSERT_EQ(second.lengths.size(), 3u);
    for (double length : second.lengths) EXPECT_NEAR(length, 160.0, 0.01);
    EXPECT_EQ(second.added_bends, (std::vector<int32_t>{0, 0, 0}));
    // These four bends were put in by group 1. The census covers the whole route, not just what
    // the reporting group added, which is zero here.
    EXPECT_EQ(second.census[0], (std::map<std::string, int32_t>{{"bend", 4}}));
    // Eight bends of one template: the template is measured once by each group.
    ASSERT_EQ(measure.calls.size(), 2u);
    EXPECT_EQ(measure.calls[0], routed.bend.get());
    EXPECT_EQ(measure.calls[1], routed.bend.get());
}

TEST(RouteMatching, RefusalsAndFailuresLeaveTheRoutesUnbuiltOrUnchanged) {
    // A group net that is the key of no result stops the call before anything is built.
    CountingMeasure measure;
    // Two nets have the numbers 0 and 1, so 7 matches none. The call returns false with an empty
    // message: a caller has to test the result and cannot go by the message.
    Routed routed = route({120, 160}, {group(0, {7}, BendContract::Free, measure.function())});
    EXPECT_FALSE(routed.done);
    EXPECT_EQ(routed.message, "");
    EXPECT_EQ(routed.built, 0u);

    // A failing measure stops at its first call, also after an earlier group matched.
    int calls = 0;
    SectionLength failing = [&calls](const std::shared_ptr<Component>&, double&) {
        calls++;
        return false;
    };
    // The first group succeeds with the working measure, so the failure comes when one match is
    // already done. None of its work may be left in the layout, hence built is 0.
    routed = route({120, 160}, {group(0, {}, BendContract::Free, measure.function()),
                                group(1, {}, BendContract::Free, failing)});
    EXPECT_FALSE(routed.done);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(routed.message, "Cannot measure a route: the measure failed.");
    EXPECT_EQ(routed.built, 0u);

    // Offsets of the wrong count: an error, never a read beyond the nets.
    RouteMatchingGroup wrong = group(0, {}, BendContract::Free, measure.function());
    // Three values against two nets. The group is held by pointer, so this changes the very object
    // that route() receives.
    wrong.group->offsets = {1.0, 2.0, 3.0};
    routed = route({120, 160}, {wrong});
    EXPECT_FALSE(routed.done);
    EXPECT_EQ(routed.message, "Matching offsets must have one value per net.");
    EXPECT_EQ(routed.built, 0u);
}

TEST(InsertPlacement, PlansOnMeasuredLegs) {
    // Ports of a walk along x: source, start section, end section, target; legs between them.
    const auto measure_of = [](const std::vector<int64_t>& xs) {
        RouteMeasure m;
        for (std::size_t i = 0; i < xs.size(); i++)
            m.ports.emplace_back(IntPoint{xs[i], 0}, i % 2 ? 0.0 : 180.0, 0, spec(), true, false, CONTEXT);
        // Ports pair up into legs (0, 1), (2, 3) and (4, 5), hence the step of 2. Positions 0, 0,
        // 0, 26, 26, 26 give legs of 0, 26 and 0, so leg 1 is the one between the two access legs.
        for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
            m.legs.push_back({double(xs[i + 1] - xs[i]) / UM, i, i / 2});
            m.total += m.legs.back().length;
        }
        return m;
    };
    BendGeometry geometry;
    geometry.bend_radius = 5.0;
    geometry.bend_length = BEND_LENGTH;
    struct Case {
        const char* name;
        std::vector<int64_t> xs;
        double deficit;
        double width;
        const char* notes;
        std::size_t leg;
    };
    // A middle leg of 26 takes an insert of width 12 and one of 25.9 does not, which pins the
    // limit to within 0.1. The last case has two legs, the first and the last, so its 26 is out of
    // bounds although it would be long enough.
    const std::vector<Case> cases{
        {"middle leg long enough", {0, 0, 0, 26 * UM, 26 * UM, 26 * UM}, 20, 12, "", 1},
        {"a hair too short", {0, 0, 0, 2590000, 2590000, 2590000}, 20, 12,
         "insert: no leg is long enough to host the insert", 0},
        {"nothing to add", {0, 0, 0, 26 * UM, 26 * UM, 26 * UM}, 0, 12, "insert: the route already reaches the target", 0},
        {"access legs only", {0, 0, 0, 26 * UM}, 20, 12, "insert: the route has no leg outside its access regions", 0},
    };
    for (const Case& c : cases) {
        const InsertPlan plan = plan_insert(measure_of(c.xs), c.deficit, InsertKind::Trombone, 1, c.width, geometry, 5.0,
                                            CONTEXT);
        EXPECT_EQ(plan.notes, c.notes) << c.name;
        // Notes and planned have to agree: an empty note means a plan, and a refusal says why. The
        // other fields are read only for a plan.
        EXPECT_EQ(plan.planned, std::string(c.notes).empty()) << c.name;
        if (!plan.planned) continue;
        EXPECT_EQ(plan.leg, c.leg) << c.name;
        // The middle of the leg from 0 to 26.
        EXPECT_DOUBLE_EQ(plan.centre, 13.0) << c.name;
        // The depth on the grid whose trombone adds nearest to the deficit.
        EXPECT_NEAR(insert_added_length(false, plan.depth, 1, geometry), c.deficit, 0.001) << c.name;
    }
    // The middle leg of 50 is well above the 26 accepted before, so that the number of bends is
    // refused and not the space.
    for (int32_t bends : {0, 2, 5})
        EXPECT_EQ(plan_insert_with_bends(measure_of({0, 0, 0, 50 * UM, 50 * UM, 50 * UM}), 200, bends, geometry, 5.0,
                                         CONTEXT)
                      .notes,
                  "insert: no insert carries " + std::to_string(bends) + " bends");
}

namespace {

// Events by the component they hold: an index into the case's components, NO_COMPONENT for a reference
// without one, NO_REFERENCE for none at all.
constexpr int NO_COMPONENT = -1;
// Both markers are negative so that neither can be taken for an index.
constexpr int NO_REFERENCE = -2;

struct EventCensusCase {
    const char* name;
    std::vector<std::string> components;
    std::vector<std::pair<PathEventKind, int>> events;
    std::map<std::string, int32_t> expected;
};

// GoogleTest finds this by the namespace of its argument, so it has to stay beside the type. It
// makes a failure show the case's name instead of the raw bytes of the struct.
void PrintTo(const EventCensusCase& c, std::ostream* os) { *os << c.name; }

class EventCensus : public ::testing::TestWithParam<EventCensusCase> {};

TEST_P(EventCensus, CountsEventsOtherThanSectionsByComponentName) {
    const EventCensusCase& c = GetParam();
    std::vector<std::shared_ptr<Component>> components;
    // Built once per case: events with the same index share one object, while equal names at
    // different indices are separate objects. The census has to add up both by name.
    for (const std::string& name : c.components) components.push_back(std::make_shared<Component>(name, nullptr));
    OpticalRouterResult result;
    for (const auto& [kind, index] : c.events) {
        PathEvent event;
        event.kind = kind;
        // NO_REFERENCE leaves the event's reference as it was made, NO_COMPONENT gives a reference
        // that holds null. Both are sorted out before the index is used, as a negative one would
        // read outside components.
        if (index != NO_REFERENCE)
            event.reference = make_reference(index == NO_COMPONENT ? nullptr : components[std::size_t(index)]);
        result.path_events.push_back(std::move(event));
    }
    EXPECT_EQ(event_census(result), c.expected);
}

std::vector<EventCensusCase> census_cases() {
    using K = PathEventKind;
    using Names = std::vector<std::string>;
    using Counts = std::map<std::string, int32_t>;
    std::vector<EventCensusCase> cases;
    // The kind decides before the component does: a section without a reference adds nothing, not
    // even to the unnamed count.
    cases.push_back({"sections only", Names{"straight"}, {{K::section, 0}, {K::section, NO_REFERENCE}}, Counts{}});
    cases.push_back({"one bend repeated, sections left out", Names{"bend", "straight"},
                     {{K::section, 1}, {K::bend90, 0}, {K::bend90, 0}, {K::section, 1}, {K::bend90, 0}},
                     Counts{{"bend", 3}}});
    // Indices 0, 1 and 0 are two objects named bend, which gives 3 under one key; index 2 gives
    // the single sb.
    cases.push_back({"two components of one name add up", Names{"bend", "bend", "sb"},
                     {{K::bend90, 0}, {K::s_bend, 2}, {K::bend90, 1}, {K::bend90, 0}}, Counts{{"bend", 3}, {"sb", 1}}});
    // A reference without a component and a missing reference fall under the same empty name,
    // hence 2.
    cases.push_back({"events without a component count as unnamed", Names{"x"},
                     {{K::crossing, NO_COMPONENT}, {K::bend45, NO_REFERENCE}, {K::crossing, 0}},
                     Counts{{"", 2}, {"x", 1}}});
    // Twelve distinct components named by index modulo 3, met twice each in two rounds: more than a route
    // usually holds, so that later ones are counted as they come.
    EventCensusCase many{"many distinct components", {}, {}, {{"c0", 8}, {"c1", 8}, {"c2", 8}}};
    // Twelve components over three names are four for each name, and two rounds make that 8.
    for (int i = 0; i < 12; i++) many.components.push_back("c" + std::to_string(i % 3));
    for (int round = 0; round < 2; round++)
        for (int i = 11; i >= 0; i--) many.events.push_back({i % 2 ? K::s_bend : K::bend90, i});
    cases.push_back(many);
    // Nine distinct names, the ninth met first and last.
    EventCensusCase nine{"a ninth name past the first eight", {}, {}, {}};
    for (int i = 0; i < 9; i++) {
        nine.components.push_back("n" + std::to_string(i));
        nine.expected["n" + std::to_string(i)] = i == 8 ? 2 : 1;
    }
    // Index 8 comes first and again as the last of the loop, so n8 counts 2 and the others 1. An
    // entry that was lost or doubled on the way past eight names would show here.
    nine.events.push_back({K::bend90, 8});
    for (int i = 0; i < 9; i++) nine.events.push_back({K::bend90, i});
    cases.push_back(nine);
    return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(RouteMatching, EventCensus, ::testing::ValuesIn(census_cases()),
                         [](const ::testing::TestParamInfo<EventCensusCase>& param) {
                             // GoogleTest wants test names of letters, digits and underscores,
                             // each one unique, so the cases must still differ once their spaces
                             // and commas have become underscores. "sections only" turns into
                             // "sections_only".
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });
