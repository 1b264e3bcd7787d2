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

void ride_bus(MatchOutcome& outcome, std::vector<OpticalRouterResult>& results, const std::vector<std::size_t>& group,
              const PathLengthMatching& spec, MatchContext& context, ErrorHandler& error) {
    std::vector<std::string> notes;
    const auto finish = [&] {
        for (const std::string& note : notes) {
            if (!outcome.notes.empty()) outcome.notes += "; ";
            outcome.notes += note;
        }
    };
    if (!context.complete()) {
        add_note(notes, "matching: incomplete router context");
        return finish();
    }
    OpticalRouter& router = *context.router;
    RouteBuilder& builder = *context.builder;
    // Candidates rebuild the same sections and bends over and over: their polygons are flattened once. The
    // parts the gates list for the candidates are logged: an accepted change keeps its own for the build.
    PlacedPolygonMemo flattened;
    RoutePartsLog walked;
    // The walks and measures of the group place the same bends again and again: their ports are placed once.
    EventPoseMemo poses;
    struct BuilderState {
        RouteBuilder& builder;
        SectionMeasurer& measurer;
        PlacedPolygonMemo* memo;
        RoutePartsLog* log;
        EventPoseMemo* poses;
        EventPoseMemo* measured_poses;
        ~BuilderState() {
            builder.placed_memo = memo;
            builder.parts_log = log;
            builder.pose_memo = poses;
            measurer.poses = measured_poses;
        }
    } builder_state{builder, context.measurer, builder.placed_memo, builder.parts_log, builder.pose_memo,
                    context.measurer.poses};
    if (!builder.placed_memo) builder.placed_memo = &flattened;
    builder.pose_memo = &poses;
    context.measurer.poses = &poses;
    // Only the gates log (see `gates_pass`).
    builder.parts_log = nullptr;
    if (builder.kept_parts.size() != results.size()) builder.kept_parts.resize(results.size());
    const GeometryContext& grid = router.context;
    const BendGeometry& geometry = context.geometry;
    const StraightIndex index{geometry.x_index, geometry.y_index};
    const double tol = spec.effective_tolerance();
    const std::size_t n = group.size();

    std::vector<RouteMeasure> measures(n);
    for (std::size_t k = 0; k < n; k++) {
        if (group[k] >= results.size() || !results[group[k]].success) {
            add_note(notes, "matching: the group names a net that was not routed");
            return finish();
        }
        if (!measure_route(results[group[k]], router, context.measurer, context.sbend_factory, index, measures[k],
                           error))
            return finish();
        outcome.lengths.push_back(measures[k].total);
    }
    outcome.targets = resolve_targets(outcome.lengths, spec.target, spec.offsets, error);
    if (!error.ok()) {
        add_note(notes, error.message);
        return finish();
    }
    // The results and kept parts an accepted change replaced, by position, kept for a revert; the others are
    // still those in `results`.
    std::vector<std::optional<OpticalRouterResult>> saved(results.size());
    std::vector<KeptParts> saved_parts(results.size());
    const auto original = [&](std::size_t position) -> const OpticalRouterResult& {
        return saved[position] ? *saved[position] : results[position];
    };
    // The polygons of every routed result by position; the spacing gate reads the same polygons.
    // The parts listed for them stay by position: a change made by an insert takes over those around its leg
    // (their reports, if any, went to the same handler, which keeps each once).
    // Their polygons are left unmade while each is placed exactly (`original_boxes`: the box of each polygon)
    // until a question or a change that copies them reads them.
    std::vector<std::vector<Polygon>> cache(results.size());
    std::vector<std::shared_ptr<const RouteParts>> listed(results.size());
    std::vector<std::vector<IntBox>> original_boxes(results.size());
    // With them, the number of polygons of each listed part on each layer (layer by layer).
    std::vector<std::vector<std::size_t>> original_counts(results.size());
    std::vector<char> original_unmade(results.size(), 0);
    const std::size_t layers = std::max<std::size_t>(1, builder.collision_layers.size());
    const auto layer_of = [&](std::size_t l) -> const Layer* {
        return builder.collision_layers.empty() ? nullptr : &builder.collision_layers[l];
    };
    // The polygons of listed parts layer by layer, as `refinement_polygons` makes them.
    const auto place_listed = [&](const RouteParts& parts, std::vector<Polygon>& polygons) {
        polygons.reserve(parts.size() * layers);
        for (std::size_t l = 0; l < layers && error.ok(); l++)
            for (const auto& part : parts) {
                if (part) builder.part_polygons(*part, layer_of(l), l, polygons, error);
                if (!error.ok()) break;
            }
        if (!error.ok()) polygons.clear();
        return error.ok();
    };
    const auto make_original = [&](std::size_t position) {
        if (!original_unmade[position]) return error.ok();
        original_unmade[position] = 0;
        original_boxes[position] = {};
        original_counts[position] = {};
        return place_listed(*listed[position], cache[position]);
    };
    std::vector<IntBox> item_boxes;
    for (std::size_t i = 0; i < results.size(); i++) {
        if (!results[i].success) continue;
        auto parts = std::make_shared<RouteParts>();
        parts->reserve(2 * results[i].path_events.size() + 1);
        if (!builder.route_parts(results[i], router, *parts, error)) {
            if (!error.ok()) return finish();
            continue;
        }
        listed[i] = parts;
        item_boxes.clear();
        std::vector<std::size_t>& counts = original_counts[i];
        counts.assign(layers * parts->size(), 0);
        bool exact = true;
        for (std::size_t l = 0; l < layers && exact; l++)
            for (std::size_t p = 0; p < parts->size(); p++) {
                const std::size_t before = item_boxes.size();
                if ((*parts)[p]) exact = builder.placed_boxes(*(*parts)[p], layer_of(l), l, item_boxes, error);
                if (!error.ok()) return finish();
                if (!exact) break;
                counts[l * parts->size() + p] = item_boxes.size() - before;
            }
        if (exact) {
            original_boxes[i] = item_boxes;
            original_unmade[i] = 1;
        } else {
            counts = {};
            if (!place_listed(*parts, cache[i])) return finish();
        }
    }
    // Their boxes and the routed positions, read by each gate call: of every result for the collision gate, of
    // the group's for the spacing gate (whose questions see no crossings of unchanged routes).
    CachedRoutes routed;
    routed.assign(results, cache);
    for (std::size_t i = 0; i < results.size(); i++)
        if (original_unmade[i])
            for (const IntBox& box : original_boxes[i]) routed.boxes[i].merge(box);
    routed.index();
    CachedRoutes group_routed;
    group_routed.boxes = routed.boxes;
    std::vector<char> in_group(results.size(), 0);
    for (std::size_t position : group) {
        // A change is staged at its position (`candidates`): one net per position. The groups of a routing
        // call never name a net twice (`match_route_groups` refuses them).
        if (in_group[position]) {
            add_note(notes, "matching: the group names a net twice");
            return finish();
        }
        in_group[position] = 1;
        group_routed.routed.push_back(position);
    }
    std::sort(group_routed.routed.begin(), group_routed.routed.end());
    group_routed.routed.erase(std::unique(group_routed.routed.begin(), group_routed.routed.end()),
                              group_routed.routed.end());
    group_routed.index();
    // The positions of a change; their candidate results are staged in `candidates` (below).
    using Changes = std::vector<uint64_t>;
    using ChangedPolygons = std::vector<std::pair<uint64_t, std::vector<Polygon>>>;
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
    std::vector<Unmade> unmade_given;
    std::vector<std::optional<Unmade>> unmade_cache(results.size());
    ChangedPolygons* asked = nullptr;
    routed.fill = [&](uint64_t position) {
        if (position < original_unmade.size() && original_unmade[position]) make_original(position);
        if (position >= unmade_cache.size() || !unmade_cache[position]) return;
        Unmade& entry = *unmade_cache[position];
        if (entry.listed_parts && !place_listed(*entry.listed_parts, entry.listed)) return;
        std::vector<Polygon> made;
        make_insert_polygons(builder, *entry.parts, entry.plan, entry.listed, made, error);
        cache[position] = std::move(made);
        unmade_cache[position].reset();
    };
    routed.fill_known = [&] {
        if (!asked) return;
        for (std::size_t p = 0; p < unmade_given.size() && p < asked->size(); p++) {
            Unmade& entry = unmade_given[p];
            if (!entry.plan.unmade) continue;
            entry.plan.unmade = false;
            const uint64_t position = (*asked)[p].first;
            if (!make_original(position) ||
                !make_insert_polygons(builder, *entry.parts, entry.plan, cache[position], (*asked)[p].second, error))
                return;
        }
    };
    group_routed.fill = routed.fill;
    group_routed.fill_known = routed.fill_known;
    // Results of the same size as `results`, holding the candidates at the positions of the change being
    // tried (the others are not read): the gates read them there and an accepted change is moved out.
    std::vector<OpticalRouterResult> candidates(results.size());
    // Takes the accepted results out of `candidates`.
    // Positions whose results an accepted change replaced: only those are measured again at the end.
    std::vector<char> replaced(results.size(), 0);
    // The parts the gates listed for each change, with the candidate they were listed for, in the order of
    // `changes` (empty when not listed once).
    std::vector<KeptParts> change_parts;
    // The search's cells of a result are not read while matching. A change made by an insert is copied
    // without them (`insert_change`) and takes them over from the result it replaces when it is accepted
    // (`bare`); a revert gives them back. Positions whose current result holds cells taken over so.
    std::vector<char> cells_taken(results.size(), 0);
    // Positions whose result is an accepted insert on the result measured first: measured again from that
    // measure (`measure_insert`).
    std::vector<std::optional<InsertOrigin>> inserted(results.size());
    using Origins = std::vector<InsertOrigin>;
    // By position: 1 + the index of its premade polygons while `accept` takes them, else 0.
    std::vector<std::size_t> known_box(results.size(), 0);
    const auto accept = [&](const Changes& changes, ChangedPolygons& polygons, bool bare, const Origins* origins) {
        for (std::size_t c = 0; c < changes.size(); c++) {
            const uint64_t position = changes[c];
            OpticalRouterResult& result = candidates[position];
            if (origins && c < origins->size() && !replaced[position]) inserted[position] = (*origins)[c];
            else inserted[position].reset();
            if (bare) {
                result.grid_path.swap(results[position].grid_path);
            } else if (cells_taken[position]) {
                saved[position]->grid_path.swap(results[position].grid_path);
                cells_taken[position] = 0;
            }
            if (!saved[position]) {
                saved[position] = std::move(results[position]);
                saved_parts[position] = std::move(builder.kept_parts[position]);
            }
            results[position] = std::move(result);
            replaced[position] = 1;
            if (bare) cells_taken[position] = 1;
            builder.kept_parts[position] = c < change_parts.size() ? std::move(change_parts[c]) : KeptParts{};
        }
        // The boxes the gates were given with premade polygons, by position (none otherwise).
        const bool boxed = routed.known_boxes.size() == polygons.size();
        const bool listed_unmade = unmade_given.size() == polygons.size();
        for (std::size_t p = 0; p < polygons.size(); p++) {
            const uint64_t position = polygons[p].first;
            if (listed_unmade && unmade_given[p].plan.unmade) {
                Unmade& entry = unmade_given[p];
                entry.listed = std::move(cache[position]);
                cache[position].clear();
                if (original_unmade[position]) entry.listed_parts = listed[position];
                unmade_cache[position] = std::move(entry);
            } else {
                unmade_cache[position].reset();
                cache[position] = std::move(polygons[p].second);
            }
            original_unmade[position] = 0;
            original_boxes[position] = {};
            original_counts[position] = {};
            if (boxed && position < known_box.size()) known_box[position] = p + 1;
        }
        unmade_given.clear();
        for (const uint64_t position : changes) {
            if (original_unmade[position] && !make_original(position)) return false;
            const bool success = results[position].success;
            const std::size_t given = boxed ? known_box[position] : 0;
            if (given) routed.set_box(position, routed.known_boxes[given - 1], success, has_crossing(results[position]));
            else routed.set(position, cache[position], success, has_crossing(results[position]));
            if (in_group[position] && position < group_routed.boxes.size()) {
                // The same box as the collision gate's, taken instead of measured again.
                group_routed.set_box(position, routed.boxes[position], success, false);
            }
        }
        if (boxed)
            for (const auto& entry : polygons)
                if (entry.first < known_box.size()) known_box[entry.first] = 0;
        routed.known_boxes.clear();
        group_routed.known_boxes.clear();
        return true;
    };
    const auto insert_change = [&](std::size_t position, const RouteMeasure& measure, const InsertPlan& plan,
                                   OpticalRouterResult& changed, Origins& origins) {
        std::vector<GridPoint> cells;
        cells.swap(results[position].grid_path);
        const bool done = apply_insert(results[position], measure, plan, router, changed, error);
        cells.swap(results[position].grid_path);
        if (done)
            origins.push_back({&measure, plan.leg, changed.path_events.size() - results[position].path_events.size()});
        return done;
    };
    // The parts and polygons of candidates made by inserts on results not changed before, taken over from
    // those results around their legs, in the order the collision gate makes them (ascending positions): 1
    // when made for every candidate, 0 when one of them does not allow it (nothing made), -1 on an error.
    std::vector<InsertReuse> reuses;
    std::vector<std::size_t> order;
    const auto premake = [&](const std::vector<uint64_t>& changed, const Origins* origins,
                             std::vector<std::shared_ptr<const RouteParts>>& parts, ChangedPolygons& polygons) {
        if (!origins || origins->size() != changed.size()) return 0;
        order.resize(changed.size());
        for (std::size_t c = 0; c < order.size(); c++) order[c] = c;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return changed[a] < changed[b]; });
        reuses.resize(changed.size());
        for (std::size_t o = 0; o < order.size(); o++) {
            const std::size_t c = order[o];
            const uint64_t position = changed[c];
            if ((o > 0 && changed[order[o - 1]] == position) || position >= results.size() ||
                !results[position].success || replaced[position] || !listed[position] ||
                !candidates[position].success ||
                !(original_unmade[position]
                      ? plan_insert_reuse(builder, candidates[position], (*origins)[c], *listed[position],
                                          original_counts[position], reuses[c])
                      : plan_insert_reuse(builder, candidates[position], (*origins)[c], *listed[position],
                                          cache[position], reuses[c])))
                return 0;
        }
        parts.assign(changed.size(), nullptr);
        UnmadeListed unmade;
        for (std::size_t c : order) {
            const uint64_t position = changed[c];
            auto made = std::make_shared<RouteParts>();
            std::vector<Polygon> shapes;
            InsertPolygons later;
            unmade.boxes = &original_boxes[position];
            unmade.make = [&make_original, position] { return make_original(position); };
            if (!make_insert_parts(builder, router, candidates[position], (*origins)[c], reuses[c], *listed[position],
                                   cache[position], *made, shapes, error, &later,
                                   original_unmade[position] ? &unmade : nullptr))
                return -1;
            polygons.emplace_back(position, std::move(shapes));
            unmade_given.push_back({std::move(later), made, {}, nullptr});
            parts[c] = std::move(made);
        }
        return 1;
    };
    // Both gates for the candidates staged at the changed positions; their polygons go to `polygons`.
    const auto gates_pass = [&](const Changes& changed, bool& collision, ChangedPolygons& polygons,
                                const Origins* origins) {
        polygons.clear();
        walked.clear();
        unmade_given.clear();
        asked = &polygons;
        std::vector<std::shared_ptr<const RouteParts>> made;
        const int premade = premake(changed, origins, made, polygons);
        if (premade == 0) {
            polygons.clear();
            unmade_given.clear();
            builder.parts_log = &walked;
        }
        // The premade polygons' boxes (kept for those left unmade), read by both gates and by `accept`.
        routed.known_boxes.clear();
        if (premade > 0)
            for (std::size_t p = 0; p < polygons.size(); p++)
                routed.known_boxes.push_back(p < unmade_given.size() && unmade_given[p].plan.unmade
                                                 ? unmade_given[p].plan.box
                                                 : route_polygons_box(polygons[p].second));
        group_routed.known_boxes = routed.known_boxes;
        collision = premade < 0 || !routes_clear(results, candidates, changed, cache, context, error,
                                                 premade ? nullptr : &polygons, &routed, premade ? &polygons : nullptr);
        const bool pass =
            !collision && error.ok() &&
            spacing_clear(results, candidates, group, changed, cache, context, error, &polygons, &group_routed);
        builder.parts_log = nullptr;
        asked = nullptr;
        change_parts.assign(changed.size(), KeptParts{});
        for (std::size_t c = 0; c < changed.size() && pass; c++) {
            const OpticalRouterResult& candidate = candidates[changed[c]];
            if (premade) {
                change_parts[c] = KeptParts(candidate, made[c]);
                continue;
            }
            for (const auto& [owner, parts] : walked)
                if (owner == &candidate) {
                    change_parts[c] = KeptParts(candidate, parts);
                    break;
                }
        }
        walked.clear();
        return pass;
    };
    std::vector<double>& targets = outcome.targets;

    bool ridden = false;
    if (spec.bends == BendContract::Equal) {
        std::vector<CensusEntry> arms(n);
        std::vector<double> base(n);
        bool access = true;
        for (std::size_t k = 0; k < n && access; k++) {
            const RouteMeasure& m = measures[k];
            if (m.ports.size() < 4 || m.legs.size() < 3) {
                access = false;
                break;
            }
            base[k] = m.legs.front().length + m.legs.back().length;
            arms[k].length = m.total - base[k];
            arms[k].bends = m.bends;
            arms[k].start = m.ports[1].center;
            arms[k].end = m.ports[m.ports.size() - 2].center;
        }
        BusFan fan;
        if (!access) {
            add_note(notes, "ride_bus: a net has no access region to leave from");
        } else if (!describe_fan(arms, fan)) {
            add_note(notes, "ride_bus: the group is not an ordered fan");
        } else {
            const double largest = targets.empty() ? 0.0 : *std::max_element(targets.begin(), targets.end());
            const RidePlan plan = plan_ride(fan, arms, largest, context.gap, geometry, base, grid);
            if (!plan.ok) {
                add_note(notes, plan.notes);
            } else {
                Changes changes;
                bool rebuilt = true;
                for (std::size_t k = 0; k < n && rebuilt; k++) {
                    rebuilt = rebuild_arm(results[group[k]], arm_points(fan, plan, k, grid), router,
                                          candidates[group[k]]);
                    if (rebuilt) changes.push_back(group[k]);
                }
                bool collision = false;
                ChangedPolygons polygons;
                if (!rebuilt) {
                    add_note(notes, "ride_bus: an arm cannot be rebuilt");
                } else if (gates_pass(changes, collision, polygons, nullptr)) {
                    accept(changes, polygons, false, nullptr);
                    std::fill(targets.begin(), targets.end(), plan.target);
                    ridden = true;
                } else {
                    if (!error.ok()) return finish();
                    add_note(notes, collision ? "ride_bus: reverted (collision)" : "ride_bus: reverted (spacing floor)");
                }
            }
        }
    }

    // Bends each net must receive; empty when the contract imposes none.
    std::vector<int32_t> imposed;
    bool census_failed = false;
    if (!ridden && spec.bends == BendContract::EqualAdded) {
        const double least = min_added_length(4, geometry);
        for (double& target : targets) target += least;
        imposed.assign(n, 4);
    } else if (!ridden && spec.bends == BendContract::Equal) {
        std::vector<CensusEntry> entries(n);
        for (std::size_t k = 0; k < n; k++) {
            entries[k].length = measures[k].total;
            entries[k].bends = measures[k].bends;
        }
        const BendCensus census = bend_count(entries, geometry, tol);
        if (!census.ok) {
            notes.clear();
            add_note(notes, census.notes);
            census_failed = true;
        } else {
            std::fill(targets.begin(), targets.end(), census.target);
            imposed = census.added_bends;
        }
    }

    if (!ridden && !census_failed) {
        std::vector<std::size_t> short_nets;
        for (std::size_t k = 0; k < n; k++) {
            const double deficit = targets[k] - measures[k].total;
            if (deficit > tol) short_nets.push_back(k);
            else if (deficit < -tol) add_note(notes, net_note(k, "longer than its target"));
        }
        const double least = min_added_length(4, geometry);
        bool window_fits = short_nets.size() >= 2;
        for (std::size_t k : short_nets) {
            if (!(targets[k] - measures[k].total >= least)) window_fits = false;
            if (!imposed.empty() && imposed[k] != 4) window_fits = false;
        }
        if (window_fits) {
            // The window reads the short nets' measures: those of the group itself when every net is short.
            const bool all_short = short_nets.size() == n;
            std::vector<RouteMeasure> short_measures;
            std::vector<double> short_targets;
            if (!all_short) {
                short_measures.reserve(short_nets.size());
                short_targets.reserve(short_nets.size());
                for (std::size_t k : short_nets) {
                    short_measures.push_back(measures[k]);
                    short_targets.push_back(targets[k]);
                }
            }
            std::vector<InsertPlan> net_plans;
            for (const double side : {1.0, -1.0}) {
                const WindowPlan window = plan_shared_window(all_short ? measures : short_measures,
                                                             all_short ? targets : short_targets, geometry,
                                                             context.gap, side, grid, &net_plans);
                if (!window.planned) continue;
                Changes changes;
                Origins origins;
                for (std::size_t j = 0; j < short_nets.size(); j++) {
                    const std::size_t position = group[short_nets[j]];
                    if (!insert_change(position, measures[short_nets[j]], window.inserts[j], candidates[position],
                                       origins))
                        return finish();
                    changes.push_back(position);
                }
                bool collision = false;
                ChangedPolygons polygons;
                if (gates_pass(changes, collision, polygons, &origins)) {
                    accept(changes, polygons, true, &origins);
                    short_nets.clear();
                    break;
                }
                if (!error.ok()) return finish();
            }
        }
        for (std::size_t k : short_nets) {
            const std::size_t position = group[k];
            const double deficit = targets[k] - measures[k].total;
            InsertPlan plan;
            if (!imposed.empty()) plan = plan_insert_with_bends(measures[k], targets[k], imposed[k], geometry,
                                                                context.gap, grid);
            else if (deficit < least) plan = plan_shallow_insert(measures[k], targets[k], context);
            else plan = plan_trombone(measures[k], targets[k], geometry, context.gap, grid);
            if (!error.ok()) return finish();
            if (!plan.planned) {
                add_note(notes, net_note(k, plan.notes));
                continue;
            }
            const double low = plan.lo + plan.width / 2 + plan.margin;
            const double high = plan.hi - plan.width / 2 - plan.margin;
            const double span = high - low;
            bool placed = false;
            for (const double side : {1.0, -1.0}) {
                for (const double fraction : {0.0, -0.25, 0.25, -0.5, 0.5}) {
                    InsertPlan trial = plan;
                    trial.depth = std::fabs(plan.depth) * side;
                    trial.centre = std::clamp(plan.centre + fraction * span, std::min(low, high), std::max(low, high));
                    Origins origins;
                    if (!insert_change(position, measures[k], trial, candidates[position], origins)) return finish();
                    const Changes changes{position};
                    bool collision = false;
                    ChangedPolygons polygons;
                    if (gates_pass(changes, collision, polygons, &origins)) {
                        accept(changes, polygons, true, &origins);
                        placed = true;
                        break;
                    }
                    if (!error.ok()) return finish();
                }
                if (placed) break;
            }
            if (!placed) add_note(notes, net_note(k, "reverted (collision)"));
        }
    }

    // Verification against the targets and the bend contract.
    bool handled = !census_failed;
    outcome.residuals.clear();
    outcome.added_bends.clear();
    outcome.census.clear();
    for (std::size_t k = 0; k < n; k++) {
        const OpticalRouterResult& result = census_failed ? original(group[k]) : results[group[k]];
        const bool remeasure = !census_failed && replaced[group[k]];
        RouteMeasure measured;
        if (remeasure) {
            const std::optional<InsertOrigin>& origin = inserted[group[k]];
            const bool replayed = origin && measure_insert(result, *origin->measure, origin->leg, origin->added, router,
                                                           context.measurer, context.sbend_factory, index,
                                                           measured.total, measured.bends, error);
            if (!error.ok()) return finish();
            if (!replayed &&
                !measure_route(result, router, context.measurer, context.sbend_factory, index, measured, error))
                return finish();
        }
        const RouteMeasure& now = remeasure ? measured : measures[k];
        outcome.lengths[k] = now.total;
        const double residual = std::fabs(targets[k] - now.total);
        outcome.residuals.push_back(residual);
        outcome.added_bends.push_back(now.bends - measures[k].bends);
        if (!(residual <= tol)) handled = false;
        outcome.census.push_back(event_census(result));
    }
    if (handled && n >= 2) {
        for (std::size_t k = 1; k < n && handled; k++) {
            if (spec.bends == BendContract::EqualAdded && outcome.added_bends[k] != outcome.added_bends[0]) {
                add_note(notes, "bends: the group did not end with the same number added");
                handled = false;
            } else if (spec.bends == BendContract::Equal && outcome.census[k] != outcome.census[0]) {
                add_note(notes, "bends: the group did not end with the same cell census");
                handled = false;
            }
        }
    }
    if (!handled) {
        for (std::size_t k = 0; k < n; k++) {
            const std::size_t position = group[k];
            if (saved[position]) {
                if (cells_taken[position]) saved[position]->grid_path.swap(results[position].grid_path);
                results[position] = std::move(*saved[position]);
                builder.kept_parts[position] = std::move(saved_parts[position]);
                saved[position].reset();
            }
            outcome.lengths[k] = measures[k].total;
            outcome.residuals[k] = std::fabs(targets[k] - measures[k].total);
            outcome.added_bends[k] = 0;
            outcome.census[k] = event_census(results[position]);
        }
    }
    outcome.handled = handled;
    finish();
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
