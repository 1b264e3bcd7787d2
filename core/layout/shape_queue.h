#pragma once

// Shapes of a layout load made on worker threads while reading goes on. The builder keeps the place of
// each shape in its layer list (an empty entry) and queues what makes it; made batches fill their places
// on the reading thread, so layer lists keep the order of the file.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/geometry_context.h"
#include "base/properties.h"
#include "base/units.h"
#include "design/structure_list.h"

namespace lumo {
class Structure;
}  // namespace lumo

namespace lumo::layout {


// Whether every point of the circle lies inside the coordinate range.
bool circle_in_range(const IntPoint& centre, int64_t radius);
// A circle at `centre` of at least `evals` vertices (none when 0).
std::shared_ptr<Structure> make_layout_circle(const IntPoint& centre, int64_t radius, int64_t evals);

class ShapeQueue {
public:
    // `threads` counts the reading thread too (0: every core the process may use); with one, batches are
    // made on the reading thread.
    ShapeQueue(const GeometryContext& context, unsigned threads);
    // Stops the workers; shapes not placed yet are dropped.
    ~ShapeQueue();
    ShapeQueue(const ShapeQueue&) = delete;
    ShapeQueue& operator=(const ShapeQueue&) = delete;

    // An axis-aligned rectangle by its centre and size.
    void add_rectangle(StructureList& list, const IntPoint& center, const IntPoint& size,
                       std::shared_ptr<Properties> properties);
    // A ring of at least five vertices, each multiplied by `factor`, on the grid and with a polygon within
    // range: a circle when the ring fits one, else a polygon.
    void add_ring(StructureList& list, std::span<const IntPoint> ring, std::shared_ptr<Properties> properties,
                  int64_t factor);
    // The ring of `points` (its closing vertex dropped) made ready, in one pass, as `add_ring` with factor 1
    // would take it after consecutive repeats are dropped, the last vertex too when it repeats the first,
    // and every value is multiplied by `factor` (0 < factor < 2^8): the count of vertices kept, 0 (nothing
    // kept) when a value does not fit 32 bits or fewer than five vertices remain. The next call on the
    // queue must be `add_staged_ring` with that count, which queues the ring as `add_ring` does.
    std::size_t stage_ring(std::span<const IntPoint> points, int64_t factor);
    void add_staged_ring(StructureList& list, std::shared_ptr<Properties> properties, std::size_t count);
    // Waits for every queued shape and puts each in its place; an exception of a worker is rethrown here.
    void complete();

private:
    // What a ring became when its entry is pending: an object, or a packed polygon (the oriented ring
    // in the batch) or circle (centre in `b`, `radius`).
    enum class Made : uint8_t { Object, Polygon, Circle };
    struct Job {
        StructureList* list;
        // The entry's object slot in the list, or its pending entry.
        std::size_t index;
        std::shared_ptr<Properties> properties;
        // A rectangle's centre and size, or a ring's first point in the batch and its vertex count.
        IntPoint a;
        IntPoint b;
        int64_t radius;
        bool ring;
        bool pending;
        Made made;
    };
    struct Batch {
        std::vector<Job> jobs;
        // The rings' vertices: the first `point_count` are in use. The vector only grows (batches are
        // reused), so that appending a ring writes each value once.
        std::vector<IntPoint> points;
        std::size_t point_count = 0;
        std::vector<std::shared_ptr<Structure>> made;

        // Room for `count` vertices after those in use.
        IntPoint* room(std::size_t count) {
            if (points.size() - point_count < count) points.resize(std::max(point_count + count, 2 * points.size()));
            return points.data() + point_count;
        }
    };

    GeometryContext context_;
    unsigned worker_count_;
    uint64_t submitted_ = 0;
    std::vector<std::unique_ptr<Batch>> batches_;
    Batch* current_ = nullptr;
    std::vector<Batch*> free_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable batch_made_;
    std::deque<Batch*> queued_;
    std::vector<Batch*> made_;
    std::size_t in_flight_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;

    // The batch being filled (a free one taken when there is none).
    Batch& current();
    Job& reserve(StructureList& list, std::shared_ptr<Properties>&& properties, bool ring);
    // Hands the current batch over and takes a free one, placing made batches on the way.
    void submit();
    void make(Batch& batch) const;
    // Puts the shapes of made batches in their places and frees the batches.
    void place(std::vector<Batch*>& batches);
    // Makes queued batches on this thread, or waits, until at most `limit` are queued or being made.
    void drain(std::unique_lock<std::mutex>& lock, std::size_t limit);
    // Makes the oldest queued batch with the lock released, then records it as made.
    void make_queued(std::unique_lock<std::mutex>& lock);
    void work();
};

}  // namespace lumo::layout
