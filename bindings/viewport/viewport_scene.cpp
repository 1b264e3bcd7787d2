// The _ViewportScene type: an immutable scene made by its class methods and read as Python records and
// numpy buffers (lengths in user units).

#include "bindings/viewport/viewport_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <unordered_set>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/plain_type.h"
#include "bindings/base/type_registry.h"
#include "bindings/design/component.h"
#include "bindings/routing/arguments.h"
#include "bindings/technology/technology.h"
#include "bindings/viewport/visibility_options.h"
#include "design/component.h"
#include "geometry/label.h"
#include "technology/layer_spec.h"
#include "technology/technology.h"
#include "viewport/requests/packet.h"
#include "viewport/requests/pick.h"
#include "viewport/requests/raster.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo::py {

namespace {

// Turns the port direction from radians into degrees.
constexpr double PI = 3.141592653589793;

// The reference is valid while self lives and the wrapper holds its scene. Code that gives up the
// interpreter lock copies the shared_ptr instead, so that the scene does not depend on the
// wrapper.
ViewportScene& scene_of(PyObject* self) { return *reinterpret_cast<ViewportSceneObject*>(self)->scene; }

// ---- values ----

PyObject* py_u64(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* py_i64(int64_t value) { return PyLong_FromLongLong(value); }
PyObject* py_float(double value) { return PyFloat_FromDouble(value); }
PyObject* py_bool(bool value) { return PyBool_FromLong(value); }
PyObject* py_str(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
// Two overloads for lengths in database units: integer coordinates go through from_database, while
// stored doubles are divided directly and keep their fractions.
double user(int64_t value) { return from_database(value); }
double user(double value) { return value / double(DATABASE_UNIT); }

// Takes over both references, even when one is null. Calls can therefore be nested without checks
// in between: if one value could not be made, the other is released and the error passes up as
// null.
PyObject* py_pair(PyObject* a, PyObject* b) {
    PyRef first(a), second(b);
    if (!first || !second) return nullptr;
    return PyTuple_Pack(2, first.get(), second.get());
}

template <class T>
PyObject* user_point(T x, T y) { return py_pair(py_float(user(x)), py_float(user(y))); }

// Gives ((x min, y min), (x max, y max)).
PyObject* box_to_python(const IntBox& box) {
    return py_pair(user_point(box.min.x, box.min.y), user_point(box.max.x, box.max.y));
}

// The second number is a count and not an end: (10, 3) covers the indices 10, 11 and 12.
PyObject* range_to_python(const ViewportRange& range) { return py_pair(py_u64(range.start), py_u64(range.count)); }

// A dict filled key by key; each value is a new reference, created only while everything before it worked.
class Record {
public:
    Record() : dict_(PyDict_New()) {}
    // Takes over the value's reference. A null value or a failed insertion drops the whole dict,
    // after which further calls just release what they are given, so a chain of sets needs a
    // single test at the end.
    Record& set(const char* key, PyObject* value) {
        PyRef held(value);
        if (dict_ && (!held || PyDict_SetItemString(dict_.get(), key, held.get()) < 0)) dict_.reset();
        return *this;
    }
    bool ok() const { return bool(dict_); }
    // Null after a failure, with the Python exception of the failed step still pending, so a
    // method can return this directly.
    PyObject* release() { return dict_.release(); }

private:
    PyRef dict_;
};

// Shorthand that creates the value only while the record is intact.
#define LUMORA_SET(record, key, value) \
    if ((record).ok()) (record).set(key, value)

// A list of `count` records made by `make(index)`; null with the Python error set when one fails.
template <class Make>
PyObject* record_list(uint64_t count, Make make) {
    // A half-open range of indices; a count of 0 gives an empty list and make is not called.
    return list_of(std::views::iota(uint64_t{0}, count), make);
}

// The validity check of every record method: false with the Python error set when the scene's mapped
// tables failed their checks.
bool viewport_scene_check(PyObject* self) {
    ErrorHandler error;
    // A report can fail in two ways, by collected errors that raise_errors turns into a Python
    // exception and by a false result; both give false.
    const bool valid = scene_of(self).report_validation(error);
    return !raise_errors(error) && valid;
}

// A list of `count` records, each starting with its index as "id"; `fill(record, index)` adds the rest.
template <class Fill>
PyObject* indexed_records(uint64_t count, Fill fill) {
    // The id is the position in the table. It is the number that ranges and references to this
    // table use, so the order of the list must stay that of the table.
    return record_list(count, [&](uint64_t i) {
        Record record;
        LUMORA_SET(record, "id", py_u64(i));
        fill(record, i);
        return record.release();
    });
}

// The records of the items of one of the scene's tables, after the validity check: `fill(record, item)` adds
// the item's fields after its "id".
template <class Item, class Fill>
PyObject* table_records(PyObject* self, std::vector<Item> ViewportScene::*table, Fill fill) {
    // The check comes before the table is read, so a scene that failed validation yields an
    // exception and no partial list.
    if (!viewport_scene_check(self)) return nullptr;
    const std::vector<Item>& items = scene_of(self).*table;
    return indexed_records(items.size(), [&](Record& record, uint64_t i) { fill(record, items[i]); });
}

template <class T>
uint64_t reserved_bytes(const std::vector<T>& table) {
    // Uses the capacity instead of the size, so the figure is the memory held, including reserve
    // space. A vector of 10 items of 8 bytes with room for 16 counts as 128 bytes.
    return uint64_t(table.capacity()) * sizeof(T);
}

// No default case, so a compiler can warn when a new enumerator is missing. A value outside the
// enumeration reaches the last line and reads "unknown".
const char* source_type_name(ViewportSourceType type) {
    switch (type) {
        case ViewportSourceType::Rectangle: return "rectangle";
        case ViewportSourceType::Circle: return "circle";
        case ViewportSourceType::Polygon: return "polygon";
        case ViewportSourceType::Path: return "path";
    }
    return "unknown";
}

const char* port_kind_name(ViewportPortKind kind) {
    switch (kind) {
        case ViewportPortKind::Planar: return "planar";
        case ViewportPortKind::Gaussian: return "gaussian";
        case ViewportPortKind::Fiber: return "fiber";
    }
    return "unknown";
}

// A fresh numpy array of `rows` x `columns` values of `typenum`, filled by `fill(data)`.
template <class Fill>
PyObject* new_array(npy_intp rows, npy_intp columns, int typenum, Fill fill) {
    npy_intp dims[2] = {rows, columns};
    // With columns = 0 just the first dimension is used: 5 rows and 3 columns give shape (5, 3),
    // while 5 rows and 0 columns give shape (5,).
    PyObject* array = PyArray_SimpleNew(columns > 0 ? 2 : 1, dims, typenum);
    // An empty array is returned without calling fill, so the copying functions below are not run
    // on the data pointer of an empty vector.
    if (array && rows > 0) fill(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    return array;
}

// An (N, 2) float64 array of points in user units.
template <class Point>
PyObject* user_points_array(const std::vector<Point>& points) {
    // NumPy stores the new array row by row, so writing x and y in turn fills one row per point.
    return new_array(npy_intp(points.size()), 2, NPY_DOUBLE, [&](void* data) {
        double* out = static_cast<double*>(data);
        for (const Point& p : points) {
            *out++ = user(p.x);
            *out++ = user(p.y);
        }
    });
}

// A uint64 array of `columns` words per item (one dimension for 0) holding the items as laid out in memory.
template <class T>
PyObject* words_array(const std::vector<T>& items, npy_intp columns) {
    // The copy length comes from the item type and the array size from columns, so the two must
    // agree: an item has to be columns * 8 bytes, or 8 bytes when columns is 0. Triangles use 3
    // words (24 bytes) and edges 2 (16 bytes).
    return new_array(npy_intp(items.size()), columns, NPY_UINT64,
                     [&](void* data) { std::memcpy(data, items.data(), items.size() * sizeof(T)); });
}

// ---- class methods ----

PyObject* viewport_scene_from_component(PyObject* cls, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* component_object = nullptr;
    PyObject* technology_object = Py_None;
    if (!parse_arguments(args, kwargs, "O|O:from_component", {"component", "technology"}, &component_object,
                         &technology_object))
        return nullptr;
    // The types are checked by hand because the format takes plain objects; this also allows None
    // for the technology.
    if (!PyObject_TypeCheck(component_object, &python_type<Component>())) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    if (technology_object != Py_None && !PyObject_TypeCheck(technology_object, &python_type<Technology>())) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
        return nullptr;
    }
    // An explicit technology wins over the one of the component. When neither exists the pointer
    // stays null and ViewportScene::from_component receives it that way.
    const std::shared_ptr<Component> component = component_from_python(component_object);
    std::shared_ptr<Technology> technology;
    if (technology_object != Py_None)
        technology = shared_core_of<Technology>(technology_object);
    else if (component)
        technology = component->technology;
    std::shared_ptr<ViewportScene> scene = ViewportScene::from_component(component, technology, geometry_context(), error);
    if (!scene) {
        // Sets a general message just when nothing better is known: a collected error or a pending
        // Python exception is left as the explanation.
        if (error.ok() && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport scene.");
        return nullptr;
    }
    // cls is the class the method was called on, so a call through a subclass allocates an object
    // of that subclass.
    return viewport_scene_wrap(reinterpret_cast<PyTypeObject*>(cls), std::move(scene));
}

PyObject* viewport_scene_open(PyObject* cls, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PathArg path;
    PyObject* technology_object = Py_None;
    PyObject* top_cell_object = Py_None;
    PyObject* cache_dir_object = Py_None;
    if (!parse_arguments(args, kwargs, "O&|OOO:open", {"path", "technology", "top_cell", "cache_dir"},
                         PyUnicode_FSConverter, &path.bytes, &technology_object, &top_cell_object, &cache_dir_object))
        return nullptr;
    // None is passed to the converter too, and whatever technology it yields for None is used for
    // loading. A null result ends the call before the file is opened.
    const std::shared_ptr<Technology> technology = technology_from_python(technology_object);
    if (!technology) return nullptr;
    // The optional separates "no cell named" from an empty name; the core gets a null pointer in
    // the first case and the text in the second.
    std::optional<std::string> top_cell;
    if (top_cell_object != Py_None) {
        if (!PyUnicode_Check(top_cell_object)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'top_cell' must be a string or None.");
            return nullptr;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(top_cell_object, &size);
        if (!text) return nullptr;
        top_cell.emplace(text, std::size_t(size));
    }
    // Three states reach the core: a null pointer for None (the default directory), an empty
    // string (no caching) and a path. The argument is converted even when a technology switches
    // caching off below, so a value of the wrong type still raises.
    std::optional<std::string> cache_dir;
    if (cache_dir_object != Py_None) {
        PathArg dir;
        if (!PyUnicode_FSConverter(cache_dir_object, &dir.bytes)) return nullptr;
        cache_dir = dir.text();
    }
    // An explicit technology switches caching off.
    if (technology_object != Py_None) cache_dir = std::string();
    // The path text and the geometry context are taken while the interpreter lock is held; the
    // work below then uses C++ values alone.
    const std::string layout_path = path.text();
    const GeometryContext context = geometry_context();
    std::shared_ptr<ViewportScene> scene;
    // Standard exceptions are passed on unchanged, and the first handler is there so that the
    // catch-all does not take them. Other exceptions become RuntimeError. Setting that error needs
    // the interpreter lock, so without_interpreter_lock must have taken it back when an exception
    // leaves it.
    try {
        without_interpreter_lock([&] {
            scene = ViewportScene::open(layout_path, technology, top_cell ? &*top_cell : nullptr,
                                        cache_dir ? &*cache_dir : nullptr, context, error);
        });
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to open viewport scene.");
        return nullptr;
    }
    if (!scene) {
        if (error.ok() && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to open viewport scene.");
        return nullptr;
    }
    return viewport_scene_wrap(reinterpret_cast<PyTypeObject*>(cls), std::move(scene));
}

// ---- record methods ----

PyObject* viewport_scene_metadata(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    const ViewportScene& scene = scene_of(self);
    // The top cell stands for the whole scene: its name, bounds and effective geometry count are
    // reported as those of the scene.
    const ViewportCell& top = scene.cells[scene.top_cell];
    const ViewportMappedTables& mapped = scene.mapped;
    // Bytes used in the mapped file, computed from the stored counts and the size of each record;
    // 0 when no geometry is mapped. With 2 geometries, 10 coordinates and 4 triangles this is 2 *
    // 144 + 10 * 16 + 4 * 24 = 544. The factors must follow the file layout when that changes.
    const uint64_t mapped_geometry_bytes =
        mapped.geometry ? 144 * mapped.geometry_count +
                              16 * (mapped.coordinate_stored + mapped.mesh_vertex_stored + mapped.edge_stored +
                                    mapped.grid_entry_count) +
                              24 * mapped.triangle_stored + 8 * (mapped.ring_end_stored + mapped.grid_bin_count)
                        : 0;
    // Memory held by the scene's own vectors, in contrast to the mapped bytes above. Both can be
    // nonzero for one scene, so they are reported separately.
    uint64_t retained_geometry_bytes = reserved_bytes(scene.geometry_records) + reserved_bytes(scene.coordinates) +
                                       reserved_bytes(scene.ring_ends) + reserved_bytes(scene.mesh_vertices) +
                                       reserved_bytes(scene.triangles) + reserved_bytes(scene.edges) +
                                       reserved_bytes(scene.grid_bins) + reserved_bytes(scene.grid_entries);
    if (!scene.validation) retained_geometry_bytes += reserved_bytes(scene.cell_grids);
    // The same calculation for placements: 160 bytes for each placement and 16 for each offset
    // entry.
    const uint64_t mapped_placement_bytes =
        mapped.placements ? 160 * mapped.placement_count + 16 * mapped.placement_offset_count : 0;
    // Null for a scene without a direct field; the related entries below then report 0.
    const ViewportDirectField* field = scene.direct_field.get();
    // The width is widened first, so the whole product is computed in 64 bits. A field of 100 x 50
    // with 2 planes has 10000 values.
    const uint64_t field_values =
        field ? uint64_t(field->width) * field->height * uint64_t(field->planes.size()) : 0;

    Record record;
    LUMORA_SET(record, "name", py_str(top.name));
    LUMORA_SET(record, "bounds", box_to_python(top.bounds));
    LUMORA_SET(record, "bounds_valid", py_bool(top.bounds_valid));
    LUMORA_SET(record, "file_backed", py_bool(scene.file_backed));
    LUMORA_SET(record, "cache_hit", py_bool(scene.cache_hit));
    LUMORA_SET(record, "sidecar_path", py_str(scene.sidecar_path));
    // An index into the list that cells() returns, and the cell at which tree() starts.
    LUMORA_SET(record, "top_cell", py_u64(scene.top_cell));
    LUMORA_SET(record, "cell_count", py_u64(scene.cells.size()));
    LUMORA_SET(record, "hierarchy_depth", py_u64(scene.hierarchy_depth));
    LUMORA_SET(record, "layer_count", py_u64(scene.layers.size()));
    LUMORA_SET(record, "geometry_count", py_u64(scene.geometry_count()));
    LUMORA_SET(record, "placement_count", py_u64(scene.placement_count()));
    LUMORA_SET(record, "instance_count", py_u64(scene.instance_count));
    LUMORA_SET(record, "effective_geometry_count", py_u64(top.effective_geometry_count));
    LUMORA_SET(record, "coordinate_count", py_u64(scene.coordinate_count()));
    LUMORA_SET(record, "mesh_vertex_count", py_u64(scene.mesh_vertex_count()));
    LUMORA_SET(record, "triangle_count", py_u64(scene.triangle_count()));
    LUMORA_SET(record, "edge_count", py_u64(scene.edge_count()));
    LUMORA_SET(record, "mapped_geometry_bytes", py_u64(mapped_geometry_bytes));
    LUMORA_SET(record, "retained_geometry_bytes", py_u64(retained_geometry_bytes));
    LUMORA_SET(record, "mapped_placement_bytes", py_u64(mapped_placement_bytes));
    LUMORA_SET(record, "retained_placement_bytes",
               py_u64(reserved_bytes(scene.placements) + reserved_bytes(scene.placement_offsets)));
    LUMORA_SET(record, "direct_field_path", py_str(scene.direct_field_path));
    LUMORA_SET(record, "direct_field_cache_hit", py_bool(scene.direct_field_cache_hit));
    LUMORA_SET(record, "direct_field_width", py_u64(field ? field->width : 0));
    LUMORA_SET(record, "direct_field_height", py_u64(field ? field->height : 0));
    LUMORA_SET(record, "direct_field_plane_count", py_u64(field ? field->planes.size() : 0));
    // Counts 4 bytes per value when the values are read from the mapping: 10000 values give 40000
    // bytes. Values held in memory appear in the next entry instead.
    LUMORA_SET(record, "mapped_direct_field_bytes", py_u64(field && field->mapped_values ? field_values * 4 : 0));
    LUMORA_SET(record, "retained_direct_field_bytes", py_u64(field ? reserved_bytes(field->values) : 0));
    LUMORA_SET(record, "label_count", py_u64(scene.labels.size()));
    LUMORA_SET(record, "port_count", py_u64(scene.ports.size()));
    LUMORA_SET(record, "connection_count", py_u64(scene.connections.size()));
    return record.release();
}

PyObject* viewport_scene_cells(PyObject* self) {
    return table_records(self, &ViewportScene::cells, [](Record& record, const ViewportCell& cell) {
        LUMORA_SET(record, "name", py_str(cell.name));
        LUMORA_SET(record, "bounds", box_to_python(cell.bounds));
        LUMORA_SET(record, "bounds_valid", py_bool(cell.bounds_valid));
        // Written as a signed number, unlike the ids and counts around it, so a negative slot
        // stays negative in Python.
        LUMORA_SET(record, "geometry_slot", py_i64(cell.geometry_slot));
        // The ranges are (start, count) pairs into the scene-wide tables, so the geometry,
        // placements, labels, ports and connections of a cell can be found without searching those
        // tables.
        LUMORA_SET(record, "geometry_range", range_to_python(cell.geometry_range));
        LUMORA_SET(record, "placement_range", range_to_python(cell.placement_range));
        LUMORA_SET(record, "label_range", range_to_python(cell.label_range));
        LUMORA_SET(record, "port_range", range_to_python(cell.port_range));
        LUMORA_SET(record, "connection_range", range_to_python(cell.connection_range));
        LUMORA_SET(record, "effective_geometry_count", py_u64(cell.effective_geometry_count));
        LUMORA_SET(record, "effective_instance_count", py_u64(cell.effective_instance_count));
    });
}

PyObject* viewport_scene_layers(PyObject* self) {
    return table_records(self, &ViewportScene::layers, [](Record& record, const ViewportLayer& layer) {
        // The pair is (layer, datatype). Geometry and labels do not repeat it; they refer to a
        // layer by its position in this list.
        LUMORA_SET(record, "layer", py_pair(py_u64(layer.layer.layer), py_u64(layer.layer.datatype)));
        LUMORA_SET(record, "name", py_str(layer.name));
        LUMORA_SET(record, "description", py_str(layer.description));
        LUMORA_SET(record, "color",
                   Py_BuildValue("(iiii)", layer.color[0], layer.color[1], layer.color[2], layer.color[3]));
        LUMORA_SET(record, "pattern", py_str(fill_pattern_name(FillPattern(layer.pattern))));
    });
}

PyObject* viewport_scene_geometry(PyObject* self) {
    // Checked before the first record is read and again at the end, with all reads from the tables
    // in between.
    if (!viewport_scene_check(self)) return nullptr;
    ViewportScene& scene = scene_of(self);
    Record result;
    // Each record carries ranges into the shared arrays added below, so a consumer slices
    // coordinates, rings, vertices, triangles and edges by (start, count) instead of getting
    // separate arrays for each shape.
    LUMORA_SET(result, "records", indexed_records(scene.geometry_count(), [&](Record& record, uint64_t i) {
        const ViewportGeometry geometry = scene.geometry(i);
        LUMORA_SET(record, "cell", py_u64(geometry.cell));
        LUMORA_SET(record, "layer", py_u64(geometry.layer));
        LUMORA_SET(record, "source_type", PyUnicode_FromString(source_type_name(geometry.source_type)));
        LUMORA_SET(record, "bounds", box_to_python(geometry.bounds));
        LUMORA_SET(record, "coordinate_range", range_to_python(geometry.coordinate_range));
        LUMORA_SET(record, "ring_range", range_to_python(geometry.ring_range));
        LUMORA_SET(record, "mesh_vertex_range", range_to_python(geometry.mesh_vertex_range));
        LUMORA_SET(record, "triangle_range", range_to_python(geometry.triangle_range));
        LUMORA_SET(record, "edge_range", range_to_python(geometry.edge_range));
    }));
    // The arrays made from the materialized tables are copies. Python code may change or keep them
    // without affecting the scene.
    const auto& coordinates = scene.materialize_coordinates();
    LUMORA_SET(result, "coordinates", user_points_array(coordinates));
    const auto& ring_ends = scene.materialize_ring_ends();
    // One dimension, since a ring end is a single index.
    LUMORA_SET(result, "ring_ends", words_array(ring_ends, 0));
    const auto& mesh_vertices = scene.materialize_mesh_vertices();
    LUMORA_SET(result, "mesh_vertices", user_points_array(mesh_vertices));
    const auto& triangles = scene.materialize_triangles();
    LUMORA_SET(result, "triangles", words_array(triangles, 3));
    const auto& edges = scene.materialize_edges();
    LUMORA_SET(result, "edges", words_array(edges, 2));
    PyRef built(result.release());
    // The tables are read after the first check, so the state is tested once more. If a failure
    // was recorded meanwhile, built releases the finished dict and the exception is returned in
    // its place.
    if (!built || !viewport_scene_check(self)) return nullptr;
    return built.release();
}

PyObject* viewport_scene_placements(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    ViewportScene& scene = scene_of(self);
    // Takes the placements as one table, so the id in each record is the placement id that tree()
    // accepts in its path argument.
    const auto& placements = scene.materialize_placements();
    PyRef list(indexed_records(placements.size(), [&](Record& record, uint64_t i) {
        const ViewportPlacement& placement = placements[i];
        LUMORA_SET(record, "parent_cell", py_u64(placement.parent_cell));
        LUMORA_SET(record, "child_cell", py_u64(placement.child_cell));
        LUMORA_SET(record, "origin", user_point(placement.origin.x, placement.origin.y));
        LUMORA_SET(record, "rotation", py_float(placement.rotation));
        LUMORA_SET(record, "scaling", py_float(placement.scaling));
        LUMORA_SET(record, "x_reflection", py_bool(placement.x_reflection));
        // An array of references stays one record: columns, rows and spacing describe its
        // repetitions, and a consumer has to expand them itself.
        LUMORA_SET(record, "columns", py_u64(placement.columns));
        LUMORA_SET(record, "rows", py_u64(placement.rows));
        LUMORA_SET(record, "spacing", user_point(placement.spacing.x, placement.spacing.y));
    }));
    // The list is given out only after the second check, for the same reason as in
    // viewport_scene_geometry.
    if (!list || !viewport_scene_check(self)) return nullptr;
    return list.release();
}

PyObject* viewport_scene_labels(PyObject* self) {
    return table_records(self, &ViewportScene::labels, [](Record& record, const ViewportLabel& label) {
        LUMORA_SET(record, "cell", py_u64(label.cell));
        LUMORA_SET(record, "layer", py_u64(label.layer));
        LUMORA_SET(record, "text", py_str(label.text));
        // The origin is a length and is converted to user units; rotation and scaling are passed
        // on as stored.
        LUMORA_SET(record, "origin", user_point(label.origin.x, label.origin.y));
        LUMORA_SET(record, "rotation", py_float(label.rotation));
        LUMORA_SET(record, "scaling", py_float(label.scaling));
        LUMORA_SET(record, "anchor", py_str(anchor_to_string(Anchor(label.anchor))));
        LUMORA_SET(record, "x_reflection", py_bool(label.x_reflection));
    });
}

PyObject* viewport_scene_ports(PyObject* self) {
    return table_records(self, &ViewportScene::ports, [](Record& record, const ViewportPort& port) {
        // A direction and not a position, so its components are not converted to user units,
        // unlike the center.
        const auto& v = port.input_vector;
        LUMORA_SET(record, "cell", py_u64(port.cell));
        LUMORA_SET(record, "name", py_str(port.name));
        LUMORA_SET(record, "kind", PyUnicode_FromString(port_kind_name(port.kind)));
        LUMORA_SET(record, "center",
                   Py_BuildValue("(ddd)", user(port.center[0]), user(port.center[1]), user(port.center[2])));
        LUMORA_SET(record, "input_vector", Py_BuildValue("(ddd)", v[0], v[1], v[2]));
        // The angle in the xy plane in degrees, from -180 to 180; the z component does not enter.
        // The vector (0, 1, 0) gives 90 and (-1, 0, 0) gives 180.
        LUMORA_SET(record, "input_direction", py_float(std::atan2(v[1], v[0]) * 180.0 / PI));
        LUMORA_SET(record, "bend_radius", py_float(user(port.bend_radius)));
        LUMORA_SET(record, "width", py_float(user(port.width)));
        LUMORA_SET(record, "electrical", py_bool(port.electrical));
        LUMORA_SET(record, "extended", py_bool(port.extended));
        LUMORA_SET(record, "inverted", py_bool(port.inverted));
    });
}

PyObject* viewport_scene_connections(PyObject* self) {
    return table_records(self, &ViewportScene::connections, [](Record& record, const ViewportConnection& connection) {
        // Four numbers hold two points: (c[0], c[1]) belongs to the first endpoint and (c[2],
        // c[3]) to the second, in the order of endpoint_names. The normals are laid out the same
        // way but stay unconverted.
        const auto& c = connection.centers;
        const auto& n = connection.normals;
        LUMORA_SET(record, "cell", py_u64(connection.cell));
        LUMORA_SET(record, "definition_id", py_u64(connection.definition_id));
        LUMORA_SET(record, "endpoint_names",
                   py_pair(py_str(connection.endpoint_names[0]), py_str(connection.endpoint_names[1])));
        LUMORA_SET(record, "centers", py_pair(user_point(c[0], c[1]), user_point(c[2], c[3])));
        LUMORA_SET(record, "normals", Py_BuildValue("((dd)(dd))", n[0], n[1], n[2], n[3]));
    });
}

// ---- viewer requests ----

// Runs core work without the interpreter lock; false when it failed (an error left in the collector, or
// RuntimeError with `fallback` for an exception other than a standard one, which goes on to the guard).
template <class Work>
bool run_core(ErrorHandler& error, const char* fallback, Work&& work) {
    // The order of the handlers matters: without the first, the catch-all would also take standard
    // exceptions and replace their message with the fallback.
    try {
        without_interpreter_lock(work);
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, fallback);
        return false;
    }
    // Work may return normally and still have reported an error, so the collector has the last
    // word.
    return error.ok();
}

// Runs a request that frames its packet as sections; an empty packet without a reported error is a failure
// too, never an empty result. The bytes object is made with the lock held and filled without it (nothing
// else sees it yet), and the sections are freed without it too. With `offered` bytes, a bytes object of that
// size is made first and offered to the request as the packet's storage; a request that writes its packet
// there returns it (cut to the packet's size), else it is dropped.
template <class Work>
PyObject* run_packet_request(PyObject* self, ErrorHandler& error, const char* fallback, Work work,
                             uint64_t offered = 0) {
    // A share of its own keeps the scene alive while other Python threads run during the work.
    std::shared_ptr<ViewportScene> scene = reinterpret_cast<ViewportSceneObject*>(self)->scene;
    ViewportPacket packet;
    PyRef storage;
    // An offer too large for a bytes object is ignored, and the request then builds its sections
    // in the ordinary way.
    if (offered != 0 && offered <= uint64_t(PY_SSIZE_T_MAX)) {
        // The bytes object is created without initial contents, so it may be returned only if the
        // request reports that it has filled it.
        storage.reset(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(offered)));
        if (!storage) return nullptr;
        packet.storage = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(storage.get()));
        packet.storage_size = offered;
    }
    bool made = false;
    if (!run_core(error, fallback, [&] { made = work(*scene, packet); })) return nullptr;
    // Reached when no error was collected, so the fallback text is the one explanation the caller
    // gets.
    if (!made || packet.total == 0) {
        PyErr_SetString(PyExc_RuntimeError, fallback);
        return nullptr;
    }
    // The packet is already in the offered bytes. With 1000 bytes offered and 1000 used, the same
    // object is returned without a copy; with 600 used, a new object of 600 bytes is made from its
    // start.
    if (packet.placed) {
        if (packet.total == packet.storage_size) return storage.release();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet.storage), Py_ssize_t(packet.total));
    }
    // The unused offer is released before the final object is allocated, so that both large blocks
    // are not held at the same time.
    storage.reset();
    if (packet.total > uint64_t(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyRef bytes(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(packet.total)));
    if (!bytes) return nullptr;
    // The address is taken while the lock is held, because the block below must not call into
    // Python.
    char* at = PyBytes_AS_STRING(bytes.get());
    without_interpreter_lock([&] {
        packet.write(reinterpret_cast<uint8_t*>(at));
        packet.sections = {};
    });
    return bytes.release();
}

PyObject* viewport_scene_query(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // The format has no keyword-only marker, so the limit is enforced by hand: the four bounds may
    // be positional and the rest must be named.
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport query options are keyword-only.");
        return nullptr;
    }
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, width = 0, height = 0, min_pixels = 0;
    unsigned long long generation = 0, max_instances = 200000, max_depth = 0;
    PyObject* hidden_layers = Py_None;
    PyObject* hidden_cells = Py_None;
    PyObject* hidden_references = Py_None;
    if (!parse_arguments(args, kwargs, "dddd|KKKdddOOO:query",
                         {"x0", "y0", "x1", "y1", "generation", "max_instances", "max_depth", "viewport_width",
                          "viewport_height", "min_cell_pixels", "hidden_layers", "hidden_cells", "hidden_references"},
                         &x0, &y0, &x1, &y1, &generation, &max_instances, &max_depth, &width, &height, &min_pixels,
                         &hidden_layers, &hidden_cells, &hidden_references))
        return nullptr;
    // NaN and infinities are refused here, before they can enter the coordinate calculations of
    // the core.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        PyErr_SetString(PyExc_ValueError, "Viewport query bounds must be finite.");
        return nullptr;
    }
    // Zero is accepted for all three values, as it is the default when the caller gives no
    // viewport size or minimum.
    for (double v : {width, height, min_pixels})
        if (!std::isfinite(v) || v < 0) {
            PyErr_SetString(PyExc_ValueError,
                            "Viewport dimensions and minimum cell pixels must be finite and non-negative.");
            return nullptr;
        }
    std::vector<uint64_t> keys;
    ViewportVisibility visibility;
    // The last argument limits the number of hidden layers; all bits set means in effect no limit,
    // in contrast to raster. These arguments are Python objects and must be turned into C++ values
    // before the lock is released.
    if (!parse_hidden_layers(hidden_layers, keys, ~uint64_t(0)) ||
        !parse_visibility_filters(hidden_cells, hidden_references, visibility))
        return nullptr;
    // The lambda refers to the locals of this function, which is allowed because
    // run_packet_request finishes the work before it returns.
    return run_packet_request(self, error, "Unable to query viewport scene.",
                              [&](const ViewportScene& scene, ViewportPacket& packet) {
                                  return scene.query_packet(x0, y0, x1, y1, generation, max_instances, max_depth,
                                                            width, height, min_pixels, keys, visibility, packet,
                                                            error);
                              });
}

PyObject* viewport_scene_assets(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    unsigned long long generation = 0;
    // The generation is the one option, so it may also be given by position, and no limit is
    // checked.
    if (!parse_arguments(args, kwargs, "|K:assets", {"generation"}, &generation)) return nullptr;
    // No storage is offered, because the size of the packet is not known here; it is assembled
    // from its sections afterwards.
    return run_packet_request(self, error, "Unable to build viewport assets.",
                              [&](const ViewportScene& scene, ViewportPacket& packet) {
                                  return scene.assets_packet(generation, packet, error);
                              });
}

PyObject* viewport_scene_raster(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport raster options are keyword-only.");
        return nullptr;
    }
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, dpr = 0;
    // Taken as objects and converted one by one below, since the "K" format does not check for
    // overflow. Seven come before the DPR; the eighth is the depth.
    PyObject* integers[8] = {};
    const char* mode = nullptr;
    PyObject* hidden_layers = Py_None;
    PyObject* hidden_cells = Py_None;
    PyObject* hidden_references = Py_None;
    // The bar stands after hidden_layers, so everything up to it must be given even though the
    // options are keyword-only. Just hidden_cells and hidden_references may be left out.
    if (!parse_arguments(args, kwargs, "ddddOOOOOOOdsOO|OO:raster",
                         {"viewport_world_x0", "viewport_world_y0", "viewport_world_x1", "viewport_world_y1",
                          "generation", "content_width", "content_height", "viewport_width", "viewport_height",
                          "viewport_pixel_x", "viewport_pixel_y", "effective_dpr", "display_mode", "max_depth",
                          "hidden_layers", "hidden_cells", "hidden_references"}, &x0, &y0, &x1, &y1, &integers[0],
                         &integers[1], &integers[2], &integers[3], &integers[4], &integers[5], &integers[6], &dpr,
                         &mode, &integers[7], &hidden_layers, &hidden_cells, &hidden_references))
        return nullptr;
    // generation, content width and height, viewport width and height, pixel x and y, max depth
    uint64_t values[8];
    // The conversion raises for a negative number or one beyond 64 bits. The pending exception is
    // tested each time, so the first bad argument is the one reported.
    for (int k = 0; k < 8; k++) {
        values[k] = PyLong_AsUnsignedLongLong(integers[k]);
        if (PyErr_Occurred()) return nullptr;
    }
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(dpr)) {
        PyErr_SetString(PyExc_ValueError, "Viewport raster bounds and DPR must be finite.");
        return nullptr;
    }
    // Must come before the request at the end, where the content width and height determine how
    // many bytes are allocated for the packet.
    if (!raster_dimensions_valid(values[1], values[2], values[3], values[4], values[5], values[6])) {
        PyErr_SetString(PyExc_ValueError, "Viewport raster dimensions are outside the supported range.");
        return nullptr;
    }
    // 2147483647 is the largest signed 32-bit integer; that depth is still accepted and 2147483648
    // is not.
    if (values[7] > 2147483647) {
        PyErr_SetString(PyExc_ValueError, "Viewport raster depth exceeds the supported range.");
        return nullptr;
    }
    uint32_t display_mode = 0;
    // The names are compared exactly, including case. They map to 0, 1 and 2, the numbers that the
    // rasterizer receives.
    if (std::strcmp(mode, "outline") == 0) {
        display_mode = 0;
    } else if (std::strcmp(mode, "filled") == 0) {
        display_mode = 1;
    } else if (std::strcmp(mode, "hatched") == 0) {
        display_mode = 2;
    } else {
        PyErr_SetString(PyExc_ValueError, "Viewport raster display mode must be outline, filled, or hatched.");
        return nullptr;
    }
    std::vector<uint64_t> keys;
    ViewportVisibility visibility;
    // Unlike query and pick, raster limits the hidden layers to VIEWPORT_MAX_HIDDEN_ITEMS.
    if (!parse_hidden_layers(hidden_layers, keys, VIEWPORT_MAX_HIDDEN_ITEMS) ||
        !parse_visibility_filters(hidden_cells, hidden_references, visibility))
        return nullptr;
    // The packet size can be computed from the content size, so the final argument offers storage
    // of 56 bytes plus the image section. A packet that fills it exactly is returned without being
    // copied.
    return run_packet_request(self, error, "Unable to rasterize viewport scene.",
                              [&](const ViewportScene& scene, ViewportPacket& packet) {
                                  return scene.raster(x0, y0, x1, y1, values[0], values[1], values[2], values[3],
                                                      values[4], values[5], values[6], dpr, display_mode, values[7],
                                                      keys, visibility, packet, error);
                              },
                              56 + raster_image_section_bytes(values[1], values[2]));
}

PyObject* viewport_scene_pick(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // The position may be positional and the remaining options must be named, again enforced by
    // hand.
    if (PyTuple_GET_SIZE(args) > 2) {
        PyErr_SetString(PyExc_TypeError, "Viewport pick options are keyword-only.");
        return nullptr;
    }
    double x = 0, y = 0;
    unsigned long long max_depth = 0;
    PyObject* hidden_layers = Py_None;
    PyObject* hidden_cells = Py_None;
    PyObject* hidden_references = Py_None;
    if (!parse_arguments(args, kwargs, "dd|KOOO:pick",
                         {"x", "y", "max_depth", "hidden_layers", "hidden_cells", "hidden_references"}, &x, &y,
                         &max_depth, &hidden_layers, &hidden_cells, &hidden_references))
        return nullptr;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        PyErr_SetString(PyExc_ValueError, "Viewport pick position must be finite.");
        return nullptr;
    }
    std::vector<uint64_t> keys;
    ViewportVisibility visibility;
    if (!parse_hidden_layers(hidden_layers, keys, ~uint64_t(0)) ||
        !parse_visibility_filters(hidden_cells, hidden_references, visibility))
        return nullptr;
    // This share covers the search without the lock and the lookups after it, so the indices in
    // the result refer to the same scene that was searched.
    std::shared_ptr<ViewportScene> scene = reinterpret_cast<ViewportSceneObject*>(self)->scene;
    ViewportPickResult result;
    bool hit = false;
    // The hit is reported through a captured variable, since run_core itself just tells whether
    // the work went through. A miss is therefore not a failure.
    if (!run_core(error, "Unable to pick viewport scene.",
                  [&] { hit = scene->pick(x, y, max_depth, keys, visibility, result, error); }))
        return nullptr;
    // Nothing at the position gives None, which callers can tell apart from an exception.
    if (!hit) Py_RETURN_NONE;
    // The result holds indices; names and layer numbers are looked up here, and the ids in the
    // record match the lists of cells() and layers().
    const ViewportCell& cell = scene->cells[result.cell];
    const ViewportLayer& layer = scene->layers[result.layer];
    const DoubleBox& box = result.aabb;
    Record record;
    LUMORA_SET(record, "cell_id", py_u64(result.cell));
    LUMORA_SET(record, "cell_name", py_str(cell.name));
    LUMORA_SET(record, "geometry_id", py_u64(result.geometry));
    LUMORA_SET(record, "layer_id", py_u64(result.layer));
    LUMORA_SET(record, "layer", Py_BuildValue("(II)", layer.layer.layer, layer.layer.datatype));
    LUMORA_SET(record, "layer_name", py_str(layer.name));
    LUMORA_SET(record, "depth", py_u64(result.depth));
    // The box is passed on without conversion, as a flat list of x min, y min, x max and y max.
    LUMORA_SET(record, "aabb", Py_BuildValue("[dddd]", box.min.x, box.min.y, box.max.x, box.max.y));
    // Two lists that describe the occurrence that was hit, as the core filled them; the cell and
    // geometry ids alone do not tell repeated occurrences apart.
    LUMORA_SET(record, "placement_path", u64_vector_to_list(result.placement_path));
    LUMORA_SET(record, "repetition_path", u64_vector_to_list(result.repetition_path));
    return record.release();
}

// Occurrence bounds of `cell` under the first `count` transforms.
PyObject* occurrence_bboxes(const ViewportScene& scene, uint64_t cell, const std::vector<ViewportTransform>& transforms,
                            uint64_t count) {
    const ViewportCell& record = scene.cells[cell];
    // A cell without valid bounds has no box to transform, so the list is empty whatever number
    // was asked for.
    if (!record.bounds_valid) count = 0;
    // Limits the count to the transforms that exist, so a caller may pass a larger number.
    count = std::min<uint64_t>(count, transforms.size());
    const DoubleBox bounds = lumo::user_box(record.bounds);
    return record_list(count, [&](uint64_t i) {
        // The same local box is placed once per occurrence: a cell with three transforms gives
        // three boxes, in the order of the transforms.
        const DoubleBox box = transform_box(bounds, transforms[i]);
        return Py_BuildValue("(dddd)", box.min.x, box.min.y, box.max.x, box.max.y);
    });
}

PyObject* viewport_scene_cell_bboxes(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    unsigned long long cell_id = 0;
    if (!parse_arguments(args, kwargs, "K:cell_bboxes", {"cell_id"}, &cell_id)) return nullptr;
    if (!viewport_scene_check(self)) return nullptr;
    const ViewportScene& scene = scene_of(self);
    // Has to come before the id is used as an index. The valid ids are 0 to the number of cells
    // minus 1.
    if (cell_id >= scene.cells.size()) {
        PyErr_SetString(PyExc_ValueError, "'cell_id' is out of range.");
        return nullptr;
    }
    std::vector<ViewportTransform> transforms;
    // On failure the reason stays in error, and no Python exception is set here.
    if (!cell_occurrence_transforms(scene, cell_id, transforms, error)) return nullptr;
    return occurrence_bboxes(scene, cell_id, transforms, transforms.size());
}

// Upper limit for the nodes of one tree call. A larger max_nodes is reduced to it without an
// error.
constexpr uint64_t TREE_MAX_NODES = 20000;
// Limit for the occurrence boxes of one call, added up over all nodes.
constexpr uint64_t TREE_MAX_BOXES = 200000;
// Limit for the references listed under one node; it applies to calls without a depth cut.
constexpr uint64_t TREE_MAX_REFERENCES = 6000;
// Number of levels a tree may have, and the largest max_depth accepted. It also limits the
// recursion of tree_node_record.
constexpr uint64_t TREE_MAX_DEPTH = 12;

// What one tree call shares between its nodes.
struct TreeWalk {
    const ViewportScene& scene;
    // False lists each cell in full once and marks repeats as shared; true repeats cells under
    // each reference and adds their boxes.
    bool by_reference;
    // True when the caller gave a nonzero max_depth. The tree then ends at that depth, and boxes
    // are given just for the nodes there.
    bool cut;
    uint64_t max_depth;
    // Cells met so far in the walk. It is filled in both modes, but read only when listing by
    // cell.
    std::unordered_set<uint64_t> seen;
    // Starts at 1 because the root is created without being counted by a parent.
    uint64_t node_count = 1;
    uint64_t bbox_total = 0;
};

// Stands in for references that did not fit. It has the shape of a normal node, so a consumer can
// show it as one, and its offset is the value to pass to a later tree() call on the same cell to
// continue the list.
PyObject* tree_placeholder_record(uint64_t left_out, uint64_t offset, bool by_reference) {
    // Large enough for the longest text: a count of 20 digits makes 53 characters and the
    // terminator.
    char name[96];
    std::snprintf(name, sizeof name, "... +%llu more references (not shown)", static_cast<unsigned long long>(left_out));
    Record child;
    LUMORA_SET(child, "name", PyUnicode_FromString(name));
    LUMORA_SET(child, "shared", py_bool(false));
    LUMORA_SET(child, "geometry_count", py_u64(0));
    LUMORA_SET(child, "effective_geometry_count", py_u64(0));
    LUMORA_SET(child, "placeholder", py_bool(true));
    LUMORA_SET(child, "offset", py_u64(offset));
    LUMORA_SET(child, "truncated", py_bool(true));
    LUMORA_SET(child, "references", PyList_New(0));
    if (by_reference) LUMORA_SET(child, "bboxes", PyList_New(0));
    Record reference;
    // Called without the macro because the child has to be consumed either way; a child that
    // failed arrives as null and makes the reference fail too.
    reference.set("child", child.release());
    return reference.release();
}

// Nesting is bounded by the depth limit of 12 levels.
PyObject* tree_node_record(TreeWalk& walk, uint64_t cell, const std::vector<ViewportTransform>& transforms,
                           uint64_t depth, uint64_t budget, uint64_t offset, bool truncated_in) {
    const ViewportScene& scene = walk.scene;
    const ViewportCell& record = scene.cells[cell];
    // Tested before the cell is inserted, otherwise each cell would count as already seen. If a
    // cell is placed twice, its first node lists its children and the second says shared and lists
    // none.
    const bool shared = !walk.by_reference && walk.seen.count(cell) > 0;
    walk.seen.insert(cell);
    Record node;
    LUMORA_SET(node, "cell_id", py_u64(cell));
    LUMORA_SET(node, "name", py_str(record.name));
    LUMORA_SET(node, "shared", py_bool(shared));
    LUMORA_SET(node, "geometry_count", py_u64(record.geometry_range.count));
    LUMORA_SET(node, "effective_geometry_count", py_u64(record.effective_geometry_count));
    if (walk.by_reference) {
        uint64_t boxes = 0;
        bool boxes_truncated = false;
        // With a cut, boxes are left out for the nodes above the cut depth, where the children
        // stand for them. Without a cut each node gets its own.
        if ((!walk.cut || depth == walk.max_depth) && record.bounds_valid) {
            // What is left of the allowance: after 150000 boxes, a node with 80000 transforms gets
            // 50000. The inner minimum keeps the unsigned subtraction from going below zero.
            boxes = std::min<uint64_t>(TREE_MAX_BOXES - std::min(walk.bbox_total, TREE_MAX_BOXES), transforms.size());
            // Also true when an ancestor's transforms were already incomplete, since the boxes
            // here then cannot be complete either.
            boxes_truncated = truncated_in || boxes < transforms.size();
        }
        LUMORA_SET(node, "bboxes", occurrence_bboxes(scene, cell, transforms, boxes));
        walk.bbox_total += boxes;
        LUMORA_SET(node, "bboxes_truncated", py_bool(boxes_truncated));
    }
    // Stops before the children are built, because a node that has already failed would throw
    // their work away.
    if (!node.ok()) return nullptr;
    const uint64_t count = record.placement_range.count;
    // The references left after the offset: of 10 placements, offset 4 leaves 6. An offset beyond
    // the end leaves 0 instead of wrapping around.
    const uint64_t available = shared ? 0 : count - std::min(offset, count);
    // Nodes that may still be created below this one. The test avoids an unsigned underflow once
    // the budget is used up.
    uint64_t room = walk.node_count >= budget ? 0 : budget - walk.node_count;
    uint64_t listed = 0;
    bool stopped_by_cut = false;
    if (walk.cut) {
        // Reaching the requested depth is what the caller asked for, so it produces no placeholder
        // and the node does not count as truncated.
        if (depth >= walk.max_depth) stopped_by_cut = true;
        else listed = std::min(room, available);
    } else {
        room = std::min(room, TREE_MAX_REFERENCES);
        // Nodes have depths 0 to 11, so a node at depth 11 lists nothing. If it has placements, it
        // gets a placeholder instead.
        listed = depth + 1 < TREE_MAX_DEPTH ? std::min(room, available) : 0;
    }
    const bool placeholder = !stopped_by_cut && listed < available;
    PyRef references(PyList_New(0));
    if (!references) return nullptr;
    for (uint64_t i = 0; i < listed; i++) {
        // Placement ids are positions in the scene-wide table; offset + i is the position within
        // this cell and is reported as reference_index.
        const uint64_t id = record.placement_range.start + offset + i;
        const ViewportPlacement placement = scene.placement(id);
        // Returns null without a Python exception; viewport_scene_tree supplies a general one in
        // that case.
        if (placement.child_cell >= scene.cells.size()) return nullptr;
        bool overflow = false;
        std::vector<ViewportTransform> composed;
        // Combines the transforms of this node with the repetitions of the placement, so the child
        // gets one transform per occurrence. An overflow marks the list as incomplete instead of
        // ending the walk.
        compose_placement_transforms(scene, transforms, placement, composed, &overflow);
        // Counted before the recursion, so the child sees itself in the total when it works out
        // its own room.
        walk.node_count++;
        // Holds back one node for each sibling still to come, so a large first child cannot use up
        // their places. With a budget of 10 and 3 children at the root, they get limits of 8, 9
        // and 10. The offset applies to the root alone, so children start at 0. A placement
        // without instances has no occurrences to lose and does not inherit the truncation.
        PyRef child(tree_node_record(walk, placement.child_cell, composed, depth + 1, budget - (listed - 1 - i), 0,
                                     overflow || (truncated_in && placement.instance_count() > 0)));
        if (!child) return nullptr;
        Record reference;
        reference.set("child", child.release());
        LUMORA_SET(reference, "placement_id", py_u64(id));
        LUMORA_SET(reference, "reference_index", py_u64(offset + i));
        LUMORA_SET(reference, "columns", py_u64(placement.columns));
        LUMORA_SET(reference, "rows", py_u64(placement.rows));
        if (!reference.ok()) return nullptr;
        PyRef item(reference.release());
        // The list takes its own reference, so item can release the one it holds.
        if (PyList_Append(references.get(), item.get()) < 0) return nullptr;
    }
    if (placeholder) {
        // With 10 placements, offset 2 and 5 listed, 3 are left out and the placeholder carries
        // offset 7.
        PyRef item(tree_placeholder_record(available - listed, offset + listed, walk.by_reference));
        if (!item || PyList_Append(references.get(), item.get()) < 0) return nullptr;
    }
    node.set("references", references.release());
    // Refers to the references of this node alone; a limit reached further down is marked on the
    // node where it happened.
    LUMORA_SET(node, "truncated", py_bool(placeholder));
    return node.release();
}

PyObject* viewport_scene_tree(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    int by_reference = 0;
    PyObject* path = Py_None;
    // A signed type, as the "n" format requires, so negative values arrive as such and can be
    // refused below.
    Py_ssize_t max_nodes = Py_ssize_t(TREE_MAX_NODES), offset = 0;
    PyObject* max_depth_object = Py_None;
    if (!parse_arguments(args, kwargs, "|pOnnO:tree", {"by_reference", "path", "max_nodes", "offset", "max_depth"},
                         &by_reference, &path, &max_nodes, &offset, &max_depth_object))
        return nullptr;
    if (!viewport_scene_check(self)) return nullptr;
    if (max_nodes <= 0) {
        PyErr_SetString(PyExc_ValueError, "'max_nodes' must be greater than zero.");
        return nullptr;
    }
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "'offset' must not be negative.");
        return nullptr;
    }
    // 0 means no cut, so None and an explicit 0 behave alike.
    size_t max_depth = 0;
    if (max_depth_object != Py_None) {
        max_depth = PyLong_AsSize_t(max_depth_object);
        // The largest size_t is the failure value of the conversion, so the pending exception is
        // checked before the range test.
        if (max_depth == size_t(-1) && PyErr_Occurred()) return nullptr;
        if (max_depth > TREE_MAX_DEPTH) {
            PyErr_SetString(PyExc_ValueError, "'max_depth' exceeds the tree depth limit.");
            return nullptr;
        }
    }
    const ViewportScene& scene = scene_of(self);
    uint64_t cell = scene.top_cell;
    // The walk starts with a single occurrence, that of the top cell itself.
    std::vector<ViewportTransform> transforms{ViewportTransform{}};
    bool truncated = false;
    if (path != Py_None) {
        // Strings and bytes are sequences too, but not of placement ids, so they are turned away.
        // A failed conversion ends in the same TypeError.
        PyRef sequence(PySequence_Check(path) && !PyUnicode_Check(path) && !PyBytes_Check(path)
                           ? PySequence_Fast(path, "'path' must be a sequence of placement IDs.")
                           : nullptr);
        if (!sequence) {
            PyErr_SetString(PyExc_TypeError, "'path' must be a sequence of placement IDs.");
            return nullptr;
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
        // Descends from the top cell along the given placements, carrying the occurrences of the
        // current cell with it. An empty path stays at the top.
        for (Py_ssize_t i = 0; i < n; i++) {
            const unsigned long long id = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(sequence.get(), i));
            if (id == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
            const ViewportRange& range = scene.cells[cell].placement_range;
            // Each id must belong to the cell reached so far. For start 10 and count 3 the ids 10
            // to 12 pass. Subtracting first avoids the overflow that start + count could have.
            if (id < range.start || id - range.start >= range.count) {
                PyErr_SetString(PyExc_ValueError, "Tree path does not belong to the current cell.");
                return nullptr;
            }
            const ViewportPlacement placement = scene.placement(id);
            bool overflow = false;
            std::vector<ViewportTransform> composed;
            compose_placement_transforms(scene, transforms, placement, composed, &overflow);
            // Replaced on each step, so the list holds the occurrences of the cell at the end of
            // the path, as reached through the named placements.
            transforms = std::move(composed);
            // The same rule as for children in tree_node_record: lost occurrences stay lost
            // further down, unless the placement has no instances at all.
            truncated = overflow || (truncated && placement.instance_count() > 0);
            // Runs after the placement was read and before its child index is used, so a failure
            // recorded during that read is reported as such.
            if (!viewport_scene_check(self)) return nullptr;
            if (placement.child_cell >= scene.cells.size()) {
                PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport tree.");
                return nullptr;
            }
            cell = placement.child_cell;
        }
    }
    // An offset equal to the count is accepted and gives a node without further references, which
    // suits a caller that pages through to the end.
    if (uint64_t(offset) > scene.cells[cell].placement_range.count) {
        PyErr_SetString(PyExc_ValueError, "'offset' exceeds the cell's placement count.");
        return nullptr;
    }
    // The flag cut is derived from max_depth here, so the walk tests the flag and does not need to
    // know that 0 means no limit.
    TreeWalk walk{scene, by_reference != 0, max_depth != 0, max_depth, {}};
    const uint64_t budget = std::min<uint64_t>(uint64_t(max_nodes), TREE_MAX_NODES);
    // The depth starts at 0 for the cell the path led to, so the depth limits count from there and
    // not from the top of the scene.
    PyRef tree(tree_node_record(walk, cell, transforms, 0, budget, uint64_t(offset), truncated));
    if (!tree) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport tree.");
        return nullptr;
    }
    // The walk reads placements from the scene, so the state is checked once more before the tree
    // is given out.
    if (!viewport_scene_check(self)) return nullptr;
    (void)error;
    return tree.release();
}

#undef LUMORA_SET

// ---- slots ----

PyObject* viewport_scene_repr(PyObject* self) {
    // Reads just the cell table and runs no validity check, so printing an object does not raise a
    // validation error.
    const ViewportScene& scene = scene_of(self);
    return PyUnicode_FromFormat("_ViewportScene(name='%s', cells=%zu)", scene.cells[scene.top_cell].name.c_str(),
                                scene.cells.size());
}

// Gives back this wrapper's share of the scene. The scene itself lives on while a running request
// still holds a copy.
void viewport_scene_dealloc(PyObject* self) {
    reinterpret_cast<ViewportSceneObject*>(self)->scene.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

// The two METH_CLASS entries receive the class in place of an instance and are the ways to create
// a scene from Python; the others need an existing object.
PyMethodDef viewport_scene_methods[] = {
    {"from_component", method_function<viewport_scene_from_component>(),
     method_flags<viewport_scene_from_component>() | METH_CLASS,
     "from_component(component, technology=None)\n--\n\nBuild an immutable native viewport snapshot from a "
     "Component."},
    {"open", method_function<viewport_scene_open>(), method_flags<viewport_scene_open>() | METH_CLASS,
     "open(path, technology=None, top_cell=None, cache_dir=None)\n--\n\nOpen a GDSII or OASIS layout as an "
     "immutable native viewport snapshot.\n\nThe default cache directory follows XDG_CACHE_HOME or HOME. Pass an "
     "empty\ncache_dir to disable caching. An explicit Technology also disables caching."},
    LUMORA_METHOD("metadata", viewport_scene_metadata, "metadata(self)\n--\n\nReturn scene bounds and record counts."),
    LUMORA_METHOD("cells", viewport_scene_cells, "Return cell records."),
    LUMORA_METHOD("layers", viewport_scene_layers, "Return layer records."),
    LUMORA_METHOD("geometry", viewport_scene_geometry, "Return indexed geometry buffers and records."),
    LUMORA_METHOD("placements", viewport_scene_placements, "Return compact placement records."),
    LUMORA_METHOD("labels", viewport_scene_labels, "Return label records."),
    LUMORA_METHOD("ports", viewport_scene_ports, "Return cell-local port records."),
    LUMORA_METHOD("connections", viewport_scene_connections, "Return resolved virtual connection records."),
    LUMORA_METHOD("query", viewport_scene_query,
                  "query(x0, y0, x1, y1, *, generation=0, max_instances=200000, max_depth=0, viewport_width=0.0, "
                  "viewport_height=0.0, min_cell_pixels=0.0, hidden_layers=None, hidden_cells=None, "
                  "hidden_references=None)\n--\n\nReturn the query packet of a view."),
    LUMORA_METHOD("assets", viewport_scene_assets,
                  "assets(generation=0)\n--\n\nReturn the asset packet of the scene."),
    LUMORA_METHOD("raster", viewport_scene_raster,
                  "raster(viewport_world_x0, viewport_world_y0, viewport_world_x1, viewport_world_y1, *, generation, "
                  "content_width, content_height, viewport_width, viewport_height, viewport_pixel_x, "
                  "viewport_pixel_y, effective_dpr, display_mode, max_depth, hidden_layers, hidden_cells=None, "
                  "hidden_references=None)\n--\n\nReturn a versioned viewport raster packet."),
    LUMORA_METHOD("pick", viewport_scene_pick,
                  "pick(x, y, *, max_depth=0, hidden_layers=None, hidden_cells=None, hidden_references=None)\n--\n\n"
                  "Return the topmost visible geometry at a world position, or None."),
    LUMORA_METHOD("tree", viewport_scene_tree,
                  "tree(by_reference=False, path=None, max_nodes=20000, offset=0, max_depth=None)\n--\n\n"
                  "Return immutable hierarchy records, optionally cut at max_depth."),
    LUMORA_METHOD("cell_bboxes", viewport_scene_cell_bboxes,
                  "cell_bboxes(cell_id)\n--\n\nReturn composed world-space occurrence bounds for one cell."),
    LUMORA_TABLE_END,
};

}  // namespace

// Built by a function called on the spot, because the allocation slots are set after
// make_plain_type has returned the type.
PyTypeObject viewport_scene_type = [] {
    PyTypeObject t = make_plain_type({.name = "extension._ViewportScene", .doc = "Immutable native viewport scene.",
                                      .size = sizeof(ViewportSceneObject), .dealloc = viewport_scene_dealloc,
                                      .repr = LUMORA_SLOT(viewport_scene_repr),
                                      .str = LUMORA_SLOT(viewport_scene_repr), .methods = viewport_scene_methods});
    // Set explicitly since viewport_scene_wrap calls tp_alloc directly. The two slots belong
    // together: memory from the generic allocator of a type without garbage collection is released
    // by PyObject_Del.
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_free = PyObject_Del;
    return t;
}();

// Takes over the caller's share of the scene and returns a new object of the given type. If the
// allocation fails, that share is released with the parameter and the Python error is pending.
PyObject* viewport_scene_wrap(PyTypeObject* type, std::shared_ptr<ViewportScene> scene) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // The allocated memory holds no constructed shared_ptr yet, so it is built in place;
    // viewport_scene_dealloc is its counterpart.
    new (&reinterpret_cast<ViewportSceneObject*>(self)->scene) std::shared_ptr<ViewportScene>(std::move(scene));
    return self;
}

}  // namespace lumo::py
