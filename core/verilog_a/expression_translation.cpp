// Expression texts of the expression engine re-parsed into Verilog-A real expressions: the engine's tokens,
// precedence, right-associative "^" and built-in names; conditionals become selected variables.

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expression.h"
#include "base/math_constants.h"
#include "verilog_a/builder.h"

namespace lumo {

namespace {

// Nesting of parentheses and calls a translation accepts; deeper texts fail instead of exhausting the stack.
constexpr int MAX_NESTING = 200;

// The argument count also picks the call syntax in `base`: one-argument functions take the operand
// that follows, with or without parentheses, while the others need a parenthesized list of exactly
// this many arguments.
const std::unordered_map<std::string, int> tinyexpr_function_arity = {
    {"abs", 1},  {"acos", 1}, {"and", 2},   {"asin", 1},  {"atan", 1}, {"atan2", 2}, {"ceil", 1}, {"cos", 1},
    {"cosh", 1}, {"exp", 1},  {"floor", 1}, {"if", 3},    {"ln", 1},   {"log", 1},   {"log10", 1}, {"max", 2},
    {"min", 2},  {"or", 2},   {"pow", 2},   {"sin", 1},   {"sinh", 1}, {"sqrt", 1},  {"tan", 1},  {"tanh", 1},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Offset after the optional exponent marked by `lower`/`upper` at `i` (unchanged when no digit follows).
std::size_t scan_exponent(const std::string& text, std::size_t i, char lower, char upper) {
    if (i >= text.size() || (text[i] != lower && text[i] != upper)) return i;
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) j++;
    // A marker without digits stays unread: "2e" yields the number 2 and leaves "e" for the next
    // token.
    if (j >= text.size() || !is_digit(text[j])) return i;
    while (j < text.size() && is_digit(text[j])) j++;
    return j;
}

// The digits (of `digit`) with an optional point from `i`; `start` unchanged when none was read.
template <class Digit>
std::size_t scan_mantissa(const std::string& text, std::size_t i, Digit digit) {
    const std::size_t start = i;
    while (i < text.size() && digit(text[i])) i++;
    const bool leading = i > start;
    if (i < text.size() && text[i] == '.') {
        std::size_t j = i + 1;
        while (j < text.size() && digit(text[j])) j++;
        // A point counts only with a digit on at least one side: "5." and ".5" are both read to
        // their end, while a lone "." returns `start`.
        if (leading || j > i + 1) return j;
    }
    return leading ? i : start;
}

}  // namespace

// End offset of the number at `start` in the forms strtod reads; `start` when there is none.
std::size_t scan_number(const std::string& text, std::size_t start) {
    if (start + 1 < text.size() && text[start] == '0' && (text[start + 1] == 'x' || text[start + 1] == 'X')) {
        const std::size_t end = scan_mantissa(text, start + 2, is_hex_digit);
        // "0x" without a hexadecimal digit falls through to the decimal scan, which reads just the
        // "0" and leaves "x" as the next token. The exponent is marked by p because e is a digit
        // here.
        if (end > start + 2) return scan_exponent(text, end, 'p', 'P');
    }
    const std::size_t end = scan_mantissa(text, start, is_digit);
    return end == start ? start : scan_exponent(text, end, 'e', 'E');
}

namespace {

enum class Token : char { None = 0, End = 1, Number = 2, Identifier = 3 };  // operators: their own character

// Recursive descent with one token of lookahead: each parse method starts with its first token
// already read and leaves the token after its text in `kind_`. The methods may return texts
// without outer parentheses, so whoever combines them adds these. The references must outlive the
// translator.
class TinyExprTranslator {
public:
    TinyExprTranslator(const std::string& text, const std::map<std::string, std::string>& variables,
                       VerilogABuilder& builder, const std::string& condition_prefix, ErrorHandler& errors)
        : text_(text), variables_(variables), builder_(builder), condition_prefix_(condition_prefix), errors_(errors) {}

    std::string translate() {
        next_token();
        std::string result = parse_list();
        // A token left over after the whole list, such as the ")" in "a)", is an error and not
        // ignored.
        if (kind_ != Token::End) fail("unexpected token " + quote_text(token_text_));
        return result;
    }

private:
    const std::string& text_;
    const std::map<std::string, std::string>& variables_;
    VerilogABuilder& builder_;
    const std::string& condition_prefix_;
    ErrorHandler& errors_;
    std::size_t position_ = 0;
    std::size_t token_start_ = 0;
    Token kind_ = Token::None;
    std::string token_text_;
    // Once set, `kind_` stays End because `next_token` returns at once, so the parsing loops run
    // out without reading on.
    bool failed_ = false;
    int depth_ = 0;

    bool is(char op) const { return kind_ == static_cast<Token>(op); }

    void fail(const std::string& detail) {
        // The first error wins, including one the handler already held, for example from
        // `format_real`. The reported position is the 1-based byte offset of the current token.
        if (!failed_ && errors_.ok())
            errors_.set_error("Unsupported TinyExpr syntax at position " + std::to_string(token_start_ + 1) + ": " +
                              detail + ".");
        failed_ = true;
        kind_ = Token::End;
    }

    void next_token() {
        if (failed_) return;
        while (position_ < text_.size() &&
               (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n' ||
                text_[position_] == '\r'))
            position_++;
        // Set before the test for the end, so an error about a text that stops too early points
        // just past its last character.
        token_start_ = position_;
        token_text_.clear();
        if (position_ >= text_.size()) {
            kind_ = Token::End;
            return;
        }
        const char c = text_[position_];
        std::size_t end = position_ + 1;
        if (is_digit(c) || c == '.') {
            end = scan_number(text_, position_);
            if (end == position_) {
                fail("invalid number");
                return;
            }
            kind_ = Token::Number;
        } else if (is_letter(c)) {
            while (end < text_.size() && (is_letter(text_[end]) || is_digit(text_[end]) || text_[end] == '_')) end++;
            kind_ = Token::Identifier;
        } else if (std::string_view("+-*/%^(),").find(c) != std::string_view::npos) {
            kind_ = static_cast<Token>(c);
        } else {
            while (end < text_.size() && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) end++;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so the message quotes the
            // whole character and not only its first byte.
            fail("unsupported character " + quote_text(text_.substr(position_, end - position_)));
            return;
        }
        token_text_ = text_.substr(position_, end - position_);
        position_ = end;
    }

    void expect(char c) {
        if (is(c))
            next_token();
        else
            fail("expected " + quote_text(std::string(1, c)));
    }

    std::string parse_list() {
        std::string result = parse_sum();
        while (is(',')) {
            next_token();
            // The comma acts as an operator that keeps its last operand: "a, b" gives b. Variables
            // that conditionals in a dropped operand added to the builder remain there.
            result = parse_sum();
        }
        return result;
    }

    std::string parse_sum() {
        std::string left = parse_product();
        while (is('+') || is('-')) {
            // Saved before `next_token` overwrites `kind_`. Growing `left` on each turn makes the
            // operators left-associative: "a-b-c" becomes "((a) - (b)) - (c)".
            const char op = static_cast<char>(kind_);
            next_token();
            left = "(" + left + ") " + op + " (" + parse_product() + ")";
        }
        return left;
    }

    std::string parse_product() {
        std::string left = parse_power();
        while (is('*') || is('/') || is('%')) {
            const char op = static_cast<char>(kind_);
            next_token();
            if (op == '%') {
                fail("modulo operator is not supported");
                return left;
            }
            left = "(" + left + ") " + op + " (" + parse_power() + ")";
        }
        return left;
    }

    std::string parse_power() {
        // The sign of the first operand applies to the whole power, while a sign on a later
        // operand belongs to that operand alone: "-a^b" becomes "-(pow((a), (b)))" and "a^-b"
        // becomes "pow((a), (-(b)))".
        auto [first, negated] = parse_signed();
        std::vector<std::string> operands{std::move(first)};
        while (is('^')) {
            next_token();
            auto [operand, operand_negated] = parse_signed();
            operands.push_back(operand_negated ? "-(" + operand + ")" : std::move(operand));
        }
        std::string result = std::move(operands.back());
        // Folds from the back: for "a^b^c" k runs over 1 and 0 and gives "pow((a), (pow((b),
        // (c))))".
        for (std::size_t k = operands.size() - 1; k-- > 0;) result = "pow((" + operands[k] + "), (" + result + "))";
        return negated ? "-(" + result + ")" : result;
    }

    std::pair<std::string, bool> parse_signed() {
        bool negated = false;
        while (is('+') || is('-')) {
            // A run of signs folds into one flag, so "--a" is plain a and "+-a" is negated.
            if (is('-')) negated = !negated;
            next_token();
        }
        return {parse_base(), negated};
    }

    std::string parse_base() {
        // Every recursive path passes through here, so this one counter bounds parentheses,
        // argument lists and chains such as "sin sin x".
        if (depth_ >= MAX_NESTING) {
            fail("expression nested too deeply");
            return {};
        }
        depth_++;
        std::string result = base();
        depth_--;
        return result;
    }

    std::string base() {
        if (kind_ == Token::Number) {
            // `next_token` moves `token_start_`, so the number's own start is kept for the
            // message: "1e999" becomes infinite in strtod and is reported where it begins.
            const std::size_t start = token_start_;
            const double value = std::strtod(token_text_.c_str(), nullptr);
            next_token();
            if (!std::isfinite(value)) {
                token_start_ = start;
                fail("non-finite numbers are not supported");
                return {};
            }
            return format_real(value, errors_);
        }
        if (kind_ == Token::Identifier) {
            const std::string name = token_text_;
            // Variables are looked up before constants and functions, so a parameter named "e" or
            // "sin" hides the built-in one.
            if (auto found = variables_.find(name); found != variables_.end()) {
                next_token();
                return found->second;
            }
            if (name == "e" || name == "pi") {
                next_token();
                if (is('(')) {
                    next_token();
                    expect(')');
                }
                return format_real(name == "e" ? std::numbers::e : PI, errors_);
            }
            if (auto arity = tinyexpr_function_arity.find(name); arity != tinyexpr_function_arity.end()) {
                next_token();
                std::vector<std::string> arguments;
                if (arity->second == 1) {
                    // Reading a signed base and not a sum makes "sin x^y" the power of sin(x). In
                    // "sin(x, y)" the parentheses hold a list, so y is the argument.
                    auto [argument, negated] = parse_signed();
                    arguments.push_back(negated ? "-(" + argument + ")" : std::move(argument));
                } else {
                    expect('(');
                    for (int k = 0; k < arity->second; k++) {
                        if (k > 0) expect(',');
                        arguments.push_back(parse_sum());
                    }
                    expect(')');
                }
                // After a failure the arguments may be empty texts; stopping here keeps `select`
                // from adding a variable built from them.
                return failed_ ? std::string() : map_function_call(name, arguments);
            }
            fail("unknown identifier " + quote_text(name));
            return {};
        }
        if (is('(')) {
            next_token();
            std::string result = parse_list();
            expect(')');
            return result;
        }
        fail("unexpected token " + quote_text(token_text_));
        return {};
    }

    std::string map_function_call(const std::string& name, const std::vector<std::string>& a) {
        const std::string prefix = condition_prefix_ + "_condition";
        if (name == "if") return builder_.select("(" + a[0] + ") > 0.0", a[1], a[2], prefix);
        // `and` and `or` return one of their operands and not 0 or 1: and(2, 5) is 5, and(-1, 5)
        // is -1, or(2, 5) is 2 and or(0, 5) is 5.
        if (name == "and") return builder_.select("(" + a[0] + ") > 0.0", a[1], a[0], prefix);
        if (name == "or") return builder_.select("(" + a[0] + ") > 0.0", a[0], a[1], prefix);
        // Rounds up through floor: for 1.2, floor(-1.2) is -2 and the result 2.
        if (name == "ceil") return "-floor(-(" + a[0] + "))";
        // In Verilog-A `log` is the base-10 logarithm and `ln` the natural one, so passing "log"
        // through unchanged would change the value without an error.
        if (name == "log") return "ln(" + a[0] + ")";
        if (name == "log10") return "log(" + a[0] + ")";
        return name + "(" + join_strings(a, ", ") + ")";
    }
};

}  // namespace

bool VerilogABuilder::expression(const Expression& expression, const std::vector<VerilogASignal>& inputs,
                                 const std::string& name, std::vector<VerilogASignal>& outputs, ErrorHandler& error) {
    if (expression.parameter_count != inputs.size()) {
        error.set_error("Expression parameters do not match the inputs.");
        return false;
    }
    std::map<std::string, std::string> variables;
    for (std::size_t i = 0; i < expression.parameter_count; i++)
        variables[expression.entries[i].name] = inputs[i].real;
    outputs.clear();
    // Each result becomes a variable for the entries after it, so an expression can use earlier
    // outputs but not later ones.
    for (std::size_t i = expression.parameter_count; i < expression.entries.size(); i++) {
        const NamedExpression& entry = expression.entries[i];
        std::string text = entry.expression.empty()
                               ? format_real(entry.value, error)
                               : TinyExprTranslator(entry.expression, variables, *this, name, error).translate();
        if (!error.ok()) return false;
        outputs.push_back({text, {}});
        // The output above has taken its copy, so `text` may be moved only now. `emplace` leaves
        // an existing name alone: a later entry does not replace a parameter or output of the same
        // name.
        variables.emplace(entry.name, std::move(text));
    }
    return true;
}

}  // namespace lumo
