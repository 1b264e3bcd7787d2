/*
 * Gives Python a triangle-mesh solid: it is built from a medium, vertices and index triples, read
 * and edited through attributes, written to PLY and converted to Orvix geometry. Incoming data
 * passes through parse_vertices and parse_triangles, which fill a local list and hand it over only
 * when all of it is good. The constructor and the two attribute setters then store the lists and
 * test the mesh, so a bad mesh raises an error but stays in the object. Outgoing data is copied
 * into new numpy arrays. Long pure C++ work runs with the interpreter lock released, on data that
 * no other thread can reach.
 */
#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/module_state.h"
#include "bindings/base/none_refusal.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/port3d.h"
#include "bindings/solid/solid_type.h"
#include "bindings/technology/orvix.h"

namespace lumo::py {

namespace {

// Shared ending of the constructor's and the setters' messages, inserted through %s.
const char* const INVALID_MESH = "Make sure the mesh is closed and non-overlapping.";

Polyhedron& polyhedron_of(PyObject* self) { return core_of<Polyhedron>(self); }

// Replaces numpy's ordinary error (or its MemoryError); an interruption stays as it is.
PyObject* memory_error() {
    // KeyboardInterrupt does not derive from Exception, so it fails this match and is left
    // pending; any ordinary error is replaced below.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return nullptr;
}

// (N, 3) array of numpy type `type` whose row i holds value(items[i], 0..2).
template <class Out, class Item, class Value>
PyObject* rows3_to_array(const std::vector<Item>& items, int type, Value value) {
    // An empty list gives shape (0, 3), not (0,), so callers can index columns without a special
    // case.
    npy_intp dims[2] = {static_cast<npy_intp>(items.size()), 3};
    PyObject* array = PyArray_SimpleNew(2, dims, type);
    if (!array) return memory_error();
    // A new array from PyArray_SimpleNew is contiguous in row order, so one running pointer fills
    // it: item 0 takes slots 0 to 2, item 1 slots 3 to 5. Out must match `type` in size and kind,
    // since the cast is unchecked.
    auto* data = static_cast<Out*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (const Item& item : items)
        for (int k = 0; k < 3; k++) *data++ = value(item, k);
    return array;
}

// (N, 3) float64 array of the vertices in user units.
PyObject* points3_to_array(const std::vector<IntPoint3>& points) {
    return rows3_to_array<double>(points, NPY_DOUBLE, [](const IntPoint3& p, int k) {
        return from_database(k == 0 ? p.x : k == 1 ? p.y : p.z);
    });
}

// (N, 3) uint64 array of the triangles.
PyObject* triangles_to_array(const std::vector<Triangle>& triangles) {
    return rows3_to_array<uint64_t>(triangles, NPY_UINT64, [](const Triangle& t, int k) { return t[k]; });
}

// The items of a sequence argument in a tuple (see sequence_items); TypeError "'name' must be a sequence." for
// other objects.
PyObject* sequence_argument_items(PyObject* object, const char* name) {
    // Sets and generators fail here although they are iterable: the position of a vertex or
    // triangle matters, because triangles refer to vertices by index.
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return nullptr;
    }
    return sequence_items(object);
}

// Vertices in database units: an (N, 3) numeric array or a sequence of 3-sequences of numbers.
bool parse_vertices(PyObject* object, std::vector<IntPoint3>& out) {
    const char* name = "vertices";
    if (refuse_none(object, name)) return false;
    std::vector<IntPoint3> result;
    // Converts one point and appends it. It stops at the first coordinate that does not convert
    // and raises nothing itself, so the error has to come from length_to_database.
    auto convert = [&](double x, double y, double z) {
        IntPoint3 p;
        if (!length_to_database(x, name, p.x) || !length_to_database(y, name, p.y) ||
            !length_to_database(z, name, p.z))
            return false;
        result.push_back(p);
        return true;
    };
    PyRef array(as_numpy_array(object, NPY_DOUBLE, 2));
    // The direct route needs exactly three columns. Anything else, such as an (N, 2) array, goes
    // through the sequence route, where each row is parsed separately and a failure is reported
    // with the row's index.
    if (array && PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 1) == 3) {
        const npy_intp rows = PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 0);
        const double* data = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
        result.reserve(static_cast<std::size_t>(rows));
        // The flat index relies on the rows being packed in row order: row 2 is read from data[6],
        // data[7] and data[8].
        for (npy_intp i = 0; i < rows; i++)
            if (!convert(data[3 * i], data[3 * i + 1], data[3 * i + 2])) return false;
    } else {
        PyRef items(sequence_argument_items(object, name));
        if (!items) return false;
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        result.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; i++) {
            DoubleVector3 v;
            // The empty name is passed because the error that matters is made by
            // item_parse_failure, which gets the argument name and the item index.
            if (!parse_vector3(PyTuple_GET_ITEM(items.get(), i), "", v))
                return item_parse_failure(name, std::size_t(i));
            if (!convert(v.x, v.y, v.z)) return false;
        }
    }
    // `out` is touched only here, so a failed parse leaves the caller's list as it was.
    out = std::move(result);
    return true;
}

// One index triple of the sequence form: three integers that fit 64 bits unsigned.
bool parse_triangle(PyObject* item, Triangle& out) {
    // A string is a sequence too, so "123" would pass the length test; it is refused explicitly. A
    // size of -1, which reports a failing length, also differs from 3.
    if (item == Py_None || !PySequence_Check(item) || PyUnicode_Check(item) || PySequence_Size(item) != 3) return false;
    for (Py_ssize_t k = 0; k < 3; k++) {
        PyRef value(PySequence_GetItem(item, k));
        // PyNumber_Index takes Python and numpy integers but refuses floats, so 1.0 is not
        // silently taken as index 1. A failed item read gives a null `value`, which ends in the
        // same refusal.
        PyRef index(value ? PyNumber_Index(value.get()) : nullptr);
        if (!index) return false;
        out[k] = PyLong_AsUnsignedLongLong(index.get());
        // The error state must be asked, as the failure value of the conversion is also the valid
        // index 2^64 - 1. Both -1 and 2^64 raise OverflowError here. Earlier entries of `out` may
        // already be written, which is harmless because the caller drops the whole list.
        if (PyErr_Occurred()) return false;
    }
    return true;
}

// Triangles: an (N, 3) array of integers (negative values refused) or a sequence of index triples.
bool parse_triangles(PyObject* object, std::vector<Triangle>& out) {
    const char* name = "triangles";
    if (refuse_none(object, name)) return false;
    std::vector<Triangle> result;
    // Only integer arrays take the direct route. Asking for an integer copy of a float array could
    // cut 1.7 down to 1; in the sequence route PyNumber_Index refuses such values instead.
    const bool integers = PyArray_Check(object) && PyArray_ISINTEGER(reinterpret_cast<PyArrayObject*>(object));
    const bool is_signed = integers && PyArray_ISSIGNED(reinterpret_cast<PyArrayObject*>(object));
    // Signed types are read as int64 and unsigned ones as uint64. With int64 for both, an unsigned
    // 2^63 would turn negative and be refused.
    PyRef array(integers ? as_numpy_array(object, is_signed ? NPY_INT64 : NPY_UINT64, 2) : nullptr);
    if (array && PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 1) == 3) {
        const npy_intp rows = PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 0);
        const void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
        result.resize(static_cast<std::size_t>(rows));
        for (npy_intp i = 0; i < rows; i++) {
            for (unsigned k = 0; k < 3; k++) {
                if (is_signed) {
                    const int64_t value = static_cast<const int64_t*>(data)[3 * i + k];
                    // Tested before the cast, since uint64_t(-1) would become the huge index 2^64
                    // - 1. A row (0, -1, 2) at position 4 is reported as item 4.
                    if (value < 0) return item_parse_failure(name, std::size_t(i));
                    result[std::size_t(i)][k] = uint64_t(value);
                } else {
                    result[std::size_t(i)][k] = static_cast<const uint64_t*>(data)[3 * i + k];
                }
            }
        }
    } else {
        PyRef items(sequence_argument_items(object, name));
        if (!items) return false;
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        result.resize(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; i++)
            if (!parse_triangle(PyTuple_GET_ITEM(items.get(), i), result[std::size_t(i)]))
                return item_parse_failure(name, std::size_t(i));
    }
    out = std::move(result);
    return true;
}

// The closed-mesh test of a triangle list not yet stored (no other thread can change it).
bool closed_without_lock(const std::vector<Triangle>& triangles) {
    bool closed = false;
    // The lambda must not touch Python objects or raise Python errors, because the lock is not
    // held while it runs; it only reads C++ data and sets a bool.
    without_interpreter_lock([&] { closed = triangles_closed(triangles); });
    return closed;
}

// Runs on an object that already holds an empty polyhedron from its creation and replaces that
// core with a new one. Parsing errors return before the replacement and leave the old core in
// place.
int polyhedron_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* medium = nullptr;
    PyObject* vertices_object = nullptr;
    PyObject* triangles_object = nullptr;
    if (!parse_arguments(args, kwargs, "OOO:Polyhedron", {"medium", "vertices", "triangles"}, &medium, &vertices_object,
                         &triangles_object))
        return -1;
    std::vector<IntPoint3> vertices;
    std::vector<Triangle> triangles;
    if (!parse_vertices(vertices_object, vertices) || !parse_triangles(triangles_object, triangles)) return -1;
    // This has to come before the std::move below, after which the local list no longer holds the
    // triangles.
    const bool closed = closed_without_lock(triangles);
    wrapper_set_object(self, std::make_shared<Polyhedron>(std::move(vertices), std::move(triangles),
                                                          make_orvix_base_model(medium)));
    if (!closed)
        return fail_with_format(PyExc_RuntimeError, "Created polyhedron is invalid. %s", INVALID_MESH).status();
    return 0;
}

// An object made without its initialiser holds an empty polyhedron without medium.
std::shared_ptr<Polyhedron> empty_polyhedron() { return std::make_shared<Polyhedron>(nullptr); }

// Vertices and triangles are stored as given; a mesh that is then invalid or open raises RuntimeError.
struct Vertices {
    static PyObject* get(const std::vector<IntPoint3>& vertices) { return points3_to_array(vertices); }
    static bool set(PyObject* value, const char*, std::vector<IntPoint3>& out) { return parse_vertices(value, out); }
};

// Converts between the triangle list and Python for the attribute table; TriangleField does the
// storing and the mesh test.
struct Triangles {
    static PyObject* get(const std::vector<Triangle>& triangles) { return triangles_to_array(triangles); }
    static bool set(PyObject* value, const char*, std::vector<Triangle>& out) { return parse_triangles(value, out); }
};

// Returns false so that a setter can write `valid || invalid_mesh()`: the error is raised only
// when the test on the left fails.
bool invalid_mesh() {
    PyErr_Format(PyExc_RuntimeError, "Polyhedron is invalid. %s", INVALID_MESH);
    return false;
}

// The vertices are stored before the test because is_valid reads the polyhedron's own members. On
// failure the new vertices remain and the assignment raises.
struct VertexField : Field<&Polyhedron::vertices> {
    static bool set(Polyhedron& polyhedron, std::vector<IntPoint3> vertices, const char*, ErrorHandler&) {
        polyhedron.vertices = std::move(vertices);
        return polyhedron.is_valid() || invalid_mesh();
    }
};

// Tests the closed mesh on the parameter, which belongs to this call alone, and stores it
// afterwards. Testing the stored member with the lock released would let another thread replace
// the list during the test. Closedness depends on the triangles only, so the vertices are not
// consulted.
struct TriangleField : Field<&Polyhedron::triangles> {
    static bool set(Polyhedron& polyhedron, std::vector<Triangle> triangles, const char*, ErrorHandler&) {
        const bool closed = closed_without_lock(triangles);
        polyhedron.triangles = std::move(triangles);
        return closed || invalid_mesh();
    }
};

PyObject* polyhedron_write_ply(PyObject* self, PyObject* args, PyObject* kwargs) {
    PathArg path;
    // PyUnicode_FSConverter accepts str, bytes and path objects and stores a new bytes reference
    // in `path`.
    if (!parse_arguments(args, kwargs, "O&:write_ply", {"filename"}, PyUnicode_FSConverter, &path.bytes))
        return nullptr;
    const Polyhedron& polyhedron = polyhedron_of(self);
    const std::string given = path.text();
    const std::string filename = given.empty() ? polyhedron.default_ply_name() : given;
    // Written from a copy, so that the lists cannot change while the lock is released.
    const Polyhedron snapshot(polyhedron.vertices, polyhedron.triangles, nullptr);
    bool written = false;
    without_interpreter_lock([&] { written = snapshot.write_ply(filename); });
    if (!written) {
        PyErr_Format(PyExc_RuntimeError, "Error writing '%s'.", given.c_str());
        return nullptr;
    }
    // Returning the object itself, with a new reference, allows calls to be chained.
    return Py_NewRef(self);
}

// Both copy() and __copy__ use structure3d_shallow_copy here, so this type's copy() has no `deep`
// argument; a deep copy goes through __deepcopy__.
PyMethodDef polyhedron_methods[] = {
    LUMORA_STRUCTURE3D_METHODS(
        Polyhedron, structure3d_shallow_copy,
        "copy(self)\n--\n\nCreate a copy of this polyhedron.\n\nReturns:\n    Polyhedron: New copy.",
        "to_orvix(self)\n--\n\nCreate an Orvix structure from this polyhedron.\n\n"
        "Returns:\n    orvix.Structure: Triangle mesh filled with the polyhedron medium."),
    LUMORA_METHOD("write_ply", polyhedron_write_ply,
                  "write_ply(self, filename)\n--\n\nWrite this polyhedron to an ASCII PLY file.\n\n"
                  "Args:\n    filename (str or PathLike): Output file name; an empty name gives\n"
                  "      \"polyhedron_<object address>.ply\".\n\nReturns:\n    Polyhedron: This polyhedron."),
    LUMORA_TABLE_END,
};

// Reading `vertices` or `triangles` builds a new array, so writing into that array does not change
// the solid. To edit the mesh, change the array and assign it back, which runs the parser and the
// mesh test again.
PyGetSetDef polyhedron_getset[] = {
    LUMORA_STRUCTURE3D_ATTRIBUTES("MediumType: Polyhedron medium."),
    LUMORA_ACCESS("vertices", Polyhedron, VertexField, Vertices, "ndarray: Polyhedron vertices, shape (N, 3)."),
    LUMORA_ACCESS("triangles", Polyhedron, TriangleField, Triangles,
                  "ndarray: Vertex indices of the triangles, shape (M, 3)."),
    LUMORA_ATTRIBUTES_END,
};

// The first line followed by "--" is the form from which Python takes the signature shown by
// help() and inspect; keep it in step with the argument names parsed in polyhedron_init.
const char* const POLYHEDRON_DOC =
    "Polyhedron(medium, vertices, triangles)\n--\n\n"
    "Polyhedral volumetric object.\n\n"
    "Args:\n"
    "    medium (MediumType): Medium filling the polyhedron.\n"
    "    vertices (Sequence[Sequence[float, float, float]]): Vertex coordinates.\n"
    "    triangles (Sequence[Sequence[int, int, int]]): Vertex indices of each triangle, counter-clockwise\n"
    "      seen from outside. The mesh must be closed: every edge is shared by two triangles, once in each\n"
    "      direction.";

}  // namespace

// Builds a trimesh object from the two arrays, reads its triangle corners and passes them to the
// Orvix triangle-mesh constructor. If that raises an ordinary error, thin faces are removed from
// the same trimesh object and the construction is tried once more. Returns a new reference, or
// null with a Python error set.
PyObject* polyhedron_to_orvix_geometry(const Polyhedron& polyhedron) {
    const OrvixApi& api = module_state().orvix;
    // A lack of memory or an interruption is raised as itself.
    auto fail = [](const char* message) -> PyObject* {
        if (replaceable_python_error()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, message);
        }
        return nullptr;
    };
    PyRef vertices(points3_to_array(polyhedron.vertices));
    if (!vertices) return fail("Unable to get polyhedron vertices.");
    PyRef triangles(triangles_to_array(polyhedron.triangles));
    if (!triangles) return fail("Unable to get polyhedron triangles.");
    PyRef mesh(PyObject_CallFunctionObjArgs(api.trimesh_class, vertices.get(), triangles.get(), nullptr));
    if (!mesh) return nullptr;
    // Reads the corners from `mesh` at each call, so the second call sees the faces left after the
    // removal below.
    auto from_corners = [&]() -> PyObject* {
        PyRef corners(PyObject_GetAttrString(mesh.get(), "triangles"));
        if (!corners) return nullptr;
        PyObject* result = PyObject_CallOneArg(api.triangle_mesh_from_triangles, corners.get());
        // A result that comes with a pending error is dropped, so the caller gets either an object
        // or an error, not both.
        if (result && PyErr_Occurred()) Py_CLEAR(result);
        return result;
    };
    if (PyObject* result = from_corners()) return result;
    // The sister package refuses triangles of zero area: drop them (within the tolerance) and try again.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    PyErr_Clear();
    // The tolerance is turned from database units into user units, the units of the mesh. Both
    // numbers become double first so that a fraction survives: 1 over 1000 would be 0.001, not 0.
    PyRef kwargs(Py_BuildValue("{sd}", "height", double(settings().tolerance) / double(DATABASE_UNIT)));
    PyRef method(kwargs ? PyObject_GetAttrString(mesh.get(), "nondegenerate_faces") : nullptr);
    PyRef keep(method ? PyObject_Call(method.get(), api.empty_tuple, kwargs.get()) : nullptr);
    // Each step above passes null along, so this one test covers a failure in any of them, with
    // its error still set.
    if (!keep) return nullptr;
    // `keep` selects the faces to retain; update_faces changes the mesh in place, which is why the
    // closure can simply be run again.
    PyRef updated(PyObject_CallMethod(mesh.get(), "update_faces", "O", keep.get()));
    if (!updated) return nullptr;
    return from_corners();
}

// Creation through empty_polyhedron gives each object a core before its initialiser runs, so
// methods that call polyhedron_of also find one when __init__ was skipped or failed.
LUMORA_WRAPPER_TYPE(Polyhedron, "lumora.Polyhedron", POLYHEDRON_DOC, polyhedron_methods, polyhedron_getset,
                    polyhedron_init, wrapper_new_holding<empty_polyhedron>, equality_richcompare<Polyhedron>,
                    with_solid_operators)

}  // namespace lumo::py
