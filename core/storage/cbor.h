#pragma once

// CBOR data of stored media (files of format versions 1 to 3 hold the media as the CBOR form of their JSON
// value), decoded into JSON values, and the nesting bound of JSON values written back as text.

#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"

namespace lumo {

// Deepest nesting of arrays, maps, tags and chunked strings in CBOR data. The JSON library's CBOR decoder
// recurses once per level (chunked strings included), so deeper data is refused before it is decoded.
constexpr unsigned CBOR_MAX_NESTING = 512;
// Deepest nesting of arrays and objects in a JSON value written as text (the library's writer recurses
// once per level).
constexpr unsigned JSON_MAX_NESTING = 512;

// False when the CBOR item at the start of the bytes opens more than `max_depth` nested containers before
// the data ends or stops being CBOR that the decoder accepts; true otherwise (also for damaged or
// truncated data, which the decoder refuses without going deeper than this scan went). Iterative; the
// only allocation is bounded by `max_depth`.
bool cbor_nesting_within(std::span<const uint8_t> bytes, unsigned max_depth);

// One CBOR item (RFC 8949, strict: nothing may follow it) as a JSON value. Errors: "CBOR data nested too
// deeply: invalid or corrupted file." beyond CBOR_MAX_NESTING, else the decoder's message.
bool cbor_to_json(std::span<const uint8_t> bytes, nlohmann::json& out, ErrorHandler& error);

// Whether the value nests arrays and objects at most `max_depth` deep (a scalar has depth 0). Iterative.
bool json_nesting_within(const nlohmann::json& value, unsigned max_depth);

}  // namespace lumo
