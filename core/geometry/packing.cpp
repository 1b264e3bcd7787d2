/*
 * Packs rectangles into one bin by keeping a list of maximal free rectangles, which may overlap
 * one another. A search scores every free rectangle that can hold a size and proposes a position;
 * place() then carves that position out of each free rectangle it overlaps, so the next search
 * works on the updated list. Searches are const and leave the bin untouched. pack_rectangles
 * drives this from outside: each attempt starts with a fresh, empty bin, and the target size grows
 * between attempts until all sizes are placed or the limit ends the loop.
 */
#include "geometry/packing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>

#include <boost/multiprecision/cpp_int.hpp>

namespace lumo {

namespace {

// Serves both as the worst score and as the extent of a bin side that has no limit.
constexpr int64_t LARGEST = std::numeric_limits<int64_t>::max();

// a lies within b.
bool within(const BinRect& a, const BinRect& b) {
    // Edges may coincide, so two equal rectangles lie within each other; add_new_free relies on
    // this to drop duplicates.
    return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
}

// Common length of [a1, a2] and [b1, b2].
int64_t common_length(int64_t a1, int64_t a2, int64_t b1, int64_t b2) {
    // Intervals that merely touch pass this test and give 0 below: [0, 4] and [4, 9] yield min(4,
    // 9) - max(0, 4) = 0.
    if (a2 < b1 || b2 < a1) return 0;
    return std::min(a2, b2) - std::max(a1, b1);
}

// Leftover areas can come close to 2^126, so narrowing clamps instead of wrapping. Areas beyond 64
// bits become equal here, which is why search compares the unsaturated values and narrows
// afterwards.
int64_t saturate(__int128 v) {
    if (v > LARGEST) return LARGEST;
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Bin extent for a target size: the target rounded, capped by the maximum (and by the 64-bit range).
int64_t bin_extent(double target, int64_t maximum) {
    const double rounded = std::trunc(target + 0.5);
    // The bound is 2^63, the first double that no longer fits int64_t, where the cast would be
    // undefined. The negated comparison sends NaN and infinity the same way, to the maximum.
    if (!(rounded < 9223372036854775808.0)) return maximum;
    return std::min(maximum, static_cast<int64_t>(rounded));
}

}  // namespace

PackingBin::PackingBin(int64_t bin_width, int64_t bin_height, bool rotation_allowed)
    : width(bin_width), height(bin_height), allow_rotation(rotation_allowed) {
    // An empty bin is one free rectangle covering all of it. Later free rectangles are cut from
    // this one, so they stay inside the bin.
    free.push_back({0, 0, width, height});
}

// Tries every free rectangle with the size upright and, with rotation, turned; the first strictly
// better (score 1, score 2) wins. Scores are exact.
template <class Score>
static BinRect search(const PackingBin& bin, int64_t w, int64_t h, Score score, __int128& best1, __int128& best2,
                      bool& found) {
    BinRect best;
    found = false;
    for (const auto& f : bin.free) {
        // The upright turn comes first, so it wins a tie with the turned one in the same free
        // rectangle.
        for (int turn = 0; turn < (bin.allow_rotation ? 2 : 1); turn++) {
            const int64_t cw = turn ? h : w, ch = turn ? w : h;
            if (f.width < cw || f.height < ch) continue;
            __int128 s1, s2;
            score(f, cw, ch, s1, s2);
            // The found test lets the first candidate in whatever best1 and best2 hold on entry,
            // so their initial values never decide a result.
            if (!found || s1 < best1 || (s1 == best1 && s2 < best2)) {
                best = {f.x, f.y, cw, ch};
                best1 = s1;
                best2 = s2;
                found = true;
            }
        }
    }
    return best;
}

// `search` with the two best scores saturated to 64 bits (the largest value when nothing fits).
template <class Score>
static BinRect search_scored(const PackingBin& bin, int64_t w, int64_t h, Score score, int64_t& score1,
                             int64_t& score2) {
    __int128 s1 = LARGEST, s2 = LARGEST;
    bool found;
    const BinRect node = search(bin, w, h, score, s1, s2, found);
    score1 = found ? saturate(s1) : LARGEST;
    score2 = found ? saturate(s2) : LARGEST;
    return node;
}

BinRect PackingBin::find_short_side_fit(int64_t w, int64_t h, int64_t& score1, int64_t& score2) const {
    return search_scored(
        *this, w, h,
        [](const BinRect& f, int64_t cw, int64_t ch, __int128& a, __int128& b) {
            // A 7 x 6 size in a 10 x 8 free rectangle leaves dx = 3 and dy = 2, giving the scores
            // (2, 3): the tighter side decides, the looser one breaks ties.
            const int64_t dx = f.width - cw, dy = f.height - ch;
            a = std::min(dx, dy);
            b = std::max(dx, dy);
        },
        score1, score2);
}

BinRect PackingBin::find_long_side_fit(int64_t w, int64_t h, int64_t& score1, int64_t& score2) const {
    return search_scored(
        *this, w, h,
        [](const BinRect& f, int64_t cw, int64_t ch, __int128& a, __int128& b) {
            // The same leftovers as for the short side, ranked the other way round: 7 x 6 in 10 x
            // 8 scores (3, 2).
            const int64_t dx = f.width - cw, dy = f.height - ch;
            a = std::max(dx, dy);
            b = std::min(dx, dy);
        },
        score1, score2);
}

BinRect PackingBin::find_area_fit(int64_t w, int64_t h, int64_t& score1, int64_t& score2) const {
    return search_scored(
        *this, w, h,
        [](const BinRect& f, int64_t cw, int64_t ch, __int128& a, __int128& b) {
            // Both products stay below 2^126: the leftover area is exact.
            a = static_cast<__int128>(f.width) * f.height - static_cast<__int128>(cw) * ch;
            // Equal leftover areas are settled by the tighter side: 7 x 6 in 10 x 8 scores (80 -
            // 42, 2) = (38, 2).
            b = std::min(f.width - cw, f.height - ch);
        },
        score1, score2);
}

BinRect PackingBin::find_bottom_left(int64_t w, int64_t h, int64_t& score1, int64_t& score2) const {
    return search_scored(
        *this, w, h,
        [](const BinRect& f, int64_t cw, int64_t ch, __int128& a, __int128& b) {
            // The score is the top edge the placed rectangle would have, then its left edge, so
            // the lowest and then leftmost position wins. With rotation this favours laying a size
            // flat.
            a = static_cast<__int128>(f.y) + ch;
            b = f.x;
        },
        score1, score2);
}

BinRect PackingBin::find_contact_point(int64_t w, int64_t h, int64_t& score1) const {
    __int128 s1 = 0, s2 = 0;
    bool found;
    // Larger contact is better: compare negated scores.
    const BinRect node = search(
        *this, w, h,
        [this](const BinRect& f, int64_t cw, int64_t ch, __int128& a, __int128& b) {
            // contact_score walks all placed rectangles, so one search costs the number of free
            // rectangles times the number of used ones.
            a = -static_cast<__int128>(contact_score(f.x, f.y, cw, ch));
            b = 0;
        },
        s1, s2, found);
    // A real contact length is 0 or more, so -1 marks "nothing fits" without clashing with a
    // candidate that touches nothing.
    score1 = found ? saturate(-s1) : -1;
    return node;
}

int64_t PackingBin::contact_score(int64_t x, int64_t y, int64_t w, int64_t h) const {
    __int128 score = 0;
    // A side lying on a bin wall counts in full, and once even if both opposite walls are touched.
    // In a 10 x 10 bin a 4 x 3 rectangle at (0, 0) scores 3 + 4 = 7.
    if (x == 0 || x + w == width) score += h;
    if (y == 0 || y + h == height) score += w;
    for (const auto& u : used) {
        // Equal coordinates mean the two edges lie on one line; common_length then counts just the
        // stretch they share, which is 0 for a corner contact or for rectangles further apart.
        if (u.x == x + w || u.x + u.width == x) score += common_length(u.y, u.y + u.height, y, y + h);
        if (u.y == y + h || u.y + u.height == y) score += common_length(u.x, u.x + u.width, x, x + w);
    }
    return saturate(score);
}

bool PackingBin::split_free(const BinRect& f, const BinRect& u) {
    // Touching edges are no overlap: f then stays in the free list as it is.
    if (u.x >= f.x + f.width || u.x + u.width <= f.x || u.y >= f.y + f.height || u.y + u.height <= f.y) return false;
    // Strips cut from one f cannot contain each other, so add_new_free needs to compare a new
    // strip with the entries before this mark and no others.
    new_free_earlier = new_free.size();
    if (u.x < f.x + f.width && u.x + u.width > f.x) {
        // Each strip keeps the full width or height of f, so strips overlap. Cutting (0, 0, 4, 3)
        // out of (0, 0, 10, 10) leaves (0, 3, 10, 7) above and (4, 0, 6, 10) to the right.
        if (u.y > f.y && u.y < f.y + f.height) add_new_free({f.x, f.y, f.width, u.y - f.y});
        if (u.y + u.height < f.y + f.height)
            add_new_free({f.x, u.y + u.height, f.width, f.y + f.height - (u.y + u.height)});
    }
    if (u.y < f.y + f.height && u.y + u.height > f.y) {
        if (u.x > f.x && u.x < f.x + f.width) add_new_free({f.x, f.y, u.x - f.x, f.height});
        if (u.x + u.width < f.x + f.width)
            add_new_free({u.x + u.width, f.y, f.x + f.width - (u.x + u.width), f.height});
    }
    return true;
}

void PackingBin::add_new_free(const BinRect& rect) {
    for (uint64_t i = 0; i < new_free_earlier;) {
        const BinRect& e = new_free[i];
        if (within(rect, e)) return;
        if (within(e, rect)) {
            // Removes entry i while keeping the earlier entries in front: the last earlier entry
            // fills slot i, and the last entry of all fills the slot that frees. Removing A from A
            // B C | D gives C B | D. The index i stays, so the entry moved in is tested too.
            new_free_earlier--;
            new_free[i] = new_free[new_free_earlier];
            new_free[new_free_earlier] = new_free.back();
            new_free.pop_back();
        } else {
            i++;
        }
    }
    new_free.push_back(rect);
}

void PackingBin::place(const BinRect& node) {
    for (std::size_t i = 0; i < free.size();) {
        const BinRect f = free[i];
        if (split_free(f, node)) {
            // Moving the last entry into the gap changes the list's order, and with it which of
            // several equally good candidates a later search meets first.
            free[i] = free.back();
            free.pop_back();
        } else {
            i++;
        }
    }
    // A new strip inside a surviving free rectangle adds nothing and is dropped. The reverse test
    // is not needed: a strip is part of a free rectangle just removed, and no free rectangle lay
    // within another before.
    for (const auto& f : free) {
        for (std::size_t j = 0; j < new_free.size();) {
            if (within(new_free[j], f)) {
                new_free[j] = new_free.back();
                new_free.pop_back();
            } else {
                j++;
            }
        }
    }
    free.insert(free.end(), new_free.begin(), new_free.end());
    new_free.clear();
    new_free_earlier = 0;
    used.push_back(node);
}

// Runs the method's search; contact point's score is negated so that smaller is better throughout.
static BinRect find_with(const PackingBin& bin, PackingMethod method, int64_t w, int64_t h, int64_t& score1,
                         int64_t& score2) {
    switch (method) {
        case PackingMethod::BestShortSideFit:
            return bin.find_short_side_fit(w, h, score1, score2);
        case PackingMethod::BestLongSideFit:
            return bin.find_long_side_fit(w, h, score1, score2);
        case PackingMethod::BestAreaFit:
            return bin.find_area_fit(w, h, score1, score2);
        case PackingMethod::BottomLeft:
            return bin.find_bottom_left(w, h, score1, score2);
        case PackingMethod::ContactPoint: {
            const BinRect node = bin.find_contact_point(w, h, score1);
            // "Nothing fits" turns from -1 into 1, which still ranks behind every real contact, as
            // those become 0 or less.
            score1 = -score1;
            score2 = LARGEST;
            return node;
        }
    }
    score1 = score2 = LARGEST;
    return {};
}

BinRect PackingBin::insert(const IntPoint& size, PackingMethod method) {
    int64_t score1, score2;
    const BinRect node = find_with(*this, method, size.x, size.y, score1, score2);
    // A zero height is the sign that nothing fitted; sizes must therefore have a positive height,
    // which pack_rectangles checks beforehand.
    if (node.height != 0) place(node);
    return node;
}

std::vector<BinRect> PackingBin::insert_all(std::vector<IntPoint>& sizes, PackingMethod method) {
    std::vector<BinRect> placed;
    while (!sizes.empty()) {
        bool any = false;
        int64_t best1 = LARGEST, best2 = LARGEST;
        std::size_t best_index = 0;
        BinRect best_node;
        // Every remaining size is searched again in each round, because the last placement changed
        // the free rectangles and so the scores.
        for (std::size_t i = 0; i < sizes.size(); i++) {
            int64_t score1, score2;
            const BinRect node = find_with(*this, method, sizes[i].x, sizes[i].y, score1, score2);
            if (node.height == 0) continue;
            // The any flag is needed because a size that fits can itself have saturated scores
            // equal to LARGEST.
            if (!any || score1 < best1 || (score1 == best1 && score2 < best2)) {
                any = true;
                best1 = score1;
                best2 = score2;
                best_index = i;
                best_node = node;
            }
        }
        if (!any) break;
        place(best_node);
        placed.push_back(best_node);
        // This reorders the sizes, so a placed rectangle cannot be traced back to its input by
        // position; pack_rectangles matches by dimensions instead.
        sizes[best_index] = sizes.back();
        sizes.pop_back();
    }
    return placed;
}

std::vector<PackedRectangle> pack_rectangles(const std::vector<IntPoint>& sizes, PackingMethod method, IntPoint max_size,
                                             double aspect_ratio, double growth_factor, bool in_order,
                                             bool allow_rotation, ErrorHandler& error) {
    std::vector<PackedRectangle> result;
    if (max_size.x <= 0) max_size.x = LARGEST;
    if (max_size.y <= 0) max_size.y = LARGEST;
    // The negated test also catches NaN. The ratio then follows the limits: a maximum of 400 x 100
    // gives 4.
    if (!(aspect_ratio > 0.0)) aspect_ratio = static_cast<double>(max_size.x) / static_cast<double>(max_size.y);
    // With a factor of 1 or less the targets would not grow and the loop below might not end.
    if (!(growth_factor > 1.0)) growth_factor = 1.1;

    // Each product stays below 2^126, so 256 bits hold the exact sum for any number of sizes.
    boost::multiprecision::int256_t total = 0;
    for (const auto& s : sizes) {
        if (s.x <= 0 || s.y <= 0) {
            error.set_error("Sizes must all be positive for packing.");
            return result;
        }
        total += boost::multiprecision::int256_t(s.x) * s.y;
    }
    if (sizes.empty()) return result;

    const double area = total.convert_to<double>();
    // These give w * h = area and w / h = aspect_ratio: an area of 400 with ratio 4 starts at 40 x
    // 10.
    double w = std::sqrt(area * aspect_ratio);
    double h = std::sqrt(area / aspect_ratio);
    // A side below one unit is raised to 1 and the other side grows by the same factor, which
    // keeps the ratio: 0.5 x 8 becomes 1 x 16.
    if (w < 1.0) {
        h = h / w;
        w = 1.0;
    } else if (h < 1.0) {
        w = w / h;
        h = 1.0;
    }
    const double max_width = static_cast<double>(max_size.x), max_height = static_cast<double>(max_size.y);
    while (true) {
        result.clear();
        PackingBin bin(bin_extent(w, max_size.x), bin_extent(h, max_size.y), allow_rotation);
        if (in_order) {
            for (std::size_t i = 0; i < sizes.size(); i++) {
                const BinRect node = bin.insert(sizes[i], method);
                // Rotation is read back from the node's dimensions, so a square counts as upright.
                // The all-zero node of a size that did not fit matches neither test and is left
                // out.
                if (node.width == sizes[i].x && node.height == sizes[i].y)
                    result.push_back({i, node.x, node.y, false});
                else if (allow_rotation && node.width == sizes[i].y && node.height == sizes[i].x)
                    result.push_back({i, node.x, node.y, true});
            }
        } else {
            // insert_all empties the list it is given, and a later attempt needs the sizes again.
            std::vector<IntPoint> remaining = sizes;
            const std::vector<BinRect> placed = bin.insert_all(remaining, method);
            // Unmatched indices of every size, lowest first: a placed node takes the lowest index whose
            // size equals it upright or, with rotation, turned.
            std::map<IntPoint, std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>>> unmatched;
            for (uint64_t i = 0; i < sizes.size(); i++) unmatched[sizes[i]].push(i);
            for (const auto& node : placed) {
                const IntPoint upright{node.width, node.height}, turned{node.height, node.width};
                auto a = unmatched.find(upright);
                // For a square both lookups would return the same queue, so the turned one is
                // skipped.
                auto b = (allow_rotation && turned != upright) ? unmatched.find(turned) : unmatched.end();
                if (a != unmatched.end() && a->second.empty()) a = unmatched.end();
                if (b != unmatched.end() && b->second.empty()) b = unmatched.end();
                if (a == unmatched.end() && b == unmatched.end()) continue;
                // The lower index wins, even if that means a rotation. With sizes (2, 5) and (5,
                // 2), a placed 5 x 2 node takes index 0 as rotated, since 0 < 1.
                const bool rotated = a == unmatched.end() || (b != unmatched.end() && b->second.top() < a->second.top());
                auto& queue = rotated ? b->second : a->second;
                result.push_back({queue.top(), node.x, node.y, rotated});
                queue.pop();
            }
        }
        w *= growth_factor;
        h *= growth_factor;
        if (result.size() == sizes.size()) break;
        // Growth continues while the next target of at least one side is within its maximum;
        // bin_extent holds the other side at its cap. When the loop ends here, the last attempt's
        // placements are returned although some sizes are missing.
        if (!(w <= max_width || h <= max_height)) break;
    }
    return result;
}

}  // namespace lumo
