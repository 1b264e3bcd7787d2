#include "geometry/polygon_set_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <memory_resource>
#include <numeric>
#include <optional>
#include <set>
#include <type_traits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/multiprecision/cpp_int.hpp>
#include <boost/polygon/polygon.hpp>

#include "base/parallel.h"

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

// A point within 32 bits as one number that orders as the point does (x, then y).
uint64_t point_key(int32_t x, int32_t y) {
    return (uint64_t(uint32_t(x) ^ 0x80000000u) << 32) | (uint32_t(y) ^ 0x80000000u);
}

uint64_t pixel_key(const Pixel& p) { return point_key(int32_t(p.x), int32_t(p.y)); }

Pixel key_pixel(uint64_t key) {
    return {int32_t(uint32_t(key >> 32) ^ 0x80000000u), int32_t(uint32_t(key) ^ 0x80000000u)};
}

// A piece of the arrangement in 20 bytes instead of the sweep's 40: engine coordinates stay within 32
// bits (ENGINE_LIMIT) and a piece counts +1 or -1. From its lesser end.
struct Piece {
    int32_t x0, y0, x1, y1;
    int8_t operand, count;
    Piece(const Pixel& s, const Pixel& e, int piece_operand, int piece_count)
        : x0(int32_t(s.x)), y0(int32_t(s.y)), x1(int32_t(e.x)), y1(int32_t(e.y)), operand(int8_t(piece_operand)),
          count(int8_t(piece_count)) {}
    EdgeProperty edge() const {
        return {HalfEdge(BoostPoint2(x0, y0), BoostPoint2(x1, y1)), std::make_pair(int(operand), int(count))};
    }
};
static_assert(sizeof(Piece) == 20);

// The pieces as the sweep reads them, widened one at a time: in order (a position) or as named in a list
// (a pointer into it).
template <class At>
class PieceEdges {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EdgeProperty;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = EdgeProperty;
    PieceEdges(const Piece* pieces, At at) : pieces_(pieces), at_(at) {}
    EdgeProperty operator*() const {
        if constexpr (std::is_pointer_v<At>)
            return pieces_[*at_].edge();
        else
            return pieces_[at_].edge();
    }
    PieceEdges& operator++() {
        ++at_;
        return *this;
    }
    bool operator==(const PieceEdges&) const = default;

private:
    const Piece* pieces_;
    At at_;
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

// The point where segments ab and cd cross (inside both), rounded down.
Pixel crossing_floor(const Pixel& a, const Pixel& b, const Pixel& c, const Pixel& d) {
    const Int128 rx = b.x - a.x, ry = b.y - a.y, sx = d.x - c.x, sy = d.y - c.y;
    const Int128 den = rx * sy - ry * sx;
    const Int128 t = Int128(c.x - a.x) * sy - Int128(c.y - a.y) * sx;
    return {floor_div128(Int128(a.x) * den + rx * t, den), floor_div128(Int128(a.y) * den + ry * t, den)};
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

// Gives memory freed by the workers back to the system between the stages of a large sweep: each thread
// allocates from its own pool, and a pool keeps what it freed for itself.
void release_freed_memory(std::size_t pieces) {
#if defined(__GLIBC__)
    if (pieces >= 16 * BAND_PIECES) malloc_trim(0);
#else
    (void)pieces;
#endif
}

// Work is handed out in chunks of edges; few edges stay on the calling thread.
constexpr std::size_t EDGE_CHUNK = 256;

// Below this many pairs of edges to test (or edges and crossings to walk), work stays on one thread.
constexpr std::size_t SMALL_WORK = 16384;

// The bands' first windows may hold this many times the pieces in all, or a quarter of the bands' count
// times as many, before the whole sweep runs instead.
constexpr std::size_t BAND_WINDOW_PIECES = 2;

// Sorts as std::sort does where no two different values compare equal: the values are dealt into
// buckets between splitters taken from a sample, and the buckets sorted on the threads.
constexpr std::size_t SORT_PART = 16384;

template <class T, class Less = std::less<T>>
void parallel_sort(std::vector<T>& values, unsigned threads, Less less = Less()) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t n = values.size();
    const std::size_t cores = threads == 0 ? available_cores() : threads;
    const std::size_t buckets = std::min({4 * cores, n / SORT_PART, std::size_t(UINT16_MAX)});
    if (cores < 2 || buckets < 2) {
        std::sort(values.begin(), values.end(), less);
        return;
    }
    std::vector<T> splitters;
    for (std::size_t k = 0, samples = 16 * buckets; k < samples; k++) splitters.push_back(values[k * n / samples]);
    std::sort(splitters.begin(), splitters.end(), less);
    for (std::size_t b = 1; b < buckets; b++) splitters[b - 1] = splitters[16 * b];
    splitters.resize(buckets - 1);
    // Each value's bucket, counted per part of the input; then the parts deal their values out.
    const std::size_t parts = buckets;
    auto part_begin = [&](std::size_t part) { return n * part / parts; };
    std::vector<uint16_t> bucket_of(n);
    std::vector<std::size_t> counts(parts * buckets, 0);  // part-major
    parallel_for(parts, threads, [&](std::size_t part) {
        for (std::size_t i = part_begin(part); i < part_begin(part + 1); i++) {
            const auto b = std::size_t(std::upper_bound(splitters.begin(), splitters.end(), values[i], less) - splitters.begin());
            bucket_of[i] = uint16_t(b);
            counts[part * buckets + b]++;
        }
    });
    std::vector<std::size_t> bucket_starts(buckets + 1, 0);
    std::vector<std::size_t> offsets(parts * buckets);
    for (std::size_t b = 0, at = 0; b < buckets; b++) {
        bucket_starts[b] = at;
        for (std::size_t part = 0; part < parts; part++) {
            offsets[part * buckets + b] = at;
            at += counts[part * buckets + b];
        }
        bucket_starts[b + 1] = at;
    }
    const std::unique_ptr<T[]> dealt(new T[n]);
    parallel_for(parts, threads, [&](std::size_t part) {
        std::size_t* offset = offsets.data() + part * buckets;
        for (std::size_t i = part_begin(part); i < part_begin(part + 1); i++) dealt[offset[bucket_of[i]]++] = values[i];
    });
    parallel_for(buckets, threads, [&](std::size_t b) {
        std::sort(dealt.get() + bucket_starts[b], dealt.get() + bucket_starts[b + 1], less);
        std::copy(dealt.get() + bucket_starts[b], dealt.get() + bucket_starts[b + 1], values.begin() + std::ptrdiff_t(bucket_starts[b]));
    });
}

std::size_t edge_chunks(std::size_t count, unsigned& threads) {
    if (count < 4 * EDGE_CHUNK) threads = 1;
    return (count + EDGE_CHUNK - 1) / EDGE_CHUNK;
}

// A ring edge from a to b in the ring's order, and the edge after it in its ring.
// Held in 24 bytes: engine coordinates stay within 32 bits (ENGINE_LIMIT).
class DirectedEdge {
public:
    DirectedEdge(const Pixel& from, const Pixel& to, uint32_t edge_ring, uint32_t next_edge)
        : ring(edge_ring), next(next_edge), ax_(int32_t(from.x)), ay_(int32_t(from.y)), bx_(int32_t(to.x)), by_(int32_t(to.y)) {}
    Pixel a() const { return {ax_, ay_}; }
    Pixel b() const { return {bx_, by_}; }

    uint32_t ring = 0, next = 0;

private:
    int32_t ax_, ay_, bx_, by_;
};
static_assert(sizeof(DirectedEdge) == 24);

// Ties broken by a symbolic perturbation. Vertex k (the start of edge k) moves by eps_k * (1, tau), where
// tau and the eps are infinitesimals, tau >> eps_0 >> eps_1 >> ..., each beyond any power or product of
// the ones before it. A predicate is then a polynomial in them whose sign is that of its dominant term:
// every predicate is decided as for points in general position, all consistently, and wherever the
// unperturbed value is not zero it decides. Three vertices at one point stay collinear under it (sign 0);
// callers give up then.
namespace perturbed {

using Wide = boost::multiprecision::int256_t;

// tau, then up to six vertices by increasing index (decreasing eps).
constexpr std::size_t SLOTS = 7;

struct Term {
    std::array<uint8_t, SLOTS> power{};
    Wide value;
};
using Poly = std::vector<Term>;

void add_term(Poly& p, const Term& t) {
    if (t.value == 0) return;
    for (auto& existing : p)
        if (existing.power == t.power) {
            existing.value += t.value;
            return;
        }
    p.push_back(t);
}

Poly operator-(const Poly& p, const Poly& q) {
    Poly r = p;
    for (Term t : q) {
        t.value = -t.value;
        add_term(r, t);
    }
    return r;
}

Poly operator*(const Poly& p, const Poly& q) {
    Poly r;
    for (const auto& s : p)
        for (const auto& t : q) {
            Term product;
            for (std::size_t k = 0; k < SLOTS; k++) product.power[k] = uint8_t(s.power[k] + t.power[k]);
            product.value = s.value * t.value;
            add_term(r, product);
        }
    return r;
}

// Sign of the dominant term: the least power of the smallest infinitesimal that differs decides.
int sign(const Poly& p) {
    const Term* best = nullptr;
    for (const auto& t : p) {
        if (t.value == 0) continue;
        if (!best) {
            best = &t;
            continue;
        }
        for (std::size_t k = SLOTS; k-- > 0;)
            if (t.power[k] != best->power[k]) {
                if (t.power[k] < best->power[k]) best = &t;
                break;
            }
    }
    return !best ? 0 : (best->value > 0 ? 1 : -1);
}

// The perturbed coordinates of the vertices of one predicate.
class Vertices {
public:
    Vertices(const std::vector<DirectedEdge>& edges, std::initializer_list<uint32_t> ids) : edges_(edges) {
        for (const uint32_t id : ids)
            if (std::find(ids_.begin(), ids_.begin() + std::ptrdiff_t(count_), id) == ids_.begin() + std::ptrdiff_t(count_))
                ids_[count_++] = id;
        std::sort(ids_.begin(), ids_.begin() + std::ptrdiff_t(count_));
    }
    Poly x(uint32_t id) const { return coordinate(id, false); }
    Poly y(uint32_t id) const { return coordinate(id, true); }

private:
    Poly coordinate(uint32_t id, bool vertical) const {
        const Pixel& p = edges_[id].a();
        const std::size_t slot = 1 + std::size_t(std::find(ids_.begin(), ids_.begin() + std::ptrdiff_t(count_), id) - ids_.begin());
        Term base, shift;
        base.value = vertical ? p.y : p.x;
        shift.value = 1;
        shift.power[slot] = 1;
        if (vertical) shift.power[0] = 1;
        Poly r;
        add_term(r, base);
        add_term(r, shift);
        return r;
    }

    const std::vector<DirectedEdge>& edges_;
    std::array<uint32_t, SLOTS - 1> ids_{};
    std::size_t count_ = 0;
};

uint32_t end_of(const std::vector<DirectedEdge>& edges, uint32_t e) { return edges[e].next; }

// Orientation of vertices u, v, w (positive: counter-clockwise).
int orient(const std::vector<DirectedEdge>& edges, uint32_t u, uint32_t v, uint32_t w) {
    const int exact = sign128(::lumo::engine::orient(edges[u].a(), edges[v].a(), edges[w].a()));
    if (exact != 0) return exact;
    const Vertices p(edges, {u, v, w});
    return sign((p.x(v) - p.x(u)) * (p.y(w) - p.y(u)) - (p.y(v) - p.y(u)) * (p.x(w) - p.x(u)));
}

// Sign of the cross product of the directions of edges e and f.
int turn(const std::vector<DirectedEdge>& edges, uint32_t e, uint32_t f) {
    const DirectedEdge &E = edges[e], &F = edges[f];
    const int exact = sign128(Int128(E.b().x - E.a().x) * (F.b().y - F.a().y) - Int128(E.b().y - E.a().y) * (F.b().x - F.a().x));
    if (exact != 0) return exact;
    const uint32_t e1 = end_of(edges, e), f1 = end_of(edges, f);
    const Vertices p(edges, {e, e1, f, f1});
    return sign((p.x(e1) - p.x(e)) * (p.y(f1) - p.y(f)) - (p.y(e1) - p.y(e)) * (p.x(f1) - p.x(f)));
}

// Whether non-neighbouring edges e and f cross; 0 when undecided.
int crossing(const std::vector<DirectedEdge>& edges, uint32_t e, uint32_t f) {
    const uint32_t e1 = end_of(edges, e), f1 = end_of(edges, f);
    const int o1 = orient(edges, e, e1, f), o2 = orient(edges, e, e1, f1);
    const int o3 = orient(edges, f, f1, e), o4 = orient(edges, f, f1, e1);
    if (o1 == 0 || o2 == 0 || o3 == 0 || o4 == 0) return 0;
    return o1 != o2 && o3 != o4 ? 1 : -1;
}

// Sign of (where f crosses e) - (where g crosses e), along e.
int order_along(const std::vector<DirectedEdge>& edges, uint32_t e, uint32_t f, uint32_t g) {
    const uint32_t e1 = end_of(edges, e), f1 = end_of(edges, f), g1 = end_of(edges, g);
    const Vertices p(edges, {e, e1, f, f1, g, g1});
    const Poly rx = p.x(e1) - p.x(e), ry = p.y(e1) - p.y(e);
    auto fraction = [&](uint32_t h, uint32_t h1, Poly& num, Poly& den) {
        const Poly sx = p.x(h1) - p.x(h), sy = p.y(h1) - p.y(h);
        den = rx * sy - ry * sx;
        num = (p.x(h) - p.x(e)) * sy - (p.y(h) - p.y(e)) * sx;
    };
    Poly nf, df, ng, dg;
    fraction(f, f1, nf, df);
    fraction(g, g1, ng, dg);
    return sign(nf * dg - ng * df) * sign(df) * sign(dg);
}

// Where collinear edges e and f, crossing under the perturbation, cross once it vanishes: the vertex
// with the largest perturbation moves its edge most, so the crossing goes to that edge's other end.
Pixel collinear_crossing(const std::vector<DirectedEdge>& edges, uint32_t e, uint32_t f) {
    const uint32_t e1 = end_of(edges, e), f1 = end_of(edges, f);
    const uint32_t least = std::min({e, e1, f, f1});
    if (least == e) return edges[e].b();
    if (least == e1) return edges[e].a();
    if (least == f) return edges[f].b();
    return edges[f].a();
}

// Whether vertex u lies below vertex w (never level for two vertices).
bool below(const std::vector<DirectedEdge>& edges, uint32_t u, uint32_t w) {
    const Coordinate yu = edges[u].a().y, yw = edges[w].a().y;
    return yu < yw || (yu == yw && u > w);
}

}  // namespace perturbed

// One ring's edges [first, end), its weight (+1 for an outer ring turning counter-clockwise, as the
// engine counts its inside) and its operand, with its box.
struct RingSide {
    uint32_t first = 0, end = 0;
    int weight = 1;
    int operand = 0;
    Pixel low{0, 0}, high{0, 0};
};

// The pairs of edges that cross at one point inside both (`count` of them; the pairs themselves only
// when `kept`). `touching` tells whether any two edges meet otherwise (a vertex on another edge,
// overlapping edges, a vertex visited twice), apart from neighbours in a ring meeting at their shared
// vertex only; `undecided` when the symbolic perturbation left such a meeting undecided.
struct Crossings {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    std::size_t count = 0;
    bool kept = true;
    bool touching = false;
    bool undecided = false;
};

bool neighbours_meeting_at_vertex(const std::vector<DirectedEdge>& edges, uint32_t i, uint32_t j, bool collinear) {
    const DirectedEdge* first = &edges[i];
    const DirectedEdge* second = &edges[j];
    if (!(first->next == j && first->b() == second->a())) {
        std::swap(first, second);
        if (!(first->next == i && first->b() == second->a())) return false;
    }
    if (!collinear) return true;
    // Collinear neighbours overlap when the ring turns back at the shared vertex.
    const Pixel& v = first->b();
    return Int128(first->a().x - v.x) * (second->b().x - v.x) + Int128(first->a().y - v.y) * (second->b().y - v.y) < 0;
}

// How two edges whose boxes meet relate.
enum class Meeting : uint8_t {
    apart,
    crossing,           // at one point inside both
    touching_crossing,  // meeting otherwise, crossing under the perturbation
    touching_apart,     // meeting otherwise, apart under the perturbation
    neighbours,         // ring neighbours at their shared vertex (apart under the perturbation)
    undecided,
};

// Edges i and j, each given by its ends with the lesser first.
Meeting meet(const std::vector<DirectedEdge>& edges, uint32_t i, uint32_t j, const Pixel& a, const Pixel& b,
             const Pixel& c, const Pixel& d) {
    const int o1 = sign128(orient(a, b, c)), o2 = sign128(orient(a, b, d));
    if (o1 != 0 && o1 == o2) return Meeting::apart;
    const int o3 = sign128(orient(c, d, a)), o4 = sign128(orient(c, d, b));
    if (o3 != 0 && o3 == o4) return Meeting::apart;
    if (o1 != 0 && o2 != 0 && o3 != 0 && o4 != 0) return Meeting::crossing;
    // They meet without crossing (boxes overlap, so collinear ones overlap or touch).
    const bool shared_vertex = neighbours_meeting_at_vertex(edges, i, j, o1 == 0 && o2 == 0);
    if (edges[i].next == j || edges[j].next == i) return shared_vertex ? Meeting::neighbours : Meeting::touching_apart;
    const int perturbed_crossing = perturbed::crossing(edges, i, j);
    if (perturbed_crossing == 0) return Meeting::undecided;
    return perturbed_crossing > 0 ? Meeting::touching_crossing : Meeting::touching_apart;
}

// The edges cut into horizontal strips a few edge heights tall, each listing the edges that reach into
// it in the order of their left ends, so that an edge meets only the edges near it in both directions:
// the work follows the edges and their neighbours, not the edges times the width of the set. A pair is
// met in the strip that holds the higher of the two lower ends.
struct EdgeStrips {
    const std::vector<DirectedEdge>& edges;  // outlives the strips
    Coordinate bottom = 0;
    double height = 1;
    std::size_t strips = 1;
    std::vector<std::size_t> strip_starts;
    std::vector<uint32_t> members;
    std::vector<Coordinate> member_x;
    std::vector<Coordinate> widest;  // the widest x extent of a member of each strip

    EdgeStrips(const std::vector<DirectedEdge>& ring_edges, unsigned threads) : edges(ring_edges) {
        const std::size_t n = edges.size();
        bottom = std::numeric_limits<Coordinate>::max();
        Coordinate top = std::numeric_limits<Coordinate>::min();
        double heights = 0;
        for (std::size_t i = 0; i < n; i++) {
            bottom = std::min(bottom, low(i));
            top = std::max(top, high(i));
            heights += double(high(i) - low(i));
        }
        // At most MAX_STRIPS strips; few edges keep one strip.
        constexpr double MAX_STRIPS = 4096;
        const double span = double(top) - double(bottom) + 1;
        height = span;
        if (n >= 4 * EDGE_CHUNK) height = std::max({4.0 * heights / double(n) + 1.0, span / MAX_STRIPS, 1.0});
        strips = std::size_t(std::min(MAX_STRIPS, std::floor((span - 1) / height) + 1));
        strip_starts.assign(strips + 1, 0);
        for (std::size_t i = 0; i < n; i++)
            for (std::size_t t = strip_of(low(i)), last = strip_of(high(i)); t <= last; t++) strip_starts[t + 1]++;
        for (std::size_t t = 0; t < strips; t++) strip_starts[t + 1] += strip_starts[t];
        // Each strip's members by the x of their lesser end, then by index: the x in the high half of a
        // key, the index in the low. Gathered in the order of the edges, sorted strip by strip.
        std::vector<uint64_t> keys(strip_starts.back());
        widest.assign(strips, 0);
        std::vector<std::size_t> fill(strip_starts.begin(), strip_starts.end() - 1);
        for (std::size_t i = 0; i < n; i++) {
            const uint64_t key = (uint64_t(int64_t(start(i).x) - INT32_MIN) << 32) | i;
            const Coordinate width = end(i).x - start(i).x;
            for (std::size_t t = strip_of(low(i)), last = strip_of(high(i)); t <= last; t++) {
                keys[fill[t]++] = key;
                widest[t] = std::max(widest[t], width);
            }
        }
        members.resize(keys.size());
        member_x.resize(keys.size());
        parallel_for(strips, n < 4 * EDGE_CHUNK ? 1 : threads, [&](std::size_t t) {
            std::sort(keys.begin() + std::ptrdiff_t(strip_starts[t]), keys.begin() + std::ptrdiff_t(strip_starts[t + 1]));
            for (std::size_t k = strip_starts[t]; k < strip_starts[t + 1]; k++) {
                members[k] = uint32_t(keys[k]);
                member_x[k] = Coordinate(int64_t(keys[k] >> 32) + INT32_MIN);
            }
        });
    }

    // The ends of edge i, the lesser first.
    Pixel start(std::size_t i) const { return edges[i].b() < edges[i].a() ? edges[i].b() : edges[i].a(); }
    Pixel end(std::size_t i) const { return edges[i].b() < edges[i].a() ? edges[i].a() : edges[i].b(); }
    Coordinate low(std::size_t i) const { return std::min(edges[i].a().y, edges[i].b().y); }
    Coordinate high(std::size_t i) const { return std::max(edges[i].a().y, edges[i].b().y); }
    std::size_t strip_of(Coordinate y) const {
        return std::min(strips - 1, std::size_t(std::floor(double(y - bottom) / height)));
    }

    // Every other edge whose box meets that of edge i, once each.
    template <class Visit>
    void near(uint32_t i, Visit&& visit) const {
        const Coordinate x0 = start(i).x, x1 = end(i).x, y0 = low(i), y1 = high(i);
        for (std::size_t t = strip_of(y0), last = strip_of(y1); t <= last; t++) {
            const auto first = member_x.begin() + std::ptrdiff_t(strip_starts[t]);
            const auto stop = member_x.begin() + std::ptrdiff_t(strip_starts[t + 1]);
            const auto from = std::lower_bound(first, stop, x0 - widest[t]);
            const auto to = std::upper_bound(from, stop, x1);
            for (auto it = from; it != to; ++it) {
                const uint32_t j = members[std::size_t(it - member_x.begin())];
                if (j == i || end(j).x < x0) continue;
                const Coordinate other_low = low(j);
                if (high(j) < y0 || other_low > y1) continue;
                if (strip_of(std::max(y0, other_low)) != t) continue;
                visit(j);
            }
        }
    }
};

// Each edge is tested against the later ones of its strips that start before it ends. At most `keep`
// pairs are kept (none when more are found). With `turns`, each edge's turns[2 e + operand] gather how
// the windings of the two operands change along the whole edge (each crossing edge passed from its right
// to its left adds the weight of its ring, under the perturbation where edges touch).
Crossings find_crossings(const std::vector<DirectedEdge>& edges, const EdgeStrips& strips,
                         const std::vector<RingSide>& sides, unsigned threads, std::size_t keep,
                         std::vector<std::atomic<int>>* turns) {
    const std::size_t n = edges.size();
    // Tasks of up to EDGE_CHUNK edges within one strip.
    std::vector<std::pair<std::size_t, std::size_t>> tasks;  // strip, first member
    for (std::size_t t = 0; t < strips.strips; t++)
        for (std::size_t k = strips.strip_starts[t]; k < strips.strip_starts[t + 1]; k += EDGE_CHUNK) tasks.emplace_back(t, k);
    // Few edges stay on one thread unless they are long enough to meet many others (a ring winding
    // over itself): the pairs to test are counted first.
    if (n < 4 * EDGE_CHUNK) {
        std::size_t candidates = 0;
        for (std::size_t t = 0; t < strips.strips; t++) {
            const auto first = strips.member_x.begin() + std::ptrdiff_t(strips.strip_starts[t]);
            const auto stop = strips.member_x.begin() + std::ptrdiff_t(strips.strip_starts[t + 1]);
            for (auto it = first; it != stop; ++it)
                candidates += std::size_t(std::upper_bound(it, stop, strips.end(strips.members[std::size_t(it - strips.member_x.begin())]).x) - it);
        }
        if (candidates < SMALL_WORK) threads = 1;
    }
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(tasks.size());
    std::vector<std::size_t> counts(tasks.size(), 0);
    std::vector<uint8_t> touching(tasks.size(), 0), undecided(tasks.size(), 0);
    std::atomic<std::size_t> stored{0};
    std::atomic<bool> dropped{keep == 0};
    parallel_for(tasks.size(), threads, [&](std::size_t task) {
        const auto [t, first] = tasks[task];
        const std::size_t strip_end = strips.strip_starts[t + 1];
        auto& pairs = found[task];
        auto add_turn = [&](uint32_t i, uint32_t j, int side) {
            // Along i, edge j passed from its right to its left when its direction turns right of i's.
            const RingSide &ring_i = sides[edges[i].ring], &ring_j = sides[edges[j].ring];
            (*turns)[2 * i + std::size_t(ring_j.operand)].fetch_add(side > 0 ? ring_j.weight : -ring_j.weight, std::memory_order_relaxed);
            (*turns)[2 * j + std::size_t(ring_i.operand)].fetch_add(side > 0 ? -ring_i.weight : ring_i.weight, std::memory_order_relaxed);
        };
        for (std::size_t k = first; k < std::min(strip_end, first + EDGE_CHUNK); k++) {
            const uint32_t i = strips.members[k];
            const Pixel a = strips.start(i), b = strips.end(i);
            const Coordinate low = std::min(a.y, b.y), high = std::max(a.y, b.y);
            const std::size_t last = std::size_t(
                std::upper_bound(strips.member_x.begin() + std::ptrdiff_t(k), strips.member_x.begin() + std::ptrdiff_t(strip_end), b.x) -
                strips.member_x.begin());
            for (std::size_t l = k + 1; l < last; l++) {
                const uint32_t j = strips.members[l];
                const Pixel c = strips.start(j), d = strips.end(j);
                const Coordinate other_low = std::min(c.y, d.y);
                if (std::max(c.y, d.y) < low || other_low > high) continue;
                if (strips.strip_of(std::max(low, other_low)) != t) continue;
                const Meeting meeting = meet(edges, i, j, a, b, c, d);
                switch (meeting) {
                    case Meeting::apart: continue;
                    case Meeting::crossing:
                        counts[task]++;
                        if (!dropped.load(std::memory_order_relaxed)) {
                            pairs.emplace_back(i, j);
                            if (pairs.size() % 4096 == 0 && stored.fetch_add(4096) + 4096 > keep) dropped = true;
                        }
                        if (turns) {
                            const DirectedEdge &e = edges[i], &f = edges[j];
                            add_turn(i, j, sign128(Int128(f.b().x - f.a().x) * (e.b().y - e.a().y) - Int128(f.b().y - f.a().y) * (e.b().x - e.a().x)));
                        }
                        continue;
                    case Meeting::neighbours: continue;
                    case Meeting::undecided: undecided[task] = 1; break;
                    case Meeting::touching_crossing:
                        if (turns) {
                            const int side = perturbed::turn(edges, j, i);
                            if (side == 0) undecided[task] = 1;
                            else add_turn(i, j, side);
                        }
                        break;
                    case Meeting::touching_apart: break;
                }
                touching[task] = 1;
            }
        }
        if (dropped) std::vector<std::pair<uint32_t, uint32_t>>().swap(pairs);
    });
    Crossings result;
    for (const std::size_t count : counts) result.count += count;
    result.kept = !dropped || result.count == 0;
    if (result.kept) {
        result.pairs.reserve(result.count);
        for (auto& pairs : found) {
            result.pairs.insert(result.pairs.end(), pairs.begin(), pairs.end());
            std::vector<std::pair<uint32_t, uint32_t>>().swap(pairs);
        }
    }
    result.touching = std::find(touching.begin(), touching.end(), 1) != touching.end();
    result.undecided = std::find(undecided.begin(), undecided.end(), 1) != undecided.end();
    return result;
}

// A bucket grid over hot pixels, giving the ones a segment passes in order along it.
class HotPixels {
public:
    // The hot pixels as pixel_key gives them (engine coordinates are within 32 bits), which are spent.
    HotPixels(std::vector<uint64_t>&& keys, unsigned threads) {
        std::vector<uint64_t> hot(std::move(keys));
        parallel_sort(hot, threads);
        hot.erase(std::unique(hot.begin(), hot.end()), hot.end());
        const auto pixel = [&](std::size_t h) { return key_pixel(hot[h]); };
        min_x_ = pixel(0).x;
        min_y_ = pixel(0).y;
        Coordinate max_x = pixel(hot.size() - 1).x, max_y = min_y_;
        for (const uint64_t key : hot) {
            const Coordinate y = key_pixel(key).y;
            min_y_ = std::min(min_y_, y);
            max_y = std::max(max_y, y);
        }
        const double width = double(max_x - min_x_) + 1, height = double(max_y - min_y_) + 1;
        // About one pixel per cell; a long thin spread gets wider cells so that cells stay as few as pixels.
        cell_ = std::max(1.0, std::ceil(std::sqrt(width * height / double(hot.size()))));
        while ((std::floor(width / cell_) + 1) * (std::floor(height / cell_) + 1) > 4.0 * double(hot.size()) + 16)
            cell_ *= 2;
        columns_ = std::size_t(width / cell_) + 1;
        rows_ = std::size_t(height / cell_) + 1;
        // Buckets column by column; the pixels, sorted by x, come column by column too, so each column
        // fills its own stretch of the lists. A bucket holds its pixels themselves, in sorted order.
        const uint32_t count = uint32_t(hot.size());
        starts_.resize(columns_ * rows_ + 1);
        starts_.back() = count;
        cells_.resize(count);
        std::vector<uint32_t> column_starts(columns_ + 1);
        std::size_t next = 0;
        for (uint32_t h = 0; h < count; h++)
            for (const std::size_t column = column_of(double(pixel(h).x)); next <= column;) column_starts[next++] = h;
        while (next <= columns_) column_starts[next++] = count;
        const std::size_t column_chunk = std::max<std::size_t>(1, columns_ / 64);
        parallel_for((columns_ + column_chunk - 1) / column_chunk, count < SORT_PART ? 1 : threads, [&](std::size_t chunk) {
            std::vector<uint32_t> fill(rows_);
            for (std::size_t c = chunk * column_chunk; c < std::min(columns_, (chunk + 1) * column_chunk); c++) {
                std::fill(fill.begin(), fill.end(), 0);
                for (uint32_t h = column_starts[c]; h < column_starts[c + 1]; h++) fill[row_of(double(pixel(h).y))]++;
                uint32_t* column = starts_.data() + c * rows_;
                uint32_t start = column_starts[c];
                for (std::size_t r = 0; r < rows_; r++) {
                    column[r] = start;
                    start += fill[r];
                    fill[r] = column[r];
                }
                for (uint32_t h = column_starts[c]; h < column_starts[c + 1]; h++) {
                    const Pixel p = pixel(h);
                    cells_[fill[row_of(double(p.y))]++] = {int32_t(p.x), int32_t(p.y), h};
                }
            }
        });
    }

    // The hot pixels segment ab passes, other than those at a and b, in order from a to b.
    void passed(const Pixel& a, const Pixel& b, std::vector<std::pair<uint32_t, Pixel>>& found,
                std::vector<std::pair<Int128, Pixel>>& along) const {
        found.clear();
        const Pixel low = b < a ? b : a, high = b < a ? a : b;
        // Pixels are anchored at their lower left corner: look one unit left of and below the edge.
        const double ax = double(low.x), ay = double(low.y), bx = double(high.x), by = double(high.y);
        const std::size_t first_column = column_of(ax - 1), last_column = column_of(bx);
        for (std::size_t c = first_column; c <= last_column; c++) {
            double x0 = double(min_x_) + double(c) * cell_ - 1, x1 = x0 + cell_ + 1;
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
                const std::size_t bucket = c * rows_ + r;
                for (uint32_t k = starts_[bucket]; k < starts_[bucket + 1]; k++) {
                    const Pixel p{cells_[k].x, cells_[k].y};
                    if (!(p == a) && !(p == b) && passes_pixel(low, high, p)) found.emplace_back(cells_[k].index, p);
                }
            }
        }
        // Each pixel lies in one bucket; in the order they were sorted in, then along the edge by the
        // projection of each pixel's centre.
        std::sort(found.begin(), found.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
        along.clear();
        const Int128 rx = b.x - a.x, ry = b.y - a.y;
        for (const auto& [h, p] : found)
            along.emplace_back((Int128(2 * (p.x - a.x) + 1) * rx + Int128(2 * (p.y - a.y) + 1) * ry), p);
        std::sort(along.begin(), along.end(),
                  [](const auto& p, const auto& q) { return p.first < q.first; });
    }

private:
    std::size_t column_of(double x) const {
        return std::size_t(std::clamp(std::floor((x - double(min_x_)) / cell_), 0.0, double(columns_ - 1)));
    }
    std::size_t row_of(double y) const {
        return std::size_t(std::clamp(std::floor((y - double(min_y_)) / cell_), 0.0, double(rows_ - 1)));
    }

    // A hot pixel (within the engine's 32 bits) and its place among them all, sorted.
    struct Cell {
        int32_t x, y;
        uint32_t index;
    };

    Coordinate min_x_ = 0, min_y_ = 0;
    double cell_ = 1;
    std::size_t columns_ = 1, rows_ = 1;
    std::vector<uint32_t> starts_;
    std::vector<Cell> cells_;
};

// A piece from u to v with the region on its left, in the engine's edge form (operand 0).
void push_piece(const Pixel& u, const Pixel& v, std::vector<Piece>& pieces) {
    if (u == v) return;
    Pixel s = u, e = v;
    int count = u.x == v.x ? -1 : 1;
    if (e < s) {
        std::swap(s, e);
        count = -count;
    }
    pieces.emplace_back(s, e, 0, count);
}

// Every edge rerouted through the hot pixels of the end points and crossings, in the engine's form:
// from its lesser end, counted +1 where it bounds its operand's inside from below (or, upright, from
// the right). `edge_ends[i]` is one past the last piece of edge i; the pieces of a ring form a closed
// chain. The crossing pairs and the edges are spent on the way.
void split_edges(std::vector<DirectedEdge>& edges, const std::vector<RingSide>& sides, Crossings& crossings,
                 std::vector<Piece>& output, std::vector<std::size_t>& edge_ends, unsigned threads) {
    const std::size_t n = edges.size();
    const std::size_t chunks = edge_chunks(std::max(n, crossings.pairs.size()), threads);
    // Every end of an edge starts the next edge of its ring.
    std::vector<uint64_t> hot;
    hot.reserve(n + crossings.pairs.size());
    for (const auto& edge : edges) hot.push_back(pixel_key(edge.a()));
    hot.resize(n + crossings.pairs.size());
    parallel_for(chunks, threads, [&](std::size_t c) {
        const std::size_t size = crossings.pairs.size(), step = (size + chunks - 1) / chunks;
        for (std::size_t k = c * step; k < std::min(size, (c + 1) * step); k++) {
            const auto [i, j] = crossings.pairs[k];
            hot[n + k] = pixel_key(crossing_floor(edges[i].a(), edges[i].b(), edges[j].a(), edges[j].b()));
        }
    });
    std::vector<std::pair<uint32_t, uint32_t>>().swap(crossings.pairs);
    const std::size_t edge_chunk_count = (n + EDGE_CHUNK - 1) / EDGE_CHUNK;
    std::vector<std::vector<Piece>> chunk_pieces(edge_chunk_count);
    edge_ends.assign(n, 0);
    // The grid is freed before the pieces are gathered into one list.
    std::optional<HotPixels> hot_pixels(std::in_place, std::move(hot), threads);
    const HotPixels& grid = *hot_pixels;
    parallel_for(edge_chunk_count, threads, [&](std::size_t chunk) {
        std::vector<Piece>& pieces = chunk_pieces[chunk];
        std::vector<std::pair<uint32_t, Pixel>> found;
        std::vector<std::pair<Int128, Pixel>> along;
        for (std::size_t i = chunk * EDGE_CHUNK; i < std::min(n, (chunk + 1) * EDGE_CHUNK); i++) {
            const RingSide& side = sides[edges[i].ring];
            Pixel a = edges[i].a(), b = edges[i].b();
            int edge_count = side.weight * (a.x == b.x ? -1 : 1);
            if (b < a) {
                std::swap(a, b);
                edge_count = -edge_count;
            }
            grid.passed(a, b, found, along);
            // The pieces, counted as the engine counts an edge split at its crossings.
            const bool original_vertical = a.x == b.x;
            auto emit_piece = [&](const Pixel& u, const Pixel& v) {
                if (u == v) return;
                int count = edge_count;
                if (!original_vertical && u.x == v.x) count = -count;
                Pixel s = u, e = v;
                if (e < s) {
                    std::swap(s, e);
                    count = -count;
                }
                pieces.emplace_back(s, e, side.operand, count);
            };
            Pixel previous = a;
            for (const auto& [key, p] : along) {
                emit_piece(previous, p);
                previous = p;
            }
            emit_piece(previous, b);
            edge_ends[i] = pieces.size();
        }
        // All chunks are held at once: without the room left by growth.
        pieces.shrink_to_fit();
    });
    hot_pixels.reset();
    std::vector<DirectedEdge>().swap(edges);
    std::size_t total = 0;
    for (std::size_t chunk = 0; chunk < edge_chunk_count; chunk++) {
        for (std::size_t i = chunk * EDGE_CHUNK; i < std::min(n, (chunk + 1) * EDGE_CHUNK); i++) edge_ends[i] += total;
        total += chunk_pieces[chunk].size();
    }
    output.reserve(total);
    for (auto& list : chunk_pieces) {
        output.insert(output.end(), list.begin(), list.end());
        std::vector<Piece>().swap(list);
    }
}

// Winding number of a ring about a point on none of its edges.
int winding_about(const std::vector<DirectedEdge>& edges, const RingSide& ring, const Pixel& p) {
    int winding = 0;
    for (uint32_t e = ring.first; e < ring.end; e++) {
        const Pixel& a = edges[e].a();
        const Pixel& b = edges[e].b();
        if (a.y <= p.y) {
            if (b.y > p.y && orient(a, b, p) > 0) winding++;
        } else if (b.y <= p.y && orient(a, b, p) < 0) {
            winding--;
        }
    }
    return winding;
}

bool covered(BooleanOperation operation, const std::array<int, 2>& winding) {
    const bool a = winding[0] > 0, b = winding[1] > 0;
    switch (operation) {
        case BooleanOperation::Union: return a;
        case BooleanOperation::Intersection: return a && b;
        case BooleanOperation::Difference: return a && !b;
        case BooleanOperation::SymmetricDifference: return a != b;
    }
    return false;
}

// Where edge f crosses edge e, as the fraction num / den (den > 0) of the way along e.
void crossing_fraction(const DirectedEdge& e, const DirectedEdge& f, Int128& num, Int128& den) {
    const Int128 rx = e.b().x - e.a().x, ry = e.b().y - e.a().y, sx = f.b().x - f.a().x, sy = f.b().y - f.a().y;
    den = rx * sy - ry * sx;
    num = Int128(f.a().x - e.a().x) * sy - Int128(f.a().y - e.a().y) * sx;
    if (den < 0) {
        den = -den;
        num = -num;
    }
}


// Where edges e and f cross as the fraction num / den (den > 0) of the way along e. Collinear edges
// (crossing only under the perturbation) give where their crossing goes once it vanishes.
void limit_fraction(const std::vector<DirectedEdge>& edges, uint32_t e, uint32_t f, Int128& num, Int128& den) {
    crossing_fraction(edges[e], edges[f], num, den);
    if (den != 0) return;
    const Pixel p = perturbed::collinear_crossing(edges, e, f);
    const DirectedEdge& E = edges[e];
    const Int128 rx = E.b().x - E.a().x, ry = E.b().y - E.a().y;
    num = Int128(p.x - E.a().x) * rx + Int128(p.y - E.a().y) * ry;
    den = rx * rx + ry * ry;
}

// The crossing point of edges e and f, rounded down.
Pixel crossing_point(const std::vector<DirectedEdge>& edges, uint32_t e, uint32_t f) {
    const DirectedEdge &E = edges[e], &F = edges[f];
    if (Int128(E.b().x - E.a().x) * (F.b().y - F.a().y) == Int128(E.b().y - E.a().y) * (F.b().x - F.a().x))
        return perturbed::collinear_crossing(edges, e, f);
    return crossing_floor(E.a(), E.b(), F.a(), F.b());
}

// Winding number of a ring about one of the vertices of another, under the perturbation: the vertex is
// on none of its edges then. False when undecided.
bool perturbed_winding_about(const std::vector<DirectedEdge>& edges, const RingSide& ring, uint32_t vertex, int& winding) {
    winding = 0;
    for (uint32_t e = ring.first; e < ring.end; e++) {
        const uint32_t e1 = edges[e].next;
        const bool low_start = perturbed::below(edges, e, vertex), low_end = perturbed::below(edges, e1, vertex);
        if (low_start == low_end) continue;
        const int side = perturbed::orient(edges, e, e1, vertex);
        if (side == 0) return false;
        if (low_start && side > 0) winding++;
        else if (!low_start && side < 0) winding--;
    }
    return true;
}

// Ends of a run that are an edge's own ends rather than a crossing.
constexpr uint32_t EDGE_START = UINT32_MAX - 1, EDGE_END = UINT32_MAX;

// A run of the parts of an edge on the result's boundary, from one crossing (the other edge, or
// EDGE_START) to another (or EDGE_END), with the result on its left when `forward`.
struct Interval {
    uint32_t edge, from, to;
    bool forward;
};

// Where boundary_pieces walks each ring from, its lowest vertex, where the winding beside it is known
// (`firsts`, per ring), and the winding on the left at the start of every edge (`at_start`), from the
// changes along the edges before it. False when they do not close around a ring or a turn is undecided.
bool ring_start_windings(const std::vector<DirectedEdge>& edges, const std::vector<std::atomic<int>>& turns,
                         bool touching, const std::vector<RingSide>& rings, unsigned threads,
                         std::vector<uint32_t>& firsts, std::vector<std::array<int, 2>>& at_start) {
    firsts.assign(rings.size(), 0);
    at_start.assign(edges.size(), {});
    std::vector<uint8_t> failed(rings.size(), 0);
    parallel_for(rings.size(), rings.size() < 64 ? 1 : threads, [&](std::size_t r) {
        const RingSide& ring = rings[r];
        uint32_t first = ring.first;
        for (uint32_t e = ring.first + 1; e < ring.end; e++) {
            const Pixel& p = edges[e].a();
            const Pixel& q = edges[first].a();
            if (touching ? perturbed::below(edges, e, first) : p.y < q.y || (p.y == q.y && p.x < q.x)) first = e;
        }
        firsts[r] = first;
        const uint32_t previous = first == ring.first ? ring.end - 1 : first - 1;
        const Pixel v = edges[first].a();
        std::array<int, 2> winding{0, 0};
        // Below v the ring winds nowhere; that side is on the left of the leaving edge unless the ring
        // turns left at v, where the left side is inside it once.
        const Int128 turn = touching ? perturbed::orient(edges, first, edges[first].next, previous)
                                     : Int128(edges[first].b().x - v.x) * (edges[previous].a().y - v.y) -
                                           Int128(edges[first].b().y - v.y) * (edges[previous].a().x - v.x);
        if (touching && turn == 0) failed[r] = 1;
        if (turn > 0) winding[std::size_t(ring.operand)] += ring.weight;
        for (std::size_t o = 0; o < rings.size(); o++) {
            const RingSide& other = rings[o];
            if (o == r || v.x < other.low.x || v.x > other.high.x || v.y < other.low.y || v.y > other.high.y) continue;
            int around = 0;
            if (!touching) around = winding_about(edges, other, v);
            else if (!perturbed_winding_about(edges, other, first, around)) failed[r] = 1;
            winding[std::size_t(other.operand)] += other.weight * around;
        }
        // The winding at the start of each edge, from the changes along the ones before it.
        const std::array<int, 2> initial = winding;
        uint32_t e = first;
        for (uint32_t step = ring.first; step < ring.end; step++, e = edges[e].next) {
            at_start[e] = winding;
            winding[0] += turns[2 * e].load(std::memory_order_relaxed);
            winding[1] += turns[2 * e + 1].load(std::memory_order_relaxed);
        }
        if (winding != initial) failed[r] = 1;
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
    return true;
}

// The runs of the edges on the result's boundary, each edge's crossings found and ordered along it and
// the winding carried across them from `at_start`. False when an order or a side cannot be decided or
// the crossings found are not those the search counted.
bool boundary_intervals(const std::vector<DirectedEdge>& edges, const EdgeStrips& strips, bool touching,
                        std::size_t crossing_count, const std::vector<RingSide>& rings, BooleanOperation operation,
                        unsigned threads, const std::vector<uint32_t>& firsts,
                        const std::vector<std::array<int, 2>>& at_start, std::vector<Interval>& boundary) {
    const std::size_t n = edges.size();
    // The edges in the order of the walk, in chunks of about the same number of candidate crossings.
    std::vector<uint32_t> sequence;
    sequence.reserve(n);
    for (std::size_t r = 0; r < rings.size(); r++) {
        uint32_t e = firsts[r];
        for (uint32_t step = rings[r].first; step < rings[r].end; step++, e = edges[e].next) sequence.push_back(e);
    }
    std::vector<std::size_t> chunk_starts{0};
    {
        const std::size_t target = std::max<std::size_t>(1, n / (32 * std::max<std::size_t>(1, threads == 0 ? available_cores() : threads)));
        for (std::size_t k = target; k < n; k += target) chunk_starts.push_back(k);
        chunk_starts.push_back(n);
    }
    const std::size_t chunk_count = chunk_starts.size() - 1;
    std::vector<std::vector<Interval>> chunk_intervals(chunk_count);
    std::vector<uint8_t> broken(chunk_count, 0);
    parallel_for(chunk_count, n + crossing_count < SMALL_WORK ? 1 : threads, [&](std::size_t chunk) {
        std::vector<std::pair<double, uint32_t>> order;
        auto& intervals = chunk_intervals[chunk];
        for (std::size_t s = chunk_starts[chunk]; s < chunk_starts[chunk + 1] && !broken[chunk]; s++) {
            const uint32_t e = sequence[s];
            const DirectedEdge& edge = edges[e];
            const RingSide& ring = rings[edge.ring];
            // This edge's crossings in order along it; fractions closer than their rounding compared
            // exactly, equal ones under the perturbation (or, without it, by the other edge).
            order.clear();
            strips.near(e, [&](uint32_t j) {
                const Meeting meeting = meet(edges, e, j, strips.start(e), strips.end(e), strips.start(j), strips.end(j));
                if (meeting == Meeting::undecided) broken[chunk] = 1;
                if (meeting != Meeting::crossing && meeting != Meeting::touching_crossing) return;
                Int128 num, den;
                limit_fraction(edges, e, j, num, den);
                order.emplace_back(double(num) / double(den), j);
            });
            std::sort(order.begin(), order.end(), [&](const auto& p, const auto& q) {
                if (p.first < q.first - 1e-12) return true;
                if (p.first > q.first + 1e-12) return false;
                Int128 n1, d1, n2, d2;
                limit_fraction(edges, e, p.second, n1, d1);
                limit_fraction(edges, e, q.second, n2, d2);
                using Wide = boost::multiprecision::int256_t;
                const Wide left = Wide(n1) * Wide(d2), right = Wide(n2) * Wide(d1);
                if (left != right || p.second == q.second) return left < right;
                if (touching) {
                    const int along = perturbed::order_along(edges, e, p.second, q.second);
                    if (along != 0) return along < 0;
                    broken[chunk] = 1;
                }
                return p.second < q.second;
            });
            std::array<int, 2> winding = at_start[e];
            const uint32_t count = uint32_t(order.size());
            uint32_t open = UINT32_MAX;  // where the last run of this edge ends
            for (uint32_t k = 0; k <= count; k++) {
                std::array<int, 2> right = winding;
                right[std::size_t(ring.operand)] -= ring.weight;
                const bool left_covered = covered(operation, winding);
                if (left_covered != covered(operation, right)) {
                    const uint32_t to = k == count ? EDGE_END : order[k].second;
                    if (open == k && intervals.back().forward == left_covered) intervals.back().to = to;
                    else intervals.push_back({e, k == 0 ? EDGE_START : order[k - 1].second, to, left_covered});
                    open = k + 1;
                }
                if (k == count) break;
                // Across the crossing edge from its right to its left: that ring winds once more.
                const uint32_t other = order[k].second;
                const DirectedEdge& f = edges[other];
                int side = sign128(Int128(f.b().x - f.a().x) * (edge.b().y - edge.a().y) - Int128(f.b().y - f.a().y) * (edge.b().x - edge.a().x));
                if (side == 0 && touching) side = perturbed::turn(edges, other, e);
                if (side == 0) broken[chunk] = 1;
                const RingSide& crossed = rings[f.ring];
                winding[std::size_t(crossed.operand)] += side > 0 ? crossed.weight : -crossed.weight;
            }
            // The crossings found here are those the search counted.
            if (winding != at_start[edge.next]) broken[chunk] = 1;
        }
    });
    if (std::find(broken.begin(), broken.end(), 1) != broken.end()) return false;

    {
        std::size_t total = 0;
        for (const auto& list : chunk_intervals) total += list.size();
        boundary.reserve(total);
        for (auto& list : chunk_intervals) {
            boundary.insert(boundary.end(), list.begin(), list.end());
            std::vector<Interval>().swap(list);
        }
    }
    return true;
}

// The runs snap rounded: the rounded end points of the runs are the hot pixels, and each run becomes the
// pieces between the hot pixels its edge passes. False when a run's end is not among them.
bool snapped_pieces(const std::vector<DirectedEdge>& edges, const std::vector<Interval>& intervals, unsigned threads,
                    std::vector<Piece>& pieces) {
    auto position = [&](uint32_t e, uint32_t other) -> Pixel {
        if (other == EDGE_START) return edges[e].a();
        if (other == EDGE_END) return edges[e].b();
        return crossing_point(edges, e, other);
    };
    std::vector<uint64_t> hot;
    hot.reserve(2 * intervals.size());
    for (const auto& interval : intervals) {
        hot.push_back(pixel_key(position(interval.edge, interval.from)));
        hot.push_back(pixel_key(position(interval.edge, interval.to)));
    }
    const HotPixels grid(std::move(hot), intervals.size() < 4 * EDGE_CHUNK ? 1 : threads);

    // Each edge's runs through the hot pixels it passes.
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < intervals.size(); i++)
        if (i == 0 || intervals[i].edge != intervals[i - 1].edge) runs.push_back(i);
    runs.push_back(intervals.size());
    const std::size_t run_count = runs.size() - 1;
    const std::size_t run_chunks = (run_count + 63) / 64;
    std::vector<std::vector<Piece>> chunk_pieces(run_chunks);
    std::vector<uint8_t> lost(run_chunks, 0);
    parallel_for(run_chunks, run_count < 256 ? 1 : threads, [&](std::size_t chunk) {
        std::vector<std::pair<uint32_t, Pixel>> found;
        std::vector<std::pair<Int128, Pixel>> passed;
        std::vector<Pixel> path;
        for (std::size_t run = chunk * 64; run < std::min(run_count, (chunk + 1) * 64); run++) {
            const uint32_t e = intervals[runs[run]].edge;
            grid.passed(edges[e].a(), edges[e].b(), found, passed);
            path.clear();
            path.push_back(edges[e].a());
            for (const auto& item : passed) path.push_back(item.second);
            path.push_back(edges[e].b());
            std::size_t cursor = 0;
            for (std::size_t i = runs[run]; i < runs[run + 1]; i++) {
                const Pixel from = position(e, intervals[i].from), to = position(e, intervals[i].to);
                while (cursor < path.size() && !(path[cursor] == from)) cursor++;
                std::size_t last = cursor;
                while (last < path.size() && !(path[last] == to)) last++;
                if (last == path.size()) {
                    lost[chunk] = 1;
                    return;
                }
                for (std::size_t k = cursor; k < last; k++) {
                    if (intervals[i].forward) push_piece(path[k], path[k + 1], chunk_pieces[chunk]);
                    else push_piece(path[k + 1], path[k], chunk_pieces[chunk]);
                }
                cursor = last;
            }
        }
    });
    if (std::find(lost.begin(), lost.end(), 1) != lost.end()) return false;
    std::size_t total = 0;
    for (const auto& list : chunk_pieces) total += list.size();
    pieces.reserve(total);
    for (auto& list : chunk_pieces) pieces.insert(pieces.end(), list.begin(), list.end());
    return true;
}

// For inputs with many crossings: the windings on both sides of every part of every edge follow from
// one winding per ring, carried along the ring across its crossings, so only the parts on the result's
// boundary are snap rounded and swept, not the whole arrangement. `turns` (from the crossing search)
// give the winding at the start of every edge, so the edges are walked in parallel, each finding its
// own crossings when it is reached: the memory follows the edges and the result, not the crossings.
// Where edges meet other than by crossing (`touching`), the walk follows the symbolic perturbation,
// under which they cross or keep apart; the parts it finds are those of the unperturbed input, some of
// them of no length. False when the pieces cannot be formed.
bool boundary_pieces(const std::vector<DirectedEdge>& edges, const EdgeStrips& strips,
                     const std::vector<std::atomic<int>>& turns, bool touching, std::size_t crossing_count,
                     const std::vector<RingSide>& rings, BooleanOperation operation, unsigned threads,
                     std::vector<Piece>& pieces) {
    std::vector<uint32_t> firsts;
    std::vector<std::array<int, 2>> at_start;
    if (!ring_start_windings(edges, turns, touching, rings, threads, firsts, at_start)) return false;
    std::vector<Interval> intervals;
    if (!boundary_intervals(edges, strips, touching, crossing_count, rings, operation, threads, firsts, at_start,
                            intervals))
        return false;
    if (intervals.empty()) return true;
    return snapped_pieces(edges, intervals, threads, pieces);
}

// The operands covering a region of the sweep (0: A, 1: B), without an allocation per region.
class OperandSet {
public:
    void clear() { count_ = 0; }
    const int* begin() const { return values_; }
    const int* end() const { return values_ + count_; }
    void insert(const int*, int value) {
        if (count_ < 2) values_[count_++] = value;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool contains(int value) const { return std::find(begin(), end(), value) != end(); }
    bool operator==(const OperandSet& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

private:
    int values_[2] = {0, 0};
    std::size_t count_ = 0;
};

// The engine's order of the edges for its sweep.
struct LessEdge {
    bp::scanline_base<Coordinate>::evalAtXforYPack* pack;
    bool operator()(const Piece& left, const Piece& right) const {
        // By the lesser end (x, then y), as the engine's point order; from one point, as its edge order.
        if (left.x0 != right.x0) return left.x0 < right.x0;
        if (left.y0 != right.y0) return left.y0 < right.y0;
        const EdgeProperty l = left.edge(), r = right.edge();
        Coordinate x = l.first.first.get(bp::HORIZONTAL);
        int just_before = 0;
        bp::scanline_base<Coordinate>::less_half_edge less(&x, &just_before, pack);
        return less(l.first, r.first);
    }
};

// Which edges of the swept arrangement bound the result: the engine's rule for its four operations.
template <int Operation>
struct BooleanOutput {
    void operator()(bp::polygon_set_data<Coordinate>& result, const HalfEdge& edge, const OperandSet& left,
                    const OperandSet& right) const {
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
            inside_left = left.size() == 1 && left.contains(0);
            inside_right = right.size() == 1 && right.contains(0);
        }
        if (inside_left && !inside_right) {
            result.insert_clean(element);
        } else if (inside_right && !inside_left) {
            element.second *= -1;
            result.insert_clean(element);
        }
    }
};


using EnginePolygon = bp::polygon_with_holes_data<Coordinate>;
using EngineSet = bp::polygon_set_data<Coordinate>;

// The ends of the pieces for the polygon forming, by point (x, then y): `key` orders as the point does,
// `ref` is twice the piece's index, plus one for its greater end.
struct PieceEnd {
    uint64_t key, ref;
};

// The forming's half edges of sorted piece ends, each made as it is read: from the end to the other end,
// with the piece's count from its lesser end and the negated count from its greater one.
class FormingInput {
public:
    using Half = bp::polygon_arbitrary_formation<Coordinate>::vertex_half_edge;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Half;
    using difference_type = std::ptrdiff_t;
    using reference = Half;
    struct pointer {
        Half half;
        const Half* operator->() const { return &half; }
    };
    FormingInput(const Piece* pieces, const PieceEnd* at) : pieces_(pieces), at_(at) {}
    Half operator*() const {
        const Piece& p = pieces_[at_->ref >> 1];
        const BoostPoint2 low(p.x0, p.y0), high(p.x1, p.y1);
        return at_->ref & 1 ? Half(high, low, -p.count) : Half(low, high, p.count);
    }
    pointer operator->() const { return {**this}; }
    FormingInput& operator++() {
        ++at_;
        return *this;
    }
    bool operator==(const FormingInput& o) const { return at_ == o.at_; }
    bool operator!=(const FormingInput& o) const { return at_ != o.at_; }

private:
    const Piece* pieces_;
    const PieceEnd* at_;
};

// The polygons bounded by `edges` (each from its lesser end, counted +1 where the region above it, or to
// the right of an upright one, is inside), which are spent: as the engine's set gives them for the same
// edges in the same order. The forming takes the half edges at one point together and orders them itself
// (keeping those leaving to the right or upwards, which differ in direction), so half edges sorted by
// their point alone give it the same input as the full sort by point and slope.
void form_polygons(std::vector<Piece>& edges, std::vector<EnginePolygon>& polygons) {
    std::vector<PieceEnd> ends;
    ends.reserve(2 * edges.size());
    for (std::size_t i = 0; i < edges.size(); i++) {
        const Piece& edge = edges[i];
        ends.push_back({point_key(edge.x0, edge.y0), 2 * uint64_t(i)});
        ends.push_back({point_key(edge.x1, edge.y1), 2 * uint64_t(i) + 1});
    }
    std::sort(ends.begin(), ends.end(), [](const PieceEnd& a, const PieceEnd& b) { return a.key < b.key; });
    bp::polygon_arbitrary_formation<Coordinate> formation(false);
    formation.scan(polygons, FormingInput(edges.data(), ends.data()), FormingInput(edges.data(), ends.data() + ends.size()));
    std::vector<Piece>().swap(edges);
}

// The engine's polygons copy only: a polygon handed on is copied, and its source freed at once.
void free_polygon(EnginePolygon& polygon) {
    std::destroy_at(&polygon);
    std::construct_at(&polygon);
}

// Pieces by their lesser end (x, then y) and, from one point, by direction from downwards round to
// upright; equal pieces are neighbours.
struct LessPiece {
    bool operator()(const Piece& a, const Piece& b) const {
        const uint64_t ka = point_key(a.x0, a.y0), kb = point_key(b.x0, b.y0);
        if (ka != kb) return ka < kb;
        return Int128(int64_t(a.x1) - a.x0) * (int64_t(b.y1) - b.y0) >
               Int128(int64_t(a.y1) - a.y0) * (int64_t(b.x1) - b.x0);
    }
};

// Equal pieces of the sweep as one: their counts per operand summed, and the operands' windings of the
// region above it (upright: to its right).
struct Span {
    int32_t x0, y0, x1, y1;
    std::array<int32_t, 2> count{};
    mutable std::array<int32_t, 2> above{};
    bool counts() const { return count[0] != 0 || count[1] != 0; }
};

Int128 orient_doubled(const Span& s, Int128 x2, Int128 y2) {
    return (Int128(s.x1) - s.x0) * (y2 - 2 * Int128(s.y0)) - (Int128(s.y1) - s.y0) * (x2 - 2 * Int128(s.x0));
}

// A point at half units, (x2 / 2, y2 / 2).
struct HalfPoint {
    Int128 x2, y2;
};

// Which of two spans lies below the other where both reach (they meet at ends only); a span against a
// point. `degenerate` is set when they touch otherwise (the two are then taken as equal). With `narrow`
// (every coordinate within a stretch below 2^30), the orientation tests fit in 64 bits.
struct SpanBelow {
    using is_transparent = void;
    bool* degenerate;
    bool narrow = false;
    bool operator()(const Span& a, const Span& b) const {
        if (a.x0 == b.x0) {
            if (a.y0 != b.y0) return a.y0 < b.y0;
            int c;
            if (narrow) {
                const int64_t v = (int64_t(a.x1) - a.x0) * (int64_t(b.y1) - b.y0) - (int64_t(a.y1) - a.y0) * (int64_t(b.x1) - b.x0);
                c = (v > 0) - (v < 0);
            } else {
                c = sign128(Int128(int64_t(a.x1) - a.x0) * (int64_t(b.y1) - b.y0) -
                            Int128(int64_t(a.y1) - a.y0) * (int64_t(b.x1) - b.x0));
            }
            if (c == 0) *degenerate = true;
            return c > 0;
        }
        // The later span's left end against the line of the earlier one.
        const bool later_a = a.x0 > b.x0;
        const Span& early = later_a ? b : a;
        const Span& late = later_a ? a : b;
        const int s = side(early, 2 * int64_t(late.x0), 2 * int64_t(late.y0));
        if (s == 0) *degenerate = true;
        return later_a ? s < 0 : s > 0;
    }
    bool operator()(const Span& a, const HalfPoint& p) const { return point_side(a, p) > 0; }
    bool operator()(const HalfPoint& p, const Span& a) const { return point_side(a, p) < 0; }
    int point_side(const Span& a, const HalfPoint& p) const {
        const int s = side(a, int64_t(p.x2), int64_t(p.y2));
        if (s == 0) *degenerate = true;
        return s;
    }
    // The sign of the orientation of the span and the point (x2 / 2, y2 / 2).
    int side(const Span& a, int64_t x2, int64_t y2) const {
        if (narrow) {
            const int64_t v = (int64_t(a.x1) - a.x0) * (y2 - 2 * int64_t(a.y0)) - (int64_t(a.y1) - a.y0) * (x2 - 2 * int64_t(a.x0));
            return (v > 0) - (v < 0);
        }
        return sign128(orient_doubled(a, x2, y2));
    }
};

// Memory for the nodes of a sweep line: carved from blocks that are kept until the sweep ends, a freed
// node reused by the next one. The first size asked for is the node size; other sizes go to the heap.
class NodeRecycler final : public std::pmr::memory_resource {
public:
    NodeRecycler() = default;
    NodeRecycler(const NodeRecycler&) = delete;
    NodeRecycler& operator=(const NodeRecycler&) = delete;
    ~NodeRecycler() override {
        for (void* block : blocks_) ::operator delete(block);
    }

private:
    struct Free {
        Free* next;
    };
    static constexpr std::size_t ALIGN = alignof(std::max_align_t);
    std::vector<void*> blocks_;
    Free* free_ = nullptr;
    char* at_ = nullptr;
    char* end_ = nullptr;
    std::size_t size_ = 0, block_nodes_ = 64;

    bool pooled(std::size_t bytes, std::size_t alignment) const {
        return alignment <= ALIGN && std::max(bytes, sizeof(Free)) <= size_ && (size_ - std::max(bytes, sizeof(Free))) < ALIGN;
    }
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (size_ == 0 && alignment <= ALIGN) size_ = (std::max(bytes, sizeof(Free)) + ALIGN - 1) / ALIGN * ALIGN;
        if (!pooled(bytes, alignment)) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
        if (free_) {
            Free* node = free_;
            free_ = node->next;
            return node;
        }
        if (at_ == end_) {
            blocks_.reserve(blocks_.size() + 1);
            at_ = static_cast<char*>(::operator new(block_nodes_ * size_));
            blocks_.push_back(at_);
            end_ = at_ + block_nodes_ * size_;
            block_nodes_ = std::min<std::size_t>(2 * block_nodes_, 4096);
        }
        void* node = at_;
        at_ += size_;
        return node;
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        if (!pooled(bytes, alignment)) {
            std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
            return;
        }
        Free* node = static_cast<Free*>(p);
        node->next = free_;
        free_ = node;
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The boundary of the operation's result over pieces that meet only at their ends, in LessPiece order
// (`at(i)` the i-th): a sweep over x keeps the pieces reaching the sweep line in order from below; the
// windings above a piece are those above the piece below it plus its own counts, and a piece bounds the
// result where the result covers one side of it only. Each such piece goes to `edges` from its lesser
// end, counted +1 where the result lies above it (upright: to its right), in the general sweep's order:
// by x, then by the point where the sweep meets it (an upright piece at its upper end, before the pieces
// leaving that point). Memory follows the pieces on the sweep line. It assumes the pieces meet only at
// their ends, as snap rounding leaves them, and finds only some other touches, giving false for them
// (with `edges` left as they may be): a piece starting on the line of one it is ordered against (two
// overlapping among them), a piece through the middle of an upright one, upright pieces at one x that
// overlap. Others (pieces crossing) give a wrong boundary.
template <class At>
bool boundary_of_pieces(std::size_t count, At at, BooleanOperation operation, std::vector<Piece>& edges) {
    bool degenerate = false;
    int32_t low_x = std::numeric_limits<int32_t>::max(), high_x = std::numeric_limits<int32_t>::min();
    int32_t low_y = low_x, high_y = high_x;
    for (std::size_t i = 0; i < count; i++) {
        const Piece& p = at(i);
        low_x = std::min(low_x, p.x0);
        high_x = std::max(high_x, p.x1);
        low_y = std::min({low_y, p.y0, p.y1});
        high_y = std::max({high_y, p.y0, p.y1});
    }
    constexpr int64_t NARROW = int64_t(1) << 30;
    const bool narrow = count == 0 || (int64_t(high_x) - low_x < NARROW && int64_t(high_y) - low_y < NARROW);
    NodeRecycler pool;
    using Line = std::pmr::set<Span, SpanBelow>;
    Line line(SpanBelow{&degenerate, narrow}, &pool);
    // Pieces leaving the line, by their right ends.
    using Leaving = std::pair<int32_t, Line::iterator>;
    const auto later = [](const Leaving& a, const Leaving& b) { return a.first > b.first; };
    std::vector<Leaving> leaving;
    const auto leave_before = [&](int64_t x) {
        while (!leaving.empty() && leaving.front().first < x) {
            std::pop_heap(leaving.begin(), leaving.end(), later);
            line.erase(leaving.back().second);
            leaving.pop_back();
        }
    };
    const auto emit = [&](const Span& s, bool positive) {
        edges.emplace_back(Pixel{s.x0, s.y0}, Pixel{s.x1, s.y1}, 0, positive ? 1 : -1);
    };
    // The piece from `i` on, with the equal ones after it; `i` moves past them.
    const auto next_span = [&](std::size_t& i, std::size_t end) {
        const Piece& p = at(i);
        Span s{p.x0, p.y0, p.x1, p.y1};
        for (; i < end; i++) {
            const Piece& q = at(i);
            if (q.x0 != s.x0 || q.y0 != s.y0 || q.x1 != s.x1 || q.y1 != s.y1) break;
            s.count[q.operand != 0] += q.count;
        }
        return s;
    };
    const std::array<int32_t, 2> none{};
    std::vector<std::pair<Span, bool>> uprights;
    for (std::size_t first = 0; first < count && !degenerate;) {
        const int32_t x = at(first).x0;
        std::size_t last = first;
        while (last < count && at(last).x0 == x) last++;
        leave_before(x);
        // Upright pieces: the region to their left is the one above the piece just below their middle.
        int64_t upright_top = std::numeric_limits<int64_t>::min();
        uprights.clear();
        for (std::size_t i = first; i < last;) {
            if (at(i).x1 != x) {
                i++;
                continue;
            }
            const Span s = next_span(i, last);
            if (s.y0 < upright_top) degenerate = true;
            upright_top = s.y1;
            if (!s.counts()) continue;
            const auto it = line.lower_bound(HalfPoint{2 * Int128(x), Int128(s.y0) + s.y1});
            const std::array<int32_t, 2>& left = it == line.begin() ? none : std::prev(it)->above;
            const std::array<int32_t, 2> right{left[0] + s.count[0], left[1] + s.count[1]};
            const bool covers_left = covered(operation, left);
            if (covers_left != covered(operation, right)) uprights.push_back({s, !covers_left});
        }
        leave_before(int64_t(x) + 1);
        std::size_t upright = 0;
        Line::iterator previous = line.end();
        for (std::size_t i = first; i < last && !degenerate;) {
            if (at(i).x1 == x) {
                i++;
                continue;
            }
            const Span s = next_span(i, last);
            if (!s.counts()) continue;
            // From the point of the previous piece, this one follows it directly.
            const bool same_point = previous != line.end() && previous->y0 == s.y0;
            const std::size_t before = line.size();
            const Line::iterator it = same_point ? line.insert(std::next(previous), s) : line.insert(s).first;
            if (line.size() == before) {
                // A span the order finds equal is on the line already: a touch this sweep does not handle.
                degenerate = true;
                break;
            }
            const std::array<int32_t, 2>& below = it == line.begin() ? none : std::prev(it)->above;
            it->above = {below[0] + s.count[0], below[1] + s.count[1]};
            const bool covers_above = covered(operation, it->above);
            if (covers_above != covered(operation, below)) {
                for (; upright < uprights.size() && uprights[upright].first.y1 <= s.y0; upright++)
                    emit(uprights[upright].first, uprights[upright].second);
                emit(s, covers_above);
            }
            leaving.emplace_back(s.x1, it);
            std::push_heap(leaving.begin(), leaving.end(), later);
            previous = it;
        }
        for (; upright < uprights.size(); upright++) emit(uprights[upright].first, uprights[upright].second);
        first = last;
    }
    return !degenerate;
}

// The engine's sweep over pieces that meet only at their ends, and the polygons of its result; the
// pieces in LessEdge order.
template <class Iterator>
void sweep_sorted(Iterator begin, Iterator end, BooleanOperation operation, EngineSet& result) {
    bp::scanline<Coordinate, int, OperandSet> sweep;
    switch (operation) {
        case BooleanOperation::Union: sweep.scan(result, BooleanOutput<0>(), begin, end); break;
        case BooleanOperation::Intersection: sweep.scan(result, BooleanOutput<1>(), begin, end); break;
        case BooleanOperation::SymmetricDifference: sweep.scan(result, BooleanOutput<2>(), begin, end); break;
        case BooleanOperation::Difference: sweep.scan(result, BooleanOutput<3>(), begin, end); break;
    }
}

// The polygons of the operation's result by boundary_of_pieces over `count` pieces (`at(i)` the i-th)
// after `sort` puts them in LessPiece order, with `spend()` called once the pieces are no longer read;
// false if the pieces need the general sweep.
template <class At, class Sort, class Spend>
bool sweep_windings(std::size_t count, At at, Sort sort, Spend spend, BooleanOperation operation,
                    std::vector<EnginePolygon>& polygons) {
    std::vector<Piece> edges;
    sort(LessPiece());
    if (!boundary_of_pieces(count, at, operation, edges)) return false;
    spend();
    form_polygons(edges, polygons);
    return true;
}

// The same over all pieces, which are spent (freed before the polygons are formed); `windings` tries
// boundary_of_pieces first.
void sweep_pieces(std::vector<Piece>& pieces, BooleanOperation operation, bool windings,
                  std::vector<EnginePolygon>& polygons) {
    const auto at = [&](std::size_t i) -> const Piece& { return pieces[i]; };
    const auto sort = [&](const auto& less) { std::sort(pieces.begin(), pieces.end(), less); };
    const auto spend = [&] { std::vector<Piece>().swap(pieces); };
    if (windings && sweep_windings(pieces.size(), at, sort, spend, operation, polygons)) return;
    EngineSet result;
    bp::scanline_base<Coordinate>::evalAtXforYPack pack;
    sort(LessEdge{&pack});
    sweep_sorted(PieceEdges<std::size_t>(pieces.data(), 0), PieceEdges<std::size_t>(pieces.data(), pieces.size()),
                 operation, result);
    spend();
    result.get(polygons);
}

// The same over the pieces named in `listed`, which is reordered.
void sweep_listed(const std::vector<Piece>& pieces, std::vector<uint32_t>& listed, BooleanOperation operation,
                  bool windings, std::vector<EnginePolygon>& polygons) {
    const auto at = [&](std::size_t i) -> const Piece& { return pieces[listed[i]]; };
    const auto sort = [&](const auto& less) {
        std::sort(listed.begin(), listed.end(), [&](uint32_t i, uint32_t j) { return less(pieces[i], pieces[j]); });
    };
    if (windings && sweep_windings(listed.size(), at, sort, [] {}, operation, polygons)) return;
    EngineSet result;
    bp::scanline_base<Coordinate>::evalAtXforYPack pack;
    sort(LessEdge{&pack});
    using Listed = PieceEdges<const uint32_t*>;
    sweep_sorted(Listed(pieces.data(), listed.data()), Listed(pieces.data(), listed.data() + listed.size()), operation,
                 result);
    result.get(polygons);
}


// The sweep over bands of x, in parallel. A sweep over whole rings finds the windings of those rings;
// inside a window [low, high] of x, the rings that reach into it are every ring that can wind round a
// point there, so a sweep over them alone gives the result exactly strictly inside the window (and some
// other region beyond it). A band keeps the polygons whose leftmost vertex lies in its own stretch of x
// and that end strictly inside its window, which reaches past the stretch by half its width or five
// times the mean width of a ring, whichever is more; when one of its polygons reaches further, the band
// is swept again over a window one stretch wider. `ring_ends` are one past the last piece of each ring.
// False (nothing done) when the pieces are too few to share out or a band cannot decide.
bool banded_sweep(const std::vector<Piece>& pieces, const std::vector<std::size_t>& ring_ends,
                  BooleanOperation operation, bool windings, unsigned threads, std::vector<EnginePolygon>& polygons) {
    const std::size_t n = pieces.size();
    const std::size_t cores = threads == 0 ? available_cores() : threads;
    // Twice as many bands as threads, so that one swept again is balanced by others.
    const std::size_t bands = std::min<std::size_t>(2 * cores, n / BAND_PIECES);
    if (cores < 2 || bands < 2 || ring_ends.empty() || ring_ends.back() != n || n >= UINT32_MAX) return false;
    // The x extent of each ring.
    const std::size_t rings = ring_ends.size();
    std::vector<std::pair<Coordinate, Coordinate>> extent(rings);
    for (std::size_t r = 0; r < rings; r++) {
        Coordinate x_min = std::numeric_limits<Coordinate>::max(), x_max = std::numeric_limits<Coordinate>::min();
        for (std::size_t i = r == 0 ? 0 : ring_ends[r - 1]; i < ring_ends[r]; i++) {
            x_min = std::min<Coordinate>(x_min, pieces[i].x0);
            x_max = std::max<Coordinate>(x_max, pieces[i].x1);
        }
        extent[r] = {x_min, x_max};
    }
    Coordinate left = std::numeric_limits<Coordinate>::max(), right = std::numeric_limits<Coordinate>::min();
    double widths = 0;
    for (const auto& [low, high] : extent) {
        left = std::min(left, low);
        right = std::max(right, high);
        widths += double(high - low);
    }
    // How far past its own stretch a window reaches at first: a few rings wide (one large ring among
    // many small ones does not widen every window).
    const Coordinate reach = Coordinate(5 * widths / double(rings));
    // Stretches of x holding about as many pieces each (by their left ends), from a sample.
    std::vector<Coordinate> sample;
    const std::size_t step = std::max<std::size_t>(1, n / (64 * bands));
    for (std::size_t i = 0; i < n; i += step) sample.push_back(pieces[i].x0);
    std::sort(sample.begin(), sample.end());
    std::vector<Coordinate> cuts{left};
    for (std::size_t b = 1; b < bands; b++) {
        const Coordinate cut = sample[b * sample.size() / bands];
        if (cut > cuts.back()) cuts.push_back(cut);
    }
    if (cuts.size() < 2 || right + 1 <= cuts.back()) return false;
    cuts.push_back(right + 1);
    const std::size_t stretches = cuts.size() - 1;
    // The first window of each stretch: one to its left, and to its right the reach.
    const auto first_high = [&](std::size_t k) {
        return std::min<Coordinate>(right + 1, cuts[k + 1] + std::max<Coordinate>({1, (cuts[k + 1] - cuts[k]) / 2, reach}));
    };
    const auto ring_pieces = [&](std::size_t r) { return ring_ends[r] - (r == 0 ? 0 : ring_ends[r - 1]); };
    // A few long rings widen every window (the reach follows the mean width) until each band sweeps about
    // everything: the whole sweep is then the faster.
    std::vector<std::size_t> window_pieces(stretches, 0);
    parallel_for(stretches, threads, [&](std::size_t k) {
        const Coordinate low = cuts[k] - 1, high = first_high(k);
        for (std::size_t r = 0; r < rings; r++)
            if (extent[r].first <= high && extent[r].second >= low) window_pieces[k] += ring_pieces(r);
    });
    std::size_t all_windows = 0;
    for (const std::size_t count : window_pieces) all_windows += count;
    if (all_windows > n * std::max<std::size_t>(BAND_WINDOW_PIECES, stretches / 4)) return false;

    std::vector<std::vector<EnginePolygon>> kept(stretches);
    // Beyond its window a band's sweep may cover more than the result (rings left out may have taken
    // area away), and such a region can join a polygon of the band to one starting further left. A
    // polygon reaching past the window from left of the band's stretch leaves the band undecided; the
    // whole sweep then runs instead.
    std::atomic<bool> undecided{false};
    parallel_for(stretches, threads, [&](std::size_t k) {
        const Coordinate own_low = cuts[k], own_high = cuts[k + 1];
        const Coordinate low = own_low - 1;
        Coordinate high = first_high(k);
        std::vector<uint32_t> window;
        std::vector<EnginePolygon> swept;
        while (!undecided.load(std::memory_order_relaxed)) {
            window.clear();
            swept.clear();
            std::size_t count = 0;
            for (std::size_t r = 0; r < rings; r++)
                if (extent[r].first <= high && extent[r].second >= low) count += ring_ends[r] - (r == 0 ? 0 : ring_ends[r - 1]);
            window.reserve(count);
            for (std::size_t r = 0; r < rings; r++)
                if (extent[r].first <= high && extent[r].second >= low)
                    for (std::size_t i = r == 0 ? 0 : ring_ends[r - 1]; i < ring_ends[r]; i++) window.push_back(uint32_t(i));
            sweep_listed(pieces, window, operation, windings, swept);
            bool complete = true;
            kept[k].clear();
            kept[k].reserve(swept.size());
            for (auto& polygon : swept) {
                Coordinate x_min = std::numeric_limits<Coordinate>::max(), x_max = std::numeric_limits<Coordinate>::min();
                for (auto it = polygon.begin(); it != polygon.end(); ++it) {
                    x_min = std::min(x_min, (*it).x());
                    x_max = std::max(x_max, (*it).x());
                }
                const bool beyond = x_max >= high && high <= right;
                if (beyond && x_min < own_low) {
                    undecided = true;
                    complete = false;
                    break;
                }
                if (x_min < own_low || x_min >= own_high) continue;
                if (beyond) {
                    complete = false;
                    break;
                }
                kept[k].push_back(polygon);
                free_polygon(polygon);
            }
            if (complete || undecided) break;
            high = std::min<Coordinate>(right + 1, high + (own_high - own_low));
        }
    });
    if (undecided) return false;
    // The whole sweep gives its polygons in the order they close: by their rightmost point, the lowest
    // of them; so do the bands.
    struct Closing {
        BoostPoint last;
        std::size_t band;
        EnginePolygon* polygon;
    };
    std::vector<Closing> order;
    for (std::size_t k = 0; k < stretches; k++)
        for (auto& polygon : kept[k]) {
            BoostPoint last(std::numeric_limits<Coordinate>::min(), 0);
            for (auto it = polygon.begin(); it != polygon.end(); ++it)
                if ((*it).x() > last.x() || ((*it).x() == last.x() && (*it).y() < last.y())) last = *it;
            order.push_back({last, k, &polygon});
        }
    const auto before = [](const Closing& p, const Closing& q) {
        return p.last.x() < q.last.x() || (p.last.x() == q.last.x() && p.last.y() < q.last.y());
    };
    std::stable_sort(order.begin(), order.end(), before);
    // Polygons of two bands closing at one point: their order in the whole sweep is not known here.
    for (std::size_t i = 1; i < order.size(); i++)
        if (order[i].band != order[i - 1].band && !before(order[i - 1], order[i])) return false;
    polygons.reserve(order.size());
    for (auto& entry : order) {
        polygons.push_back(*entry.polygon);
        free_polygon(*entry.polygon);
    }
    return true;
}
}  // namespace

namespace {

// Box area, for ordering islands before the polygons around them: a polygon in the hole of another has
// the smaller box.
Int128 box_area(const Ring& ring) {
    IntBox box = IntBox::empty();
    for (const auto& p : ring) box.add(p);
    if (box.is_empty()) return 0;
    return Int128(box.max.x - box.min.x) * Int128(box.max.y - box.min.y);
}

template <class List, class Get>
void order_by_box_area(List& list, std::size_t first, Get get) {
    if (list.size() - first < 2) return;
    std::vector<std::pair<Int128, std::size_t>> keys;
    for (std::size_t i = first; i < list.size(); i++) keys.emplace_back(box_area(get(list[i]).vertices), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
    List ordered;
    ordered.reserve(keys.size());
    for (const auto& key : keys) ordered.push_back(std::move(list[key.second]));
    std::move(ordered.begin(), ordered.end(), list.begin() + std::ptrdiff_t(first));
}

}  // namespace

void PolygonSink::order_islands_first(std::size_t first) {
    if (shared_) order_by_box_area(shared_polygons, first, [](const std::shared_ptr<Polygon>& p) -> const Polygon& { return *p; });
    else order_by_box_area(polygons, first, [](const Polygon& p) -> const Polygon& { return p; });
}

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
                 PolygonSink& out) const {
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
                        PolygonSink& out) const {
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
    out.push(std::move(polygon));
}

void Group::run(BooleanOperation operation, bool plain, PolygonSink& out) {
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

void Group::run_rectilinear(BooleanOperation operation, PolygonSink& out) const {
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

void Group::run_general(BooleanOperation operation, PolygonSink& out) {
    if (points_.size() >= UINT32_MAX) throw std::bad_alloc();
    // The ring edges in ring order; the union takes every ring as one operand.
    std::vector<DirectedEdge> edges;
    std::vector<RingSide> sides;
    edges.reserve(points_.size());
    sides.reserve(rings_.size());
    for (const auto& ring : rings_) {
        RingSide side;
        side.first = uint32_t(edges.size());
        side.weight = (ring.counter_clockwise ? 1 : -1) * (ring.hole ? -1 : 1);
        side.operand = operation == BooleanOperation::Union ? 0 : ring.operand;
        side.low = side.high = {points_[ring.begin].x, points_[ring.begin].y};
        for (std::size_t i = ring.begin; i < ring.end; i++) {
            const EnginePoint& p = points_[i];
            const EnginePoint& q = points_[i + 1 == ring.end ? ring.begin : i + 1];
            side.low = {std::min(side.low.x, p.x), std::min(side.low.y, p.y)};
            side.high = {std::max(side.high.x, p.x), std::max(side.high.y, p.y)};
            edges.push_back({{p.x, p.y}, {q.x, q.y}, uint32_t(sides.size()), uint32_t(edges.size() + 1)});
        }
        edges.back().next = side.first;
        side.end = uint32_t(edges.size());
        sides.push_back(side);
    }
    // The edges hold the rings from here on; a large group gives their memory back.
    if (points_.size() >= BAND_PIECES) {
        std::vector<EnginePoint>().swap(points_);
        std::vector<PreparedRing>().swap(rings_);
    }
    if (edges.empty()) return;
    const std::size_t n = edges.size();
    std::optional<EdgeStrips> strips(std::in_place, edges, threads_);
    // Many crossings (a polygon winding over itself): only the boundary of the result is rounded, and
    // the crossings are not kept (there are few rings, so many crossings settle the choice).
    std::vector<std::atomic<int>> turns(route_ == Route::arrangement ? 0 : 2 * n);
    std::size_t keep = std::numeric_limits<std::size_t>::max();
    if (route_ == Route::walk) keep = 0;
    else if (route_ == Route::automatic && sides.size() <= 36) keep = 8 * n;
    Crossings crossings = find_crossings(edges, *strips, sides, threads_, keep, route_ == Route::arrangement ? nullptr : &turns);
    std::vector<Piece> pieces;
    std::vector<std::size_t> edge_ends;
    const bool walk = route_ == Route::walk ||
                      (route_ == Route::automatic && crossings.count >= 8 * n && sides.size() * n <= 4 * (n + crossings.count));
    bool boundary = false;
    if (walk && !crossings.undecided) {
        boundary = boundary_pieces(edges, *strips, turns, crossings.touching, crossings.count, sides, operation, threads_, pieces);
        if (!boundary) pieces.clear();
    }
    walked_ = boundary;
    std::vector<std::atomic<int>>().swap(turns);
    if (!boundary) {
        if (!crossings.kept) crossings = find_crossings(edges, *strips, sides, threads_, std::numeric_limits<std::size_t>::max(), nullptr);
        strips.reset();
        split_edges(edges, sides, crossings, pieces, edge_ends, threads_);
        release_freed_memory(pieces.size());
    }
    strips.reset();
    std::vector<std::pair<uint32_t, uint32_t>>().swap(crossings.pairs);
    std::vector<DirectedEdge>().swap(edges);
    if (boundary) operation = BooleanOperation::Union;
    std::vector<EnginePolygon> polygons;
    // The pieces of each ring.
    std::vector<std::size_t> ring_ends;
    if (!boundary) {
        ring_ends.reserve(sides.size());
        for (const auto& side : sides) ring_ends.push_back(edge_ends[side.end - 1]);
        std::vector<std::size_t>().swap(edge_ends);
    }
    const bool windings = sweep_ == Sweep::windings;
    if (boundary || operation == BooleanOperation::Union ||
        !banded_sweep(pieces, ring_ends, operation, windings, threads_, polygons))
        sweep_pieces(pieces, operation, windings, polygons);
    std::vector<Piece>().swap(pieces);
    std::vector<EnginePoint> outer;
    std::vector<std::vector<EnginePoint>> holes;
    // Each polygon is freed once converted.
    for (auto& polygon : polygons) {
        open_points(polygon.begin(), polygon.end(), outer);
        holes.resize(polygon.size_holes());
        std::size_t h = 0;
        for (auto it = polygon.begin_holes(); it != polygon.end_holes(); ++it, ++h) open_points(it->begin(), it->end(), holes[h]);
        emit(outer, holes, out);
        free_polygon(polygon);
    }
}

}  // namespace lumo::engine
