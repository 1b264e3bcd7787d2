#include "viewport/scene/direct_field.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "viewport/scene/mapped_scene.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo {

namespace {

constexpr uint64_t SATURATED = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > SATURATED - b ? SATURATED : a + b; }
uint64_t saturating_multiply(uint64_t a, uint64_t b) { return a != 0 && b > SATURATED / a ? SATURATED : a * b; }

// Counts are built in place in the storage of the float values, as 32-bit integers, and turned into
// floats at the end: the field never needs more memory than its values. That bounds the records counted.
constexpr uint64_t MAX_FIELD_RECORDS = uint64_t(std::numeric_limits<int32_t>::max());

int32_t load_count(const std::vector<float>& values, uint64_t k) {
    int32_t count;
    std::memcpy(&count, &values[k], sizeof count);
    return count;
}

void store_count(std::vector<float>& values, uint64_t k, int32_t count) {
    std::memcpy(&values[k], &count, sizeof count);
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
    const u128 extent = u128(__int128(hi) - lo);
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
    const auto& layers = scene.layers;
    const auto& cells = scene.cells;
    std::shared_ptr<ViewportDirectField> field = make_direct_field();
    if (!scene.plan_direct_field(*field)) return nullptr;

    const uint32_t width = field->width, height = field->height;
    const uint64_t plane_size = uint64_t(width) * height;
    std::vector<float>& values = field->values;
    values.assign(field->planes.size() * plane_size, 0.0f);
    std::vector<uint64_t> plane_of(layers.size(), 0);
    for (uint64_t p = 0; p < field->planes.size(); p++) plane_of[field->planes[p]] = p;

    // Difference array: +1 at the first row and column a record covers, -1 past its last column and row.
    const IntBox& box = field->bounds;
    const ViewportRange& range = cells[field->top_cell].geometry_range;
    // Chunks of a mapped scene's records are checked in parallel before the sequential pass reads them.
    check_sidecar_elements(scene, SectionGeometry, range.start, range.count, 0);
    const auto add = [&](uint64_t k, int32_t delta) { store_count(values, k, load_count(values, k) + delta); };
    for (uint64_t j = 0; j < range.count; j++) {
        const ViewportGeometry record = scene.geometry(range.start + j);
        uint32_t c0, c1, r0, r1;
        direct_field_span(record.bounds.min.x, record.bounds.max.x, box.min.x, box.max.x, width, c0, c1);
        direct_field_span(record.bounds.min.y, record.bounds.max.y, box.min.y, box.max.y, height, r0, r1);
        if (c0 >= c1 || r0 >= r1 || record.layer >= plane_of.size()) continue;
        const uint64_t plane = plane_of[record.layer] * plane_size;
        add(plane + uint64_t(r0) * width + c0, 1);
        if (c1 < width) add(plane + uint64_t(r0) * width + c1, -1);
        if (r1 < height) {
            add(plane + uint64_t(r1) * width + c0, -1);
            if (c1 < width) add(plane + uint64_t(r1) * width + c1, 1);
        }
    }
    // Prefix sums in place, row by row: each count is at most the number of records.
    for (uint64_t p = 0; p < field->planes.size(); p++) {
        const uint64_t plane = p * plane_size;
        for (uint64_t row = 0; row < height; row++)
            for (uint64_t column = 0; column < width; column++) {
                const uint64_t k = plane + row * width + column;
                int64_t value = load_count(values, k);
                if (column > 0) value += load_count(values, k - 1);
                if (row > 0) value += load_count(values, k - width);
                if (column > 0 && row > 0) value -= load_count(values, k - width - 1);
                store_count(values, k, int32_t(value));
            }
    }
    for (uint64_t k = 0; k < values.size(); k++) values[k] = float(load_count(values, k));
    return field;
}

}  // namespace lumo
