/*
 * Builds the pieces of a Verilog-A module as text: unique names, declarations, statements, analog
 * functions and the expressions that connect them. A signal is a pair of expression strings, and
 * an empty imaginary part marks it as real, which the signal functions use to leave out needless
 * terms. Builder methods that need storage first claim a name, then append a declaration and the
 * statements that fill it, and return the text by which later expressions refer to it. Numbers
 * pass through format_real, which reports a non-finite value but still returns usable text, so
 * callers must look at the ErrorHandler before using the result.
 */
#include "verilog_a/builder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/interpolator.h"
#include "base/math_constants.h"

namespace lumo {

namespace {

// Words a module identifier must not be, each framed by spaces.
const std::string RESERVED_WORDS =
    " abstol access alias aliasparam always analog analysis and assign automatic begin branch buf bufif0 bufif1 "
    "case casex casez cell cmos config connect connectmodule connectrules continuous ddt_nature default defparam "
    "derivative design discipline discrete domain edge else end endcase endconfig endconnectrules enddiscipline "
    "endfunction endgenerate endmodule endnature endparamset endprimitive endspecify endtable endtask event exclude "
    "final_step flow for force forever fork from function generate genvar ground highz0 highz1 if ifnone "
    "idt_nature incdir include inf initial initial_step inout input instance integer join large liblist library "
    "localparam macromodule medium module nand nature negedge nmos nor noshowcancelled not notif0 notif1 or output "
    "parameter paramset pmos posedge potential primitive pull0 pull1 pulldown pullup pulsestyle_ondetect "
    "pulsestyle_onevent rcmos real realtime reg release repeat resolveto rnmos root rpmos rtran rtranif0 rtranif1 "
    "scalared showcancelled signed small specify specparam strong0 strong1 string supply0 supply1 table task time "
    "tran tranif0 tranif1 transition tri tri0 tri1 triand trior trireg units unsigned use vectored wait wand weak0 "
    "weak1 while wire wor xnor xor ";

// UTF-8 continuation bytes have the form 10xxxxxx. Skipping them lets a multi-byte character count
// once, through its lead byte.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Stored fragments carry no terminator: "x = 1;;" becomes "x = 1". Trimming stops at the first
// other character, blanks included.
std::string without_trailing_semicolons(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ';') end--;
    return text.substr(0, end);
}

// The ASCII characters that Python's str.strip removes, including the four separators 0x1C to 0x1F
// that C's isspace leaves out in the default locale.
bool is_function_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' ||
           c == '\x1e' || c == '\x1f';
}

// The transient-analysis condition that holds a delayed value at zero until the delay has passed.
std::string delay_condition(const std::string& delay_text) {
    return std::string(VERILOG_A_TRANSIENT) + " && $abstime < (" + delay_text + ")";
}

}  // namespace

// Text functions.

std::string format_real(double value, ErrorHandler& error) {
    if (!std::isfinite(value)) {
        const char* word = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
        error.set_error(std::string("Cannot emit non-finite numeric value ") + word + ".");
        // A valid literal is returned after the error so that the caller can finish its text
        // without a special case.
        return "0.0";
    }
    char buffer[40];
    // Seventeen decimals give 18 significant digits, enough to read back the same double; 0.5
    // becomes "5.00000000000000000e-01". The longest result has 25 characters and fits the buffer.
    // Zero comes out in this long form too, not as the "0.0" that sum_terms drops.
    const int length = std::snprintf(buffer, sizeof buffer, "%.17e", value);
    return std::string(buffer, std::size_t(length > 0 ? length : 0));
}

bool is_reserved_identifier(const std::string& text) {
    // The added spaces make this a whole-word search: "end" is found as a word, while "en" is not
    // found inside it. The comparison is case-sensitive, as Verilog-A keywords are.
    return RESERVED_WORDS.find(" " + text + " ") != std::string::npos;
}

// Turns free text into an identifier: "3dB gain" gives "m_3dB_gain", "wire" gives "m_wire", and
// text without an ASCII letter or digit gives "model". Different texts can give the same result,
// so unique handles the collisions.
std::string sanitize_identifier(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (is_ascii_letter(c) || is_ascii_digit(c))
            result += c;
        else if (!is_continuation(static_cast<unsigned char>(c)))
            result += '_';
    }
    const std::size_t first = result.find_first_not_of('_');
    if (first == std::string::npos) return "model";
    // Trimming the underscores leaves a letter or digit in front, so the prefix is needed only for
    // a digit or a reserved word.
    result = result.substr(first, result.find_last_not_of('_') - first + 1);
    if (is_ascii_digit(result[0]) || is_reserved_identifier(result)) result = "m_" + result;
    return result;
}

// Quotes in the style of Python's repr: single quotes, unless the text has a single quote and no
// double one. So it's is wrapped in double quotes without a backslash, while text with both kinds
// gets single quotes and escaped inner ones. Bytes from 0x80 up are copied unchanged, which keeps
// UTF-8 intact.
std::string quote_text(const std::string& text) {
    const char quote =
        text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
    static const char HEX[] = "0123456789abcdef";
    std::string result(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            result += '\\';
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\t') {
            result += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            // Other control characters become two hex digits, high half first: byte 0x1B is
            // written as \x1b.
            result += "\\x";
            result += HEX[byte >> 4];
            result += HEX[byte & 15];
        } else {
            result += c;
        }
    }
    result += quote;
    return result;
}

// The result is a single line, since line breaks and tabs become spaces too. A multi-byte
// character leaves one space, not one per byte.
std::string printable_ascii(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E)
            result += c;
        else if (!is_continuation(byte))
            result += ' ';
    }
    return result;
}

std::string join_strings(const std::vector<std::string>& strings, const std::string& separator) {
    std::string result;
    for (const std::string& s : strings) {
        // The separator depends on the text so far, so empty strings at the front add none: "",
        // "a" joins to "a", but "a", "", "b" keeps both separators.
        if (!result.empty()) result += separator;
        result += s;
    }
    return result;
}

VerilogASignal conjugate_signal(const VerilogASignal& signal) {
    if (signal.imag.empty()) return signal;
    return {signal.real, "-(" + signal.imag + ")"};
}

// The builder.

VerilogABuilder::VerilogABuilder(std::string loop_variable_name, std::string loop_count_text)
    : loop_variable(std::move(loop_variable_name)), loop_count(std::move(loop_count_text)) {
    // The loop variable is claimed before any other name, so unique cannot hand it out, and its
    // genvar line is the first declaration.
    names.insert(loop_variable);
    declare("genvar " + loop_variable);
}

// Three requests for "ring" return "ring", "ring_2" and "ring_3". The counter is kept per base
// name and holds the last number tried, so later requests do not search again from 2. The loop is
// still needed because "ring_2" may have been claimed directly, by its own text or through
// reserve.
std::string VerilogABuilder::unique(const std::string& text) {
    const std::string base = sanitize_identifier(text);
    if (names.insert(base).second) return base;
    uint64_t& counter = next_counter_.try_emplace(base, 2).first->second;
    std::string candidate = base + "_" + std::to_string(counter);
    while (names.count(candidate)) candidate = base + "_" + std::to_string(++counter);
    names.insert(candidate);
    return candidate;
}

// The name is taken as it stands, without sanitizing, and reserving it twice has no further
// effect.
void VerilogABuilder::reserve(const std::string& name) { names.insert(name); }

void VerilogABuilder::declare(const std::string& text) { declarations.push_back(without_trailing_semicolons(text)); }

void VerilogABuilder::initial(const std::string& text) {
    initial_statements.push_back(without_trailing_semicolons(text));
}

void VerilogABuilder::equation(const std::string& text) { statements.push_back(without_trailing_semicolons(text)); }

// Unlike the other fragments, a function keeps its semicolons, as it is a complete block; only the
// blanks around it go.
void VerilogABuilder::function(const std::string& text) {
    std::size_t first = 0, end = text.size();
    while (first < end && is_function_blank(text[first])) first++;
    while (end > first && is_function_blank(text[end - 1])) end--;
    functions.push_back(text.substr(first, end - first));
}

// Returns the text to use in expressions, not always the declared name. In a loop with variable
// "i" and count "N", a node "n" is declared as "electrical [0:N-1] n" and returned as "n[i]", so
// each iteration has its own node.
std::string VerilogABuilder::node(const std::string& text) {
    const std::string name = unique(text);
    if (!in_loop()) {
        declare("electrical " + name);
        return name;
    }
    declare("electrical [0:" + loop_count + "-1] " + name);
    return name + "[" + loop_variable + "]";
}

std::string VerilogABuilder::variable(const std::string& text) {
    const std::string name = unique(text);
    if (!in_loop()) {
        declare("real " + name);
        return name;
    }
    // For a real array the range follows the name, whereas an electrical vector in node has it in
    // front.
    declare("real " + name + "[0:" + loop_count + "-1]");
    return name + "[" + loop_variable + "]";
}

// The choice is stored through an assignment statement, so statements that compute the condition
// or either value must be added before this call.
std::string VerilogABuilder::select(const std::string& condition, const std::string& if_true,
                                    const std::string& if_false, const std::string& name) {
    const std::string v = variable(name);
    equation("if (" + condition + ") " + v + " = (" + if_true + "); else " + v + " = (" + if_false + ")");
    return v;
}

// Signal primitives.

std::string sum_terms(const std::vector<std::string>& terms) {
    std::string result;
    for (const std::string& term : terms) {
        // Only the exact text "0.0" counts as zero. Each remaining term is put in parentheses, so
        // a term that is itself a sum or starts with a minus keeps its meaning.
        if (term == "0.0") continue;
        if (!result.empty()) result += " + ";
        result += "(" + term + ")";
    }
    return result.empty() ? "0.0" : result;
}

VerilogASignal sum_signals(const std::vector<VerilogASignal>& signals) {
    std::vector<std::string> reals, imags;
    reals.reserve(signals.size());
    for (const VerilogASignal& s : signals) {
        reals.push_back(s.real);
        if (!s.imag.empty()) imags.push_back(s.imag);
    }
    // The imaginary part stays empty when all inputs are real, so the sum of real signals is still
    // recognised as real.
    return {sum_terms(reals), imags.empty() ? std::string() : sum_terms(imags)};
}

// Forms (cr + i*ci)*(re + i*im) with constant coefficients and leaves out products with a zero
// one. The minus of ci*im is folded into the constant. With cr = 0 and ci = 1, a real signal s
// gives the real part "0.0" and an imaginary part of one times s.
VerilogASignal multiply_signal(double cr, double ci, const VerilogASignal& s, ErrorHandler& error) {
    // A NaN component takes part, so that the formatter reports it.
    const bool use_real = cr != 0.0 || std::isnan(cr);
    const bool use_imag = ci != 0.0 || std::isnan(ci);
    std::vector<std::string> real_terms, imag_terms;
    if (use_real) real_terms.push_back("(" + format_real(cr, error) + ")*(" + s.real + ")");
    if (use_imag && s.is_complex()) real_terms.push_back("(" + format_real(-ci, error) + ")*(" + s.imag + ")");
    if (use_real && s.is_complex()) imag_terms.push_back("(" + format_real(cr, error) + ")*(" + s.imag + ")");
    if (use_imag) imag_terms.push_back("(" + format_real(ci, error) + ")*(" + s.real + ")");
    // A complex input stays complex even if all its imaginary terms were dropped; the part is then
    // "0.0" rather than empty.
    return {sum_terms(real_terms), s.is_complex() || use_imag ? sum_terms(imag_terms) : std::string()};
}

// Both factors are expressions, so no term can be left out by value, and the product is complex in
// form even for two real signals.
VerilogASignal multiply_dynamic(const VerilogASignal& a, const VerilogASignal& b) {
    const std::string ai = a.imag.empty() ? "0.0" : a.imag;
    const std::string bi = b.imag.empty() ? "0.0" : b.imag;
    return {"(" + a.real + ")*(" + b.real + ") - (" + ai + ")*(" + bi + ")",
            "(" + a.real + ")*(" + bi + ") + (" + ai + ")*(" + b.real + ")"};
}

VerilogASignal polar(const std::string& amplitude, const std::string& phase) {
    return {"(" + amplitude + ")*cos(" + phase + ")", "(" + amplitude + ")*sin(" + phase + ")"};
}

// Writes a first-order filter as dV/dt = rate*(input - V) with rate = -ln(coefficient)/time_step,
// so the coefficient is the share of the distance to a constant input that remains after one time
// step. With 0.5 and a step of 1e-12 the rate is about 6.93e11 and half the distance is closed
// each picosecond.
std::string VerilogABuilder::low_pass(const std::string& input, double coefficient, double time_step,
                                      const std::string& name, ErrorHandler& error) {
    if (!std::isfinite(coefficient) || coefficient < 0 || coefficient > 1) {
        error.set_error("Low-pass coefficient must be finite and between zero and one.");
        return {};
    }
    // Both ends are handled apart. Zero would need an infinite rate, so the input passes straight
    // through; one would give rate zero, so the output is a constant zero and no node is declared.
    if (coefficient == 0) return input;
    const std::string zero = format_real(0.0, error);
    if (coefficient == 1) return zero;
    const std::string n = node(name);
    // In a transient run the filter starts from zero; in other analyses it starts from the input,
    // where the integrated difference is zero.
    const std::string initial_value = select(VERILOG_A_TRANSIENT, zero, input, name + "_initial");
    const std::string rate = format_real(-std::log(coefficient) / time_step, error);
    equation("V(" + n + ") <+ idt((" + rate + ")*((" + input + ") - V(" + n + ")), " + initial_value + ")");
    return "V(" + n + ")";
}

// Adds two variables, one for the absdelay output and one that replaces it with zero until the
// delay has passed. The delay is also given as the maximum delay, since it is constant.
std::string VerilogABuilder::delay_component(const std::string& component, const std::string& delay_text,
                                             const std::string& name, const std::string& suffix) {
    const std::string w = variable(name + "_" + suffix);
    equation(w + " = absdelay(" + component + ", " + delay_text + ", " + delay_text + ")");
    return select(delay_condition(delay_text), "0.0", w, name + "_" + suffix + "_initialized");
}

VerilogASignal VerilogABuilder::delay_signal(const VerilogASignal& signal, double delay, const std::string& name,
                                             const std::optional<std::string>& carrier_frequency,
                                             ErrorHandler& error) {
    if (!std::isfinite(delay) || delay < 0) {
        error.set_error("Delay must be finite and non-negative.");
        return signal;
    }
    if (delay == 0) return signal;
    VerilogASignal delayed = signal;
    // Turns the signal by the phase 2*pi*delay*frequency before delaying it, so the frequency is
    // the one present when the signal entered. A delay of 1e-12 at 2.5e11 Hz gives a quarter turn,
    // which moves a real 1 into the imaginary part; the result is therefore complex even for a
    // real input.
    if (carrier_frequency) {
        const std::string phase =
            "(" + format_real(delay * TWO_PI, error) + ")*(" + *carrier_frequency + ")";
        delayed = multiply_dynamic(polar("1.0", phase), signal);
    }
    const std::string d = format_real(delay, error);
    VerilogASignal result;
    result.real = delay_component(delayed.real, d, name, "re");
    if (delayed.is_complex()) result.imag = delay_component(delayed.imag, d, name, "im");
    return result;
}

// The name labels the source in a simulator's noise report, where sources of the same name are
// combined; a unique one keeps each contribution apart.
std::string VerilogABuilder::white_noise(const std::string& power, const std::string& name) {
    return "white_noise(" + power + ", \"" + unique(name) + "\")";
}

// Writes a binary search over the pieces first to last, where piece k runs from xs[k] to xs[k +
// 1]; xs must therefore reach index last + 1. The first and last pieces have no outer bound, so
// without clamping they extend as straight lines.
void emit_linear_segments(const std::string& target, const std::vector<double>& xs, const std::vector<double>& ys,
                          std::size_t first, std::size_t last, const std::string& indent,
                          std::vector<std::string>& lines, ErrorHandler& error) {
    // Depth is the logarithm of the number of pieces.
    if (first == last) {
        const std::size_t k = first;
        lines.push_back(indent + target + " = " + format_real(ys[k], error) + " + (" +
                        format_real((ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k]), error) + ")*(value - " +
                        format_real(xs[k], error) + ");");
        return;
    }
    // Rounding up makes mid at least first + 1, so both halves hold a piece and mid - 1 cannot
    // wrap. For pieces 0 to 2 mid is 1: values below xs[1] use piece 0, and xs[1] itself goes to
    // the right half.
    const std::size_t mid = (first + last + 1) / 2;
    const std::string inner = indent + "    ";
    lines.push_back(indent + "if (value < " + format_real(xs[mid], error) + ") begin");
    emit_linear_segments(target, xs, ys, first, mid - 1, inner, lines, error);
    lines.push_back(indent + "end else begin");
    emit_linear_segments(target, xs, ys, mid, last, inner, lines, error);
    lines.push_back(indent + "end");
}

// Writes the polynomial through all samples in u, which runs from 0 to 1 over the coordinates and
// keeps the powers small. It needs at least two strictly increasing coordinates, as the span and
// their differences are divisors.
void emit_polynomial(const std::string& target, const std::vector<double>& xs, const std::vector<double>& ys,
                     bool clamp, std::vector<std::string>& lines, ErrorHandler& error) {
    const std::size_t n = xs.size();
    const double x0 = xs[0];
    const double span = xs[n - 1] - x0;
    std::vector<double> t(n);
    for (std::size_t k = 0; k < n; k++) t[k] = (xs[k] - x0) / span;
    std::vector<double> q = ys;
    // Newton's divided differences, computed in place; j runs downwards because q[j - 1] must
    // still hold the previous round's value. For xs 0, 1, 2 and ys 0, 1, 4 the t are 0, 0.5, 1 and
    // q becomes 0, 2, 4.
    for (std::size_t k = 0; k + 1 < n; k++)
        for (std::size_t j = n - 1; j >= k + 1; j--) q[j] = (q[j] - q[j - 1]) / (t[j] - t[j - k - 1]);
    // Expands the Newton form into plain powers of u, from the innermost factor outwards. In the
    // same example q turns from 0, 2, 4 into 0, 0, 4, that is 4*u*u, which gives 4 at x = 2 where
    // u is 1.
    for (std::size_t m = n - 1; m >= 1; m--)
        for (std::size_t j = m - 1; j + 2 <= n; j++) q[j] = q[j] - t[m - 1] * q[j + 1];
    const std::string argument =
        clamp ? "min(max(value, " + format_real(x0, error) + "), " + format_real(xs[n - 1], error) + ")" : "value";
    std::string p = format_real(q[n - 1], error);
    // Nests the coefficients by Horner's rule from the highest power down; the test before the
    // decrement lets the unsigned index reach 0 without wrapping.
    for (std::size_t j = n - 1; j-- > 0;) p = format_real(q[j], error) + " + u*(" + p + ")";
    lines.push_back("        u = (" + argument + " - " + format_real(x0, error) + ")/" + format_real(span, error) + ";");
    lines.push_back("        " + target + " = " + p + ";");
}

// Adds one analog function to the builder and returns the text of a call to it with the context's
// input. A Verilog-A function returns what is assigned to its own name, so that name is passed on
// as the target of the emitted lines.
std::string emit_interpolator_function(const InterpolatorFunctionContext& context, const std::vector<double>& values,
                                       const std::string& suffix) {
    const std::string name = context.builder.unique(context.base_name + "_" + suffix);
    const std::size_t n = context.count;
    ErrorHandler& errors = context.errors;
    std::vector<std::string> lines = {"analog function real " + name + ";", "    input value;", "    real value;"};
    if (context.polynomial && n > 1) lines.push_back("    real u;");
    lines.push_back("    begin");
    if (n == 1) {
        lines.push_back("        " + name + " = " + format_real(values[0], errors) + ";");
    } else if (context.polynomial) {
        emit_polynomial(name, context.coordinates, values, context.clamp, lines, errors);
    } else if (context.clamp) {
        lines.push_back("        if (value <= " + format_real(context.coordinates[0], errors) + ")");
        lines.push_back("            " + name + " = " + format_real(values[0], errors) + ";");
        lines.push_back("        else if (value >= " + format_real(context.coordinates[n - 1], errors) + ")");
        lines.push_back("            " + name + " = " + format_real(values[n - 1], errors) + ";");
        lines.push_back("        else begin");
        // n samples have n - 1 pieces, so the last piece is n - 2; the single-sample case has been
        // taken out above, where this would wrap.
        emit_linear_segments(name, context.coordinates, values, 0, n - 2, std::string(12, ' '), lines, errors);
        lines.push_back("        end");
    } else {
        emit_linear_segments(name, context.coordinates, values, 0, n - 2, std::string(8, ' '), lines, errors);
    }
    lines.push_back("    end");
    lines.push_back("endfunction");
    context.builder.function(join_strings(lines, "\n"));
    return name + "(" + context.input + ")";
}

// Unsupported means that the kind of interpolator has no Verilog-A form here, InvalidData that its
// samples cannot be used. out is written only after these checks pass.
VerilogAInterpolation VerilogABuilder::interpolate(const Interpolator& interpolator, const std::string& input,
                                                   const std::string& name, VerilogASignal& out, ErrorHandler& error) {
    const std::size_t n = interpolator.sample_count();
    // A cubic spline through at most three samples is written as one polynomial, sharing the
    // barycentric path; longer ones would need piecewise cubics and are refused.
    const bool small_spline = interpolator.method == InterpolatorMethod::CubicSpline && n <= 3;
    const bool polynomial = interpolator.method == InterpolatorMethod::Barycentric || small_spline;
    if (interpolator.coords != InterpolatorCoords::RealImag ||
        !(interpolator.method == InterpolatorMethod::Linear || polynomial)) {
        error.set_error("Verilog-A export supports only linear real_imag interpolators, barycentric ones, or cubic "
                        "splines through at most three samples.");
        return VerilogAInterpolation::Unsupported;
    }
    if (interpolator.dimension() != 1 || !interpolator.scalar_value || interpolator.y.empty()) {
        error.set_error("Verilog-A export supports only one-dimensional interpolators.");
        return VerilogAInterpolation::Unsupported;
    }
    const InterpolatorValue& value = interpolator.y[0];
    if (n == 0 || n != value.samples.size()) {
        error.set_error("Interpolator coordinates and values must have equal non-zero length.");
        return VerilogAInterpolation::InvalidData;
    }
    std::vector<double> xs(n), re(n), im(n);
    bool complex_values = false;
    for (std::size_t k = 0; k < n; k++) {
        xs[k] = interpolator.x(0, Eigen::Index(k));
        re[k] = value.samples[k].real();
        im[k] = value.real ? 0.0 : value.samples[k].imag();
        // NaN also differs from zero, so such an imaginary part gets its own function and is
        // reported by format_real.
        if (im[k] != 0.0) complex_values = true;
        if (k > 0 && xs[k] <= xs[k - 1]) {
            error.set_error("Interpolator coordinates must be strictly increasing.");
            return VerilogAInterpolation::InvalidData;
        }
    }
    const InterpolatorFunctionContext context{*this, name, polynomial, n, error, xs,
                                              interpolator.extrapolation == InterpolatorExtrapolation::Constant, input};
    out.real = emit_interpolator_function(context, re, "re");
    out.imag = complex_values ? emit_interpolator_function(context, im, "im") : std::string();
    // format_real signals non-finite samples only through error, so its final state decides the
    // result, even though out has been filled by then.
    return error.ok() ? VerilogAInterpolation::Done : VerilogAInterpolation::InvalidData;
}

}  // namespace lumo
