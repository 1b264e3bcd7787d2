/*
 * Turns the rectangles and rings met while reading a layout into shapes, in batches that worker
 * threads can share. Adding a shape reserves its entry in the target list at once and records a
 * job; a full batch is submitted, made without touching the lists, and then placed by the
 * submitting thread, so order in the lists does not depend on which batch finishes first. The
 * mutex covers the queued and made batches, the in-flight count, the failure and the stop flag;
 * the current and free batches belong to the adding thread. complete must be called at the end, as
 * it hands over the last partial batch and reports failures from the workers.
 */
#include "layout/shape_queue.h"

#include <algorithm>
#include <limits>

#include "base/parallel.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/transform.h"

namespace lumo::layout {

namespace {

// Shapes per batch, and vertices past which a batch is handed over early.
constexpr std::size_t BATCH_SHAPES = 1024;
constexpr std::size_t BATCH_POINTS = 16384;
// Batches waiting or being made per worker before the reading thread waits.
constexpr std::size_t BATCHES_PER_WORKER = 2;
// Workers beyond this gain nothing while one thread reads.
constexpr unsigned MAX_WORKERS = 7;

}  // namespace

// All four extremes of the circle must be 64-bit coordinates; 128-bit sums keep the test itself
// from overflowing.
bool circle_in_range(const IntPoint& centre, int64_t radius) {
    using Int128 = __int128;
    constexpr Int128 low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    const Int128 r = radius;
    return Int128(centre.x) - r >= low && Int128(centre.x) + r <= high && Int128(centre.y) - r >= low &&
           Int128(centre.y) + r <= high;
}

std::shared_ptr<Structure> make_layout_circle(const IntPoint& centre, int64_t radius, int64_t evals) {
    return make_loaded_circle(centre, radius, evals);
}

ShapeQueue::ShapeQueue(const GeometryContext& context, unsigned threads) : context_(context) {
    // The calling thread counts as one: 4 threads give 3 workers, and 1 gives none, so batches are
    // made in submit. No thread is started here.
    const unsigned total = threads == 0 ? available_cores() : threads;
    worker_count_ = std::min(total > 1 ? total - 1 : 0u, MAX_WORKERS);
}

// Workers finish the batch in hand but leave queued ones unmade, so shapes not yet completed are
// dropped.
ShapeQueue::~ShapeQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

// Batches are owned by batches_ and go round through free_, which keeps their buffers for reuse.
ShapeQueue::Batch& ShapeQueue::current() {
    if (!current_) {
        if (free_.empty()) {
            batches_.push_back(std::make_unique<Batch>());
            batches_.back()->jobs.reserve(BATCH_SHAPES);
            free_.push_back(batches_.back().get());
        }
        current_ = free_.back();
        free_.pop_back();
    }
    return *current_;
}

// The returned job stays valid only until the batch takes another job or is submitted, so callers
// fill it in straight away.
ShapeQueue::Job& ShapeQueue::reserve(StructureList& list, std::shared_ptr<Properties>&& properties, bool ring) {
    current();
    // A ring without properties may end up packed: its entry waits for what the worker makes.
    std::size_t index = ring && !properties ? list.add_pending() : StructureList::npos;
    const bool pending = index != StructureList::npos;
    // Reached for rectangles, for rings with properties, and when the list declines a pending
    // entry.
    if (!pending) index = list.add_slot();
    current_->jobs.push_back({&list, index, std::move(properties), {0, 0}, {0, 0}, 0, ring, pending, Made::Object});
    return current_->jobs.back();
}

void ShapeQueue::add_rectangle(StructureList& list, const IntPoint& center, const IntPoint& size,
                               std::shared_ptr<Properties> properties) {
    Job& job = reserve(list, std::move(properties), false);
    job.a = center;
    job.b = size;
    if (current_->jobs.size() >= BATCH_SHAPES) submit();
}

void ShapeQueue::add_ring(StructureList& list, std::span<const IntPoint> ring, std::shared_ptr<Properties> properties,
                          int64_t factor) {
    Job& job = reserve(list, std::move(properties), true);
    Batch& batch = *current_;
    IntPoint* out = batch.room(ring.size());
    if (factor == 1)
        std::copy(ring.begin(), ring.end(), out);
    else
        for (const IntPoint& p : ring) *out++ = {p.x * factor, p.y * factor};
    // For rings, a holds the start and the number of vertices in the batch's points, not a
    // coordinate.
    job.a = {int64_t(batch.point_count), int64_t(ring.size())};
    batch.point_count += ring.size();
    // Tested after adding, so a ring larger than the point limit still goes whole into one batch.
    if (batch.jobs.size() >= BATCH_SHAPES || batch.point_count >= BATCH_POINTS) submit();
}

// Writes the scaled ring into the current batch without claiming the space, and returns the number
// of vertices kept, or 0 when fewer than 5 remain or an unscaled coordinate needs more than 32
// bits. No other shape may be added before add_staged_ring, as it could overwrite the points or
// submit the batch.
std::size_t ShapeQueue::stage_ring(std::span<const IntPoint> points, int64_t factor) {
    const std::size_t n = points.size();
    if (n < 5) return 0;
    const IntPoint* in = points.data();
    IntPoint* const start = current().room(n);
    // A value fits 32 bits when adding 2^31 leaves the high half clear; products of values that do not
    // fit are dropped with them, so they wrap rather than overflow.
    constexpr uint64_t half = uint64_t(1) << 31;
    const uint64_t f = uint64_t(factor);
    // One accumulated word tests all coordinates without a branch: -1 gives 0x7fffffff, which
    // fits, while 2^31 gives 2^32 and sets a high bit.
    uint64_t spread = (uint64_t(in[0].x) + half) | (uint64_t(in[0].y) + half);
    IntPoint* out = start;
    *out++ = {int64_t(uint64_t(in[0].x) * f), int64_t(uint64_t(in[0].y) * f)};
    for (std::size_t k = 1; k < n; k++) {
        const IntPoint p = in[k];
        spread |= (uint64_t(p.x) + half) | (uint64_t(p.y) + half);
        // A repeat of the vertex before is dropped (that one was kept or repeated the one before it).
        if (p.x == in[k - 1].x && p.y == in[k - 1].y) continue;
        *out++ = {int64_t(uint64_t(p.x) * f), int64_t(uint64_t(p.y) * f)};
    }
    std::size_t kept = std::size_t(out - start);
    // Drops a closing vertex: A A B C D E A is first cut to A B C D E A, then to the 5 vertices A
    // to E.
    if (kept >= 2 && start[kept - 1] == start[0]) kept--;
    // The vertices stay beyond those in use until `add_staged_ring` takes them.
    return (spread >> 32) != 0 || kept < 5 ? 0 : kept;
}

// The count must be the non-zero result of the stage_ring call just before; the points already lie
// at point_count and are only claimed here.
void ShapeQueue::add_staged_ring(StructureList& list, std::shared_ptr<Properties> properties, std::size_t count) {
    Job& job = reserve(list, std::move(properties), true);
    Batch& batch = *current_;
    job.a = {int64_t(batch.point_count), int64_t(count)};
    batch.point_count += count;
    if (batch.jobs.size() >= BATCH_SHAPES || batch.point_count >= BATCH_POINTS) submit();
}

namespace {

bool fits32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Orients a ring of 32-bit coordinates as a polygon's normal form does (counter-clockwise unless its
// area rounds to zero); false when a coordinate does not fit.
bool orient_packed_ring(std::span<IntPoint> ring) {
    using Int128 = __int128;
    // Checked before any reordering, so a refused ring reaches the general polygon path as it was.
    for (const IntPoint& p : ring)
        if (!fits32(p.x) || !fits32(p.y)) return false;
    Int128 twice = 0;
    for (std::size_t k = 0, n = ring.size(); k < n; k++) {
        const IntPoint& p = ring[k];
        const IntPoint& q = ring[k + 1 == n ? 0 : k + 1];
        twice += Int128(p.x) * q.y - Int128(q.x) * p.y;
    }
    // Division truncates toward zero: a doubled area of -1 gives 0 and keeps the order, -2 gives
    // -1 and reverses it.
    if (twice / 2 < 0) std::reverse(ring.begin(), ring.end());
    return true;
}

}  // namespace

// Runs without the lock, on a worker or on the adding thread, and changes only its own batch.
// Pending rings that fit 32 bits become a mark for place instead of an object.
void ShapeQueue::make(Batch& batch) const {
    batch.made.resize(batch.jobs.size());
    for (std::size_t k = 0; k < batch.jobs.size(); k++) {
        Job& job = batch.jobs[k];
        std::shared_ptr<Structure> shape;
        if (!job.ring) {
            shape = std::make_shared<Rectangle>(job.a, job.b, 0.0);
        } else {
            const std::span<IntPoint> ring(batch.points.data() + job.a.x, std::size_t(job.a.y));
            IntPoint centre;
            int64_t radius;
            if (ring_as_circle(ring, context_, centre, radius) && circle_in_range(centre, radius)) {
                // A pending circle too large for 32 bits is still made as an object, and place
                // then fills its entry with that.
                if (job.pending && fits32(centre.x) && fits32(centre.y) && fits32(radius)) {
                    job.made = Made::Circle;
                    job.b = centre;
                    job.radius = radius;
                    continue;
                }
                shape = make_layout_circle(centre, radius, int64_t(ring.size()));
            } else if (job.pending && orient_packed_ring(ring)) {
                job.made = Made::Polygon;
                continue;
            } else {
                auto polygon = std::make_shared<Polygon>();
                polygon->vertices.assign(ring.begin(), ring.end());
                polygon->normalize(context_);
                shape = std::move(polygon);
            }
        }
        // Packed results skip this by continuing; they have no properties, since reserve makes an
        // entry pending only without them.
        shape->properties = std::move(job.properties);
        batch.made[k] = std::move(shape);
    }
}

// Called by the adding thread outside the lock, as it is the step that writes to the lists and
// refills free_.
void ShapeQueue::place(std::vector<Batch*>& batches) {
    for (Batch* batch : batches) {
        for (std::size_t k = 0; k < batch->jobs.size(); k++) {
            const Job& job = batch->jobs[k];
            StructureList& list = *job.list;
            if (!job.pending) {
                list.set_object(job.index, std::move(batch->made[k]));
                continue;
            }
            const std::span<const IntPoint> ring(batch->points.data() + job.a.x, std::size_t(job.a.y));
            if (job.made == Made::Polygon) {
                // When the list cannot take the packed form, an object is built from the points,
                // so the batch may be cleared only after all its jobs are placed.
                if (list.fill_polygon(job.index, ring)) continue;
                auto polygon = std::make_shared<Polygon>();
                polygon->vertices.assign(ring.begin(), ring.end());
                polygon->normalize(context_);
                batch->made[k] = std::move(polygon);
            } else if (job.made == Made::Circle) {
                if (list.fill_circle(job.index, job.b, job.radius, job.a.y)) continue;
                batch->made[k] = make_layout_circle(job.b, job.radius, job.a.y);
            }
            list.fill_object(job.index, std::move(batch->made[k]));
        }
        batch->jobs.clear();
        batch->point_count = 0;
        batch->made.clear();
        free_.push_back(batch);
    }
    batches.clear();
}

// Needs the lock held and a non-empty queue, and returns with the lock held again; it is released
// while the shapes are made so that other threads can go on.
void ShapeQueue::make_queued(std::unique_lock<std::mutex>& lock) {
    Batch* batch = queued_.front();
    queued_.pop_front();
    lock.unlock();
    std::exception_ptr failure;
    try {
        make(*batch);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    // The first failure is kept for complete. The batch is handed on even then, because the count
    // must fall or drain would wait forever.
    if (failure && !failure_) failure_ = failure;
    made_.push_back(batch);
    in_flight_--;
    batch_made_.notify_all();
}

void ShapeQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        work_ready_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        // Stopping is tested before the queue, so a worker does not empty it on shutdown.
        if (stopping_) return;
        make_queued(lock);
    }
}

// in_flight_ counts batches queued or being made. This thread helps while some are queued and
// sleeps only when the rest are in other hands.
void ShapeQueue::drain(std::unique_lock<std::mutex>& lock, std::size_t limit) {
    while (in_flight_ > limit) {
        if (queued_.empty())
            batch_made_.wait(lock);
        else
            make_queued(lock);
    }
}

void ShapeQueue::submit() {
    Batch* batch = current_;
    current_ = nullptr;
    // An empty batch goes back unused and does not count towards starting the workers.
    if (!batch || batch->jobs.empty()) {
        if (batch) free_.push_back(batch);
        return;
    }
    // Workers start with the second batch: a small load is made on this thread alone.
    if (++submitted_ > 1) {
        try {
            while (workers_.size() < worker_count_) workers_.emplace_back([this] { work(); });
        } catch (...) {
            // Fewer workers than asked: the ones started share the batches.
            worker_count_ = unsigned(workers_.size());
        }
    }
    std::vector<Batch*> done;
    // Also taken when no worker could be started; a failure in make then leaves submit directly.
    if (workers_.empty()) {
        make(*batch);
        done.push_back(batch);
    } else {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.push_back(batch);
        in_flight_++;
        work_ready_.notify_one();
        // While the workers are far behind (busy cores), this thread makes queued batches itself, and
        // waits only when all of them are being made: that bounds the memory of the queued batches.
        drain(lock, BATCHES_PER_WORKER * workers_.size() - 1);
        // Takes whatever is finished, possibly from earlier batches, so that placing can happen
        // after the lock is released.
        done.swap(made_);
    }
    place(done);
}

void ShapeQueue::complete() {
    submit();
    std::vector<Batch*> done;
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // With a limit of 0 this returns only when no batch is queued or being made.
        drain(lock, 0);
        done.swap(made_);
        failure = failure_;
        failure_ = nullptr;
    }
    place(done);
    // Thrown after placing, so the batches are back in free_, and after failure_ was cleared, so a
    // later call does not report it again.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace lumo::layout
