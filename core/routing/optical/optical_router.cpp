// The router's set-up (direction footprints, templates, halos) and the reduction of polygons to cells:
// rasterisation, obstacles, reference cells and the cells of direct connections.

#include "routing/optical/optical_router.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "design/component.h"
#include "design/port.h"
#include "routing/builder/route_collisions.h"

namespace lumo {

// ---- construction ----

OpticalRouter::OpticalRouter(OpticalRouterOptions options, const GeometryContext& geometry_context,
                             ErrorHandler& error)
    : grid_size(std::max<int64_t>(options.grid_size, 1)),
      max_iterations(options.max_iterations),
      search_margin(options.search_margin),
      has_bend45(options.bend45 != nullptr),
      straight_cost(options.straight_cost),
      crossing_clearance_cost(options.crossing_clearance_cost),
      proximity_cost(options.proximity_cost),
      proximity_distance(options.proximity_distance),
      collision_layers(std::move(options.collision_layers)),
      collision_offset(std::max<int64_t>(0, options.collision_offset)),
      allow_s_bends(options.allow_s_bends),
      s_bend_factory(std::move(options.offset_s_bend_factory)),
      context(geometry_context) {
    // Polygon work of the router is small and frequent: one thread.
    context.threads = 1;
    // Reads grid_size and collision_offset, which the initialiser list has already clamped. The
    // collision layers and the S-bend factory were moved out of options there, so code from here
    // on must use the members for those two; the templates and costs are still in options.
    build_direction_footprints();
    if (!options.bend90) {
        error.set_error("90° bend must be provided.");
        return;
    }
    bend90_stamp.reference = Reference(options.bend90, {0, 0}, 0.0, 1.0, false);
    // The order matters: validate_bend takes bend90_ports by reference, and both the stamp and the
    // radius below look ports up by those names. An early return leaves the later stamps and the
    // halo radii unset.
    if (!validate_bend(bend90_stamp.reference, bend90_ports, true, error)) return;
    bend90_stamp.cost = options.bend90_cost;
    if (!create_stamp<2>(bend90_stamp, bend90_ports, PathEventKind::bend90, error)) return;
    {
        const auto ports = bend90_stamp.reference.get_ports(context);
        const auto a = ports.find(bend90_ports[0]), b = ports.find(bend90_ports[1]);
        if (a != ports.end() && b != ports.end() && !a->second.empty() && !b->second.empty()) {
            // The radius is the larger side of the box between the two port centres: ports at (0,
            // 0) and (5000, -5000) give 5000. It stays 0 when either port cannot be found.
            const IntPoint d = b->second[0].center - a->second[0].center;
            bend_radius = std::max(d.x < 0 ? -d.x : d.x, d.y < 0 ? -d.y : d.y);
        }
    }
    if (has_bend45) {
        bend45_stamp.reference = Reference(options.bend45, {0, 0}, 0.0, 1.0, false);
        if (!validate_bend(bend45_stamp.reference, bend45_ports, false, error)) return;
        bend45_stamp.cost = options.bend45_cost;
        if (!create_stamp<2>(bend45_stamp, bend45_ports, PathEventKind::bend45, error)) return;
    }
    if (options.crossing) {
        crossing_stamp.reference = Reference(options.crossing, {0, 0}, 0.0, 1.0, false);
        if (!validate_crossing(crossing_stamp.reference, crossing_ports, error)) return;
        crossing_stamp.cost = options.crossing_cost;
        if (!create_stamp<4>(crossing_stamp, crossing_ports, PathEventKind::crossing, error)) return;
        // The passages are cut from the crossing's clearance cells, so the stamp has to exist
        // first.
        build_crossing_passages();
    }
    // A zero cost gives a zero radius, whatever distance was configured. The clearance radius
    // depends on the size of the crossing stamp, which is why the halos are set last.
    const int32_t proximity_radius = proximity_cost != 0 ? proximity_distance : 0;
    const int32_t clearance_radius =
        crossing_clearance_cost != 0 ? std::max(crossing_stamp.size.x, crossing_stamp.size.y) : 0;
    grid.set_halo_radii(proximity_radius, clearance_radius);
}

// Builds, for each of the eight directions (index = angle / 45), the cells a straight step covers
// and the wider set that must be clear for it: a line across the direction of travel through the
// cell stepped onto.
void OpticalRouter::build_direction_footprints() {
    for (int32_t k = 0; k < 8; k++) {
        const Cell s = direction_step(k * 45);
        step_footprints[std::size_t(k)] = line_footprint(s);
        // The line across a diagonal is itself diagonal, so its cells lie SQRT2 grid steps apart
        // and fewer are needed. With a grid of 100 and an offset of 250, an axis direction reaches
        // 3 cells to each side and a diagonal one 2.
        const double step_length = double(grid_size) * (k % 2 ? SQRT2 : 1.0);
        const double reach = std::ceil(double(collision_offset) / step_length);
        // The binding keeps the offset within a few grid steps of any sensible value; bound it anyway.
        const int32_t d = int32_t(std::min(reach, 4096.0));
        CellFootprint& clearance = clearance_footprints[std::size_t(k)];
        clearance.origin = s;
        clearance.cells.clear();
        // {-s.y, s.x} is the step turned a quarter left. For s = (1, 0) and d = 1 the cells are
        // (1, -1), (1, 0) and (1, 1).
        for (int32_t i = -d; i <= d; i++) clearance.cells.push_back(s + Cell{-s.y, s.x} * i);
        // Cells on a diagonal line touch only at their corners, so the four edge neighbours of the
        // target cell are added to close the gaps there. For s = (1, 1) these are (0, 1), (1, 2),
        // (2, 1) and (1, 0), present even when the offset is 0.
        if (k % 2) {
            clearance.cells.push_back({s.x - s.y, s.y});
            clearance.cells.push_back({s.x, s.y + s.x});
            clearance.cells.push_back({s.x + s.y, s.y});
            clearance.cells.push_back({s.x, s.y - s.x});
        }
        clearance.finish();
    }
}

// ---- cells of polygons ----

std::vector<Polygon> OpticalRouter::collision_polygons(const Reference& reference, ErrorHandler& error) const {
    return reference_layer_polygons(reference, collision_layers, context, error);
}

std::vector<uint32_t> OpticalRouter::rasterize(const std::vector<Polygon>& polygons, const CellBox& box,
                                               ErrorHandler& error) const {
    return rasterize_cells(polygons, box, grid_size, context, error);
}

// Checks range, then the size of this obstacle, then the running total, all before the grid is
// touched, so a refused obstacle changes neither the grid nor obstacle_cells.
void OpticalRouter::add_obstacle(const Polygon& polygon, ErrorHandler& error) {
    const IntBox bounds = polygon.bounds(context, error);
    if (!error.ok()) return;
    const double corners[4] = {cell_coordinate(bounds.min.x, grid_size), cell_coordinate(bounds.min.y, grid_size),
                               cell_coordinate(bounds.max.x, grid_size), cell_coordinate(bounds.max.y, grid_size)};
    for (double c : corners) {
        // Tested on doubles because casting an out-of-range double to int32_t is undefined. The
        // negated form also rejects NaN, which fails both comparisons.
        if (!(c >= STATE_COORDINATE_MIN && c <= STATE_COORDINATE_MAX)) {
            error.set_error(OBSTACLE_RANGE_MESSAGE);
            return;
        }
    }
    const CellBox box{{int32_t(corners[0]), int32_t(corners[1])}, {int32_t(corners[2]), int32_t(corners[3])}};
    // Both ends of the box are inclusive, hence the + 1: x from 2 to 5 and y from 0 to 9 make 4 *
    // 10 = 40 cells. Widening to 64 bits first keeps the differences from overflowing.
    const int64_t cells = (int64_t(box.max.x) - box.min.x + 1) * (int64_t(box.max.y) - box.min.y + 1);
    if (cells > MAX_RASTER_CELLS) {
        error.set_error(OBSTACLE_SIZE_MESSAGE);
        return;
    }
    // The total counts whole bounding boxes, so overlapping obstacles count more than once and a
    // thin slanted polygon counts as its full box.
    if (obstacle_cells + cells > MAX_OBSTACLE_CELLS) {
        error.set_error(OBSTACLES_SIZE_MESSAGE);
        return;
    }
    const std::vector<uint32_t> bitmap = rasterize({polygon}, box, error);
    if (!error.ok()) return;
    obstacle_cells += cells;
    grid.add_obstacle_cells(box, bitmap);
}

// Lists the covered cells row by row, then the port cells in name order. A port cell that lies
// under a polygon therefore appears twice. Without polygons only the port cells are returned.
std::size_t OpticalRouter::reference_cells(const Reference& reference, std::vector<Cell>& out) const {
    out.clear();
    const auto ports = reference.get_ports(context);
    // Names in order, so that the cell list does not depend on the hash order.
    std::map<std::string, const std::vector<Port>*> named;
    // The map holds pointers into `ports`, which must outlive it.
    for (const auto& [name, list] : ports) named[name] = &list;
    IntBox box = IntBox::empty();
    for (const auto& [name, list] : named)
        if (!list->empty()) box.add(list->front().center);
    // Polygons that fail read as no cells, as an empty reference does: the cell queries have no error channel.
    ErrorHandler own;
    const std::vector<Polygon> polygons = collision_polygons(reference, own);
    if (!own.ok()) return 0;
    for (const Polygon& polygon : polygons) box.merge(polygon.box());
    if (!polygons.empty() && !box.is_empty()) {
        const CellBox cells = box_to_cells(box);
        const std::vector<uint32_t> bitmap = rasterize(polygons, cells, own);
        if (!own.ok()) return 0;
        const int64_t width = int64_t(cells.max.x) - cells.min.x + 1;
        for (int32_t y = cells.min.y; y <= cells.max.y; y++)
            for (int32_t x = cells.min.x; x <= cells.max.x; x++) {
                // Bits run along x, then y, from the minimum cell. In a box starting at (2, 3) and
                // 10 cells wide, cell (4, 6) is bit 3 * 10 + 2 = 32, the lowest bit of the second
                // word.
                const uint64_t bit = uint64_t((int64_t(y) - cells.min.y) * width + (int64_t(x) - cells.min.x));
                if ((bitmap[bit / 32] >> (bit % 32)) & 1u) out.push_back({x, y});
            }
    }
    for (const auto& [name, list] : named)
        for (const Port& port : *list) out.push_back(clamped_cell(port.center, grid_size));
    return out.size();
}

// Finds the cells of a single piece joining p to q: a plain run of cells when the ports line up,
// otherwise the section the maker builds for the sideways offset. Returns 0 with `out` empty when
// q does not face p or is not ahead of it.
std::size_t OpticalRouter::direct_connection_cells(const Port& p, const Port& q, const SBendFactory& maker,
                                                   std::vector<Cell>& out) const {
    out.clear();
    const auto offset = facing_offset(p, q);
    if (!offset || offset->along <= 0) return 0;
    if (offset->lateral == 0) {
        const Cell a = clamped_cell(p.center, grid_size), z = clamped_cell(q.center, grid_size);
        const int64_t dx = int64_t(z.x) - a.x, dy = int64_t(z.y) - a.y;
        // The longer side gives the number of steps, and both end cells are listed: from (2, 5) to
        // (6, 5) n is 4 and five cells come out. Ports in the same cell give that one cell.
        const int64_t n = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
        // A straight longer than any search region is not a piece of a route end.
        if (n > int64_t(STATE_COORDINATE_MAX)) return 0;
        const Cell step{int32_t((dx > 0) - (dx < 0)), int32_t((dy > 0) - (dy < 0))};
        out.reserve(std::size_t(n + 1));
        for (int64_t i = 0; i <= n; i++) out.push_back(a + step * int32_t(i));
        return out.size();
    }
    if (!maker) return 0;
    // A section the maker refuses means no direct connection (no cells); the route build reports the maker's
    // errors when it makes its sections.
    ErrorHandler own;
    std::shared_ptr<Component> section = maker(offset->along, offset->lateral, p.spec, own);
    // Exactly two ports are required because the first in the container's order is taken as the
    // entry and the next as the exit.
    if (!section || !own.ok() || section->ports.size() != 2) return 0;
    Reference reference(section, {0, 0}, 0.0, 1.0, false);
    if (!reference.connect(section->ports.begin()->first, p, 0, context, own) || !own.ok()) return 0;
    const std::vector<Port> exit = reference.get_port(std::next(section->ports.begin())->first, context);
    // Only the entry was attached, to p. The exit is checked against q here, so a section that
    // ends elsewhere or faces another way yields no cells.
    if (exit.size() != 1 || !exit[0].is_connected_to(q)) return 0;
    return reference_cells(reference, out);
}

}  // namespace lumo
