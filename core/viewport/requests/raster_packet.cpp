// The raster packet: argument checks, the raster transform, the rasteriser run and the single raster section
// (image, empty or stopped at a limit).

#include <cmath>
#include <new>
#include <stdexcept>

#include "viewport/requests/packet.h"
#include "viewport/requests/raster.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

// raster_dimensions_valid holds both content sides to this many pixels. At the limit the image,
// one pixel wider on each side, is 514 x 514, or 1,056,784 bytes of pixels in the section.
constexpr uint64_t MAX_CONTENT = 512;
// ViewportRasterizer::stroke_narrow_segments counts on images below 2^11 samples (two a pixel, a pixel each side).
static_assert(2 * (MAX_CONTENT + 2) < 2048);
constexpr uint64_t MAX_VIEWPORT = 16384;
constexpr uint64_t MAX_DEPTH = 2147483647;
// A packet of the section header alone.
constexpr uint64_t SMALLEST_PACKET_BYTES = VIEWPORT_ONE_SECTION_HEAD_BYTES + RASTER_SECTION_HEADER_BYTES;
// Pins the sum of the two header sizes, so a change to either one stops the build here.
static_assert(SMALLEST_PACKET_BYTES == 136);

// Keeps the first message: a later one is dropped once the handler is no longer ok. The result is
// false in both cases, so a caller can return the call itself.
bool report(ErrorHandler& error, const char* message) {
    if (error.ok()) error.set_error(message);
    return false;
}

// Takes the place of any earlier message.
void replace_error(ErrorHandler& error, const char* message) {
    error.level = 2;
    error.message = message;
}

}  // namespace

// Offsets are compared with the viewport before they are subtracted from it, so the unsigned
// differences cannot wrap. A viewport 800 wide with pixel_x 300 leaves 500: content 512 wide is
// refused, 500 is accepted.
bool raster_dimensions_valid(uint64_t content_width, uint64_t content_height, uint64_t viewport_width,
                             uint64_t viewport_height, uint64_t pixel_x, uint64_t pixel_y) {
    return content_width >= 1 && content_width <= MAX_CONTENT && content_height >= 1 &&
           content_height <= MAX_CONTENT && viewport_width >= 1 && viewport_width <= MAX_VIEWPORT &&
           viewport_height >= 1 && viewport_height <= MAX_VIEWPORT && pixel_x <= viewport_width &&
           pixel_y <= viewport_height && content_width <= viewport_width - pixel_x &&
           content_height <= viewport_height - pixel_y;
}

// Four bytes a pixel, with the one-pixel border on both sides counted: content of 100 x 50 takes 4
// * 102 * 52 = 21,216 bytes after the header. The sizes are not checked here; raster calls it
// after raster_dimensions_valid.
uint64_t raster_image_section_bytes(uint64_t content_width, uint64_t content_height) {
    return RASTER_SECTION_HEADER_BYTES + 4 * (content_width + 2) * (content_height + 2);
}

// Bad arguments and failed allocations return false with a message. A run that stops at a limit is
// not an error: the packet then carries a section of header alone, with the rasteriser's flags as
// its status.
bool ViewportScene::raster(double x0, double y0, double x1, double y1, uint64_t generation, uint64_t content_width,
                           uint64_t content_height, uint64_t viewport_width, uint64_t viewport_height,
                           uint64_t pixel_x, uint64_t pixel_y, double effective_dpr, uint32_t display_mode,
                           uint64_t max_depth, const std::vector<uint64_t>& hidden_layers,
                           const ViewportVisibility& visibility, ViewportPacket& packet, ErrorHandler& error) const {
    if (!report_validation(error)) return false;
    // Equal bounds are refused as well, since a zero width would make ux zero and 2 / ux infinite.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || !(x0 < x1) ||
        !(y0 < y1)) {
        report(error, "Viewport raster bounds must be finite and ordered.");
        return false;
    }
    if (!raster_dimensions_valid(content_width, content_height, viewport_width, viewport_height, pixel_x, pixel_y)) {
        report(error, "Viewport raster dimensions are outside the supported range.");
        return false;
    }
    if (!std::isfinite(effective_dpr) || !(effective_dpr > 0) || !(effective_dpr <= 2)) {
        report(error, "Viewport raster DPR must be finite and in (0, 2].");
        return false;
    }
    if (display_mode > uint32_t(RasterDisplayMode::hatched)) {
        report(error, "Viewport raster display mode is invalid.");
        return false;
    }
    if (max_depth > MAX_DEPTH) {
        report(error, "Viewport raster depth exceeds the supported range.");
        return false;
    }
    if (hidden_layers.size() > VIEWPORT_MAX_HIDDEN_ITEMS) {
        report(error, "Viewport raster hidden layer count exceeds the supported range.");
        return false;
    }
    // The run starts at top_cell, so a scene without cells is an error and not an empty image.
    if (cells.empty() || top_cell >= cells.size()) {
        report(error, "Viewport scene range exceeds its table.");
        return false;
    }
    try {
        ViewportVisibilityState state;
        if (!build_visibility(visibility, state, error)) return false;

        ViewportRasterParams params;
        const double width = x1 - x0, height = y1 - y0;
        // With x from 0 to 1000 over a viewport 500 wide, ux is 2. Content 200 wide at pixel_x 100
        // covers 200 to 600, the image with its border 198 to 602, and at spu_x = 1 that is 404
        // samples, two for each of 202 pixels.
        const double ux = width / double(viewport_width), uy = height / double(viewport_height);
        const double left_offset = double(pixel_x) * ux, bottom_offset = double(pixel_y) * uy;
        // The far edge is taken from the pixel index, not from the near edge plus a width, so a
        // neighbouring request that starts at that pixel gets exactly the same coordinate for the
        // same bounds and viewport.
        const double right_offset = double(pixel_x + content_width) * ux;
        const double top_offset = double(pixel_y + content_height) * uy;
        const double left = x0 + left_offset, bottom = y0 + bottom_offset;
        const double right = x0 + right_offset, top = y0 + top_offset;
        const DoubleBox image{{left - ux, bottom - uy}, {right + ux, top + uy}};
        const double spu_x = 2 / ux, spu_y = 2 / uy;
        // In pixels, scaled by ux and uy below: 0.6875 at a DPR of 1 and 1.1875 at 2. Below 0.5
        // the DPR no longer matters and the margin stays at 0.4375.
        const double margin = std::max(0.5, effective_dpr) * 0.5 + 0.1875;
        const double sx = margin * ux, sy = margin * uy;
        // Finite arguments can still overflow: bounds of -1e308 and 1e308 give an infinite width.
        for (double v : {width, height, ux, uy, left_offset, bottom_offset, right_offset, top_offset, left, bottom,
                         right, top, image.min.x, image.min.y, image.max.x, image.max.y, spu_x, spu_y, sx, sy})
            if (!std::isfinite(v)) {
                report(error, "Viewport raster transform exceeds the finite range.");
                return false;
            }
        // Finite edges can still round together. Near 1e16 doubles lie 2 apart, so with x0 = 1e16,
        // x1 = 1e16 + 2 and 500 pixels, the offsets 0.4 and 0.8 of pixels 100 and 200 both vanish
        // and left equals right.
        if (!(ux > 0) || !(uy > 0) || !(left < right) || !(bottom < top) || !(image.min.x < image.max.x) ||
            !(image.min.y < image.max.y) || !(spu_x > 0) || !(spu_y > 0)) {
            report(error, "Viewport raster transform is not ordered.");
            return false;
        }
        const DoubleBox stroke{{image.min.x - sx, image.min.y - sy}, {image.max.x + sx, image.max.y + sy}};
        if (!std::isfinite(stroke.min.x) || !std::isfinite(stroke.min.y) || !std::isfinite(stroke.max.x) ||
            !std::isfinite(stroke.max.y) || !(stroke.min.x < stroke.max.x) || !(stroke.min.y < stroke.max.y)) {
            report(error, "Viewport raster stroke transform exceeds the finite range.");
            return false;
        }
        params.world = {{x0, y0}, {x1, y1}};
        params.image = image;
        params.stroke = stroke;
        params.units_per_pixel_x = ux;
        params.units_per_pixel_y = uy;
        params.samples_per_unit_x = spu_x;
        params.samples_per_unit_y = spu_y;
        params.effective_dpr = effective_dpr;
        params.image_width = uint32_t(content_width + 2);
        params.image_height = uint32_t(content_height + 2);
        params.content_width = uint32_t(content_width);
        params.content_height = uint32_t(content_height);
        params.pixel_x = uint32_t(pixel_x);
        params.pixel_y = uint32_t(pixel_y);

        ViewportRasterizer rasterizer(*this, state, params, display_mode, hidden_layers);
        rasterizer.run(top_cell, max_depth);
        // The scene can become invalid while its placements are read, so its state is asked again
        // before the result is used.
        if (!report_validation(error)) return false;

        ViewportBytes section;
        // An image section is rendered straight into the caller's storage when that holds exactly its packet
        // (accounted all the same, as `section` would be); `in_image` while it lies there, `image_size` bytes.
        // `storage` is where the section would start.
        const uint64_t image_bytes = raster_image_section_bytes(content_width, content_height);
        uint8_t* storage = packet.storage && packet.storage_size == VIEWPORT_ONE_SECTION_HEAD_BYTES + image_bytes
                               ? packet.storage + VIEWPORT_ONE_SECTION_HEAD_BYTES
                               : nullptr;
        bool in_image = false;
        uint64_t image_size = 0;
        // Falls back to a section of header alone carrying `status`, first handing back what the
        // image or section was charged so that the header has room in the budget. Clearing
        // in_image keeps a second call from releasing the image bytes again and makes section_size
        // read the vector.
        const auto header_only = [&](uint32_t status) {
            if (in_image) rasterizer.release_accounted(image_bytes, RASTER_SECTION_HEADER_BYTES);
            in_image = false;
            rasterizer.release_budgeted(section, RASTER_SECTION_HEADER_BYTES);
            if (!rasterizer.reserve_budgeted(section, RASTER_SECTION_HEADER_BYTES, RASTER_SECTION_HEADER_BYTES))
                return report(error, "Unable to allocate the viewport raster section header.");
            rasterizer.write_section_header(section, status);
            return true;
        };
        // The flags are asked first, so a stopped run gives no partial image even when it has
        // visible samples.
        if (rasterizer.flags != 0) {
            if (!header_only(rasterizer.flags)) return false;
        } else if (rasterizer.has_visible_samples()) {
            if (rasterizer.render_section(section, storage)) {
                // A section without drawn pixels keeps its header alone.
                in_image = storage != nullptr;
                // render_section leaves its outcome in the section's status, read back here so
                // that an empty image counts only its header in image_size.
                const bool empty = in_image && storage[RASTER_SECTION_STATUS_OFFSET] == RASTER_STATUS_EMPTY;
                if (in_image) image_size = empty ? RASTER_SECTION_HEADER_BYTES : image_bytes;
            } else if (!header_only(rasterizer.flags)) {
                return false;
            }
        } else if (!header_only(RASTER_STATUS_EMPTY)) {
            return false;
        }
        const auto section_size = [&] { return in_image ? image_size : uint64_t(section.size()); };
        // The packet is written from the section by the caller; it is accounted as a buffer of its own.
        if (!rasterizer.account_budgeted(VIEWPORT_ONE_SECTION_HEAD_BYTES + section_size(), SMALLEST_PACKET_BYTES)) {
            if (!header_only(rasterizer.flags)) return false;
            // This second try is for the smaller packet that header_only leaves. If that is
            // refused too, no packet can carry the status, so the call fails with a message.
            if (!rasterizer.account_budgeted(VIEWPORT_ONE_SECTION_HEAD_BYTES + section_size(), SMALLEST_PACKET_BYTES)) {
                report(error, "Unable to allocate the viewport raster packet.");
                return false;
            }
        }
        constexpr uint16_t kind = uint16_t(ViewportPacketKind::raster);
        // Bytes rendered into packet.storage already lie behind the room for the packet head, so
        // place is given only their size.
        if (in_image) return packet.place(kind, 0, generation, RASTER_SECTION_ID, image_size);
        return packet.set(kind, 0, generation, {{RASTER_SECTION_ID, &section}}, error);
    } catch (const std::bad_alloc&) {
        replace_error(error, "Unable to allocate viewport raster storage.");
    } catch (const std::length_error&) {
        replace_error(error, "Viewport raster allocation exceeds the native container limit.");
    }
    return false;
}

}  // namespace lumo
