#pragma once

// The fixed head of an lmx file, read the same way by the readers of every format version.

#include <cstdint>

#include "base/byte_cursor.h"
#include "base/error_handler.h"

namespace lumo {

// Why a reader refuses a released format version, or nullptr when it reads it.
using LmxVersionRefusal = const char* (*)(uint16_t version);

// Reads the head at the start of `in` and checks its size, its identifier, the format version (set in
// `version` once the head's bytes are read; the beta version 0 and those `refusal` names are refused) and
// the file size it records. False with the error reported otherwise.
bool read_lmx_header(ByteCursor& in, LmxVersionRefusal refusal, uint16_t& version, uint64_t& trailer_offset,
                     ErrorHandler& error);

}  // namespace lumo
