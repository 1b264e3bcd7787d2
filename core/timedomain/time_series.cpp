/*
 * Holds keyed rows of samples in one contiguous store, real or complex, and manages the memory
 * behind it. Small requests go to the ordinary heap; large ones get a mapping of their own, and a
 * few freed mappings are kept in a shared, mutex-guarded pool for reuse. Row buffers sit on top of
 * that allocator with a header that records their size. The constructors sort the keys and drop
 * duplicates, and the lookup and concatenation depend on that order.
 */
#include "timedomain/time_series.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/properties.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo {

namespace {

// A freed block stays mapped only while a slot is empty and the kept sizes stay within 64 MiB
// together; otherwise it goes back to the system.
constexpr std::size_t KEPT_BLOCKS = 4;
constexpr std::size_t KEPT_TOTAL_BYTES = std::size_t(64) << 20;
// Widened runs from this size on bypass the caches.
constexpr std::size_t STREAMED_BYTES = std::size_t(1) << 20;

// A null pointer marks an empty slot. Slots hold the start of the mapping, not the address handed
// out, and sizes leave out the header; total is the sum of those sizes. Read and change all of it
// under the mutex.
struct KeptBlocks {
    std::mutex mutex;
    std::array<std::pair<void*, std::size_t>, KEPT_BLOCKS> blocks{};
    std::size_t total = 0;
};

KeptBlocks& kept_blocks() {
    // Never destroyed: series may be freed during the interpreter's shutdown.
    static KeptBlocks* kept = new KeptBlocks();
    return *kept;
}

std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

}  // namespace

// Large blocks carry their real size in a header before the memory handed out: a kept block handed out for a
// smaller request is kept again at its real size, not at that of the request.
constexpr std::size_t BLOCK_HEADER_BYTES = 16;
// Otherwise the address after the header would lose the alignment that the mapping's start has.
static_assert(BLOCK_HEADER_BYTES % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0);

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;

// Rounds up to whole pages: with pages of 4096 bytes, 5000 becomes 8192. Mapping and unmapping
// both go through here so that their lengths agree.
std::size_t mapped_length(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// A large block in a mapping of its own that starts on a huge-page boundary and asks for huge pages: a pass
// over a long series then misses the address caches once per 2 MiB rather than once per 4 KiB (over a tenth
// of a filter's run over 10^6 samples). The tail past the last whole huge page keeps small pages, so no
// memory is wasted.
std::byte* map_block(std::size_t bytes) {
    // Leaves room for the rounding up to a page and for the extra huge page, so neither sum can
    // wrap.
    if (bytes > static_cast<std::size_t>(-1) - 2 * HUGE_PAGE_BYTES) throw std::bad_array_new_length();
    const std::size_t length = mapped_length(bytes);
    // One huge page more than needed guarantees that a boundary with the full length behind it
    // lies inside the span.
    void* span =
        ::mmap(nullptr, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span == MAP_FAILED) throw std::bad_alloc();
    // The span's head before the boundary and its tail past the block go back at once.
    const auto start = reinterpret_cast<std::uintptr_t>(span);
    // A span starting at 3 MiB gives a block at 4 MiB: 1 MiB goes back in front and 1 MiB behind.
    // The tail is never empty, because the head is always shorter than a huge page.
    const std::uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~std::uintptr_t(HUGE_PAGE_BYTES - 1);
    if (aligned > start) ::munmap(span, aligned - start);
    ::munmap(reinterpret_cast<void*>(aligned + length), start + HUGE_PAGE_BYTES - aligned);
    auto* base = reinterpret_cast<std::byte*>(aligned);
    // Only advice: without it the block is as usable.
#ifdef MADV_HUGEPAGE
    ::madvise(base, length, MADV_HUGEPAGE);
#endif
    return base;
}

// Takes the size from the block's header, which leaves out the header itself; adding it back gives
// the length that was mapped.
void unmap_block(std::byte* base, std::size_t size) noexcept {
    ::munmap(base, mapped_length(size + BLOCK_HEADER_BYTES));
}

}  // namespace

// Blocks below the limit come from the heap without a header. series_block_free tells the two
// kinds apart by size alone, so it must be given the size requested here. Failure is reported by
// an exception.
void* series_block_allocate(std::size_t bytes) {
    if (bytes < SERIES_KEPT_BLOCK_BYTES) return ::operator new(bytes);
    {
        KeptBlocks& kept = kept_blocks();
        std::lock_guard<std::mutex> lock(kept.mutex);
        // The smallest kept block that holds the request without wasting more than its size.
        std::size_t best = KEPT_BLOCKS;
        for (std::size_t i = 0; i < KEPT_BLOCKS; i++) {
            const std::size_t size = kept.blocks[i].second;
            // A kept block of 10 MiB serves requests from 5 to 10 MiB; smaller ones would leave
            // more than half of it idle.
            if (kept.blocks[i].first && size >= bytes && size / 2 <= bytes &&
                (best == KEPT_BLOCKS || size < kept.blocks[best].second))
                best = i;
        }
        if (best < KEPT_BLOCKS) {
            auto* base = static_cast<std::byte*>(kept.blocks[best].first);
            kept.total -= kept.blocks[best].second;
            kept.blocks[best] = {nullptr, 0};
            // A reused block still holds its old contents, while a fresh mapping reads as zeros,
            // so callers cannot count on either.
            return base + BLOCK_HEADER_BYTES;
        }
    }
    if (bytes > static_cast<std::size_t>(-1) - BLOCK_HEADER_BYTES) throw std::bad_array_new_length();
    // The lock is already released, so other threads do not wait for the system calls.
    std::byte* base = map_block(bytes + BLOCK_HEADER_BYTES);
    std::memcpy(base, &bytes, sizeof(bytes));
    return base + BLOCK_HEADER_BYTES;
}

// The size passed in only selects heap or mapping; the real size of a mapping is read from its
// header.
void series_block_free(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    if (bytes < SERIES_KEPT_BLOCK_BYTES) {
        ::operator delete(block);
        return;
    }
    auto* base = static_cast<std::byte*>(block) - BLOCK_HEADER_BYTES;
    std::size_t size;
    std::memcpy(&size, base, sizeof(size));
    {
        KeptBlocks& kept = kept_blocks();
        std::lock_guard<std::mutex> lock(kept.mutex);
        // If the total would pass the limit or no slot is empty, control falls through and the
        // block is unmapped, after the lock is released.
        if (kept.total + size <= KEPT_TOTAL_BYTES)
            for (auto& slot : kept.blocks)
                if (!slot.first) {
                    slot = {base, size};
                    kept.total += size;
                    return;
                }
    }
    unmap_block(base, size);
}

// Affects only blocks waiting in the pool; those in use can still be freed as usual later.
void series_blocks_release() noexcept {
    KeptBlocks& kept = kept_blocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    for (auto& slot : kept.blocks)
        if (slot.first) {
            unmap_block(static_cast<std::byte*>(slot.first), slot.second);
            slot = {nullptr, 0};
        }
    kept.total = 0;
}

// Reports failure as null instead of an exception. The handler also catches the length error,
// which derives from bad_alloc.
void* series_row_allocate(std::size_t bytes) noexcept {
    if (bytes > static_cast<std::size_t>(-1) - SERIES_ROW_HEADER_BYTES) return nullptr;
    try {
        auto* base = static_cast<std::byte*>(series_block_allocate(bytes + SERIES_ROW_HEADER_BYTES));
        std::memcpy(base, &bytes, sizeof(bytes));
        return base + SERIES_ROW_HEADER_BYTES;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Accepts only an address from series_row_allocate, since it reads the bytes in front of it; null
// is not allowed.
std::size_t series_row_size(const void* data) noexcept {
    std::size_t size;
    std::memcpy(&size, static_cast<const std::byte*>(data) - SERIES_ROW_HEADER_BYTES, sizeof(size));
    return size;
}

void series_row_free(void* data) noexcept {
    // Adding the header restores the size that was asked of the block allocator, so the free takes
    // the same branch as the allocation.
    if (data)
        series_block_free(static_cast<std::byte*>(data) - SERIES_ROW_HEADER_BYTES,
                          series_row_size(data) + SERIES_ROW_HEADER_BYTES);
}

// Input and output must not overlap: each result is twice as wide as its source and would
// overwrite samples not yet read.
void widen_reals(const double* in, std::complex<double>* out, std::size_t n) {
#if defined(__SSE2__)
    // The limit is reached at 65536 samples of 16 bytes. Streaming stores fault on an address that
    // is not a multiple of 16, so other targets take the plain loop.
    if (n * sizeof(std::complex<double>) >= STREAMED_BYTES && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
        double* target = reinterpret_cast<double*>(out);
        const __m128d zero = _mm_setzero_pd();
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            // The pair (a, b) becomes (a, 0) and (b, 0), two complex values with zero imaginary
            // parts.
            const __m128d pair = _mm_loadu_pd(in + i);
            _mm_stream_pd(target + 2 * i, _mm_unpacklo_pd(pair, zero));
            _mm_stream_pd(target + 2 * i + 2, _mm_unpackhi_pd(pair, zero));
        }
        for (; i < n; i++) out[i] = std::complex<double>(in[i], 0.0);
        // Streamed stores are weakly ordered; the fence puts them before later stores, such as one
        // that tells another thread the data is ready.
        _mm_sfence();
        return;
    }
#endif
    for (std::size_t i = 0; i < n; i++) out[i] = std::complex<double>(in[i], 0.0);
}

std::string complex_text(const std::complex<double>& value) {
    // A zero real part is dropped, so 2i prints as 2j, while 1 - 2i prints as 1-2j with the sign
    // taken from the imaginary part.
    if (value.real() == 0) return number_text(value.imag()) + "j";
    return number_text(value.real()) + (value.imag() >= 0 ? "+" : "-") + number_text(std::fabs(value.imag())) + "j";
}

TimeSeries::TimeSeries(std::vector<std::string> keys_, std::size_t samples_, double time_step_, int64_t time_index_)
    : BaseType(TimeSeriesType), samples(samples_), keys(std::move(keys_)), time_step(time_step_),
      time_index(time_index_) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Without keys there is still one row, which has storage but no name.
    rows = std::max<std::size_t>(keys.size(), 1);
    values.assign(rows * samples, Complex{});
}

TimeSeries::TimeSeries(std::vector<std::pair<std::string, Row>> mapping, double time_step_, int64_t time_index_)
    : BaseType(TimeSeriesType), time_step(time_step_), time_index(time_index_) {
    // Stable, so that among equal keys the last one given is the last one here.
    std::stable_sort(mapping.begin(), mapping.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The pointers lead into mapping, which must not be resized while they are in use.
    std::vector<Row*> given;
    for (std::size_t i = 0; i < mapping.size(); i++) {
        // Skips an entry when the next one has the same key, which leaves the last of each run.
        if (i + 1 < mapping.size() && mapping[i + 1].first == mapping[i].first) continue;
        keys.push_back(mapping[i].first);
        given.push_back(&mapping[i].second);
    }
    rows = std::max<std::size_t>(keys.size(), 1);
    // At least one sample, even when the rows are empty. Shorter rows are padded with zeros at the
    // end: lengths 3 and 5 give 5 samples and two zeros in the first row.
    samples = 1;
    // One complex row makes the whole series complex, as all rows share one store.
    bool all_real = !given.empty();
    for (const Row* row : given) {
        samples = std::max(samples, row->size());
        all_real = all_real && row->real;
    }
    // One full row is already in storage order.
    if (given.size() == 1 && given[0]->size() == samples) {
        real = given[0]->real;
        if (real) reals = std::move(given[0]->reals);
        else values = std::move(given[0]->values);
        return;
    }
    real = all_real;
    if (real) reals.assign(rows * samples, 0.0);
    else values.assign(rows * samples, Complex{});
    for (std::size_t k = 0; k < given.size(); k++) {
        const Row& row = *given[k];
        if (real) std::copy(row.reals.begin(), row.reals.end(), reals.begin() + k * samples);
        else if (row.real) std::copy(row.reals.begin(), row.reals.end(), values.begin() + k * samples);
        else std::copy(row.values.begin(), row.values.end(), values.begin() + k * samples);
    }
}

namespace {

std::vector<std::pair<std::string, TimeSeries::Row>> complex_rows(
    std::vector<std::pair<std::string, TimeSeries::Values>>&& mapping) {
    std::vector<std::pair<std::string, TimeSeries::Row>> rows(mapping.size());
    for (std::size_t i = 0; i < mapping.size(); i++) {
        rows[i].first = std::move(mapping[i].first);
        rows[i].second.values = std::move(mapping[i].second);
    }
    return rows;
}

}  // namespace

TimeSeries::TimeSeries(std::vector<std::pair<std::string, Values>> mapping, double time_step_, int64_t time_index_)
    : TimeSeries(complex_rows(std::move(mapping)), time_step_, time_index_) {}

TimeSeries::TimeSeries(const TimeSeries& other)
    : BaseType(TimeSeriesType), values(other.values), reals(other.reals), real(other.real), rows(other.rows),
      samples(other.samples), keys(other.keys), time_step(other.time_step), time_index(other.time_index) {
    // The base is constructed anew from its type alone, so the properties have to be carried over
    // separately.
    copy_properties(other);
}

// Switches the kind of storage without converting: samples held in the other kind are dropped. The
// caller must set rows and samples first and fill in the values afterwards.
void TimeSeries::size_storage(bool real_values) {
    real = real_values;
    if (real) {
        values = Values();
        reals.resize(rows * samples);
    } else {
        reals = RealValues();
        values.resize(rows * samples);
    }
}

void TimeSeries::make_complex() {
    if (!real) return;
    // The conversion is complete before a member changes, so a failed allocation leaves the real
    // series intact.
    Values converted(reals.begin(), reals.end());
    values = std::move(converted);
    reals = RealValues();
    real = false;
}

// A binary search, valid only while the keys are sorted; an unknown key gives -1.
int64_t TimeSeries::row_of(const std::string& key) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), key);
    return it != keys.end() && *it == key ? it - keys.begin() : -1;
}

std::shared_ptr<TimeSeries> TimeSeries::concatenate(const TimeSeries& first, const TimeSeries& second,
                                                    ErrorHandler& error) {
    // The steps must be exactly equal, without tolerance; the negated form also refuses NaN.
    if (!(first.time_step == second.time_step)) {
        error.set_error("Operation can only be performed between TimeSeries with equal 'time_step'.");
        return nullptr;
    }
    // Wrapping arithmetic: indices near the 64-bit limits still give a defined (if odd) end index.
    const int64_t end = static_cast<int64_t>(static_cast<uint64_t>(first.time_index) + first.samples);
    // A gap or overlap in the indices only warns. A first part at index 10 with 5 samples expects
    // the second at 15; the samples are joined without a gap either way.
    if (second.time_index != end)
        error.warning("'time_index' of second operand (" + std::to_string(second.time_index) +
                      ") does not match the end index of the first (" + std::to_string(end) + ").");
    std::vector<std::string> keys;
    std::set_union(first.keys.begin(), first.keys.end(), second.keys.begin(), second.keys.end(),
                   std::back_inserter(keys));
    // The new series starts as complex zeros, so a key found in only one operand is zero over the
    // other's span.
    auto result = std::make_shared<TimeSeries>(std::move(keys), first.samples + second.samples, first.time_step,
                                               first.time_index);
    auto copy_rows = [&](const TimeSeries& part, std::size_t offset) {
        for (std::size_t k = 0; k < part.keys.size(); k++) {
            // The lookup cannot fail, because the result's keys are the union of both operands'
            // keys.
            const std::size_t row = static_cast<std::size_t>(result->row_of(part.keys[k]));
            Complex* target = result->values.data() + row * result->samples + offset;
            for (std::size_t t = 0; t < part.samples; t++) target[t] = part.at(k, t);
        }
    };
    copy_rows(first, 0);
    copy_rows(second, first.samples);
    return result;
}

bool TimeSeries::operator==(const TimeSeries& other) const {
    if (this == &other) return true;
    if (time_index != other.time_index || rows != other.rows || samples != other.samples ||
        !(std::fabs(time_step - other.time_step) <= TIME_SERIES_TOLERANCE) || keys != other.keys)
        return false;
    // std::norm gives the squared distance, so the squared tolerance spares a square root per
    // sample. A real and a complex series with the same values are equal; a NaN makes them differ.
    constexpr double limit = TIME_SERIES_TOLERANCE * TIME_SERIES_TOLERANCE;
    // Both storages hold rows x samples values in the same order.
    auto value = [](const TimeSeries& s, std::size_t i) { return s.real ? Complex(s.reals[i], 0.0) : s.values[i]; };
    for (std::size_t i = 0; i < rows * samples; i++)
        if (!(std::norm(value(*this, i) - value(other, i)) <= limit)) return false;
    return true;
}

std::string TimeSeries::str(bool repr) const {
    if (!repr)
        return "Time series with " + std::to_string(keys.size()) + " values of length " + std::to_string(samples);
    std::string text = "TimeSeries(values={";
    for (std::size_t k = 0; k < keys.size(); k++) {
        if (k) text += ", ";
        text += "\"" + keys[k] + "\": [";
        for (std::size_t t = 0; t < samples; t++) {
            if (t) text += ", ";
            // Real series go through the complex form too: a sample of 2 prints as 2+0j and a zero
            // as 0j.
            text += complex_text(at(k, t));
        }
        text += "]";
    }
    text += "}, time_step=" + number_text(time_step) + ", time_index=" + std::to_string(time_index) + ")";
    return text;
}

}  // namespace lumo
