// The TimeSeries type: named complex signals on a uniform time grid.

#include "bindings/timedomain/time_series.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/number_sequence.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/numpy_vector.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/type_slots.h"
#include "bindings/base/wrapper.h"
#include "base/parallel.h"

namespace lumo::py {

PyObject* key_to_python(const std::string& key) {
    return PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogateescape");
}

namespace {

using Complex = TimeSeries::Complex;

TimeSeries& series_of(PyObject* self) { return core_of<TimeSeries>(self); }

// Memory of large row arrays: series row blocks. A new array of that size from the heap on every call would
// fault in fresh pages each time; freed blocks are kept and reused instead.

// The series holding a complex copy of one of its rows (in `row_copy`): the next array of that row takes its
// block instead of widening the row again. One at a time; a later offer replaces it, and the copy goes with
// its series.
std::weak_ptr<const TimeSeries> offered_series;

// The block the next allocation of its size takes, set around the creation of one array.
void* adopted_block = nullptr;

void* row_block_malloc(void*, std::size_t size) {
    if (adopted_block && series_row_size(adopted_block) == size) return std::exchange(adopted_block, nullptr);
    return series_row_allocate(size);
}

void row_block_free(void*, void* data, std::size_t) { series_row_free(data); }

void* row_block_calloc(void* context, std::size_t count, std::size_t element) {
    if (element && count > static_cast<std::size_t>(-1) / element) return nullptr;
    void* data = series_row_allocate(count * element);
    if (data) std::memset(data, 0, count * element);
    return data;
}

void* row_block_realloc(void* context, void* data, std::size_t size) {
    void* moved = series_row_allocate(size);
    if (!moved || !data) return moved;
    std::memcpy(moved, data, std::min(size, series_row_size(data)));
    row_block_free(context, data, 0);
    return moved;
}

PyDataMem_Handler row_block_handler = {
    "lumora_series_blocks", 1, {nullptr, row_block_malloc, row_block_calloc, row_block_realloc, row_block_free}};

// A new 1-D complex128 array of `size` values, unwritten; large ones in series blocks.
PyObject* new_row_array(npy_intp size) {
    if (static_cast<std::size_t>(size) < SERIES_KEPT_BLOCK_BYTES / sizeof(Complex))
        return PyArray_SimpleNew(1, &size, NPY_CDOUBLE);
    static PyObject* handler = nullptr;
    if (!handler && !(handler = PyCapsule_New(&row_block_handler, "mem_handler", nullptr))) return nullptr;
    PyObject* previous = PyDataMem_SetHandler(handler);
    if (!previous) return nullptr;
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_CDOUBLE);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* restored = PyDataMem_SetHandler(previous);
    Py_DECREF(previous);
    if (!restored) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        Py_XDECREF(array);
        // The block handler must not stay installed: the default one instead, the first error kept.
        PyErr_Fetch(&type, &value, &traceback);
        Py_XDECREF(PyDataMem_SetHandler(nullptr));
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    Py_DECREF(restored);
    PyErr_Restore(type, value, traceback);
    return array;
}

// The offered copy of row k of this series, taken from the offer; null when there is none.
void* take_offered_row(const TimeSeries& series, std::size_t k) {
    if (!series.row_copy.data || series.row_copy.row != k) return nullptr;
    return std::exchange(series.row_copy.data, nullptr);
}

// A new 1-D complex128 array of row k.
PyObject* row_array(const TimeSeries& series, std::size_t k) {
    void* copy = take_offered_row(series, k);
    // An array made meanwhile (a collection inside the allocation running code that reads rows) adopts its
    // own copy and leaves this one in place.
    void* outer = std::exchange(adopted_block, copy);
    PyObject* array = new_row_array(static_cast<npy_intp>(series.samples));
    // A copy the array did not take is dropped and the array filled as usual.
    series_row_free(std::exchange(adopted_block, outer));
    if (!array || (copy && PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)) == copy)) return array;
    auto* data = static_cast<Complex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    if (series.real) {
        widen_reals(series.reals.data() + k * series.samples, data, series.samples);
    } else if (series.samples) {
        std::memcpy(data, series.values.data() + k * series.samples, series.samples * sizeof(Complex));
    }
    return array;
}

// The values of one dictionary item: a numeric 1-D array or a sequence of numbers.
bool row_values(PyObject* value, const std::string& item, TimeSeries::Row& row) {
    TimeSeries::Values& out = row.values;
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", item.c_str());
        return false;
    }
    if (PyArray_Check(value)) {
        // Float and complex arrays are read in place, without an intermediate complex array.
        auto* source = reinterpret_cast<PyArrayObject*>(value);
        const int type = PyArray_TYPE(source);
        if (PyArray_NDIM(source) == 1 && (type == NPY_DOUBLE || type == NPY_CDOUBLE) &&
            PyArray_ISALIGNED(source) && PyArray_ISNOTSWAPPED(source)) {
            const npy_intp size = PyArray_DIM(source, 0), stride = PyArray_STRIDE(source, 0);
            const char* data = PyArray_BYTES(source);
            // Float values stay real (imaginary parts +0).
            if (type == NPY_DOUBLE) {
                row.real = true;
                row.reals.resize(static_cast<std::size_t>(size));
                if (stride == sizeof(double)) {
                    copy_in_parallel(row.reals.data(), data, static_cast<std::size_t>(size) * sizeof(double));
                } else {
                    for (npy_intp i = 0; i < size; i++) row.reals[i] = *reinterpret_cast<const double*>(data + i * stride);
                }
                return true;
            }
            out.resize(static_cast<std::size_t>(size));
            if (stride == sizeof(Complex))
                copy_in_parallel(out.data(), data, static_cast<std::size_t>(size) * sizeof(Complex));
            else
                for (npy_intp i = 0; i < size; i++) out[i] = *reinterpret_cast<const Complex*>(data + i * stride);
            return true;
        }
        if (numpy_vector(value, NPY_CDOUBLE, out)) return true;
        PyErr_Clear();
    }
    if (!PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of numbers.", item.c_str());
        return false;
    }
    // Errors other than a failed conversion (MemoryError) are kept.
    return append_complex_items(value, item.c_str(), out, item_value_failure);
}

int time_series_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* values = nullptr;
    double time_step = 0;
    long long time_index = 0;
    if (!parse_arguments(args, kwargs, "Od|L:TimeSeries", {"values", "time_step", "time_index"}, &values, &time_step,
                         &time_index))
        return -1;
    if (!PyDict_Check(values))
        return fail_with(PyExc_TypeError,
                         "'values' must be a dictionary mapping port names to sequences of values.").status();
    // A snapshot of the items: converting a value may run code that changes the dictionary.
    PyRef items(PyDict_Items(values));
    if (!items) return -1;
    std::vector<std::pair<std::string, TimeSeries::Row>> mapping;
    mapping.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        if (!PyUnicode_Check(key)) return fail_with(PyExc_TypeError, "Keys in 'values' must be strings.").status();
        std::string text;
        if (!python_to_utf8(key, text)) return -1;
        mapping.emplace_back(text, TimeSeries::Row());
        if (!row_values(value, "values['" + text + "']", mapping.back().second)) return -1;
    }
    wrapper_set_object(self, std::make_shared<TimeSeries>(std::move(mapping), time_step, time_index));
    return 0;
}

// An object made without its initialiser holds an empty series rather than nothing.
PyObject* time_series_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = wrapper_alloc(type);
    if (self) wrapper_set_object(self, std::make_shared<TimeSeries>());
    return self;
}

PyObject* time_series_copy(PyObject* self) {
    return time_series_to_python(std::make_shared<TimeSeries>(series_of(self)));
}

PyObject* raw_data_to_python(const TimeSeries& series) {
    PyRef keys(list_of(series.keys, key_to_python));
    if (!keys) return nullptr;
    npy_intp shape[2] = {static_cast<npy_intp>(series.samples), static_cast<npy_intp>(series.rows)};
    PyRef array(PyArray_SimpleNew(2, shape, NPY_CDOUBLE));
    if (!array) return nullptr;
    // Array element [t, k] is row k at sample t.
    auto* data = static_cast<Complex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (std::size_t k = 0; k < series.rows; k++)
        for (std::size_t t = 0; t < series.samples; t++) data[t * series.rows + k] = series.at(k, t);
    return PyTuple_Pack(2, keys.get(), array.get());
}

PyObject* values_to_dict(const TimeSeries& series) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t k = 0; k < series.keys.size(); k++) {
        PyRef key(key_to_python(series.keys[k]));
        PyRef row(key ? row_array(series, k) : nullptr);
        if (!row || PyDict_SetItem(dict.get(), key.get(), row.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* times_to_array(const TimeSeries& series) {
    npy_intp size = static_cast<npy_intp>(series.samples);
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (std::size_t t = 0; t < series.samples; t++)
        data[t] = static_cast<double>(series.time_index + static_cast<int64_t>(t)) * series.time_step;
    return array;
}

Py_ssize_t time_series_length(PyObject* self) { return static_cast<Py_ssize_t>(series_of(self).samples); }

PyObject* time_series_subscript(PyObject* self, PyObject* key) {
    const TimeSeries& series = series_of(self);
    if (PyUnicode_Check(key)) {
        std::string text;
        if (!python_to_utf8(key, text)) return nullptr;
        const int64_t row = series.row_of(text);
        if (row < 0) {
            PyErr_SetString(PyExc_TypeError, "Key not found in TimeSeries.");
            return nullptr;
        }
        return row_array(series, static_cast<std::size_t>(row));
    }
    const long long index = PyLong_AsLongLong(key);
    if (index == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "TimeSeries keys must be strings or integers.");
        return nullptr;
    }
    // Unsigned arithmetic: indices at the 64-bit limits compare without overflow.
    const uint64_t offset = static_cast<uint64_t>(index) - static_cast<uint64_t>(series.time_index);
    if (index < series.time_index || offset >= series.samples) {
        PyErr_Format(PyExc_IndexError, "TimeSeries index out of range (index >= %lld and index < %lld).",
                     static_cast<long long>(series.time_index),
                     static_cast<long long>(static_cast<uint64_t>(series.time_index) + series.samples));
        return nullptr;
    }
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t k = 0; k < series.keys.size(); k++) {
        const Complex& z = series.at(k, static_cast<std::size_t>(offset));
        PyRef name(key_to_python(series.keys[k]));
        PyRef value(name ? PyComplex_FromDoubles(z.real(), z.imag()) : nullptr);
        if (!value || PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// An int (bool included) equal to 0.
bool is_int_zero(PyObject* object) {
    if (!PyLong_Check(object)) return false;
    int overflow = 0;
    return PyLong_AsLongLongAndOverflow(object, &overflow) == 0 && overflow == 0;
}

PyObject* time_series_add(PyObject* a, PyObject* b) {
    if (is_int_zero(b)) {
        Py_INCREF(a);
        return a;
    }
    if (is_int_zero(a)) {
        Py_INCREF(b);
        return b;
    }
    if (!is_time_series(a) || !is_time_series(b)) {
        PyErr_SetString(PyExc_RuntimeError, "Operation can only be performed between TimeSeries objects.");
        return nullptr;
    }
    ErrorHandler error;
    std::shared_ptr<TimeSeries> result = TimeSeries::concatenate(series_of(a), series_of(b), error);
    if (raise_errors(error) || !result) return nullptr;
    return time_series_to_python(std::move(result));
}

PyMethodDef time_series_methods[] = {
    LUMORA_DEEP_COPY_METHODS(time_series_copy,
                             "copy(self)\n--\n\nCreate a copy of this time series.\n\n"
                             "Returns:\n    TimeSeries: New copy."),
    LUMORA_TABLE_END,
};

PyGetSetDef time_series_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ACCESS("_raw_data", TimeSeries, Whole, Converted<raw_data_to_python>,
                           "tuple[list[str], ndarray]: Values as a matrix (read only)."),
    LUMORA_READONLY_ACCESS("values", TimeSeries, Whole, Converted<values_to_dict>,
                           "dict[str, ndarray]: Values in the time series (read only)."),
    LUMORA_READONLY_FIELD("time_step", TimeSeries, time_step, Float, "float: Time step dt in the time series (read only)."),
    LUMORA_FIELD("time_index", TimeSeries, time_index, Integer, "int: Starting index in the time series."),
    LUMORA_READONLY_ACCESS("times", TimeSeries, Whole, Converted<times_to_array>,
                           "ndarray: Times in the time series (read only)."),
    LUMORA_ATTRIBUTES_END,
};

PyNumberMethods time_series_number = [] {
    PyNumberMethods methods{};
    methods.nb_add = LUMORA_SLOT(time_series_add);
    return methods;
}();

PyMappingMethods time_series_mapping = {
    LUMORA_SLOT(time_series_length),
    LUMORA_SLOT(time_series_subscript),
    nullptr,
};

const char* const TIME_SERIES_DOC =
    "TimeSeries(values, time_step, time_index=0)\n--\n\n"
    "Time series of complex values for time-domain simulations.\n\n"
    "The series starts at time t = time_index * time_step; values missing at the end of shorter sequences are "
    "filled with zeros.\n\n"
    "Args:\n"
    "    values (dict[str, Sequence[complex]]): Values of each port key, one per time step.\n"
    "    time_step (float): Time step dt.\n"
    "    time_index (int): Index of the first sample.";

}  // namespace

void offer_row_copy(const std::shared_ptr<const TimeSeries>& series, std::size_t row, void* data) {
    drop_row_copy();
    series_row_free(std::exchange(series->row_copy.data, data));
    series->row_copy.row = row;
    offered_series = series;
}

void drop_row_copy() {
    if (const std::shared_ptr<const TimeSeries> series = std::exchange(offered_series, {}).lock())
        series_row_free(std::exchange(series->row_copy.data, nullptr));
}

bool is_time_series(PyObject* object) { return PyObject_TypeCheck(object, &python_type<TimeSeries>()); }

PyObject* time_series_to_python(std::shared_ptr<TimeSeries> series) {
    return wrap_object(std::move(series), &python_type<TimeSeries>());
}

LUMORA_PYTHON_TYPE(TimeSeries,
                   with_slots(make_wrapper_type("lumora.TimeSeries", TIME_SERIES_DOC, time_series_methods,
                                                time_series_getset, LUMORA_SLOT(time_series_init),
                                                LUMORA_SLOT(time_series_new),
                                                LUMORA_SLOT((equality_richcompare<TimeSeries, SelfComparison::equal>))),
                              {.number = &time_series_number, .mapping = &time_series_mapping}))

}  // namespace lumo::py
