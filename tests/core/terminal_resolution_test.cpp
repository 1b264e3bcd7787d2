/*
 * Checks how nets joining instance terminals and boundary names become node names, and how
 * instance matrices are then added up on those nodes. Resolution comes first and fills a node map
 * plus aliases for extra boundary names on one net; assembly reads both. The map must therefore
 * cover every instance handed to assembly. A combined call that does both steps is tested as well,
 * together with the messages for bad nets and bad matrices.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "circuit/mna_assembly.h"
#include "circuit/terminal_matrix.h"
#include "circuit/terminal_resolution.h"

using namespace lumo;

namespace {

// The position in the outer list is the instance index, so valid indices are 0 and 1, each with
// terminals a and b.
const std::vector<std::vector<std::string>> TWO_INSTANCES = {{"a", "b"}, {"a", "b"}};
constexpr uint64_t B = BOUNDARY_INDEX;

// Builds the name of a node without a boundary name: the instance index, the separator, then the
// terminal name.
std::string gs(const std::string& left, const std::string& right) { return left + GROUP_SEPARATOR + right; }

}  // namespace

TEST(TerminalResolution, NodesRootsAndAliases) {
    NodeMap nodes;
    BoundaryAliases aliases;
    ErrorHandler error;
    // The first net has no boundary member and takes its name from its lowest member, instance 0
    // terminal b. The second has the boundary names q and p: p sorts first and names the node, and
    // q becomes an alias of p. The third joins two boundary names alone, so z becomes an alias of
    // y. The last net has a single member, which keeps its own name.
    const std::vector<Net> nets = {{{1, "a"}, {0, "b"}}, {{1, "b"}, {B, "q"}, {B, "p"}}, {{B, "z"}, {B, "y"}}, {{0, "a"}}};
    ASSERT_TRUE(resolve_net_terminals(nets, TWO_INSTANCES, nodes, aliases, error)) << error.message;
    // An aliased boundary name still maps to itself here; its link to the main name is held only
    // in the alias map.
    const NodeMap expected = {{{0, "a"}, gs("0", "a")}, {{0, "b"}, gs("0", "b")}, {{1, "a"}, gs("0", "b")},
                              {{1, "b"}, "p"},          {{B, "p"}, "p"},          {{B, "q"}, "q"},
                              {{B, "y"}, "y"},          {{B, "z"}, "z"}};
    EXPECT_EQ(nodes, expected);
    EXPECT_EQ(aliases, (BoundaryAliases{{"q", "p"}, {"z", "y"}}));

    // The result does not depend on the order of nets or members.
    std::vector<Net> reversed(nets.rbegin(), nets.rend());
    // Both the net order and the member order are turned round, so a result that depended on
    // either would differ.
    for (Net& net : reversed) std::reverse(net.begin(), net.end());
    NodeMap again;
    BoundaryAliases again_aliases;
    ASSERT_TRUE(resolve_net_terminals(reversed, TWO_INSTANCES, again, again_aliases, error));
    EXPECT_EQ(again, nodes);
    EXPECT_EQ(again_aliases, aliases);
}

TEST(TerminalResolution, RefusedMembersLeaveTheMaps) {
    const std::vector<std::pair<Net, std::string>> cases = {
        {{{2, "a"}}, "A net refers to an invalid instance."},
        {{{1, "c"}}, "A net references terminal 'c' on reference 1, which has no such terminal."},
        {{{0, "a"}, {B, gs("x", "y")}},
         "A boundary terminal name may not contain the group separator control character (\\x1d)."},
    };
    for (const auto& [net, message] : cases) {
        // The map starts with one unrelated entry. In the third case a valid member comes before
        // the bad one, so a size of 1 afterwards shows that nothing from a refused net was
        // written.
        NodeMap nodes = {{{0, "keep"}, "kept"}};
        BoundaryAliases aliases;
        ErrorHandler error;
        EXPECT_FALSE(resolve_net_terminals({net}, TWO_INSTANCES, nodes, aliases, error));
        EXPECT_EQ(error.message, message);
        EXPECT_EQ(nodes.size(), 1u);
    }
}

// Members as a caller gives them: boundary names without the separator, instance indices in range.
TEST(TerminalResolution, MemberFaultsBeforeAnyMatrix) {
    const char* const separator =
        "A boundary terminal name may not contain the group separator control character (\\x1d).";
    const char* const invalid = "Connection refers to an invalid instance.";
    struct Case {
        bool boundary;
        int64_t index;
        std::string name;
        NetMemberFault fault;
        const char* text;
    };
    // With two instances, 0 and 1 are the valid indices. For a boundary member the name is what
    // counts: index -7 is not reported, but the separator in the name is. For an instance member
    // it is the other way round.
    for (const Case& c : {Case{true, 0, "out", NetMemberFault::None, ""},
                          Case{true, -7, gs("x", "y"), NetMemberFault::SeparatorInBoundaryName, separator},
                          Case{false, 0, gs("x", "y"), NetMemberFault::None, ""},  // instance names are checked later
                          Case{false, 1, "a", NetMemberFault::None, ""},
                          Case{false, 2, "a", NetMemberFault::InvalidInstance, invalid},  // the count itself
                          Case{false, -1, "a", NetMemberFault::InvalidInstance, invalid},
                          Case{false, INT64_MIN, "a", NetMemberFault::InvalidInstance, invalid}}) {
        // The index is signed, so negative input from a caller arrives unchanged and can be
        // refused. The last argument is the number of instances.
        const NetMemberFault fault = net_member_fault(c.boundary, c.index, c.name, 2);
        EXPECT_EQ(fault, c.fault) << c.index;
        EXPECT_STREQ(net_member_fault_text(fault), c.text);
    }
}

TEST(MnaAssembly, StampsAliasesAndPruning) {
    auto load = make_mna_matrix();
    load->frequencies = {1, 2};
    // No element uses the terminal named unused, so it must not show up in the assembled matrix.
    load->terminals = {{"x", nullptr}, {"unused", nullptr}};
    load->elements[{"x", "x"}] = {1.0, 2.0};
    NodeMap nodes;
    BoundaryAliases aliases;
    ErrorHandler error;
    ASSERT_TRUE(resolve_net_terminals({{{0, "x"}, {B, "p"}, {B, "q"}}}, {{"unused", "x"}}, nodes, aliases, error));
    // The map was resolved for one instance, so passing the matrix twice leaves instance 1 without
    // nodes. This is refused, not filled in.
    auto result = assemble_mna({load, load}, nodes, aliases, error);
    EXPECT_FALSE(result);
    EXPECT_EQ(error.message, "Terminal 'unused' of instance 1 is missing from the node map.");
    error = {};
    result = assemble_mna({load}, nodes, aliases, error);
    ASSERT_TRUE(result) << error.message;
    // The net's node is p, and q is tied to it through an extra branch current unknown. The node
    // of the unused terminal has been pruned.
    EXPECT_EQ(result->terminal_names(), (std::vector<std::string>{branch_current_name("q"), "p", "q"}));
    using Values = std::vector<std::complex<double>>;
    EXPECT_EQ(result->elements.at({"p", "p"}), (Values{1.0, 2.0}));
    // The current enters the p row with -1 and the q row with 1, repeated for both frequencies.
    // The load's own values stay on ('p', 'p') alone.
    EXPECT_EQ(result->elements.at({"p", branch_current_name("q")}), (Values{-1.0, -1.0}));
    EXPECT_EQ(result->elements.at({"q", branch_current_name("q")}), (Values{1.0, 1.0}));

    // This element names y, which is not among the matrix's terminals. It is erased again before
    // the next check, so that the length error is the only fault left.
    load->elements[{"x", "y"}] = {1.0, 2.0};
    error = {};
    EXPECT_FALSE(assemble_mna({load}, nodes, aliases, error));
    EXPECT_EQ(error.message, "Instance 0 has a stamp on an unregistered terminal.");
    load->elements.erase({"x", "y"});
    load->elements[{"x", "x"}] = {1.0};
    error = {};
    EXPECT_FALSE(assemble_mna({load}, nodes, aliases, error));
    EXPECT_EQ(error.message, "Instance 0 MNA element ('x', 'x') has 1 values for 2 frequencies.");
    error = {};
    EXPECT_FALSE(assemble_mna({nullptr}, nodes, aliases, error));
    EXPECT_EQ(error.message, "Null MNA matrix for instance 0.");
}

// Nets over the matrices' own terminals: resolved and assembled in one call; a refusal of either step
// gives no matrix, and a refused net leaves the node map as it was.
TEST(MnaAssembly, NetsOverTheMatricesOwnTerminals) {
    auto load = make_mna_matrix();
    load->frequencies = {1};
    load->terminals = {{"x", nullptr}, {"y", nullptr}};
    load->elements[{"x", "x"}] = {2.0};
    load->elements[{"x", "y"}] = {-1.0};
    const std::vector<Net> joined = {{{0, "x"}, {1, "x"}, {B, "p"}}};
    NodeMap nodes;
    ErrorHandler error;
    // The same matrix object serves as two separate instances. Both x terminals land on p, so
    // their stamps add up: 2 + 2 = 4.
    auto result = assemble_mna_nets({load, load}, joined, nodes, error);
    ASSERT_TRUE(result) << error.message;
    EXPECT_EQ(nodes.at({0, "x"}), "p");
    EXPECT_EQ(nodes.at({1, "x"}), "p");
    EXPECT_EQ(nodes.at({B, "p"}), "p");
    EXPECT_EQ(result->elements.at({"p", "p"}), (std::vector<std::complex<double>>{4.0}));

    struct Case {
        std::vector<std::shared_ptr<MNAMatrix>> matrices;
        std::vector<Net> nets;
        const char* message;
    };
    // The first two cases fail while resolving the net; the other two fail because of the matrices
    // and are given no nets.
    const Case refused[] = {
        {{load}, {{{0, "z"}, {B, "p"}}}, "A net references terminal 'z' on reference 0, which has no such terminal."},
        {{load}, {{{1, "x"}, {B, "p"}}}, "A net refers to an invalid instance."},
        {{nullptr}, {}, "Null MNA matrix for instance 0."},
        {{}, {}, "Cannot assemble an MNA matrix from zero instances."},
    };
    for (const Case& c : refused) {
        NodeMap kept = {{{0, "keep"}, "kept"}};
        error = {};
        EXPECT_FALSE(assemble_mna_nets(c.matrices, c.nets, kept, error));
        EXPECT_EQ(error.message, c.message);
        // The node map is checked only where a net was given, since the promise to leave it alone
        // concerns refused nets.
        if (!c.nets.empty()) {
            EXPECT_EQ(kept.size(), 1u);
        }
    }
}
