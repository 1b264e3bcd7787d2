// Packet framing and the little-endian appenders of every section writer.

#include "viewport/requests/packet.h"

#include <cstring>

#include "viewport/scene/viewport_scene.h"

namespace lumo {

void append_bytes(ViewportBytes& out, const uint8_t* data, size_t size) {
    if (size == 0) return;
    const size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
}

ViewportBytes write_viewport_packet(uint16_t kind, uint16_t flags, uint64_t generation,
                                    const std::vector<ViewportPacketSection>& sections, ErrorHandler& error) {
    const uint64_t n = sections.size();
    if (n > 0xFFFFFFFFull) {
        error.report(2, "Viewport packet section count exceeds the packet limit.");
        return {};
    }
    uint64_t total = 32 + 24 * n;
    for (const ViewportPacketSection& section : sections) {
        const uint64_t size = section.bytes ? section.bytes->size() : 0;
        if (size > ~uint64_t(0) - total) {
            error.report(2, "Viewport packet size exceeds the packet limit.");
            return {};
        }
        total += size;
    }
    ViewportBytes out;
    out.reserve(total);
    for (uint8_t byte : {uint8_t('L'), uint8_t('M'), uint8_t('L'), uint8_t('V'), uint8_t(1), uint8_t(0), uint8_t(0),
                         uint8_t(0)})
        out.push_back(byte);
    out.push_back(uint8_t(kind));
    out.push_back(uint8_t(kind >> 8));
    out.push_back(uint8_t(flags));
    out.push_back(uint8_t(flags >> 8));
    append_u32(out, uint32_t(n));
    append_u64(out, generation);
    append_u64(out, total);
    uint64_t offset = 32 + 24 * n;
    for (const ViewportPacketSection& section : sections) {
        const uint64_t size = section.bytes ? section.bytes->size() : 0;
        append_u32(out, section.id);
        append_u32(out, 0);
        append_u64(out, offset);
        append_u64(out, size);
        offset += size;
    }
    for (const ViewportPacketSection& section : sections)
        if (section.bytes && !section.bytes->empty()) append_bytes(out, section.bytes->data(), section.bytes->size());
    return out;
}

std::array<double, 4> box_to_user_units(const IntBox& box) {
    return {double(box.min.x) * 1e-5, double(box.min.y) * 1e-5, double(box.max.x) * 1e-5, double(box.max.y) * 1e-5};
}

DoublePoint box_center_user_units(const ViewportCell& cell) {
    if (!cell.bounds_valid) return {0, 0};
    const __int128 sx = __int128(cell.bounds.min.x) + cell.bounds.max.x;
    const __int128 sy = __int128(cell.bounds.min.y) + cell.bounds.max.y;
    return {double(sx) / 200000.0, double(sy) / 200000.0};
}

}  // namespace lumo
