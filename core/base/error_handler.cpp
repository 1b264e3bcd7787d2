/*
 * Keeps an error and the distinct warnings that came before it in one collector. Once level is 2,
 * further calls of set_error or refuse change nothing, but a first script failure still replaces
 * an error of the core's own.
 */
#include "base/error_handler.h"

#include <algorithm>

namespace lumo {

void ErrorHandler::report(int32_t new_level, std::string& text) {
    // A warning after an error is dropped and a repeated text is kept once. message holds the
    // first warning until an error overwrites it.
    if (new_level == 1) {
        if (!ok()) return;
        if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
        if (warnings.empty()) message = text;
        warnings.push_back(std::move(text));
        level = 1;
        return;
    }
    if (new_level > level) {
        level = new_level;
        message = std::move(text);
    }
}

void ErrorHandler::set_error(std::string& text) {
    if (ok()) {
        level = 2;
        message = std::move(text);
    }
}

bool ErrorHandler::refuse(ErrorKind error_kind, std::string text) {
    if (ok()) {
        level = 2;
        kind = error_kind;
        message = std::move(text);
    }
    return false;
}

void ErrorHandler::set_script_error(std::shared_ptr<ScriptError> failure, std::string text) {
    if (script_error) return;
    level = 2;
    message = std::move(text);
    script_error = std::move(failure);
}

void ErrorHandler::set_error_at_byte(const std::string& subject, uint64_t offset,
                                     const std::string& text) {
    set_error(subject + " at byte " + std::to_string(offset) + ": " + text);
}

}  // namespace lumo
