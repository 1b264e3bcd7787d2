// Decisions that used to be made in the bindings: the reference update chain, the cycle check of adding
// a reference, the checks of a new virtual net, the joiner's argument checks and the layout format table.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "circuit/connect.h"
#include "design/component.h"
#include "design/component_cycles.h"
#include "design/reference.h"
#include "design/reference_update.h"
#include "design/virtual_net_check.h"
#include "layout/formats.h"
#include "technology/technology.h"

using namespace lumo;

namespace {

// Records what the chain asks for, as "<step> <component name>".
class RecordingUpdater : public ReferenceUpdater {
public:
    // The answers of has_technology_updates and has_component_updates. Both start false, so a test
    // switches on just the stages it wants to see.
    bool technology_updates = false;
    bool component_updates = false;
    std::vector<std::string> parametric;  // names made by a parametric function
    std::vector<std::string> modified;    // names changed since they were made
    // Compared with the whole recorded text, such as "dependent shared", so one step of one
    // component can fail while the same step succeeds for the others.
    std::string failing;                  // the step that fails
    // Calls in the order they arrived. The failing call is in the list too, because step() records
    // before it compares.
    std::vector<std::string> calls;

    bool has_technology_updates() const override { return technology_updates; }
    bool has_component_updates() const override { return component_updates; }
    bool made_by_function(const Component& component) const override { return listed(parametric, component.name); }
    // The verdict leaves through `unchanged`, while the return value tells only whether the check
    // itself worked. A modified component is therefore a successful step with `unchanged` false,
    // and the chain goes on to warn_modified instead of a rebuild.
    bool is_unchanged(const std::shared_ptr<Component>& component, bool& unchanged, ErrorHandler& error) override {
        unchanged = !listed(modified, component->name);
        return step("check " + component->name, error);
    }
    bool warn_modified(const Component& component, ErrorHandler& error) override {
        return step("warn " + component.name, error);
    }
    // A null technology is recorded as the step name with nothing after the space instead of being
    // dereferenced.
    bool update_technology(const std::shared_ptr<Technology>& technology, ErrorHandler& error) override {
        return step("technology " + (technology ? technology->name : std::string()), error);
    }
    bool rebuild_dependent(const std::shared_ptr<Component>& component, ErrorHandler& error) override {
        return step("dependent " + component->name, error);
    }
    bool rebuild_referenced(const std::shared_ptr<Component>& component, ErrorHandler& error) override {
        return step("referenced " + component->name, error);
    }
    // The electrical flag shows up only in the prefix, which is how a case can see that the option
    // given to update_reference arrived here.
    bool update_model(const std::shared_ptr<Component>& component, bool electrical, ErrorHandler& error) override {
        return step((electrical ? "electrical model " : "model ") + component->name, error);
    }

private:
    // Matches by name only, so components that share a name get the same answer. The deep
    // hierarchy test relies on this to cover its whole chain with one entry.
    static bool listed(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // A failure both sets the error and returns false, so a test can check that update_reference
    // passes on the two signals together.
    bool step(std::string call, ErrorHandler& error) {
        calls.push_back(call);
        if (call != failing) return true;
        error.set_error("failed: " + call);
        return false;
    }
};

// Builds a component that references the given children in the given order. That order matters,
// since the update tests compare the sequence of visits. The vector is taken by value and its
// pointers are moved out, so the caller's own pointers stay usable and one child can be put under
// several parents.
std::shared_ptr<Component> component(const std::string& name, const std::shared_ptr<Technology>& technology,
                                     std::vector<std::shared_ptr<Component>> children = {}) {
    auto result = std::make_shared<Component>(name, technology);
    for (auto& child : children) result->references.push_back(make_reference(std::move(child)));
    return result;
}

using Calls = std::vector<std::string>;

}  // namespace

TEST(ReferenceUpdateChain, TechnologyThenDependentsDeepestFirstThenComponentThenModel) {
    auto technology = std::make_shared<Technology>();
    technology->name = "tech";
    auto other = std::make_shared<Technology>();
    // top -> {a -> {leaf, shared}, b -> {shared}, foreign}; "shared" is met twice, "foreign" holds another
    // technology and "b" was changed after it was made.
    auto shared = component("shared", technology);
    auto leaf = component("leaf", technology);
    auto a = component("a", technology, {leaf, shared});
    auto b = component("b", technology, {shared});
    // The expected lists never name this component: the walk passes over it because its technology
    // is not the one being updated.
    auto foreign = component("foreign", other);
    auto top = component("top", technology, {a, b, foreign});
    const Reference reference(top, IntPoint{0, 0}, 0.0, 1.0, false, Repetition());

    struct Case {
        const char* name;
        bool technology_updates, component_updates, chain, electrical;
        std::vector<std::string> modified;
        std::string failing;
        Calls expected;
    };
    // In "chained" the children come before their parent: leaf and shared, then a. Below b, shared
    // is already done, so b is checked next, and it gets a warning in place of a rebuild. The top
    // comes last, followed by its model. A warning does not stop the chain, so top is still
    // rebuilt after b, and in "top modified" the model is still updated. With only component
    // updates there is nothing to walk, and top is rebuilt without a check.
    const Case cases[] = {
        {"chained", true, false, true, false, {"b"}, "",
         {"technology tech", "check leaf", "dependent leaf", "check shared", "dependent shared", "check a",
          "dependent a", "check b", "warn b", "check top", "referenced top", "model top"}},
        {"top modified", true, false, true, true, {"top"}, "",
         {"technology tech", "check leaf", "dependent leaf", "check shared", "dependent shared", "check a",
          "dependent a", "check b", "dependent b", "check top", "warn top", "electrical model top"}},
        {"not chained", true, false, false, false, {}, "", {"technology tech", "model top"}},
        {"component only", false, true, true, false, {}, "", {"referenced top", "model top"}},
        {"given components are not checked", true, true, false, false, {"top"}, "",
         {"technology tech", "referenced top", "model top"}},
        {"a failure stops the chain", true, false, true, false, {}, "dependent shared",
         {"technology tech", "check leaf", "dependent leaf", "check shared", "dependent shared"}},
    };
    for (const Case& c : cases) {
        RecordingUpdater updater;
        updater.technology_updates = c.technology_updates;
        updater.component_updates = c.component_updates;
        // Each component counts as parametric, "foreign" included, so its absence from the
        // expected calls cannot come from this filter.
        updater.parametric = {"top", "a", "b", "leaf", "shared", "foreign"};
        updater.modified = c.modified;
        updater.failing = c.failing;
        ErrorHandler error;
        const bool ok = update_reference(reference, {c.chain, c.electrical}, updater, error);
        // The return value and the error state must agree: a case that names a failing step
        // expects both to report failure, the others expect neither.
        EXPECT_EQ(ok, c.failing.empty()) << c.name;
        EXPECT_EQ(error.ok(), c.failing.empty()) << c.name;
        EXPECT_EQ(updater.calls, c.expected) << c.name;
    }
}

// A walk that called itself for each level would need 100001 nested frames here, so the pending
// components have to be kept outside the call stack.
TEST(ReferenceUpdateChain, DeepHierarchiesNeedNoRecursion) {
    auto technology = std::make_shared<Technology>();
    std::shared_ptr<Component> chain = component("c", technology);
    constexpr int DEPTH = 100000;
    // Each new component holds the previous one, so `chain` ends up as the top. All carry the same
    // name, and the call count below is reached only if the walk tells components apart by
    // identity and not by name.
    for (int i = 0; i < DEPTH; i++) chain = component("c", technology, {chain});
    const Reference reference(chain, IntPoint{0, 0}, 0.0, 1.0, false, Repetition());
    RecordingUpdater updater;
    updater.technology_updates = true;
    updater.parametric = {"c"};
    ErrorHandler error;
    // The options are left at their defaults, and the expected 200004 calls show that these
    // include the walk through the dependents.
    EXPECT_TRUE(update_reference(reference, {}, updater, error));
    // The technology, two calls per component below the top, two for the top and its model.
    EXPECT_EQ(updater.calls.size(), 1u + 2u * DEPTH + 3u);
}

// Each row asks whether giving `target` a reference to `added` would close a loop, which is so
// when `target` is `added` itself or is found somewhere below it.
TEST(ComponentCycles, AddingChecksTheAddedHierarchy) {
    auto bottom = component("bottom", nullptr);
    auto middle = component("middle", nullptr, {bottom});
    auto top = component("top", nullptr, {middle});
    auto unrelated = component("unrelated", nullptr);
    struct Case {
        // A plain pointer without ownership; the components above stay alive through the local
        // variables for the whole test.
        const Component* target;
        bool shared;
        std::shared_ptr<Component> added;
        bool cycle;
    };
    // For target bottom and added top the walk goes top, middle, bottom and meets the target, so
    // it is a cycle. The other way round, bottom references nothing and the answer is no. The
    // comparison with the added component itself still applies when `shared` is false. A null
    // `added` gives no cycle.
    const Case cases[] = {
        {top.get(), true, top, true},           // itself, even unshared
        {top.get(), false, top, true},
        {bottom.get(), true, top, true},        // bottom is below top
        {middle.get(), true, top, true},
        {top.get(), true, bottom, false},       // adding downwards
        {bottom.get(), true, unrelated, false},
        {top.get(), true, nullptr, false},
        // A component nothing else holds is referenced by nothing: no walk, no cycle.
        {unrelated.get(), false, top, false},
    };
    // The rows have no names, so a failure prints the row's index.
    for (std::size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(adding_creates_cycle(*cases[i].target, cases[i].shared, cases[i].added), cases[i].cycle) << i;
}

TEST(VirtualNets, MembersAreCheckedInOrderAndRefusedAsValues) {
    auto top = component("TOP", nullptr, {component("CELL", nullptr)});
    // Membership goes by the reference object, so the rows must use the very pointer stored in
    // top. `stranger` is a valid reference too, but top does not hold it.
    const std::shared_ptr<Reference> held = top->references[0];
    // Two columns make 0 and 1 the valid repetition indices: the accepted row uses 1, and 2 is the
    // first value to be refused.
    held->repetition.columns = 2;
    const std::shared_ptr<Reference> stranger = make_reference(component("OTHER", nullptr));
    // A null reference stands for a terminal on the boundary of the component that owns the net,
    // here TOP, and this is why the port message for such a member names 'TOP'.
    const VirtualNetMember boundary{nullptr, "G", 0, ""};
    struct Case {
        std::vector<VirtualNetMember> members;
        const char* message;
    };
    // The literal with \x1d is split in two because a hexadecimal escape takes in all the hex
    // digits that follow, and the "b" would become part of it. In the last row both members are
    // wrong, and the message belongs to the first one.
    const Case cases[] = {
        {{boundary, {held, "T", 1, ""}}, ""},
        {{boundary}, "A net must join at least two terminals."},
        {{boundary, boundary}, "A net may not contain duplicate terminals."},
        {{boundary, {stranger, "T", 0, ""}}, "Each Reference in a net must already be added to this component."},
        {{boundary, {held, "T", 2, ""}}, "A net terminal repetition index is out of range."},
        {{boundary, {held, "T", 0, "P9"}}, "Component 'CELL' has no port 'P9'."},
        {{boundary, {nullptr, "T", 0, "X"}}, "Component 'TOP' has no port 'X'."},
        {{boundary, {nullptr, "a\x1d" "b", 0, ""}},
         "A boundary terminal name may not contain the group separator control character (\\x1d)."},
        {{boundary, {nullptr, "T", 1, ""}}, "A component boundary terminal cannot have a repetition index."},
        // The first refused member is reported.
        {{{held, "T", 5, ""}, {nullptr, "T", 1, ""}}, "A net terminal repetition index is out of range."},
    };
    for (const Case& c : cases) {
        // All rows share `top`, so a net accepted by an earlier row has to go before the size
        // check at the end can expect exactly 1 or 0.
        top->virtual_nets.clear();
        ErrorHandler error;
        // An empty message marks a row that must be accepted.
        const bool accepted = *c.message == 0;
        EXPECT_EQ(add_virtual_net(*top, c.members, GeometryContext{}, error), accepted) << c.message;
        EXPECT_EQ(error.message, c.message);
        // After an accepted net the kind is still the one a fresh ErrorHandler starts with; a
        // refusal switches it to value.
        EXPECT_EQ(error.kind, accepted ? ErrorKind::runtime : ErrorKind::value) << c.message;
        EXPECT_EQ(top->virtual_nets.size(), accepted ? 1u : 0u) << c.message;
    }
    // A refusal does not replace an earlier error, nor its kind.
    ErrorHandler earlier;
    // This error has the runtime kind while a refused net would set the value kind, so the two
    // checks below would notice if either the text or the kind were overwritten.
    earlier.set_error("first");
    EXPECT_FALSE(add_virtual_net(*top, {boundary}, GeometryContext{}, earlier));
    EXPECT_EQ(earlier.message, "first");
    EXPECT_EQ(earlier.kind, ErrorKind::runtime);
}

// Values read through a byte stride: packed, every other one, backwards, and at an odd address.
TEST(JoinArguments, StridedValuesAreReadInOrder) {
    std::vector<std::complex<double>> buffer = {{1, -1}, {2, -2}, {3, -3}, {4, -4}, {5, -5}};
    // One byte more than the values need, so that they can be copied in from offset 1, where they
    // are not aligned for a double. Reading them there through a typed pointer would be undefined
    // behaviour.
    std::vector<char> bytes(sizeof(std::complex<double>) * buffer.size() + 1);
    std::memcpy(bytes.data() + 1, buffer.data(), bytes.size() - 1);
    // The stride must be signed: negating an unsigned size for the backwards read would wrap to a
    // huge positive value.
    const auto z = std::ptrdiff_t(sizeof(std::complex<double>));
    const char* data = reinterpret_cast<const char*>(buffer.data());
    using V = std::vector<std::complex<double>>;
    EXPECT_EQ(strided_complex_values(data, z, 5), buffer);
    EXPECT_EQ(strided_complex_values(data, 2 * z, 3), (V{{1, -1}, {3, -3}, {5, -5}}));
    // Starts at the last value, four strides in, and steps towards the front, so the fifth value
    // comes first and the fourth second.
    EXPECT_EQ(strided_complex_values(data + 4 * z, -z, 2), (V{{5, -5}, {4, -4}}));
    EXPECT_EQ(strided_complex_values(bytes.data() + 1, z, 5), buffer);
    EXPECT_EQ(strided_complex_values(data, z, 0), V{});
}

TEST(JoinArguments, IndicesAndLengthsAreCheckedBeforeJoining) {
    // The largest instance index in this key is 1, so two instances are enough for it and one is
    // not.
    const InstanceElementKey key{{0, "P0@0"}, {1, "P1@0"}};
    // Refers to instance 2, so it needs at least three instances although the key above is content
    // with two.
    const PortConnection connection{{0, "P0"}, {2, "P0"}, 1};
    struct Case {
        std::vector<std::size_t> counts;
        std::vector<PortConnection> connections;
        std::size_t instances;
        const char* message;
    };
    // `counts` holds the number of values of each key, and the call below expects 3. A count of 2
    // is refused with the key spelled out in the message, and an index equal to the number of
    // instances is already out of range.
    const Case cases[] = {
        {{3}, {}, 2, ""},
        {{3}, {}, 1, "Instance index 1 in 's_dict' is not smaller than 'num_instances' (1)."},
        {{2}, {}, 2, "'s_dict' value for ((0, 'P0@0'), (1, 'P1@0')) has length 2, but 3 values were expected."},
        {{3}, {connection}, 2, "Instance index 2 in 'connections' is not smaller than 'num_instances' (2)."},
        {{3}, {connection}, 3, ""},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(check_join_arguments({key}, c.counts, c.connections, c.instances, 3, error), *c.message == 0);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.kind, *c.message ? ErrorKind::value : ErrorKind::runtime);
    }
    // The frequencies are those of the first key with values.
    const std::pair<std::vector<std::size_t>, std::size_t> counts[] = {{{}, 0}, {{0, 0}, 0}, {{0, 4, 2}, 4}, {{3, 0}, 3}};
    for (const auto& [values, frequencies] : counts) EXPECT_EQ(join_frequency_count(values), frequencies);
}

TEST(LayoutFormats, FileNamesAndCompactLoading) {
    // The ending must be wholly lower or wholly upper case to be recognised as OASIS, so "a.Oas"
    // falls back to GDS. The dot is needed as well, and an ending on a directory does not count.
    const std::pair<const char*, layout::LayoutFormat> names[] = {
        {"a.gds", layout::LayoutFormat::Gds},     {"a.oas", layout::LayoutFormat::Oasis},
        {"a.OASIS", layout::LayoutFormat::Oasis}, {"a.Oas", layout::LayoutFormat::Gds},
        {"oas", layout::LayoutFormat::Gds},       {"dir.oas/a", layout::LayoutFormat::Gds},
    };
    for (const auto& [name, format] : names) EXPECT_EQ(layout::format_for_file_name(name).format, format) << name;
    EXPECT_STREQ(layout::layout_format(layout::LayoutFormat::Oasis).name, "OASIS");

    const std::string path = ::testing::TempDir() + "compact_loading.gds";
    // The temporary stream is destroyed at the end of this statement, so the five bytes are
    // written and the file is closed before compact_loading looks at it.
    std::ofstream(path) << "small";
    EXPECT_FALSE(layout::compact_loading(layout::CompactMode::Auto, path));
    EXPECT_TRUE(layout::compact_loading(layout::CompactMode::On, path));
    EXPECT_FALSE(layout::compact_loading(layout::CompactMode::Off, path));
    // In automatic mode a file that does not exist gives a plain false; the call has no way to
    // report an error.
    EXPECT_FALSE(layout::compact_loading(layout::CompactMode::Auto, path + ".missing"));
    std::remove(path.c_str());

    // Options a format cannot write are refused before the callback sees anything.
    bool called = false;
    const layout::PreExportCallback callback = [&](const std::shared_ptr<Component>&, ErrorHandler&) {
        called = true;
        return true;
    };
    auto top = component("top", nullptr);
    layout::WriteOptions options;
    // One above the highest level allowed, which makes the options invalid for the OASIS format
    // chosen by the file name below.
    options.compression_level = 10;
    ErrorHandler error;
    EXPECT_FALSE(layout::write_layout(::testing::TempDir() + "refused.oas", {top.get()}, options, callback,
                                      GeometryContext{}, error));
    EXPECT_EQ(error.message, "OASIS compression level must be between 0 and 9");
    EXPECT_FALSE(called);
}
