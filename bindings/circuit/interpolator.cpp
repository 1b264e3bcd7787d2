// The Interpolator type: sampled data over one or more parameters, called like a function. Linear
// interpolation over one parameter runs in the core; every other case is handed to scipy.interpolate.

#include "bindings/circuit/interpolator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/deep_copy.h"
#include "circuit/interpolation.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

// Turns Python sequences into a core Interpolator and answers calls on it with numpy arrays or
// Python numbers. The initialiser parses settings, grid and values, builds the scipy object and
// only then installs both in the wrapper. A call converts the query to an array and gets an
// evaluation table with one row per point: from the core for the linear method over one parameter,
// otherwise from the scipy object. evaluation_result then shapes that table. A new wrapper around
// an existing core object starts without a scipy object, which scipy_of builds at the first call
// that needs it.
PyObject* interpolator_to_python(std::shared_ptr<Interpolator> interpolator) {
    return wrap_object(std::move(interpolator), &python_type<Interpolator>());
}

namespace {

// The wrapper with the scipy object built for its core interpolator and the call entry.
struct InterpolatorObject : Wrapper {
    // Owned reference, null until the initialiser or scipy_of fills it. Linear calls over one
    // parameter do not read it, although the initialiser builds it for them too.
    PyObject* scipy_interpolator;
    // The interpreter finds this pointer through tp_vectorcall_offset, so it has to be set in each
    // object and not just in the type.
    vectorcallfunc vectorcall;
};

// python_type computes tp_vectorcall_offset as the size of Wrapper plus one pointer. Padding or an
// extra field could move the call entry away from that offset, and the interpreter would then jump
// through the wrong bytes.
static_assert(sizeof(InterpolatorObject) == sizeof(Wrapper) + sizeof(PyObject*) + sizeof(vectorcallfunc),
              "the scipy object and the call entry follow the core pointer");

// Valid only for objects of this type, whose tp_basicsize leaves room for the two extra fields; a
// plain Wrapper ends before them.
InterpolatorObject* object_of(PyObject* self) { return static_cast<InterpolatorObject*>(reinterpret_cast<Wrapper*>(self)); }

// The grid as an (N, D) float64 array, (N,) for one parameter; the grid is column-major, so the parameters of
// one sample are adjacent, as in a row of the array.
PyObject* grid_array(const Interpolator& in) {
    const Py_ssize_t dims[2] = {Py_ssize_t(in.sample_count()), Py_ssize_t(in.dimension())};
    // Five samples of two parameters are a 2 by 5 matrix in the core and the shape (5, 2) here,
    // over the same order of numbers. With one parameter only dims[0] counts, giving (5,) and not
    // (5, 1).
    return copied_array(dims[1] == 1 ? 1 : 2, dims, NPY_DOUBLE, in.x.data(), std::size_t(in.x.size()) * sizeof(double));
}

// Raises the refusal of an argument (TypeError).
Failure refused(InterpolatorArgument argument) {
    // The core supplies the message and fail_from raises it. The Failure result converts to a null
    // pointer or to false, so functions of either return type can return it directly.
    ErrorHandler refusal;
    refuse_interpolator_argument(argument, refusal);
    return fail_from(refusal);
}

// A new numpy array of a value's samples: float64 real parts for a real value, else complex128.
PyObject* interpolator_value_to_numpy(const InterpolatorValue& value) {
    // Samples are stored as complex numbers in both cases; the `real` flag alone decides which
    // dtype Python sees.
    return value.real ? doubles_to_array(real_samples(value)) : complex_vector_to_numpy(value.samples);
}

// One value from a sequence of real numbers (real) or of complex numbers, read under the name "y".
bool parse_interpolator_value(PyObject* object, InterpolatorValue& value) {
    // The real reading comes first, so [1, 2] is kept as real, and only a sequence it rejects,
    // such as [1, 2j], is read as complex.
    std::vector<double> real;
    if (parse_doubles(object, "y", real)) {
        // Both branches overwrite the samples and the flag, because parse_values passes the same
        // object again after moving from it.
        value.samples.assign(real.begin(), real.end());
        value.real = true;
        return true;
    }
    // The failed real reading left its exception set; unless cleared, it would make the final test
    // report a good complex reading as a failure.
    PyErr_Clear();
    value.samples = parse_complex_vector(object, "y");
    value.real = false;
    // An empty vector alone does not show whether the reading failed, so the error indicator
    // decides.
    return !PyErr_Occurred();
}

// The scipy.interpolate object evaluating the interpolator (a new reference), or null with the error set.
PyObject* make_scipy_interpolator(const Interpolator& in) {
    const auto n = npy_intp(in.sample_count());
    const auto w = npy_intp(in.table_width());
    ScipyInterpolatorMaker maker;
    ErrorHandler refusal;
    // The core chooses the scipy callable and its keywords for these settings, or refuses them;
    // the code below only translates that choice into Python objects.
    if (!scipy_interpolator_maker(in, maker, refusal)) return fail_from(refusal);
    PyRef keywords(PyDict_New());
    if (!keywords) return nullptr;
    for (const ScipyKeyword& keyword : maker.keywords()) {
        // Text wins over truth and truth over the integer. A keyword with neither text nor truth
        // is passed as an int, so a zero arrives as 0 and not as False.
        PyRef value(keyword.text    ? PyUnicode_FromString(keyword.text)
                    : keyword.truth ? PyBool_FromLong(1)
                                    : PyLong_FromLong(keyword.integer));
        if (!value || PyDict_SetItemString(keywords.get(), keyword.name, value.get()) < 0) return nullptr;
    }

    PyRef grid(grid_array(in));
    const Py_ssize_t table_dims[2] = {n, w};
    const std::vector<double>& values = in.value_table();
    // One row per sample and one column per table entry. A null grid leaves the table null too, so
    // one test covers both and the first exception stays set.
    PyRef table(grid ? copied_array(2, table_dims, NPY_DOUBLE, values.data(), values.size() * sizeof(double)) : nullptr);
    if (!table) return nullptr;

    // Imported when an object is built, not when the module loads. As the initialiser comes
    // through here for every method, constructing even a linear interpolator raises ImportError if
    // scipy cannot be imported.
    PyRef module(PyImport_ImportModule("scipy.interpolate"));
    PyRef callable(module ? PyObject_GetAttrString(module.get(), maker.name) : nullptr);
    PyRef arguments(callable ? PyTuple_Pack(2, grid.get(), table.get()) : nullptr);
    if (!arguments) return nullptr;
    return PyObject_Call(callable.get(), arguments.get(), keywords.get());
}

// Throws for a wrapper without a core object, so the functions that use it must run under the
// guard.
Interpolator& interpolator_of(PyObject* self) { return valid_core<Interpolator>(self); }

// None, or a sequence of D str (an empty one gives no names); `names` changes only on success.
bool parse_parameter_names(PyObject* object, std::size_t dimension, std::vector<std::string>& names) {
    if (object == Py_None) {
        names.clear();
        return true;
    }
    if (!PySequence_Check(object)) return refused(InterpolatorArgument::ParameterNames);
    const Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    ErrorHandler refusal;
    // The count is checked before any item is read, so a sequence of the wrong length is refused
    // whatever it contains.
    if (!check_parameter_name_count(std::size_t(count), dimension, refusal)) return fail_from(refusal);
    // Collected apart from `names` because the attribute setter passes the live object's own
    // vector, which must survive a bad item halfway through.
    std::vector<std::string> result;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return false;
        if (!PyUnicode_Check(item.get())) return refused(InterpolatorArgument::ParameterName);
        std::string name;
        if (!python_to_utf8(item.get(), name)) return false;
        result.push_back(std::move(name));
    }
    names = std::move(result);
    return true;
}

// The grid, sample by sample; false with the Python error set.
bool parse_grid(PyObject* object, InterpolatorGrid& grid) {
    ErrorHandler refusal;
    std::vector<double> values;
    // Plain numbers are tried first: [0, 1, 2] is three samples of one parameter, while [[0, 1],
    // [0, 2]] fails here and is read below as two samples of two parameters. On a refusal
    // fail_from sets the exception and gives false.
    if (parse_doubles(object, "x", values)) return grid.set_one_parameter(std::move(values), refusal) || fail_from(refusal);
    PyErr_Clear();
    if (!PySequence_Check(object)) return refused(InterpolatorArgument::Sequence);
    const Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    // The grid learns the number of samples before the first one is added.
    if (!grid.expect_samples(std::size_t(count), refusal)) return fail_from(refusal);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item || !parse_doubles(item.get(), "x[i]", values)) return false;
        // The first sample the grid refuses ends the reading; the caller then drops the partly
        // filled grid.
        if (!grid.add_sample(values, refusal)) return fail_from(refusal);
    }
    return true;
}

// One value of N samples (scalar) or a sequence of them.
bool parse_values(PyObject* object, std::size_t n, std::vector<InterpolatorValue>& values, bool& scalar) {
    ErrorHandler refusal;
    InterpolatorValue value;
    // With three samples, [1, 2, 3] is one value and sets `scalar`, while [[1, 2, 3], [4, 5, 6]]
    // fails this reading and gives two values. The flag later decides whether `y` reads back as an
    // array or a list.
    scalar = parse_interpolator_value(object, value);
    if (scalar) {
        if (!check_interpolator_value(value, n, true, refusal)) return fail_from(refusal);
        values.push_back(std::move(value));
        return true;
    }
    // Drops the exception of the failed complex reading, since a sequence of values is still a
    // valid argument.
    PyErr_Clear();
    if (!PySequence_Check(object)) return refused(InterpolatorArgument::Values);
    const Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item || !parse_interpolator_value(item.get(), value)) return false;
        if (!check_interpolator_value(value, n, false, refusal)) return fail_from(refusal);
        values.push_back(std::move(value));
    }
    return true;
}

// Python allows __init__ to run again on a finished object, so everything is prepared in a new
// core object and `self` changes only in the last two steps.
int interpolator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* x_object = nullptr;
    PyObject* y_object = nullptr;
    // The defaults stay for arguments not given. A given text is borrowed from its str object,
    // which the caller's arguments keep alive during the call.
    const char* method_text = "linear";
    const char* coords_text = "real_imag";
    const char* extrapolation_text = "extrapolate";
    PyObject* names_object = Py_None;
    if (!parse_arguments(args, kwargs, "OO|sssO:Interpolator",
                         {"x", "y", "method", "coords", "extrapolation", "parameter_names"}, &x_object, &y_object,
                         &method_text, &coords_text, &extrapolation_text, &names_object))
        return -1;
    auto result = make_interpolator();
    ErrorHandler refusal;
    // Settings come first, so a bad method name is refused before any data is read.
    if (!result->set_settings(method_text, coords_text, extrapolation_text, refusal))
        return fail_from(refusal).status();

    InterpolatorGrid grid;
    // The order matters: the values are checked against the sample count and the names against the
    // dimension, and both are known only after the grid is parsed.
    if (!parse_grid(x_object, grid) ||
        !parse_values(y_object, grid.sample_count(), result->y, result->scalar_value) ||
        !parse_parameter_names(names_object, grid.dimension(), result->parameter_names))
        return -1;

    ErrorHandler warnings;
    // Read ahead of the call because C++ does not fix the order of arguments: take() could
    // otherwise run before dimension() and hand over the grid's contents first.
    const std::size_t d = grid.dimension();
    result->set_grid(grid.take(), d, warnings);
    // A true result ends the initialiser with the object still unchanged.
    if (raise_errors(warnings)) return -1;

    // Both are built before either replaces what the object held: a failure leaves it as it was.
    PyObject* scipy = make_scipy_interpolator(*result);
    if (!scipy) return -1;
    wrapper_set_object(self, std::move(result));
    // The field takes over the new reference, and the old scipy object is released only after the
    // field points at the new one, so code run by that release finds no dangling pointer.
    Py_XSETREF(object_of(self)->scipy_interpolator, scipy);
    return 0;
}

// No core object is installed, so until interpolator_init succeeds interpolator_of throws for this
// object.
PyObject* interpolator_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

// Declared early because interpolator_alloc stores its entry in each object.
PyObject* interpolator_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Every allocation (also wrap_object's) sets the call entry; the scipy object starts empty.
PyObject* interpolator_alloc(PyTypeObject* type, Py_ssize_t items) {
    // PyType_GenericAlloc fills the memory with zeros, which is what makes scipy_interpolator
    // null, as Py_XSETREF, Py_CLEAR and scipy_of need.
    PyObject* self = PyType_GenericAlloc(type, items);
    if (self) object_of(self)->vectorcall = LUMORA_SLOT(interpolator_call);
    return self;
}

// The deallocation that make_wrapper_type chose, saved by python_type while it makes the type and
// hence before an object of it can exist.
destructor base_dealloc = nullptr;

void interpolator_dealloc(PyObject* self) {
    // Must come before base_dealloc, which ends the object; its fields may not be read afterwards.
    Py_CLEAR(object_of(self)->scipy_interpolator);
    base_dealloc(self);
}

// The scipy object of the wrapper, built on first use for a wrapped core object.
PyObject* scipy_of(PyObject* self, const Interpolator& in) {
    // Returns a borrowed reference that the wrapper keeps. If building fails the field stays null
    // with the exception set, and the next call tries again. The stored object keeps matching the
    // data because Python code can replace x, y and the settings only by running the initialiser,
    // which replaces both.
    InterpolatorObject* object = object_of(self);
    if (!object->scipy_interpolator) object->scipy_interpolator = make_scipy_interpolator(in);
    return object->scipy_interpolator;
}

bool is_number(PyObject* object) {
    // Arrays must be judged by their dimensions before PyNumber_Check, which accepts any numpy
    // array: array(0.5) counts as a number, array([0.5]) as a sequence.
    if (PyArray_IsScalar(object, Generic)) return true;
    if (PyArray_Check(object)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 0;
    return PyNumber_Check(object);
}

// Query points over one parameter: a number (one point) or a sequence, as a 1-D float64 array.
PyObject* one_parameter_queries(PyObject* x, bool& one_point) {
    // Both 3.5 and [3.5] become the array [3.5]; only `one_point` keeps them apart, so that the
    // first can give a single result and the second an array.
    one_point = is_number(x);
    if (one_point) {
        const double q = PyFloat_AsDouble(x);
        // -1.0 is also a valid query, so only the error indicator tells a failure. A complex
        // number passes is_number and is rejected here.
        if (q == -1.0 && PyErr_Occurred()) return nullptr;
        npy_intp dims[1] = {1};
        PyObject* array = new_numpy_array(1, dims, NPY_DOUBLE);
        if (array) *static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))) = q;
        return array;
    }
    if (!PySequence_Check(x)) return refused(InterpolatorArgument::Query);
    // Depth 1 as both minimum and maximum refuses nested sequences. The array is made contiguous
    // because the linear path reads it through a raw pointer. PyArray_FromAny takes over the
    // descriptor reference.
    return PyArray_FromAny(x, PyArray_DescrFromType(NPY_DOUBLE), 1, 1, NPY_ARRAY_IN_ARRAY, nullptr);
}

// Query points over several parameters: one point (its first item a number) or a sequence of points.
PyObject* parameter_queries(PyObject* x, std::size_t dimension, bool& one_point) {
    if (!PySequence_Check(x)) return refused(InterpolatorArgument::Sequence);
    const Py_ssize_t count = PySequence_Size(x);
    if (count < 0) return nullptr;
    // The first item decides the reading: for two parameters, [1, 2] is one point and [[1, 2], [3,
    // 4]] is two points.
    PyRef first(count > 0 ? PySequence_GetItem(x, 0) : nullptr);
    if (count > 0 && !first) return nullptr;
    one_point = first && is_number(first.get());
    Py_ssize_t size = -1;
    // `size` stays -1 when the first item is a number, is no sequence or has no readable length.
    // That exception is cleared because check_query_points decides on the refusal.
    if (first && !one_point && PySequence_Check(first.get()) && (size = PySequence_Size(first.get())) < 0) PyErr_Clear();
    ErrorHandler refusal;
    if (!check_query_points(count, one_point, size, dimension, refusal)) return fail_from(refusal);
    const int ndim = one_point ? 1 : 2;
    // The equal depth limits make numpy reject input of another depth. Type and layout are left to
    // numpy, since only the scipy object reads this array.
    return PyArray_FromAny(x, nullptr, ndim, ndim, 0, nullptr);
}

// The evaluation array of a scipy object: float64 of shape (points, width), made contiguous.
PyObject* checked_evaluation(PyObject* output, npy_intp points, npy_intp width) {
    // Takes over the reference to `output`, so each return releases it. A null from a failed scipy
    // call passes through with its exception still set.
    PyRef owned(output);
    if (!output) return nullptr;
    auto* array = PyArray_Check(output) ? reinterpret_cast<PyArrayObject*>(output) : nullptr;
    std::vector<int64_t> shape;
    // The shape stays empty for a result that is not an array; the core's check receives that fact
    // separately.
    if (array) shape.assign(PyArray_DIMS(array), PyArray_DIMS(array) + PyArray_NDIM(array));
    ErrorHandler refusal;
    if (!check_evaluation_output(array != nullptr, array && PyArray_TYPE(array) == NPY_DOUBLE, std::size_t(points),
                                 std::size_t(width), shape, refusal))
        return fail_from(refusal);
    // evaluation_result reads the rows through a raw double pointer, which needs aligned,
    // contiguous data; it does not write, so a read-only array will do.
    return PyArray_FromAny(owned.get(), PyArray_DescrFromType(NPY_DOUBLE), 2, 2, NPY_ARRAY_CARRAY_RO, nullptr);
}

// Python results from the evaluation array (points rows of the table width), shaped as the core says.
PyObject* evaluation_result(const Interpolator& in, PyObject* evaluation, bool one_point) {
    InterpolatorResultShape shape;
    ErrorHandler refusal;
    if (!interpolator_result_shape(in, one_point, shape, refusal)) return fail_from(refusal);
    auto* array = reinterpret_cast<PyArrayObject*>(evaluation);
    const npy_intp points = PyArray_DIM(array, 0);
    const double* data = static_cast<const double*>(PyArray_DATA(array));
    const auto form = shape.form;
    if (form == InterpolatorResultForm::Number) {
        // One value at one point: a real one is the first number of the only row, and a complex
        // one is put together by the core from the columns of that row.
        if (shape.real) return PyFloat_FromDouble(data[0]);
        std::complex<double> z;
        in.complex_values(data, 1, 1, &z);
        return PyComplex_FromDoubles(z.real(), z.imag());
    }
    const std::vector<int64_t> extents = interpolator_result_extents(shape, std::size_t(points));
    const std::vector<npy_intp> dims(extents.begin(), extents.end());
    // Real values by points, and one real value over points, are views of the rows.
    if (shape.real && form == InterpolatorResultForm::ValuesByPoints) return PyArray_Transpose(array, nullptr);
    // One real value at three points turns (3, 1) into (3,), just as two real values at three
    // points were transposed above from (3, 2) to (2, 3). A view holds a reference to the
    // evaluation array, so the caller may release its own.
    if (shape.real && form == InterpolatorResultForm::Points && PyArray_DIM(array, 1) == 1) {
        PyArray_Dims shaped{const_cast<npy_intp*>(dims.data()), 1};
        return PyArray_Newshape(array, &shaped, NPY_CORDER);
    }
    // The remaining forms need their numbers rearranged or combined into complex ones, so the core
    // writes them into a new array of the extents found above.
    PyObject* result = new_numpy_array(int(dims.size()), dims.data(), shape.real ? NPY_DOUBLE : NPY_COMPLEX128);
    if (result)
        interpolator_result_values(in, shape, data, std::size_t(points),
                                   PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    return result;
}

PyObject* interpolator_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* x = nullptr;
    // Accepts f(0.5) and f(x=0.5); f() and f(0.5, x=1) are refused. Vectorcall places keyword
    // values after the positional ones, so with no positional argument the value of `x` is also
    // args[0].
    if (positional == 1 && keyword_count == 0) x = args[0];
    else if (positional == 0 && keyword_count == 1 &&
             PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "x") == 0)
        x = args[0];
    if (!x) return refused(InterpolatorArgument::Call);
    const Interpolator& in = interpolator_of(self);
    const std::size_t d = in.dimension();
    const auto width = npy_intp(in.table_width());
    bool one_point = false;
    PyRef evaluation;
    if (d == 1) {
        PyRef queries(one_parameter_queries(x, one_point));
        if (!queries) return nullptr;
        auto* q = reinterpret_cast<PyArrayObject*>(queries.get());
        const npy_intp points = PyArray_DIM(q, 0);
        // The core writes one row per query directly into the new array, without calling scipy.
        if (in.method == InterpolatorMethod::Linear) {
            npy_intp dims[2] = {points, width};
            evaluation.reset(new_numpy_array(2, dims, NPY_DOUBLE));
            if (!evaluation) return nullptr;
            in.evaluate_linear(static_cast<const double*>(PyArray_DATA(q)), std::size_t(points),
                               static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(evaluation.get()))));
        } else {
            PyObject* scipy = scipy_of(self, in);
            if (!scipy) return nullptr;
            // Constant extrapolation is done by moving the queries: with samples from 0 to 2, a
            // query at 5 is evaluated at 2. This relies on the first and last columns of x holding
            // the smallest and largest parameter values.
            if (in.extrapolation == InterpolatorExtrapolation::Constant && in.sample_count() > 0) {
                PyRef low(PyFloat_FromDouble(in.x(0, 0)));
                PyRef high(PyFloat_FromDouble(in.x(0, Eigen::Index(in.sample_count() - 1))));
                if (!low || !high) return nullptr;
                // Releases the unclipped array, so `q` must not be used after this line; `points`
                // was read earlier and still holds, as clipping keeps the length.
                queries.reset(PyArray_Clip(q, low.get(), high.get(), nullptr));
                if (!queries) return nullptr;
            }
            evaluation.reset(checked_evaluation(PyObject_CallOneArg(scipy, queries.get()), points, width));
        }
    } else {
        PyRef queries(parameter_queries(x, d, one_point));
        if (!queries) return nullptr;
        PyObject* scipy = scipy_of(self, in);
        if (!scipy) return nullptr;
        // A single point is a 1-D array whose length is the number of parameters: [1, 2] has
        // length 2 but is one point.
        const npy_intp points = one_point ? 1 : PyArray_DIM(reinterpret_cast<PyArrayObject*>(queries.get()), 0);
        evaluation.reset(checked_evaluation(PyObject_CallOneArg(scipy, queries.get()), points, width));
    }
    // Each path that leaves this null has already set the exception.
    if (!evaluation) return nullptr;
    return evaluation_result(in, evaluation.get(), one_point);
}

PyObject* interpolator_copy(PyObject* self) {
    DeepCopyMap map;
    // Only the core object is copied; the new wrapper builds its own scipy object when a call
    // first needs it.
    return interpolator_to_python(interpolator_of(self).copy(map));
}

// The values: one array for a scalar-valued interpolator, else a list of arrays.
PyObject* values_of(const Interpolator& in) {
    // The test for an empty `y` protects y[0]; such an interpolator gives an empty list instead.
    if (in.scalar_value && !in.y.empty()) return interpolator_value_to_numpy(in.y[0]);
    return list_of(in.y, interpolator_value_to_numpy);
}

// A setting read as its name.
template <auto Name>
struct NameText {
    template <class V>
    static PyObject* get(const V& value) {
        // Name is a template argument, so one template serves the three settings in the attribute
        // table.
        return utf8_to_python(Name(value));
    }
};

PyObject* interpolator_get_parameter_names(PyObject* self) {
    const auto& names = interpolator_of(self).parameter_names;
    if (names.empty()) Py_RETURN_NONE;
    PyRef list(list_of(names, utf8_to_python));
    // A tuple cannot be edited in place, so a change has to go through the setter, which checks
    // the number of names.
    return list ? PyList_AsTuple(list.get()) : nullptr;
}

bool interpolator_set_parameter_names(PyObject* self, PyObject* value) {
    Interpolator& in = interpolator_of(self);
    // Deleting an attribute reaches the setter as a null value, which must be stopped before
    // parse_parameter_names inspects it as an object.
    if (refuse_deletion(value, "parameter_names")) return false;
    return parse_parameter_names(value, in.dimension(), in.parameter_names);
}

PyMethodDef interpolator_methods[] = {
    LUMORA_DEEP_COPY_METHODS(interpolator_copy,
                             "copy(self)\n--\n\nCreate a copy of this interpolator.\n\n"
                             "Returns:\n    Interpolator: New copy."),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_PARAMETER_NAMES "Names for each parameter in x."

// The data and settings have no setters: the scipy object is built from them once, and a change
// made here would leave it answering with the old ones.
PyGetSetDef interpolator_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_READONLY_ACCESS("x", Interpolator, Whole, Converted<grid_array>,
                           "ndarray: Independent variable values (read-only)."),
    LUMORA_READONLY_ACCESS("y", Interpolator, Whole, Converted<values_of>,
                           "ndarray or list of ndarray: Dependent variable values (read-only)."),
    LUMORA_READONLY_FIELD("method", Interpolator, method, NameText<interpolator_method_name>,
                          "str: Interpolation method (read-only)."),
    LUMORA_READONLY_FIELD("coords", Interpolator, coords, NameText<interpolator_coords_name>,
                          "str: Interpolation coordinate system for complex values (read-only)."),
    LUMORA_READONLY_FIELD("extrapolation", Interpolator, extrapolation, NameText<interpolator_extrapolation_name>,
                          "str: Extrapolation strategy for out-of-range query points (read-only)."),
    LUMORA_ATTRIBUTE("parameter_names", interpolator_get_parameter_names, interpolator_set_parameter_names,
                     "tuple of str or None: " ABOUT_PARAMETER_NAMES),
    LUMORA_ATTRIBUTES_END,
};

// Python takes the signature shown by help() from the text before the "--" line, so its defaults
// must agree with those in interpolator_init.
const char* const INTERPOLATOR_DOC =
    "Interpolator(x, y, method=\"linear\", coords=\"real_imag\", extrapolation=\"extrapolate\", "
    "parameter_names=None)\n--\n\n"
    "Interpolate sampled data over one or more parameters.\n\n"
    "Args:\n"
    "    x (sequence): Parameter values: a sequence of numbers for one parameter, or a sequence of samples, "
    "each a sequence of numbers, for several.\n"
    "    y (sequence): One value (a sequence of numbers, real or complex, one per sample) or a sequence of "
    "values.\n"
    "    method (str): Interpolation method (see below). Methods other than \"linear\" need a single "
    "parameter.\n"
    "    coords (str): Interpolation of complex values: \"real_imag\" (real and imaginary parts) or "
    "\"mag_phase\" (magnitude and unwrapped phase).\n"
    "    extrapolation (str): Outside the samples: \"extrapolate\" (the method's own continuation) or "
    "\"constant\" (the value at the nearest end; single parameter only).\n"
    "    parameter_names (sequence of str): " ABOUT_PARAMETER_NAMES "\n\n"
    "Methods:\n"
    "    \"linear\": Linear interpolation between neighboring points\n"
    "    \"barycentric\": Barycentric Lagrange interpolation\n"
    "    \"cubicspline\": Cubic spline interpolation\n"
    "    \"pchip\": Piecewise cubic Hermite interpolating polynomial\n"
    "    \"akima\": Akima interpolation\n"
    "    \"makima\": Modified Akima interpolation\n\n"
    "Calling the object with a query (a number or a sequence of numbers for one parameter; a point or a "
    "sequence of points for several) returns the interpolated values.\n\n"
    "Example:\n"
    "    >>> f = Interpolator([0, 1, 2], [-1, 1, 1])\n"
    "    >>> f(0.5)\n"
    "    0.0\n"
    "    >>> f([0, 1.5])\n"
    "    array([-1.,  1.])";

}  // namespace

template <>
PyTypeObject& python_type<Interpolator>() {
    // Made on the first call and kept for the life of the program; the slots are changed before
    // the type is handed out.
    static PyTypeObject type = [] {
        PyTypeObject t = make_wrapper_type("lumora.Interpolator", INTERPOLATOR_DOC, interpolator_methods,
                                           interpolator_getset, LUMORA_SLOT(interpolator_init),
                                           LUMORA_SLOT(interpolator_new), LUMORA_SLOT((equality_richcompare<Interpolator, SelfComparison::equal>)));
        // Room for the scipy object and the call entry, which the shared wrapper size lacks.
        t.tp_basicsize = sizeof(InterpolatorObject);
        t.tp_alloc = interpolator_alloc;
        // Saved before the slot is replaced on the next line; in the reverse order
        // interpolator_dealloc would call itself without end.
        base_dealloc = t.tp_dealloc;
        t.tp_dealloc = interpolator_dealloc;
        t.tp_vectorcall_offset = sizeof(Wrapper) + sizeof(PyObject*);
        // Callers that use tp_call with a tuple and a dict are passed on to the same per-object
        // entry, so both ways of calling behave alike.
        t.tp_call = PyVectorcall_Call;
        t.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
        return t;
    }();
    return type;
}

}  // namespace lumo::py
