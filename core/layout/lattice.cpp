/*
 * Folds regularly spaced origins into rectangular lattices, in memory or through spill files. On
 * either route origins are taken by fixed coordinate, then run coordinate. RunCutter cuts them
 * into constant-step runs, a sort by start, count, step and fixed coordinate makes stackable runs
 * neighbours, Stacker joins them, and accept decides whether a stack becomes a lattice. The
 * in-memory route flags covered origins. The spilled route notes covered runs, sorts the notes
 * back into run order and merges them with the run file to write the leftovers.
 */
#include "layout/lattice.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

#include "layout/external_sort.h"
#include "layout/spill.h"

namespace lumo::layout {

namespace {

using Int128 = __int128;

constexpr Int128 INT64_HIGH = std::numeric_limits<int64_t>::max();
constexpr Int128 INT64_LOW = std::numeric_limits<int64_t>::min();

// b - a when it is an accepted step (1 to 2^63 - 1), else 0.
int64_t accepted_step(int64_t a, int64_t b) {
    // The difference of two int64 values can need 65 bits, so it is taken in Int128. Equal
    // coordinates give 0, which ends a run, so duplicates land in different runs.
    const Int128 d = Int128(b) - a;
    return d >= 1 && d <= INT64_HIGH ? int64_t(d) : 0;
}

// Run-axis and fixed-axis coordinates of an origin in a pass.
int64_t run_coordinate(const IntPoint& p, LatticePass pass) { return pass == LatticePass::Row ? p.x : p.y; }
int64_t fixed_coordinate(const IntPoint& p, LatticePass pass) { return pass == LatticePass::Row ? p.y : p.x; }

// Cuts origins, fed in the pass's order, into runs of constant step.
class RunCutter {
public:
    // The origin count of the run the origin ended (0: none), which `finished` then holds; a run of one
    // origin is an origin outside every run.
    uint64_t feed(int64_t fixed, int64_t coordinate, uint64_t position) {
        // A run grows while the fixed coordinate stays the same and the step repeats; its second
        // origin sets the step. Coordinates 0, 10, 20, 25, 35 give the run 0, 10, 20; the distance
        // 5 ends it at 25, and 25, 35 form a second run, again of step 10.
        if (count_ > 0 && fixed == current_.fixed) {
            const int64_t d = accepted_step(last_, coordinate);
            if (d != 0 && (count_ == 1 || d == current_.step)) {
                current_.step = d;
                count_++;
                last_ = coordinate;
                return 0;
            }
        }
        // The old run is closed before current_ is overwritten, since close copies it to finished.
        // The origin that did not fit starts the next run, so runs on one line follow each other
        // and do not interleave.
        const uint64_t ended = close();
        current_ = {coordinate, fixed, 0, 0};
        first_ = position;
        count_ = 1;
        last_ = coordinate;
        return ended;
    }

    // Ends the current run and returns its origin count.
    uint64_t close() {
        const uint64_t ended = count_;
        // With no run open, finished keeps its old contents, so callers must go by the returned
        // count.
        if (ended > 0) {
            finished = current_;
            finished.count = count_;
            finished_first = first_;
        }
        count_ = 0;
        return ended;
    }

    // Valid until the next run is closed; callers copy or write it as soon as feed or close
    // returns a nonzero count.
    RowRunRecord finished{};
    uint64_t finished_first = 0;

private:
    RowRunRecord current_{};
    uint64_t count_ = 0;
    uint64_t first_ = 0;
    int64_t last_ = 0;
};

// A stack of runs of equal start, count and step at a constant distance.
struct Stack {
    // The run with the smallest fixed coordinate; its start, count and step hold for the whole
    // stack.
    RowRunRecord first{};
    uint64_t runs = 0;
    // Stays 0 while the stack has a single run, which gives a lattice with step and span 0 across
    // the runs.
    int64_t row_step = 0;
    int64_t last_fixed = 0;
    // Index of the first run in sorted order. The others follow it directly, which lets
    // find_lattices walk them by index.
    uint64_t first_index = 0;
};

// Stacks runs fed in (start, count, step, fixed) order.
class Stacker {
public:
    // True when the run closed a stack, which `closed` then holds.
    bool feed(const RowRunRecord& run, uint64_t index) {
        // Relies on the sorted order: runs of equal start, count and step must be adjacent, with
        // fixed rising. Such runs at fixed 0, 5, 10 and 30 give a stack of three with row step 5,
        // and the run at 30 opens the next stack.
        if (current_.runs > 0 && run.start == current_.first.start && run.count == current_.first.count &&
            run.step == current_.first.step) {
            const int64_t d = accepted_step(current_.last_fixed, run.fixed);
            if (d != 0 && (current_.runs == 1 || d == current_.row_step)) {
                current_.row_step = d;
                current_.runs++;
                current_.last_fixed = run.fixed;
                return false;
            }
        }
        const bool ended = close();
        current_ = {run, 1, 0, run.fixed, index};
        return ended;
    }

    bool close() {
        const bool any = current_.runs > 0;
        if (any) closed = current_;
        // Zero runs marks the stack as closed, so a second close returns false.
        current_.runs = 0;
        return any;
    }

    Stack closed{};

private:
    Stack current_{};
};

// Dropped sends the origins to the leftovers, while TooLarge is an error in the spilled search.
// find_lattices treats the two alike and leaves the origins uncovered.
enum class Acceptance { Accepted, Dropped, TooLarge };

// The lattice of a stack when it is accepted.
Acceptance accept(const Stack& stack, LatticePass pass, Lattice& lattice) {
    const uint64_t r = stack.runs, n = stack.first.count;
    // (r + 3) / r is 4 / r rounded up, so this asks for at least 4 origins without forming n * r:
    // r = 1 needs n >= 4, r = 2 or 3 needs n >= 2, and from r = 4 on a run of two is more than
    // enough.
    if (n < (r + 3) / r) return Acceptance::Dropped;
    if (r > UINT32_MAX || n > UINT32_MAX) return Acceptance::TooLarge;
    // Coordinates in the int64 range can lie up to 2^64 - 1 apart, so the spans are formed in
    // Int128. A stack whose extent does not fit int64 is dropped, not reported.
    const Int128 run_span = Int128(n - 1) * stack.first.step;
    const Int128 row_span = Int128(r - 1) * stack.row_step;
    if (run_span > INT64_HIGH || row_span > INT64_HIGH) return Acceptance::Dropped;
    // In the row pass a run becomes a row and the stack grows in y. In the column pass the roles
    // swap: start is a y coordinate, the run's count gives the rows and the number of runs the
    // columns.
    if (pass == LatticePass::Row)
        lattice = {stack.first.start, stack.first.fixed, uint32_t(n), uint32_t(r), stack.first.step, stack.row_step};
    else
        lattice = {stack.first.fixed, stack.first.start, uint32_t(r), uint32_t(n), stack.row_step, stack.first.step};
    return Acceptance::Accepted;
}

bool run_less(const RowRunRecord& a, const RowRunRecord& b) {
    // Fixed comes last so that runs which can share a stack are neighbours and ascend in the
    // stacking direction, as Stacker needs.
    return std::tie(a.start, a.count, a.step, a.fixed) < std::tie(b.start, b.count, b.step, b.fixed);
}

// Closes the files it holds when it goes out of scope.
struct FileSet {
    std::vector<std::FILE*> files;
    ~FileSet() {
        for (std::FILE* file : files) close_spill_file(file);
    }
    // Takes ownership and passes null through, so a creating or sorting call can be wrapped and
    // its result tested afterwards.
    std::FILE* hold(std::FILE* file) {
        if (file) files.push_back(file);
        return file;
    }
    // Gives up ownership without closing the file, for the leftovers that must outlive the search.
    void release(std::FILE* file) {
        const auto found = std::find(files.begin(), files.end(), file);
        if (found != files.end()) files.erase(found);
    }
};

// Besides moving to the start, this is what the C library requires between writing to a stream and
// reading from it.
bool rewind_file(std::FILE* file) { return std::fflush(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0; }

// The origin at `along` on the run axis and `fixed` on the other.
OriginRecord origin_at(int64_t along, int64_t fixed, LatticePass pass) {
    return pass == LatticePass::Row ? OriginRecord{along, fixed} : OriginRecord{fixed, along};
}

// Fixed-size records written to a spill file in blocks.
template <class Record>
class BlockWriter {
public:
    explicit BlockWriter(std::FILE* file) : file_(file) { buffer_.reserve(BLOCK); }
    bool add(const Record& record) {
        buffer_.push_back(record);
        // Less than a block stays in memory, so the owner has to call flush at the end; there is
        // no destructor that does it.
        return buffer_.size() < BLOCK || flush();
    }
    bool flush() {
        const bool ok = buffer_.empty() || std::fwrite(buffer_.data(), sizeof(Record), buffer_.size(), file_) ==
                                               buffer_.size();
        // The buffer is emptied even when the write failed, so the return value is the one sign of
        // the loss and must be kept.
        buffer_.clear();
        return ok;
    }

private:
    static constexpr std::size_t BLOCK = 4096;
    std::FILE* file_;
    std::vector<Record> buffer_;
};

// The records of a sorted origin file.
class FileOrigins : public OriginSource {
public:
    FileOrigins(std::FILE* file, uint64_t count, ErrorHandler& error) : reader_(file, count), error_(error) {}
    bool next(IntPoint& origin) override {
        OriginRecord o;
        // cut_runs asks for exactly as many origins as the reader was given, so running dry here
        // is a failed read and not a normal end.
        if (!reader_.next(o)) {
            error_.set_error("unable to read sorted compact origins");
            return false;
        }
        origin = {o.x, o.y};
        return true;
    }

private:
    RecordReader<OriginRecord> reader_;
    ErrorHandler& error_;
};

}  // namespace

void find_lattices(const std::vector<IntPoint>& origins, LatticePass pass, std::vector<bool>& covered,
                   std::vector<Lattice>& lattices) {
    // Holds positions instead of copies, so that the flags of the covered origins can be set after
    // sorting. Origins covered by an earlier pass are left out.
    std::vector<uint64_t> order;
    order.reserve(origins.size());
    for (uint64_t k = 0; k < origins.size(); k++)
        if (!covered[k]) order.push_back(k);
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        const IntPoint &p = origins[a], &q = origins[b];
        return std::make_pair(fixed_coordinate(p, pass), run_coordinate(p, pass)) <
               std::make_pair(fixed_coordinate(q, pass), run_coordinate(q, pass));
    });
    // Runs with the position of their first origin in `order`.
    std::vector<std::pair<RowRunRecord, uint64_t>> runs;
    RunCutter cutter;
    for (uint64_t k = 0; k < order.size(); k++) {
        const IntPoint& p = origins[order[k]];
        if (cutter.feed(fixed_coordinate(p, pass), run_coordinate(p, pass), k) >= 2)
            runs.emplace_back(cutter.finished, cutter.finished_first);
    }
    // The last run has no following origin to end it, so it is closed by hand.
    if (cutter.close() >= 2) runs.emplace_back(cutter.finished, cutter.finished_first);
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return run_less(a.first, b.first); });

    const auto place = [&](const Stack& stack) {
        Lattice lattice;
        if (accept(stack, pass, lattice) != Acceptance::Accepted) return;
        lattices.push_back(lattice);
        for (uint64_t s = 0; s < stack.runs; s++) {
            // A run's origins sit next to each other in `order`, so first position and count are
            // enough to find them: first 4 and count 3 mean order[4] to order[6].
            const auto& [run, first] = runs[stack.first_index + s];
            for (uint64_t k = 0; k < run.count; k++) covered[order[first + k]] = true;
        }
    };
    Stacker stacker;
    for (uint64_t k = 0; k < runs.size(); k++)
        if (stacker.feed(runs[k].first, k)) place(stacker.closed);
    if (stacker.close()) place(stacker.closed);
}

bool find_spilled_lattices(std::FILE* origins, uint64_t count, LatticePass pass, bool in_order,
                           const LatticeCallback& callback, ErrorHandler& error, const std::string& temp_dir,
                           std::FILE*& leftovers, uint64_t& leftover_count) {
    leftovers = nullptr;
    leftover_count = 0;
    FileSet files;
    std::FILE* sorted = origins;
    if (in_order) {
        // The caller's file is not put into `files`, because it must stay open; a sorted copy is
        // held there and closed on return.
        if (!rewind_file(origins)) {
            error.set_error("unable to rewind sorted compact origins");
            return false;
        }
    } else {
        sorted = files.hold(
            sort_origins(origins, count, pass == LatticePass::Column, error, "compact origin sort", temp_dir));
        if (!sorted) return false;
    }
    FileOrigins source(sorted, count, error);
    return find_ordered_lattices(source, count, pass, callback, error, temp_dir, leftovers, leftover_count);
}

namespace {

// The spill files of one pass of find_ordered_lattices and their record counts.
struct LatticeSpill {
    LatticePass pass;
    // References: the caller's string and error handler must outlive the spill.
    const std::string& temp_dir;
    ErrorHandler& error;
    FileSet files{};
    // Runs of two origins or more and the origins outside them, each in the pass's order: together they
    // give back every origin.
    std::FILE* run_file = nullptr;
    std::FILE* single_file = nullptr;
    uint64_t run_count = 0, single_count = 0;
    // The start and fixed coordinate of every run stacked into a lattice.
    std::FILE* coverage = nullptr;
    uint64_t coverage_count = 0;
};

// Cuts the origins into the run and single files.
bool cut_runs(OriginSource& origins, uint64_t count, LatticeSpill& spill) {
    ErrorHandler& error = spill.error;
    const LatticePass pass = spill.pass;
    BlockWriter<RowRunRecord> runs(spill.run_file);
    BlockWriter<OriginRecord> singles(spill.single_file);
    RunCutter cutter;
    // Called with the result of feed or close while `finished` still describes that run. A failed
    // write may show up as late as the final flush, since records go out in blocks.
    const auto take = [&](uint64_t ended) {
        if (ended >= 2) {
            spill.run_count++;
            if (runs.add(cutter.finished)) return true;
            error.set_error("unable to write compact row run");
            return false;
        }
        if (ended == 1) {
            spill.single_count++;
            if (singles.add(origin_at(cutter.finished.start, cutter.finished.fixed, pass))) return true;
            error.set_error("compact leftovers: unable to write temporary origin");
            return false;
        }
        return true;
    };
    IntPoint p;
    for (uint64_t k = 0; k < count; k++) {
        if (!origins.next(p)) return false;
        if (!take(cutter.feed(fixed_coordinate(p, pass), run_coordinate(p, pass), k))) return false;
    }
    if (!take(cutter.close())) return false;
    if (!runs.flush()) {
        error.set_error("unable to write compact row run");
        return false;
    }
    if (!singles.flush()) {
        error.set_error("compact leftovers: unable to write temporary origin");
        return false;
    }
    return true;
}

// Stacks the runs into lattices, each given to `callback`, and writes the runs they cover to the coverage
// file, each by its start and fixed coordinate (unique among the runs of a pass: a run starts past the
// first origin of the one before).
bool stack_runs(const LatticeCallback& callback, LatticeSpill& spill) {
    ErrorHandler& error = spill.error;
    // The sorted runs form a second file; run_file is read again in its cutting order by
    // write_leftovers.
    std::FILE* sorted_runs =
        spill.files.hold(sort_row_runs(spill.run_file, spill.run_count, error, "compact row-run sort", spill.temp_dir));
    if (!sorted_runs) return false;
    BlockWriter<OriginRecord> covered(spill.coverage);
    const auto place = [&](const Stack& stack) {
        Lattice lattice;
        switch (accept(stack, spill.pass, lattice)) {
            case Acceptance::Dropped: return true;
            case Acceptance::TooLarge: error.set_error("compact lattice dimensions exceed uint32 range"); return false;
            case Acceptance::Accepted: break;
        }
        // The callback sees a lattice before the search has finished, so a later failure leaves
        // lattices already handed over.
        if (!callback(lattice)) return false;
        // Coverage is noted once per run: three runs from fixed 100 with row step 50 are written
        // as start with 100, 150 and 200.
        for (uint64_t i = 0; i < stack.runs; i++) {
            const Int128 fixed = Int128(stack.first.fixed) + Int128(i) * stack.row_step;
            if (fixed < INT64_LOW || fixed > INT64_HIGH) {
                error.set_error("compact lattice coordinate exceeds range");
                return false;
            }
            // x holds the start and y the fixed coordinate in either pass, unlike the origin
            // files, which hold real x and y.
            if (!covered.add({stack.first.start, int64_t(fixed)})) {
                error.set_error("compact lattice: unable to write temporary origin");
                return false;
            }
            spill.coverage_count++;
        }
        return true;
    };
    RecordReader<RowRunRecord> reader(sorted_runs, spill.run_count);
    Stacker stacker;
    RowRunRecord run;
    for (uint64_t k = 0; k < spill.run_count; k++) {
        if (!reader.next(run)) {
            error.set_error("unable to read sorted compact row runs");
            return false;
        }
        if (stacker.feed(run, k) && !place(stacker.closed)) return false;
    }
    if (stacker.close() && !place(stacker.closed)) return false;
    if (!covered.flush()) {
        error.set_error("compact lattice: unable to write temporary origin");
        return false;
    }
    return true;
}

// Writes to `left` what no lattice covers: the origins of the runs not stacked, merged with those outside
// every run, in the pass's order.
bool write_leftovers(std::FILE* sorted_coverage, std::FILE* left, uint64_t& left_count, LatticeSpill& spill) {
    ErrorHandler& error = spill.error;
    const LatticePass pass = spill.pass;
    BlockWriter<OriginRecord> writer(left);
    RecordReader<RowRunRecord> runs(spill.run_file, spill.run_count);
    RecordReader<OriginRecord> covered(sorted_coverage, spill.coverage_count);
    RecordReader<OriginRecord> singles(spill.single_file, spill.single_count);
    OriginRecord c{}, s{};
    bool has_covered = covered.next(c);
    // With one record of each file at hand, the loop below merges three files that share the
    // pass's order.
    bool has_single = singles.next(s);
    bool written = true;
    const auto write = [&](const OriginRecord& o) {
        // After a failed write nothing more is added, and the failure is reported once after the
        // merge.
        written = written && writer.add(o);
        left_count++;
    };
    // Origins outside runs that come before (fixed, along) in the pass's order.
    const auto singles_before = [&](int64_t fixed, int64_t along) {
        while (has_single) {
            const IntPoint p{s.x, s.y};
            const int64_t f = fixed_coordinate(p, pass), a = run_coordinate(p, pass);
            if (f > fixed || (f == fixed && a >= along)) break;
            write(s);
            has_single = singles.next(s);
        }
    };
    RowRunRecord run;
    for (uint64_t k = 0; k < spill.run_count; k++) {
        if (!runs.next(run)) {
            error.set_error("unable to read compact row runs");
            return false;
        }
        // Coverage comes in run-file order, so its next record alone tells whether this run is in
        // a lattice. Singles that precede a skipped run wait for the next run written or for the
        // final loop, which keeps the order.
        if (has_covered && c.x == run.start && c.y == run.fixed) {
            has_covered = covered.next(c);
            continue;
        }
        for (uint64_t i = 0; i < run.count; i++) {
            const int64_t along = int64_t(Int128(run.start) + Int128(i) * run.step);
            singles_before(run.fixed, along);
            write(origin_at(along, run.fixed, pass));
        }
    }
    while (has_single) {
        write(s);
        has_single = singles.next(s);
    }
    // next returns false at the end as well as on a failed read; short_read tells them apart.
    if (covered.short_read || singles.short_read) {
        error.set_error("unable to read compact coverage");
        return false;
    }
    // A record still waiting matched no run, so coverage and runs disagree and the leftovers would
    // be wrong.
    if (has_covered) {
        error.set_error("compact coverage exceeds the source origin count");
        return false;
    }
    if (!written || !writer.flush()) {
        error.set_error("compact leftovers: unable to write temporary origin");
        return false;
    }
    return true;
}

}  // namespace

bool find_ordered_lattices(OriginSource& origins, uint64_t count, LatticePass pass, const LatticeCallback& callback,
                           ErrorHandler& error, const std::string& temp_dir, std::FILE*& leftovers,
                           uint64_t& leftover_count) {
    leftovers = nullptr;
    leftover_count = 0;
    LatticeSpill spill{pass, temp_dir, error};
    spill.run_file = spill.files.hold(create_spill_file(temp_dir));
    if (!spill.run_file) {
        error.set_error("unable to create compact row-run file");
        return false;
    }
    spill.single_file = spill.files.hold(create_spill_file(temp_dir));
    if (!spill.single_file) {
        error.set_error("unable to create compact leftover file");
        return false;
    }
    if (!cut_runs(origins, count, spill)) return false;

    spill.coverage = spill.files.hold(create_spill_file(temp_dir));
    if (!spill.coverage) {
        error.set_error("unable to create compact coverage file");
        return false;
    }
    if (spill.run_count > 0 && !stack_runs(callback, spill)) return false;

    std::FILE* left = spill.files.hold(create_spill_file(temp_dir));
    if (!left) {
        error.set_error("unable to create compact leftover file");
        return false;
    }
    std::FILE* sorted_coverage = nullptr;
    // The column flag is false in both passes because the records hold start as x and fixed as y;
    // sorting by y, then x, restores the order of the run file.
    if (spill.coverage_count > 0 &&
        !(sorted_coverage = spill.files.hold(
              sort_origins(spill.coverage, spill.coverage_count, false, error, "compact coverage sort", temp_dir))))
        return false;
    if (!rewind_file(spill.run_file) || !rewind_file(spill.single_file)) {
        error.set_error("unable to rewind sorted compact origins");
        return false;
    }
    uint64_t left_count = 0;
    if (!write_leftovers(sorted_coverage, left, left_count, spill)) return false;
    if (!rewind_file(left)) {
        error.set_error("unable to rewind compact leftovers");
        return false;
    }
    // Released last: on an earlier failure the file is still in the set and gets closed, and the
    // caller is left with a null pointer.
    spill.files.release(left);
    leftovers = left;
    leftover_count = left_count;
    return true;
}

}  // namespace lumo::layout
