#pragma once

// Complex signals sampled on one uniform time grid: one row of samples per key, the time step and the
// index of the first sample (sample t lies at time (time_index + t) * time_step).

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class LmxStream;

// Values are compared by squared magnitude of the difference, time steps by absolute difference.
constexpr double TIME_SERIES_TOLERANCE = 1e-16;

// The longest keyless series a record may ask for: such a record holds no values, so its length is not
// bounded by its bytes.
constexpr uint64_t TIME_SERIES_MAX_KEYLESS_SAMPLES = uint64_t(1) << 24;

// Large series blocks: freed ones are kept (a few, up to a bounded total) and handed out again for requests
// they fit, so that a series made and dropped over and over (the run of a stepper, its input and output) does
// not fault in fresh pages each time. Blocks below SERIES_KEPT_BLOCK_BYTES go to the heap directly. A block
// is freed with the size it was allocated with.
constexpr std::size_t SERIES_KEPT_BLOCK_BYTES = std::size_t(1) << 20;
void* series_block_allocate(std::size_t bytes);
void series_block_free(void* block, std::size_t bytes) noexcept;
// Returns every kept block to the heap.
void series_blocks_release() noexcept;

// Row blocks: series blocks behind a header that holds the size asked for, freed by their data pointer
// alone (the memory of long rows handed on as arrays). Null when the memory cannot be had.
constexpr std::size_t SERIES_ROW_HEADER_BYTES = 64;
void* series_row_allocate(std::size_t bytes) noexcept;
std::size_t series_row_size(const void* data) noexcept;
void series_row_free(void* data) noexcept;

// Storage whose `resize` leaves new values unwritten (for writers that fill every value they size, such as
// the run of a stepper and the record readers); `assign`, copies and the other constructors still set them.
template <class T>
struct UnfilledAllocator {
    using value_type = T;
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(series_block_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { series_block_free(p, n * sizeof(T)); }
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const UnfilledAllocator<U>&) const noexcept { return true; }
};

class TimeSeries : public BaseType {
public:
    using Complex = std::complex<double>;
    using Values = std::vector<Complex, UnfilledAllocator<Complex>>;
    using RealValues = std::vector<double, UnfilledAllocator<double>>;
    static_assert(std::is_trivially_copyable_v<Complex> && std::is_trivially_destructible_v<Complex>);

    // One key's values for the mapping constructor: complex values, or real ones when `real` is set.
    struct Row {
        Values values;
        RealValues reals;
        bool real = false;
        std::size_t size() const { return real ? reals.size() : values.size(); }
    };

    // rows x samples, row after row: row k of sample t at k * samples + t. The values are held as complex
    // numbers in `values`, or, when `real` is set, as their real parts in `reals` (every imaginary part +0).
    Values values;
    RealValues reals;
    bool real = false;
    std::size_t rows = 0;
    std::size_t samples = 0;
    // Ascending byte order, no duplicates; one per row, except the single placeholder row of a series
    // without keys.
    std::vector<std::string> keys;
    double time_step = 0.0;
    int64_t time_index = 0;

    // A complex copy of one row (a row block, or null) made in passing by the series' writer, for the next
    // array of that row to take; freed with the series and never copied.
    struct RowCopy {
        std::size_t row = 0;
        void* data = nullptr;
        RowCopy() = default;
        RowCopy(const RowCopy&) noexcept {}
        RowCopy& operator=(const RowCopy&) = delete;
        ~RowCopy() { series_row_free(data); }
    };
    mutable RowCopy row_copy;

    // No keys, rows or samples (a reader's target).
    TimeSeries() : BaseType(TimeSeriesType) {}
    // All zero; the keys are sorted (a later duplicate is dropped); no keys gives one placeholder row.
    TimeSeries(std::vector<std::string> keys, std::size_t samples, double time_step, int64_t time_index);
    // Each key's values fill the start of its row, the rest is zero; the length is that of the longest
    // sequence, at least 1. Keys are sorted; for a repeated key the last sequence counts. Real values are
    // kept real when every row is real.
    TimeSeries(std::vector<std::pair<std::string, Row>> mapping, double time_step, int64_t time_index);
    TimeSeries(std::vector<std::pair<std::string, Values>> mapping, double time_step, int64_t time_index);
    // Values, keys, time grid and a copy of the properties.
    TimeSeries(const TimeSeries& other);
    TimeSeries& operator=(const TimeSeries&) = delete;

    // Complex storage first when the values are held real.
    Complex& at(std::size_t row, std::size_t sample) {
        if (real) [[unlikely]]
            make_complex();
        return values[row * samples + sample];
    }
    Complex at(std::size_t row, std::size_t sample) const {
        const std::size_t i = row * samples + sample;
        return real ? Complex(reals[i], 0.0) : values[i];
    }
    // Storage for rows x samples values, unwritten, complex or real.
    void size_storage(bool real_values);
    // The values as complex numbers (no change when they are).
    void make_complex();
    // Row of a key; -1 when absent.
    int64_t row_of(const std::string& key) const;

    // `first` followed by `second` in time: the union of the keys, zeros where an operand lacks a key, the
    // time grid of `first`. Different time steps are an error (empty result); a second operand that does
    // not start where the first ends is a warning.
    static std::shared_ptr<TimeSeries> concatenate(const TimeSeries& first, const TimeSeries& second,
                                                   ErrorHandler& error);

    // Same time index, shape and keys, time steps and values within TIME_SERIES_TOLERANCE (properties
    // are not compared).
    bool operator==(const TimeSeries& other) const;
    bool operator!=(const TimeSeries& other) const { return !(*this == other); }

    bool append_key(std::string& key, KeyMap& keyed) const override { return false; }
    std::string str(bool repr) const override;

    // Records (defined with the other records under storage/). A series without keys is stored with zero
    // rows and read back as one of the same length.
    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<TimeSeries>& series,
                          ErrorHandler& error);
    static std::shared_ptr<TimeSeries> read_lmx(LmxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const std::shared_ptr<TimeSeries>& series, ErrorHandler& error);
    static std::shared_ptr<TimeSeries> from_json(const nlohmann::json& json, ErrorHandler& error);
};

// The complex values (in[i], +0) of n reals into out. Long runs are written with streaming stores, past the
// caches: the values are handed on (a new array), not read back at once.
void widen_reals(const double* in, std::complex<double>* out, std::size_t n);

// "%g" text of a complex value in the form Python writes complex numbers: 1-2j, 3j, -0.5+0j, 0j.
std::string complex_text(const std::complex<double>& value);

}  // namespace lumo
