// Polygon-set booleans: the operands are split into groups of polygons whose boxes touch (directly or
// through others), each group is swept on its own, and groups run in parallel. Groups that cannot
// change under the operation skip the sweep; rectilinear groups take the 90-degree engine.

#include "geometry/polygon_sets.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "base/parallel.h"
#include "geometry/exact.h"
#include "geometry/index_box.h"
#include "geometry/polygon_set_engine.h"

namespace lumo {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

void PolygonList::add(const Ring& outer, const std::vector<Ring>& holes) {
    points.insert(points.end(), outer.begin(), outer.end());
    ring_ends.push_back(points.size());
    for (const auto& hole : holes) {
        points.insert(points.end(), hole.begin(), hole.end());
        ring_ends.push_back(points.size());
    }
    polygon_ends.push_back(ring_ends.size());
}

std::vector<PolygonRings> rings_of(const PolygonList& polygons) {
    std::vector<PolygonRings> result(polygons.size());
    for (std::size_t i = 0; i < result.size(); i++) {
        result[i].list = &polygons;
        result[i].index = i;
    }
    return result;
}

std::vector<PolygonRings> rings_of(const std::vector<PolygonList>& lists) {
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    std::vector<PolygonRings> result;
    result.reserve(total);
    for (const auto& list : lists)
        for (std::size_t i = 0; i < list.size(); i++) {
            PolygonRings polygon;
            polygon.list = &list;
            polygon.index = i;
            result.push_back(polygon);
        }
    return result;
}

std::vector<std::shared_ptr<Polygon>> share_polygons(std::vector<Polygon>&& polygons) {
    std::vector<std::shared_ptr<Polygon>> result;
    result.reserve(polygons.size());
    for (auto& polygon : polygons) {
        result.push_back(std::make_shared<Polygon>(std::move(polygon)));
        polygon = Polygon();
    }
    std::vector<Polygon>().swap(polygons);
    return result;
}

std::vector<PolygonRings> rings_of(const std::vector<Polygon>& polygons) {
    std::vector<PolygonRings> result;
    result.reserve(polygons.size());
    for (const auto& polygon : polygons) result.push_back({&polygon.vertices, &polygon.holes});
    return result;
}

std::vector<PolygonRings> rings_of(const std::vector<BooleanPolygon>& polygons) {
    std::vector<PolygonRings> result;
    result.reserve(polygons.size());
    for (const auto& polygon : polygons) result.push_back({&polygon.outer, &polygon.holes});
    return result;
}

std::vector<PolygonRings> rings_of(const std::vector<std::shared_ptr<Polygon>>& polygons) {
    std::vector<PolygonRings> result;
    result.reserve(polygons.size());
    for (const auto& polygon : polygons)
        if (polygon) result.push_back({&polygon->vertices, &polygon->holes});
    return result;
}

namespace {

using engine::Coordinate;
using engine::EnginePoint;

// One operand polygon taking part in the operation.
struct Item {
    IntBox box;  // grid steps, all rings
    uint32_t polygon = 0;
    uint8_t operand = 0;
    uint32_t vertices = 0;
};

// Union-find whose unions may run concurrently: a root only ever links to a smaller index.
class ConcurrentForest {
public:
    explicit ConcurrentForest(std::size_t count) : parent_(count) {
        for (std::size_t i = 0; i < count; i++) parent_[i].store(uint32_t(i), std::memory_order_relaxed);
    }
    uint32_t find(uint32_t x) {
        while (true) {
            uint32_t p = parent_[x].load(std::memory_order_relaxed);
            if (p == x) return x;
            const uint32_t gp = parent_[p].load(std::memory_order_relaxed);
            if (gp != p) parent_[x].compare_exchange_weak(p, gp, std::memory_order_relaxed);
            x = gp;
        }
    }
    void unite(uint32_t a, uint32_t b) {
        while (true) {
            a = find(a);
            b = find(b);
            if (a == b) return;
            if (a < b) std::swap(a, b);
            uint32_t expected = a;
            if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_relaxed)) return;
        }
    }

private:
    std::vector<std::atomic<uint32_t>> parent_;
};

using IndexEntry = std::pair<IndexBox, uint32_t>;
using BoxTree = bgi::rtree<IndexEntry, bgi::rstar<16>>;

constexpr std::size_t CHUNK = 512;

void for_chunks(std::size_t count, unsigned threads, const std::function<void(std::size_t, std::size_t)>& task) {
    const std::size_t chunks = (count + CHUNK - 1) / CHUNK;
    parallel_for(chunks, threads, [&](std::size_t c) { task(c * CHUNK, std::min(count, (c + 1) * CHUNK)); });
}

// Groups of items whose closed boxes touch, directly or through other items; items that cannot add to
// the result under the operation are left out. Members are listed in item order, groups in the order
// of their first member.
struct Groups {
    std::vector<uint32_t> members;
    std::vector<std::size_t> starts;  // group g is members[starts[g], starts[g + 1])
    std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
};

Groups group_items(const std::vector<Item>& items, BooleanOperation operation, unsigned threads) {
    const std::size_t n = items.size();
    std::vector<IndexEntry> entries(n);
    for (std::size_t i = 0; i < n; i++) entries[i] = {index_box(items[i].box), uint32_t(i)};
    const BoxTree tree(entries.begin(), entries.end());
    entries.clear();
    entries.shrink_to_fit();

    // An intersection needs both operands; a difference drops subtrahends that touch no minuend.
    std::vector<uint8_t> keep(n, 1);
    const bool need_other = operation == BooleanOperation::Intersection;
    const bool subtrahend_needs_other = operation == BooleanOperation::Difference;
    if (need_other || subtrahend_needs_other) {
        for_chunks(n, threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; i++) {
                if (!need_other && items[i].operand == 0) continue;
                bool found = false;
                for (auto it = tree.qbegin(bgi::intersects(index_box(items[i].box))); it != tree.qend(); ++it) {
                    const Item& other = items[it->second];
                    if (other.operand != items[i].operand && boxes_touch(other.box, items[i].box)) {
                        found = true;
                        break;
                    }
                }
                keep[i] = found;
            }
        });
    }

    ConcurrentForest forest(n);
    for_chunks(n, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; i++) {
            if (!keep[i]) continue;
            for (auto it = tree.qbegin(bgi::intersects(index_box(items[i].box))); it != tree.qend(); ++it) {
                const uint32_t j = it->second;
                if (j > i && keep[j] && boxes_touch(items[i].box, items[j].box)) forest.unite(uint32_t(i), j);
            }
        }
    });

    // Roots are the smallest index of their group, so groups come in the order of their first member.
    std::vector<uint32_t> group_of(n, UINT32_MAX);
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < n; i++) {
        if (!keep[i]) continue;
        const uint32_t root = forest.find(uint32_t(i));
        if (root == i) {
            group_of[i] = uint32_t(counts.size());
            counts.push_back(0);
        } else {
            group_of[i] = group_of[root];
        }
        counts[group_of[i]]++;
    }
    Groups groups;
    groups.starts.resize(counts.size() + 1, 0);
    for (std::size_t g = 0; g < counts.size(); g++) groups.starts[g + 1] = groups.starts[g] + counts[g];
    groups.members.resize(groups.starts.back());
    std::vector<std::size_t> fill(groups.starts.begin(), groups.starts.end() - 1);
    for (std::size_t i = 0; i < n; i++)
        if (group_of[i] != UINT32_MAX) groups.members[fill[group_of[i]]++] = uint32_t(i);
    return groups;
}

}  // namespace

namespace {

// One operand: borrowed rings, or a polygon list read in place.
struct Operand {
    std::span<const PolygonRings> rings;
    const PolygonList* list = nullptr;
    std::size_t size() const { return list ? list->size() : rings.size(); }
    PolygonRings operator[](std::size_t i) const {
        if (!list) return rings[i];
        PolygonRings polygon;
        polygon.list = list;
        polygon.index = i;
        return polygon;
    }
};

// Below these sizes the work is done on the calling thread: starting threads would cost more. The
// boxes and groups follow the polygon count, the sweeps the vertex count.
constexpr std::size_t PARALLEL_ITEMS = 20000;
constexpr std::size_t PARALLEL_VERTICES = 16384;

// The operation's polygons, one sink per task.
std::vector<engine::PolygonSink> set_operation(const Operand& a, const Operand& b, BooleanOperation operation, const GeometryContext& context,
                                               ErrorHandler& error, bool islands_first, bool shared) {
    // An operand known to be empty settles the operation.
    if (operation == BooleanOperation::Intersection && (a.size() == 0 || b.size() == 0)) return {};
    if (operation == BooleanOperation::Difference && b.size() == 0) operation = BooleanOperation::Union;
    // Polygons are counted in 31 bits below.
    if (a.size() > 0x7fffffffu || b.size() > 0x7fffffffu) throw std::bad_alloc();
    const engine::Scale scale{context.grid > 1 ? context.grid : 1};
    unsigned threads = a.size() + b.size() < PARALLEL_ITEMS ? 1 : context.threads;

    std::vector<Item> items;
    items.reserve(a.size() + b.size());
    for (uint8_t operand = 0; operand < 2; operand++) {
        const auto& list = operand == 0 ? a : b;
        for (std::size_t i = 0; i < list.size(); i++) items.push_back({IntBox::empty(), uint32_t(i), operand, 0});
    }
    for_chunks(items.size(), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; i++) {
            Item& item = items[i];
            const PolygonRings rings = (item.operand == 0 ? a : b)[item.polygon];
            IntBox box = IntBox::empty();
            std::size_t vertices = 0;
            auto add = [&](std::span<const IntPoint> ring) {
                for (const auto& p : ring) box.add(p);
                vertices += ring.size();
            };
            for (std::size_t r = 0, count = rings.ring_count(); r < count; r++) add(rings.ring(r));
            if (!box.is_empty()) box = {scale.to_grid(box.min), scale.to_grid(box.max)};
            item.box = box;
            item.vertices = uint32_t(std::min<std::size_t>(vertices, UINT32_MAX));
        }
    });
    std::erase_if(items, [](const Item& item) { return item.box.is_empty() || item.vertices < 3; });
    if (items.empty()) return {};
    items.shrink_to_fit();

    IntBox bounds = IntBox::empty();
    for (const auto& item : items) bounds.merge(item.box);
    engine::Shift shift;
    if (!engine::engine_shift(bounds, shift)) {
        error.set_error("Polygon coordinates span too large a range for boolean operations.");
        return {};
    }
    const engine::Frame frame{scale, shift};

    auto input = [&](const Item& item) { return (item.operand == 0 ? a : b)[item.polygon]; };

    if (!context.partition) {
        engine::Group group(frame, context.threads);
        for (const auto& item : items) group.add(input(item), item.operand);
        std::vector<engine::PolygonSink> result(1, engine::PolygonSink(shared));
        group.run(operation, true, result[0]);
        if (islands_first) result[0].order_islands_first(0);
        return result;
    }

    const Groups groups = group_items(items, operation, threads);

    // Consecutive groups form one task until it holds enough vertices to be worth a hand-out. A large
    // group is a task of its own that spends every thread inside its sweep, after the others: one big
    // enough for its sweep to be shared out in bands, and holding a core's share of all the vertices (so
    // that a few of them, not many, run one after another).
    constexpr std::size_t TASK_VERTICES = 4096;
    constexpr std::size_t LARGE_GROUP_VERTICES = 2 * engine::BAND_PIECES;
    std::size_t total_vertices = 0;
    for (const auto& item : items) total_vertices += item.vertices;
    const std::size_t cores = context.threads == 0 ? available_cores() : context.threads;
    std::vector<std::size_t> task_starts{0};
    std::vector<uint8_t> large_task;
    std::size_t load = 0;
    for (std::size_t g = 0; g < groups.size(); g++) {
        std::size_t group_load = 0;
        for (std::size_t m = groups.starts[g]; m < groups.starts[g + 1]; m++) group_load += items[groups.members[m]].vertices;
        if (group_load >= LARGE_GROUP_VERTICES && group_load * cores >= total_vertices) {
            if (task_starts.back() != g) {
                task_starts.push_back(g);
                large_task.push_back(0);
            }
            task_starts.push_back(g + 1);
            large_task.push_back(1);
            load = 0;
            continue;
        }
        load += group_load;
        if (load >= TASK_VERTICES) {
            task_starts.push_back(g + 1);
            large_task.push_back(0);
            load = 0;
        }
    }
    if (task_starts.back() != groups.size()) {
        task_starts.push_back(groups.size());
        large_task.push_back(0);
    }
    const std::size_t task_count = task_starts.size() - 1;
    threads = total_vertices < PARALLEL_VERTICES ? 1 : context.threads;
    // The members as operand and polygon (top bit: B), so that the items can go before the sweeps.
    std::vector<uint32_t> members(groups.members.size());
    for (std::size_t m = 0; m < members.size(); m++) {
        const Item& item = items[groups.members[m]];
        members[m] = item.polygon | (uint32_t(item.operand) << 31);
    }
    std::vector<Item>().swap(items);

    std::vector<engine::PolygonSink> outputs(task_count, engine::PolygonSink(shared));
    auto run_task = [&](std::size_t t, unsigned group_threads) {
        engine::Group group(frame, group_threads);
        engine::PolygonSink& out = outputs[t];
        for (std::size_t g = task_starts[t]; g < task_starts[t + 1]; g++) {
            group.clear();
            for (std::size_t m = groups.starts[g]; m < groups.starts[g + 1]; m++) {
                const uint8_t operand = uint8_t(members[m] >> 31);
                group.add((operand == 0 ? a : b)[members[m] & 0x7fffffffu], operand);
            }
            const std::size_t first = out.size();
            group.run(operation, false, out);
            if (islands_first) out.order_islands_first(first);
        }
    };
    // A lone task may spend the threads inside its group.
    parallel_for(task_count, threads, [&](std::size_t t) {
        if (!large_task[t]) run_task(t, task_count == 1 ? context.threads : 1);
    });
    for (std::size_t t = 0; t < task_count; t++)
        if (large_task[t]) run_task(t, context.threads);

    return outputs;
}

// The outputs of the tasks, in order, in one list; each task's list is freed as it goes.
template <class T>
std::vector<T> assemble(std::vector<engine::PolygonSink>&& outputs, std::vector<T> engine::PolygonSink::*list) {
    std::size_t total = 0;
    for (const auto& out : outputs) total += (out.*list).size();
    std::vector<T> result;
    result.reserve(total);
    for (auto& out : outputs) {
        for (auto& polygon : out.*list) result.push_back(std::move(polygon));
        std::vector<T>().swap(out.*list);
    }
    return result;
}

}  // namespace

std::vector<Polygon> polygon_set_boolean(std::span<const PolygonRings> a, std::span<const PolygonRings> b,
                                         BooleanOperation operation, const GeometryContext& context,
                                         ErrorHandler& error, bool islands_first) {
    return assemble(set_operation({a}, {b}, operation, context, error, islands_first, false),
                    &engine::PolygonSink::polygons);
}

std::vector<std::shared_ptr<Polygon>> shared_polygon_set_boolean(std::span<const PolygonRings> a,
                                                                 std::span<const PolygonRings> b,
                                                                 BooleanOperation operation,
                                                                 const GeometryContext& context, ErrorHandler& error,
                                                                 bool islands_first) {
    return assemble(set_operation({a}, {b}, operation, context, error, islands_first, true),
                    &engine::PolygonSink::shared_polygons);
}

std::vector<std::shared_ptr<Polygon>> polygon_list_boolean(const PolygonList& a, const PolygonList& b,
                                                           BooleanOperation operation, const GeometryContext& context,
                                                           ErrorHandler& error) {
    return assemble(set_operation({{}, &a}, {{}, &b}, operation, context, error, false, true),
                    &engine::PolygonSink::shared_polygons);
}

}  // namespace lumo
