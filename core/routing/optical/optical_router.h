#pragma once

// The grid optical router: one net at a time is searched on a sparse grid of cells around obstacles and
// routed nets, with straight steps, 90- and 45-degree bends, crossings and S-bends. Bends, crossings and
// S-bends are copies of template components whose shapes on the collision layers are reduced once to
// oriented cell footprints (stamps); the search only translates them.
//
// Lengths are database units; cells are pairs of 32-bit integers (routing/routing_grid.h).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "design/reference.h"
#include "geometry/polygon.h"
#include "routing/optical/cell_raster.h"
#include "routing/optical/occupancy_grid.h"
#include "routing/optical/router_results.h"
#include "routing/optical/routing_grid.h"
#include "routing/optical/search_estimate.h"
#include "routing/builder/section_factories.h"
#include "technology/layer.h"

namespace lumo {

class Component;
class Port;

constexpr const char* OBSTACLE_RANGE_MESSAGE = "Obstacle exceeds the routing grid range.";
constexpr const char* OBSTACLES_SIZE_MESSAGE = "Obstacles cover too many routing grid cells.";

// A template part reduced to grid cells: N = 2 for bends and S-bends, 4 for the crossing.
template <std::size_t N>
struct ComponentStamp {
    // The template as the router places it.
    Reference reference{nullptr, {0, 0}, 0.0, 1.0, false};
    Cell size{};    // width and height of the cell box
    Cell origin{};  // its minimum cell
    std::array<Cell, N> port_cells{};
    std::vector<Cell> footprint_cells;  // covered by the collision polygons, then the port cells
    std::vector<Cell> clearance_cells;  // covered by the polygons grown by the clearance, then the port cells
    // Index turn_index(direction, counter-clockwise); cells relative to the entry port cell,
    // `origin` the exit offset.
    std::array<CellFootprint, 16> footprints;
    std::array<CellFootprint, 16> clearances;
    double cost = 0.0;

    ComponentStamp() = default;
    ComponentStamp(const ComponentStamp& other);
    ComponentStamp& operator=(const ComponentStamp& other);
};

// One way through the crossing: entered at one port, left at the opposite one.
struct CrossingPassage {
    Cell passage{};  // exit port cell minus entry port cell
    CellBox footprint_bounds{};
    std::vector<Cell> footprint_cells;  // the crossing's clearance cells minus the entry port cell
    CellFootprint footprint;            // the same cells as a footprint whose origin is `passage`
    CellFootprint line;                 // the cells from one after the entry up to the exit
    Cell centre{};                      // the crossing centre minus the entry port cell
    TrafficKind crossed_kind = TrafficKind::horizontal;
    uint8_t crossed_mask = 0;
    std::vector<uint8_t> cell_masks;      // crossed_mask on the centre line across the passage, else 0
    std::vector<uint8_t> on_centre_line;  // 1 on that centre line
};

struct CandidateBuffer;
struct ReachProgress;
struct ExpansionFacts;
struct SearchContext;

// The templates, costs and limits of a router. Lengths are database units.
struct OpticalRouterOptions {
    std::shared_ptr<Component> bend90;
    std::shared_ptr<Component> bend45;    // may be empty: no 45-degree moves
    std::shared_ptr<Component> crossing;  // may be empty: no crossings
    OffsetSBendFactory offset_s_bend_factory;  // may be empty: no S-bends
    double straight_cost = 1.0;           // per grid step
    double bend90_cost = 0.0;
    double bend45_cost = 0.0;
    double crossing_cost = 0.0;
    double proximity_cost = 0.0;
    int32_t proximity_distance = 0;  // cells
    double crossing_clearance_cost = 0.0;
    int64_t grid_size = 1;  // below 1: 1
    int64_t max_iterations = 0;
    std::vector<Layer> collision_layers;  // empty: every layer
    int64_t collision_offset = 0;         // negative: 0
    int64_t search_margin = -1;           // negative: automatic
    bool allow_s_bends = false;
};

// Called with the iteration count every 256 iterations of a search.
using SearchHeartbeat = std::function<void(int32_t)>;

class OpticalRouter {
public:
    // tiles, halo radii and port_access
    OccupancyGrid grid;
    int64_t grid_size = 1;
    int64_t max_iterations = 0;
    int64_t search_margin = -1;
    bool has_bend45 = false;
    double history_cost = 0.0;
    double straight_cost = 1.0;
    double crossing_clearance_cost = 0.0;
    double proximity_cost = 0.0;
    int32_t proximity_distance = 0;
    std::vector<Layer> collision_layers;
    int64_t collision_offset = 0;
    int64_t bend_radius = 0;
    bool allow_s_bends = false;
    OffsetSBendFactory s_bend_factory;
    std::array<std::string, 2> bend90_ports;
    std::array<std::string, 2> bend45_ports;
    std::array<std::string, 2> s_bend_ports;
    std::array<std::string, 4> crossing_ports;  // west, east, south, north
    ComponentStamp<2> bend90_stamp;
    ComponentStamp<2> bend45_stamp;
    ComponentStamp<4> crossing_stamp;
    std::array<CellFootprint, 8> step_footprints;
    std::array<CellFootprint, 8> clearance_footprints;
    std::array<CrossingPassage, 4> crossing_passages;
    std::unordered_map<int64_t, std::unique_ptr<ComponentStamp<2>>> s_bend_stamps;
    std::unordered_set<int64_t> failed_s_bend_offsets;
    // Configured grid for ports and the boolean engine.
    GeometryContext context;
    // Cells covered by the obstacles added so far (their rasterisation boxes).
    int64_t obstacle_cells = 0;
    // Asked with every heartbeat of a search and between searches of a batch: true ends them at once (a
    // callback has failed). May be empty.
    std::function<bool()> stop_requested;
    // Iterations after which a search first asks whether its goal can be reached at all (then after four
    // times as many, and so on); 0 never asks. The answer never changes a route, only how soon a failing
    // search ends.
    int64_t reach_check_first = 4096;

    // Errors (a missing or invalid template) are reported; such a router is only destroyed.
    OpticalRouter(OpticalRouterOptions options, const GeometryContext& context, ErrorHandler& error);
    OpticalRouter(const OpticalRouter&) = delete;
    OpticalRouter& operator=(const OpticalRouter&) = delete;

    // ---- templates ----
    bool validate_bend(Reference& reference, std::array<std::string, 2>& names, bool is_90, ErrorHandler& error);
    bool validate_crossing(Reference& reference, std::array<std::string, 4>& names, ErrorHandler& error);
    void build_crossing_passages();
    // The cached S-bend template of |offset|, made on demand; null for offset 0, without a factory and
    // for offsets that failed. The pointer stays valid for the router's life.
    const ComponentStamp<2>* s_bend_stamp(int64_t offset);
    bool copy_s_bend_stamp(int64_t offset, ComponentStamp<2>& out);
    template <std::size_t N>
    bool create_stamp(ComponentStamp<N>& stamp, const std::array<std::string, N>& names, PathEventKind kind,
                      ErrorHandler& error) const;

    // ---- cells of polygons ----
    std::vector<Polygon> collision_polygons(const Reference& reference, ErrorHandler& error) const;
    std::vector<uint32_t> rasterize(const std::vector<Polygon>& polygons, const CellBox& box, ErrorHandler& error) const;
    void add_obstacle(const Polygon& polygon, ErrorHandler& error);
    std::size_t reference_cells(const Reference& reference, std::vector<Cell>& out) const;
    std::size_t direct_connection_cells(const Port& p, const Port& q, const SBendFactory& maker,
                                        std::vector<Cell>& out) const;

    // ---- routed nets on the grid ----
    void segment_cells(const GridPoint& a, const GridPoint& b, std::vector<Cell>& out, uint8_t& kind);
    std::size_t mark_grid_path(const std::vector<GridPoint>& path, bool add, uint64_t net);
    std::size_t mark_direct_connection(const Port& p, const Port& q, bool add, uint64_t net, const SBendFactory& maker);
    std::size_t mark_end_connections(const OpticalRouterResult& result, bool add, const SBendFactory& maker);
    // Non-directional marks of the net on the cells of each crossing its route places (the crossing's body,
    // its port cells left out), so that no other crossing is placed over it on either route.
    std::size_t mark_crossing_bodies(const OpticalRouterResult& result, bool add);
    void add_path_history(const OpticalRouterResult& result);

    // ---- the search ----
    OpticalRouterResult route(const Port& source_terminal, const Port& target_terminal, const Port& source_net_port,
                              const Port& target_net_port, const SBendFactory& s_bend_maker, int64_t max_crossings,
                              bool strict, const SearchHeartbeat& heartbeat);
    IntPoint cell_to_point(const Cell& cell) const { return {int64_t(cell.x) * grid_size, int64_t(cell.y) * grid_size}; }
    CellBox box_to_cells(const IntBox& box) const { return lumo::box_to_cells(box, grid_size); }
    // A placed reference of the S-bend for a lateral offset; null when there is none.
    std::shared_ptr<Reference> make_s_bend_reference(int32_t direction, int64_t offset, const IntPoint& start,
                                                     const IntPoint& end);

    // Search moves (search_moves.cpp).
    // Per direction index (angle / 45), the box of the footprints of the straight step and the bends from a
    // cell, relative to it; the cell alone when none has cells.
    std::array<CellBox, 8> move_reach() const;
    // Every move from a state of the search in the order they are tried: the straight step, the crossing
    // (when `crossing`), the 90-degree bends from an axis direction, the 45-degree bends, the S-bend.
    // `reach` is the box of the footprints of the straight step and the bends, relative to the cell.
    void expand_moves(CandidateBuffer& buffer, const Cell& cell, int32_t direction, bool crossing, const Cell& goal,
                      int32_t goal_direction, const CellBox& bounds, bool strict, NetSet& blocking,
                      const SearchContext& search, const CellBox& reach);
    void expand_straight(CandidateBuffer& buffer, const Cell& cell, int32_t direction, const CellBox& bounds,
                         bool strict, NetSet& blocking, const SearchContext& search) const;
    void expand_crossing(CandidateBuffer& buffer, const Cell& cell, int32_t direction, const CellBox& bounds,
                         bool strict, NetSet& blocking, const SearchContext& search) const;
    void expand_bend(CandidateBuffer& buffer, const Cell& cell, int32_t direction, int32_t turn, const CellBox& bounds,
                     bool strict, NetSet& blocking, const SearchContext& search) const;
    void expand_s_bend(CandidateBuffer& buffer, const Cell& cell, int32_t direction, const Cell& goal,
                       int32_t goal_direction, const CellBox& bounds, bool strict, NetSet& blocking,
                       const SearchContext& search);
    bool find_crossed_net(const CrossingPassage& passage, const Cell& at, bool strict, NetSet& blocking,
                          int64_t& crossed) const;
    // Whether no sequence of moves leads from the search's start state to its goal state, ignoring the
    // path searched so far and the crossing count (a superset of the moves the search may take): found by
    // walking back from the goal over the states whose moves reach it. Undecided (false) when more than
    // `budget` states reach the goal. The nets whose cells stop moves toward the goal go to `sealing`.
    // `out_of_budget`, when given, tells whether the answer came from the budget: otherwise every larger
    // budget gives the same answer (the walk is the same up to where it stopped). With `progress`, the walk
    // goes on from where the last call with it stopped (same search, same `sealing`, a larger budget): the
    // answers and the sealing nets are those of a walk started afresh with the larger budget.
    bool goal_unreachable(const Cell& goal, int32_t goal_direction, const CellBox& bounds, bool strict,
                          int64_t max_crossings, const SearchContext& search, std::size_t budget, NetSet& sealing,
                          bool* out_of_budget = nullptr, ReachProgress* progress = nullptr);
    bool endpoint_obstructed(const std::array<CellFootprint, 8>& footprints, const Cell& cell, int32_t direction,
                             bool include_own_cell) const;
    // The estimate of the cost to `goal` and the order of states of equal priority for a search with these
    // settings; the grid and the search context (its tiles) as the search will see them (search_estimate.cpp).
    SearchEstimate search_estimate(const Cell& goal, int32_t goal_direction, const CellBox& bounds, bool strict,
                                   int64_t max_crossings, const SearchContext& search);
    // Fills the S-bend savings of a bounded estimate (its scale and metric set) from the S-bends into the goal
    // that the grid admits; false when the router has more S-bend offsets than the estimate looks up.
    bool final_s_bend_savings(const Cell& goal, int32_t goal_direction, const CellBox& bounds, bool strict,
                              const SearchContext& search, SearchEstimate& estimate);
    // The nets of the access cells whose marks there exceed their end-connection marks: added to
    // `violating` and, in strict mode, to `blocking`. False when strict and something blocks.
    bool check_port_access(const std::vector<Cell>& cells, bool strict, NetSet& blocking, NetSet& violating) const;

private:
    void build_direction_footprints();
    // The cost terms of a move ending at the cell in the direction.
    double extra_cost(const Cell& at, int32_t direction) const;
    bool has_extra_costs() const {
        return (proximity_cost != 0 && proximity_distance > 0) || crossing_clearance_cost != 0 || history_cost != 0;
    }
    // The grid test of a footprint placed at the cell: false when a cell is blocked, or marked by nets in
    // strict mode (the nets join `blocking`); else `nets`, when given, gets the sorted nets marking its cells.
    bool grid_admits(const CellFootprint& collision, const Cell& cell, bool strict, NetSet& blocking,
                     const SearchContext& search, std::vector<uint64_t>* nets) const;
    // The bodies of expand_straight and expand_bend, inlined into expand_moves.
    void straight_move(CandidateBuffer& buffer, const Cell& cell, int32_t direction, const CellBox& bounds, bool strict,
                       NetSet& blocking, const SearchContext& search, ExpansionFacts facts) const;
    void bend_move(CandidateBuffer& buffer, const Cell& cell, int32_t direction, int32_t turn, const CellBox& bounds,
                   bool strict, NetSet& blocking, const SearchContext& search, ExpansionFacts facts) const;
    // Common tail of the move generators.
    void add_candidate(CandidateBuffer& buffer, const CellFootprint& collision, const CellFootprint& kept,
                       const Cell& cell, const Cell& next, int32_t next_direction, double base_cost, MoveKind kind,
                       const CellBox& bounds, bool strict, NetSet& blocking, const SearchContext& search,
                       ExpansionFacts facts) const;
};

// Placed copies of templates, with the corner and turn sense of the move (database units).
std::shared_ptr<Reference> place_bend_reference(const Reference& bend, int32_t incoming, int32_t outgoing,
                                                IntPoint start, IntPoint end, bool is_90, const GeometryContext& context);
std::shared_ptr<Reference> place_s_bend_reference(const Reference& s_bend, int32_t direction, const IntPoint& start,
                                                  const IntPoint& end, const GeometryContext& context);

}  // namespace lumo
