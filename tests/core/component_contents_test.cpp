// Removal, counts, dependencies and cycles; names of ports, terminals and models; instances, virtual
// connections and nets of components.

#include <gtest/gtest.h>

#include <new>
#include <sstream>

#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/rectangle.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

// The ports, the region search and the port descriptions below share this one context, so the
// coordinates in the expected texts depend on it.
const GeometryContext CONTEXT{100, 500};

// Every call makes a new object, so two boxes of equal size are still different structures to the
// removal tests, which compare pointers.
std::shared_ptr<Rectangle> box(int64_t size) { return std::make_shared<Rectangle>(IntBox{{0, 0}, {size, size}}, 0.0); }

std::shared_ptr<Component> named(const std::string& name) { return std::make_shared<Component>(name, nullptr); }

// The default repetition gives a single element, index 0. The child may be null, which makes a
// reference without a component.
std::shared_ptr<Reference> reference_to(std::shared_ptr<Component> child, Repetition repetition = {}) {
    return std::make_shared<Reference>(std::move(child), IntPoint{0, 0}, 0.0, 1.0, false, repetition);
}

// Two properties vary here: the number of modes, which decides whether two ports may be connected,
// and the electrical part, which decides whether a port is counted and named as electrical ("E0")
// or optical ("P0").
std::shared_ptr<PortSpec> spec(uint32_t modes = 1, bool electrical = false) {
    return std::make_shared<PortSpec>("wg", 1000, std::array<int64_t, 2>{0, 200}, 0, modes, 0, Polarization::None, 0.0,
                                      PathProfileMap{{"core", {500, 0, {1, 0}}}},
                                      electrical ? make_electrical_spec() : nullptr);
}

std::shared_ptr<Port> port_at(IntPoint center, double direction, std::shared_ptr<PortSpec> port_spec = spec()) {
    return std::make_shared<Port>(center, direction, 0, std::move(port_spec), true, false, CONTEXT);
}

// The mode is a single Gaussian one, so this port pairs with a one-mode planar port in the
// validation test. Its z of 1000 is what shows up as 0.01 in the description test.
std::shared_ptr<Port3D> gaussian_port() {
    return std::make_shared<Port3D>(IntPoint3{0, 0, 1000}, DoubleVector3{0, 0, -1},
                                    std::make_shared<GaussianMode>(520000, 10, 5, 1e-3), CONTEXT);
}

// The class name "X" is the stem of the automatic model names. Since equals() accepts any model,
// the tests tell instances apart by comparing shared pointers.
class NamedModel : public Model {
public:
    std::string class_name() const override { return "X"; }
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return std::make_shared<NamedModel>(); }
    bool equals(const Model&, ErrorHandler&) const override { return true; }
};

TEST(ComponentRemoval, StructuresAndLabelsByIdentity) {
    Component c("c", nullptr);
    auto a = box(1), b = box(2), twice = box(3);
    // The same object is listed twice on this layer to show that a removal takes out each
    // occurrence, not just the first, and leaves a and b in order.
    c.structures[(Layer{1, 0})] = {a, twice, b, twice};
    c.structures[{2, 0}] = {a};
    c.structures[{3, 0}] = {};
    c.structures[{4, 0}] = {};
    // With a layer given, the sweep stays on that layer, so the empty entry at {3, 0} survives.
    // The next call names no layer and drops the empty entries as well.
    c.remove_structures({twice.get()}, Layer{1, 0});
    EXPECT_TRUE(c.structures.count({3, 0}));
    c.remove_structures({twice.get()});
    EXPECT_FALSE(c.structures.count({3, 0}));
    // Subscripting puts the empty entry back, so that the removal limited to {2, 0} can be seen to
    // leave it alone.
    c.structures[{3, 0}] = {};
    // The parentheses around Layer{1, 0} are needed: the preprocessor does not treat braces or
    // square brackets as grouping, so the bare comma would split the macro's arguments.
    EXPECT_EQ(c.structures[(Layer{1, 0})], (std::vector<std::shared_ptr<Structure>>{a, b}));
    // Layers left empty vanish, also ones that were empty before.
    c.remove_structures({a.get()}, Layer{2, 0});
    EXPECT_FALSE(c.structures.count({2, 0}));
    EXPECT_TRUE(c.structures.count({3, 0}));
    c.remove_structures({a.get(), b.get()});
    EXPECT_TRUE(c.structures.empty());
    EXPECT_EQ(c.structure_count(), 0u);

    auto label = make_label("x");
    // Two labels share the text "x" but are separate objects, and the first also sits on a second
    // layer. Removing the first takes two of the three entries and leaves its twin, which shows
    // that text plays no part in the match.
    c.labels[{1, 0}] = {label, make_label("x")};
    c.labels[{5, 0}] = {label};
    EXPECT_EQ(c.label_count(), 3u);
    // A layer that holds nothing is accepted and changes nothing.
    c.remove_labels({label.get()}, Layer{9, 9});
    EXPECT_EQ(c.label_count(), 3u);
    c.remove_labels({label.get()});
    EXPECT_EQ(c.label_count(), 1u);
    EXPECT_FALSE(c.labels.count({5, 0}));
}

TEST(ComponentRemoval, AllKindsAtOnceOnOneLayerOrAll) {
    struct Case {
        // Null stands for all layers.
        const Layer* layer;
        std::size_t structures_left, labels_left;
    };
    const Layer first{1, 0}, elsewhere{7, 0};
    // The structure and the label each sit on two layers, {1, 0} and {2, 0}. No layer filter
    // leaves 0 of each, filtering on the first leaves the 1 on the other layer, and a layer that
    // holds neither leaves both.
    const std::vector<Case> cases{{nullptr, 0, 0}, {&first, 1, 1}, {&elsewhere, 2, 2}};
    for (std::size_t i = 0; i < cases.size(); i++) {
        Component c("c", nullptr);
        auto a = box(1);
        auto label = make_label("x");
        c.structures[first] = {a};
        c.structures[{2, 0}] = {a};
        c.labels[first] = {label};
        c.labels[{2, 0}] = {label};
        auto kept = reference_to(named("k")), removed = reference_to(named("r"));
        c.references = {kept, removed};
        c.remove({a.get()}, {label.get()}, {removed.get()}, cases[i].layer);
        EXPECT_EQ(c.structure_count(), cases[i].structures_left) << i;
        EXPECT_EQ(c.label_count(), cases[i].labels_left) << i;
        // References go whatever the layer.
        EXPECT_EQ(c.references, (std::vector<std::shared_ptr<Reference>>{kept})) << i;
    }
}

TEST(ComponentRemoval, ReferencesTakeTheirLinksAlong) {
    Component c("c", nullptr);
    auto r0 = reference_to(named("a")), r1 = reference_to(named("b")), r2 = reference_to(named("c"));
    c.references = {r0, r1, r2};
    // r1 is an end of the first two connections, as first end in one and second end in the other.
    // Only the third, between r0 and r2, can outlive it, hence the check for port "P1" below.
    c.virtual_connections = {{{r0, "P0", 0}, {r1, "P0", 0}}, {{r1, "P1", 0}, {r2, "P0", 0}}, {{r0, "P1", 0}, {r2, "P1", 0}}};
    c.virtual_nets = {
        {{r0, "T", 0, ""}, {r1, "T", 0, ""}, {r2, "T", 0, ""}},  // loses one, keeps two
        {{r1, "T", 0, ""}, {nullptr, "T0", 0, ""}},              // keeps one: removed
        {{nullptr, "T5", 0, ""}},                                // a lone member net: removed too
    };
    c.remove_references({r1.get()});
    EXPECT_EQ(c.references, (std::vector<std::shared_ptr<Reference>>{r0, r2}));
    ASSERT_EQ(c.virtual_connections.size(), 1u);
    EXPECT_EQ(c.virtual_connections[0].first.port_name, "P1");
    ASSERT_EQ(c.virtual_nets.size(), 1u);
    EXPECT_EQ(c.virtual_nets[0].size(), 2u);
    // Members after the removed one move up: r2 was at index 2 and is now at 1.
    EXPECT_EQ(c.virtual_nets[0][1].reference, r2);
}

TEST(ComponentDependencies, CyclesAndTechnologies) {
    // A -> B -> A: A is on the cycle.
    auto a = named("A"), b = named("B");
    a->references.push_back(reference_to(b));
    b->references.push_back(reference_to(a));
    // The result includes a itself because the walk comes back to it through b. Without a cycle
    // the starting component is not among its own dependencies, as the count of 60 in the diamond
    // test shows.
    const DependencyMap of_a = a->dependencies();
    EXPECT_EQ(of_a.size(), 2u);
    EXPECT_TRUE(of_a.count(a.get()) && of_a.count(b.get()));
    EXPECT_EQ(a->detect_dependency_cycle(), a);

    // T -> X -> Y -> X: X is the first component met that reaches itself.
    auto t = named("T"), x = named("X"), y = named("Y"), plain = named("plain");
    t->references = {reference_to(plain), reference_to(x)};
    x->references.push_back(reference_to(y));
    y->references.push_back(reference_to(x));
    // The result is the component on the cycle, not the one the search began from: t leads to the
    // cycle but nothing leads back to t.
    EXPECT_EQ(t->detect_dependency_cycle(), x);
    // A component referencing itself.
    auto self = named("S");
    self->references.push_back(reference_to(self));
    EXPECT_EQ(self->detect_dependency_cycle(), self);
    EXPECT_EQ(plain->detect_dependency_cycle(), nullptr);
    // References without a component are passed over.
    plain->references.push_back(reference_to(nullptr));
    EXPECT_EQ(plain->detect_dependency_cycle(), nullptr);

    auto old_technology = std::make_shared<Technology>(), other = std::make_shared<Technology>();
    auto fresh = std::make_shared<Technology>();
    t->technology = old_technology;
    x->technology = other;
    y->technology = old_technology;
    // The second argument is a filter: components holding that technology are switched, down
    // through the references, so y changes two levels below t while x keeps its own.
    t->replace_technology(fresh, old_technology);
    EXPECT_EQ(t->technology, fresh);
    EXPECT_EQ(x->technology, other);
    EXPECT_EQ(y->technology, fresh);
    // A null filter replaces whatever is there, including the null technology that plain was
    // created with.
    t->replace_technology(old_technology, nullptr);
    for (const auto& component : {t, x, y, plain}) EXPECT_EQ(component->technology, old_technology);

    // References own their components, so components in a cycle keep each other alive. Clearing
    // the lists breaks the loops and lets the objects be freed when the test ends.
    for (const auto& component : {a, b, x, y, self}) component->references.clear();
}

// A walk that followed each path separately would not finish in reasonable time, so this test
// guards the bookkeeping of components already visited in both dependencies() and the cycle
// search.
TEST(ComponentDependencies, DiamondHierarchiesAreWalkedOnce) {
    // 30 levels of two cells, each referencing both cells below: 2^30 paths, 60 components.
    std::vector<std::shared_ptr<Component>> level{named("a0"), named("b0")};
    // Collects the cells in creation order, a0, b0, a1, b1 and so on, so all[1] is b0 and all[2]
    // is a1 in the steps below.
    std::vector<std::shared_ptr<Component>> all = level;
    for (int depth = 1; depth <= 30; depth++) {
        std::vector<std::shared_ptr<Component>> next{named("a" + std::to_string(depth)), named("b" + std::to_string(depth))};
        for (const auto& c : next)
            for (const auto& child : level) c->references.push_back(reference_to(child));
        all.insert(all.end(), next.begin(), next.end());
        level = next;
    }
    // There are 31 levels with 62 cells. The top cell a30 does not reach itself or its neighbour
    // b30, which leaves 60.
    EXPECT_EQ(level[0]->dependencies().size(), 60u);
    EXPECT_EQ(level[0]->detect_dependency_cycle(), nullptr);
    // b0 -> a1 closes the cycle a1 -> b0 -> a1; depth-first from the top (first children first) meets a1
    // first.
    all[1]->references.push_back(reference_to(all[2]));
    EXPECT_EQ(level[0]->detect_dependency_cycle(), all[2]);
    // Same cycle, other starting point: b0 lies on it and is met before a1, so the answer depends
    // on where the search starts.
    EXPECT_EQ(all[1]->detect_dependency_cycle(), all[1]);
    // Breaks the ownership loop between b0 and a1 before the cells go out of scope.
    all[1]->references.clear();
}

TEST(ComponentNames, AutomaticPortAndTerminalNames) {
    Component c("c", nullptr);
    c.add_port(port_at({0, 0}, 0), "P0");
    c.add_port(port_at({0, 0}, 0), "P2");
    // Numbering does not fill gaps: P1 is free, yet P3 is used. This fits a start at the count of
    // optical ports, here 2, followed by steps past names already taken. Electrical ports are
    // counted separately, so the next one gets E0.
    EXPECT_EQ(c.new_port_name(port_at({0, 0}, 0)), "P3");
    EXPECT_EQ(c.new_port_name(port_at({0, 0}, 0, spec(1, true))), "E0");
    EXPECT_EQ(c.port_count(true), 1u);
    // Three optical ports: P0, P2 and the P3 just added, so new_port_name() stores the port as
    // well as naming it.
    EXPECT_EQ(c.port_count(false), 3u);

    Component spatial("s", nullptr);
    EXPECT_EQ(spatial.new_port3d_name(gaussian_port()), "P0");
    // Optical planar and 3D ports share one numbering.
    EXPECT_EQ(spatial.new_port_name(port_at({0, 0}, 0)), "P1");
    EXPECT_EQ(spatial.new_port3d_name(gaussian_port()), "P2");

    // A name is held by one map only.
    spatial.add_port(port_at({0, 0}, 0), "P0");
    EXPECT_FALSE(spatial.ports3d.count("P0"));
    spatial.add_port3d(gaussian_port(), "P1");
    EXPECT_FALSE(spatial.ports.count("P1"));

    Component t("t", nullptr);
    t.terminals["T1"] = std::make_shared<Terminal>(Layer{1, 0}, box(1));
    auto terminal = std::make_shared<Terminal>(Layer{1, 0}, box(2));
    // The flag asks for the terminal's structure to be added to the component too, on the layer
    // given last. With false, as in the T3 call, the structure is not put there.
    EXPECT_EQ(t.new_terminal_name(terminal, true, {7, 0}), "T2");
    EXPECT_EQ(t.structures[(Layer{7, 0})].front(), terminal->structure);
    EXPECT_EQ(t.new_terminal_name(std::make_shared<Terminal>(Layer{1, 0}, box(2)), false, {7, 0}), "T3");

    // Replacing a terminal with its structure keeps only the new structure.
    auto replacement = std::make_shared<Terminal>(Layer{1, 0}, box(3));
    // The name T2 is taken, so its old terminal goes, and the old structure is removed from layer
    // {7, 0}. That layer is then empty and vanishes, while the new structure goes to {8, 0}.
    t.add_terminal(replacement, "T2", true, {8, 0});
    EXPECT_FALSE(t.structures.count({7, 0}));
    EXPECT_EQ(t.structures[(Layer{8, 0})], (std::vector<std::shared_ptr<Structure>>{replacement->structure}));
    EXPECT_EQ(t.terminals["T2"], replacement);

    Component m("m", nullptr);
    // The first model takes the bare class name and later ones get a number from 1. Both flags are
    // false here, so none of these three is asked to become active.
    for (const char* expected : {"X", "X1", "X2"}) EXPECT_EQ(m.new_model_name(std::make_shared<NamedModel>(), false, false), expected);
    // With both flags set the new model becomes the active one for both kinds, which
    // active_model(0) and active_model(1) confirm.
    EXPECT_EQ(m.new_model_name(std::make_shared<NamedModel>(), true, true), "X3");
    EXPECT_EQ(m.active_model(0), m.models["X3"]);
    EXPECT_EQ(m.active_model(1), m.models["X3"]);
}

TEST(ComponentNames, PlacingTakingAndSelecting) {
    Component c("c", nullptr);
    // (given name or null, electrical) -> name used, in order.
    const struct {
        const char* given;
        bool electrical;
        const char* used;
    } ports[] = {{nullptr, false, "P0"}, {"in", false, "in"}, {nullptr, true, "E0"}, {nullptr, false, "P2"}};
    // A null name asks for an automatic one. The last entry gets P2, not P1, because "in" counts
    // as an optical port although its name has no number; E0 does not count.
    for (const auto& p : ports) EXPECT_EQ(c.place_port(port_at({0, 0}, 0, spec(1, p.electrical)), p.given), p.used);
    // The 3D port takes the name from the planar port, which is dropped. Optical ports are then
    // P0, P2 and the 3D "in", so the next automatic name is P3.
    EXPECT_EQ(c.place_port3d(gaussian_port(), "in"), "in");
    EXPECT_FALSE(c.ports.count("in"));
    EXPECT_EQ(c.place_port3d(gaussian_port(), nullptr), "P3");
    EXPECT_EQ(c.planar_ports(true).size(), 1u);
    EXPECT_EQ(c.planar_ports(false).size(), 2u);
    // take_port() erases the entry, so a copy of the pointer is kept first to compare with what it
    // returns. One call serves both maps and gives null for an unknown name.
    const std::shared_ptr<Port3D> held3d = c.ports3d.at("in");
    EXPECT_EQ(c.take_port("in"), held3d);
    EXPECT_EQ(c.take_port("nothing"), nullptr);
    EXPECT_FALSE(c.ports3d.count("in"));
    const std::shared_ptr<Port> held = c.ports.at("P0");
    EXPECT_EQ(c.take_port("P0"), held);
    EXPECT_FALSE(c.ports.count("P0"));
    EXPECT_EQ(c.place_terminal(std::make_shared<Terminal>(Layer{1, 0}, box(1)), nullptr, false, {1, 0}), "T0");
    EXPECT_EQ(c.place_terminal(std::make_shared<Terminal>(Layer{1, 0}, box(1)), "G", true, {2, 0}), "G");
    EXPECT_EQ(c.structures.at({2, 0}).size(), 1u);
    EXPECT_EQ(c.place_model(std::make_shared<NamedModel>(), nullptr, true, false), "X");
    EXPECT_EQ(c.place_model(std::make_shared<NamedModel>(), "m", false, true), "m");
    EXPECT_EQ(c.active_optical_model_name, "X");
    EXPECT_EQ(c.active_electrical_model_name, "m");

    // Dependencies by name: every one of the name, none refused.
    auto top = named("top");
    auto a1 = named("a"), a2 = named("a"), b = named("b");
    for (const auto& child : {a1, a2, b}) top->references.push_back(reference_to(child));
    std::unordered_set<std::shared_ptr<Component>> found;
    const DependencyMap dependencies = top->dependencies();
    // The return value says whether the name matched at all. Matches are added to the set passed
    // in, so the failed lookup of "c" leaves the two earlier finds in place.
    EXPECT_TRUE(Component::add_named(dependencies, "a", found));
    EXPECT_EQ(found, (std::unordered_set<std::shared_ptr<Component>>{a1, a2}));
    EXPECT_FALSE(Component::add_named(dependencies, "c", found));
    EXPECT_EQ(found.size(), 2u);
}

TEST(ComponentPorts, DetectionRegionsAlongTheSides) {
    Component c("c", nullptr);
    // The strips are measured from the sides of this 10 by 10 box, not from the larger search
    // bounds.
    c.structures[{1, 0}].push_back(box(10));
    const IntBox all{{-5, -5}, {20, 20}};
    // Strips of depth 2, the value passed below, lying inside the box: the +x one runs from 10 - 2
    // = 8 to 10 over the full height.
    const IntBox minus_x{{0, 0}, {2, 10}}, plus_x{{8, 0}, {10, 10}}, minus_y{{0, 0}, {10, 2}}, plus_y{{0, 8}, {10, 10}};
    const struct {
        const char* side;
        IntBox bounds;
        std::vector<IntBox> regions;
    } cases[] = {{nullptr, all, {all}},
                 {"xy", all, {minus_x, plus_x, minus_y, plus_y}},
                 {"x", all, {minus_x, plus_x}},
                 {"y", all, {minus_y, plus_y}},
                 {"-x", all, {minus_x}},
                 {"+y", all, {plus_y}},
                 {"+x", {{9, -5}, {20, 20}}, {{{9, 0}, {10, 10}}}}};
    for (const auto& k : cases) {
        ErrorHandler error;
        // Without a side the search bounds come back unchanged. Otherwise each strip is cut to the
        // bounds: in the last case bounds starting at x = 9 trim {8, 0}-{10, 10} to {9, 0}-{10,
        // 10}. The order is -x, +x, -y, +y, which the comparison by index relies on.
        const std::vector<IntBox> regions = c.detection_regions(k.bounds, k.side, 2, CONTEXT, error);
        EXPECT_TRUE(error.ok());
        ASSERT_EQ(regions.size(), k.regions.size()) << (k.side ? k.side : "none");
        for (std::size_t i = 0; i < regions.size(); i++) {
            EXPECT_EQ(regions[i].min, k.regions[i].min) << i;
            EXPECT_EQ(regions[i].max, k.regions[i].max) << i;
        }
    }
    ErrorHandler error;
    // An unknown side is reported through the error handler, and the region list comes back empty.
    EXPECT_TRUE(c.detection_regions(all, "z", 2, CONTEXT, error).empty());
    EXPECT_EQ(error.kind, ErrorKind::value);
    EXPECT_EQ(error.message, "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', '+y'.");
}

TEST(ComponentNames, RenamingSwapsAndFollowsNets) {
    Component c("c", nullptr);
    auto a = port_at({0, 0}, 0), b = port_at({100, 0}, 0);
    auto g = gaussian_port();
    c.add_port(a, "A");
    c.add_port(b, "B");
    c.add_port3d(g, "G");
    // The target name is in use, so the two ports trade names and neither is lost.
    c.rename_port("A", "B");
    EXPECT_EQ(c.ports["A"], b);
    EXPECT_EQ(c.ports["B"], a);
    c.rename_port("A", "G");  // planar onto a 3D name: the two exchange names
    EXPECT_EQ(c.ports["G"], b);
    EXPECT_EQ(c.ports3d["A"], g);
    c.rename_port("A", "Z");
    EXPECT_EQ(c.ports3d["Z"], g);
    EXPECT_FALSE(c.ports3d.count("A"));
    // Renaming to the same name and renaming an unknown port both do nothing; in particular, the
    // second must not disturb the existing "B".
    c.rename_port("Z", "Z");
    c.rename_port("missing", "B");
    EXPECT_EQ(c.ports.size(), 2u);
    EXPECT_EQ(c.ports3d.size(), 1u);

    auto r = reference_to(named("child"));
    c.references = {r};
    c.terminals["A"] = std::make_shared<Terminal>(Layer{1, 0}, box(1));
    c.terminals["C"] = std::make_shared<Terminal>(Layer{1, 0}, box(2));
    c.virtual_nets = {
        {{nullptr, "A", 0, ""}, {nullptr, "B", 0, ""}},             // A leaves: one member left, removed
        {{nullptr, "A", 0, ""}, {r, "A", 0, ""}, {nullptr, "A", 0, "P"}},  // A becomes B
        {{r, "T", 0, ""}, {r, "T", 1, ""}},
    };
    c.rename_terminal("A", "B");
    ASSERT_EQ(c.virtual_nets.size(), 2u);
    // The first net has been dropped, so index 0 is now what was the second net.
    EXPECT_EQ(c.virtual_nets[0][0].terminal_name, "B");
    EXPECT_EQ(c.virtual_nets[0][1].terminal_name, "A");  // a reference's terminal keeps its name
    // The non-empty last field marks a terminal that belongs to port "P", a different one from the
    // component's own terminal "A".
    EXPECT_EQ(c.virtual_nets[0][2].terminal_name, "A");  // a port terminal too
    // Exchanging two terminals leaves the nets alone.
    const auto nets = c.virtual_nets;
    auto terminal_b = c.terminals["B"];
    // Both names stay in use after an exchange, so the nets remain valid as they are. They refer
    // to terminals by name, and "B" in a net now means the terminal that was "C".
    c.rename_terminal("B", "C");
    EXPECT_EQ(c.terminals["C"], terminal_b);
    EXPECT_EQ(c.virtual_nets.size(), nets.size());
    EXPECT_EQ(c.virtual_nets[0][0].terminal_name, "B");

    // No model called "a" exists at this point: the active name follows a rename even without a
    // model behind it.
    c.active_optical_model_name = "a";
    c.rename_model("a", "b");
    EXPECT_EQ(c.active_optical_model_name, "b");
    c.models["b"] = std::make_shared<NamedModel>();
    c.models["d"] = std::make_shared<NamedModel>();
    auto model_b = c.models["b"];
    // Another exchange: the active name moves from "b" to "d" and so keeps pointing at the same
    // model object.
    c.rename_model("b", "d");
    EXPECT_EQ(c.models["d"], model_b);
    EXPECT_EQ(c.active_optical_model_name, "d");
    // Removing a model clears the active names naming it, not the others.
    c.active_electrical_model_name = "b";
    EXPECT_EQ(c.remove_model("d"), model_b);
    EXPECT_FALSE(c.models.count("d"));
    EXPECT_EQ(c.active_optical_model_name, "");
    EXPECT_EQ(c.active_electrical_model_name, "b");
    EXPECT_EQ(c.remove_model("d"), nullptr);
}

// References A (2 x 3), B (no component) and D, in that order.
struct InstanceFixture {
    std::shared_ptr<Component> top = named("top");
    std::shared_ptr<Reference> a, b, d;
    InstanceFixture() {
        auto child = named("child");
        // P0 has two modes and P1 one, so that a connection between them can be refused for
        // differing mode counts.
        child->add_port(port_at({0, 0}, 0, spec(2)), "P0");
        child->add_port(port_at({0, 0}, 0, spec(1)), "P1");
        child->add_port3d(gaussian_port(), "G");
        // Two columns and three rows, 100 apart in both directions, give six elements.
        a = reference_to(child, {2, 3, {100, 100}});
        b = reference_to(nullptr);
        d = reference_to(child);
        // The order sets the instance numbers: a takes 0 to 5, b has no component and takes none,
        // and d is 6.
        top->references = {a, b, d};
    }
};

TEST(ComponentInstances, NumberingOverReferencesAndElements) {
    InstanceFixture f;
    InstanceMap map;
    InstanceList list;
    f.top->instance_maps(map, list);
    ASSERT_EQ(list.size(), 7u);
    for (uint64_t k = 0; k < 6; k++) {
        EXPECT_EQ(list[k].first, f.a);
        EXPECT_EQ(list[k].second, k);
        EXPECT_EQ((map.at({f.a.get(), k})), k);
    }
    EXPECT_EQ(list[6].first, f.d);
    EXPECT_EQ((map.at({f.d.get(), 0})), 6u);

    InstanceMap placed;
    const std::vector<Reference> instances = f.top->instances(placed);
    ASSERT_EQ(instances.size(), 7u);
    // Columns run fastest: element 4 of a grid two wide is in column 4 % 2 = 0 and row 4 / 2 = 2,
    // so its origin is (0, 2 * 100).
    EXPECT_EQ(instances[4].origin, (IntPoint{0, 200}));
    EXPECT_EQ((placed.at({f.a.get(), 4})), 4u);

    ErrorHandler error;
    // Valid numbers run from 0 to 6, so 7 is just past the end. The call gives a warning, returns
    // false and adds nothing.
    EXPECT_FALSE(f.top->add_virtual_connection_by_instance(7, "P0", 0, "P0", error));
    EXPECT_EQ(error.warnings, (std::vector<std::string>{
                                  "Virtual connection between instances 7 and 0 is invalid for component with 7 valid "
                                  "instances."}));
    EXPECT_TRUE(f.top->virtual_connections.empty());
    // Only the instance numbers are checked when adding. The missing port "nowhere" is accepted
    // here and is reported later by validation.
    EXPECT_TRUE(f.top->add_virtual_connection_by_instance(6, "P1", 4, "nowhere", error));
    EXPECT_EQ(f.top->virtual_connections[0].first.reference, f.d);
    EXPECT_EQ(f.top->virtual_connections[0].second.repetition_index, 4u);
    EXPECT_EQ(f.top->virtual_connections_by_instance(),
              (std::vector<std::pair<std::pair<uint64_t, std::string>, std::pair<uint64_t, std::string>>>{
                  {{6, "P1"}, {4, "nowhere"}}}));
    EXPECT_FALSE(f.top->remove_virtual_connection_by_instance(7, "P1"));
    // A connection can be removed by either of its ends; this names the second one.
    EXPECT_TRUE(f.top->remove_virtual_connection_by_instance(4, "nowhere"));
    EXPECT_TRUE(f.top->virtual_connections.empty());
}

TEST(ComponentInstances, ValidationWarnings) {
    InstanceFixture f;
    const InstanceNumbering numbering(*f.top);
    struct Case {
        VirtualConnection connection;
        bool valid;
        std::string warning;
    };
    // The cases cover a plain match, a 3D port with a planar one, a missing port, a reference
    // without a component, an element index past the last (6 of 0 to 5), and 2 modes against 1.
    // Each failing case gives one warning: in the fourth both ends are bad, but only the first is
    // reported.
    const std::vector<Case> cases{
        {{{f.a, "P0", 1}, {f.d, "P0", 0}}, true, ""},
        {{{f.a, "G", 1}, {f.d, "P1", 0}}, true, ""},
        {{{f.a, "nowhere", 4}, {f.d, "P0", 0}},
         false,
         "Virtual connection to reference #4 to 'child' at port 'nowhere' ignored (port not found)."},
        {{{f.b, "P0", 0}, {f.d, "nowhere", 0}}, false, "Virtual connection to reference to '' ignored (invalid reference)."},
        {{{f.a, "P0", 6}, {f.d, "P0", 0}},
         false,
         "Virtual connection to reference #6 to 'child' ignored (invalid reference)."},
        {{{f.d, "P0", 0}, {f.a, "P1", 2}},
         false,
         "Virtual connection between reference to 'child' at port 'P0' and reference #2 to 'child' at port 'P1' "
         "ignored (ports with different numbers of modes)."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        InstancePort first, second;
        EXPECT_EQ(c.connection.validate(numbering, first, second, true, error), c.valid);
        EXPECT_EQ(error.warnings, c.valid ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        f.top->virtual_connections.push_back(c.connection);
    }
    const auto invalid = f.top->invalid_virtual_connections();
    // Two of the six connections stored above are valid.
    EXPECT_EQ(invalid.size(), 4u);
    InstancePort resolved;
    ErrorHandler quiet;
    ASSERT_TRUE((ConnectionEnd{f.a, "P0", 5}).resolve(numbering, resolved, true, quiet));
    // Reference a comes first, so its element 5 is also instance 5.
    EXPECT_EQ(resolved.instance_index, 5u);
    EXPECT_EQ(resolved.num_modes, 2u);

    // Removing by an end held by several connections removes them all.
    EXPECT_TRUE(f.top->remove_virtual_connection({f.d, "P0", 0}));
    EXPECT_EQ(f.top->virtual_connections.size(), 2u);
    EXPECT_FALSE(f.top->remove_virtual_connection({f.d, "P0", 0}));
}

TEST(ComponentInstances, ArraysBeyondMemoryFailCleanly) {
    Component top("top", nullptr);
    // Each array has 4294967295 squared = 18446744065119617025 elements, which just fits in 64
    // bits. The sum of two does not, so the count must be guarded against wrapping before anything
    // is allocated.
    top.references.push_back(reference_to(named("child"), {4294967295u, 4294967295u, {1, 1}}));
    top.references.push_back(reference_to(named("child"), {4294967295u, 4294967295u, {1, 1}}));
    InstanceMap map;
    InstanceList list;
    EXPECT_THROW(top.instance_maps(map, list), std::bad_alloc);
    EXPECT_THROW(top.instances(map), std::bad_alloc);
    top.references.pop_back();
    // A single array no longer overflows the count, but the storage is still far out of reach and
    // must fail in the same way.
    EXPECT_THROW(top.instance_maps(map, list), std::bad_alloc);
    // The numbering itself needs no element objects.
    ErrorHandler error;
    // This is the last valid instance, the element count minus one. It resolves by arithmetic on
    // the counts alone, so no list is built.
    EXPECT_TRUE(top.add_virtual_connection_by_instance(18446744065119617024ull, "P", 0, "Q", error));
    EXPECT_EQ(top.virtual_connections[0].first.repetition_index, 18446744065119617024ull);
}

TEST(ComponentNets, RemovalKeepsOrderAndPrunes) {
    auto r = reference_to(named("x"));
    auto s = reference_to(named("y"));
    Component c("c", nullptr);
    c.references = {r, s};
    // port_terminal differs from m1 only in its port name, which is enough to make them unequal,
    // so removing m1 must leave it in its net.
    const VirtualNetMember m1{r, "T", 0, ""}, m2{s, "T", 0, ""}, m3{nullptr, "T0", 0, ""}, port_terminal{r, "T", 0, "P"};
    c.virtual_nets = {{m1, m2, m3}, {m2, m3}, {port_terminal, m3}};
    EXPECT_FALSE(m1 == port_terminal);
    EXPECT_TRUE(c.remove_virtual_net_member(m1));
    EXPECT_EQ(c.virtual_nets.size(), 3u);
    // The shortened net keeps two members in their former order, and so stays a net.
    EXPECT_EQ(c.virtual_nets[0], (std::vector<VirtualNetMember>{m2, m3}));
    EXPECT_FALSE(c.remove_virtual_net_member(m1));
    // Unlike removing a member, this drops the whole of each net that holds m2. What remains is
    // the net of port_terminal and m3.
    EXPECT_TRUE(c.remove_virtual_net(m2));  // held by two nets
    EXPECT_EQ(c.virtual_nets.size(), 1u);
    EXPECT_FALSE(c.remove_virtual_net(m2));
    // Two single references give instances 0 and 1, so 2 is unknown and nothing is removed.
    // Instance 0 is r, which matches port_terminal.
    EXPECT_FALSE(c.remove_virtual_net_by_instance(2, "T", "P"));
    EXPECT_TRUE(c.remove_virtual_net_by_instance(0, "T", "P"));
    EXPECT_TRUE(c.virtual_nets.empty());
    c.virtual_nets = {{m3, m2}};
    // A net left with a single member connects nothing and is removed along with it.
    EXPECT_TRUE(c.remove_virtual_net_member(m2));
    EXPECT_TRUE(c.virtual_nets.empty());
}

TEST(ComponentDescriptions, WarningTextsAndSmallRoutines) {
    InstanceFixture f;
    InstanceMap map;
    const std::vector<Reference> instances = f.top->instances(map);
    struct Case {
        InstancePort port;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {{1, "P0", 2}, "'P0' at (0.001, 0) from reference to 'child'"},
             {{6, "G", 1}, "'G' at (0, 0, 0.01) from reference to 'child'"},
             {{6, "X", 1}, "'X' from reference to 'child'"},
         }) {
        std::ostringstream out;
        // The position is that of the port on the placed instance: instance 1 is one column over,
        // 100 units, printed as 0.001. A port the component does not have is still named, but
        // without a position.
        describe_instance_port(out, instances, c.port, CONTEXT);
        EXPECT_EQ(out.str(), c.text);
    }
    for (const auto& [record, text] : std::vector<std::pair<TerminalRecord, std::string>>{
             {{TerminalRecord::OWN, "T0", ""}, "'T0' from component 'top'"},
             {{0, "T1", "E0"}, "'T1' of port 'E0' from reference to 'child'"},
             {{9, "T2", ""}, "'T2'"},
         }) {
        std::ostringstream out;
        // OWN marks a terminal of the component itself. An index past the end, such as 9, is
        // tolerated and leaves just the terminal's name.
        describe_terminal(out, *f.top, record);
        EXPECT_EQ(out.str(), text);
    }
    const IntBox a{{0, 0}, {10, 10}}, edge{{10, 0}, {20, 10}}, apart{{11, 0}, {20, 10}}, inside{{2, 2}, {5, 5}};
    // The boxes a and edge share the line x = 10. Touching counts only when the last argument is
    // true, and a gap of one unit gives 0 even then. For boxes that do meet, the result is 1 with
    // both flags true and 2 when either is false.
    EXPECT_EQ(classify_box_overlap(a, true, edge, true, false), 0);
    EXPECT_EQ(classify_box_overlap(a, true, edge, true, true), 1);
    EXPECT_EQ(classify_box_overlap(a, true, edge, false, true), 2);
    EXPECT_EQ(classify_box_overlap(a, true, apart, true, true), 0);
    EXPECT_EQ(classify_box_overlap(a, false, inside, false, false), 2);

    std::string key;
    append_sized_string(key, "ab");
    // The key is the length in eight bytes, lowest first, followed by the text. The explicit 10 is
    // needed because the literal holds zero bytes, and without it the string would end after the
    // first byte.
    EXPECT_EQ(key, std::string("\x02\0\0\0\0\0\0\0ab", 10));

    // Lists compare point by point, and a list that is a prefix of another comes first. In the
    // second check the first points already differ in y, so the shorter length does not matter.
    EXPECT_TRUE(point_list_less({{0, 0}}, {{0, 0}, {1, 0}}));
    EXPECT_FALSE(point_list_less({{0, 1}}, {{0, 0}, {5, 5}}));
    EXPECT_TRUE(point_less({0, 0}, {0, 1}));
}

}  // namespace
