#pragma once

// Arithmetic expression engine: compiles one text into a constant-folded tree over caller-owned
// double variables and evaluates it. Failures are a null tree and an error position, never exceptions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace lumo {

// Node kinds. The low three bits hold the arity, bit 3 marks a function and bit 5 a pure function.
enum ExprNodeKind : int32_t {
    ExprVariableNode = 0,
    ExprConstantNode = 1,
    ExprFunctionFlag = 8,
    ExprPureFlag = 32,
    ExprFunction0Node = 40,
    ExprFunction1Node = 41,
    ExprFunction2Node = 42,
    ExprFunction3Node = 43,
};

using ExprFunction0 = double (*)();
using ExprFunction1 = double (*)(double);
using ExprFunction2 = double (*)(double, double);
using ExprFunction3 = double (*)(double, double, double);

union ExprPayload {
    double value;
    const double* variable;
    ExprFunction0 f0;
    ExprFunction1 f1;
    ExprFunction2 f2;
    ExprFunction3 f3;
};

// One heap block: the header, then one operand pointer per argument.
struct ExprNode {
    int32_t kind;
    int32_t depth;  // height of the subtree when it was built (1 for a leaf)
    ExprPayload payload;

    ExprNode** operands() { return reinterpret_cast<ExprNode**>(this + 1); }
    ExprNode* const* operands() const { return reinterpret_cast<ExprNode* const*>(this + 1); }
    int arity() const { return kind & ExprFunctionFlag ? kind & 7 : 0; }
};

// One row of the caller's variable table; names and doubles stay alive and in place while a tree
// compiled against them is used.
struct ExprVariable {
    const char* name;
    const double* address;
    int32_t kind = ExprVariableNode;
};

struct ExprBuiltin {
    const char* name;
    ExprPayload function;
    int32_t kind;
};

// The built-in functions, sorted by name in byte order.
constexpr std::size_t EXPR_BUILTIN_COUNT = 26;
extern const ExprBuiltin EXPR_BUILTINS[EXPR_BUILTIN_COUNT];

enum ExprTokenKind : int32_t {
    ExprTokenNone = 24,
    ExprTokenError = 25,
    ExprTokenEnd = 26,
    ExprTokenSeparator = 27,
    ExprTokenOpen = 28,
    ExprTokenClose = 29,
    ExprTokenNumber = 30,
    ExprTokenVariable = 31,
    ExprTokenInfix = 32,
};

// Bounds that keep the parser's and the evaluator's recursion on the stack: nested brackets, calls
// and signs, and the height of the tree (a long sum is a deep tree).
constexpr int EXPR_MAX_NESTING = 1000;
constexpr int EXPR_MAX_DEPTH = 10000;

// Optional index of a variable table: name -> first row with that name.
using ExprNameIndex = std::unordered_map<std::string_view, std::size_t>;

struct ExprParser {
    const char* start = nullptr;
    const char* end = nullptr;       // the text's length; a NUL before it is an invalid character
    const char* position = nullptr;  // just past the current token
    int32_t kind = ExprTokenNone;
    ExprPayload payload{};
    const ExprVariable* variables = nullptr;
    std::size_t variable_count = 0;
    const ExprNameIndex* index = nullptr;
    int nesting = 0;
    bool out_of_memory = false;
};

// Compiles a text (text[length] must be NUL) against the first `count` rows of the table. Returns
// the folded tree or null; the error position receives 0 on success, the offset just past the token
// at which parsing stopped (at least 1), or -1 when a node could not be allocated. With an index,
// names are found through it instead of a scan of the rows (it must map names to the first row
// holding them, among the first `count` rows).
ExprNode* compile_expr(const char* text, std::size_t length, const ExprVariable* variables, std::size_t count,
                       int64_t* error_position = nullptr, const ExprNameIndex* index = nullptr);
ExprNode* compile_expr(const char* text, const ExprVariable* variables, std::size_t count,
                       int64_t* error_position = nullptr);

// Value of a tree; NaN for null.
double eval_expr(const ExprNode* node);

// Frees a tree, operands first; null is accepted.
void free_expr(ExprNode* node);
// Frees the operand subtrees of a node only.
void free_expr_operands(ExprNode* node);

// Node count of a tree (null counts 0).
std::size_t expr_node_count(const ExprNode* node);

struct ExprNodeDeleter {
    void operator()(ExprNode* node) const { free_expr(node); }
};
using ExprTree = std::unique_ptr<ExprNode, ExprNodeDeleter>;

}  // namespace lumo
