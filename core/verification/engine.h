#pragma once

#include <cstdint>
#include <string>

#include "base/error_handler.h"

namespace lumo {

enum class VerificationCheck : int32_t { DRC = 0, LVS = 1 };

enum class VerificationEngine : int32_t { KLayout = 0, Calibre = 1 };

// "klayout" or "calibre", matched exactly; anything else reports an error.
bool parse_verification_engine(const std::string& name, VerificationEngine& engine, ErrorHandler& error);

// "DRC" or "LVS", as messages name the check.
inline const char* check_name(VerificationCheck check) { return check == VerificationCheck::LVS ? "LVS" : "DRC"; }

}  // namespace lumo
