#include "bindings/design/conversions.h"

#include "bindings/base/type_registry.h"
#include "bindings/geometry/structure.h"
#include "bindings/technology/layers.h"
#include "design/port.h"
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
        if (!item) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

template <class Map, class ToList>
PyObject* by_layer_to_dict(const Map& map, ToList to_list) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [layer, objects] : map) {
        PyRef key(layer_to_tuple(layer));
        PyRef list(key ? to_list(objects) : nullptr);
        if (!list || PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) return nullptr;
    }
    return dict.release();
}

template <class T>
PyObject* named_to_dict(const std::map<std::string, std::shared_ptr<T>>& map) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, object] : map) {
        PyRef item(to_python(object));
        if (!item) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
            return nullptr;
        }
        PyRef key(utf8_to_python(name));
        if (!key || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
    }
    return dict.release();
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

PyObject* ports_to_dict(const std::map<std::string, std::shared_ptr<Port>>& ports) { return named_to_dict(ports); }

PyObject* terminals_to_dict(const std::map<std::string, std::shared_ptr<Terminal>>& terminals) {
    return named_to_dict(terminals);
}

}  // namespace lumo::py
