#pragma once

// Named numeric expressions over parameters: the parameters come first, then named constants and
// expression texts. Each text is compiled once against the parameters and the entries before it;
// an evaluation sets the parameters and recomputes the compiled entries in entry order.
//
// Typical use by a consumer that samples a function many times:
//     Expression e({"u"});
//     e.add_expression("y", "2 * u^2");
//     if (!e.compile(error)) ...;
//     for (double u : samples) { e.evaluate(u); use(*e.value(-1)); }

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/expression_engine.h"

namespace lumo {

class LmxStream;

struct NamedExpression {
    std::string name;
    std::string expression;  // empty for parameters and constants
    double value = 0.0;
    ExprTree code;           // null until compiled; always null for parameters and constants
};

class Expression : public BaseType {
public:
    std::vector<NamedExpression> entries;
    std::size_t parameter_count = 0;
    bool compiled = false;

    explicit Expression(std::vector<std::string> parameter_names = {});
    // Same parameters, entries and values (without code) and a copy of the Properties; the copy
    // compiles itself as far as its texts compile.
    Expression(const Expression& other);
    Expression& operator=(const Expression&) = delete;

    // Additions are ignored once compiled (compiled trees point into `entries`).
    void add_value(std::string name, double value);
    void add_expression(std::string name, std::string text, double value = 0.0);
    // An expression named "unnamed_<k>", k the number of named entries before it.
    void add_unnamed_expression(std::string text);

    std::vector<std::string> parameter_names() const;
    std::size_t named_count() const { return entries.size() - parameter_count; }
    // The parameter entries, then the named expressions and constants after them.
    std::span<const NamedExpression> parameters() const { return {entries.data(), parameter_count}; }
    std::span<const NamedExpression> named() const { return std::span(entries).subspan(parameter_count); }
    std::vector<double> named_values() const;

    // Compiles every entry that has a text and no code yet; the first failure is reported as
    // "Compilation error near position N in expression "text"." and ends the compilation.
    bool compile(ErrorHandler& error);

    // Sets the parameters and recomputes the compiled entries; false without change when the
    // number of values differs from the parameter count.
    bool evaluate(double x);
    bool evaluate(const double* values, std::size_t count);

    // Entry value at a Python-style index (taken modulo the entry count); null without entries.
    double* value(int64_t index);
    const double* value(int64_t index) const;

    bool operator==(const Expression& other) const;
    bool operator!=(const Expression& other) const { return !(*this == other); }

    void swap(Expression& other);

    std::string str(bool repr) const override;

    // Records (defined with the other records under storage/).
    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Expression>& expression,
                          ErrorHandler& error);
    static std::shared_ptr<Expression> read_lmx(LmxStream& stream, ErrorHandler& error);
    void write_lmx_data(std::string& buffer) const;
    // Replaces the parameters and entries of an uncompiled Expression with the record body;
    // false when the bytes ran out.
    bool read_lmx_data(LmxStream& stream);

    static nlohmann::json to_json(const std::shared_ptr<Expression>& expression);
    static std::shared_ptr<Expression> from_json(const nlohmann::json& json, ErrorHandler& error);
    void data_to_json(nlohmann::json& json) const;
    // Builds an uncompiled Expression from the "parameters" and "expressions" keys; exceptions of
    // the JSON library and "Invalid expression variant: ..." propagate.
    static std::shared_ptr<Expression> data_from_json(const nlohmann::json& json);

private:
    void evaluation_pass();
};

std::shared_ptr<Expression> make_expression_copy(const Expression& expression);

// How one argument of a call with parameter values was taken (see ExpressionArguments).
enum class ArgumentStatus { taken, too_many, unknown_name, already_set };

// The parameter values of one evaluation: the first ones by position, then others by name; parameters left
// out are 0. Room for the usual few parameters is kept inline.
class ExpressionArguments {
public:
    explicit ExpressionArguments(const Expression& expression);
    ExpressionArguments(const ExpressionArguments&) = delete;
    ExpressionArguments& operator=(const ExpressionArguments&) = delete;

    // The first `count` parameters come by position: too_many when there are fewer parameters.
    ArgumentStatus take_positional(std::size_t count);
    // The index of the parameter of that name: unknown_name when there is none, already_set when it was
    // given before.
    ArgumentStatus take_named(std::string_view name, std::size_t& index);
    double& operator[](std::size_t index) { return values_[index]; }
    // Evaluates the expression the values were made for.
    void evaluate(Expression& expression) const { expression.evaluate(values_, parameters_.size()); }

private:
    std::span<const NamedExpression> parameters_;
    std::array<double, 16> inline_values_{};
    std::array<char, 16> inline_set_{};
    std::vector<double> more_values_;
    std::vector<char> more_set_;
    double* values_ = inline_values_.data();
    char* set_ = inline_set_.data();
};

}  // namespace lumo
