/*
 * Compiles the text of a numeric expression into a tree of nodes and evaluates that tree. One
 * ExprParser carries the current token through a recursive descent: each parse function expects
 * its first token to be read already and leaves the first token it does not use. From loosest to
 * tightest the levels are list, sum, term, factor, power and base. An error is a token kind that
 * stays, so the functions simply unwind and free what they had built, and compile_expr reports it
 * at the end. Variables are held by address, so their storage must outlive the tree.
 */
#include "base/expression_engine.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "base/math_constants.h"

namespace lumo {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double op_add(double a, double b) { return a + b; }
double op_sub(double a, double b) { return a - b; }
double op_mul(double a, double b) { return a * b; }
double op_div(double a, double b) { return a / b; }
// The result takes the sign of the dividend: -7 % 3 is -1.
double op_mod(double a, double b) { return std::fmod(a, b); }
double op_pow(double a, double b) { return std::pow(a, b); }
double op_negate(double a) { return -a; }
// The last item of a list is its value, so "1, 2" gives 2.
double op_comma(double, double b) { return b; }

double fn_abs(double x) { return std::fabs(x); }
double fn_acos(double x) { return std::acos(x); }
// True means greater than 0, and an operand comes back rather than 0 or 1: and(2, 5) is 5 and
// and(-1, 5) is -1. fn_or follows the same rule, so or(0, 5) is 5.
double fn_and(double a, double b) { return a > 0 ? b : a; }
double fn_asin(double x) { return std::asin(x); }
double fn_atan(double x) { return std::atan(x); }
double fn_atan2(double y, double x) { return std::atan2(y, x); }
double fn_ceil(double x) { return std::ceil(x); }
double fn_cos(double x) { return std::cos(x); }
double fn_cosh(double x) { return std::cosh(x); }
double fn_e() { return std::numbers::e; }
double fn_exp(double x) { return std::exp(x); }
double fn_floor(double x) { return std::floor(x); }
// Both branches have been evaluated by the time this runs; only the result is chosen. A NaN
// condition selects b.
double fn_if(double c, double a, double b) { return c > 0 ? a : b; }
double fn_log(double x) { return std::log(x); }
double fn_log10(double x) { return std::log10(x); }
// fmax and fmin ignore a single NaN operand and return the other one.
double fn_max(double a, double b) { return std::fmax(a, b); }
double fn_min(double a, double b) { return std::fmin(a, b); }
double fn_or(double a, double b) { return a > 0 ? a : b; }
double fn_pi() { return PI; }
double fn_sin(double x) { return std::sin(x); }
double fn_sinh(double x) { return std::sinh(x); }
double fn_sqrt(double x) { return std::sqrt(x); }
double fn_tan(double x) { return std::tan(x); }
double fn_tanh(double x) { return std::tanh(x); }

// Each of these helpers fills the payload member for one operand count. eval_expr picks the member
// by node kind, so a table row must pair the helper with the kind of the same arity.
constexpr ExprPayload f0(ExprFunction0 f) {
    ExprPayload p{};
    p.f0 = f;
    return p;
}
constexpr ExprPayload f1(ExprFunction1 f) {
    ExprPayload p{};
    p.f1 = f;
    return p;
}
constexpr ExprPayload f2(ExprFunction2 f) {
    ExprPayload p{};
    p.f2 = f;
    return p;
}
constexpr ExprPayload f3(ExprFunction3 f) {
    ExprPayload p{};
    p.f3 = f;
    return p;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers read as in the C locale, whatever locale the process runs in.
double read_number(const char* text, char** stop) {
    // Created once, on the first number read, and kept for the life of the process. If it cannot
    // be created, strtod with the current locale is used.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale) return strtod_l(text, stop, c_locale);
    return strtod(text, stop);
}

const ExprBuiltin* find_builtin(const char* name, std::size_t length) {
    const ExprBuiltin* first = EXPR_BUILTINS;
    const ExprBuiltin* last = EXPR_BUILTINS + EXPR_BUILTIN_COUNT;
    const std::string_view key(name, length);
    // The binary search relies on EXPR_BUILTINS being sorted by name in byte order.
    const ExprBuiltin* it = std::lower_bound(first, last, key, [](const ExprBuiltin& row, std::string_view k) {
        return std::string_view(row.name) < k;
    });
    if (it != last && std::string_view(it->name) == key) return it;
    return nullptr;
}

const ExprVariable* find_variable(const ExprParser& p, const char* name, std::size_t length) {
    const std::string_view key(name, length);
    if (p.index) {
        auto it = p.index->find(key);
        // The index maps a name to its row in the variable table; a row at or past variable_count
        // is treated as not found.
        if (it == p.index->end() || it->second >= p.variable_count) return nullptr;
        return p.variables + it->second;
    }
    for (std::size_t i = 0; i < p.variable_count; i++)
        if (key == std::string_view(p.variables[i].name)) return p.variables + i;
    return nullptr;
}

void set_error(ExprParser& p) { p.kind = ExprTokenError; }

// Reads the next token. An error is final: the position stays just past the offending token.
void next_expr_token(ExprParser& p) {
    // Since the error kind is never left, callers can go on asking for tokens without checking,
    // and position still marks the place to report.
    if (p.kind == ExprTokenError) return;
    p.kind = ExprTokenNone;
    while (p.kind == ExprTokenNone) {
        if (p.position >= p.end) {
            p.kind = ExprTokenEnd;
            return;
        }
        const char c = *p.position;
        if (is_digit(c) || c == '.') {
            char* stop = nullptr;
            // The reader takes no end pointer, so the text needs a terminating character that
            // cannot continue a number. An exponent belongs to the token: "1e3" is one number,
            // 1000. A leading sign does not, and is handled by parse_expr_power.
            p.payload.value = read_number(p.position, &stop);
            p.position = stop;  // a lone full stop reads nothing and stays
            p.kind = ExprTokenNumber;
        } else if (is_letter(c)) {
            const char* name = p.position;
            while (p.position < p.end && (is_letter(*p.position) || is_digit(*p.position) || *p.position == '_'))
                p.position++;
            const std::size_t length = static_cast<std::size_t>(p.position - name);
            // Variables are looked up first, so a parameter named e hides the built-in constant e.
            if (const ExprVariable* row = find_variable(p, name, length)) {
                p.kind = ExprTokenVariable;
                p.payload.variable = row->address;
            } else if (const ExprBuiltin* builtin = find_builtin(name, length)) {
                // The node kind of a built-in doubles as its token kind, which lets
                // parse_expr_base switch on it and pass it straight to parse_expr_call.
                p.kind = builtin->kind;
                p.payload = builtin->function;
            } else {
                p.kind = ExprTokenError;
            }
        } else {
            p.position++;
            switch (c) {
                // White space leaves the kind at none, so the loop goes on to the next character.
                case ' ':
                case '\t':
                case '\n':
                case '\r':
                    break;
                case '+':
                    p.kind = ExprTokenInfix, p.payload.f2 = op_add;
                    break;
                case '-':
                    p.kind = ExprTokenInfix, p.payload.f2 = op_sub;
                    break;
                case '*':
                    p.kind = ExprTokenInfix, p.payload.f2 = op_mul;
                    break;
                case '/':
                    p.kind = ExprTokenInfix, p.payload.f2 = op_div;
                    break;
                case '%':
                    p.kind = ExprTokenInfix, p.payload.f2 = op_mod;
                    break;
                case '^':
                    p.kind = ExprTokenInfix, p.payload.f2 = op_pow;
                    break;
                case '(':
                    p.kind = ExprTokenOpen;
                    break;
                case ')':
                    p.kind = ExprTokenClose;
                    break;
                case ',':
                    p.kind = ExprTokenSeparator;
                    break;
                default:
                    p.kind = ExprTokenError;
                    break;
            }
        }
    }
}

ExprNode* allocate_node(int32_t kind, ExprPayload payload, int arity) {
    // One block holds the node and, right behind it, its operand pointers. They are left unset
    // here, and make_function fills them. The plain operator new pairs with the operator delete in
    // free_expr.
    void* block = ::operator new(sizeof(ExprNode) + sizeof(ExprNode*) * static_cast<std::size_t>(arity), std::nothrow);
    if (!block) return nullptr;
    ExprNode* node = static_cast<ExprNode*>(block);
    node->kind = kind;
    node->depth = 1;
    node->payload = payload;
    return node;
}

ExprNode* make_leaf(ExprParser& p, int32_t kind, ExprPayload payload) {
    ExprNode* node = allocate_node(kind, payload, 0);
    if (!node) {
        // Memory failure is flagged apart from a syntax error because compile_expr reports it with
        // a different position.
        p.out_of_memory = true;
        set_error(p);
    }
    return node;
}

// A function node owning the given operands. Once the parse has failed nothing more is built:
// the operands are freed and null comes back, so unwinding stays cheap and bounded.
ExprNode* make_function(ExprParser& p, int32_t kind, ExprPayload payload, ExprNode* const* operands) {
    // The low three bits of a function kind are its operand count.
    const int arity = kind & 7;
    int depth = 0;
    for (int i = 0; i < arity; i++)
        if (operands[i]) depth = std::max(depth, operands[i]->depth);
    ExprNode* node = nullptr;
    if (p.kind != ExprTokenError) {
        // Evaluation, folding and freeing all recurse over the tree, so this limit bounds their
        // stack use. Leaves have depth 1, and a function node is one deeper than its deepest
        // operand.
        if (depth >= EXPR_MAX_DEPTH) {
            set_error(p);
        } else {
            node = allocate_node(kind, payload, arity);
            if (!node) {
                p.out_of_memory = true;
                set_error(p);
            }
        }
    }
    if (!node) {
        // The operands belong to this function from the call on, whether it succeeds or not, so
        // callers must not free them. Some may be null after a failed parse.
        for (int i = 0; i < arity; i++) free_expr(operands[i]);
        return nullptr;
    }
    node->depth = depth + 1;
    std::copy(operands, operands + arity, node->operands());
    return node;
}

ExprNode* make_binary(ExprParser& p, ExprFunction2 f, ExprNode* a, ExprNode* b) {
    ExprNode* operands[2] = {a, b};
    return make_function(p, ExprFunction2Node, f2(f), operands);
}

ExprNode* make_negation(ExprParser& p, ExprNode* a) {
    return make_function(p, ExprFunction1Node, f1(op_negate), &a);
}

// The operator is recognised by its function pointer. The kind has to be checked as well, because
// the built-in pow carries op_pow too but is a function token.
bool is_infix(const ExprParser& p, ExprFunction2 f) { return p.kind == ExprTokenInfix && p.payload.f2 == f; }

ExprNode* parse_expr_list(ExprParser& p);
ExprNode* parse_expr_sum(ExprParser& p);
ExprNode* parse_expr_power(ExprParser& p, bool* negated);

ExprNode* parse_expr_call(ExprParser& p, int32_t kind, ExprPayload function) {
    const int arity = kind & 7;
    ExprNode* operands[3] = {nullptr, nullptr, nullptr};
    next_expr_token(p);
    // Parentheses are optional for a function without operands: "pi" and "pi()" are the same.
    if (arity == 0) {
        if (p.kind == ExprTokenOpen) {
            next_expr_token(p);
            if (p.kind != ExprTokenClose)
                set_error(p);
            else
                next_expr_token(p);
        }
    } else if (arity == 1) {
        // The operand is a single signed base, so "sin x" needs no parentheses and "sin x^2" means
        // (sin x)^2. In parentheses a whole list is allowed, and its last item counts.
        operands[0] = parse_expr_power(p, nullptr);
    } else if (p.kind != ExprTokenOpen) {
        set_error(p);
    } else {
        int i = 0;
        for (; i < arity; i++) {
            next_expr_token(p);
            // Operands are read as sums, not lists, so that a comma separates operands here
            // instead of acting as the comma operator.
            operands[i] = parse_expr_sum(p);
            if (p.kind != ExprTokenSeparator) break;
        }
        // i must stop on the last operand. For max(1, 2) the loop breaks at i = 1 on the closing
        // parenthesis. max(1) breaks at i = 0, and max(1, 2, 3) runs out with a comma as the
        // current token; both are errors.
        if (p.kind != ExprTokenClose || i != arity - 1)
            set_error(p);
        else
            next_expr_token(p);
    }
    return make_function(p, kind, function, operands);
}

ExprNode* parse_expr_base(ExprParser& p) {
    // Parentheses and function calls recurse through here while the text is being parsed, before
    // any node exists whose depth could be checked. This counter therefore bounds the parser's own
    // stack.
    if (p.nesting >= EXPR_MAX_NESTING) {
        set_error(p);
        return nullptr;
    }
    p.nesting++;
    ExprNode* result = nullptr;
    switch (p.kind) {
        case ExprTokenNumber:
            result = make_leaf(p, ExprConstantNode, p.payload);
            next_expr_token(p);
            break;
        case ExprTokenVariable:
            result = make_leaf(p, ExprVariableNode, p.payload);
            next_expr_token(p);
            break;
        case ExprFunction0Node:
        case ExprFunction1Node:
        case ExprFunction2Node:
        case ExprFunction3Node:
            result = parse_expr_call(p, p.kind, p.payload);
            break;
        case ExprTokenOpen:
            next_expr_token(p);
            // A list is allowed inside parentheses, so "(1, 2) * 3" is 6.
            result = parse_expr_list(p);
            if (p.kind != ExprTokenClose)
                set_error(p);
            else
                next_expr_token(p);
            break;
        default:
            set_error(p);
            break;
    }
    p.nesting--;
    return result;
}

// Signs, then a base. An odd number of minus signs negates the base: wrapped here, or reported
// through `negated` for the first power of a chain.
ExprNode* parse_expr_power(ExprParser& p, bool* negated) {
    bool negative = false;
    while (is_infix(p, op_add) || is_infix(p, op_sub)) {
        // Each minus flips the sign and each plus is skipped: "--2" is 2 and "-+-+-2" is -2.
        if (p.payload.f2 == op_sub) negative = !negative;
        next_expr_token(p);
    }
    ExprNode* base = parse_expr_base(p);
    // With a pointer given, the caller applies the sign later, after any powers. Without one, the
    // sign binds to this base alone.
    if (negated) {
        *negated = negative;
        return base;
    }
    return negative ? make_negation(p, base) : base;
}

// Right-associative power chain; leading minus signs of the first power apply to the whole chain.
ExprNode* parse_expr_factor(ExprParser& p) {
    bool negated = false;
    // The sign is held back until the chain is built, so "-2^2" is -(2^2) = -4. Later links bring
    // their own sign: "2^-1" is 0.5.
    ExprNode* first = parse_expr_power(p, &negated);
    ExprNode* result = first;
    if (is_infix(p, op_pow)) {
        std::vector<ExprNode*> chain;
        try {
            chain.push_back(first);
            while (is_infix(p, op_pow)) {
                // Each link adds a level to the tree, so a chain longer than the depth limit would
                // fail anyway; stopping here keeps the vector bounded.
                if (chain.size() >= static_cast<std::size_t>(EXPR_MAX_DEPTH)) {
                    set_error(p);
                    break;
                }
                next_expr_token(p);
                chain.push_back(parse_expr_power(p, nullptr));
            }
        } catch (const std::bad_alloc&) {
            p.out_of_memory = true;
            set_error(p);
        }
        // The chain is empty only if its first push failed, in which case first still has to be
        // freed here.
        if (chain.empty()) {
            free_expr(first);
            return nullptr;
        }
        result = chain.back();
        // Built from the right end: for "2^3^2" the chain is 2, 3, 2, giving 3^2 = 9 first and
        // then 2^9 = 512. After an error make_binary frees its operands instead, so the same loop
        // also releases the chain.
        for (std::size_t i = chain.size() - 1; i-- > 0;) result = make_binary(p, op_pow, chain[i], result);
    }
    return negated ? make_negation(p, result) : result;
}

ExprNode* parse_expr_term(ExprParser& p) {
    ExprNode* result = parse_expr_factor(p);
    while (is_infix(p, op_mul) || is_infix(p, op_div) || is_infix(p, op_mod)) {
        // The function must be saved before the next token overwrites the payload. Wrapping the
        // result so far as the left operand makes the operators left-associative: "8 / 4 / 2" is
        // (8 / 4) / 2 = 1.
        const ExprFunction2 f = p.payload.f2;
        next_expr_token(p);
        ExprNode* right = parse_expr_factor(p);
        result = make_binary(p, f, result, right);
    }
    return result;
}

ExprNode* parse_expr_sum(ExprParser& p) {
    // Works like parse_expr_term one level up, so "7 - 2 - 1" is 4 and "1 + 2 * 3" is 7.
    ExprNode* result = parse_expr_term(p);
    while (is_infix(p, op_add) || is_infix(p, op_sub)) {
        const ExprFunction2 f = p.payload.f2;
        next_expr_token(p);
        ExprNode* right = parse_expr_term(p);
        result = make_binary(p, f, result, right);
    }
    return result;
}

ExprNode* parse_expr_list(ExprParser& p) {
    ExprNode* result = parse_expr_sum(p);
    while (p.kind == ExprTokenSeparator) {
        next_expr_token(p);
        ExprNode* right = parse_expr_sum(p);
        result = make_binary(p, op_comma, result, right);
    }
    return result;
}

// Folds every subtree whose operands are all constants into a constant.
void fold_expr_constants(ExprNode* node) {
    // Leaves stop the descent here, and so does a function without the pure flag, whose operands
    // are then not folded either.
    if (!node || !(node->kind & ExprFunctionFlag) || !(node->kind & ExprPureFlag)) return;
    const int arity = node->arity();
    bool constant = true;
    // The loop carries on after a variable operand so that the other subtrees still get folded: u
    // * (2 * 3) becomes u * 6. A function without operands, such as pi, counts as constant.
    for (int i = 0; i < arity; i++) {
        ExprNode* operand = node->operands()[i];
        fold_expr_constants(operand);
        if (!operand || operand->kind != ExprConstantNode) constant = false;
    }
    if (!constant) return;
    const double value = eval_expr(node);
    // The operands are freed while the kind still describes a function, because the operand count
    // is derived from it. The node is then reused in place, so its parent's pointer stays valid.
    free_expr_operands(node);
    node->kind = ExprConstantNode;
    node->payload.value = value;
}

}  // namespace

// New rows must keep the byte order of the names, or find_builtin will miss entries. Both ln and
// log are the natural logarithm; log10 is the one to base ten.
const ExprBuiltin EXPR_BUILTINS[EXPR_BUILTIN_COUNT] = {
    {"abs", f1(fn_abs), ExprFunction1Node},     {"acos", f1(fn_acos), ExprFunction1Node},
    {"and", f2(fn_and), ExprFunction2Node},     {"asin", f1(fn_asin), ExprFunction1Node},
    {"atan", f1(fn_atan), ExprFunction1Node},   {"atan2", f2(fn_atan2), ExprFunction2Node},
    {"ceil", f1(fn_ceil), ExprFunction1Node},   {"cos", f1(fn_cos), ExprFunction1Node},
    {"cosh", f1(fn_cosh), ExprFunction1Node},   {"e", f0(fn_e), ExprFunction0Node},
    {"exp", f1(fn_exp), ExprFunction1Node},     {"floor", f1(fn_floor), ExprFunction1Node},
    {"if", f3(fn_if), ExprFunction3Node},       {"ln", f1(fn_log), ExprFunction1Node},
    {"log", f1(fn_log), ExprFunction1Node},     {"log10", f1(fn_log10), ExprFunction1Node},
    {"max", f2(fn_max), ExprFunction2Node},     {"min", f2(fn_min), ExprFunction2Node},
    {"or", f2(fn_or), ExprFunction2Node},       {"pi", f0(fn_pi), ExprFunction0Node},
    {"pow", f2(op_pow), ExprFunction2Node},     {"sin", f1(fn_sin), ExprFunction1Node},
    {"sinh", f1(fn_sinh), ExprFunction1Node},   {"sqrt", f1(fn_sqrt), ExprFunction1Node},
    {"tan", f1(fn_tan), ExprFunction1Node},     {"tanh", f1(fn_tanh), ExprFunction1Node},
};

ExprNode* compile_expr(const char* text, std::size_t length, const ExprVariable* variables, std::size_t count,
                       int64_t* error_position, const ExprNameIndex* index) {
    ExprParser p;
    p.start = text;
    p.end = text + length;
    p.position = text;
    p.variables = variables;
    p.variable_count = count;
    p.index = index;
    // The parse functions expect a current token, so the first one is read before they start.
    next_expr_token(p);
    ExprNode* root = parse_expr_list(p);
    // The whole text must be used up: "2 3" parses the 2 and then fails because a number is left
    // over.
    if (p.kind != ExprTokenEnd || p.out_of_memory) {
        free_expr(root);
        if (error_position) {
            // The position counts the characters read up to and including the offending token: "2
            // + q" with q unknown gives 5. An empty text or a lone full stop consumes nothing and
            // is reported as 1, since 0 stands for success; -1 means that memory ran out.
            const int64_t consumed = p.position - p.start;
            *error_position = p.out_of_memory ? -1 : std::max<int64_t>(consumed, 1);
        }
        return nullptr;
    }
    fold_expr_constants(root);
    if (error_position) *error_position = 0;
    return root;
}

ExprNode* compile_expr(const char* text, const ExprVariable* variables, std::size_t count, int64_t* error_position) {
    return compile_expr(text, std::strlen(text), variables, count, error_position, nullptr);
}

namespace {

// Leaves are read in place; only function nodes recurse.
inline double operand_value(const ExprNode* node) {
    if (node) {
        if (node->kind == ExprVariableNode) return *node->payload.variable;
        if (node->kind == ExprConstantNode) return node->payload.value;
    }
    return eval_expr(node);
}

}  // namespace

double eval_expr(const ExprNode* node) {
    // A null tree or operand gives NaN rather than a crash.
    if (!node) return NaN;
    ExprNode* const* operands = node->operands();
    switch (node->kind) {
        case ExprVariableNode:
            // Read afresh through the address on every evaluation, so new variable values need no
            // recompilation.
            return *node->payload.variable;
        case ExprConstantNode:
            return node->payload.value;
        case ExprFunction0Node:
            return node->payload.f0();
        case ExprFunction1Node:
            return node->payload.f1(operand_value(operands[0]));
        case ExprFunction2Node:
            return node->payload.f2(operand_value(operands[0]), operand_value(operands[1]));
        case ExprFunction3Node:
            return node->payload.f3(operand_value(operands[0]), operand_value(operands[1]),
                                    operand_value(operands[2]));
        default:
            return NaN;
    }
}

void free_expr_operands(ExprNode* node) {
    if (!node) return;
    const int arity = node->arity();
    for (int i = 0; i < arity; i++) {
        free_expr(node->operands()[i]);
        // Clearing the pointer keeps a later free_expr of the same node from freeing the operand
        // twice.
        node->operands()[i] = nullptr;
    }
}

void free_expr(ExprNode* node) {
    if (!node) return;
    free_expr_operands(node);
    ::operator delete(node);
}

// Counts the tree as it stands after folding: "2 * 3 + u" has become 6 + u, which is 3 nodes. A
// null tree counts 0.
std::size_t expr_node_count(const ExprNode* node) {
    if (!node) return 0;
    std::size_t count = 1;
    for (int i = 0; i < node->arity(); i++) count += expr_node_count(node->operands()[i]);
    return count;
}

}  // namespace lumo
