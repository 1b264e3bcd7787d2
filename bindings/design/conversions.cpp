/*
 * Turns core containers and values into Python lists, dicts, tuples and arrays, and reads a few
 * Python arguments back. Most functions hand a per-element converter to the generic list and map
 * builders, so they differ mainly in whether an element is wrapped as the shared object or copied
 * first. Null signals failure throughout, which is why an absent reference is turned into None
 * explicitly. References returned to the caller are new ones, and temporaries are held by PyRef so
 * that early returns release them.
 */
#include "bindings/design/conversions.h"

#include "bindings/base/type_registry.h"
#include "bindings/base/converters.h"
#include "bindings/circuit/model.h"
#include "bindings/geometry/structure.h"
#include "bindings/technology/layers.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"

namespace lumo::py {

namespace {

// Wraps the objects themselves, so Python and the core share them; copies_to_list is the
// counterpart for plain values.
template <class T>
PyObject* shared_to_list(const std::vector<std::shared_ptr<T>>& objects) {
    return list_of(objects, [](const std::shared_ptr<T>& object) { return object_to_python(object); });
}

template <class Map, class ToList>
PyObject* by_layer_to_dict(const Map& map, ToList to_list) {
    return map_to_dict(map, layer_to_tuple, to_list);
}

// The objects by name (added to `into` when given, see map_to_dict).
template <class T>
PyObject* named_to_dict(const std::map<std::string, std::shared_ptr<T>>& map, PyObject* into = nullptr) {
    // With `into` given, entries are added to that dict, which is how planar and 3D ports end up
    // in one.
    return map_to_dict(map, utf8_to_python, [](const std::shared_ptr<T>& object) { return object_to_python(object); },
                       into);
}

// (Reference or None, ...) for an end or member: None when there is no reference.
PyObject* reference_or_none(const std::shared_ptr<Reference>& reference) {
    // None is returned as a real object, so callers can take null to mean an error.
    if (!reference) Py_RETURN_NONE;
    return object_to_python(reference);
}

PyObject* end_to_tuple(const ConnectionEnd& end) {
    PyRef reference(reference_or_none(end.reference));
    if (!reference) return nullptr;
    // "O" adds a reference of its own while "N" takes over the new string. If the string could not
    // be made, Py_BuildValue returns null and keeps the pending exception. "K" reads an unsigned
    // long long from the variable arguments, hence the cast. An end without a reference at port
    // "P0", element 0, gives (None, "P0", 0).
    return Py_BuildValue("(ONK)", reference.get(), utf8_to_python(end.port_name),
                         static_cast<unsigned long long>(end.repetition_index));
}

}  // namespace

PyObject* structures_by_layer_to_dict(const StructureMap& structures) {
    return by_layer_to_dict(structures, [](const auto& list) { return structures_to_list(list); });
}

PyObject* labels_to_list(const std::vector<std::shared_ptr<Label>>& labels) { return shared_to_list(labels); }

PyObject* labels_by_layer_to_dict(const LabelMap& labels) {
    return by_layer_to_dict(labels, [](const auto& list) { return labels_to_list(list); });
}

PyObject* ports_to_list(const std::vector<Port>& ports) {
    return list_of(ports, [](const Port& port) { return object_to_python(std::make_shared<Port>(port)); });
}

namespace {

// The copy is exactly a T, so for Port3D the choice between the fiber and Gaussian Python classes
// can only come from the value's own data.
template <class T>
PyObject* copies_to_list(const std::vector<T>& values) {
    return list_of(values, [](const T& value) { return object_to_python(std::make_shared<T>(value)); });
}

}  // namespace

PyObject* ports3d_to_list(const std::vector<Port3D>& ports) { return copies_to_list(ports); }

PyObject* terminals_to_list(const std::vector<Terminal>& terminals) { return copies_to_list(terminals); }

PyObject* ports_to_dict(const std::map<std::string, std::shared_ptr<Port>>& ports) { return named_to_dict(ports); }

PyObject* terminals_to_dict(const std::map<std::string, std::shared_ptr<Terminal>>& terminals) {
    return named_to_dict(terminals);
}

PyObject* ports3d_to_dict(const std::map<std::string, std::shared_ptr<Port3D>>& ports, PyObject* dict) {
    return named_to_dict(ports, dict);
}

PyObject* reference_ptrs_to_list(const std::vector<std::shared_ptr<Reference>>& references) {
    return shared_to_list(references);
}

PyObject* references_to_list(const std::vector<Reference>& references) { return copies_to_list(references); }

PyObject* virtual_connections_to_list(const std::vector<VirtualConnection>& connections) {
    return list_of(connections, [](const VirtualConnection& connection) -> PyObject* {
        PyRef first(end_to_tuple(connection.first));
        // The second end is built only if the first succeeded, so no further conversion runs with
        // an exception pending. PyTuple_Pack adds its own references, and the two PyRefs then drop
        // theirs.
        PyRef second(first ? end_to_tuple(connection.second) : nullptr);
        return second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr;
    });
}

PyObject* net_members_to_list(const std::vector<std::vector<VirtualNetMember>>& nets) {
    return list_of(nets, [](const std::vector<VirtualNetMember>& net) {
        return list_of(net, [](const VirtualNetMember& m) -> PyObject* {
            PyRef reference(reference_or_none(m.reference));
            if (!reference) return nullptr;
            // An empty port name marks a terminal that does not belong to a port. Terminal "T1"
            // alone gives "T1", while the same terminal on port "P0" gives ("P0", "T1").
            PyRef terminal(m.port_name.empty()
                               ? utf8_to_python(m.terminal_name)
                               : Py_BuildValue("(NN)", utf8_to_python(m.port_name), utf8_to_python(m.terminal_name)));
            if (!terminal) return nullptr;
            return Py_BuildValue("(OOK)", reference.get(), terminal.get(),
                                 static_cast<unsigned long long>(m.repetition_index));
        });
    });
}

PyObject* any_model_to_python(const std::shared_ptr<Model>& model) {
    if (!model) return fail_with(PyExc_RuntimeError, "Invalid model.");
    PyObject* object = copied_model_python_object(model);
    // Set only when nothing was raised, so an error from making the object is not hidden.
    if (!object && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown model type.");
    return object;
}

bool subscript_name(PyObject* key, std::string& name) {
    if (!PyUnicode_Check(key))
        return fail_with(PyExc_TypeError, "Indexing key must be a port or terminal name string.");
    return python_to_utf8(key, name);
}

PyObject* items_to_python(const std::vector<std::shared_ptr<BaseType>>& items) {
    // Callers get different shapes by count: no items give [], one gives the object itself, and
    // two give a list of two.
    if (items.size() != 1) return shared_to_list(items);
    PyObject* item = to_python(items.front());
    return item ? item : fail_unless_raised(PyExc_RuntimeError, "Invalid object.");
}

bool parse_corner_box(PyObject* object, IntBox& box) {
    const std::vector<DoublePoint> points = parse_points(object, "bounds", true);
    std::vector<IntPoint> corners;
    // parse_points returns a vector and cannot signal failure by its value, so the Python error
    // has to be checked before the points are converted.
    if (PyErr_Occurred() || !points_to_database(points, "bounds", corners)) return false;
    if (corners.size() != 2)
        return fail_with_format(PyExc_TypeError, "'bounds' must be a sequence of exactly 2 points, %zu found.",
                                corners.size());
    // `box` is written only after every check has passed. Growing it from empty lets the corners
    // come in any order: (3, 4) and (1, 6) give the minimum (1, 4) and the maximum (3, 6).
    box = IntBox::empty();
    box.add(corners[0]);
    box.add(corners[1]);
    return true;
}

PyObject* box_corners_to_python(const IntBox& box) { return box_to_python(to_user_box(box)); }

PyObject* box_center_to_python(const IntBox& box) {
    // The sum is formed in 128 bits because two large coordinates can exceed int64_t: 9e18 + 9e18
    // does, though their half fits again. Division drops the fraction, so -3 and 0 give -1.
    const Int128 x = (Int128(box.min.x) + box.max.x) / 2, y = (Int128(box.min.y) + box.max.y) / 2;
    return vector2_to_array(to_user_point({int64_t(x), int64_t(y)}));
}

PyObject* box_size_to_python(const IntBox& box) {
    return vector2_to_array(to_user_point({box.max.x - box.min.x, box.max.y - box.min.y}));
}

}  // namespace lumo::py
