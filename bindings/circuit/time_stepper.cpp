// The TimeStepper type, as far as models use it: time steppers written as Python subclasses, copied,
// compared, stored and set up for a component.

#include "bindings/circuit/time_stepper.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/script_hooks.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/model_runner.h"
#include "bindings/circuit/python_backed.h"
#include "design/component.h"
#include "storage/content_bytes.h"
#include "storage/lmx_stream.h"

namespace lumo::py {

namespace {

const char* const MISSING_DATA = "Missing parametric data in time stepper.";

TimeStepper* core_stepper(PyObject* self) {
    return static_cast<TimeStepper*>(reinterpret_cast<Wrapper*>(self)->object.get());
}

PyObject* held_object(const BaseType& object) { return python_of(object.peer); }

PyParametricData* python_data(const TimeStepper& stepper) {
    return dynamic_cast<PyParametricData*>(stepper.parametric_data.get());
}

bool class_name_of(const TimeStepper& stepper, std::string& name) {
    PyObject* self = held_object(stepper);
    if (!self) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to get class from time stepper.");
        return false;
    }
    return python_class_name(self, "time stepper", name);
}

// Calls the registered class named `name` with the record's keyword arguments.
std::shared_ptr<TimeStepper> make_time_stepper(const std::string& name, const PyParametricData* data) {
    PyObject* registry = module_state().time_stepper_registry;
    if (!registry || !PyDict_Check(registry)) {
        PyErr_SetString(PyExc_RuntimeError, "TimeStepper class registry is not a dictionary.");
        return nullptr;
    }
    PyObject* stepper_class = PyDict_GetItemString(registry, name.c_str());
    if (!stepper_class) {
        PyErr_SetString(PyExc_RuntimeError,
                        ("TimeStepper class '" + name +
                         "' not found in register: use the 'register_time_stepper_class' function to register the "
                         "class before loading a lmx file.")
                            .c_str());
        return nullptr;
    }
    if (!data) {
        PyErr_SetString(PyExc_RuntimeError,
                        ("Missing parametric data in stored time stepper of class '" + name + "'.").c_str());
        return nullptr;
    }
    PyRef empty(PyTuple_New(0));
    PyRef result(empty ? PyObject_Call(stepper_class, empty.get(), data->kwargs) : nullptr);
    if (!result) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError,
                            ("Unable to build time stepper from byte representation for class '" + name + "'.").c_str());
        return nullptr;
    }
    std::shared_ptr<TimeStepper> stepper = time_stepper_from_python(result.get());
    if (!is_time_stepper(result.get())) {
        PyErr_SetString(PyExc_RuntimeError,
                        ("Object created by '" + name + "' must be an instance of 'TimeStepper'.").c_str());
        return nullptr;
    }
    if (!stepper || !python_data(*stepper)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "TimeStepper instance is not initialized. Ensure derived __init__ calls super().__init__(...).");
        return nullptr;
    }
    PyParametricData& rebuilt = *python_data(*stepper);
    Py_XINCREF(data->random_variables);
    Py_XSETREF(rebuilt.random_variables, data->random_variables);
    return stepper;
}

}  // namespace

PyTimeStepper::~PyTimeStepper() { release_backing_reference(*this); }

std::shared_ptr<TimeStepper> PyTimeStepper::copy(bool deep, DeepCopyMap& map) const {
    return captured(map.error, [&]() -> std::shared_ptr<TimeStepper> {
        PyObject* self = held_object(*this);
        if (!self) {
            PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
            return nullptr;
        }
        PyRef result;
        if (deep) {
            PyObject* memo = deep_copy_memo(map);
            if (!memo) return nullptr;
            MemoRestore restore(map, memo);
            result.reset(PyObject_CallMethod(self, "__deepcopy__", "O", memo));
        } else {
            result.reset(PyObject_CallMethod(self, "__copy__", nullptr));
        }
        if (!result) return nullptr;
        std::shared_ptr<TimeStepper> copy = time_stepper_from_python(result.get());
        if (!copy) {
            PyErr_Format(PyExc_TypeError, "Method '%s' from time-stepper did not return a 'TimeStepper' subclass.",
                         deep ? "__deepcopy__" : "__copy__");
            return nullptr;
        }
        const bool recorded = !map.find<TimeStepper>(this);
        if (recorded) map.record(this, copy);
        if (parametric_data) {
            std::shared_ptr<ParametricData> data = parametric_data->copy(deep, map);
            if (!data) {
                if (recorded) {
                    map.erase(this);
                    drop_memo_entry(map, self);
                }
                return nullptr;
            }
            copy->parametric_data = std::move(data);
        }
        copy->copy_properties(*this);
        return copy;
    });
}

bool PyTimeStepper::setup(const std::shared_ptr<Component>& component, double time_step, double carrier_frequency,
                          bool show_progress, ScriptObject* kwargs, ErrorHandler& error) {
    return captured(error, [&]() -> bool {
        PyObject* self = held_object(*this);
        PyObject* component_object = component ? held_object(*component) : nullptr;
        if (!component_object || !self) {
            PyErr_SetString(PyExc_RuntimeError, "Undefined component.");
            return false;
        }
        PyRef arguments(Py_BuildValue("{sOsdsdsO}", "component", component_object, "time_step", time_step,
                                      "carrier_frequency", carrier_frequency, "show_progress",
                                      show_progress ? Py_True : Py_False));
        if (!arguments) return false;
        if (PyObject* extra = python_of(kwargs)) {
            if (!PyDict_Check(extra)) {
                PyErr_SetString(PyExc_TypeError, "'kwargs' must be a dictionary.");
                return false;
            }
            if (PyDict_Merge(arguments.get(), extra, 0) < 0) return false;
        }
        PyRef setup_state(PyObject_GetAttrString(self, "setup_state"));
        PyRef empty(setup_state ? PyTuple_New(0) : nullptr);
        PyRef result(empty ? PyObject_Call(setup_state.get(), empty.get(), arguments.get()) : nullptr);
        if (!result) return false;
        if (result.get() == Py_None) return true;
        RunnerWait wait;
        wait.show_progress = show_progress;
        wait.error_prefix = "Time stepper setup resulted in error";
        return wait_for_runner(result.get(), wait);
    });
}

bool PyTimeStepper::equals(const TimeStepper& other, ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        PyObject* self = held_object(*this);
        PyObject* other_object = held_object(other);
        if (!self || !other_object || !is_time_stepper(self) || !is_time_stepper(other_object)) return false;
        std::string a, b;
        if (!to_lmx_bytes(unowned<TimeStepper>(*this), a, error) || !to_lmx_bytes(unowned(other), b, error)) return false;
        return a == b;
    });
}

bool PyTimeStepper::write_class_data(std::string& buffer, LmxStream& stream, ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        std::string name;
        if (!class_name_of(*this, name)) return false;
        write_string(buffer, name);
        write_byte(buffer, parametric_data ? 1 : 0);
        if (parametric_data && !parametric_data->write_lmx(buffer, stream, error)) return false;
        return error.ok();
    });
}

std::shared_ptr<TimeStepper> PyTimeStepper::read_class_data(LmxStream& stream, ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<TimeStepper> {
        const std::string name = stream.read_string();
        const uint8_t present = stream.read_byte();
        if (!stream.input_ok()) return nullptr;
        std::shared_ptr<ParametricData> data;
        if (present) {
            if (!script_hooks().parametric_data) return nullptr;
            data = script_hooks().parametric_data->read_lmx(stream, error);
            if (!dynamic_cast<PyParametricData*>(data.get())) return nullptr;
        }
        return make_time_stepper(name, static_cast<PyParametricData*>(data.get()));
    });
}

bool PyTimeStepper::class_data_to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const {
    return captured(error, [&]() -> bool {
        std::string name;
        if (!class_name_of(*this, name)) return false;
        nlohmann::json data;
        if (parametric_data && !parametric_data->to_json(data, store, error)) {
            error.set_error("Error serializing time stepper parametric data.");
            return false;
        }
        out["name"] = std::move(name);
        out["parametric_data"] = std::move(data);
        return true;
    });
}

std::shared_ptr<TimeStepper> PyTimeStepper::class_data_from_json(const nlohmann::json& json, Store* store,
                                                                 ErrorHandler& error) const {
    return captured(error, [&]() -> std::shared_ptr<TimeStepper> {
        const std::string name = json.at("name").get<std::string>();
        const nlohmann::json& data_json = json.at("parametric_data");
        std::shared_ptr<ParametricData> data;
        if (!data_json.is_null()) {
            if (script_hooks().parametric_data) data = script_hooks().parametric_data->from_json(data_json, store, error);
            if (!dynamic_cast<PyParametricData*>(data.get())) {
                error.set_error("Error parsing component parametric data.");
                return nullptr;
            }
        }
        return make_time_stepper(name, static_cast<PyParametricData*>(data.get()));
    });
}

bool is_time_stepper(PyObject* object) { return PyObject_TypeCheck(object, &python_type<TimeStepper>()); }

std::shared_ptr<TimeStepper> time_stepper_from_python(PyObject* object) {
    return is_time_stepper(object) ? shared_core_of<TimeStepper>(object) : nullptr;
}

PyObject* time_stepper_to_python(const std::shared_ptr<TimeStepper>& stepper) {
    PyObject* object = stepper ? held_object(*stepper) : nullptr;
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return nullptr;
    }
    Py_INCREF(object);
    return object;
}

PyObject* copied_time_stepper_python_object(const std::shared_ptr<TimeStepper>& stepper) {
    if (PyObject* object = held_object(*stepper)) {
        Py_INCREF(object);
        return object;
    }
    if (dynamic_cast<PyTimeStepper*>(stepper.get())) return time_stepper_to_python(stepper);
    return nullptr;
}

// The Python type.

namespace {

// The stored keyword arguments, or RuntimeError "Missing parametric data in time stepper.".
PyObject* stored_kwargs(PyObject* self, bool needs_function = false) {
    TimeStepper* stepper = core_stepper(self);
    PyParametricData* data = stepper ? python_data(*stepper) : nullptr;
    if (!data || !data->kwargs || (needs_function && !data->function)) {
        PyErr_SetString(PyExc_RuntimeError, MISSING_DATA);
        return nullptr;
    }
    return data->kwargs;
}

int time_stepper_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError, "'TimeStepper.__init__()' takes no positional arguments. Use keyword "
                                             "arguments only in 'super().__init__(...)'.");
        return -1;
    }
    PyRef stored(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!stored) return -1;
    if (!core_stepper(self)) attach_backed_core(self, std::make_shared<PyTimeStepper>());
    PyParametricData& data = owner_parametric_data(core_stepper(self)->parametric_data);
    if (!data.function && !(data.function = PyUnicode_FromString("__init__"))) return -1;
    Py_XSETREF(data.kwargs, stored.release());
    return 0;
}

PyObject* time_stepper_repr(PyObject* self) {
    PyObject* kwargs = stored_kwargs(self);
    return kwargs ? keyword_repr(self, kwargs, "time stepper") : nullptr;
}

PyObject* time_stepper_str(PyObject* self) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* time_stepper_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    if (!is_time_stepper(other)) Py_RETURN_NOTIMPLEMENTED;
    TimeStepper* stepper = core_stepper(self);
    TimeStepper* other_stepper = core_stepper(other);
    bool equal = stepper == other_stepper;
    if (stepper && other_stepper && !equal) {
        ErrorHandler error;
        equal = stepper->equals(*other_stepper, error);
        if (PyErr_Occurred() || raise_errors(error)) return nullptr;
    }
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// A new instance of self's class from keyword arguments.
PyObject* call_own_class(PyObject* self, PyObject* kwargs) {
    PyRef empty(PyTuple_New(0));
    return empty ? PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), empty.get(), kwargs) : nullptr;
}

PyObject* time_stepper_copy(PyObject* self) {
    PyObject* kwargs = stored_kwargs(self);
    return kwargs ? call_own_class(self, kwargs) : nullptr;
}

PyObject* time_stepper_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef memo(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    PyObject* stored = stored_kwargs(self);
    if (!stored) return nullptr;
    PyRef copied(PyObject_CallFunctionObjArgs(module_state().orvix.deepcopy, stored, memo.get(), nullptr));
    return copied ? call_own_class(self, copied.get()) : nullptr;
}

PyObject* time_stepper_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* stored = stored_kwargs(self, true);
    if (!stored) return nullptr;
    PyRef function(PyObject_GetAttr(self, python_data(*core_stepper(self))->function));
    PyRef merged(function ? PyDict_Copy(stored) : nullptr);
    if (!merged || (kwargs && PyDict_Update(merged.get(), kwargs) < 0)) return nullptr;
    PyRef result(PyObject_Call(function.get(), args, merged.get()));
    if (!result) return nullptr;
    Py_INCREF(self);
    return self;
}

PyObject* time_stepper_setup_state(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef time_stepper_methods[] = {
    LUMORA_METHOD("__copy__", time_stepper_copy, "__copy__(self)\n--\n\nShallow copy."),
    LUMORA_METHOD("__deepcopy__", time_stepper_deepcopy, "__deepcopy__(self, memo=None)\n--\n\nDeep copy."),
    LUMORA_METHOD("update", time_stepper_update,
                  "update(self, *args, **kwargs)\n--\n\nUpdate this time stepper by running its parametric function "
                  "again with updated keyword arguments.\n\nReturns:\n    TimeStepper: This time stepper."),
    LUMORA_METHOD("setup_state", time_stepper_setup_state,
                  "setup_state(self, *, component, time_step, carrier_frequency, show_progress, **kwargs)\n--\n\n"
                  "Prepare the state of this time stepper for a component (nothing by default)."),
    LUMORA_TABLE_END,
};

PyGetSetDef time_stepper_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_PARAMETRIC_ATTRIBUTES("str: Function used to update the time stepper.",
                                 "dict[str, object]: Keyword arguments used to update the time stepper.",
                                 "list[RandomVariable]: Random variables associated to the time stepper's "
                                 "parameters."),
    LUMORA_ATTRIBUTES_END,
};

const char* const TIME_STEPPER_DOC =
    "TimeStepper(**kwargs)\n--\n\nBase class of time steppers.\n\n"
    "Derived classes call 'super().__init__(**kwargs)' with the keyword arguments that rebuild them.";

}  // namespace

template <>
PyTypeObject& python_type<TimeStepper>() {
    static PyTypeObject type = [] {
        PyTypeObject t = make_backed_type("lumora.TimeStepper", TIME_STEPPER_DOC, time_stepper_methods,
                                          time_stepper_getset, LUMORA_SLOT(time_stepper_init),
                                          LUMORA_SLOT(time_stepper_richcompare));
        t.tp_repr = LUMORA_SLOT(time_stepper_repr);
        t.tp_str = LUMORA_SLOT(time_stepper_str);
        return t;
    }();
    return type;
}

}  // namespace lumo::py
