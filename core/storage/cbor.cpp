#include "storage/cbor.h"

#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/byte_cursor.h"

namespace lumo {

namespace {

enum : uint8_t { CBOR_BYTES = 2, CBOR_TEXT = 3, CBOR_ARRAY = 4, CBOR_MAP = 5, CBOR_TAG = 6, CBOR_SIMPLE = 7 };
constexpr uint8_t CBOR_BREAK = 0xFF;
constexpr uint8_t CBOR_INDEFINITE = 31;

// An open container of the scan: a definite one counts the items still to come; an indefinite one ends
// at a break. A chunked (indefinite) string holds only strings of its own major type.
struct OpenItem {
    uint64_t left = 0;
    bool indefinite = false;
    uint8_t chunks_of = 0;  // major type of the chunks of an indefinite string; 0 otherwise
};

// The argument of an item head with additional information 24 to 27 (1, 2, 4 or 8 big-endian bytes).
bool read_argument(ByteCursor& cursor, uint8_t info, uint64_t& value) {
    value = 0;
    for (unsigned i = 0, n = 1u << (info - 24); i < n; i++) value = (value << 8) | cursor.byte();
    return cursor.ok();
}

}  // namespace

bool cbor_nesting_within(std::span<const uint8_t> bytes, unsigned max_depth) {
    ByteCursor cursor(bytes);
    std::vector<OpenItem> open;
    // Every return of `true` below is at a byte the decoder refuses too (or at the end of the data): it
    // accepts no more than this scan does, so it never nests deeper than the scan saw.
    while (cursor.remaining() > 0) {
        const uint8_t head = cursor.byte();
        const uint8_t major = head >> 5;
        const uint8_t info = head & 31;
        bool item_done = true;
        if (head == CBOR_BREAK) {
            if (open.empty() || !open.back().indefinite) return true;
            open.pop_back();
        } else {
            if (!open.empty() && open.back().chunks_of && major != open.back().chunks_of) return true;
            uint64_t argument = info;
            const bool indefinite = info == CBOR_INDEFINITE;
            if (info >= 24 && info <= 27) {
                if (!read_argument(cursor, info, argument)) return true;
            } else if (info >= 28 && (!indefinite || major < CBOR_BYTES || major > CBOR_MAP)) {
                return true;
            }
            if (major == CBOR_BYTES || major == CBOR_TEXT) {
                if (indefinite) {
                    if (open.size() >= max_depth) return false;
                    open.push_back({0, true, major});
                    item_done = false;
                } else if (argument >= cursor.remaining()) {
                    return true;  // the string takes the rest of the data
                } else {
                    cursor.seek(cursor.position() + argument);
                }
            } else if (major == CBOR_ARRAY || major == CBOR_MAP || major == CBOR_TAG) {
                if (open.size() >= max_depth) return false;
                // A count beyond the data is kept as it is: the decoder reads items until the data ends.
                uint64_t count = major == CBOR_TAG ? 1 : argument;
                if (major == CBOR_MAP) count = count > UINT64_MAX / 2 ? UINT64_MAX : 2 * count;
                if (indefinite || count > 0) {
                    open.push_back({count, indefinite, 0});
                    item_done = false;
                }
            }
        }
        if (!item_done) continue;
        // One item is complete: close the definite containers it completes.
        while (!open.empty() && !open.back().indefinite && --open.back().left == 0) open.pop_back();
        if (open.empty()) return true;
    }
    return true;
}

bool cbor_to_json(std::span<const uint8_t> bytes, nlohmann::json& out, ErrorHandler& error) {
    if (!cbor_nesting_within(bytes, CBOR_MAX_NESTING)) {
        error.set_error("CBOR data nested too deeply: invalid or corrupted file.");
        return false;
    }
    try {
        out = nlohmann::json::from_cbor(bytes.begin(), bytes.end(), true, true);
    } catch (const std::exception& failure) {
        error.set_error(failure.what());
        return false;
    }
    return true;
}

bool json_nesting_within(const nlohmann::json& value, unsigned max_depth) {
    std::vector<std::pair<const nlohmann::json*, unsigned>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (!item->is_structured()) continue;
        if (depth >= max_depth) return false;
        for (const nlohmann::json& child : *item) pending.push_back({&child, depth + 1});
    }
    return true;
}

}  // namespace lumo
