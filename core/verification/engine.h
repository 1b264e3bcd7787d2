#pragma once

#include <string>

#include "base/error_handler.h"

namespace lumo {

enum class VerificationEngine { KLayout = 0, Calibre = 1 };

// "klayout" or "calibre", matched exactly; anything else reports an error.
bool parse_verification_engine(const std::string& name, VerificationEngine& engine, ErrorHandler& error);

}  // namespace lumo
