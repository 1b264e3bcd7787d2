#include "bindings/design/conversions.h"

#include "bindings/base/type_registry.h"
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

template <class T>
PyObject* shared_to_list(const std::vector<std::shared_ptr<T>>& objects) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(objects.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < objects.size(); i++) {
        PyObject* item = to_python(objects[i]);
        if (!item) return fail_unless_raised(PyExc_RuntimeError, "Invalid object.");
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

template <class Map, class ToList>
PyObject* by_layer_to_dict(const Map& map, ToList to_list) {
    return map_to_dict(map, layer_to_tuple, to_list);
}

template <class T>
PyObject* named_to_dict(const std::map<std::string, std::shared_ptr<T>>& map) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, object] : map) {
        PyRef item(to_python(object));
        if (!item) return fail_unless_raised(PyExc_RuntimeError, "Invalid object.");
        PyRef key(utf8_to_python(name));
        if (!key || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
    }
    return dict.release();
}

// A wrapper's new reference; RuntimeError "Invalid object." when the object has no Python type.
PyObject* object_to_python(std::shared_ptr<BaseType> object) {
    PyObject* item = to_python(std::move(object));
    if (!item && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return item;
}

// (Reference or None, ...) for an end or member: None when there is no reference.
PyObject* reference_or_none(const std::shared_ptr<Reference>& reference) {
    if (!reference) Py_RETURN_NONE;
    return object_to_python(reference);
}

PyObject* end_to_tuple(const ConnectionEnd& end) {
    PyRef reference(reference_or_none(end.reference));
    if (!reference) return nullptr;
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
    PyRef list(PyList_New(static_cast<Py_ssize_t>(ports.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ports.size(); i++) {
        PyObject* item = to_python(std::make_shared<Port>(ports[i]));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

namespace {

template <class T>
PyObject* copies_to_list(const std::vector<T>& values) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); i++) {
        PyObject* item = object_to_python(std::make_shared<T>(values[i]));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace

PyObject* ports3d_to_list(const std::vector<Port3D>& ports) { return copies_to_list(ports); }

PyObject* terminals_to_list(const std::vector<Terminal>& terminals) { return copies_to_list(terminals); }

PyObject* ports_to_dict(const std::map<std::string, std::shared_ptr<Port>>& ports) { return named_to_dict(ports); }

PyObject* terminals_to_dict(const std::map<std::string, std::shared_ptr<Terminal>>& terminals) {
    return named_to_dict(terminals);
}

PyObject* ports3d_to_dict(const std::map<std::string, std::shared_ptr<Port3D>>& ports, PyObject* dict) {
    PyRef result(dict ? dict : PyDict_New());
    if (!result) return nullptr;
    for (const auto& [name, port] : ports) {
        PyRef item(object_to_python(port));
        PyRef key(item ? utf8_to_python(name) : nullptr);
        if (!key || PyDict_SetItem(result.get(), key.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* reference_ptrs_to_list(const std::vector<std::shared_ptr<Reference>>& references) {
    return shared_to_list(references);
}

PyObject* references_to_list(const std::vector<Reference>& references) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(references.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < references.size(); i++) {
        PyObject* item = object_to_python(std::make_shared<Reference>(references[i]));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* virtual_connections_to_list(const std::vector<VirtualConnection>& connections) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(connections.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < connections.size(); i++) {
        PyRef first(end_to_tuple(connections[i].first));
        PyRef second(first ? end_to_tuple(connections[i].second) : nullptr);
        if (!second) return nullptr;
        PyObject* item = PyTuple_Pack(2, first.get(), second.get());
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* net_members_to_list(const std::vector<std::vector<VirtualNetMember>>& nets) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(nets.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < nets.size(); i++) {
        const auto& net = nets[i];
        PyRef members(PyList_New(static_cast<Py_ssize_t>(net.size())));
        if (!members) return nullptr;
        for (std::size_t j = 0; j < net.size(); j++) {
            const VirtualNetMember& m = net[j];
            PyRef reference(reference_or_none(m.reference));
            if (!reference) return nullptr;
            PyRef terminal(m.port_name.empty()
                               ? utf8_to_python(m.terminal_name)
                               : Py_BuildValue("(NN)", utf8_to_python(m.port_name), utf8_to_python(m.terminal_name)));
            if (!terminal) return nullptr;
            PyObject* item = Py_BuildValue("(OOK)", reference.get(), terminal.get(),
                                           static_cast<unsigned long long>(m.repetition_index));
            if (!item) return nullptr;
            PyList_SET_ITEM(members.get(), static_cast<Py_ssize_t>(j), item);
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), members.release());
    }
    return list.release();
}

PyObject* any_model_to_python(const std::shared_ptr<Model>& model) {
    if (!model) return fail_with(PyExc_RuntimeError, "Invalid model.");
    PyObject* object = copied_model_python_object(model);
    if (!object && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown model type.");
    return object;
}

bool parse_corner_box(PyObject* object, IntBox& box) {
    const std::vector<DoublePoint> points = parse_points(object, "bounds", true);
    std::vector<IntPoint> corners;
    if (PyErr_Occurred() || !points_to_database(points, "bounds", corners)) return false;
    if (corners.size() != 2)
        return fail_with_format(PyExc_TypeError, "'bounds' must be a sequence of exactly 2 points, %zu found.",
                                corners.size());
    box = IntBox::empty();
    box.add(corners[0]);
    box.add(corners[1]);
    return true;
}

}  // namespace lumo::py
