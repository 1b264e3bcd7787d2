// The in-memory scene of a component hierarchy: one cell per distinct component in breadth-first order,
// the component's structures as triangulated geometry, its references as placements, its labels, ports,
// 3D ports and resolved virtual connections as records, then the summaries and the direct field.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/math_constants.h"
#include "base/parallel.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/scene_summaries.h"
#include "viewport/scene/viewport_scene.h"
#include "viewport/scene/viewport_triangulation.h"

namespace lumo {

namespace {

// Structures converted and triangulated together: the polygons of one batch are held at once.
constexpr std::size_t GEOMETRY_BATCH = 8192;
// Structures triangulated by one task, into buffers of its own.
constexpr std::size_t GEOMETRY_TASK = 256;

// Returns false so that a caller can record the error and leave in one statement.
bool fail_with(ErrorHandler& error, const char* message) {
    error.set_error(message);
    return false;
}

// Placements of a reference that is not a whole number of quarter turns are bounded through the convex
// hull of the placed component (the rule of Reference::bounds).
bool quarter_turn(double rotation) {
    // A rotation of 270 rounds to 3 turns and differs by 0, so it passes; 45 rounds to 1 turn and
    // differs by 45. Doubles near 90 lie further apart than the tolerance, so there the angle has
    // to be the exact multiple.
    return std::fabs(double(std::llround(rotation / 90.0)) * 90.0 - rotation) < 1e-16;
}

// The hierarchy as a graph of cell indices: components in breadth-first order (the top first), each with
// the cell of every reference in order.
struct CellGraph {
    // Not owned: the hierarchy below the top component has to outlive the graph.
    std::vector<Component*> components;
    // Entry [i][r] is the cell of reference r of component i, so it stays parallel to that
    // component's references, with repeats kept.
    std::vector<std::vector<uint64_t>> children;
};

// The component list doubles as the queue of the breadth-first walk. A component already seen is
// not queued again, so the walk ends even on a cyclic hierarchy, which is left for post_order to
// find.
bool collect_cells(const std::shared_ptr<Component>& top, CellGraph& graph, ErrorHandler& error) {
    std::unordered_map<const Component*, uint64_t> index;
    graph.components.push_back(top.get());
    index.emplace(top.get(), 0);
    // The list grows inside the loop, so it is walked by index and its size is read again on each
    // pass; an iterator would not survive a reallocation.
    for (std::size_t i = 0; i < graph.components.size(); i++) {
        std::vector<uint64_t> children;
        children.reserve(graph.components[i]->references.size());
        for (const auto& reference : graph.components[i]->references) {
            if (!reference) return fail_with(error, "Viewport scene found a null reference.");
            if (!reference->component) return fail_with(error, "Viewport scene reference is missing a component.");
            // The current size is the index the component gets if it is new, otherwise the first
            // index stays. A top that references A, B and A again gets the children 1, 2, 1 and
            // the list holds three components.
            const auto [it, inserted] = index.try_emplace(reference->component.get(), graph.components.size());
            if (inserted) graph.components.push_back(reference->component.get());
            children.push_back(it->second);
        }
        graph.children.push_back(std::move(children));
    }
    return true;
}

// Cells in post-order (every cell after all cells below it), depth first with an explicit stack; false
// when a cell is met again below itself.
bool post_order(const CellGraph& graph, std::vector<uint64_t>& order) {
    const std::size_t n = graph.components.size();
    std::vector<uint8_t> marks(n, 0);
    std::vector<std::pair<uint64_t, std::size_t>> stack;
    order.reserve(n);
    for (uint64_t start = 0; start < n; start++) {
        if (marks[start]) continue;
        marks[start] = 1;
        stack.push_back({start, 0});
        while (!stack.empty()) {
            // These names refer into the stack's last element, and the push below may move it.
            // That is why the child index is advanced before the push and the loop restarts right
            // after it.
            auto& [cell, next] = stack.back();
            const auto& children = graph.children[cell];
            if (next < children.size()) {
                const uint64_t child = children[next++];
                // A child still on the stack is an ancestor of this cell or the cell itself, hence
                // a cycle. A child marked 2 is just shared by several parents and is passed over.
                if (marks[child] == 1) return false;
                if (marks[child] == 0) {
                    marks[child] = 1;
                    stack.push_back({child, 0});
                }
                continue;
            }
            marks[cell] = 2;
            order.push_back(cell);
            stack.pop_back();
        }
    }
    return true;
}

// Every element must be present; ports need a port spec and 3D ports a mode. Collects the layers of
// structures and labels.
bool check_contents(const CellGraph& graph, std::map<Layer, uint64_t>& layers, uint64_t& structure_total,
                    ErrorHandler& error) {
    // The builder later dereferences structures, labels, ports, specs and modes without testing
    // them, so this pass has to come first and cover all of them.
    for (const Component* component : graph.components) {
        for (const auto& [layer, items] : component->structures)
            for (const auto& structure : items) {
                if (!structure) return fail_with(error, "Viewport scene found a null structure.");
                // The 0 is a placeholder. Indices are given once all layers are known, so that
                // they follow the order of the map and not the order in which layers were met.
                layers.emplace(layer, 0);
                structure_total++;
            }
        for (const auto& [layer, items] : component->labels)
            for (const auto& label : items) {
                if (!label) return fail_with(error, "Viewport scene found a null label.");
                layers.emplace(layer, 0);
            }
        for (const auto& [name, port] : component->ports)
            if (!port || !port->spec) return fail_with(error, "Viewport scene found an invalid port.");
        for (const auto& [name, port] : component->ports3d)
            if (!port || !port->mode) return fail_with(error, "Viewport scene found an invalid 3D port.");
        for (const auto& [name, terminal] : component->terminals)
            if (!terminal) return fail_with(error, "Viewport scene found a null terminal.");
    }
    return true;
}

// Subtree bounds of every cell, ports and labels included, each as Component::bounds gives it. Cells are
// bounded after everything below them, so every call finds its children's boxes (and the hulls that
// rotated placements need) already in the walk and never descends more than one level.
bool cell_bounds(const CellGraph& graph, const std::vector<uint64_t>& order, const GeometryContext& context,
                 std::vector<IntBox>& bounds, ErrorHandler& error) {
    const std::size_t n = graph.components.size();
    std::vector<uint8_t> needs_hull(n, 0);
    // Walked backwards, so each cell comes before the cells below it and its need for a hull is
    // settled when it is passed on. If the top places A at 30 degrees and A places B at 90, both A
    // and B get a hull.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const Component& component = *graph.components[*it];
        for (std::size_t r = 0; r < component.references.size(); r++) {
            const Reference& reference = *component.references[r];
            // A reference with no instances places nothing and so asks for no hull.
            if (reference.repetition.count() != 0 && (needs_hull[*it] || !quarter_turn(reference.rotation)))
                needs_hull[graph.children[*it][r]] = 1;
        }
    }
    // One walk serves all cells; a fresh one per cell would lose the boxes and hulls found below.
    HierarchyWalk walk;
    bounds.assign(n, IntBox{});
    for (const uint64_t cell : order) {
        const Component& component = *graph.components[cell];
        // The hull is made while the cell itself is visited, before the bounds of any parent that
        // will want it.
        if (needs_hull[cell]) component.convex_hull(true, nullptr, walk, context, error);
        IntBox box = component.bounds(false, true, nullptr, walk, context, error);
        box.merge(component.port_bounds(context, error));
        // One test covers the hull, the bounds and the ports, which all report to the same
        // handler.
        if (!error.ok()) return false;
        // A cell with nothing to bound keeps the default box. The result is indexed by cell, not
        // by position in the order.
        if (!box.is_empty()) bounds[cell] = box;
    }
    return true;
}

// Triangulation of a run of structures into buffers of its own (indices relative to its mesh start).
struct GeometryTask {
    std::vector<DoublePoint> mesh_vertices;
    std::vector<ViewportTriangle> triangles;
    std::vector<ViewportEdge> edges;
    // Per structure: mesh vertices, triangles and edges it added.
    std::vector<std::array<uint64_t, 3>> counts;
    // Each task reports to a handler of its own, so threads do not share one; append_task passes
    // warnings and errors on.
    ErrorHandler error;
};

// Handles structures [first, last) of a batch and writes only to its own task, so several can run
// at once. It stops at the first failure, and counts then covers just the structures finished
// before it.
void triangulate_task(const std::vector<Polygon>& polygons, const std::vector<const Structure*>& structures,
                      std::size_t first, std::size_t last, const GeometryContext& context, GeometryTask& task) {
    task.counts.reserve(last - first);
    for (std::size_t k = first; k < last; k++) {
        // Buffer sizes before the structure; what each buffer grows by is the structure's share,
        // which append_task later turns into ranges.
        const uint64_t m = task.mesh_vertices.size(), t = task.triangles.size(), e = task.edges.size();
        const bool ok = structures[k]->kind == CircleKind
                            ? triangulate_viewport_rings(polygons[k], task.mesh_vertices, task.triangles, task.edges,
                                                         task.error)
                            : triangulate_viewport_polygon(polygons[k], context, task.mesh_vertices, task.triangles,
                                                           task.edges, task.error);
        if (!ok) return;
        task.counts.push_back({task.mesh_vertices.size() - m, task.triangles.size() - t, task.edges.size() - e});
    }
}

// Appends the contents of one cell after another to the scene's shared tables. A cell's ranges are
// found from how far the tables grew while it was built, so cells cannot be built in parallel or
// interleaved. The cells must already be sized, the layers numbered and the contents checked.
class SceneBuilder {
public:
    SceneBuilder(ViewportScene& scene, const CellGraph& graph, const std::map<Layer, uint64_t>& layers,
                 const GeometryContext& context, ErrorHandler& error)
        : scene_(scene), graph_(graph), layers_(layers), context_(context), error_(error) {}

    bool build_cell(uint64_t cell, const IntBox& bounds) {
        const Component& component = *graph_.components[cell];
        ViewportCell& record = scene_.cells[cell];
        record.name = component.name;
        record.bounds = bounds;
        // Looks at the cell's own elements only, so a cell with nothing but references starts out
        // false. The pass with propagate_bounds_valid takes the placements into account once all
        // cells exist.
        record.bounds_valid = component.structure_count() > 0 || component.label_count() > 0 ||
                              !component.ports.empty() || !component.ports3d.empty() || !component.terminals.empty();
        // Table sizes before the cell adds anything. With 10 geometry records before and 14 after,
        // the range becomes {10, 4}; a kind the cell lacks gets a count of 0.
        const uint64_t geometry_start = scene_.geometry_records.size();
        const uint64_t placement_start = scene_.placements.size();
        const uint64_t label_start = scene_.labels.size();
        const uint64_t port_start = scene_.ports.size();
        const uint64_t connection_start = scene_.connections.size();
        if (!add_geometry(cell, component) || !add_placements(cell, component)) return false;
        add_labels(cell, component);
        add_ports(cell, component);
        add_connections(cell, component);
        // The tables may have been reallocated: the record is taken again.
        ViewportCell& done = scene_.cells[cell];
        done.geometry_range = {geometry_start, scene_.geometry_records.size() - geometry_start};
        done.placement_range = {placement_start, scene_.placements.size() - placement_start};
        done.label_range = {label_start, scene_.labels.size() - label_start};
        done.port_range = {port_start, scene_.ports.size() - port_start};
        done.connection_range = {connection_start, scene_.connections.size() - connection_start};
        return true;
    }

private:
    bool add_geometry(uint64_t cell, const Component& component) {
        // The layers are flattened into one list with a parallel list of layer indices, so a batch
        // can run across layers without losing the layer of a structure.
        std::vector<const Structure*> structures;
        std::vector<uint64_t> structure_layers;
        for (const auto& [layer, items] : component.structures) {
            // A layer without items may have no index, because check_contents enters a layer only
            // for an element in it; looking it up would throw.
            if (items.empty()) continue;
            const uint64_t layer_index = layers_.at(layer);
            for (const auto& structure : items) {
                structures.push_back(structure.get());
                structure_layers.push_back(layer_index);
            }
        }
        std::vector<Polygon> polygons;
        // For 20000 structures the batches hold 8192, 8192 and 3616. The last one needs 15 tasks:
        // 14 full ones for 3584 structures and one for the remaining 32.
        for (std::size_t first = 0; first < structures.size(); first += GEOMETRY_BATCH) {
            const std::size_t last = std::min(structures.size(), first + GEOMETRY_BATCH);
            polygons.clear();
            polygons.reserve(last - first);
            for (std::size_t k = first; k < last; k++) {
                // Conversion stays on the calling thread because it reports to the shared error
                // handler; only the triangulation below is spread out.
                polygons.push_back(structures[k]->to_polygon(context_, error_));
                if (!error_.ok()) return false;
            }
            const std::vector<const Structure*> batch(structures.begin() + std::ptrdiff_t(first),
                                                      structures.begin() + std::ptrdiff_t(last));
            const std::size_t task_count = (last - first + GEOMETRY_TASK - 1) / GEOMETRY_TASK;
            // Sized before the threads start, so each writes to its own element and no lock is
            // needed.
            std::vector<GeometryTask> tasks(task_count);
            parallel_for(task_count, task_count > 1 ? context_.threads : 1, [&](std::size_t t) {
                triangulate_task(polygons, batch, t * GEOMETRY_TASK, std::min(batch.size(), (t + 1) * GEOMETRY_TASK),
                                 context_, tasks[t]);
            });
            // Appending waits for all tasks and goes in task order, so the order of the records
            // does not depend on which thread finished first.
            for (std::size_t t = 0; t < task_count; t++) {
                if (!append_task(cell, tasks[t], polygons, batch, structure_layers, first, t * GEOMETRY_TASK))
                    return false;
            }
        }
        return true;
    }

    // The records of one task's structures, in order, with its buffers appended behind the scene's.
    bool append_task(uint64_t cell, GeometryTask& task, const std::vector<Polygon>& polygons,
                     const std::vector<const Structure*>& batch, const std::vector<uint64_t>& structure_layers,
                     std::size_t batch_start, std::size_t task_start) {
        for (std::string& warning : task.error.warnings) error_.warning(std::move(warning));
        // Taken before the task's vertices are appended. The task counted its vertices from 0, so
        // with a base of 1000 its triangle {0, 1, 2} is stored as {1000, 1001, 1002}.
        const uint64_t mesh_base = scene_.mesh_vertices.size();
        scene_.mesh_vertices.insert(scene_.mesh_vertices.end(), task.mesh_vertices.begin(), task.mesh_vertices.end());
        for (const ViewportTriangle& t : task.triangles)
            scene_.triangles.push_back({mesh_base + t[0], mesh_base + t[1], mesh_base + t[2]});
        for (const ViewportEdge& e : task.edges) scene_.edges.push_back({mesh_base + e[0], mesh_base + e[1]});
        // Triangles and edges are already appended here, so their starts are the table size less
        // the task's share. The three positions then move on by each structure's counts.
        uint64_t mesh = mesh_base, triangle = scene_.triangles.size() - task.triangles.size(),
                 edge = scene_.edges.size() - task.edges.size();
        for (std::size_t i = 0; i < task.counts.size(); i++) {
            // The polygons and the batch are numbered within the batch, the layers over the whole
            // cell. With batch start 8192, task start 256 and i = 3, k is 259 and the layer is
            // entry 8451.
            const std::size_t k = task_start + i;
            const Polygon& polygon = polygons[k];
            ViewportGeometry record;
            record.cell = cell;
            record.layer = structure_layers[batch_start + k];
            record.source_type = ViewportSourceType(batch[k]->kind);
            record.bounds = polygon.box();
            const uint64_t coordinate_start = scene_.coordinates.size(), ring_start = scene_.ring_ends.size();
            // Ring ends are positions in the scene's coordinate table, not offsets within the
            // record. If the table holds 100 points, an outline of 4 and a hole of 3 add the ends
            // 104 and 107, and the record gets coordinates {100, 7} and two rings. An empty ring
            // adds no end.
            const auto add_ring = [&](const IntRing& ring) {
                if (ring.empty()) return;
                scene_.coordinates.insert(scene_.coordinates.end(), ring.begin(), ring.end());
                scene_.ring_ends.push_back(scene_.coordinates.size());
            };
            // The outline goes in before the holes, so it is the first ring of the record when it
            // has points.
            add_ring(polygon.vertices);
            for (const IntRing& hole : polygon.holes) add_ring(hole);
            record.coordinate_range = {coordinate_start, scene_.coordinates.size() - coordinate_start};
            record.ring_range = {ring_start, scene_.ring_ends.size() - ring_start};
            const auto& [mesh_count, triangle_count, edge_count] = task.counts[i];
            record.mesh_vertex_range = {mesh, mesh_count};
            record.triangle_range = {triangle, triangle_count};
            record.edge_range = {edge, edge_count};
            mesh += mesh_count;
            triangle += triangle_count;
            edge += edge_count;
            scene_.geometry_records.push_back(record);
        }
        // Tested per task in order, so the error passed on is that of the first failing task in
        // the list, whichever failed first in time. The records added so far do not matter, as
        // from_component then gives up the scene.
        if (!task.error.ok()) {
            error_.set_error(task.error.message);
            return false;
        }
        return true;
    }

    bool add_placements(uint64_t cell, const Component& component) {
        const auto& children = graph_.children[cell];
        for (std::size_t r = 0; r < component.references.size(); r++) {
            const Reference& reference = *component.references[r];
            // Adds the instances of the reference itself; repetitions of the parent cell are not
            // multiplied in. A reference with no instances still gets its placement.
            const uint64_t instances = reference.repetition.count();
            // Compared before the addition, since the unsigned sum would wrap silently. With 5
            // left below the maximum, 5 instances are accepted and 6 are refused.
            if (scene_.instance_count > std::numeric_limits<uint64_t>::max() - instances)
                return fail_with(error_, "Viewport scene instance count overflow.");
            scene_.instance_count += instances;
            ViewportPlacement placement;
            placement.parent_cell = cell;
            // The graph lists children in reference order, so the same r serves both.
            placement.child_cell = children[r];
            placement.origin = reference.origin;
            placement.rotation = reference.rotation;
            placement.scaling = reference.scaling;
            placement.x_reflection = reference.x_reflection;
            placement.columns = reference.repetition.columns;
            placement.rows = reference.repetition.rows;
            placement.spacing = reference.repetition.spacing;
            // The same grid once more in doubles: columns step along x only and rows along y only,
            // both starting at the reference's origin.
            placement.grid_origin = {double(reference.origin.x), double(reference.origin.y)};
            placement.column_step = {double(reference.repetition.spacing.x), 0.0};
            placement.row_step = {0.0, double(reference.repetition.spacing.y)};
            scene_.placements.push_back(placement);
        }
        return true;
    }

    // Position, rotation and scaling are stored as the component has them, relative to the cell;
    // no placement is applied.
    void add_labels(uint64_t cell, const Component& component) {
        for (const auto& [layer, items] : component.labels) {
            if (items.empty()) continue;
            const uint64_t layer_index = layers_.at(layer);
            for (const auto& label : items) {
                ViewportLabel record;
                record.cell = cell;
                record.layer = layer_index;
                record.text = label->text;
                record.origin = label->origin;
                record.rotation = label->rotation;
                record.scaling = label->scaling;
                record.anchor = uint32_t(label->anchor);
                record.x_reflection = label->x_reflection;
                scene_.labels.push_back(std::move(record));
            }
        }
    }

    // The planar ports of a cell come before its 3D ports in the table, and each group follows the
    // order of its container.
    void add_ports(uint64_t cell, const Component& component) {
        for (const auto& [name, port] : component.ports) {
            ViewportPort record;
            record.cell = cell;
            record.name = name;
            record.kind = ViewportPortKind::Planar;
            record.center = {port->center.x, port->center.y, 0};
            // The direction is in degrees: 180 becomes PI and gives the unit vector (-1, 0), up to
            // rounding.
            const double angle = port->input_direction / 180.0 * PI;
            record.input_vector = {std::cos(angle), std::sin(angle), 0.0};
            record.bend_radius = port->bend_radius;
            record.width = port->spec->width;
            record.electrical = port->spec->is_electrical();
            record.extended = port->extended;
            record.inverted = port->inverted;
            scene_.ports.push_back(std::move(record));
        }
        for (const auto& [name, port] : component.ports3d) {
            ViewportPort record;
            record.cell = cell;
            record.name = name;
            // Any mode other than a fiber is recorded as Gaussian, so a new mode kind needs a case
            // of its own here. Width, bend radius and the flags keep their defaults for 3D ports.
            record.kind = port->mode->kind == PortModeKind::Fiber ? ViewportPortKind::Fiber : ViewportPortKind::Gaussian;
            record.center = {port->center.x, port->center.y, port->center.z};
            record.input_vector = {port->input_vector.x, port->input_vector.y, port->input_vector.z};
            scene_.ports.push_back(std::move(record));
        }
    }

    // The centre and direction of one end: its reference's element `repetition_index`, planar port first.
    bool resolve_end(const ConnectionEnd& end, double* center, double* normal) const {
        // False means that the end cannot be placed: no component, an index past the repetition or
        // no port of that name. It is not reported as an error.
        if (!end.reference || !end.reference->component) return false;
        const Reference& reference = *end.reference;
        if (end.repetition_index >= reference.repetition.count()) return false;
        // The index is below the repetition's count, so its offset cannot fail.
        ErrorHandler scratch;
        // The element's offset is added to the reference's origin, so the port lands where that
        // one element of the grid puts it, in the coordinates of the parent cell.
        const IntPoint offset = reference.origin + reference.repetition.offset(end.repetition_index, scratch);
        const Component& component = *reference.component;
        if (const auto it = component.ports.find(end.port_name); it != component.ports.end()) {
            const auto placed = it->second->transformed(offset, reference.rotation, reference.scaling,
                                                        reference.x_reflection, context_);
            center[0] = double(placed->center.x);
            center[1] = double(placed->center.y);
            const double angle = placed->input_direction / 180.0 * PI;
            normal[0] = std::cos(angle);
            normal[1] = std::sin(angle);
            return true;
        }
        if (const auto it = component.ports3d.find(end.port_name); it != component.ports3d.end()) {
            // A copy, because transform changes the port in place and the original belongs to a
            // component that other references may share.
            Port3D placed(*it->second);
            placed.transform(offset, reference.rotation, reference.scaling, reference.x_reflection);
            center[0] = double(placed.center.x);
            center[1] = double(placed.center.y);
            // Only the x and y parts are kept, so the direction can be shorter than 1; a port
            // along z gives (0, 0).
            normal[0] = placed.input_vector.x;
            normal[1] = placed.input_vector.y;
            return true;
        }
        return false;
    }

    void add_connections(uint64_t cell, const Component& component) {
        for (std::size_t c = 0; c < component.virtual_connections.size(); c++) {
            const VirtualConnection& connection = component.virtual_connections[c];
            ViewportConnection record;
            record.cell = cell;
            // The position in the component's own list, which stays the same when others are
            // skipped. If the middle one of three cannot be resolved, the records have the ids 0
            // and 2.
            record.definition_id = c;
            // The first end fills elements 0 and 1 of both arrays, the second fills 2 and 3. A
            // connection with just one resolved end is dropped whole.
            if (!resolve_end(connection.first, &record.centers[0], &record.normals[0]) ||
                !resolve_end(connection.second, &record.centers[2], &record.normals[2]))
                continue;
            record.endpoint_names = {connection.first.port_name, connection.second.port_name};
            scene_.connections.push_back(std::move(record));
        }
    }

    // The builder holds references only, so all of these have to outlive it.
    ViewportScene& scene_;
    const CellGraph& graph_;
    const std::map<Layer, uint64_t>& layers_;
    const GeometryContext& context_;
    ErrorHandler& error_;
};

}  // namespace

// Returns null with the error set when the component is missing, the hierarchy is cyclic, an
// element is invalid or a later step fails. A scene under construction is never handed out.
std::shared_ptr<ViewportScene> ViewportScene::from_component(const std::shared_ptr<Component>& component,
                                                             const std::shared_ptr<Technology>& technology,
                                                             const GeometryContext& context, ErrorHandler& error) {
    if (!component) {
        error.set_error("Viewport scene requires a component.");
        return nullptr;
    }
    CellGraph graph;
    if (!collect_cells(component, graph, error)) return nullptr;
    std::vector<uint64_t> order;
    // Settled before the bounds and the summaries, which follow references downwards and rely on a
    // hierarchy without cycles.
    if (!post_order(graph, order)) {
        error.set_error("Viewport scene component hierarchy contains a cycle.");
        return nullptr;
    }
    std::map<Layer, uint64_t> layer_indices;
    uint64_t structure_total = 0;
    if (!check_contents(graph, layer_indices, structure_total, error)) return nullptr;

    auto scene = std::make_shared<ViewportScene>();
    // The map is ordered, so layer indices ascend with the layer. Each index is taken before the
    // push and is thus the position of its own entry.
    for (auto& [layer, index] : layer_indices) {
        index = scene->layers.size();
        scene->layers.push_back(make_viewport_layer(layer, technology.get()));
    }
    std::vector<IntBox> bounds;
    if (!cell_bounds(graph, order, context, bounds, error)) return nullptr;

    const std::size_t n = graph.components.size();
    // Cells have the same indices as in the graph, with the top at 0, so placements can name a
    // child cell whose record is not built yet.
    scene->cells.resize(n);
    scene->geometry_records.reserve(structure_total);
    SceneBuilder builder(*scene, graph, layer_indices, context, error);
    for (uint64_t cell = 0; cell < n; cell++)
        if (!builder.build_cell(cell, bounds[cell])) return nullptr;
    // Comes before the steps below, which build their indices and summaries from these tables.
    if (!scene->check_tables(error)) return nullptr;

    scene->assign_geometry_slots();
    scene->build_grid_index();
    scene->build_cell_layer_lists();
    // The calls of one pass share the marks, and they are zeroed before the next pass, which would
    // otherwise take the cells for visited.
    std::vector<uint8_t> marks(n, 0);
    for (uint64_t cell = 0; cell < n; cell++) propagate_bounds_valid(cell, scene->cells, scene->placements, marks);
    marks.assign(n, 0);
    for (uint64_t cell = 0; cell < n; cell++) accumulate_effective_counts(cell, scene->cells, scene->placements, marks);
    marks.assign(n, 0);
    std::vector<uint64_t> levels(n, 0);
    scene->hierarchy_depth = cell_level(scene->top_cell, scene->cells, scene->placements, levels, marks);
    // Only this step is guarded; an exception from an earlier one leaves the function and no scene
    // is returned.
    try {
        scene->build_direct_field();
    } catch (...) {
        // The field is optional: without memory for it the scene goes on without one.
        scene->direct_field.reset();
    }
    return scene;
}

}  // namespace lumo
