#pragma once

// Viewport packets: a 32-byte header ("LMLV", version 1, kind, flags, section count, generation, total
// size), a table of 24-byte section entries (id, 0, offset, size) and the payloads back to back. All
// values little-endian.

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"

namespace lumo {

struct ViewportCell;

// The packet header and one entry of the section table, in bytes.
constexpr uint64_t VIEWPORT_PACKET_HEADER_BYTES = 32;
constexpr uint64_t VIEWPORT_PACKET_ENTRY_BYTES = 24;
// The header and table of a packet of one section.
constexpr uint64_t VIEWPORT_ONE_SECTION_HEAD_BYTES = VIEWPORT_PACKET_HEADER_BYTES + VIEWPORT_PACKET_ENTRY_BYTES;

// The kind a packet header holds.
enum class ViewportPacketKind : uint16_t { assets = 1, query = 2, raster = 3 };

using ViewportBytes = std::vector<uint8_t>;

struct ViewportPacketSection {
    uint32_t id = 0;
    const ViewportBytes* bytes = nullptr;
};

// The packet of `sections` in table order; empty after reporting a framing limit.
ViewportBytes write_viewport_packet(uint16_t kind, uint16_t flags, uint64_t generation,
                                    const std::vector<ViewportPacketSection>& sections, ErrorHandler& error);

// A framed packet kept as its sections, written out once into storage the caller provides (a reader's
// buffer), so large packets are not assembled in a buffer of their own first.
struct ViewportPacket {
    uint16_t kind = 0;
    uint16_t flags = 0;
    uint64_t generation = 0;
    uint64_t total = 0;  // header, table and payloads
    std::vector<std::pair<uint32_t, ViewportBytes>> sections;
    // Storage of `storage_size` bytes that the caller offers for the whole packet, or null. A request may write
    // its packet there itself (see place()); `placed` then says so, and there are no sections to write.
    uint8_t* storage = nullptr;
    uint64_t storage_size = 0;
    bool placed = false;

    // Sets `total`; false after reporting a framing limit.
    bool frame(ErrorHandler& error);
    // Sets the header fields and the sections in table order (their payloads moved in), then frames.
    bool set(uint16_t packet_kind, uint16_t packet_flags, uint64_t packet_generation,
             std::initializer_list<std::pair<uint32_t, ViewportBytes*>> order, ErrorHandler& error);
    // Frames a packet of the one section `id` whose `size` bytes already lie in `storage` after the header and
    // table (VIEWPORT_ONE_SECTION_HEAD_BYTES), and writes those; false (nothing written) when the packet does not fit the storage. The
    // packet is the storage's first `total` bytes.
    bool place(uint16_t packet_kind, uint16_t packet_flags, uint64_t packet_generation, uint32_t id, uint64_t size);
    // Writes the `total` bytes of the framed packet to `at`.
    void write(uint8_t* at) const;
    ViewportBytes bytes() const;
};

inline void append_u8(ViewportBytes& out, uint8_t value) { out.push_back(value); }
// Stores `value` little-endian at `at`, which must hold sizeof(T) bytes.
template <class T>
inline void store_le(uint8_t* at, T value) {
    if constexpr (std::endian::native == std::endian::little) {
        __builtin_memcpy(at, &value, sizeof(T));
    } else {
        for (size_t i = 0; i < sizeof(T); i++) at[i] = uint8_t(value >> (8 * i));
    }
}
inline void append_u32(ViewportBytes& out, uint32_t value) {
    const size_t at = out.size();
    out.resize(at + 4);
    store_le(out.data() + at, value);
}
inline void append_u64(ViewportBytes& out, uint64_t value) {
    const size_t at = out.size();
    out.resize(at + 8);
    store_le(out.data() + at, value);
}
inline void append_f32(ViewportBytes& out, float value) { append_u32(out, std::bit_cast<uint32_t>(value)); }
inline void append_f64(ViewportBytes& out, double value) { append_u64(out, std::bit_cast<uint64_t>(value)); }
void append_bytes(ViewportBytes& out, const uint8_t* data, size_t size);

// The four box values times 1e-5.
std::array<double, 4> box_to_user_units(const IntBox& box);
// The exact midpoint of a cell's bounds in user units, (0, 0) without valid bounds.
DoublePoint box_center_user_units(const ViewportCell& cell);

}  // namespace lumo
