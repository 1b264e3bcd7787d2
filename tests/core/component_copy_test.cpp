// Copies of components and references through one copy map.

#include <gtest/gtest.h>

#include "base/deep_copy.h"
#include "base/properties.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "design/update_kwargs.h"
#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

// Checks that copying a component graph through a DeepCopyMap keeps its internal sharing: an
// object reached by two paths in the source is one object in the copy. The tests build a source,
// pass a map to Component::copy or Reference::copy, then compare pointers for identity and
// dereferenced objects for content. The map carries the state: calls given the same map share
// their results, and a fresh map starts an independent copy. The two flags after the source choose
// whether referenced components and the technology are copied too.
const GeometryContext CONTEXT{100, 500};

std::shared_ptr<Rectangle> box(int64_t size) { return std::make_shared<Rectangle>(IntBox{{0, 0}, {size, size}}, 0.0); }

// Each call makes a new specification. Hierarchy stores one in the technology and hands that
// pointer to both ports, which the identity checks on port specifications rely on.
std::shared_ptr<PortSpec> spec() {
    return std::make_shared<PortSpec>("wg", 1000, std::array<int64_t, 2>{0, 200}, 0, 1, 0, Polarization::None, 0.0,
                                      PathProfileMap{{"core", {500, 0, {1, 0}}}}, nullptr);
}

// Counts its copies and ignores the map, so nothing here prevents a second copy of one model. A
// count of 1 therefore has to come from the caller's use of the map.
class CountingModel : public Model {
public:
    // Shared by all instances and tests, so a test must reset it before counting.
    static inline int copies = 0;
    std::string class_name() const override { return "CountingModel"; }
    std::shared_ptr<Model> copy(bool deep, DeepCopyMap&) const override {
        // Holds even when Component::copy is called with its deep flag false: models are asked for
        // deep copies either way.
        EXPECT_TRUE(deep);
        copies++;
        return std::make_shared<CountingModel>();
    }
    // Models compare equal whatever they are, so comparing a component with its copy says nothing
    // about model contents.
    bool equals(const Model&, ErrorHandler&) const override { return true; }
};

// Stateless arguments whose copies are new objects, so only a pointer comparison can tell a copy
// from a shared instance.
class SharedKwargs : public UpdateKwargs {
public:
    std::shared_ptr<UpdateKwargs> copy(bool deep, DeepCopyMap&) const override {
        EXPECT_TRUE(deep);
        return std::make_shared<SharedKwargs>();
    }
    // Equality is by type alone; a null argument fails the cast and compares unequal.
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override {
        return std::dynamic_pointer_cast<SharedKwargs>(other) != nullptr;
    }
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t) const override { return std::make_shared<SharedKwargs>(); }
    bool write_lmx(std::string&, LmxStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<UpdateKwargs> read_lmx(LmxStream&, ErrorHandler&) const override { return nullptr; }
    bool to_json(nlohmann::json&, Store*, ErrorHandler&) const override { return false; }
    std::shared_ptr<UpdateKwargs> from_json(const nlohmann::json&, Store*, ErrorHandler&) const override {
        return nullptr;
    }
};

// A top referencing one child twice, with contents of every kind.
struct Hierarchy {
    // Members initialise in declaration order, so the technology must stay ahead of the two
    // components built from it.
    std::shared_ptr<Technology> technology = std::make_shared<Technology>();
    std::shared_ptr<Component> child = std::make_shared<Component>("child", technology);
    std::shared_ptr<Component> top = std::make_shared<Component>("top", technology);
    // The order of statements matters: the specification exists before the ports that take it, the
    // structures before the terminal that shares one, and the references before the connections
    // and nets that index them.
    Hierarchy() {
        technology->ports["wg"] = spec();
        child->structures[{1, 0}].push_back(box(10));
        child->add_port(std::make_shared<Port>(IntPoint{0, 0}, 0, 0, technology->ports["wg"], true, false, CONTEXT), "P0");
        top->references = {make_reference(child), make_reference(child)};
        top->references[1]->update_kwargs = std::make_shared<SharedKwargs>();
        top->structures[{2, 0}] = {box(5), box(6)};
        top->labels[{3, 0}] = {make_label("x")};
        top->add_port(std::make_shared<Port>(IntPoint{100, 0}, 180, 0, technology->ports["wg"], true, false, CONTEXT), "P0");
        // Shares the first box of layer (2, 0) instead of making its own, to check that the copy
        // keeps this link.
        top->terminals["T0"] = std::make_shared<Terminal>(Layer{4, 0}, top->structures[{2, 0}][0]);
        auto model = std::make_shared<CountingModel>();
        top->add_model(model, "a", true, false);
        top->add_model(model, "b", false, true);
        top->virtual_connections.push_back({{top->references[0], "P0", 0}, {top->references[1], "P0", 0}});
        // The second member has no reference and names top's own terminal, so the copy must leave
        // its reference null.
        top->virtual_nets.push_back({{top->references[1], "T", 0, ""}, {nullptr, "T0", 0, ""}});
        // Set to a non-empty value so that the shallow copy test can see it dropped.
        top->pda_id = "pda";
        top->properties = make_properties();
        top->properties->entries["k"] = {int64_t(1)};
    }
};

TEST(ComponentCopy, ShallowSharesChildrenAndCopiesContents) {
    Hierarchy h;
    CountingModel::copies = 0;
    DeepCopyMap map;
    auto copy = Component::copy(h.top, false, false, map, CONTEXT);
    ASSERT_TRUE(copy);
    // Passes although the identifiers checked below differ, so equality does not take them into
    // account.
    EXPECT_TRUE(*copy == *h.top);
    EXPECT_EQ(copy->references[0]->component, h.child);
    EXPECT_NE(copy->references[0], h.top->references[0]);
    EXPECT_NE(copy->structures.at({2, 0})[0], h.top->structures.at({2, 0})[0]);
    EXPECT_NE(copy->labels.at({3, 0})[0], h.top->labels.at({3, 0})[0]);
    EXPECT_NE(copy->ports["P0"], h.top->ports["P0"]);
    EXPECT_NE(copy->terminals["T0"], h.top->terminals["T0"]);
    // A structure held by the component and its terminal stays one object in the copy.
    EXPECT_EQ(copy->terminals["T0"]->structure, copy->structures.at({2, 0})[0]);
    EXPECT_EQ(copy->technology, h.technology);
    // One model under two names is copied once.
    EXPECT_EQ(CountingModel::copies, 1);
    EXPECT_EQ(copy->models["a"], copy->models["b"]);
    EXPECT_NE(copy->models["a"], h.top->models["a"]);
    EXPECT_EQ(copy->active_optical_model_name, "a");
    // Connection ends and net members name the copied references.
    EXPECT_EQ(copy->virtual_connections[0].first.reference, copy->references[0]);
    EXPECT_EQ(copy->virtual_nets[0][0].reference, copy->references[1]);
    EXPECT_FALSE(copy->virtual_nets[0][1].reference);
    // Update arguments are never shared.
    ASSERT_TRUE(copy->references[1]->update_kwargs);
    EXPECT_NE(copy->references[1]->update_kwargs, h.top->references[1]->update_kwargs);
    // Identity is not copied; properties are, as a separate object.
    EXPECT_TRUE(copy->pda_id.empty());
    EXPECT_NE(copy->id_text(), h.top->id_text());
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties, h.top->properties);
    EXPECT_EQ(*copy->properties, *h.top->properties);
}

TEST(ComponentCopy, DeepCopiesSharedChildrenOnceAndTheTechnologyOnRequest) {
    Hierarchy h;
    DeepCopyMap map;
    auto copy = Component::copy(h.top, true, false, map, CONTEXT);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == *h.top);
    EXPECT_NE(copy->references[0]->component, h.child);
    // Both source references name one child; copying it once per reference would break this.
    EXPECT_EQ(copy->references[0]->component, copy->references[1]->component);
    EXPECT_EQ(copy->technology, h.technology);

    // Two components of one technology copied through one map share one copied technology, and the ports'
    // specifications are that technology's.
    DeepCopyMap shared;
    auto top = Component::copy(h.top, true, true, shared, CONTEXT);
    auto child = Component::copy(h.child, true, true, shared, CONTEXT);
    ASSERT_TRUE(top && child);
    EXPECT_NE(top->technology, h.technology);
    EXPECT_EQ(top->technology, child->technology);
    // The child was already copied while copying top, so the second call finds it in the map and
    // returns that object.
    EXPECT_EQ(child, top->references[0]->component);
    EXPECT_EQ(top->ports["P0"]->spec, top->technology->ports["wg"]);
    EXPECT_EQ(child->ports["P0"]->spec, top->technology->ports["wg"]);
}

TEST(ComponentCopy, CyclesEndAndStrayLinksLoseTheirReference) {
    auto a = std::make_shared<Component>("a", nullptr);
    auto b = std::make_shared<Component>("b", nullptr);
    a->references.push_back(make_reference(b));
    b->references.push_back(make_reference(a));
    // Points at b but is not listed in a's references, so copying a gives it no counterpart for
    // the connection end to name.
    auto stray = make_reference(b);
    a->virtual_connections.push_back({{stray, "P", 0}, {a->references[0], "Q", 0}});
    DeepCopyMap map;
    auto copy = Component::copy(a, true, false, map, CONTEXT);
    ASSERT_TRUE(copy);
    // Going from the copy through its child and back must arrive at the copy itself, not at the
    // source or a second copy.
    EXPECT_EQ(copy->references[0]->component->references[0]->component, copy);
    EXPECT_FALSE(copy->virtual_connections[0].first.reference);
    EXPECT_EQ(copy->virtual_connections[0].second.reference, copy->references[0]);
    // The components own each other through their references, so both cycles are broken by hand or
    // they would never be freed. In the copy it is the child's list that is cleared, because the
    // connection end still holds the copy's own first reference.
    a->references.clear();
    b->references.clear();
    copy->references[0]->component->references.clear();

    // A reference without a component cannot be copied, nor a component holding one.
    auto broken = std::make_shared<Component>("broken", nullptr);
    broken->references.push_back(make_reference(nullptr));
    DeepCopyMap other;
    // Failure is reported as a null result, and the component copy that follows through the same
    // map must fail as well.
    EXPECT_FALSE(Reference::copy(broken->references[0], false, false, other, CONTEXT));
    EXPECT_FALSE(Component::copy(broken, false, false, other, CONTEXT));
}

TEST(ReferenceCopy, OneCopyPerMap) {
    Hierarchy h;
    // The second reference is the one carrying update arguments.
    auto source = h.top->references[1];
    source->properties = make_properties();
    source->properties->entries["p"] = {2.5};
    DeepCopyMap map;
    auto first = Reference::copy(source, false, false, map, CONTEXT);
    // The result already in the map wins over the deep flag: this call asks for a deep copy but
    // gets the first, shallow one, which still points at the source child.
    EXPECT_EQ(Reference::copy(source, true, false, map, CONTEXT), first);
    EXPECT_EQ(first->component, h.child);
    EXPECT_NE(first->update_kwargs, source->update_kwargs);
    EXPECT_TRUE(*first == *source);
    EXPECT_NE(first->properties, source->properties);
    EXPECT_EQ(*first->properties, *source->properties);
}

}  // namespace
