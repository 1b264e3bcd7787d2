// The TimeDomainModel type: a pole-residue matrix discretised for a time step, stepped sample by sample or
// over a whole TimeSeries.

#include <cmath>
#include <string>
#include <vector>

#include "bindings/base/attributes.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/fitting/pole_residue_matrix.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/timedomain/native_step.h"
#include "bindings/timedomain/time_series.h"
#include "base/number_format.h"
#include "timedomain/time_domain_model.h"

namespace lumo::py {

namespace {

using Complex = TimeDomainModel::Complex;

TimeDomainModel& model_of(PyObject* self) { return core_of<TimeDomainModel>(self); }

// The type passed is TimeDomainModel itself, so a copy made from an instance of a Python subclass
// is not given the subclass.
PyObject* model_to_python(std::shared_ptr<TimeDomainModel> model) {
    return wrap_object(std::move(model), &python_type<TimeDomainModel>());
}

// (input key, output key) of a path.
PyObject* pair_key(const TimeDomainModel& model, uint64_t input, uint64_t output) {
    // `input` and `output` index model.keys without a bounds check, so they must come from the
    // same model. With keys ("a", "b"), input 0 and output 1 give ("a", "b"). The second
    // conversion is skipped if the first failed, which leaves the first error in place.
    PyRef a(key_to_python(model.keys[input]));
    PyRef b(a ? key_to_python(model.keys[output]) : nullptr);
    return b ? PyTuple_Pack(2, a.get(), b.get()) : nullptr;
}

// Returns false so that a setter can end in `done || raise_value_error(error)` and report both
// outcomes in one expression.
bool raise_value_error(const ErrorHandler& error) {
    PyErr_SetString(PyExc_ValueError, error.message.c_str());
    return false;
}

// Shared by step_single and step, which both raise it as TypeError when the time step is 0.
const char* const NO_TIME_STEP = "Time-stepping requires the attribute 'time_step' to be positive.";

int time_domain_model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* matrix = nullptr;
    double time_step = 0;
    if (!parse_arguments(args, kwargs, "Od:TimeDomainModel", {"pole_residue_matrix", "time_step"}, &matrix, &time_step))
        return -1;
    if (!PyObject_TypeCheck(matrix, &python_type<PoleResidueMatrix>()))
        return fail_with(PyExc_TypeError,
                         "Argument 'pole_residue_matrix' must be a PoleResidueMatrix instance.").status();
    // Zero is let through: the model can be built first and given its time step later, and the
    // stepping methods refuse to run until then.
    if (time_step < 0) return fail_with(PyExc_ValueError, "Cannot have negative 'time_step'.").status();
    ErrorHandler error;
    auto model = TimeDomainModel::create(shared_core_of<PoleResidueMatrix>(matrix), time_step, error);
    if (!model) {
        raise_value_error(error);
        return -1;
    }
    // The new model is installed only once it has been created, so a failed second call of
    // __init__ leaves the object with the model it had.
    wrapper_set_object(self, std::move(model));
    return 0;
}

// An object made without its initialiser holds a model of an empty matrix rather than nothing.
PyObject* time_domain_model_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc(type);
    if (self) wrapper_set_object(self, std::make_shared<TimeDomainModel>(nullptr));
    return self;
}

PyObject* time_domain_model_copy(PyObject* self) {
    const TimeDomainModel& model = model_of(self);
    ErrorHandler error;
    // The matrix is duplicated here, unlike in the initialiser, which shares it, so the copy holds
    // a matrix object of its own. The time step is handed on as it is, including 0 for a model
    // that has none yet.
    auto copy = TimeDomainModel::create(std::make_shared<PoleResidueMatrix>(*model.pole_residue_matrix),
                                        model.time_step, error);
    if (!copy) {
        raise_value_error(error);
        return nullptr;
    }
    copy->copy_properties(model);
    return model_to_python(std::move(copy));
}

PyObject* time_domain_model_step_single(PyObject* self, PyObject* args, PyObject* kwargs) {
    StepSingleArguments arguments;
    // The record's own default is 0, and an optional argument left out is not written by the
    // parser. Without this line, step_single(inputs, outputs) would not advance the state, against
    // the documented default of True.
    arguments.update_state = 1;
    if (!arguments.parse(args, kwargs, "OO|Lpp:step_single")) return nullptr;
    TimeDomainModel& model = model_of(self);
    if (model.time_step == 0) {
        PyErr_SetString(PyExc_TypeError, NO_TIME_STEP);
        return nullptr;
    }
    const std::size_t keys = model.keys.size();
    NativeComplex *inputs, *outputs;
    if (!checked_step_arrays(arguments.inputs, arguments.outputs, keys, inputs, outputs)) return nullptr;
    // The step clears the outputs before it reads the inputs: one array given for both is read first.
    std::vector<Complex> copied;
    // Compares data pointers, not Python objects, so two different arrays that start at the same
    // memory are caught too. `copied` is declared outside this block because `inputs` points into
    // it until the step has run. With [1, 2] passed as both arrays, the step reads 1 and 2 from
    // the copy while it overwrites the original.
    if (inputs == outputs) {
        copied.assign(inputs, inputs + keys);
        inputs = copied.data();
    }
    // The time index and the shutdown flag are accepted so that the signature matches other
    // steppers, but go no further than the parser.
    model.step(inputs, outputs, arguments.update_state != 0);
    Py_RETURN_NONE;
}

PyObject* time_domain_model_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    StepArguments arguments;
    if (!parse_step_arguments(args, kwargs, arguments)) return nullptr;
    const double time_step = model_of(self).time_step;
    // Tested before the series is made, so a model without a time step is reported as such and not
    // as a mismatch of spacings.
    if (time_step == 0) return fail_with(PyExc_TypeError, NO_TIME_STEP);
    std::shared_ptr<TimeSeries> series = step_inputs(arguments.inputs, arguments.steps, arguments.time_step,
                                                     "Argument 'inputs' must be a TimeSeries instance or None.");
    if (!series) return nullptr;
    // The model is discretised for its own step: samples of another spacing would come back relabelled.
    if (!(series->time_step == time_step)) {
        // The comparison is exact, with no tolerance: a series at 1e-12 is refused by a model at
        // 1.001e-12. Writing it as a negated equality also refuses NaN, which equals nothing. A
        // zero input is held to the same rule, so its 'time_step' argument has to match the
        // model's.
        const std::string message =
            "Operation can only be performed between TimeSeries and TimeDomainModel with equal 'time_step' (" +
            python_float_text(series->time_step) + " and " + python_float_text(time_step) + ").";
        return fail_with(PyExc_ValueError, message.c_str());
    }
    // Passes the Python object rather than the core model, and gives up the series, which must not
    // be used after this call.
    return run_time_stepper(self, std::move(series), arguments.show_progress != 0);
}

// Returns the same object with a new reference, so calls can be chained, as in
// model.reset().step(series).
PyObject* time_domain_model_reset(PyObject* self) {
    model_of(self).reset();
    return Py_NewRef(self);
}

// The time step; a step the model refuses raises ValueError.
struct TimeStep : Field<&TimeDomainModel::time_step> {
    // Uses a local error handler and turns its message into a Python ValueError at once; the
    // handler passed in is ignored. A false result therefore means that the Python error is
    // already set.
    static bool set(TimeDomainModel& model, double time_step, const char*, ErrorHandler&) {
        ErrorHandler error;
        return model.set_time_step(time_step, error) || raise_value_error(error);
    }
};

// A message, None when empty; bytes that are not UTF-8 read as replacement characters.
PyObject* message_or_none(const std::string& text) {
    if (text.empty()) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// The tuple keeps the order of model.keys, so a position in it is the index that pair_key uses and
// that selects rows and columns of `_direct_matrix`.
PyObject* keys_to_tuple(const std::vector<std::string>& keys) { return tuple_of(keys, key_to_python); }

PyObject* path_delays_to_dict(const TimeDomainModel& model) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& path : model.path_delays()) {
        PyRef key(pair_key(model, path.input, path.output));
        if (!key) return nullptr;
        // Two paths of one pair keep the smaller delay.
        PyObject* present = PyDict_GetItemWithError(dict.get(), key.get());
        // A null result means either that the pair is absent or that the lookup failed, and only
        // the error indicator tells which. The pointer is borrowed, so it is not released.
        if (!present && PyErr_Occurred()) return nullptr;
        if (present) {
            const unsigned long long existing = PyLong_AsUnsignedLongLong(present);
            // For delays 5, 3 and 4 on one pair, 5 is stored, 3 replaces it and 4 is skipped,
            // which leaves 3. Equal delays keep the existing entry.
            if (existing <= path.delay) continue;
        }
        PyRef value(PyLong_FromUnsignedLongLong(path.delay));
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* delay_split_to_dict(const TimeDomainModel& model) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& path : model.delay_split()) {
        PyRef key(pair_key(model, path.input, path.output));
        // The K format reads an unsigned long long from the variable arguments, hence the cast. A
        // path with steps 2 and fraction 0.25 becomes (2, 0.25). Unlike path_delays_to_dict,
        // nothing is compared, so a later path of the same pair replaces the earlier entry.
        PyRef value(key ? Py_BuildValue("(Kd)", static_cast<unsigned long long>(path.steps), path.fraction)
                        : nullptr);
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* direct_matrix_to_array(const TimeDomainModel& model) {
    const std::vector<Complex> matrix = model.direct_matrix();
    if (model.time_step == 0) Py_RETURN_NONE;
    npy_intp shape[2] = {static_cast<npy_intp>(model.keys.size()), static_cast<npy_intp>(model.keys.size())};
    // The last argument asks for row-major order, which the flat copy below depends on: entry
    // [output, input] sits at output * n + input. With 2 keys, element 2 of the vector lands at
    // [1, 0], the path from input 0 to output 1. The vector must hold no more than n * n values.
    PyObject* array = PyArray_ZEROS(2, shape, NPY_CDOUBLE, 0);
    if (!array) return nullptr;
    auto* data = static_cast<Complex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    std::copy(matrix.begin(), matrix.end(), data);
    return array;
}

PyObject* time_domain_model_get_native_step(PyObject* self) {
    auto model = shared_core_of<TimeDomainModel>(self);
    // The context owns the core model: the tuple, and whatever binds it, keep the model alive.
    PyRef owner(PyCapsule_New(new std::shared_ptr<TimeDomainModel>(model), "lumora.TimeDomainModel",
                              [](PyObject* capsule) {
                                  // The name must equal the one given to PyCapsule_New. With
                                  // another name, PyCapsule_GetPointer returns null, nothing is
                                  // deleted and the model is never released.
                                  delete static_cast<std::shared_ptr<TimeDomainModel>*>(
                                      PyCapsule_GetPointer(capsule, "lumora.TimeDomainModel"));
                              }));
    if (!owner) return nullptr;
    PyRef address(PyLong_FromVoidPtr(reinterpret_cast<void*>(&time_domain_model_native_step)));
    PyRef context(address ? owned_context(model.get(), owner.get()) : nullptr);
    if (!context) return nullptr;
    // Both array entries are None because the step is given no state arrays; the context pointer
    // is its only route to the model.
    return PyTuple_Pack(4, address.get(), context.get(), Py_None, Py_None);
}

// CPython reads the text before the "--" line as the signature shown by help() and inspect. The
// defaults written there are not applied by it, so they have to be kept equal to those in the
// parsing code.
PyMethodDef time_domain_model_methods[] = {
    LUMORA_DEEP_COPY_METHODS(time_domain_model_copy,
                             "copy(self)\n--\n\nCreate a copy of this model with zero state.\n\nReturns:\n"
                             "    TimeDomainModel: New copy."),
    LUMORA_METHOD("step_single", time_domain_model_step_single,
                  "step_single(self, inputs, outputs, time_index=0, update_state=True, shutdown=False)\n--\n\n"
                  "Take a single time step.\n\nArgs:\n"
                  "    inputs (ndarray): Complex inputs, one per key.\n"
                  "    outputs (ndarray): Complex outputs, one per key (overwritten).\n"
                  "    time_index (int): Time index of the sample (not used).\n"
                  "    update_state (bool): Whether the model's state advances.\n"
                  "    shutdown (bool): Whether this is the last step (not used)."),
    LUMORA_METHOD("step", time_domain_model_step,
                  "step(self, inputs=None, steps=0, time_step=0, show_progress=True)\n--\n\n"
                  "Run the model over a time series.\n\nArgs:\n"
                  "    inputs (TimeSeries | None): Inputs; None for zero inputs of 'steps' samples.\n"
                  "    steps (int): Number of samples of the zero input.\n"
                  "    time_step (float): Time step of the zero input.\n"
                  "    show_progress (bool): Print the progress.\n\nReturns:\n"
                  "    TimeSeries: Outputs for the model's keys."),
    LUMORA_METHOD("reset", time_domain_model_reset,
                  "reset(self)\n--\n\nClear the model's state.\n\nReturns:\n    TimeDomainModel: This model."),
    LUMORA_TABLE_END,
};

// `_native_step` and `_native_error` are looked up by name in native_entry and
// report_native_failure, so renaming them here would silently turn those features off. Since
// step_single and `_native_step` belong to the same type, native_entry picks the native step
// unless a subclass overrides step_single.
PyGetSetDef time_domain_model_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_FIELD("pole_residue_matrix", TimeDomainModel, pole_residue_matrix,
                          Converted<pole_residue_matrix_to_python>,
                          "PoleResidueMatrix: Underlying pole-residue matrix (read only)."),
    LUMORA_ACCESS("time_step", TimeDomainModel, TimeStep, Float, "float: Time step."),
    LUMORA_READONLY_FIELD("keys", TimeDomainModel, keys, Converted<keys_to_tuple>,
                          "tuple[str]: input/output array keys (read only)."),
    LUMORA_READONLY_ACCESS("path_delays", TimeDomainModel, Whole, Converted<path_delays_to_dict>,
                           "dict[tuple[str, str], int]: Minimum delay in time steps of each fitted (input key, "
                           "output key) path (read only)."),
    LUMORA_READONLY_ACCESS("_direct_matrix", TimeDomainModel, Whole, Converted<direct_matrix_to_array>,
                           "ndarray | None: Direct term of the zero-delay paths, indexed [output, input] in keys "
                           "order; None until the time step is set (read only)."),
    LUMORA_READONLY_ACCESS("_delay_split", TimeDomainModel, Whole, Converted<delay_split_to_dict>,
                           "dict[tuple[str, str], tuple[int, float]]: Whole time steps and fraction of a step of "
                           "each path's delay (read only)."),
    LUMORA_READONLY_ACCESS("_stateless", TimeDomainModel, Accessor<&TimeDomainModel::stateless>, Truth,
                           "bool: Whether the outputs are the direct term alone: no poles and no delay, whole or "
                           "fractional; False until the time step is set (read only)."),
    LUMORA_READONLY_ATTRIBUTE("_native_step", time_domain_model_get_native_step,
                              "tuple: Native step protocol entry (address, context, state, cstate) (read only)."),
    LUMORA_READONLY_FIELD("_native_error", TimeDomainModel, native_error, Converted<message_or_none>,
                          "str | None: Message of the last failed native step (read only)."),
    LUMORA_ATTRIBUTES_END,
};

const char* const TIME_DOMAIN_MODEL_DOC =
    "TimeDomainModel(pole_residue_matrix, time_step)\n--\n\n"
    "Time-domain model based on a pole-residue representation of an S matrix.\n\n"
    "Each pole term is integrated exactly for inputs that vary linearly between samples; each element's delay "
    "is served by a delay line of whole time steps and an interpolated fraction of a step.\n\n"
    "Args:\n"
    "    pole_residue_matrix (PoleResidueMatrix): Pole-residue matrix (shared, not copied).\n"
    "    time_step (float): Time step; 0 leaves the model unusable until it is set.";

}  // namespace

// Python runs the new slot before init, so a subclass whose __init__ does not call the base one
// still has a model for the methods to work on.
LUMORA_PYTHON_TYPE(TimeDomainModel,
                   make_wrapper_type("lumora.TimeDomainModel", TIME_DOMAIN_MODEL_DOC, time_domain_model_methods,
                                     time_domain_model_getset, LUMORA_SLOT(time_domain_model_init),
                                     LUMORA_SLOT(time_domain_model_new),
                                     LUMORA_SLOT((equality_richcompare<TimeDomainModel, SelfComparison::equal>))))

}  // namespace lumo::py
