/*
 * Sorts files of fixed-size records too large to hold in memory at once. The input is read in runs
 * that are sorted in memory and written to temporary files, which are then merged in pairs until
 * one file is left. The same merge is offered on its own for two files already sorted. Each record
 * type brings its own comparison, and errors are reported with the caller's `what` as prefix, with
 * null returned. Files that are returned stand at their start, ready to be read.
 */
#include "layout/external_sort.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace lumo::layout {

namespace {

constexpr std::size_t BLOCK_RECORDS = 4096;

// Column order sorts by x, then y; otherwise by y, then x. Points on one column or row thus end up
// next to each other.
struct OriginLess {
    bool column_order;
    bool operator()(const OriginRecord& a, const OriginRecord& b) const {
        return column_order ? std::tie(a.x, a.y) < std::tie(b.x, b.y) : std::tie(a.y, a.x) < std::tie(b.y, b.x);
    }
};

// `fixed` is compared last, so runs with equal start, count and step become neighbours, in order
// of `fixed`.
struct RowRunLess {
    bool operator()(const RowRunRecord& a, const RowRunRecord& b) const {
        return std::tie(a.start, a.count, a.step, a.fixed) < std::tie(b.start, b.count, b.step, b.fixed);
    }
};

struct SpillLess {
    const std::vector<uint64_t>* alias;
    // Ids past the end of the table stand for themselves. The lookup is a single step: with the
    // table {0, 0}, group 1 sorts together with group 0 and group 5 stays 5. The table must not
    // change while a sort or merge runs, or the order would become inconsistent.
    uint64_t group(uint64_t g) const { return g < alias->size() ? (*alias)[g] : g; }
    bool operator()(const SpillRecord& a, const SpillRecord& b) const {
        const uint64_t ga = group(a.group), gb = group(b.group);
        return std::tie(ga, a.y, a.x) < std::tie(gb, b.y, b.x);
    }
};

template <class Record>
class RunReader {
public:
    // `what` is kept by reference, so the string must outlive the reader.
    RunReader(std::FILE* file, ErrorHandler& error, const std::string& what)
        : file_(file), error_(error), what_(what), buffer_(BLOCK_RECORDS) {}

    // The next record; false at the end or after a reported read error.
    bool next(Record& record) {
        if (index_ == size_) {
            size_ = std::fread(buffer_.data(), sizeof(Record), BLOCK_RECORDS, file_);
            index_ = 0;
            if (size_ == 0) {
                // A read of zero records means either the end of the file or an error. `failed`
                // lets the caller tell the two apart, since next returns false for both.
                if (std::ferror(file_)) {
                    error_.set_error(what_ + ": unable to read sorted run");
                    failed = true;
                }
                return false;
            }
        }
        record = buffer_[index_++];
        return true;
    }

    bool failed = false;

private:
    std::FILE* file_;
    ErrorHandler& error_;
    const std::string& what_;
    std::vector<Record> buffer_;
    std::size_t size_ = 0;
    std::size_t index_ = 0;
};

// Writes records in blocks. The destructor writes nothing, so the owner must call flush after the
// last add or lose the final partial block.
template <class Record>
class RunWriter {
public:
    RunWriter(std::FILE* file, ErrorHandler& error, const std::string& what)
        : file_(file), error_(error), what_(what) {
        buffer_.reserve(BLOCK_RECORDS);
    }

    bool add(const Record& record) {
        buffer_.push_back(record);
        return buffer_.size() < BLOCK_RECORDS || flush();
    }

    bool flush() {
        if (buffer_.empty()) return true;
        const std::size_t written = std::fwrite(buffer_.data(), sizeof(Record), buffer_.size(), file_);
        const bool ok = written == buffer_.size();
        buffer_.clear();
        if (!ok) error_.set_error(what_ + ": unable to write merge output");
        return ok;
    }

private:
    std::FILE* file_;
    ErrorHandler& error_;
    const std::string& what_;
    std::vector<Record> buffer_;
};

// Merges two runs sorted by `less` and positioned at their start. It takes over both inputs and
// closes them on success and on failure, so the caller must not touch them afterwards.
template <class Record, class Less>
std::FILE* merge_runs(std::FILE* first, std::FILE* second, const Less& less, ErrorHandler& error,
                      const std::string& what, const std::string& temp_dir) {
    std::FILE* output = create_spill_file(temp_dir);
    const auto fail = [&] {
        close_spill_file(output);
        close_spill_file(first);
        close_spill_file(second);
        return nullptr;
    };
    if (!output) {
        error.set_error(what + ": unable to create merge output");
        return fail();
    }
    RunReader<Record> a(first, error, what), b(second, error, what);
    RunWriter<Record> writer(output, error, what);
    Record ra{}, rb{};
    bool has_a = a.next(ra);
    // Checked after each read: a read error taken for the end of a run would silently drop its
    // remaining records.
    if (a.failed) return fail();
    bool has_b = b.next(rb);
    if (b.failed) return fail();
    while (has_a && has_b) {
        // On a tie the record from the first run goes out first. Runs 1, 4 and 2, 4 give 1, 2, 4,
        // 4, with the first run's 4 ahead.
        if (less(rb, ra)) {
            if (!writer.add(rb)) return fail();
            has_b = b.next(rb);
            if (b.failed) return fail();
        } else {
            if (!writer.add(ra)) return fail();
            has_a = a.next(ra);
            if (a.failed) return fail();
        }
    }
    // At most one of the two runs still has records here, so the rest can be copied without
    // comparing.
    for (; has_a; has_a = a.next(ra))
        if (!writer.add(ra)) return fail();
    if (a.failed) return fail();
    for (; has_b; has_b = b.next(rb))
        if (!writer.add(rb)) return fail();
    if (b.failed || !writer.flush()) return fail();
    // Buffered output has to reach the file, and the position has to return to the start, before
    // the same handle can be read.
    if (std::fflush(output) != 0 || std::fseek(output, 0, SEEK_SET) != 0) {
        error.set_error(what + ": unable to rewind merge output");
        return fail();
    }
    close_spill_file(first);
    close_spill_file(second);
    return output;
}

// Sorted runs by level: slot i holds the merge of 2^i runs. Whatever is left is closed.
class LevelSlots {
public:
    LevelSlots() { slots_.fill(nullptr); }
    // Covers the early returns of sort_records. A slot is set to null when its file passes to a
    // merge or to the result, so no file is closed twice.
    ~LevelSlots() {
        for (std::FILE* slot : slots_) close_spill_file(slot);
    }
    std::array<std::FILE*, 64> slots_;
};

// Leaves the input open for the caller and returns a separate file. `run_records` must be
// positive, since with 0 `remaining` would never shrink; the wrappers below replace 0 by a
// default.
template <class Record, class Less>
std::FILE* sort_records(std::FILE* input, uint64_t count, uint64_t run_records, const Less& less,
                        ErrorHandler& error, const std::string& what, const std::string& temp_dir) {
    if (!input || std::fflush(input) != 0 || std::fseek(input, 0, SEEK_SET) != 0) {
        error.set_error(what + ": unable to rewind input");
        return nullptr;
    }
    LevelSlots levels;
    auto& slots = levels.slots_;
    uint64_t remaining = count;
    while (remaining > 0) {
        // The last run may be shorter: 10 records with runs of 4 are split into 4, 4 and 2.
        const std::size_t n = std::size_t(std::min(remaining, run_records));
        remaining -= n;
        std::FILE* run = nullptr;
        {
            // The inner scope frees this buffer before any merging starts, so a full run is not
            // held in memory alongside the merge buffers.
            std::vector<Record> buffer(n);
            if (std::fread(buffer.data(), sizeof(Record), n, input) != n) {
                error.set_error(what + ": unable to read sort input");
                return nullptr;
            }
            std::sort(buffer.begin(), buffer.end(), less);
            run = create_spill_file(temp_dir);
            if (!run || std::fwrite(buffer.data(), sizeof(Record), n, run) != n || std::fflush(run) != 0 ||
                std::fseek(run, 0, SEEK_SET) != 0) {
                close_spill_file(run);
                error.set_error(what + ": unable to create sorted run");
                return nullptr;
            }
        }
        std::size_t level = 0;
        // Works like adding one to a binary number, where an occupied slot is a carry. The fourth
        // run merges with slot 0, that result with slot 1, and the outcome lands in slot 2.
        // Merging runs of similar size keeps the number of times a record is rewritten near the
        // logarithm of the run count.
        while (level < slots.size() && slots[level]) {
            std::FILE* earlier = slots[level];
            // Cleared before the merge, which closes the file even when it fails; otherwise the
            // destructor would close it again.
            slots[level] = nullptr;
            run = merge_runs<Record>(earlier, run, less, error, what, temp_dir);
            if (!run) return nullptr;
            level++;
        }
        if (level == slots.size()) {
            close_spill_file(run);
            error.set_error(what + ": sort input exceeds supported record count");
            return nullptr;
        }
        slots[level] = run;
    }
    std::FILE* accumulated = nullptr;
    // Goes from the smallest level up, so short runs are joined before they meet long ones. For
    // runs of 4, 4 and 2 records, slot 0 holds 2 and slot 1 holds 8, and one merge gives 10.
    for (std::FILE*& slot : slots) {
        if (!slot) continue;
        std::FILE* run = slot;
        slot = nullptr;
        if (!accumulated) {
            accumulated = run;
            continue;
        }
        accumulated = merge_runs<Record>(accumulated, run, less, error, what, temp_dir);
        if (!accumulated) return nullptr;
    }
    // With a count of 0 there are no runs, and an empty file is returned so that null always means
    // failure.
    if (accumulated) return accumulated;
    std::FILE* empty = create_spill_file(temp_dir);
    if (!empty) error.set_error(what + ": unable to create empty sort output");
    return empty;
}

}  // namespace

// A `run_records` of 0 selects the default run length; a smaller value lowers memory use at the
// price of more merges.
std::FILE* sort_origins(std::FILE* input, uint64_t count, bool column_order, ErrorHandler& error,
                        const std::string& what, const std::string& temp_dir, uint64_t run_records) {
    return sort_records<OriginRecord>(input, count, run_records ? run_records : ORIGIN_RUN_RECORDS,
                                      OriginLess{column_order}, error, what, temp_dir);
}

std::FILE* sort_row_runs(std::FILE* input, uint64_t count, ErrorHandler& error, const std::string& what,
                         const std::string& temp_dir, uint64_t run_records) {
    return sort_records<RowRunRecord>(input, count, run_records ? run_records : ROW_RUN_RUN_RECORDS, RowRunLess{},
                                      error, what, temp_dir);
}

std::FILE* sort_spill_records(std::FILE* input, uint64_t count, const std::vector<uint64_t>& group_alias,
                              ErrorHandler& error, const std::string& what, const std::string& temp_dir,
                              uint64_t run_records) {
    return sort_records<SpillRecord>(input, count, run_records ? run_records : SPILL_RUN_RECORDS,
                                     SpillLess{&group_alias}, error, what, temp_dir);
}

// Both files must already be sorted in the order `column_order` selects, and both are closed by
// the merge.
std::FILE* merge_origin_runs(std::FILE* first, std::FILE* second, bool column_order, ErrorHandler& error,
                             const std::string& what, const std::string& temp_dir) {
    return merge_runs<OriginRecord>(first, second, OriginLess{column_order}, error, what, temp_dir);
}

std::FILE* merge_row_runs(std::FILE* first, std::FILE* second, ErrorHandler& error, const std::string& what,
                          const std::string& temp_dir) {
    return merge_runs<RowRunRecord>(first, second, RowRunLess{}, error, what, temp_dir);
}

// Both runs must be in order under this same alias table. Runs sorted before a change of aliases
// may no longer be, and their merge would then not be sorted.
std::FILE* merge_spill_runs(std::FILE* first, std::FILE* second, const std::vector<uint64_t>& group_alias,
                            ErrorHandler& error, const std::string& what, const std::string& temp_dir) {
    return merge_runs<SpillRecord>(first, second, SpillLess{&group_alias}, error, what, temp_dir);
}

}  // namespace lumo::layout
