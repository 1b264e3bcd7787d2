// Python makers behind the grid router's section factories.

#include "bindings/routing/section_factories.h"

#include <array>

#include "bindings/base/result_keys.h"
#include "bindings/base/type_registry.h"
#include "bindings/design/component.h"
#include "design/component.h"
#include "technology/port_spec.h"

namespace lumo::py {

namespace {

// The keyword names, interned once (the maker is called for every new section); reserved at load, since the
// module state sizes its key slots when the module starts.
const std::array<const char*, 4> section_key_names{"endpoint", "length", "offset", "port_spec"};
const std::size_t section_key_slots = reserve_result_keys(section_key_names.size());

class PythonSectionMaker : public RouteSectionMaker {
public:
    PythonSectionMaker(PyObject* callable, PyObject* kwargs) : callable_(callable), kwargs_(kwargs) {}

    std::shared_ptr<Component> make(const RouteSectionRequest& request, ErrorHandler&) override {
        // Python code is not run while an exception of an earlier call is pending.
        if (PyErr_Occurred()) return nullptr;
        PyObject* const* keys = result_keys(section_key_slots, section_key_names.data(), section_key_names.size());
        if (!keys) return nullptr;
        PyRef kwargs(PyDict_Copy(kwargs_));
        if (!kwargs) return nullptr;
        if (request.endpoint) {
            PyRef endpoint(Py_BuildValue("(dd)", from_database(request.endpoint->x), from_database(request.endpoint->y)));
            if (!set(kwargs.get(), keys[0], endpoint.release())) return nullptr;
        } else if (!set(kwargs.get(), keys[1], PyFloat_FromDouble(from_database(request.length)))) {
            return nullptr;
        }
        if (request.offset && !set(kwargs.get(), keys[2], PyFloat_FromDouble(from_database(*request.offset))))
            return nullptr;
        PyObject* spec = request.spec ? to_python(request.spec) : Py_NewRef(Py_None);
        if (!spec && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
        if (!set(kwargs.get(), keys[3], spec)) return nullptr;
        PyRef arguments(PyTuple_New(0));
        if (!arguments) return nullptr;
        PyRef result(PyObject_Call(callable_, arguments.get(), kwargs.get()));
        if (!result) return nullptr;
        auto component = component_from_python(result.get());
        if (!component) PyErr_SetString(PyExc_TypeError, "Route section factory must return a Component instance.");
        return component;
    }

private:
    PyObject* callable_;
    PyObject* kwargs_;

    // Sets the item from a new reference (null: a failed conversion).
    static bool set(PyObject* dict, PyObject* key, PyObject* value) {
        PyRef held(value);
        return held && PyDict_SetItem(dict, key, held.get()) == 0;
    }
};

}  // namespace

std::shared_ptr<RouteSectionMaker> python_section_maker(PyObject* callable, PyObject* kwargs) {
    return std::make_shared<PythonSectionMaker>(callable, kwargs);
}

}  // namespace lumo::py
