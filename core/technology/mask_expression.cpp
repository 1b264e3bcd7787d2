// Text forms of mask specifications: the expression text and its parser, and the repr text.

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// The name goes out exactly as the map holds it. The parser reads names only in quotes, so the
// map's text must include them if the expression is to be parsed again.
void write_layer(std::ostream& out, const Layer& layer, const LayerNameMap& names) {
    auto it = names.find(layer);
    if (it != names.end()) out << it->second;
    else out << '(' << layer.layer << ", " << layer.datatype << ')';
}

// Tells whether a suffix will follow, in which case a compound expression needs parentheses around
// it.
bool has_offset(const MaskSpec& mask) {
    return mask.dilation != 0 || mask.translation.x != 0 || mask.translation.y != 0;
}

// Writes the dilation before the translation, an order that postfix_rule() reads back as a
// translation applied to the dilated mask. A negative dilation is put in parentheses, as in
// "**(-0.5)", a form number() accepts.
void write_suffix(std::ostream& out, const MaskSpec& mask) {
    if (mask.dilation > 0) out << "**" << from_database(mask.dilation);
    else if (mask.dilation < 0) out << "**(" << from_database(mask.dilation) << ')';
    if (mask.translation.x != 0 || mask.translation.y != 0)
        out << "@(" << from_database(mask.translation.x) << ", " << from_database(mask.translation.y) << ')';
}

void write_expression(std::ostream& out, const MaskSpec& mask, const LayerNameMap& names, bool parentheses);

void write_operand_list(std::ostream& out, const std::vector<MaskSpec>& list, const LayerNameMap& names) {
    for (std::size_t i = 0; i < list.size(); i++) {
        if (i > 0) out << " + ";
        write_expression(out, list[i], names, true);
    }
}

// Recurses through write_operand_list(), which requests parentheses for each operand so that a
// nested operation keeps its grouping. At the outermost level the caller decides.
void write_expression(std::ostream& out, const MaskSpec& mask, const LayerNameMap& names, bool parentheses) {
    if (mask.mask_type == MaskType::Layer) {
        write_layer(out, mask.layer, names);
        write_suffix(out, mask);
        return;
    }
    if (mask.is_empty()) {
        out << "()";
        return;
    }
    if (mask.operands0.empty() || mask.operands1.empty()) {
        const auto& list = mask.operands0.empty() ? mask.operands1 : mask.operands0;
        // Without parentheses a suffix would bind to the last operand alone: "A + B**1" dilates
        // only B, while "(A + B)**1" dilates the union. A single operand needs them only when this
        // mask has its own suffix, to keep that apart from the operand's.
        const bool open = (parentheses && list.size() >= 2) || has_offset(mask);
        if (open) out << '(';
        write_operand_list(out, list, names);
        if (open) out << ')';
        write_suffix(out, mask);
        return;
    }
    const bool open = parentheses || has_offset(mask);
    if (open) out << '(';
    // The list's address tells the second pass from the first and places the operator between
    // them. Lists of two or more are grouped, so operands {A, B} and {C} give "(A + B) op C".
    for (const auto* list : {&mask.operands0, &mask.operands1}) {
        if (list == &mask.operands1) out << ' ' << mask_operation_char(mask.operation) << ' ';
        if (list->size() >= 2) out << '(';
        write_operand_list(out, *list, names);
        if (list->size() >= 2) out << ')';
    }
    if (open) out << ')';
    write_suffix(out, mask);
}

// Unlike the expression form, this shows the stored structure as it is: both operand lists appear,
// even when empty, and the operation is always named for a mask that isn't a plain layer.
void write_repr(std::ostream& out, const MaskSpec& mask, const LayerNameMap& names) {
    out << "MaskSpec(";
    if (mask.mask_type == MaskType::Layer) {
        write_layer(out, mask.layer, names);
    } else {
        unsigned number = 1;
        for (const auto* list : {&mask.operands0, &mask.operands1}) {
            out << "operand" << number++ << "=[";
            for (std::size_t i = 0; i < list->size(); i++) {
                if (i > 0) out << ", ";
                write_repr(out, (*list)[i], names);
            }
            out << "], ";
        }
        out << "operation='" << mask_operation_char(mask.operation) << '\'';
    }
    if (mask.dilation != 0) out << ", dilation=" << from_database(mask.dilation);
    if (mask.translation.x != 0 || mask.translation.y != 0)
        out << ", translation=(" << from_database(mask.translation.x) << ", " << from_database(mask.translation.y) << ')';
    out << ')';
}

// Expression nodes.

class BoundsExpression : public MaskExpression {
public:
    // The default-constructed specification stands for "()" and for blank text, and is the left
    // side of a unary minus.
    MaskSpec to_mask_spec() const override { return MaskSpec(); }
};

class LayerExpression : public MaskExpression {
public:
    explicit LayerExpression(const Layer& layer_) : layer(layer_) {}
    MaskSpec to_mask_spec() const override { return MaskSpec(layer); }
    Layer layer;
};

class DilationExpression : public MaskExpression {
public:
    DilationExpression(std::unique_ptr<MaskExpression> operand_, int64_t value_)
        : operand(std::move(operand_)), value(value_) {}
    MaskSpec to_mask_spec() const override { return operand->to_mask_spec().dilated(value); }
    std::unique_ptr<MaskExpression> operand;
    int64_t value;  // database units
};

class TranslationExpression : public MaskExpression {
public:
    TranslationExpression(std::unique_ptr<MaskExpression> operand_, const IntPoint& offset_)
        : operand(std::move(operand_)), offset(offset_) {}
    MaskSpec to_mask_spec() const override {
        MaskSpec result = operand->to_mask_spec();
        // Added to whatever translation the operand already has, so nested translations
        // accumulate.
        result.translation += offset;
        return result;
    }
    std::unique_ptr<MaskExpression> operand;
    IntPoint offset;  // database units
};

// The parser creates this node only for a unary minus, as the bounds minus the operand. Binary
// operators go into a ChainExpression instead.
class OperationExpression : public MaskExpression {
public:
    OperationExpression(MaskOperation operation_, std::unique_ptr<MaskExpression> left_,
                        std::unique_ptr<MaskExpression> right_)
        : operation(operation_), left(std::move(left_)), right(std::move(right_)) {}
    MaskSpec to_mask_spec() const override {
        const MaskSpec b = right->to_mask_spec();
        const MaskSpec a = left->to_mask_spec();
        return combine_masks(a, b, operation);
    }
    MaskOperation operation;
    std::unique_ptr<MaskExpression> left;
    std::unique_ptr<MaskExpression> right;
};

// Tells whether another operand may be subtracted by extending the second list. A dilation or
// translation rules this out, since it applies to the finished difference: (A - B)**1 - C is not
// (A - B - C)**1.
bool plain_difference(const MaskSpec& mask) {
    return mask.mask_type == MaskType::Boolean && mask.operation == MaskOperation::Difference && mask.dilation == 0 &&
           mask.translation.x == 0 && mask.translation.y == 0;
}

// A left-associative run of binary operations, a op1 b op2 c ..., kept flat so that long runs neither nest
// the tree nor its destruction. The result is that of the nested operations; runs of unions and of
// differences are accumulated in place (linear in the run's length).
class ChainExpression : public MaskExpression {
public:
    explicit ChainExpression(std::unique_ptr<MaskExpression> first_) : first(std::move(first_)) {}
    // Folds strictly from left to right with no notion of precedence; the parser has already
    // settled that by the order in which it appended operands.
    MaskSpec to_mask_spec() const override {
        MaskSpec result = first->to_mask_spec();
        for (std::size_t i = 0; i < rest.size();) {
            if (rest[i].first == MaskOperation::Union) {
                // a + b + c is the union of the operands' flattened lists.
                std::vector<MaskSpec> operands{std::move(result)};
                for (; i < rest.size() && rest[i].first == MaskOperation::Union; i++)
                    operands.push_back(rest[i].second->to_mask_spec());
                // One call for the whole run of unions, instead of building an intermediate union
                // for each operand.
                result = union_of(operands);
            } else if (rest[i].first == MaskOperation::Difference && plain_difference(result)) {
                // Uses A - B - C = A - (B + C): the new operand joins those already subtracted.
                // The first difference of a run normally goes through the branch below, which
                // creates the list that this one then extends.
                rest[i++].second->to_mask_spec().flatten_into(result.operands1);
            } else {
                result = combine_masks(result, rest[i].second->to_mask_spec(), rest[i].first);
                i++;
            }
        }
        return result;
    }
    std::unique_ptr<MaskExpression> first;
    std::vector<std::pair<MaskOperation, std::unique_ptr<MaskExpression>>> rest;
};

using Node = std::unique_ptr<MaskExpression>;

// Appends `right` to a run that began with `left`.
void extend_chain(Node& left, MaskOperation operation, Node right) {
    // The left side may already be a chain, even one that came from parentheses or a
    // tighter-binding rule. Appending to it is still correct because evaluation goes left to
    // right: (A + B) * C becomes A, + B, * C, which multiplies the finished union.
    auto* chain = dynamic_cast<ChainExpression*>(left.get());
    if (!chain) {
        auto made = std::make_unique<ChainExpression>(std::move(left));
        chain = made.get();
        left = std::move(made);
    }
    chain->rest.emplace_back(operation, std::move(right));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Recursive-descent parser over a NUL-terminated text. Every rule restores the position on failure.
class Parser {
public:
    // Starts at the position stored in the state, so that must be set beforehand. The end pointer
    // serves std::from_chars; the other rules stop at the NUL.
    Parser(MaskExpressionParser& state_, const char* end_) : state(state_), p(state_.position), end(end_) {}

    // The tree depth counted so far: enclosing parentheses, and operations of a run that nest their
    // result one level deeper. Beyond MASK_TREE_MAX_DEPTH the parse fails.
    bool deeper() {
        if (depth >= MASK_TREE_MAX_DEPTH) {
            // The flag is never cleared during a parse. It makes the operator loops stop and the
            // rules return null, and it keeps the message from being set again while they unwind.
            if (!state.too_deep) {
                state.too_deep = true;
                state.error.set_error("Mask expression nested deeper than " + std::to_string(MASK_TREE_MAX_DEPTH) +
                                      " levels.");
            }
            return false;
        }
        depth++;
        return true;
    }

    // The loosest-binding rule, entered for the whole text and again for each parenthesised
    // expression. It counts one level for itself and one for each '^', and gives them all back on
    // return.
    Node xor_rule() {
        if (!deeper()) return nullptr;
        const unsigned outer = depth;
        Node left = sum_rule();
        while (left && !state.too_deep) {
            const char* saved = p;
            Node right;
            if (accept('^') && deeper() && (right = sum_rule())) {
                extend_chain(left, MaskOperation::SymmetricDifference, std::move(right));
            } else {
                // An operator without a valid right operand is left unread rather than failing the
                // rule, so parse() finds it as trailing text and reports its position.
                p = saved;
                break;
            }
        }
        depth = outer - 1;
        return state.too_deep ? nullptr : std::move(left);
    }

    void skip_space() {
        while (is_space(*p)) p++;
    }

    MaskExpressionParser& state;
    const char* p;
    const char* end;  // the terminating NUL
    unsigned depth = 0;

private:
    // Skips leading whitespace even when the character doesn't match, so callers that go on to try
    // something else restore the position themselves.
    bool accept(char c) {
        skip_space();
        if (*p != c) return false;
        p++;
        return true;
    }

    // "**" with optional whitespace before and between the two characters.
    bool accept_power() {
        const char* saved = p;
        if (accept('*') && accept('*')) return true;
        p = saved;
        return false;
    }

    // A run of unions or of differences nests nothing; the tree grows one level where the run starts and
    // where it turns from one operation to the other.
    Node sum_rule() {
        const unsigned outer = depth;
        Node left = product_rule();
        bool started = false;
        MaskOperation last = MaskOperation::Union;
        auto operand = [&](MaskOperation operation) -> Node {
            // In A + B + C - D the first '+' counts one level, the second none and the '-' one
            // more. The run's state changes only after an operand was really read.
            if ((!started || operation != last) && !deeper()) return nullptr;
            Node right = product_rule();
            if (right) {
                started = true;
                last = operation;
            }
            return right;
        };
        while (left && !state.too_deep) {
            const char* saved = p;
            const unsigned before = depth;
            Node right;
            // After a '+' without an operand, a '-' is tried where the '+' ended.
            if (accept('+') && (right = operand(MaskOperation::Union))) {
                extend_chain(left, MaskOperation::Union, std::move(right));
            } else if ((depth = before, !state.too_deep) && accept('-') && (right = operand(MaskOperation::Difference))) {
                // Normally reached from a plain '-'. It also serves "(1, 0) + --(2, 0)": the
                // operand after '+' fails, as only one unary minus is allowed, so the first '-'
                // becomes the operator and the second the sign.
                extend_chain(left, MaskOperation::Difference, std::move(right));
            } else {
                depth = before;
                p = saved;
                break;
            }
        }
        // Depth measures nesting along one path, not the size of the text, so the levels used here
        // are released before a sibling is parsed.
        depth = outer;
        return state.too_deep ? nullptr : std::move(left);
    }

    // Every intersection of a run nests the result one level deeper.
    Node product_rule() {
        const unsigned outer = depth;
        Node left = unary_rule();
        while (left && !state.too_deep) {
            const char* saved = p;
            const unsigned before = depth;
            Node right;
            // A '*' that starts "**" belongs to a dilation, which the postfix rule did not take.
            if (accept('*') && deeper() && (right = unary_rule())) {
                extend_chain(left, MaskOperation::Intersection, std::move(right));
            } else {
                depth = before;
                p = saved;
                break;
            }
        }
        depth = outer;
        return state.too_deep ? nullptr : std::move(left);
    }

    // A minus binds looser than the suffixes but tighter than '*': -(1, 0)**2 is the bounds minus
    // the dilated layer. It costs one level while its operand is parsed.
    Node unary_rule() {
        const char* saved = p;
        const bool negate = accept('-');
        const unsigned before = depth;
        if (negate && !deeper()) {
            p = saved;
            return nullptr;
        }
        Node operand = postfix_rule();
        depth = before;
        if (!operand) {
            p = saved;
            return nullptr;
        }
        if (!negate) return operand;
        return std::make_unique<OperationExpression>(MaskOperation::Difference, std::make_unique<BoundsExpression>(),
                                                     std::move(operand));
    }

    // Takes at most one dilation and one translation, in either order. The first one read becomes
    // the inner node and is applied first; a further suffix stays unread.
    Node postfix_rule() {
        Node primary = primary_rule();
        if (!primary) return nullptr;
        const char* after_primary = p;
        int64_t dilation;
        if (accept_power() && number(dilation)) {
            Node result = std::make_unique<DilationExpression>(std::move(primary), dilation);
            IntPoint offset;
            if (translation(offset)) result = std::make_unique<TranslationExpression>(std::move(result), offset);
            return result;
        }
        // Also drops a "**" that no valid number followed, so that a translation is looked for
        // directly after the primary.
        p = after_primary;
        Node result = std::move(primary);
        IntPoint offset;
        if (translation(offset)) {
            result = std::make_unique<TranslationExpression>(std::move(result), offset);
            const char* after_translation = p;
            if (accept_power() && number(dilation))
                result = std::make_unique<DilationExpression>(std::move(result), dilation);
            else
                p = after_translation;
        }
        return result;
    }

    // "@" "(" number "," number ")".
    bool translation(IntPoint& offset) {
        const char* saved = p;
        if (accept('@') && accept('(') && number(offset.x) && accept(',') && number(offset.y) && accept(')'))
            return true;
        p = saved;
        return false;
    }

    // Tries the alternatives in turn, from the same position: "()", a "(layer, datatype)" pair, a
    // quoted name, and last a parenthesised expression. A text such as "((1, 0) + (2, 0))" fails
    // the pair at its second '(' and so reaches the last form.
    Node primary_rule() {
        const char* saved = p;
        if (accept('(') && accept(')')) return std::make_unique<BoundsExpression>();
        p = saved;
        Layer layer;
        if (accept('(') && integer(layer.layer) && accept(',') && integer(layer.datatype) && accept(')'))
            return std::make_unique<LayerExpression>(layer);
        p = saved;
        std::string name;
        if (quoted_name(name)) {
            // The layer numbers are copied into the node here, so the pointer into the technology
            // isn't kept.
            if (const Layer* named = find_layer(name)) return std::make_unique<LayerExpression>(*named);
            p = saved;
            return nullptr;
        }
        p = saved;
        if (accept('(')) {
            Node inner = xor_rule();
            // Parentheses leave no node of their own; the inner tree is returned as it is.
            if (inner && accept(')')) return inner;
        }
        p = saved;
        return nullptr;
    }

    const Layer* find_layer(const std::string& name) {
        if (!state.technology) {
            state.error.set_error("Technology must be provided to parse layer name '" + name + "'.");
            return nullptr;
        }
        const LayerSpec* spec = state.technology->find_layer(name);
        if (!spec) {
            state.error.set_error("LayerSpec name '" + name + "' not found in technology '" +
                                  state.technology->name + "'.");
            return nullptr;
        }
        return &spec->layer;
    }

    // Decimal digits, accumulated with 64-bit wrapping; the low 32 bits are kept.
    bool integer(uint32_t& value) {
        skip_space();
        if (*p < '0' || *p > '9') return false;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') v = v * 10 + uint64_t(*p++ - '0');
        value = static_cast<uint32_t>(v);
        return true;
    }

    // A decimal floating-point literal, optionally in parentheses, in database units. Numbers
    // without a finite database value (infinities, NaN, beyond the 64-bit range) do not parse.
    bool number(int64_t& value) {
        const char* saved = p;
        const bool enclosed = accept('(');
        skip_space();
        const char* start = p;
        // std::from_chars doesn't accept a leading '+', so it is skipped by hand. The second sign
        // is checked because "+-1" would otherwise be read as -1.
        if (*start == '+') {
            start++;
            if (*start == '+' || *start == '-') {
                p = saved;
                return false;
            }
        }
        double x = 0.0;
        // Needs no locale, and reports where the literal stops so that parsing resumes there.
        const auto [stop, code] = std::from_chars(start, end, x, std::chars_format::general);
        if (code != std::errc() || !database_representable(x)) {
            p = saved;
            return false;
        }
        p = stop;
        if (enclosed && !accept(')')) {
            p = saved;
            return false;
        }
        value = to_database(x);
        return true;
    }

    // Quoted text; a backslash keeps the next character in the name (the backslash stays too).
    bool quoted_name(std::string& name) {
        skip_space();
        const char quote = *p;
        if (quote != '\'' && quote != '"') return false;
        const char* q = p + 1;
        const char* start = q;
        while (*q != quote) {
            if (*q == '\0') return false;
            if (*q == '\\') {
                // A backslash just before the terminator has no character to keep, and stepping
                // over two characters would run past the end of the text.
                if (q[1] == '\0') return false;
                q += 2;
            } else {
                q++;
            }
        }
        // Escapes are not resolved: 'a\'b' gives the four characters a, backslash, quote, b, and a
        // layer must be stored under that very text to be found.
        name.assign(start, q);
        p = q + 1;
        return true;
    }
};

}  // namespace

std::string MaskSpec::format(const LayerNameMap& names, bool repr, bool parentheses) const {
    std::ostringstream out;
    // The parser accepts only '.' as the decimal point and no digit grouping, so the output must
    // not follow the global locale.
    out.imbue(std::locale::classic());
    if (repr) write_repr(out, *this, names);
    else write_expression(out, *this, names, parentheses);
    return out.str();
}

// Always returns a state object; failure shows in its error and position. The text must be
// non-null and NUL-terminated. Blank text is valid and means the bounds.
std::unique_ptr<MaskExpressionParser> MaskSpec::parse(const char* text, const Technology* technology) {
    auto state = std::make_unique<MaskExpressionParser>();
    state->position = text;
    state->technology = technology;
    Parser parser(*state, text + std::char_traits<char>::length(text));
    parser.skip_space();
    if (*parser.p == '\0') {
        state->root = std::make_unique<BoundsExpression>();
        state->position = parser.p;
        return state;
    }
    const char* first = parser.p;
    state->root = parser.xor_rule();
    if (state->root) parser.skip_space();
    // With a tree, parsing stopped at the first unread character; without one, the start of the
    // expression is reported.
    const char* stop = state->root ? parser.p : first;
    state->position = stop;
    // Unread text is an error even though a root exists, so a non-null root alone doesn't mean
    // success. Positions count from 1: "(1, 0) x" fails at position 8.
    if (!state->root || *stop != '\0') {
        state->error.set_error("Failed parsing expression <" + std::string(text) + "> at position " +
                               std::to_string(stop - text + 1) + ".");
    }
    return state;
}

}  // namespace lumo
