/*
 * Finds where routes, grown by a clearance, run into obstacles or into each other, and returns the
 * overlap regions. The obstacle test works in batches: routes far enough apart share one offset
 * and one intersection, and the resulting pieces are handed back to their routes by position. The
 * route test then goes pair by pair, possibly on several threads, using the grown polygons and
 * boxes that the first stage left in the per-route work records. Results are gathered in route
 * order. After an error the result is empty, so look at the error handler before taking an empty
 * result to mean no collision.
 */
#include "routing/route_collisions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/parallel.h"
#include "design/box_index.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/boolean.h"
#include "geometry/polygon_sets.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// Fewer routes than this are handled on the calling thread.
constexpr std::size_t PARALLEL_ROUTES = 32;
// Mitred joins end within this many times the offset distance of their corner (the offset's mitre limit).
constexpr int64_t MITRE_REACH = 5;

// An overflow needs both terms to have the same sign, so the sign of b alone tells which end to
// return.
int64_t saturated_sum(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

int64_t saturated_product(int64_t a, int64_t b) {
    int64_t product;
    return __builtin_mul_overflow(a, b, &product) ? ((a > 0) == (b > 0) ? INT64_MAX : INT64_MIN) : product;
}

// Saturating keeps a box near the ends of the 64-bit range from wrapping round, which would swap
// its min and max and hide its neighbours.
IntBox widened(const IntBox& box, int64_t by) {
    return {{saturated_sum(box.min.x, -by), saturated_sum(box.min.y, -by)},
            {saturated_sum(box.max.x, by), saturated_sum(box.max.y, by)}};
}

// Serves components and references alike, as both offer the same get_polygons. An empty layer list
// asks once with a null layer, which stands for every layer. The first failing layer ends the
// loop, and polygons already collected are dropped so that the caller gets no partial set.
template <class Source>
std::vector<Polygon> layer_polygons(const Source& source, const std::vector<Layer>& layers,
                                    const GeometryContext& context, ErrorHandler& error) {
    std::vector<Polygon> polygons;
    HierarchyWalk walk;
    if (layers.empty()) {
        source.get_polygons(nullptr, -1, {}, walk, context, error, polygons);
    } else {
        for (const Layer& layer : layers) {
            source.get_polygons(&layer, -1, {}, walk, context, error, polygons);
            if (!error.ok()) break;
        }
    }
    if (!error.ok()) polygons.clear();
    return polygons;
}

// Indices of the entries whose boxes meet the box, ascending.
std::vector<int64_t> meeting(const BoxIndex& index, const IntBox& box) {
    std::vector<int64_t> found;
    query_box_index(index, box, [&](const BoxIndexEntry& entry) { found.push_back(entry.index); });
    std::sort(found.begin(), found.end());
    return found;
}

IntBox box_of(const std::vector<Polygon>& polygons) {
    IntBox box = IntBox::empty();
    for (const Polygon& polygon : polygons)
        if (!polygon.vertices.empty()) box.merge(polygon.box());
    return box;
}

void append(std::vector<Polygon>& to, std::vector<Polygon>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// What is known of one route between the two stages. Each record has its own error handler because
// the pair tests may run on several threads, and each thread then writes only to the record of its
// route.
struct RouteWork {
    std::vector<Polygon> grown;
    IntBox box = IntBox::empty();
    std::vector<Polygon> obstacle_regions;
    std::vector<Polygon> route_regions;
    ErrorHandler error;  // of the route's own pair tests
};

}  // namespace

// The fallback is one static object, so the returned reference stays valid when the component is
// null or has no technology.
const Technology& technology_or_default(const Component* component) {
    if (component && component->technology) return *component->technology;
    static const Technology empty;
    return empty;
}

std::vector<Polygon> component_layer_polygons(const Component& component, const std::vector<Layer>& layers,
                                              const GeometryContext& context, ErrorHandler& error) {
    return layer_polygons(component, layers, context, error);
}

std::vector<Polygon> reference_layer_polygons(const Reference& reference, const std::vector<Layer>& layers,
                                              const GeometryContext& context, ErrorHandler& error) {
    return layer_polygons(reference, layers, context, error);
}

// Obstacle regions come from grown routes against the obstacles as given, route regions from one
// grown route against another as given, so the clearance counts once per pair. With a clearance of
// 200 and a grid of 1, each box is widened by 200 * 5 + 1 = 1001.
CollisionRegions route_collision_regions(const std::vector<std::vector<Polygon>>& routes,
                                         const std::vector<Polygon>& obstacles, int64_t clearance,
                                         const GeometryContext& context, ErrorHandler& error) {
    const std::size_t count = routes.size();
    std::vector<RouteWork> work(count);

    // Routes are grown and intersected in classes whose members lie apart even when grown: one operation
    // per class, each piece of its result inside the reach of one member. The reach of a route is its
    // box widened by how far its growth can go (mitre tips end within the mitre limit times the
    // clearance) and by a grid step for the rounding of new vertices.
    const int64_t reach = saturated_sum(clearance > 0 ? saturated_product(clearance, MITRE_REACH) : 0, context.grid);
    std::vector<IntBox> reaches(count, IntBox::empty());
    std::vector<BoxIndexEntry> entries;
    for (std::size_t k = 0; k < count; k++) {
        const IntBox box = box_of(routes[k]);
        if (box.is_empty()) continue;
        reaches[k] = widened(box, reach);
        entries.push_back({reaches[k], int64_t(k)});
    }
    const BoxIndex reach_index = build_box_index(entries);
    std::vector<std::vector<std::size_t>> classes;
    std::vector<std::size_t> class_of(count, 0);
    for (std::size_t k = 0; k < count; k++) {
        if (reaches[k].is_empty()) continue;
        // Greedy colouring: a route takes the lowest class that holds no earlier route with a
        // meeting reach. If 0 meets 1 and 1 meets 2 but 0 and 2 lie apart, the classes are 0, 1,
        // 0.
        std::vector<bool> taken(classes.size(), false);
        // The search also returns k itself and later routes, whose class isn't set yet; j < k
        // leaves them out.
        for (int64_t j : meeting(reach_index, reaches[k]))
            if (std::size_t(j) < k) taken[class_of[std::size_t(j)]] = true;
        const std::size_t c = std::size_t(std::find(taken.begin(), taken.end(), false) - taken.begin());
        if (c == classes.size()) classes.emplace_back();
        classes[c].push_back(k);
        class_of[k] = c;
    }

    // The member of a class whose reach holds a piece (the first one it meets when rounding moved it).
    auto owner = [&](const BoxIndex& members, const Polygon& piece) {
        const IntBox box = piece.box();
        int64_t found = -1;
        bool found_inside = false;
        query_box_index(members, box, [&](const BoxIndexEntry& entry) {
            const IntBox& r = entry.box;
            const bool inside = r.min.x <= box.min.x && r.min.y <= box.min.y && box.max.x <= r.max.x &&
                                box.max.y <= r.max.y;
            if (found < 0 || (inside && !found_inside)) {
                found = entry.index;
                found_inside = inside;
            }
        });
        return found;
    };

    std::vector<BoxIndexEntry> obstacle_entries;
    obstacle_entries.reserve(obstacles.size());
    for (std::size_t i = 0; i < obstacles.size(); i++)
        if (!obstacles[i].vertices.empty()) obstacle_entries.push_back({obstacles[i].box(), int64_t(i)});
    const BoxIndex obstacle_index = build_box_index(obstacle_entries);

    for (const std::vector<std::size_t>& members : classes) {
        std::vector<BoxIndexEntry> member_entries;
        PolygonList inputs;
        for (std::size_t k : members) {
            member_entries.push_back({reaches[k], int64_t(k)});
            for (const Polygon& polygon : routes[k]) inputs.add(polygon.vertices, polygon.holes);
        }
        const BoxIndex member_index = build_box_index(member_entries);
        // Reaches within a class don't meet, so one call can grow all its members without joining
        // two routes, and the box of a piece tells whose it is.
        for (auto& piece : offset_polygon_list(inputs, clearance, false, BoxSides{}, context, error)) {
            const int64_t k = owner(member_index, *piece);
            if (k >= 0) work[std::size_t(k)].grown.push_back(std::move(*piece));
        }
        if (!error.ok()) return {};

        // The obstacles near any member, intersected with the grown members at once.
        std::vector<int64_t> near;
        std::vector<PolygonRings> grown;
        for (std::size_t k : members) {
            RouteWork& route = work[k];
            // A negative clearance can shrink a route to nothing; its box is then empty and the
            // later steps pass over it.
            route.box = box_of(route.grown);
            if (route.box.is_empty()) continue;
            const std::vector<int64_t> found = meeting(obstacle_index, route.box);
            near.insert(near.end(), found.begin(), found.end());
            for (const Polygon& polygon : route.grown) grown.push_back({&polygon.vertices, &polygon.holes});
        }
        if (near.empty()) continue;
        // An obstacle near several members was found once for each; this puts it into the
        // operation once.
        std::sort(near.begin(), near.end());
        near.erase(std::unique(near.begin(), near.end()), near.end());
        std::vector<PolygonRings> near_rings;
        for (int64_t i : near) near_rings.push_back({&obstacles[std::size_t(i)].vertices, &obstacles[std::size_t(i)].holes});
        for (Polygon& piece : polygon_set_boolean(grown, near_rings, BooleanOperation::Intersection, context, error)) {
            const int64_t k = owner(member_index, piece);
            if (k >= 0) work[std::size_t(k)].obstacle_regions.push_back(std::move(piece));
        }
        if (!error.ok()) return {};
    }

    // Each pair of routes whose grown boxes meet, once: the later one grown, against the earlier one.
    entries.clear();
    for (std::size_t k = 0; k < count; k++)
        if (!work[k].box.is_empty()) entries.push_back({work[k].box, int64_t(k)});
    const BoxIndex route_index = build_box_index(entries);
    GeometryContext single = context;
    // The loop itself is spread over the threads, so each intersection inside it runs on one.
    single.threads = 1;
    const unsigned threads = count < PARALLEL_ROUTES ? 1 : context.threads;
    parallel_for(count, threads, [&](std::size_t k) {
        RouteWork& route = work[k];
        if (route.box.is_empty()) return;
        const std::vector<PolygonRings> grown = rings_of(route.grown);
        for (int64_t j : meeting(route_index, route.box)) {
            // Indices come in ascending order, so the first one not below k ends the search; that
            // pair is tested when the later route has its turn.
            if (std::size_t(j) >= k || !route.error.ok()) break;
            append(route.route_regions, polygon_set_boolean(grown, rings_of(routes[std::size_t(j)]),
                                                            BooleanOperation::Intersection, single, route.error));
        }
    });

    CollisionRegions result;
    for (RouteWork& route : work) {
        if (!route.error.ok()) {
            // The lowest-numbered failing route gives the message, whatever order the threads
            // finished in.
            error.set_error(route.error.message);
            return {};
        }
        append(result.obstacles, std::move(route.obstacle_regions));
        append(result.routes, std::move(route.route_regions));
    }
    return result;
}

}  // namespace lumo
