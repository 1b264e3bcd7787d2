/*
 * Exercises matrices indexed by terminal names (Y, Z and MNA), their inversion, and their
 * conversion to and from S matrices. Small hand-built matrices pass through text output, equality,
 * symmetrisation, element insertion and lookup, and JSON, and the results are compared with values
 * that can be worked out by hand. Failing calls return null or false and leave a message in an
 * ErrorHandler; assigning an empty one clears it, so that the next message checked belongs to the
 * next call. The builder used by the tests also feeds the registry_samples specialisations for the
 * three matrix kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "circuit/conversions.h"
#include "circuit/mna_to_s.h"
#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix.h"
#include "design/terminal.h"
#include "geometry/rectangle.h"
#include "lmx_test_util.h"
#include "registry_samples.h"

using namespace lumo;
using nlohmann::json;
using Values = std::vector<std::complex<double>>;

namespace {

// Builds a matrix with two frequencies and two values per element, so the lengths agree. There is
// no ('b', 'a') element, which the lookup test relies on. With the flag set, terminal b gets a
// real Terminal and the matrix gets properties; otherwise both names are registered with null
// pointers.
template <class Kind>
std::shared_ptr<Kind> sample(bool with_terminal) {
    auto m = std::make_shared<Kind>();
    m->frequencies = {1e9, 2e9};
    m->elements[{"a", "a"}] = {{0.02, 0}, {0.02, -1e-3}};
    m->elements[{"a", "b"}] = {{-0.01, 0}, {0, 0}};
    m->terminals["a"] = nullptr;
    m->terminals["b"] = nullptr;
    if (with_terminal) {
        m->terminals["b"] = std::make_shared<Terminal>(
            Layer{5, 1}, std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{100000, 200000}, 0.0));
        m->properties = make_properties();
        m->properties->entries["k"] = {int64_t(7)};
    }
    return m;
}

// Collects the edge shapes of one matrix kind: nothing at all, null terminals, a real terminal
// with properties, and an element without frequencies.
template <class Kind>
RegistrySamples terminal_samples() {
    auto empty = std::make_shared<Kind>();
    auto no_frequencies = std::make_shared<Kind>();
    // An empty value list is consistent with zero frequencies. The name y is used by the element
    // but is not registered as a terminal.
    no_frequencies->elements[{"x", "y"}] = {};
    no_frequencies->terminals["x"] = nullptr;
    return make_samples<Kind>({empty, sample<Kind>(false), sample<Kind>(true), no_frequencies});
}

}  // namespace

// The specialisations stand outside the unnamed namespace because a member of lumo can only be
// specialised in a namespace that encloses it.
template <>
RegistrySamples lumo::registry_samples<YMatrix>() { return terminal_samples<YMatrix>(); }
template <>
RegistrySamples lumo::registry_samples<ZMatrix>() { return terminal_samples<ZMatrix>(); }
template <>
RegistrySamples lumo::registry_samples<MNAMatrix>() { return terminal_samples<MNAMatrix>(); }

TEST(TerminalMatrix, TextsEqualityAndSymmetry) {
    EXPECT_EQ(YMatrix().str(true), "YMatrix(frequencies=[], elements={}, terminals={})");
    EXPECT_EQ(YMatrix().str(false), "Y matrix with 0 terminals");
    EXPECT_EQ(sample<MNAMatrix>(false)->str(true),
              "MNAMatrix(frequencies=[1e+09, 2e+09], elements={('a', 'a'): [0.02+0j, 0.02-0.001j], ('a', 'b'): "
              "[-0.01+0j, 0j]}, terminals={'a': None, 'b': None})");
    EXPECT_EQ(sample<ZMatrix>(false)->str(false), "Z matrix with 2 terminals");

    auto m = sample<YMatrix>(true);
    auto copy = m->copy();
    EXPECT_EQ(*copy, *m);
    // The copy has its own maps but points at the same Terminal object. Replacing that pointer
    // with an equal Terminal keeps the matrices equal, so terminals are compared by content and
    // not by address.
    EXPECT_EQ(copy->terminals["b"], m->terminals["b"]);
    copy->terminals["b"] = std::make_shared<Terminal>(*m->terminals["b"]);
    EXPECT_EQ(*copy, *m);
    // The stored value is 0, and negative zero compares equal to it, so values are compared as
    // numbers and not as bytes.
    copy->elements[{"a", "b"}][1] = {-0.0, -0.0};
    EXPECT_EQ(*copy, *m);
    // NaN is unequal to everything, so one NaN frequency is enough to make the matrices differ.
    copy->frequencies[0] = std::nan("");
    EXPECT_NE(*copy, *m);

    // With both directions present the pair is averaged: (1 + 3) / 2 = 2 goes to both keys. With
    // one direction present its value is mirrored unchanged: ('a', 'd') stays 2 and ('d', 'a')
    // becomes 2, not the 1 that averaging with zero would give. The diagonal 9 is left as it is.
    MNAMatrix s;
    s.frequencies = {1};
    s.elements[{"a", "b"}] = {{1, 0}};
    s.elements[{"b", "a"}] = {{3, 0}};
    s.elements[{"a", "d"}] = {{2, 0}};
    s.elements[{"a", "a"}] = {{9, 0}};
    s.force_symmetric();
    EXPECT_EQ(s.elements.at(TerminalKey("a", "b")), Values(1, 2.0));
    EXPECT_EQ(s.elements.at(TerminalKey("b", "a")), Values(1, 2.0));
    EXPECT_EQ(s.elements.at(TerminalKey("a", "d")), Values(1, 2.0));
    EXPECT_EQ(s.elements.at(TerminalKey("d", "a")), Values(1, 2.0));
    EXPECT_EQ(s.elements.at(TerminalKey("a", "a")), Values(1, 9.0));
}

TEST(TerminalMatrix, ElementLookupNamesTheFirstUnknownTerminal) {
    const auto m = sample<YMatrix>(false);
    struct Case {
        TerminalKey key;
        bool stored;
        std::optional<std::string> unknown;
    };
    // The first name of the key is checked before the second, so ('x', 'y') reports x. ('b', 'a')
    // has two known terminals but no stored element, which gives null and no unknown name. An
    // empty name is reported as an empty string, which the optional keeps apart from nothing
    // unknown.
    const Case cases[] = {
        {{"a", "b"}, true, {}}, {{"b", "a"}, false, {}}, {{"x", "a"}, false, "x"}, {{"a", "y"}, false, "y"},
        {{"x", "y"}, false, "x"}, {{"", "a"}, false, ""}, {{"a", ""}, false, ""}, {{"", "x"}, false, ""},
    };
    for (const Case& c : cases) {
        // Starting from a leftover value shows that the lookup clears the output when both names
        // are known.
        std::optional<std::string> unknown = "stale";
        const Values* values = m->find_element(c.key, unknown);
        EXPECT_EQ(values != nullptr, c.stored) << c.key.first << " " << c.key.second;
        if (values) {
            // The result points into the matrix's own map and is not a copy of the values.
            EXPECT_EQ(values, &m->elements.at(c.key));
        }
        EXPECT_EQ(unknown, c.unknown) << c.key.first << " " << c.key.second;
    }
}

TEST(TerminalMatrix, AddedElementsCheckTheirLengthAndAddTheirTerminals) {
    struct Case {
        TerminalKey key;
        std::size_t count;
        bool stored;
    };
    // One frequency is set, so one value is required. The second ('a', 'b') is accepted yet does
    // not replace the first. The entries for c and d have two and zero values and are refused.
    const Case cases[] = {
        {{"a", "b"}, 1, true},  {{"a", "b"}, 1, true}, {{"c", "c"}, 2, false},
        {{"d", "a"}, 0, false}, {{"e", "a"}, 1, true},
    };
    MNAMatrix m;
    m.frequencies = {1e9};
    m.terminals["a"] =
        std::make_shared<Terminal>(Layer{5, 1}, std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{100, 200}, 0.0));
    double first = 1;
    for (const Case& c : cases) {
        ErrorHandler error;
        // The counter advances for refused cases too, so the two ('a', 'b') attempts carry 1 and
        // 2; finding 1 afterwards proves that the first one stayed.
        EXPECT_EQ(m.add_element(c.key, "m", Values(c.count, first++), error), c.stored) << c.key.first;
        EXPECT_EQ(error.ok(), c.stored);
        if (!c.stored) {
            EXPECT_EQ(error.message, "m has length " + std::to_string(c.count) +
                                         ", but 'frequencies' has length 1: same size expected.");
        }
    }
    EXPECT_EQ(m.elements.size(), 2u);
    EXPECT_EQ(m.elements.at(TerminalKey("a", "b"))[0], std::complex<double>(1, 0));
    // Names c and d are absent, so a refused element registers no terminal. Terminal a keeps the
    // object it had before and is not reset to null.
    EXPECT_EQ(m.terminal_names(), (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_TRUE(m.terminals.at("a"));
}

TEST(TerminalMatrix, Inversion) {
    YMatrix y;
    y.frequencies = {1, 2};
    y.terminals["in"] = nullptr;
    y.elements[{"in", "in"}] = {{0.02, 0}, {0.02, 0}};
    // This column belongs to no registered terminal, so the inversion leaves it out: the result
    // has one element, 1 / 0.02 = 50.
    y.elements[{"in", "elsewhere"}] = {{5, 0}, {5, 0}};
    ErrorHandler error;
    auto z = invert_y_matrix(y, error);
    ASSERT_TRUE(z) << error.message;
    EXPECT_EQ(z->elements.size(), 1u);
    EXPECT_NEAR(z->elements.at(TerminalKey("in", "in"))[1].real(), 50, 1e-12);
    auto back = invert_z_matrix(*z, error);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->elements.at(TerminalKey("in", "in"))[0].real(), 0.02, 1e-15);

    // Zero at the second frequency makes that 1 by 1 matrix singular while the first stays
    // invertible; the message gives the failing index.
    y.elements[{"in", "in"}][1] = 0;
    error = {};
    EXPECT_FALSE(invert_y_matrix(y, error));
    EXPECT_EQ(error.message,
              "Y matrix is singular at frequency index 1. Cannot invert. (Check for floating nodes or missing ground "
              "reference.)");
    ZMatrix none;
    none.elements[{"a", "a"}] = {};
    error = {};
    EXPECT_FALSE(invert_z_matrix(none, error));
    EXPECT_EQ(error.message, "Z matrix has no terminals.");
    // Once a terminal is registered, a matrix without frequencies inverts successfully to one that
    // keeps the terminal and has no elements.
    none.terminals["a"] = nullptr;
    error = {};
    auto empty = invert_z_matrix(none, error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->elements.empty());
    EXPECT_EQ(empty->terminals.size(), 1u);
}

TEST(TerminalMatrix, JsonReaders) {
    ErrorHandler error;
    const json z = ZMatrix::to_json(sample<ZMatrix>(false), error);
    EXPECT_FALSE(YMatrix::from_json(z, GeometryContext{}, error));
    EXPECT_EQ(error.message, "Expected type 'YMatrix', found 'ZMatrix'.");

    auto bare = std::make_shared<ZMatrix>();
    bare->elements[{"x", "x"}] = {};
    const json no_frequencies = ZMatrix::to_json(bare, error);
    // An element without values is written as null, and the reader must turn it back into an empty
    // list for the round trip to compare equal.
    EXPECT_TRUE(no_frequencies["elements"][0][1].is_null());
    error = {};
    auto read = ZMatrix::from_json(no_frequencies, GeometryContext{}, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(*read, *bare);

    json longer = z;
    // Three values now stand against two frequencies, which the reader refuses.
    longer["elements"][0][1].push_back({1, 2});
    error = {};
    EXPECT_FALSE(ZMatrix::from_json(longer, GeometryContext{}, error));
    EXPECT_EQ(error.message, "Number of values of ZMatrix element ('a', 'a') does not match the number of frequencies.");
}

TEST(Conversions, NamesImpedancesAndLimits) {
    // A suffix is removed only when it is an at sign followed by a number that fits: 4294967296 is
    // one more than the largest 32-bit unsigned value, so that key is kept whole. An empty name
    // before the sign is allowed. In the list form, A@0 and A@1 collapse into one A.
    EXPECT_EQ(terminal_name_of_port_key("P@0"), "P");
    EXPECT_EQ(terminal_name_of_port_key("@7"), "");
    EXPECT_EQ(terminal_name_of_port_key("P@"), "P@");
    EXPECT_EQ(terminal_name_of_port_key("P@x"), "P@x");
    EXPECT_EQ(terminal_name_of_port_key("P@4294967296"), "P@4294967296");
    EXPECT_EQ(terminal_names_of_port_keys({"A@0", "A@1", "B"}), (std::vector<std::string>{"A", "B"}));

    // No elements are stored, so Z is zero and both terminals are shorted: for a, (0 - 50) / (0 +
    // 50) = -1, with no coupling to b. The resulting element keys gain the suffix @0.
    auto z = std::make_shared<ZMatrix>();
    z->frequencies = {1};
    z->terminals["a"] = nullptr;
    z->terminals["b"] = nullptr;
    ErrorHandler error;
    auto s = convert_z_to_s(z, {{"a", 50}, {"b", {25, -3}}}, error);
    ASSERT_TRUE(s) << error.message;
    EXPECT_NEAR(std::abs(s->elements.at(TerminalKey("a@0", "a@0"))[0] + 1.0), 0, 1e-15);
    EXPECT_EQ(s->elements.at(TerminalKey("a@0", "b@0"))[0], std::complex<double>(0, 0));
    EXPECT_TRUE(s->ports.contains("b") && s->ports3d.empty());

    // Each terminal needs a reference impedance, and its real part must be above zero: 5j is
    // refused although it is not zero.
    for (const auto& [map, message] : std::vector<std::pair<ImpedanceMap, std::string>>{
             {{{"a", 50}}, "Missing impedance for terminal 'b'."},
             {{{"a", {0, 5}}, {"b", 50}}, "Reference impedance for terminal 'a' must have a positive real part."}}) {
        error = {};
        EXPECT_FALSE(convert_z_to_s(z, map, error));
        EXPECT_EQ(error.message, message);
    }
    EXPECT_EQ(uniform_impedances({"a", "b"}, {25, -3}), (ImpedanceMap{{"a", {25, -3}}, {"b", {25, -3}}}));
    error = {};
    EXPECT_FALSE(convert_y_to_s(nullptr, {}, error));
    EXPECT_EQ(error.message, "Y matrix is null.");

    auto multi = make_s_matrix();
    multi->ports["P"] = nullptr;
    // Two modes of P would both reduce to the single terminal name P, so the conversion refuses
    // the matrix.
    multi->elements[{"P@0", "P@1"}] = {};
    error = {};
    EXPECT_FALSE(convert_s_to_y(multi, {{"P", 50}}, error));
    EXPECT_EQ(error.message, "S matrix has multi-mode ports; cannot convert to Y matrix.");
}

// A differential port needs two terminals also for a C++ caller of the conversion: one whose reference is
// its signal terminal was solved as a port driving nothing.
TEST(MnaToS, PortMapEntriesNameDistinctTerminals) {
    auto matrix = make_mna_matrix();
    matrix->frequencies = {1e9};
    const double g = 0.02;
    // These four stamps describe a conductance of 0.02 between a and b, which is 50 ohm. Each row
    // sums to zero, so nothing ties the pair to ground.
    for (const auto& [key, value] : {std::pair{TerminalKey{"a", "a"}, g}, std::pair{TerminalKey{"b", "b"}, g},
                                     std::pair{TerminalKey{"a", "b"}, -g}, std::pair{TerminalKey{"b", "a"}, -g}}) {
        matrix->terminals[key.first] = nullptr;
        matrix->elements[key] = {value};
    }
    struct EntryCase {
        PortMapEntry entry;
        bool differential;
        const char* error;
    };
    const char* const same = "A differential port_map entry must use distinct signal and reference terminals.";
    const EntryCase cases[] = {
        {{"a", ground_terminal_name(), 50.0}, false, nullptr},
        {{"a", "b", 50.0}, true, nullptr},
        {{"a", "a", 50.0}, true, same},
        {{"b", "b", 50.0}, true, same},
        // Given with the ground as reference it is a ground-referenced port, whatever the signal.
        {{ground_terminal_name(), ground_terminal_name(), 50.0}, false, nullptr},
    };
    // The differential flag is passed beside the entry and not worked out from it, which is why
    // the last case passes with two equal names.
    for (const EntryCase& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(check_port_map_entry(c.entry, c.differential, error), c.error == nullptr);
        EXPECT_EQ(error.message, c.error ? c.error : "");
        // Only the differential cases go on to the full conversion, which must refuse equal
        // terminals with the same message as the direct check.
        if (!c.differential || c.entry.signal_terminal == ground_terminal_name()) continue;
        error = {};
        const auto s = mna_to_s_matrix(matrix, {{"P", c.entry}}, error);
        EXPECT_EQ(s == nullptr, c.error != nullptr);
        EXPECT_EQ(error.message, c.error ? c.error : "");
        // A refusal is marked as a value error; runtime is the kind found in a handler where
        // nothing was reported.
        EXPECT_EQ(error.kind, c.error ? ErrorKind::value : ErrorKind::runtime);
    }
}
