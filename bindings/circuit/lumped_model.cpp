// The LumpedModel type: lumped models written as Python subclasses, their core (PyLumpedModel) and the
// runner returned by LumpedModel.start.

#include "bindings/circuit/lumped_model.h"

#include <new>

#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/plain_type.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/type_slots.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/collectable_type.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/model_docs.h"
#include "bindings/circuit/model_runner.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/port_map.h"
#include "bindings/circuit/python_backed.h"
#include "bindings/circuit/s_matrix.h"
#include "circuit/mna_to_s.h"
#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix.h"
#include "design/component.h"

namespace lumo::py {

namespace {

// Lets the core and Python run lumped models whose circuit matrix is produced by a Python
// `start_mna` method. There are two routes: `start` calls `start_mna` and hands back a runner
// object without waiting, while the core's `mna_matrix` polls the same kind of result until it
// finishes. On the first route the S matrix is computed on the first read of `s_matrix` that finds
// an MNA matrix, then kept in the runner. Both routes accept either an MNAMatrix or an object with
// an `mna_matrix` attribute. The runner type has to be readied before `start` can create instances
// of it.
bool is_mna_matrix(PyObject* object) { return PyObject_TypeCheck(object, &python_type<MNAMatrix>()); }

// Entry points that need the core call this first, so an object whose core was never set up gives
// a Python error naming `member` rather than a null dereference.
PyLumpedModel* initialized(PyObject* self, const char* member) {
    return initialized_core<PyLumpedModel>(self, LUMPED_MODEL_CLASS, member);
}

// The MNAMatrix object of a start_mna result (a new reference), or null (with a Python error only when
// reading `mna_matrix` failed otherwise than with AttributeError).
PyObject* runner_mna_object(PyObject* runner) {
    // Returns a new reference here because the other branch also hands out an owned one, and
    // callers release both alike.
    if (is_mna_matrix(runner)) return Py_NewRef(runner);
    PyRef value(PyObject_GetAttrString(runner, "mna_matrix"));
    if (!value) {
        // A runner without the attribute simply has no matrix, so AttributeError is dropped. Any
        // other exception stays pending, which is why callers must check PyErr_Occurred after a
        // null result.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return nullptr;
    }
    // A value of another type, such as None while the run is going on, is released by `value` and
    // reported as null with no error set.
    return is_mna_matrix(value.get()) ? value.release() : nullptr;
}

}  // namespace

// Core.

std::string PyLumpedModel::class_name() const { return python_model_class_name(*this, "LumpedModel"); }

std::shared_ptr<TimeStepper> PyLumpedModel::default_time_stepper() const {
    return python_default_time_stepper(*this);
}

std::shared_ptr<MNAMatrix> PyLumpedModel::mna_matrix(const std::shared_ptr<Component>& component,
                                                     const std::vector<double>& frequencies, bool show_progress,
                                                     ScriptObject* model_kwargs, ErrorHandler& error) {
    return captured(error, [&]() -> std::shared_ptr<MNAMatrix> {
        if (show_progress) write_progress("Starting...\r");
        // `result` keeps the Python object alive through the polling and the matrix lookup below.
        PyRef result(call_start_mna(*this, component, frequencies, python_of(model_kwargs)));
        // An MNAMatrix result reads as a finished run.
        if (!result || !run_lumped_runner(result.get(), show_progress)) return nullptr;
        if (is_mna_matrix(result.get())) return shared_core_of<MNAMatrix>(result.get());
        std::shared_ptr<MNAMatrix> matrix = runner_mna_matrix(result.get());
        // A null matrix has two causes. If reading the attribute raised, that exception is left to
        // be reported; only a run that finished without offering an MNAMatrix gets the NoMnaMatrix
        // fault.
        if (!matrix && !PyErr_Occurred()) refuse_backed_call(BackedCallFault::NoMnaMatrix, error);
        return matrix;
    });
}

// Core functions for other drivers.

bool is_lumped_model(PyObject* object) { return PyObject_TypeCheck(object, &python_type<LumpedModel>()); }

PyObject* call_start_mna(const LumpedModel& model, const std::shared_ptr<Component>& component,
                         const std::vector<double>& frequencies, PyObject* kwargs) {
    return call_model_start(model, "start_mna", LUMPED_MODEL_CLASS.missing_class, component, frequencies, kwargs);
}

bool run_lumped_runner(PyObject* runner, bool show_progress) {
    // The is_mna_matrix predicate covers models that return the matrix directly: such an object
    // has no run to poll.
    return wait_for_runner(runner, {&LUMPED_MODEL_RUN, show_progress, true, is_mna_matrix});
}

std::shared_ptr<MNAMatrix> runner_mna_matrix(PyObject* runner) {
    PyRef object(runner_mna_object(runner));
    // An empty pointer may come with a pending Python error, passed on from runner_mna_object, so
    // callers have to tell "not available" from "failed".
    return object ? shared_core_of<MNAMatrix>(object.get()) : nullptr;
}

// The runner type.

namespace {

// Mixes C++ and Python members in memory that Python allocates. No constructor or destructor runs
// by itself: make_runner builds the shared pointers in place and runner_dealloc destroys them. The
// two PyObject pointers are owned references and may be null.
struct LumpedRunnerObject {
    PyObject_HEAD
    std::shared_ptr<LumpedModel> model;
    // Used only after the conversion, to attach the component's ports to the finished S matrix.
    std::shared_ptr<Component> component;
    // What start_mna returned.
    PyObject* mna_runner;
    // The S matrix once computed.
    PyObject* s_matrix;
};

// The cast is valid because PyObject_HEAD is the first member of the struct.
LumpedRunnerObject* runner_of(PyObject* self) { return reinterpret_cast<LumpedRunnerObject*>(self); }

// Reports just the two Python references. What the shared pointers hold is not visible to the
// garbage collector through this object, so a new PyObject member must be added both here and in
// runner_clear.
int runner_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(runner_of(self)->mna_runner);
    Py_VISIT(runner_of(self)->s_matrix);
    return 0;
}

// Py_CLEAR nulls each field before dropping the reference, so running this again from
// runner_dealloc after a collection does nothing harmful.
int runner_clear(PyObject* self) {
    Py_CLEAR(runner_of(self)->mna_runner);
    Py_CLEAR(runner_of(self)->s_matrix);
    return 0;
}

void runner_dealloc(PyObject* self) {
    // Untracking comes first so that the collector cannot traverse the object while its members
    // are being torn down.
    PyObject_GC_UnTrack(self);
    runner_clear(self);
    LumpedRunnerObject* runner = runner_of(self);
    // The shared pointers were made with placement new, and tp_free only returns memory. Without
    // these explicit destructor calls the model and component would leak.
    runner->model.~shared_ptr();
    runner->component.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

PyObject* runner_status(PyObject* self) {
    LumpedRunnerObject* runner = runner_of(self);
    // An MNAMatrix returned directly by `start_mna` has nothing left to run, so success at 100 is
    // reported without asking it for a status. Otherwise the question goes to the object that
    // `start_mna` returned, and an exception from its `status` propagates.
    if (runner->s_matrix || is_mna_matrix(runner->mna_runner))
        return Py_BuildValue("{s:s,s:d}", "message", "success", "progress", 100.0);
    return PyObject_GetAttrString(runner->mna_runner, "status");
}

PyObject* runner_mna_matrix_attribute(PyObject* self) {
    PyObject* object = runner_mna_object(runner_of(self)->mna_runner);
    // The order matters: a matrix or a pending error is passed on as it is, and only null without
    // an error turns into None.
    if (object || PyErr_Occurred()) return object;
    Py_RETURN_NONE;
}

PyObject* runner_s_matrix_attribute(PyObject* self, ErrorHandler& error) {
    LumpedRunnerObject* runner = runner_of(self);
    // Later reads return the same Python object without converting again.
    if (runner->s_matrix) return Py_NewRef(runner->s_matrix);
    std::shared_ptr<MNAMatrix> mna = runner_mna_matrix(runner->mna_runner);
    if (!mna) {
        // Nothing is cached on this path, so a caller can read the attribute repeatedly until the
        // matrix becomes available.
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    // The conversion works on copies with the interpreter lock released.
    const std::shared_ptr<MNAMatrix> source = mna->copy();
    // The port map is read here and not when `start` ran, so a change made to the model before the
    // first successful read still affects the result; a later change does not.
    const PortMap port_map = runner->model->port_map;
    std::shared_ptr<SMatrix> result;
    without_interpreter_lock([&] { result = mna_to_s_matrix(source, port_map, error); });
    // A failed conversion leaves `s_matrix` null, so the next read tries again.
    if (!error.ok()) return nullptr;
    if (!result) Py_RETURN_NONE;
    if (runner->component) attach_component_ports(*result, port_map, *runner->component);
    // The field keeps one reference and the caller gets another, hence the Py_NewRef on return.
    runner->s_matrix = s_matrix_to_python(std::move(result));
    return runner->s_matrix ? Py_NewRef(runner->s_matrix) : nullptr;
}

PyGetSetDef runner_getset[] = {
    LUMORA_READONLY_ATTRIBUTE("status", runner_status,
                              "dict: Status of the computation, with keys 'message' and 'progress'."),
    LUMORA_READONLY_ATTRIBUTE("mna_matrix", runner_mna_matrix_attribute,
                              "MNAMatrix: The MNA matrix from 'start_mna', or None while it is not available."),
    LUMORA_READONLY_ATTRIBUTE("s_matrix", runner_s_matrix_attribute,
                              "SMatrix: The S matrix of the model, or None while the MNA matrix is not available."),
    LUMORA_ATTRIBUTES_END,
};

// The type is built once, on the first call, and the same object is returned from then on.
// ready_lumped_model_runner has to pass it to PyType_Ready before make_runner allocates from it.
PyTypeObject& runner_type() {
    static PyTypeObject type = [] {
        PyTypeObject t = make_plain_type({.name = "lumora.LumpedModelRunner",
                                          .doc = "LumpedModel computation runner",
                                          .size = sizeof(LumpedRunnerObject),
                                          .dealloc = runner_dealloc,
                                          .getset = runner_getset});
        make_collectable(t, runner_traverse, runner_clear);
        return t;
    }();
    return type;
}

PyObject* make_runner(std::shared_ptr<LumpedModel> model, std::shared_ptr<Component> component, PyObject* result) {
    PyTypeObject& type = runner_type();
    // tp_alloc returns zeroed memory, so the Python fields read as null, which Py_VISIT skips,
    // until they are filled in below.
    PyObject* self = type.tp_alloc(&type, 0);
    if (!self) return nullptr;
    LumpedRunnerObject* runner = runner_of(self);
    // Placement new is required because the raw memory holds no constructed shared_ptr yet; plain
    // assignment would treat it as one.
    new (&runner->model) std::shared_ptr<LumpedModel>(std::move(model));
    new (&runner->component) std::shared_ptr<Component>(std::move(component));
    // Takes its own reference, since the caller's PyRef drops its reference when lumped_start
    // returns.
    runner->mna_runner = Py_NewRef(result);
    runner->s_matrix = nullptr;
    return self;
}

// The Python type.

int lumped_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef stored;
    PyLumpedModel* model =
        begin_backed_init<PyLumpedModel, PyLumpedModel>(self, args, kwargs, LUMPED_MODEL_CLASS, stored);
    if (!model) return -1;
    // Taking `port_map` out of the stored keywords leaves the core's field as its one home, so
    // later assignments to the attribute cannot disagree with a stored copy. This is also why
    // lumped_repr has to add it back.
    PyRef port_map_object(pop_keyword(stored.get(), "port_map"));
    // A null object means either that the keyword was absent or that the lookup failed; only the
    // pending error tells them apart.
    if (PyErr_Occurred()) return -1;
    if (port_map_object && port_map_object.get() != Py_None) {
        PortMap port_map;
        if (!parse_port_map(port_map_object.get(), port_map)) return -1;
        model->port_map = std::move(port_map);
    }
    // What remains in `stored` are the subclass's own keywords, kept as the arguments that rebuild
    // the model.
    return finish_backed_init(model->parametric_data, std::move(stored));
}

// The port map as a dict in port-name order; None when it is empty.
PyObject* port_map_to_python(const LumpedModel& model) {
    if (model.port_map.empty()) Py_RETURN_NONE;
    const auto key = [](const std::string& name) { return PyUnicode_FromString(name.c_str()); };
    return map_to_dict(model.port_map, key, port_map_entry_to_python);
}

PyObject* get_port_map(PyObject* self) {
    PyLumpedModel* model = initialized(self, "port_map");
    return model ? port_map_to_python(*model) : nullptr;
}

// None or deletion empties the map; a refused value keeps the previous one.
bool set_port_map(PyObject* self, PyObject* value) {
    PyLumpedModel* model = initialized(self, "port_map");
    if (!model) return false;
    PortMap port_map;
    // For `del`, `value` is null, so the parser is skipped and the empty local map is assigned.
    // Parsing into a local is what protects the old map when a value is refused.
    if (value && !parse_port_map(value, port_map)) return false;
    model->port_map = std::move(port_map);
    return true;
}

PyObject* lumped_repr(PyObject* self) {
    // Does not go through `initialized`, so repr still works on an object without a core and falls
    // back to backed_repr without keywords.
    auto* model = dynamic_cast<PyLumpedModel*>(backed_core<BaseType>(self));
    auto* data = model ? python_data(model->parametric_data) : nullptr;
    if (!data || !data->kwargs) return backed_repr(self, nullptr, LUMPED_MODEL_CLASS);
    // The port map follows the keyword arguments.
    PyRef port_map(model->port_map.empty() ? nullptr : port_map_to_python(*model));
    PyRef last(port_map ? PyUnicode_FromFormat("port_map=%R", port_map.get()) : nullptr);
    // A null `last` is normal for an empty map. With a non-empty map it means that building or
    // formatting the dict raised.
    if (!model->port_map.empty() && !last) return nullptr;
    return keyword_repr(self, data->kwargs, LUMPED_MODEL_CLASS, last.get());
}

PyObject* lumped_start(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!initialized(self, "start")) return nullptr;
    PyObject* component_object = nullptr;
    PyObject* frequencies_object = nullptr;
    std::shared_ptr<Component> component;
    std::vector<double> frequencies;
    // Only the two positional arguments are parsed. `kwargs` is not inspected here but forwarded
    // to `start_mna`, which decides what names it accepts.
    if (!PyArg_ParseTuple(args, "OO:start", &component_object, &frequencies_object) ||
        !model_arguments(component_object, frequencies_object, component, frequencies))
        return nullptr;
    // The static cast relies on the `initialized` check above, which established that the core is
    // a PyLumpedModel.
    auto model = std::static_pointer_cast<LumpedModel>(shared_core_of<Model>(self));
    // Checked before `start_mna` is called, so a model without ports fails at once instead of
    // after a long computation.
    if (model->port_map.empty()) return fail_call(BackedCallFault::EmptyPortMap);
    PyRef result(call_start_mna(*model, component, frequencies, kwargs));
    if (!result) return nullptr;
    return make_runner(std::move(model), std::move(component), result.get());
}

// `start` here overrides the entry of the same name inherited from Model, so a subclass only
// writes `start_mna`. The inherited `estimate_cost` therefore reaches `start_mna` too, with
// `cost_estimation=True` among its keywords.
PyMethodDef lumped_methods[] = {
    LUMORA_METHOD("start_mna", required_method<RequiredMethod::StartMna>,
                  LUMORA_REQUIRED_START_DOC("start_mna", "MNA matrix", "MNAMatrix", "mna_matrix")),
    LUMORA_METHOD("start", lumped_start,
                  "start(self, component, frequencies, /, **kwargs)\n--\n\nStart computing the S matrix of a "
                  "component through 'start_mna'.\n\nArgs:\n" LUMORA_MODEL_START_ARGS
                  "    **kwargs: Arguments for 'start_mna'.\n\nReturns:\n    LumpedModelRunner: Runner with "
                  "attributes 'status', 'mna_matrix' and 's_matrix'."),
    LUMORA_TABLE_END,
};

PyGetSetDef lumped_getset[] = {
    LUMORA_ATTRIBUTE("port_map", get_port_map, set_port_map,
                     "dict[str, tuple]: Map from port names to (signal_terminal, impedance) or (signal_terminal, "
                     "reference_terminal, impedance); None when empty."),
    LUMORA_ATTRIBUTES_END,
};

const char* const LUMPED_DOC =
    "LumpedModel(*, port_map=None, **kwargs)\n--\n\nBase class of lumped circuit models.\n\n"
    "Derived classes implement 'start_mna' and call 'super().__init__(port_map=..., **kwargs)' with the keyword "
    "arguments that rebuild them.\n\nArgs:\n    port_map (dict): Map from port names to (signal_terminal, "
    "impedance) or (signal_terminal, reference_terminal, impedance).\n    **kwargs: Keyword arguments that "
    "rebuild the model.";

}  // namespace

LUMORA_PYTHON_TYPE(LumpedModel,
                   with_slots(make_backed_type("lumora.LumpedModel", LUMPED_DOC, lumped_methods, lumped_getset,
                                               LUMORA_SLOT(lumped_init),
                                               LUMORA_SLOT((compare_backed<Model, LumpedModel, false>)),
                                               LUMORA_SLOT(lumped_repr)),
                              {.base = &python_type<Model>()}))

bool ready_lumped_model_runner() {
    // Not a module attribute: only LumpedModel.start makes runners.
    return PyType_Ready(&runner_type()) == 0;
}

}  // namespace lumo::py
