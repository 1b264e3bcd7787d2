// Bounds and hulls through hierarchies, flattened queries, layer operations, flattening, clipping and slice
// profiles of components; reference cycles stop every walk.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "base/deep_copy.h"
#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

// Grid of one database unit: the small coordinates below stay as they are.
const GeometryContext CONTEXT{1, 5};

std::shared_ptr<Rectangle> rect(IntPoint a, IntPoint b) { return std::make_shared<Rectangle>(IntBox{a, b}, 0.0); }

std::shared_ptr<Component> named(const std::string& name) { return std::make_shared<Component>(name, nullptr); }

// The defaults give a single, unturned, unscaled element. The parameters are ordered differently
// from Reference's constructor, which takes scaling and reflection before the repetition.
std::shared_ptr<Reference> place(std::shared_ptr<Component> child, IntPoint origin, double rotation = 0,
                                 Repetition repetition = {}, double scaling = 1, bool reflection = false) {
    return std::make_shared<Reference>(std::move(child), origin, rotation, scaling, reflection, repetition);
}

std::shared_ptr<Label> label_at(IntPoint origin) {
    auto label = make_label("t");
    label->origin = origin;
    return label;
}

// The cell (0, 0)-(10, 2) on (1, 0).
std::shared_ptr<Component> cell() {
    auto c = named("cell");
    // Many expected numbers below derive from this 10 by 2 box. Its unequal sides make a quarter
    // turn visible, and its corner at the origin makes a reflection visible.
    c->structures[Layer{1, 0}] = {rect({0, 0}, {10, 2})};
    return c;
}

// A null layer set means no filter, unlike an empty set, which lets nothing through. By default
// labels count and ports do not.
IntBox box_of(const Component& c, const LayerSet* layers = nullptr, bool ports = false, bool labels = true) {
    ErrorHandler error;
    IntBox b = c.bounding_box(ports, labels, layers, CONTEXT, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return b;
}

struct BoundsCase {
    const char* name;
    double rotation;
    Repetition repetition;
    double scaling;
    bool reflection;
    IntBox expected;
};

// All cases place the cell at (5, 5). A turn of 90 degrees maps (x, y) to (-y, x), so the box
// becomes (-2, 0)-(0, 10) and lands on (3, 5)-(5, 15). Reflection negates y first, giving (0,
// -2)-(10, 0), which then turns into (0, 0)-(2, 10) and lands on (5, 5)-(7, 15). Doing the two
// steps in the other order would give another box.
TEST(ComponentBounds, PlacedReferences) {
    // The 3 by 3 array puts its last element 40 further on both axes, so the maximum is (5 + 40 +
    // 10, 5 + 40 + 2) = (55, 47). At 45 degrees the turned corners span about -1.41 to 7.07 in x
    // and 0 to 8.49 in y, which after the shift by 5 round to 4, 12, 5 and 13. In the clamped
    // cases the last offsets, 12e18 and 10e18, exceed the largest 64-bit signed value of about
    // 9.22e18.
    const BoundsCase cases[] = {
        {"turned", 90, {}, 1, false, {{3, 5}, {5, 15}}},
        {"array corners only", 0, {3, 3, {20, 20}}, 1, false, {{5, 5}, {55, 47}}},
        {"array offsets never turned", 90, {2, 1, {20, 0}}, 1, false, {{3, 5}, {25, 15}}},
        {"reflected then turned", 90, {}, 1, true, {{5, 5}, {7, 15}}},
        {"magnified", 0, {}, 3, false, {{5, 5}, {35, 11}}},
        {"45 degrees through the hull", 45, {}, 1, false, {{4, 5}, {12, 13}}},
        {"no elements", 0, {0, 3, {1, 1}}, 1, false, {}},
        // Elements beyond the coordinate range are clamped to it, as transformed points are.
        {"array beyond the range", 0, {4, 1, {4000000000000000000, 0}}, 1, false,
         {{5, 5}, {std::numeric_limits<int64_t>::max(), 7}}},
        {"turned array beyond the range", 90, {1, 3, {0, 5000000000000000000}}, 1, false,
         {{3, 5}, {5, std::numeric_limits<int64_t>::max()}}},
    };
    for (const auto& c : cases) {
        auto top = named("top");
        top->references = {place(cell(), {5, 5}, c.rotation, c.repetition, c.scaling, c.reflection)};
        EXPECT_EQ(box_of(*top), c.expected) << c.name;
    }
}

TEST(ComponentBounds, OwnContentsPortsLabelsAndFilters) {
    auto top = named("top");
    EXPECT_EQ(box_of(*top), IntBox{}) << "empty";
    top->labels[Layer{3, 0}] = {label_at({3, 4})};
    // A lone label gives a box of zero size at its origin, which must stay distinct from the empty
    // box.
    EXPECT_EQ(box_of(*top), (IntBox{{3, 4}, {3, 4}}));
    EXPECT_EQ(box_of(*top, nullptr, false, false), IntBox{});

    // A reference adds nothing when nothing of its component passes the filter, whatever its turn.
    top->labels.clear();
    top->structures[Layer{5, 0}] = {rect({10, 10}, {20, 20})};
    auto child = named("child");
    child->structures[Layer{1, 0}] = {rect({0, 0}, {1, 1})};
    // One unturned and one at 45 degrees, since an oblique turn goes through the hull instead of
    // the box. Neither may leave a stray point at (100, 100).
    top->references = {place(child, {100, 100}), place(child, {100, 100}, 45)};
    const LayerSet own{{5, 0}};
    EXPECT_EQ(box_of(*top, &own), (IntBox{{10, 10}, {20, 20}}));
    const LayerSet none;
    EXPECT_EQ(box_of(*top, &none), IntBox{});

    // Ports count as their mouth segment, only with include_ports and only of the component itself.
    auto spec = std::make_shared<PortSpec>("wg", 200, std::array<int64_t, 2>{0, 0}, 0, 1, 0, Polarization::None,
                                           0.0, PathProfileMap{}, nullptr);
    auto with_port = named("p");
    // The mouth lies across the port's direction: a width of 200 at 90 degrees spans x from -100
    // to 100 with no extent in y.
    with_port->ports["P0"] = std::make_shared<Port>(IntPoint{0, 0}, 90, 0, spec, true, false, CONTEXT);
    EXPECT_EQ(box_of(*with_port, nullptr, true), (IntBox{{-100, 0}, {100, 0}}));
    EXPECT_EQ(box_of(*with_port), IntBox{});
    auto parent = named("parent");
    parent->references = {place(with_port, {7, 7})};
    EXPECT_EQ(box_of(*parent, nullptr, true), IntBox{}) << "ports of references never count";
}

TEST(ComponentBounds, MemoisedOverDeepSharedHierarchies) {
    // A binary hierarchy of 40 levels: 2^40 leaves, one evaluation per cell.
    auto level = cell();
    for (int i = 0; i < 40; i++) {
        auto next = named("l" + std::to_string(i));
        // The second reference is shifted by 1, so each level widens the box by 1 in x: 10 + 40 =
        // 50. Both references share one child, which is what lets a result per component replace a
        // visit per path.
        next->references = {place(level, {0, 0}), place(level, {1, 0})};
        level = next;
    }
    EXPECT_EQ(box_of(*level), (IntBox{{0, 0}, {50, 2}}));
    HierarchyWalk walk;
    ErrorHandler error;
    EXPECT_EQ(level->convex_hull(true, nullptr, walk, CONTEXT, error).size(), 4u);
}

TEST(ComponentHull, OuterBoundariesLabelsAndElements) {
    auto c = named("c");
    c->structures[Layer{1, 0}] = {std::make_shared<Polygon>(Ring{{0, 0}, {10, 0}, {10, 10}, {0, 10}},
                                                       std::vector<Ring>{{{2, 2}, {8, 2}, {8, 8}, {2, 8}}}, CONTEXT)};
    HierarchyWalk walk;
    ErrorHandler error;
    auto hull = c->convex_hull(true, nullptr, walk, CONTEXT, error);
    EXPECT_EQ(hull.size(), 4u) << "holes add nothing";
    auto few = named("few");
    few->labels[Layer{1, 0}] = {label_at({1, 1}), label_at({5, 2})};
    HierarchyWalk few_walk;
    // Two points span no area, yet both must come back as the hull.
    EXPECT_EQ(few->convex_hull(true, nullptr, few_walk, CONTEXT, error), (std::vector<IntPoint>{{1, 1}, {5, 2}}));
    auto top = named("top");
    auto r = place(cell(), {0, 0}, 0, {2, 1, {100, 0}});
    top->references = {r};
    HierarchyWalk element_walk;
    // Asks for element 1 alone, which sits at x = 100, so a point below that would belong to
    // element 0.
    auto element = r->convex_hull(false, nullptr, 1, element_walk, CONTEXT, error);
    for (const IntPoint& p : element) EXPECT_GE(p.x, 100);
}

TEST(ComponentQueries, OrderDepthSkipAndCopies) {
    auto leaf = named("leaf");
    auto held = rect({0, 0}, {2, 2});
    // Kept in a variable so the test can later check that queries return copies and leave this
    // object as it was.
    leaf->structures[Layer{1, 0}] = {held, rect({0, 0}, {4, 4})};
    leaf->labels[Layer{1, 0}] = {label_at({0, 0})};
    auto mid = named("mid");
    mid->references = {place(leaf, {0, 0}, 0, {2, 1, {10, 0}})};
    auto top = named("top");
    top->structures[Layer{2, 0}] = {rect({0, 0}, {5, 5})};
    top->references = {place(mid, {100, 0})};
    ErrorHandler error;
    // Identifies the structures found by their right edge, which differs for each placed copy. The
    // leaf lies two levels below top, so depths 0 and 1 find nothing on layer (1, 0), while -1
    // sets no limit. For example, the first rectangle ends at 100 + 2 = 102 and at 112 in the
    // second element.
    auto structures_at = [&](int32_t depth, const NameSet& skip) {
        std::vector<std::shared_ptr<Structure>> out;
        HierarchyWalk walk;
        top->get_structures({1, 0}, depth, skip, walk, CONTEXT, error, out);
        std::vector<int64_t> xs;
        for (const auto& s : out) xs.push_back(s->bounds(CONTEXT, error).max.x);
        return xs;
    };
    EXPECT_TRUE(structures_at(0, {}).empty());
    EXPECT_TRUE(structures_at(1, {}).empty());
    // Item-major: the first structure at both elements, then the second.
    EXPECT_EQ(structures_at(-1, {}), (std::vector<int64_t>{102, 112, 104, 114}));
    // Skipping leaves out a named component's own contents but does not stop the descent: with top
    // and mid skipped, the leaf below them still yields its four structures.
    EXPECT_EQ(structures_at(-1, {"leaf"}), std::vector<int64_t>{});
    EXPECT_EQ(structures_at(-1, {"top", "mid"}).size(), 4u);

    StructureMap by_layer;
    HierarchyWalk walk;
    top->get_structures_by_layer(-1, {}, walk, CONTEXT, error, by_layer);
    ASSERT_EQ(by_layer.size(), 2u);
    EXPECT_EQ(by_layer.begin()->first, (Layer{1, 0}));
    for (const auto& s : by_layer[Layer{1, 0}]) EXPECT_NE(s.get(), held.get());
    EXPECT_EQ(held->bounds(CONTEXT, error), (IntBox{{0, 0}, {2, 2}})) << "the component is unchanged";

    LabelMap labels;
    HierarchyWalk label_walk;
    top->get_labels_by_layer(-1, {}, label_walk, error, labels);
    ASSERT_EQ((labels[Layer{1, 0}].size()), 2u);
    // The origin of mid's placement and the second element's offset add up: 100 + 10 = 110.
    EXPECT_EQ((labels[Layer{1, 0}][1]->origin), (IntPoint{110, 0}));
    std::vector<Polygon> polygons;
    HierarchyWalk polygon_walk;
    top->get_polygons(nullptr, -1, {}, polygon_walk, CONTEXT, error, polygons);
    // Four placed leaf rectangles and top's own one; a null layer set lets both layers through.
    EXPECT_EQ(polygons.size(), 5u);
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST(ComponentLayers, RemapSwapsMergesAndVisitsSharedCellsOnce) {
    // Three separate objects, so the pointer comparisons below show which one ended up on which
    // layer.
    auto a = rect({0, 0}, {1, 1}), b = rect({0, 0}, {2, 2}), c = rect({0, 0}, {3, 3});
    auto leaf = named("leaf");
    leaf->structures = {{{1, 0}, {a}}, {{2, 0}, {b}}};
    auto top = named("top");
    top->structures = {{{1, 0}, {c}}};
    top->references = {place(leaf, {0, 0}), place(leaf, {5, 0})};
    // Leaf is referenced twice. Remapping it once per reference would swap the layers back and
    // leave it looking untouched, so a component must be visited once per call.
    top->remap_layers({{{1, 0}, {2, 0}}, {{2, 0}, {1, 0}}}, true);
    EXPECT_EQ((leaf->structures[Layer{1, 0}]), std::vector<std::shared_ptr<Structure>>{b}) << "swapped once";
    EXPECT_EQ((leaf->structures[Layer{2, 0}]), std::vector<std::shared_ptr<Structure>>{a});
    // The emptied layer loses its entry altogether and does not stay as an empty list.
    EXPECT_EQ(top->structures.count({1, 0}), 0u);
    // Chains do not compose; merged layers keep source order.
    leaf->remap_layers({{{1, 0}, {2, 0}}, {{2, 0}, {3, 0}}}, false);
    EXPECT_EQ((leaf->structures[Layer{2, 0}]), std::vector<std::shared_ptr<Structure>>{b});
    EXPECT_EQ((leaf->structures[Layer{3, 0}]), std::vector<std::shared_ptr<Structure>>{a});
    // Layer (2, 0) already holds b, and a joins it from (3, 0), so neither list may overwrite the
    // other.
    leaf->remap_layers({{{3, 0}, {2, 0}}}, false);
    EXPECT_EQ((leaf->structures[Layer{2, 0}]), (std::vector<std::shared_ptr<Structure>>{b, a}));

    EXPECT_EQ(top->layers(true, false), (LayerSet{{2, 0}}));
    top->filter_layers({}, false, true);
    EXPECT_EQ(leaf->structures.size(), 1u) << "keep false with no layers removes nothing";
    // With keep true the list names what survives, so an empty one removes everything, in leaf too
    // although the call is made on top.
    top->filter_layers({}, true, true);
    EXPECT_TRUE(leaf->structures.empty() && top->structures.empty());
    leaf->labels[Layer{4, 0}] = {label_at({0, 0})};
    top->remap_label_layers({{{4, 0}, {6, 0}}}, true);
    EXPECT_EQ(top->layers(false, true), (LayerSet{{6, 0}}));
}

TEST(ComponentFlatten, ReplacesReferencesByPlacedCopies) {
    auto leaf = cell();
    leaf->labels[Layer{2, 0}] = {label_at({1, 1})};
    auto top = named("top");
    auto spec = std::make_shared<PortSpec>("wg", 200, std::array<int64_t, 2>{0, 0}, 0, 1, 0, Polarization::None,
                                           0.0, PathProfileMap{}, nullptr);
    top->ports["P0"] = std::make_shared<Port>(IntPoint{0, 0}, 0, 0, spec, true, false, CONTEXT);
    // Two by two elements, so flattening must leave four copies of the leaf's rectangle and four
    // of its label.
    top->references = {place(leaf, {0, 0}, 0, {2, 2, {100, 100}})};
    // Both ends name the reference about to be dissolved, so the connection cannot outlive it.
    top->virtual_connections.push_back({{top->references[0], "P0", 0}, {top->references[0], "P0", 1}});
    ErrorHandler error;
    top->flatten(CONTEXT, error);
    EXPECT_EQ((top->structures[Layer{1, 0}].size()), 4u);
    EXPECT_EQ((top->labels[Layer{2, 0}].size()), 4u);
    EXPECT_TRUE(top->references.empty() && top->virtual_connections.empty() && top->virtual_nets.empty());
    EXPECT_EQ(top->ports.size(), 1u);
    // The farthest element is offset by (100, 100), and adding the cell's (10, 2) gives (110,
    // 102).
    EXPECT_EQ(box_of(*top), (IntBox{{0, 0}, {110, 102}}));
}

// Each kind of content has its own rule at the boundary: structures are cut, arrays are split into
// elements, while labels, ports and terminals are kept or dropped whole.
TEST(ComponentSetBounds, ReferencesStructuresLabelsPortsAndTerminals) {
    auto leaf = cell();
    auto top = named("top");
    // Elements at x 0, 20, 40 against x_max 26: inside, crossing, outside.
    top->references = {place(leaf, {0, 0}, 0, {3, 1, {20, 0}}), place(leaf, {200, 0})};
    // Tied to the reference at x = 200, which lies outside the bounds, so it must go together with
    // that reference.
    top->virtual_connections.push_back({{top->references[1], "P0", 0}, {top->references[1], "P0", 0}});
    auto inside = rect({2, 2}, {4, 4});
    top->structures[Layer{5, 0}] = {inside, rect({20, 0}, {40, 40}),
                                    std::make_shared<Rectangle>(IntBox{{10, 0}, {30, 2}}, 90.0), rect({26, 0}, {40, 2})};
    top->labels[Layer{6, 0}] = {label_at({1, 1}), label_at({31, 1})};
    auto spec = std::make_shared<PortSpec>("wg", 200, std::array<int64_t, 2>{0, 0}, 0, 1, 0, Polarization::None,
                                           0.0, PathProfileMap{}, nullptr);
    // At direction 0 the mouth runs along y. This one spans 100 to 300 and just fits the upper
    // bound of 300; the next spans -95 to 105 and sticks out below, so it is removed.
    top->ports["in"] = std::make_shared<Port>(IntPoint{0, 200}, 0, 0, spec, true, false, CONTEXT);
    top->ports["edge"] = std::make_shared<Port>(IntPoint{0, 5}, 0, 0, spec, true, false, CONTEXT);
    top->terminals["T"] = std::make_shared<Terminal>(Layer{7, 0}, rect({0, 0}, {2, 2}));
    // Starts inside but reaches x = 100. A terminal that crosses the boundary is dropped, not cut
    // like a plain structure.
    top->terminals["U"] = std::make_shared<Terminal>(Layer{7, 0}, rect({0, 0}, {100, 1}));
    ErrorHandler error;
    top->set_bounds({{0, 0}, {26, 300}}, CONTEXT, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(top->references.size(), 1u) << "the element inside is kept as a single reference";
    EXPECT_EQ(top->references[0]->origin, (IntPoint{0, 0}));
    // The three-element array is gone: its inner element stays a reference, the crossing one
    // becomes cut geometry and the outer one vanishes.
    EXPECT_EQ(top->references[0]->repetition.count(), 1u);
    EXPECT_TRUE(top->virtual_connections.empty());
    const auto& cut = top->structures[Layer{5, 0}];
    ASSERT_EQ(cut.size(), 4u);
    // A structure wholly inside is left as the same object, not replaced by a copy.
    EXPECT_EQ(cut[0], inside);
    EXPECT_EQ(cut[1]->bounds(CONTEXT, error), (IntBox{{20, 0}, {26, 40}}));
    EXPECT_NE(dynamic_cast<const Polygon*>(cut[2].get()), nullptr) << "turned rectangles become polygons";
    EXPECT_EQ(cut[3]->bounds(CONTEXT, error), (IntBox{{26, 0}, {26, 2}})) << "touching from outside overlaps";
    EXPECT_EQ((top->structures[Layer{1, 0}].size()), 1u) << "the crossing element, flattened and cut";
    // The element at x = 20 spans 20 to 30 and is cut at 26.
    EXPECT_EQ((top->structures[Layer{1, 0}][0]->bounds(CONTEXT, error)), (IntBox{{20, 0}, {26, 2}}));
    EXPECT_EQ((top->labels[Layer{6, 0}].size()), 1u);
    EXPECT_EQ(top->ports.size(), 1u);
    EXPECT_EQ(top->ports.count("in"), 1u);
    EXPECT_EQ(top->terminals.size(), 1u);
}

TEST(ComponentSlice, PiecesAlongTheSegment) {
    auto wg = named("wg");
    // Added in the reverse of the order expected below, as the pieces come out by layer.
    wg->structures[Layer{2, 0}] = {rect({-500, -25}, {500, 25})};
    wg->structures[Layer{1, 0}] = {rect({-500, -125}, {500, 125})};
    ErrorHandler error;
    // Slices along the line x = 50, centred on y = 0. The largest possible length must not
    // overflow when the segment's ends are worked out, and each piece keeps its full width: 2 *
    // 125 = 250 and 2 * 25 = 50.
    auto pieces = wg->slice_profile(0, {50, 0}, std::numeric_limits<int64_t>::max(), -1, CONTEXT, error);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].width, 250);
    EXPECT_EQ(pieces[0].layer, (Layer{1, 0}));
    EXPECT_EQ(pieces[1].width, 50);
    // The segment covers y from 50 to 150. The wide layer reaches 125, leaving 125 - 50 = 75, and
    // the narrow one ends at 25 and gives no piece.
    auto clipped = wg->slice_profile(0, {50, 100}, 100, -1, CONTEXT, error);
    ASSERT_EQ(clipped.size(), 1u);
    EXPECT_EQ(clipped[0].width, 75);
    EXPECT_EQ(clipped[0].offset, -13) << "midpoint 87 of (50, 125), truncated, relative to 100";
    // The segment now starts at y = 25, exactly where the narrow layer ends, so that layer yields
    // a piece of zero width instead of none.
    auto touching = wg->slice_profile(0, {50, 75}, 100, -1, CONTEXT, error);
    ASSERT_EQ(touching.size(), 2u);
    EXPECT_EQ(touching[0].width, 100);
    EXPECT_EQ(touching[1].width, 0) << "touching the segment's end";
    EXPECT_TRUE(wg->slice_profile(2, {0, 0}, 10, -1, CONTEXT, error).empty());
    auto top = named("top");
    top->references = {place(wg, {0, 0})};
    // Top has no structures of its own, so depth 0 finds nothing and depth 1 reaches the
    // waveguide.
    EXPECT_TRUE(top->slice_profile(0, {50, 0}, 1000, 0, CONTEXT, error).empty());
    EXPECT_EQ(top->slice_profile(0, {50, 0}, 1000, 1, CONTEXT, error).size(), 2u);
}

// The cell and b refer to each other, so an unlimited walk would never end. Bounds, hull, queries,
// clipping and flattening must each report this by throwing.
TEST(ComponentWalks, CyclesStopWithTheirComponent) {
    auto a = cell();
    auto b = named("b");
    b->references = {place(a, {0, 0})};
    a->references = {place(b, {0, 0})};
    ErrorHandler error;
    std::vector<std::shared_ptr<Structure>> out;
    HierarchyWalk w1, w2, w3;
    EXPECT_THROW(a->bounding_box(true, true, nullptr, CONTEXT, error), HierarchyCycle);
    EXPECT_THROW(a->convex_hull(true, nullptr, w1, CONTEXT, error), HierarchyCycle);
    EXPECT_THROW(a->get_structures({1, 0}, -1, {}, w2, CONTEXT, error, out), HierarchyCycle);
    EXPECT_THROW(a->set_bounds({{0, 0}, {1, 1}}, CONTEXT, error), HierarchyCycle);
    // Caught by hand because the message is checked as well: it names the component the walk
    // started from and came back to.
    try {
        a->flatten(CONTEXT, error);
        FAIL() << "no cycle reported";
    } catch (const HierarchyCycle& cycle) {
        EXPECT_STREQ(cycle.what(), "Reference cycle involving component 'cell'.");
    }
    EXPECT_EQ(a->references.size(), 1u) << "a failed flatten changes nothing";
    // A limited depth stops before the cycle closes.
    EXPECT_NO_THROW(a->get_structures({1, 0}, 1, {}, w3, CONTEXT, error, out));
}

TEST(ComponentWalks, ArraysBeyondMemoryFailCleanly) {
    auto top = named("top");
    top->references = {place(cell(), {0, 0}, 0, {4000000000u, 4000000000u, {1, 1}})};
    ErrorHandler error;
    // Only the outermost elements matter: (4000000000 - 1) + 10 = 4000000009 in x and (4000000000
    // - 1) + 2 = 4000000001 in y.
    EXPECT_EQ(box_of(*top), (IntBox{{0, 0}, {4000000009, 4000000001}})) << "bounds need no elements";
    // Flattening has to create all 1.6e19 elements, so it must fail with an allocation error and
    // not start filling memory.
    EXPECT_THROW(top->flatten(CONTEXT, error), std::bad_alloc);
    EXPECT_THROW(top->set_bounds({{0, 0}, {5, 5}}, CONTEXT, error), std::bad_alloc);
}

// A chain of `depth` components, the last one holding the cell's rectangle.
std::shared_ptr<Component> chain(std::size_t depth) {
    // The loop starts at 1, so a depth of 1 gives a single component holding the rectangle. Each
    // further level is placed at (1, 0), which shifts the rectangle by depth - 1 in x as seen from
    // the top.
    auto top = named("c0");
    // A plain pointer is enough, since each child is owned by the reference just added to its
    // parent.
    Component* parent = top.get();
    for (std::size_t i = 1; i < depth; i++) {
        auto child = named("c" + std::to_string(i));
        parent->references = {place(child, {1, 0})};
        parent = child.get();
    }
    parent->structures[{1, 0}] = {rect({0, 0}, {1, 1})};
    return top;
}

TEST(ComponentWalks, DepthLimitStopsRecursiveWalks) {
    ErrorHandler error;
    // Exactly at the limit, which must still work; the chain one level longer, built below, must
    // throw.
    auto at_limit = chain(HIERARCHY_MAX_DEPTH);
    const IntBox single = chain(1)->bounding_box(false, false, nullptr, CONTEXT, error);
    // The number of placements on the way down, each adding 1 to x.
    const int64_t shift = int64_t(HIERARCHY_MAX_DEPTH) - 1;
    EXPECT_EQ(at_limit->bounding_box(false, false, nullptr, CONTEXT, error),
              (IntBox{{single.min.x + shift, single.min.y}, {single.max.x + shift, single.max.y}}));
    EXPECT_FALSE(at_limit->is_empty());

    auto deep = chain(HIERARCHY_MAX_DEPTH + 1);
    std::vector<std::shared_ptr<Structure>> out;
    HierarchyWalk walk;
    EXPECT_THROW(deep->bounding_box(false, false, nullptr, CONTEXT, error), HierarchyTooDeep);
    EXPECT_THROW(deep->get_structures({1, 0}, -1, {}, walk, CONTEXT, error, out), HierarchyTooDeep);
    // Only the last component holds geometry, so finding out whether the chain is empty means
    // descending the whole way.
    EXPECT_THROW(deep->is_empty(), HierarchyTooDeep);
    try {
        DeepCopyMap map;
        Component::copy(deep, true, false, map, CONTEXT);
        FAIL() << "no depth error";
    } catch (const HierarchyTooDeep& failure) {
        EXPECT_STREQ(failure.what(), "Component hierarchy deeper than 1000 levels.");
    }
    // The levels of a failed walk are all closed again.
    EXPECT_FALSE(at_limit->is_empty());
    // A limited depth stays within the limit.
    EXPECT_NO_THROW(deep->get_structures({1, 0}, 10, {}, walk, CONTEXT, error, out));
}

TEST(ComponentWalks, DeepChainsAreWalkedWithoutRecursionAndFreed) {
    // Far beyond HIERARCHY_MAX_DEPTH. Listing dependencies and looking for cycles are not bound by
    // that limit, so they must finish without throwing or exhausting the stack.
    auto top = chain(300000);
    // All components below top, without top itself.
    EXPECT_EQ(top->dependencies().size(), 299999u);
    EXPECT_EQ(top->detect_dependency_cycle(), nullptr);
    top.reset();  // destruction does not recurse through the chain
}

}  // namespace
