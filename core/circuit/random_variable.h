#pragma once

// A random variable names one keyword argument of a parametric function and describes how its value
// varies: fixed, normal, uniform or discrete. Its values belong to the embedding language (Python); the
// implementation lives with the bindings and is reached through the record slots below.
//
// Errors: every method reports failures in the ErrorHandler it is given (copies in the map's
// collector). A script-backed implementation turns an exception of its language into a script error
// there (ErrorHandler::set_script_error) before it returns: nothing is left pending for the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class LmxStream;
class Native;

enum class RandomVariableKind : int32_t { Fixed = 0, Normal = 1, Uniform = 2, Discrete = 3 };

// "Fixed", "Normal", "Uniform" or "Discrete"; kinds outside the table give "Fixed".
const char* random_variable_variant_name(RandomVariableKind kind);
// The variable's type as the API names it: "fixed", "normal", "uniform" or "discrete"; null outside the table.
const char* random_variable_type_name(RandomVariableKind kind);
// The kind of a variant name; names outside the table give fixed.
RandomVariableKind random_variable_kind_from_variant(const std::string& name);

// Which distribution arguments a random variable is made with. check() reports (as an error) a combination
// that names no distribution or more than one: "Only one of 'value', 'values', or 'value_range' can be
// specified.", "One of 'value', 'values', or 'value_range' must be specified." or "Argument 'stdev' can
// only be specified with 'value'.", in that order.
struct RandomVariableArguments {
    bool value = false;
    bool stdev = false;
    bool values = false;
    bool value_range = false;

    bool check(ErrorHandler& error) const;

    // The kind the accepted arguments make: a value is normal with a nonzero deviation (`zero_stdev` false)
    // and fixed otherwise; `count` values (-1: not a sequence) are discrete, a single one fixed at it; a
    // range is uniform. Null when the count fits, else the type refusal naming the argument: "'values'
    // must be a sequence with length greater than 0." or "'value_range' must be a sequence with length 2.".
    const char* shape(bool zero_stdev, std::ptrdiff_t count, RandomVariableKind& kind) const;
};

class RandomVariable : public BaseType {
public:
    RandomVariableKind kind = RandomVariableKind::Fixed;

    RandomVariable() : BaseType(RandomVariableType) {}
    RandomVariable(const RandomVariable&) = delete;
    RandomVariable& operator=(const RandomVariable&) = delete;

    // Moves the variable to its value at a cumulative probability in [0, 1]; false on failure.
    virtual bool set_by_cdf(double cdf, ErrorHandler& error) = 0;
    // "<Variant> random variable '<name>'" (an empty name when name_text fails); it may be called with an
    // error of the embedding language pending, which it leaves as it was.
    std::string str(bool repr) const override;
    // The number of values of a discrete variable; false on failure.
    virtual bool value_count(uint64_t& count, ErrorHandler& error) const = 0;

    // The record body after the head: kind, name and distribution (the value of a fixed variable, else
    // its specification), with the distribution in the native value encoding; in JSON the members
    // "variant", "name" and "value_spec". Writers return false on failure; readers, called on the
    // prototype, build a new variable through make_named and set_distribution (empty on failure).
    bool write_body(LmxStream& stream, std::string& buffer, ErrorHandler& error) const;
    std::shared_ptr<RandomVariable> read_body(LmxStream& stream, ErrorHandler& error) const;
    bool body_to_json(nlohmann::json& out, ErrorHandler& error) const;
    std::shared_ptr<RandomVariable> body_from_json(const nlohmann::json& json, ErrorHandler& error) const;

    // The parts of the body that belong to the embedding language: the name as UTF-8 text and the
    // distribution as a native value (false or empty on failure). name_text reports only its own failure
    // and leaves an error of that language pending before the call as it was.
    virtual bool name_text(std::string& text, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> distribution(ErrorHandler& error) const = 0;
    // A new variable of a kind with the name of a record (called on the prototype; empty on failure), and
    // the distribution of a record (a null value included: false on failure).
    virtual std::shared_ptr<RandomVariable> make_named(RandomVariableKind variable_kind, const std::string& name,
                                                       ErrorHandler& error) const = 0;
    virtual bool set_distribution(const std::shared_ptr<Native>& value, ErrorHandler& error) = 0;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<RandomVariable>& object,
                          ErrorHandler& error);
    static std::shared_ptr<RandomVariable> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<RandomVariable>& object, ErrorHandler& error);
    static std::shared_ptr<RandomVariable> from_json(const nlohmann::json& json, ErrorHandler& error);
};


// Inverse of the standard normal cumulative distribution function (algorithm AS 241, PPND16): -inf for
// p <= 0, +inf for p >= 1.
double normal_quantile(double p);

// Where a cumulative probability puts a variable. check_cdf refuses (a refused value) a probability outside
// [0, 1] or NaN: "CDF value out of range 0 - 1.". A normal variable goes to mean + deviation *
// clamped_normal_quantile(cdf), whose tails are clamped to 1e-16 and 1 - 2^-53 so that it is finite; a
// discrete one of `count` > 0 values to the value at discrete_cdf_index: floor(count * cdf), the last
// for cdf = 1.
bool check_cdf(double cdf, ErrorHandler& error);
double clamped_normal_quantile(double cdf);
std::size_t discrete_cdf_index(std::size_t count, double cdf);

}  // namespace lumo
