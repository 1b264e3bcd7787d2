#pragma once

// The direct field of a flat top cell with too much geometry to send inline: per layer of its own
// geometry, a grid of counts over the bounds of that geometry, each the number of records whose bounds
// reach the grid cell. A viewer draws it as a raster instead of the geometry.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/units.h"

namespace lumo {

struct ViewportSidecarMapping;
struct ViewportDirectFieldCheck;
class ViewportScene;

// Largest number of values (planes x width x height) and of bins per side.
constexpr uint64_t DIRECT_FIELD_MAX_VALUES = 24000000;
constexpr uint32_t DIRECT_FIELD_MAX_SIDE = 2560;
// A top cell whose own geometry stays within both limits is sent inline and needs no field.
constexpr uint64_t DIRECT_FIELD_INLINE_VERTICES = 1000000;
constexpr uint64_t DIRECT_FIELD_INLINE_BYTES = 33554432;

struct ViewportDirectField {
    uint64_t top_cell = 0;
    // Union of the bounds of the top cell's own geometry records.
    IntBox bounds{};
    uint32_t width = 0;   // bins along x, 1 to DIRECT_FIELD_MAX_SIDE
    uint32_t height = 0;  // bins along y
    // Layer indices of the planes, ascending.
    std::vector<uint32_t> planes;
    // Value (p, j, i) at p * width * height + j * width + i: row j from min y, column i from min x.
    std::vector<float> values;
    // The same values inside a mapped file (little-endian floats), with the mapping that holds them.
    const uint8_t* mapped_values = nullptr;
    std::shared_ptr<ViewportSidecarMapping> mapping;
    // For mapped values: the checks that read every value, made on their first use.
    std::shared_ptr<ViewportDirectFieldCheck> check;
};

// The checks of a mapped field that read the whole file (its checksum, every value finite and not
// negative). They run once, when a request first uses the values; a file that fails them is replaced by a
// field built from the scene, which is also written over the file.
struct ViewportDirectFieldCheck {
    std::once_flag once;
    std::string path;
    uint64_t scene_checksum = 0;
    bool failed = false;
    std::shared_ptr<ViewportDirectField> replacement;
};

// The scene's direct field with its values checked (running the deferred checks of a mapped field on
// first use); the replacement when the file failed them; null when the scene has none.
const ViewportDirectField* checked_direct_field(const ViewportScene& scene);

// The field of the scene's top cell built from its geometry records; null when the plan says none.
std::shared_ptr<ViewportDirectField> compute_direct_field(const ViewportScene& scene);

std::shared_ptr<ViewportDirectField> make_direct_field();

// A record as the field counts it: its layer index and bounds.
struct DirectFieldRecord {
    uint64_t layer = 0;
    IntBox bounds{};
};
// Reads records [first, first + count) of the top cell into `out`; false when it cannot. Called from
// several threads at once.
using DirectFieldRecordReader = std::function<bool(uint64_t first, uint64_t count, DirectFieldRecord* out)>;

// The values of a planned field (top cell, bounds, size and planes set) filled in steps: records counted
// as they come, in any order and in blocks, then `finish` turns the counts into the values. Counts live in
// the storage of the values, so the field never needs more memory than its values.
class DirectFieldFiller {
public:
    // Zeroes the field's values, their pages faulted in on up to `threads` threads (0: every core).
    DirectFieldFiller(ViewportDirectField& field, uint64_t layer_count, unsigned threads = 1);
    // Counts `count` records; with `shared`, other threads may count at the same time.
    void add(const DirectFieldRecord* records, uint64_t count, bool shared);
    // The values from the counts, on up to `threads` threads (0: every core).
    void finish(unsigned threads);

private:
    ViewportDirectField& field_;
    std::vector<uint64_t> plane_of_;
};

// The values of a planned field (top cell, bounds, size and planes set) from the top cell's
// `record_count` records, on up to `threads` threads (0: every core); false when a read fails.
bool fill_direct_field(ViewportDirectField& field, uint64_t layer_count, uint64_t record_count,
                       const DirectFieldRecordReader& read, unsigned threads);

// Width and height for `long_side` bins along the longer extent (x when width >= height): the short side
// gets long_side * short / long bins, rounded half away from zero, at least 1.
void fit_direct_field_grid(uint32_t long_side, double width_extent, double height_extent, uint32_t& width,
                           uint32_t& height);

// The bins [first, end) that the interval [a, b] covers on an axis [lo, hi] (lo <= a <= b <= hi, lo < hi)
// of n bins: first = min(floor((a - lo) n / (hi - lo)), n - 1), end = min(ceil((b - lo) n / (hi - lo)), n),
// exactly; an interval of positive length covers at least one bin, one of zero length on a bin boundary
// none.
void direct_field_span(int64_t a, int64_t b, int64_t lo, int64_t hi, uint32_t n, uint32_t& first, uint32_t& end);

}  // namespace lumo
