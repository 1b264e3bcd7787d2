#pragma once

// Verilog-A text of one module under construction: declarations, analog initial and analog block statements
// and analog functions, with the module's identifiers handed out in one place. Emitters pass signals between
// each other as expression texts; every number is written through format_real and every identifier through
// VerilogABuilder::unique.

#include <memory>
#include <optional>
#include <string>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_handler.h"

namespace lumo {

class Expression;
class Interpolator;
class PoleResidueMatrix;

// A signal as Verilog-A expressions of its real and imaginary parts; `imag` is empty for a real signal
// (electrical quantities) and set for a complex envelope (optical fields).
struct VerilogASignal {
    std::string real;
    std::string imag;

    bool is_complex() const { return !imag.empty(); }
    bool operator==(const VerilogASignal& other) const = default;
};

// What `interpolate` made of an interpolator.
enum class VerilogAInterpolation { Done = 0, Unsupported = 1, InvalidData = 2 };

class VerilogABuilder {
public:
    // Texts stored without their trailing semicolons (the module writer adds one to each).
    std::vector<std::string> declarations;
    std::vector<std::string> initial_statements;
    std::vector<std::string> statements;
    // Complete analog function definitions, trimmed at both ends.
    std::vector<std::string> functions;
    // (minimum, maximum) in hertz of every fitted model an emitter recorded.
    std::vector<std::pair<double, double>> fitted_frequency_ranges;
    // The genvar of the channel loop and the number of channels; both empty without loop.
    std::string loop_variable;
    std::string loop_count;
    // Every identifier handed out or reserved.
    std::unordered_set<std::string> names;

    VerilogABuilder() = default;
    // Loop mode: every node and variable becomes an array with one element per channel, referenced at the
    // loop variable (declared here as genvar).
    VerilogABuilder(std::string loop_variable, std::string loop_count);

    bool in_loop() const { return !loop_variable.empty(); }

    // A fresh identifier derived from `text` (sanitized, then suffixed _2, _3, ... while taken).
    std::string unique(const std::string& text);
    // Takes `name` unchanged.
    void reserve(const std::string& name);
    void declare(const std::string& text);
    void initial(const std::string& text);
    void equation(const std::string& text);
    void function(const std::string& text);
    // A unique electrical node (array in loop mode); its reference.
    std::string node(const std::string& text);
    // A unique real variable (array in loop mode); its reference.
    std::string variable(const std::string& text);
    // A variable assigned `if_true` when `condition` holds, else `if_false`; its reference.
    std::string select(const std::string& condition, const std::string& if_true, const std::string& if_false,
                       const std::string& name);
    void fit_frequency_range(double minimum, double maximum) { fitted_frequency_ranges.emplace_back(minimum, maximum); }

    // State of a first-order low-pass with per-step feedback `coefficient` (0 to 1) at `time_step` seconds:
    // the filtered expression, or an empty text after an error.
    std::string low_pass(const std::string& input, double coefficient, double time_step, const std::string& name,
                         ErrorHandler& error);
    // The signal delayed by `delay` seconds (held at zero in transient analysis until then); with a carrier
    // frequency expression (hertz) the delay's phase at the carrier is applied first.
    VerilogASignal delay_signal(const VerilogASignal& signal, double delay, const std::string& name,
                                const std::optional<std::string>& carrier_frequency, ErrorHandler& error);
    // A white-noise source of `power` (an expression) with a unique label.
    std::string white_noise(const std::string& power, const std::string& name);
    // Analog functions evaluating a one-dimensional interpolator at `input`; their calls in `out`.
    VerilogAInterpolation interpolate(const Interpolator& interpolator, const std::string& input,
                                      const std::string& name, VerilogASignal& out, ErrorHandler& error);
    // One real output per named expression of `expression`, over the real parts of `inputs` (one per
    // parameter); false with the error reported.
    bool expression(const Expression& expression, const std::vector<VerilogASignal>& inputs, const std::string& name,
                    std::vector<VerilogASignal>& outputs, ErrorHandler& error);
    // State equations of a pole-residue matrix: one output per key, complex where `output_kinds` is true;
    // false with the error reported.
    bool pole_residue(const std::vector<VerilogASignal>& inputs, const std::vector<std::string>& keys,
                      const PoleResidueMatrix& matrix, const std::vector<bool>& output_kinds, const std::string& name,
                      const std::optional<std::string>& carrier_frequency, std::vector<VerilogASignal>& outputs,
                      ErrorHandler& error);

private:
    // Per sanitized base, the last suffix counter `unique` reached: the names before it are all taken (names
    // are never released), so the search resumes there instead of starting again at 2.
    std::unordered_map<std::string, uint64_t> next_counter_;

    std::string delay_component(const std::string& component, const std::string& delay_text, const std::string& name,
                                const std::string& suffix);
};

// The condition that holds in transient analysis.
inline constexpr const char* VERILOG_A_TRANSIENT = "analysis(\"tran\")";

// %.17e of a finite number; "0.0" after reporting "Cannot emit non-finite numeric value <nan|inf|-inf>.".
std::string format_real(double value, ErrorHandler& error);
// Letters and digits kept, a character of several bytes or any other byte as "_", outer underscores removed;
// "model" when nothing is left; "m_" in front of a leading digit or a reserved word.
std::string sanitize_identifier(const std::string& text);
bool is_reserved_identifier(const std::string& text);
// The text in quotes for a message, as the repr of a Python str for ASCII text.
std::string quote_text(const std::string& text);
// Printable ASCII kept, a character of several bytes or any other byte as a space.
std::string printable_ascii(const std::string& text);
// The strings with `separator` before each one that follows a non-empty text.
std::string join_strings(const std::vector<std::string>& strings, const std::string& separator);
VerilogASignal conjugate_signal(const VerilogASignal& signal);
// End offset of the number at `start` in the forms strtod reads (decimal or hexadecimal); `start` when none.
std::size_t scan_number(const std::string& text, std::size_t start);

// Signal primitives: every operand in parentheses; the term "0.0" is left out of sums.
std::string sum_terms(const std::vector<std::string>& terms);
VerilogASignal sum_signals(const std::vector<VerilogASignal>& signals);
VerilogASignal multiply_signal(double constant_real, double constant_imag, const VerilogASignal& signal,
                               ErrorHandler& error);
VerilogASignal multiply_dynamic(const VerilogASignal& a, const VerilogASignal& b);
VerilogASignal polar(const std::string& amplitude, const std::string& phase);

// Body lines of an analog function of `value`: a bisection over the linear pieces first to last.
void emit_linear_segments(const std::string& target, const std::vector<double>& xs, const std::vector<double>& ys,
                          std::size_t first, std::size_t last, const std::string& indent,
                          std::vector<std::string>& lines, ErrorHandler& error);
// Body lines of an analog function of `value`: the polynomial through every sample (at least two) in Horner
// form over u, 0 at the first sample and 1 at the last; `clamp` keeps the argument within the samples.
void emit_polynomial(const std::string& target, const std::vector<double>& xs, const std::vector<double>& ys,
                     bool clamp, std::vector<std::string>& lines, ErrorHandler& error);

// What an interpolator's two analog functions share.
struct InterpolatorFunctionContext {
    VerilogABuilder& builder;
    const std::string& base_name;
    bool polynomial;
    std::size_t count;
    ErrorHandler& errors;
    const std::vector<double>& coordinates;
    bool clamp;
    const std::string& input;
};

// Adds the analog function of one component ("re" or "im") and returns its call on the input.
std::string emit_interpolator_function(const InterpolatorFunctionContext& context, const std::vector<double>& values,
                                       const std::string& suffix);

}  // namespace lumo
