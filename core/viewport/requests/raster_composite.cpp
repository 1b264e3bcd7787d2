// Compositing: the planes of every layer drawn into premultiplied RGBA pixels (outline, filled or hatched), two
// by two samples per pixel, and the raster section that holds them.

#include "viewport/requests/raster_internal.h"

namespace lumo {

uint32_t layer_opacity(uint32_t alpha, double k) {
    const double value = std::lround(255.0 * k * std::pow(double(alpha) / 255.0, 0.3));
    return uint32_t(std::clamp(value, 0.0, 255.0));
}

namespace {

// Hatched mode: a solid pattern fills at this opacity (of 255), the other patterns at layer_opacity's curve
// scaled by HATCH_OPACITY_SCALE (filled mode takes it unscaled).
constexpr uint32_t SOLID_HATCH_OPACITY = 77;
constexpr double HATCH_OPACITY_SCALE = 0.65;

double smooth_step_down(double s) {
    s = std::clamp(s, 0.0, 1.0);
    return 1 - (3 - 2 * s) * s * s;
}

// A layer's fill pattern: period, line width and phases, evaluated at device pixel centres (gx, gy).
struct HatchPattern {
    uint32_t pattern;
    double P, w, px, py;
    // Squared dot distances (in periods) beyond this give no coverage.
    double dot_reach;

    HatchPattern(uint32_t pattern_, uint32_t layer, uint32_t datatype, double dpr) : pattern(pattern_) {
        const double q = 16 * dpr;
        P = pattern % 2 == 1 ? 0.6 * q : q;
        w = std::max(q / 10, 1.0);
        px = double((7u * layer + 13u * datatype) % 17u) * P / 17;
        py = double((11u * layer + 3u * datatype) % 19u) * P / 19;
        // At a distance of w + 0.75 pixels the step is down; the margins dwarf the roundings of dot().
        const double edge = (w + 0.75 + 1e-6) / P;
        dot_reach = edge * edge * (1 + 1e-9);
    }
    bool dots() const { return pattern >= 14 && pattern <= 15; }
    // Offsets within the dot pattern's period, squared, for a pixel's column and row.
    double dot_column(double gx) const {
        const double dx = gx / P - floor_of(gx / P) - 0.5;
        return dx * dx;
    }
    double dot_row(double gy) const { return dot_column(gy); }
    // Coverage of the dot pattern from squared offsets.
    double dot(double dxx, double dyy) const {
        const double s = dxx + dyy;
        if (s > dot_reach) return 0;
        const double d = std::sqrt(s) * P;
        return smooth_step_down((d - (w - 0.75)) / 1.5);
    }
    double gx(uint32_t pixel_x, uint64_t x) const { return double(pixel_x) + double(x / 2) - 0.5 - px; }
    double gy(uint32_t pixel_y, uint64_t y) const { return double(pixel_y) + double(y / 2) - 0.5 - py; }
    double stripe(double v) const {
        const double f = v / P - floor_of(v / P);
        return smooth_step_down((std::fabs(f - 0.5) * P - (w / 2 - 0.75)) / 1.5);
    }
    // Patterns 2 to 15.
    double at(double gx, double gy) const {
        switch (pattern) {
            case 2:
            case 3:
                return stripe(gx + gy);
            case 4:
            case 5:
                return stripe(gx - gy);
            case 6:
            case 7:
                return stripe(gx);
            case 8:
            case 9:
                return stripe(gy);
            case 10:
            case 11:
                return std::max(stripe(gx - gy), stripe(gx + gy));
            case 12:
            case 13:
                return std::max(stripe(gy), stripe(gx));
            default:
                return dot(dot_column(gx), dot_row(gy));
        }
    }
};

}  // namespace

double hatch_coverage(uint32_t pattern, uint32_t layer, uint32_t datatype, double dpr, uint32_t pixel_x,
                      uint32_t pixel_y, uint64_t x, uint64_t y) {
    if (pattern == 0) return 1;
    if (pattern == 1 || pattern > 15) return 0;
    const HatchPattern hatch(pattern, layer, datatype, dpr);
    return hatch.at(hatch.gx(pixel_x, x), hatch.gy(pixel_y, y));
}

bool ViewportRasterizer::has_visible_samples() const {
    const auto any = [](const std::vector<uint32_t>& plane) {
        return std::any_of(plane.begin(), plane.end(), [](uint32_t w) { return w != 0; });
    };
    for (const ViewportRasterLayerSlot& slot : slots_)
        if (any(slot.stroke) || (fills_count(slot.layer) && any(slot.fill))) return true;
    return false;
}

static_assert(RASTER_SECTION_HEADER_BYTES == 4 * 8 + 10 * 4 + 8 && RASTER_SECTION_STATUS_OFFSET == 4 * 8 + 9 * 4);

void ViewportRasterizer::write_section_header(uint8_t* at, uint32_t status) const {
    const DoubleBox& b = params_.image;
    for (double v : {b.min.x, b.min.y, b.max.x, b.max.y}) {
        store_le(at, std::bit_cast<uint64_t>(v));
        at += 8;
    }
    for (uint32_t v : {params_.image_width, params_.image_height, params_.image_width * 4, 1u, 1u, 1u,
                       params_.content_width, params_.content_height, uint32_t(mode_), status}) {
        store_le(at, v);
        at += 4;
    }
    store_le(at, work_count);
}

void ViewportRasterizer::write_section_header(ViewportBytes& out, uint32_t status) const {
    const size_t at = out.size();
    out.resize(at + RASTER_SECTION_HEADER_BYTES);
    write_section_header(out.data() + at, status);
}

namespace {

using u8x8 = uint8_t __attribute__((vector_size(8)));
using u16x8 = uint16_t __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));

// Samples 4q to 4q + 3 of a word of sample bits as lanes, all ones where the bit is set.
[[gnu::always_inline]] inline u32x4 sample_lanes(uint32_t bits, unsigned q) {
    // Each lane's mask has one bit: equal to it exactly where that bit is set.
    const u32x4 lanes = u32x4{1, 2, 4, 8} << (4 * q);
    return (u32x4)((bits & lanes) == lanes);
}

// The four channels of a pixel value, one per 16-bit lane.
[[gnu::always_inline]] inline uint64_t channel_lanes(uint32_t v) {
    uint64_t q = v;
    q = (q | (q << 16)) & 0x0000FFFF0000FFFFull;
    return (q | (q << 8)) & 0x00FF00FF00FF00FFull;
}

// The pixel value of channel lanes summed over four samples: (sum + 2) / 4 each.
[[gnu::always_inline]] inline uint32_t average_lanes(uint64_t sum) {
    uint64_t q = ((sum + 0x0002000200020002ull) >> 2) & 0x00FF00FF00FF00FFull;
    q = (q | (q >> 8)) & 0x0000FFFF0000FFFFull;
    return uint32_t(q | (q >> 16));
}

// Bit w set for each of the first `count` (at most 64) words where row a or row b (when given), or row c or row
// d (when given), has a set bit.
[[gnu::always_inline]] inline uint64_t live_words(const uint32_t* a, const uint32_t* b, uint64_t count,
                                                  const uint32_t* c = nullptr, const uint32_t* d = nullptr) {
    uint64_t live = 0, w = 0;
#if defined(__SSE2__)
    // Four words at a time: the sign bits of their "is zero" lanes.
    for (const __m128i zero = _mm_setzero_si128(); w + 4 <= count; w += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + w));
        if (b) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + w)));
        if (c) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + w)));
        if (d) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + w)));
        const int empty = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero)));
        live |= uint64_t(~empty & 15) << w;
    }
#endif
    for (; w < count; w++)
        live |= uint64_t((a[w] | (b ? b[w] : 0) | (c ? c[w] : 0) | (d ? d[w] : 0)) != 0) << w;
    return live;
}

void blend_over(uint8_t* s, const std::array<uint8_t, 4>& colour, uint32_t a) {
    for (int c = 0; c < 3; c++)
        s[c] = uint8_t(std::min<uint32_t>(255, (colour[c] * a + 127) / 255 + (s[c] * (255 - a) + 127) / 255));
    s[3] = uint8_t(std::min<uint32_t>(255, a + (s[3] * (255 - a) + 127) / 255));
}

}  // namespace

// Long, and kept whole: its steps are named lambdas (the styles made per layer, hatch_opacity and over_zero,
// start_row, one_layer_word for the words that one layer alone drew, then per pixel row either the single
// layer's words or the layers' samples composited and averaged), and all of them read and write the row
// buffers, the coverage cache and the OR of written pixels held in locals of this hot loop.
bool ViewportRasterizer::render_section(ViewportBytes& out, uint8_t* image) {
    // The written-word masks below hold one bit per word of a sample row.
    if (words_per_row_ > 64) return fail_with(RASTER_FAILED);
    // The whole sample image is accounted for; it is composited two sample rows (one pixel row) at a time.
    const uint64_t sample_bytes = sample_width_ * sample_height_ * 4;
    if (!account(sample_bytes)) return false;
    const uint64_t row_bytes = 4 * sample_width_;
    const uint64_t W = params_.image_width, H = params_.image_height;
    constexpr uint64_t header = RASTER_SECTION_HEADER_BYTES;
    std::vector<uint8_t> samples;
    std::vector<int32_t> coverage;
    // Hatched, first layer: per pixel of the row whose coverage is known, its colour over zero.
    std::vector<uint32_t> hatch_values;
    try {
        samples.assign(2 * row_bytes, 0);
        if (mode_ == RasterDisplayMode::hatched) {
            coverage.assign(W, -1);
            hatch_values.assign(16 * words_per_row_, 0);
        }
    } catch (const std::bad_alloc&) {
        release(sample_bytes);
        return fail_with(RASTER_FAILED);
    }
    if (image ? !account_budgeted(header + W * H * 4, header) : !reserve_budgeted(out, header + W * H * 4, header)) {
        release(sample_bytes);
        release_budgeted(out, header);
        return false;
    }
    std::sort(slots_.begin(), slots_.end(),
              [](const ViewportRasterLayerSlot& a, const ViewportRasterLayerSlot& b) { return a.layer < b.layer; });
    last_slot_ = nullptr;
    struct Style {
        const ViewportLayer* layer;
        std::array<uint8_t, 4> colour;
        uint32_t fill_opacity, hatch_opacity;
        bool fills;
        HatchPattern hatch;
        // The stroke colour, and the fill over zero, as pixel values.
        uint32_t stroke_value, fill_value;
        // Hatched dots: the squared column offset of each pixel, and per word of a sample row the samples of
        // pixels whose column lies within the dots' reach (the others have no coverage in any row).
        std::vector<double> dot_columns;
        std::vector<uint32_t> dot_reached;
        // The stroke colour as 16-bit channel lanes, and the pixel value of a layer alone over zeros by
        // 5 strokes + fills of its four samples (its fills over zero; hatched fills come apart).
        uint64_t stroke_lanes;
        std::array<uint32_t, 25> by_counts;
        // Two neighbouring pixels' values (the even one in the low half) by their counts: entry
        // 5 strokes + fills of the even pixel plus 25 times that of the odd one.
        std::array<uint64_t, 625> by_pairs;
        // The colour at opacity B over a zero pixel, by B, once made (bit B of over_zero_made).
        mutable std::array<uint32_t, 256> over_zero_values;
        mutable std::array<uint64_t, 4> over_zero_made;
    };
    std::vector<Style> styles;
    // Several layers: per layer and sample row of the pixel row, the words where it has a set bit.
    std::vector<uint64_t> layer_words;
    try {
        styles.reserve(slots_.size());
        layer_words.resize(2 * slots_.size());
        for (const ViewportRasterLayerSlot& slot : slots_) {
            const ViewportLayer& layer = scene_.layers[slot.layer];
            const HatchPattern hatch(layer.pattern, layer.layer.layer, layer.layer.datatype, params_.effective_dpr);
            const uint32_t fill_opacity = layer_opacity(layer.color[3], 1.0);
            const std::array<uint8_t, 4> stroke_bytes = {layer.color[0], layer.color[1], layer.color[2], 255};
            std::array<uint8_t, 4> fill_bytes{};
            blend_over(fill_bytes.data(), layer.color, fill_opacity);
            uint32_t stroke_value, fill_value;
            std::memcpy(&stroke_value, stroke_bytes.data(), 4);
            std::memcpy(&fill_value, fill_bytes.data(), 4);
            styles.push_back({&layer, layer.color, fill_opacity,
                              layer.pattern == 0 ? SOLID_HATCH_OPACITY
                                                 : layer_opacity(layer.color[3], HATCH_OPACITY_SCALE),
                              fills_count(slot.layer),
                              hatch, stroke_value, fill_value, {}, {}, channel_lanes(stroke_value), {}, {}, {}, {}});
            // Channels as 16-bit lanes: (strokes S + fills F + 2) / 4 each, as the averaging takes them.
            const uint64_t fill_lanes = channel_lanes(fill_value);
            for (uint64_t strokes = 0; strokes <= 4; strokes++)
                for (uint64_t fills = 0; strokes + fills <= 4; fills++)
                    styles.back().by_counts[5 * strokes + fills] =
                        average_lanes(strokes * styles.back().stroke_lanes + fills * fill_lanes);
            for (uint64_t pair = 0; pair < 625; pair++)
                styles.back().by_pairs[pair] = styles.back().by_counts[pair % 25] |
                                               uint64_t(styles.back().by_counts[pair / 25]) << 32;
            if (mode_ == RasterDisplayMode::hatched && styles.back().fills && hatch.dots()) {
                std::vector<double>& columns = styles.back().dot_columns;
                std::vector<uint32_t>& reached = styles.back().dot_reached;
                columns.resize(W);
                reached.assign(words_per_row_, 0);
                for (uint64_t p = 0; p < W; p++) {
                    columns[p] = hatch.dot_column(hatch.gx(params_.pixel_x, 2 * p));
                    if (columns[p] <= hatch.dot_reach && 2 * p < 32 * words_per_row_)
                        reached[p / 16] |= 3u << (2 * (p % 16));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        release(sample_bytes);
        release_budgeted(out, header);
        if (image) release_accounted(header + W * H * 4, header);
        return fail_with(RASTER_FAILED);
    }
    // A hatched pixel's fill opacity in pixel row gy (dots: dot_row its row term): the pattern's coverage (solid:
    // full, hollow or unknown: none) times the hatch opacity.
    const auto hatch_opacity = [this](const Style& style, uint64_t p, double gy, double dot_row) {
        const HatchPattern& hatch = style.hatch;
        const uint32_t pattern = style.layer->pattern;
        const double c = !style.dot_columns.empty()     ? hatch.dot(style.dot_columns[p], dot_row)
                         : pattern >= 2 && pattern <= 15 ? hatch.at(hatch.gx(params_.pixel_x, 2 * p), gy)
                         : pattern == 0                  ? 1.0
                                                         : 0.0;
        return int32_t(round_half_away(c * double(style.hatch_opacity)));
    };
    // The layer's colour at opacity B (0 to 255) over a zero pixel.
    const auto over_zero = [](const Style& style, int32_t B) {
        const auto blended = [&] {
            std::array<uint8_t, 4> bytes{};
            if (B != 0) blend_over(bytes.data(), style.colour, uint32_t(B));
            uint32_t value;
            std::memcpy(&value, bytes.data(), 4);
            return value;
        };
        if (uint32_t(B) > 255) return blended();
        uint64_t& made = style.over_zero_made[uint32_t(B) / 64];
        const uint64_t bit = uint64_t(1) << (uint32_t(B) % 64);
        if (!(made & bit)) {
            style.over_zero_values[uint32_t(B)] = blended();
            made |= bit;
        }
        return style.over_zero_values[uint32_t(B)];
    };
    if (image)
        write_section_header(image, RASTER_STATUS_IMAGE);
    else
        write_section_header(out, RASTER_STATUS_IMAGE);
    // The pixels grow a row at a time (within the capacity reserved above), each row zeroed just before it is
    // drawn rather than the whole image up front.
    uint8_t* pixel = nullptr;
    const auto start_row = [&](uint64_t row) {
        if (image) {
            pixel = image + header + 4 * W * row;
            std::memset(pixel, 0, 4 * W);
            return;
        }
        out.resize(header + 4 * W * (row + 1));
        pixel = out.data() + header + 4 * W * row;
    };
    // The OR of every pixel written (alpha in bytes 3 and 7).
    uint64_t drawn = 0;
#if defined(__SSE2__)
    // The same for pixels written two at a time in SSE registers; taken into `drawn` at the end.
    __m128i drawn_lanes = _mm_setzero_si128();
#endif
    // Whether some entry of `coverage` was set since it was last cleared.
    bool coverage_set = false;
    // The words of each sample row of the pixel row that layers wrote into (bit w for word w, at most 33 of
    // them); the other words hold samples of earlier rows.
    uint64_t written[2] = {0, 0};
    // Bytes of word w of a sample row.
    const auto word_bytes = [&](uint64_t w) { return std::min<uint64_t>(4 * 32, row_bytes - 4 * 32 * w); };
    // Pixels of word w of a pixel row (sample rows s0, s1 of strokes, f0, f1 of fills or null) where only this
    // layer drew: its samples meet zeros only, so a pixel is the average of its stroked samples (the stroke
    // colour), its filled ones (the fill over zero, or its hatch colour over zero) and zeros, and depends only on
    // how many of each it has. Pixels without samples are left as they are (zero).
    // Per pair of samples (pixel) of a word, 2-bit counts; even and odd pixels apart in 4-bit fields.
    const auto pair_counts = [](uint32_t v) { return (v & 0x55555555u) + ((v >> 1) & 0x55555555u); };
    const uint64_t last_word = words_per_row_ - 1;
    const uint32_t last_bits = sample_width_ % 32 == 0 ? ~0u : (1u << (sample_width_ % 32)) - 1;
    // Hatched: per word of a sample row of a pixel row, the fill samples whose pixels may have coverage (none in
    // a row of dots beyond their reach, those of columns within it in the others).
    static constexpr std::array<uint32_t, 64> no_reach{};
    static constexpr std::array<uint32_t, 64> all_reach = [] {
        std::array<uint32_t, 64> words{};
        words.fill(~0u);
        return words;
    }();
    const auto fill_reach = [&](const Style& style, bool bare) {
        return bare ? no_reach.data() : !style.dot_columns.empty() ? style.dot_reached.data() : all_reach.data();
    };
    // `hatched` (the mode) and `with_fills` (f0 and f1 given) may be constants of the caller; so may `whole`: the
    // word's 16 pixels lie in the row (all its bits are samples) and one of its four rows has a set bit.
    const auto one_layer_word = [&](const Style& style, const uint32_t* s0, const uint32_t* s1, const uint32_t* f0,
                                    const uint32_t* f1, uint64_t w, double gy, double dot_row, const uint32_t* reach,
                                    uint8_t* cursor, auto hatched, auto with_fills,
                                    auto whole) __attribute__((always_inline)) {
        const uint32_t keep = whole ? ~0u : w == last_word ? last_bits : ~0u;
        const uint32_t a0 = s0[w] & keep, a1 = s1[w] & keep;
        uint32_t b0 = with_fills ? f0[w] & ~a0 & keep : 0, b1 = with_fills ? f1[w] & ~a1 & keep : 0;
        const uint64_t count = whole ? 16 : std::min<uint64_t>(16, W - 16 * w);
        // Fills without coverage add zeros: in rows and columns beyond the dots' reach.
        if (hatched) {
            b0 &= reach[w];
            b1 &= reach[w];
        }
        // A whole word has a set bit (its caller lists only such words), so unless hatched fills were dropped above
        // only a partial word can be empty here.
        if ((!whole || hatched) && (a0 | a1 | b0 | b1) == 0) {
            // Zero pixels, as the row's resize left them.
            return;
        }
        if (count == 16 && ((a0 & a1) == ~0u || ((a0 | a1) == 0 && (b0 & b1) == ~0u && !hatched))) {
            // Every pixel of the word alike: four strokes, or four fills.
            const uint32_t value = a0 == ~0u ? style.by_counts[20] : style.by_counts[4];
            const u32x4 values = {value, value, value, value};
            for (unsigned q = 0; q < 4; q++) std::memcpy(cursor + 16 * q, &values, 16);
            drawn |= value;
            return;
        }
#if defined(__SSE2__)
        // Whole words with strokes (or, not hatched, fills) two pixels at a time.
        const bool paired = count == 16 && (!hatched || (a0 | a1) != 0);
        if (paired) {
            // Per pair of pixels q (samples 4q to 4q + 3 of both rows) its by_pairs entry 5 X + Y: X the strokes of
            // the even pixel plus 25 times those of the odd one, Y the same of the fills (hatched: none, their
            // fills come below). Lanes: a0, b0, a1, b1.
            const __m128i v = _mm_unpacklo_epi64(
                _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(a0)), _mm_cvtsi32_si128(hatched ? 0 : int(b0))),
                _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(a1)), _mm_cvtsi32_si128(hatched ? 0 : int(b1))));
            const __m128i ones = _mm_set1_epi32(0x55555555), twos = _mm_set1_epi32(0x33333333);
            const __m128i nibbles = _mm_set1_epi8(0x0F), by25 = _mm_set1_epi16(25);
            // 2-bit counts per pixel; per pair of pixels the even and the odd one's in 4-bit fields, both rows added
            // (lane 0 strokes, lane 1 fills; at most 4 each).
            const __m128i c = _mm_add_epi32(_mm_and_si128(v, ones), _mm_and_si128(_mm_srli_epi32(v, 1), ones));
            __m128i even = _mm_and_si128(c, twos), odd = _mm_and_si128(_mm_srli_epi32(c, 2), twos);
            even = _mm_add_epi32(even, _mm_srli_si128(even, 8));
            odd = _mm_add_epi32(odd, _mm_srli_si128(odd, 8));
            // Fields to bytes (byte k: pair 2k, then pair 2k + 1): even + 25 odd, at most 104, so no byte carries
            // into the next (the multiply is per 16-bit lane).
            const __m128i low =
                _mm_add_epi8(_mm_and_si128(even, nibbles), _mm_mullo_epi16(_mm_and_si128(odd, nibbles), by25));
            const __m128i high = _mm_add_epi8(_mm_and_si128(_mm_srli_epi32(even, 4), nibbles),
                                              _mm_mullo_epi16(_mm_and_si128(_mm_srli_epi32(odd, 4), nibbles), by25));
            // Bytes 0 to 7: X of pairs 0 to 7; bytes 8 to 15: Y.
            const __m128i both = _mm_unpacklo_epi8(low, high), zero = _mm_setzero_si128();
            const __m128i index = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(both, zero), _mm_set1_epi16(5)),
                                                _mm_unpackhi_epi8(both, zero));
            alignas(16) uint16_t entries[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(entries), index);
            for (unsigned q = 0; q < 8; q += 2) {
                __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&style.by_pairs[entries[q]]));
                two = _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(two),
                                                    reinterpret_cast<const double*>(&style.by_pairs[entries[q + 1]])));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(cursor + 8 * q), two);
                drawn_lanes = _mm_or_si128(drawn_lanes, two);
            }
            if (!hatched || (b0 | b1) == 0) return;
        }
#endif
        const uint32_t sa = pair_counts(a0), sb = pair_counts(a1);
        const uint32_t fa = pair_counts(b0), fb = pair_counts(b1);
        // 4-bit fields: pixel 2i in field i of the even sums, pixel 2i + 1 in field i of the odd ones.
        const uint32_t strokes_even = (sa & 0x33333333u) + (sb & 0x33333333u);
        const uint32_t strokes_odd = ((sa >> 2) & 0x33333333u) + ((sb >> 2) & 0x33333333u);
        const uint32_t fills_even = (fa & 0x33333333u) + (fb & 0x33333333u);
        const uint32_t fills_odd = ((fa >> 2) & 0x33333333u) + ((fb >> 2) & 0x33333333u);
        const auto counted = [](uint32_t even, uint32_t odd, uint64_t i) {
            return ((i % 2 ? odd : even) >> unsigned(4 * (i / 2))) & 15;
        };
        // Hatched fills are left out here and added below, pixel by pixel, with their coverage.
        uint8_t* word_pixels = cursor;
        // Hatched, without strokes: the pixels stay zero (as the row's resize left them) until their fills below.
        const bool stroked = !hatched || (a0 | a1) != 0;
#if defined(__SSE2__)
        if (!stroked || paired) {
        } else {
#else
        if (!stroked) {
        } else if (count == 16) {
            // Two pixels at a time: per pair of pixels its by_pairs entry, from 16-bit fields of the counts
            // (each field's sums stay below 625, so no field carries into the next).
            const auto widen = [](uint32_t fields) __attribute__((always_inline)) {
                uint64_t u = fields & 0xFFFFu;
                u = (u | u << 24) & 0x000000FF000000FFull;
                return (u | u << 12) & 0x000F000F000F000Full;
            };
            for (unsigned half = 0; half < 2; half++) {
                const unsigned from = 16 * half;
                uint64_t index = 5 * widen(strokes_even >> from) + 125 * widen(strokes_odd >> from);
                if (!hatched) index += widen(fills_even >> from) + 25 * widen(fills_odd >> from);
                for (unsigned q = 0; q < 4; q++) {
                    const uint64_t value = style.by_pairs[(index >> (16 * q)) & 0xFFFF];
                    std::memcpy(cursor + 8 * q, &value, 8);
                    drawn |= value;
                }
                cursor += 32;
            }
        } else {
#endif
            for (uint64_t i = 0; i < count; i++) {
                const uint32_t strokes = counted(strokes_even, strokes_odd, i);
                const uint32_t fills = hatched ? 0 : counted(fills_even, fills_odd, i);
                const uint32_t value = style.by_counts[5 * strokes + fills];
                std::memcpy(cursor, &value, 4);
                cursor += 4;
                drawn |= value;
            }
        }
        if (!hatched) return;
        // Pixels with a filled sample; none past the row's last pixel (the bits beyond were dropped).
        for (uint32_t pairs = ((b0 | b1) | (b0 | b1) >> 1) & 0x55555555u; pairs; pairs &= pairs - 1) {
            const uint64_t i = uint64_t(__builtin_ctz(pairs)) / 2, p = 16 * w + i;
            const uint32_t strokes = counted(strokes_even, strokes_odd, i);
            const uint32_t fills = counted(fills_even, fills_odd, i);
            const int32_t B = hatch_opacity(style, p, gy, dot_row);
            // Without coverage the fills add zeros: the pixel keeps its strokes' value.
            if (B == 0) continue;
            const uint32_t hatch_value = over_zero(style, B);
            // A stroked pixel's alpha was in `drawn` already, an unstroked one's was zero. Four fills average to
            // the colour over zero itself.
            const uint32_t value = fills == 4 ? hatch_value
                                              : average_lanes(strokes * style.stroke_lanes +
                                                              fills * channel_lanes(hatch_value));
            std::memcpy(word_pixels + 4 * i, &value, 4);
            drawn |= value;
        }
    };
    if (slots_.size() == 1) {
        const ViewportRasterLayerSlot& slot = slots_[0];
        const Style& style = styles[0];
        const HatchPattern& hatch = style.hatch;
        const bool dots = !style.dot_columns.empty();
        const bool whole_last = last_bits == ~0u && W - 16 * last_word >= 16;
        for (uint64_t row = 0; row < H; row++) {
            start_row(row);
            const uint64_t j = 2 * row;
            const uint32_t* s0 = &slot.stroke[j * words_per_row_];
            const uint32_t* s1 = s0 + words_per_row_;
            const uint32_t* f0 = style.fills ? &slot.fill[j * words_per_row_] : nullptr;
            const uint32_t* f1 = f0 ? f0 + words_per_row_ : nullptr;
            const double gy = hatch.gy(params_.pixel_y, j);
            const double dot_row = dots ? hatch.dot_row(gy) : 0;
            const bool bare = dots && dot_row > hatch.dot_reach;
            const uint32_t* reach = fill_reach(style, bare);
            // Only words with a set bit in one of the four rows (in a row of dots beyond their reach, of the strokes:
            // the fills add zeros there); the others stay zero pixels.
            uint64_t live =
                f0 && !bare ? live_words(s0, s1, words_per_row_, f0, f1) : live_words(s0, s1, words_per_row_);
            // The last word, when it reaches beyond the row, apart.
            const uint64_t part = whole_last ? 0 : live & uint64_t(1) << last_word;
            live &= ~part;
            const auto words = [&](auto hatched, auto fills) __attribute__((always_inline)) {
                for (; live != 0; live &= live - 1) {
                    const uint64_t w = uint64_t(std::countr_zero(live));
                    one_layer_word(style, s0, s1, f0, f1, w, gy, dot_row, reach, pixel + 64 * w, hatched, fills,
                                   std::true_type{});
                }
                if (part)
                    one_layer_word(style, s0, s1, f0, f1, last_word, gy, dot_row, reach, pixel + 64 * last_word,
                                   hatched, fills, std::false_type{});
            };
            if (mode_ == RasterDisplayMode::hatched)
                f0 ? words(std::true_type{}, std::true_type{}) : words(std::true_type{}, std::false_type{});
            else
                f0 ? words(std::false_type{}, std::true_type{}) : words(std::false_type{}, std::false_type{});
        }
    } else {
        for (uint64_t row = 0; row < H; row++) {
            start_row(row);
            written[0] = written[1] = 0;
            // Words where one layer alone has set bits are that layer's pixels over zeros (as for a single
            // layer); the others are composited sample by sample below.
            uint64_t once = 0, more = 0;
            for (uint64_t k = 0; k < slots_.size(); k++) {
                const uint32_t* strokes = slots_[k].stroke.data() + 2 * row * words_per_row_;
                const uint32_t* fills = styles[k].fills ? slots_[k].fill.data() + 2 * row * words_per_row_ : nullptr;
                layer_words[2 * k] = live_words(strokes, fills, words_per_row_);
                layer_words[2 * k + 1] =
                    live_words(strokes + words_per_row_, fills ? fills + words_per_row_ : nullptr, words_per_row_);
                const uint64_t words = layer_words[2 * k] | layer_words[2 * k + 1];
                more |= once & words;
                once |= words;
            }
            const uint64_t alone = once & ~more;
            for (uint64_t k = 0; alone != 0 && k < slots_.size(); k++) {
                const Style& style = styles[k];
                const uint32_t* s0 = slots_[k].stroke.data() + 2 * row * words_per_row_;
                const uint32_t* f0 = style.fills ? slots_[k].fill.data() + 2 * row * words_per_row_ : nullptr;
                const double gy = style.hatch.gy(params_.pixel_y, 2 * row);
                const double dot_row = style.dot_columns.empty() ? 0 : style.hatch.dot_row(gy);
                const bool bare = !style.dot_columns.empty() && dot_row > style.hatch.dot_reach;
                for (uint64_t words = (layer_words[2 * k] | layer_words[2 * k + 1]) & alone; words != 0;
                     words &= words - 1) {
                    const uint64_t w = uint64_t(std::countr_zero(words));
                    one_layer_word(style, s0, s0 + words_per_row_, f0, f0 ? f0 + words_per_row_ : nullptr, w, gy,
                                   dot_row, fill_reach(style, bare), pixel + 64 * w,
                                   mode_ == RasterDisplayMode::hatched, f0 != nullptr,
                                   std::false_type{});
                }
            }
            for (uint64_t k = 0; k < slots_.size(); k++) {
                const ViewportRasterLayerSlot& slot = slots_[k];
                const Style& style = styles[k];
                const std::array<uint8_t, 4>& colour = style.colour;
                const HatchPattern& hatch = style.hatch;
                // Hatch opacity per pixel of this row (both sample rows and columns of a pixel share it).
                if (coverage_set) {
                    std::memset(coverage.data(), 0xFF, coverage.size() * sizeof(int32_t));
                    coverage_set = false;
                }
                const double gy = hatch.gy(params_.pixel_y, 2 * row);
                const bool dots = !style.dot_columns.empty();
                const double dot_row = dots ? hatch.dot_row(gy) : 0;
                // A row of dots beyond their reach: every pixel's coverage is zero (the column's square only adds).
                const bool bare = dots && dot_row > hatch.dot_reach;
                // The last blend: equal samples under equal opacity blend alike.
                uint32_t blended_from = 0, blended_to = 0, blended_opacity = ~0u;
                const uint32_t stroke_value = style.stroke_value, fill_value = style.fill_value;
                for (uint64_t half = 0; half < 2; half++) {
                    const uint64_t j = 2 * row + half;
                    uint8_t* line = samples.data() + half * row_bytes;
                    const uint32_t* stroke_row = slot.stroke.data() + j * words_per_row_;
                    const uint32_t* fill_row = style.fills ? slot.fill.data() + j * words_per_row_ : nullptr;
                    // The words of the sample row with a set bit (bit w for word w), taken in order.
                    uint64_t live = layer_words[2 * k + half] & ~alone;
                    for (; live != 0; live &= live - 1) {
                        const uint64_t w = uint64_t(std::countr_zero(live));
                        const uint32_t fill = fill_row ? fill_row[w] : 0, stroke = stroke_row[w];
                        uint32_t bits = fill | stroke;
                        if (!(written[half] >> w & 1)) {
                            written[half] |= uint64_t(1) << w;
                            // The first layer's whole words set every sample; anything else blends over zeros.
                            if (!(k == 0 && 32 * w + 32 <= sample_width_)) std::memset(line + 4 * 32 * w, 0, word_bytes(w));
                        }
                        if (k == 0) {
                            // The first layer meets zero samples only: a stroked sample takes the stroke colour, a
                            // filled one the fill over zero (hatched: its pixel's opacity over zero, made once per
                            // pixel and row), the others stay zero.
                            uint8_t* s = line + 4 * 32 * w;
                            const bool hatched = mode_ == RasterDisplayMode::hatched;
                            if (hatched && !bare) {
                                coverage_set = true;
                                // The pixels (even samples) with a filled sample that is not stroked.
                                // Beyond the dots' reach the colour over zero stays zero (never written).
                                const uint32_t filled = fill & ~stroke & (dots ? style.dot_reached[w] : ~0u);
                                for (uint32_t pairs = (filled | filled >> 1) & 0x55555555u; pairs; pairs &= pairs - 1) {
                                    const uint64_t x = 32 * w + unsigned(__builtin_ctz(pairs));
                                    if (x >= sample_width_) break;
                                    int32_t& B = coverage[x / 2];
                                    if (B >= 0) continue;
                                    B = hatch_opacity(style, x / 2, gy, dot_row);
                                    hatch_values[x / 2] = over_zero(style, B);
                                }
                            }
                            if (32 * w + 32 <= sample_width_ &&
                                (stroke == ~0u || (stroke == 0 && (hatched ? bare : fill == ~0u)))) {
                                // One value for the whole word: all stroked, all filled, or filled without coverage.
                                const uint32_t v = stroke != 0 ? stroke_value : hatched ? 0 : fill_value;
                                const u32x4 value = {v, v, v, v};
                                for (unsigned q = 0; q < 8; q++) std::memcpy(s + 16 * q, &value, 16);
                            } else if (32 * w + 32 <= sample_width_) {
                                const uint32_t* pixel_values = hatch_values.data() + 16 * w;
                                for (unsigned q = 0; q < 8; q++) {
                                    const u32x4 stroked = sample_lanes(stroke, q), filled = sample_lanes(fill, q);
                                    u32x4 fills = {fill_value, fill_value, fill_value, fill_value};
                                    if (hatched)
                                        fills = bare ? u32x4{0, 0, 0, 0}
                                                     : u32x4{pixel_values[2 * q], pixel_values[2 * q],
                                                             pixel_values[2 * q + 1], pixel_values[2 * q + 1]};
                                    const u32x4 value = (stroked & stroke_value) | (~stroked & filled & fills);
                                    std::memcpy(s + 16 * q, &value, 16);
                                }
                            } else {
                                for (uint32_t rest = bits; rest; rest &= rest - 1) {
                                    const unsigned b = unsigned(__builtin_ctz(rest));
                                    if (32 * w + b >= sample_width_) break;
                                    const uint32_t value = stroke >> b & 1 ? stroke_value
                                                           : hatched   ? (bare ? 0 : hatch_values[16 * w + b / 2])
                                                                       : fill_value;
                                    std::memcpy(s + 4 * b, &value, 4);
                                }
                            }
                            continue;
                        }
                        if (bits == ~0u && stroke == 0 && mode_ != RasterDisplayMode::hatched &&
                            32 * w + 32 <= sample_width_) {
                            // A word of fill alone: the same blends, sample after sample, without the bit walk; 32
                            // equal samples blend alike, once.
                            uint8_t* s = line + 4 * 32 * w;
                            uint32_t front;
                            std::memcpy(&front, s, 4);
                            const u32x4 equal = {front, front, front, front};
                            u32x4 differ = {0, 0, 0, 0};
                            for (int q = 0; q < 8; q++) {
                                u32x4 v;
                                std::memcpy(&v, s + 16 * q, 16);
                                differ |= v ^ equal;
                            }
                            if ((differ[0] | differ[1] | differ[2] | differ[3]) == 0) {
                                if (front != blended_from || style.fill_opacity != blended_opacity) {
                                    blended_from = front;
                                    blended_opacity = style.fill_opacity;
                                    blend_over(s, colour, style.fill_opacity);
                                    std::memcpy(&blended_to, s, 4);
                                }
                                const u32x4 result = {blended_to, blended_to, blended_to, blended_to};
                                for (int q = 0; q < 8; q++) std::memcpy(s + 16 * q, &result, 16);
                                continue;
                            }
                            for (int b = 0; b < 32; b++, s += 4) {
                                uint32_t current;
                                std::memcpy(&current, s, 4);
                                if (current != blended_from || style.fill_opacity != blended_opacity) {
                                    blended_from = current;
                                    blended_opacity = style.fill_opacity;
                                    blend_over(s, colour, style.fill_opacity);
                                    std::memcpy(&blended_to, s, 4);
                                } else {
                                    std::memcpy(s, &blended_to, 4);
                                }
                            }
                            continue;
                        }
                        // Each sample is blended on its own: the stroked ones take the colour, the others the fill.
                        if (stroke == ~0u && 32 * w + 32 <= sample_width_) {
                            // Every sample of the word stroked: the stroke colour alone.
                            uint8_t* s = line + 4 * 32 * w;
                            const u32x4 colour_lanes = {stroke_value, stroke_value, stroke_value, stroke_value};
                            for (unsigned q = 0; q < 8; q++) std::memcpy(s + 16 * q, &colour_lanes, 16);
                            continue;
                        } else if (stroke != 0 && 32 * w + 32 <= sample_width_ &&
                                   bit_count(stroke, bit_instruction_) > 12) {
                            // A whole word of many strokes: the stroke colour selected into the stroked samples,
                            // four at a time (a few are stored one by one below).
                            uint8_t* s = line + 4 * 32 * w;
                            const u32x4 colour_lanes = {stroke_value, stroke_value, stroke_value, stroke_value};
                            for (unsigned q = 0; q < 8; q++) {
                                const u32x4 stroked = sample_lanes(stroke, q);
                                u32x4 value;
                                std::memcpy(&value, s + 16 * q, 16);
                                value = (stroked & colour_lanes) | (~stroked & value);
                                std::memcpy(s + 16 * q, &value, 16);
                            }
                        } else if (32 * w + 32 <= sample_width_) {
                            for (uint32_t strokes = stroke; strokes; strokes &= strokes - 1)
                                std::memcpy(line + 4 * (32 * w + unsigned(__builtin_ctz(strokes))), &stroke_value, 4);
                        } else {
                            for (uint32_t strokes = stroke; strokes; strokes &= strokes - 1) {
                                const uint64_t x = 32 * w + unsigned(__builtin_ctz(strokes));
                                if (x >= sample_width_) break;
                                std::memcpy(line + 4 * x, &stroke_value, 4);
                            }
                        }
                        bits &= ~stroke;
                        // Zero coverage blends nothing.
                        if (bare) continue;
                        if (dots) bits &= style.dot_reached[w];
                        if (mode_ == RasterDisplayMode::hatched) coverage_set = true;
                        while (bits) {
                            const unsigned b = unsigned(__builtin_ctz(bits));
                            bits &= bits - 1;
                            const uint64_t x = 32 * w + b;
                            if (x >= sample_width_) break;
                            uint8_t* s = line + 4 * x;
                            uint32_t opacity = style.fill_opacity;
                            if (mode_ == RasterDisplayMode::hatched) {
                                int32_t& B = coverage[x / 2];
                                if (B < 0) B = hatch_opacity(style, x / 2, gy, dot_row);
                                if (B == 0) continue;
                                opacity = uint32_t(B);
                            }
                            uint32_t current;
                            std::memcpy(&current, s, 4);
                            if (current != blended_from || opacity != blended_opacity) {
                                blended_from = current;
                                blended_opacity = opacity;
                                blend_over(s, colour, opacity);
                                std::memcpy(&blended_to, s, 4);
                            } else {
                                std::memcpy(s, &blended_to, 4);
                            }
                        }
                    }
                }
            }
            // A word written in one sample row only is zeros in the other; pixels of words written in neither
            // average four zero samples.
            const uint64_t any = written[0] | written[1];
            for (uint64_t rest = any ^ written[0]; rest; rest &= rest - 1)
                std::memset(samples.data() + 4 * 32 * uint64_t(std::countr_zero(rest)), 0,
                            word_bytes(uint64_t(std::countr_zero(rest))));
            for (uint64_t rest = any ^ written[1]; rest; rest &= rest - 1)
                std::memset(samples.data() + row_bytes + 4 * 32 * uint64_t(std::countr_zero(rest)), 0,
                            word_bytes(uint64_t(std::countr_zero(rest))));
            uint64_t x = 0;
            for (uint64_t rest = any; rest;) {
                // The next run of written words.
                const uint64_t run_first = uint64_t(std::countr_zero(rest));
                const uint64_t run_end = run_first + uint64_t(std::countr_one(rest >> run_first));
                rest = run_end >= 64 ? 0 : rest & (~uint64_t(0) << run_end);
                const uint64_t from = std::min(16 * run_first, W), dirty_pixels_end = std::min(16 * run_end, W);
                // Pixels between runs: zero as the resize left them, or drawn by one layer alone above.
                pixel += 4 * (from - x);
                x = from;
                const uint8_t* lower = samples.data() + 8 * x;
                const uint8_t* upper = lower + row_bytes;
                // Two pixels at a time, one channel per 16-bit lane: (sum of the four samples + 2) / 4 each.
    #if defined(__SSE2__)
                const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
                // Four at a time first: the two pairs' sums packed into one store, their bits kept in `ored`.
                __m128i ored = zero;
                for (; x + 4 <= dirty_pixels_end; x += 4, lower += 32, upper += 32, pixel += 16) {
                    const auto pair_sums = [&](const uint8_t* l, const uint8_t* u) __attribute__((always_inline)) {
                        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l));
                        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
                        const __m128i first = _mm_add_epi16(_mm_unpacklo_epi8(low, zero), _mm_unpacklo_epi8(high, zero));
                        const __m128i second = _mm_add_epi16(_mm_unpackhi_epi8(low, zero), _mm_unpackhi_epi8(high, zero));
                        return _mm_add_epi16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
                    };
                    const __m128i left = _mm_srli_epi16(_mm_add_epi16(pair_sums(lower, upper), two), 2);
                    const __m128i right = _mm_srli_epi16(_mm_add_epi16(pair_sums(lower + 16, upper + 16), two), 2);
                    const __m128i packed = _mm_packus_epi16(left, right);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel), packed);
                    ored = _mm_or_si128(ored, packed);
                }
                {
                    uint64_t halves[2];
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), ored);
                    drawn |= halves[0] | halves[1];
                }
                for (; x + 2 <= dirty_pixels_end; x += 2, lower += 16, upper += 16, pixel += 8) {
                    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower));
                    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper));
                    // Samples 0 and 1 (then 2 and 3) of both rows, widened and added.
                    const __m128i first = _mm_add_epi16(_mm_unpacklo_epi8(low, zero), _mm_unpacklo_epi8(high, zero));
                    const __m128i second = _mm_add_epi16(_mm_unpackhi_epi8(low, zero), _mm_unpackhi_epi8(high, zero));
                    const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
                    const __m128i value = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
                    const __m128i packed = _mm_packus_epi16(value, value);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(pixel), packed);
                    uint64_t written_value;
                    std::memcpy(&written_value, pixel, 8);
                    drawn |= written_value;
                }
    #else
                for (; x + 2 <= dirty_pixels_end; x += 2, lower += 16, upper += 16, pixel += 8) {
                    u8x8 lower_first, lower_second, upper_first, upper_second;
                    std::memcpy(&lower_first, lower, 8);
                    std::memcpy(&lower_second, lower + 8, 8);
                    std::memcpy(&upper_first, upper, 8);
                    std::memcpy(&upper_second, upper + 8, 8);
                    const u16x8 first = __builtin_convertvector(lower_first, u16x8) + __builtin_convertvector(upper_first, u16x8);
                    const u16x8 second =
                        __builtin_convertvector(lower_second, u16x8) + __builtin_convertvector(upper_second, u16x8);
                    const u16x8 sums = __builtin_shufflevector(first, second, 0, 1, 2, 3, 8, 9, 10, 11) +
                                       __builtin_shufflevector(first, second, 4, 5, 6, 7, 12, 13, 14, 15);
                    const u8x8 value = __builtin_convertvector((sums + 2) >> 2, u8x8);
                    std::memcpy(pixel, &value, 8);
                    uint64_t written_value;
                    std::memcpy(&written_value, &value, 8);
                    drawn |= written_value;
                }
    #endif
                for (; x < dirty_pixels_end; x++, lower += 8, upper += 8, pixel += 4) {
                    uint64_t a, b;
                    std::memcpy(&a, lower, 8);
                    std::memcpy(&b, upper, 8);
                    if ((a | b) == 0) {
                        std::memset(pixel, 0, 4);
                        continue;
                    }
                    // The four channels at once, one per 16-bit lane: (sum of the four samples + 2) / 4 each.
                    const uint32_t value = average_lanes(channel_lanes(uint32_t(a)) + channel_lanes(uint32_t(a >> 32)) +
                                                         channel_lanes(uint32_t(b)) + channel_lanes(uint32_t(b >> 32)));
                    std::memcpy(pixel, &value, 4);
                    drawn |= value;
                }
            }
        }
    }
#if defined(__SSE2__)
    {
        uint64_t halves[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), drawn_lanes);
        drawn |= halves[0] | halves[1];
    }
#endif
    // Alpha is byte 3 of a pixel: bytes 3 and 7 of the OR of pixels taken in memory order.
    uint8_t drawn_bytes[8];
    std::memcpy(drawn_bytes, &drawn, 8);
    if ((drawn_bytes[3] | drawn_bytes[7]) == 0) {
        if (!image) out.resize(header);
        uint8_t* const status = (image ? image : out.data()) + RASTER_SECTION_STATUS_OFFSET;
        for (int k = 0; k < 4; k++) status[k] = uint8_t(RASTER_STATUS_EMPTY >> (8 * k));
    }
    std::vector<uint8_t>().swap(samples);
    release(sample_bytes);
    return true;
}

}  // namespace lumo
