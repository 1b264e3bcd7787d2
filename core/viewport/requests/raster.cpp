// The viewport rasteriser's state: the planes of each layer, made on first use, and the memory budget that every
// buffer of a raster is accounted against.

#include "viewport/requests/raster_internal.h"

namespace lumo {

namespace {

// Whether the processor counts bits in one instruction (the build does not assume it); the rasteriser asks
// once and passes the answer to the bit counts.
bool cpu_counts_bits() {
#if defined(__x86_64__)
    // The static is set on the first call and kept, so later rasterisers reuse the answer without
    // querying the processor again.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") != 0;
    }();
    return available;
#else
    return false;
#endif
}

}  // namespace

ViewportRasterizer::ViewportRasterizer(const ViewportScene& scene, const ViewportVisibilityState& visibility,
                                       const ViewportRasterParams& params, uint32_t display_mode,
                                       const std::vector<uint64_t>& hidden_layer_keys)
    : scene_(scene), visibility_(visibility), params_(params), mode_(RasterDisplayMode(display_mode)),
      bit_instruction_(cpu_counts_bits()) {
    hidden_keys_.reserve(hidden_layer_keys.size());
    // The low half of a key is the layer number and the high half the datatype: 0x0000000200000005
    // becomes {5, 2}. The pair order must match the one is_layer_hidden searches for.
    for (uint64_t key : hidden_layer_keys) hidden_keys_.push_back({uint32_t(key), uint32_t(key >> 32)});
    // is_layer_hidden uses a binary search, which needs this order; the erase after it relies on
    // equal keys being adjacent.
    std::stable_sort(hidden_keys_.begin(), hidden_keys_.end());
    hidden_keys_.erase(std::unique(hidden_keys_.begin(), hidden_keys_.end()), hidden_keys_.end());
    if (!hidden_keys_.empty())
        for (uint64_t i = 0; i < scene_.layers.size() && !any_layer_hidden_; i++) any_layer_hidden_ = is_layer_hidden(i);
    sample_width_ = 2 * uint64_t(params_.image_width);
    sample_height_ = 2 * uint64_t(params_.image_height);
    // Rounded up so that a partial last word still has storage: 100 samples take (100 + 31) / 32 =
    // 4 words.
    words_per_row_ = (sample_width_ + 31) / 32;
    words_per_plane_ = words_per_row_ * sample_height_;
    // Room for the largest number of slots is taken at once, so push_back never moves them and
    // last_slot_ and the pointers handed out stay valid.
    slots_.reserve(RASTER_MAX_LAYER_SLOTS);
    in_memory_chain_ = !scene_.mapped.grid_entries && !scene_.mapped.geometry;
    in_memory_ = !scene_.mapped.geometry && !scene_.validation;
    layer_count_ = scene_.layers.size();
    inverse_units_x_ = 1 / params_.units_per_pixel_x;
    inverse_units_y_ = 1 / params_.units_per_pixel_y;
    below_pixel_possible_ = true;
    for (int axis = 0; axis < 2; axis++) {
        // The size test of plot_below_pixel grows with the extent: up to the largest extent that passes it,
        // every extent passes. Found by halving, when the reciprocal is finite and some extent passes.
        const double inverse = axis == 0 ? inverse_units_x_ : inverse_units_y_;
        const auto below = [&](uint64_t extent) { return double(extent) * 1e-5 * inverse < 1 - 1e-12; };
        if (!std::isfinite(inverse) || !(inverse > 0) || !below(0)) {
            // One unusable axis rules the shortcut out for both, since a record must be below a
            // pixel each way.
            below_pixel_possible_ = false;
            continue;
        }
        // Throughout the halving, low passes the test and high fails it. With an inverse of 1,
        // extent 99999 gives 0.99999 and passes while 100000 gives 1 and fails, so low ends at
        // 99999. If even the largest extent passes, low equals high and the loop is skipped.
        uint64_t low = 0, high = ~uint64_t(0);
        if (below(high)) low = high;
        while (high - low > 1) {
            const uint64_t middle = low + (high - low) / 2;
            (below(middle) ? low : high) = middle;
        }
        below_pixel_most_[size_t(axis)] = low;
    }
    placement_index_ = scene_.cached_raster_placement_index();
    if (in_memory_chain_) geometry_lists_ = scene_.cached_raster_geometry_lists();
}

ViewportRasterizer::~ViewportRasterizer() = default;

bool ViewportRasterizer::is_layer_hidden(uint64_t layer) const {
    // An index outside the scene counts as not hidden; find_layer_slot is what rejects it.
    if (layer >= scene_.layers.size() || hidden_keys_.empty()) return false;
    const Layer& record = scene_.layers[layer].layer;
    return std::binary_search(hidden_keys_.begin(), hidden_keys_.end(),
                              std::pair<uint32_t, uint32_t>{record.layer, record.datatype});
}

// Existing slots are searched before the limit is checked, so a layer that already has planes is
// still served when the table is full.
ViewportRasterLayerSlot* ViewportRasterizer::find_layer_slot(uint64_t layer) {
    for (ViewportRasterLayerSlot& slot : slots_)
        if (slot.layer == layer) return last_slot_ = &slot;
    if (layer >= scene_.layers.size() || slots_.size() >= RASTER_MAX_LAYER_SLOTS) {
        flags |= RASTER_FAILED;
        return nullptr;
    }
    // Two planes of four-byte words: 400 words per plane cost 3200 bytes.
    const uint64_t bytes = 8 * words_per_plane_;
    if (!account(bytes)) return nullptr;
    try {
        ViewportRasterLayerSlot slot;
        slot.layer = layer;
        slot.fill.assign(words_per_plane_, 0);
        slot.stroke.assign(words_per_plane_, 0);
        slots_.push_back(std::move(slot));
    } catch (const std::bad_alloc&) {
        // Either plane or the push may have thrown; the whole amount is returned because no slot
        // was kept.
        release(bytes);
        flags |= RASTER_FAILED;
        return nullptr;
    }
    return last_slot_ = &slots_.back();
}

bool ViewportRasterizer::reserve_budgeted(ViewportBytes& bytes, uint64_t target, uint64_t allowance) {
    // Only the part above the allowance is charged. With an allowance of 1000, growing from
    // capacity 1500 to 3000 needs 2000 - 500 = 1500 more bytes of budget.
    const auto beyond = [&](uint64_t v) { return v > allowance ? v - allowance : 0; };
    const uint64_t old = beyond(bytes.capacity()), wanted = beyond(target);
    // Testing memory_used first keeps the unsigned subtraction from wrapping. A refusal here
    // leaves the buffer and its accounting untouched, unlike refuse below.
    if (memory_used > RASTER_MEMORY_BUDGET || (wanted > old && wanted - old > RASTER_MEMORY_BUDGET - memory_used))
        return fail_with(RASTER_FAILED);
    const auto refuse = [&] {
        // Swapping with an empty buffer frees the storage, so the share charged for it earlier is
        // given back too.
        ViewportBytes().swap(bytes);
        release(old);
        return fail_with(RASTER_FAILED);
    };
    try {
        bytes.reserve(target);
    } catch (const std::bad_alloc&) {
        return refuse();
    } catch (const std::length_error&) {
        return refuse();
    }
    // The reserve may obtain more than the target, so the charge follows the real capacity and the
    // budget is tested again.
    const uint64_t obtained = beyond(bytes.capacity());
    if (obtained <= old) return true;
    if (memory_used > RASTER_MEMORY_BUDGET || obtained - old > RASTER_MEMORY_BUDGET - memory_used) return refuse();
    memory_used += obtained - old;
    return true;
}

bool ViewportRasterizer::account_budgeted(uint64_t target, uint64_t allowance) {
    const uint64_t wanted = target > allowance ? target - allowance : 0;
    if (memory_used > RASTER_MEMORY_BUDGET || wanted > RASTER_MEMORY_BUDGET - memory_used)
        return fail_with(RASTER_FAILED);
    // The caller must later pass the same target and allowance to release_accounted for the total
    // to balance.
    memory_used += wanted;
    return true;
}

void ViewportRasterizer::release_budgeted(ViewportBytes& bytes, uint64_t allowance) {
    // The capacity is read before the swap empties the buffer, and the allowance must be the one
    // used when reserving, or the wrong amount is returned.
    if (bytes.capacity() > allowance) release(bytes.capacity() - allowance);
    ViewportBytes().swap(bytes);
}

}  // namespace lumo
