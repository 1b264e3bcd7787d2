// The _CircuitKernel type: tables of Python tuples into a planned circuit kernel, one sample per `step`,
// diagnostics and the plan as Python values, and the kernel as a native step when every instance is native.

#include "bindings/timedomain/circuit_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/plain_type.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/timedomain/native_step.h"
#include "timedomain/circuit_kernel.h"
#include "timedomain/circuit_tables.h"

namespace lumo::py {

namespace {

// The kernel with the Python objects it points into: step callables, native bindings (state arrays and
// context owners), the buffer and the instance arrays viewing it. Shared with the owners of the kernel's
// native step tuples, so that a tuple stays valid after its object is dropped or initialised again.
struct KernelHolder final : CircuitHost {
    // A native step tuple carries the address of this member as its context, so the kernel must
    // stay at one address for as long as any share of the holder exists.
    CircuitKernel kernel;
    // Owned array over the kernel's sample memory. The per-instance arrays below take it as their
    // base, so a step callable that keeps one of them also keeps this memory alive after the
    // holder is gone.
    PyObject* buffer = nullptr;
    // One owned reference per instance, at the same index as `kernel.instances`. Entries are null
    // until add_instances reaches them, which is why the destructor uses Py_XDECREF.
    std::vector<PyObject*> steps;
    // Same index as `steps`; an instance whose native argument was None keeps an unbound entry.
    // The kernel copies only the plain step out of a binding, so the references behind those raw
    // pointers live here.
    std::vector<NativeBinding> natives;
    // Views handed to the step callables, created once by add_buffer and reused for every call so
    // that a sample allocates no arrays. `outputs_arrays` follows the same rule.
    std::vector<PyObject*> inputs_arrays;
    std::vector<PyObject*> outputs_arrays;
    // The time index object of the Python step in progress (borrowed).
    PyObject* time_index_object = nullptr;

    // The kernel calls back through this raw pointer, so it must refer to the holder the kernel is
    // a member of.
    KernelHolder() { kernel.host = this; }
    // A copy would leave its kernel's `host` pointing at the source and would release the same
    // Python references twice.
    KernelHolder(const KernelHolder&) = delete;
    KernelHolder& operator=(const KernelHolder&) = delete;
    // Needs the interpreter lock, since it drops references. It must also cope with a holder that
    // is only partly filled: build_kernel can stop at any table, leaving null entries or empty
    // vectors behind.
    ~KernelHolder() override {
        for (PyObject* step : steps) Py_XDECREF(step);
        for (NativeBinding& native : natives) native.clear();
        for (PyObject* array : inputs_arrays) Py_XDECREF(array);
        for (PyObject* array : outputs_arrays) Py_XDECREF(array);
        Py_XDECREF(buffer);
    }

    // Runs the Python step of one instance. Data passes through the two shared views: the callable
    // reads its inputs from the first and writes its outputs into the second, and its return value
    // is discarded. False means that a Python exception is set.
    bool call(std::size_t instance, int64_t time_index, bool update_state, bool shutdown) override {
        // Inside circuit_kernel_step the caller's own integer object is passed on, which saves
        // building a new one per instance. Without such an object, `time_index_object` is null and
        // one is made from the number. Either way `index` owns a reference for the duration of the
        // call.
        PyRef index(time_index_object ? Py_NewRef(time_index_object) : PyLong_FromLongLong(time_index));
        if (!index) return false;
        PyObject* arguments[] = {inputs_arrays[instance], outputs_arrays[instance], index.get(),
                                 update_state ? Py_True : Py_False, shutdown ? Py_True : Py_False};
        // The views and flags are borrowed from the holder and the interpreter;
        // circuit_kernel_step holds a share of the holder through the sample, so they survive even
        // if the callable initialises the kernel object again.
        PyRef result(PyObject_Vectorcall(steps[instance], arguments, 5, nullptr));
        return bool(result);
    }

    // Native steps may run without the interpreter lock: it is taken here.
    bool warn(const std::string& text) override {
        // PyGILState_Ensure also works when the thread already holds the lock, so this serves both
        // a Python step and a lock-free native one.
        const PyGILState_STATE state = PyGILState_Ensure();
        // With a warnings filter set to "error", PyErr_WarnEx raises instead of printing. That
        // gives false here, so the warning counts as a failure of the sample.
        const bool ok = PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0;
        PyGILState_Release(state);
        return ok;
    }
};

// The object memory comes zero-filled from PyType_GenericNew and no C++ constructor runs on it.
// The shared pointer is therefore held through a plain pointer, where null means that the
// initialiser has not succeeded yet.
struct CircuitKernelObject {
    PyObject_HEAD
    std::shared_ptr<KernelHolder>* holder;
};

// Borrowed result, null for an uninitialised object. Code that can run arbitrary Python while
// using the holder must take its own share instead, as circuit_kernel_step does.
KernelHolder* holder_of(PyObject* self) {
    auto* pointer = reinterpret_cast<CircuitKernelObject*>(self)->holder;
    return pointer ? pointer->get() : nullptr;
}

CircuitKernel* kernel_of(PyObject* self) {
    KernelHolder* holder = holder_of(self);
    return holder ? &holder->kernel : nullptr;
}

// ---- argument tables ----

// Index rows are parsed straight into the core's 64-bit fields.
static_assert(std::is_same_v<Py_ssize_t, int64_t>);

// A refusal of the core's table checks as ValueError.
Failure value_error(const ErrorHandler& error) { return fail_with(PyExc_ValueError, error.message.c_str()); }

// Every item of a sequence as a tuple parsed with `parse` (which reports its own errors).
template <class Parse>
bool parse_tuple_table(PyObject* table, Parse&& parse) {
    // None fails this test, so an optional table must be left out rather than passed as None.
    if (!PySequence_Check(table)) {
        PyErr_SetString(PyExc_TypeError, "Expected a sequence of tuples.");
        return false;
    }
    // The size is read once. A sequence that shrinks while its items are read fails in
    // PySequence_GetItem with its own exception.
    const Py_ssize_t count = PySequence_Size(table);
    if (count < 0) return false;
    for (Py_ssize_t k = 0; k < count; k++) {
        // This reference is dropped at the end of the iteration. For a sequence that builds its
        // items on demand that may free the tuple, so `parse` must keep a reference to any tuple
        // whose objects it wants later.
        PyRef item(PySequence_GetItem(table, k));
        if (!item) return false;
        if (!PyTuple_Check(item.get())) {
            PyErr_SetString(PyExc_TypeError, "Expected a sequence of tuples.");
            return false;
        }
        if (!parse(item.get())) return false;
    }
    return true;
}

// (step, native, size, paths) of an instance.
struct InstanceRow {
    // The object pointers of a row are borrowed from its tuple, which KernelTables::held keeps
    // alive until the kernel has been built.
    PyObject* step;
    PyObject* native;
    Py_ssize_t size;
    PyObject* paths;
};
// Rows whose Python form differs from the core's: a Py_complex factor, an int flag.
struct ModeArguments {
    // Still signed and unchecked here: negative or too large indices are refused later, when the
    // instances are known.
    Py_ssize_t instance, port;
    Py_complex factor;
};
struct MonitorArguments {
    Py_ssize_t key, instance, port;
    // The "p" format writes an int, so the flag cannot be parsed into a bool field; build_kernel
    // converts it.
    int outgoing;
};
// An instance (and port) with a Python object: a direct matrix or the inputs that activate a port.
struct ObjectRow {
    Py_ssize_t instance;
    // Stays 0 for direct matrices, whose "nO" format has no port; parse_rows value-initialises
    // each row.
    Py_ssize_t port;
    PyObject* object;
};

// Every item of a table (see parse_tuple_table) read with `format` into the fields of a new row, in order;
// with `held`, the tuple is kept there so that the objects the row points at stay alive.
template <class Row, class... Field>
bool parse_rows(PyObject* table, const char* format, std::vector<Row>& rows, std::vector<PyRef>* held,
                Field Row::*... fields) {
    // The lambda runs once per tuple and appends in table order, so the position of an instance's
    // tuple becomes its index. If a later tuple fails, the rows read before it stay in `rows`;
    // callers give up the whole set of tables in that case.
    return parse_tuple_table(table, [&](PyObject* t) {
        Row row{};
        // The format letters and the member pointers must agree in number, order and type, because
        // PyArg_ParseTuple writes through untyped variadic pointers. "n" needs a Py_ssize_t field,
        // "p" an int, "D" a Py_complex and "O" a PyObject pointer.
        if (!PyArg_ParseTuple(t, format, &(row.*fields)...)) return false;
        // "O" yields borrowed pointers, so tables that contain objects pass `held`. Tables of
        // plain numbers pass null and let their tuples go.
        if (held) held->emplace_back(Py_NewRef(t));
        rows.push_back(row);
        return true;
    });
}

// The constructor's tables as parsed, before any is checked against the instances.
struct KernelTables {
    std::vector<InstanceRow> instances;
    std::vector<ModeArguments> modes;
    std::vector<KernelConnectionRow> connections;
    std::vector<KernelExternalRow> externals;
    std::vector<MonitorArguments> monitors;
    std::vector<KernelDelayRow> delays;
    // Both tables use ObjectRow: in `directs` the object is a matrix, in `activations` a sequence
    // of input indices.
    std::vector<ObjectRow> directs, activations;
    std::vector<Py_ssize_t> stateless;
    // Items of the tables stay alive through the constructor: the tuples hold them.
    std::vector<PyRef> held;
};

// The arguments of the tables; the optional ones may be null.
struct TableArguments {
    // The required pointers have no initial value; they are set by the argument parser, so
    // parse_tables may run only after that has succeeded.
    PyObject *instances, *modes, *connections, *externals, *monitors;
    // Null means that the argument was not given, which leaves the corresponding table empty.
    PyObject *delays = nullptr, *directs = nullptr, *activations = nullptr, *stateless = nullptr;
};

// Reads the tables in a fixed order and stops at the first error, so only one exception is ever
// set. Nothing is compared with the instance count yet; an index out of range passes here and is
// refused while the kernel is built.
bool parse_tables(const TableArguments& a, KernelTables& t) {
    if (!parse_rows(a.instances, "OOnO", t.instances, &t.held, &InstanceRow::step, &InstanceRow::native,
                    &InstanceRow::size, &InstanceRow::paths) ||
        !parse_rows(a.modes, "nnD", t.modes, nullptr, &ModeArguments::instance, &ModeArguments::port,
                    &ModeArguments::factor) ||
        !parse_rows(a.connections, "nnnn", t.connections, nullptr, &KernelConnectionRow::instance,
                    &KernelConnectionRow::output, &KernelConnectionRow::target, &KernelConnectionRow::target_port) ||
        !parse_rows(a.externals, "nnn", t.externals, nullptr, &KernelExternalRow::key, &KernelExternalRow::instance,
                    &KernelExternalRow::port) ||
        !parse_rows(a.monitors, "nnnp", t.monitors, nullptr, &MonitorArguments::key, &MonitorArguments::instance,
                    &MonitorArguments::port, &MonitorArguments::outgoing) ||
        (a.delays && !parse_rows(a.delays, "nnnn", t.delays, nullptr, &KernelDelayRow::instance,
                                 &KernelDelayRow::port, &KernelDelayRow::input_delay, &KernelDelayRow::output_delay)) ||
        (a.directs && !parse_rows(a.directs, "nO", t.directs, &t.held, &ObjectRow::instance, &ObjectRow::object)) ||
        (a.activations && !parse_rows(a.activations, "nnO", t.activations, &t.held, &ObjectRow::instance,
                                      &ObjectRow::port, &ObjectRow::object)))
        return false;
    // This table holds bare integers rather than tuples, so it does not go through parse_rows.
    if (!a.stateless) return true;
    if (!PySequence_Check(a.stateless)) return fail_with(PyExc_TypeError, "Expected a sequence of instance indices.");
    const Py_ssize_t count = PySequence_Size(a.stateless);
    if (count < 0) return false;
    for (Py_ssize_t k = 0; k < count; k++) {
        PyRef item(PySequence_GetItem(a.stateless, k));
        // Accepts any object with `__index__`, such as a NumPy integer. A value too large for
        // Py_ssize_t raises OverflowError instead of being clamped.
        const Py_ssize_t index = item ? PyNumber_AsSsize_t(item.get(), PyExc_OverflowError) : -1;
        // A result of -1 is ambiguous: it is also the value of a legitimate integer -1. Only a
        // pending exception makes it an error; a real -1 is stored and left to check_port in
        // add_stateless_and_directs.
        if (index == -1 && PyErr_Occurred()) return false;
        t.stateless.push_back(index);
    }
    return true;
}

// The owner of the context of an instance's native tuple when the step is a method of a time stepper
// bound to the same context (its Expression or model), so that the context outlives a rebinding.
void keep_stepper_context(PyObject* step, NativeBinding& binding) {
    // A binding that already has an owner is left alone. A plain function or other callable has no
    // `self` to look into, so it gains no extra owner.
    if (binding.context_owner || !PyMethod_Check(step)) return;
    PyObject* self = PyMethod_GET_SELF(step);
    if (!is_time_stepper(self)) return;
    const NativeBinding& own = stepper_object(self).native;
    // Only the same context address proves that the tuple and the stepper refer to one object. If
    // the stepper has been bound to something else since the tuple was made, its owner would keep
    // the wrong context alive.
    if (!own.context_core || own.step.context != binding.step.context) return;
    // The binding takes its own reference to the owner, released by clear() in the holder's
    // destructor, so the stepper can later change its binding without freeing the context in use
    // here.
    binding.context_core = own.context_core;
    binding.context_owner = Py_XNewRef(own.context_owner);
}

// A zeroed array of `count` complex values in pages of its own, freed with the last view of it.
PyObject* page_buffer(std::size_t count) {
    void* block = allocate_pages(count * sizeof(KernelComplex));
    // Ownership moves in two stages. Until the capsule exists the block must be freed by hand;
    // from then on dropping the capsule frees it, which is why the first failure branch calls
    // free_pages and the later ones do not.
    PyObject* owner = PyCapsule_New(block, nullptr, [](PyObject* capsule) {
        free_pages(PyCapsule_GetPointer(capsule, nullptr));
    });
    if (!owner) {
        free_pages(block);
        return nullptr;
    }
    npy_intp shape[1] = {static_cast<npy_intp>(count)};
    // NumPy uses the given block without owning it, so dropping this array before its base is set
    // frees no pages.
    PyObject* array = PyArray_New(&PyArray_Type, 1, shape, NPY_CDOUBLE, nullptr, block, 0, NPY_ARRAY_CARRAY, nullptr);
    if (!array) {
        Py_DECREF(owner);
        return nullptr;
    }
    // PyArray_SetBaseObject takes over the reference to `owner` even when it fails, so the failure
    // branch releases the array only.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

// A view of `count` values of the kernel buffer starting at `data`.
PyObject* buffer_view(PyObject* buffer, KernelComplex* data, std::size_t count) {
    npy_intp shape[1] = {static_cast<npy_intp>(count)};
    // The view is writable and contiguous; values written by a step callable land directly in the
    // kernel's memory without a copy.
    PyObject* view = PyArray_New(&PyArray_Type, 1, shape, NPY_CDOUBLE, nullptr, data, 0,
                                 NPY_ARRAY_CARRAY, nullptr);
    if (!view) return nullptr;
    // The extra reference to the buffer is consumed by the call whether it succeeds or not, so
    // each view holds the pages for itself.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), Py_NewRef(buffer)) < 0) {
        Py_DECREF(view);
        return nullptr;
    }
    return view;
}

// A direct matrix in the interleaved real form of 2n x 2n values.
bool read_direct(Py_ssize_t index, std::size_t n, PyObject* object, std::vector<double>& direct) {
    // Converts lists and other dtypes to contiguous complex values, or returns the given array
    // itself when it already fits. The descriptor reference is consumed by the call. The zeros put
    // no limit on the number of dimensions, so the shape is tested below.
    PyRef array(PyArray_FromAny(object, PyArray_DescrFromType(NPY_CDOUBLE), 0, 0,
                                NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!array) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    // Each complex port takes two real rows and two real columns, its real part first and its
    // imaginary part second.
    const std::size_t n2 = 2 * n;
    const auto* values = static_cast<const KernelComplex*>(PyArray_DATA(a));
    const bool square = PyArray_NDIM(a) == 2 && PyArray_DIM(a, 0) == PyArray_DIM(a, 1);
    // `side` is read only when `square` holds, because PyArray_DIM on a scalar or a vector would
    // reach past its dimensions. For n = 3 the accepted sides are 3 (complex form) and 6 (real
    // form).
    const auto side = square ? static_cast<std::size_t>(PyArray_DIM(a, 0)) : 0;
    if (!square || (side != n && side != n2)) {
        PyErr_Format(PyExc_TypeError, "Direct matrix of instance %zd must have shape (%zu, %zu) or (%zu, %zu).", index,
                     n, n, n2, n2);
        return false;
    }
    direct.assign(n2 * n2, 0.0);
    // A matrix of side 2n is already in interleaved real form: its real parts are copied as they
    // are, and imaginary parts are dropped.
    if (side == n2) {
        for (std::size_t k = 0; k < n2 * n2; k++) direct[k] = values[k].real();
        return true;
    }
    for (std::size_t o = 0; o < n; o++)
        for (std::size_t i = 0; i < n; i++) {
            const KernelComplex d = values[o * n + i];
            // Top left corner of the 2x2 block for row `o` and column `i`. With n = 2 (n2 = 4), o
            // = 1 and i = 1 give r0 at offset 2*1*4 + 2*1 = 10 and r1 at 14, which are rows 2 and
            // 3 from column 2.
            double* r0 = direct.data() + 2 * o * n2 + 2 * i;
            double* r1 = r0 + n2;
            // One non-finite part marks the whole entry: all four values become NaN, so infinity
            // and NaN look the same to later code and no finite half of such an entry remains.
            if (!std::isfinite(d.real()) || !std::isfinite(d.imag())) {
                r0[0] = r0[1] = r1[0] = r1[1] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            // The block represents multiplication by d on (real, imaginary) pairs. For d = 3 + 4i
            // it is [3, -4; 4, 3], and applied to 1 + 0i it gives (3, 4).
            r0[0] = d.real();
            r0[1] = -d.imag();
            r1[0] = d.imag();
            r1[1] = d.real();
        }
    return true;
}

const char* const INSTANCES_MESSAGE = "Argument 'instances' must hold (callable, native, size, paths) tuples.";

// The instances: step callables, native bindings (checked against the instance sizes) and paths.
bool add_instances(KernelHolder& holder, const std::vector<InstanceRow>& rows) {
    CircuitKernel& kernel = holder.kernel;
    const std::size_t count = rows.size();
    // All per-instance vectors get their full length before any row is read. The kernel, `steps`
    // and `natives` then share one index, and an early return leaves entries that the destructor
    // can handle.
    kernel.instances.resize(count);
    holder.steps.assign(count, nullptr);
    holder.natives.resize(count);
    ErrorHandler error;
    for (std::size_t i = 0; i < count; i++) {
        const InstanceRow& row = rows[i];
        CircuitInstance& instance = kernel.instances[i];
        // The size is checked before the cast below, since a negative Py_ssize_t would become a
        // huge size_t.
        if (!PyCallable_Check(row.step) || row.size < 0) return fail_with(PyExc_TypeError, INSTANCES_MESSAGE);
        // Stored in the holder at once, so that any later failure releases it through the
        // destructor.
        holder.steps[i] = Py_NewRef(row.step);
        instance.size = static_cast<std::size_t>(row.size);
        if (row.native != Py_None) {
            NativeBinding& native = holder.natives[i];
            if (!parse_native_step(row.native, native)) return false;
            // Must follow parse_native_step, because it looks at the context and the owner that
            // the tuple supplied.
            keep_stepper_context(row.step, native);
            // Built-in kernels read sizes and indices from their slots: the arrays must hold what those name.
            if (!check_native_binding(native.step, instance.size)) return false;
            // The kernel gets a plain copy of the step; the references that keep its pointers
            // valid stay in `holder.natives[i]`.
            instance.native = native.step;
            // A function that native_kernel_of does not list leaves the instance's layout at its
            // default.
            if (const NativeStepEntry* entry = native_kernel_of(native.step.function)) instance.layout = entry->layout;
        }
        // One value or flag per port, all in their neutral state: zero committed inputs, no
        // activation rows and no silent ports.
        instance.committed.assign(instance.size, KernelComplex{});
        instance.activation_rows.assign(instance.size, {});
        instance.has_activation.assign(instance.size, false);
        instance.silent.assign(instance.size, false);
        if (row.paths != Py_None) {
            // None keeps the default, while any sequence replaces it with an explicit list. An
            // empty sequence is therefore not the same as None: it declares an instance with no
            // path from an input to an output.
            instance.all_paths = false;
            if (!parse_tuple_table(row.paths, [&](PyObject* t) {
                    Py_ssize_t input, output, delay;
                    if (!PyArg_ParseTuple(t, "nnn", &input, &output, &delay)) return false;
                    // add_instance_path reports through `error` and sets no Python exception, so
                    // its refusal is turned into a ValueError here; the Failure converts to false
                    // and ends the table.
                    return add_instance_path(instance, i, input, output, delay, error) || value_error(error);
                }))
                return false;
        }
    }
    return true;
}

// The kernel buffer in pages of its own (read and written every sample, apart from other kernels' blocks) and
// the instances' input and output arrays viewing it.
bool add_buffer(KernelHolder& holder) {
    CircuitKernel& kernel = holder.kernel;
    // buffer_size() is asked after the instance sizes and the delays have been entered; changing
    // either afterwards would no longer match the pages allocated here.
    holder.buffer = page_buffer(kernel.buffer_size());
    if (!holder.buffer) return false;
    // Gives the instances their places in the buffer. The views below store the addresses that
    // call_inputs() and call_outputs() return from then on, so assigning another buffer later
    // would leave the Python arrays on the old one.
    kernel.assign_buffer(static_cast<KernelComplex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(holder.buffer))));
    const std::size_t count = kernel.instances.size();
    holder.inputs_arrays.assign(count, nullptr);
    holder.outputs_arrays.assign(count, nullptr);
    for (std::size_t i = 0; i < count; i++) {
        const CircuitInstance& instance = kernel.instances[i];
        holder.inputs_arrays[i] = buffer_view(holder.buffer, instance.call_inputs(), instance.size);
        // Each array is stored before it is tested, so the ones made before a failure are released
        // by the holder.
        if (!holder.inputs_arrays[i]) return false;
        holder.outputs_arrays[i] = buffer_view(holder.buffer, instance.call_outputs(), instance.size);
        if (!holder.outputs_arrays[i]) return false;
    }
    return true;
}

// Per port, the inputs whose activity activates it (a sequence of input indices).
bool add_activations(CircuitKernel& kernel, const std::vector<ObjectRow>& rows, ErrorHandler& error) {
    for (const ObjectRow& row : rows) {
        // The casts to size_t and the vector accesses below rely on this check of the instance and
        // the port.
        if (!kernel.check_port(row.instance, row.port, error)) return value_error(error);
        if (!PySequence_Check(row.object)) return fail_with(PyExc_TypeError, "Activation inputs must be a sequence.");
        const Py_ssize_t size = PySequence_Size(row.object);
        if (size < 0) return false;
        std::vector<std::size_t> inputs;
        for (Py_ssize_t k = 0; k < size; k++) {
            PyRef item(PySequence_GetItem(row.object, k));
            const Py_ssize_t input = item ? PyNumber_AsSsize_t(item.get(), PyExc_OverflowError) : -1;
            if (input == -1 && PyErr_Occurred()) return false;
            // Inputs are checked like ports of the same instance, so an input index has to lie in
            // the same range as a port index.
            if (!kernel.check_port(row.instance, input, error)) return value_error(error);
            inputs.push_back(static_cast<std::size_t>(input));
        }
        CircuitInstance& instance = kernel.instances[static_cast<std::size_t>(row.instance)];
        // Replaces the whole row: when a port occurs twice in the table, the later entry wins and
        // the lists are not merged.
        instance.activation_rows[static_cast<std::size_t>(row.port)] = std::move(inputs);
        // Set apart from the row itself, so that an empty list of inputs can be told from a port
        // without any entry.
        instance.has_activation[static_cast<std::size_t>(row.port)] = true;
    }
    return true;
}

// Stateless instances, then the direct matrices.
bool add_stateless_and_directs(CircuitKernel& kernel, const KernelTables& tables, ErrorHandler& error) {
    for (Py_ssize_t index : tables.stateless) {
        // The table names no port, so port 0 stands in to have the instance index checked.
        if (!kernel.check_port(index, 0, error)) return value_error(error);
        kernel.instances[static_cast<std::size_t>(index)].stateless = true;
    }
    for (const ObjectRow& row : tables.directs) {
        if (!kernel.check_port(row.instance, 0, error)) return value_error(error);
        CircuitInstance& instance = kernel.instances[static_cast<std::size_t>(row.instance)];
        // Uses the size entered by add_instances to decide between the two accepted shapes. A
        // repeated instance overwrites its earlier matrix.
        if (!read_direct(row.instance, instance.size, row.object, instance.direct)) return false;
    }
    return true;
}

// The kernel from the parsed tables, checked and filled in the order of the arguments, then planned.
bool build_kernel(KernelHolder& holder, const KernelTables& tables) {
    CircuitKernel& kernel = holder.kernel;
    ErrorHandler error;
    // The instances come first because all other tables refer to them by index. The holder's
    // destructor cleans up after any of the returns below.
    if (!add_instances(holder, tables.instances)) return false;
    // Delays go in before the buffer, so that buffer_size() and the view addresses are computed
    // with the delay lines already known.
    if (!add_kernel_delays(kernel, tables.delays, error)) return value_error(error);
    if (!add_buffer(holder)) return false;
    std::vector<KernelModeRow> modes;
    // Only the value's form changes here, from Py_complex to the core's complex type; indices are
    // checked in add_kernel_mode_factors.
    for (const ModeArguments& row : tables.modes)
        modes.push_back({row.instance, row.port, KernelComplex(row.factor.real, row.factor.imag)});
    if (!add_kernel_mode_factors(kernel, modes, error)) return value_error(error);
    // These two helpers set the Python exception themselves, since some of their errors come from
    // Python conversions. They must not be wrapped in value_error, which would replace that
    // exception.
    if (!add_activations(kernel, tables.activations, error) || !add_stateless_and_directs(kernel, tables, error))
        return false;
    std::vector<KernelMonitorRow> monitors;
    for (const MonitorArguments& row : tables.monitors)
        monitors.push_back({row.key, row.instance, row.port, row.outgoing != 0});
    // Here the core only fills `error`, so one ValueError serves the whole chain. plan() stands
    // last because it needs the complete tables, and the short circuit keeps it from running after
    // a refusal.
    if (!add_kernel_connections(kernel, tables.connections, error) ||
        !add_kernel_externals(kernel, tables.externals, error) || !add_kernel_monitors(kernel, monitors, error) ||
        !kernel.plan(error))
        return value_error(error);
    return true;
}

int circuit_kernel_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Its optional members start as null, which is how parse_tables recognises arguments that were
    // not passed.
    TableArguments tables_arguments;
    Py_ssize_t num_keys = 0;
    double abs_tolerance = 0, rel_tolerance = 0;
    long max_iterations = 1;
    int fuse = 1;
    // The format, the names and the output addresses run in parallel: five tables, `num_keys`, two
    // tolerances and `max_iterations` are required; the four tables after the bar and `fuse` are
    // optional. A new argument has to be added at the same position in all three.
    if (!parse_arguments(args, kwargs, "OOOOOnddl|OOOOp:_CircuitKernel",
                         {"instances", "mode_factors", "connections", "externals", "monitors", "num_keys",
                          "abs_tolerance", "rel_tolerance", "max_iterations", "delays", "directs", "activations",
                          "stateless", "fuse"}, &tables_arguments.instances, &tables_arguments.modes,
                         &tables_arguments.connections, &tables_arguments.externals, &tables_arguments.monitors,
                         &num_keys, &abs_tolerance, &rel_tolerance, &max_iterations, &tables_arguments.delays,
                         &tables_arguments.directs, &tables_arguments.activations, &tables_arguments.stateless, &fuse))
        return -1;
    // Parsing and building work on local objects, so a failed second initialisation leaves the
    // kernel already installed in this object untouched.
    KernelTables tables;
    if (!parse_tables(tables_arguments, tables)) return -1;
    if (num_keys < 0) return fail_with(PyExc_ValueError, "Argument 'num_keys' cannot be negative.").status();

    // The kernel object (with its per-sample counters) in pages of its own, like its buffer and tables.
    auto holder = std::allocate_shared<KernelHolder>(PageAllocator<KernelHolder>());
    // Settings are written before build_kernel, because the tables are checked and planned against
    // them.
    CircuitKernel& kernel = holder->kernel;
    kernel.num_keys = static_cast<std::size_t>(num_keys);
    kernel.abs_tolerance = abs_tolerance;
    kernel.rel_tolerance = rel_tolerance;
    // Clamped to the range 1 to 2147483647 before it is narrowed to 32 bits: 0 or -5 becomes 1
    // and, where long has 64 bits, 3000000000 becomes 2147483647 instead of wrapping.
    kernel.max_iterations = max_iterations < 1 ? 1
                            : max_iterations > std::numeric_limits<int32_t>::max()
                                ? std::numeric_limits<int32_t>::max()
                                : static_cast<int32_t>(max_iterations);
    kernel.fuse = fuse != 0;
    if (!build_kernel(*holder, tables)) return -1;
    auto*& slot = reinterpret_cast<CircuitKernelObject*>(self)->holder;
    auto* installed = new std::shared_ptr<KernelHolder>(std::move(holder));
    // The new kernel is in place before the old one goes. Dropping the old holder can run Python
    // code through released references, and such code must find a complete kernel in this object.
    // On the first initialisation the old pointer is null and the delete does nothing.
    std::swap(slot, installed);
    delete installed;
    return 0;
}

void circuit_kernel_dealloc(PyObject* self) {
    // Gives up this object's share only. The kernel lives on while a capsule made by
    // circuit_kernel_get_native_step or a step in progress still holds one.
    delete reinterpret_cast<CircuitKernelObject*>(self)->holder;
    Py_TYPE(self)->tp_free(self);
}

// ---- stepping ----

PyObject* circuit_kernel_step(PyObject* self, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 5) {
        PyErr_SetString(PyExc_TypeError, "step() takes exactly 5 arguments.");
        return nullptr;
    }
    auto* slot = reinterpret_cast<CircuitKernelObject*>(self)->holder;
    if (!slot) {
        PyErr_SetString(PyExc_RuntimeError, "Uninitialized _CircuitKernel.");
        return nullptr;
    }
    // Held through the sample: a step callable may initialise this object again.
    const std::shared_ptr<KernelHolder> holder = *slot;
    // Valid until return because of the local share above, even if the object's slot is replaced
    // during the sample.
    CircuitKernel& kernel = holder->kernel;
    NativeComplex *inputs, *outputs;
    // Both arrays are checked against `num_keys` before the kernel receives raw pointers, which
    // carry no length.
    if (!checked_step_arrays(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1), kernel.num_keys, inputs, outputs))
        return nullptr;
    PyObject* time_index_object = PyTuple_GET_ITEM(args, 2);
    // An index of -1 is legal; only a pending exception, such as OverflowError for an integer
    // beyond 64 bits, makes it a failure.
    const long long time_index = PyLong_AsLongLong(time_index_object);
    if (time_index == -1 && PyErr_Occurred()) return nullptr;
    // PyObject_IsTrue may run a `__bool__` written in Python, so both flags are read before the
    // state layouts are checked and before the time index object is published in the holder.
    const int update_state = PyObject_IsTrue(PyTuple_GET_ITEM(args, 3));
    if (update_state < 0) return nullptr;
    const int shutdown = PyObject_IsTrue(PyTuple_GET_ITEM(args, 4));
    if (shutdown < 0) return nullptr;
    // The instances' state arrays stay writable from Python: their slots must still fit before the sample.
    std::string problem;
    // Repeats at each sample a test that the constructor alone cannot guarantee, and refuses the
    // sample before any instance has run.
    if (!check_kernel_layouts(kernel, problem)) {
        PyErr_SetString(PyExc_ValueError, problem.c_str());
        return nullptr;
    }
    // Saved and restored rather than cleared, because a step callable may call step() on this same
    // object. The inner call then puts back the outer call's index object, which the remaining
    // instances still need.
    PyObject* previous = holder->time_index_object;
    holder->time_index_object = time_index_object;
    const bool ok = kernel.step(inputs, outputs, time_index, update_state != 0, shutdown != 0);
    holder->time_index_object = previous;
    if (ok) Py_RETURN_NONE;
    // A Python exception, raised by a step callable or by a warning turned into an error, goes to
    // the caller unchanged; the kernel's own failure record is used only when none is set.
    if (PyErr_Occurred()) return nullptr;
    // A negative instance stands for a failure that belongs to no instance, such as one in the
    // loop solver, and comes with a text. Otherwise the instance and the code of its native step
    // are reported.
    if (kernel.failure_instance < 0)
        PyErr_SetString(PyExc_RuntimeError, kernel.failure_message.c_str());
    else
        PyErr_Format(PyExc_RuntimeError, "Native step of instance %zu failed with code %lld.",
                     static_cast<std::size_t>(kernel.failure_instance), static_cast<long long>(kernel.failure_code));
    return nullptr;
}

PyObject* circuit_kernel_reset(PyObject* self) {
    // On an uninitialised object this does nothing and still returns None, unlike step(), which
    // raises.
    if (CircuitKernel* kernel = kernel_of(self)) kernel->reset();
    Py_RETURN_NONE;
}

// ---- values ----

PyObject* index_or_none(int64_t value) { return value < 0 ? Py_NewRef(Py_None) : PyLong_FromLongLong(value); }

// A tuple of the indices of any vector of them.
constexpr auto indices = [](const auto& items) -> PyObject* {
    // A generic lambda can itself be passed as the converter of tuple_of, which a function
    // template could not. That is how `member_units` in loop_plan, a vector of vectors, becomes a
    // tuple of tuples.
    return tuple_of(items, [](std::size_t v) { return PyLong_FromSize_t(v); });
};

PyObject* bools(const std::vector<bool>& items) {
    // Iterating a std::vector<bool> yields proxy objects; the bool parameter turns each into a
    // plain value.
    return tuple_of(items, [](bool item) { return PyBool_FromLong(item); });
}

PyObject* connection_tuple(const Connection& c) { return Py_BuildValue("(nnn)", c.output, c.instance, c.port); }

PyObject* edge_tuple(const LoopEdge& e) {
    return Py_BuildValue("(nnnn)", e.source_instance, e.source_port, e.destination_instance, e.destination_port);
}

PyObject* matrix(const std::vector<double>& values, std::size_t side) {
    // An absent matrix has no values and reads as None.
    if (values.empty()) return Py_NewRef(Py_None);
    npy_intp shape[2] = {static_cast<npy_intp>(side), static_cast<npy_intp>(side)};
    PyObject* array = PyArray_SimpleNew(2, shape, NPY_DOUBLE);
    // The copy runs over all of `values`, so its size must be exactly side * side. Callers pass 2
    // * instance.size, which matches the 2n x 2n values written by read_direct, stored row by row.
    if (array) std::copy(values.begin(), values.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

// The distinct instances of a group's units in unit order.
std::vector<std::size_t> group_instances(const CircuitKernel& kernel, const CircuitGroup& group) {
    std::vector<std::size_t> result;
    for (std::size_t u : group.units) {
        const std::size_t i = kernel.units[u].instance;
        // An instance can own several units of one group, so repeats are skipped and the first
        // appearance fixes the order: units of instances 4, 2, 4 give [4, 2].
        if (std::find(result.begin(), result.end(), i) == result.end()) result.push_back(i);
    }
    return result;
}

PyObject* circuit_kernel_get_native_step(PyObject* self) {
    KernelHolder* holder = holder_of(self);
    // Also None for an uninitialised object. A kernel with Python steps is not offered as a native
    // step, since those steps need the interpreter lock.
    if (!holder || !holder->kernel.all_native) Py_RETURN_NONE;
    // The context owns the kernel: the tuple and bindings made from it keep it alive.
    PyRef owner(PyCapsule_New(new std::shared_ptr<KernelHolder>(*reinterpret_cast<CircuitKernelObject*>(self)->holder),
                              "lumora._CircuitKernel", [](PyObject* capsule) {
                                  delete static_cast<std::shared_ptr<KernelHolder>*>(
                                      PyCapsule_GetPointer(capsule, "lumora._CircuitKernel"));
                              }));
    if (!owner) return nullptr;
    // Conversions are chained through null: if the address fails, owned_context is not called and
    // the single test of `context` covers both.
    PyRef address(PyLong_FromVoidPtr(reinterpret_cast<void*>(&circuit_kernel_native_step)));
    PyRef context(address ? owned_context(&holder->kernel, owner.get()) : nullptr);
    if (!context) return nullptr;
    // The two None entries stand for the state arrays; the kernel keeps its state behind the
    // context. All tuples taken from one initialisation therefore advance the same kernel, and a
    // tuple taken before a second initialisation keeps advancing the former one.
    return PyTuple_Pack(4, address.get(), context.get(), Py_None, Py_None);
}

PyObject* indices_or_none(const std::vector<std::size_t>& items) {
    if (items.empty()) Py_RETURN_NONE;
    return indices(items);
}

PyObject* failure_tuple(const CircuitKernel& kernel) {
    // Code 0 means that no failure is recorded. A solver failure has a code but a negative
    // instance, so it reads as (None, code).
    if (kernel.failure_code == 0) Py_RETURN_NONE;
    PyRef instance(index_or_none(kernel.failure_instance));
    if (!instance) return nullptr;
    return Py_BuildValue("(OL)", instance.get(), static_cast<long long>(kernel.failure_code));
}

PyObject* text_or_none(const std::string& text) {
    if (text.empty()) Py_RETURN_NONE;
    return utf8_to_python(text);
}

PyObject* silent_outputs(const CircuitKernel& kernel) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const ExternalPort& e : kernel.externals) {
        // Looks only at the port an external output reads from and keeps the order of the
        // externals table.
        if (!kernel.instances[e.instance].silent[e.port]) continue;
        PyRef key(PyLong_FromSize_t(e.key));
        if (!key || PyList_Append(list.get(), key.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* activated_by(const CircuitKernel& kernel) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Computed afresh at each access, separately from the `silent` flags stored in the instances
    // that silent_outputs reads.
    const auto silent = kernel.silence(false);
    for (const ExternalPort& e : kernel.externals) {
        // Outputs that are not silent in this result are left out of the dictionary, so a missing
        // key and an empty list mean different things.
        if (!silent[e.instance][e.port]) continue;
        PyRef keys(PyList_New(0));
        if (!keys) return nullptr;
        for (const PathDelay& d : kernel.path_delays) {
            // Collects the inputs that reach this output by any path, whatever the delay. Path
            // delays for (0, 2) and (1, 2) give {2: [0, 1]}; a silent output that no input reaches
            // gets an empty list.
            if (d.output_key != e.key) continue;
            PyRef key(PyLong_FromSize_t(d.input_key));
            if (!key || PyList_Append(keys.get(), key.get()) < 0) return nullptr;
        }
        PyRef key(PyLong_FromSize_t(e.key));
        if (!key || PyDict_SetItem(dict.get(), key.get(), keys.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* loops(const CircuitKernel& kernel) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const CircuitGroup& group : kernel.groups) {
        if (!group.is_loop) continue;
        // Members are instances, not units, so an instance with several units in the loop is named
        // once.
        PyRef members(indices(group_instances(kernel, group)));
        PyRef item(members ? Py_BuildValue("(Os)", members.get(), loop_solver_name(kernel.solver(group))) : nullptr);
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* path_delay_dict(const std::vector<PathDelay>& delays) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const PathDelay& d : delays) {
        // Delays are keyed by (input key, output key); a second entry with the same pair would
        // overwrite the first.
        PyRef key(Py_BuildValue("(nn)", d.input_key, d.output_key));
        PyRef value(key ? PyLong_FromLongLong(d.delay) : nullptr);
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* circuit_kernel_get_schedule(PyObject* self) {
    const CircuitKernel* kernel = kernel_of(self);
    if (!kernel) Py_RETURN_NONE;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    const auto append = [&](std::size_t instance, bool commits, bool loop) {
        // "N" hands the new bool references over to the tuple, so they need no release here.
        PyRef item(Py_BuildValue("(nNN)", instance, PyBool_FromLong(commits), PyBool_FromLong(loop)));
        return item && PyList_Append(list.get(), item.get()) == 0;
    };
    // Lists units in planned order, then the commit pass as committing calls outside loops. If
    // instance 0 commits alone, 1 and 2 form a loop without committing and 1 is in the commit
    // pass, the result is (0, True, False), (1, False, True), (2, False, True), (1, True, False).
    // Loop units appear once, however many iterations a sample takes.
    for (const CircuitGroup& group : kernel->groups)
        for (std::size_t u : group.units)
            if (!append(kernel->units[u].instance, kernel->units[u].commits, group.is_loop)) return nullptr;
    for (std::size_t i : kernel->commit_pass)
        if (!append(i, true, false)) return nullptr;
    return list.release();
}

PyObject* runs(const CircuitKernel& kernel) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    std::vector<std::size_t> run;
    const auto close = [&]() {
        // With nothing collected this succeeds without adding anything, so neighbouring groups
        // that are not fused do not produce empty tuples.
        if (run.empty()) return true;
        PyRef item(indices(run));
        run.clear();
        return item && PyList_Append(list.get(), item.get()) == 0;
    };
    for (const CircuitGroup& group : kernel.groups) {
        // A negative `member` marks a group that is not fused and ends the current run. Groups
        // with members 0, 1, -1, 2 give two runs: the instances of members 0 and 1, then the
        // instance of member 2.
        if (group.member >= 0) {
            run.push_back(kernel.members[static_cast<std::size_t>(group.member)].instance);
        } else if (!close()) {
            return nullptr;
        }
    }
    // A run that reaches the end of the schedule has no later group to close it.
    if (!close()) return nullptr;
    return list.release();
}

PyObject* applied_members(const LineVector<FusedMember>& members) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const FusedMember& member : members) {
        // Fused members that are not applied are still called, so they appear in `runs` but not
        // here.
        if (!member.applied) continue;
        PyRef item(PyLong_FromSize_t(member.instance));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// ---- the plan ----

bool set(PyObject* dict, const char* key, PyObject* value) {
    // Takes ownership of `value` and accepts null as an error already set. Conversions can thus be
    // written inline, and the && chains of the plan functions stop at the first failure, so no
    // further Python calls are made with an exception pending.
    PyRef held(value);
    return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

PyObject* instance_plan(const KernelHolder& holder, std::size_t index) {
    const CircuitInstance& instance = holder.kernel.instances[index];
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    const NativeBinding& native = holder.natives[index];
    const auto delays = [&](const DelayLine& line) -> PyObject* {
        // Without delay lines both delay entries read None rather than a tuple of zeros.
        if (!instance.has_lines) return Py_NewRef(Py_None);
        return tuple_of(line.delays, [](int64_t v) { return PyLong_FromLongLong(v); });
    };
    // If any entry fails, the PyRef drops the partly filled dictionary. The native step is taken
    // from the holder's binding instead of the kernel's copy, because the binding also holds the
    // owners that the tuple needs.
    const bool ok =
        set(d, "size", PyLong_FromSize_t(instance.size)) &&
        set(d, "native", native.bound() ? native_step_tuple(native) : Py_NewRef(Py_None)) &&
        set(d, "mode_factors",
            tuple_of(instance.mode_factors,
                     [](const ModeFactor& m) {
                         // Py_BuildValue expects a Py_complex for "D"; the cast relies on both
                         // types being two consecutive doubles, real part first.
                         return Py_BuildValue("(nD)", m.port, reinterpret_cast<const Py_complex*>(&m.factor));
                     })) &&
        set(d, "input_delays", delays(instance.input_line)) && set(d, "output_delays", delays(instance.output_line)) &&
        set(d, "connections", tuple_of(instance.connections, connection_tuple)) &&
        set(d, "paths", instance.all_paths ? Py_NewRef(Py_None)
                                           : tuple_of(instance.paths,
                                                      [](const InstancePath& p) {
                                                          return Py_BuildValue("(nnL)", p.input, p.output,
                                                                               static_cast<long long>(p.delay));
                                                      })) &&
        set(d, "silent", bools(instance.silent)) && set(d, "direct", matrix(instance.direct, 2 * instance.size)) &&
        set(d, "stateless", PyBool_FromLong(instance.stateless)) &&
        set(d, "body_direct", matrix(instance.body_direct, 2 * instance.size)) &&
        set(d, "commit_pass", PyBool_FromLong(instance.commit_pass));
    return ok ? dict.release() : nullptr;
}

PyObject* loop_plan(const CircuitGroup& group) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // `predictable` is meaningful only for an affine loop and is None otherwise. In `commit_unit`
    // a negative index reads as None.
    const bool ok =
        set(d, "loop", tuple_of(group.edges, edge_tuple)) && set(d, "members", indices(group.members)) &&
        set(d, "member_units", tuple_of(group.member_units, indices)) &&
        set(d, "commit_unit", tuple_of(group.commit_unit, index_or_none)) &&
        set(d, "affine", PyBool_FromLong(group.affine)) &&
        set(d, "predictable", group.affine ? bools(group.predictable) : Py_NewRef(Py_None)) &&
        set(d, "entries",
            tuple_of(group.entries,
                     [](const JacobianEntry& e) { return Py_BuildValue("(iid)", e.row, e.column, e.value); })) &&
        set(d, "use_sparse", PyBool_FromLong(group.use_sparse));
    return ok ? dict.release() : nullptr;
}

PyObject* circuit_kernel_get_plan(PyObject* self) {
    const KernelHolder* holder = holder_of(self);
    if (!holder) Py_RETURN_NONE;
    const CircuitKernel& kernel = holder->kernel;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    std::vector<std::size_t> numbers(kernel.instances.size());
    // instance_plan needs the position, to match an instance with its binding in the holder, so
    // the tuple is built from index numbers instead of from the instances.
    for (std::size_t i = 0; i < numbers.size(); i++) numbers[i] = i;
    const bool ok =
        set(d, "version", PyLong_FromLong(1)) && set(d, "num_keys", PyLong_FromSize_t(kernel.num_keys)) &&
        set(d, "max_iterations", PyLong_FromLong(kernel.max_iterations)) &&
        set(d, "abs_tolerance", PyFloat_FromDouble(kernel.abs_tolerance)) &&
        set(d, "rel_tolerance", PyFloat_FromDouble(kernel.rel_tolerance)) &&
        set(d, "fuse", PyBool_FromLong(kernel.fuse)) &&
        set(d, "instances", tuple_of(numbers, [&](std::size_t i) { return instance_plan(*holder, i); })) &&
        set(d, "units",
            tuple_of(kernel.units,
                     [](const CircuitUnit& u) {
                         // The values passed as "O" are owned by PyRefs and gain a reference in
                         // the tuple, while the "N" ones are created in the call and handed over.
                         // Exchanging the letters would leak or release too often.
                         PyRef outputs(indices(u.outputs));
                         PyRef consumers(outputs ? tuple_of(u.consumers, connection_tuple) : nullptr);
                         if (!consumers) return static_cast<PyObject*>(nullptr);
                         return Py_BuildValue("(nONNO)", u.instance, outputs.get(), PyBool_FromLong(u.commits),
                                              PyBool_FromLong(u.last), consumers.get());
                     })) &&
        set(d, "schedule",
            tuple_of(kernel.groups,
                     [&](const CircuitGroup& g) {
                         PyRef units(indices(g.units));
                         PyRef member(units ? index_or_none(g.member) : nullptr);
                         // Solver tables are included only if the group is a loop and more than
                         // one iteration is allowed. With `max_iterations` 1 a loop still shows
                         // True as its second item but has None here, so readers must test both.
                         PyRef loop(!member ? nullptr
                                    : g.is_loop && kernel.max_iterations > 1 ? loop_plan(g)
                                                                             : Py_NewRef(Py_None));
                         if (!loop) return static_cast<PyObject*>(nullptr);
                         return Py_BuildValue("(ONOO)", units.get(), PyBool_FromLong(g.is_loop), member.get(),
                                              loop.get());
                     })) &&
        set(d, "commit_pass", indices(kernel.commit_pass)) &&
        set(d, "members",
            tuple_of(kernel.members,
                     [](const FusedMember& m) {
                         // The nested tuple is completed first, so that a failure returns null
                         // before Py_BuildValue sees it.
                         PyRef entries(tuple_of(m.entries, [](const DirectEntry& e) {
                             return Py_BuildValue("(nndddd)", e.input, e.output, e.d00, e.d01, e.d10, e.d11);
                         }));
                         if (!entries) return static_cast<PyObject*>(nullptr);
                         return Py_BuildValue("(nNO)", m.instance, PyBool_FromLong(m.applied), entries.get());
                     })) &&
        set(d, "plain", indices(kernel.plain)) && set(d, "line_propagate", tuple_of(kernel.line_propagate, edge_tuple)) &&
        set(d, "externals",
            tuple_of(kernel.externals,
                     [](const ExternalPort& e) { return Py_BuildValue("(nnn)", e.key, e.instance, e.port); })) &&
        set(d, "monitors", tuple_of(kernel.monitors, [](const MonitorPort& m) {
                return Py_BuildValue("(nnnN)", m.key, m.instance, m.port, PyBool_FromLong(m.outgoing));
            }));
    return ok ? dict.release() : nullptr;
}

// The part of each docstring before the "--" line is the signature that CPython exposes as
// `__text_signature__`; its exact layout matters to `help` and `inspect`.
PyMethodDef circuit_kernel_methods[] = {
    LUMORA_METHOD("step", circuit_kernel_step,
                  "step(self, inputs, outputs, time_index, update_state, shutdown)\n--\n\n"
                  "Take a single time step through the flow-order schedule."),
    LUMORA_METHOD("reset", circuit_kernel_reset,
                  "reset(self)\n--\n\nZero the committed instance inputs and delay lines and clear "
                  ":attr:`unconverged`."),
    LUMORA_TABLE_END,
};

}  // namespace

// Kernel attributes read an empty kernel on an object whose initialiser never ran.
template <>
struct AttributeObject<CircuitKernel> {
    // Returns a pointer that is never null, so the attribute converters need no test of their own.
    // The empty kernel is built on first use, lives until the process ends and is shared by all
    // uninitialised objects, hence const. The specialisation stands outside the unnamed namespace,
    // which is closed and reopened around it, and ahead of the table that uses it.
    static const CircuitKernel* of(PyObject* self) {
        static const CircuitKernel empty;
        const CircuitKernel* kernel = kernel_of(self);
        return kernel ? kernel : &empty;
    }
};

namespace {

// Two kinds of entry treat an uninitialised object differently. `_native_step`, `schedule` and
// `plan` call functions that take the object itself and answer None, while the others read the
// empty kernel supplied above, so `loops`, for example, is an empty list. Entries using Whole hand
// the entire kernel to their converter instead of one field.
PyGetSetDef circuit_kernel_getset[] = {
    LUMORA_READONLY_ATTRIBUTE("_native_step", circuit_kernel_get_native_step,
                              "tuple | None: Native step protocol entry (address, context, state, cstate) of a kernel "
                              "whose instances are all native (read only)."),
    LUMORA_READONLY_FIELD("unconverged", CircuitKernel, unconverged, Converted<indices_or_none>,
                          "tuple[int, ...] | None: Instances of the first zero-delay loop that failed to converge "
                          "since the last reset (read only)."),
    LUMORA_READONLY_FIELD("evaluations", CircuitKernel, evaluations, Integer,
                          "int: Instance evaluations since the last reset, by call or applied in place (read "
                          "only)."),
    LUMORA_READONLY_ACCESS("failure", CircuitKernel, Whole, Converted<failure_tuple>,
                           "tuple[int | None, int] | None: Instance and code of the native failure in the last "
                           "step, if any; the instance is None for a solver failure (read only)."),
    LUMORA_READONLY_FIELD("failure_message", CircuitKernel, failure_message, Converted<text_or_none>,
                          "str | None: Description of the last solver failure (read only)."),
    LUMORA_READONLY_FIELD("inconsistent", CircuitKernel, inconsistent, Converted<index_or_none>,
                          "int | None: Instance whose committing call missed the outputs its direct term "
                          "predicted since the last reset (read only)."),
    LUMORA_READONLY_ACCESS("silent_outputs", CircuitKernel, Whole, Converted<silent_outputs>,
                           "list[int]: External outputs that are always zero (read only)."),
    LUMORA_READONLY_ACCESS("activated_by", CircuitKernel, Whole, Converted<activated_by>,
                           "dict[int, list[int]]: External outputs with the external inputs that can make them "
                           "nonzero; an output left out is active on its own (read only)."),
    LUMORA_READONLY_ACCESS("loops", CircuitKernel, Whole, Converted<loops>,
                           "list[tuple[tuple[int, ...], str]]: Zero-delay loops as (instances, solver) with the "
                           "solver 'lagged', 'linear' or 'newton' (read only)."),
    LUMORA_READONLY_FIELD("path_delays", CircuitKernel, path_delays, Converted<path_delay_dict>,
                          "dict[tuple[int, int], int]: Minimum delay in samples from each external input to each "
                          "external output it reaches (read only)."),
    LUMORA_READONLY_ATTRIBUTE("schedule", circuit_kernel_get_schedule,
                              "list[tuple[int, bool, bool]]: Planned calls per sample as (instance, commits, in a "
                              "loop) (read only)."),
    LUMORA_READONLY_ACCESS("runs", CircuitKernel, Whole, Converted<runs>,
                           "list[tuple[int, ...]]: Maximal runs of consecutive fused instances in schedule order "
                           "(read only)."),
    LUMORA_READONLY_FIELD("applied", CircuitKernel, members, Converted<applied_members>,
                          "list[int]: Fused stateless instances applied in place instead of called (read only)."),
    LUMORA_READONLY_ATTRIBUTE("plan", circuit_kernel_get_plan,
                              "dict: Units, schedule, loop solvers, members and per-instance tables that step() "
                              "follows, for code generators. Loop solver entries describe the Jacobian the kernel "
                              "factorizes; its Eigen factorization is not reproducible bitwise from them (read only)."),
    LUMORA_ATTRIBUTES_END,
};

}  // namespace

// Creation only allocates zeroed memory, so an object exists with a null holder until
// circuit_kernel_init succeeds. The dealloc slot copes with both states, because deleting a null
// pointer does nothing.
PyTypeObject circuit_kernel_type = make_plain_type(
    {.name = "lumora._CircuitKernel",
     .doc = "_CircuitKernel(instances, mode_factors, connections, externals, monitors, num_keys, abs_tolerance, "
            "rel_tolerance, max_iterations, delays=())\n--\n\n"
            "Flow-order stepping loop used by CircuitTimeStepper.",
     .size = sizeof(CircuitKernelObject),
     .dealloc = circuit_kernel_dealloc,
     .methods = circuit_kernel_methods,
     .getset = circuit_kernel_getset,
     .init = LUMORA_SLOT(circuit_kernel_init),
     .create = PyType_GenericNew});

}  // namespace lumo::py
