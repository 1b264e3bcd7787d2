// TimeStepper.step: the run of a stepper over a TimeSeries through its block native, per-sample native or
// Python path, with the stepper's delay lines around its body. The loops live in timedomain/time_stepping.

#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/circuit/model_runner.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/timedomain/native_step.h"
#include "bindings/timedomain/time_series.h"
#include "timedomain/line_storage.h"
#include "timedomain/time_stepping.h"

namespace lumo::py {

namespace {

const char* const RETURNED_ARRAY =
    "'step_single' returned an array, but return values are ignored. The 'step_single' method must write results "
    "directly into the provided 'outputs' array (in-place modification) and should not return anything. Use "
    "'np.copyto(outputs, result)' to copy data into the outputs array.";

using KeyMap = std::unordered_map<std::string, std::size_t>;

// The stepper's `keys`: a tuple of strings.
bool read_keys(PyObject* self, std::vector<std::string>& keys, KeyMap& map) {
    PyRef tuple(PyObject_GetAttrString(self, "keys"));
    if (!tuple) return false;
    if (!PyTuple_Check(tuple.get())) {
        PyErr_SetString(PyExc_TypeError, "'keys' must return a tuple.");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); i++) {
        PyObject* key = PyTuple_GET_ITEM(tuple.get(), i);
        std::string text;
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "Keys must be strings.");
            return false;
        }
        if (!python_to_utf8(key, text)) return false;
        map[text] = keys.size();
        keys.push_back(std::move(text));
    }
    return true;
}

// One delay declaration ("input_delay_steps" or "output_delay_steps") into `delays`.
bool read_delay_map(PyObject* self, const char* name, const KeyMap& map, std::vector<int64_t>& delays) {
    PyRef value(PyObject_GetAttrString(self, name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    auto refuse = [&] {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "'%s' must map keys to non-negative delays in time steps.", name);
        return false;
    };
    if (!PyDict_Check(value.get())) return refuse();
    PyRef items(PyDict_Items(value.get()));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* delay = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        std::string text;
        if (!PyUnicode_Check(key) || !python_to_utf8(key, text)) return refuse();
        auto position = map.find(text);
        if (position == map.end()) return refuse();
        const long long steps = PyLong_AsLongLong(delay);
        if (steps == -1 && PyErr_Occurred()) return false;
        if (steps < 0) return refuse();
        delays[position->second] = steps;
    }
    return true;
}

// The stepper's delay lines for n keys: kept from an earlier run, or built from its declarations (null
// when it declares no delays).
bool prepare_delay_lines(PyObject* self, const KeyMap& map, std::size_t n,
                         std::shared_ptr<StepperDelayLines>& lines) {
    TimeStepperObject& stepper = stepper_object(self);
    // Lines laid out for another number of keys (`keys` changed since) would be read out of bounds.
    if (stepper.delay_lines && stepper.delay_lines->delayed_inputs.size() != n) clear_delay_lines(stepper);
    if (!stepper.delay_lines) {
        std::vector<int64_t> input_delays(n, 0), output_delays(n, 0);
        if (!read_delay_map(self, "input_delay_steps", map, input_delays) ||
            !read_delay_map(self, "output_delay_steps", map, output_delays))
            return false;
        auto any = [](const std::vector<int64_t>& d) {
            for (int64_t v : d)
                if (v) return true;
            return false;
        };
        if (any(input_delays) || any(output_delays))
            stepper.delay_lines =
                std::make_shared<StepperDelayLines>(std::move(input_delays), std::move(output_delays), n);
    }
    lines = stepper.delay_lines;
    return true;
}

// The rows of the stepper's keys in the series; the series keys the stepper lacks are warned about.
bool map_inputs(const TimeSeries& series, const KeyMap& map, PageVector<int64_t>& rows) {
    std::string ignored;
    for (std::size_t r = 0; r < series.keys.size(); r++) {
        auto position = map.find(series.keys[r]);
        if (position == map.end()) {
            ignored += (ignored.empty() ? "" : ", ") + series.keys[r];
            continue;
        }
        rows[position->second] = static_cast<int64_t>(r);
    }
    if (ignored.empty()) return true;
    const std::string message = "Input keys not in 'keys' are being ignored: [" + ignored + "]";
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0;
}

PyObject* complex_zeros(std::size_t n) {
    npy_intp size = static_cast<npy_intp>(n);
    return PyArray_ZEROS(1, &size, NPY_CDOUBLE, 0);
}

// `step_single` called with the run's arrays; a failure's exception is kept until the run returns.
class PythonBody : public StepBody {
public:
    PythonBody(PyObject* method, PyObject* inputs, PyObject* outputs, StepRun& run)
        : method_(method), inputs_(inputs), outputs_(outputs), run_(run) {}
    ~PythonBody() override {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    bool step(int64_t time_index, bool shutdown) override {
        PyRef index(PyLong_FromLongLong(time_index));
        if (!index) return capture();
        PyObject* arguments[5] = {inputs_, outputs_, index.get(), Py_True, shutdown ? Py_True : Py_False};
        PyRef result(PyObject_Vectorcall(method_, arguments, 5, nullptr));
        if (!result) return capture();
        if (!warned_ && result.get() != Py_None && PyArray_Check(result.get())) {
            warned_ = true;
            if (PyErr_WarnEx(PyExc_RuntimeWarning, RETURNED_ARRAY, 1) < 0) return capture();
        }
        // The body may have resized the arrays in place: the run must follow their memory.
        if (!refresh(inputs_, run_.inputs) || !refresh(outputs_, run_.outputs)) {
            PyErr_SetString(PyExc_RuntimeError, "The 'inputs' and 'outputs' arrays of 'step_single' must not be "
                                                "resized.");
            return capture();
        }
        return true;
    }

    // Raises the kept exception again.
    void restore() {
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
    }

private:
    bool capture() {
        PyErr_Fetch(&type_, &value_, &traceback_);
        return false;
    }
    bool refresh(PyObject* object, NativeComplex*& data) const {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        if (PyArray_DIM(array, 0) != static_cast<npy_intp>(run_.keys()) || !PyArray_ISCARRAY(array)) return false;
        data = static_cast<NativeComplex*>(PyArray_DATA(array));
        return true;
    }

    PyObject* method_;
    PyObject* inputs_;
    PyObject* outputs_;
    StepRun& run_;
    bool warned_ = false;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// The block function of the stepper when it has one and does not override `step_single` below it.
bool series_binding(PyObject* self, NativeBinding& binding, bool& found) {
    found = false;
    const Py_ssize_t body = mro_position(self, "step_single");
    const Py_ssize_t series = mro_position(self, "_native_series");
    if (series < 0 || body < series) return true;
    PyRef value(PyObject_GetAttrString(self, "_native_series"));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    found = parse_native_step(value.get(), binding);
    return found;
}

void report(const char* text, bool show_progress) {
    if (show_progress) write_progress(text);
}

}  // namespace

PyObject* run_time_stepper(PyObject* self, std::shared_ptr<TimeSeries> series, bool show_progress) {
    // Other objects that offer `keys` and `_native_step` (time-domain models) run without delay lines.
    const bool stepper = is_time_stepper(self);
    report("Starting\xE2\x80\xA6\r", show_progress);
    std::vector<std::string> keys;
    KeyMap map;
    if (!read_keys(self, keys, map)) return nullptr;
    const std::size_t n = keys.size();
    StepRun run;
    run.series = series.get();
    std::shared_ptr<StepperDelayLines> lines;
    if (stepper && !prepare_delay_lines(self, map, n, lines)) return nullptr;
    run.lines = lines.get();
    run.input_rows.assign(n, -1);
    if (!map_inputs(*series, map, run.input_rows)) return nullptr;
    PyRef inputs(complex_zeros(n)), outputs(inputs ? complex_zeros(n) : nullptr);
    if (!outputs) return nullptr;
    run.inputs = static_cast<NativeComplex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(inputs.get())));
    run.outputs = static_cast<NativeComplex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(outputs.get())));
    run.prepare(keys);
    // A long output row is read back as a new array in series row blocks: the run may write that array's
    // values in passing.
    run.want_wide = run.samples() * sizeof(NativeComplex) >= SERIES_KEPT_BLOCK_BYTES;
    RunProgress progress(show_progress ? &write_progress : nullptr);

    ScopedNativeBinding binding;
    bool series_path = false;
    if (!run.lines && !series_binding(self, binding, series_path)) return nullptr;
    bool native_path = false;
    if (!series_path) {
        PyRef entry(native_entry(self));
        if (!entry) return nullptr;
        if (entry.get() != Py_None) {
            if (!parse_native_step(entry.get(), binding) || !check_native_binding(binding.step, n)) return nullptr;
            // The stepper's own context object stays alive through the run whatever its body does.
            if (stepper) {
                const NativeBinding& own = stepper_object(self).native;
                if (own.context_core && own.step.context == binding.step.context)
                    binding.context_core = own.context_core;
            }
            native_path = true;
        }
    }

    if (series_path || native_path) {
        // One value per key read and written every sample: pages of their own rather than small arrays
        // among other objects' memory (runs on other threads would share their lines and pages).
        PageVector<NativeComplex> values(2 * n);
        run.inputs = values.data();
        run.outputs = values.data() + n;
        NativeRunResult result;
        // The tuple form carries any function's address; the series path calls it as a block function.
        const auto function =
            reinterpret_cast<NativeSeriesFunction>(reinterpret_cast<void*>(binding.step.function));
        without_interpreter_lock([&] {
            result = series_path ? run_series(run, function, binding.step, progress)
                                 : run_native(run, binding.step, progress);
        });
        if (result.code != 0) {
            report_native_failure(self, result.code, result.time_index);
            return nullptr;
        }
        if (!call_after_native_run(self)) return nullptr;
    } else {
        PyRef method(PyObject_GetAttrString(self, "step_single"));
        if (!method) return nullptr;
        PythonBody body(method.get(), inputs.get(), outputs.get(), run);
        if (!run_body(run, body, progress)) {
            body.restore();
            return nullptr;
        }
    }
    if (show_progress) {
        const std::string total = std::to_string(run.samples());
        write_progress("Progress: " + total + "/" + total + "\n");
    }
    if (run.wide) offer_row_copy(run.output, run.wide_row, run.wide.release());
    return time_series_to_python(std::move(run.output));
}

std::shared_ptr<TimeSeries> step_inputs(PyObject* inputs, long long steps, double time_step,
                                        const char* inputs_message) {
    if (inputs == Py_None) {
        if (steps < 0) {
            PyErr_SetString(PyExc_ValueError, "The number of time steps cannot be negative.");
            return nullptr;
        }
        if (!(time_step > 0)) {
            PyErr_SetString(PyExc_ValueError, "The duration of the time step must be positive.");
            return nullptr;
        }
        // Zero inputs throughout: a series of that length without rows, so no values are held for it.
        auto series = std::make_shared<TimeSeries>();
        series->samples = static_cast<std::size_t>(steps);
        series->time_step = time_step;
        return series;
    }
    if (!is_time_series(inputs)) {
        PyErr_SetString(PyExc_TypeError, inputs_message);
        return nullptr;
    }
    // Held for the run: the body may drop the Python object.
    return shared_core_of<TimeSeries>(inputs);
}

bool parse_step_arguments(PyObject* args, PyObject* kwargs, StepArguments& arguments) {
    return parse_arguments(args, kwargs, "|OLdp:step", {"inputs", "steps", "time_step", "show_progress"},
                           &arguments.inputs, &arguments.steps, &arguments.time_step, &arguments.show_progress);
}

PyObject* run_steps(PyObject* self, const StepArguments& arguments, const char* inputs_message) {
    std::shared_ptr<TimeSeries> series =
        step_inputs(arguments.inputs, arguments.steps, arguments.time_step, inputs_message);
    if (!series) return nullptr;
    return run_time_stepper(self, std::move(series), arguments.show_progress != 0);
}

PyObject* time_stepper_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    StepArguments arguments;
    if (!parse_step_arguments(args, kwargs, arguments)) return nullptr;
    return run_steps(self, arguments, "Argument 'inputs' must be a TimeSeries instance.");
}

}  // namespace lumo::py
