/*
 * Builds a constrained Delaunay triangulation of double-precision points, deciding each geometric
 * sign by a fast floating-point test that falls back to exact integers. Points go in one at a time
 * in a spatially sorted order: a walk finds the place, the conflicting triangles form a cavity,
 * and a fan around the new point fills it. Ghost triangles beyond the hull close the mesh, so the
 * walks and cavities need no special case at the border. Edges are then traced through the mesh
 * and either forced in by retriangulating both sides or split at midpoints. The order is distinct
 * points, vertices, edges, then one of the erasing steps, which drops the ghosts that insertion
 * relies on. A failing step returns false and leaves its reason in error_.
 */
#include "geometry/cdt.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <numeric>
#include <random>
#include <sstream>

#include <boost/multiprecision/cpp_int.hpp>

namespace lumo::cdt {

namespace {

namespace mp = boost::multiprecision;

// ---------------------------------------------------------------------------------------------------
// Exact predicates. A double is m * 2^e with an integer m of at most 53 bits, so a predicate over
// doubles is a polynomial over integers once every coordinate is scaled by the smallest exponent.
// The floating-point evaluation is trusted when it clears a rigorous error bound; otherwise the
// polynomial is evaluated in the narrowest exact integer type that holds it.

constexpr double EPSILON = 0x1p-53;
// Both bounds are factors for the sum of the magnitudes of the products, not for the determinant
// itself: when large products cancel, the determinant is tiny but the rounding error still has the
// size of the products.
constexpr double ORIENT_BOUND = (3.0 + 16.0 * EPSILON) * EPSILON;
constexpr double IN_CIRCLE_BOUND = (10.0 + 96.0 * EPSILON) * EPSILON;

// Differences in this range keep every product of the filters away from overflow and underflow, where
// the relative error bounds no longer hold.
inline bool filter_safe(double d) {
    // The in-circle test multiplies four differences, so the limits keep such a product between
    // 2^-960 and 2^960, inside the normal range of a double with room for the sums. Zero passes
    // because a difference of doubles is zero just when they are equal.
    const double a = std::fabs(d);
    return a == 0.0 || (a >= 0x1p-240 && a <= 0x1p240);
}

// Value is magnitude * 2^exponent with the sign kept apart. A nonzero magnitude is odd; zero has
// exponent 0, which carries no meaning and must be left out when exponents are compared.
struct Dyadic {
    uint64_t magnitude = 0;
    bool negative = false;
    int exponent = 0;
};

// Example: 6.0 gives f = 0.75 and e = 3, so m = 3 * 2^51 and e becomes -50; dropping the 51
// trailing zero bits leaves magnitude 3 and exponent 1. Without that step even small whole numbers
// would need 53 bits and push the predicates into wider types.
Dyadic decompose(double v) {
    Dyadic d;
    if (v == 0.0) return d;
    int e = 0;
    const double f = std::frexp(v, &e);
    int64_t m = static_cast<int64_t>(std::ldexp(f, 53));
    e -= 53;
    d.negative = m < 0;
    d.magnitude = static_cast<uint64_t>(d.negative ? -m : m);
    const int zeros = std::countr_zero(d.magnitude);
    d.magnitude >>= zeros;
    d.exponent = e + zeros;
    return d;
}

// Common exponent and the largest bit length of the scaled integers.
template <std::size_t N>
void common_scale(const Dyadic (&d)[N], int& low, int& bits) {
    // INT_MAX stands for "no nonzero value yet". If it survives the loop, bits stays 0 and the
    // exact predicates return 0 at once.
    low = INT_MAX;
    for (const auto& x : d)
        if (x.magnitude != 0) low = std::min(low, x.exponent);
    bits = 0;
    if (low == INT_MAX) return;
    // Example: 6 is 3 * 2^1 and 0.5 is 1 * 2^-1, so low is -1 and 6 scales to 12; the formula
    // gives 2 + 1 + 1 = 4 bits.
    for (const auto& x : d)
        if (x.magnitude != 0) bits = std::max(bits, int(std::bit_width(x.magnitude)) + x.exponent - low);
}

// Scaling by a common power of two changes the determinants by a positive factor, so their signs
// hold. `low` must come from common_scale over the same values, which keeps the shift from going
// negative, and Int must hold the bit length found there.
template <class Int, std::size_t N>
void scaled_integers(const Dyadic (&d)[N], int low, Int (&out)[N]) {
    for (std::size_t i = 0; i < N; i++) {
        if (d[i].magnitude == 0) {
            out[i] = 0;
            continue;
        }
        Int v = static_cast<Int>(d[i].magnitude);
        v <<= (d[i].exponent - low);
        out[i] = d[i].negative ? Int(-v) : v;
    }
}

template <class Int>
int sign_of(const Int& v) {
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

// Same determinant and argument order as the floating-point version in orientation, so that both
// paths agree on the sign. Int must hold the intermediate values as well as the inputs;
// orientation_exact picks it by bit count.
template <class Int>
int orientation_integers(const Dyadic (&d)[6], int low) {
    Int c[6];
    scaled_integers(d, low, c);
    const Int acx = c[0] - c[4], acy = c[1] - c[5], bcx = c[2] - c[4], bcy = c[3] - c[5];
    const Int det = acx * bcy - acy * bcx;
    return sign_of(det);
}

template <class Int>
int in_circle_integers(const Dyadic (&d)[8], int low) {
    Int c[8];
    scaled_integers(d, low, c);
    const Int adx = c[0] - c[6], ady = c[1] - c[7];
    const Int bdx = c[2] - c[6], bdy = c[3] - c[7];
    const Int cdx = c[4] - c[6], cdy = c[5] - c[7];
    const Int alift = adx * adx + ady * ady;
    const Int blift = bdx * bdx + bdy * bdy;
    const Int clift = cdx * cdx + cdy * cdy;
    const Int det = alift * (bdx * cdy - cdx * bdy) + blift * (cdx * ady - adx * cdy) + clift * (adx * bdy - bdx * ady);
    return sign_of(det);
}

int orientation_exact(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c) {
    const Dyadic d[6] = {decompose(a.x), decompose(a.y), decompose(b.x),
                         decompose(b.y), decompose(c.x), decompose(c.y)};
    int low = 0, bits = 0;
    common_scale(d, low, bits);
    if (bits == 0) return 0;
    // A difference takes bits + 1 bits, a product 2 * bits + 2, the difference of two products one
    // more, and the sign another. Coordinates that scale to 61 bits need 126 and still fit
    // __int128; 62 bits move to int256_t.
    const int needed = 2 * bits + 4;
    if (needed <= 126) return orientation_integers<__int128>(d, low);
    if (needed <= 254) return orientation_integers<mp::int256_t>(d, low);
    if (needed <= 510) return orientation_integers<mp::int512_t>(d, low);
    return orientation_integers<mp::cpp_int>(d, low);
}

int in_circle_exact(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c, const DoublePoint& p) {
    const Dyadic d[8] = {decompose(a.x), decompose(a.y), decompose(b.x), decompose(b.y),
                         decompose(c.x), decompose(c.y), decompose(p.x), decompose(p.y)};
    int low = 0, bits = 0;
    common_scale(d, low, bits);
    if (bits == 0) return 0;
    // The differences take bits + 1 bits, the squared lengths and cross terms 2 * bits + 3, their
    // products 4 * bits + 6, and the sum of three of those two more, plus a sign. The built-in
    // type therefore serves up to 29 scaled bits: 4 * 29 + 10 = 126.
    const int needed = 4 * bits + 10;
    if (needed <= 126) return in_circle_integers<__int128>(d, low);
    if (needed <= 254) return in_circle_integers<mp::int256_t>(d, low);
    if (needed <= 510) return in_circle_integers<mp::int512_t>(d, low);
    return in_circle_integers<mp::cpp_int>(d, low);
}

// Collinear p strictly between x and y.
bool strictly_between(const DoublePoint& x, const DoublePoint& y, const DoublePoint& p) {
    // Comparing one coordinate is enough for collinear points and is exact, as no arithmetic is
    // done. A vertical line has equal x everywhere, so y decides there. An end point itself gives
    // false.
    if (x.x != y.x) return (x.x < p.x && p.x < y.x) || (y.x < p.x && p.x < x.x);
    return (x.y < p.y && p.y < y.y) || (y.y < p.y && p.y < x.y);
}

// Collinear p lies on the ray from a through b, beyond a.
bool same_direction(const DoublePoint& a, const DoublePoint& b, const DoublePoint& p) {
    if (a.x != b.x) return (b.x > a.x) ? p.x > a.x : p.x < a.x;
    return (b.y > a.y) ? p.y > a.y : p.y < a.y;
}

// Position of a curve index along the Hilbert curve over a 2^31 x 2^31 grid.
// One level of the Hilbert curve: the bits of x and y at that level, seen through the state (bit 0: x and y
// swapped, bit 1: both complemented) left by the levels above; gives the level's two index bits and
// updates the state.
constexpr unsigned hilbert_level(unsigned& state, unsigned bx, unsigned by) {
    if (state & 1) {
        const unsigned t = bx;
        bx = by;
        by = t;
    }
    if (state & 2) {
        bx ^= 1;
        by ^= 1;
    }
    // In the frame of the current state the quadrants (0,0), (0,1), (1,1), (1,0) get the indices 0
    // to 3. In the first and last of them the curve runs turned, so the state changes where by is
    // 0; the two middle ones keep the orientation.
    if (by == 0) state ^= bx ? 3 : 1;
    return (3 * bx) ^ by;
}

// Four levels at a time: for a state and the next four bits of x and y, the eight index bits and the
// state after them.
struct HilbertNibbles {
    // Both tables are indexed by the state, then the four bits of x, then the four bits of y.
    uint8_t index[4][16][16];
    uint8_t state[4][16][16];
};

constexpr HilbertNibbles make_hilbert_nibbles() {
    HilbertNibbles table{};
    for (unsigned start = 0; start < 4; start++)
        for (unsigned x = 0; x < 16; x++)
            for (unsigned y = 0; y < 16; y++) {
                // Runs the single-level step from the highest of the four bits down, so a table
                // lookup gives the same result as four calls of hilbert_level.
                unsigned state = start, index = 0;
                for (int bit = 3; bit >= 0; bit--)
                    index = index << 2 | hilbert_level(state, (x >> bit) & 1, (y >> bit) & 1);
                table.index[start][x][y] = uint8_t(index);
                table.state[start][x][y] = uint8_t(state);
            }
    return table;
}

constexpr HilbertNibbles HILBERT_NIBBLES = make_hilbert_nibbles();

// Position along a Hilbert curve of the 31-bit coordinates (bits 30 down to 0).
uint64_t hilbert_index(uint32_t x, uint32_t y) {
    unsigned state = 0;
    uint64_t d = 0;
    // 31 levels are 3 + 7 * 4: the top three are done singly and the other 28 bits go through the
    // table. At two index bits a level the result has 62 bits and fits the return type.
    for (int bit = 30; bit >= 28; bit--) d = d << 2 | hilbert_level(state, (x >> bit) & 1, (y >> bit) & 1);
    for (int shift = 24; shift >= 0; shift -= 4) {
        const unsigned nx = (x >> shift) & 15, ny = (y >> shift) & 15;
        d = d << 8 | HILBERT_NIBBLES.index[state][nx][ny];
        state = HILBERT_NIBBLES.state[state][nx][ny];
    }
    return d;
}

// Biased randomised insertion order: shuffled, split into rounds of doubling size, each round sorted
// along a Hilbert curve so that consecutive points are close and the location walks are short.
std::vector<uint32_t> insertion_order(const std::vector<DoublePoint>& points) {
    const std::size_t n = points.size();
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Up to 64 points form one round, sorted by (key, index): the shuffle could not change the order.
    if (n > 64) {
        // The seed is fixed, so the same points give the same insertion order on each run. The
        // loop swaps each position from the back with a random one at or before it.
        std::mt19937_64 random(0x5EED5EEDull);
        for (std::size_t i = n; i > 1; i--) std::swap(order[i - 1], order[random() % i]);
    }

    DoubleBox box = DoubleBox::empty();
    for (const auto& p : points) box.add(p);
    // Halving before subtracting keeps the extent finite for huge coordinates: from -1.5e308 to
    // 1.5e308 the full width overflows to infinity, while the half width is 1.5e308. The offsets
    // passed to quantize are halved too, so the ratio is unaffected.
    const double half_width = box.max.x * 0.5 - box.min.x * 0.5;
    const double half_height = box.max.y * 0.5 - box.min.y * 0.5;
    auto quantize = [](double offset, double span) -> uint32_t {
        // A box without extent in this direction puts the points at 0 instead of dividing by zero.
        if (!(span > 0.0)) return 0;
        const double f = std::clamp(offset / span, 0.0, 1.0);
        return static_cast<uint32_t>(f * double(0x7FFFFFFF));
    };
    std::vector<std::pair<uint64_t, uint32_t>> keyed(n);
    for (std::size_t i = 0; i < n; i++) {
        const auto& p = points[order[i]];
        keyed[i] = {hilbert_index(quantize(p.x * 0.5 - box.min.x * 0.5, half_width),
                                  quantize(p.y * 0.5 - box.min.y * 0.5, half_height)),
                    order[i]};
    }
    // Cuts the rounds from the back, halving what is left. With 200 points the sorted ranges are
    // [100, 200), [50, 100) and [0, 50), so 50 points go in first, then 50, then 100. The original
    // index breaks ties between equal keys, which keeps the order fixed.
    std::size_t end = n;
    while (end > 0) {
        const std::size_t begin = end > 64 ? end / 2 : 0;
        std::sort(keyed.begin() + begin, keyed.begin() + end);
        end = begin;
    }
    for (std::size_t i = 0; i < n; i++) order[i] = keyed[i].second;
    return order;
}

// Edge i of a triangle runs from v[i] to v[next(i)] and n[i] is the triangle across it; v[prev(i)]
// is the vertex opposite that edge. The mesh code below depends on this convention.
inline int next(int i) { return i == 2 ? 0 : i + 1; }
inline int prev(int i) { return i == 0 ? 2 : i - 1; }

// Gives 2 as well when v is not in the triangle, so callers must know that it is there or check
// the result, as legalize does.
inline int index_in(const Triangle& t, uint32_t v) { return t.v[0] == v ? 0 : (t.v[1] == v ? 1 : 2); }

}  // namespace

// Positive when c lies to the left of the line from a to b, negative to the right, 0 when the
// three are exactly collinear. Example: a = (0,0), b = (1,0), c = (0,1) gives 0 * -1 - (-1 * 1) =
// 1.
int orientation(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c) {
    const double acx = a.x - c.x, acy = a.y - c.y, bcx = b.x - c.x, bcy = b.y - c.y;
    if (filter_safe(acx) && filter_safe(acy) && filter_safe(bcx) && filter_safe(bcy)) {
        const double left = acx * bcy;
        const double right = acy * bcx;
        const double det = left - right;
        const double bound = ORIENT_BOUND * (std::fabs(left) + std::fabs(right));
        if (det > bound) return 1;
        if (-det > bound) return -1;
        // Within the filter's range a product cannot underflow, so two zero products come from
        // zero differences and the determinant is exactly 0. This spares axis-parallel collinear
        // points the exact evaluation.
        if (left == 0.0 && right == 0.0) return 0;
    }
    return orientation_exact(a, b, c);
}

// Positive when d lies strictly inside the circle through a, b, c, provided these run
// counterclockwise; with a clockwise triple the sign flips. Example: (1,0), (0,1), (-1,0) with d
// at the origin gives 1 + 0 + 1 = 2. Points exactly on the circle give 0.
int in_circle(const DoublePoint& a, const DoublePoint& b, const DoublePoint& c, const DoublePoint& d) {
    const double adx = a.x - d.x, ady = a.y - d.y;
    const double bdx = b.x - d.x, bdy = b.y - d.y;
    const double cdx = c.x - d.x, cdy = c.y - d.y;
    if (filter_safe(adx) && filter_safe(ady) && filter_safe(bdx) && filter_safe(bdy) && filter_safe(cdx) &&
        filter_safe(cdy)) {
        const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
        const double cdxady = cdx * ady, adxcdy = adx * cdy;
        const double adxbdy = adx * bdy, bdxady = bdx * ady;
        const double alift = adx * adx + ady * ady;
        const double blift = bdx * bdx + bdy * bdy;
        const double clift = cdx * cdx + cdy * cdy;
        const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
        // The same sum with the magnitude of each product, so nothing cancels; it is the scale of
        // the rounding error in det.
        const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                                 (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                                 (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
        const double bound = IN_CIRCLE_BOUND * permanent;
        if (det > bound) return 1;
        if (-det > bound) return -1;
        if (permanent == 0.0) return 0;
    }
    return in_circle_exact(a, b, c, d);
}

// Compacts `points` in place, rewrites the edges to the new numbering and returns the old index of
// each point kept. For points A, B, A, C the result is {0, 1, 3} and an edge (2, 3) becomes (0,
// 2). An edge between two copies of a point becomes a loop, which insert_edges skips. Edge indices
// must be valid on entry, as they are not checked here.
std::vector<uint32_t> remove_duplicates(std::vector<DoublePoint>& points,
                                        std::vector<std::pair<uint32_t, uint32_t>>& edges) {
    const std::size_t n = points.size();
    // A few points are compared pair by pair; without repeats nothing changes.
    if (n <= 32) {
        bool repeated = false;
        for (std::size_t i = 1; i < n && !repeated; i++)
            for (std::size_t j = 0; j < i && !repeated; j++) repeated = points[i] == points[j];
        if (!repeated) {
            std::vector<uint32_t> kept(n);
            std::iota(kept.begin(), kept.end(), 0u);
            return kept;
        }
    }
    std::vector<uint32_t> sorted(n);
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t i, uint32_t j) {
        return points[i].x < points[j].x || (points[i].x == points[j].x && points[i].y < points[j].y);
    });
    // First occurrence of every point; sorting is stable, so the first of a run has the lowest index.
    std::vector<uint32_t> first(n);
    for (std::size_t k = 0; k < n; k++) {
        const uint32_t i = sorted[k];
        // Within a run of equal points the index is handed on from the one before, so the whole
        // run ends up with its lowest index.
        first[i] = (k > 0 && points[sorted[k - 1]] == points[i]) ? first[sorted[k - 1]] : i;
    }
    std::vector<uint32_t> remap(n);
    std::vector<uint32_t> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
        if (first[i] == i) {
            remap[i] = static_cast<uint32_t>(kept.size());
            // The write position is at most i, so no point is overwritten before it has been read.
            points[kept.size()] = points[i];
            kept.push_back(static_cast<uint32_t>(i));
        } else {
            // first[i] is smaller than i here, so its new number is already known.
            remap[i] = remap[first[i]];
        }
    }
    points.resize(kept.size());
    for (auto& e : edges) {
        e.first = remap[e.first];
        e.second = remap[e.second];
    }
    return kept;
}

// ---------------------------------------------------------------------------------------------------

Triangulator::Triangulator(std::vector<DoublePoint> points) : points_(std::move(points)) {
    // Holds for each vertex some triangle that touches it, which is where walk starts to circle.
    // It stays NONE until new_triangle uses the vertex.
    vertex_triangle_.assign(points_.size(), NONE);
    // n points make 2n triangles with the ghost ones around the hull, and a few more on the way.
    triangles_.reserve(2 * points_.size() + 8);
    mark_.reserve(2 * points_.size() + 8);
}

// Xorshift steps followed by a multiplication, whose upper 32 bits are reduced modulo n. n must
// not be 0, and neither must the state, since a zero state would stay zero.
uint32_t Triangulator::random_below(uint32_t n) {
    random_state_ ^= random_state_ >> 12;
    random_state_ ^= random_state_ << 25;
    random_state_ ^= random_state_ >> 27;
    return static_cast<uint32_t>(((random_state_ * 0x2545F4914F6CDD1Dull) >> 32) % n);
}

// Takes a freed slot first. The neighbours start as NONE and the caller has to link them on both
// sides. Growing triangles_ can move it, so a reference to a triangle must not be used after this
// call; a reused slot also keeps its old mark.
uint32_t Triangulator::new_triangle(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t t;
    if (!free_.empty()) {
        t = free_.back();
        free_.pop_back();
    } else {
        t = static_cast<uint32_t>(triangles_.size());
        triangles_.push_back({});
        mark_.push_back(0);
    }
    triangles_[t] = {{a, b, c}, {NONE, NONE, NONE}};
    if (a != GHOST) vertex_triangle_[a] = t;
    if (b != GHOST) vertex_triangle_[b] = t;
    if (c != GHOST) vertex_triangle_[c] = t;
    return t;
}

// NONE in v[0] is how the other methods recognise a dead slot. Triangles around it still name it
// as their neighbour until the caller relinks them, and its n stays as it was.
void Triangulator::delete_triangle(uint32_t t) {
    triangles_[t].v = {NONE, NONE, NONE};
    free_.push_back(t);
}

// Looks the edge up by its directed ends, because the slot order of t is not known to the caller.
// Two triangles see a shared edge in opposite directions, so for an edge a -> b the triangle
// outside is asked for b -> a. Without a match nothing changes.
void Triangulator::set_neighbour(uint32_t t, uint32_t a, uint32_t b, uint32_t neighbour) {
    auto& tr = triangles_[t];
    for (int i = 0; i < 3; i++) {
        if (tr.v[i] == a && tr.v[next(i)] == b) {
            tr.n[i] = neighbour;
            return;
        }
    }
}

void Triangulator::next_stamp() {
    // A new stamp makes the earlier marks stale without clearing the array. When the counter wraps
    // to 0 the marks are wiped, or very old ones could match again.
    if (++stamp_ == 0) {
        std::fill(mark_.begin(), mark_.end(), 0);
        stamp_ = 1;
    }
}

bool Triangulator::is_constrained(uint32_t a, uint32_t b) const {
    return !constraints_.empty() && constraints_.count(edge_key(a, b)) != 0;
}

// The count matters beyond zero or not: erase_outer_and_holes crosses an edge as many times as it
// was added.
uint32_t Triangulator::constraint_count(uint32_t a, uint32_t b) const { return constraints_.count(edge_key(a, b)); }

void Triangulator::add_constraint(uint32_t a, uint32_t b, uint32_t count) { constraints_.add(edge_key(a, b), count); }

namespace {

// The mask works as a remainder just for table sizes that are powers of two. The low bits of the
// product depend on the low bits of the key alone, so higher ones are taken.
std::size_t edge_slot(uint64_t key, std::size_t mask) { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> 17) & mask; }

}  // namespace

// Linear probing: a key sits at its slot or in the unbroken run after it, so the first empty slot
// proves that it is absent.
uint32_t EdgeCounts::count(uint64_t key) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = edge_slot(key, mask);; i = (i + 1) & mask) {
        if (slots_[i].first == key) return slots_[i].second;
        if (slots_[i].first == EMPTY) return 0;
    }
}

void EdgeCounts::add(uint64_t key, uint32_t count) {
    // At most half full, so that every probe meets an empty slot.
    if (2 * (size_ + 1) > slots_.size()) {
        // Doubling from 16 keeps the size a power of two. With 16 slots eight keys fit and a call
        // with eight stored grows the table, even if its key is already there. The recursive calls
        // refill a table that is large enough, so they do not grow it again.
        std::vector<std::pair<uint64_t, uint32_t>> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : 2 * old.size(), {EMPTY, 0});
        size_ = 0;
        for (const auto& [k, c] : old)
            if (k != EMPTY) add(k, c);
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = edge_slot(key, mask);; i = (i + 1) & mask) {
        if (slots_[i].first == key) {
            slots_[i].second += count;
            return;
        }
        if (slots_[i].first == EMPTY) {
            slots_[i] = {key, count};
            size_++;
            return;
        }
    }
}

std::string Triangulator::point_text(uint32_t v) const {
    std::ostringstream out;
    // The stream's default precision gives six significant digits, so two close points can read
    // the same in a message.
    out << '(' << points_[v].x << ", " << points_[v].y << ')';
    return out.str();
}

bool Triangulator::in_conflict(uint32_t t, uint32_t p) const {
    const auto& v = triangles_[t].v;
    for (int i = 0; i < 3; i++) {
        if (v[i] != GHOST) continue;
        // Ghost triangle (x, y, ghost) beyond the hull edge y -> x: in conflict with the points outside
        // the edge and with those inside the open edge.
        const uint32_t x = v[next(i)], y = v[prev(i)];
        const int o = orient(x, y, p);
        // The ghost triangle holds the hull edge reversed, so a positive orientation is the outer
        // side. Points on the line count just between the two ends; beyond them a neighbouring
        // ghost triangle is the one in conflict.
        if (o != 0) return o > 0;
        return strictly_between(points_[x], points_[y], points_[p]);
    }
    // The comparison is strict, so a point exactly on the circle leaves the triangle alone. Finite
    // triangles must be counterclockwise for the sign to mean "inside".
    return in_circle(points_[v[0]], points_[v[1]], points_[v[2]], points_[p]) > 0;
}

// Stochastic visibility walk towards p. Returns a finite triangle whose closure holds p, or the ghost
// triangle beyond a hull edge that p lies outside of; NONE when the walk does not end.
uint32_t Triangulator::locate(uint32_t p, uint32_t start) {
    uint32_t t = start;
    // A start that is missing, out of range or already deleted is replaced by the first live
    // triangle; the scan is linear, so a good hint matters for speed.
    if (t == NONE || t >= triangles_.size() || triangles_[t].v[0] == NONE) {
        t = NONE;
        for (std::size_t k = 0; k < triangles_.size() && t == NONE; k++)
            if (triangles_[k].v[0] != NONE) t = static_cast<uint32_t>(k);
        if (t == NONE) return NONE;
    }
    // A ghost triangle has no area to test against. The edge without the ghost vertex is its hull
    // edge, and the triangle across that is finite.
    if (is_ghost(t)) {
        const auto& tr = triangles_[t];
        for (int i = 0; i < 3; i++)
            if (tr.v[i] != GHOST && tr.v[next(i)] != GHOST) t = tr.n[i];
    }
    uint32_t previous = NONE;
    const std::size_t limit = 4 * triangles_.size() + 64;
    for (std::size_t step = 0; step < limit; step++) {
        if (is_ghost(t)) return t;
        const auto& tr = triangles_[t];
        // Testing the edges from a random one keeps the walk from circling for good, which a fixed
        // order could do once constraints make the mesh differ from plain Delaunay. The step limit
        // above covers the remaining cases.
        const int first = static_cast<int>(random_below(3));
        bool moved = false;
        for (int k = 0; k < 3 && !moved; k++) {
            const int i = (first + k) % 3;
            const uint32_t neighbour = tr.n[i];
            // The walk has just crossed this edge towards p, so p is known to be on this side of
            // it.
            if (neighbour == previous) continue;
            if (orient(tr.v[i], tr.v[next(i)], p) < 0) {
                previous = t;
                t = neighbour;
                moved = true;
            }
        }
        if (!moved) return t;
    }
    return NONE;
}

// Replaces the triangles of cavity_ (marked with the current stamp; a region star-shaped from p) by
// the fan joining p to the cavity's boundary. The new triangles are left in created_.
void Triangulator::fill_cavity(uint32_t p) {
    boundary_.clear();
    for (const uint32_t t : cavity_) {
        const auto& tr = triangles_[t];
        for (int i = 0; i < 3; i++) {
            const uint32_t neighbour = tr.n[i];
            // Edges with an unmarked triangle beyond them form the rim. It has to be copied out
            // before the deletions below, which overwrite the vertices.
            if (neighbour == NONE || mark_[neighbour] != stamp_) boundary_.push_back({tr.v[i], tr.v[next(i)], neighbour});
        }
    }
    for (const uint32_t t : cavity_) delete_triangle(t);
    created_.clear();
    // The ghost vertex may lie on the rim but is no index into the array, so it gets the extra
    // slot after the last point. The size is checked on each call because insert_edges adds
    // points.
    const std::size_t ghost_slot = points_.size();
    if (fan_start_.size() < points_.size() + 1) fan_start_.resize(points_.size() + 1, NONE);
    for (const auto& e : boundary_) {
        // Edge 0 of the new triangle is the rim edge, edge 1 runs from e.b to p and edge 2 from p
        // back to e.a. The outer triangle has to be pointed at t as well, since its old neighbour
        // is gone.
        const uint32_t t = new_triangle(e.a, e.b, p);
        triangles_[t].n[0] = e.outside;
        if (e.outside != NONE) set_neighbour(e.outside, e.b, e.a, t);
        fan_start_[e.a == GHOST ? ghost_slot : e.a] = t;
        created_.push_back(t);
    }
    for (const uint32_t t : created_) {
        // The rim is closed, so the end of one rim edge starts the next. For rim edges 4 -> 7 and
        // 7 -> 9 the triangles (4, 7, p) and (7, 9, p) share the side between 7 and p: n[1] of the
        // first and n[2] of the second.
        const uint32_t b = triangles_[t].v[1];
        const uint32_t u = fan_start_[b == GHOST ? ghost_slot : b];
        triangles_[t].n[1] = u;
        triangles_[u].n[2] = t;
    }
    for (const uint32_t t : created_) {
        // The next search starts beside p, which is close to the next point because of the sorted
        // insertion order. The hint is taken from the finite triangles of the fan.
        if (!is_ghost(t)) {
            hint_ = t;
            break;
        }
    }
}

// Bowyer-Watson insertion into the unconstrained Delaunay triangulation.
bool Triangulator::insert_delaunay(uint32_t p) {
    const uint32_t start = locate(p, hint_);
    if (start == NONE) {
        error_ = "Point location failed at " + point_text(p) + ".";
        return false;
    }
    next_stamp();
    cavity_.clear();
    stack_.clear();
    stack_.push_back(start);
    mark_[start] = stamp_;
    while (!stack_.empty()) {
        const uint32_t t = stack_.back();
        stack_.pop_back();
        cavity_.push_back(t);
        for (int i = 0; i < 3; i++) {
            const uint32_t neighbour = triangles_[t].n[i];
            // The cavity grows from the located triangle through neighbours in conflict, so it
            // stays connected. Marking on push rather than on pop puts a triangle on the stack
            // once, even when two of its neighbours reach it.
            if (mark_[neighbour] == stamp_ || !in_conflict(neighbour, p)) continue;
            mark_[neighbour] = stamp_;
            stack_.push_back(neighbour);
        }
    }
    fill_cavity(p);
    return true;
}

bool Triangulator::insert_vertices() {
    const std::size_t n = points_.size();
    if (n < 3) {
        error_ = "At least 3 vertices are required.";
        return false;
    }
    // Vertex indices share their type with the reserved value GHOST and have to stay below it.
    if (n >= GHOST) {
        error_ = "Too many vertices.";
        return false;
    }
    std::vector<uint32_t> order = insertion_order(points_);
    std::size_t third = 2;
    while (third < n && orient(order[0], order[1], order[third]) == 0) third++;
    if (third == n) {
        error_ = "All vertices are collinear.";
        return false;
    }
    // The first triangle needs area, so the first point off the line through the first two moves
    // to third place. Swapping p1 and p2 then makes it counterclockwise, as the circle test
    // requires.
    std::swap(order[2], order[third]);
    uint32_t p0 = order[0], p1 = order[1], p2 = order[2];
    if (orient(p0, p1, p2) < 0) std::swap(p1, p2);

    fan_start_.assign(n + 1, NONE);
    const uint32_t t = new_triangle(p0, p1, p2);
    // One ghost triangle per side, each holding that side reversed. They are linked to the
    // triangle and to each other, so from here on each edge has a neighbour on both sides.
    const uint32_t g0 = new_triangle(p1, p0, GHOST);
    const uint32_t g1 = new_triangle(p2, p1, GHOST);
    const uint32_t g2 = new_triangle(p0, p2, GHOST);
    triangles_[t].n = {g0, g1, g2};
    triangles_[g0].n = {t, g2, g1};
    triangles_[g1].n = {t, g0, g2};
    triangles_[g2].n = {t, g1, g0};
    hint_ = t;
    for (std::size_t k = 3; k < n; k++)
        if (!insert_delaunay(order[k])) return false;
    return true;
}

// Flips the edge i of triangle t with the neighbouring triangle across it.
void Triangulator::flip(uint32_t t, int i) {
    // Copies are needed, as both slots are rewritten below. With t = (a, b, c) and d the far
    // vertex of u, the edge a-b gives way to c-d: t becomes (a, d, c) and u becomes (b, c, d). The
    // four points must form a convex quadrilateral.
    const Triangle tt = triangles_[t];
    const uint32_t a = tt.v[i], b = tt.v[next(i)], c = tt.v[prev(i)];
    const uint32_t u = tt.n[i];
    const Triangle uu = triangles_[u];
    const int j = index_in(uu, b);
    const uint32_t d = uu.v[prev(j)];
    const uint32_t tbc = tt.n[next(i)], tca = tt.n[prev(i)];
    const uint32_t uad = uu.n[next(j)], udb = uu.n[prev(j)];
    triangles_[t] = {{a, d, c}, {uad, u, tca}};
    triangles_[u] = {{b, c, d}, {tbc, t, udb}};
    // Two of the four outer neighbours now border the other triangle and must be told. Those
    // across c-a and d-b keep the triangle they had.
    if (uad != NONE) set_neighbour(uad, d, a, t);
    if (tbc != NONE) set_neighbour(tbc, c, b, u);
    vertex_triangle_[a] = t;
    vertex_triangle_[c] = t;
    vertex_triangle_[d] = t;
    vertex_triangle_[b] = u;
}

// Restores the constrained Delaunay property around the new vertex p by flipping the edges opposite p
// in the triangles of created_; constraint edges and hull edges are never flipped.
void Triangulator::legalize(uint32_t p) {
    stack_.assign(created_.begin(), created_.end());
    while (!stack_.empty()) {
        const uint32_t t = stack_.back();
        stack_.pop_back();
        if (is_ghost(t)) continue;
        const auto& tr = triangles_[t];
        const int k = index_in(tr, p);
        // index_in falls back to 2, so this makes sure that p really is a corner of the triangle.
        if (tr.v[k] != p) continue;
        const int i = next(k);
        const uint32_t a = tr.v[i], b = tr.v[next(i)], u = tr.n[i];
        if (u == NONE || is_ghost(u) || is_constrained(a, b)) continue;
        const auto& uu = triangles_[u];
        const uint32_t d = uu.v[prev(index_in(uu, b))];
        if (in_circle(points_[p], points_[a], points_[b], points_[d]) > 0) {
            flip(t, i);
            // After the flip both triangles have p as a corner and a new edge opposite it, so both
            // are tested again. The references tr and uu no longer describe the old triangles at
            // this point.
            stack_.push_back(t);
            stack_.push_back(u);
        }
    }
}

// Inserts p, a point on the open segment crossing the triangles of crossed, keeping the constraints.
bool Triangulator::insert_point_on_segment(uint32_t p, const std::vector<uint32_t>& crossed) {
    // Tells whether p is in the closed triangle and on how many of its edges: none means inside,
    // one means on that edge, two means at a corner. zero_edge is the last edge found and matters
    // just when there is a single one.
    auto holds = [&](uint32_t t, int& zeros, int& zero_edge) {
        const auto& tr = triangles_[t];
        zeros = 0;
        zero_edge = -1;
        for (int i = 0; i < 3; i++) {
            const int o = orient(tr.v[i], tr.v[next(i)], p);
            if (o < 0) return false;
            if (o == 0) {
                zeros++;
                zero_edge = i;
            }
        }
        return true;
    };
    uint32_t t = NONE;
    int zeros = 0, zero_edge = -1;
    for (const uint32_t c : crossed) {
        if (holds(c, zeros, zero_edge)) {
            t = c;
            break;
        }
    }
    if (t == NONE) {
        // The midpoint could not be represented on the segment: find it anywhere.
        t = locate(p, crossed.front());
        if (t == NONE || is_ghost(t) || !holds(t, zeros, zero_edge)) {
            error_ = "Unable to locate the inserted vertex " + point_text(p) + ".";
            return false;
        }
    }
    if (zeros > 1) {
        error_ = "Inserted vertex " + point_text(p) + " coincides with an existing vertex.";
        return false;
    }
    next_stamp();
    cavity_.clear();
    cavity_.push_back(t);
    mark_[t] = stamp_;
    if (zeros == 1) {
        const auto& tr = triangles_[t];
        const uint32_t a = tr.v[zero_edge], b = tr.v[next(zero_edge)];
        // Constraints are stored by their two end vertices, so splitting such an edge here would
        // leave the stored count attached to an edge that no longer exists.
        if (is_constrained(a, b)) {
            error_ = "Inserted vertex " + point_text(p) + " lies on a constraint edge.";
            return false;
        }
        // With p on an edge both triangles beside it are replaced. On the hull the second one is a
        // ghost, and the fan then runs the hull through p.
        const uint32_t u = tr.n[zero_edge];
        cavity_.push_back(u);
        mark_[u] = stamp_;
    }
    fill_cavity(p);
    legalize(p);
    return true;
}

// Traces the segment from a to b. `crossed` receives the triangles in order from a to b, `left`
// and `right` the vertices of the cut edges on each side, also in that order; they are complete
// just for Walk::Crosses. For Walk::VertexOnEdge, on_edge is the first vertex met on the way and
// the caller splits there.
Triangulator::Walk Triangulator::walk(uint32_t a, uint32_t b, std::vector<uint32_t>& crossed,
                                      std::vector<uint32_t>& left, std::vector<uint32_t>& right,
                                      uint32_t& on_edge) {
    crossed.clear();
    left.clear();
    right.clear();
    const DoublePoint& pa = points_[a];
    const DoublePoint& pb = points_[b];
    // The triangle around a whose wedge holds the direction to b.
    const uint32_t start = vertex_triangle_[a];
    uint32_t t = start;
    uint32_t found = NONE;
    int edge = 0;
    std::size_t guard = 0;
    do {
        const auto& tr = triangles_[t];
        const int i = index_in(tr, a);
        if (!is_ghost(t)) {
            const uint32_t x = tr.v[next(i)], y = tr.v[prev(i)];
            if (x == b || y == b) return Walk::EdgeExists;
            const int ox = orient(a, b, x), oy = orient(a, b, y);
            if (ox == 0 && same_direction(pa, pb, points_[x])) {
                on_edge = x;
                return Walk::VertexOnEdge;
            }
            if (oy == 0 && same_direction(pa, pb, points_[y])) {
                on_edge = y;
                return Walk::VertexOnEdge;
            }
            // x on the right and y on the left of the direction to b mean that the segment leaves
            // through the edge opposite a. The collinear cases have returned above, so strict
            // signs suffice.
            if (ox < 0 && oy > 0) {
                found = t;
                edge = next(i);
                break;
            }
        }
        // Turns around a across the edge that ends there. Ghost triangles are skipped in the tests
        // but still stepped through, so a full turn also works when a is on the hull.
        t = tr.n[prev(i)];
        if (++guard > triangles_.size()) break;
    } while (t != start);
    if (found == NONE) {
        error_ = "Unable to trace the edge " + point_text(a) + "-" + point_text(b) + ".";
        return Walk::Failed;
    }
    t = found;
    crossed.push_back(t);
    right.push_back(triangles_[t].v[edge]);
    left.push_back(triangles_[t].v[next(edge)]);
    // Cross edges (right -> left) until b is reached.
    while (true) {
        const auto& tr = triangles_[t];
        const uint32_t r = tr.v[edge], l = tr.v[next(edge)];
        if (is_constrained(r, l)) {
            error_ = "Intersecting constraint edges " + point_text(a) + "-" + point_text(b) + " and " +
                     point_text(r) + "-" + point_text(l) + ".";
            return Walk::Failed;
        }
        const uint32_t u = tr.n[edge];
        const auto& uu = triangles_[u];
        const int j = index_in(uu, l);
        const uint32_t w = uu.v[prev(j)];
        // The segment between two vertices stays inside the hull, so meeting the ghost vertex
        // means that the trace has gone wrong.
        if (w == GHOST || uu.v[next(j)] != r) {
            error_ = "Unable to trace the edge " + point_text(a) + "-" + point_text(b) + ".";
            return Walk::Failed;
        }
        crossed.push_back(u);
        if (w == b) return Walk::Crosses;
        const int o = orient(a, b, w);
        if (o == 0) {
            on_edge = w;
            return Walk::VertexOnEdge;
        }
        t = u;
        // w replaces the end of the cut edge on its own side, and the segment leaves u through the
        // edge from the current right vertex to the current left one. For w on the right that is w
        // -> l, otherwise r -> w.
        if (o < 0) {
            right.push_back(w);
            edge = prev(j);
        } else {
            left.push_back(w);
            edge = next(j);
        }
    }
}

// Replaces the triangles crossed by the segment a-b by the constrained Delaunay triangulations of the
// two pseudo-polygons on its sides, and makes a-b a constraint edge.
bool Triangulator::retriangulate(uint32_t a, uint32_t b, const std::vector<uint32_t>& crossed,
                                 const std::vector<uint32_t>& left, const std::vector<uint32_t>& right) {
    next_stamp();
    for (const uint32_t t : crossed) mark_[t] = stamp_;
    boundary_.clear();
    for (const uint32_t t : crossed) {
        const auto& tr = triangles_[t];
        for (int i = 0; i < 3; i++) {
            const uint32_t neighbour = tr.n[i];
            if (neighbour == NONE || mark_[neighbour] != stamp_) boundary_.push_back({tr.v[i], tr.v[next(i)], neighbour});
        }
    }

    std::vector<std::array<uint32_t, 3>> filling;
    filling.reserve(left.size() + right.size());
    struct Task {
        uint32_t a, b;
        std::size_t lo, hi;
    };
    std::vector<Task> tasks;
    auto triangulate_side = [&](uint32_t base_a, uint32_t base_b, const std::vector<uint32_t>& chain) {
        tasks.push_back({base_a, base_b, 0, chain.size()});
        while (!tasks.empty()) {
            const Task task = tasks.back();
            tasks.pop_back();
            if (task.lo >= task.hi) continue;
            // Picks the chain vertex whose circle with the base holds no other vertex of the
            // chain. It splits the chain in two, and each part is filled the same way over its new
            // base. An explicit task stack avoids deep recursion when a long chain splits
            // unevenly.
            std::size_t c = task.lo;
            for (std::size_t k = task.lo + 1; k < task.hi; k++)
                if (in_circle(points_[task.a], points_[task.b], points_[chain[c]], points_[chain[k]]) > 0) c = k;
            filling.push_back({task.a, task.b, chain[c]});
            tasks.push_back({task.a, chain[c], task.lo, c});
            tasks.push_back({chain[c], task.b, c + 1, task.hi});
        }
    };
    triangulate_side(a, b, left);
    // Seen from b to a the right side lies on the left, which gives the circle test its expected
    // orientation. The chain has to run from the start of the base to its end, hence the reversal.
    const std::vector<uint32_t> reversed(right.rbegin(), right.rend());
    triangulate_side(b, a, reversed);
    // A task uses up one chain vertex per triangle, so the filling has as many triangles as both
    // chains have vertices. With a single cut edge two triangles are crossed, each chain has one
    // vertex and two triangles replace them.
    if (filling.size() != crossed.size()) {
        error_ = "Unable to insert the edge " + point_text(a) + "-" + point_text(b) + ".";
        return false;
    }
    // Checked before anything is deleted, so a failure here leaves the mesh as it was.
    for (const auto& tri : filling) {
        if (orient(tri[0], tri[1], tri[2]) <= 0) {
            error_ = "Unable to insert the edge " + point_text(a) + "-" + point_text(b) + ".";
            return false;
        }
    }

    for (const uint32_t t : crossed) delete_triangle(t);
    // Directed edges of the new triangles, sorted, to pair each with its reverse.
    struct HalfEdge {
        uint64_t key;
        uint32_t triangle;
        int index;
        bool operator<(const HalfEdge& o) const { return key < o.key; }
    };
    std::vector<HalfEdge> half_edges;
    half_edges.reserve(3 * filling.size());
    for (const auto& tri : filling) {
        const uint32_t t = new_triangle(tri[0], tri[1], tri[2]);
        for (int i = 0; i < 3; i++)
            half_edges.push_back({uint64_t(tri[i]) << 32 | tri[next(i)], t, i});
    }
    std::sort(half_edges.begin(), half_edges.end());
    auto find = [&](uint32_t from, uint32_t to) -> const HalfEdge* {
        const HalfEdge probe{uint64_t(from) << 32 | to, 0, 0};
        const auto it = std::lower_bound(half_edges.begin(), half_edges.end(), probe);
        return (it != half_edges.end() && it->key == probe.key) ? &*it : nullptr;
    };
    // An inner edge appears twice, once in each direction, and is linked from both sides. Rim
    // edges have no reverse here and get their outer neighbour from boundary_ below.
    for (const auto& h : half_edges) {
        const uint32_t from = uint32_t(h.key >> 32), to = uint32_t(h.key);
        if (const HalfEdge* twin = find(to, from)) triangles_[h.triangle].n[h.index] = twin->triangle;
    }
    for (const auto& e : boundary_) {
        const HalfEdge* h = find(e.a, e.b);
        if (h == nullptr) {
            error_ = "Unable to insert the edge " + point_text(a) + "-" + point_text(b) + ".";
            return false;
        }
        triangles_[h->triangle].n[h->index] = e.outside;
        if (e.outside != NONE) set_neighbour(e.outside, e.b, e.a, h->triangle);
    }
    hint_ = half_edges.front().triangle;
    add_constraint(a, b, 1);
    return true;
}

bool Triangulator::insert_edges(const std::vector<std::pair<uint32_t, uint32_t>>& edges, bool conforming) {
    if (triangles_.empty()) {
        // An earlier message, such as one from insert_vertices, says more and is kept.
        if (error_.empty()) error_ = "No triangulation to insert edges into.";
        return false;
    }
    // Taken from the point count before any splitting, so the limit does not grow along with the
    // points added: 1000 points give 116000.
    const std::size_t vertex_limit = 16 * points_.size() + 100000;
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    std::vector<uint32_t> crossed, left, right;
    for (const auto& edge : edges) {
        if (edge.first >= points_.size() || edge.second >= points_.size()) {
            error_ = "Edge vertex index out of range.";
            return false;
        }
        pending.assign(1, edge);
        while (!pending.empty()) {
            const auto [a, b] = pending.back();
            pending.pop_back();
            if (a == b) continue;
            uint32_t w = NONE;
            switch (walk(a, b, crossed, left, right, w)) {
                case Walk::EdgeExists:
                    add_constraint(a, b, 1);
                    break;
                case Walk::VertexOnEdge:
                    // The part starting at a is pushed last and so traced first. Each part is
                    // walked afresh, since the mesh may have changed in between.
                    pending.push_back({w, b});
                    pending.push_back({a, w});
                    break;
                case Walk::Crosses:
                    if (conforming) {
                        const DoublePoint& pa = points_[a];
                        const DoublePoint& pb = points_[b];
                        DoublePoint m{(pa.x + pb.x) * 0.5, (pa.y + pb.y) * 0.5};
                        // The sum of two huge coordinates can overflow although their midpoint is
                        // representable; halving first avoids that. The plain form is preferred
                        // because halving can lose bits of very small values.
                        if (!std::isfinite(m.x) || !std::isfinite(m.y)) m = {pa.x * 0.5 + pb.x * 0.5, pa.y * 0.5 + pb.y * 0.5};
                        // The ends are so close that the midpoint rounds to one of them, and
                        // splitting would go on for ever.
                        if (m == pa || m == pb) {
                            error_ = "Unable to split the edge " + point_text(a) + "-" + point_text(b) + ".";
                            return false;
                        }
                        if (points_.size() >= vertex_limit) {
                            error_ = "Too many vertices inserted to conform to the edges.";
                            return false;
                        }
                        const uint32_t p = static_cast<uint32_t>(points_.size());
                        // This can move points_, so pa and pb must not be used afterwards.
                        // vertex_triangle_ has to grow in step, because new_triangle writes to it
                        // by vertex index.
                        points_.push_back(m);
                        vertex_triangle_.push_back(NONE);
                        if (!insert_point_on_segment(p, crossed)) return false;
                        pending.push_back({p, b});
                        pending.push_back({a, p});
                    } else if (!retriangulate(a, b, crossed, left, right)) {
                        return false;
                    }
                    break;
                case Walk::Failed:
                    return false;
            }
        }
    }
    return true;
}

// Renumbers the kept triangles without gaps: flags 0, 1, 0, 1 turn old triangles 1 and 3 into 0
// and 1, and links to dropped ones become NONE. `keep` needs one flag per slot and must exclude
// dead and ghost triangles, since their vertices are no valid index into vertex_triangle_.
void Triangulator::compact(const std::vector<char>& keep) {
    std::vector<uint32_t> index(triangles_.size(), NONE);
    uint32_t count = 0;
    for (std::size_t t = 0; t < triangles_.size(); t++)
        if (keep[t]) index[t] = count++;
    std::vector<Triangle> kept;
    kept.reserve(count);
    for (std::size_t t = 0; t < triangles_.size(); t++) {
        if (!keep[t]) continue;
        Triangle tr = triangles_[t];
        for (auto& n : tr.n) n = (n == NONE) ? NONE : index[n];
        kept.push_back(tr);
    }
    triangles_ = std::move(kept);
    free_.clear();
    mark_.assign(triangles_.size(), 0);
    stamp_ = 0;
    // Cleared first, so that a vertex without any kept triangle ends up with NONE instead of an
    // old number.
    for (auto& t : vertex_triangle_) t = NONE;
    for (std::size_t t = 0; t < triangles_.size(); t++)
        for (const uint32_t v : triangles_[t].v) vertex_triangle_[v] = static_cast<uint32_t>(t);
    hint_ = triangles_.empty() ? NONE : 0;
}

void Triangulator::erase_outer_and_holes() {
    const std::size_t count = triangles_.size();
    // Parity of the constraint crossings from outside; 2 = not reached yet.
    std::vector<uint8_t> parity(count, 2);
    std::vector<uint32_t> queue;
    for (std::size_t t = 0; t < count; t++) {
        if (triangles_[t].v[0] != NONE && is_ghost(static_cast<uint32_t>(t))) {
            parity[t] = 0;
            queue.push_back(static_cast<uint32_t>(t));
        }
    }
    // The queue grows while it is read, so it is walked by index and its size is read again on
    // each pass.
    for (std::size_t head = 0; head < queue.size(); head++) {
        const uint32_t t = queue[head];
        const auto& tr = triangles_[t];
        for (int i = 0; i < 3; i++) {
            const uint32_t u = tr.n[i];
            if (u == NONE || parity[u] != 2) continue;
            const uint32_t a = tr.v[i], b = tr.v[next(i)];
            const uint32_t crossings = (a == GHOST || b == GHOST) ? 0 : constraint_count(a, b);
            // An odd count flips the parity. Crossing an outer ring gives 1 and the triangle is
            // kept, crossing a hole's ring inside it gives 0 again, and an edge added twice
            // changes nothing. The first path to reach a triangle decides, so the result is
            // independent of the path just when the constraints form closed rings.
            parity[u] = parity[t] ^ uint8_t(crossings & 1);
            queue.push_back(u);
        }
    }
    std::vector<char> keep(count, 0);
    for (std::size_t t = 0; t < count; t++)
        keep[t] = triangles_[t].v[0] != NONE && !is_ghost(static_cast<uint32_t>(t)) && parity[t] == 1;
    compact(keep);
}

void Triangulator::erase_hull_exterior() {
    // Keeps the finite triangles, so the whole convex hull of the points stays whatever the
    // constraints are.
    std::vector<char> keep(triangles_.size(), 0);
    for (std::size_t t = 0; t < triangles_.size(); t++)
        keep[t] = triangles_[t].v[0] != NONE && !is_ghost(static_cast<uint32_t>(t));
    compact(keep);
}

}  // namespace lumo::cdt
