// Sampled lines of a path, section joins, the outline with its caps, lengths and point queries.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/parallel.h"
#include "geometry/path.h"
#include "geometry/path_sampler.h"
#include "geometry/transform.h"

namespace lumo {

using namespace path_detail;

namespace {

DoublePoint unit(const DoublePoint& v) {
    const double n = norm(v);
    return n < 1e-16 ? v : DoublePoint{v.x / n, v.y / n};
}

IntPoint rounded(const DoublePoint& p) { return {round_to_int64(p.x), round_to_int64(p.y)}; }

// Cap points from the left to the right edge at the start (or from the right to the left at the end):
// a half circle, an extension along the direction, or just the two edge points.
std::vector<IntPoint> cap_points(const DoublePoint& first, const DoublePoint& second, const DoublePoint& g1,
                                 const DoublePoint& g2, bool round, double extension, double direction,
                                 const GeometryContext& context, ErrorHandler& error) {
    const DoublePoint b = first - second;
    const double l = norm(b);
    std::vector<IntPoint> points;
    if (round) {
        const double angle = std::atan2(b.y, b.x);
        if (!bounded_arc_points(l / 2.0, angle, angle + std::numbers::pi, (first + second) * 0.5, points, context,
                                error))
            return points;
    } else if (extension != 0.0 && l > 0.0) {
        const DoublePoint m = g1 + g2;
        const double mn = norm(m);
        const DoublePoint v = mn < 1e-16 ? m : m * (direction * extension * l / mn);
        points = {rounded(first), rounded(first + v), rounded(second + v), rounded(second)};
    } else {
        points = {rounded(first), rounded(second)};
    }
    snap_points(points, context.grid);
    remove_repeated_vertices(points);
    return points;
}

// A section's grid points on the line (wf, of) for a join: PathSection::grid_point, or with constant
// profiles ConstantLine's arithmetic (the same points, without evaluating the profiles for each).
class JoinLine {
public:
    JoinLine(const PathSection& section, double wf, double of, const GeometryContext& context, ErrorHandler& error)
        : section_(section), wf_(wf), of_(of), context_(context), error_(error),
          line_(Spine{section, error}, section.size, wf, of, 0.0, 0.0, wf == 0.0 ? context.grid / 2 : context.grid) {
        double w = 0.0, o = 0.0;
        // A polyline section evaluates its lines by its own arithmetic.
        constant_ = section.kind != SegmentSectionKind && exact_constant(*section.width, w) &&
                    exact_constant(*section.offset, o);
        line_.width_term = wf * w;
        line_.offset_term = of * o;
    }

    const PathSection& section() const { return section_; }

    // Reports to the handler, like grid_point.
    void operator()(double t, IntPoint& point, DoublePoint& gradient) {
        if (constant_) {
            line_(t, point, gradient);
            return;
        }
        double w = 0.0, o = 0.0;
        section_.grid_point(t, wf_, of_, point, gradient, w, o, nullptr, context_, error_);
    }

    // The last point as the samplers take it: with its position, known for constant profiles.
    PathLinePoint last(const IntPoint& point) const { return {constant_, point, line_.position}; }

    // Whether two grid points of this line may be the same position rounded: at most one grid step apart
    // on each axis.
    bool neighbours(const IntPoint& p, const IntPoint& q) const {
        const double step = double(std::max<int64_t>(line_.snap.step, 1));
        return std::fabs(double(p.x) - double(q.x)) <= step && std::fabs(double(p.y) - double(q.y)) <= step;
    }

private:
    struct Spine {
        const PathSection& section;
        ErrorHandler& error;
        bool operator()(double t, DoublePoint& p, DoublePoint& g) const {
            section.spine(t, p, g, error);
            return error.ok();
        }
    };
    const PathSection& section_;
    double wf_, of_;
    const GeometryContext& context_;
    ErrorHandler& error_;
    ConstantLine<Spine> line_;
    bool constant_ = false;
};

// join_path_sections on the lines of two sections; `ends` receives the points at the final ta (as its end)
// and tb (as its start).
void join_lines(JoinLine& line_a, double& ta, JoinLine& line_b, double& tb, const GeometryContext& context,
                ErrorHandler& error, PathRangeEnds& ends) {
    const PathSection &a = line_a.section(), &b = line_b.section();
    const double tolerance = double(context.tolerance);
    const double tol2 = tolerance * tolerance;
    IntPoint pa, pb;
    DoublePoint ga, gb;
    line_a(ta, pa, ga);
    line_b(tb, pb, gb);
    if (!error.ok()) return;
    double d2 = squared_distance(pa, pb);
    if (d2 <= tol2) {
        ends = {.start = line_b.last(pb), .end = line_a.last(pa)};
        return;
    }

    // Grid points of lines that meet can still be one grid step apart on each axis, each rounded on its own:
    // farther than a tolerance below the diagonal of a grid cell. At a tangent join of two bends the search
    // finds no crossing of the tangents, and near a crossing its steps from rounded points can stall a step
    // apart. When it fails, lines that end so close join at the section ends, or else at the closest points
    // found when those are so close.
    const double start_a = ta, start_b = tb;
    IntPoint closest_a = pa, closest_b = pb;  // at the last accepted parameters
    auto fail = [&]() {
        const bool at_ends = line_a.neighbours(pa, pb);
        if (at_ends || line_a.neighbours(closest_a, closest_b)) {
            if (at_ends) {
                ta = start_a;
                tb = start_b;
            }
            IntPoint qa, qb;
            line_a(ta, qa, ga);
            line_b(tb, qb, gb);
            if (error.ok()) ends = {.start = line_b.last(qb), .end = line_a.last(qa)};
            return;
        }
        error.set_error("Unable to find intersection between path sections around " + user_point_text(pa) + " and " +
                        user_point_text(pb) + ".");
    };
    double ha = 0.0, hb = 0.0;
    // Parameter steps that move both lines to the crossing of their tangents. A vanishing gradient
    // (a degenerate section end) has no tangent to follow.
    auto steps = [&](const IntPoint& qa, const IntPoint& qb, const DoublePoint& da, const DoublePoint& db) {
        const double la = norm(da), lb = norm(db);
        if (!(la >= 1e-16) || !(lb >= 1e-16) || std::isinf(la) || std::isinf(lb)) return false;
        const DoublePoint t1 = da * (1.0 / la), t2 = db * (1.0 / lb);
        const double g = cross(t1, t2);
        double h = 0.0, k = 0.0;
        if (std::fabs(g) >= 1e-16) {
            const DoublePoint ab = difference(qb, qa);
            h = cross(ab, t2) / g;
            k = cross(ab, t1) / g;
        }
        ha = h / la;
        hb = k / lb;
        return true;
    };
    if (!steps(pa, pb, ga, gb)) return fail();
    const uint32_t n = std::max(a.max_evals, b.max_evals);
    const double limit = 1.0 / double(n);
    // Steps past n continue while they are long, but not without end: sections far beyond the coordinate
    // range can shorten the distance by a little at every step.
    const uint64_t most = std::min<uint64_t>(2 * uint64_t(n) + 1100, MAX_OUTLINE_POINTS);
    double f = 1.0;
    for (uint64_t i = 0; i < most && (i < n || std::fabs(f * ha) > limit || std::fabs(f * hb) > limit); i++) {
        const double na = ta + f * ha, nb = tb + f * hb;
        // A step too short to move either parameter leaves nothing to try.
        if (na == ta && nb == tb) break;
        IntPoint qa, qb;
        line_a(na, qa, ga);
        line_b(nb, qb, gb);
        if (!error.ok()) return;
        const double s = squared_distance(qa, qb);
        if (!(s < d2)) {
            f *= 0.5;
            continue;
        }
        ta = na;
        tb = nb;
        closest_a = qa;
        closest_b = qb;
        if (s < tol2) {
            ends = {.start = line_b.last(qb), .end = line_a.last(qa)};
            return;
        }
        d2 = s;
        if (!steps(qa, qb, ga, gb)) return fail();
    }
    fail();
}

}  // namespace

void join_path_sections(double wf, double of, const PathSection& a, double& ta,
                        const PathSection& b, double& tb, const GeometryContext& context, ErrorHandler& error) {
    JoinLine line_a(a, wf, of, context, error), line_b(b, wf, of, context, error);
    PathRangeEnds ends;
    join_lines(line_a, ta, line_b, tb, context, error, ends);
}

namespace {

using Sections = std::vector<std::shared_ptr<PathSection>>;

// arc_segment_count for the work estimates, without its arc cosine (which costs more than the rest of an
// estimate): for the small ratio x of tolerance to radius, acos(1 - x) = sqrt(2 x) (1 + x / 12 + ...).
uint64_t estimated_chords(double span, double radius, int64_t tolerance) {
    const double x = std::fabs(double(tolerance) / radius);
    const double count = std::fabs(span) * 0.5 / (std::sqrt(2.0 * x) * (1.0 + x / 12.0)) + 0.5;
    if (!(x < 0.01) || !(count < 1e18)) return arc_segment_count(span, radius, tolerance);
    return uint64_t(count);
}

// Expected vertices of one line: a curved section takes at least min_evals - 1 chords (its longest step),
// usually about twice as many; a polyline section about one point per vertex. Euler bends start from a few
// evaluations whatever their turn: they count the chords of their middle circle over the whole turn.
std::size_t section_work(const PathSection& section, int64_t tolerance) {
    if (section.kind == SegmentSectionKind) return std::size_t(std::min(section.size, 1e7)) + 1;
    uint64_t evals = std::min(section.min_evals, section.max_evals);
    if (section.kind == EulerSectionKind) {
        const auto& bend = static_cast<const EulerPathSection&>(section);
        const double turn = std::fabs(bend.final_angle - bend.initial_angle) * (std::numbers::pi / 180.0);
        const uint64_t chords = estimated_chords(turn, bend.arc_radius() * bend.scale(), tolerance);
        evals = std::max(evals, std::min<uint64_t>(chords, section.max_evals));
    }
    return 2 * std::size_t(evals);
}

// Whether a run of ranges can start with this section on an edge line: the samples of its edges do not
// depend on the points before them (a polyline section compares its first point with the last one).
bool starts_run(const PathSection& section) { return section.kind != SegmentSectionKind; }

// Expected vertices of a line, section by section, and what the choice of threads needs of the sections;
// found in one pass, since each section is far from the last in memory.
struct LineWork {
    std::vector<std::size_t> sections;
    std::size_t total = 0;
    // Sections that can start a run, plus one.
    std::size_t starts = 1;
    // Every section can be evaluated on several threads at once.
    bool concurrent = true;
};

// Only the total without `per_section` (for one thread).
LineWork line_work(const Sections& sections, int64_t tolerance, bool per_section = true) {
    LineWork work;
    if (per_section) work.sections.resize(sections.size());
    for (std::size_t i = 0; i < sections.size(); i++) {
        const PathSection& section = *sections[i];
        const std::size_t section_total = section_work(section, tolerance);
        work.total += section_total;
        if (!per_section) continue;
        work.sections[i] = section_total;
        if (starts_run(section)) work.starts++;
        if (!section.samples_concurrently()) work.concurrent = false;
    }
    return work;
}

// Edge lines are sampled on one more thread for every this many expected vertices in all (starting a
// thread costs about as much as sampling a few hundred vertices).
constexpr std::size_t VERTICES_PER_THREAD = 1024;
// Runs of ranges handed out per thread, so that threads finishing early take over the rest, each of at
// least about this many expected vertices.
constexpr std::size_t RUNS_PER_THREAD = 4;
constexpr std::size_t RUN_VERTICES = 512;
// A thread waiting for runs spins this long before it sleeps.
constexpr std::chrono::microseconds SPIN_BEFORE_WAITING{200};

// Threads for sampling `lines` edge lines of `work` expected vertices in all: 1 for small work or when a
// section cannot be evaluated concurrently, at most one for each run the lines can be cut into.
unsigned edge_threads(const LineWork& line, std::size_t lines, std::size_t work, const GeometryContext& context) {
    if (work < 2 * VERTICES_PER_THREAD || context.threads == 1 || !line.concurrent) return 1;
    const unsigned cores = context.threads == 0 ? available_cores() : context.threads;
    const std::size_t threads = std::min({std::size_t(cores), work / VERTICES_PER_THREAD, lines * line.starts});
    return threads < 2 ? 1 : unsigned(threads);
}

// Joins the sections of the line (wf, of) in order and hands each section's sampled parameter range to
// range(section index, start, end, ends) as soon as the joins fix it, with the points the joins evaluated at
// its ends; false when a join reports an error or `range` returns false.
template <class Range>
bool join_line(const Sections& sections, double wf, double of, const GeometryContext& context, ErrorHandler& error,
               Range&& range) {
    const std::size_t n = sections.size();
    std::size_t k = 0;
    double s = 0.0;
    PathLinePoint start;  // at s on section k
    // The lines of sections k and i, each made once.
    std::optional<JoinLine> lines[2];
    unsigned current = 0;
    lines[current].emplace(*sections[0], wf, of, context, error);
    for (std::size_t i = 1; i < n; i++) {
        double ta = sections[k]->size, tb = 0.0;
        JoinLine& next = lines[1 - current].emplace(*sections[i], wf, of, context, error);
        PathRangeEnds ends;
        join_lines(*lines[current], ta, next, tb, context, error, ends);
        if (!error.ok()) return false;
        // A section that the join passes entirely is left out.
        if (tb < sections[i]->size) {
            if (ta > s && !range(k, s, ta, PathRangeEnds{.start = start, .end = ends.end})) return false;
            k = i;
            s = tb;
            start = ends.start;
            current = 1 - current;
        }
    }
    return range(k, s, sections[k]->size, PathRangeEnds{.start = start, .end = {}});
}

// An edge line (width fraction not 0) sampled by EdgeSampler; its first run is appended to `points`. With
// `reversed`, each run is kept back to front.
struct EdgeLine {
    double wf;
    double of;
    std::vector<IntPoint>* points;
    bool reversed = false;
};

// Samples edge lines on several threads. Each line's joins run in order on one thread, which hands out
// runs of consecutive ranges as soon as the joins have fixed them; any thread samples a run into its own
// buffer (the first run straight into the line's points). The points, errors and warnings are those of
// sampling the lines one after the other, each in order: the reports of every join and range are
// replayed in that order up to the first error, and the runs up to the failing one are kept.
class EdgeSampler {
public:
    // With `ring_runs`, each run leaves out points equal to the one before them in the run from its third
    // point on (the second is not compared with the first, which a line may leave out), and is measured for
    // the ring (run_part). `aside` (if any) runs once, on the first thread that finds no run to sample.
    EdgeSampler(const Sections& sections, const LineWork& work, std::span<EdgeLine> lines,
                const GeometryContext& context, bool ring_runs = false, std::function<void()> aside = {})
        : sections_(sections), lines_(lines), context_(context), states_(lines.size()), work_(work),
          ring_runs_(ring_runs), aside_(std::move(aside)) {}

    // False when a line reports an error (the lines after it are not reported).
    bool run(unsigned threads, ErrorHandler& error) {
        runs_per_line_ = std::clamp<std::size_t>((RUNS_PER_THREAD * threads + lines_.size() - 1) / lines_.size(), 1,
                                                 std::max<std::size_t>(1, work_.total / RUN_VERTICES));
        queue_.reserve(runs_per_line_ * lines_.size());
        parallel_for(threads, threads, [&](std::size_t) { work(); });
        if (failure_) std::rethrow_exception(failure_);
        for (std::size_t j = 0; j < lines_.size(); j++)
            if (!finish(j, error)) return false;
        return true;
    }

    // Runs of line j kept by run(): the first in the line's points, the others in run_points.
    std::size_t runs(std::size_t j) const { return states_[j].kept; }
    const std::vector<IntPoint>& run_points(std::size_t j, std::size_t c) const { return states_[j].runs[c].buffer; }
    // Measure of run c of line j (the points it added to the line's points for the first run), with
    // `ring_runs`.
    const RingPart& run_part(std::size_t j, std::size_t c) const { return states_[j].runs[c].part; }
    // Section of the last range of line j kept by run().
    std::size_t last_section(std::size_t j) const { return states_[j].last_section; }

private:
    struct Range {
        std::size_t section;
        double start;
        double end;
        // Join warnings reported before the joins fixed this range.
        std::size_t join_warnings;
        PathRangeEnds ends;
    };
    struct Run {
        std::size_t first;
        std::size_t end;
        std::vector<IntPoint> buffer;
        RingPart part;
        // Reports of the run's ranges; `marks` holds (range, warnings reported up to it) for the ranges that
        // added warnings; `failed` is the range that reported an error.
        ErrorHandler report;
        std::vector<std::pair<std::size_t, std::size_t>> marks;
        std::size_t failed = SIZE_MAX;
    };
    // Ranges, reports and runs are sized before the joins start, so that threads sampling published
    // runs never see them move.
    struct LineState {
        std::vector<Range> ranges;
        // Reports of the joins (a failing join ends the ranges).
        ErrorHandler joins;
        std::vector<Run> runs;
        std::size_t range_count = 0;
        std::size_t run_count = 0;
        std::size_t kept = 0;
        std::size_t last_section = 0;
    };

    const Sections& sections_;
    std::span<EdgeLine> lines_;
    const GeometryContext& context_;
    std::vector<LineState> states_;
    // Expected vertices of each line.
    const LineWork& work_;
    bool ring_runs_;
    std::function<void()> aside_;
    std::size_t runs_per_line_ = 1;

    std::mutex mutex_;
    std::condition_variable ready_;
    // Counts the changes that ready_ is notified of (made under the mutex).
    std::atomic<std::size_t> changes_{0};
    std::size_t next_plan_ = 0;
    std::size_t planned_ = 0;
    // Runs ready to be sampled (line, run) and the next one to hand out.
    std::vector<std::pair<std::size_t, std::size_t>> queue_;
    std::size_t next_run_ = 0;
    bool stopped_ = false;
    std::exception_ptr failure_;

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            // Lines are joined first: their runs come out only as fast as the joins go.
            if (next_plan_ < lines_.size()) {
                const std::size_t j = next_plan_++;
                lock.unlock();
                guarded([&] { plan(j); });
                lock.lock();
                planned_++;
                changes_++;
                ready_.notify_all();
            } else if (next_run_ < queue_.size()) {
                const auto [j, c] = queue_[next_run_++];
                lock.unlock();
                guarded([&] { sample(j, c); });
                lock.lock();
            } else if (aside_) {
                const std::function<void()> task = std::move(aside_);
                aside_ = nullptr;
                lock.unlock();
                guarded(task);
                lock.lock();
            } else if (planned_ == lines_.size()) {
                return;
            } else {
                // While the lines are joined a run comes out every few microseconds: a short spin takes it
                // without the wake-up of a sleeping thread.
                const std::size_t seen = changes_;
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + SPIN_BEFORE_WAITING;
                while (changes_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
                if (changes_ == seen) ready_.wait(lock);
            }
        }
    }

    // Runs a task; an exception stops every thread and is rethrown by run.
    template <class Task>
    void guarded(Task&& task) {
        try {
            task();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stopped_ = true;
            changes_++;
            ready_.notify_all();
        }
    }

    // Joins line j and hands out its runs, cut before sections that can start one so that the runs have
    // about equal expected work.
    void plan(std::size_t j) {
        LineState& state = states_[j];
        const EdgeLine& line = lines_[j];
        state.ranges.resize(sections_.size());
        state.runs.resize(runs_per_line_);
        const double target = double(work_.total) / double(runs_per_line_);
        std::size_t done = 0, first = 0;
        auto publish = [&](std::size_t end) {
            state.runs[state.run_count].first = first;
            state.runs[state.run_count].end = end;
            first = end;
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back({j, state.run_count++});
            changes_++;
            ready_.notify_one();
        };
        join_line(sections_, line.wf, line.of, context_, state.joins,
                  [&](std::size_t k, double start, double end, const PathRangeEnds& ends) {
            const PathSection& section = *sections_[k];
            const std::size_t r = state.range_count;
            if (r > first && double(done) >= target * double(state.run_count + 1) && starts_run(section) &&
                state.run_count + 1 < state.runs.size())
                publish(r);
            state.ranges[r] = {k, start, end, state.joins.warnings.size(), ends};
            state.range_count++;
            done += work_.sections[k];
            return true;
        });
        if (state.range_count > first) publish(state.range_count);
    }

    // Samples run c of line j, stopping at the first range that reports an error.
    void sample(std::size_t j, std::size_t c) {
        LineState& state = states_[j];
        const EdgeLine& line = lines_[j];
        Run& run = state.runs[c];
        std::vector<IntPoint>& target = c == 0 ? *line.points : run.buffer;
        // Sampled into a vector object on this thread's stack: the vector objects of the runs (and of the
        // lines) share cache lines, and every point appended writes its vector's end.
        std::vector<IntPoint> points = std::move(target);
        const std::size_t before = points.size();
        if (c > 0) {
            std::size_t work = 16;
            for (std::size_t r = run.first; r < run.end; r++)
                work += work_.sections[state.ranges[r].section];
            points.reserve(work);
        }
        const std::size_t n = sections_.size();
        ErrorHandler& report = run.report;
        for (std::size_t r = run.first; r < run.end; r++) {
            const Range& range = state.ranges[r];
            PathSectionSamples samples{{}, {}, false};
            const std::size_t warnings = report.warnings.size();
            sections_[range.section]->sample(points, range.start, range.end, line.wf, line.of, range.section == 0,
                                             range.section == n - 1, samples, context_, report, range.ends);
            if (report.warnings.size() != warnings) run.marks.push_back({r, report.warnings.size()});
            if (!report.ok()) {
                run.failed = r;
                break;
            }
        }
        if (ring_runs_ && points.size() > before + 1)
            points.erase(std::unique(points.begin() + std::ptrdiff_t(before + 1), points.end()), points.end());
        if (line.reversed) std::reverse(points.begin() + std::ptrdiff_t(before), points.end());
        if (ring_runs_) run.part = measure_part(points.data() + before, points.size() - before);
        target = std::move(points);
    }

    // Replays the reports of line j into `error` and counts the runs to keep; false on an error.
    bool finish(std::size_t j, ErrorHandler& error) {
        LineState& state = states_[j];
        std::size_t warnings = 0;
        auto replay_joins = [&](std::size_t until) {
            for (; warnings < until; warnings++) error.warning(state.joins.warnings[warnings]);
        };
        for (std::size_t c = 0; c < state.run_count; c++) {
            const Run& run = state.runs[c];
            state.kept = c + 1;
            if (run.report.ok() && run.report.warnings.empty()) {
                // Only the joins' warnings, up to the run's last range.
                replay_joins(state.ranges[run.end - 1].join_warnings);
                state.last_section = state.ranges[run.end - 1].section;
                continue;
            }
            std::size_t reported = 0, mark = 0;
            for (std::size_t r = run.first; r < run.end; r++) {
                replay_joins(state.ranges[r].join_warnings);
                if (mark < run.marks.size() && run.marks[mark].first == r) {
                    for (; reported < run.marks[mark].second; reported++) error.warning(run.report.warnings[reported]);
                    mark++;
                }
                if (r == run.failed) {
                    error.set_error(std::string(run.report.message));
                    return false;
                }
                state.last_section = state.ranges[r].section;
            }
        }
        replay_joins(state.joins.warnings.size());
        if (!state.joins.ok()) {
            error.set_error(std::string(state.joins.message));
            return false;
        }
        return true;
    }
};

}  // namespace

void Path::line_vertices(std::vector<IntPoint>& points, double wf, double of,
                         bool include_last, const GeometryContext& context, ErrorHandler& error) const {
    // Lines other than the spine and the centre line keep only their points: their sections share one
    // record that records nothing.
    std::vector<PathSectionSamples>* records = nullptr;
    if (wf == 0.0 && of == 0.0)
        records = &spine_samples_;
    else if (wf == 0.0 && of == 1.0)
        records = &center_samples_;
    PathSectionSamples unrecorded{{}, {}, false};
    if (records) {
        records->clear();
        records->resize(path_sections.size());
    }

    if (path_sections.empty()) {
        if (include_last)
            points.push_back(
                {end_position.x, end_position.y + int64_t(double(end_offset) * of + double(end_width) * wf)});
        return;
    }
    // A failed line leaves no partial record behind for the length queries.
    auto failed = [&]() {
        if (!error.ok() && records) records->clear();
        return !error.ok();
    };
    const std::size_t n = path_sections.size();
    std::size_t last = 0;
    // (One thread needs no estimate of the work.)
    LineWork work;
    if (wf != 0.0 && context.threads != 1) work = line_work(path_sections, context.tolerance);
    const unsigned threads = wf != 0.0 && context.threads != 1 ? edge_threads(work, 1, work.total, context) : 1;
    if (threads > 1) {
        EdgeLine line{wf, of, &points};
        EdgeSampler sampler(path_sections, work, {&line, 1}, context);
        const bool sampled = sampler.run(threads, error);
        for (std::size_t c = 1; c < sampler.runs(0); c++)
            points.insert(points.end(), sampler.run_points(0, c).begin(), sampler.run_points(0, c).end());
        if (!sampled) return;
        last = sampler.last_section(0);
    } else {
        join_line(path_sections, wf, of, context, error,
                  [&](std::size_t k, double start, double end, const PathRangeEnds& ends) {
            last = k;
            PathSectionSamples& record = records ? (*records)[k] : unrecorded;
            path_sections[k]->sample(points, start, end, wf, of, k == 0, k == n - 1, record, context, error, ends);
            return error.ok();
        });
        if (failed()) return;
    }
    const PathSection& current = *path_sections[last];
    if (records) {
        double sum = 0.0;
        for (PathSectionSamples& record : *records)
            for (double& length : record.lengths) {
                sum += length;
                length = sum;
            }
    }
    if (include_last) {
        IntPoint p;
        DoublePoint g;
        double w, o;
        current.grid_point(current.size, wf, of, p, g, w, o, nullptr, context, error);
        if (failed()) return;
        points.push_back(p);
    }
}

Polygon Path::to_polygon(const GeometryContext& context, ErrorHandler& error) const {
    if (!compute_outline(context, error)) return Polygon(outline_);
    outline_.copy_properties(*this);
    return Polygon(outline_);
}

Int128 Path::area(const GeometryContext& context, ErrorHandler& error) const {
    compute_outline(context, error);
    return outline_.area(context, error);
}

int64_t Path::perimeter(const GeometryContext& context, ErrorHandler& error) const {
    compute_outline(context, error);
    return outline_.perimeter(context, error);
}

IntBox Path::bounds(const GeometryContext& context, ErrorHandler& error) const {
    compute_outline(context, error);
    return outline_.bounds(context, error);
}

namespace {

// The buffer of an outline's left edge sampled on one thread: the thread's own, kept empty between outlines
// (unless it grew beyond KEPT_POINTS), or a buffer of its own while the thread's is in use.
class LeftLine {
public:
    static constexpr std::size_t KEPT_POINTS = std::size_t(1) << 19;

    LeftLine() : owner_(!in_use_) {
        if (owner_) in_use_ = true;
    }
    ~LeftLine() {
        if (!owner_) return;
        kept_.clear();
        if (kept_.capacity() > KEPT_POINTS) std::vector<IntPoint>().swap(kept_);
        in_use_ = false;
    }
    LeftLine(const LeftLine&) = delete;
    LeftLine& operator=(const LeftLine&) = delete;

    std::vector<IntPoint>& line() { return owner_ ? kept_ : own_; }

private:
    static thread_local std::vector<IntPoint> kept_;
    static thread_local bool in_use_;
    bool owner_;
    std::vector<IntPoint> own_;
};

thread_local std::vector<IntPoint> LeftLine::kept_;
thread_local bool LeftLine::in_use_ = false;

}  // namespace

bool Path::compute_outline(const GeometryContext& context, ErrorHandler& error) const {
    if (!outline_.vertices.empty()) return true;
    DoublePoint l0, r0, gl{1.0, 0.0}, gr{1.0, 0.0};
    double w, o;
    const DoublePoint end{double(end_position.x), double(end_position.y)};
    const DoublePoint end_left{end.x, end.y + double(end_offset) + 0.5 * double(end_width)};
    const DoublePoint end_right{end.x, end.y + double(end_offset) - 0.5 * double(end_width)};
    if (path_sections.empty()) {
        l0 = end_left;
        r0 = end_right;
    } else {
        path_sections.front()->evaluate(0.0, 0.5, 1.0, l0, gl, w, o, nullptr, error);
        path_sections.front()->evaluate(0.0, -0.5, 1.0, r0, gr, w, o, nullptr, error);
    }
    if (!error.ok()) return false;
    const std::vector<IntPoint> start_cap =
        cap_points(l0, r0, gl, gr, round_caps[0], cap_extensions[0], -1.0, context, error);
    if (!error.ok()) return false;

    DoublePoint l1 = end_left, r1 = end_right;
    gl = gr = {1.0, 0.0};
    if (!path_sections.empty()) {
        const PathSection& last = *path_sections.back();
        last.evaluate(last.size, 0.5, 1.0, l1, gl, w, o, nullptr, error);
        last.evaluate(last.size, -0.5, 1.0, r1, gr, w, o, nullptr, error);
    }
    if (!error.ok()) return false;
    const std::vector<IntPoint> end_cap =
        cap_points(r1, l1, gl, gr, round_caps[1], cap_extensions[1], 1.0, context, error);
    if (!error.ok()) return false;

    // A straight of one segment with constant profiles: each edge line is the point its segment starts at (the
    // caps give the others), as `line_vertices` samples it, so neither line is joined or sampled.
    const PathSection* straight = path_sections.size() == 1 ? path_sections.front().get() : nullptr;
    if (straight && (straight->kind != SegmentSectionKind ||
                     static_cast<const SegmentPathSection&>(*straight).vertices.size() != 2 ||
                     straight->width->kind != ConstantInterpolatorKind ||
                     straight->offset->kind != ConstantInterpolatorKind))
        straight = nullptr;
    const LineWork work = straight ? LineWork{} : line_work(path_sections, context.tolerance, context.threads != 1);
    const std::size_t expected = work.total + 16;
    const std::size_t left_reserve = std::min<std::size_t>(expected, std::size_t(1) << 22);
    std::vector<IntPoint> left, ring;
    const unsigned threads = straight ? 1 : edge_threads(work, 2, 2 * expected, context);
    if (threads > 1) left.reserve(left_reserve);
    // With several threads, the runs are measured where they were sampled and the ring is not read again.
    RingMeasure measure;
    if (threads > 1) {
        // The ring from the runs: the right edge, the end cap, the left edge backwards without its first point
        // and the start cap without its last. A thread with nothing else to do sizes the ring for about as many
        // points as expected (touching its memory) while the lines are joined; the runs are then copied into
        // it on all threads.
        std::vector<IntPoint> right;
        right.reserve(left.capacity());
        const std::size_t estimate = std::min<std::size_t>(2 * expected, std::size_t(1) << 23) + end_cap.size() +
                                     start_cap.size();
        // The left edge goes into the ring backwards: its runs are turned on the sampling threads.
        EdgeLine lines[] = {{0.5, 1.0, &left, true}, {-0.5, 1.0, &right}};
        // The runs come with few repeated points (dropped on the sampling threads) and a run or cap laid into
        // the ring leaves out its first point when that repeats the ring's last, so that few repeats are left
        // to drop.
        EdgeSampler sampler(path_sections, work, lines, context, true, [&] { ring.resize(estimate); });
        if (!sampler.run(threads, error)) return false;
        struct Block {
            const IntPoint* points;
            std::size_t count;
            std::size_t offset;
        };
        std::vector<Block> blocks;  // points to copy and where they go in the ring
        std::size_t size = 0;
        IntPoint last{};
        // Lays measured points after the ones laid before, without the last with `skip_last`.
        auto lay = [&](const std::vector<IntPoint>& points, const RingPart& part, bool skip_last) {
            const std::size_t to = points.size() - (skip_last ? 1 : 0);
            const bool skip_first = to > 0 && size > 0 && points[0] == last;
            measure.add(part, skip_first, skip_last);
            const std::size_t from = skip_first ? 1 : 0;
            if (from >= to) return;
            blocks.push_back({points.data() + from, to - from, size});
            size += to - from;
            last = points[to - 1];
        };
        auto run_points = [&](std::size_t j, std::size_t c) -> const std::vector<IntPoint>& {
            return c == 0 ? *lines[j].points : sampler.run_points(j, c);
        };
        for (std::size_t c = 0; c < sampler.runs(1); c++) lay(run_points(1, c), sampler.run_part(1, c), false);
        lay(end_cap, measure_part(end_cap.data(), end_cap.size()), false);
        std::size_t first = 0;
        while (first + 1 < sampler.runs(0) && run_points(0, first).empty()) first++;
        for (std::size_t c = sampler.runs(0); c-- > 0;) {
            const std::vector<IntPoint>& points = run_points(0, c);
            if (!points.empty()) lay(points, sampler.run_part(0, c), c == first);
        }
        if (!start_cap.empty()) lay(start_cap, measure_part(start_cap.data(), start_cap.size()), true);
        if (ring.size() < size) ring.resize(size);
        parallel_for(blocks.size(), threads, [&](std::size_t i) {
            std::copy_n(blocks[i].points, blocks[i].count, ring.begin() + std::ptrdiff_t(blocks[i].offset));
        });
        ring.resize(size);
    } else if (straight) {
        // The left edge's only point is left out of the ring, as below.
        IntPoint right_start;
        DoublePoint g;
        straight->grid_point(0.0, -0.5, 1.0, right_start, g, w, o, nullptr, context, error);
        if (!error.ok()) return false;
        ring.reserve(1 + end_cap.size() + start_cap.size());
        ring.push_back(right_start);
        ring.insert(ring.end(), end_cap.begin(), end_cap.end());
        if (!start_cap.empty()) ring.insert(ring.end(), start_cap.begin(), start_cap.end() - 1);
    } else {
        // The left edge goes through a buffer that the thread keeps: a new one for every outline would take
        // fresh pages (and, once freed, often shrink the heap, so that the next path's building grows it
        // again).
        LeftLine kept;
        std::vector<IntPoint>& left_line = kept.line();
        left_line.reserve(left_reserve);
        line_vertices(left_line, 0.5, 1.0, false, context, error);
        if (!error.ok()) return false;
        // The right edge has about as many points as the left; the ring takes both and the caps.
        ring.reserve(2 * left_line.size() + left_line.size() / 4 + end_cap.size() + start_cap.size() + 16);
        line_vertices(ring, -0.5, 1.0, false, context, error);
        if (!error.ok()) return false;
        ring.reserve(ring.size() + end_cap.size() + left_line.size() + start_cap.size());
        ring.insert(ring.end(), end_cap.begin(), end_cap.end());
        if (left_line.size() >= 2) ring.insert(ring.end(), left_line.rbegin(), left_line.rend() - 1);
        if (!start_cap.empty()) ring.insert(ring.end(), start_cap.begin(), start_cap.end() - 1);
    }

    // Every edge, join and cap point is already snapped to the grid: only repeated points go.
    outline_ = Polygon();
    outline_.vertices = std::move(ring);
    // The bounds and the area, with the repeated vertices dropped: from the measured runs, or in one pass.
    IntBox bounds;
    const Int128 double_area =
        threads > 1 ? measure.finish(outline_.vertices, bounds) : measure_ring(outline_.vertices, bounds, 1);
    if (!outline_.normalize_ring(bounds, double_area)) outline_ = Polygon();
    return true;
}

bool Path::is_empty(const GeometryContext& context, ErrorHandler& error) const {
    return to_polygon(context, error).is_empty(context, error);
}

const std::vector<PathSectionSamples>& Path::line_samples(bool include_offset, const GeometryContext& context,
                                                          ErrorHandler& error) const {
    const std::vector<PathSectionSamples>& records = include_offset ? center_samples_ : spine_samples_;
    if (records.empty()) {
        std::vector<IntPoint> points;
        line_vertices(points, 0.0, include_offset ? 1.0 : 0.0, true, context, error);
    }
    return records;
}

double Path::length(bool include_offset, const GeometryContext& context, ErrorHandler& error) const {
    if (path_sections.empty()) return 0.0;
    const std::vector<PathSectionSamples>& records = line_samples(include_offset, context, error);
    if (!error.ok()) return -1.0;
    for (auto record = records.rbegin(); record != records.rend(); ++record)
        if (!record->lengths.empty()) return record->lengths.back();
    return 0.0;
}

void Path::position(double u, IntPoint& point, DoublePoint& gradient, int64_t& width, int64_t& offset,
                    const GeometryContext& context, ErrorHandler& error) const {
    auto outside = [&]() {
        error.set_error("Invalid path position: outside range [0, " + std::to_string(total_size()) + "].");
    };
    if (!(u >= 0.0)) return outside();
    if (path_sections.empty()) {
        if (u != 0.0) return outside();
        point = end_position;
        gradient = {0.0, 0.0};
        width = end_width;
        offset = end_offset;
        return;
    }
    for (const auto& section : path_sections) {
        if (u <= section->size) {
            IntPoint p;
            DoublePoint g;
            double w = 0.0, o = 0.0;
            section->grid_point(u, 0.0, 0.0, p, g, w, o, nullptr, context, error);
            if (!error.ok()) return;
            point = p;
            gradient = g;
            width = round_to_int64(w);
            offset = round_to_int64(o);
            return;
        }
        u -= section->size;
    }
    outside();
}

void Path::interpolate(const std::vector<double>& distances, bool include_offset, std::vector<IntPoint>& points,
                       std::vector<DoublePoint>& gradients, std::vector<int64_t>& widths,
                       std::vector<int64_t>& offsets, const GeometryContext& context, ErrorHandler& error) const {
    const double total = length(include_offset, context, error);
    if (!error.ok()) return;
    const std::size_t count = distances.size();
    if (total == 0.0) {
        points.assign(count, end_position);
        gradients.assign(count, {1.0, 0.0});
        widths.assign(count, end_width);
        offsets.assign(count, end_offset);
        return;
    }
    points.resize(count);
    gradients.resize(count);
    widths.resize(count);
    offsets.resize(count);
    const std::vector<PathSectionSamples>& records = include_offset ? center_samples_ : spine_samples_;
    const double of = include_offset ? 1.0 : 0.0;
    // Sections that can answer, with their last running lengths (non-decreasing along the path).
    std::vector<std::size_t> answering;
    std::vector<double> ends;
    for (std::size_t i = 0; i < records.size(); i++)
        if (records[i].lengths.size() >= 2) {
            answering.push_back(i);
            ends.push_back(records[i].lengths.back());
        }
    for (std::size_t n = 0; n < count; n++) {
        double d = distances[n];
        d = d < 0.0 ? 0.0 : std::min(d, total);
        const auto found = std::lower_bound(ends.begin(), ends.end(), d);
        if (found == ends.end() || std::isnan(d)) {
            error.set_error("Unexpected error in distance parametrization.");
            return;
        }
        const std::size_t index = answering[std::size_t(found - ends.begin())];
        const PathSectionSamples& record = records[index];
        const std::vector<double>& lengths = record.lengths;
        std::size_t h = 0, g = lengths.size() - 1;
        if (d <= lengths[h]) {
            g = h;
        } else {
            // Interpolation search for neighbours with lengths[h] <= d <= lengths[g].
            while (g - h > 1) {
                if (lengths[g] == lengths[h]) break;
                const double guess = ((lengths[g] - d) * double(h) + (d - lengths[h]) * double(g)) /
                                     (lengths[g] - lengths[h]);
                std::size_t m = guess > double(h) ? std::size_t(guess) : h;
                m = std::clamp(m, h + 1, g - 1);
                if (lengths[m] <= d)
                    h = m;
                else
                    g = m;
            }
            if (lengths[h] == lengths[g]) g = h;
        }
        const double t = h == g ? record.parameters[h]
                                : ((lengths[g] - d) * record.parameters[h] + (d - lengths[h]) * record.parameters[g]) /
                                      (lengths[g] - lengths[h]);
        IntPoint p;
        DoublePoint grad;
        double w = 0.0, o = 0.0;
        path_sections[index]->grid_point(t, 0.0, of, p, grad, w, o, nullptr, context, error);
        if (!error.ok()) return;
        points[n] = p;
        gradients[n] = unit(grad);
        widths[n] = round_to_int64(w);
        offsets[n] = round_to_int64(o);
    }
}

std::vector<PathIntegrationPoint> Path::integration_points(double width_rtol, double offset_rtol,
                                                           double curvature_rtol, bool include_offset,
                                                           const GeometryContext& context,
                                                           ErrorHandler& error) const {
    std::vector<PathIntegrationPoint> result;
    const double total = length(include_offset, context, error);
    if (!error.ok()) return result;
    if (!(total > 0.0)) {
        result.push_back({end_position, {1.0, 0.0}, 0.0, double(end_width), double(end_offset), 0.0});
        return result;
    }
    const double of = include_offset ? 1.0 : 0.0;
    const std::vector<PathSectionSamples>& records = include_offset ? center_samples_ : spine_samples_;
    auto exceeds = [](double rtol, double previous, double value) {
        return rtol > 0.0 && std::fabs(value - previous) > std::max(std::fabs(previous), std::fabs(value)) * rtol;
    };
    for (std::size_t index = 0; index < records.size() && index < path_sections.size(); index++) {
        const PathSectionSamples& record = records[index];
        if (record.parameters.empty()) continue;
        const PathSection& section = *path_sections[index];
        double cw = 0.0, co = 0.0;
        const bool constant = section.width->constant_value(cw) & section.offset->constant_value(co);
        // Straight segments and plain circular arcs have a known curvature.
        const bool circular =
            section.kind == ArcSectionKind && static_cast<const ArcPathSection&>(section).is_circular();
        if (constant && (section.kind == SegmentSectionKind || circular)) {
            double curvature = 0.0;
            if (circular) {
                const auto& arc = static_cast<const ArcPathSection&>(section);
                const double turn = arc.final_angle > arc.initial_angle ? 1.0 : -1.0;
                curvature = 1.0 / (arc.radius.x * turn - co * of);
            }
            for (std::size_t j = 0; j < record.parameters.size(); j++) {
                IntPoint p;
                DoublePoint g;
                double w, o;
                section.grid_point(record.parameters[j], 0.0, of, p, g, w, o, nullptr, context, error);
                if (!error.ok()) return result;
                result.push_back({p, unit(g), record.lengths[j], cw, co, curvature});
            }
            continue;
        }
        struct Previous {
            double t, d, w, o, k;
        } previous{};
        auto emit = [&](double t, double d, const IntPoint& p, const DoublePoint& g, double w, double o, double k) {
            result.push_back({p, unit(g), d, w, o, k});
            previous = {t, d, w, o, k};
        };
        IntPoint p;
        DoublePoint g;
        double w = 0.0, o = 0.0, k = 0.0;
        section.grid_point(record.parameters[0], 0.0, of, p, g, w, o, &k, context, error);
        if (!error.ok()) return result;
        emit(record.parameters[0], record.lengths[0], p, g, w, o, k);
        std::vector<std::pair<double, double>> stack;
        for (std::size_t j = 1; j < record.parameters.size(); j++) {
            stack.assign(1, {record.parameters[j], record.lengths[j]});
            while (!stack.empty()) {
                const auto [t, d] = stack.back();
                section.grid_point(t, 0.0, of, p, g, w, o, &k, context, error);
                if (!error.ok()) return result;
                const bool changes = exceeds(width_rtol, previous.w, w) || exceeds(offset_rtol, previous.o, o) ||
                                     exceeds(curvature_rtol, previous.k, k);
                if (changes && double(section.max_evals) * (t - previous.t) > section.size) {
                    stack.push_back({(t + previous.t) / 2.0, (d + previous.d) / 2.0});
                } else {
                    stack.pop_back();
                    emit(t, d, p, g, w, o, k);
                }
            }
        }
    }
    return result;
}

}  // namespace lumo
