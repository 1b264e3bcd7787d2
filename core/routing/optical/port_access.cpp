// Port access: every device instance used by a net gets an access line per side outside the instance,
// each port on that side an access point on it (ports closer than the routing pitch spread apart), and
// each net end a reserved region beyond its access point and a stub from the device port to it.

#include <algorithm>
#include <cmath>
#include <locale>
#include <map>
#include <sstream>

#include "design/component.h"
#include "design/reference.h"
#include "routing/optical/batch_router.h"
#include "routing/builder/route_sections.h"

namespace lumo {

namespace {

// `device_centre` stays where the device has the port, while `port` is a copy that is moved first
// along the side and then out to the access line. access_line measures the offset between the two.
struct SidePort {
    ReferencePort key;
    IntPoint device_centre{};
    Port port;

    SidePort(ReferencePort end, const IntPoint& centre, const Port& copy)
        : key(std::move(end)), device_centre(centre), port(copy) {}
    SidePort(SidePort&&) noexcept = default;
    // Sorting moves ports by exchange (ports have no assignment).
    SidePort& operator=(SidePort&& other) noexcept {
        key = std::move(other.key);
        device_centre = other.device_centre;
        port.swap(other.port);
        return *this;
    }
};

// Net position and end (0 source, 1 target) of each net end.
using EndTable = std::unordered_map<ReferencePort, std::pair<std::size_t, int>, ReferencePortHash>;

struct Instance {
    std::shared_ptr<Reference> reference;
    int64_t repetition_index = 0;
    std::map<int32_t, std::vector<SidePort>> sides;
};

// 0, 90, 180 or 270 for a port whose outward direction is exactly on an axis; -1 otherwise.
int32_t side_of(const Port& port) {
    // Half a turn from the input direction gives the way out of the device. A port that gets -1 is
    // left out of the sides by prepare and so has no access point.
    const GridDirection d = angle_to_direction(port.input_direction + 180.0);
    return d.exact && is_axis(d.angle) ? d.angle : -1;
}

// Sides 0 and 180 are vertical edges, so their ports are ordered and spread in y; the other two
// sides use x.
int64_t along(int32_t side, const IntPoint& p) { return side == 0 || side == 180 ? p.y : p.x; }
void set_along(int32_t side, IntPoint& p, int64_t v) { (side == 0 || side == 180 ? p.y : p.x) = v; }
void set_across(int32_t side, IntPoint& p, int64_t v) { (side == 0 || side == 180 ? p.x : p.y) = v; }

// Nearest grid line, halves going up: with g = 10, 24 gives 2, 25 gives 3 and -26 gives -3.
// Integer division would round differently below zero.
int64_t floor_cell(int64_t v, int64_t g) { return int64_t(std::floor((double(v) + double(g / 2)) / double(g))); }

// Works in whole cells and keeps one invariant: after step i, the ports up to i are at least
// `pitch` cells apart. Clashes are settled in turn by pushing earlier ports back and the current
// one forward, so a crowded group grows to both sides. With pitch 3, cells 10, 11, 12 become 8,
// 11, 12 and then 8, 11, 14.
void spread_side(std::vector<SidePort>& side, int32_t orientation, IntBox& box, int64_t pitch,
                 const OpticalRouter& router) {
    std::sort(side.begin(), side.end(), [&](const SidePort& a, const SidePort& b) {
        return along(orientation, a.device_centre) < along(orientation, b.device_centre);
    });
    const int64_t g = router.grid_size;
    std::vector<int64_t> k(side.size());
    bool flag = false;
    for (std::size_t i = 0; i < side.size(); i++) {
        k[i] = floor_cell(along(orientation, side[i].device_centre), g);
        if (i > 0 && k[i] < k[i - 1] + pitch) {
            // The last port goes forward whatever the flag says, so in a clash of just two ports
            // the first one stays in place.
            if (flag || i + 1 == side.size()) {
                k[i] = k[i - 1] + pitch;
            } else {
                // Moving one port back can bring it too close to the one before it, so the push is
                // carried on down to the first port.
                for (std::size_t j = i; j-- > 0;)
                    if (k[j + 1] < k[j] + pitch) k[j] = k[j + 1] - pitch;
            }
            flag = !flag;
        }
    }
    for (std::size_t i = 0; i < side.size(); i++) {
        IntPoint centre = side[i].device_centre;
        set_along(orientation, centre, k[i] * g);
        side[i].port.set_center(centre, router.context);
        // The box has to hold the spread positions too, because the access lines of the other
        // sides are measured from it.
        box.add(centre);
    }
}

std::string congestion_message(const SidePort& side_port) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "Port congestion avoidance for port " << side_port.key.port_name;
    if (side_port.key.repetition_index != 0) out << "[" << side_port.key.repetition_index << "]";
    out << " at (" << from_database(side_port.device_centre.x) << ", " << from_database(side_port.device_centre.y)
        << ") requires an offset larger than 2 * radius, which leads to access collisions. Please separate "
           "neighboring ports manually, decrease the collision offset, or increase the routing radius.";
    return out.str();
}

// Finds one coordinate shared by the access points of a side: far enough out for an S-bend over
// the largest port offset, then moved outward onto the grid. A port shifted by more than 2 *
// radius puts an error on its net, unless the net already has one, and does not count towards the
// distance.
int64_t access_line(const std::vector<SidePort>& side, int32_t orientation, const IntBox& box,
                    const OpticalRouter& router, const EndTable& ends, std::vector<BatchNet>& nets) {
    const int64_t r = router.bend_radius;
    const int64_t limit = 2 * r;
    int64_t m = 0;
    for (const SidePort& port : side) {
        const int64_t d = std::llabs(along(orientation, port.port.center) - along(orientation, port.device_centre));
        if (d > limit) {
            auto found = ends.find(port.key);
            if (found != ends.end() && nets[found->second.first].error.empty())
                nets[found->second.first].error = congestion_message(port);
            continue;
        }
        m = std::max(m, d);
    }
    int64_t b = 0;
    if (m > 0) {
        if (m >= limit) {
            b = limit;
        } else {
            const int64_t grid = std::max<int64_t>(router.context.grid, 1);
            // Length of an S-bend of two arcs of radius r with lateral offset m. For r = 10 and m
            // = 4 it is sqrt(36 * 4) = 12, and at m = 2r it reaches 2r, the value used above.
            // Rounding up keeps the bend from being too short.
            b = grid * int64_t(std::ceil(std::sqrt(double(4 * r - m) * double(m)) / double(grid)));
        }
    }
    const int64_t s = orientation == 0 || orientation == 90 ? 1 : -1;
    const int64_t edge = orientation == 0 ? box.max.x : orientation == 90 ? box.max.y : orientation == 180 ? box.min.x : box.min.y;
    const int64_t y0 = edge + s * b;
    const int64_t g = router.grid_size;
    // Rounding may go back towards the device, so the loops step outward until y0 is reached: with
    // g = 10, y0 = 23 on side 0 rounds to 20 and ends at 30, and y0 = -23 on side 180 ends at -30.
    int64_t y = g * floor_cell(y0, g);
    while (s > 0 && y < y0) y += g;
    while (s < 0 && y > y0) y -= g;
    return y;
}

void assign_access(const EndTable& ends, std::vector<BatchNet>& nets, const SidePort& side_port, const IntBox& box,
                   const IntBox& region, OpticalRouter& router, const SBendFactory& factory) {
    auto found = ends.find(side_port.key);
    if (found == ends.end()) return;
    BatchNet& net = nets[found->second.first];
    const int end = found->second.second;
    assign_route_end(end == 0 ? net.source_access : net.target_access, side_port.port);
    net.instance_bounds[std::size_t(end)] = box;
    net.access_region[std::size_t(end)] = region;
    net.access_region_prepared[std::size_t(end)] = region;
    const Port& device = end == 0 ? net.source_port : net.target_port;
    // The access point turned round, so that it can be the other end of a direct connection with
    // the device port. The calls below pass the two ports in the direction of travel, out of the
    // source or into the target.
    const Port reversed(side_port.port.center, side_port.port.input_direction + 180, 0, device.spec, true,
                        !device.inverted, router.context);
    std::vector<Cell> cells;
    if (end == 0) router.direct_connection_cells(device, reversed, factory, cells);
    else router.direct_connection_cells(reversed, device, factory, cells);
    auto& stub = net.stub_cells[std::size_t(end)];
    stub.clear();
    for (const Cell& c : cells) stub.push_back(pack_cell(c));
}

int64_t box_cells(const CellBox& box) {
    const int64_t w = int64_t(box.max.x) - box.min.x + 1, h = int64_t(box.max.y) - box.min.y + 1;
    return w < 1 || h < 1 ? 0 : w * h;
}

}  // namespace

std::optional<Port> resolve_reference_port(const ReferencePort& end, const GeometryContext& context,
                                           ErrorHandler& error) {
    if (!end.reference) {
        error.set_error("Reference port must reference a valid device instance.");
        return std::nullopt;
    }
    std::vector<Port> copies = end.reference->get_port(end.port_name, context);
    // The index picks one copy of the port among the repetitions, so an empty list also ends here.
    if (end.repetition_index < 0 || uint64_t(end.repetition_index) >= copies.size()) {
        error.set_error("Reference port repetition index is out of range.");
        return std::nullopt;
    }
    return std::move(copies[std::size_t(end.repetition_index)]);
}

// Has to run again after a change of access_region, because blocking uses the cells and counts,
// not the region.
void update_access_cells(BatchNet& net, const OpticalRouter& router) {
    for (std::size_t end = 0; end < 2; end++) {
        net.access_cells[end] = router.box_to_cells(net.access_region[end]);
        net.access_cell_count[end] = box_cells(net.access_cells[end]);
    }
}

// Undoes changes made to the regions since prepare; stub cells are not touched.
void restore_access_regions(std::vector<BatchNet>& nets) {
    for (BatchNet& net : nets) {
        net.access_region = net.access_region_prepared;
        net.access_cells = net.access_cells_prepared;
        net.access_cell_count = net.access_cell_count_prepared;
    }
}

// The `reserved` flag makes a repeated call do nothing, so blocks and owners are added once per
// net. Returns the number of box and stub cells handled at both ends, or 0 when nothing was done.
int64_t reserve_access(OpticalRouter& router, BatchNet& net, uint8_t& reserved) {
    if (reserved || !net.error.empty()) return 0;
    reserved = 1;
    int64_t touched = 0;
    for (std::size_t end = 0; end < 2; end++) {
        if (net.access_cell_count[end] > 0) router.grid.block_box(net.access_cells[end]);
        touched += net.access_cell_count[end];
        for (uint64_t packed : net.stub_cells[end]) {
            router.grid.add_owner(unpack_cell(packed), NON_DIRECTIONAL_KIND, net.key);
            router.grid.update_port_access(unpack_cell(packed), NON_DIRECTIONAL_KIND, net.key, true);
        }
        touched += int64_t(net.stub_cells[end].size());
    }
    return touched;
}

// Mirror of reserve_access that reads the current access_cells: they must be the same as when the
// net was reserved, or other cells are unblocked than were blocked. An error on the net does not
// stop it, so a net that failed after reserving still gives its cells back.
int64_t release_access(OpticalRouter& router, BatchNet& net, uint8_t& reserved) {
    if (!reserved) return 0;
    reserved = 0;
    int64_t touched = 0;
    for (std::size_t end = 0; end < 2; end++) {
        if (net.access_cell_count[end] > 0) router.grid.unblock_box(net.access_cells[end]);
        touched += net.access_cell_count[end];
        for (uint64_t packed : net.stub_cells[end]) {
            router.grid.remove_owner(unpack_cell(packed), NON_DIRECTIONAL_KIND, net.key);
            router.grid.update_port_access(unpack_cell(packed), NON_DIRECTIONAL_KIND, net.key, false);
        }
        touched += int64_t(net.stub_cells[end].size());
    }
    return touched;
}

bool BatchRouter::prepare(ErrorHandler& error) {
    if (prepared) {
        if (net_index.size() != nets.size()) rebuild_index();
        return true;
    }
    OpticalRouter& grid_router = *router;
    const int64_t g = grid_router.grid_size;
    EndTable ends;
    // Instances in the order their first end appears (not by address, so that messages do not depend on
    // the memory layout).
    std::vector<Instance> instances;
    std::map<std::pair<const Reference*, int64_t>, std::size_t> instance_index;
    for (std::size_t i = 0; i < nets.size(); i++) {
        for (int end = 0; end < 2; end++) {
            const ReferencePort& port = end == 0 ? nets[i].source_end : nets[i].target_end;
            ends[port] = {i, end};
            const auto key = std::make_pair(port.reference.get(), port.repetition_index);
            if (instance_index.emplace(key, instances.size()).second)
                instances.push_back({port.reference, port.repetition_index, {}});
        }
    }
    // In cells, one more than the collision offset needs: an offset of 25 on a grid of 10 gives 3
    // + 1 = 4.
    const int64_t pitch = int64_t(std::ceil(double(grid_router.collision_offset) / double(g))) + 1;
    const int64_t depth_unit =
        std::max(g, g * int64_t(std::max(grid_router.crossing_stamp.size.x, grid_router.crossing_stamp.size.y)));
    const int64_t base_depth =
        std::max(g, g * int64_t(std::max(grid_router.bend90_stamp.size.x, grid_router.bend90_stamp.size.y)));

    for (Instance& instance : instances) {
        const Reference element = instance.reference->get_repetition_element(uint64_t(instance.repetition_index), error);
        if (!error.ok()) return false;
        const auto ports = element.get_ports(grid_router.context);
        std::map<std::string, const Port*> named;
        for (const auto& [name, list] : ports)
            if (!list.empty()) named[name] = &list.front();
        IntBox box = IntBox::empty();
        // A first point, so that the box is not empty when no port lies on an axis and the element
        // has no polygons.
        if (!named.empty()) box.add(named.begin()->second->center);
        for (const auto& [name, port] : named) {
            const int32_t side = side_of(*port);
            if (side < 0) continue;
            instance.sides[side].emplace_back(ReferencePort{instance.reference, name, instance.repetition_index}, port->center, *port);
            box.add(port->center);
        }
        for (const Polygon& polygon : grid_router.collision_polygons(element, error)) box.merge(polygon.box());
        if (!error.ok()) return false;
        // All sides are spread before the first access line is found: spreading side 0 can raise
        // box.max.y, which the line of side 90 starts from.
        for (auto& [orientation, side] : instance.sides) spread_side(side, orientation, box, pitch, grid_router);
        for (auto& [orientation, side] : instance.sides) {
            const int64_t y = access_line(side, orientation, box, grid_router, ends, nets);
            const std::size_t n = side.size();
            for (std::size_t i = 0; i < n; i++) {
                SidePort& side_port = side[i];
                IntPoint centre = side_port.port.center;
                set_across(orientation, centre, y);
                side_port.port.set_center(centre, grid_router.context);
                const IntPoint a = side_port.port.center;
                // Ports nearer the middle of a side reserve deeper regions: five ports get 0, 1,
                // 2, 1, 0 times depth_unit on top of base_depth.
                const int64_t depth = int64_t(std::min(i, n - 1 - i)) * depth_unit + base_depth;
                IntBox region;
                switch (orientation) {
                    // A line of zero width straight out from the access point, beginning just past
                    // the first grid step: with a.x = 100, g = 10 and depth = 50 it runs from 111
                    // to 159.
                    case 0: region = {{a.x + g + 1, a.y}, {a.x + depth + g - 1, a.y}}; break;
                    case 90: region = {{a.x, a.y + g + 1}, {a.x, a.y + depth + g - 1}}; break;
                    case 180: region = {{a.x - depth - g + 1, a.y}, {a.x - g - 1, a.y}}; break;
                    default: region = {{a.x, a.y - depth - g + 1}, {a.x, a.y - g - 1}}; break;
                }
                assign_access(ends, nets, side_port, box, region, grid_router, s_bend_factory);
            }
        }
    }
    for (BatchNet& net : nets) {
        update_access_cells(net, grid_router);
        net.access_cells_prepared = net.access_cells;
        net.access_cell_count_prepared = net.access_cell_count;
    }
    rebuild_index();
    prepared = true;
    return true;
}

}  // namespace lumo
