#include "routing/matching/match_bus.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo {

namespace {

// Database units to μm as from_database, with its common case (exact operands, one rounding) inline.
double to_user(int64_t value) {
    constexpr int64_t exact = int64_t(1) << 53;
    return value > -exact && value < exact ? double(value) / double(DATABASE_UNIT) : from_database(value);
}

// The smallest and largest coordinates of the nets' starts and ends, per axis (database units).
struct Extremes {
    int64_t start_low[2], start_high[2], end_low[2], end_high[2];
};

Extremes extremes(const std::vector<CensusEntry>& entries) {
    const IntPoint& s0 = entries[0].start;
    const IntPoint& e0 = entries[0].end;
    Extremes x{{s0.x, s0.y}, {s0.x, s0.y}, {e0.x, e0.y}, {e0.x, e0.y}};
    for (const CensusEntry& entry : entries) {
        x.start_low[0] = std::min(x.start_low[0], entry.start.x);
        x.start_high[0] = std::max(x.start_high[0], entry.start.x);
        x.start_low[1] = std::min(x.start_low[1], entry.start.y);
        x.start_high[1] = std::max(x.start_high[1], entry.start.y);
        x.end_low[0] = std::min(x.end_low[0], entry.end.x);
        x.end_high[0] = std::max(x.end_high[0], entry.end.x);
        x.end_low[1] = std::min(x.end_low[1], entry.end.y);
        x.end_high[1] = std::max(x.end_high[1], entry.end.y);
    }
    return x;
}

template <int Axis>
bool fits_axis(const std::vector<CensusEntry>& entries, const Extremes& x, BusFan& fan) {
    const std::size_t n = entries.size();
    // (along, across) of a point in μm.
    auto along = [](const IntPoint& p) { return to_user(Axis == 0 ? p.x : p.y); };
    auto across = [](const IntPoint& p) { return to_user(Axis == 0 ? p.y : p.x); };
    // Database units convert monotonically, so the spreads come from the integer extremes.
    const double source = along(entries[0].start);
    const double goal = along(entries[0].end);
    if (from_database(x.start_high[Axis]) - from_database(x.start_low[Axis]) > 0.001 ||
        from_database(x.end_high[Axis]) - from_database(x.end_low[Axis]) > 0.001 || !(source < goal))
        return false;

    std::vector<double> sources(n), goals(n);
    // Whether the nets climb at both ends in group order; then they are in source order already.
    bool climbing = true;
    for (std::size_t i = 0; i < n; i++) {
        sources[i] = across(entries[i].start);
        goals[i] = across(entries[i].end);
        if (i > 0) climbing &= (sources[i] - sources[i - 1] > 1e-6) & (goals[i] - goals[i - 1] > 1e-6);
    }
    if (!climbing) {
        // Nets already in source order keep their order under the stable sort, and do not climb.
        bool sorted = true;
        for (std::size_t i = 1; i < n && sorted; i++) sorted = !(sources[i] < sources[i - 1]);
        if (sorted) return false;
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return sources[a] < sources[b]; });
        for (std::size_t i = 1; i < n; i++) {
            const std::size_t previous = order[i - 1];
            const std::size_t current = order[i];
            if (!(sources[current] - sources[previous] > 1e-6) || !(goals[current] - goals[previous] > 1e-6))
                return false;
        }
    }
    fan.axis = Axis;
    fan.source = source;
    fan.goal = goal;
    fan.source_levels = std::move(sources);
    fan.goal_levels = std::move(goals);
    return true;
}

// Positions first .. last of lanes ordered by key, stably: descending when descending is set, else
// ascending. Runs of numbers already in that order, or strictly in the opposite one, need no sort.
void order_lanes(std::vector<std::size_t>& lanes, std::size_t first, std::size_t last,
                 const std::vector<double>& key, bool descending) {
    if (last - first < 2) return;
    auto before = [&](std::size_t a, std::size_t b) { return descending ? key[a] > key[b] : key[a] < key[b]; };
    bool in_order = true, reversed = true, unknown = std::isnan(key[lanes[first]]);
    for (std::size_t i = first + 1; i < last; i++) {
        const bool ahead = before(lanes[i], lanes[i - 1]);
        unknown |= std::isnan(key[lanes[i]]);
        in_order &= !ahead;
        reversed &= ahead;
    }
    const auto begin = lanes.begin() + std::ptrdiff_t(first);
    const auto end = lanes.begin() + std::ptrdiff_t(last);
    if (in_order && !unknown) return;
    if (reversed && !unknown) std::reverse(begin, end);
    else std::stable_sort(begin, end, before);
}

constexpr int RAISES = 16;
constexpr std::size_t BLOCK = 8;
// Below 2^51 a product t rounds to the nearest whole number as (t + 1.5 2^52) - 1.5 2^52 does (halves to
// even).
constexpr double ROUNDER = 6755399441055744.0;
constexpr double ROUNDER_LIMIT = 2251799813685248.0;

// Raises found to the error 2 w |grid whole - r| of a ride r when larger (twice = 2 w), and sets careful when
// the product r / grid lies near a half-way point or beyond 2^51.
inline void add_rounding_error(double r, double inverse, double grid, double twice, double& found, bool& careful) {
    const double t = r * inverse;
    const double whole = (t + ROUNDER) - ROUNDER;
    const double at = std::fabs(t);
    careful |= !(at < ROUNDER_LIMIT) | (0.5 - std::fabs(t - whole) <= at * 1e-15 + 1e-300);
    const double e = twice * std::fabs(grid * whole - r);
    found = e > found ? e : found;
}

// The worst of found and the errors 2 w |grid whole - r| of the rides r = (sums[j] + signs[j] side) / 2 of
// nets first .. last, two nets at a time where SSE2 is available; false when some product r / grid lies near a half-way point or
// beyond 2^51 (then the block is done again net by net). Each lane computes what the net-by-net loop does,
// and the maximum of the lanes is that of the nets in any order.
bool shared_block_worst(const double* sums, const double* signs, double side, std::size_t first, std::size_t last,
                        double inverse, double grid, double twice, double& found) {
    std::size_t j = first;
    double result = found;
    bool near_half = false;
#if defined(__SSE2__)
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d half = _mm_set1_pd(0.5), shared = _mm_set1_pd(side), scale = _mm_set1_pd(inverse);
    const __m128d rounder = _mm_set1_pd(ROUNDER), limit = _mm_set1_pd(ROUNDER_LIMIT);
    const __m128d relative = _mm_set1_pd(1e-15), tiny = _mm_set1_pd(1e-300);
    const __m128d step = _mm_set1_pd(grid), weight = _mm_set1_pd(twice);
    __m128d worst = _mm_set1_pd(found);
    __m128d careful = _mm_setzero_pd();
    for (; j + 2 <= last; j += 2) {
        const __m128d sideways = _mm_mul_pd(_mm_loadu_pd(signs + j), shared);
        const __m128d r = _mm_mul_pd(_mm_add_pd(_mm_loadu_pd(sums + j), sideways), half);
        const __m128d t = _mm_mul_pd(r, scale);
        const __m128d whole = _mm_sub_pd(_mm_add_pd(t, rounder), rounder);
        const __m128d at = _mm_and_pd(t, magnitude);
        const __m128d off = _mm_sub_pd(half, _mm_and_pd(_mm_sub_pd(t, whole), magnitude));
        careful = _mm_or_pd(careful, _mm_cmpnlt_pd(at, limit));
        careful = _mm_or_pd(careful, _mm_cmple_pd(off, _mm_add_pd(_mm_mul_pd(at, relative), tiny)));
        const __m128d e = _mm_mul_pd(weight, _mm_and_pd(_mm_sub_pd(_mm_mul_pd(step, whole), r), magnitude));
        worst = _mm_max_pd(e, worst);  // e > worst ? e : worst
    }
    double lanes[2];
    _mm_storeu_pd(lanes, worst);
    near_half = _mm_movemask_pd(careful) != 0;
    result = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
#endif
    for (; j < last; j++)
        add_rounding_error((sums[j] + signs[j] * side) * 0.5, inverse, grid, twice, result, near_half);
    if (near_half) return false;
    found = result;
    return true;
}

// Of the raises v = 0, grid / 8, ... 15 grid / 8 of an arm length, the one whose worst rounding error
// 2 w |grid nearest(ride / grid) - ride| over the nets is least, the first on a tie. ride(j, length, shared)
// is net j's ride for a length, shared(length) what the rides of one length share. With sums and signs
// given, ride(j, length, shared) is (sums[j] + signs[j] shared) / 2.
//
// The errors are exact; only the order of the work changes. The raises are tried best-first by their
// worst error over the first nets, and a raise stops as soon as a block of nets shows it cannot win; the
// blocks that were worst for earlier raises are tried first.
template <class Ride, class Shared>
double least_rounding_raise(std::size_t n, double grid, const Ride& ride, const Shared& shared, double weight,
                            double length, const double* sums, const double* signs) {
    const double inverse = 1.0 / grid;
    const double twice = 2 * weight;
    // The exact error: nearest(r / grid) from the product when the product is clearly away from a half-way
    // point (it is within a few units in the last place of the quotient), from the quotient otherwise.
    auto error = [&](double r) {
        const double t = r * inverse;
        const bool near_half = !(t < 4503599627370496.0 && t > -4503599627370496.0) ||
                               !(std::fabs(std::fabs(t - double(static_cast<int64_t>(t))) - 0.5) >
                                 std::fabs(t) * 1e-15 + 1e-300);
        return twice * std::fabs(grid * (near_half ? nearest(r / grid) : nearest(t)) - r);
    };
    double lengths[RAISES], shares[RAISES];
    for (int step = 0; step < RAISES; step++) {
        lengths[step] = length + step * grid / 8;
        shares[step] = shared(lengths[step]);
    }
    // The worst error over nets first .. last for a raise, without branches; a block where some product
    // lies near a half-way point, or beyond, is done again net by net.
    auto block_worst = [&](int step, std::size_t first, std::size_t last, double worst) {
        double found = worst;
        if (sums) {
            if (shared_block_worst(sums, signs, shares[step], first, last, inverse, grid, twice, found))
                return found;
        } else {
            bool careful = false;
            for (std::size_t j = first; j < last; j++)
                add_rounding_error(ride(j, lengths[step], shares[step]), inverse, grid, twice, found, careful);
            if (!careful) return found;
        }
        for (std::size_t j = first; j < last; j++) {
            const double e = error(ride(j, lengths[step], shares[step]));
            worst = e > worst ? e : worst;
        }
        return worst;
    };
    // Worst errors over the first nets order the raises (stably, by insertion).
    const std::size_t head = std::min<std::size_t>(n, BLOCK);
    double estimate[RAISES];
    int order[RAISES];
    for (int step = 0; step < RAISES; step++) {
        estimate[step] = block_worst(step, 0, head, 0.0);
        int k = step;
        for (; k > 0 && estimate[step] < estimate[order[k - 1]]; k--) order[k] = order[k - 1];
        order[k] = step;
    }
    if (head == n) return order[0] * grid / 8;

    const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
    int best = -1;
    double best_error = 0.0;
    // Each raise adds at most one block.
    std::size_t probes[RAISES];
    std::size_t probe_count = 0;
    for (const int step : order) {
        // The worst over the first nets already shows that this raise cannot win.
        if (best >= 0 && (estimate[step] > best_error || (estimate[step] == best_error && step > best))) continue;
        double worst = 0.0;
        std::size_t worst_block = blocks;
        bool beaten = false;
        auto visit = [&](std::size_t b) {
            const double found = block_worst(step, b * BLOCK, std::min(n, (b + 1) * BLOCK), worst);
            if (!(found > worst)) return;
            worst = found;
            worst_block = b;
            beaten = best >= 0 && (worst > best_error || (worst == best_error && step > best));
        };
        for (std::size_t k = 0; k < probe_count && !beaten; k++) visit(probes[k]);
        for (std::size_t b = 0; b < blocks && !beaten; b++) visit(b);
        if (!beaten && (best < 0 || worst < best_error || (worst == best_error && step < best))) {
            best = step;
            best_error = worst;
        }
        if (worst_block < blocks && std::find(probes, probes + probe_count, worst_block) == probes + probe_count)
            probes[probe_count++] = worst_block;
    }
    return best * grid / 8;
}

RidePlan refused(const char* notes) {
    RidePlan plan;
    plan.notes = notes;
    return plan;
}

}  // namespace

bool describe_fan(const std::vector<CensusEntry>& entries, BusFan& fan) {
    if (entries.size() < 3) return false;
    const Extremes x = extremes(entries);
    return fits_axis<0>(entries, x, fan) || fits_axis<1>(entries, x, fan);
}

RidePlan plan_ride(const BusFan& fan, const std::vector<CensusEntry>& entries, double target, double gap,
                   const BendGeometry& geometry, const std::vector<double>& base, const GeometryContext& context) {
    const std::size_t n = entries.size();
    if (n == 0 || fan.source_levels.size() != n || fan.goal_levels.size() != n || (!base.empty() && base.size() != n))
        return refused("ride_bus: fan does not describe this group");

    if (!(gap > 0)) gap = 5.0;
    double x_index = geometry.x_index;
    double y_index = geometry.y_index;
    if (!(x_index > 0) || !(y_index > 0)) x_index = y_index = 1.0;
    const double along_weight = fan.axis == 0 ? x_index : y_index;
    const double side_weight = fan.axis == 0 ? y_index : x_index;
    const double bends = 4 * geometry.excess();
    const double run = fan.goal - fan.source;
    auto base_of = [&](std::size_t j) { return base.empty() ? 0.0 : base[j]; };

    // Per net: the sum of its levels, and +1 for an up net (goal level not below the source level), -1 for
    // a down net.
    std::vector<double> sums(n), signs(n);
    std::size_t ups = 0;
    double top = fan.source_levels[0], bottom = top;
    bool any_up = false, any_down = false;
    double lowest_up = 0.0, highest_down = 0.0;
    for (std::size_t j = 0; j < n; j++) {
        const double src = fan.source_levels[j];
        const double dst = fan.goal_levels[j];
        const bool up = dst >= src;
        sums[j] = src + dst;
        signs[j] = up ? 1.0 : -1.0;
        ups += up;
        top = std::max(std::max(top, src), dst);
        bottom = std::min(std::min(bottom, src), dst);
        const double low = std::min(src, dst);
        const double high = std::max(src, dst);
        if (up) {
            lowest_up = any_up ? std::min(lowest_up, low) : low;
            any_up = true;
        } else {
            highest_down = any_down ? std::max(highest_down, high) : high;
            any_down = true;
        }
    }
    if (any_up && any_down && lowest_up < highest_down)
        return refused("ride_bus: up/down groups share a transverse band");

    double longest = 0.0;
    for (std::size_t j = 0; j < n; j++) {
        const double sum = sums[j];
        double side = signs[j] > 0 ? 2 * (top + gap + 1) - sum : sum - 2 * (bottom - gap - 1);
        side = std::max(side, 2 * gap);
        const double arm = bends + base_of(j) + side * side_weight + run * along_weight;
        if (j == 0 || arm > longest) longest = arm;
    }
    RidePlan plan;
    plan.target = std::max(longest, target) + 0.05;

    // The sideways run of net j for an arm length; without base lengths it is the same for every net.
    auto side_of = [&](std::size_t j, double length) {
        return (length - base_of(j) - bends - run * along_weight) / side_weight;
    };
    // (sum + side) / 2 for an up net, (sum - side) / 2 for a down net, without a branch.
    auto ride_of = [&](std::size_t j, double side) { return (sums[j] + signs[j] * side) * 0.5; };

    // The rides are rounded to the grid when the arms are drawn: of 16 small raises of the target, keep
    // the one whose worst rounding error over the nets is least (the first on a tie).
    const double grid = from_database(context.grid);
    if (grid > 0) {
        auto ride = [&](std::size_t j, double length, double shared) {
            return ride_of(j, base.empty() ? shared : side_of(j, length));
        };
        auto shared = [&](double length) { return base.empty() ? side_of(0, length) : 0.0; };
        plan.target += least_rounding_raise(n, grid, ride, shared, side_weight, plan.target,
                                            base.empty() ? sums.data() : nullptr, signs.data());
    }

    plan.rides.resize(n);
    const double shared = base.empty() ? side_of(0, plan.target) : 0.0;
    for (std::size_t j = 0; j < n; j++) plan.rides[j] = ride_of(j, base.empty() ? shared : side_of(j, plan.target));

    // Lanes: up nets outermost (highest ride) first, then down nets outermost (lowest ride) first.
    std::vector<std::size_t> lanes(n);
    const std::size_t split = ups;
    for (std::size_t j = 0, u = 0, d = split; j < n; j++) lanes[signs[j] > 0 ? u++ : d++] = j;
    order_lanes(lanes, 0, split, plan.rides, true);
    order_lanes(lanes, split, n, plan.rides, false);
    plan.source_risers.resize(n);
    plan.goal_risers.resize(n);
    const double first = geometry.bend_radius + 2;
    const double pitch = gap + 1.5;
    double highest_source = 0.0, lowest_goal = 0.0;
    for (std::size_t i = 0; i < n; i++) {
        const std::size_t j = lanes[i];
        const double low = fan.source + first + double(i) * pitch;
        const double high = fan.goal - first - double(i) * pitch;
        plan.source_risers[j] = low;
        plan.goal_risers[j] = high;
        if (i == 0 || low > highest_source) highest_source = low;
        if (i == 0 || high < lowest_goal) lowest_goal = high;
    }
    if (!(lowest_goal > highest_source + gap)) {
        plan.notes = "ride_bus: x budget exhausted (riser blocks overlap)";
        plan.rides.clear();
        plan.source_risers.clear();
        plan.goal_risers.clear();
        return plan;
    }
    plan.ok = true;
    return plan;
}

std::vector<IntPoint> arm_points(const BusFan& fan, const RidePlan& plan, std::size_t position,
                                 const GeometryContext& context) {
    if (position >= plan.rides.size() || position >= fan.source_levels.size() ||
        position >= fan.goal_levels.size() || position >= plan.source_risers.size() ||
        position >= plan.goal_risers.size())
        return {};
    const double grid = from_database(context.grid);
    const double r = plan.rides[position];
    const double ride = grid > 0 ? grid * nearest(r / grid) : r;
    const double src = fan.source_levels[position];
    const double dst = fan.goal_levels[position];
    const double low_lane = plan.source_risers[position];
    const double high_lane = plan.goal_risers[position];
    auto point = [&](double across, double along) {
        const int64_t a = nearest_database(across);
        const int64_t b = nearest_database(along);
        return fan.axis == 1 ? IntPoint{a, b} : IntPoint{b, a};
    };
    return {point(src, fan.source), point(src, low_lane), point(ride, low_lane),
            point(ride, high_lane), point(dst, high_lane), point(dst, fan.goal)};
}

}  // namespace lumo
