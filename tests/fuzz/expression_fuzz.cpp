// Fuzz driver for the readers of expression input: the text compiler, its translation into Verilog-A, the
// stream record body and the JSON record (main and options in fuzz_driver.h), with mutations that favour the
// grammar's characters.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/expression.h"
#include "verilog_a/builder.h"
#include "../core/lmx_test_util.h"
#include "fuzz_driver.h"

namespace {

using lumo::fuzz::check;

// Feeds the same bytes to four readers in turn: as text to compile_expr, as text to the Verilog-A
// translation, as a binary record body and as JSON. The two text paths hold their reader to
// promises about results and error positions through check(), which aborts. The record and JSON
// paths have no such checks and hand whatever they could read to use(). The seeds start the
// driver's pool and, separately, the splice pool of grammar_mutation.
void fuzz_text(const std::string& text) {
    double x = 0.5, y = -2;
    const lumo::ExprVariable table[] = {{"x", &x}, {"y", &y}};
    int64_t position = 0;
    lumo::ExprTree tree(lumo::compile_expr(text.c_str(), text.size(), table, 2, &position));
    if (tree) {
        check(position == 0, "success reports position 0");
        lumo::eval_expr(tree.get());
    } else {
        // With empty text the bound is still 1, so -1 and 1 are the accepted positions; for a text
        // of two characters they are -1, 1 and 2.
        check(position == -1 || (position >= 1 && position <= static_cast<int64_t>(std::max<std::size_t>(text.size(), 1))),
              "error position inside the text");
    }
}

void fuzz_verilog_a(const std::string& text) {
    lumo::Expression expression({"x", "y"});
    expression.add_expression("r", text);
    lumo::VerilogABuilder builder;
    lumo::ErrorHandler error;
    std::vector<lumo::VerilogASignal> outputs;
    if (builder.expression(expression, {{"a", ""}, {"b", ""}}, "m", outputs, error)) {
        check(outputs.size() == 1 && !outputs[0].real.empty(), "one translated output");
        return;
    }
    const std::string prefix = "Unsupported TinyExpr syntax at position ";
    // check() aborts on a mismatch, so the pointer offset below stays inside the message. A
    // failure may point one past the last character: a text of 3 characters allows positions 1 to
    // 4.
    check(error.message.compare(0, prefix.size(), prefix) == 0, "translation failures name their position");
    const long long position = std::atoll(error.message.c_str() + prefix.size());
    check(position >= 1 && position <= static_cast<long long>(text.size()) + 1, "failure position inside the text");
}

void use(lumo::Expression& expression) {
    lumo::ErrorHandler error;
    // The compile error is not looked at, so evaluate() also meets expressions that failed to
    // compile.
    expression.compile(error);
    std::vector<double> values(expression.parameter_count, 1.25);
    expression.evaluate(values.data(), values.size());
    expression.str(true);
    lumo::make_expression_copy(expression);
}

void fuzz_record(const std::string& bytes) {
    lumo::testing::RawReader reader(bytes);
    lumo::Expression expression;
    if (expression.read_lmx_data(reader.stream())) use(expression);
}

void fuzz_json(const std::string& text) {
    // Without exceptions a parse error gives a discarded value; the try below is for throws from
    // from_json() and use().
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return;
    lumo::ErrorHandler error;
    try {
        auto expression = lumo::Expression::from_json(json, error);
        if (expression) use(*expression);
    } catch (const std::exception&) {
        // Reported by the object store.
    }
}

void run(const std::string& bytes) {
    fuzz_text(bytes);
    fuzz_verilog_a(bytes);
    fuzz_record(bytes);
    fuzz_json(bytes);
}

std::vector<std::string> seeds() {
    std::vector<std::string> result = {
        "-2^2 + sin x^2 * max((1, 5), y) % 3",
        "if(x, atan2(y, x), pi()) / (1 + e) - 0x10 * .5e1",
        "((x))^-y^2, and(or(x, 0), ceil(-x))",
        R"J({"type": 4, "type_version": "0.0", "parameters": ["u"], "expressions": [)J"
        R"J({"name": "a", "variant": "float64", "value": 2}, {"name": "b", "variant": "str", "value": "u^(a - 1)"}],)J"
        R"J( "properties": null})J",
    };
    auto expression = std::make_shared<lumo::Expression>(std::vector<std::string>{"u", "v"});
    expression->add_value("a", 2);
    expression->add_expression("b", "u * a + v", 1);
    std::string body;
    expression->write_lmx_data(body);
    result.push_back(body);
    return result;
}

std::string grammar_mutation(const std::string& parent, std::mt19937_64& rng) {
    // Built once, from the seeds alone: the driver's growing pool is not passed to a mutator.
    static const std::vector<std::string> pool = seeds();
    std::string input = parent;
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; s++) {
        // May equal the size, which inserts at the end; the cases that need an existing byte wrap
        // it, so 5 in a 5-byte input becomes 0.
        const std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
        switch (rng() % 5) {
            case 0:  // flip a byte
                if (!input.empty()) input[at % input.size()] = static_cast<char>(rng());
                break;
            case 1:  // insert a grammar character
                // 17 is the number of characters in the literal; a larger modulus would also pick
                // its terminating zero.
                input.insert(at, 1, "()+-*/%^,.e0x9 \t_"[rng() % 17]);
                break;
            case 2:  // erase a range
                if (!input.empty()) input.erase(at % input.size(), 1 + rng() % 8);
                break;
            case 3: {  // splice a piece of another input
                const std::string& other = pool[rng() % pool.size()];
                if (!other.empty()) {
                    const std::size_t from = rng() % other.size();
                    input.insert(at, other.substr(from, 1 + rng() % 16));
                }
                break;
            }
            default:  // repeat a range (deep nesting, long chains)
                if (!input.empty()) {
                    const std::size_t from = at % input.size();
                    // substr() stops at the end of the input, so the piece has 1 to 4 bytes; up to
                    // 2000 copies add at most 8000 bytes in a step.
                    const std::string piece = input.substr(from, 1 + rng() % 4);
                    const std::size_t times = 1 + rng() % 2000;
                    std::string repeated;
                    for (std::size_t i = 0; i < times; i++) repeated += piece;
                    input.insert(from, repeated);
                }
                break;
        }
    }
    if (input.size() > (1u << 20)) input.resize(1u << 20);
    return input;
}

}  // namespace

// About half of the mutated inputs come from grammar_mutation, the rest from mutate().
LUMORA_FUZZ_DRIVER("expression_fuzz", seeds, run, grammar_mutation)
