// Collision questions asked of changed routes: a change is refused when its routes, grown by the
// clearance, meet obstacles, unchanged routes or crossings where the old routes did not.

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <span>
#include <unordered_set>

#include "design/box_index.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/boolean.h"
#include "geometry/polygon_distance.h"
#include "geometry/transform.h"
#include "routing/matching/flat_parts.h"
#include "routing/optical/optical_router.h"
#include "routing/builder/route_builder.h"
#include "routing/builder/route_collisions.h"

namespace lumo {

namespace {

IntBox grown(const IntBox& box, int64_t by) {
    const auto add = [](int64_t a, int64_t b) {
        int64_t s;
        return __builtin_add_overflow(a, b, &s) ? (b > 0 ? INT64_MAX : INT64_MIN) : s;
    };
    return {{add(box.min.x, -by), add(box.min.y, -by)}, {add(box.max.x, by), add(box.max.y, by)}};
}

// Boxes that overlap or touch.
bool meet(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

bool contains(const std::vector<uint64_t>& positions, uint64_t p) {
    return std::find(positions.begin(), positions.end(), p) != positions.end();
}

const std::vector<Polygon>* made_polygons(const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known,
                                          uint64_t position) {
    if (!known) return nullptr;
    for (const auto& [p, polygons] : *known)
        if (p == position) return &polygons;
    return nullptr;
}

// Polygons read where they are kept (the caches of the gates, obstacles, polygons made for a question).
using PolygonRefs = std::vector<const Polygon*>;

void add_refs(PolygonRefs& refs, const std::vector<Polygon>& polygons) {
    // Room for the whole list at once (doubling when lists keep coming), not grown point by point.
    const std::size_t needed = refs.size() + polygons.size();
    if (refs.capacity() < needed) refs.reserve(std::max(needed, 2 * refs.capacity()));
    for (const Polygon& polygon : polygons) refs.push_back(&polygon);
}

PolygonRefs refs_of(const std::vector<Polygon>& polygons) {
    PolygonRefs refs;
    refs.reserve(polygons.size());
    add_refs(refs, polygons);
    return refs;
}

std::vector<Polygon> copies(const PolygonRefs& refs) {
    std::vector<Polygon> polygons;
    polygons.reserve(refs.size());
    for (const Polygon* polygon : refs) polygons.push_back(*polygon);
    return polygons;
}

IntBox box_of(const PolygonRefs& polygons) {
    IntBox box = IntBox::empty();
    for (const Polygon* polygon : polygons)
        if (!polygon->vertices.empty()) box.merge(polygon->box());
    return box;
}

// Whether every polygon grown by the clearance (round joins) stays clear of every other polygon, decided
// without the engines; false when that is not certain. Only others whose boxes come within the growth's
// reach of a polygon's box are tested: the rest are apart.
bool grown_apart(const PolygonRefs& polygons, const PolygonRefs& others, int64_t clearance,
                 const GeometryContext& context) {
    if (clearance < 0) return false;
    std::vector<BoxIndexEntry> entries;
    std::vector<IntBox> boxes(others.size(), IntBox::empty());
    for (std::size_t j = 0; j < others.size(); j++) {
        if (others[j]->vertices.empty()) continue;
        boxes[j] = others[j]->box();
        entries.push_back({boxes[j], int64_t(j)});
    }
    if (entries.empty()) return true;
    // A few others are scanned: building the index would cost more than it saves.
    const bool scan = entries.size() <= 32;
    const BoxIndex index = scan ? BoxIndex() : build_box_index(entries);
    for (const Polygon* polygon : polygons) {
        if (polygon->vertices.empty()) continue;
        const double reach = growth_reach(*polygon, clearance, true, context.grid);
        const IntBox box = polygon->box();
        const int64_t by = reach < 9e18 ? int64_t(std::ceil(reach)) : INT64_MAX;
        const IntBox query = grown(box, by);
        bool apart = true;
        const auto test = [&](const BoxIndexEntry& entry) {
            const std::size_t j = std::size_t(entry.index);
            if (apart && !polygons_apart(*polygon, *others[j], reach, &box, &boxes[j])) apart = false;
        };
        if (scan) {
            for (const BoxIndexEntry& entry : entries)
                if (meet(entry.box, query)) test(entry);
        } else {
            query_box_index(index, query, test);
        }
        if (!apart) return false;
    }
    return true;
}

// `introduces_collision` over polygons read in place; they are copied only for the engines.
bool collision_introduced(const PolygonRefs& old_polygons, const PolygonRefs& new_polygons, const PolygonRefs& others,
                          int64_t clearance, const GeometryContext& context, ErrorHandler& error) {
    if (new_polygons.empty() || others.empty()) return false;
    IntBox box = box_of(new_polygons);
    box.merge(box_of(old_polygons));
    box = grown(box, clearance);
    PolygonRefs near;
    for (const Polygon* polygon : others)
        if (polygon->vertices.empty() || meet(polygon->box(), box)) near.push_back(polygon);
    if (near.empty()) return false;
    if (grown_apart(new_polygons, near, clearance, context)) return false;
    const std::vector<Polygon> near_copies = copies(near);
    const std::vector<Polygon> reach = offset_polygons(copies(new_polygons), clearance, true, context, error);
    const std::vector<Polygon> hits =
        polygon_boolean(reach, near_copies, BooleanOperation::Intersection, context, error);
    if (!error.ok() || hits.empty()) return !error.ok();
    if (old_polygons.empty()) return true;
    const std::vector<Polygon> old_reach = offset_polygons(copies(old_polygons), clearance, true, context, error);
    const std::vector<Polygon> old_hits =
        polygon_boolean(old_reach, near_copies, BooleanOperation::Intersection, context, error);
    if (!error.ok()) return true;
    if (old_hits.empty()) return true;
    const std::vector<Polygon> fresh = polygon_boolean(hits, old_hits, BooleanOperation::Difference, context, error);
    return !error.ok() || !fresh.empty();
}

// Whether `Polygon::snap_to_grid` leaves the ring as it is: every coordinate snaps to itself (as
// `snap_points` snaps it), no point repeats the one before and the last does not repeat the first.
bool ring_on_grid(const std::vector<IntPoint>& ring, int64_t grid) {
    if (grid > 1) {
        constexpr int64_t range = int64_t(1) << 52;
        const double inverse = 1.0 / double(grid);
        const auto fixed = [&](int64_t value) {
            return (value > -range && value < range && grid < range ? snap_coordinate_by_inverse(value, grid, inverse)
                                                                    : snap_coordinate(value, grid)) == value;
        };
        for (const IntPoint& p : ring)
            if (!fixed(p.x) || !fixed(p.y)) return false;
    }
    for (std::size_t i = 1; i < ring.size(); i++)
        if (ring[i] == ring[i - 1]) return false;
    return ring.size() < 2 || ring.back() != ring.front();
}

// Whether snapping to the grid leaves every polygon as it is (tested in place, without a snapped copy).
bool already_snapped(const std::vector<Polygon>& polygons, int64_t grid) {
    if (grid <= 0) return false;
    for (const Polygon& polygon : polygons) {
        if (!ring_on_grid(polygon.vertices, grid)) return false;
        for (const auto& hole : polygon.holes)
            if (!ring_on_grid(hole, grid)) return false;
    }
    return true;
}

// The placed polygons of one reference to `items` (its component's, in the component's frame). Items that
// snapping leaves unchanged, moved by whole grid steps and quarter turns, land on the grid with no vertex
// repeated, so they are placed without the snapping pass.
void place_items(const Reference& reference, const std::vector<Polygon>& items, bool snapped,
                 const GeometryContext& context, ErrorHandler& error, std::vector<Polygon>& out) {
    // A single placement (the usual part) needs no list of offsets.
    const std::vector<IntPoint> offsets =
        reference.repetition.count() == 1 ? std::vector<IntPoint>() : reference.repetition.offsets();
    const IntPoint only{0, 0};
    const std::span<const IntPoint> placements =
        reference.repetition.count() == 1 ? std::span<const IntPoint>(&only, 1) : std::span<const IntPoint>(offsets);
    const int64_t grid = context.grid;
    // The usual rotations are told apart without the general test.
    const double rotation = reference.rotation;
    int64_t turns = axis_quarter(rotation);
    const bool exact = snapped && grid > 0 && reference.scaling == 1.0 && (turns >= 0 || quarter_turns(rotation, turns));
    for (const Polygon& item : items)
        for (const IntPoint& offset : placements) {
            const IntPoint at = reference.origin + offset;
            if (exact && at.x % grid == 0 && at.y % grid == 0) {
                // Only the rings count here: they are placed straight from the item into the list, without
                // copying the item first or moving the placed polygon after.
                Polygon& placed = out.emplace_back();
                if (!place_quarter_turned(item, at, turns, reference.x_reflection, context, error, placed))
                    placed.assign_transformed_rings(item, at, reference.rotation, 1.0, reference.x_reflection, error);
                continue;
            }
            Polygon placed = item;
            placed.transform(at, reference.rotation, reference.scaling, reference.x_reflection, context, error);
            out.push_back(std::move(placed));
        }
}

// The memo's entry of a part's component on one layer, made when missing; none after a report.
const PlacedPolygonMemo::Entry* memo_entry(const Reference& reference, const Layer* layer, std::size_t layer_index,
                                           PlacedPolygonMemo& memo, const GeometryContext& context,
                                           ErrorHandler& error) {
    const std::pair<const Component*, std::size_t> key{reference.component.get(), layer_index};
    auto found = memo.entries.find(key);
    if (found == memo.entries.end()) {
        PlacedPolygonMemo::Entry entry{reference.component, {}};
        const bool direct = flat_part_polygons(*reference.component, layer, context, error, entry.polygons);
        if (!error.ok()) return nullptr;
        entry.snapped = direct || already_snapped(entry.polygons, context.grid);
        // Their bounds, moved with every placement (`Polygon::assign_transformed_rings`).
        for (const Polygon& polygon : entry.polygons) polygon.box();
        if (memo.entries.empty()) memo.entries.reserve(64);
        found = memo.entries.emplace(key, std::move(entry)).first;
    }
    return &found->second;
}

// The placed polygons of one part of a route on one layer, its component's own taken from the memo.
void memo_part_polygons(const Reference& reference, const Layer* layer, std::size_t layer_index,
                        PlacedPolygonMemo& memo, const GeometryContext& context, ErrorHandler& error,
                        std::vector<Polygon>& out) {
    if (const PlacedPolygonMemo::Entry* entry = memo_entry(reference, layer, layer_index, memo, context, error))
        place_items(reference, entry->polygons, entry->snapped, context, error, out);
}

}  // namespace

IntBox route_polygons_box(const std::vector<Polygon>& polygons) {
    IntBox box = IntBox::empty();
    for (const Polygon& polygon : polygons)
        if (!polygon.vertices.empty()) box.merge(polygon.box());
    return box;
}

void CachedRoutes::assign(const std::vector<OpticalRouterResult>& results,
                          const std::vector<std::vector<Polygon>>& cache) {
    boxes.assign(cache.size(), IntBox::empty());
    for (std::size_t i = 0; i < cache.size(); i++) boxes[i] = route_polygons_box(cache[i]);
    routed.clear();
    crossed.clear();
    for (std::size_t i = 0; i < results.size(); i++) {
        if (!results[i].success) continue;
        routed.push_back(i);
        if (has_crossing(results[i])) crossed.push_back(i);
    }
    index();
}

void CachedRoutes::set(uint64_t position, const std::vector<Polygon>& polygons, bool is_routed, bool has_crossings) {
    if (position >= boxes.size()) return;
    set_box(position, route_polygons_box(polygons), is_routed, has_crossings);
}

namespace {

int64_t box_edge(const IntBox& box, int axis) { return axis == 0 ? box.min.x : box.min.y; }

// Exact for every non-empty box (up to 2^64 - 1).
uint64_t box_extent(const IntBox& box, int axis) {
    return axis == 0 ? uint64_t(box.max.x) - uint64_t(box.min.x) : uint64_t(box.max.y) - uint64_t(box.min.y);
}

}  // namespace

void CachedRoutes::set_box(uint64_t position, const IntBox& box, bool is_routed, bool has_crossings) {
    if (position >= boxes.size()) return;
    const auto at = std::lower_bound(routed.begin(), routed.end(), position);
    const bool was_routed = at != routed.end() && *at == position;
    // A routed box replaced by another moves its entry to its new place (mostly a few steps).
    bool moved_entry = false;
    if (indexed && was_routed && is_routed && !boxes[position].is_empty() && !box.is_empty()) {
        const std::pair<int64_t, uint64_t> entry{box_edge(boxes[position], axis), position};
        const auto e = std::lower_bound(by_edge.begin(), by_edge.end(), entry);
        if (e != by_edge.end() && *e == entry) {
            std::size_t k = std::size_t(e - by_edge.begin());
            by_edge[k].first = box_edge(box, axis);
            while (k > 0 && by_edge[k] < by_edge[k - 1]) {
                std::swap(by_edge[k], by_edge[k - 1]);
                k--;
            }
            while (k + 1 < by_edge.size() && by_edge[k + 1] < by_edge[k]) {
                std::swap(by_edge[k], by_edge[k + 1]);
                k++;
            }
            widest = std::max(widest, box_extent(box, axis));
            moved_entry = true;
        }
    }
    if (indexed && was_routed && !moved_entry) {
        const IntBox& old = boxes[position];
        if (old.is_empty()) {
            const auto b = std::lower_bound(boxless.begin(), boxless.end(), position);
            if (b != boxless.end() && *b == position) boxless.erase(b);
        } else {
            const std::pair<int64_t, uint64_t> entry{box_edge(old, axis), position};
            const auto e = std::lower_bound(by_edge.begin(), by_edge.end(), entry);
            if (e != by_edge.end() && *e == entry) by_edge.erase(e);
        }
    }
    boxes[position] = box;
    if (is_routed && !was_routed) routed.insert(at, position);
    else if (!is_routed && was_routed) routed.erase(at);
    const auto c = std::lower_bound(crossed.begin(), crossed.end(), position);
    const bool listed = c != crossed.end() && *c == position;
    if (is_routed && has_crossings && !listed) crossed.insert(c, position);
    else if (!(is_routed && has_crossings) && listed) crossed.erase(c);
    if (indexed && is_routed && !moved_entry) {
        if (box.is_empty()) {
            boxless.insert(std::lower_bound(boxless.begin(), boxless.end(), position), position);
        } else {
            const std::pair<int64_t, uint64_t> entry{box_edge(box, axis), position};
            by_edge.insert(std::lower_bound(by_edge.begin(), by_edge.end(), entry), entry);
            widest = std::max(widest, box_extent(box, axis));
        }
    }
}

void CachedRoutes::index() {
    // Along the axis where the boxes are narrowest: a bundle's routes lie side by side across it.
    uint64_t widest_along[2] = {0, 0};
    for (uint64_t i : routed)
        if (i < boxes.size() && !boxes[i].is_empty())
            for (int a = 0; a < 2; a++) widest_along[a] = std::max(widest_along[a], box_extent(boxes[i], a));
    axis = widest_along[1] < widest_along[0] ? 1 : 0;
    widest = widest_along[axis];
    by_edge.clear();
    boxless.clear();
    for (uint64_t i : routed) {
        if (i >= boxes.size()) continue;
        if (boxes[i].is_empty()) boxless.push_back(i);
        else by_edge.emplace_back(box_edge(boxes[i], axis), i);
    }
    std::sort(by_edge.begin(), by_edge.end());
    indexed = true;
}

void CachedRoutes::near(const IntBox& reach, std::vector<uint64_t>& positions) const {
    const std::size_t first = positions.size();
    const int64_t high = axis == 0 ? reach.max.x : reach.max.y;
    const int64_t edge = axis == 0 ? reach.min.x : reach.min.y;
    const __int128 lowest = __int128(edge) - __int128(widest);
    const int64_t low = lowest < __int128(INT64_MIN) ? INT64_MIN : int64_t(lowest);
    for (auto e = std::lower_bound(by_edge.begin(), by_edge.end(), std::pair<int64_t, uint64_t>{low, 0});
         e != by_edge.end() && e->first <= high; ++e)
        if (meet(boxes[e->second], reach)) positions.push_back(e->second);
    positions.insert(positions.end(), boxless.begin(), boxless.end());
    std::sort(positions.begin() + std::ptrdiff_t(first), positions.end());
}

bool introduces_collision(const std::vector<Polygon>& old_polygons, const std::vector<Polygon>& new_polygons,
                          const std::vector<Polygon>& others, int64_t clearance, const GeometryContext& context,
                          ErrorHandler& error) {
    return collision_introduced(refs_of(old_polygons), refs_of(new_polygons), refs_of(others), clearance, context,
                                error);
}

std::vector<Polygon> RouteBuilder::collision_polygons(const Component& component, ErrorHandler& error) const {
    return component_layer_polygons(component, collision_layers, context, error);
}

std::vector<Polygon> RouteBuilder::reference_collision_polygons(const Reference& reference, ErrorHandler& error) const {
    return reference_layer_polygons(reference, collision_layers, context, error);
}

std::vector<Polygon> RouteBuilder::refinement_polygons(const OpticalRouterResult& result, const OpticalRouter& router,
                                                       ErrorHandler& error) {
    if (!placed_memo) {
        Component scratch("route_refinement", nullptr);
        if (!reconstruct_route(scratch, result, router, error)) return {};
        return collision_polygons(scratch, error);
    }
    // The route's components hold no shapes of their own and sit unmoved in the container, so their
    // polygons are those of the placed parts, layer by layer in the order the parts are added.
    auto listed = std::make_shared<RouteParts>();
    // Each event adds at most itself and the section before it, and the last one the section after it too.
    listed->reserve(2 * result.path_events.size() + 1);
    if (!route_parts(result, router, *listed, error)) return {};
    const RouteParts& parts = *listed;
    if (parts_log) parts_log->emplace_back(&result, listed);
    std::vector<Polygon> polygons;
    polygons.reserve(parts.size() * std::max<std::size_t>(1, collision_layers.size()));
    const auto add_layer = [&](const Layer* layer, std::size_t layer_index) {
        for (const auto& part : parts) {
            if (!part || !part->component || part->repetition.count() == 0) continue;
            memo_part_polygons(*part, layer, layer_index, *placed_memo, context, error, polygons);
            if (!error.ok()) return;
        }
    };
    if (collision_layers.empty()) {
        add_layer(nullptr, 0);
    } else {
        for (std::size_t l = 0; l < collision_layers.size() && error.ok(); l++) add_layer(&collision_layers[l], l);
    }
    if (!error.ok()) polygons.clear();
    return polygons;
}

void RouteBuilder::part_polygons(const Reference& part, const Layer* layer, std::size_t layer_index,
                                 std::vector<Polygon>& out, ErrorHandler& error) {
    if (!placed_memo || !part.component || part.repetition.count() == 0) return;
    memo_part_polygons(part, layer, layer_index, *placed_memo, context, error, out);
}

namespace {

// As `place_items` decides: one placement, exact, on the grid (its quarter turns in `turns`).
bool placed_exactly(const Reference& part, const GeometryContext& context, int64_t& turns) {
    const int64_t grid = context.grid;
    turns = axis_quarter(part.rotation);
    return part.repetition.count() == 1 && grid > 0 && part.scaling == 1.0 &&
           (turns >= 0 || quarter_turns(part.rotation, turns)) && part.origin.x % grid == 0 &&
           part.origin.y % grid == 0;
}

}  // namespace

namespace {

// Hands `add` the box of each polygon `part_polygons` adds for a part placed exactly (one placement by
// quarter turns and whole grid steps), every item by quarter turns with a positive area so that its bounds
// are its box moved; false otherwise. A straight not in the memo yet (most are new) is handed to
// `straights` first, which gives its boxes from its path alone: its polygons are made (and kept in the
// memo) only when placed. Else the memo entry is made as `part_polygons` makes it.
template <class Straights, class Add>
bool each_part_box(const Reference& part, const Layer* layer, std::size_t layer_index, PlacedPolygonMemo& memo,
                   const GeometryContext& context, ErrorHandler& error, Straights&& straights, Add&& add) {
    int64_t turns = 0;
    const IntPoint at = part.origin;
    const bool placeable = placed_exactly(part, context, turns);
    const auto found = memo.entries.find({part.component.get(), layer_index});
    if (found == memo.entries.end() && placeable && straights(at, turns)) return true;
    const PlacedPolygonMemo::Entry* entry =
        found != memo.entries.end() ? &found->second : memo_entry(part, layer, layer_index, memo, context, error);
    if (!entry || !placeable || !entry->snapped) return false;
    for (const Polygon& item : entry->polygons) {
        if (!quarter_turn_placeable(item, at) || !(item.area(context, error) > 0)) return false;
        add(quarter_turned_box(item.box(), turns, part.x_reflection, at));
    }
    return true;
}

}  // namespace

bool RouteBuilder::part_box(const Reference& part, const Layer* layer, std::size_t layer_index, IntBox& box,
                            ErrorHandler& error) {
    if (!placed_memo || !part.component || part.repetition.count() == 0) return true;
    IntBox placed = box;
    const auto straights = [&](const IntPoint& at, int64_t turns) {
        return placed_straights_box(*part.component, layer, context, at, turns, part.x_reflection, placed);
    };
    if (!each_part_box(part, layer, layer_index, *placed_memo, context, error, straights,
                       [&](const IntBox& moved) { placed.merge(moved); }))
        return false;
    box = placed;
    return true;
}

bool RouteBuilder::placed_boxes(const Reference& part, const Layer* layer, std::size_t layer_index,
                                std::vector<IntBox>& boxes, ErrorHandler& error) {
    if (!placed_memo || !part.component || part.repetition.count() == 0) return true;
    const std::size_t first = boxes.size();
    const auto straights = [&](const IntPoint& at, int64_t turns) {
        return placed_straight_boxes(*part.component, layer, context, at, turns, part.x_reflection, boxes);
    };
    if (each_part_box(part, layer, layer_index, *placed_memo, context, error, straights,
                      [&](const IntBox& moved) { boxes.push_back(moved); }))
        return true;
    boxes.resize(first);
    return false;
}

namespace {

using KnownPolygons = std::vector<std::pair<uint64_t, std::vector<Polygon>>>;

// One question of `find_route_collisions`: its arguments and what its steps gather. Polygons are read where
// they are kept (`cache`, `known`); those made here go to `made_here` (by position).
struct CollisionQuestion {
    const RouteBuilder& builder;
    const std::vector<OpticalRouterResult>& results;
    const std::vector<OpticalRouterResult>& candidates;
    const std::vector<uint64_t>& changed;
    const std::vector<std::vector<Polygon>>& cache;
    ErrorHandler& error;
    const KnownPolygons* known;
    const CachedRoutes* cached;
    KnownPolygons made_here{};
    // The changed positions of successful results, ascending, each once.
    std::vector<uint64_t> moved{};
    PolygonRefs old_polygons{}, new_polygons{}, others{};
    std::vector<Polygon> crossing_polygons{};
    // The box of both sides, from the kept boxes where there are some: of the cached polygons (the boxes of
    // `cached`) and of the given ones (`known_boxes`, in the order of `known`).
    bool boxes_known = cached && known && cached->known_boxes.size() == known->size();
    // Given polygons left unmade are made when a question reads them: here only when others come near
    // (their box stands for them until then), at once without their boxes.
    bool unmade_known = cached && known && cached->fill_known;
    // Whether `kept_box` holds the box of both sides.
    bool boxed = true;
    IntBox kept_box = IntBox::empty();
    // Without crossings to swap, only polygons meeting `limits` (both sides grown by the offset) are read.
    bool filtering = false;
    IntBox limits{};

    bool candidate_at(uint64_t i) const { return i < candidates.size() && candidates[i].success; }
    void fill(uint64_t i) const {
        if (cached && cached->fill) cached->fill(i);
    }
    bool keep(const Polygon& polygon) const {
        return !filtering || polygon.vertices.empty() || meet(polygon.box(), limits);
    }
};

void list_moved(CollisionQuestion& q) {
    q.moved.reserve(q.changed.size());
    if (q.cached) {
        for (uint64_t i : q.changed)
            if (i < q.results.size() && q.results[i].success) q.moved.push_back(i);
        std::sort(q.moved.begin(), q.moved.end());
        q.moved.erase(std::unique(q.moved.begin(), q.moved.end()), q.moved.end());
    } else {
        for (std::size_t i = 0; i < q.results.size(); i++)
            if (q.results[i].success && contains(q.changed, i)) q.moved.push_back(i);
    }
}

// The polygons of the moved candidates not given in `known`. False on an error.
bool make_candidate_polygons(CollisionQuestion& q, RouteBuilder& builder, const OpticalRouter& router) {
    for (uint64_t i : q.moved) {
        if (!q.candidate_at(i) || made_polygons(q.known, i)) continue;
        std::vector<Polygon> polygons = builder.refinement_polygons(q.candidates[i], router, q.error);
        if (!q.error.ok()) return false;
        q.made_here.emplace_back(i, std::move(polygons));
    }
    return true;
}

void collect_new(CollisionQuestion& q) {
    std::size_t next_made = 0;
    for (uint64_t i : q.moved) {
        if (!q.candidate_at(i)) continue;
        if (const std::vector<Polygon>* made = made_polygons(q.known, i)) add_refs(q.new_polygons, *made);
        else add_refs(q.new_polygons, q.made_here[next_made++].second);
    }
}

// The old polygons of the changed positions, read only when others are near or without the kept boxes
// (those left unmade are made then).
void collect_old(CollisionQuestion& q) {
    for (uint64_t i : q.moved)
        if (q.candidate_at(i) && i < q.cache.size()) {
            q.fill(i);
            add_refs(q.old_polygons, q.cache[i]);
        }
}

// The kept box of both sides of the moved positions; `boxed` false when one side has none.
void box_moved(CollisionQuestion& q) {
    for (uint64_t i : q.moved) {
        if (!q.candidate_at(i)) continue;
        if (i < q.cache.size() && q.cached) q.kept_box.merge(q.cached->boxes[i]);
        const std::vector<Polygon>* made = made_polygons(q.known, i);
        if (!q.cached || !made || !q.boxes_known) q.boxed = false;
        else
            for (std::size_t k = 0; k < q.known->size(); k++)
                if ((*q.known)[k].first == i) {
                    q.kept_box.merge(q.cached->known_boxes[k]);
                    break;
                }
    }
}

void limit_reach(CollisionQuestion& q) {
    IntBox box = q.kept_box;
    if (!q.boxed) {
        box = box_of(q.new_polygons);
        box.merge(box_of(q.old_polygons));
    }
    if (!box.is_empty()) {
        q.limits = grown(box, q.builder.collision_offset);
        q.filtering = true;
    }
}

// The polygons of the crossings the results hold (each once, the removed ones left out). False on an error.
bool gather_crossings(CollisionQuestion& q, const std::vector<std::shared_ptr<Reference>>& removed_crossings) {
    std::unordered_set<const Reference*> removed, taken;
    for (const auto& r : removed_crossings) removed.insert(r.get());
    const auto add_crossings = [&](const OpticalRouterResult& result) {
        if (!result.success) return true;
        for (const PathEvent& event : result.path_events) {
            if (event.kind != PathEventKind::crossing || !event.reference || removed.count(event.reference.get()) ||
                !taken.insert(event.reference.get()).second)
                continue;
            for (Polygon& polygon : q.builder.reference_collision_polygons(*event.reference, q.error))
                if (q.keep(polygon)) q.crossing_polygons.push_back(std::move(polygon));
            if (!q.error.ok()) return false;
        }
        return true;
    };
    bool walked = true;
    if (q.cached) {
        // Only the results with crossings and the changed ones can hold any: both lists merged in order.
        std::size_t a = 0, b = 0;
        const std::vector<uint64_t>& crossed = q.cached->crossed;
        const std::vector<uint64_t>& moved = q.moved;
        while (walked && (a < crossed.size() || b < moved.size())) {
            uint64_t i;
            if (b == moved.size() || (a < crossed.size() && crossed[a] < moved[b])) i = crossed[a++];
            else if (a == crossed.size() || moved[b] < crossed[a]) i = moved[b++];
            else i = (a++, moved[b++]);
            if (i < q.results.size()) walked = add_crossings(q.results[i]);
        }
    } else {
        for (std::size_t i = 0; i < q.results.size() && walked; i++) walked = add_crossings(q.results[i]);
    }
    return walked;
}

// The obstacles and the unchanged routes within reach go to `others`. False on an error.
bool gather_near_routes(CollisionQuestion& q) {
    for (const Polygon& polygon : q.builder.obstacles)
        if (q.keep(polygon)) q.others.push_back(&polygon);
    const std::vector<std::vector<Polygon>>& cache = q.cache;
    if (!q.cached) {
        for (std::size_t i = 0; i < q.results.size() && i < cache.size(); i++) {
            if (!q.results[i].success || contains(q.changed, i)) continue;
            const IntBox box = box_of(refs_of(cache[i]));
            if (q.filtering && !box.is_empty() && !meet(box, q.limits)) continue;
            add_refs(q.others, cache[i]);
        }
        return true;
    }
    // Most routes are far: their boxes are read in a tight loop (with the bounds kept in registers, away
    // from the list that grows), the near ones added in order.
    const std::vector<uint64_t>& moved = q.moved;
    const std::size_t count = cache.size();
    if (q.filtering && q.cached->indexed) {
        // The index names the routes near the reach, in order.
        std::vector<uint64_t> near;
        q.cached->near(q.limits, near);
        for (uint64_t i : near)
            if (i < count && !std::binary_search(moved.begin(), moved.end(), i)) {
                q.fill(i);
                add_refs(q.others, cache[i]);
            }
    } else {
        const IntBox* const boxes = q.cached->boxes.data();
        const bool filter = q.filtering;
        const IntBox reach = q.limits;
        for (uint64_t i : q.cached->routed) {
            if (i >= count) continue;
            const IntBox& box = boxes[i];
            if (filter && !box.is_empty() && !meet(box, reach)) continue;
            if (!std::binary_search(moved.begin(), moved.end(), i)) {
                q.fill(i);
                add_refs(q.others, cache[i]);
            }
        }
    }
    return q.error.ok();
}

// Whether the added crossings collide where the removed ones did not. True on an error.
bool crossings_collide(const CollisionQuestion& q, const std::vector<std::shared_ptr<Reference>>& removed_crossings,
                       const std::vector<std::shared_ptr<Reference>>& added_crossings) {
    ErrorHandler& error = q.error;
    std::vector<Polygon> removed_polygons, added_polygons;
    for (const auto& r : removed_crossings) {
        std::vector<Polygon> polygons = q.builder.reference_collision_polygons(*r, error);
        removed_polygons.insert(removed_polygons.end(), polygons.begin(), polygons.end());
    }
    for (const auto& r : added_crossings) {
        std::vector<Polygon> polygons = q.builder.reference_collision_polygons(*r, error);
        added_polygons.insert(added_polygons.end(), polygons.begin(), polygons.end());
    }
    if (!error.ok()) return true;
    return collision_introduced(refs_of(removed_polygons), refs_of(added_polygons), q.others,
                                q.builder.collision_offset, q.builder.context, error) ||
           !error.ok();
}

// The steps of `find_route_collisions`; true also on an error.
bool changes_collide(CollisionQuestion& q, RouteBuilder& builder, const OpticalRouter& router,
                     const std::vector<std::shared_ptr<Reference>>& removed_crossings,
                     const std::vector<std::shared_ptr<Reference>>& added_crossings) {
    ErrorHandler& error = q.error;
    list_moved(q);
    if (!make_candidate_polygons(q, builder, router)) return true;
    if (q.unmade_known && !q.boxes_known) {
        q.cached->fill_known();
        if (!error.ok()) return true;
    }
    box_moved(q);
    if (!q.boxed) collect_old(q);
    if (!error.ok()) return true;
    collect_new(q);
    if (removed_crossings.empty() && added_crossings.empty()) limit_reach(q);
    if (!gather_crossings(q, removed_crossings) || !gather_near_routes(q)) return true;
    add_refs(q.others, q.crossing_polygons);
    if (q.boxed && !q.others.empty()) {
        collect_old(q);
        if (!error.ok()) return true;
    }
    if (q.unmade_known && q.boxes_known && !q.others.empty()) {
        q.cached->fill_known();
        if (!error.ok()) return true;
        q.new_polygons.clear();
        collect_new(q);
    }
    if (collision_introduced(q.old_polygons, q.new_polygons, q.others, builder.collision_offset, builder.context,
                             error) ||
        !error.ok())
        return true;
    return crossings_collide(q, removed_crossings, added_crossings);
}

}  // namespace

bool RouteBuilder::find_route_collisions(const std::vector<OpticalRouterResult>& results,
                                         const std::vector<OpticalRouterResult>& candidates,
                                         const std::vector<uint64_t>& changed,
                                         const std::vector<std::shared_ptr<Reference>>& removed_crossings,
                                         const std::vector<std::shared_ptr<Reference>>& added_crossings,
                                         const OpticalRouter& router, const std::vector<std::vector<Polygon>>& cache,
                                         ErrorHandler& error,
                                         std::vector<std::pair<uint64_t, std::vector<Polygon>>>* output,
                                         const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known,
                                         const CachedRoutes* cached) {
    if (cached && cached->boxes.size() != cache.size()) cached = nullptr;
    CollisionQuestion question{.builder = *this, .results = results, .candidates = candidates, .changed = changed,
                               .cache = cache, .error = error, .known = known, .cached = cached};
    const bool collides = changes_collide(question, *this, router, removed_crossings, added_crossings);
    // The polygons made here keep their places: `new_polygons` pointed into them.
    if (output)
        for (auto& made : question.made_here) output->push_back(std::move(made));
    return collides;
}

bool RouteBuilder::find_group_overlaps(const std::vector<OpticalRouterResult>& results,
                                       const std::vector<uint64_t>& group, const std::vector<uint64_t>& changed,
                                       const OpticalRouter& router, ErrorHandler& error,
                                       const std::vector<std::vector<Polygon>>* cache,
                                       const std::vector<std::pair<uint64_t, std::vector<Polygon>>>* known,
                                       const CachedRoutes* cached) {
    const std::size_t n = group.size();
    std::vector<PolygonRefs> polygons(n);
    std::vector<std::vector<Polygon>> made(n), reach(n);
    std::vector<IntBox> boxes(n, IntBox::empty()), own_boxes(n, IntBox::empty());
    // With the boxes kept, polygons left unmade are made (all at once) only when a pair comes near: until
    // then the boxes stand for them (an empty list has an empty box, so a pair without polygons is passed
    // over by its boxes as well).
    const bool boxes_kept = cached && cache && cached->boxes.size() == cache->size() &&
                            (!known || cached->known_boxes.size() == known->size());
    bool unmade = boxes_kept && (cached->fill || cached->fill_known);
    if (cached && !boxes_kept) {
        // Without the boxes, the polygons left unmade are made first.
        if (cached->fill_known) cached->fill_known();
        if (cached->fill)
            for (std::size_t m = 0; m < n; m++) cached->fill(group[m]);
        if (!error.ok()) return true;
    }
    const auto collect = [&](bool measure) {
        for (std::size_t k = 0; k < n; k++) {
            polygons[k].clear();
            if (group[k] >= results.size() || !results[group[k]].success) continue;
            const bool is_changed = contains(changed, group[k]);
            if (const std::vector<Polygon>* given = is_changed ? made_polygons(known, group[k]) : nullptr) {
                polygons[k] = refs_of(*given);
                if (measure && boxes_kept) {
                    std::size_t index = 0;
                    while ((*known)[index].first != group[k]) index++;
                    own_boxes[k] = cached->known_boxes[index];
                    continue;
                }
            } else if (!is_changed && cache && group[k] < cache->size()) {
                polygons[k] = refs_of((*cache)[group[k]]);
                if (measure && boxes_kept) {
                    own_boxes[k] = cached->boxes[group[k]];
                    continue;
                }
            } else {
                if (measure) {
                    made[k] = refinement_polygons(results[group[k]], router, error);
                    if (!error.ok()) return false;
                }
                polygons[k] = refs_of(made[k]);
            }
            if (measure) own_boxes[k] = box_of(polygons[k]);
        }
        return true;
    };
    if (!collect(true)) return true;
    // With round joins every polygon grows by the same reach: routes whose boxes stay further apart than
    // that are apart.
    const Polygon probe;
    const double reach_by = growth_reach(probe, collision_offset, true, context.grid);
    const int64_t by = reach_by < 9e18 ? int64_t(std::ceil(reach_by)) : INT64_MAX;
    // A route's grown polygons are made when a pair needs them.
    std::vector<char> grown_made(n, 0);
    const auto grow = [&](std::size_t k) {
        if (grown_made[k]) return true;
        grown_made[k] = 1;
        reach[k] = offset_polygons(copies(polygons[k]), collision_offset, true, context, error);
        boxes[k] = route_polygons_box(reach[k]);
        return error.ok();
    };
    for (std::size_t k = 0; k < n; k++) {
        for (std::size_t l = k + 1; l < n; l++) {
            if (!unmade && (polygons[k].empty() || polygons[l].empty())) continue;
            if (!contains(changed, group[k]) && !contains(changed, group[l])) continue;
            if (own_boxes[k].is_empty() || own_boxes[l].is_empty() || !meet(grown(own_boxes[k], by), own_boxes[l]))
                continue;
            if (unmade) {
                unmade = false;
                if (cached->fill_known) cached->fill_known();
                if (cached->fill)
                    for (std::size_t m = 0; m < n; m++) cached->fill(group[m]);
                if (!error.ok()) return true;
                collect(false);
                if (polygons[k].empty() || polygons[l].empty()) continue;
            }
            if (grown_apart(polygons[k], polygons[l], collision_offset, context)) continue;
            if (!grow(k) || !grow(l)) return true;
            if (!meet(boxes[k], boxes[l])) continue;
            const std::vector<Polygon> overlap =
                polygon_boolean(reach[k], copies(polygons[l]), BooleanOperation::Intersection, context, error);
            if (!error.ok()) return true;
            if (!overlap.empty()) return true;
        }
    }
    return false;
}

}  // namespace lumo
