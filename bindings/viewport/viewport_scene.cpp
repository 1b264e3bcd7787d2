// The _ViewportScene type: an immutable scene made by its class methods and read as Python records and
// numpy buffers (lengths in user units).

#include "bindings/viewport/viewport_scene.h"

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bindings/base/config.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_registry.h"
#include "bindings/design/component.h"
#include "bindings/viewport/visibility_options.h"
#include "design/component.h"
#include "geometry/label.h"
#include "technology/layer_spec.h"
#include "technology/technology.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/mapped_scene.h"
#include "viewport/requests/visibility.h"
#include "viewport/scene/viewport_scene.h"

namespace lumo::py {

namespace {

constexpr double PI = 3.141592653589793;

ViewportScene& scene_of(PyObject* self) { return *reinterpret_cast<ViewportSceneObject*>(self)->scene; }

// ---- values ----

PyObject* py_u64(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* py_i64(int64_t value) { return PyLong_FromLongLong(value); }
PyObject* py_float(double value) { return PyFloat_FromDouble(value); }
PyObject* py_bool(bool value) { return PyBool_FromLong(value); }
PyObject* py_str(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
double user(int64_t value) { return from_database(value); }
double user(double value) { return value / double(DATABASE_UNIT); }

PyObject* py_pair(PyObject* a, PyObject* b) {
    PyRef first(a), second(b);
    if (!first || !second) return nullptr;
    return PyTuple_Pack(2, first.get(), second.get());
}

template <class T>
PyObject* user_point(T x, T y) { return py_pair(py_float(user(x)), py_float(user(y))); }

PyObject* box_to_python(const IntBox& box) {
    return py_pair(user_point(box.min.x, box.min.y), user_point(box.max.x, box.max.y));
}

PyObject* range_to_python(const ViewportRange& range) { return py_pair(py_u64(range.start), py_u64(range.count)); }

// A dict filled key by key; each value is a new reference, created only while everything before it worked.
class Record {
public:
    Record() : dict_(PyDict_New()) {}
    Record& set(const char* key, PyObject* value) {
        PyRef held(value);
        if (dict_ && (!held || PyDict_SetItemString(dict_.get(), key, held.get()) < 0)) dict_.reset();
        return *this;
    }
    bool ok() const { return bool(dict_); }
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
    PyRef list(PyList_New(Py_ssize_t(count)));
    if (!list) return nullptr;
    for (uint64_t i = 0; i < count; i++) {
        PyObject* item = make(i);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
    }
    return list.release();
}

// The validity check of every record method: false with the Python error set when the scene's mapped
// tables failed their checks.
bool viewport_scene_check(PyObject* self) {
    ErrorHandler error;
    const bool valid = scene_of(self).report_validation(error);
    return !raise_errors(error) && valid;
}

template <class T>
uint64_t reserved_bytes(const std::vector<T>& table) {
    return uint64_t(table.capacity()) * sizeof(T);
}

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
    PyObject* array = PyArray_SimpleNew(columns > 0 ? 2 : 1, dims, typenum);
    if (array && rows > 0) fill(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    return array;
}

// ---- class methods ----

PyObject* viewport_scene_from_component(PyObject* cls, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    static const char* keywords[] = {"component", "technology", nullptr};
    PyObject* component_object = nullptr;
    PyObject* technology_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:from_component", const_cast<char**>(keywords),
                                     &component_object, &technology_object))
        return nullptr;
    if (!PyObject_TypeCheck(component_object, &python_type<Component>())) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    if (technology_object != Py_None && !PyObject_TypeCheck(technology_object, &python_type<Technology>())) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
        return nullptr;
    }
    const std::shared_ptr<Component> component = component_from_python(component_object);
    std::shared_ptr<Technology> technology;
    if (technology_object != Py_None)
        technology = shared_core_of<Technology>(technology_object);
    else if (component)
        technology = component->technology;
    std::shared_ptr<ViewportScene> scene = ViewportScene::from_component(component, technology, geometry_context(), error);
    if (!scene) {
        if (error.ok() && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport scene.");
        return nullptr;
    }
    return viewport_scene_wrap(reinterpret_cast<PyTypeObject*>(cls), std::move(scene));
}

// ---- record methods ----

PyObject* viewport_scene_metadata(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    const ViewportScene& scene = scene_of(self);
    const ViewportCell& top = scene.cells[scene.top_cell];
    const ViewportMappedTables& mapped = scene.mapped;
    const uint64_t mapped_geometry_bytes =
        mapped.geometry ? 144 * mapped.geometry_count +
                              16 * (mapped.coordinate_stored + mapped.mesh_vertex_stored + mapped.edge_stored +
                                    mapped.grid_entry_count) +
                              24 * mapped.triangle_stored + 8 * (mapped.ring_end_stored + mapped.grid_bin_count)
                        : 0;
    uint64_t retained_geometry_bytes = reserved_bytes(scene.geometry_records) + reserved_bytes(scene.coordinates) +
                                       reserved_bytes(scene.ring_ends) + reserved_bytes(scene.mesh_vertices) +
                                       reserved_bytes(scene.triangles) + reserved_bytes(scene.edges) +
                                       reserved_bytes(scene.grid_bins) + reserved_bytes(scene.grid_entries);
    if (!scene.validation) retained_geometry_bytes += reserved_bytes(scene.cell_grids);
    const uint64_t mapped_placement_bytes =
        mapped.placements ? 160 * mapped.placement_count + 16 * mapped.placement_offset_count : 0;
    const ViewportDirectField* field = scene.direct_field.get();
    const uint64_t field_values =
        field ? uint64_t(field->width) * field->height * uint64_t(field->planes.size()) : 0;

    Record record;
    LUMORA_SET(record, "name", py_str(top.name));
    LUMORA_SET(record, "bounds", box_to_python(top.bounds));
    LUMORA_SET(record, "bounds_valid", py_bool(top.bounds_valid));
    LUMORA_SET(record, "file_backed", py_bool(scene.file_backed));
    LUMORA_SET(record, "cache_hit", py_bool(scene.cache_hit));
    LUMORA_SET(record, "sidecar_path", py_str(scene.sidecar_path));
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
    LUMORA_SET(record, "mapped_direct_field_bytes", py_u64(field && field->mapped_values ? field_values * 4 : 0));
    LUMORA_SET(record, "retained_direct_field_bytes", py_u64(field ? reserved_bytes(field->values) : 0));
    LUMORA_SET(record, "label_count", py_u64(scene.labels.size()));
    LUMORA_SET(record, "port_count", py_u64(scene.ports.size()));
    LUMORA_SET(record, "connection_count", py_u64(scene.connections.size()));
    return record.release();
}

PyObject* viewport_scene_cells(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    const ViewportScene& scene = scene_of(self);
    return record_list(scene.cells.size(), [&](uint64_t i) {
        const ViewportCell& cell = scene.cells[i];
        Record record;
        LUMORA_SET(record, "id", py_u64(i));
        LUMORA_SET(record, "name", py_str(cell.name));
        LUMORA_SET(record, "bounds", box_to_python(cell.bounds));
        LUMORA_SET(record, "bounds_valid", py_bool(cell.bounds_valid));
        LUMORA_SET(record, "geometry_slot", py_i64(cell.geometry_slot));
        LUMORA_SET(record, "geometry_range", range_to_python(cell.geometry_range));
        LUMORA_SET(record, "placement_range", range_to_python(cell.placement_range));
        LUMORA_SET(record, "label_range", range_to_python(cell.label_range));
        LUMORA_SET(record, "port_range", range_to_python(cell.port_range));
        LUMORA_SET(record, "connection_range", range_to_python(cell.connection_range));
        LUMORA_SET(record, "effective_geometry_count", py_u64(cell.effective_geometry_count));
        LUMORA_SET(record, "effective_instance_count", py_u64(cell.effective_instance_count));
        return record.release();
    });
}

PyObject* viewport_scene_layers(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    const ViewportScene& scene = scene_of(self);
    return record_list(scene.layers.size(), [&](uint64_t i) -> PyObject* {
        const ViewportLayer& layer = scene.layers[i];
        Record record;
        LUMORA_SET(record, "id", py_u64(i));
        LUMORA_SET(record, "layer", py_pair(py_u64(layer.layer.layer), py_u64(layer.layer.datatype)));
        LUMORA_SET(record, "name", py_str(layer.name));
        LUMORA_SET(record, "description", py_str(layer.description));
        LUMORA_SET(record, "color",
                   Py_BuildValue("(iiii)", layer.color[0], layer.color[1], layer.color[2], layer.color[3]));
        LUMORA_SET(record, "pattern", py_str(fill_pattern_name(FillPattern(layer.pattern))));
        return record.release();
    });
}

PyObject* viewport_scene_geometry(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    ViewportScene& scene = scene_of(self);
    Record result;
    LUMORA_SET(result, "records", record_list(scene.geometry_count(), [&](uint64_t i) {
        const ViewportGeometry geometry = scene.geometry(i);
        Record record;
        LUMORA_SET(record, "id", py_u64(i));
        LUMORA_SET(record, "cell", py_u64(geometry.cell));
        LUMORA_SET(record, "layer", py_u64(geometry.layer));
        LUMORA_SET(record, "source_type", PyUnicode_FromString(source_type_name(geometry.source_type)));
        LUMORA_SET(record, "bounds", box_to_python(geometry.bounds));
        LUMORA_SET(record, "coordinate_range", range_to_python(geometry.coordinate_range));
        LUMORA_SET(record, "ring_range", range_to_python(geometry.ring_range));
        LUMORA_SET(record, "mesh_vertex_range", range_to_python(geometry.mesh_vertex_range));
        LUMORA_SET(record, "triangle_range", range_to_python(geometry.triangle_range));
        LUMORA_SET(record, "edge_range", range_to_python(geometry.edge_range));
        return record.release();
    }));
    const auto& coordinates = scene.materialize_coordinates();
    LUMORA_SET(result, "coordinates", new_array(npy_intp(coordinates.size()), 2, NPY_DOUBLE, [&](void* data) {
        double* out = static_cast<double*>(data);
        for (const IntPoint& p : coordinates) {
            *out++ = user(p.x);
            *out++ = user(p.y);
        }
    }));
    const auto& ring_ends = scene.materialize_ring_ends();
    LUMORA_SET(result, "ring_ends", new_array(npy_intp(ring_ends.size()), 0, NPY_UINT64, [&](void* data) {
        std::memcpy(data, ring_ends.data(), ring_ends.size() * sizeof(uint64_t));
    }));
    const auto& mesh_vertices = scene.materialize_mesh_vertices();
    LUMORA_SET(result, "mesh_vertices", new_array(npy_intp(mesh_vertices.size()), 2, NPY_DOUBLE, [&](void* data) {
        double* out = static_cast<double*>(data);
        for (const DoublePoint& p : mesh_vertices) {
            *out++ = user(p.x);
            *out++ = user(p.y);
        }
    }));
    const auto& triangles = scene.materialize_triangles();
    LUMORA_SET(result, "triangles", new_array(npy_intp(triangles.size()), 3, NPY_UINT64, [&](void* data) {
        std::memcpy(data, triangles.data(), triangles.size() * sizeof(ViewportTriangle));
    }));
    const auto& edges = scene.materialize_edges();
    LUMORA_SET(result, "edges", new_array(npy_intp(edges.size()), 2, NPY_UINT64, [&](void* data) {
        std::memcpy(data, edges.data(), edges.size() * sizeof(ViewportEdge));
    }));
    PyRef built(result.release());
    if (!built || !viewport_scene_check(self)) return nullptr;
    return built.release();
}

PyObject* viewport_scene_placements(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    ViewportScene& scene = scene_of(self);
    const auto& placements = scene.materialize_placements();
    PyRef list(record_list(placements.size(), [&](uint64_t i) {
        const ViewportPlacement& placement = placements[i];
        Record record;
        LUMORA_SET(record, "id", py_u64(i));
        LUMORA_SET(record, "parent_cell", py_u64(placement.parent_cell));
        LUMORA_SET(record, "child_cell", py_u64(placement.child_cell));
        LUMORA_SET(record, "origin", user_point(placement.origin.x, placement.origin.y));
        LUMORA_SET(record, "rotation", py_float(placement.rotation));
        LUMORA_SET(record, "scaling", py_float(placement.scaling));
        LUMORA_SET(record, "x_reflection", py_bool(placement.x_reflection));
        LUMORA_SET(record, "columns", py_u64(placement.columns));
        LUMORA_SET(record, "rows", py_u64(placement.rows));
        LUMORA_SET(record, "spacing", user_point(placement.spacing.x, placement.spacing.y));
        return record.release();
    }));
    if (!list || !viewport_scene_check(self)) return nullptr;
    return list.release();
}

PyObject* viewport_scene_labels(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    const ViewportScene& scene = scene_of(self);
    return record_list(scene.labels.size(), [&](uint64_t i) {
        const ViewportLabel& label = scene.labels[i];
        Record record;
        LUMORA_SET(record, "id", py_u64(i));
        LUMORA_SET(record, "cell", py_u64(label.cell));
        LUMORA_SET(record, "layer", py_u64(label.layer));
        LUMORA_SET(record, "text", py_str(label.text));
        LUMORA_SET(record, "origin", user_point(label.origin.x, label.origin.y));
        LUMORA_SET(record, "rotation", py_float(label.rotation));
        LUMORA_SET(record, "scaling", py_float(label.scaling));
        LUMORA_SET(record, "anchor", py_str(anchor_to_string(Anchor(label.anchor))));
        LUMORA_SET(record, "x_reflection", py_bool(label.x_reflection));
        return record.release();
    });
}

PyObject* viewport_scene_ports(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    const ViewportScene& scene = scene_of(self);
    return record_list(scene.ports.size(), [&](uint64_t i) -> PyObject* {
        const ViewportPort& port = scene.ports[i];
        const auto& v = port.input_vector;
        Record record;
        LUMORA_SET(record, "id", py_u64(i));
        LUMORA_SET(record, "cell", py_u64(port.cell));
        LUMORA_SET(record, "name", py_str(port.name));
        LUMORA_SET(record, "kind", PyUnicode_FromString(port_kind_name(port.kind)));
        LUMORA_SET(record, "center",
                   Py_BuildValue("(ddd)", user(port.center[0]), user(port.center[1]), user(port.center[2])));
        LUMORA_SET(record, "input_vector", Py_BuildValue("(ddd)", v[0], v[1], v[2]));
        LUMORA_SET(record, "input_direction", py_float(std::atan2(v[1], v[0]) * 180.0 / PI));
        LUMORA_SET(record, "bend_radius", py_float(user(port.bend_radius)));
        LUMORA_SET(record, "width", py_float(user(port.width)));
        LUMORA_SET(record, "electrical", py_bool(port.electrical));
        LUMORA_SET(record, "extended", py_bool(port.extended));
        LUMORA_SET(record, "inverted", py_bool(port.inverted));
        return record.release();
    });
}

PyObject* viewport_scene_connections(PyObject* self) {
    if (!viewport_scene_check(self)) return nullptr;
    const ViewportScene& scene = scene_of(self);
    return record_list(scene.connections.size(), [&](uint64_t i) -> PyObject* {
        const ViewportConnection& connection = scene.connections[i];
        const auto& c = connection.centers;
        const auto& n = connection.normals;
        Record record;
        LUMORA_SET(record, "id", py_u64(i));
        LUMORA_SET(record, "cell", py_u64(connection.cell));
        LUMORA_SET(record, "definition_id", py_u64(connection.definition_id));
        LUMORA_SET(record, "endpoint_names",
                   py_pair(py_str(connection.endpoint_names[0]), py_str(connection.endpoint_names[1])));
        LUMORA_SET(record, "centers", py_pair(user_point(c[0], c[1]), user_point(c[2], c[3])));
        LUMORA_SET(record, "normals", Py_BuildValue("((dd)(dd))", n[0], n[1], n[2], n[3]));
        return record.release();
    });
}

// ---- viewer requests ----

// Runs a request without the interpreter lock. An exception other than a standard one becomes RuntimeError
// with `fallback`; an empty packet without a reported error is a failure too, never an empty result.
template <class Work>
PyObject* run_request(PyObject* self, ErrorHandler& error, const char* fallback, Work work) {
    std::shared_ptr<ViewportScene> scene = reinterpret_cast<ViewportSceneObject*>(self)->scene;
    std::vector<uint8_t> packet;
    try {
        without_interpreter_lock([&] { packet = work(*scene); });
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, fallback);
        return nullptr;
    }
    if (!error.ok()) return nullptr;
    if (packet.empty()) {
        PyErr_SetString(PyExc_RuntimeError, fallback);
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet.data()), Py_ssize_t(packet.size()));
}

PyObject* viewport_scene_query(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    static const char* keywords[] = {"x0", "y0", "x1", "y1", "generation", "max_instances", "max_depth",
                                     "viewport_width", "viewport_height", "min_cell_pixels", "hidden_layers",
                                     "hidden_cells", "hidden_references", nullptr};
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport query options are keyword-only.");
        return nullptr;
    }
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, width = 0, height = 0, min_pixels = 0;
    unsigned long long generation = 0, max_instances = 200000, max_depth = 0;
    PyObject* hidden_layers = Py_None;
    PyObject* hidden_cells = Py_None;
    PyObject* hidden_references = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dddd|KKKdddOOO:query", const_cast<char**>(keywords), &x0, &y0,
                                     &x1, &y1, &generation, &max_instances, &max_depth, &width, &height, &min_pixels,
                                     &hidden_layers, &hidden_cells, &hidden_references))
        return nullptr;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        PyErr_SetString(PyExc_ValueError, "Viewport query bounds must be finite.");
        return nullptr;
    }
    for (double v : {width, height, min_pixels})
        if (!std::isfinite(v) || v < 0) {
            PyErr_SetString(PyExc_ValueError,
                            "Viewport dimensions and minimum cell pixels must be finite and non-negative.");
            return nullptr;
        }
    std::vector<uint64_t> keys;
    ViewportVisibility visibility;
    if (!parse_hidden_layers(hidden_layers, keys, ~uint64_t(0)) ||
        !parse_visibility_filters(hidden_cells, hidden_references, visibility))
        return nullptr;
    return run_request(self, error, "Unable to query viewport scene.", [&](const ViewportScene& scene) {
        return scene.query(x0, y0, x1, y1, generation, max_instances, max_depth, width, height, min_pixels, keys,
                           visibility, error);
    });
}

PyObject* viewport_scene_assets(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    static const char* keywords[] = {"generation", nullptr};
    unsigned long long generation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|K:assets", const_cast<char**>(keywords), &generation))
        return nullptr;
    return run_request(self, error, "Unable to build viewport assets.",
                       [&](const ViewportScene& scene) { return scene.assets(generation, error); });
}

#undef LUMORA_SET

// ---- slots ----

PyObject* viewport_scene_repr(PyObject* self) {
    const ViewportScene& scene = scene_of(self);
    return PyUnicode_FromFormat("_ViewportScene(name='%s', cells=%zu)", scene.cells[scene.top_cell].name.c_str(),
                                scene.cells.size());
}

void viewport_scene_dealloc(PyObject* self) {
    reinterpret_cast<ViewportSceneObject*>(self)->scene.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef viewport_scene_methods[] = {
    {"from_component", method_function<viewport_scene_from_component>(),
     method_flags<viewport_scene_from_component>() | METH_CLASS,
     "from_component(component, technology=None)\n--\n\nBuild an immutable native viewport snapshot from a "
     "Component."},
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
    LUMORA_TABLE_END,
};

}  // namespace

PyTypeObject viewport_scene_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "extension._ViewportScene";
    t.tp_doc = "Immutable native viewport scene.";
    t.tp_basicsize = sizeof(ViewportSceneObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_dealloc = viewport_scene_dealloc;
    t.tp_repr = LUMORA_SLOT(viewport_scene_repr);
    t.tp_str = LUMORA_SLOT(viewport_scene_repr);
    t.tp_methods = viewport_scene_methods;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_free = PyObject_Del;
    return t;
}();

PyObject* viewport_scene_wrap(PyTypeObject* type, std::shared_ptr<ViewportScene> scene) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<ViewportSceneObject*>(self)->scene) std::shared_ptr<ViewportScene>(std::move(scene));
    return self;
}

}  // namespace lumo::py
