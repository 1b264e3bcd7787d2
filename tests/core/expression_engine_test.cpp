/*
 * Tests the expression engine, which compiles a text into a tree bound to the addresses of double
 * variables and evaluates that tree on demand. Two tables cover most of the grammar, one with
 * texts and their values and one with faulty texts and the position where compiling stops. The
 * remaining cases look at name lookup, constant folding, independence from the locale, and the
 * bounds on nesting and tree depth. A compile gives either a tree and position 0 or a null tree
 * and a position of at least 1.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "base/expression_engine.h"

using namespace lumo;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double Pi = 3.141592653589793;
constexpr double E = 2.718281828459045;

// Compiles a text against the variables x and y.
struct Compiled {
    // The tree reads x and y through their addresses, so a Compiled must stay where it was built;
    // the tree of a copy or a moved object would still refer to the old variables.
    double x = 0;
    double y = 0;
    // It starts at a value other than 0, so a compile that succeeds without writing the position
    // is noticed.
    int64_t position = 99;
    ExprTree tree;

    explicit Compiled(const std::string& text, const char* x_name = "x") {
        // The table is gone when the constructor returns, so the tree may keep the addresses of
        // the variables but not of the table rows.
        const ExprVariable table[] = {{x_name, &x}, {"y", &y}};
        tree.reset(compile_expr(text.c_str(), text.size(), table, 2, &position));
    }
    double at(double value) {
        x = value;
        return eval_expr(tree.get());
    }
};

struct ValueCase {
    const char* text;
    double x;
    double expected;
};

// GoogleTest finds this function by argument type and uses it to print a parameter, which
// otherwise would appear as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << '"' << c.text << "\" at x = " << c.x; }

class ExpressionValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ExpressionValues, Evaluate) {
    const ValueCase& c = GetParam();
    Compiled compiled(c.text);
    ASSERT_TRUE(compiled.tree) << "fails at " << compiled.position;
    EXPECT_EQ(compiled.position, 0);
    const double value = compiled.at(c.x);
    // NaN equals nothing, itself included, so it needs a test of its own.
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(value)) << value;
    }
    else
        EXPECT_DOUBLE_EQ(value, c.expected);
}

// Powers group from the right and bind tighter than a leading sign: 2^3^2 is 2^9 = 512 and -2^2 is
// -4. A sign in an exponent binds to its operand first, so 2^-x^2 at x = 1 is 2^((-1)^2) = 2. The
// remainder takes the sign of the dividend, as with fmod, so -7 % 3 is -1. The functions and() and
// or() return one of their operands, not 0 or 1: and(-1, 5) is -1 and or(0, 5) is 5.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpressionValues,
    ::testing::Values(
        // Signs and powers.
        ValueCase{"-2^2", 0, -4}, ValueCase{"2^3^2", 0, 512}, ValueCase{"2^-1", 0, 0.5}, ValueCase{"--2", 0, 2},
        ValueCase{"+-+2", 0, -2}, ValueCase{"(-2)^2", 0, 4}, ValueCase{"(-x)^2", 3, 9}, ValueCase{"-x^2", 3, -9},
        ValueCase{"-(-2)^2", 0, -4}, ValueCase{"---x^2", 2, -4}, ValueCase{"-(x)^2", 2, -4},
        ValueCase{"2^-x^2", 1, 2}, ValueCase{"(2^3)^2", 0, 64}, ValueCase{"-2^-2", 0, -0.25},
        ValueCase{"1 - -x", 2, 3}, ValueCase{"7 - 2 - 1", 0, 4}, ValueCase{"8 / 4 / 2", 0, 1},
        ValueCase{"1 + 2 * 3 ^ 2", 0, 19}, ValueCase{"-7 % 3", 0, -1}, ValueCase{"7 % -3", 0, 1},
        // Truth tests: zero, negatives and NaN are false.
        ValueCase{"if(x, 1, 2)", 0, 2}, ValueCase{"if(x, 1, 2)", -1, 2}, ValueCase{"if(x, 1, 2)", NaN, 2},
        ValueCase{"if(x, 1, 2)", 0.5, 1}, ValueCase{"and(0, 5)", 0, 0}, ValueCase{"and(-1, 5)", 0, -1},
        ValueCase{"and(2, 5)", 0, 5}, ValueCase{"and(x, 5)", NaN, NaN}, ValueCase{"or(0, 5)", 0, 5},
        ValueCase{"or(3, 5)", 0, 3}, ValueCase{"or(x, 5)", NaN, 5},
        // A NaN operand of min and max yields the other one.
        ValueCase{"min(x, 1)", NaN, 1}, ValueCase{"max(x, 1)", NaN, 1}, ValueCase{"min(x, 1)", -3, -3},
        ValueCase{"max(1, x)", 4, 4},
        // Constants and functions.
        ValueCase{"pi", 0, Pi}, ValueCase{"pi()", 0, Pi}, ValueCase{"e", 0, E}, ValueCase{"e()", 0, E},
        ValueCase{"log(e)", 0, 1}, ValueCase{"ln(e)", 0, 1}, ValueCase{"log10(100)", 0, 2},
        ValueCase{"atan2(1, 0)", 0, Pi / 2}, ValueCase{"pow(2, 10)", 0, 1024}, ValueCase{"abs(-x)", 2, 2},
        ValueCase{"floor(-1.5) + ceil(1.2)", 0, 0}, ValueCase{"sqrt(16) + exp(0)", 0, 5},
        ValueCase{"cosh(0) + sinh(0) + tanh(0) + cos(0)", 0, 2}, ValueCase{"asin(1) + acos(1) + atan(0)", 0, Pi / 2},
        ValueCase{"tan(0)", 0, 0},
        // Lists: every element is evaluated, the last one is the value.
        ValueCase{"(1, 2)", 0, 2}, ValueCase{"max((1, 5), 2)", 0, 5}, ValueCase{"1, x", 7, 7},
        // IEEE arithmetic, no errors.
        ValueCase{"1 % 0", 0, NaN}, ValueCase{"1 / 0", 0, Inf}, ValueCase{"-1 / 0", 0, -Inf},
        ValueCase{"sqrt(-1)", 0, NaN},
        // Numbers and blanks.
        ValueCase{"2e3", 0, 2000}, ValueCase{".5", 0, 0.5}, ValueCase{"0x10", 0, 16}, ValueCase{"1.5E-1", 0, 0.15},
        ValueCase{"1\t+\n2\r", 0, 3}, ValueCase{"  x  ", 4, 4},
        // One-argument calls take a power: they bind tighter than every binary operator.
        ValueCase{"sin x^2", 2, std::sin(2.0) * std::sin(2.0)}, ValueCase{"sin 2*x", 3, std::sin(2.0) * 3},
        ValueCase{"sin -x", 1, std::sin(-1.0)}, ValueCase{"sin(x)^2", 2, std::sin(2.0) * std::sin(2.0)},
        ValueCase{"sqrt sqrt 16", 0, 2}, ValueCase{"-sin x", 1, -std::sin(1.0)}));

struct ErrorCase {
    // A std::string and not a C string, because one case has a null character in the middle of its
    // text.
    std::string text;
    int64_t position;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ExpressionErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ExpressionErrors, Position) {
    const ErrorCase& c = GetParam();
    Compiled compiled(c.text);
    EXPECT_FALSE(compiled.tree);
    EXPECT_EQ(compiled.position, c.position);
}

// The position is the number of characters read when compiling stops, and at least 1. In "1 + ."
// the dot starts no number and is not counted, which gives 4, while "." alone would give 0 and is
// raised to 1. In "max(1, 2, 3)" compiling stops after the second comma, the ninth character.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpressionErrors,
    ::testing::Values(ErrorCase{"2 +", 3}, ErrorCase{"", 1}, ErrorCase{"   ", 3}, ErrorCase{"1 2", 3},
                      ErrorCase{"(1", 2}, ErrorCase{"1)", 2}, ErrorCase{"foo(1)", 3}, ErrorCase{"x(2)", 2},
                      ErrorCase{"_x", 1}, ErrorCase{".", 1}, ErrorCase{"1 + .", 4}, ErrorCase{"pi(1)", 4},
                      ErrorCase{"max(1)", 6}, ErrorCase{"max(1, 2, 3)", 9}, ErrorCase{"max 1", 5},
                      ErrorCase{"if(1, 2)", 8}, ErrorCase{"sin", 3}, ErrorCase{"2 $ 3", 3}, ErrorCase{"x y", 3},
                      ErrorCase{"1e", 2}, ErrorCase{"()", 2}, ErrorCase{"(1,)", 4}, ErrorCase{"2 ** 3", 4},
                      ErrorCase{std::string("1\0+2", 4), 2}, ErrorCase{"\xc3\xa9", 1}));

TEST(ExpressionEngine, VariablesAreReadAtEveryEvaluation) {
    Compiled c("x * y + 1");
    ASSERT_TRUE(c.tree);
    c.y = 2;
    // y is set directly and x by at(), without compiling again: 3 * 2 + 1 = 7, then 3 * -1 + 1 =
    // -2.
    EXPECT_EQ(c.at(3), 7);
    c.y = -1;
    EXPECT_EQ(c.at(3), -2);
    // A null tree evaluates to NaN, so a failed compile can be evaluated without a check.
    EXPECT_TRUE(std::isnan(eval_expr(nullptr)));
}

TEST(ExpressionEngine, NameLookup) {
    // A variable hides a built-in of the same name; the first of two equal names is bound.
    double a = 10, b = 20, c = 30;
    const ExprVariable table[] = {{"e", &a}, {"sin", &b}, {"e", &c}, {"x_1", &c}};
    int64_t position = 0;
    ExprTree tree(compile_expr("e * 2", table, 3, &position));
    ASSERT_TRUE(tree);
    // The name e is bound to the first row, a = 10, and neither to Euler's number nor to c = 30.
    EXPECT_EQ(eval_expr(tree.get()), 20);
    // Here sin is a variable, so the parenthesis after it is an error, found once the four
    // characters "sin(" are read.
    EXPECT_FALSE(compile_expr("sin(1)", table, 3, &position));
    EXPECT_EQ(position, 4);
    EXPECT_FALSE(compile_expr("x_1", table, 3, &position));  // only the first `count` rows are visible
    tree.reset(compile_expr("x_1 + sin", table, 4, &position));
    ASSERT_TRUE(tree);
    // x_1 is c = 30 and sin is b = 20.
    EXPECT_EQ(eval_expr(tree.get()), 50);
    // Names match whole: a prefix of a name or a built-in is unknown.
    EXPECT_FALSE(compile_expr("si(1)", table, 4, &position));
    EXPECT_FALSE(compile_expr("x_", table, 4, &position));
    EXPECT_FALSE(compile_expr("sinhx", table, 0, &position));

    // The same lookups through an index.
    const ExprNameIndex index = {{"e", 0}, {"sin", 1}, {"x_1", 3}};
    tree.reset(compile_expr("e * 2 + x_1", 11, table, 4, &position, &index));
    ASSERT_TRUE(tree);
    EXPECT_EQ(eval_expr(tree.get()), 50);
    // The count still limits what is visible: the index sends x_1 to row 3, but with three rows
    // only 0 to 2 may be used.
    EXPECT_FALSE(compile_expr("x_1", 3, table, 3, &position, &index));
    EXPECT_EQ(position, 3);
}

TEST(ExpressionEngine, ConstantFolding) {
    struct Case {
        const char* text;
        std::size_t nodes;
    };
    // Variables never fold, so only constant subtrees collapse.
    for (const Case& c : {Case{"2*pi*x", 3}, Case{"x*2*pi", 5}, Case{"sin(1) + 2^3", 1}, Case{"pi", 1},
                          Case{"x", 1}, Case{"-x^2", 4}, Case{"if(1, x, y)", 4}, Case{"(1, 2, x)", 3}}) {
        Compiled compiled(c.text);
        ASSERT_TRUE(compiled.tree) << c.text;
        EXPECT_EQ(expr_node_count(compiled.tree.get()), c.nodes) << c.text;
    }
    Compiled twopi("2*pi*x");
    const ExprNode* root = twopi.tree.get();
    ASSERT_EQ(root->kind, ExprFunction2Node);
    EXPECT_EQ(root->operands()[0]->kind, ExprConstantNode);
    // The folded constant must match exactly, since it comes from the same multiplication.
    EXPECT_EQ(root->operands()[0]->payload.value, 2 * Pi);
    EXPECT_EQ(root->operands()[1]->kind, ExprVariableNode);
    EXPECT_DOUBLE_EQ(twopi.at(0.5), Pi);
}

TEST(ExpressionEngine, NumbersIgnoreTheProcessLocale) {
    // A locale with a decimal comma, when the system has one.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    const char* changed = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"})
        if ((changed = std::setlocale(LC_NUMERIC, name))) break;
    Compiled compiled("1.5 + 0x1p1");
    // The locale is restored before the first assertion, so a failure cannot leave it changed for
    // later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(compiled.tree);
    // 0x1p1 is a hexadecimal float worth 2, so the sum is 3.5. Had the comma locale been used, 1.5
    // would have stopped at the dot.
    EXPECT_EQ(compiled.at(0), 3.5);
    // The skip comes last, so the value is checked in whatever locale was active.
    if (!changed) GTEST_SKIP() << "no locale with a decimal comma installed";
}

// Deep texts fail at the bound instead of exhausting the stack.
TEST(ExpressionEngine, NestingAndDepthAreBounded) {
    auto nested = [](std::size_t n, const char* open, const char* inner, const char* close) {
        std::string text;
        for (std::size_t i = 0; i < n; i++) text += open;
        text += inner;
        for (std::size_t i = 0; i < n; i++) text += close;
        return text;
    };
    // With limit - 1 parentheses the text still compiles; one more fails at the inner x, after
    // limit + 1 characters.
    const std::size_t limit = EXPR_MAX_NESTING;
    {
        Compiled ok(nested(limit - 1, "(", "x", ")"));
        ASSERT_TRUE(ok.tree);
        EXPECT_EQ(ok.at(2), 2);
        Compiled deep(nested(limit, "(", "x", ")"));
        EXPECT_FALSE(deep.tree);
        EXPECT_EQ(deep.position, static_cast<int64_t>(limit) + 1);
    }
    for (const std::string& text : {nested(100000, "(", "1", ")"), nested(100000, "sin ", "x", ""),
                                    nested(100000, "max(1, ", "x", ")"), nested(100000, "-(", "x", ")")}) {
        Compiled deep(text);
        EXPECT_FALSE(deep.tree);
        // Compiling must stop partway through the text, which shows that the bound ended it and
        // not the end of input.
        EXPECT_GT(deep.position, 0);
        EXPECT_LT(deep.position, static_cast<int64_t>(text.size()));
    }

    // Long chains are deep trees: a sum of many terms and a chain of powers.
    std::string sum = "x";
    for (int i = 1; i < 5000; i++) sum += "+x";
    Compiled long_sum(sum);
    ASSERT_TRUE(long_sum.tree);
    // The loop adds 4999 terms to the first, so 5000 * 0.5 = 2500; a tree this deep is still
    // within the bound.
    EXPECT_EQ(long_sum.at(0.5), 2500);
    for (const char* op : {"+x", "^x", ",x", "*x"}) {
        std::string huge = "x";
        for (int i = 0; i < 1000000; i++) huge += op;
        Compiled deep(huge);
        EXPECT_FALSE(deep.tree) << op;
        // An operator and its operand take two characters and add one level, so the depth limit is
        // reached near position 2 * EXPR_MAX_DEPTH; the margin allows for a few levels either way.
        EXPECT_GT(deep.position, 2 * (EXPR_MAX_DEPTH - 2)) << op;
        EXPECT_LT(deep.position, 2 * (EXPR_MAX_DEPTH + 2)) << op;
    }

    // Signs are counted, not nested.
    Compiled signs(std::string(1000001, '-') + "x");
    ASSERT_TRUE(signs.tree);
    EXPECT_EQ(signs.at(2), -2);
}

}  // namespace
