/*
 * Follows mask specifications from construction to storage. Operators and simplify() bring trees
 * to a canonical form, and equality and hashing ignore the differences that remain; the later
 * tests lean on this when they compare a result with an expression built by operators. The text
 * tests format trees and parse them back, and the record tests pass trees through bytes, streams
 * and JSON, then feed in damaged input. Limits on nesting depth are checked in the parser and in
 * both readers.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/properties.h"
#include "base/deep_copy.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "technology/mask_spec.h"
#include "technology/technology.h"

using namespace lumo;
using lumo::testing::RawReader;
using nlohmann::json;

namespace {

const MaskSpec A(Layer{1, 0});
const MaskSpec B(Layer{2, 0});
const MaskSpec E(Layer{3, 0});

// Fills the fields directly, so the tree keeps shapes that the operators would simplify, such as
// an empty first list or repeated operands.
MaskSpec boolean(MaskOperation operation, std::vector<MaskSpec> first, std::vector<MaskSpec> second) {
    MaskSpec m;
    m.operation = operation;
    m.operands0 = std::move(first);
    m.operands1 = std::move(second);
    return m;
}

// Works on a copy, so the shared constants stay unchanged, and adds to any translation already
// present.
MaskSpec translated(MaskSpec m, IntPoint offset) {
    m.translation += offset;
    return m;
}

// The second argument of format() chooses between the expression syntax, which the parser reads,
// and the constructor form returned by repr(). The empty map makes layers appear as numbers.
std::string text(const MaskSpec& m) { return m.format({}, false, false); }
std::string repr(const MaskSpec& m) { return m.format({}, true, false); }

}  // namespace

TEST(MaskSpecAlgebra, CanonicalForms) {
    // A union of equal operands collapses to the operand itself, so the result is a plain layer
    // and not a Boolean node with one entry.
    const MaskSpec same = A + A;
    EXPECT_EQ(same.mask_type, MaskType::Layer);
    EXPECT_EQ(same.layer, (Layer{1, 0}));

    const MaskSpec product = A * B;
    // The same collapse for a Boolean operand: the product comes back as it was, with its own
    // operation and lists, not wrapped in a union.
    const MaskSpec twice = product + product;
    EXPECT_EQ(twice.operation, MaskOperation::Intersection);
    EXPECT_EQ(twice.operands0.size(), 1u);
    EXPECT_EQ(twice.operands1.size(), 1u);
    EXPECT_TRUE((MaskSpec() + MaskSpec()).is_empty());

    // A union inside a union is flattened into one list, and the second list stays empty.
    const MaskSpec nested = A + (B + E);
    EXPECT_EQ(nested.operation, MaskOperation::Union);
    EXPECT_EQ(nested.operands0, (std::vector<MaskSpec>{A, B, E}));
    EXPECT_TRUE(nested.operands1.empty());

    // The operands of the union on the left become the first list of the difference, without a
    // nested union node.
    const MaskSpec minus = (A + B) - E;
    EXPECT_EQ(minus.operation, MaskOperation::Difference);
    EXPECT_EQ(minus.operands0, (std::vector<MaskSpec>{A, B}));
    EXPECT_EQ(minus.operands1, (std::vector<MaskSpec>{E}));

    // Subtracting from a difference appends to its second list, since (A - B) - E removes the same
    // area as A - (B + E).
    const MaskSpec chain = (A - B) - E;
    EXPECT_EQ(chain.operands0, (std::vector<MaskSpec>{A}));
    EXPECT_EQ(chain.operands1, (std::vector<MaskSpec>{B, E}));
    // Appending does not look for duplicates, so B is stored twice. Equality and hash therefore
    // have to ignore repetition for this to match A - B.
    const MaskSpec repeated = (A - B) - B;
    EXPECT_EQ(repeated.operands1.size(), 2u);
    EXPECT_EQ(repeated, A - B);
    EXPECT_EQ(repeated.hash(), (A - B).hash());

    // The constructor with two layers builds their union, which collapses to a single layer when
    // both are the same.
    EXPECT_EQ(MaskSpec(Layer{1, 0}, Layer{2, 0}), A + B);
    EXPECT_EQ(MaskSpec(Layer{1, 0}, Layer{1, 0}), A);
    EXPECT_EQ(A - Layer(Layer{2, 0}), A - B);
    EXPECT_EQ(Layer(Layer{1, 0}) - B, A - B);
}

TEST(MaskSpecAlgebra, ComplementAndDilation) {
    // A complement is a difference from the default specification, printed as "() - (1, 0)".
    // Negating it again returns the original layer instead of nesting a second difference.
    const MaskSpec twice = -(-A);
    EXPECT_EQ(twice.mask_type, MaskType::Layer);
    EXPECT_EQ(twice, A);
    EXPECT_EQ(-(-(A * B)), A * B);
    // The member call binds tighter than the minus, so A is dilated first and then complemented
    // twice. The dilation of 7 has to survive the cancelling.
    const MaskSpec grown_complement = -(-A.dilated(7));
    EXPECT_EQ(grown_complement, A.dilated(7));

    // Distances of the same sign add up on the node itself: 10 + 5 = 15.
    const MaskSpec same_sign = A.dilated(10).dilated(5);
    EXPECT_EQ(same_sign.mask_type, MaskType::Layer);
    EXPECT_EQ(same_sign.dilation, 15);
    // Opposite signs must not be summed, because growing by 10 closes narrow gaps that shrinking
    // by 5 does not reopen. The dilated layer becomes the operand of a new node that carries the
    // -5.
    const MaskSpec opposite = A.dilated(10).dilated(-5);
    EXPECT_EQ(opposite.mask_type, MaskType::Boolean);
    EXPECT_EQ(opposite.dilation, -5);
    ASSERT_EQ(opposite.operands0.size(), 1u);
    EXPECT_EQ(opposite.operands0[0], A.dilated(10));
    EXPECT_NE(opposite, A.dilated(5));
    // Text shows distances divided by 100000, so 10 is written as 0.0001 and -5 as -5e-05.
    EXPECT_EQ(text(opposite), "((1, 0)**0.0001)**(-5e-05)");

    // The operator stores a dilation on the bounds, and simplify() then drops it, in line with an
    // evaluation that does not dilate bounds.
    MaskSpec bounds = MaskSpec().dilated(30);
    EXPECT_EQ(bounds.dilation, 30);
    bounds.simplify();
    EXPECT_EQ(bounds.dilation, 0);

    // Saturating sums: no overflow for extreme stored distances.
    const MaskSpec huge = A.dilated(INT64_MAX).dilated(INT64_MAX);
    EXPECT_EQ(huge.dilation, INT64_MAX);
    // The lowest 64-bit value has no positive counterpart, so it would be damaged if the
    // complement negated or moved the offset on the way.
    MaskSpec far = translated(A, {INT64_MIN, 0});
    EXPECT_EQ((-(-far)).translation.x, INT64_MIN);
}

TEST(MaskSpecAlgebra, SimplifyEdgeShapes) {
    for (MaskOperation op : {MaskOperation::Union, MaskOperation::Intersection, MaskOperation::Difference,
                             MaskOperation::SymmetricDifference}) {
        // An empty first list counts as absent, not as an empty shape. Even a difference with only
        // a second list therefore becomes B, where set logic would give nothing.
        MaskSpec second_only = boolean(op, {}, {B});
        second_only.simplify();
        EXPECT_EQ(second_only, B) << mask_operation_char(op);
        EXPECT_EQ(second_only.mask_type, MaskType::Layer) << mask_operation_char(op);
    }
    // A lone operand replaces the node around it, even when that operand is itself Boolean.
    MaskSpec one = boolean(MaskOperation::Intersection, {A * B}, {});
    one.simplify();
    EXPECT_EQ(one, A * B);
    // Two operands in the first list are enough to keep the node. They are not moved to the second
    // list to balance the two sides.
    MaskSpec kept = boolean(MaskOperation::Intersection, {A, B}, {});
    kept.simplify();
    EXPECT_EQ(kept.operation, MaskOperation::Intersection);
    EXPECT_EQ(kept.operands0.size(), 2u);

    // The append rule of a difference applies to Boolean specifications only.
    MaskSpec layer_with_code = A;
    layer_with_code.operation = MaskOperation::Difference;
    const MaskSpec diff = layer_with_code - B;
    EXPECT_EQ(diff.mask_type, MaskType::Boolean);
    EXPECT_EQ(diff.operation, MaskOperation::Difference);
    EXPECT_EQ(diff.operands0, std::vector<MaskSpec>{A});
    EXPECT_EQ(diff.operands1, std::vector<MaskSpec>{B});
}

TEST(MaskSpecAlgebra, EqualityAndHashIgnoreOrderAndRepetition) {
    // Each list is compared as a set: {B, A, B} equals {A, B} and {E, E} equals {E}. The hashes
    // have to agree as well, or a hashed look-up would miss an equal key.
    const MaskSpec ab = boolean(MaskOperation::Intersection, {A, B}, {E});
    const MaskSpec ba = boolean(MaskOperation::Intersection, {B, A, B}, {E, E});
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(ab.hash(), ba.hash());
    const struct {
        MaskSpec other;
        const char* what;
    } different[] = {
        {boolean(MaskOperation::Intersection, {A, E}, {B}), "swapped lists"},
        {boolean(MaskOperation::Difference, {A, B}, {E}), "operation"},
        {boolean(MaskOperation::Intersection, {A}, {E}), "fewer operands"},
        {ab.dilated(1), "dilation"},
        {translated(ab, {0, 1}), "translation"},
        {A, "layer"},
    };
    // Every entry departs from ab in one respect, so a comparison that skipped that part would
    // fail on its own line. Swapping operands between the two lists counts as a difference, while
    // order within a list does not.
    for (const auto& c : different) EXPECT_NE(ab, c.other) << c.what;
    EXPECT_NE(A, B);
    // Operands left on a layer node have no meaning, so equality passes over them.
    MaskSpec layer_with_operands = A;
    layer_with_operands.operands0 = {B};
    EXPECT_EQ(layer_with_operands, A);
}

TEST(MaskSpecAlgebra, QueriesAndCopies) {
    // The translation sits two levels down, on B inside the product, so the query has to search
    // nested operands.
    const MaskSpec m = (A * translated(B, {1, 0})) - E;
    EXPECT_TRUE(m.uses_translation());
    EXPECT_FALSE((A * B).uses_translation());
    // Only direct operands count: the product and E make 2, although three layers are involved. A
    // plain layer counts as 1.
    EXPECT_EQ(m.operand_count(), 2u);
    EXPECT_EQ(A.operand_count(), 1u);
    std::set<Layer> layers;
    m.collect_layers(layers);
    EXPECT_EQ(layers, (std::set<Layer>{{1, 0}, {2, 0}, {3, 0}}));

    auto source = std::make_shared<MaskSpec>(m);
    source->properties = make_properties();
    source->properties->entries["k"] = {int64_t(1)};
    // The map remembers what has been copied, so asking twice with the same map gives the same
    // object. The properties are duplicated rather than shared, so editing the copy leaves the
    // source alone.
    DeepCopyMap map;
    auto first = source->copy(map);
    EXPECT_EQ(first, source->copy(map));
    EXPECT_NE(first.get(), source.get());
    EXPECT_EQ(*first, *source);
    ASSERT_TRUE(first->properties);
    EXPECT_NE(first->properties, source->properties);
    EXPECT_EQ(*first->properties, *source->properties);

    // A move keeps the wrapper with the source object.
    MaskSpec wrapped = A;
    int marker = 0;
    // Any non-null pointer will do, since the test compares the field and does not follow it.
    wrapped.peer = reinterpret_cast<ScriptObject*>(&marker);
    MaskSpec moved(std::move(wrapped));
    EXPECT_EQ(moved.peer, nullptr);
    EXPECT_EQ(moved, A);
}

TEST(MaskSpecText, ExpressionAndRepr) {
    EXPECT_EQ(text(A * MaskSpec(Layer{0, 0})), "(1, 0) * (0, 0)");
    EXPECT_EQ(text(MaskSpec(Layer{0, 0}) * A), "(0, 0) * (1, 0)");
    EXPECT_EQ(repr(MaskSpec(Layer{0, 0}) * A),
              "MaskSpec(operand1=[MaskSpec((0, 0))], operand2=[MaskSpec((1, 0))], operation='*')");
    EXPECT_EQ(text(A.dilated(10000).dilated(-5000)), "((1, 0)**0.1)**(-0.05)");
    // The expression form leaves out the translation of the bounds, so this text does not read
    // back to the same specification. The constructor form keeps it, scaled from 100000 and 200000
    // to (1, 2).
    const MaskSpec moved_bounds = translated(MaskSpec(), {100000, 200000});
    EXPECT_EQ(text(moved_bounds), "()");
    EXPECT_EQ(repr(moved_bounds), "MaskSpec(operand1=[], operand2=[], operation='+', translation=(1, 2))");
    EXPECT_EQ(text((A + B) * E), "((1, 0) + (2, 0)) * (3, 0)");
    // The dilation is written before the translation, and a negative distance gets its own
    // parentheses.
    EXPECT_EQ(text(translated((A + B).dilated(-123456), {1, -2})), "((1, 0) + (2, 0))**(-1.23456)@(1e-05, -2e-05)");
    EXPECT_EQ(text((A * B) + E), "((1, 0) * (2, 0)) + (3, 0)");
    EXPECT_EQ(repr(A.dilated(150000)), "MaskSpec((1, 0), dilation=1.5)");
    EXPECT_EQ(A.str(true), "MaskSpec((1, 0))");
    EXPECT_EQ(A.str(false), "(1, 0)");

    // Names are inserted exactly as the map gives them, so the map must supply the quotes that the
    // parser expects around a name.
    const LayerNameMap names = {{{1, 0}, "'WG_CORE'"}, {{2, 0}, "'WG_CLAD'"}, {{3, 0}, "'X'"}};
    EXPECT_EQ((A + B).dilated(-10000).format(names, false, false), "('WG_CORE' + 'WG_CLAD')**(-0.1)");
    EXPECT_EQ((E - (A + B)).format(names, false, false), "'X' - ('WG_CORE' + 'WG_CLAD')");
    EXPECT_EQ(A.format(names, true, false), "MaskSpec('WG_CORE')");
}

namespace {

// Some names contain quote characters. The last one is e\'f with the backslash as part of the
// name, so a look-up finds it only if the parser leaves the backslash in place.
std::shared_ptr<Technology> named_technology() {
    auto technology = std::make_shared<Technology>();
    technology->name = "Tech";
    const std::pair<const char*, Layer> layers[] = {
        {"WG_CORE", {1, 0}}, {"WG_CLAD", {2, 0}}, {"a\"b", {5, 0}}, {"c'd", {6, 0}}, {"e\\'f", {7, 0}}};
    for (const auto& [name, layer] : layers) {
        auto spec = make_layer_spec();
        spec->layer = layer;
        technology->layers[name] = spec;
    }
    return technology;
}

struct ParseCase {
    const char* text;
    MaskSpec expected;
};

struct FailCase {
    const char* text;
    // Compared as a whole, including the reported position.
    std::string message;
};

}  // namespace

TEST(MaskSpecText, OperationCharactersReadBackOtherTextsRefused) {
    for (MaskOperation op : {MaskOperation::Union, MaskOperation::Intersection, MaskOperation::Difference,
                             MaskOperation::SymmetricDifference}) {
        MaskOperation parsed = MaskOperation::Union;
        EXPECT_TRUE(parse_mask_operation(std::string(1, mask_operation_char(op)), parsed)) << mask_operation_char(op);
        EXPECT_EQ(parsed, op);
    }
    // The explicit lengths make the zero byte part of the text. Code that stopped at the
    // terminator would read the last entry as a plain "-" and accept it.
    for (std::string_view text : {std::string_view(""), std::string_view("++"), std::string_view("x"),
                                  std::string_view(" +"), std::string_view("+ "), std::string_view("/"),
                                  std::string_view("\0", 1), std::string_view("-\0", 2)}) {
        // Starts at Difference so that a refused text which still overwrote the output with the
        // default Union would be noticed.
        MaskOperation parsed = MaskOperation::Difference;
        EXPECT_FALSE(parse_mask_operation(text, parsed)) << text.size();
        EXPECT_EQ(parsed, MaskOperation::Difference);
    }
}

TEST(MaskSpecText, ParseValid) {
    const MaskSpec L0(Layer{0, 0});
    const MaskSpec L10(Layer{10, 0});
    const MaskSpec moved = translated(A.dilated(10000), {100000, 200000});
    // Layer numbers wrap at 32 bits, so 4294967297 reads as 1. The double nearest 0.29 lies just
    // below it, so scaling has to round to 29000 and not cut to 28999. Dilation and translation
    // may come in either order. Unary minus binds tightest, then *, and + is grouped before a
    // following ^.
    const ParseCase cases[] = {
        {"", MaskSpec()},
        {" \t\r\n", MaskSpec()},
        {"()", MaskSpec()},
        {"( 1 ,0 )", A},
        {"(4294967297, 0)", A},
        {"(1, 0) ** 0.1 @ (1, 2)", moved},
        {"(1, 0) @ (1, 2) ** 0.1", moved},
        {"(1,0)* *0.1", A.dilated(10000)},
        {"(1, 0) ** (-0.5)", A.dilated(-50000)},
        {"(1, 0) ** -0.5", A.dilated(-50000)},
        {"(1, 0) ** +.5", A.dilated(50000)},
        {"(1, 0) ** 0.29", A.dilated(29000)},
        {"(1,0)@((1), 2e0)", translated(A, {100000, 200000})},
        {"-(1, 0)", -A},
        {"-(-(1, 0))", MaskSpec() - (MaskSpec() - A)},
        {"(1,0) + - - (2,0)", A - (-B)},
        {"-(0, 0) * (10, 0)", (-L0) * L10},
        {"(1,0) - (2,0) - (3,0)", (A - B) - E},
        {"(1,0) + (2,0) * (3,0) ^ (0,0)", (A + (B * E)) ^ L0},
        {"'WG_CORE' + \"WG_CLAD\"", A + B},
        {"('WG_CORE' + 'WG_CLAD')**(-0.1)", (A + B).dilated(-10000)},
        {"'a\"b' - \"c'd\"", MaskSpec(Layer{5, 0}) - MaskSpec(Layer{6, 0})},
        {"'e\\'f'", MaskSpec(Layer{7, 0})},
    };
    const auto technology = named_technology();
    for (const auto& c : cases) {
        auto parser = MaskSpec::parse(c.text, technology.get());
        // Stops at a failed parse, so the root is not followed when there is none.
        ASSERT_TRUE(parser->error.ok()) << c.text << ": " << parser->error.message;
        ASSERT_TRUE(parser->root) << c.text;
        EXPECT_EQ(parser->root->to_mask_spec(), c.expected) << c.text;
    }
    // The parser keeps both subtractions, unlike the operator, where -(-A) returns A. The expected
    // value in the table is written out with MaskSpec() for this reason.
    EXPECT_EQ(text(MaskSpec::parse("-(-(1, 0))", nullptr)->root->to_mask_spec()), "() - (() - (1, 0))");
    EXPECT_EQ(text(MaskSpec::parse("-(1, 0)", nullptr)->root->to_mask_spec()), "() - (1, 0)");

    // Formatted text with names reads back to an equal specification.
    const LayerNameMap names = {{{1, 0}, "'WG_CORE'"}, {{2, 0}, "'WG_CLAD'"}};
    // E has no entry in names, so the second sample also covers a layer without a name inside a
    // named expression.
    const MaskSpec samples[] = {(A + B).dilated(-10000), translated(A * B, {5, -7}) - E, -(A ^ B), A.dilated(3).dilated(-2)};
    for (const MaskSpec& m : samples) {
        const std::string written = m.format(names, false, false);
        auto parser = MaskSpec::parse(written.c_str(), technology.get());
        ASSERT_TRUE(parser->error.ok()) << written << ": " << parser->error.message;
        EXPECT_EQ(parser->root->to_mask_spec(), m) << written;
    }
}

TEST(MaskSpecText, ParseFailures) {
    // Positions count from one and point at the start of the piece that could not be read. In
    // "(1,0)**inf" that is 6, the first star, and in "(1,0) +" it is 7, the plus sign without a
    // right-hand side.
    auto failed = [](const char* text, int position) {
        return "Failed parsing expression <" + std::string(text) + "> at position " + std::to_string(position) + ".";
    };
    // A second dilation or translation on one operand is refused, as are two adjacent leading
    // minus signs. Numbers have to be finite and fit after scaling. A vertical tab is not accepted
    // as blank space, unlike space, tab, carriage return and newline.
    const FailCase cases[] = {
        {"(1,0)**0.1**0.2", failed("(1,0)**0.1**0.2", 11)},
        {"--(1,0)", failed("--(1,0)", 1)},
        {"  --(1,0)", failed("  --(1,0)", 3)},
        {"(1,0) +", failed("(1,0) +", 7)},
        {"(1,0) (2,0)", failed("(1,0) (2,0)", 7)},
        {"(1,0)@(1,2)@(1,2)", failed("(1,0)@(1,2)@(1,2)", 12)},
        {"(-1, 0)", failed("(-1, 0)", 1)},
        {"'open", failed("'open", 1)},
        {"'open\\", failed("'open\\", 1)},
        {"(1, 0)\v", failed("(1, 0)\v", 7)},
        {"(1,0)**inf", failed("(1,0)**inf", 6)},
        {"(1,0)**nan", failed("(1,0)**nan", 6)},
        {"(1,0)**1e300", failed("(1,0)**1e300", 6)},
        {"(1,0)**(0.1", failed("(1,0)**(0.1", 6)},
        {"(1,0)**+-1", failed("(1,0)**+-1", 6)},
        {"(1,0)@(1e300, 0)", failed("(1,0)@(1e300, 0)", 6)},
        {"'WG_CORE' + 'missing' + (1,0)", "LayerSpec name 'missing' not found in technology 'Tech'."},
    };
    const auto technology = named_technology();
    for (const auto& c : cases) {
        auto parser = MaskSpec::parse(c.text, technology.get());
        EXPECT_EQ(parser->error.level, 2) << c.text;
        EXPECT_EQ(parser->error.message, c.message) << c.text;
    }
    // Layer numbers parse without a technology, but a name needs one to be looked up in.
    auto no_technology = MaskSpec::parse("'WG_CORE'", nullptr);
    EXPECT_EQ(no_technology->error.message, "Technology must be provided to parse layer name 'WG_CORE'.");

    // Parentheses count towards the depth limit even when they add no node, which bounds the
    // recursion on long input. A hundred levels still parse, and the redundant pairs leave no
    // trace in the result.
    std::string deep = std::string(MASK_TREE_MAX_DEPTH + 5, '(') + "(1, 0)" + std::string(MASK_TREE_MAX_DEPTH + 5, ')');
    EXPECT_EQ(MaskSpec::parse(deep.c_str(), nullptr)->error.level, 2);
    std::string nested = std::string(100, '(') + "(1, 0)" + std::string(100, ')');
    auto parser = MaskSpec::parse(nested.c_str(), nullptr);
    ASSERT_TRUE(parser->error.ok());
    EXPECT_EQ(parser->root->to_mask_spec(), A);
}

namespace {

std::string tree_bytes(const MaskSpec& m) {
    std::string buffer;
    m.write_tree(buffer);
    return buffer;
}

// Reads a bare tree without a record head. After a failure only the error is meaningful, so
// callers check it and not the returned value.
MaskSpec read_tree_bytes(const std::string& bytes, ErrorHandler& error) {
    RawReader reader(bytes);
    return MaskSpec::read_tree(reader.stream(), error);
}

}  // namespace

TEST(MaskSpecRecords, TreeBytes) {
    // A node starts with a byte of flags and a byte for its type. A layer then adds its two
    // numbers; a Boolean node adds its operation and the two operand counts, which gives five zero
    // bytes for the default specification.
    EXPECT_EQ(tree_bytes(A), std::string("\x00\x01\x01\x00", 4));
    EXPECT_EQ(tree_bytes(MaskSpec()), std::string(5, '\0'));
    // Flag 2 announces a translation and flag 1 a dilation. The value follows the type byte, ahead
    // of the layer or the operands, and is left out when it is zero.
    std::string expected("\x02\x00", 2);
    write_point(expected, {1, 0});
    expected.append(3, '\0');
    EXPECT_EQ(tree_bytes(translated(MaskSpec(), {1, 0})), expected);
    std::string dilated("\x01\x01", 2);
    write_svarint64(dilated, -5);
    dilated += std::string("\x01\x00", 2);
    EXPECT_EQ(tree_bytes(A.dilated(-5)), dilated);

    const MaskSpec samples[] = {A, (A + B) - E.dilated(4), translated(A * B, {-3, 9}).dilated(-7), -(A ^ B)};
    for (const MaskSpec& m : samples) {
        ErrorHandler error;
        EXPECT_EQ(read_tree_bytes(tree_bytes(m), error), m);
        EXPECT_TRUE(error.ok()) << error.message;
    }
}

TEST(MaskSpecRecords, CorruptTreesFailCleanly) {
    for (const MaskSpec& m : {translated((A + B) - E.dilated(4), {-3, 9}).dilated(-7), MaskSpec(Layer{300, 200})}) {
        const std::string full = tree_bytes(m);
        // Tries every proper prefix, including the empty one. A tree has no optional tail, so each
        // cut has to end in an error and not in a shorter valid tree.
        for (std::size_t n = 0; n < full.size(); n++) {
            ErrorHandler error;
            read_tree_bytes(full.substr(0, n), error);
            EXPECT_EQ(error.level, 2) << n;
        }
    }

    std::string many("\x00\x00\x00", 3);
    // Claims the largest possible operand count but supplies one layer. The reader has to run out
    // of data and report it; reserving room from the count alone would fail before that.
    write_varint64(many, UINT64_MAX);
    many += std::string("\x00\x01\x01\x00", 4);
    std::string deep;
    // Each group opens a Boolean node with one operand, and the loop goes past the limit. No leaf
    // ends the chain, so the depth check has to act before the missing bytes are noticed.
    for (unsigned i = 0; i <= MASK_TREE_MAX_DEPTH + 1; i++) deep += std::string("\x00\x00\x01\x01", 4);
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {std::string("\x00\x05", 2), "Unexpected MaskSpec type: invalid or corrupted file."},
        {std::string("\x00\x00\x09\x00\x00", 5), "Unexpected MaskSpec operation: invalid or corrupted file."},
        {many, "Unable to read MaskSpec record: truncated or corrupt stream."},
        {deep, "MaskSpec operands nested too deeply: invalid or corrupted file."},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        read_tree_bytes(c.bytes, error);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(MaskSpecRecords, StreamRoundTrip) {
    auto top = std::make_shared<MaskSpec>((A + B.dilated(3)) - translated(E, {4, 5}));
    top->properties = make_properties();
    top->properties->entries["top"] = {int64_t(1)};
    // Properties on an operand are not part of the stored tree, so this one has to be gone after
    // reading, while those of the top object return.
    top->operands0[1].properties = make_properties();
    // An empty first list and a repeated layer: reading simplifies the tree, so a plain A comes
    // back.
    auto noncanonical = std::make_shared<MaskSpec>(boolean(MaskOperation::Intersection, {}, {A, A}));
    auto bounds = std::make_shared<MaskSpec>(MaskSpec().dilated(40));

    ErrorHandler error;
    std::vector<uint64_t> offsets;
    const std::string data = lumo::testing::write_objects<MaskSpec>({top, noncanonical, bounds}, offsets, error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto stream = lumo::testing::open_bytes(data, error);
    EXPECT_EQ(stream->type_versions[MaskSpecType], 0);
    auto read_top = stream->read_object<MaskSpec>(offsets[0], true, "MaskSpec", error);
    auto read_noncanonical = stream->read_object<MaskSpec>(offsets[1], true, "MaskSpec", error);
    auto read_bounds = stream->read_object<MaskSpec>(offsets[2], true, "MaskSpec", error);
    ASSERT_TRUE(read_top && read_noncanonical && read_bounds) << error.message;
    EXPECT_EQ(*read_top, *top);
    ASSERT_TRUE(read_top->properties);
    EXPECT_EQ(*read_top->properties, *top->properties);
    EXPECT_FALSE(read_top->operands0[1].properties);
    EXPECT_EQ(*read_noncanonical, A);
    EXPECT_EQ(read_noncanonical->mask_type, MaskType::Layer);
    // Simplifying on read also drops the dilation stored with the bounds.
    EXPECT_EQ(read_bounds->dilation, 0);

    // A record of another type is refused by the head check.
    ErrorHandler wrong;
    EXPECT_FALSE(stream->read_object<Properties>(offsets[0], true, "Properties", wrong));
}

TEST(MaskSpecRecords, Json) {
    // Built without simplifying, so the repeated B shows whether JSON preserves the stored shape.
    auto top = std::make_shared<MaskSpec>(boolean(MaskOperation::Intersection, {B, A, B}, {}));
    top->dilation = -3;
    top->translation = {1, -2};
    top->properties = make_properties();
    top->properties->entries["p"] = {std::string("v")};
    top->operands0[0].properties = make_properties();
    const json record = MaskSpec::to_json(top);
    EXPECT_EQ(record["type"], 8);
    EXPECT_EQ(record["type_version"], "0.0");
    EXPECT_EQ(record["mask_type"], "boolean");
    EXPECT_EQ(record["operation"], "*");
    EXPECT_EQ(record["translation"], json({1, -2}));
    // Keys come out in alphabetical order, so the whole text can be compared. There is no
    // "properties" key, although this operand was given some.
    EXPECT_EQ(record["operands0"][0].dump(),
              "{\"dilation\":0,\"layer\":[2,0],\"mask_type\":\"layer\",\"operands0\":[],\"operands1\":[],"
              "\"operation\":\"+\",\"translation\":[0,0]}");

    ErrorHandler error;
    auto back = MaskSpec::from_json(record, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->operands0.size(), 3u);  // stored shape kept
    EXPECT_EQ(back->operands0[0], B);
    EXPECT_EQ(*back, *top);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *top->properties);
    EXPECT_FALSE(back->operands0[0].properties);
    // Through the stream the stored shape becomes canonical.
    auto canonical = lumo::testing::round_trip(back, error);
    ASSERT_TRUE(canonical) << error.message;
    EXPECT_EQ(canonical->operation, MaskOperation::Intersection);
    EXPECT_EQ(canonical->operands0, (std::vector<MaskSpec>{B, A}));

    json no_properties = record;
    no_properties.erase("properties");
    // A missing key surfaces as an exception from the JSON library and not through the error
    // handler, so callers have to be ready for both.
    EXPECT_THROW(MaskSpec::from_json(no_properties, error), json::out_of_range);

    const struct {
        const char* key;
        json value;
        const char* message;
    } corrupt[] = {
        {"mask_type", "polygon", "Unexpected MaskSpec type: invalid or corrupted file."},
        {"mask_type", 1, "Unexpected MaskSpec type: invalid or corrupted file."},
        {"operation", "/", "Unexpected MaskSpec operation: invalid or corrupted file."},
        {"type", 9, "Expected type 'MaskSpec', found 'ExtrusionSpec'."},
    };
    // Each case spoils one key of a good record. The mask type has to be a string: the number 1 is
    // refused, although the byte format uses 1 for a layer.
    for (const auto& c : corrupt) {
        json changed = record;
        changed[c.key] = c.value;
        ErrorHandler e;
        EXPECT_FALSE(MaskSpec::from_json(changed, e)) << c.key;
        EXPECT_EQ(e.message, c.message) << c.key;
    }
    json inner = record;
    // A fault in a nested operand rejects the whole record, not just that operand.
    inner["operands0"][1]["operation"] = "?";
    ErrorHandler e;
    EXPECT_FALSE(MaskSpec::from_json(inner, e));
    EXPECT_EQ(e.message, "Unexpected MaskSpec operation: invalid or corrupted file.");

    json deep = MaskSpec().tree_to_json();
    // Wraps the tree from the inside out until it passes the depth limit, moving it each time so
    // that the growing tree is not copied.
    for (unsigned i = 0; i <= MASK_TREE_MAX_DEPTH + 1; i++) {
        json outer = MaskSpec().tree_to_json();
        outer["operands0"].push_back(std::move(deep));
        deep = std::move(outer);
    }
    // tree_to_json() writes only the node, so the keys that from_json() expects on a top-level
    // record are added by hand. Without them the test would fail before reaching the depth check.
    deep["type"] = 8;
    deep["properties"] = nullptr;
    ErrorHandler deep_error;
    EXPECT_FALSE(MaskSpec::from_json(deep, deep_error));
    EXPECT_EQ(deep_error.message, "MaskSpec operands nested too deeply: invalid or corrupted file.");

    json huge = record;
    // Values outside the 64-bit range are clamped to its ends, since converting them directly is
    // undefined in C++. The fraction in 2.7 is cut off, giving 2 and not 3.
    huge["dilation"] = 1e300;
    huge["translation"] = {-1e300, 2.7};
    auto clamped = MaskSpec::from_json(huge, error);
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->dilation, INT64_MAX);
    EXPECT_EQ(clamped->translation, (IntPoint{INT64_MIN, 2}));
}

template <>
RegistrySamples lumo::registry_samples<MaskSpec>() {
    // The samples are a plain layer, the default specification, a difference with dilation,
    // translation and properties, and a product whose first operand is a complement.
    auto top = std::make_shared<MaskSpec>(translated((A + B.dilated(3)) - E, {-4, 5}).dilated(-7));
    top->properties = make_properties();
    top->properties->entries["name"] = {std::string("etch")};
    return make_samples<MaskSpec>({std::make_shared<MaskSpec>(A), std::make_shared<MaskSpec>(), top,
                                   std::make_shared<MaskSpec>(-(A ^ B) * E)});
}

// uses_dilation() searches both operand lists for a Boolean node with a dilation. One on a layer
// does not count, so a union holding A dilated by 500 gives false, while a nested union with -20
// gives true.
TEST(MaskSpecDilation, OperationNodesOnly) {
    MaskSpec dilated_leaf = A;
    dilated_leaf.dilation = 500;
    MaskSpec inner = boolean(MaskOperation::Union, {A}, {B});
    inner.dilation = -20;
    const struct {
        MaskSpec mask;
        bool expected;
    } cases[] = {
        {dilated_leaf, false},                                                // a leaf, whatever its dilation
        {boolean(MaskOperation::Union, {dilated_leaf}, {B}), false},          // operands are all leaves
        {inner, true},                                                        // the node itself
        {boolean(MaskOperation::Difference, {A}, {E, inner}), true},          // found in operand2
        {boolean(MaskOperation::Intersection, {inner}, {}), true},            // found in operand1
        {boolean(MaskOperation::Union, {boolean(MaskOperation::Union, {A}, {B})}, {E}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.mask.uses_dilation(), c.expected) << repr(c.mask);
}
