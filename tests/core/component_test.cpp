/*
 * Checks how design objects behave in memory: the offsets a repetition yields, the single
 * references an array expands into, emptiness, text forms, identity and equality. Small factories
 * return new objects on every call, so equality by content can be told from equality by pointer.
 * Two test doubles, one for update arguments and one for models, carry a value the test can
 * choose, and the model can also report an error. Tests that build reference cycles clear
 * references at the end, because the components own one another through shared pointers and would
 * otherwise not be freed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/deep_copy.h"
#include "design/component.h"
#include "design/element_origin.h"
#include "design/model.h"
#include "design/port.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "design/update_kwargs.h"
#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

std::shared_ptr<Rectangle> box(int64_t size) { return std::make_shared<Rectangle>(IntBox{{0, 0}, {size, size}}, 0.0); }

// The single structure keeps the component from counting as empty. Its technology is null, so
// nothing built on it may depend on one.
std::shared_ptr<Component> leaf(const std::string& name = "leaf") {
    auto c = std::make_shared<Component>(name, nullptr);
    c->structures[{1, 0}].push_back(box(10));
    return c;
}

// Update arguments compared by a tag.
class TaggedKwargs : public UpdateKwargs {
public:
    explicit TaggedKwargs(int value) : tag(value) {}
    int tag;
    std::shared_ptr<UpdateKwargs> copy(bool, DeepCopyMap&) const override { return std::make_shared<TaggedKwargs>(tag); }
    // The cast gives null both for a null argument and for another class, so either one compares
    // as unequal instead of being dereferenced.
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override {
        auto o = std::dynamic_pointer_cast<TaggedKwargs>(other);
        return o && o->tag == tag;
    }
    // Mixes the source tag with the index so that a test can tell both apart: tag 7 at index 1
    // gives 7 * 100 + 1 = 701.
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t index) const override {
        return std::make_shared<TaggedKwargs>(tag * 100 + int(index));
    }
    bool write_lmx(std::string&, LmxStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<UpdateKwargs> read_lmx(LmxStream&, ErrorHandler&) const override { return nullptr; }
    bool to_json(nlohmann::json&, Store*, ErrorHandler&) const override { return false; }
    std::shared_ptr<UpdateKwargs> from_json(const nlohmann::json&, Store*, ErrorHandler&) const override {
        return nullptr;
    }
};

// A model compared by a value; a negative value cannot be compared.
class ValueModel : public Model {
public:
    explicit ValueModel(int v) : value(v) {}
    int value;
    std::string class_name() const override { return "ValueModel"; }
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return std::make_shared<ValueModel>(value); }
    // A negative value sets the error but the comparison still returns its result, so -1 against
    // -1 returns true with an error set. The cast is unchecked: the caller must pass another
    // ValueModel.
    bool equals(const Model& other, ErrorHandler& error) const override {
        if (value < 0) error.set_error("cannot compare");
        return static_cast<const ValueModel&>(other).value == value;
    }
};

constexpr int64_t MAX = std::numeric_limits<int64_t>::max(), MIN = std::numeric_limits<int64_t>::min();
// Chosen so that twice the value, 8e18, still fits in 64 signed bits (the maximum is about
// 9.22e18) while three times the value, 12e18, does not. Multiples of it therefore start to clamp
// at index 3.
constexpr int64_t BIG = 4000000000000000000;

TEST(Repetition, OffsetsAndCorners) {
    const Repetition r{3, 2, {10, 20}};
    // Columns run fastest, so an index splits into row * columns + column. Index 4 below is row 1,
    // column 1, which gives (10, 20).
    EXPECT_EQ(r.offsets(), (std::vector<IntPoint>{{0, 0}, {10, 0}, {20, 0}, {0, 20}, {10, 20}, {20, 20}}));
    ErrorHandler error;
    EXPECT_EQ(r.offset(4, error), (IntPoint{10, 20}));
    EXPECT_TRUE(error.ok());
    // The repetition has 3 * 2 = 6 elements, so 6 is the first index out of range. The call
    // reports the error and still returns a usable zero offset.
    EXPECT_EQ(r.offset(6, error), (IntPoint{0, 0}));
    EXPECT_EQ(error.message, "Index larger than the maximum repetition index");

    struct Case {
        Repetition repetition;
        std::vector<IntPoint> corners;
    };
    // Corners are the offsets of the first and last column combined with the first and last row,
    // with the row changing fastest. A direction of one element adds no second corner, so five
    // rows spaced by 3 give just (0, 0) and (0, 4 * 3 = 12), and a zero count in either direction
    // gives no corners.
    for (const Case& c : std::vector<Case>{
             {{0, 3, {1, 1}}, {}},
             {{1, 1, {5, 5}}, {{0, 0}}},
             {{1, 5, {7, 3}}, {{0, 0}, {0, 12}}},
             {{4, 1, {7, 3}}, {{0, 0}, {21, 0}}},
             {{3, 2, {10, 20}}, {{0, 0}, {0, 20}, {20, 0}, {20, 20}}},
             // Offsets beyond the coordinate range are clamped to it.
             {{4, 1, {BIG, 0}}, {{0, 0}, {MAX, 0}}},
             {{1, 4, {5, -BIG}}, {{0, 0}, {0, MIN}}},
             {{2, 3, {MAX, MIN}}, {{0, 0}, {0, MIN}, {MAX, 0}, {MAX, MIN}}},
         })
        EXPECT_EQ(c.repetition.corner_offsets(), c.corners);
    EXPECT_EQ(Repetition({4, 1, {BIG, 0}}).offsets(),
              (std::vector<IntPoint>{{0, 0}, {BIG, 0}, {2 * BIG, 0}, {MAX, 0}}));
    // The handler still holds the failure from index 6, so just the returned offset is checked. It
    // is 3 * -BIG, below the range, and clamps to MIN.
    EXPECT_EQ(Repetition({1, 4, {0, -BIG}}).offset(3, error), (IntPoint{0, MIN}));

    const Repetition none{0, 4, {1, 1}};
    EXPECT_TRUE(none.offsets().empty());
    // A new handler is needed because the one above has already failed. With zero columns even
    // index 0 is out of range.
    ErrorHandler empty_error;
    none.offset(0, empty_error);
    EXPECT_FALSE(empty_error.ok());

    EXPECT_EQ(r.str(false), "3x2 repetition");
    // Spacing is printed in user units of 100000 grid steps, so 10 and 20 appear as 0.0001 and
    // 0.0002.
    EXPECT_EQ(r.str(true), "Repetition(columns=3, rows=2, spacing=(0.0001, 0.0002))");
}

TEST(Reference, RepetitionElements) {
    auto component = leaf();
    Reference reference(component, {0, 0}, 90.0, 1.0, false, Repetition{2, 1, {10, 0}});
    reference.update_kwargs = std::make_shared<TaggedKwargs>(7);
    reference.properties = nullptr;
    // Expands the array into single references that share the component. The spacing is applied as
    // it stands, not turned by the 90 degree rotation, so the second origin is (10, 0), and each
    // element gets its own update arguments through for_instance.
    const std::vector<Reference> elements = reference.get_repetition();
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[1].origin, (IntPoint{10, 0}));
    EXPECT_EQ(elements[1].rotation, 90.0);
    EXPECT_EQ(elements[1].repetition.count(), 1u);
    EXPECT_EQ(elements[1].component, component);
    EXPECT_EQ(std::static_pointer_cast<TaggedKwargs>(elements[1].update_kwargs)->tag, 701);

    ErrorHandler error;
    const Reference element = reference.get_repetition_element(1, error);
    EXPECT_EQ(element.origin, (IntPoint{10, 0}));
    // Element origins beyond the coordinate range are clamped to it.
    const Reference far(component, {BIG, -BIG}, Repetition{3, 1, {BIG, 0}});
    EXPECT_EQ(far.get_repetition_element(1, error).origin, (IntPoint{2 * BIG, -BIG}));
    EXPECT_EQ(far.get_repetition_element(2, error).origin, (IntPoint{MAX, -BIG}));
    // Adds an offset to the reference's origin with the same clamping: BIG - BIG is 0, while -BIG
    // + MIN falls below the range and stays at MIN.
    EXPECT_EQ(element_origin(far, {-BIG, MIN}), (IntPoint{0, MIN}));
    EXPECT_EQ(std::static_pointer_cast<TaggedKwargs>(element.update_kwargs)->tag, 701);
    // Index 2 is one past the last element of a 2x1 array.
    reference.get_repetition_element(2, error);
    EXPECT_FALSE(error.ok());

    Reference empty_array(component, {0, 0}, Repetition{0, 3, {1, 1}});
    EXPECT_TRUE(empty_array.get_repetition().empty());
}

TEST(Reference, NamesAndEmptiness) {
    const Reference none(nullptr, {0, 0}, 0, 1, false);
    EXPECT_EQ(none.component_name(), "");
    EXPECT_TRUE(none.is_empty());
    // A terminal does not count as contents, even though it holds a structure of its own.
    auto ports_only = std::make_shared<Component>("p", nullptr);
    ports_only->terminals["T0"] = std::make_shared<Terminal>(Layer{1, 0}, box(1));
    EXPECT_TRUE(Reference(ports_only, {0, 0}, 0, 1, false).is_empty());
    EXPECT_FALSE(Reference(leaf("x"), {0, 0}, 0, 1, false).is_empty());
    EXPECT_EQ(Reference(leaf("x"), {0, 0}, 0, 1, false).component_name(), "x");

    // A cycle without contents is empty and ends.
    auto a = std::make_shared<Component>("a", nullptr);
    auto b = std::make_shared<Component>("b", nullptr);
    a->references.push_back(make_reference(b));
    b->references.push_back(make_reference(a));
    // The walk has to notice that it came back to a component it is already visiting, or it would
    // recurse without end.
    EXPECT_TRUE(a->is_empty());
    // The label sits in b, so a stops being empty through its reference alone.
    b->labels[{1, 0}].push_back(make_label("x"));
    EXPECT_FALSE(a->is_empty());
    // Cutting one side is enough to break the ownership loop between a and b.
    b->references.clear();
}

TEST(Reference, TextForms) {
    auto c = leaf("cell");
    const Reference plain(c, {0, 0}, 0, 1, false);
    EXPECT_EQ(plain.str(true), "Reference(component=\"cell\", origin=(0, 0), rotation=0, scaling=1, x_reflection=False, "
                               "repetition=Repetition(columns=1, rows=1, spacing=(0, 0)))");
    EXPECT_EQ(plain.str(false), "Reference to \"cell\" at (0, 0)");
    const Reference array(c, {150000, -5}, 45.5, 2, true, Repetition{3, 2, {100000, 0}});
    EXPECT_NE(array.str(true).find("rotation=45.5, scaling=2, x_reflection=True"), std::string::npos);
    // The short form uses the same user units, 150000 becoming 1.5, and mentions the repetition
    // for this array but not for the single reference above.
    EXPECT_EQ(array.str(false), "Reference to \"cell\" at (1.5, -5e-05) in a 3x2 repetition");
}

TEST(Reference, Equality) {
    auto c = leaf();
    const Reference base(c, {5, 5}, 90, 1, false);
    struct Case {
        Reference other;
        bool equal;
    };
    // Rotations are equal modulo a full turn: 450 and -270 both come to 90. Scaling is compared
    // without a tolerance, so a difference of 1e-12 counts, and so does the spacing of a
    // single-element repetition, although it moves nothing. Components compare by content, which
    // is why a second leaf() is equal.
    const std::vector<Case> cases{
        {Reference(c, {5, 5}, 450, 1, false), true},
        {Reference(c, {5, 5}, -270, 1, false), true},
        {Reference(leaf(), {5, 5}, 90, 1, false), true},
        {Reference(c, {5, 5}, 90.1, 1, false), false},
        {Reference(c, {5, 5}, 90, 1 + 1e-12, false), false},
        {Reference(c, {5, 6}, 90, 1, false), false},
        {Reference(c, {5, 5}, 90, 1, true), false},
        {Reference(c, {5, 5}, 90, 1, false, Repetition{1, 1, {3, 0}}), false},
        {Reference(leaf("other"), {5, 5}, 90, 1, false), false},
        {Reference(nullptr, {5, 5}, 90, 1, false), false},
    };
    // Both operand orders are tried because equality has to be symmetric, in particular when one
    // side has a null component.
    for (std::size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(base == cases[i].other, cases[i].equal) << i;
        EXPECT_EQ(cases[i].other == base, cases[i].equal) << i;
    }
    Reference with_kwargs(c, {5, 5}, 90, 1, false);
    with_kwargs.update_kwargs = std::make_shared<TaggedKwargs>(1);
    EXPECT_FALSE(with_kwargs == base);
    EXPECT_FALSE(base == with_kwargs);
    Reference same_kwargs = with_kwargs;
    same_kwargs.update_kwargs = std::make_shared<TaggedKwargs>(1);
    EXPECT_TRUE(same_kwargs == with_kwargs);
}

TEST(Component, IdentityAndSwap) {
    auto a = std::make_shared<Component>("a", nullptr);
    auto b = leaf("b");
    // The identifier is 36 characters long, the length of a UUID in text form, and has to stay the
    // same between calls. A pda_id, once set, takes its place.
    const std::string id = a->identifier();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(a->identifier(), id);
    a->pda_id = "pda";
    EXPECT_EQ(a->identifier(), "pda");
    b->properties = nullptr;
    const std::string b_id = b->id_text();
    // Swapping exchanges contents such as the name and structures but leaves identity with the
    // object: a keeps its pda_id and b its id text. Anything that knows a component by its
    // identifier thus still finds the same object.
    a->swap(*b);
    EXPECT_EQ(a->name, "b");
    EXPECT_EQ(a->structures.size(), 1u);
    EXPECT_EQ(b->name, "a");
    EXPECT_EQ(a->pda_id, "pda");
    EXPECT_EQ(b->id_text(), b_id);
    EXPECT_EQ(a->type_id, ComponentType);
    // Swapping with itself must not lose the contents.
    a->swap(*a);
    EXPECT_EQ(a->name, "b");
}

TEST(Component, LayersWalkInNumberOrder) {
    Component c("c", nullptr);
    // 2147483648 is 2^31, which would turn negative in a signed 32-bit comparison and sort first.
    // It has to come last.
    for (Layer layer : {Layer{2, 0}, Layer{1, 5}, Layer{2147483648u, 0}, Layer{1, 0}}) c.structures[layer].push_back(box(1));
    std::vector<Layer> order;
    for (const auto& [layer, structures] : c.structures) order.push_back(layer);
    EXPECT_EQ(order, (std::vector<Layer>{{1, 0}, {1, 5}, {2, 0}, {2147483648u, 0}}));
}

TEST(Component, TextForms) {
    EXPECT_EQ(Component("", nullptr).str(false), "Unnamed Component");
    EXPECT_EQ(Component("N", nullptr).str(false), "Component \"N\"");
    auto technology = std::make_shared<Technology>();
    EXPECT_EQ(Component("N", technology).str(true), "Component(name=\"N\", technology=" + technology->str(true) + ")");
}

// Two copies of one small hierarchy: a top with two references to a child, one virtual connection and
// one net, built independently so that no object is shared.
std::shared_ptr<Component> small_hierarchy() {
    auto child = leaf("child");
    auto top = std::make_shared<Component>("top", nullptr);
    // Both references share one child and are told apart by origin and by their position in the
    // list, which the connection and the net below depend on.
    top->references = {make_reference(child), make_reference(child)};
    top->references[1]->origin = {100, 0};
    top->virtual_connections.push_back({{top->references[0], "P0", 0}, {top->references[1], "P1", 0}});
    top->virtual_nets.push_back({{top->references[1], "T0", 0, "E0"}, {nullptr, "T1", 0, ""}});
    return top;
}

TEST(Component, Equality) {
    auto a = small_hierarchy();
    EXPECT_TRUE(*a == *a);
    // Connection ends and net members are compared by the position of their reference.
    EXPECT_TRUE(*a == *small_hierarchy());

    auto b = small_hierarchy();
    // The ends of a connection have no direction, so exchanging them changes nothing. A different
    // repetition index on one end does.
    std::swap(b->virtual_connections[0].first, b->virtual_connections[0].second);
    EXPECT_TRUE(*a == *b);
    b->virtual_connections[0].first.repetition_index = 1;
    EXPECT_FALSE(*a == *b);

    b = small_hierarchy();
    // After the reversal, member 1 is the one that named port E0. Equality holds even with that
    // port name changed, so neither member order nor port_name takes part in comparing nets.
    std::reverse(b->virtual_nets[0].begin(), b->virtual_nets[0].end());
    b->virtual_nets[0][1].port_name = "other";
    EXPECT_TRUE(*a == *b);
    b->virtual_nets.push_back({{nullptr, "T9", 0, ""}});
    // The extra net goes to the front of one list and the end of the other, which shows that net
    // order is ignored too. From here on a differs from a new hierarchy, so later checks build
    // their own.
    a->virtual_nets.insert(a->virtual_nets.begin(), {{nullptr, "T9", 0, ""}});
    EXPECT_TRUE(*a == *b);
    b->virtual_nets[1][0].terminal_name = "T8";
    EXPECT_FALSE(*a == *b);

    b = small_hierarchy();
    b->name = "other";
    EXPECT_FALSE(*small_hierarchy() == *b);

    // A technology on one side only is not a difference.
    b = small_hierarchy();
    b->technology = std::make_shared<Technology>();
    EXPECT_TRUE(*small_hierarchy() == *b);

    // Structures compare in insertion order.
    auto x = std::make_shared<Component>("x", nullptr);
    auto y = std::make_shared<Component>("x", nullptr);
    x->structures[{1, 0}] = {box(1), box(2)};
    y->structures[{1, 0}] = {box(2), box(1)};
    EXPECT_FALSE(*x == *y);
    std::swap(y->structures[{1, 0}][0], y->structures[{1, 0}][1]);
    EXPECT_TRUE(*x == *y);

    y->terminals["T"] = std::make_shared<Terminal>(Layer{1, 0}, box(3));
    EXPECT_FALSE(*x == *y);
    x->terminals["T"] = std::make_shared<Terminal>(Layer{1, 0}, box(3));
    EXPECT_TRUE(*x == *y);
    x->labels[{2, 0}].push_back(make_label("a"));
    EXPECT_FALSE(*x == *y);
}

TEST(Component, ModelsAndTheirErrors) {
    Component a("m", nullptr), b("m", nullptr);
    a.models["M"] = std::make_shared<ValueModel>(1);
    b.models["M"] = std::make_shared<ValueModel>(1);
    EXPECT_TRUE(a == b);
    b.models["M"] = std::make_shared<ValueModel>(2);
    EXPECT_FALSE(a == b);
    // Both values match, but the comparison reports an error. The components must then count as
    // different, since their equality could not be established.
    a.models["M"] = std::make_shared<ValueModel>(-1);
    b.models["M"] = std::make_shared<ValueModel>(-1);
    EXPECT_FALSE(a == b);
    // A null model equals just another null model, and the active model name is compared even when
    // the entry it names is null.
    b.models["M"] = nullptr;
    EXPECT_FALSE(a == b);
    a.models["M"] = nullptr;
    EXPECT_TRUE(a == b);
    a.active_optical_model_name = "M";
    EXPECT_FALSE(a == b);
}

// Each level holds two distinct components referencing both components below: 2^depth paths.
std::shared_ptr<Component> diamond(int depth) {
    std::vector<std::shared_ptr<Component>> level{leaf("a"), leaf("b")};
    for (int d = 0; d < depth; d++) {
        std::vector<std::shared_ptr<Component>> next;
        // Both new components refer to both components of the level below, so sharing grows the
        // number of paths but adds just two objects per level.
        for (const char* name : {"a", "b"}) {
            auto c = std::make_shared<Component>(name, nullptr);
            for (const auto& child : level) c->references.push_back(make_reference(child));
            next.push_back(c);
        }
        level = next;
    }
    return level[0];
}

TEST(Component, EqualityOfDeepSharedHierarchiesIsLinear) {
    auto a = diamond(30);
    auto b = diamond(30);
    // Depth 30 means 2^30 paths, over a billion, through about sixty components a side. The
    // comparison finishes in reasonable time only if it remembers the pairs it has already
    // compared.
    EXPECT_TRUE(*a == *b);
    // A reference cycle ends too.
    auto cycle_a = std::make_shared<Component>("c", nullptr);
    cycle_a->references.push_back(make_reference(cycle_a));
    auto cycle_b = std::make_shared<Component>("c", nullptr);
    cycle_b->references.push_back(make_reference(cycle_b));
    EXPECT_TRUE(*cycle_a == *cycle_b);
    cycle_a->references.clear();
    cycle_b->references.clear();
}

TEST(ConnectionEnd, IdentityOfReferences) {
    auto r = make_reference(leaf());
    const ConnectionEnd end{r, "P0", 2};
    EXPECT_TRUE(end == end);
    EXPECT_TRUE(end == (ConnectionEnd{r, "P0", 2}));
    // An end holds its reference by pointer: a second reference with equal contents is still
    // another end. Comparing whole components differs, as it goes by the reference's position.
    EXPECT_FALSE(end == (ConnectionEnd{make_reference(leaf()), "P0", 2}));
    EXPECT_FALSE(end == (ConnectionEnd{r, "P0", 1}));
}

}  // namespace
