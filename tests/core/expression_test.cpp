/*
 * Tests Expression, an ordered list of entries in which the parameters come first and the named
 * constants and formulas follow. A formula sees only the entries before it. Entries are added
 * first, then compile() builds a tree for the formulas and closes the list to additions, and
 * evaluate() stores the parameters and recomputes the compiled formulas in order. The cases also
 * cover argument passing, equality, copies, swapping, text output, and the JSON and stream
 * records, where reading back compiles anew. Most of them start from sample(), whose entries are
 * u, a, b and a * b at indexes 0 to 3.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/expression.h"
#include "base/properties.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "storage/lmx_stream.h"

using namespace lumo;
using nlohmann::json;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Parameter u, the constant a = 2, b = u^(a - 1) and c = a * b.
std::shared_ptr<Expression> sample() {
    auto e = std::make_shared<Expression>(std::vector<std::string>{"u"});
    // Additions must come before compile(), because later ones are ignored; the sample is returned
    // uncompiled so that a test can choose when to compile.
    e->add_value("a", 2);
    e->add_expression("b", "u^(a - 1)");
    // The name follows the automatic numbering, in which an unnamed entry takes the count of named
    // entries before it, here a and b.
    e->add_expression("unnamed_2", "a * b");
    return e;
}

std::vector<double> values(const Expression& e) {
    std::vector<double> result;
    for (const auto& entry : e.entries) result.push_back(entry.value);
    return result;
}

TEST(Expression, EvaluatesInEntryOrder) {
    ErrorHandler error;
    auto e = sample();
    ASSERT_TRUE(e->compile(error));
    EXPECT_EQ(error.level, 0);
    EXPECT_TRUE(e->compiled);
    EXPECT_TRUE(e->evaluate(3.0));
    // With u = 3 and a = 2, b is 3^(2 - 1) = 3 and the last entry is 2 * 3 = 6. The constant a has
    // no tree and keeps its value.
    EXPECT_EQ(values(*e), (std::vector<double>{3, 2, 3, 6}));
    const double u = 5;
    EXPECT_TRUE(e->evaluate(&u, 1));
    EXPECT_EQ(values(*e), (std::vector<double>{5, 2, 5, 10}));
    EXPECT_EQ(e->parameter_names(), std::vector<std::string>{"u"});
    // The three are a, b and unnamed_2; the parameter u is not counted.
    EXPECT_EQ(e->named_count(), 3u);

    // Wrong numbers of values change nothing.
    Expression two({"x", "y"});
    two.add_expression("s", "x + y", 7);
    ASSERT_TRUE(two.compile(error));
    // The overload taking one value requires exactly one parameter, just as the array form
    // requires a matching count. The 7 given to s survives both refused calls, so nothing is
    // recomputed either.
    EXPECT_FALSE(two.evaluate(1.0));
    EXPECT_FALSE(two.evaluate(&u, 1));
    EXPECT_EQ(values(two), (std::vector<double>{0, 0, 7}));
    const double xy[] = {1.5, 2};
    EXPECT_TRUE(two.evaluate(xy, 2));
    EXPECT_EQ(values(two), (std::vector<double>{1.5, 2, 3.5}));

    // Without parameters an evaluation only recomputes.
    Expression none;
    none.add_expression("k", "2 * pi");
    ASSERT_TRUE(none.compile(error));
    EXPECT_FALSE(none.evaluate(1.0));
    // With a count of 0 the pointer is not read, so null is accepted.
    EXPECT_TRUE(none.evaluate(nullptr, 0));
    EXPECT_DOUBLE_EQ(*none.value(0), 2 * M_PI);
}

// One call: values by position, then (name, value) pairs, against parameters p0 ... p<n-1> and the one
// expression p0 + 10 p1 + 100 p<n-1>; the status of the first refused argument (taken when none is) and the
// value of a call taken whole.
struct CallCase {
    const char* label;
    std::size_t parameters;
    std::vector<double> positional;
    std::vector<std::pair<std::string, double>> named;
    ArgumentStatus status;
    double value;
};

TEST(Expression, CallArgumentsByPositionThenByName) {
    // One more value than the largest case has parameters.
    const std::vector<double> ones(21, 1.0);
    const CallCase cases[] = {
        {"by position", 2, {1, 2}, {}, ArgumentStatus::taken, 221},
        {"left out are 0", 2, {1}, {}, ArgumentStatus::taken, 1},
        {"by name", 2, {}, {{"p1", 2}, {"p0", 1}}, ArgumentStatus::taken, 221},
        {"both", 2, {1}, {{"p1", 2}}, ArgumentStatus::taken, 221},
        {"too many", 2, {1, 2, 3}, {}, ArgumentStatus::too_many, 0},
        {"unknown name", 2, {1}, {{"q", 1}}, ArgumentStatus::unknown_name, 0},
        {"name of a positional one", 2, {1}, {{"p0", 5}}, ArgumentStatus::already_set, 0},
        {"same name twice", 2, {}, {{"p1", 1}, {"p1", 2}}, ArgumentStatus::already_set, 0},
        {"no parameters", 0, {1}, {}, ArgumentStatus::too_many, 0},
        {"beyond the inline room", 20, {1, 2}, {{"p19", 3}}, ArgumentStatus::taken, 321},
        {"beyond the inline room, twice", 20, {}, {{"p19", 3}, {"p19", 3}}, ArgumentStatus::already_set, 0},
        {"beyond the inline room, too many", 20, ones, {}, ArgumentStatus::too_many, 0},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.parameters; i++) names.push_back("p" + std::to_string(i));
        Expression e(names);
        // Without parameters there is no last name, and the expression becomes the plain constant
        // "1".
        const std::string last = c.parameters > 0 ? "p" + std::to_string(c.parameters - 1) : "0";
        e.add_expression("s", c.parameters > 0 ? "p0 + 10 * p1 + 100 * " + last : "1");
        ErrorHandler error;
        ASSERT_TRUE(e.compile(error));
        // This fills the parameters with 7 beforehand, so a parameter left out of the next call
        // has to be set to 0 and cannot keep its old value.
        e.evaluate(std::vector<double>(c.parameters, 7.0).data(), c.parameters);
        ExpressionArguments arguments(e);
        // The count is checked before any value is stored; when it is refused, the loop below
        // writes nothing.
        ArgumentStatus status = arguments.take_positional(c.positional.size());
        for (std::size_t i = 0; status == ArgumentStatus::taken && i < c.positional.size(); i++)
            arguments[i] = c.positional[i];
        for (const auto& [name, value] : c.named) {
            std::size_t index = 0;
            // Once a status is not taken, the remaining names are skipped, so the first refusal is
            // the one compared. The slot index is used only after a name has been accepted.
            if (status == ArgumentStatus::taken) status = arguments.take_named(name, index);
            if (status == ArgumentStatus::taken) arguments[index] = value;
        }
        EXPECT_EQ(status, c.status);
        if (status != ArgumentStatus::taken) continue;
        arguments.evaluate(e);
        EXPECT_EQ(e.named_values(), std::vector<double>{c.value});
    }

    // Unnamed expressions are numbered by the named entries before them.
    Expression e({"u"});
    e.add_value("a", 2);
    e.add_unnamed_expression("a * u");
    e.add_unnamed_expression("2 * u");
    // Only a precedes the first unnamed expression, so it gets 1; that expression is then counted
    // itself, so the next one gets 2.
    EXPECT_EQ(e.entries[2].name, "unnamed_1");
    EXPECT_EQ(e.entries[3].name, "unnamed_2");
}

TEST(Expression, ValueIndexWrapsAround) {
    auto e = sample();
    const int64_t n = static_cast<int64_t>(e->entries.size());
    // Setting each value to its own index lets the test see from the value which entry was chosen.
    for (int64_t i = 0; i < n; i++) e->entries[i].value = double(i);
    struct Case {
        int64_t index;
        double entry;
    };
    // There are four entries, so -1 and -5 both give entry 3, and 13 gives entry 1. INT64_MIN is a
    // multiple of 4 and gives entry 0; it has no positive counterpart in 64 bits, so the wrapping
    // cannot rely on negating the index.
    for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{-1, 3}, Case{n, 0}, Case{-n - 1, 3}, Case{-n, 0},
                          Case{3 * n + 1, 1}, Case{INT64_MIN, double((INT64_MIN % n + n) % n)}}) {
        ASSERT_TRUE(e->value(c.index)) << c.index;
        EXPECT_EQ(*e->value(c.index), c.entry) << c.index;
    }
    Expression empty;
    // Without entries there is nothing to wrap around, and a remainder by 0 must not be taken, so
    // the result is null.
    EXPECT_EQ(empty.value(0), nullptr);
    EXPECT_EQ(empty.value(-1), nullptr);
}

TEST(Expression, CompileErrors) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;  // name, text
        const char* message;
        std::vector<bool> compiled;  // per named entry
    };
    // Compiling stops at the first entry that fails. In the third case c is just "x" and would
    // compile, but it follows the failing b and gets no tree, and the message names b alone.
    const Case cases[] = {
        {{{"a", "2 +"}}, "Compilation error near position 3 in expression \"2 +\".", {false}},
        // Only earlier entries are visible: a forward reference and a self-reference fail.
        {{{"a", "b + 1"}, {"b", "x"}}, "Compilation error near position 1 in expression \"b + 1\".", {false, false}},
        {{{"a", "x"}, {"b", "b * 2"}, {"c", "x"}}, "Compilation error near position 1 in expression \"b * 2\".",
         {true, false, false}},
        {{{"a", "1 2"}, {"b", "("}}, "Compilation error near position 3 in expression \"1 2\".", {false, false}},
    };
    for (const Case& c : cases) {
        Expression e({"x"});
        // The stored 42 differs from the 5 used below, which separates kept values from computed
        // ones.
        for (const auto& [name, text] : c.entries) e.add_expression(name, text, 42);
        ErrorHandler error;
        EXPECT_FALSE(e.compile(error));
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.message, c.message);
        // The flag says that compile() has run, not that it succeeded; whether an entry can be
        // computed shows only in its code.
        EXPECT_TRUE(e.compiled);
        for (std::size_t i = 0; i < c.compiled.size(); i++)
            EXPECT_EQ(e.entries[1 + i].code != nullptr, c.compiled[i]) << c.message << " entry " << i;
        // Uncompiled entries keep their values at every evaluation.
        EXPECT_TRUE(e.evaluate(5.0));
        for (std::size_t i = 0; i < c.compiled.size(); i++)
            EXPECT_EQ(e.entries[1 + i].value, c.compiled[i] ? 5.0 : 42.0) << c.message << " entry " << i;
        // Additions after a compilation, failed or not, are ignored.
        e.add_value("late", 1);
        e.add_expression("late", "1");
        EXPECT_EQ(e.entries.size(), 1 + c.entries.size());
    }
}

TEST(Expression, EntryNamesHideBuiltins) {
    ErrorHandler error;
    Expression e({"e"});
    e.add_expression("sin", "e * 2");
    e.add_expression("first", "sin + 1");
    ASSERT_TRUE(e.compile(error)) << error.message;
    e.evaluate(3.0);
    // The parameter e = 3 replaces Euler's number and the entry sin replaces the function, so sin
    // is 3 * 2 = 6 and first is 6 + 1 = 7.
    EXPECT_EQ(values(e), (std::vector<double>{3, 6, 7}));

    Expression hidden({"sin"});
    hidden.add_expression("y", "sin(1)");
    // The parameter sin is a plain value, so calling it is a compile error.
    EXPECT_FALSE(hidden.compile(error));

    // With two entries of one name, the first is bound.
    Expression twice({"x", "x"});
    twice.add_expression("y", "x");
    ASSERT_TRUE(twice.compile(error));
    const double xs[] = {1, 2};
    twice.evaluate(xs, 2);
    // y is bound to the first x, which is 1, and not to the second, which is 2.
    EXPECT_EQ(*twice.value(-1), 1);
}

TEST(Expression, ManyEntriesCompileThroughTheIndex) {
    // Enough entries to use the name index; each refers to the one before it and a repeated name.
    Expression e({"x", "x"});
    e.add_value("k", 1);
    for (int i = 0; i < 200; i++)
        e.add_expression("y" + std::to_string(i), i == 0 ? "x + k" : "y" + std::to_string(i - 1) + " + k");
    // This second k comes after the chain and must not replace the first one in the index.
    e.add_expression("k", "1000");
    e.add_expression("last", "k + y199");
    ErrorHandler error;
    ASSERT_TRUE(e.compile(error)) << error.message;
    const double xs[] = {0.5, 100};
    e.evaluate(xs, 2);
    // y0 is 0.5 + 1 = 1.5 and each further entry adds k = 1, so y199 is 200.5 and last is 201.5.
    // Binding the second k would give 1200.5, and binding the second x would raise the sum by
    // 99.5.
    EXPECT_EQ(*e.value(-1), 1 + 200.5);

    Expression bad({"x"});
    // Each entry refers to the one after it, so a name must not be found through the index before
    // its entry has been reached.
    for (int i = 0; i < 40; i++) bad.add_expression("y" + std::to_string(i), "y" + std::to_string(i + 1));
    EXPECT_FALSE(bad.compile(error));
}

TEST(Expression, Equality) {
    auto base = [] {
        auto e = std::make_shared<Expression>(std::vector<std::string>{"u"});
        e->add_value("a", 0.0);
        e->add_expression("b", "u * a");
        return e;
    };
    const auto reference = base();
    EXPECT_TRUE(*reference == *reference);
    EXPECT_TRUE(*base() == *reference);

    struct Case {
        const char* what;
        // The change is applied to a fresh object from base(), so the cases do not affect one
        // another.
        std::function<void(Expression&)> change;
        bool equal;
    };
    // Equality is about the definition: parameter count, names, formula texts and constant values.
    // Texts are compared as written, so "u*a" differs from "u * a". Values of parameters and
    // formulas, the properties and the compiled state do not count.
    const Case cases[] = {
        {"value of an expression entry", [](Expression& e) { e.entries[2].value = 9; }, true},
        {"parameter value", [](Expression& e) { e.entries[0].value = 9; }, true},
        {"properties", [](Expression& e) { e.properties = make_properties(); e.properties->entries["p"] = {1.0}; }, true},
        {"negative zero", [](Expression& e) { e.entries[1].value = -0.0; }, true},
        {"compiled", [](Expression& e) { ErrorHandler error; e.compile(error); }, true},
        {"constant value", [](Expression& e) { e.entries[1].value = 1; }, false},
        {"constant NaN", [](Expression& e) { e.entries[1].value = NaN; }, false},
        {"text", [](Expression& e) { e.entries[2].expression = "u*a"; }, false},
        {"entry name", [](Expression& e) { e.entries[2].name = "c"; }, false},
        {"parameter name", [](Expression& e) { e.entries[0].name = "v"; }, false},
        {"entry count", [](Expression& e) { e.add_value("c", 0); }, false},
        {"parameter count", [](Expression& e) { e.parameter_count = 2; }, false},
    };
    for (const Case& c : cases) {
        auto changed = base();
        c.change(*changed);
        // Both operand orders are tried, and != has to be the exact opposite of ==.
        EXPECT_EQ(*changed == *reference, c.equal) << c.what;
        EXPECT_EQ(*reference == *changed, c.equal) << c.what;
        EXPECT_EQ(*changed != *reference, !c.equal) << c.what;
    }
    // NaN constants never compare equal, even to the same value.
    auto nan = base();
    nan->entries[1].value = NaN;
    EXPECT_FALSE(*nan == *make_expression_copy(*nan));
    // An expression entry with an empty text is the constant 0.
    auto empty_text = std::make_shared<Expression>(std::vector<std::string>{"u"});
    empty_text->add_expression("a", "", 0);
    empty_text->add_expression("b", "u * a");
    // The reference holds a as the constant 0.0, so the two ways of adding it must compare equal.
    EXPECT_TRUE(*empty_text == *reference);
}

TEST(Expression, CopyCompilesAnew) {
    auto e = sample();
    e->properties = make_properties();
    e->properties->entries["k"] = {int64_t(3)};
    e->ensure_id();
    // The copy must not take over this pointer. It is not a real script object, so it is set back
    // to null before e is destroyed.
    e->peer = reinterpret_cast<ScriptObject*>(e.get());  // any non-null marker
    // A value that no evaluation gave, so recomputing it during the copy would show.
    e->entries[2].value = 17;

    const auto copy = make_expression_copy(*e);
    // The source was never compiled, yet the copy comes out compiled.
    EXPECT_TRUE(copy->compiled);
    EXPECT_TRUE(*copy == *e);
    EXPECT_EQ(copy->entries[2].value, 17);  // values are copied, not recomputed
    // The id and the peer belong to one object and are not copied, while the properties are
    // duplicated into an object of their own.
    EXPECT_FALSE(copy->has_id);
    EXPECT_EQ(copy->peer, nullptr);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties, e->properties);
    EXPECT_EQ(*copy->properties, *e->properties);
    ASSERT_TRUE(copy->entries[2].code);
    EXPECT_NE(copy->entries[2].code.get(), e->entries[2].code.get());
    // The copy's trees read the copy's values.
    copy->evaluate(4.0);
    EXPECT_EQ(values(*copy), (std::vector<double>{4, 2, 4, 8}));
    // Had the copy kept addresses into the source, this evaluation would have written 4 here.
    EXPECT_EQ(e->entries[0].value, 0);
    e->peer = nullptr;

    // A copy compiles as far as its texts compile.
    Expression bad({"x"});
    bad.add_expression("a", "x + 1", 5);
    bad.add_expression("b", "x +", 6);
    // The copy constructor has no ErrorHandler to report to, so the failing text shows only as
    // missing code, and that entry keeps its 6.
    Expression bad_copy(bad);
    EXPECT_TRUE(bad_copy.entries[1].code);
    EXPECT_FALSE(bad_copy.entries[2].code);
    bad_copy.evaluate(1.0);
    EXPECT_EQ(values(bad_copy), (std::vector<double>{1, 2, 6}));
}

TEST(Expression, Swap) {
    auto a = sample();
    ErrorHandler error;
    a->compile(error);
    a->properties = make_properties();
    Expression b({"x", "y"});
    // Entries, parameter count and compiled state change places, so a is now the uncompiled one
    // with two parameters.
    a->swap(b);
    EXPECT_EQ(a->parameter_count, 2u);
    EXPECT_FALSE(a->compiled);
    EXPECT_TRUE(a->properties);  // the base parts stay
    EXPECT_TRUE(b.compiled);
    // This relies on the entry storage changing owner as a whole: the trees hold addresses of
    // entry values, and moving entries one by one would leave them pointing into the other object.
    // With u = 2 the results are 2 and 4.
    b.evaluate(2.0);  // trees still point at the moved entries
    EXPECT_EQ(values(b), (std::vector<double>{2, 2, 2, 4}));
}

TEST(Expression, TextForms) {
    auto e = sample();
    // The long form writes a single parameter bare and several in brackets, and treats the
    // expressions likewise. Formulas are quoted; constants are not.
    EXPECT_EQ(e->str(true),
              "Expression(parameter=u, expression=[(\"a\", 2), (\"b\", \"u^(a - 1)\"), (\"unnamed_2\", \"a * b\")])");
    EXPECT_EQ(e->str(false), "a = 2\nb = u^(a - 1)\nunnamed_2 = a * b");

    Expression two({"x", "y"});
    two.add_value("k", 1.0 / 3.0);
    EXPECT_EQ(two.str(true), "Expression(parameter=[x, y], expression=(\"k\", 0.333333))");
    EXPECT_EQ(two.str(false), "k = 0.333333");
    Expression small({"t"});
    small.add_value("a", 1e-7);
    small.add_value("b", 0.5);
    small.add_value("c", 1234567);
    small.add_value("d", -NaN);
    // Constants are shown with six significant digits, so 1234567 becomes 1.23457e+06; the text is
    // for reading and cannot restore the exact value. The sign of a NaN is kept.
    EXPECT_EQ(small.str(false), "a = 1e-07\nb = 0.5\nc = 1.23457e+06\nd = -nan");
    Expression none({"t"});
    EXPECT_EQ(none.str(true), "Expression(parameter=t, expression=)");
    EXPECT_EQ(none.str(false), "");
}

// Records.

json sample_json() {
    // The variant tells how to read the value: float64 is a number for a constant, str is the text
    // of a formula. Parameters are stored by name only.
    return {{"type", 4},
            {"type_version", "0.0"},
            {"parameters", {"u"}},
            {"expressions",
             {{{"name", "a"}, {"variant", "float64"}, {"value", 2.0}},
              {{"name", "b"}, {"variant", "str"}, {"value", "u^(a - 1)"}},
              {{"name", "unnamed_2"}, {"variant", "str"}, {"value", "a * b"}}}},
            {"properties", nullptr}};
}

TEST(ExpressionRecords, JsonForm) {
    auto e = sample();
    // The 8 must not appear in the record, because the value of a formula is not part of the JSON
    // form.
    e->entries[2].value = 8;
    EXPECT_EQ(Expression::to_json(e), sample_json());
    json data;
    e->data_to_json(data);
    // The data part holds only the parameters and expressions; the type, its version and the
    // properties are added by to_json().
    EXPECT_EQ(data.size(), 2u);
    EXPECT_EQ(data["parameters"], sample_json()["parameters"]);

    ErrorHandler error;
    auto read = Expression::from_json(sample_json(), error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(error.level, 0);
    EXPECT_TRUE(*read == *e);
    EXPECT_TRUE(read->compiled);
    EXPECT_EQ(read->entries[2].value, 0);  // texts are read with the value 0
    read->evaluate(3.0);
    EXPECT_EQ(values(*read), (std::vector<double>{3, 2, 3, 6}));

    // Properties travel; an empty text is written as a constant.
    auto props = sample();
    props->properties = make_properties();
    props->properties->entries["name"] = {std::string("x")};
    props->add_expression("zero", "", 0);
    const json record = Expression::to_json(props);
    // Index 3 is the added entry, after a, b and unnamed_2.
    EXPECT_EQ(record["expressions"][3], (json{{"name", "zero"}, {"variant", "float64"}, {"value", 0.0}}));
    // Going through text as well shows that the record survives being dumped and parsed.
    auto back = Expression::from_json(json::parse(record.dump()), error);
    ASSERT_TRUE(back && back->properties);
    EXPECT_EQ(*back->properties, *props->properties);
    // The entry zero comes back as a constant instead of an empty formula, and the two compare
    // equal.
    EXPECT_TRUE(*back == *props);

    // No parameters, no entries.
    auto bare = std::make_shared<Expression>();
    EXPECT_TRUE(*Expression::from_json(Expression::to_json(bare), error) == *bare);
    EXPECT_EQ(error.level, 0);
}

TEST(ExpressionRecords, JsonErrors) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* message;  // of the ErrorHandler, or of the exception
        bool throws;
    };
    // Three outcomes are possible. A wrong type gives null and a message in the handler, a
    // malformed structure throws, and a formula that does not compile still gives an Expression
    // along with the message. The type is cut to one byte, so 260 = 256 + 4 passes as 4.
    const Case cases[] = {
        {"other type", [](json& j) { j["type"] = 14; }, "Expected type 'Expression', found 'Polygon'.", false},
        {"unknown type", [](json& j) { j["type"] = 200; }, "Expected type 'Expression', found ''.", false},
        {"type 260 is 4 in a byte", [](json& j) { j["type"] = 260; }, "", false},
        {"variant", [](json& j) { j["expressions"][1]["variant"] = "int"; }, "Invalid expression variant: int", true},
        {"name kind", [](json& j) { j["expressions"][0]["name"] = 3; }, "type must be string, but is number", true},
        {"variant kind", [](json& j) { j["expressions"][0]["variant"] = nullptr; }, "type must be string, but is null",
         true},
        {"text kind", [](json& j) { j["expressions"][1]["value"] = 1.5; }, "type must be string, but is number", true},
        {"value kind", [](json& j) { j["expressions"][0]["value"] = "2"; }, "type must be number, but is string", true},
        {"parameter kind", [](json& j) { j["parameters"] = {1}; }, "type must be string, but is number", true},
        {"missing properties", [](json& j) { j.erase("properties"); }, "key 'properties' not found", true},
        {"missing value", [](json& j) { j["expressions"][0].erase("value"); }, "key 'value' not found", true},
        {"expressions kind", [](json& j) { j["expressions"] = 1; }, "type must be array, but is number", true},
        {"stale text", [](json& j) { j["expressions"][1]["value"] = "unknown + 1"; },
         "Compilation error near position 7 in expression \"unknown + 1\".", false},
    };
    for (const Case& c : cases) {
        json record = sample_json();
        c.change(record);
        ErrorHandler error;
        if (c.throws) {
            try {
                Expression::from_json(record, error);
                ADD_FAILURE() << c.what << ": no exception";
            } catch (const std::exception& ex) {
                // The library puts its own prefix before the message, so only a part of the text
                // is looked for.
                EXPECT_NE(std::string(ex.what()).find(c.message), std::string::npos) << c.what << ": " << ex.what();
            }
            continue;
        }
        const auto read = Expression::from_json(record, error);
        EXPECT_EQ(error.message, c.message) << c.what;
        // rfind at position 0 tests for a prefix: null is expected exactly when the message starts
        // with "Expected", that is, for a wrong type.
        EXPECT_EQ(read != nullptr, std::string(c.message).rfind("Expected", 0) != 0) << c.what;
    }
}

struct ExpressionStreamRecords : ::testing::Test {
    // The handler is shared by the write helper and the tests, so a test that expects a failure in
    // a separate read uses a handler of its own.
    ErrorHandler error;

    std::string write(const std::vector<std::shared_ptr<Expression>>& list, std::vector<uint64_t>& offsets) {
        return lumo::testing::write_objects<Expression>(list, offsets, error);
    }
};

TEST_F(ExpressionStreamRecords, RoundTrip) {
    auto e = sample();
    // These values do not fit u = 0, for which both formulas would give 0, so finding them after
    // the read shows that they were stored and not recomputed.
    e->entries[2].value = 3;
    e->entries[3].value = 6;
    auto props = sample();
    props->properties = make_properties();
    props->properties->entries["k"] = {1.5};
    std::vector<uint64_t> offsets;
    const std::string data = write({e, props}, offsets);
    ASSERT_TRUE(error.ok()) << error.message;

    // The record as laid out on the stream.
    std::string expected;
    write_byte(expected, 4);
    write_varint64(expected, 0);  // no Properties
    write_varint64(expected, 1);
    write_string(expected, "u");
    write_varint64(expected, 3);
    // An entry is its name, its text and its value. The empty text of a marks a constant, and
    // formulas carry their last value, unlike in the JSON form. For the parameter only the name is
    // written, so u reads back as 0.
    for (const auto& [name, text, value] : std::vector<std::tuple<std::string, std::string, double>>{
             {"a", "", 2}, {"b", "u^(a - 1)", 3}, {"unnamed_2", "a * b", 6}}) {
        write_string(expected, name);
        write_string(expected, text);
        write_double(expected, value);
    }
    EXPECT_EQ(data.substr(offsets[0], expected.size()), expected);

    auto reader = lumo::testing::open_bytes(data, error);
    const auto first = reader->read_object<Expression>(offsets[0], true, "Expression", error);
    const auto second = reader->read_object<Expression>(offsets[1], true, "Expression", error);
    ASSERT_TRUE(first && second) << error.message;
    EXPECT_EQ(error.level, 0);
    EXPECT_TRUE(*first == *e);
    EXPECT_EQ(values(*first), values(*e));  // stored values are kept until the next evaluation
    EXPECT_TRUE(first->compiled);
    EXPECT_FALSE(first->properties);
    ASSERT_TRUE(second->properties);
    EXPECT_EQ(*second->properties, *props->properties);
    // With u = 2, b is 2^(2 - 1) = 2 and the last entry is 2 * 2 = 4, which shows that the trees
    // were rebuilt on reading.
    second->evaluate(2.0);
    EXPECT_EQ(values(*second), (std::vector<double>{2, 2, 2, 4}));
}

TEST_F(ExpressionStreamRecords, StoredTextThatNoLongerCompiles) {
    auto e = std::make_shared<Expression>(std::vector<std::string>{"x"});
    e->add_expression("a", "x * 2", 4);
    e->add_expression("b", "y + 1", 7);  // y is not defined
    e->add_expression("c", "a + 1", 5);
    std::vector<uint64_t> offsets;
    const std::string data = write({e}, offsets);
    ASSERT_TRUE(error.ok());
    const auto read = lumo::testing::open_bytes(data, error)->read_object<Expression>(offsets[0], true, "Expression", error);
    // A formula that fails to compile does not fail the read: the object is returned with level 2
    // set, so checking the pointer alone is not enough.
    ASSERT_TRUE(read);
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, "Compilation error near position 1 in expression \"y + 1\".");
    EXPECT_EQ(values(*read), (std::vector<double>{0, 4, 7, 5}));
    read->evaluate(10.0);
    // Only a is recomputed, to 10 * 2 = 20. The text of c is valid, but compiling stopped at b, so
    // c keeps its stored 5 instead of becoming 21.
    EXPECT_EQ(values(*read), (std::vector<double>{10, 20, 7, 5}));
}

TEST_F(ExpressionStreamRecords, DamagedRecords) {
    auto e = sample();
    std::vector<uint64_t> offsets;
    const std::string data = write({e}, offsets);
    ASSERT_TRUE(error.ok());

    // A wrong type byte.
    {
        std::string bad = data;
        // The record starts with its type byte, so this turns it into a Polygon record.
        bad[offsets[0]] = 14;
        ErrorHandler read_error;
        auto reader = lumo::testing::open_bytes(bad, read_error);
        EXPECT_FALSE(reader->read_object<Expression>(offsets[0], true, "Expression", read_error));
        EXPECT_EQ(read_error.message, "Expected type 'Expression <= 0' , found 'Polygon == 0'.");
    }
    // Huge counts and lengths run out of bytes instead of allocating.
    for (const uint64_t count : {uint64_t(1) << 40, UINT64_MAX}) {
        std::string record;
        write_byte(record, 4);
        write_varint64(record, 0);
        // This is the parameter count; a single name follows, so reading runs out of bytes at the
        // second one.
        write_varint64(record, count);
        write_string(record, "u");
        lumo::testing::RawReader input(record);
        ErrorHandler read_error;
        EXPECT_FALSE(Expression::read_lmx(input.stream(), read_error));
        EXPECT_EQ(read_error.message, "Unable to read Expression record: truncated or corrupt stream.");
    }
    std::string huge_text;
    // This is only the body of a record, without type byte and properties: no parameters, one
    // entry named a, and a text that claims UINT32_MAX bytes but has three.
    write_varint64(huge_text, 0);
    write_varint64(huge_text, 1);
    write_string(huge_text, "a");
    write_varint32(huge_text, UINT32_MAX);
    huge_text += "abc";
    lumo::testing::RawReader huge_input(huge_text);
    Expression huge_body;
    EXPECT_FALSE(huge_body.read_lmx_data(huge_input.stream()));

    // Every truncation of a record body fails cleanly and leaves the Expression empty.
    std::string record;
    e->write_lmx_data(record);
    for (std::size_t cut = 0; cut < record.size(); cut++) {
        lumo::testing::RawReader input(record.substr(0, cut));
        Expression body;
        EXPECT_FALSE(body.read_lmx_data(input.stream())) << cut;
        // Entries read before the cut are dropped as well, so a failed read does not leave half an
        // Expression.
        EXPECT_TRUE(body.entries.empty());
    }
    lumo::testing::RawReader input(record);
    Expression body;
    EXPECT_TRUE(body.read_lmx_data(input.stream()));
    EXPECT_TRUE(body == *e);
    // Reading the body alone does not compile; a caller that uses read_lmx_data() directly has to
    // call compile() before evaluating.
    EXPECT_FALSE(body.compiled);
}

}  // namespace

// Supplies the sample Expressions for the registry: a plain one, one with properties and one with
// two parameters. It stands outside the unnamed namespace because it specializes a template of
// lumo, and can still call sample() from this source.
template <>
RegistrySamples lumo::registry_samples<Expression>() {
    // sample() builds a new object at each call, so the properties added here do not reach the
    // plain sample in the list.
    auto with_properties = sample();
    with_properties->properties = make_properties();
    with_properties->properties->entries["unit"] = {std::string("um")};
    auto several = std::make_shared<Expression>(std::vector<std::string>{"x", "y"});
    several->add_expression("r", "sqrt(x^2 + y^2)");
    return make_samples<Expression>({sample(), with_properties, several});
}
