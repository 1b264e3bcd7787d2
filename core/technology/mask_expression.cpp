// Text forms of mask specifications: the expression text and its parser, and the repr text.

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>

#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace lumo {

namespace {

void write_layer(std::ostream& out, const Layer& layer, const LayerNameMap& names) {
    auto it = names.find(layer);
    if (it != names.end()) out << it->second;
    else out << '(' << layer.layer << ", " << layer.datatype << ')';
}

bool has_offset(const MaskSpec& mask) {
    return mask.dilation != 0 || mask.translation.x != 0 || mask.translation.y != 0;
}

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
        const bool open = (parentheses && list.size() >= 2) || has_offset(mask);
        if (open) out << '(';
        write_operand_list(out, list, names);
        if (open) out << ')';
        write_suffix(out, mask);
        return;
    }
    const bool open = parentheses || has_offset(mask);
    if (open) out << '(';
    for (const auto* list : {&mask.operands0, &mask.operands1}) {
        if (list == &mask.operands1) out << ' ' << mask_operation_char(mask.operation) << ' ';
        if (list->size() >= 2) out << '(';
        write_operand_list(out, *list, names);
        if (list->size() >= 2) out << ')';
    }
    if (open) out << ')';
    write_suffix(out, mask);
}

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
        result.translation += offset;
        return result;
    }
    std::unique_ptr<MaskExpression> operand;
    IntPoint offset;  // database units
};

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

using Node = std::unique_ptr<MaskExpression>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Recursive-descent parser over a NUL-terminated text. Every rule restores the position on failure.
class Parser {
public:
    Parser(MaskExpressionParser& state_, const char* end_) : state(state_), p(state_.position), end(end_) {}

    Node xor_rule() {
        if (++depth > MASK_TREE_MAX_DEPTH) {
            --depth;
            return nullptr;
        }
        Node left = sum_rule();
        while (left) {
            const char* saved = p;
            Node right;
            if (accept('^') && (right = sum_rule())) {
                left = std::make_unique<OperationExpression>(MaskOperation::SymmetricDifference, std::move(left), std::move(right));
            } else {
                p = saved;
                break;
            }
        }
        --depth;
        return left;
    }

    void skip_space() {
        while (is_space(*p)) p++;
    }

    MaskExpressionParser& state;
    const char* p;
    const char* end;  // the terminating NUL
    unsigned depth = 0;

private:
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

    Node sum_rule() {
        Node left = product_rule();
        while (left) {
            const char* saved = p;
            Node right;
            // After a '+' without an operand, a '-' is tried where the '+' ended.
            if (accept('+') && (right = product_rule())) {
                left = std::make_unique<OperationExpression>(MaskOperation::Union, std::move(left), std::move(right));
            } else if (accept('-') && (right = product_rule())) {
                left = std::make_unique<OperationExpression>(MaskOperation::Difference, std::move(left), std::move(right));
            } else {
                p = saved;
                break;
            }
        }
        return left;
    }

    Node product_rule() {
        Node left = unary_rule();
        while (left) {
            const char* saved = p;
            Node right;
            // A '*' that starts "**" belongs to a dilation, which the postfix rule did not take.
            if (accept('*') && (right = unary_rule())) {
                left = std::make_unique<OperationExpression>(MaskOperation::Intersection, std::move(left), std::move(right));
            } else {
                p = saved;
                break;
            }
        }
        return left;
    }

    Node unary_rule() {
        const char* saved = p;
        const bool negate = accept('-');
        Node operand = postfix_rule();
        if (!operand) {
            p = saved;
            return nullptr;
        }
        if (!negate) return operand;
        return std::make_unique<OperationExpression>(MaskOperation::Difference, std::make_unique<BoundsExpression>(),
                                                     std::move(operand));
    }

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
            if (const Layer* named = find_layer(name)) return std::make_unique<LayerExpression>(*named);
            p = saved;
            return nullptr;
        }
        p = saved;
        if (accept('(')) {
            Node inner = xor_rule();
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
        if (*start == '+') {
            start++;
            if (*start == '+' || *start == '-') {
                p = saved;
                return false;
            }
        }
        double x = 0.0;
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
                if (q[1] == '\0') return false;
                q += 2;
            } else {
                q++;
            }
        }
        name.assign(start, q);
        p = q + 1;
        return true;
    }
};

}  // namespace

std::string MaskSpec::format(const LayerNameMap& names, bool repr, bool parentheses) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if (repr) write_repr(out, *this, names);
    else write_expression(out, *this, names, parentheses);
    return out.str();
}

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
    const char* stop = state->root ? parser.p : first;
    state->position = stop;
    if (!state->root || *stop != '\0') {
        state->error.set_error("Failed parsing expression <" + std::string(text) + "> at position " +
                               std::to_string(stop - text + 1) + ".");
    }
    return state;
}

}  // namespace lumo
