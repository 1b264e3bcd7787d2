#include "routing/matching/route_matching.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "design/component.h"
#include "design/reference.h"
#include "routing/matching/insert_parts.h"
#include "routing/matching/match_bus.h"
#include "routing/matching/match_census.h"
#include "routing/matching/match_targets.h"
#include "routing/optical/optical_router.h"
#include "routing/builder/route_builder.h"

namespace lumo {

namespace {

void add_note(std::vector<std::string>& notes, std::string note) { notes.push_back(std::move(note)); }

std::string net_note(std::size_t k, const std::string& text) { return "r" + std::to_string(k) + ": " + text; }

// Distance from the origin to the bend's entry port (μm); 0 without one.
double bend_radius_of(const OpticalRouter& router) {
    if (!router.bend90_stamp.reference.component) return 0.0;
    Reference copy(router.bend90_stamp.reference);
    std::vector<Port> ports = copy.get_port(router.bend90_ports[0], router.context);
    if (ports.empty()) return 0.0;
    return std::hypot(double(ports.front().center.x), double(ports.front().center.y)) / double(DATABASE_UNIT);
}

}  // namespace

std::map<std::string, int32_t> event_census(const OpticalRouterResult& result) {
    // A route holds few distinct components: they are counted by address first and named once each
    // (components of one name add up; those beyond the first few go by name at once).
    std::array<std::pair<const Component*, int32_t>, 8> counted{};
    std::size_t used = 0;
    std::map<std::string, int32_t> census;
    static const std::string unnamed;
    const auto name_of = [](const Component* component) -> const std::string& {
        return component ? component->name : unnamed;
    };
    for (const PathEvent& event : result.path_events) {
        if (event.kind == PathEventKind::section) continue;
        const Component* component = event.reference ? event.reference->component.get() : nullptr;
        std::size_t i = 0;
        while (i < used && counted[i].first != component) i++;
        if (i < used) {
            counted[i].second++;
        } else if (used < counted.size()) {
            counted[used++] = {component, 1};
        } else {
            census[name_of(component)]++;
        }
    }
    for (std::size_t i = 0; i < used; i++) census[name_of(counted[i].first)] += counted[i].second;
    return census;
}

bool routes_clear(const std::vector<OpticalRouterResult>& results, const std::vector<OpticalRouterResult>& candidates,
                  const std::vector<uint64_t>& changed, const std::vector<std::vector<Polygon>>& cache,
                  MatchContext& context, ErrorHandler& error,
                  std::vector<std::pair<uint64_t, std::vector<Polygon>>>* polygons,
                  const CachedRoutes* cached, const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known) {
    const bool collides = context.builder->find_route_collisions(results, candidates, changed, {}, {}, *context.router,
                                                                 cache, error, polygons, known, cached);
    return !collides && error.ok();
}

bool spacing_clear(const std::vector<OpticalRouterResult>& results, const std::vector<OpticalRouterResult>& candidates,
                   const std::vector<std::size_t>& group, const std::vector<uint64_t>& changed,
                   std::vector<std::vector<Polygon>>& spacing_cache, MatchContext& context, ErrorHandler& error,
                   const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known,
                   const CachedRoutes* group_routes) {
    if (!context.spacing_builder) return true;
    RouteBuilder& spacing = *context.spacing_builder;
    if (spacing_cache.size() != results.size()) {
        // The given polygons are then read without their boxes: those left unmade are made first.
        if (group_routes && group_routes->fill_known) group_routes->fill_known();
        if (!error.ok()) return false;
        group_routes = nullptr;
        spacing_cache.assign(results.size(), {});
        for (std::size_t position : group) {
            if (position >= results.size() || !results[position].success) continue;
            spacing_cache[position] = spacing.refinement_polygons(results[position], *context.router, error);
            if (!error.ok()) return false;
        }
    }
    // Only the group's routes take part: the others have no polygons here and count as not routed. The
    // unchanged ones are read from the cache, so only their success is copied; the changed positions are
    // put back to that after the questions.
    std::vector<OpticalRouterResult>& old_group = context.spacing_old;
    std::vector<OpticalRouterResult>& new_group = context.spacing_new;
    std::vector<uint64_t>& stale = context.spacing_stale;
    const auto copy_success = [&](std::size_t position) {
        if (position >= results.size()) return;
        old_group[position].success = results[position].success;
        new_group[position].success = results[position].success;
    };
    std::vector<char>& member = context.spacing_member;
    if (old_group.size() != results.size() || new_group.size() != results.size() || context.spacing_group != group) {
        old_group.assign(results.size(), {});
        new_group.assign(results.size(), {});
        context.spacing_group = group;
        member.assign(results.size(), 0);
        for (std::size_t position : group) {
            copy_success(position);
            if (position < member.size()) member[position] = 1;
        }
    } else {
        for (uint64_t position : stale)
            if (position < member.size() && member[position]) copy_success(position);
    }
    stale.clear();
    // Puts the changed positions back to results holding nothing (`outline` set only its fields there, a full
    // copy is dropped), to be given their success again by the next call.
    struct Restore {
        std::vector<OpticalRouterResult>& old_group;
        std::vector<OpticalRouterResult>& new_group;
        const std::vector<uint64_t>& changed;
        std::vector<uint64_t>& stale;
        std::vector<char> copied;
        ~Restore() {
            for (std::size_t c = 0; c < changed.size(); c++) {
                const uint64_t position = changed[c];
                if (position >= old_group.size()) continue;
                stale.push_back(position);
                for (OpticalRouterResult* emptied : {&old_group[position], &new_group[position]}) {
                    if (c < copied.size() && copied[c]) {
                        *emptied = OpticalRouterResult{};
                        continue;
                    }
                    emptied->success = false;
                    emptied->net_key = 0;
                    emptied->path_events.clear();
                }
            }
        }
    } restore{old_group, new_group, changed, stale, std::vector<char>(changed.size(), 0)};
    // The old polygons come from the cache and so do the candidates' when `known` holds them: the questions
    // then read of those results only their success and crossings.
    const auto outline = [](OpticalRouterResult& to, const OpticalRouterResult& from) {
        to.success = from.success;
        to.net_key = from.net_key;
        to.path_events.clear();
        for (const PathEvent& event : from.path_events)
            if (event.kind == PathEventKind::crossing) to.path_events.push_back(event);
    };
    for (std::size_t c = 0; c < changed.size(); c++) {
        const uint64_t position = changed[c];
        if (position >= results.size()) continue;
        outline(old_group[position], results[position]);
        bool given = false;
        if (known)
            for (const auto& entry : *known) given = given || entry.first == position;
        if (given) {
            outline(new_group[position], candidates[position]);
        } else {
            new_group[position] = candidates[position];
            // Both entries of a position copied in full are emptied in full (a position may be named twice).
            for (std::size_t d = 0; d < changed.size(); d++)
                if (changed[d] == position) restore.copied[d] = 1;
        }
    }
    if (spacing.find_route_collisions(old_group, new_group, changed, {}, {}, *context.router, spacing_cache, error,
                                      nullptr, known, group_routes) ||
        !error.ok())
        return false;
    if (changed.size() >= 2) {
        std::vector<uint64_t> members(group.begin(), group.end());
        if (spacing.find_group_overlaps(new_group, members, changed, *context.router, error, &spacing_cache, known,
                                        group_routes) ||
            !error.ok())
            return false;
    }
    return true;
}

InsertPlan plan_shallow_insert(const RouteMeasure& measure, double target, MatchContext& context) {
    const double deficit = target - measure.total;
    InsertPlan refused;
    if (!(deficit > 0)) {
        refused.notes = "insert: the route already reaches the target";
        return refused;
    }
    OpticalRouter& router = *context.router;
    const BendGeometry& geometry = context.geometry;
    const GeometryContext& grid_context = router.context;
    const double R = geometry.bend_radius;
    const InsertPlan probe = plan_insert(measure, deficit, InsertKind::Shallow, 1, 4 * R + context.gap, geometry,
                                         context.gap, grid_context);
    const int axis = probe.planned ? probe.axis : 0;
    const int64_t grid = std::max<int64_t>(1, grid_context.grid);
    const int64_t largest = nearest_database(nearest(2 * R * double(DATABASE_UNIT) / double(grid)) * double(grid) /
                                             double(DATABASE_UNIT));
    double added = 0.0, span = 0.0;
    const char* const unbuildable = "insert: the router cannot build the s-bend a shallow insert needs";
    if (largest < grid || !dip_added_length(router, context.measurer, largest, geometry, axis, added, span)) {
        refused.notes = unbuildable;
        return refused;
    }
    if (added < deficit) {
        refused.notes = "insert: a shallow dip cannot add that much";
        return refused;
    }
    int64_t best = largest;
    double best_error = std::fabs(added - deficit);
    int64_t lo = 0, hi = largest;
    while (hi - lo > grid) {
        const int64_t mid = lo + grid * ((hi - lo) / (2 * grid));
        if (mid <= lo) break;
        double t = 0.0, s = 0.0;
        if (dip_added_length(router, context.measurer, mid, geometry, axis, t, s)) {
            if (std::fabs(t - deficit) < best_error) {
                best = mid;
                best_error = std::fabs(t - deficit);
            }
            if (t >= deficit) hi = mid;
            else lo = mid;
        } else {
            lo = mid;
        }
    }
    if (!dip_added_length(router, context.measurer, best, geometry, axis, added, span)) {
        refused.notes = unbuildable;
        return refused;
    }
    InsertPlan plan = plan_insert(measure, deficit, InsertKind::Shallow, 1, 2 * span + context.gap, geometry,
                                  context.gap, grid_context);
    if (plan.planned) {
        plan.spacing = context.gap;
        plan.depth = from_database(best);
    }
    return plan;
}

namespace {

void append_notes(MatchOutcome& outcome, const std::vector<std::string>& notes) {
    for (const std::string& note : notes) {
        if (!outcome.notes.empty()) outcome.notes += "; ";
        outcome.notes += note;
    }
}

// The memos of one group's matching, lent to the builder and the measurer while it runs; their own are put
// back when it ends. A flattening memo the builder already has stays in use. The parts log stays off but
// inside the gates (`gates_pass`).
class GroupMemos {
public:
    GroupMemos(RouteBuilder& builder, SectionMeasurer& measurer)
        : builder_(builder), measurer_(measurer), own_placed_(builder.placed_memo), own_log_(builder.parts_log),
          own_poses_(builder.pose_memo), own_measured_poses_(measurer.poses) {
        if (!builder.placed_memo) builder.placed_memo = &flattened_;
        builder.pose_memo = &poses_;
        measurer.poses = &poses_;
        builder.parts_log = nullptr;
    }
    ~GroupMemos() {
        builder_.placed_memo = own_placed_;
        builder_.parts_log = own_log_;
        builder_.pose_memo = own_poses_;
        measurer_.poses = own_measured_poses_;
    }
    GroupMemos(const GroupMemos&) = delete;
    GroupMemos& operator=(const GroupMemos&) = delete;

private:
    // Candidates rebuild the same sections and bends over and over: their polygons are flattened once.
    PlacedPolygonMemo flattened_;
    // The walks and measures of the group place the same bends again and again: their ports are placed once.
    EventPoseMemo poses_;
    RouteBuilder& builder_;
    SectionMeasurer& measurer_;
    PlacedPolygonMemo* own_placed_;
    RoutePartsLog* own_log_;
    EventPoseMemo* own_poses_;
    EventPoseMemo* own_measured_poses_;
};

// The positions of a change; their candidate results are staged in `GroupMatch::candidates`.
using Changes = std::vector<uint64_t>;
using ChangedPolygons = std::vector<std::pair<uint64_t, std::vector<Polygon>>>;
using Origins = std::vector<InsertOrigin>;

// Polygons of candidates made by inserts are left unmade while only their box is read (most questions
// find nothing near): those given to the current question (`asked`, in its order, made from the cache
// entry of the result they copy) and those of accepted changes by position (with the polygons of the
// result they replaced, which they copy from). A question makes them when it reads them.
// The result an accepted one replaced may hold its polygons unmade still (`listed_parts` then makes them).
struct Unmade {
    InsertPolygons plan;
    std::shared_ptr<const RouteParts> parts;
    std::vector<Polygon> listed;
    std::shared_ptr<const RouteParts> listed_parts;
};

// What the steps of one group's matching share: the group, its first measures and targets, the polygons of
// every routed result and the changes tried and accepted on `results`.
struct GroupMatch {
    MatchOutcome& outcome;
    std::vector<OpticalRouterResult>& results;
    const std::vector<std::size_t>& group;
    const PathLengthMatching& spec;
    MatchContext& context;
    ErrorHandler& error;
    OpticalRouter& router = *context.router;
    RouteBuilder& builder = *context.builder;
    const BendGeometry& geometry = context.geometry;
    const StraightIndex index{geometry.x_index, geometry.y_index};
    const double tol = spec.effective_tolerance();
    const std::size_t n = group.size();
    const std::size_t layers = std::max<std::size_t>(1, builder.collision_layers.size());
    std::vector<std::string> notes{};
    // The measures the group started from, by net of the group.
    std::vector<RouteMeasure> measures{};

    // The results and kept parts an accepted change replaced, by position, kept for a revert; the others are
    // still those in `results`.
    std::vector<std::optional<OpticalRouterResult>> saved{};
    std::vector<KeptParts> saved_parts{};
    // The polygons of every routed result by position; the spacing gate reads the same polygons.
    // The parts listed for them stay by position: a change made by an insert takes over those around its leg
    // (their reports, if any, went to the same handler, which keeps each once).
    // Their polygons are left unmade while each is placed exactly (`original_boxes`: the box of each polygon)
    // until a question or a change that copies them reads them.
    std::vector<std::vector<Polygon>> cache{};
    std::vector<std::shared_ptr<const RouteParts>> listed{};
    std::vector<std::vector<IntBox>> original_boxes{};
    // With them, the number of polygons of each listed part on each layer (layer by layer).
    std::vector<std::vector<std::size_t>> original_counts{};
    std::vector<char> original_unmade{};
    // Their boxes and the routed positions, read by each gate call: of every result for the collision gate, of
    // the group's for the spacing gate (whose questions see no crossings of unchanged routes).
    CachedRoutes routed{};
    CachedRoutes group_routed{};
    std::vector<char> in_group{};
    std::vector<Unmade> unmade_given{};
    std::vector<std::optional<Unmade>> unmade_cache{};
    ChangedPolygons* asked = nullptr;
    // Results of the same size as `results`, holding the candidates at the positions of the change being
    // tried (the others are not read): the gates read them there and an accepted change is moved out.
    std::vector<OpticalRouterResult> candidates{};
    // Positions whose results an accepted change replaced: only those are measured again at the end.
    std::vector<char> replaced{};
    // The parts the gates listed for each change, with the candidate they were listed for, in the order of
    // `changes` (empty when not listed once).
    std::vector<KeptParts> change_parts{};
    // The parts the gates list for the candidates are logged: an accepted change keeps its own for the build.
    RoutePartsLog walked{};
    // The search's cells of a result are not read while matching. A change made by an insert is copied
    // without them (`insert_change`) and takes them over from the result it replaces when it is accepted
    // (`bare`); a revert gives them back. Positions whose current result holds cells taken over so.
    std::vector<char> cells_taken{};
    // Positions whose result is an accepted insert on the result measured first: measured again from that
    // measure (`measure_insert`).
    std::vector<std::optional<InsertOrigin>> inserted{};
    // By position: 1 + the index of its premade polygons while `accept` takes them, else 0.
    std::vector<std::size_t> known_box{};
    // Scratch of `premake`.
    std::vector<InsertReuse> reuses{};
    std::vector<std::size_t> order{};

    const Layer* layer_of(std::size_t l) const {
        return builder.collision_layers.empty() ? nullptr : &builder.collision_layers[l];
    }
    const OpticalRouterResult& original(std::size_t position) const {
        return saved[position] ? *saved[position] : results[position];
    }
};

// Measures every net of the group and resolves its targets. False when the group stops (with a note or a
// reported error).
bool measure_group(GroupMatch& m) {
    m.measures.resize(m.n);
    for (std::size_t k = 0; k < m.n; k++) {
        if (m.group[k] >= m.results.size() || !m.results[m.group[k]].success) {
            add_note(m.notes, "matching: the group names a net that was not routed");
            return false;
        }
        if (!measure_route(m.results[m.group[k]], m.router, m.context.measurer, m.context.sbend_factory, m.index,
                           m.measures[k], m.error))
            return false;
        m.outcome.lengths.push_back(m.measures[k].total);
    }
    m.outcome.targets = resolve_targets(m.outcome.lengths, m.spec.target, m.spec.offsets, m.error);
    if (!m.error.ok()) {
        add_note(m.notes, m.error.message);
        return false;
    }
    return true;
}

// The polygons of listed parts layer by layer, as `refinement_polygons` makes them.
bool place_listed(GroupMatch& m, const RouteParts& parts, std::vector<Polygon>& polygons) {
    polygons.reserve(parts.size() * m.layers);
    for (std::size_t l = 0; l < m.layers && m.error.ok(); l++)
        for (const auto& part : parts) {
            if (part) m.builder.part_polygons(*part, m.layer_of(l), l, polygons, m.error);
            if (!m.error.ok()) break;
        }
    if (!m.error.ok()) polygons.clear();
    return m.error.ok();
}

// Makes the polygons of the result at `position` left unmade while its boxes sufficed.
bool make_original(GroupMatch& m, std::size_t position) {
    if (!m.original_unmade[position]) return m.error.ok();
    m.original_unmade[position] = 0;
    m.original_boxes[position] = {};
    m.original_counts[position] = {};
    return place_listed(m, *m.listed[position], m.cache[position]);
}

// Lists the parts of every routed result and places their boxes exactly, or their polygons when a part cannot
// be boxed exactly. False on a reported error.
bool list_routes(GroupMatch& m) {
    const std::size_t count = m.results.size();
    m.saved.resize(count);
    m.saved_parts.resize(count);
    m.cache.resize(count);
    m.listed.resize(count);
    m.original_boxes.resize(count);
    m.original_counts.resize(count);
    m.original_unmade.assign(count, 0);
    std::vector<IntBox> item_boxes;
    for (std::size_t i = 0; i < count; i++) {
        if (!m.results[i].success) continue;
        auto parts = std::make_shared<RouteParts>();
        parts->reserve(2 * m.results[i].path_events.size() + 1);
        if (!m.builder.route_parts(m.results[i], m.router, *parts, m.error)) {
            if (!m.error.ok()) return false;
            continue;
        }
        m.listed[i] = parts;
        item_boxes.clear();
        std::vector<std::size_t>& counts = m.original_counts[i];
        counts.assign(m.layers * parts->size(), 0);
        bool exact = true;
        for (std::size_t l = 0; l < m.layers && exact; l++)
            for (std::size_t p = 0; p < parts->size(); p++) {
                const std::size_t before = item_boxes.size();
                if ((*parts)[p]) exact = m.builder.placed_boxes(*(*parts)[p], m.layer_of(l), l, item_boxes, m.error);
                if (!m.error.ok()) return false;
                if (!exact) break;
                counts[l * parts->size() + p] = item_boxes.size() - before;
            }
        if (exact) {
            m.original_boxes[i] = item_boxes;
            m.original_unmade[i] = 1;
        } else {
            counts = {};
            if (!place_listed(m, *parts, m.cache[i])) return false;
        }
    }
    return true;
}

// Makes what a question reads at `position`: the polygons of its first result or of an accepted insert.
void fill_position(GroupMatch& m, uint64_t position) {
    if (position < m.original_unmade.size() && m.original_unmade[position]) make_original(m, position);
    if (position >= m.unmade_cache.size() || !m.unmade_cache[position]) return;
    Unmade& entry = *m.unmade_cache[position];
    if (entry.listed_parts && !place_listed(m, *entry.listed_parts, entry.listed)) return;
    std::vector<Polygon> made;
    make_insert_polygons(m.builder, *entry.parts, entry.plan, entry.listed, made, m.error);
    m.cache[position] = std::move(made);
    m.unmade_cache[position].reset();
}

// Makes the polygons of the current question's candidates left unmade.
void fill_asked(GroupMatch& m) {
    if (!m.asked) return;
    for (std::size_t p = 0; p < m.unmade_given.size() && p < m.asked->size(); p++) {
        Unmade& entry = m.unmade_given[p];
        if (!entry.plan.unmade) continue;
        entry.plan.unmade = false;
        const uint64_t position = (*m.asked)[p].first;
        if (!make_original(m, position) ||
            !make_insert_polygons(m.builder, *entry.parts, entry.plan, m.cache[position], (*m.asked)[p].second,
                                  m.error))
            return;
    }
}

// Indexes the boxes of the routed results for the collision gate and those of the group for the spacing gate.
// False when the group names a net twice.
bool index_routes(GroupMatch& m) {
    const std::size_t count = m.results.size();
    m.routed.assign(m.results, m.cache);
    for (std::size_t i = 0; i < count; i++)
        if (m.original_unmade[i])
            for (const IntBox& box : m.original_boxes[i]) m.routed.boxes[i].merge(box);
    m.routed.index();
    m.group_routed.boxes = m.routed.boxes;
    m.in_group.assign(count, 0);
    for (std::size_t position : m.group) {
        // A change is staged at its position (`candidates`): one net per position. The groups of a routing
        // call never name a net twice (`match_route_groups` refuses them).
        if (m.in_group[position]) {
            add_note(m.notes, "matching: the group names a net twice");
            return false;
        }
        m.in_group[position] = 1;
        m.group_routed.routed.push_back(position);
    }
    std::vector<uint64_t>& routed = m.group_routed.routed;
    std::sort(routed.begin(), routed.end());
    routed.erase(std::unique(routed.begin(), routed.end()), routed.end());
    m.group_routed.index();
    m.unmade_cache.resize(count);
    m.routed.fill = [&m](uint64_t position) { fill_position(m, position); };
    m.routed.fill_known = [&m] { fill_asked(m); };
    m.group_routed.fill = m.routed.fill;
    m.group_routed.fill_known = m.routed.fill_known;
    m.candidates.resize(count);
    m.replaced.assign(count, 0);
    m.cells_taken.assign(count, 0);
    m.inserted.resize(count);
    m.known_box.assign(count, 0);
    return true;
}

// Moves the accepted candidates of `changes` into `results` (saving what they replace for a revert) and their
// polygons into the cache and the gates' boxes. `bare`: the candidates were made by inserts without the
// search's cells, which they take over. False on a reported error.
bool accept(GroupMatch& m, const Changes& changes, ChangedPolygons& polygons, bool bare, const Origins* origins) {
    for (std::size_t c = 0; c < changes.size(); c++) {
        const uint64_t position = changes[c];
        OpticalRouterResult& result = m.candidates[position];
        if (origins && c < origins->size() && !m.replaced[position]) m.inserted[position] = (*origins)[c];
        else m.inserted[position].reset();
        if (bare) {
            result.grid_path.swap(m.results[position].grid_path);
        } else if (m.cells_taken[position]) {
            m.saved[position]->grid_path.swap(m.results[position].grid_path);
            m.cells_taken[position] = 0;
        }
        if (!m.saved[position]) {
            m.saved[position] = std::move(m.results[position]);
            m.saved_parts[position] = std::move(m.builder.kept_parts[position]);
        }
        m.results[position] = std::move(result);
        m.replaced[position] = 1;
        if (bare) m.cells_taken[position] = 1;
        m.builder.kept_parts[position] = c < m.change_parts.size() ? std::move(m.change_parts[c]) : KeptParts{};
    }
    // The boxes the gates were given with premade polygons, by position (none otherwise).
    const bool boxed = m.routed.known_boxes.size() == polygons.size();
    const bool listed_unmade = m.unmade_given.size() == polygons.size();
    for (std::size_t p = 0; p < polygons.size(); p++) {
        const uint64_t position = polygons[p].first;
        if (listed_unmade && m.unmade_given[p].plan.unmade) {
            Unmade& entry = m.unmade_given[p];
            entry.listed = std::move(m.cache[position]);
            m.cache[position].clear();
            if (m.original_unmade[position]) entry.listed_parts = m.listed[position];
            m.unmade_cache[position] = std::move(entry);
        } else {
            m.unmade_cache[position].reset();
            m.cache[position] = std::move(polygons[p].second);
        }
        m.original_unmade[position] = 0;
        m.original_boxes[position] = {};
        m.original_counts[position] = {};
        if (boxed && position < m.known_box.size()) m.known_box[position] = p + 1;
    }
    m.unmade_given.clear();
    for (const uint64_t position : changes) {
        if (m.original_unmade[position] && !make_original(m, position)) return false;
        const bool success = m.results[position].success;
        const std::size_t given = boxed ? m.known_box[position] : 0;
        if (given)
            m.routed.set_box(position, m.routed.known_boxes[given - 1], success, has_crossing(m.results[position]));
        else
            m.routed.set(position, m.cache[position], success, has_crossing(m.results[position]));
        if (m.in_group[position] && position < m.group_routed.boxes.size()) {
            // The same box as the collision gate's, taken instead of measured again.
            m.group_routed.set_box(position, m.routed.boxes[position], success, false);
        }
    }
    if (boxed)
        for (const auto& entry : polygons)
            if (entry.first < m.known_box.size()) m.known_box[entry.first] = 0;
    m.routed.known_boxes.clear();
    m.group_routed.known_boxes.clear();
    return true;
}

// Stages at `changed` the result at `position` with the insert `plan` on its leg, made without the search's
// cells; its origin goes to `origins`.
bool insert_change(GroupMatch& m, std::size_t position, const RouteMeasure& measure, const InsertPlan& plan,
                   OpticalRouterResult& changed, Origins& origins) {
    std::vector<GridPoint> cells;
    cells.swap(m.results[position].grid_path);
    const bool done = apply_insert(m.results[position], measure, plan, m.router, changed, m.error);
    cells.swap(m.results[position].grid_path);
    if (done)
        origins.push_back({&measure, plan.leg, changed.path_events.size() - m.results[position].path_events.size()});
    return done;
}

// What `premake` made: every candidate's parts and polygons, nothing (a candidate does not allow it) or
// nothing after an error.
enum class Premade { all, none, failed };

// The parts and polygons of candidates made by inserts on results not changed before, taken over from
// those results around their legs, in the order the collision gate makes them (ascending positions).
Premade premake(GroupMatch& m, const Changes& changed, const Origins* origins,
            std::vector<std::shared_ptr<const RouteParts>>& parts, ChangedPolygons& polygons) {
    if (!origins || origins->size() != changed.size()) return Premade::none;
    std::vector<std::size_t>& order = m.order;
    std::vector<InsertReuse>& reuses = m.reuses;
    order.resize(changed.size());
    for (std::size_t c = 0; c < order.size(); c++) order[c] = c;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return changed[a] < changed[b]; });
    reuses.resize(changed.size());
    for (std::size_t o = 0; o < order.size(); o++) {
        const std::size_t c = order[o];
        const uint64_t position = changed[c];
        if ((o > 0 && changed[order[o - 1]] == position) || position >= m.results.size() ||
            !m.results[position].success || m.replaced[position] || !m.listed[position] ||
            !m.candidates[position].success ||
            !(m.original_unmade[position]
                  ? plan_insert_reuse(m.builder, m.candidates[position], (*origins)[c], *m.listed[position],
                                      m.original_counts[position], reuses[c])
                  : plan_insert_reuse(m.builder, m.candidates[position], (*origins)[c], *m.listed[position],
                                      m.cache[position], reuses[c])))
            return Premade::none;
    }
    parts.assign(changed.size(), nullptr);
    UnmadeListed unmade;
    for (std::size_t c : order) {
        const uint64_t position = changed[c];
        auto made = std::make_shared<RouteParts>();
        std::vector<Polygon> shapes;
        InsertPolygons later;
        unmade.boxes = &m.original_boxes[position];
        unmade.make = [&m, position] { return make_original(m, position); };
        if (!make_insert_parts(m.builder, m.router, m.candidates[position], (*origins)[c], reuses[c],
                               *m.listed[position], m.cache[position], *made, shapes, m.error, &later,
                               m.original_unmade[position] ? &unmade : nullptr))
            return Premade::failed;
        polygons.emplace_back(position, std::move(shapes));
        m.unmade_given.push_back({std::move(later), made, {}, nullptr});
        parts[c] = std::move(made);
    }
    return Premade::all;
}

// Both gates for the candidates staged at the changed positions; their polygons go to `polygons`.
bool gates_pass(GroupMatch& m, const Changes& changed, bool& collision, ChangedPolygons& polygons,
                const Origins* origins) {
    polygons.clear();
    m.walked.clear();
    m.unmade_given.clear();
    m.asked = &polygons;
    std::vector<std::shared_ptr<const RouteParts>> made;
    const Premade premade = premake(m, changed, origins, made, polygons);
    // Without premade polygons the collision gate makes them and lists their parts.
    const bool all_made = premade == Premade::all;
    if (premade == Premade::none) {
        polygons.clear();
        m.unmade_given.clear();
        m.builder.parts_log = &m.walked;
    }
    // The premade polygons' boxes (kept for those left unmade), read by both gates and by `accept`.
    m.routed.known_boxes.clear();
    if (all_made)
        for (std::size_t p = 0; p < polygons.size(); p++)
            m.routed.known_boxes.push_back(p < m.unmade_given.size() && m.unmade_given[p].plan.unmade
                                               ? m.unmade_given[p].plan.box
                                               : route_polygons_box(polygons[p].second));
    m.group_routed.known_boxes = m.routed.known_boxes;
    collision = premade == Premade::failed ||
                !routes_clear(m.results, m.candidates, changed, m.cache, m.context, m.error,
                              all_made ? nullptr : &polygons, &m.routed, all_made ? &polygons : nullptr);
    const bool pass = !collision && m.error.ok() &&
                      spacing_clear(m.results, m.candidates, m.group, changed, m.cache, m.context, m.error, &polygons,
                                    &m.group_routed);
    m.builder.parts_log = nullptr;
    m.asked = nullptr;
    m.change_parts.assign(changed.size(), KeptParts{});
    for (std::size_t c = 0; c < changed.size() && pass; c++) {
        const OpticalRouterResult& candidate = m.candidates[changed[c]];
        if (all_made) {
            m.change_parts[c] = KeptParts(candidate, made[c]);
            continue;
        }
        for (const auto& [owner, parts] : m.walked)
            if (owner == &candidate) {
                m.change_parts[c] = KeptParts(candidate, parts);
                break;
            }
    }
    m.walked.clear();
    return pass;
}

// Bend contract `equal`: rebuilds the group's arms as one ordered fan riding a common length. `ridden` tells
// whether it was kept. False on a reported error.
bool ride_fan(GroupMatch& m, bool& ridden) {
    const std::size_t n = m.n;
    std::vector<CensusEntry> arms(n);
    std::vector<double> base(n);
    bool access = true;
    for (std::size_t k = 0; k < n && access; k++) {
        const RouteMeasure& measure = m.measures[k];
        if (measure.ports.size() < 4 || measure.legs.size() < 3) {
            access = false;
            break;
        }
        base[k] = measure.legs.front().length + measure.legs.back().length;
        arms[k].length = measure.total - base[k];
        arms[k].bends = measure.bends;
        arms[k].start = measure.ports[1].center;
        arms[k].end = measure.ports[measure.ports.size() - 2].center;
    }
    BusFan fan;
    if (!access) {
        add_note(m.notes, "ride_bus: a net has no access region to leave from");
        return true;
    }
    if (!describe_fan(arms, fan)) {
        add_note(m.notes, "ride_bus: the group is not an ordered fan");
        return true;
    }
    std::vector<double>& targets = m.outcome.targets;
    const GeometryContext& grid = m.router.context;
    const double largest = targets.empty() ? 0.0 : *std::max_element(targets.begin(), targets.end());
    const RidePlan plan = plan_ride(fan, arms, largest, m.context.gap, m.geometry, base, grid);
    if (!plan.ok) {
        add_note(m.notes, plan.notes);
        return true;
    }
    Changes changes;
    bool rebuilt = true;
    for (std::size_t k = 0; k < n && rebuilt; k++) {
        const std::size_t position = m.group[k];
        rebuilt = rebuild_arm(m.results[position], arm_points(fan, plan, k, grid), m.router, m.candidates[position]);
        if (rebuilt) changes.push_back(position);
    }
    bool collision = false;
    ChangedPolygons polygons;
    if (!rebuilt) {
        add_note(m.notes, "ride_bus: an arm cannot be rebuilt");
    } else if (gates_pass(m, changes, collision, polygons, nullptr)) {
        accept(m, changes, polygons, false, nullptr);
        std::fill(targets.begin(), targets.end(), plan.target);
        ridden = true;
    } else {
        if (!m.error.ok()) return false;
        add_note(m.notes, collision ? "ride_bus: reverted (collision)" : "ride_bus: reverted (spacing floor)");
    }
    return true;
}

// The bends each net must receive under the bend contract (empty when it imposes none), raising the targets
// to what the contract needs. False when the census refuses the group (its note replaces the others).
bool impose_bends(GroupMatch& m, std::vector<int32_t>& imposed) {
    std::vector<double>& targets = m.outcome.targets;
    if (m.spec.bends == BendContract::EqualAdded) {
        const double least = min_added_length(4, m.geometry);
        for (double& target : targets) target += least;
        imposed.assign(m.n, 4);
    } else if (m.spec.bends == BendContract::Equal) {
        std::vector<CensusEntry> entries(m.n);
        for (std::size_t k = 0; k < m.n; k++) {
            entries[k].length = m.measures[k].total;
            entries[k].bends = m.measures[k].bends;
        }
        const BendCensus census = bend_count(entries, m.geometry, m.tol);
        if (!census.ok) {
            m.notes.clear();
            add_note(m.notes, census.notes);
            return false;
        }
        std::fill(targets.begin(), targets.end(), census.target);
        imposed = census.added_bends;
    }
    return true;
}

// One shared window of nested trombones for all the short nets, tried on either side; `short_nets` is emptied
// when it is kept. False on a reported error.
bool try_shared_window(GroupMatch& m, std::vector<std::size_t>& short_nets) {
    const std::vector<double>& targets = m.outcome.targets;
    // The window reads the short nets' measures: those of the group itself when every net is short.
    const bool all_short = short_nets.size() == m.n;
    std::vector<RouteMeasure> short_measures;
    std::vector<double> short_targets;
    if (!all_short) {
        short_measures.reserve(short_nets.size());
        short_targets.reserve(short_nets.size());
        for (std::size_t k : short_nets) {
            short_measures.push_back(m.measures[k]);
            short_targets.push_back(targets[k]);
        }
    }
    std::vector<InsertPlan> net_plans;
    for (const double side : {1.0, -1.0}) {
        const WindowPlan window =
            plan_shared_window(all_short ? m.measures : short_measures, all_short ? targets : short_targets,
                               m.geometry, m.context.gap, side, m.router.context, &net_plans);
        if (!window.planned) continue;
        Changes changes;
        Origins origins;
        for (std::size_t j = 0; j < short_nets.size(); j++) {
            const std::size_t position = m.group[short_nets[j]];
            if (!insert_change(m, position, m.measures[short_nets[j]], window.inserts[j], m.candidates[position],
                               origins))
                return false;
            changes.push_back(position);
        }
        bool collision = false;
        ChangedPolygons polygons;
        if (gates_pass(m, changes, collision, polygons, &origins)) {
            accept(m, changes, polygons, true, &origins);
            short_nets.clear();
            break;
        }
        if (!m.error.ok()) return false;
    }
    return true;
}

// One insert for net `k` (a trombone, a shallow dip or the imposed bends), tried on either side at a few
// places along its leg. False on a reported error.
bool place_net_insert(GroupMatch& m, std::size_t k, const std::vector<int32_t>& imposed) {
    const std::vector<double>& targets = m.outcome.targets;
    const GeometryContext& grid = m.router.context;
    const std::size_t position = m.group[k];
    const double deficit = targets[k] - m.measures[k].total;
    const double least = min_added_length(4, m.geometry);
    InsertPlan plan;
    if (!imposed.empty())
        plan = plan_insert_with_bends(m.measures[k], targets[k], imposed[k], m.geometry, m.context.gap, grid);
    else if (deficit < least) plan = plan_shallow_insert(m.measures[k], targets[k], m.context);
    else plan = plan_trombone(m.measures[k], targets[k], m.geometry, m.context.gap, grid);
    if (!m.error.ok()) return false;
    if (!plan.planned) {
        add_note(m.notes, net_note(k, plan.notes));
        return true;
    }
    const double low = plan.lo + plan.width / 2 + plan.margin;
    const double high = plan.hi - plan.width / 2 - plan.margin;
    const double span = high - low;
    for (const double side : {1.0, -1.0}) {
        for (const double fraction : {0.0, -0.25, 0.25, -0.5, 0.5}) {
            InsertPlan trial = plan;
            trial.depth = std::fabs(plan.depth) * side;
            trial.centre = std::clamp(plan.centre + fraction * span, std::min(low, high), std::max(low, high));
            Origins origins;
            if (!insert_change(m, position, m.measures[k], trial, m.candidates[position], origins)) return false;
            const Changes changes{position};
            bool collision = false;
            ChangedPolygons polygons;
            if (gates_pass(m, changes, collision, polygons, &origins)) {
                accept(m, changes, polygons, true, &origins);
                return true;
            }
            if (!m.error.ok()) return false;
        }
    }
    add_note(m.notes, net_note(k, "reverted (collision)"));
    return true;
}

// Lengthens the short nets: one shared window when two or more fit one, else an insert per net. False on a
// reported error.
bool lengthen_short_nets(GroupMatch& m, const std::vector<int32_t>& imposed) {
    const std::vector<double>& targets = m.outcome.targets;
    std::vector<std::size_t> short_nets;
    for (std::size_t k = 0; k < m.n; k++) {
        const double deficit = targets[k] - m.measures[k].total;
        if (deficit > m.tol) short_nets.push_back(k);
        else if (deficit < -m.tol) add_note(m.notes, net_note(k, "longer than its target"));
    }
    const double least = min_added_length(4, m.geometry);
    bool window_fits = short_nets.size() >= 2;
    for (std::size_t k : short_nets) {
        if (!(targets[k] - m.measures[k].total >= least)) window_fits = false;
        if (!imposed.empty() && imposed[k] != 4) window_fits = false;
    }
    if (window_fits && !try_shared_window(m, short_nets)) return false;
    for (std::size_t k : short_nets)
        if (!place_net_insert(m, k, imposed)) return false;
    return true;
}

// Measures the group again against its targets and the bend contract; fills the outcome and tells whether the
// group ended matched. `census_failed`: nothing was changed, the first results are read. False on a reported
// error.
bool verify_group(GroupMatch& m, bool census_failed, bool& handled) {
    MatchOutcome& outcome = m.outcome;
    handled = !census_failed;
    outcome.residuals.clear();
    outcome.added_bends.clear();
    outcome.census.clear();
    for (std::size_t k = 0; k < m.n; k++) {
        const std::size_t position = m.group[k];
        const OpticalRouterResult& result = census_failed ? m.original(position) : m.results[position];
        const bool remeasure = !census_failed && m.replaced[position];
        RouteMeasure measured;
        if (remeasure) {
            const std::optional<InsertOrigin>& origin = m.inserted[position];
            const bool replayed =
                origin && measure_insert(result, *origin->measure, origin->leg, origin->added, m.router,
                                         m.context.measurer, m.context.sbend_factory, m.index, measured.total,
                                         measured.bends, m.error);
            if (!m.error.ok()) return false;
            if (!replayed && !measure_route(result, m.router, m.context.measurer, m.context.sbend_factory, m.index,
                                            measured, m.error))
                return false;
        }
        const RouteMeasure& now = remeasure ? measured : m.measures[k];
        outcome.lengths[k] = now.total;
        const double residual = std::fabs(outcome.targets[k] - now.total);
        outcome.residuals.push_back(residual);
        outcome.added_bends.push_back(now.bends - m.measures[k].bends);
        if (!(residual <= m.tol)) handled = false;
        outcome.census.push_back(event_census(result));
    }
    if (handled && m.n >= 2) {
        for (std::size_t k = 1; k < m.n && handled; k++) {
            if (m.spec.bends == BendContract::EqualAdded && outcome.added_bends[k] != outcome.added_bends[0]) {
                add_note(m.notes, "bends: the group did not end with the same number added");
                handled = false;
            } else if (m.spec.bends == BendContract::Equal && outcome.census[k] != outcome.census[0]) {
                add_note(m.notes, "bends: the group did not end with the same cell census");
                handled = false;
            }
        }
    }
    return true;
}

// Puts the group back as the router left it, with the outcome of its first measures.
void revert_group(GroupMatch& m) {
    MatchOutcome& outcome = m.outcome;
    for (std::size_t k = 0; k < m.n; k++) {
        const std::size_t position = m.group[k];
        if (m.saved[position]) {
            if (m.cells_taken[position]) m.saved[position]->grid_path.swap(m.results[position].grid_path);
            m.results[position] = std::move(*m.saved[position]);
            m.builder.kept_parts[position] = std::move(m.saved_parts[position]);
            m.saved[position].reset();
        }
        outcome.lengths[k] = m.measures[k].total;
        outcome.residuals[k] = std::fabs(outcome.targets[k] - m.measures[k].total);
        outcome.added_bends[k] = 0;
        outcome.census[k] = event_census(m.results[position]);
    }
}

// The steps of `ride_bus`; notes go to `m.notes`.
void match_group(GroupMatch& m) {
    if (m.builder.kept_parts.size() != m.results.size()) m.builder.kept_parts.resize(m.results.size());
    if (!measure_group(m) || !list_routes(m) || !index_routes(m)) return;
    bool ridden = false;
    if (m.spec.bends == BendContract::Equal && !ride_fan(m, ridden)) return;
    // Bends each net must receive; empty when the contract imposes none.
    std::vector<int32_t> imposed;
    const bool census_failed = !ridden && !impose_bends(m, imposed);
    if (!ridden && !census_failed && !lengthen_short_nets(m, imposed)) return;
    bool handled = false;
    if (!verify_group(m, census_failed, handled)) return;
    if (!handled) revert_group(m);
    m.outcome.handled = handled;
}

}  // namespace

void ride_bus(MatchOutcome& outcome, std::vector<OpticalRouterResult>& results, const std::vector<std::size_t>& group,
              const PathLengthMatching& spec, MatchContext& context, ErrorHandler& error) {
    if (!context.complete()) {
        append_notes(outcome, {"matching: incomplete router context"});
        return;
    }
    GroupMemos memos(*context.builder, context.measurer);
    GroupMatch match{.outcome = outcome, .results = results, .group = group, .spec = spec, .context = context,
                     .error = error};
    match_group(match);
    append_notes(outcome, match.notes);
}

RouteMatchingStatus match_route_groups(std::vector<OpticalRouterResult>& results,
                                       const std::vector<RouteMatchingGroup>& groups, const RouteMatchingSetup& setup,
                                       std::vector<RouteMatchingReport>& reports, int64_t& unknown_net,
                                       ErrorHandler& error) {
    reports.clear();
    if (!setup.router || !setup.builder) {
        error.set_error("Matching needs the router and the route builder of the call.");
        return RouteMatchingStatus::failed;
    }
    OpticalRouter& router = *setup.router;
    setup.builder->section_placements.clear();
    const double radius = bend_radius_of(router);
    // Net keys to positions, made for the first group that names its nets.
    std::unordered_map<uint64_t, std::size_t> positions;
    bool positions_made = false;

    for (const RouteMatchingGroup& entry : groups) {
        if (!entry.group) {
            error.set_error("Matching group is missing.");
            return RouteMatchingStatus::failed;
        }
        const PathLengthMatching& spec = *entry.group;
        // The memo of this group: a component is measured once; a failed measure stops every later call.
        auto memo = std::make_shared<std::map<const Component*, double>>();
        const SectionLength& measure = entry.measure;
        auto measured = [memo, &measure, &error](const std::shared_ptr<Component>& component, double& length) {
            if (!error.ok()) return false;
            auto found = memo->find(component.get());
            if (found != memo->end()) {
                length = found->second;
                return true;
            }
            if (!measure || !measure(component, length)) {
                if (error.ok()) error.set_error("Cannot measure a route: the measure failed.");
                return false;
            }
            memo->emplace(component.get(), length);
            return true;
        };
        MatchContext context;
        context.router = &router;
        context.builder = setup.builder;
        context.measurer.length = measured;
        context.measurer.x_index = entry.index.x;
        context.measurer.y_index = entry.index.y;
        context.sbend_factory = setup.s_bend_factory;
        context.geometry.bend_radius = radius;
        context.geometry.x_index = entry.index.x;
        context.geometry.y_index = entry.index.y;
        context.geometry.index_axis = -1;
        if (!measured(setup.bend, context.geometry.bend_length)) return RouteMatchingStatus::failed;
        context.gap = spec.min_gap > 0 ? spec.min_gap : 5.0;
        std::unique_ptr<RouteBuilder> spacing;
        if (spec.min_gap > 0) {
            spacing = std::make_unique<RouteBuilder>(setup.inner_model, setup.straight_factory, setup.s_bend_factory,
                                                     std::vector<Polygon>{}, setup.collision_layers,
                                                     nearest_database(spec.min_gap * 0.5), setup.refine_routes,
                                                     router.context);
            context.spacing_builder = spacing.get();
        }
        std::vector<std::size_t> members;
        if (spec.nets.empty()) {
            for (std::size_t i = 0; i < results.size(); i++) members.push_back(i);
        } else {
            // Assignments to the group skip its checks: a net named twice is refused here.
            if (!positions_made) {
                positions.reserve(results.size());
                for (std::size_t i = 0; i < results.size(); i++) positions.emplace(results[i].net_key, i);
                positions_made = true;
            }
            std::vector<bool> named(results.size(), false);
            for (int64_t net : spec.nets) {
                auto found = net < 0 ? positions.end() : positions.find(uint64_t(net));
                if (found == positions.end()) {
                    unknown_net = net;
                    return RouteMatchingStatus::unknown_net;
                }
                if (named[found->second]) {
                    error.set_error(repeated_net_message(net));
                    return RouteMatchingStatus::failed;
                }
                named[found->second] = true;
                members.push_back(found->second);
            }
        }
        RouteMatchingReport report;
        report.key = entry.key;
        ride_bus(report.outcome, results, members, spec, context, error);
        if (!error.ok()) return RouteMatchingStatus::failed;
        reports.push_back(std::move(report));
    }
    return RouteMatchingStatus::done;
}

}  // namespace lumo
