// The Model type: models written as Python subclasses, their core (PyModel) and the model registry.

#include "bindings/circuit/model.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/script_hooks.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/module_state.h"
#include "bindings/base/py_native.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/lumped_model.h"
#include "bindings/circuit/model_docs.h"
#include "bindings/circuit/model_runner.h"
#include "bindings/circuit/python_backed.h"
#include "bindings/circuit/s_matrix.h"
#include "bindings/circuit/time_stepper.h"
#include "circuit/lumped_model.h"
#include "circuit/s_matrix.h"
#include "design/component.h"
#include "design/time_stepper.h"
#include "storage/content_bytes.h"
#include "storage/lmx_stream.h"

namespace lumo::py {

namespace {

// The kind of a model's core in messages.
const ScriptClassKind& kind_of(const Model& model) {
    // LumpedModel derives from Model, so a Model reference alone does not tell which name belongs
    // in a message; the cast finds out.
    return dynamic_cast<const LumpedModel*>(&model) ? LUMPED_MODEL_CLASS : MODEL_CLASS;
}

// The core model of self, or null with the not-initialized error naming the member.
Model* initialized(PyObject* self, const char* member) {
    // Decides by the Python type and not with kind_of, because kind_of needs a core and the core
    // may be exactly what is missing.
    return initialized_core<Model>(self, is_lumped_model(self) ? LUMPED_MODEL_CLASS : MODEL_CLASS, member);
}

// The core component of a Component instance, or null with TypeError "'component' must be a Component
// instance.".
std::shared_ptr<Component> component_argument(PyObject* object) {
    // The type comes from the registry and may be null, in which case the argument is refused with
    // the same error as an object of the wrong type.
    PyTypeObject* type = registered_python_type(ComponentType);
    if (type && PyObject_TypeCheck(object, type)) return std::static_pointer_cast<Component>(shared_core_of(object));
    return fail_call(BackedCallFault::ComponentNotComponent);
}

}  // namespace

// Core.

std::string python_model_class_name(const Model& model, const std::string& base_name) {
    // Declared first because the PyErr_Clear below would otherwise also wipe an error that was
    // already pending when the name was requested.
    KeptPythonError kept;
    std::string name;
    PyObject* self = held_object(model);
    // A model without a Python object, or one whose class name cannot be read, is not a failure
    // here. The error is cleared and `base_name` is there for the name to be built from.
    if (!self || !python_class_name(self, MODEL_CLASS, name)) PyErr_Clear();
    return script_class_short_name(std::move(name), base_name);
}

std::shared_ptr<TimeStepper> python_default_time_stepper(const Model& model) {
    // The setting is usable only when it wraps a Python dict. Any other content means that there
    // is no default stepper, and null is returned without an error.
    auto* native = dynamic_cast<PyNative*>(settings().default_time_steppers.get());
    PyObject* steppers = native ? python_of(native->peer) : nullptr;
    if (!steppers || !PyDict_Check(steppers)) return nullptr;
    std::string name;
    PyObject* self = held_object(model);
    if (!self || !python_class_name(self, MODEL_CLASS, name)) PyErr_Clear();
    // The entry for the model's own class wins over the catch-all "*". For a class name N the
    // order is steppers[N], then steppers["*"], then null.
    for (const std::string& key : {name, std::string("*")}) {
        // The name stays empty when it could not be read; skipping it avoids matching an entry
        // whose key is an empty string.
        if (key.empty()) continue;
        PyObject* value = PyDict_GetItemString(steppers, key.c_str());
        // The reference from PyDict_GetItemString is borrowed, so nothing is released. An entry
        // that is not a time stepper, or that yields no core, is passed over and the next key is
        // tried.
        if (value && is_time_stepper(value)) {
            if (auto stepper = time_stepper_from_python(value)) return stepper;
        }
    }
    return nullptr;
}

std::string PyModel::class_name() const { return python_model_class_name(*this, "Model"); }

std::shared_ptr<SMatrix> PyModel::s_matrix(const std::shared_ptr<Component>& component,
                                           const std::vector<double>& frequencies, bool show_progress,
                                           ScriptObject* model_kwargs, ErrorHandler& error) {
    return captured(error, [&]() -> std::shared_ptr<SMatrix> {
        if (show_progress) write_progress("Starting\u2026\r");
        // The call goes to the subclass's `start`, and the PyRef keeps the returned runner alive
        // while it is polled and then read.
        PyRef runner(
            call_model_start(*this, "start", MODEL_CLASS.no_object, component, frequencies, python_of(model_kwargs)));
        if (!runner) return nullptr;
        // Polling has to succeed before the result is read, as the runner's `s_matrix` may not
        // exist earlier. Failures return null.
        if (!wait_for_runner(runner.get(), {&MODEL_RUN, show_progress})) return nullptr;
        PyRef result(runner_s_matrix(runner.get()));
        if (!result) return nullptr;
        // Only the core matrix leaves this function; the Python references to the runner and the
        // result are dropped on return.
        return shared_core_of<SMatrix>(result.get());
    });
}

std::shared_ptr<TimeStepper> PyModel::default_time_stepper() const { return python_default_time_stepper(*this); }

bool PyModel::has_port_map() const {
    // A plain model has no port map field, so the answer comes from its stored keyword arguments.
    // `port_map=None` counts as absent, while an empty dict counts as present. Lumped models keep
    // theirs in the core instead, because lumped_init removes the keyword.
    PyParametricData* data = python_data(parametric_data);
    if (!data || !data->kwargs || !PyDict_Check(data->kwargs)) return false;
    PyObject* port_map = PyDict_GetItemString(data->kwargs, "port_map");
    return port_map && port_map != Py_None;
}

// Core functions for other drivers.

bool is_model(PyObject* object) { return PyObject_TypeCheck(object, &python_type<Model>()); }

std::shared_ptr<Model> model_from_python(PyObject* object) { return family_object<Model>(object); }

PyObject* model_to_python(const std::shared_ptr<Model>& model) {
    return held_object_reference(model.get(), MODEL_CLASS.missing_class);
}

// PyModel and PyLumpedModel are separate classes, neither derived from the other, so a single cast
// would miss one kind. A null model gives false.
bool python_backed_model(const Model* model) {
    return dynamic_cast<const PyModel*>(model) || dynamic_cast<const PyLumpedModel*>(model);
}

PyObject* copied_model_python_object(const std::shared_ptr<Model>& model) {
    // Dereferences the pointer, so the model must not be null here.
    return copied_object_reference(*model, python_backed_model(model.get()), MODEL_CLASS.missing_class);
}

std::shared_ptr<Model> model_from_registry(const std::string& name, const PyParametricData* data) {
    // PyLumpedModel names this function in its BackedKind as well, so one registry and the
    // MODEL_CLASS wording serve both plain and lumped models.
    return rebuild_python_backed<Model>(MODEL_CLASS, module_state().model_registry, &python_type<Model>(), name, data,
                                        model_from_python);
}

PyObject* call_model_start(const Model& model, const char* method, const char* missing,
                           const std::shared_ptr<Component>& component, const std::vector<double>& frequencies,
                           PyObject* kwargs) {
    // Both objects are borrowed from the cores that hold them, so there is nothing to release. The
    // `missing` text lets each caller describe an absent Python object in its own words.
    PyObject* self = held_object(model);
    if (!self) return fail_with(PyExc_RuntimeError, missing);
    // A null component and one without a Python object end in the same MissingComponent fault,
    // since neither can be passed to a Python method.
    PyObject* component_object = component ? held_object(*component) : nullptr;
    if (!component_object) return fail_call(BackedCallFault::MissingComponent);
    // The exact check refuses dict subclasses too. Null is allowed and means no keyword arguments.
    if (kwargs && !PyDict_CheckExact(kwargs)) return fail_call(BackedCallFault::KwargsNotDictionary);
    return call_method(self, method, kwargs, component_object, frequencies);
}

PyObject* start_python_model(const std::shared_ptr<Model>& model, const std::shared_ptr<Component>& component,
                             const std::vector<double>& frequencies, PyObject* kwargs) {
    if (!model) return fail_call(BackedCallFault::ModelNotInitialized);
    return call_model_start(*model, "start", MODEL_CLASS.no_object, component, frequencies, kwargs);
}

PyObject* update_python_model(const std::shared_ptr<Model>& model, PyObject* args, PyObject* kwargs) {
    if (!model) return fail_call(BackedCallFault::ModelNotInitialized);
    // A null result comes with the error already set, so it is returned without raising another.
    PyParametricData* data = stored_data(model.get(), MODEL_CLASS, true);
    if (!data) return nullptr;
    PyObject* self = held_object(*model);
    if (!self) return fail_with(PyExc_RuntimeError, MODEL_CLASS.no_object);
    // Works on the model's existing Python object, so references held elsewhere see the updated
    // model.
    return rerun_parametric_function(self, *data, args, kwargs);
}

PyObject* register_classes(PyObject* args, PyTypeObject* base, PyObject* registry, const char* base_name) {
    if (!registry || !PyDict_Check(registry)) return fail_call(BackedCallFault::RegistryNotDictionary);
    // Classes are registered as they are checked, without rollback: for the arguments (A, int),
    // where A is a proper subclass, A is stored before the error for argument 1 is raised.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); i++) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        // The result is -1 when the check itself raised, for example because the item is not a
        // class; that exception is kept. Zero means a class with the wrong base.
        const int derived = PyObject_IsSubclass(item, reinterpret_cast<PyObject*>(base));
        if (derived < 0) return nullptr;
        if (!derived) return fail_with_format(PyExc_TypeError, "Argument %zd is not a subclass of '%s'.", i, base_name);
        PyRef name(PyObject_GetAttrString(item, "__name__"));
        // The key is the bare `__name__`, without the module, so a second class of the same name
        // replaces the first in the registry.
        if (!name || PyDict_SetItem(registry, name.get(), item) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

bool model_arguments(PyObject* component_object, PyObject* frequencies_object,
                     std::shared_ptr<Component>& component, std::vector<double>& frequencies) {
    // Frequencies are checked before the component, so when both are wrong the frequency error is
    // the one reported.
    if (!parse_doubles(frequencies_object, "frequencies", frequencies)) return false;
    if (frequencies.empty()) return fail_call(BackedCallFault::EmptyFrequencies);
    // The assignment is intended: the pointer is stored in the output argument and tested at once.
    // When it is null, component_argument has already set the TypeError.
    return bool(component = component_argument(component_object));
}

// The Python type.

namespace {

// Reads the core without raising, so repr also works on an object that was never initialized; the
// keywords are then passed as null.
PyObject* model_repr(PyObject* self) {
    Model* model = backed_core<Model>(self);
    PyParametricData* data = model ? python_data(model->parametric_data) : nullptr;
    return backed_repr(self, data ? data->kwargs : nullptr, MODEL_CLASS);
}

// Ignores its arguments and returns the model itself with a new reference. Subclasses that depend
// on position or orientation have to override it.
PyObject* model_transform(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);
    return self;
}

PyObject* model_estimate_cost(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Works on a copy so that the flag set below does not alter the caller's dict. A
    // `cost_estimation` value given by the caller is overwritten with True.
    PyRef arguments(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!arguments || PyDict_SetItemString(arguments.get(), "cost_estimation", Py_True) < 0) return nullptr;
    // Looked up on the instance, so the subclass's own `start` is used, or the one defined by
    // LumpedModel.
    PyRef start(PyObject_GetAttrString(self, "start"));
    PyRef runner(start ? PyObject_Call(start.get(), args, arguments.get()) : nullptr);
    if (!runner) return nullptr;
    if (!wait_for_runner(runner.get(), {&MODEL_RUN, false, false})) return nullptr;
    PyObject* tasks = nullptr;
    if (!read_runner_status(runner.get(), nullptr, nullptr, &tasks)) return nullptr;
    // read_runner_status hands over a reference in `tasks`; the PyRef releases it on every return
    // below.
    PyRef held_tasks(tasks);
    double total = 0;
    // Without a dict of tasks the loop is skipped and the estimate is 0.0, not an error.
    if (tasks && PyDict_Check(tasks)) {
        PyRef values(PyDict_Values(tasks));
        if (!values) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
            PyObject* task = PyList_GET_ITEM(values.get(), i);
            // Tasks that are not dicts, or that have no estimate, add nothing. For {"a":
            // {"estimated_cost": 0.5}, "b": {"estimated_cost": 0.25}, "c": {}} the total is 0.75.
            PyObject* cost = PyDict_Check(task) ? PyDict_GetItemString(task, "estimated_cost") : nullptr;
            if (!cost) continue;
            const double value = PyFloat_AsDouble(cost);
            // -1.0 is both a possible number and PyFloat_AsDouble's error mark, so the pending
            // error decides. An estimate that is not a number, such as None, fails the whole call.
            if (value == -1.0 && PyErr_Occurred()) return nullptr;
            total += value;
        }
    }
    return PyFloat_FromDouble(total);
}

PyObject* model_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    if (!initialized(self, "s_matrix")) return nullptr;
    PyObject* component_object = nullptr;
    PyObject* frequencies_object = nullptr;
    PyObject* model_kwargs = nullptr;
    int show_progress = 1;
    std::shared_ptr<Component> component;
    std::vector<double> frequencies;
    // The `p` format accepts any object and stores its truth value as an int, which is why
    // `show_progress` is not a bool. Omitted options keep the initial values set above.
    if (!parse_arguments(args, kwargs, "OO|pO:s_matrix", {"component", "frequencies", "show_progress", "model_kwargs"},
                         &component_object, &frequencies_object, &show_progress, &model_kwargs) ||
        !model_arguments(component_object, frequencies_object, component, frequencies))
        return nullptr;
    // This is a virtual call: for a plain Python model it leads to PyModel::s_matrix and from
    // there to the subclass's `start`. The temporary shared pointer holds the core until the call
    // returns.
    std::shared_ptr<SMatrix> result = shared_core_of<Model>(self)->s_matrix(component, frequencies, show_progress,
                                                                            script_handle(model_kwargs), error);
    return result ? s_matrix_to_python(std::move(result)) : nullptr;
}

PyObject* model_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    if (!initialized(self, "setup_time_stepper")) return nullptr;
    PyObject* component_object = nullptr;
    PyObject* stepper_kwargs = nullptr;
    double time_step = 0;
    double carrier_frequency = 0;
    int show_progress = 1;
    // `time_step` is required and the arguments after it are optional; a carrier frequency left
    // out stays 0.
    if (!parse_arguments(args, kwargs, "Od|dpO:setup_time_stepper",
                         {"component", "time_step", "carrier_frequency", "show_progress", "time_stepper_kwargs"},
                         &component_object, &time_step, &carrier_frequency, &show_progress, &stepper_kwargs))
        return nullptr;
    std::shared_ptr<Component> component = component_argument(component_object);
    if (!component) return nullptr;
    std::shared_ptr<TimeStepper> stepper = shared_core_of<Model>(self)->setup_time_stepper(
        component, time_step, carrier_frequency, show_progress, script_handle(stepper_kwargs), error);
    // Returning null to Python without an exception is itself an error, so a setup that failed
    // silently gets a message here. A fault already in `error` or pending in Python is left alone.
    if (!stepper && error.ok() && !PyErr_Occurred()) return fail_call(BackedCallFault::StepperSetupFailed);
    return stepper ? time_stepper_to_python(stepper) : nullptr;
}

PyObject* model_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!initialized(self, "update")) return nullptr;
    return update_python_model(shared_core_of<Model>(self), args, kwargs);
}

// A new instance of self's class from the stored keyword arguments (copied with `memo` when given),
// completed by complete_model_copy (circuit/script_class.h).
PyObject* make_copy(PyObject* self, PyObject* memo) {
    // Dereferenced without a check, so callers must run `initialized` first, as both copy methods
    // do.
    const Model& model = *backed_core<Model>(self);
    PyParametricData* data = stored_data(&model, kind_of(model));
    // The copy is made by calling the class with the stored keywords, so the subclass's `__init__`
    // runs again. Missing data leaves `copy` null with the error already set.
    PyRef copy(data ? call_own_class(self, data->kwargs, kind_of(model), memo) : nullptr);
    if (!copy) return nullptr;
    DeepCopyMap map;
    map.memo = script_handle(memo);
    // `memo` also serves as the switch between the two kinds of copy: null means shallow, anything
    // else deep.
    const bool completed = complete_model_copy(model, model_from_python(copy.get()).get(), memo != nullptr, map);
    // The new object is released to the caller only when no error was collected and the completion
    // succeeded; otherwise `copy` drops the unfinished one.
    return raise_errors(map.error) || !completed ? nullptr : copy.release();
}

PyObject* model_copy(PyObject* self) { return initialized(self, "__copy__") ? make_copy(self, nullptr) : nullptr; }

PyObject* model_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!initialized(self, "__deepcopy__")) return nullptr;
    // A null memo would select a shallow copy in make_copy, so null is treated here purely as a
    // parse failure.
    PyRef memo(parse_deepcopy_memo(args, kwargs));
    return memo ? make_copy(self, memo.get()) : nullptr;
}

PyObject* get_time_stepper(PyObject* self) {
    Model* model = initialized(self, "time_stepper");
    if (!model) return nullptr;
    // The default is looked up on each read and never stored in the model, so a later change to
    // the configured defaults shows up in models without an assigned stepper.
    std::shared_ptr<TimeStepper> stepper = model->time_stepper ? model->time_stepper : model->default_time_stepper();
    // A lookup that raised keeps its own exception; the fault is only for the case where no
    // default exists.
    if (!stepper && !PyErr_Occurred()) return fail_call(BackedCallFault::NoDefaultStepper);
    return stepper ? time_stepper_to_python(stepper) : nullptr;
}

// Deleting clears the assignment, as None does.
bool set_time_stepper(PyObject* self, PyObject* value) {
    Model* model = initialized(self, "time_stepper");
    if (!model) return false;
    if (!value || value == Py_None) {
        // After the reset the getter falls back to the default, so reading the attribute following
        // `= None` may still give a stepper.
        model->time_stepper.reset();
        return true;
    }
    if (!is_time_stepper(value)) return fail_call(BackedCallFault::StepperNotStepper);
    std::shared_ptr<TimeStepper> stepper = time_stepper_from_python(value);
    // An object of the right type can still lack a core, hence the second check with its own
    // message. Both come before the assignment, so a refused value leaves the earlier stepper in
    // place.
    if (!stepper) return fail_class(TIME_STEPPER_CLASS, ScriptClassFault::NotInitialized);
    model->time_stepper = std::move(stepper);
    return true;
}

// LumpedModel has this type as its base and inherits these methods, so they must work with either
// kind of core. Those that need one therefore go through `initialized`, which picks the matching
// class wording.
PyMethodDef model_methods[] = {
    LUMORA_METHOD("start", required_method<RequiredMethod::Start>,
                  LUMORA_REQUIRED_START_DOC("start", "S matrix", "SMatrix", "s_matrix")),
    LUMORA_METHOD("autograd_smatrix", required_method<RequiredMethod::AutogradSMatrix>,
                  "autograd_smatrix(self, *, component, traced_params, frequencies, component_for_params, param_names, "
                  "show_progress=True, model_kwargs=None)\n--\n\nS matrix with automatic differentiation.\n\n"
                  "Derived classes supporting autograd must implement this method."),
    LUMORA_METHOD("s_matrix", model_s_matrix,
                  "s_matrix(self, component, frequencies, show_progress=True, model_kwargs=None)\n--\n\n"
                  "Compute the S matrix of a component.\n\nArgs:\n" LUMORA_MODEL_START_ARGS
                  "    show_progress (bool): Print progress on the standard output.\n    model_kwargs (dict): "
                  "Keyword arguments passed to 'start'.\n\n"
                  "Returns:\n    SMatrix: Computed S matrix."),
    LUMORA_METHOD("setup_time_stepper", model_setup_time_stepper,
                  "setup_time_stepper(self, component, time_step, carrier_frequency=0, show_progress=True, "
                  "time_stepper_kwargs=None)\n--\n\nPrepare a copy of this model's time stepper for a component.\n\n"
                  "Args:\n    component (Component): Component to simulate.\n    time_step (float): Time step (s).\n"
                  "    carrier_frequency (float): Carrier frequency (Hz).\n    show_progress (bool): Print progress "
                  "on the standard output.\n    time_stepper_kwargs (dict): Keyword arguments for the time "
                  "stepper.\n\nReturns:\n    TimeStepper: The prepared time stepper."),
    LUMORA_METHOD("estimate_cost", model_estimate_cost,
                  "estimate_cost(self, *args, **kwargs)\n--\n\nEstimate the cost of computing an S matrix.\n\n"
                  "Calls 'start' with 'cost_estimation=True' and the given arguments.\n\nReturns:\n    float: Sum of "
                  "the estimated costs of the tasks."),
    LUMORA_METHOD("update", model_update,
                  "update(self, *args, **kwargs)\n--\n\nUpdate this model by running its parametric function again "
                  "with updated keyword arguments.\n\nReturns:\n    Model: This model."),
    LUMORA_METHOD("transform", model_transform,
                  "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"
                  "Apply a transformation to this model (nothing by default).\n\nReturns:\n    Model: This model."),
    LUMORA_METHOD("__copy__", model_copy, "__copy__(self)\n--\n\nShallow copy."),
    LUMORA_METHOD("__deepcopy__", model_deepcopy, "__deepcopy__(self, memo=None)\n--\n\nDeep copy."),
    LUMORA_TABLE_END,
};

PyGetSetDef model_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_ATTRIBUTE("time_stepper", get_time_stepper, set_time_stepper,
                     "TimeStepper: Time stepper of this model (the default one when none is assigned)."),
    LUMORA_PARAMETRIC_ATTRIBUTES("str: Function used to update the model.",
                                 "dict[str, object]: Keyword arguments used to update the model.",
                                 "list[RandomVariable]: Random variables associated to the model's parameters."),
    LUMORA_ATTRIBUTES_END,
};

const char* const MODEL_DOC =
    "Model(**kwargs)\n--\n\nBase class of circuit models.\n\n"
    "Derived classes implement 'start' and call 'super().__init__(**kwargs)' with the keyword arguments that "
    "rebuild them.";

}  // namespace

// PyModel is the core made for plain models. LumpedModel reuses this type as its base but installs
// lumped_init in place of this initializer, which gives its instances a PyLumpedModel core.
LUMORA_PYTHON_TYPE(Model, make_backed_type("lumora.Model", MODEL_DOC, model_methods, model_getset,
                                           LUMORA_SLOT((init_backed<Model, PyModel, MODEL_CLASS>)),
                                           LUMORA_SLOT((compare_backed<Model, Model, false>)),
                                           LUMORA_SLOT(model_repr)))

}  // namespace lumo::py
