#pragma once

// The sweep engines behind the polygon-set operations, for the sources of this area only. The engines
// themselves (Boost.Polygon) stay inside polygon_set_engine.cpp.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/units.h"
#include "geometry/exact.h"
#include "geometry/polygon_sets.h"

namespace lumo::engine {

using Coordinate = long long;

struct EnginePoint {
    Coordinate x = 0, y = 0;
    bool operator==(const EnginePoint&) const = default;
};

// Grid steps: every coordinate is taken to the nearest grid point and divided by the grid step.
struct Scale {
    int64_t grid = 1;
    int64_t to_grid(int64_t value) const { return grid <= 1 ? value : snap_coordinate(value, grid) / grid; }
    IntPoint to_grid(const IntPoint& p) const { return {to_grid(p.x), to_grid(p.y)}; }
};

// The engine's slope comparisons multiply coordinate differences in 64 bits, so they are exact only
// while every difference stays below 2^32. Operands further out are shifted towards the origin.
struct Shift {
    Int128 x = 0, y = 0;
};

// Picks a shift that brings a box (grid steps) into the exact range; false when its spread is too large.
bool engine_shift(const IntBox& box, Shift& shift);

struct Frame {
    Scale scale;
    Shift shift;
    EnginePoint to_engine(const IntPoint& p) const {
        const IntPoint g = scale.to_grid(p);
        return {Coordinate(g.x - shift.x), Coordinate(g.y - shift.y)};
    }
    IntPoint from_engine(Coordinate x, Coordinate y, bool& overflow) const {
        return {clamp_to_int64((Int128(x) + shift.x) * scale.grid, overflow),
                clamp_to_int64((Int128(y) + shift.y) * scale.grid, overflow)};
    }
};

// Below this many pieces per band the sweep of a group runs whole.
constexpr std::size_t BAND_PIECES = 16384;

// Where the polygons of the groups go: plain values, or shared ones (handed to Python without a copy).
class PolygonSink {
public:
    explicit PolygonSink(bool shared) : shared_(shared) {}
    void push(Polygon&& polygon) {
        if (shared_) shared_polygons.push_back(std::make_shared<Polygon>(std::move(polygon)));
        else polygons.push_back(std::move(polygon));
    }
    std::size_t size() const { return shared_ ? shared_polygons.size() : polygons.size(); }
    // Orders the polygons from `first` on so that one inside the hole of another comes before it.
    void order_islands_first(std::size_t first);

    std::vector<Polygon> polygons;
    std::vector<std::shared_ptr<Polygon>> shared_polygons;

private:
    bool shared_;
};

// The rings of one group of polygons in engine coordinates, and the sweep over them.
class Group {
public:
    explicit Group(const Frame& frame, unsigned threads = 1) : frame_(frame), threads_(threads) {}
    void clear();
    // Adds the rings of one polygon of operand 0 (A) or 1 (B).
    void add(const PolygonRings& rings, uint8_t operand);
    // Appends the polygons of A op B. `plain` always runs the general sweep (no shortcuts). The rings
    // may be spent: clear and add again before another run.
    void run(BooleanOperation operation, bool plain, PolygonSink& out);

    // How the general sweep finds the result's edges: by walking the rings across their crossings (only
    // the result's boundary is rounded and swept), by sweeping the whole arrangement, or by choice (the
    // walk where crossings far outnumber edges). The walk falls back to the arrangement where it cannot
    // decide; `walked` tells which ran last.
    enum class Route : uint8_t { automatic, walk, arrangement };
    void set_route(Route route) { route_ = route; }
    bool walked() const { return walked_; }

    // How the pieces of the arrangement become the result's edges: by the windings of the regions on
    // either side of each piece (falling back to the general sweep where pieces touch other than at
    // their ends), or by the general sweep.
    enum class Sweep : uint8_t { windings, general };
    void set_sweep(Sweep sweep) { sweep_ = sweep; }

private:
    struct PreparedRing {
        std::size_t begin = 0, end = 0;
        uint8_t operand = 0;
        bool hole = false;
        bool counter_clockwise = false;
    };
    bool convex_ring(const PreparedRing& ring, std::vector<EnginePoint>& kept) const;
    void run_rectilinear(BooleanOperation operation, PolygonSink& out) const;
    void run_general(BooleanOperation operation, PolygonSink& out);
    // Appends one engine polygon; rings that touch themselves at a vertex are split first.
    void emit(std::vector<EnginePoint>& outer, std::vector<std::vector<EnginePoint>>& holes,
              PolygonSink& out) const;
    void emit_simple(std::vector<EnginePoint>& outer, std::vector<std::vector<EnginePoint>>& holes,
                     PolygonSink& out) const;
    bool has_repeated_vertex(const std::vector<EnginePoint>& ring) const;

    Frame frame_;
    // Threads for the crossing search of a large group (0: every core).
    unsigned threads_ = 1;
    std::vector<EnginePoint> points_;
    std::vector<PreparedRing> rings_;
    std::size_t polygons_[2] = {0, 0};
    bool rectilinear_ = true;
    mutable std::vector<EnginePoint> scratch_;
    Route route_ = Route::automatic;
    Sweep sweep_ = Sweep::windings;
    mutable bool walked_ = false;
};

}  // namespace lumo::engine
