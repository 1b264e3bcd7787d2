/*
 * Reads S parameters from Touchstone files of version 1 and 2, and writes them as version 2.0.
 * Bytes pass from a ByteCursor through Tokens, which splits them into lower-case words and marks
 * line starts, to Reader, which interprets option line, keywords and numbers and fills the
 * caller's vectors. The matrices lie one after the other in a flat array, row by row, so that row
 * r and column c at frequency k sit at (k * n + r) * n + c. s_matrix_from_touchstone and
 * SMatrix::touchstone_data translate between this array and elements keyed by (column name, row
 * name). Failures go to the ErrorHandler, which callers have to check before they use the results.
 */
#include "circuit/touchstone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <locale>
#include <random>
#include <sstream>

#include "base/byte_cursor.h"
#include "base/math_constants.h"
#include "base/replacing_file.h"
#include "circuit/s_matrix.h"

namespace lumo {

namespace {

constexpr std::size_t READ_BUFFER = std::size_t(1) << 20;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Leading blanks that the standard number conversions skip (the tokenizer keeps vertical tab and form feed
// inside tokens).
const char* skip_conversion_space(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')) p++;
    return p;
}

// A whole token as a double, as the C library's decimal conversion reads it (decimal and hexadecimal forms,
// infinities and NaN, overflow to infinity), independently of the locale and correctly rounded.
bool token_to_double(const std::string& token, double& value) {
    const char* p = skip_conversion_space(token.data(), token.data() + token.size());
    const char* end = token.data() + token.size();
    bool negative = false;
    // std::from_chars takes no plus sign, so the sign is consumed here. It does take a minus, so a
    // second sign has to be refused or "+-1" would pass.
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || *p == '+' || *p == '-') return false;
    std::chars_format format = std::chars_format::general;
    // from_chars expects hexadecimal digits without their prefix. After the prefix a sign is
    // refused again, for the same reason as above.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        if (*p == '+' || *p == '-') return false;
        format = std::chars_format::hex;
    }
    double result = 0.0;
    const auto [stop, status] = std::from_chars(p, end, result, format);
    // The whole token has to be used up: "1.5ghz" is no number. An out-of-range number still
    // reports the end of its digits, so it gets past this test.
    if (stop != end) return false;
    if (status == std::errc::result_out_of_range) {
        // Overflow gives infinity, underflow zero: tell them apart by the decimal or binary exponent.
        const char* marker = format == std::chars_format::hex ? std::find_if(p, end, [](char c) { return c == 'p' || c == 'P'; })
                                                              : std::find_if(p, end, [](char c) { return c == 'e' || c == 'E'; });
        // from_chars leaves the result untouched when out of range, so it is set here: "1e999"
        // becomes infinity, "1e-999" becomes 0.
        const bool tiny = marker != end && marker + 1 < end && marker[1] == '-';
        result = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (status != std::errc()) {
        return false;
    }
    value = negative ? -result : result;
    return true;
}

// A whole token as the C library's unsigned decimal conversion reads it (a minus sign negates modulo 2^64,
// overflow gives the largest value).
bool token_to_count(const std::string& token, uint64_t& value) {
    const char* end = token.data() + token.size();
    const char* p = skip_conversion_space(token.data(), end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end) return false;
    uint64_t result = 0;
    bool overflow = false;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = uint64_t(*p - '0');
        // Tests before multiplying whether the next digit still fits. For the digit 5 the limit is
        // 1844674407370955161, so 18446744073709551615 passes, while the same number ending in 6
        // overflows. The loop goes on after an overflow so that a later non-digit is still
        // refused.
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
        result = result * 10 + digit;
    }
    // Overflow takes precedence over the minus sign; without overflow "-1" gives
    // 18446744073709551615.
    if (overflow) result = std::numeric_limits<uint64_t>::max();
    else if (negative) result = uint64_t(0) - result;
    value = result;
    return true;
}

// Whitespace-separated tokens, lower-cased, with comments skipped.
class Tokens {
public:
    explicit Tokens(ByteCursor& input) : input_(input) {}

    // The next token and whether a line break preceded it (the first token counts as at the start of a
    // line); false at the end of the input.
    bool next(std::string& token, bool& line_start) {
        token.clear();
        line_start = first_;
        first_ = false;
        for (;;) {
            // Blanks and comments are passed over in a loop, since several comment lines may
            // follow each other. A line break anywhere on the way marks the coming token as the
            // first of its line.
            int c = get();
            while (c >= 0 && is_space(c)) {
                if (c == '\r' || c == '\n') line_start = true;
                c = get();
            }
            if (c < 0) return false;
            if (c == '!') {
                // A comment: the rest of the line.
                line_start = false;
                do c = get();
                while (c >= 0 && c != '\r' && c != '\n');
                if (c < 0) return false;
                // The line break that ends the comment has been consumed by the loop above, so the
                // mark has to be set by hand.
                line_start = true;
                continue;
            }
            do {
                token.push_back(c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : char(c));
                c = get();
            } while (c >= 0 && !is_space(c));
            // The character after the token is kept for the next call. If it is a line break,
            // dropping it would lose the line start of the next token, and with it the recognition
            // of keywords, option lines and version 1 frequencies.
            pending_ = c;
            return true;
        }
    }

    // Byte position after the last token.
    uint64_t position() const { return input_.position() - (pending_ >= 0 ? 1 : 0); }
    // The pending character has left the cursor but not been used, so it counts as unread here and
    // in position().
    uint64_t remaining() const { return input_.remaining() + (pending_ >= 0 ? 1 : 0); }
    // The source failed before its end.
    bool read_failed() const { return !input_.ok() && input_.position() < input_.size(); }

private:
    int get() {
        if (pending_ >= 0) {
            const int c = pending_;
            pending_ = -1;
            return c;
        }
        // End of input and a failed read both become -1, which ends the token stream;
        // read_failed() tells them apart afterwards.
        const uint8_t c = input_.byte();
        return input_.ok() ? int(c) : -1;
    }

    ByteCursor& input_;
    int pending_ = -1;
    bool first_ = true;
};

// Needs a non-empty token, which Tokens::next provides whenever it returns true. The '#' has to
// stand alone as a token, while a keyword may continue in the tokens that follow.
bool starts_keyword_or_option(const std::string& token, bool line_start) {
    return line_start && (token[0] == '[' || token == "#");
}

class Reader {
public:
    // Keeps references to the path, the output vectors, the port count and the error handler, so
    // all of them have to outlive the reader. run() is meant to be called once, as the state is
    // not reset.
    Reader(ByteCursor& input, const std::string& path, std::vector<double>& frequencies,
           std::vector<std::complex<double>>& data, std::size_t& num_ports, ErrorHandler& error)
        : tokens_(input), path_(path), frequencies_(frequencies), data_(data), num_ports_(num_ports), error_(error) {
        token_.reserve(128);
    }

    // Main loop with one token of lookahead: each step starts at the current token and leaves the
    // first token it did not use. In version 1 any token that opens neither an option line nor a
    // keyword starts the network data; once a keyword has been seen, such a token is an error.
    void run() {
        if (!advance()) return end_of_file();
        for (;;) {
            Flow flow;
            if (line_start_ && token_ == "#") {
                flow = option_line();
            } else if (line_start_ && token_[0] == '[') {
                flow = keyword();
            } else if (version2_) {
                error("Unexpected value in '" + path_ + "': " + token_ + " at position " +
                      std::to_string(tokens_.position()) + " bytes.");
                return;
            } else {
                flow = network_data();
            }
            // Done leaves without the end-of-file check, either after [End] or after an error that
            // has already been reported.
            if (flow == Flow::Done) return;
            if (flow == Flow::End) return end_of_file();
        }
    }

private:
    // After a step: a current token to process, the end of the input, or reading is over.
    enum class Flow { Token, End, Done };
    // How the two numbers of a value are to be read: magnitude and angle in degrees, magnitude in
    // decibels and angle in degrees, or real and imaginary part.
    enum class Format { MA, DB, RI };
    // Which part of a matrix the file lists; a triangle comes row by row with its diagonal.
    enum class Layout { Full, Upper, Lower };

    // token_ and line_start_ describe the current token only while have_ is true, so whoever goes
    // on after a failed advance() has to check it.
    bool advance() { return have_ = tokens_.next(token_, line_start_); }
    Flow next() { return advance() ? Flow::Token : Flow::End; }
    Flow current() const { return have_ ? Flow::Token : Flow::End; }

    void warning(std::string text) { error_.warning(std::move(text)); }
    void error(std::string text) { error_.set_error(text); }
    std::string in_file() const { return " in file '" + path_ + "'"; }

    // Converts the current token without moving on; callers advance themselves.
    bool real(double& value) {
        if (token_to_double(token_, value)) return true;
        error("Invalid floating point value in file: " + token_);
        return false;
    }

    bool count(uint64_t& value) {
        if (token_to_count(token_, value)) return true;
        error("Invalid unsigned integer value in file: " + token_);
        return false;
    }

    // A version 1 file may stop after any complete frequency, but a version 2 file has to close
    // with [End], so reaching this point is an error there. A read failure is tested first because
    // it looks like an early end.
    void end_of_file() {
        if (tokens_.read_failed()) error("Error reading '" + path_ + "'.");
        else if (version2_) error("Unexpected end of file '" + path_ + "' reached while reading.");
    }

    // Drops tokens up to a keyword or option line at the start of a line (the current token included).
    Flow skip_to_keyword() {
        while (have_ && !starts_keyword_or_option(token_, line_start_)) advance();
        return current();
    }

    Flow option_line() {
        // Only the first option line counts. Later ones are stepped over up to the next line
        // start.
        if (seen_option_) {
            while (advance())
                if (line_start_) return Flow::Token;
            return Flow::End;
        }
        seen_option_ = true;
        // The first advance() steps over the '#' itself. The options end at the first token of the
        // next line, which is handed back unread. For "# mhz s db r 50" the loop sets the factor
        // 1e6 and the decibel format, and passes over the resistance.
        while (advance()) {
            if (line_start_) return Flow::Token;
            const std::string& t = token_;
            if (t.size() == 1 && std::strchr("syzhg", t[0])) {
                if (t != "s") {
                    error("Currently, only S parameters are supported in snp files.");
                    return Flow::Done;
                }
            } else if (t == "db") {
                format_ = Format::DB;
            } else if (t == "ma") {
                format_ = Format::MA;
            } else if (t == "ri") {
                format_ = Format::RI;
            } else if (t == "hz") {
                multiplier_ = 1.0;
            } else if (t == "khz") {
                multiplier_ = 1e3;
            } else if (t == "mhz") {
                multiplier_ = 1e6;
            } else if (t == "ghz") {
                multiplier_ = 1e9;
            } else if (t == "thz") {
                multiplier_ = 1e12;
            } else if (t == "phz") {
                multiplier_ = 1e15;
            } else if (t == "r") {
                // The resistance is skipped without being converted or applied. If the line ends
                // before it, the current token already belongs to the next line and must not be
                // swallowed.
                if (!advance() || line_start_) {
                    warning("Malformed option line in '" + path_ + "': missing reference resistance.");
                    return current();
                }
            } else {
                // An unknown option is only a warning, and reading goes on with the defaults or
                // the options found so far.
                warning("Malformed option line in '" + path_ + "': '" + t + "' is not a recognized value.");
            }
        }
        return Flow::End;
    }

    // Warns about a repeated keyword.
    void repeat(bool& seen, const char* name) {
        if (seen) warning("File '" + path_ + "' has multiple " + name + " keywords.");
        seen = true;
    }

    Flow keyword() {
        // Any bracketed keyword switches the file to version 2 for good, even without a [Version]
        // line.
        version2_ = true;
        std::string keyword = token_;
        // Keywords with blanks arrive in pieces, which are joined without the blanks: "[number",
        // "of" and "ports]" give "[numberofports]". The comparisons below use this joined form.
        while (keyword.back() != ']') {
            if (!advance()) {
                error("Keyword missing closing bracket in '" + path_ + "': " + keyword);
                return Flow::Done;
            }
            keyword += token_;
        }
        // Moves to the first token after the keyword, so each branch below starts with its value
        // as the current token. Only [End] may be the last thing in the file.
        const bool more = advance();
        if (keyword == "[end]") {
            if (more) warning("Contents after [end] keyword ignored in '" + path_ + "'.");
            return Flow::Done;
        }
        if (!more) {
            error("Expected value after keyword " + keyword + in_file() + ".");
            return Flow::Done;
        }

        if (keyword == "[version]") {
            repeat(seen_version_, "version");
            // Another version number is no obstacle: the file is read by the 2.0 rules after a
            // warning.
            if (token_ != "2.0")
                warning("File '" + path_ + "' has unexpected version " + token_ + ". Assuming version 2.0.");
            return next();
        }
        if (keyword == "[numberofports]") {
            repeat(seen_ports_, "number of ports");
            uint64_t value = 0;
            if (!count(value)) return Flow::Done;
            num_ports_ = std::size_t(value);
            return next();
        }
        if (keyword == "[two-portdataorder]") {
            repeat(seen_order_, "two-port data order");
            // The setting only has meaning for two ports, so the port count has to come earlier in
            // the file; otherwise a warning is given and the setting is ignored.
            if (num_ports_ == 2) {
                // Only "12_21" changes anything, because column order, "21_12", is the default
                // that finish_network_data reorders.
                if (token_ == "12_21") rows_first_ = true;
                else if (token_ != "21_12") warning("Invalid two-port order setting" + in_file() + ": " + token_);
            } else {
                warning("Invalid two-port order setting for " + std::to_string(num_ports_) + " ports in file '" +
                        path_ + ".'");
            }
            return next();
        }
        if (keyword == "[numberoffrequencies]") {
            repeat(seen_frequencies_, "number of frequencies");
            uint64_t value = 0;
            if (!count(value)) return Flow::Done;
            // Used to reserve memory and for a warning when the count differs; it does not decide
            // where the data end.
            declared_frequencies_ = value;
            return next();
        }
        if (keyword == "[numberofnoisefrequencies]") {
            repeat(seen_noise_frequencies_, "number of noise frequencies");
            warning("Number of noise frequencies from file '" + path_ + "' not currently supported.");
            // Skipping starts with the current token, the value of the keyword, and stops at the
            // next line that begins with a keyword or a '#'.
            return skip_to_keyword();
        }
        if (keyword == "[reference]") {
            repeat(seen_reference_, "reference");
            return reference();
        }
        if (keyword == "[matrixformat]") {
            repeat(seen_matrix_format_, "matrix format");
            if (token_ == "lower") layout_ = Layout::Lower;
            else if (token_ == "upper") layout_ = Layout::Upper;
            else if (token_ != "full")
                warning("Invalid matrix format" + in_file() + ": " + token_ + " (expected full, upper, or lower).");
            return next();
        }
        if (keyword == "[mixed-modeorder]") {
            repeat(seen_mixed_mode_, "mixed-mode order");
            warning("Mixed-mode order from file '" + path_ + "' not currently supported.");
            return skip_to_keyword();
        }
        if (keyword == "[noisedata]") {
            repeat(seen_noise_data_, "noise data");
            warning("Noise data from file '" + path_ + "' not currently supported.");
            return skip_to_keyword();
        }
        if (keyword == "[begininformation]") {
            repeat(seen_begin_information_, "begin information");
            // The information block is not interpreted. Skipping stops at the next keyword,
            // normally [End Information], which in turn skips whatever stands between it and the
            // keyword after it.
            return skip_to_keyword();
        }
        if (keyword == "[endinformation]") {
            repeat(seen_end_information_, "end information");
            return skip_to_keyword();
        }
        // The current token is the first frequency at this point, as in version 1, where run()
        // gets here without a keyword.
        if (keyword == "[networkdata]") return network_data();
        warning("Unrecognized keyword " + keyword + in_file() + ": skipping to next keyword.");
        return skip_to_keyword();
    }

    // Reference impedances: validated, never applied to the data.
    Flow reference() {
        std::size_t values = 0;
        // The values may spread over several lines, so only a keyword or option line ends the
        // list.
        while (have_ && !starts_keyword_or_option(token_, line_start_)) {
            double value = 0.0;
            // Written as a negated comparison so that NaN is refused along with zero and negative
            // values.
            if (!real(value) || !(value > 0.0)) {
                error("Invalid reference value" + in_file() + ": " + token_);
                return Flow::Done;
            }
            values++;
            advance();
        }
        // The number of values can only be checked when the port count came before this keyword.
        if (num_ports_ != 0 && values != num_ports_) {
            error("Invalid number of reference values" + in_file() + ": expected " + std::to_string(num_ports_) +
                  ", but found " + std::to_string(values) + ".");
            return Flow::Done;
        }
        return current();
    }

    void invalid_format() { error("Invalid network data format" + in_file() + "."); }

    // Converts the current token and the rest of its line; false after a conversion error.
    bool line_values(std::vector<double>& values) {
        // Starts with the current token and stops with the first token of the next line as the
        // current one, or at the end of the input.
        do {
            double value = 0.0;
            if (!real(value)) return false;
            values.push_back(value);
        } while (advance() && !line_start_);
        return true;
    }

    // The next token as one value of a frequency's matrix, across line breaks.
    bool next_value(double& value) {
        // Line breaks are ignored on purpose, as a matrix may be wrapped over lines. A keyword in
        // the middle of a matrix fails as an invalid number.
        if (advance()) return real(value);
        error("Unexpected end of file '" + path_ + "'.");
        return false;
    }

    Flow network_data() {
        // A second block is refused because finish_network_data converts the whole array in place
        // and would convert the first block again.
        if (seen_network_) {
            error("File '" + path_ + "' has multiple network data keywords.");
            return Flow::Done;
        }
        seen_network_ = true;
        // This is the position after the first frequency's token, not before it; reserve_estimate
        // relies on that.
        network_start_ = tokens_.position();
        return version2_ ? network_data_v2() : network_data_v1();
    }

    // Version 1: the port count comes from the values of the first frequency.
    Flow network_data_v1() {
        // The first line holds the frequency and the first values. Example for three ports: 1 + 6
        // numbers, then two lines of 6, together 18 values or 9 pairs, so n = 3. The next line has
        // 7 numbers, and its odd count shows that a new frequency begins.
        double first = 0.0;
        if (!real(first)) return Flow::Done;
        frequencies_.push_back(first * multiplier_);
        std::vector<double> values;
        while (advance() && !line_start_) {
            double value = 0.0;
            if (!real(value)) return Flow::Done;
            values.push_back(value);
        }
        if (values.size() % 2 != 0) {
            invalid_format();
            return Flow::Done;
        }
        // Continuation lines have an even number of values; the next frequency's line an odd one.
        std::vector<double> line;
        while (have_) {
            line.clear();
            if (!line_values(line)) return Flow::Done;
            // Leaves the loop with the whole line of the next frequency already read; it is used
            // further down. The clear() at the end of each pass makes an empty line mean that the
            // input ended.
            if (line.size() % 2 != 0) break;
            values.insert(values.end(), line.begin(), line.end());
            line.clear();
        }
        const std::size_t pairs = values.size() / 2;
        // The added 0.1 guards against a root that rounds just below an integer, and the check
        // below rejects non-squares: 10 pairs give 3.16 + 0.1, so n = 3 and 9 differs from 10.
        const auto n = std::size_t(std::sqrt(double(pairs)) + 0.1);
        if (n * n != pairs) {
            error("Invalid matrix size" + in_file() + ": " + std::to_string(pairs) + " is not a perfect square.");
            return Flow::Done;
        }
        num_ports_ = n;
        for (std::size_t i = 0; i < pairs; i++) data_.emplace_back(values[2 * i], values[2 * i + 1]);
        if (line.empty()) {
            finish_network_data();
            return Flow::End;
        }

        const double f = line[0] * multiplier_;
        // Lines of noise data, a frequency and four values, have an odd count as well. They start
        // again at a lower frequency, so a frequency that does not increase ends the network data.
        // The negated comparison catches NaN too.
        if (!(f > frequencies_.back())) {
            warning("Noise data from file '" + path_ + "' not currently supported.");
            finish_network_data();
            return skip_to_keyword();
        }
        frequencies_.push_back(f);
        // The line without its frequency. For up to two ports this is normally the full matrix;
        // larger ones continue on the next lines.
        values.assign(line.begin() + 1, line.end());
        if (values.size() > 2 * pairs) {
            invalid_format();
            return Flow::Done;
        }
        // The rest of the second frequency: from the following lines.
        if (values.size() < 2 * pairs) {
            if (!have_) {
                invalid_format();
                return Flow::Done;
            }
            // The current token is the first one of the continuation line, so it is converted
            // before advancing. The advance() after the loop then moves to the next frequency,
            // where frequency_loop expects to start.
            for (;;) {
                double value = 0.0;
                if (!real(value)) return Flow::Done;
                values.push_back(value);
                if (values.size() == 2 * pairs) break;
                if (!advance()) {
                    invalid_format();
                    return Flow::Done;
                }
            }
            advance();
        }
        for (std::size_t i = 0; i < pairs; i++) data_.emplace_back(values[2 * i], values[2 * i + 1]);
        if (!have_) {
            finish_network_data();
            return Flow::End;
        }
        // The number of pairs is known by now, so the remaining frequencies no longer need their
        // numbers counted line by line.
        return frequency_loop(pairs);
    }

    Flow network_data_v2() {
        // Version 2 does not infer the port count from the data, so it has to be declared before
        // the data begin.
        if (num_ports_ == 0) {
            error("Missing number of ports" + in_file() + ".");
            return Flow::Done;
        }
        const std::size_t n = num_ports_;
        // With n below 2^32 the products n * n and n * (n + 1) fit into 64 bits.
        if (n > std::numeric_limits<uint32_t>::max()) {
            invalid_format();
            return Flow::Done;
        }
        // Three ports take 9 pairs as a full matrix and 3 * 4 / 2 = 6 as a triangle.
        const std::size_t pairs = layout_ == Layout::Full ? n * n : n * (n + 1) / 2;
        // Reserves for the declared count, but limits it by the size of the input so that a header
        // alone cannot demand huge memory. Two ports in full need 1 + 8 numbers, at least 18
        // bytes, so with 1800 bytes left no more than 100 frequencies are reserved. Requiring
        // fewer pairs than bytes left also keeps this arithmetic from overflowing.
        if (declared_frequencies_ > 0 && pairs < tokens_.remaining()) {
            // No more than the bytes left can hold: every number takes at least two bytes.
            const uint64_t count = std::min(declared_frequencies_, tokens_.remaining() / (2 * (1 + 2 * pairs)));
            frequencies_.reserve(frequencies_.size() + count);
            data_.reserve(data_.size() + count * n * n);
            reserved_ = true;
        }
        return frequency_loop(pairs);
    }

    // Frequencies with their matrices, each starting on a new line.
    Flow frequency_loop(std::size_t pairs) {
        const std::size_t n = num_ports_;
        std::vector<std::complex<double>> packed;
        for (;;) {
            // Two stored frequencies are enough to estimate the bytes each one takes.
            if (!reserved_ && frequencies_.size() >= 2) reserve_estimate();
            if (starts_keyword_or_option(token_, line_start_)) {
                finish_network_data();
                return Flow::Token;
            }
            // A token left on the line after a full matrix means that the matrix size does not fit
            // the data, so reading stops instead of shifting all later values.
            if (!line_start_) {
                warning("Invalid network data format" + in_file() + " detected. Loaded data might be incorrect.");
                invalid_format();
                return Flow::Done;
            }
            double value = 0.0;
            if (!real(value)) return Flow::Done;
            const double f = value * multiplier_;
            // Frequencies have to increase strictly. In both versions the frequencies read so far
            // are kept and the rest is skipped up to the next keyword; only the warning differs.
            if (!frequencies_.empty() && !(f > frequencies_.back())) {
                if (version2_) {
                    std::ostringstream text;
                    text.imbue(std::locale::classic());
                    text << "Invalid network data format" << in_file() << " detected. Parsing stopped at frequency << "
                         << f << " Hz (file position " << tokens_.position() << " bytes).";
                    warning(text.str());
                } else {
                    warning("Noise data from file '" + path_ + "' not currently supported.");
                }
                finish_network_data();
                return skip_to_keyword();
            }
            frequencies_.push_back(f);
            // Remembers where this matrix starts, so that expand can replace just its triangle.
            const std::size_t start = data_.size();
            for (std::size_t i = 0; i < pairs; i++) {
                double re = 0.0;
                double im = 0.0;
                if (!next_value(re) || !next_value(im)) return Flow::Done;
                data_.emplace_back(re, im);
            }
            if (layout_ != Layout::Full) expand(start, n, packed);
            if (!advance()) {
                finish_network_data();
                return Flow::End;
            }
        }
    }

    // Without a declared count: room for the frequencies the rest of the input holds at the size of the
    // first ones (growing by doubling would hold up to three times the data while copying).
    void reserve_estimate() {
        reserved_ = true;
        // Both ends lie right behind a frequency token: network_start_ behind the first and the
        // position behind the one just read. The bytes between them are therefore those of the
        // frequencies stored so far.
        const uint64_t used = tokens_.position() - network_start_;
        const uint64_t per_frequency = used / frequencies_.size();
        if (per_frequency == 0) return;
        // Adds a sixteenth and 16 more as slack for lines of varying length. With 1000 bytes per
        // frequency and 98000 bytes left, 98 + 1 = 99 grows to 99 + 6 + 16 = 121.
        uint64_t count = tokens_.remaining() / per_frequency + 1;
        count += count / 16 + 16;
        const std::size_t n = num_ports_;
        frequencies_.reserve(frequencies_.size() + count);
        // The division avoids an overflow of count * n * n. When the estimate is too large, the
        // vector simply grows as needed.
        if (n > 0 && count <= data_.max_size() / (n * n)) data_.reserve(data_.size() + count * n * n);
    }

    // The triangle of one frequency's matrix (from `start`) to the full matrix.
    void expand(std::size_t start, std::size_t n, std::vector<std::complex<double>>& packed) {
        // The triangle is copied out first, because the full matrix is written over the same
        // place.
        packed.assign(data_.begin() + std::ptrdiff_t(start), data_.end());
        data_.resize(start + n * n);
        // Taken after the resize, which may move the storage.
        std::complex<double>* m = data_.data() + start;
        std::size_t k = 0;
        // Each value goes to its place and to the mirrored one. With three ports the six upper
        // values fill (0,0), (0,1), (0,2), (1,1), (1,2), (2,2); the lower ones fill (0,0), (1,0),
        // (1,1), (2,0), (2,1), (2,2).
        for (std::size_t i = 0; i < n; i++) {
            if (layout_ == Layout::Upper)
                for (std::size_t j = i; j < n; j++) m[i * n + j] = m[j * n + i] = packed[k++];
            else
                for (std::size_t j = 0; j <= i; j++) m[i * n + j] = m[j * n + i] = packed[k++];
        }
    }

    // Turns the raw number pairs into complex values in row order. It works in place, so it may
    // run only once, and only after the last matrix has been read.
    void finish_network_data() {
        if (declared_frequencies_ != 0 && declared_frequencies_ != frequencies_.size())
            warning("Expected " + std::to_string(declared_frequencies_) + " frequencies" + in_file() + ", but " +
                    std::to_string(frequencies_.size()) + " found.");
        if (format_ != Format::RI) {
            for (auto& value : data_) {
                // Decibels are 20 times the decimal logarithm of the magnitude: the pair -20 and
                // 90 gives magnitude 0.1 at 90 degrees, about 0 + 0.1i.
                const double magnitude = format_ == Format::DB ? std::pow(10.0, value.real() / 20.0) : value.real();
                const double angle = value.imag() * PI / 180.0;
                value = {magnitude * std::cos(angle), magnitude * std::sin(angle)};
            }
        }
        // Two-port files list S11, S21, S12, S22 unless "12_21" was given, so the two middle
        // values are swapped to get rows. For an expanded triangle both are equal and the swap
        // changes nothing.
        if (num_ports_ == 2 && !rows_first_)
            for (std::size_t i = 0; i + 3 < data_.size(); i += 4) std::swap(data_[i + 1], data_[i + 2]);
    }

    Tokens tokens_;
    const std::string& path_;
    std::vector<double>& frequencies_;
    std::vector<std::complex<double>>& data_;
    std::size_t& num_ports_;
    ErrorHandler& error_;

    std::string token_;
    bool have_ = false;
    bool line_start_ = false;
    bool version2_ = false;
    // The defaults here and for the frequency factor, magnitude with angle and GHz, apply to files
    // without an option line or with one that leaves them out.
    Format format_ = Format::MA;
    Layout layout_ = Layout::Full;
    double multiplier_ = 1e9;
    bool rows_first_ = false;
    // Zero stands for no declared count, which turns off both the early reservation and the final
    // comparison.
    uint64_t declared_frequencies_ = 0;
    uint64_t network_start_ = 0;
    // Set by the first reservation or estimate, so that memory is planned at most once.
    bool reserved_ = false;

    // A repeated option line is ignored and a repeated data block is an error; for the other
    // keywords a repeat gives a warning and the keyword is handled again.
    bool seen_option_ = false, seen_version_ = false, seen_ports_ = false, seen_order_ = false,
         seen_frequencies_ = false, seen_noise_frequencies_ = false, seen_reference_ = false,
         seen_matrix_format_ = false, seen_mixed_mode_ = false, seen_begin_information_ = false,
         seen_end_information_ = false, seen_network_ = false, seen_noise_data_ = false;
};

}  // namespace

void read_touchstone(ByteSource& source, const std::string& filename, std::vector<double>& frequencies,
                     std::vector<std::complex<double>>& data, std::size_t& num_ports, ErrorHandler& error) {
    // The outputs are cleared first and filled while reading, so after an error they may hold part
    // of the file.
    frequencies.clear();
    data.clear();
    num_ports = 0;
    // The buffer is no larger than the source, so small inputs do not cost a full megabyte.
    ByteCursor input(source, std::size_t(std::min<uint64_t>(READ_BUFFER, source.size())));
    Reader(input, filename, frequencies, data, num_ports, error).run();
    if (!error.ok()) return;
    // A port count changed after the network data no longer describes it. A declared count without any
    // network data describes nothing either (and would size the result by the header alone).
    const std::size_t per_frequency = num_ports * num_ports;
    // A wrapped product is found by dividing back: 2^32 ports square to 0 in 64 bits, and 0 / 2^32
    // is not 2^32. The second test does the same for the product with the number of frequencies.
    const bool overflow = num_ports != 0 && (per_frequency / num_ports != num_ports ||
                                             (!frequencies.empty() && per_frequency > data.max_size() / frequencies.size()));
    // Example: data read for two ports hold 4 values per frequency, so a later declaration of
    // three ports, which needs 9, is refused here.
    if (overflow || data.size() != frequencies.size() * per_frequency || (num_ports != 0 && frequencies.empty()))
        error.set_error("Invalid network data format in file '" + filename + "'.");
}

void read_touchstone(const std::string& filename, std::vector<double>& frequencies,
                     std::vector<std::complex<double>>& data, std::size_t& num_ports, ErrorHandler& error) {
    const std::unique_ptr<FileSource> source = FileSource::open(filename);
    if (!source) {
        error.set_error("Unable to open file '" + filename + "' for reading.");
        return;
    }
    read_touchstone(*source, filename, frequencies, data, num_ports, error);
}

void read_touchstone(const std::string& filename, TouchstoneTable& table, ErrorHandler& error) {
    read_touchstone(filename, table.frequencies, table.data, table.num_ports, error);
}

// Pairs the modes of the file, in order, with the given ports and their mode counts. The returned
// pointer is set even after an error, with the matrix incomplete, so the error handler decides
// whether it may be used.
std::shared_ptr<SMatrix> s_matrix_from_touchstone(const std::string& filename, const TouchstonePorts& ports,
                                                  ErrorHandler& error) {
    auto result = make_s_matrix();
    std::vector<std::complex<double>> data;
    std::size_t n = 0;
    read_touchstone(filename, result->frequencies, data, n, error);
    if (!error.ok()) return result;

    TouchstonePorts defaults;
    // Without a port list each mode becomes a port of its own with a single mode: "P0", "P1" and
    // so on.
    if (ports.empty())
        for (std::size_t i = 0; i < n; i++) defaults.emplace_back("P" + std::to_string(i), 1);
    const TouchstonePorts& list = ports.empty() ? defaults : ports;
    std::size_t modes = 0;
    for (const auto& port : list) {
        modes += port.second;
        // Stops at the first excess or at a sum that wrapped around. A wrapped sum is smaller than
        // the one before it, which was at most n, so it cannot equal n by accident.
        if (modes < port.second || modes > n) break;
    }
    if (modes != n) {
        error.set_error("Number of port modes does not match the number in file '" + filename + "': expected " +
                        std::to_string(n) + " port modes.");
        return result;
    }

    std::vector<std::string> names;
    names.reserve(n);
    for (const auto& [name, count] : list) {
        result->ports.emplace(name, nullptr);
        // The mode names follow the order of the list: a port "a" with two modes takes the next
        // two rows and columns as "a@0" and "a@1".
        for (std::size_t m = 0; m < count; m++) names.push_back(name + "@" + std::to_string(m));
    }
    const std::size_t f_count = result->frequencies.size();
    for (std::size_t r = 0; r < n; r++) {
        for (std::size_t c = 0; c < n; c++) {
            ComplexVector values(f_count);
            // Column c is the input and row r the output, and the element's key names the input
            // first. With two ports, S21 at k = 1 has r = 1 and c = 0, so it is read from (1 * 2 +
            // 1) * 2 + 0 = 6 and stored under ("P0@0", "P1@0").
            for (std::size_t k = 0; k < f_count; k++) values[k] = data[(k * n + r) * n + c];
            result->elements[{names[c], names[r]}] = std::move(values);
        }
    }
    return result;
}

namespace {

// Writes all bytes to a descriptor; false when that fails.
bool write_bytes(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // A call interrupted by a signal before writing anything is repeated. A short write is no
        // failure either; the loop continues with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

// "%.16g" of a number.
void append_number(std::string& out, double value) {
    // The longest result takes 23 characters, such as -1.234567890123456e-308, so the buffer
    // suffices and the status needs no check. std::to_chars does not depend on the locale.
    char text[40];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 16);
    out.append(text, result.ptr);
}

}  // namespace

void write_touchstone(const std::string& filename, const std::vector<std::complex<double>>& data,
                      const std::vector<double>& frequencies, std::size_t num_ports, ErrorHandler& error) {
    const std::size_t count = frequencies.size();
    const std::size_t n = num_ports;
    const std::size_t per_frequency = n * n;
    // Sizes are verified before the file is opened, so a mismatch does not touch an existing file.
    // The divisions detect products that would wrap around.
    const bool overflow = n != 0 && (per_frequency / n != n || (count != 0 && per_frequency > data.max_size() / count));
    if (overflow || data.size() != count * per_frequency) {
        error.set_error("S matrix size (" + std::to_string(data.size()) + ") does not match expected size (" +
                        std::to_string(count) + " * " + std::to_string(n) + " * " + std::to_string(n) + ").");
        return;
    }
    // Increasing frequency (NaN last), each with its matrix.
    std::vector<std::size_t> order(count);
    // Sorts indexes instead of the data, so the caller's vectors stay as they are and no matrix is
    // moved.
    for (std::size_t i = 0; i < count; i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double x = frequencies[a];
        const double y = frequencies[b];
        // A plain comparison would make NaN equivalent to every number, which breaks the ordering
        // std::sort requires. Treating NaN as larger than all numbers keeps it consistent.
        return x < y || (!std::isnan(x) && std::isnan(y));
    });

    ReplacingFile file;
    int failure = 0;
    if (!file.open(filename, failure)) {
        error.set_error("Unable to open file '" + filename + "' for writing.");
        return;
    }
    // With Hz and RI the numbers can be written as they are, without scaling or conversion.
    std::string text = "[Version] 2.0\n# Hz S RI\n[Number of Ports] " + std::to_string(n);
    // States that the values come row by row. Without this line a reader would assume the other
    // order and swap S12 and S21.
    if (n == 2) text += "\n[Two-Port Data Order] 12_21";
    text += "\n[Number of Frequencies] " + std::to_string(count) + "\n[Network Data]";
    constexpr std::size_t CHUNK = std::size_t(1) << 20;
    text.reserve(CHUNK + 64);
    bool written = true;
    for (std::size_t i : order) {
        // Every frequency begins a new line, which the reader requires, and its whole matrix
        // follows on that line.
        text += '\n';
        append_number(text, frequencies[i]);
        const std::complex<double>* matrix = data.data() + i * per_frequency;
        for (std::size_t j = 0; j < per_frequency; j++) {
            text += ' ';
            append_number(text, matrix[j].real());
            text += ' ';
            append_number(text, matrix[j].imag());
            // Full chunks go out as they arise, so the text in memory stays near 1 MiB whatever
            // the size of the matrix. The break only leaves the inner loop, hence the second test
            // after it.
            if (text.size() >= CHUNK) {
                if (!(written = write_bytes(file.descriptor(), text))) break;
                text.clear();
            }
        }
        if (!written) break;
    }
    // Closes the file; a version 2 file without it is reported as ending unexpectedly when read
    // back. This last part goes out together with whatever is left in the buffer.
    text += "\n[End]\n";
    if (!written || !write_bytes(file.descriptor(), text)) {
        error.set_error("Error writing '" + filename + "'.");
        return;
    }
    // Committed only after all bytes have been written; the error paths above return without it.
    if (!file.commit(failure)) error.set_error("Error closing '" + filename + "'.");
}

bool SMatrix::touchstone_data(std::vector<std::complex<double>>& data, std::size_t& num_ports,
                              ErrorHandler& error) const {
    const std::vector<std::string> names = port_mode_names();
    const std::size_t n = names.size();
    const std::size_t count = frequencies.size();
    // Starts from zeros, so pairs that are not stored come out as 0.
    data.assign(n * n * count, {});
    for (std::size_t r = 0; r < n; r++) {
        for (std::size_t c = 0; c < n; c++) {
            // The key names the input, which is the column, first, the same convention as in
            // s_matrix_from_touchstone.
            const auto found = elements.find({names[c], names[r]});
            if (found == elements.end()) continue;
            // Checked before copying, as a shorter vector would be read past its end. On failure
            // the table is partly filled and num_ports keeps its old value.
            if (found->second.size() != count) {
                error.set_error("Number of frequencies does not match the number of elements in ('" + names[c] +
                                "', '" + names[r] + "').");
                return false;
            }
            for (std::size_t k = 0; k < count; k++) data[(k * n + r) * n + c] = found->second[k];
        }
    }
    num_ports = n;
    return true;
}

void write_touchstone(const std::string& filename, const TouchstoneTable& table, ErrorHandler& error) {
    write_touchstone(filename, table.data, table.frequencies, table.num_ports, error);
}

bool touchstone_table(const SMatrix& matrix, TouchstoneTable& table, ErrorHandler& error) {
    if (!matrix.touchstone_data(table.data, table.num_ports, error)) return false;
    table.frequencies = matrix.frequencies;
    return true;
}

void SMatrix::write_snp(const std::string& filename, ErrorHandler& error) const {
    TouchstoneTable table;
    // The file is opened only after the table has been built without error.
    if (touchstone_table(*this, table, error)) write_touchstone(filename, table, error);
}

}  // namespace lumo
