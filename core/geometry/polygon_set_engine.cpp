#include "geometry/polygon_set_engine.h"

#include <algorithm>
#include <cmath>
#include <numeric>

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

// Snap rounding of the edges before the sweep. A hot pixel is the unit square [x, x + 1) x [y, y + 1)
// of an edge end point or of a crossing of two edges rounded down; every edge is rerouted through the
// corners (x, y) of the hot pixels it passes, so that the pieces meet at end points only. Crossings come
// from a sweep over x with exact integer tests, hot pixels from a bucket grid along each edge: the work
// grows with the edges, their crossings and the cells they pass, not with the square of the edges.
using BoostPoint2 = bp::point_data<Coordinate>;
using HalfEdge = std::pair<BoostPoint2, BoostPoint2>;
using EdgeProperty = std::pair<HalfEdge, std::pair<int, int>>;

struct Pixel {
    Coordinate x, y;
    bool operator==(const Pixel&) const = default;
    bool operator<(const Pixel& o) const { return x < o.x || (x == o.x && y < o.y); }
};

int sign128(Int128 v) { return (v > 0) - (v < 0); }

Int128 orient(const Pixel& a, const Pixel& b, const Pixel& c) {
    return Int128(b.x - a.x) * Int128(c.y - a.y) - Int128(b.y - a.y) * Int128(c.x - a.x);
}

Coordinate floor_div128(Int128 n, Int128 d) {
    Int128 q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) q--;
    return Coordinate(q);
}

// The crossing of segments ab and cd that cross at one point inside both, rounded down.
bool proper_crossing(const Pixel& a, const Pixel& b, const Pixel& c, const Pixel& d, Pixel& at) {
    const int o1 = sign128(orient(a, b, c)), o2 = sign128(orient(a, b, d));
    if (o1 == 0 || o2 == 0 || o1 == o2) return false;
    const int o3 = sign128(orient(c, d, a)), o4 = sign128(orient(c, d, b));
    if (o3 == 0 || o4 == 0 || o3 == o4) return false;
    const Int128 rx = b.x - a.x, ry = b.y - a.y, sx = d.x - c.x, sy = d.y - c.y;
    const Int128 den = rx * sy - ry * sx;
    const Int128 t = Int128(c.x - a.x) * sy - Int128(c.y - a.y) * sx;
    at.x = floor_div128(Int128(a.x) * den + rx * t, den);
    at.y = floor_div128(Int128(a.y) * den + ry * t, den);
    return true;
}

// Whether segment ab meets the half-open pixel [p.x, p.x + 1) x [p.y, p.y + 1): the closed square with
// its top and right sides moved in by an infinitesimal amount.
bool passes_pixel(const Pixel& a, const Pixel& b, const Pixel& p) {
    if (std::max(a.x, b.x) < p.x || std::min(a.x, b.x) > p.x || std::max(a.y, b.y) < p.y || std::min(a.y, b.y) > p.y)
        return false;
    const Int128 rx = b.x - a.x, ry = b.y - a.y;
    // Far from the line through the edge (the pixel's half diagonal is below 0.71), in floating point
    // with room for its rounding.
    const double fx = double(rx), fy = double(ry);
    const double centre = fx * (double(p.y - a.y) + 0.5) - fy * (double(p.x - a.x) + 0.5);
    if (centre * centre > 0.75 * (fx * fx + fy * fy) * (1 + 1e-4) + 1.0) return false;
    int positive = 0, negative = 0;
    for (int corner = 0; corner < 4; corner++) {
        const int dx = corner & 1, dy = corner >> 1;
        const Pixel c{p.x + dx, p.y + dy};
        int s = sign128(orient(a, b, c));
        if (s == 0) s = sign128(ry * dx - rx * dy);
        if (s > 0) positive++;
        else if (s < 0) negative++;
        else return true;
    }
    return positive > 0 && negative > 0;
}

void split_edges(const std::vector<EdgeProperty>& input, std::vector<EdgeProperty>& output) {
    const std::size_t n = input.size();
    std::vector<Pixel> start(n), end(n);
    for (std::size_t i = 0; i < n; i++) {
        Pixel p{input[i].first.first.x(), input[i].first.first.y()};
        Pixel q{input[i].first.second.x(), input[i].first.second.y()};
        if (q < p) std::swap(p, q);
        start[i] = p;
        end[i] = q;
    }
    std::vector<Pixel> hot;
    hot.reserve(2 * n);
    for (std::size_t i = 0; i < n; i++) {
        hot.push_back(start[i]);
        hot.push_back(end[i]);
    }
    // Crossings: edges sorted by their left end, each tested against those still reaching it.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t i, uint32_t j) { return start[i].x < start[j].x; });
    std::vector<uint32_t> active;
    for (const uint32_t i : order) {
        const Coordinate x = start[i].x;
        std::erase_if(active, [&](uint32_t j) { return end[j].x < x; });
        const Coordinate low = std::min(start[i].y, end[i].y), high = std::max(start[i].y, end[i].y);
        for (const uint32_t j : active) {
            if (std::max(start[j].y, end[j].y) < low || std::min(start[j].y, end[j].y) > high) continue;
            Pixel at;
            if (proper_crossing(start[i], end[i], start[j], end[j], at)) hot.push_back(at);
        }
        active.push_back(i);
    }
    std::sort(hot.begin(), hot.end());
    hot.erase(std::unique(hot.begin(), hot.end()), hot.end());

    // Bucket grid over the hot pixels.
    Coordinate min_x = hot.front().x, max_x = hot.back().x, min_y = hot.front().y, max_y = min_y;
    for (const auto& p : hot) {
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    const double width = double(max_x - min_x) + 1, height = double(max_y - min_y) + 1;
    const double cell = std::max(1.0, std::ceil(std::sqrt(width * height / double(hot.size()))));
    const std::size_t columns = std::size_t(width / cell) + 1, rows = std::size_t(height / cell) + 1;
    auto column_of = [&](double x) {
        return std::size_t(std::clamp(std::floor((x - double(min_x)) / cell), 0.0, double(columns - 1)));
    };
    auto row_of = [&](double y) {
        return std::size_t(std::clamp(std::floor((y - double(min_y)) / cell), 0.0, double(rows - 1)));
    };
    std::vector<uint32_t> cell_starts(columns * rows + 1, 0), cell_items(hot.size());
    for (const auto& p : hot) cell_starts[column_of(double(p.x)) * rows + row_of(double(p.y)) + 1]++;
    for (std::size_t c = 0; c < columns * rows; c++) cell_starts[c + 1] += cell_starts[c];
    {
        std::vector<uint32_t> fill(cell_starts.begin(), cell_starts.end() - 1);
        for (std::size_t h = 0; h < hot.size(); h++)
            cell_items[fill[column_of(double(hot[h].x)) * rows + row_of(double(hot[h].y))]++] = uint32_t(h);
    }

    std::vector<uint32_t> found;
    std::vector<std::pair<Int128, Pixel>> along;
    output.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
        const Pixel a = start[i], b = end[i];
        found.clear();
        // Pixels are anchored at their lower left corner: look one unit left of and below the edge.
        const double ax = double(a.x), ay = double(a.y), bx = double(b.x), by = double(b.y);
        const std::size_t first_column = column_of(ax - 1), last_column = column_of(bx);
        for (std::size_t c = first_column; c <= last_column; c++) {
            double x0 = double(min_x) + double(c) * cell - 1, x1 = x0 + cell + 1;
            x0 = std::max(x0, ax);
            x1 = std::min(x1, bx);
            double y0, y1;
            if (bx == ax || x1 < x0) {
                y0 = std::min(ay, by);
                y1 = std::max(ay, by);
            } else {
                const double slope = (by - ay) / (bx - ax);
                y0 = ay + (x0 - ax) * slope;
                y1 = ay + (x1 - ax) * slope;
                if (y0 > y1) std::swap(y0, y1);
            }
            const std::size_t first_row = row_of(y0 - 2), last_row = row_of(y1 + 1);
            for (std::size_t r = first_row; r <= last_row; r++) {
                const std::size_t bucket = c * rows + r;
                for (uint32_t k = cell_starts[bucket]; k < cell_starts[bucket + 1]; k++)
                    if (passes_pixel(a, b, hot[cell_items[k]])) found.push_back(cell_items[k]);
            }
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        // Order along the edge by the projection of each pixel's centre; the end points stay at the ends.
        along.clear();
        const Int128 rx = b.x - a.x, ry = b.y - a.y;
        for (const uint32_t h : found) {
            const Pixel& p = hot[h];
            if (p == a || p == b) continue;
            along.emplace_back((Int128(2 * (p.x - a.x) + 1) * rx + Int128(2 * (p.y - a.y) + 1) * ry), p);
        }
        std::sort(along.begin(), along.end());
        // The pieces, counted as the engine counts an edge split at its crossings.
        const HalfEdge& original = input[i].first;
        const bool forward = original.first == BoostPoint2(a.x, a.y);
        const bool original_less = forward;  // a < b in the engine's point order
        const bool original_vertical = a.x == b.x;
        Pixel previous = a;
        auto emit_piece = [&](const Pixel& u, const Pixel& v) {
            if (u == v) return;
            BoostPoint2 s(u.x, u.y), e(v.x, v.y);
            if (!forward) std::swap(s, e);
            int count = input[i].second.second;
            if ((s < e) != original_less) count = -count;
            if (!original_vertical && u.x == v.x) count = -count;
            if (e < s) std::swap(s, e);
            output.emplace_back(HalfEdge(s, e), std::make_pair(input[i].second.first, count));
        };
        for (const auto& [key, p] : along) {
            emit_piece(previous, p);
            previous = p;
        }
        emit_piece(previous, b);
    }
}

// The engine's order of the edges for its sweep.
struct LessEdge {
    bp::scanline_base<Coordinate>::evalAtXforYPack* pack;
    bool operator()(const EdgeProperty& l, const EdgeProperty& r) const {
        bp::scanline_base<Coordinate>::less_point lp;
        if (lp(l.first.first, r.first.first)) return true;
        if (lp(r.first.first, l.first.first)) return false;
        Coordinate x = l.first.first.get(bp::HORIZONTAL);
        int just_before = 0;
        bp::scanline_base<Coordinate>::less_half_edge less(&x, &just_before, pack);
        return less(l.first, r.first);
    }
};

// Which edges of the swept arrangement bound the result: the engine's rule for its four operations.
template <int Operation>
struct BooleanOutput {
    void operator()(bp::polygon_set_data<Coordinate>& result, const HalfEdge& edge, const std::vector<int>& left,
                    const std::vector<int>& right) const {
        std::pair<HalfEdge, int> element(edge, 1);
        if (edge.second < edge.first) element.second *= -1;
        if (edge.first.x() == edge.second.x()) element.second *= -1;
        bool inside_left, inside_right;
        if constexpr (Operation == 0) {
            inside_left = !left.empty();
            inside_right = !right.empty();
        } else if constexpr (Operation == 1) {
            inside_left = left.size() == 2;
            inside_right = right.size() == 2;
        } else if constexpr (Operation == 2) {
            inside_left = left.size() == 1;
            inside_right = right.size() == 1;
        } else {
            inside_left = left.size() == 1 && left.front() == 0;
            inside_right = right.size() == 1 && right.front() == 0;
        }
        if (inside_left && !inside_right) {
            result.insert_clean(element);
        } else if (inside_right && !inside_left) {
            element.second *= -1;
            result.insert_clean(element);
        }
    }
};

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
    Set sets[2];
    std::vector<BoostPoint> ring_points;
    for (const auto& ring : rings_) {
        ring_points.clear();
        for (std::size_t i = ring.begin; i < ring.end; i++) ring_points.emplace_back(points_[i].x, points_[i].y);
        sets[operation == BooleanOperation::Union ? 0 : ring.operand].insert_vertex_sequence(
            ring_points.begin(), ring_points.end(), ring.counter_clockwise ? bp::COUNTERCLOCKWISE : bp::CLOCKWISE,
            ring.hole);
    }
    std::vector<EdgeProperty> edges, pieces;
    for (int operand = 0; operand < 2; operand++)
        for (auto it = sets[operand].begin(); it != sets[operand].end(); ++it)
            edges.emplace_back(HalfEdge(it->first.first, it->first.second), std::make_pair(operand, it->second));
    sets[0].clear();
    sets[1].clear();
    if (edges.empty()) return;
    split_edges(edges, pieces);
    std::vector<EdgeProperty>().swap(edges);
    bp::scanline_base<Coordinate>::evalAtXforYPack pack;
    std::sort(pieces.begin(), pieces.end(), LessEdge{&pack});
    Set result;
    bp::scanline<Coordinate, int, std::vector<int>> sweep;
    switch (operation) {
        case BooleanOperation::Union: sweep.scan(result, BooleanOutput<0>(), pieces.begin(), pieces.end()); break;
        case BooleanOperation::Intersection: sweep.scan(result, BooleanOutput<1>(), pieces.begin(), pieces.end()); break;
        case BooleanOperation::SymmetricDifference:
            sweep.scan(result, BooleanOutput<2>(), pieces.begin(), pieces.end());
            break;
        case BooleanOperation::Difference: sweep.scan(result, BooleanOutput<3>(), pieces.begin(), pieces.end()); break;
    }
    std::vector<EdgeProperty>().swap(pieces);
    std::vector<bp::polygon_with_holes_data<Coordinate>> polygons;
    result.get(polygons);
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
