#pragma once

#include <string>

#include "base/error_handler.h"

namespace lumo {

// An error of the record reader's own in place of a script failure (the value it asked the embedding
// language for could not be made: the reader's message is what users see); otherwise as set_error.
inline void override_script_error(ErrorHandler& error, std::string text) {
    if (error.script_error) {
        error.script_error.reset();
        error.level = 2;
        error.message = std::move(text);
        return;
    }
    error.set_error(text);
}

}  // namespace lumo
