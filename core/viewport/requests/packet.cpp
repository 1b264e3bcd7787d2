// Packet framing and the little-endian appenders of every section writer.

#include "viewport/requests/packet.h"

#include <cstring>

#include "viewport/scene/viewport_scene.h"

namespace lumo {

// Builds viewport packets from sections and converts cell bounds to user units. Sizes are summed
// and checked before a head is written, and the head's offsets hold only if the payloads follow in
// table order without gaps. A packet is either assembled in one buffer at once, or kept as
// sections by ViewportPacket, which must be framed before it is written out. A single payload
// already lying in the caller's storage only gets its head put in front.
void append_bytes(ViewportBytes& out, const uint8_t* data, size_t size) {
    // An empty source may have a null pointer, which memcpy must not be given even for zero bytes.
    if (size == 0) return;
    const size_t at = out.size();
    // The resize may move the buffer, so data must not point into out.
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
}

namespace {

// The packet size of `n` sections of `size_of(k)` bytes; false after reporting a framing limit.
template <class SizeOf>
bool packet_total(uint64_t n, SizeOf size_of, uint64_t& total, ErrorHandler& error) {
    // The header stores the count in 32 bits; this bound also keeps the table size far from
    // overflowing 64 bits.
    if (n > 0xFFFFFFFFull) {
        error.set_error("Viewport packet section count exceeds the packet limit.");
        return false;
    }
    total = VIEWPORT_PACKET_HEADER_BYTES + VIEWPORT_PACKET_ENTRY_BYTES * n;
    for (uint64_t k = 0; k < n; k++) {
        const uint64_t size = size_of(k);
        // Compared with the room left, because adding first could wrap and pass unnoticed.
        if (size > ~uint64_t(0) - total) {
            error.set_error("Viewport packet size exceeds the packet limit.");
            return false;
        }
        total += size;
    }
    return true;
}

// The header and the section table at `at`.
template <class IdOf, class SizeOf>
void write_head(uint8_t* at, uint16_t kind, uint16_t flags, uint64_t generation, uint64_t n, uint64_t total,
                IdOf id_of, SizeOf size_of) {
    static constexpr uint8_t MAGIC[8] = {'L', 'M', 'L', 'V', 1, 0, 0, 0};
    std::memcpy(at, MAGIC, 8);
    store_le(at + 8, kind);
    store_le(at + 10, flags);
    store_le(at + 12, uint32_t(n));
    store_le(at + 16, generation);
    store_le(at + 24, total);
    // Two sections of 10 and 6 bytes have a head of 32 + 48 = 80 bytes, so their offsets are 80
    // and 90 and the total is 96.
    uint64_t offset = VIEWPORT_PACKET_HEADER_BYTES + VIEWPORT_PACKET_ENTRY_BYTES * n;
    for (uint64_t k = 0; k < n; k++) {
        uint8_t* entry = at + VIEWPORT_PACKET_HEADER_BYTES + VIEWPORT_PACKET_ENTRY_BYTES * k;
        const uint64_t size = size_of(k);
        store_le(entry, id_of(k));
        // Written out because the destination may be caller storage with old contents.
        store_le(entry + 4, uint32_t(0));
        store_le(entry + 8, offset);
        store_le(entry + 16, size);
        offset += size;
    }
}

}  // namespace

ViewportBytes write_viewport_packet(uint16_t kind, uint16_t flags, uint64_t generation,
                                    const std::vector<ViewportPacketSection>& sections, ErrorHandler& error) {
    const uint64_t n = sections.size();
    // A section without bytes keeps its table entry, with size 0.
    const auto size_of = [&](uint64_t k) -> uint64_t { return sections[k].bytes ? sections[k].bytes->size() : 0; };
    uint64_t total = 0;
    if (!packet_total(n, size_of, total, error)) return {};
    ViewportBytes out(VIEWPORT_PACKET_HEADER_BYTES + VIEWPORT_PACKET_ENTRY_BYTES * n);
    write_head(out.data(), kind, flags, generation, n, total, [&](uint64_t k) { return sections[k].id; }, size_of);
    // Reserving the total lets the payloads be appended without reallocation or zero-filling their
    // space first.
    out.reserve(total);
    for (const ViewportPacketSection& section : sections)
        if (section.bytes && !section.bytes->empty()) out.insert(out.end(), section.bytes->begin(), section.bytes->end());
    return out;
}

// Run this again after changing the sections: write() reads their current sizes, while the header
// and bytes() use the total stored here.
bool ViewportPacket::frame(ErrorHandler& error) {
    return packet_total(sections.size(), [&](uint64_t k) -> uint64_t { return sections[k].second.size(); }, total,
                        error);
}

bool ViewportPacket::set(uint16_t packet_kind, uint16_t packet_flags, uint64_t packet_generation,
                         std::initializer_list<std::pair<uint32_t, ViewportBytes*>> order, ErrorHandler& error) {
    kind = packet_kind;
    flags = packet_flags;
    generation = packet_generation;
    sections.clear();
    sections.reserve(order.size());
    // The payloads are moved out of the caller's vectors even when framing then fails, and the
    // pointers must not be null.
    for (const auto& [id, payload] : order) sections.emplace_back(id, std::move(*payload));
    return frame(error);
}

bool ViewportPacket::place(uint16_t packet_kind, uint16_t packet_flags, uint64_t packet_generation, uint32_t id,
                           uint64_t size) {
    // The head is checked first so that the subtraction cannot wrap. Storage of 100 bytes leaves
    // 44 after the 56-byte head: a size of 44 fits, 45 does not.
    if (!storage || storage_size < VIEWPORT_ONE_SECTION_HEAD_BYTES ||
        size > storage_size - VIEWPORT_ONE_SECTION_HEAD_BYTES)
        return false;
    kind = packet_kind;
    flags = packet_flags;
    generation = packet_generation;
    sections.clear();
    total = VIEWPORT_ONE_SECTION_HEAD_BYTES + size;
    write_head(
        storage, kind, flags, generation, 1, total, [&](uint64_t) { return id; }, [&](uint64_t) { return size; });
    placed = true;
    return true;
}

void ViewportPacket::write(uint8_t* at) const {
    const uint64_t n = sections.size();
    write_head(
        at, kind, flags, generation, n, total, [&](uint64_t k) { return sections[k].first; },
        [&](uint64_t k) -> uint64_t { return sections[k].second.size(); });
    at += VIEWPORT_PACKET_HEADER_BYTES + VIEWPORT_PACKET_ENTRY_BYTES * n;
    for (const auto& [id, payload] : sections) {
        if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
        at += payload.size();
    }
}

ViewportBytes ViewportPacket::bytes() const {
    ViewportBytes out(total);
    write(out.data());
    return out;
}

std::array<double, 4> box_to_user_units(const IntBox& box) {
    return {double(box.min.x) * 1e-5, double(box.min.y) * 1e-5, double(box.max.x) * 1e-5, double(box.max.y) * 1e-5};
}

DoublePoint box_center_user_units(const ViewportCell& cell) {
    if (!cell.bounds_valid) return {0, 0};
    // Summed in 128 bits so that large coordinates of the same sign cannot overflow.
    const __int128 sx = __int128(cell.bounds.min.x) + cell.bounds.max.x;
    const __int128 sy = __int128(cell.bounds.min.y) + cell.bounds.max.y;
    // One division both halves and scales, keeping an odd sum's half unit: bounds 1 and 4 give 5 /
    // 200000 = 0.000025.
    return {double(sx) / 200000.0, double(sy) / 200000.0};
}

}  // namespace lumo
