#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

// A failure raised by the embedding language's code (a Python exception), kept opaque: the bindings
// capture it where a script-backed implementation returns to core code and raise it again at their
// edge, so that its type and message reach the user unchanged.
class ScriptError {
public:
    virtual ~ScriptError() = default;
};

// The kind of an error of the core's own: a refused value (a bad argument of a core entry), a value of
// the wrong type (what a script-backed implementation returned, or an argument the caller passed) or any
// other failure. The bindings raise ValueError, TypeError and RuntimeError for them.
enum class ErrorKind { runtime, value, type };

// Collects at most one error and any number of distinct warnings. This is the one error channel of
// the core, also for script-backed implementations of core interfaces: they never leave an error of
// their language pending for the caller.
class ErrorHandler {
public:
    int32_t level = 0;  // 0 nothing, 1 warnings, 2 error
    std::string message;
    ErrorKind kind = ErrorKind::runtime;  // of the error, when level is 2
    std::vector<std::string> warnings;
    // The script failure behind the error, if it came from one.
    std::shared_ptr<ScriptError> script_error;

    void report(int32_t new_level, std::string& text);
    void report(int32_t new_level, std::string&& text) { report(new_level, text); }
    void warning(std::string text) { report(1, text); }

    void set_error(std::string& text);
    void set_error(std::string&& text) { set_error(text); }
    // An error of the given kind; like set_error, the first error is kept. Returns false.
    bool refuse(ErrorKind error_kind, std::string text);

    void set_error_at_byte(const std::string& subject, uint64_t offset, const std::string& text);

    // Records a script failure with its text. It takes the place of an earlier error of the core's own
    // (at the edge a script failure wins) but not of an earlier script failure.
    void set_script_error(std::shared_ptr<ScriptError> failure, std::string text);

    bool ok() const { return level < 2; }
};

}  // namespace lumo
