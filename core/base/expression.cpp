/*
 * Holds a list of named entries, parameters first, and recomputes those that have a text whenever
 * the parameters change. Entries are added first, then compile turns each text into a tree that
 * reads the value fields of earlier entries by address, and evaluate writes the parameters and
 * runs the trees in entry order. Because of those addresses the entry list must not grow or move
 * after compile. ExpressionArguments collects the parameter values of one call before they are
 * handed to evaluate.
 */
#include "base/expression.h"

#include <algorithm>
#include <locale>
#include <sstream>

namespace lumo {

namespace {

// Above this many entries names are found through a hash index instead of a scan.
constexpr std::size_t INDEXED_COMPILE_SIZE = 16;

}  // namespace

Expression::Expression(std::vector<std::string> parameter_names) : BaseType(ExpressionType) {
    parameter_count = parameter_names.size();
    entries.resize(parameter_count);
    for (std::size_t i = 0; i < parameter_count; i++) entries[i].name = std::move(parameter_names[i]);
}

// The trees of the source point at the source's own entries, so they cannot be shared and the
// texts are compiled again against the new ones. compile also sets compiled, so the copy takes no
// further additions.
Expression::Expression(const Expression& other)
    : BaseType(other), parameter_count(other.parameter_count) {
    entries.resize(other.entries.size());
    for (std::size_t i = 0; i < entries.size(); i++) {
        entries[i].name = other.entries[i].name;
        entries[i].expression = other.entries[i].expression;
        entries[i].value = other.entries[i].value;
    }
    // The same entries compiled (or failed to) in the source, which reported its errors when it compiled.
    ErrorHandler scratch;
    compile(scratch);
}

// Appending could move the entries to a new buffer and leave the compiled trees reading freed
// values, hence the early return.
void Expression::add_value(std::string name, double value) {
    if (compiled) return;
    entries.push_back({std::move(name), std::string(), value, nullptr});
}

void Expression::add_expression(std::string name, std::string text, double value) {
    if (compiled) return;
    entries.push_back({std::move(name), std::move(text), value, nullptr});
}

// Constants count too: after two named entries of either sort the next one is "unnamed_2".
void Expression::add_unnamed_expression(std::string text) {
    add_expression("unnamed_" + std::to_string(named_count()), std::move(text));
}

std::vector<double> Expression::named_values() const {
    std::vector<double> values;
    values.reserve(named_count());
    for (const NamedExpression& entry : named()) values.push_back(entry.value);
    return values;
}

std::vector<std::string> Expression::parameter_names() const {
    std::vector<std::string> names;
    names.reserve(parameter_count);
    for (std::size_t i = 0; i < parameter_count; i++) names.push_back(entries[i].name);
    return names;
}

bool Expression::compile(ErrorHandler& error) {
    // Set before any work, so a failed compilation also closes the list to additions.
    compiled = true;
    std::vector<ExprVariable> table;
    table.reserve(entries.size());
    ExprNameIndex index;
    const bool indexed = entries.size() > INDEXED_COMPILE_SIZE;
    for (std::size_t i = 0; i < entries.size(); i++) {
        NamedExpression& entry = entries[i];
        if (!entry.expression.empty() && !entry.code) {
            int64_t position = 0;
            // The table holds only the entries before this one, so a text that names itself or a
            // later entry fails as an unknown name, and cycles cannot arise.
            entry.code.reset(compile_expr(entry.expression.c_str(), entry.expression.size(), table.data(),
                                          table.size(), &position, indexed ? &index : nullptr));
            // Entries from here on stay without code, and evaluation leaves their values as they
            // are.
            if (!entry.code) {
                error.set_error("Compilation error near position " + std::to_string(position) +
                                " in expression \"" + entry.expression + "\".");
                return false;
            }
        }
        table.push_back({entry.name.c_str(), &entry.value, ExprVariableNode});
        // emplace keeps the first row of a repeated name, which is also the one that the scan from
        // the front finds.
        if (indexed) index.emplace(entry.name, i);
    }
    return true;
}

// Trees read the values of earlier entries, so the order matters. With u = 3, "2 * u^2" named y
// becomes 18, and a following "y + 1" then sees 18 and gives 19.
void Expression::evaluation_pass() {
    for (std::size_t i = parameter_count; i < entries.size(); i++) {
        NamedExpression& entry = entries[i];
        if (entry.code) entry.value = eval_expr(entry.code.get());
    }
}

bool Expression::evaluate(double x) {
    if (parameter_count != 1) return false;
    entries[0].value = x;
    evaluation_pass();
    return true;
}

bool Expression::evaluate(const double* values, std::size_t count) {
    if (count != parameter_count) return false;
    for (std::size_t i = 0; i < count; i++) entries[i].value = values[i];
    evaluation_pass();
    return true;
}

double* Expression::value(int64_t index) {
    if (entries.empty()) return nullptr;
    const int64_t n = static_cast<int64_t>(entries.size());
    int64_t i = index;
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        // Far indices wrap around. With 3 entries, -1 gives 2 by the single addition above, 4
        // gives 4 % 3 = 1, and -4 gives -4 % 3 = -1, then 2.
        i = index % n;
        if (i < 0) i += n;
    }
    return &entries[static_cast<std::size_t>(i)].value;
}

const double* Expression::value(int64_t index) const { return const_cast<Expression*>(this)->value(index); }

// Current values count only for constants, where NaN differs from NaN. Parameters compare by name,
// and entries with a text by name and text, so evaluating one side does not change the result.
bool Expression::operator==(const Expression& other) const {
    if (this == &other) return true;
    if (parameter_count != other.parameter_count || entries.size() != other.entries.size()) return false;
    for (std::size_t i = 0; i < entries.size(); i++) {
        const NamedExpression& a = entries[i];
        const NamedExpression& b = other.entries[i];
        if (a.name != b.name) return false;
        if (i < parameter_count) continue;
        if (a.expression != b.expression) return false;
        if (a.expression.empty() && !(a.value == b.value)) return false;
    }
    return true;
}

void Expression::swap(Expression& other) {
    // Swapping vectors exchanges their buffers without moving the entries, so the addresses inside
    // the compiled trees stay valid.
    entries.swap(other.entries);
    std::swap(parameter_count, other.parameter_count);
    std::swap(compiled, other.compiled);
}

std::string Expression::str(bool repr) const {
    std::ostringstream out;
    // The classic locale keeps a decimal point and no digit grouping, whatever the global locale
    // is.
    out.imbue(std::locale::classic());
    const std::size_t named = named_count();
    // One parameter u and one entry give Expression(parameter=u, expression=("y", "2 * u^2")).
    // Square brackets appear only around more than one item.
    if (repr) {
        out << "Expression(parameter=";
        if (parameter_count > 1) out << '[';
        for (std::size_t i = 0; i < parameter_count; i++) out << (i > 0 ? ", " : "") << entries[i].name;
        if (parameter_count > 1) out << ']';
        out << ", expression=";
        if (named > 1) out << '[';
        for (std::size_t i = parameter_count; i < entries.size(); i++) {
            const NamedExpression& entry = entries[i];
            out << (i > parameter_count ? ", " : "") << "(\"" << entry.name << "\", ";
            if (entry.expression.empty())
                out << entry.value;
            else
                out << '"' << entry.expression << '"';
            out << ')';
        }
        if (named > 1) out << ']';
        out << ')';
    } else {
        for (std::size_t i = parameter_count; i < entries.size(); i++) {
            const NamedExpression& entry = entries[i];
            if (i > parameter_count) out << '\n';
            out << entry.name << " = ";
            if (entry.expression.empty())
                out << entry.value;
            else
                out << entry.expression;
        }
    }
    return out.str();
}

std::shared_ptr<Expression> make_expression_copy(const Expression& expression) {
    return std::make_shared<Expression>(expression);
}

// The span refers to the entries of the expression, which must outlive this object and keep its
// list unchanged. Up to 16 parameters use the inline arrays; with 17 both pointers move to the
// vectors.
ExpressionArguments::ExpressionArguments(const Expression& expression) : parameters_(expression.parameters()) {
    if (parameters_.size() <= inline_values_.size()) return;
    more_values_.assign(parameters_.size(), 0.0);
    more_set_.assign(parameters_.size(), 0);
    values_ = more_values_.data();
    set_ = more_set_.data();
}

ArgumentStatus ExpressionArguments::take_positional(std::size_t count) {
    if (count > parameters_.size()) return ArgumentStatus::too_many;
    // Only the flags are set here; the caller writes the values through operator[].
    std::fill_n(set_, count, char(1));
    return ArgumentStatus::taken;
}

ArgumentStatus ExpressionArguments::take_named(std::string_view name, std::size_t& index) {
    // After already_set, index still names the parameter concerned; after unknown_name it equals
    // the parameter count and must not be used.
    for (index = 0; index < parameters_.size(); index++)
        if (parameters_[index].name == name) break;
    if (index == parameters_.size()) return ArgumentStatus::unknown_name;
    if (set_[index]) return ArgumentStatus::already_set;
    set_[index] = 1;
    return ArgumentStatus::taken;
}

}  // namespace lumo
