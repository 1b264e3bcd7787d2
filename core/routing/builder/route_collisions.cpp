#include "routing/builder/route_collisions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <queue>
#include <span>
#include <utility>

#include "base/parallel.h"
#include "design/box_index.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/boolean.h"
#include "geometry/exact.h"
#include "geometry/polygon_distance.h"
#include "geometry/polygon_sets.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// Fewer routes than this are handled on the calling thread.
constexpr std::size_t PARALLEL_ROUTES = 32;
// Mitred joins end within this many times the offset distance of their corner (the offset's mitre limit).
constexpr int64_t MITRE_REACH = int64_t(OFFSET_MITRE_LIMIT);
static_assert(double(MITRE_REACH) == OFFSET_MITRE_LIMIT, "the mitre limit is a whole number");
// Rectangles within this range are grown as boxes without overflow.
constexpr int64_t BOX_GROWTH_RANGE = int64_t(1) << 61;

int64_t saturated_sum(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

int64_t saturated_product(int64_t a, int64_t b) {
    int64_t product;
    return __builtin_mul_overflow(a, b, &product) ? ((a > 0) == (b > 0) ? INT64_MAX : INT64_MIN) : product;
}

IntBox widened(const IntBox& box, int64_t by) {
    return {{saturated_sum(box.min.x, -by), saturated_sum(box.min.y, -by)},
            {saturated_sum(box.max.x, by), saturated_sum(box.max.y, by)}};
}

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

// The box of the outer ring, as Polygon::box, without creating the polygon's cache (an allocation each).
IntBox outer_box(const Polygon& polygon) {
    if (polygon.vertices.empty()) return IntBox{};
    IntBox box = IntBox::empty();
    for (const IntPoint& p : polygon.vertices) box.add(p);
    return box;
}

IntBox box_of(const std::vector<Polygon>& polygons) {
    IntBox box = IntBox::empty();
    for (const Polygon& polygon : polygons)
        if (!polygon.vertices.empty()) box.merge(outer_box(polygon));
    return box;
}

// Classes of indices whose boxes (empty ones left out) are apart: no two boxes of a class meet.
std::vector<std::vector<std::size_t>> apart_classes(const std::vector<IntBox>& boxes) {
    std::vector<BoxIndexEntry> entries;
    for (std::size_t k = 0; k < boxes.size(); k++)
        if (!boxes[k].is_empty()) entries.push_back({boxes[k], int64_t(k)});
    const BoxIndex index = build_box_index(entries);
    std::vector<std::vector<std::size_t>> classes;
    std::vector<std::size_t> class_of(boxes.size(), 0);
    std::vector<bool> taken;
    for (const BoxIndexEntry& entry : entries) {
        const std::size_t k = std::size_t(entry.index);
        taken.assign(classes.size(), false);
        query_box_index(index, entry.box, [&](const BoxIndexEntry& other) {
            if (other.index < entry.index) taken[class_of[std::size_t(other.index)]] = true;
        });
        const std::size_t c = std::size_t(std::find(taken.begin(), taken.end(), false) - taken.begin());
        if (c == classes.size()) classes.emplace_back();
        classes[c].push_back(k);
        class_of[k] = c;
    }
    return classes;
}

// The member of a class whose box holds the piece (the first one it meets when rounding moved it out); -1
// for none.
int64_t owner(const BoxIndex& members, const Polygon& piece) {
    const IntBox box = outer_box(piece);
    int64_t found = -1;
    bool found_inside = false;
    query_box_index(members, box, [&](const BoxIndexEntry& entry) {
        const IntBox& r = entry.box;
        const bool inside =
            r.min.x <= box.min.x && r.min.y <= box.min.y && box.max.x <= r.max.x && box.max.y <= r.max.y;
        if (found < 0 || (inside && !found_inside)) {
            found = entry.index;
            found_inside = inside;
        }
    });
    return found;
}

BoxIndex class_index(const std::vector<std::size_t>& members, const std::vector<IntBox>& boxes) {
    std::vector<BoxIndexEntry> entries;
    entries.reserve(members.size());
    for (std::size_t k : members) entries.push_back({boxes[k], int64_t(k)});
    return build_box_index(entries);
}

// Straight route sections and many obstacles are rectangles: growing one and clipping one by another are
// box arithmetic. The boolean engine gives the same results (it rounds vertices to the grid, which these
// boxes are on), so the shortcut is taken only for boxes on the grid.

// The box of a polygon that is an axis-aligned rectangle of positive area with corners on the grid.
bool grid_box(const Polygon& polygon, int64_t grid, IntBox& box) {
    const Ring& v = polygon.vertices;
    if (!polygon.holes.empty() || v.size() != 4) return false;
    const bool rectangle = (v[0].x == v[1].x && v[1].y == v[2].y && v[2].x == v[3].x && v[3].y == v[0].y) ||
                           (v[0].y == v[1].y && v[1].x == v[2].x && v[2].y == v[3].y && v[3].x == v[0].x);
    if (!rectangle) return false;
    box = outer_box(polygon);
    const int64_t g = grid > 1 ? grid : 1;
    return box.min.x < box.max.x && box.min.y < box.max.y && box.min.x % g == 0 && box.min.y % g == 0 &&
           box.max.x % g == 0 && box.max.y % g == 0;
}

// Whether a box lies strictly within (-range, range) on both axes.
bool within(const IntBox& box, int64_t range) {
    return -range < box.min.x && box.max.x < range && -range < box.min.y && box.max.y < range;
}

// Counter-clockwise, as the boolean engine orients outer rings.
Ring box_ring(const IntBox& box) { return {box.min, {box.max.x, box.min.y}, box.max, {box.min.x, box.max.y}}; }

// A polygon of a ring on the grid already (nothing to snap).
Polygon on_grid(Ring ring) {
    Polygon polygon;
    polygon.vertices = std::move(ring);
    return polygon;
}

bool boxes_meet(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

void append(std::vector<Polygon>& to, std::vector<Polygon>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Rectilinear rings of up to this many vertices are grown, and clipped by rectangles, without the
// polygon engines; the checks compare every pair of their edges.
constexpr std::size_t DIRECT_VERTICES = 64;
// Coordinates and clearances below this magnitude grow, and double, without overflow.
constexpr int64_t DIRECT_RANGE = int64_t(1) << 60;

int sign(int64_t v) { return (v > 0) - (v < 0); }

// Whether no two edges of an axis-parallel ring meet, but neighbours at their common vertex: for
// axis-parallel segments, meeting is the meeting of their boxes.
bool simple_rectilinear(const Ring& ring) {
    const std::size_t n = ring.size();
    if (n > DIRECT_VERTICES) return false;
    IntBox edges[DIRECT_VERTICES];
    for (std::size_t i = 0; i < n; i++) {
        edges[i] = IntBox::empty();
        edges[i].add(ring[i]);
        edges[i].add(ring[(i + 1) % n]);
    }
    for (std::size_t i = 0; i < n; i++)
        for (std::size_t j = i + 2; j < n; j++)
            if (!(i == 0 && j == n - 1) && boxes_meet(edges[i], edges[j])) return false;
    return true;
}

Int128 twice_signed_area(const Ring& ring) {
    Int128 sum = 0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        sum += Int128(ring[j].x) * ring[i].y - Int128(ring[i].x) * ring[j].y;
    return sum;
}

// The ring without repeated and collinear vertices, its edges alternating between horizontal and
// vertical. False for a slanted edge, a spike, a vertex off the grid or out of range, too many vertices,
// or a ring that is not simple or has no area.
bool rectilinear_ring(std::span<const IntPoint> ring, int64_t grid, Ring& out) {
    out.clear();
    if (ring.size() > DIRECT_VERTICES) return false;
    for (const IntPoint& p : ring) {
        if (p.x % grid != 0 || p.y % grid != 0 || p.x <= -DIRECT_RANGE || p.x >= DIRECT_RANGE ||
            p.y <= -DIRECT_RANGE || p.y >= DIRECT_RANGE)
            return false;
        if (out.empty() || out.back() != p) out.push_back(p);
    }
    while (out.size() > 1 && out.back() == out.front()) out.pop_back();
    for (bool changed = true; changed && out.size() >= 3;) {
        changed = false;
        for (std::size_t i = 0; i < out.size() && out.size() >= 3; i++) {
            const std::size_t n = out.size();
            const IntPoint a = out[(i + n - 1) % n], b = out[i], c = out[(i + 1) % n];
            if (a.x != b.x && a.y != b.y) return false;
            if (!((a.x == b.x && b.x == c.x) || (a.y == b.y && b.y == c.y))) continue;
            // A reversal is a spike.
            if (sign(b.x - a.x) * sign(c.x - b.x) < 0 || sign(b.y - a.y) * sign(c.y - b.y) < 0) return false;
            out.erase(out.begin() + std::ptrdiff_t(i));
            changed = true;
        }
    }
    return out.size() >= 4 && twice_signed_area(out) != 0 && simple_rectilinear(out);
}

// A simple rectilinear ring grown by 0 < d < DIRECT_RANGE with mitred corners: every edge moves out by d,
// every vertex to where the moved lines of its two edges cross. When the result is simple and keeps the
// direction of every edge, it bounds what the offset engine gives (nothing of the outline merges);
// otherwise false.
bool grow_rectilinear(const Ring& ring, int64_t d, Ring& grown) {
    const std::size_t n = ring.size();
    const int64_t s = twice_signed_area(ring) > 0 ? 1 : -1;
    // The outward normal of edge i, a unit step along an axis.
    auto normal = [&](std::size_t i) {
        const IntPoint& a = ring[i];
        const IntPoint& b = ring[(i + 1) % n];
        return IntPoint{s * sign(b.y - a.y), -s * sign(b.x - a.x)};
    };
    grown.resize(n);
    IntPoint before = normal(n - 1);
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint after = normal(i);
        grown[i] = {ring[i].x + d * (before.x + after.x), ring[i].y + d * (before.y + after.y)};
        before = after;
    }
    for (std::size_t i = 0; i < n; i++) {
        const std::size_t j = (i + 1) % n;
        if (sign(grown[j].x - grown[i].x) != sign(ring[j].x - ring[i].x) ||
            sign(grown[j].y - grown[i].y) != sign(ring[j].y - ring[i].y))
            return false;
    }
    return simple_rectilinear(grown);
}

// The outline of a route of one rectilinear polygon that grows cleanly, grown. (The engine's union of
// several grown polygons has other vertices than the polygons, and vertices steer where later operations
// round.)
bool grow_directly(const std::vector<Polygon>& polygons, int64_t d, int64_t grid, Ring& outline) {
    if (polygons.size() != 1 || d <= 0 || d >= DIRECT_RANGE || d % grid != 0) return false;
    Ring ring;
    return polygons[0].holes.empty() && rectilinear_ring(polygons[0].vertices, grid, ring) &&
           grow_rectilinear(ring, d, outline);
}

enum class Cover { outside, inside, across };

// Where a rectangle of positive area lies against a simple rectilinear ring: its inside wholly inside or
// outside the ring, or crossed by the ring's outline.
Cover rectangle_cover(const IntBox& r, const Ring& ring) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& a = ring[i];
        const IntPoint& b = ring[(i + 1) % n];
        const bool crosses =
            a.y == b.y ? r.min.y < a.y && a.y < r.max.y &&
                             std::max(std::min(a.x, b.x), r.min.x) < std::min(std::max(a.x, b.x), r.max.x)
                       : r.min.x < a.x && a.x < r.max.x &&
                             std::max(std::min(a.y, b.y), r.min.y) < std::min(std::max(a.y, b.y), r.max.y);
        if (crosses) return Cover::across;
    }
    // The centre (doubled coordinates) lies on no edge: crossings of the ray from it towards +x.
    const int64_t cx = r.min.x + r.max.x, cy = r.min.y + r.max.y;
    bool inside = false;
    for (std::size_t i = 0; i < n; i++) {
        const IntPoint& a = ring[i];
        const IntPoint& b = ring[(i + 1) % n];
        if (a.x == b.x && 2 * a.x > cx && 2 * std::min(a.y, b.y) <= cy && cy < 2 * std::max(a.y, b.y))
            inside = !inside;
    }
    return inside ? Cover::inside : Cover::outside;
}

// The parts of a simple rectilinear ring inside a rectangle that its outline crosses, appended as the
// engine gives them: one counter-clockwise ring per part, without collinear vertices, from its lowest
// left vertex. The rectangle is cut into cells at the ring's coordinates inside it; the outline of the
// cells inside the ring is traced. Such parts have no holes and do not touch; false if they seem to.
bool clip_rectilinear(const Ring& ring, const IntBox& r, std::vector<Ring>& parts) {
    std::vector<int64_t> xs{r.min.x, r.max.x}, ys{r.min.y, r.max.y};
    for (const IntPoint& p : ring) {
        if (r.min.x < p.x && p.x < r.max.x) xs.push_back(p.x);
        if (r.min.y < p.y && p.y < r.max.y) ys.push_back(p.y);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    const std::size_t nx = xs.size() - 1, ny = ys.size() - 1, n = ring.size();
    // Which cells are inside: crossings of each row's middle line (doubled coordinates) with the ring.
    std::vector<uint8_t> inside(nx * ny, 0);
    std::vector<int64_t> crossings;
    for (std::size_t j = 0; j < ny; j++) {
        const int64_t cy = ys[j] + ys[j + 1];
        crossings.clear();
        for (std::size_t k = 0; k < n; k++) {
            const IntPoint& a = ring[k];
            const IntPoint& b = ring[(k + 1) % n];
            if (a.x == b.x && 2 * std::min(a.y, b.y) < cy && cy < 2 * std::max(a.y, b.y)) crossings.push_back(a.x);
        }
        std::sort(crossings.begin(), crossings.end());
        std::size_t left = 0;
        for (std::size_t i = 0; i < nx; i++) {
            const int64_t cx = xs[i] + xs[i + 1];
            while (left < crossings.size() && 2 * crossings[left] < cx) left++;
            inside[j * nx + i] = uint8_t(left & 1);
        }
    }
    auto in = [&](std::ptrdiff_t i, std::ptrdiff_t j) {
        return i >= 0 && j >= 0 && std::size_t(i) < nx && std::size_t(j) < ny && inside[std::size_t(j) * nx + std::size_t(i)];
    };
    // The outline of the inside cells, counter-clockwise around them: one edge out of every corner on it.
    const std::size_t columns = nx + 1;
    std::vector<int64_t> next((nx + 1) * (ny + 1), -1);
    bool pinched = false;
    auto link = [&](std::size_t i0, std::size_t j0, std::size_t i1, std::size_t j1) {
        int64_t& out = next[j0 * columns + i0];
        pinched = pinched || out >= 0;
        out = int64_t(j1 * columns + i1);
    };
    for (std::size_t j = 0; j < ny; j++)
        for (std::size_t i = 0; i < nx; i++) {
            if (!inside[j * nx + i]) continue;
            const auto si = std::ptrdiff_t(i), sj = std::ptrdiff_t(j);
            if (!in(si, sj - 1)) link(i, j, i + 1, j);
            if (!in(si + 1, sj)) link(i + 1, j, i + 1, j + 1);
            if (!in(si, sj + 1)) link(i + 1, j + 1, i, j + 1);
            if (!in(si - 1, sj)) link(i, j + 1, i, j);
        }
    if (pinched) return false;
    Ring corners;
    for (std::size_t start = 0; start < next.size(); start++) {
        if (next[start] < 0) continue;
        corners.clear();
        std::size_t at = start;
        do {
            const std::size_t to = std::size_t(next[at]);
            next[at] = -1;
            corners.push_back({xs[at % columns], ys[at / columns]});
            at = to;
        } while (at != start && next[at] >= 0);
        if (at != start) return false;
        Ring part;
        const std::size_t m = corners.size();
        for (std::size_t k = 0; k < m; k++) {
            const IntPoint& a = corners[(k + m - 1) % m];
            const IntPoint& b = corners[k];
            const IntPoint& c = corners[(k + 1) % m];
            if (!((a.x == b.x && b.x == c.x) || (a.y == b.y && b.y == c.y))) part.push_back(b);
        }
        // Only outer rings: a clockwise one would be a hole.
        if (part.size() < 4 || twice_signed_area(part) <= 0) return false;
        const auto lowest = std::min_element(part.begin(), part.end(), [](const IntPoint& p, const IntPoint& q) {
            return p.x < q.x || (p.x == q.x && p.y < q.y);
        });
        std::rotate(part.begin(), lowest, part.end());
        parts.push_back(std::move(part));
    }
    return true;
}

// Whether two of the boxes meet (touching counts). A sweep over x keeps the boxes it crosses ordered by
// their lower side; while none meet they are apart in y, so a new box meets one of them only if it meets
// the first one from its lower side up or the one before.
bool any_boxes_meet(std::vector<IntBox> boxes) {
    std::sort(boxes.begin(), boxes.end(), [](const IntBox& a, const IntBox& b) { return a.min.x < b.min.x; });
    std::map<int64_t, IntBox> crossed;                                        // by min.y
    std::priority_queue<std::pair<int64_t, int64_t>, std::vector<std::pair<int64_t, int64_t>>, std::greater<>> ends;  // (max.x, min.y)
    for (const IntBox& box : boxes) {
        for (; !ends.empty() && ends.top().first < box.min.x; ends.pop()) crossed.erase(ends.top().second);
        auto above = crossed.lower_bound(box.min.y);
        if (above != crossed.end() && above->second.min.y <= box.max.y) return true;
        if (above != crossed.begin() && std::prev(above)->second.max.y >= box.min.y) return true;
        crossed.emplace(box.min.y, box);
        ends.emplace(box.max.x, box.min.y);
    }
    return false;
}

struct RouteWork {
    std::vector<Polygon> grown;
    Ring outline;  // of the one grown polygon when it was grown without the engine
    IntBox box = IntBox::empty();
    std::vector<Polygon> obstacle_regions;
    std::vector<Polygon> route_regions;
    ErrorHandler error;  // of the route's own pair tests
};

}  // namespace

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

namespace {

// Grows every route by the clearance into `work[k].grown`: a rectangle or a rectilinear route directly, the
// others by the engine in classes of routes that lie apart. `boxes` ends with the boxes the engine grew from.
bool grow_routes(const std::vector<std::vector<Polygon>>& routes, int64_t clearance, const GeometryContext& context,
                 std::vector<RouteWork>& work, std::vector<IntBox>& boxes, ErrorHandler& error) {
    const std::size_t count = routes.size();
    // Routes are grown, then intersected, in classes of routes that lie apart: one operation per class,
    // each piece of its result inside the box of one member. For growing, a route's box is widened by how
    // far its growth can reach (mitre tips end within the mitre limit times the clearance); for
    // intersecting, the boxes are those of the grown routes. Both are widened by a grid step for the
    // rounding of new vertices.
    const int64_t reach = saturated_sum(clearance > 0 ? saturated_product(clearance, MITRE_REACH) : 0, context.grid);
    const int64_t grid = context.grid > 1 ? context.grid : 1;
    for (std::size_t k = 0; k < count; k++) {
        IntBox box;
        if (routes[k].size() == 1 && clearance % grid == 0 && grid_box(routes[k][0], grid, box) &&
            within(box, BOX_GROWTH_RANGE)) {
            // One rectangle grows (or shrinks) into a rectangle.
            box = widened(box, clearance);
            if (box.min.x < box.max.x && box.min.y < box.max.y) {
                work[k].grown.push_back(on_grid(box_ring(box)));
                // The obstacle pass doubles coordinates: far out, the ring is checked there (and refused).
                if (within(box, DIRECT_RANGE))
                    work[k].outline = work[k].grown[0].vertices;
            }
            boxes[k] = IntBox::empty();
            continue;
        }
        boxes[k] = IntBox::empty();
        if (grow_directly(routes[k], clearance, grid, work[k].outline)) {
            work[k].grown.push_back(on_grid(work[k].outline));
            continue;
        }
        work[k].outline.clear();
        box = box_of(routes[k]);
        boxes[k] = box.is_empty() ? box : widened(box, reach);
    }
    for (const std::vector<std::size_t>& members : apart_classes(boxes)) {
        const BoxIndex index = class_index(members, boxes);
        PolygonList inputs;
        for (std::size_t k : members)
            for (const Polygon& polygon : routes[k]) inputs.add(polygon.vertices, polygon.holes);
        for (auto& piece : offset_polygon_list(inputs, clearance, false, BoxSides{}, context, error)) {
            const int64_t k = owner(index, *piece);
            if (k >= 0) work[std::size_t(k)].grown.push_back(std::move(*piece));
        }
        if (!error.ok()) return false;
    }
    return true;
}

// The (route, obstacle) pairs whose boxes meet, ascending, listed by route.
struct NearObstacles {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    std::vector<std::size_t> ends;

    std::span<const std::pair<int64_t, int64_t>> of(std::size_t k) const {
        return std::span<const std::pair<int64_t, int64_t>>(pairs.data() + ends[k], ends[k + 1] - ends[k]);
    }
};

// Sets the grown box of every route and pairs them with the obstacles that meet them (the index holds the
// smaller side); `route_index` indexes the routes' grown boxes.
NearObstacles pair_near_obstacles(std::vector<RouteWork>& work, const std::vector<Polygon>& obstacles,
                                  BoxIndex& route_index) {
    const std::size_t count = work.size();
    std::vector<BoxIndexEntry> route_entries, obstacle_entries;
    for (std::size_t k = 0; k < count; k++) {
        work[k].box = box_of(work[k].grown);
        if (!work[k].box.is_empty()) route_entries.push_back({work[k].box, int64_t(k)});
    }
    for (std::size_t i = 0; i < obstacles.size(); i++)
        if (!obstacles[i].vertices.empty()) obstacle_entries.push_back({outer_box(obstacles[i]), int64_t(i)});
    route_index = build_box_index(route_entries);
    NearObstacles near;
    std::vector<std::pair<int64_t, int64_t>>& near_pairs = near.pairs;
    if (obstacle_entries.size() > route_entries.size()) {
        for (const BoxIndexEntry& obstacle : obstacle_entries)
            query_box_index(route_index, obstacle.box,
                            [&](const BoxIndexEntry& route) { near_pairs.emplace_back(route.index, obstacle.index); });
    } else {
        const BoxIndex obstacle_index = build_box_index(obstacle_entries);
        for (const BoxIndexEntry& route : route_entries)
            query_box_index(obstacle_index, route.box,
                            [&](const BoxIndexEntry& obstacle) { near_pairs.emplace_back(route.index, obstacle.index); });
    }
    std::sort(near_pairs.begin(), near_pairs.end());
    near.ends.assign(count + 1, 0);
    for (const auto& pair : near_pairs) near.ends[std::size_t(pair.first) + 1]++;
    for (std::size_t k = 0; k < count; k++) near.ends[k + 1] += near.ends[k];
    return near;
}

// A grown rectilinear route against rectangles: the clipped boxes wholly inside it, and the parts of those its
// outline crosses, go to its obstacle regions, unless two clipped boxes meet (the engine would join their
// parts). False when the engine must intersect the route (then nothing is added).
bool clip_obstacle_boxes(RouteWork& route, std::span<const std::pair<int64_t, int64_t>> near,
                         const std::vector<Polygon>& obstacles, int64_t grid) {
    IntBox obstacle_box;
    Ring engine_outline;
    const Ring* outline = nullptr;
    if (!route.outline.empty()) outline = &route.outline;
    else if (route.grown.size() == 1 && route.grown[0].holes.empty() &&
             rectilinear_ring(route.grown[0].vertices, grid, engine_outline))
        outline = &engine_outline;
    if (!outline) return false;
    std::vector<IntBox> pieces;
    std::vector<Ring> parts;
    for (const auto& pair : near) {
        if (!grid_box(obstacles[std::size_t(pair.second)], grid, obstacle_box)) return false;
        const IntBox piece{{std::max(route.box.min.x, obstacle_box.min.x), std::max(route.box.min.y, obstacle_box.min.y)},
                           {std::min(route.box.max.x, obstacle_box.max.x), std::min(route.box.max.y, obstacle_box.max.y)}};
        if (piece.min.x >= piece.max.x || piece.min.y >= piece.max.y) continue;
        const Cover cover = rectangle_cover(piece, *outline);
        if (cover == Cover::outside) continue;
        if (cover == Cover::inside) {
            parts.push_back(box_ring(piece));
        } else if (!clip_rectilinear(*outline, piece, parts)) {
            return false;
        }
        pieces.push_back(piece);
    }
    if (any_boxes_meet(std::move(pieces))) return false;
    for (Ring& part : parts) route.obstacle_regions.push_back(on_grid(std::move(part)));
    return true;
}

// The obstacle regions of the routes `clip_obstacle_boxes` left (those with a box in `boxes`): their near
// obstacles intersected with the members of each class of routes that lie apart at once.
bool intersect_obstacles(const std::vector<Polygon>& obstacles, const NearObstacles& near_obstacles,
                         const std::vector<IntBox>& boxes, const GeometryContext& context,
                         std::vector<RouteWork>& work, ErrorHandler& error) {
    for (const std::vector<std::size_t>& members : apart_classes(boxes)) {
        // The obstacles near any member (the route's own box decides), intersected with the members at once.
        std::vector<int64_t> near;
        std::vector<PolygonRings> grown;
        for (std::size_t k : members) {
            for (const auto& pair : near_obstacles.of(k)) near.push_back(pair.second);
            for (const Polygon& polygon : work[k].grown) grown.push_back({&polygon.vertices, &polygon.holes});
        }
        if (near.empty()) continue;
        std::sort(near.begin(), near.end());
        near.erase(std::unique(near.begin(), near.end()), near.end());
        std::vector<PolygonRings> near_rings;
        near_rings.reserve(near.size());
        for (int64_t i : near) near_rings.push_back({&obstacles[std::size_t(i)].vertices, &obstacles[std::size_t(i)].holes});
        const BoxIndex index = class_index(members, boxes);
        for (Polygon& piece : polygon_set_boolean(grown, near_rings, BooleanOperation::Intersection, context, error)) {
            const int64_t k = owner(index, piece);
            if (k >= 0) work[std::size_t(k)].obstacle_regions.push_back(std::move(piece));
        }
        if (!error.ok()) return false;
    }
    return true;
}

// Each pair of routes whose grown boxes meet, once: the later one grown, against the earlier one. Each route
// reports to its own handler.
void intersect_route_pairs(const std::vector<std::vector<Polygon>>& routes, const BoxIndex& route_index,
                           const GeometryContext& context, std::vector<RouteWork>& work) {
    const std::size_t count = routes.size();
    GeometryContext single = context;
    single.threads = 1;
    const unsigned threads = count < PARALLEL_ROUTES ? 1 : context.threads;
    parallel_for(count, threads, [&](std::size_t k) {
        RouteWork& route = work[k];
        if (route.box.is_empty()) return;
        const std::vector<PolygonRings> grown = rings_of(route.grown);
        for (int64_t j : meeting(route_index, route.box)) {
            if (std::size_t(j) >= k || !route.error.ok()) break;
            append(route.route_regions, polygon_set_boolean(grown, rings_of(routes[std::size_t(j)]),
                                                            BooleanOperation::Intersection, single, route.error));
        }
    });
}

}  // namespace

CollisionRegions route_collision_regions(const std::vector<std::vector<Polygon>>& routes,
                                         const std::vector<Polygon>& obstacles, int64_t clearance,
                                         const GeometryContext& context, ErrorHandler& error) {
    const std::size_t count = routes.size();
    std::vector<RouteWork> work(count);
    std::vector<IntBox> boxes(count);
    if (!grow_routes(routes, clearance, context, work, boxes, error)) return {};
    BoxIndex route_index;
    const NearObstacles near = pair_near_obstacles(work, obstacles, route_index);
    const int64_t grid = context.grid > 1 ? context.grid : 1;
    for (std::size_t k = 0; k < count; k++) {
        boxes[k] = IntBox::empty();
        if (work[k].box.is_empty()) continue;
        if (!clip_obstacle_boxes(work[k], near.of(k), obstacles, grid)) boxes[k] = widened(work[k].box, context.grid);
    }
    if (!intersect_obstacles(obstacles, near, boxes, context, work, error)) return {};
    intersect_route_pairs(routes, route_index, context, work);

    CollisionRegions result;
    for (RouteWork& route : work) {
        if (!route.error.ok()) {
            error.set_error(route.error.message);
            return {};
        }
        append(result.obstacles, std::move(route.obstacle_regions));
        append(result.routes, std::move(route.route_regions));
    }
    return result;
}

}  // namespace lumo
