// The ordered boxes of cached routes: after any sequence of changes, the routes they name near a reach
// are exactly those a scan of every routed box finds (boxes that meet the reach, and empty ones), in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "routing/builder/route_builder.h"

using namespace lumo;

namespace {

// One call of set_box. The position may lie past the present boxes, as 6 does in the case that
// starts with four.
struct Change {
    uint64_t position;
    IntBox box;
    bool routed;
};

// Each case gives routed in ascending order, because the scan reports positions in that order. It
// may name positions that have no box yet, such as 7 beside four boxes.
struct IndexCase {
    const char* name;
    std::vector<IntBox> boxes;
    std::vector<uint64_t> routed;
    std::vector<Change> changes;
    std::vector<IntBox> reaches;
};

IntBox box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y1}}; }

// Both ends are inclusive, so boxes that only touch meet: a box ending at y 74 meets a reach that
// starts at y 74.
bool meets(const IntBox& a, const IntBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

// The reference result. It walks routed from front to back, which sets the order near must match.
// Positions past the boxes are tested first and skipped, and an empty box is reported for each
// reach.
std::vector<uint64_t> scanned(const CachedRoutes& cached, const IntBox& reach) {
    std::vector<uint64_t> out;
    for (uint64_t i : cached.routed)
        if (i < cached.boxes.size() && (cached.boxes[i].is_empty() || meets(cached.boxes[i], reach)))
            out.push_back(i);
    return out;
}

// Horizontal routes stacked along y, 10 apart.
std::vector<IntBox> bundle(int n, bool vertical) {
    std::vector<IntBox> out;
    // Each box is 4 thick and the next starts 10 further on, so gaps of 6 remain where a reach can
    // miss them all.
    for (int i = 0; i < n; i++)
        out.push_back(vertical ? box(10 * i, 0, 10 * i + 4, 1000) : box(0, 10 * i, 1000, 10 * i + 4));
    return out;
}

std::vector<uint64_t> upto(uint64_t n) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < n; i++) out.push_back(i);
    return out;
}

// The coordinates still fit in int64_t, but the width from -BIG to BIG does not, so these cases
// exercise comparisons that must not depend on such a difference.
const int64_t BIG = INT64_MAX - 10;

class CachedRoutesIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(CachedRoutesIndex, NamesWhatAScanFinds) {
    const IndexCase& c = GetParam();
    CachedRoutes cached;
    cached.boxes = c.boxes;
    cached.routed = c.routed;
    // index runs once, after the fields are assigned directly. Later changes go through set_box
    // alone, so the later checks test how it keeps the index up to date.
    cached.index();
    const auto check = [&](const char* when) {
        for (const IntBox& reach : c.reaches) {
            std::vector<uint64_t> near{999};  // appended after what is there
            cached.near(reach, near);
            // The same leading 999 makes the comparison fail if near clears its output. Comparing
            // whole vectors also catches a wrong order or a repeated position.
            std::vector<uint64_t> expected{999};
            const std::vector<uint64_t> found = scanned(cached, reach);
            expected.insert(expected.end(), found.begin(), found.end());
            EXPECT_EQ(near, expected) << when << " reach " << reach.min.x << "," << reach.min.y << " "
                                      << reach.max.x << "," << reach.max.y;
        }
    };
    check("before changes");
    for (const Change& change : c.changes) {
        cached.set_box(change.position, change.box, change.routed, false);
        check("after a change");
    }
    // The lists stay ascending and name each routed position once.
    EXPECT_TRUE(std::is_sorted(cached.routed.begin(), cached.routed.end()));
    std::size_t listed = cached.boxless.size() + cached.by_edge.size();
    std::size_t within = 0;
    // A routed position without a box belongs to neither list, so only those below boxes.size()
    // add 1 to the expected total.
    for (uint64_t i : cached.routed) within += i < cached.boxes.size();
    EXPECT_EQ(listed, within);
}

const IntBox EMPTY = IntBox::empty();

// In the first case the reach starting at x 1001 finds nothing until box 3 is widened to x 1200,
// while the reach from y 12 to 33 finds 1, 2 and 3 at first and also 15 after the last change.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CachedRoutesIndex,
    ::testing::Values(
        IndexCase{"horizontal_bundle",
                  bundle(16, false),
                  upto(16),
                  {{3, box(0, 25, 1200, 60), true}, {7, box(-50, 70, 1000, 74), true}, {15, box(0, 0, 10, 200), true}},
                  {box(0, 12, 100, 33), box(500, -5, 600, 0), box(-100, 150, -60, 160), box(1001, 0, 2000, 500),
                   box(0, 74, 1000, 74)}},
        IndexCase{"vertical_bundle_with_gaps",
                  bundle(12, true),
                  {0, 2, 3, 5, 8, 11},
                  {{1, box(10, 0, 14, 1000), true}, {2, box(20, 0, 24, 1000), false}, {5, EMPTY, true},
                   {9, box(85, 300, 200, 400), true}},
                  {box(0, 0, 30, 10), box(84, 0, 86, 1000), box(-20, -20, -10, -10), box(50, 500, 50, 500)}},
        IndexCase{"empty_and_beyond",
                  {EMPTY, box(0, 0, 5, 5), EMPTY, box(100, 100, 105, 105)},
                  {0, 1, 2, 3, 7},
                  {{0, box(2, 2, 3, 3), true}, {1, EMPTY, true}, {3, EMPTY, false}, {6, box(0, 0, 1, 1), true}},
                  {box(0, 0, 1, 1), box(50, 50, 200, 200), box(-5, -5, -1, -1)}},
        IndexCase{"far_coordinates",
                  {box(-BIG, 0, BIG, 4), box(-BIG, -BIG, -BIG + 8, BIG), box(BIG - 8, 10, BIG, 14)},
                  {0, 1, 2},
                  {{0, box(-BIG, -BIG, BIG, BIG), true}, {2, box(BIG - 8, -BIG, BIG, -BIG + 2), true}},
                  {box(-BIG, -BIG, -BIG, -BIG), box(BIG, BIG, BIG, BIG), box(0, 5, 0, 9), box(-5, -BIG, 5, BIG)}}),
    [](const ::testing::TestParamInfo<IndexCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
