#include "viewport/scene/direct_field.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/parallel.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

constexpr uint64_t SATURATED = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > SATURATED - b ? SATURATED : a + b; }
uint64_t saturating_multiply(uint64_t a, uint64_t b) { return a != 0 && b > SATURATED / a ? SATURATED : a * b; }

// Counts are 32-bit integers in the storage of the float values: that bounds the records counted.
constexpr uint64_t MAX_FIELD_RECORDS = uint64_t(std::numeric_limits<int32_t>::max());

// Faults the pages of [data, data + size) in, writable, on up to `threads` threads (0: every core): fresh
// pages come in faster side by side than one after another. A hint, as the first writes fault them anyway.
void populate_pages(void* data, uint64_t size, unsigned threads) {
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t PAGE = uintptr_t(1) << 21, SPAN = uintptr_t(8) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(PAGE - 1);
    if (end <= begin || threads == 1) return;
    parallel_for(std::size_t((end - begin + SPAN - 1) / SPAN), threads, [&](std::size_t k) {
        const uintptr_t from = begin + k * SPAN;
        ::madvise(reinterpret_cast<void*>(from), std::min(SPAN, end - from), MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)size;
    (void)threads;
#endif
}

}  // namespace

std::shared_ptr<ViewportDirectField> make_direct_field() { return std::make_shared<ViewportDirectField>(); }

void fit_direct_field_grid(uint32_t long_side, double width_extent, double height_extent, uint32_t& width,
                           uint32_t& height) {
    const bool x_long = width_extent >= height_extent;
    const double ratio = x_long ? height_extent / width_extent : width_extent / height_extent;
    const long long rounded = std::llround(double(long_side) * ratio);
    const uint32_t short_side = rounded < 2 ? 1 : uint32_t(rounded);
    width = x_long ? long_side : short_side;
    height = x_long ? short_side : long_side;
}

void direct_field_span(int64_t a, int64_t b, int64_t lo, int64_t hi, uint32_t n, uint32_t& first, uint32_t& end) {
    using u128 = unsigned __int128;
    const __int128 span = __int128(hi) - lo, from = __int128(a) - lo, to = __int128(b) - lo;
    if (span > 0 && span <= 0xffffffff && from >= 0 && from <= to && to <= span) {
        // Products below 2^64: the same quotients in 64 bits.
        const uint64_t extent = uint64_t(span), start = uint64_t(from) * n, stop = uint64_t(to) * n;
        first = uint32_t(std::min<uint64_t>(start / extent, n - 1));
        end = uint32_t(std::min<uint64_t>(stop / extent + (stop % extent != 0 ? 1 : 0), n));
        if (a < b && first >= end) end = first + 1;
        return;
    }
    const u128 extent = u128(span);
    const u128 start = u128(__int128(a) - lo) * n;
    const u128 stop = u128(__int128(b) - lo) * n;
    const u128 low = start / extent;
    const u128 high = stop / extent + (stop % extent != 0 ? 1 : 0);
    first = uint32_t(std::min<u128>(low, n - 1));
    end = uint32_t(std::min<u128>(high, n));
    if (a < b && first >= end) end = first + 1;
}

bool ViewportScene::plan_direct_field(ViewportDirectField& field) const {
    if (top_cell >= cells.size()) return false;
    const uint64_t t = top_cell;
    const ViewportCell& cell = cells[t];
    const uint64_t n = cell.geometry_range.count;
    if (n == 0 || cell.placement_range.count > 0 || n > MAX_FIELD_RECORDS) return false;

    uint64_t vertices = 0, bytes = 0;
    bool has_bounds = false;
    IntBox bounds = IntBox::empty();
    std::vector<uint32_t> planes;
    const auto add_plane = [&](uint64_t layer) {
        if (layer > std::numeric_limits<uint32_t>::max()) return false;
        planes.push_back(uint32_t(layer));
        return true;
    };
    if (t < cell_triangle_counts.size() && t < cell_edge_counts.size() && t < cell_layer_lists.size()) {
        // Per-cell tables of a mapped scene.
        vertices = saturating_add(saturating_multiply(2, cell_edge_counts[t]), saturating_multiply(3, cell_triangle_counts[t]));
        bytes = saturating_add(saturating_multiply(40, n), saturating_multiply(20, vertices));
        if (t < cell_own_bounds.size() && t < cell_own_bounds_valid.size() && cell_own_bounds_valid[t]) {
            bounds = cell_own_bounds[t];
            has_bounds = true;
        }
        for (const uint64_t layer : cell_layer_lists[t])
            if (!add_plane(layer)) return false;
    } else {
        std::vector<uint8_t> used(layers.size(), 0);
        for (uint64_t j = 0; j < n; j++) {
            const ViewportGeometry record = geometry(cell.geometry_range.start + j);
            const uint64_t v = saturating_add(saturating_multiply(3, record.triangle_range.count),
                                              saturating_multiply(2, record.edge_range.count));
            vertices = saturating_add(vertices, v);
            bytes = saturating_add(bytes, saturating_add(40, saturating_multiply(20, v)));
            bounds.merge(record.bounds);
            has_bounds = true;
            if (record.layer >= used.size() || record.layer > std::numeric_limits<uint32_t>::max()) return false;
            used[record.layer] = 1;
        }
        for (uint64_t layer = 0; layer < used.size(); layer++)
            if (used[layer]) add_plane(layer);
    }
    if (!has_bounds || (vertices <= DIRECT_FIELD_INLINE_VERTICES && bytes <= DIRECT_FIELD_INLINE_BYTES)) return false;
    if (bounds.max.x <= bounds.min.x || bounds.max.y <= bounds.min.y || planes.empty()) return false;

    const double w = double(__int128(bounds.max.x) - bounds.min.x);
    const double h = double(__int128(bounds.max.y) - bounds.min.y);
    const uint64_t plane_count = planes.size();
    const auto fits = [&](uint32_t long_side, uint32_t& width, uint32_t& height) {
        fit_direct_field_grid(long_side, w, h, width, height);
        return saturating_multiply(plane_count, uint64_t(width) * height) <= DIRECT_FIELD_MAX_VALUES;
    };
    const double root = std::ceil(std::sqrt(double(vertices)));
    const uint32_t upper = uint32_t(std::min<double>(std::max(root, 1024.0), DIRECT_FIELD_MAX_SIDE));
    uint32_t lo = 1, hi = upper, width = 0, height = 0;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid, width, height))
            lo = mid;
        else
            hi = mid - 1;
    }
    if (!fits(lo, width, height)) return false;
    field.top_cell = t;
    field.bounds = bounds;
    field.width = width;
    field.height = height;
    field.planes = std::move(planes);
    return true;
}

void ViewportScene::build_direct_field() {
    direct_field.reset();
    direct_field_path.clear();
    direct_field_cache_hit = false;
    direct_field = compute_direct_field(*this);
}

std::shared_ptr<ViewportDirectField> compute_direct_field(const ViewportScene& scene) {
    std::shared_ptr<ViewportDirectField> field = make_direct_field();
    if (!scene.plan_direct_field(*field)) return nullptr;
    const ViewportRange& range = scene.cells[field->top_cell].geometry_range;
    // Chunks of a mapped scene's records are checked in parallel before the records are read.
    check_sidecar_elements(scene, SectionGeometry, range.start, range.count, 0);
    const auto read = [&](uint64_t first, uint64_t count, DirectFieldRecord* out) {
        for (uint64_t j = 0; j < count; j++) {
            const ViewportGeometry record = scene.geometry(range.start + first + j);
            out[j] = {record.layer, record.bounds};
        }
        return true;
    };
    if (!fill_direct_field(*field, scene.layers.size(), range.count, read, 0)) return nullptr;
    return field;
}

// Counts are 32-bit integers in the storage of the float values, turned into floats at the end. Integer
// sums do not depend on their order, so records, rows and columns can be shared out among threads.
using FieldCount = int32_t __attribute__((may_alias));

DirectFieldFiller::DirectFieldFiller(ViewportDirectField& field, uint64_t layer_count, unsigned threads)
    : field_(field), plane_of_(layer_count, 0) {
    const uint64_t plane_size = uint64_t(field.width) * field.height;
    const uint64_t total = field.planes.size() * plane_size;
    // Small pages: counting touches the values at random and misses address translations more often than on
    // large pages, but fresh large pages took far longer to clear than those misses cost.
    field.values.reserve(total);
    populate_pages(field.values.data(), total * sizeof(float), threads);
    field.values.assign(total, 0.0f);
    for (uint64_t p = 0; p < field.planes.size(); p++)
        if (field.planes[p] < layer_count) plane_of_[field.planes[p]] = p;
}

void DirectFieldFiller::add(const DirectFieldRecord* records, uint64_t count, bool shared) {
    // Difference array: +1 at the first row and column a record covers, -1 past its last column and row.
    FieldCount* counts = reinterpret_cast<FieldCount*>(field_.values.data());
    const uint32_t width = field_.width, height = field_.height;
    const uint64_t plane_size = uint64_t(width) * height;
    const IntBox& box = field_.bounds;
    const auto add = [&](uint64_t k, int32_t delta) {
        if (shared)
            __atomic_fetch_add(&counts[k], delta, __ATOMIC_RELAXED);
        else
            counts[k] += delta;
    };
    // The corners of a group of records first, with their cache lines fetched ahead, then the additions: the
    // values are far larger than the caches and the records fall anywhere, so the misses overlap this way.
    constexpr uint64_t GROUP = 64;
    uint64_t at[4 * GROUP];
    int32_t by[4 * GROUP];
    for (uint64_t first = 0; first < count; first += GROUP) {
        std::size_t n = 0;
        const auto corner = [&](uint64_t k, int32_t delta) {
            __builtin_prefetch(&counts[k], 1);
            at[n] = k;
            by[n++] = delta;
        };
        for (uint64_t j = first; j < std::min(count, first + GROUP); j++) {
            const DirectFieldRecord& record = records[j];
            uint32_t c0, c1, r0, r1;
            direct_field_span(record.bounds.min.x, record.bounds.max.x, box.min.x, box.max.x, width, c0, c1);
            direct_field_span(record.bounds.min.y, record.bounds.max.y, box.min.y, box.max.y, height, r0, r1);
            if (c0 >= c1 || r0 >= r1 || record.layer >= plane_of_.size()) continue;
            const uint64_t plane = plane_of_[record.layer] * plane_size;
            corner(plane + uint64_t(r0) * width + c0, 1);
            if (c1 < width) corner(plane + uint64_t(r0) * width + c1, -1);
            if (r1 < height) {
                corner(plane + uint64_t(r1) * width + c0, -1);
                if (c1 < width) corner(plane + uint64_t(r1) * width + c1, 1);
            }
        }
        for (std::size_t k = 0; k < n; k++) add(at[k], by[k]);
    }
}

void DirectFieldFiller::finish(unsigned threads) {
    // Prefix sums in place, in one pass over each plane (planes on several threads): each row's running sum
    // plus the finished row above, which then becomes floats while it is still in the cache (every partial
    // sum is bounded by the number of records).
    std::vector<float>& values = field_.values;
    FieldCount* counts = reinterpret_cast<FieldCount*>(values.data());
    const uint32_t width = field_.width, height = field_.height;
    const uint64_t plane_size = uint64_t(width) * height;
    const auto to_floats = [&](uint64_t first) {
        for (uint64_t k = first; k < first + width; k++) values[k] = float(int32_t(counts[k]));
    };
    parallel_for(field_.planes.size(), threads, [&](std::size_t p) {
        const uint64_t plane = p * plane_size;
        for (uint64_t row = 0; row < height; row++) {
            FieldCount* line = counts + plane + row * width;
            FieldCount sum = 0;
            if (row == 0) {
                for (uint32_t column = 0; column < width; column++) line[column] = sum += line[column];
                continue;
            }
            const FieldCount* above = line - width;
            for (uint32_t column = 0; column < width; column++) line[column] = (sum += line[column]) + above[column];
            to_floats(plane + (row - 1) * width);
        }
        to_floats(plane + (uint64_t(height) - 1) * width);
    });
}

bool fill_direct_field(ViewportDirectField& field, uint64_t layer_count, uint64_t record_count,
                       const DirectFieldRecordReader& read, unsigned threads) {
    if (record_count > MAX_FIELD_RECORDS) return false;
    DirectFieldFiller filler(field, layer_count, threads);
    constexpr uint64_t BLOCK = 16384;
    std::atomic<bool> ok{true};
    parallel_for(std::size_t((record_count + BLOCK - 1) / BLOCK), threads, [&](std::size_t b) {
        const uint64_t first = b * BLOCK, count = std::min(BLOCK, record_count - first);
        std::vector<DirectFieldRecord> records(count);
        if (!read(first, count, records.data())) {
            ok = false;
            return;
        }
        filler.add(records.data(), count, true);
    });
    if (!ok) return false;
    filler.finish(threads);
    return true;
}

}  // namespace lumo
