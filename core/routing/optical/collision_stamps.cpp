// Collision stamps: a template's shapes on the collision layers reduced to cells once, then turned into
// sixteen oriented footprints (eight directions, two turn senses).

#include <algorithm>
#include <cmath>

#include "routing/optical/grown_templates.h"
#include "routing/optical/optical_router.h"

namespace lumo {

namespace {

// Outward steps of the ports in the template's own frame.
template <std::size_t N>
std::array<Cell, N> outward_steps(PathEventKind kind) {
    // With four ports, ports 0 and 1 face each other along x, ports 2 and 3 along y; passes_filter
    // relies on this same order.
    if constexpr (N == 4) {
        return {Cell{-1, 0}, Cell{1, 0}, Cell{0, -1}, Cell{0, 1}};
    } else {
        if (kind == PathEventKind::bend90) return {Cell{-1, 0}, Cell{0, 1}};
        if (kind == PathEventKind::bend45) return {Cell{-1, 0}, Cell{1, 1}};
        return {Cell{-1, 0}, Cell{1, 0}};
    }
}

int32_t to_cell(int64_t v, int64_t g) { return clamped_cell_coordinate(v, g); }

// Keeps the cells on the template's side of its ports, the port lines included. For a 45 degree
// bend the exit line is the antidiagonal through port 1: with that port at (10, 4), cell (9, 5)
// has sum 14 and stays, cell (10, 5) has sum 15 and goes.
template <std::size_t N>
bool passes_filter(const Cell& c, PathEventKind kind, const std::array<Cell, N>& ports) {
    if constexpr (N == 4) {
        return ports[0].x <= c.x && c.x <= ports[1].x && ports[2].y <= c.y && c.y <= ports[3].y;
    } else {
        if (kind == PathEventKind::bend90) return c.x >= ports[0].x && c.y <= ports[1].y;
        if (kind == PathEventKind::bend45) return c.x >= ports[0].x && c.x + c.y <= ports[1].x + ports[1].y;
        if (kind == PathEventKind::s_bend) return ports[0].x <= c.x && c.x <= ports[1].x;
        return true;
    }
}

// One oriented footprint of a cell list: entered at port 1 for diagonal directions, else at port 0.
template <std::size_t N>
CellFootprint orient_stamp(const std::vector<Cell>& cells, const std::array<Cell, N>& ports, int32_t direction,
                           bool counter_clockwise) {
    bool diagonal;
    const CellTransform t = cell_transform(direction, counter_clockwise, diagonal);
    const Cell entry = diagonal ? ports[1] : ports[0];
    const Cell exit = diagonal ? ports[0] : ports[1];
    CellFootprint footprint;
    // The origin is the exit port as seen from the entry. The cells are shifted the same way, so
    // the entry cell becomes (0, 0). With four ports, only ports 0 and 1 count here.
    footprint.origin = t(exit - entry);
    footprint.cells.reserve(cells.size());
    for (const Cell& c : cells) footprint.cells.push_back(t(c - entry));
    footprint.finish();
    return footprint;
}

}  // namespace

// Copies field by field, as the assignment below does; a field added to the struct must be added
// in both, or copies leave it out.
template <std::size_t N>
ComponentStamp<N>::ComponentStamp(const ComponentStamp& other)
    : reference(other.reference),
      size(other.size),
      origin(other.origin),
      port_cells(other.port_cells),
      footprint_cells(other.footprint_cells),
      clearance_cells(other.clearance_cells),
      footprints(other.footprints),
      clearances(other.clearances),
      cost(other.cost) {}

template <std::size_t N>
ComponentStamp<N>& ComponentStamp<N>::operator=(const ComponentStamp& other) {
    if (this == &other) return *this;
    reference = Reference(other.reference);
    size = other.size;
    origin = other.origin;
    port_cells = other.port_cells;
    footprint_cells = other.footprint_cells;
    clearance_cells = other.clearance_cells;
    footprints = other.footprints;
    clearances = other.clearances;
    cost = other.cost;
    return *this;
}

template struct ComponentStamp<2>;
template struct ComponentStamp<4>;

// Works in the template's own frame: box, port cells, cost of the port offsets, raster of both
// polygon sets, then the turned footprints. On failure it returns false and leaves the stamp
// partly filled.
template <std::size_t N>
bool OpticalRouter::create_stamp(ComponentStamp<N>& stamp, const std::array<std::string, N>& names,
                                 PathEventKind kind, ErrorHandler& error) const {
    const int64_t g = grid_size;
    const auto ports = stamp.reference.get_ports(context);
    IntBox box = IntBox::empty();
    for (const auto& [name, list] : ports)
        if (!list.empty()) box.add(list.front().center);
    const std::vector<Polygon> polygons = collision_polygons(stamp.reference, error);
    if (!error.ok()) return false;
    // Only a warning, since the stamp can still be built from its ports.
    if (polygons.empty() && !collision_layers.empty())
        error.warning(std::string(path_event_part_name(kind)) +
                      " contains no polygons in the provided 'collision_layers'. Collisions cannot be calculated "
                      "for this route section.");
    std::vector<Polygon> grown;
    if (!polygons.empty()) {
        grown = grown_template_polygons(polygons, collision_offset, context, error);
        if (!error.ok()) return false;
        for (const Polygon& polygon : grown) box.merge(polygon.box());
    }
    if (box.is_empty()) box = {{0, 0}, {0, 0}};
    CellBox cells{{to_cell(box.min.x, g), to_cell(box.min.y, g)}, {to_cell(box.max.x, g), to_cell(box.max.y, g)}};

    std::array<IntPoint, N> centres{};
    for (std::size_t i = 0; i < N; i++) {
        auto it = ports.find(names[i]);
        if (it != ports.end() && !it->second.empty()) centres[i] = it->second.front().center;
        stamp.port_cells[i] = {to_cell(centres[i].x, g), to_cell(centres[i].y, g)};
    }

    // Ports off their cell centre: the port cell ends at or beyond the port, and the cost pays the
    // straight from the port to the cell's centre.
    const std::array<Cell, N> steps = outward_steps<N>(kind);
    std::vector<Cell> extra_clearance;
    for (std::size_t i = 0; i < N; i++) {
        const Cell s = steps[i];
        const bool along_x = s.x != 0;
        const double factor = (kind == PathEventKind::bend45 && i == 1) ? SQRT2 : 1.0;
        const int32_t sk = along_x ? s.x : s.y;
        Cell& m = stamp.port_cells[i];
        const int64_t p = along_x ? centres[i].x : centres[i].y;
        int64_t q = int64_t(along_x ? m.x : m.y) * g;
        if (q == p) continue;
        const int64_t half = g / 2;
        // The cell half a step outward of the port; if it differs, the port cell ends short of the
        // port and moves out by one. With g = 10 and step +1, a port at 13 in cell 1 gives
        // floor(23 / 10) = 2 and moves; one at 17 in cell 2 gives floor(27 / 10) = 2 and stays.
        const double moved = std::floor((double(sk) * double(half) + double(p) + double(half)) / double(g));
        if (moved != double(along_x ? m.x : m.y)) {
            m = m + s;
            // The box was taken before the shift, so it has to grow with the port cell for the
            // size and raster below.
            cells.add(m);
            q += sk * g;
            if (kind == PathEventKind::bend45 && i == 1) {
                // A diagonal step from (4, 4) to (5, 5) slips between (5, 4) and (4, 5); both join
                // the clearance, not the footprint.
                extra_clearance.push_back({m.x, m.y - 1});
                extra_clearance.push_back({m.x - 1, m.y});
            }
        }
        // Outward distance from port to cell centre, in cells: the port at 13 moved to cell 2 pays
        // (20 - 13) / 10 = 0.7. This adds to the cost already in the stamp, so a second call on
        // the same stamp would pay again.
        stamp.cost += double(q - p) * sk / double(g) * factor * straight_cost;
    }

    stamp.origin = cells.min;
    stamp.size = {cells.max.x - cells.min.x + 1, cells.max.y - cells.min.y + 1};
    stamp.footprint_cells.clear();
    stamp.clearance_cells = extra_clearance;
    const int64_t width = int64_t(stamp.size.x);
    const auto append = [&](const std::vector<Polygon>& source, std::vector<Cell>& out) {
        if (source.empty()) return true;
        const std::vector<uint32_t> bitmap = rasterize(source, cells, error);
        if (!error.ok()) return false;
        for (int32_t y = cells.min.y; y <= cells.max.y; y++)
            for (int32_t x = cells.min.x; x <= cells.max.x; x++) {
                // With width 5, the cell 3 columns and 7 rows from the box corner has bit 7 * 5 +
                // 3 = 38, which is bit 6 of word 1. The filter reads the shifted port cells, so
                // this must run after the port loop.
                const uint64_t bit = uint64_t((int64_t(y) - cells.min.y) * width + (int64_t(x) - cells.min.x));
                if (((bitmap[bit / 32] >> (bit % 32)) & 1u) && passes_filter<N>({x, y}, kind, stamp.port_cells))
                    out.push_back({x, y});
            }
        return true;
    };
    if (!append(polygons, stamp.footprint_cells) || !append(grown, stamp.clearance_cells)) return false;
    // The ports belong to both lists even where no polygon covers them; a port cell the raster
    // also found is listed twice here.
    for (const Cell& c : stamp.port_cells) {
        stamp.footprint_cells.push_back(c);
        stamp.clearance_cells.push_back(c);
    }
    for (int32_t d = 0; d < 360; d += 45) {
        for (int sense = 0; sense < 2; sense++) {
            const std::size_t index = turn_index(d, sense == 1);
            stamp.footprints[index] = orient_stamp<N>(stamp.footprint_cells, stamp.port_cells, d, sense == 1);
            stamp.clearances[index] = orient_stamp<N>(stamp.clearance_cells, stamp.port_cells, d, sense == 1);
        }
    }
    return error.ok();
}

template bool OpticalRouter::create_stamp<2>(ComponentStamp<2>&, const std::array<std::string, 2>&, PathEventKind,
                                             ErrorHandler&) const;
template bool OpticalRouter::create_stamp<4>(ComponentStamp<4>&, const std::array<std::string, 4>&, PathEventKind,
                                             ErrorHandler&) const;

}  // namespace lumo
