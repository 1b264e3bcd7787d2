/*
 * Builds small component hierarchies and checks the netlists drawn from them: which ports and
 * terminals connect by position, which declared connections and nets survive, and which warnings
 * or errors come back. The helpers make waveguides with facing ports, conductive pads and placed
 * references, which the tests put under a parent component. Later tests go below the netlist call
 * to conductor and connectivity extraction, and one joins lumped models through declared nets into
 * a single nodal matrix. Tests that call get_netlist first clear the shared caches, so a result
 * from an earlier test cannot answer for them. Expected texts print 100000 grid units as 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <tuple>

#include "circuit/lumped_model.h"
#include "circuit/terminal_matrix.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/rectangle.h"
#include "netlist/component_mna.h"
#include "netlist/connectivity.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

const Layer M1{10, 0};
const GeometryContext CONTEXT{};

// Gives a technology whose one layer, M1, is marked conductive, so that shapes drawn on M1 can
// join terminals into nets.
std::shared_ptr<Technology> technology() {
    auto t = std::make_shared<Technology>();
    auto m1 = std::make_shared<LayerSpec>();
    m1->layer = M1;
    m1->conductive = true;
    t->layers["M1"] = m1;
    return t;
}

std::shared_ptr<PortSpec> strip() {
    return std::make_shared<PortSpec>("wg", 50000, std::array<int64_t, 2>{0, 200}, 0, 1, 0, Polarization::None, 0.0,
                                      PathProfileMap{{"core", {50000, 0, {1, 0}}}}, nullptr);
}

std::shared_ptr<Rectangle> rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return std::make_shared<Rectangle>(IntBox{{x0, y0}, {x1, y1}}, 0.0);
}

// P0 sits at x = 0 with angle 0 and P1 at x = 1000000 with angle 180. Two copies placed 1000000
// apart therefore put P1 of the first and P0 of the second on one point with opposite directions,
// which makes them connect.
std::shared_ptr<Component> waveguide(const std::shared_ptr<Technology>& t) {
    auto c = std::make_shared<Component>("WG", t);
    auto s = strip();
    c->ports["P0"] = std::make_shared<Port>(IntPoint{0, 0}, 0.0, 0, s, true, false, CONTEXT);
    c->ports["P1"] = std::make_shared<Port>(IntPoint{1000000, 0}, 180.0, 0, s, true, false, CONTEXT);
    return c;
}

// The terminal covers the same square as the metal, so whatever touches the metal of the pad
// reaches the terminal as well.
std::shared_ptr<Component> pad(const std::shared_ptr<Technology>& t, const std::string& name = "PAD") {
    auto c = std::make_shared<Component>(name, t);
    c->structures[M1].push_back(rect(0, 0, 1000000, 1000000));
    c->terminals["T"] = std::make_shared<Terminal>(M1, rect(0, 0, 1000000, 1000000));
    return c;
}

// Placements differ in x, rotation and mirroring; y stays 0 and the scale stays 1.
std::shared_ptr<Reference> place(std::shared_ptr<Component> c, int64_t x, double rotation = 0.0, bool mirror = false) {
    return std::make_shared<Reference>(std::move(c), IntPoint{x, 0}, rotation, 1.0, mirror);
}

// Matches the pair in the given order only. A connection stored as (b, a) is not found when (a, b)
// is asked for, so the tests also fix which end comes first.
bool has_pair(const std::vector<InstancePortPair>& pairs, uint64_t a, const char* pa, uint64_t b, const char* pb) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const InstancePortPair& p) {
        return p.first.instance_index == a && p.first.port_name == pa && p.second.instance_index == b &&
               p.second.port_name == pb;
    });
}

// Serves two tests by what it is and is not: it reports a port map, which closes a component to
// connectivity extraction, and it does not derive from LumpedModel, which makes the matrix
// assembly refuse it.
class HasPortMap : public Model {
public:
    std::string class_name() const override { return "HasPortMap"; }
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return std::make_shared<HasPortMap>(); }
    bool equals(const Model&, ErrorHandler&) const override { return true; }
    bool has_port_map() const override { return true; }
};

}  // namespace

// P1 of a meets P0 of b at x = 1000000 and is used up by that connection, so the virtual
// connection from a to c is dropped. The one from b to c joins two free ports and stays. That
// leaves P0 of a and P1 of c for the warning.
TEST(NetlistTest, VirtualConnectionsOnlyBetweenUnusedPorts) {
    clear_all_netlist_caches();
    auto t = technology();
    auto wg = waveguide(t);
    auto top = std::make_shared<Component>("TOP", t);
    auto a = place(wg, 0), b = place(wg, 1000000), c = place(wg, 5000000);
    top->references = {a, b, c};
    top->virtual_connections.push_back({{a, "P1", 0}, {c, "P0", 0}});
    top->virtual_connections.push_back({{b, "P1", 0}, {c, "P0", 0}});
    Netlist netlist;
    ErrorHandler error;
    get_netlist(*top, netlist, error, true, true, ConnectivityOptions(), CONTEXT, nullptr);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(netlist.connections.size(), 1u);
    EXPECT_TRUE(has_pair(netlist.connections, 0, "P1", 1, "P0"));
    ASSERT_EQ(netlist.virtual_connections.size(), 1u);
    EXPECT_TRUE(has_pair(netlist.virtual_connections, 1, "P1", 2, "P0"));
    ASSERT_EQ(error.warnings.size(), 1u);
    EXPECT_EQ(error.warnings[0], "These ports are not connected and will be ignored: 'P0' at (0, 0) from reference to "
                                 "'WG', 'P1' at (60, 0) from reference to 'WG'.");

    // The netlist still holds the entries of the first call. With both flags off its virtual lists
    // must come back empty, so the call has to reset its output as well as skip the declared
    // connections.
    ErrorHandler without;
    get_netlist(*top, netlist, without, false, false, ConnectivityOptions(), CONTEXT, nullptr);
    EXPECT_TRUE(netlist.virtual_connections.empty() && netlist.virtual_nets.empty());

    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port3D>> ports3d;
    ErrorHandler loose;
    disconnected_reference_ports(*top, ports, ports3d, CONTEXT, loose);
    // Geometry alone would leave four ports open: P0 of a, P1 of b and both ports of c. Two remain
    // because the accepted virtual connection counts as a connection here too.
    ASSERT_EQ(ports.size(), 2u);
}

// The offset 1234 prints as 0.01234 on a grid of 1 and snaps to 1200, printed as 0.012, on a grid
// of 100. P1 lies at 1001234, which prints with six significant digits as 10.0123 and after
// snapping as 10.012.
TEST(NetlistTest, UnconnectedPortWarningsPlacePortsOnTheCallersGrid) {
    clear_all_netlist_caches();
    auto top = std::make_shared<Component>("TOP", technology());
    top->references = {place(waveguide(top->technology), 1234)};
    for (const auto& [grid, text] : std::vector<std::pair<int64_t, std::string>>{
             {1, "'P0' at (0.01234, 0) from reference to 'WG', 'P1' at (10.0123, 0) from reference to 'WG'."},
             {100, "'P0' at (0.012, 0) from reference to 'WG', 'P1' at (10.012, 0) from reference to 'WG'."},
         }) {
        Netlist netlist;
        ErrorHandler error;
        // The caches are not cleared between the two rounds, so the second also shows that
        // positions worked out for one grid are not handed out for another.
        get_netlist(*top, netlist, error, true, true, ConnectivityOptions(), GeometryContext{grid, 500}, nullptr);
        ASSERT_EQ(error.warnings.size(), 1u);
        EXPECT_EQ(error.warnings[0], "These ports are not connected and will be ignored: " + text);
    }
}

// Takes two pads that do not touch from dangling terminals to a declared net, then to declarations
// that cannot be converted.
TEST(NetlistTest, DeclaredNetsAndTheirErrors) {
    clear_all_netlist_caches();
    auto t = technology();
    auto p = pad(t);
    auto top = std::make_shared<Component>("TOP", t);
    auto a = place(p, 0), b = place(p, 5000000);
    top->references = {a, b};
    ConnectivityOptions options;
    Netlist netlist;
    ErrorHandler dangling;
    get_netlist(*top, netlist, dangling, true, true, options, CONTEXT, nullptr);
    ASSERT_EQ(dangling.warnings.size(), 1u);
    EXPECT_EQ(dangling.warnings[0], "These terminals are dangling, each forming a net with no other terminal: 'T' from "
                                    "reference to 'PAD', 'T' from reference to 'PAD'.");

    // A declared net silences the dangling warning without merging anything: the two nets found
    // from geometry remain, and the declared one is kept beside them in virtual_nets.
    top->virtual_nets.push_back({{a, "T", 0, ""}, {b, "T", 0, ""}});
    ErrorHandler joined;
    get_netlist(*top, netlist, joined, true, true, options, CONTEXT, nullptr);
    EXPECT_EQ(joined.level, 0) << joined.message;
    ASSERT_EQ(netlist.virtual_nets.size(), 1u);
    EXPECT_EQ(netlist.nets.size(), 2u);

    // A null reference stands for the boundary of the component itself, which is not repeated, so
    // index 1 is refused. The bad net goes in front of the good one to show that conversion goes
    // on after an error.
    top->virtual_nets.insert(top->virtual_nets.begin(), {{nullptr, "X", 1, ""}, {a, "T", 0, ""}});
    ErrorHandler error;
    get_netlist(*top, netlist, error, true, true, options, CONTEXT, nullptr);
    EXPECT_EQ(error.message, "A component boundary terminal cannot have a repetition index.");
    ASSERT_EQ(netlist.virtual_nets.size(), 1u) << "the later net is still converted";
    // The surviving net is the one between a and b: its second member is b, at index 1 in the
    // references.
    EXPECT_EQ(netlist.virtual_nets[0][1].instance, 1);

    // Same component and same origin as a, but another object. References are found by identity,
    // so this one does not count as part of TOP.
    auto stranger = place(p, 0);
    top->virtual_nets = {{{stranger, "T", 0, ""}, {a, "T", 0, ""}}};
    ErrorHandler missing;
    get_netlist(*top, netlist, missing, false, true, options, CONTEXT, nullptr);
    EXPECT_EQ(missing.message, "A net references a Reference that is not present in component 'TOP'.");
}

// Compares two ways of placing shapes through two levels of rotation and mirroring: the conductors
// of the extracted nets and the flattened polygons of the whole hierarchy.
TEST(NetlistTest, PlacedConductorsMatchFlattenedGeometry) {
    auto t = technology();
    auto inner = std::make_shared<Component>("INNER", t);
    inner->structures[M1].push_back(rect(100000, 0, 300000, 100000));
    // Overlaps the first rectangle between x = 250000 and 300000 and y = 50000 and 100000, so the
    // two shapes of one placement belong to one net.
    inner->structures[M1].push_back(rect(250000, 50000, 400000, 700000));
    auto middle = std::make_shared<Component>("MIDDLE", t);
    middle->references.push_back(place(inner, 200000, 90.0, true));
    middle->references.push_back(place(inner, 900000, 30.0));
    auto top = std::make_shared<Component>("TOP", t);
    top->references.push_back(place(middle, -500000, 270.0));
    ErrorHandler error;
    ConnectivityOptions options;
    const auto conductors = extract_net_conductors(*top, options, CONTEXT, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_TRUE(conductors.empty()) << "no terminals, no nets";

    HierarchyWalk walk;
    std::vector<Polygon> flat;
    top->get_polygons(&M1, -1, {}, walk, CONTEXT, error, flat);
    // Probe every placed polygon through a terminal at its first vertex.
    for (std::size_t i = 0; i < flat.size(); i++) {
        const IntPoint p = flat[i].vertices[0];
        // The probe is a rectangle of zero size on a corner, so touching a vertex must be enough
        // for a terminal to pick up the net.
        top->terminals["T" + std::to_string(i)] = std::make_shared<Terminal>(M1, rect(p.x, p.y, p.x, p.y));
    }
    const auto nets = extract_net_conductors(*top, options, CONTEXT, error);
    ASSERT_TRUE(error.ok()) << error.message;
    std::vector<Polygon> found;
    for (const auto& net : nets)
        for (const auto& [layer, polygon] : net) found.push_back(polygon);
    // Overlapping shapes are reached by more than one probe. Equal counts show that such a net
    // lists its polygons once and that the probe rectangles are not added as conductors.
    ASSERT_EQ(found.size(), flat.size());
    // Bounding boxes are compared rather than vertices, so the two sides may start a polygon at
    // different corners.
    for (const Polygon& polygon : flat)
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Polygon& f) { return f.box() == polygon.box(); }))
            << "placed box missing";
}

TEST(NetlistTest, BlackBoxesCyclesAndPortTerminalErrors) {
    clear_all_netlist_caches();
    auto t = technology();
    auto child = pad(t, "CHILD");
    // This strip runs from x = 0 to 5000000 and so reaches the other pad, which covers 4000000 to
    // 5000000. It is the only metal that joins the two terminals.
    child->structures[M1].push_back(rect(0, 0, 5000000, 100000));
    auto top = std::make_shared<Component>("TOP", t);
    top->references = {place(child, 0), place(pad(t), 4000000)};
    ErrorHandler error;
    EXPECT_EQ(extract_connectivity(*top, ConnectivityOptions(), CONTEXT, error, nullptr).size(), 1u);
    // With a port map model active, the inside of the child is no longer followed. The strip stops
    // conducting and the single net splits into two.
    child->models["m"] = std::make_shared<HasPortMap>();
    child->active_electrical_model_name = "m";
    EXPECT_EQ(extract_connectivity(*top, ConnectivityOptions(), CONTEXT, error, nullptr).size(), 2u);
    ConnectivityOptions conductive;
    // Listing the child as conductive overrides its model, and its metal joins the two terminals
    // again.
    conductive.conductive_components.insert(child);
    EXPECT_EQ(extract_connectivity(*top, conductive, CONTEXT, error, nullptr).size(), 1u);
    EXPECT_TRUE(error.ok());

    // The model is switched off first so that the child is open to the walk again; then TOP is
    // placed inside its own child to close the loop.
    child->active_electrical_model_name.clear();
    child->references.push_back(place(top, 0));
    ErrorHandler cycle;
    bool uncached = false;
    EXPECT_TRUE(extract_connectivity(*top, ConnectivityOptions(), CONTEXT, cycle, &uncached).empty());
    EXPECT_TRUE(uncached);
    EXPECT_EQ(cycle.message, "Cyclic component hierarchy encountered during connectivity extraction.");
    // TOP and the child now own each other through shared pointers. Removing the reference breaks
    // that loop so that both can be freed.
    child->references.clear();

    // A port whose terminals cannot be placed: its error reaches the caller instead of losing the terminals.
    auto far = std::make_shared<Component>("FAR", t);
    auto spec = std::make_shared<PortSpec>("e", 100, std::array<int64_t, 2>{0, 200}, 0, 1, 0, Polarization::None, 0.0,
                                           PathProfileMap{{"s", {INT64_MAX / 2, 0, M1}}}, nullptr);
    // The centre lies 1000 units below INT64_MAX and the profile spans about half the int64 range,
    // so the corners of a terminal at 45 degrees cannot be held in int64.
    far->ports["E"] = std::make_shared<Port>(IntPoint{INT64_MAX - 1000, 0}, 45.0, 0, spec, true, false, CONTEXT);
    far->structures[M1].push_back(rect(0, 0, 100, 100));
    ErrorHandler ported;
    // Asking the port directly supplies the expected error, so the comparison below does not
    // depend on its wording.
    far->ports["E"]->terminals(CONTEXT, ported);
    ASSERT_FALSE(ported.ok());
    ErrorHandler passed;
    EXPECT_TRUE(extract_connectivity(*far, ConnectivityOptions(), CONTEXT, passed, nullptr).empty());
    EXPECT_EQ(passed.message, ported.message);
}

namespace {

// A resistor between terminals a and b.
class Resistor : public LumpedModel {
public:
    explicit Resistor(double ohms) : resistance(ohms) {}
    double resistance;
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return std::make_shared<Resistor>(resistance); }
    bool equals(const Model&, ErrorHandler&) const override { return false; }
    std::shared_ptr<MNAMatrix> mna_matrix(const std::shared_ptr<Component>& component,
                                          const std::vector<double>& frequencies, bool, ScriptObject*,
                                          ErrorHandler&) override {
        // Stamps the conductance g = 1 / resistance: +g on (a, a) and (b, b), -g on (a, b) and (b,
        // a). For 25 ohms these are 0.04 and -0.04, so each row sums to zero. The value is
        // repeated for each frequency because a resistor does not vary with it.
        auto m = make_mna_matrix();
        m->frequencies = frequencies;
        const std::complex<double> g = 1.0 / resistance;
        using Stamp = std::tuple<const char*, const char*, double>;
        for (const auto& [u, v, s] : std::initializer_list<Stamp>{{"a", "a", 1.0}, {"b", "b", 1.0}, {"a", "b", -1.0},
                                                                   {"b", "a", -1.0}})
            m->elements[{u, v}].assign(frequencies.size(), s * g);
        // The component must have terminals named a and b, or at() throws. The matrix shares the
        // Terminal objects of the component, which lets the test compare pointers.
        for (const char* name : {"a", "b"}) m->terminals[name] = component->terminals.at(name);
        return m;
    }
};

}  // namespace

// Two 25 ohm resistors lie in series between IN and OUT. The assembled matrix must have three
// nodes: the two boundary terminals and the joint in the middle.
TEST(ComponentMnaTest, SeriesResistorsBetweenBoundaryTerminals) {
    clear_all_netlist_caches();
    auto t = std::make_shared<Technology>();
    auto resistor = std::make_shared<Component>("R", t);
    resistor->terminals["a"] = std::make_shared<Terminal>(M1, rect(0, 0, 100, 100));
    resistor->terminals["b"] = std::make_shared<Terminal>(M1, rect(900, 0, 1000, 100));
    resistor->models["r"] = std::make_shared<Resistor>(25.0);
    resistor->active_electrical_model_name = "r";
    auto top = std::make_shared<Component>("TOP", t);
    auto r0 = place(resistor, 0), r1 = place(resistor, 5000000);
    top->references = {r0, r1};
    top->terminals["IN"] = std::make_shared<Terminal>(M1, rect(-100, 0, 0, 100));
    top->terminals["OUT"] = std::make_shared<Terminal>(M1, rect(6000000, 0, 6000100, 100));
    // The b terminal of r0 ends at x = 1000 and the a terminal of r1 starts at 5000000, so the
    // declared net is what joins them. In the last net the boundary terminal comes second and
    // still gives the node its name.
    top->virtual_nets = {{{r0, "b", 0, ""}, {r1, "a", 0, ""}},
                         {{nullptr, "IN", 0, ""}, {r0, "a", 0, ""}},
                         {{r1, "b", 0, ""}, {nullptr, "OUT", 0, ""}}};
    ErrorHandler error;
    auto m = assemble_component_mna(top, {1e9, 2e9}, nullptr, CONTEXT, error);
    ASSERT_TRUE(m) << error.message;
    // An inner node is named by reference index, the byte 0x1d and the terminal name. The literal
    // is split because b is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(m->terminal_names(), (std::vector<std::string>{"0\x1d" "b", "IN", "OUT"}));
    EXPECT_EQ(m->terminals.at("IN"), top->terminals.at("IN"));
    EXPECT_EQ(m->terminals.at("0\x1d" "b"), resistor->terminals.at("b"));
    // Both resistors add their conductance at the joint: 1/25 + 1/25 = 0.08, read here at the
    // second frequency.
    EXPECT_DOUBLE_EQ(m->elements.at({"0\x1d" "b", "0\x1d" "b"})[1].real(), 2.0 / 25.0);
    EXPECT_DOUBLE_EQ(m->elements.at({"IN", "0\x1d" "b"})[0].real(), -1.0 / 25.0);
    // IN and OUT share no resistor, so the element is absent rather than stored as zero.
    EXPECT_EQ(m->elements.count({"IN", "OUT"}), 0u);

    // An instance without a model stays open; one whose model is no lumped model fails the call.
    auto open = std::make_shared<Component>("OPEN", t);
    open->terminals["x"] = std::make_shared<Terminal>(M1, nullptr);
    top->references.push_back(place(open, 9000000));
    ErrorHandler opened;
    auto with_open = assemble_component_mna(top, {1e9}, nullptr, CONTEXT, opened);
    ASSERT_TRUE(with_open) << opened.message;
    // The terminal x of the open instance gets no node, so the count stays at three.
    EXPECT_EQ(with_open->terminal_names().size(), 3u);
    open->models["m"] = std::make_shared<HasPortMap>();
    open->active_electrical_model_name = "m";
    ErrorHandler refused;
    EXPECT_FALSE(assemble_component_mna(top, {1e9}, nullptr, CONTEXT, refused));
    EXPECT_EQ(refused.message, "Reference 2 has no active lumped model for the frequency sweep.");

    // From here the resolver is called directly with a hand-made netlist of one instance. The
    // second argument lists the terminal names of each instance.
    Netlist netlist;
    netlist.instances.push_back(*r0);
    netlist.nets = {{{0, "a", "", false}, {0, "a", "", false}}};
    NodeMap nodes;
    BoundaryAliases aliases;
    ErrorHandler duplicate;
    EXPECT_FALSE(resolve_netlist_terminals(netlist, {{"a", "b"}}, nodes, aliases, duplicate));
    EXPECT_EQ(duplicate.message, "A net contains a duplicate terminal.");
    ErrorHandler count;
    // One instance but no list of names for it: the sizes must agree before any net is looked at.
    EXPECT_FALSE(resolve_netlist_terminals(netlist, {}, nodes, aliases, count));
    EXPECT_EQ(count.message, "Cannot resolve terminals for an invalid netlist instance list.");
    // The first net holds zz, which the instance does not have, and the second an empty name. The
    // empty name is what gets reported.
    netlist.nets = {{{0, "", "P", true}, {0, "zz", "", false}}, {{0, "", "", false}, {0, "b", "", false}}};
    ErrorHandler empty;
    EXPECT_FALSE(resolve_netlist_terminals(netlist, {{"a", "b"}}, nodes, aliases, empty));
    EXPECT_EQ(empty.message, "A net contains an empty terminal name.");
    // None of the refused calls may leave a partly filled node map behind.
    EXPECT_TRUE(nodes.empty());
}

// Ports inside the component connect when they share a centre and point in opposite directions, as
// references 0 and 1 do. A boundary port instead takes over a free port pointing the same way, so
// OUT matches reference 2 while X, turned round at the same point, matches nothing.
TEST(NetlistTest, FacingThreeDimensionalPortsAndRootMatches) {
    clear_all_netlist_caches();
    auto t = technology();
    auto beam = [](double z_direction, IntPoint3 center = {0, 0, 100000}) {
        return std::make_shared<Port3D>(center, DoubleVector3{0, 0, z_direction},
                                        std::make_shared<GaussianMode>(520000, 0, 0, 1e-3), CONTEXT);
    };
    auto down = std::make_shared<Component>("DOWN", t);
    down->ports3d["G"] = beam(-1);
    auto up = std::make_shared<Component>("UP", t);
    up->ports3d["G"] = beam(1);
    auto top = std::make_shared<Component>("TOP", t);
    top->references = {place(down, 0), place(up, 0), place(down, 500000)};
    top->ports3d["OUT"] = beam(-1, {500000, 0, 100000});
    top->ports3d["X"] = beam(1, {500000, 0, 100000});
    Netlist netlist;
    ErrorHandler error;
    get_netlist(*top, netlist, error, true, true, ConnectivityOptions(), CONTEXT, nullptr);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(netlist.connections.size(), 1u);
    EXPECT_TRUE(has_pair(netlist.connections, 0, "G", 1, "G"));
    ASSERT_EQ(netlist.ports.size(), 1u);
    EXPECT_EQ(netlist.ports.begin()->first.instance_index, 2u);
    EXPECT_EQ(netlist.ports.begin()->second, "OUT");
    ASSERT_EQ(error.warnings.size(), 1u);
    EXPECT_EQ(error.warnings[0], "Port3D 'X' at (5, 0, 1) from component 'TOP' does not match any reference ports and "
                                 "will be ignored.");
}
