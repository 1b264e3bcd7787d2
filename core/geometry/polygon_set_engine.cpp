#include "geometry/polygon_set_engine.h"

#include <algorithm>

#include <boost/polygon/polygon.hpp>

namespace lumo::engine {

namespace bp = boost::polygon;

namespace {

constexpr Int128 ENGINE_LIMIT = (Int128(1) << 31) - 1;

using BoostPoint = bp::point_data<Coordinate>;

// Twice the signed area; positive for counter-clockwise rings.
Int128 double_area(const EnginePoint* points, std::size_t count) {
    Int128 sum = 0;
    for (std::size_t i = 0, j = count - 1; i < count; j = i++)
        sum += Int128(points[j].x) * points[i].y - Int128(points[i].x) * points[j].y;
    return sum;
}

Int128 cross(const EnginePoint& o, const EnginePoint& a, const EnginePoint& b) {
    return Int128(a.x - o.x) * Int128(b.y - a.y) - Int128(a.y - o.y) * Int128(b.x - a.x);
}

int sign_of(Coordinate v) { return (v > 0) - (v < 0); }

// Sign changes of one edge-vector component around a closed ring (zeros skipped).
int component_turns(const std::vector<EnginePoint>& ring, bool use_x) {
    const std::size_t n = ring.size();
    int first = 0, last = 0, changes = 0;
    for (std::size_t i = 0; i < n; i++) {
        const EnginePoint& p = ring[i];
        const EnginePoint& q = ring[(i + 1) % n];
        const int s = sign_of(use_x ? q.x - p.x : q.y - p.y);
        if (s == 0) continue;
        if (first == 0) first = s;
        else if (s != last) changes++;
        last = s;
    }
    if (first != 0 && last != first) changes++;
    return changes;
}

// Points of an engine ring, without the closing repetition of the first point.
template <class Iterator>
void open_points(Iterator begin, Iterator end, std::vector<EnginePoint>& ring) {
    ring.clear();
    for (auto it = begin; it != end; ++it) ring.push_back({(*it).x(), (*it).y()});
    if (ring.size() >= 2 && ring.front() == ring.back()) ring.erase(ring.begin());
}

}  // namespace

bool engine_shift(const IntBox& box, Shift& shift) {
    auto axis = [](int64_t low, int64_t high, Int128& offset) {
        if (low >= -ENGINE_LIMIT && high <= ENGINE_LIMIT) {
            offset = 0;
            return true;
        }
        const Int128 extent = Int128(high) - low;
        if (extent > 2 * ENGINE_LIMIT) return false;
        offset = Int128(low) + extent / 2;
        return true;
    };
    return axis(box.min.x, box.max.x, shift.x) && axis(box.min.y, box.max.y, shift.y);
}

void Group::clear() {
    points_.clear();
    rings_.clear();
    polygons_[0] = polygons_[1] = 0;
    rectilinear_ = true;
}

void Group::add(const PolygonRings& rings, uint8_t operand) {
    bool added = false;
    auto add_ring = [&](std::span<const IntPoint> ring, bool hole) {
        const std::size_t begin = points_.size();
        for (const auto& p : ring) {
            const EnginePoint e = frame_.to_engine(p);
            if (points_.size() > begin && points_.back() == e) continue;
            points_.push_back(e);
        }
        while (points_.size() - begin > 1 && points_.back() == points_[begin]) points_.pop_back();
        const std::size_t count = points_.size() - begin;
        if (count < 3) {
            points_.resize(begin);
            return;
        }
        const EnginePoint* p = points_.data() + begin;
        for (std::size_t i = 0, j = count - 1; i < count && rectilinear_; j = i++)
            if (p[i].x != p[j].x && p[i].y != p[j].y) rectilinear_ = false;
        rings_.push_back({begin, points_.size(), operand, hole, double_area(p, count) > 0});
        added = true;
    };
    for (std::size_t r = 0, count = rings.ring_count(); r < count; r++) add_ring(rings.ring(r), r > 0);
    if (added) polygons_[operand]++;
}

bool Group::convex_ring(const PreparedRing& ring, std::vector<EnginePoint>& kept) const {
    const EnginePoint* p = points_.data() + ring.begin;
    const std::size_t n = ring.end - ring.begin;
    kept.clear();
    int turn = 0;
    for (std::size_t i = 0; i < n; i++) {
        const EnginePoint& prev = p[(i + n - 1) % n];
        const EnginePoint& cur = p[i];
        const EnginePoint& next = p[(i + 1) % n];
        const Int128 c = cross(prev, cur, next);
        if (c == 0) {
            // Collinear vertices drop out; a reversal is a spike.
            const Int128 dot = Int128(cur.x - prev.x) * (next.x - cur.x) + Int128(cur.y - prev.y) * (next.y - cur.y);
            if (dot < 0) return false;
            continue;
        }
        const int s = c > 0 ? 1 : -1;
        if (turn == 0) turn = s;
        else if (s != turn) return false;
        kept.push_back(cur);
    }
    // Turning one way, the ring is convex and simple only if it goes round once.
    if (kept.size() < 3 || component_turns(kept, true) > 2 || component_turns(kept, false) > 2) return false;
    if (turn < 0) std::reverse(kept.begin(), kept.end());
    return true;
}

bool Group::has_repeated_vertex(const std::vector<EnginePoint>& ring) const {
    scratch_.assign(ring.begin(), ring.end());
    auto less = [](const EnginePoint& p, const EnginePoint& q) { return p.x < q.x || (p.x == q.x && p.y < q.y); };
    std::sort(scratch_.begin(), scratch_.end(), less);
    return std::adjacent_find(scratch_.begin(), scratch_.end()) != scratch_.end();
}

namespace {

// Splits a ring at its repeated vertices into loops that each visit a point once; loops without area
// drop out.
void split_loops(const std::vector<EnginePoint>& ring, std::vector<std::vector<EnginePoint>>& loops) {
    std::vector<EnginePoint> stack;
    for (const auto& p : ring) {
        auto it = std::find(stack.begin(), stack.end(), p);
        if (it == stack.end()) {
            stack.push_back(p);
            continue;
        }
        std::vector<EnginePoint> loop(it, stack.end());
        stack.erase(it + 1, stack.end());
        if (loop.size() >= 3 && double_area(loop.data(), loop.size()) != 0) loops.push_back(std::move(loop));
    }
    if (stack.size() >= 3 && double_area(stack.data(), stack.size()) != 0) loops.push_back(std::move(stack));
}

// Strictly inside (not on the boundary) a simple ring.
bool strictly_inside(const EnginePoint& point, const std::vector<EnginePoint>& ring) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const EnginePoint& a = ring[j];
        const EnginePoint& b = ring[i];
        const bool on_segment = Int128(b.x - a.x) * (point.y - a.y) - Int128(b.y - a.y) * (point.x - a.x) == 0 &&
                                std::min(a.x, b.x) <= point.x && point.x <= std::max(a.x, b.x) &&
                                std::min(a.y, b.y) <= point.y && point.y <= std::max(a.y, b.y);
        if (on_segment) return false;
        if ((a.y > point.y) != (b.y > point.y)) {
            const Int128 side = Int128(b.x - a.x) * (point.y - a.y) - Int128(b.y - a.y) * (point.x - a.x);
            if ((side > 0) == (b.y > a.y)) inside = !inside;
        }
    }
    return inside;
}

// Whether `inner` (a loop that does not cross `outer`) lies inside `outer`, judged by its first vertex
// that is not on `outer`'s boundary.
bool loop_inside(const std::vector<EnginePoint>& inner, const std::vector<EnginePoint>& outer) {
    for (const auto& p : inner) {
        if (std::find(outer.begin(), outer.end(), p) != outer.end()) continue;
        return strictly_inside(p, outer);
    }
    return false;
}

}  // namespace

void Group::emit(std::vector<EnginePoint>& outer, std::vector<std::vector<EnginePoint>>& holes,
                 std::vector<Polygon>& out) const {
    bool repeated = has_repeated_vertex(outer);
    for (std::size_t h = 0; h < holes.size() && !repeated; h++) repeated = has_repeated_vertex(holes[h]);
    if (!repeated) {
        emit_simple(outer, holes, out);
        return;
    }
    // A loop turning like its ring's largest loop keeps the ring's role; one turning the other way is a
    // hole of an outer ring or an island in a hole.
    std::vector<std::vector<EnginePoint>> outers, inners;
    auto classify = [&](const std::vector<EnginePoint>& ring, bool is_hole) {
        std::vector<std::vector<EnginePoint>> loops;
        split_loops(ring, loops);
        if (loops.empty()) return;
        Int128 largest = 0;
        for (const auto& loop : loops) {
            const Int128 area = double_area(loop.data(), loop.size());
            if ((area < 0 ? -area : area) > (largest < 0 ? -largest : largest)) largest = area;
        }
        for (auto& loop : loops) {
            const bool same = (double_area(loop.data(), loop.size()) > 0) == (largest > 0);
            ((same != is_hole) ? outers : inners).push_back(std::move(loop));
        }
    };
    classify(outer, false);
    for (const auto& hole : holes) classify(hole, true);
    // Each hole goes to the smallest outer loop around it.
    std::vector<std::vector<std::vector<EnginePoint>>> assigned(outers.size());
    for (auto& inner : inners) {
        std::size_t best = outers.size();
        Int128 best_area = 0;
        for (std::size_t o = 0; o < outers.size(); o++) {
            if (!loop_inside(inner, outers[o])) continue;
            Int128 area = double_area(outers[o].data(), outers[o].size());
            if (area < 0) area = -area;
            if (best == outers.size() || area < best_area) {
                best = o;
                best_area = area;
            }
        }
        if (best < outers.size()) assigned[best].push_back(std::move(inner));
    }
    for (std::size_t o = 0; o < outers.size(); o++) emit_simple(outers[o], assigned[o], out);
}

void Group::emit_simple(std::vector<EnginePoint>& outer, std::vector<std::vector<EnginePoint>>& holes,
                        std::vector<Polygon>& out) const {
    if (outer.size() < 3) return;
    bool overflow = false;
    auto convert = [&](std::vector<EnginePoint>& ring, bool hole, Ring& target) {
        const Int128 area = double_area(ring.data(), ring.size());
        if (hole ? area > 0 : area < 0) std::reverse(ring.begin(), ring.end());
        target.reserve(ring.size());
        for (const auto& p : ring) target.push_back(frame_.from_engine(p.x, p.y, overflow));
    };
    Polygon polygon;
    convert(outer, false, polygon.vertices);
    polygon.holes.resize(holes.size());
    for (std::size_t h = 0; h < holes.size(); h++) convert(holes[h], true, polygon.holes[h]);
    out.push_back(std::move(polygon));
}

void Group::run(BooleanOperation operation, bool plain, std::vector<Polygon>& out) {
    if (rings_.empty()) return;
    const bool has_a = polygons_[0] > 0, has_b = polygons_[1] > 0;
    if (!plain) {
        // What is left of the operation once an operand is known to be absent.
        switch (operation) {
            case BooleanOperation::Union: break;
            case BooleanOperation::Intersection:
                if (!has_a || !has_b) return;
                break;
            case BooleanOperation::Difference:
                if (!has_a) return;
                if (!has_b) operation = BooleanOperation::Union;
                break;
            case BooleanOperation::SymmetricDifference:
                if (!has_a || !has_b) operation = BooleanOperation::Union;
                break;
        }
        if (operation == BooleanOperation::Union && rings_.size() == 1 && !rings_[0].hole) {
            std::vector<EnginePoint> kept;
            if (convex_ring(rings_[0], kept)) {
                std::vector<std::vector<EnginePoint>> no_holes;
                emit(kept, no_holes, out);
                return;
            }
        }
        if (rectilinear_) {
            run_rectilinear(operation, out);
            return;
        }
    }
    run_general(operation, out);
}

void Group::run_rectilinear(BooleanOperation operation, std::vector<Polygon>& out) const {
    using Set = bp::polygon_90_set_data<Coordinate>;
    const bool unite = operation == BooleanOperation::Union;
    Set sets[2] = {Set(bp::HORIZONTAL), Set(bp::HORIZONTAL)};
    for (const auto& ring : rings_) {
        // Each horizontal edge, counted so that the inside of an outer ring covers +1 and a hole -1.
        const int w = (ring.counter_clockwise ? 1 : -1) * (ring.hole ? -1 : 1);
        Set& target = sets[unite ? 0 : ring.operand];
        const EnginePoint* p = points_.data() + ring.begin;
        const std::size_t n = ring.end - ring.begin;
        for (std::size_t i = 0; i < n; i++) {
            const EnginePoint& s = p[i];
            const EnginePoint& e = p[(i + 1) % n];
            if (s.y != e.y || s.x == e.x) continue;
            target.insert(s.y, std::make_pair(bp::interval_data<Coordinate>(std::min(s.x, e.x), std::max(s.x, e.x)),
                                              e.x > s.x ? w : -w));
        }
    }
    std::vector<bp::polygon_90_with_holes_data<Coordinate>> polygons;
    if (unite) {
        sets[0].get(polygons);
    } else {
        using namespace bp::operators;
        Set result(bp::HORIZONTAL);
        switch (operation) {
            case BooleanOperation::Intersection: result = sets[0] & sets[1]; break;
            case BooleanOperation::Difference: result = sets[0] - sets[1]; break;
            default: result = sets[0] ^ sets[1]; break;
        }
        result.get(polygons);
    }
    std::vector<EnginePoint> outer;
    std::vector<std::vector<EnginePoint>> holes;
    for (const auto& polygon : polygons) {
        open_points(polygon.begin(), polygon.end(), outer);
        holes.resize(polygon.size_holes());
        std::size_t h = 0;
        for (auto it = polygon.begin_holes(); it != polygon.end_holes(); ++it, ++h) open_points(it->begin(), it->end(), holes[h]);
        emit(outer, holes, out);
    }
}

void Group::run_general(BooleanOperation operation, std::vector<Polygon>& out) const {
    using Set = bp::polygon_set_data<Coordinate>;
    const bool unite = operation == BooleanOperation::Union;
    Set sets[2];
    std::vector<BoostPoint> ring_points;
    for (const auto& ring : rings_) {
        ring_points.clear();
        for (std::size_t i = ring.begin; i < ring.end; i++) ring_points.emplace_back(points_[i].x, points_[i].y);
        sets[unite ? 0 : ring.operand].insert_vertex_sequence(
            ring_points.begin(), ring_points.end(), ring.counter_clockwise ? bp::COUNTERCLOCKWISE : bp::CLOCKWISE,
            ring.hole);
    }
    std::vector<bp::polygon_with_holes_data<Coordinate>> polygons;
    if (unite) {
        sets[0].get(polygons);
    } else {
        using namespace bp::operators;
        Set result;
        switch (operation) {
            case BooleanOperation::Intersection: result = sets[0] & sets[1]; break;
            case BooleanOperation::Difference: result = sets[0] - sets[1]; break;
            default: result = sets[0] ^ sets[1]; break;
        }
        result.get(polygons);
    }
    std::vector<EnginePoint> outer;
    std::vector<std::vector<EnginePoint>> holes;
    for (const auto& polygon : polygons) {
        open_points(polygon.begin(), polygon.end(), outer);
        holes.resize(polygon.size_holes());
        std::size_t h = 0;
        for (auto it = polygon.begin_holes(); it != polygon.end_holes(); ++it, ++h) open_points(it->begin(), it->end(), holes[h]);
        emit(outer, holes, out);
    }
}

}  // namespace lumo::engine
