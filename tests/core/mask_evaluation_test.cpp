// Mask evaluation on components: the bounds, pass-through of single operands, empty sides and the cache.
#include <gtest/gtest.h>

#include "design/component.h"
#include "design/mask_evaluation.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"

using namespace lumo;

namespace {

const GeometryContext CONTEXT{1, 5};
// No structure of sample() lies on NONE, so a mask of it has no polygons.
const Layer L1{1, 0}, L2{2, 0}, NONE{7, 0};

std::shared_ptr<Rectangle> rect(IntPoint a, IntPoint b) { return std::make_shared<Rectangle>(IntBox{a, b}, 0.0); }

// The rectangles on L1 overlap between (6, 6) and (10, 10), so they merge into one polygon. All
// three together span (-4, -4) to (20, 12).
std::shared_ptr<Component> sample() {
    auto c = std::make_shared<Component>("c", nullptr);
    c->structures[L1] = {rect({0, 0}, {10, 10}), rect({6, 6}, {20, 12})};
    c->structures[L2] = {rect({-4, -4}, {2, 2})};
    return c;
}

// The caller owns the cache, so successive calls can share entries.
std::vector<Polygon> evaluate(const Component& c, const MaskSpec& mask, MaskCache& cache) {
    ErrorHandler error;
    auto result = build_mask(c, mask, 0, cache, CONTEXT, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return result;
}

// Starts from the empty box, so a missing polygon adds nothing to the result.
IntBox box_of(const std::vector<Polygon>& polygons) {
    IntBox box = IntBox::empty();
    for (const Polygon& p : polygons) box.merge(p.box());
    return box;
}

}  // namespace

TEST(MaskEvaluation, BoundsAreNeitherDilatedNorEmpty) {
    auto c = sample();
    MaskCache cache;
    MaskSpec bounds;
    // A default specification covers the component's bounds. The expected box has no margin of 3,
    // so the dilation is ignored.
    bounds.dilation = 3;
    auto result = evaluate(*c, bounds, cache);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(box_of(result), (IntBox{{-4, -4}, {20, 12}}));

    MaskSpec moved;
    moved.translation = {2, -2};
    // Translation does apply to bounds: x runs from -4 + 2 to 20 + 2 and y from -4 - 2 to 12 - 2.
    EXPECT_EQ(box_of(evaluate(*c, moved, cache)), (IntBox{{-2, -6}, {22, 10}}));

    auto nothing = std::make_shared<Component>("nothing", nullptr);
    // Cache keys hold the mask but not the component, so entries made for sample() would be served
    // for this one too.
    MaskCache fresh;
    EXPECT_TRUE(evaluate(*nothing, MaskSpec(), fresh).empty());
    EXPECT_TRUE(evaluate(*nothing, -MaskSpec(L1), fresh).empty());
}

TEST(MaskEvaluation, OperandsAndEmptySides) {
    auto c = sample();
    MaskCache cache;
    // Two overlapping rectangles merge; a single polygon passes unchanged.
    EXPECT_EQ(evaluate(*c, MaskSpec(L1), cache).size(), 1u);
    MaskSpec one;
    one.operands0 = {MaskSpec(L2)};
    auto single = evaluate(*c, one, cache);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].box(), (IntBox{{-4, -4}, {2, 2}}));

    const struct {
        MaskOperation operation;
        bool empty_first;
        std::size_t expected;
    } cases[] = {
        {MaskOperation::Difference, true, 0},          {MaskOperation::Union, true, 1},
        {MaskOperation::SymmetricDifference, true, 1}, {MaskOperation::Intersection, true, 0},
        {MaskOperation::Intersection, false, 0},       {MaskOperation::Difference, false, 1},
    };
    // One side is the merged L1 polygon and the other has nothing, so the expected count is 1
    // where L1 survives and 0 where it does not.
    for (const auto& test : cases) {
        MaskSpec mask;
        mask.operation = test.operation;
        mask.operands0 = {MaskSpec(test.empty_first ? NONE : L1)};
        mask.operands1 = {MaskSpec(test.empty_first ? L1 : NONE)};
        EXPECT_EQ(evaluate(*c, mask, cache).size(), test.expected) << int(test.operation);
    }
    EXPECT_TRUE(evaluate(*c, MaskSpec(NONE).dilated(5), cache).empty());
}

TEST(MaskEvaluation, CacheServesRepeatedNodes) {
    auto c = sample();
    MaskCache cache;
    ErrorHandler marker_error;
    // A stored entry is returned as it is, also inside a tree; a translated copy is another key.
    const std::vector<Polygon> marker{Rectangle(IntBox{{100, 100}, {102, 102}}, 0.0).to_polygon(CONTEXT, marker_error)};
    // The marker lies far from the sample's shapes, so a result at (100, 100) can only come from
    // the cache.
    cache.emplace(MaskSpec(L2), marker);
    EXPECT_EQ(box_of(evaluate(*c, MaskSpec(L2), cache)), (IntBox{{100, 100}, {102, 102}}));
    // L1 is computed and spans (0, 0) to (20, 12); the marker stretches the box to (102, 102).
    EXPECT_EQ(box_of(evaluate(*c, MaskSpec(L1) + MaskSpec(L2), cache)), (IntBox{{0, 0}, {102, 102}}));
    MaskSpec moved(L2);
    moved.translation = {2, 0};
    // The real L2 rectangle moved by 2 in x. A shifted marker would start at x = 102 instead.
    EXPECT_EQ(box_of(evaluate(*c, moved, cache)), (IntBox{{-2, -4}, {4, 2}}));
    // Evaluation also stores what it computed, under the translated key.
    EXPECT_TRUE(cache.count(moved));
}
