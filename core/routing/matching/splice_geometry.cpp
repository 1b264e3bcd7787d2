// Reading finished routes for geometric matching: sections chained from "P0" to "P1", bends, centre
// lines, insert cells, and the point sets of detours.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "base/parametric_data.h"
#include "geometry/structure.h"
#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "geometry/transform.h"
#include "routing/matching/geometric_matching.h"

namespace lumo {

namespace {

// Database units per μm (dividing rounds correctly, so whole μm stay whole).
constexpr double UNIT = 100000.0;

// |a - b| within the relative and absolute slack of the reference value b.
bool close(double a, double b) { return std::abs(a - b) <= std::abs(b) * 1e-5 + 1e-6; }

// `fmod` keeps the sign of its argument, hence the correction: -90 becomes 270 and 450 becomes 90.
double positive_degrees(double angle) {
    double d = std::fmod(angle, 360.0);
    if (d < 0) d += 360.0;
    return d;
}

// The difference is reduced before the comparison, so the wrap at 360 does not matter: 350 against
// 170 and 10 against 190 both count as opposed.
bool opposed_directions(double a, double b) { return std::abs(positive_degrees(a - b) - 180.0) < 1e-6; }

bool opposed(const Port& a, const Port& b) { return opposed_directions(a.input_direction, b.input_direction); }

// The named port of the reference's component, or null (also when the reference places no element).
const Port* find_port(const Reference& reference, const std::string& name) {
    if (!reference.component || reference.repetition.count() == 0) return nullptr;
    const auto it = reference.component->ports.find(name);
    return it == reference.component->ports.end() ? nullptr : it->second.get();
}

// The port as the reference's first element places it.
std::shared_ptr<Port> placed_port(const Reference& reference, const std::string& name, const GeometryContext& context) {
    const Port* port = find_port(reference, name);
    if (!port) return nullptr;
    return port->transformed(reference.origin, reference.rotation, reference.scaling, reference.x_reflection, context);
}

// The centre and input direction of the named port as placed_port places it, without building the port.
bool placed_end(const Reference& reference, const std::string& name, const GeometryContext& context, IntPoint& center,
                double& direction) {
    // Has to apply the same placement as `placed_port`, or bends would be classified differently
    // from the sections in a chain. Mirroring negates the port's direction before the rotation is
    // added: 30 degrees, mirrored and rotated by 90, gives 60. The direction is not reduced to one
    // turn, which `opposed_directions` does not need. The outputs stay unset on a false return.
    const Port* port = find_port(reference, name);
    if (!port) return false;
    direction = reference.rotation + (reference.x_reflection ? -port->input_direction : port->input_direction);
    center = Port::snapped_center(transform_point(port->center, reference.origin, reference.rotation, reference.scaling,
                                                  reference.x_reflection),
                                  direction, context);
    return true;
}

// A detour spliced in as a rebuilt route: counted and named through its own sections.
bool is_parametric_detour(const Component& component) {
    // The component needs references of its own, because the bend counters descend into them. A
    // parametric bend without references is counted as a single section instead.
    return !component.references.empty() && component.ports.size() == 2 && is_parametric_component(component);
}

}  // namespace

// The names come in the order the component holds its ports, which says nothing about the
// direction of the route. `route_sections` swaps the ends where needed. A component with any 3D
// port is refused.
bool two_port_names(const Component& component, std::string& first, std::string& second) {
    if (component.ports.size() != 2 || !component.ports3d.empty()) return false;
    auto it = component.ports.begin();
    first = it->first;
    second = (++it)->first;
    return true;
}

bool is_corner(const Port& a, const Port& b) {
    const DoublePoint pa = from_database(a.center), pb = from_database(b.center);
    // A shift along only one axis means a straight section. A section shifted along both axes with
    // opposed ends is an S-bend and is excluded by the next line, so only real turns remain.
    if (std::abs(pa.x - pb.x) <= 1e-6 || std::abs(pa.y - pb.y) <= 1e-6) return false;
    return !opposed(a, b);
}

bool is_parametric_component(const Component& component) {
    return component.parametric_data && !component.parametric_data->function_name().empty();
}

// Orders the sections from P0 to P1 by position, since the stored order may differ after a splice.
// It fails when a section lacks exactly two ports, when there is a gap, when a section is left
// over or when the end misses P1. The chain is empty after any failure. A route without references
// succeeds with an empty chain only if P0 and P1 coincide.
bool route_sections(const Component& route, std::vector<RouteSection>& chain, const GeometryContext& context) {
    chain.clear();
    const auto start = route.ports.find("P0");
    const auto end = route.ports.find("P1");
    if (start == route.ports.end() || end == route.ports.end() || !start->second || !end->second) return false;
    std::vector<RouteSection> sections;
    sections.reserve(route.references.size());
    std::string first, second;
    for (const std::shared_ptr<Reference>& reference : route.references) {
        if (!reference || !reference->component || !two_port_names(*reference->component, first, second)) return false;
        RouteSection section{placed_port(*reference, first, context), placed_port(*reference, second, context),
                             reference};
        if (!section.entry || !section.exit) return false;
        sections.push_back(std::move(section));
    }
    DoublePoint current = from_database(start->second->center);
    std::vector<bool> taken(sections.size(), false);
    // The lambda reads `current` by reference, so it follows the walk as that point advances. The
    // slack grows with the coordinate: at 1000 μm it is 0.010001 μm.
    const auto meets = [&](const Port& port) {
        const DoublePoint p = from_database(port.center);
        return close(p.x, current.x) && close(p.y, current.y);
    };
    std::size_t first_free = 0;  // every section before it is taken
    for (std::size_t step = 0; step < sections.size(); step++) {
        std::size_t found = sections.size();
        bool swapped = false;
        while (first_free < sections.size() && taken[first_free]) first_free++;
        // Sections stored in order meet at the first free one, where both scans start.
        for (std::size_t k = first_free; k < sections.size() && found == sections.size(); k++)
            if (!taken[k] && meets(*sections[k].entry)) found = k;
        // Exits are tried only when no free section's entry meets the point, so a section stored
        // in walking direction wins over a reversed one.
        for (std::size_t k = first_free; k < sections.size() && found == sections.size(); k++)
            if (!taken[k] && meets(*sections[k].exit)) {
                found = k;
                swapped = true;
            }
        if (found == sections.size()) {
            chain.clear();
            return false;
        }
        taken[found] = true;
        RouteSection section = sections[found];
        // After the swap, `entry` is the end nearer P0 in walking order. Only the copy placed in
        // the chain changes; the reference and its component are not turned round.
        if (swapped) std::swap(section.entry, section.exit);
        current = from_database(section.exit->center);
        chain.push_back(std::move(section));
    }
    const DoublePoint last = from_database(end->second->center);
    // Every section has been used by now, so the walk must stand at P1. Otherwise the sections
    // form a path that does not belong to this port pair.
    if (!close(current.x, last.x) || !close(current.y, last.y)) {
        chain.clear();
        return false;
    }
    return true;
}

// Counts the corners along the chain and descends into parametric detours. S-bends do not count,
// because `is_corner` rejects opposed ends. A route that cannot be chained also gives 0, so 0 does
// not prove that a route is straight.
uint64_t count_route_bends(const Component& route, const GeometryContext& context) {
    const HierarchyLevel level;
    std::vector<RouteSection> chain;
    if (!route_sections(route, chain, context)) return 0;
    uint64_t count = 0;
    for (const RouteSection& section : chain) {
        if (is_corner(*section.entry, *section.exit)) count++;
        const Component& component = *section.reference->component;
        if (is_parametric_detour(component)) count += count_route_bends(component, context);
    }
    return count;
}

// A linear search keeps the names in the order they were first seen. Repeated names add to the
// existing amount, so each name appears once.
void census_add(BendCensusList& census, const std::string& name, uint64_t amount) {
    for (auto& entry : census)
        if (entry.first == name) {
            entry.second += amount;
            return;
        }
    census.emplace_back(name, amount);
}

// Looks at each reference by itself and needs no complete chain, so it still reports bends where
// `count_route_bends` would give 0. It also lists S-bends, which that function leaves out.
BendCensusList route_bend_census(const Component& route, const GeometryContext& context) {
    const HierarchyLevel level;
    BendCensusList census;
    std::string first, second;
    for (const std::shared_ptr<Reference>& reference : route.references) {
        if (!reference || !reference->component) continue;
        const Component& component = *reference->component;
        if (is_parametric_detour(component)) {
            // A detour is replaced by the census of its own sections. The `continue` keeps its
            // outer ports from being counted as one more bend.
            for (const auto& [name, count] : route_bend_census(component, context)) census_add(census, name, count);
            continue;
        }
        if (!two_port_names(component, first, second)) continue;
        IntPoint a, b;
        double a_direction, b_direction;
        if (!placed_end(*reference, first, context, a, a_direction) ||
            !placed_end(*reference, second, context, b, b_direction))
            continue;
        const DoublePoint pa = from_database(a), pb = from_database(b);
        const double dx = std::abs(pb.x - pa.x), dy = std::abs(pb.y - pa.y);
        // No shift along one of the axes means a straight piece, which has no place in the census.
        if (dx <= 1e-6 || dy <= 1e-6) continue;
        char name[64];
        // Opposed ends make an S-bend, named by its smaller extent: 40 by 5 gives "s_bend_dy5". A
        // 10 by 10 turn gives "bend90_r10". `%g` prints six significant digits, so tiny rounding
        // differences do not split one kind of bend into two names.
        std::snprintf(name, sizeof(name), opposed_directions(a_direction, b_direction) ? "s_bend_dy%g" : "bend90_r%g",
                      std::min(dx, dy));
        census_add(census, name, 1);
    }
    return census;
}

// A positive radius from the caller wins. Otherwise the largest corner decides, each measured by
// its shorter side: corners of 10 by 10 and 20 by 25 give 20. A route that cannot be chained or
// has no corner falls back to 10.
double route_bend_radius(const Component& route, double radius, const GeometryContext& context) {
    if (radius > 0) return radius;
    std::vector<RouteSection> chain;
    if (route_sections(route, chain, context) && !chain.empty()) {
        double largest = 0.0;
        for (const RouteSection& section : chain) {
            if (!is_corner(*section.entry, *section.exit)) continue;
            const DoublePoint a = from_database(section.entry->center), b = from_database(section.exit->center);
            largest = std::max(largest, std::min(std::abs(b.x - a.x), std::abs(b.y - a.y)));
        }
        if (largest > 0) return largest;
    }
    return 10.0;
}

// Takes the first corner found in the first route that has one and ignores the rest, so the result
// stands for the whole group only if its bends are alike. Null routes and routes that cannot be
// chained are passed over.
BendGeometry measure_bend_geometry(const std::vector<std::shared_ptr<Component>>& routes,
                                   const std::function<double(const std::shared_ptr<Component>&)>& measure,
                                   double radius, const DoublePoint& index, const GeometryContext& context) {
    BendGeometry geometry;
    geometry.x_index = index.x;
    geometry.y_index = index.y;
    geometry.index_axis = -1;
    std::vector<RouteSection> chain;
    for (const std::shared_ptr<Component>& route : routes) {
        if (!route || !route_sections(*route, chain, context)) continue;
        for (const RouteSection& section : chain) {
            if (!is_corner(*section.entry, *section.exit)) continue;
            const DoublePoint a = from_database(section.entry->center), b = from_database(section.exit->center);
            geometry.bend_length = measure(section.reference->component);
            // The mean of the two extents equals the radius for a corner with equal sides and
            // evens out small differences between them.
            geometry.bend_radius = (std::abs(b.y - a.y) + std::abs(b.x - a.x)) / 2;
            return geometry;
        }
    }
    // Without a measured corner the length is estimated as a quarter circle times the mean of the
    // two indices. With indices of 2 and 3 and a radius of 10 this gives 2.5 * 15.708 = 39.27.
    geometry.bend_length = (index.x + index.y) / 2 * (M_PI / 2 * radius);
    geometry.bend_radius = radius;
    return geometry;
}

// Reduces a route to the vertices of its centre line. Straight sections add no points, since the
// line between neighbouring vertices already covers them. On failure the line is left empty.
bool route_centre_line(const Component& route, CentreLine& line, const GeometryContext& context) {
    line.clear();
    std::vector<RouteSection> chain;
    if (!route_sections(route, chain, context)) return false;
    CentreLine points;
    points.push_back(from_database(route.ports.at("P0")->center));
    for (const RouteSection& section : chain) {
        const DoublePoint a = from_database(section.entry->center), b = from_database(section.exit->center);
        if (std::abs(b.x - a.x) <= 1e-6 || std::abs(b.y - a.y) <= 1e-6) continue;
        const double g = positive_degrees(section.entry->input_direction);
        const double h = positive_degrees(section.exit->input_direction);
        // The direction at the entry tells along which axis the path comes in, and that decides
        // where the vertex goes. Values of the cosine up to 0.5 count as vertical, which leaves
        // room for slightly tilted ports.
        const bool vertical = std::abs(std::cos(g * M_PI / 180)) <= 0.5;
        if (std::abs(positive_degrees(g - h) - 180.0) < 1e-6) {
            if (vertical) {
                // An S-bend becomes two vertices halfway along its run. Entering horizontally at
                // (0, 0) and leaving at (40, 5) takes the `else` branch and gives (20, 0) and (20,
                // 5).
                points.push_back({a.x, (a.y + b.y) / 2});
                points.push_back({b.x, (a.y + b.y) / 2});
            } else {
                points.push_back({(a.x + b.x) / 2, a.y});
                points.push_back({(a.x + b.x) / 2, b.y});
            }
        } else {
            // The vertex lies where the incoming and outgoing axis lines cross. A path that enters
            // horizontally at (90, 0) and leaves at (100, 10) gets the vertex (100, 0).
            points.push_back(vertical ? DoublePoint{a.x, b.y} : DoublePoint{b.x, a.y});
        }
    }
    points.push_back(from_database(route.ports.at("P1")->center));
    // Each point is compared with the last one kept, so bends that follow each other directly
    // leave no zero-length segments. If P0 and P1 coincide and nothing lies between them, a single
    // point remains.
    line.push_back(points.front());
    for (std::size_t i = 1; i < points.size(); i++)
        if (std::hypot(points[i].x - line.back().x, points[i].y - line.back().y) > 1e-6) line.push_back(points[i]);
    return true;
}

// Lists the segments that run nearly along an axis, meaning that the sideways shift is at most a
// third of the length. From (0, 0) to (30, 10) passes on the x axis, whereas (30, 12) passes on
// neither and gives no run.
std::vector<LineRun> centre_line_runs(const CentreLine& line) {
    std::vector<LineRun> runs;
    for (std::size_t i = 0; i + 1 < line.size(); i++) {
        const DoublePoint& p = line[i];
        const DoublePoint& q = line[i + 1];
        for (int axis = 0; axis < 2; axis++) {
            const double pu = axis_coordinate(p, axis), qu = axis_coordinate(q, axis);
            const double pv = axis_coordinate(p, 1 - axis), qv = axis_coordinate(q, 1 - axis);
            const double e = std::abs(qu - pu);
            if (!(e > 1e-6) || std::abs(qv - pv) > e / 3) continue;
            LineRun run;
            run.segment = i;
            run.axis = uint64_t(axis);
            // `lo` and `hi` are sorted by coordinate whatever the walking direction, and the
            // offsets move with them. From (50, 2) to (20, 0) the run has lo 20, hi 50, lo_offset
            // 0, hi_offset 2, offset 1 and length 30.
            const bool forward = pu <= qu;
            run.lo = forward ? pu : qu;
            run.hi = forward ? qu : pu;
            run.lo_offset = forward ? pv : qv;
            run.hi_offset = forward ? qv : pv;
            run.offset = (pv + qv) / 2;
            run.length = run.hi - run.lo;
            runs.push_back(run);
            // The slope limit can hold for one axis only, so the other need not be tried.
            break;
        }
    }
    return runs;
}

// Picks the longest near-straight section that holds `length` plus a margin at both ends. The
// result has `valid` unset when the route cannot be chained or nothing fits, which `insert_stub`
// checks for.
SpliceCell find_insert_cell(const Component& route, double length, double margin, const GeometryContext& context) {
    std::vector<RouteSection> chain;
    if (!route_sections(route, chain, context)) return {};
    // The requested margin is tried on the whole route first, and a margin of 2 only if that finds
    // nothing. For length 30 and margin 10 a section needs 50 at first, then 34.
    for (const double b : {margin, 2.0}) {
        SpliceCell cell;
        for (std::size_t k = 0; k < chain.size(); k++) {
            const DoublePoint p = from_database(chain[k].entry->center), q = from_database(chain[k].exit->center);
            for (int axis = 0; axis < 2; axis++) {
                const double pu = axis_coordinate(p, axis), qu = axis_coordinate(q, axis);
                const double pv = axis_coordinate(p, 1 - axis), qv = axis_coordinate(q, 1 - axis);
                const double e = std::abs(qu - pu);
                if (e <= 1e-6 || e / 3 < std::abs(qv - pv)) continue;
                // An exact fit is accepted. Among sections of equal length the earliest on the
                // route stays, because a later one has to be strictly longer to replace it.
                if (!(2 * b + length > e) && !(cell.valid && cell.length >= e)) {
                    const bool forward = pu <= qu;
                    cell.valid = true;
                    cell.section = k;
                    cell.axis = axis;
                    cell.lo = forward ? pu : qu;
                    cell.hi = forward ? qu : pu;
                    cell.length = e;
                    cell.lo_offset = forward ? pv : qv;
                    cell.hi_offset = forward ? qv : pv;
                    cell.offset = (pv + qv) / 2;
                    // The ports follow the walking direction while `lo` and `hi` follow the
                    // coordinate, so `start_port` lies at `hi` when the section runs backwards
                    // along the axis.
                    cell.start_port = chain[k].entry;
                    cell.end_port = chain[k].exit;
                    cell.section_reference = chain[k].reference;
                }
                break;
            }
        }
        if (cell.valid) return cell;
    }
    return {};
}

CentreLine snap_points_to_grid(const CentreLine& points, const GeometryContext& context) {
    const double g = from_database(context.grid);
    // The grid count is turned back into μm through whole database units, not by multiplying with
    // `g`, whose rounding error would grow with the count. On a grid of 100 units, 1.2346 becomes
    // 1235 steps and then 1.235. With a grid of 0 the points pass through unchanged, which also
    // avoids a division by zero.
    const auto snap = [&](double v) { return std::nearbyint(v / g) * double(context.grid) / UNIT; };
    CentreLine snapped;
    snapped.reserve(points.size());
    for (const DoublePoint& p : points) snapped.push_back(g > 0 ? DoublePoint{snap(p.x), snap(p.y)} : p);
    return snapped;
}

// Returns the middle of each segment that is at least `minimum` long, so neither the ends of the
// line nor its corners become waypoints. With a minimum of 10, the line (0, 0), (40, 0), (40, 6)
// yields only (20, 0).
CentreLine centre_line_waypoints(const CentreLine& points, double minimum, const GeometryContext& context) {
    CentreLine midpoints;
    for (std::size_t i = 1; i < points.size(); i++) {
        const DoublePoint& a = points[i - 1];
        const DoublePoint& b = points[i];
        if (std::hypot(b.x - a.x, b.y - a.y) >= minimum) midpoints.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
    }
    return snap_points_to_grid(midpoints, context);
}

CentreLine to_user_points(const std::vector<IntPoint>& points) {
    CentreLine out;
    out.reserve(points.size());
    for (const IntPoint& p : points) out.push_back(from_database(p));
    return out;
}

CentreLine trombone_points_um(const DoublePoint& from, const DoublePoint& to, double centre, double width,
                              double depth, int axis, int32_t count, double gap, const GeometryContext& context) {
    // The end points are rounded to database units because `trombone_points` takes integer points,
    // whereas the detour's dimensions are passed on as they are.
    const IntPoint a{nearest_database(from.x), nearest_database(from.y)};
    const IntPoint b{nearest_database(to.x), nearest_database(to.y)};
    return to_user_points(trombone_points(a, b, centre, width, depth, axis, count, gap, context));
}

// Builds six points of a bump on the line between two ends: a lead-in, a foot, two top points, a
// foot and a lead-out. From (0, 0) to (200, 0) with centre 100, width 60 and height 20 they lie at
// x = 29, 58, 92, 108, 142 and 171, with the middle two at y = 20. `centre` is a coordinate, not a
// distance from the start.
CentreLine bump_points(const DoublePoint& from, const DoublePoint& to, double centre, double width, double height,
                       bool along_y) {
    const double ua = along_y ? from.y : from.x, ub = along_y ? to.y : to.x;
    const double va = along_y ? from.x : from.y, vb = along_y ? to.x : to.y;
    // The sign is applied to `l` and `t`, so the points run from `from` to `to` even when the
    // coordinate falls.
    const double s = ub > ua ? 1.0 : -1.0;
    const auto across = [&](double u) {
        // Interpolates the sideways position so that the feet stay on a slanted line. When the
        // ends share the same coordinate along the axis, the start's position is used instead of
        // dividing by zero.
        return std::abs(ub - ua) >= 1e-9 ? va + (u - ua) * (vb - va) / (ub - ua) : va;
    };
    const double l = (width / 2 + 12) * s;
    // Half the top's width never drops below 5, so the two top points stay apart. The minimum
    // takes over for widths under 54.
    const double t = std::max(5.0, width / 2 - 22) * s;
    const double along[6] = {(ua + centre - l) / 2, centre - l, centre - t, centre + t, centre + l, (ub + centre + l) / 2};
    CentreLine points;
    for (int k = 0; k < 6; k++) {
        const double v = across(along[k]) + (k == 2 || k == 3 ? height : 0.0);
        points.push_back(along_y ? DoublePoint{v, along[k]} : DoublePoint{along[k], v});
    }
    return points;
}

std::vector<double> linspace(double a, double b, std::size_t count) {
    std::vector<double> values;
    // A count of 0 or 1 gives the end value `b`, not `a`.
    if (count <= 1) return {b};
    values.reserve(count);
    for (std::size_t k = 0; k + 1 < count; k++) values.push_back(a + double(k) * (b - a) / double(count - 1));
    // `b` is added as it is, so rounding in the formula cannot move the last value. From 0 to 10
    // with five values the result is 0, 2.5, 5, 7.5, 10.
    values.push_back(b);
    return values;
}

std::vector<double> sort_by_distance(std::vector<double> values, double x) {
    // The stable sort keeps the input order of equally distant values, so the result is
    // repeatable: 8, 12, 10 around 10 becomes 10, 8, 12.
    std::stable_sort(values.begin(), values.end(),
                     [x](double a, double b) { return std::abs(a - x) < std::abs(b - x); });
    return values;
}

namespace {

// Repetitions with more elements than this give one box over all of them.
constexpr uint64_t MAX_PLACED_ELEMENTS = 4096;

// The box around the placed corners of a box: mirror across x, rotate, magnify, translate.
DoubleBox placed_box(const DoubleBox& box, const Reference& reference, const IntPoint& offset) {
    // All four corners are placed, because after a rotation any of them can become an extreme. At
    // angles that are not multiples of 90 degrees the result is larger than the rotated box
    // itself. The corner (2, 1), mirrored and rotated by 90 degrees at scale 1, lands at (1, 2)
    // before the shift.
    const double angle = reference.rotation * M_PI / 180;
    const double c = std::cos(angle) * reference.scaling, s = std::sin(angle) * reference.scaling;
    // The element's offset is added to the origin after rotation and scaling, so the offset itself
    // is neither turned nor magnified.
    const DoublePoint shift = from_database(reference.origin + offset);
    DoubleBox placed = DoubleBox::empty();
    for (const DoublePoint& corner : {box.min, DoublePoint{box.max.x, box.min.y}, box.max, DoublePoint{box.min.x, box.max.y}}) {
        const double y = reference.x_reflection ? -corner.y : corner.y;
        placed.add({corner.x * c - y * s + shift.x, corner.x * s + y * c + shift.y});
    }
    return placed;
}

}  // namespace

// Gives one box per structure in the component's own coordinates, which leaves the gaps between
// structures free for detours. On an error it returns what was gathered so far, so the caller has
// to check the error first.
std::vector<DoubleBox> component_obstacle_boxes(const Component& component, const GeometryContext& context,
                                                ErrorHandler& error) {
    std::vector<DoubleBox> boxes;
    for (const auto& [layer, structures] : component.structures) {
        for (const std::shared_ptr<Structure>& structure : structures) {
            if (!structure) continue;
            const IntBox box = structure->bounds(context, error);
            if (!error.ok()) return boxes;
            if (!box.is_empty()) boxes.push_back(from_database(box));
        }
    }
    // Without a box from its own structures, the component is represented by its overall bounding
    // box.
    if (boxes.empty()) {
        const IntBox box = component.bounding_box(false, false, nullptr, context, error);
        if (error.ok()) boxes.push_back(from_database(box));
    }
    return boxes;
}

// Collects the boxes around the routes in the container's coordinates by placing each component's
// boxes at every element of its reference. The routes themselves are left out, or they would block
// their own detours.
std::vector<DoubleBox> host_obstacle_boxes(const Component& container,
                                           const std::vector<std::shared_ptr<Component>>& routes,
                                           const GeometryContext& context, ErrorHandler& error) {
    std::vector<DoubleBox> boxes;
    const std::unordered_set<const Component*> route_set = [&] {
        std::unordered_set<const Component*> set;
        for (const auto& route : routes) set.insert(route.get());
        return set;
    }();
    for (const std::shared_ptr<Reference>& reference : container.references) {
        if (!reference || !reference->component || route_set.count(reference->component.get())) continue;
        bool holds_route = false;
        // A component that contains one of the routes at some depth is skipped as a whole, since
        // its boxes could cover the very route being matched.
        for (const auto& [component, shared] : reference->component->dependencies())
            holds_route = holds_route || route_set.count(component);
        if (holds_route) continue;
        const std::vector<DoubleBox> own = component_obstacle_boxes(*reference->component, context, error);
        if (!error.ok()) return boxes;
        // Past the limit a single box replaces the individual ones: 10000 elements with three
        // boxes each would add 30000 entries. The price is that the gaps between elements count as
        // blocked too.
        if (reference->repetition.count() > MAX_PLACED_ELEMENTS) {
            DoubleBox all = DoubleBox::empty();
            // The corner elements are enough to span the repetition, so the box is found without
            // visiting every element.
            for (const IntPoint& offset : reference->repetition.corner_offsets())
                for (const DoubleBox& box : own) all.merge(placed_box(box, *reference, offset));
            if (!all.is_empty()) boxes.push_back(all);
            continue;
        }
        for (const IntPoint& offset : reference->repetition.offsets())
            for (const DoubleBox& box : own) boxes.push_back(placed_box(box, *reference, offset));
    }
    return boxes;
}

}  // namespace lumo
