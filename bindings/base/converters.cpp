/*
 * Converts Python numbers, points and sequences to C++ values, and C++ vectors back to numpy
 * arrays. The parsers try cheap readings first, exact floats in place or a numeric array in bulk,
 * and fall back to reading item by item from a tuple or sequence. Failures travel as a pending
 * Python exception beside a neutral value such as an empty vector or (0, 0), so no exception may
 * be pending when a caller relies on PyErr_Occurred() afterwards. The functions ending in _arg
 * wrap these parsers and the checked unit conversions in the 1 or 0 protocol of PyArg's "O&".
 */
#include "bindings/base/converters.h"

#include <cmath>
#include <cstring>

#include "base/checked_units.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/number_sequence.h"
#include "bindings/base/numpy_vector.h"

namespace lumo::py {

namespace {

// A null pointer, an argument that was not passed, counts as None. True means that the caller must
// stop and return its neutral value; an exception is pending only when the argument was required.
bool none_given(PyObject* object, const char* name, bool required) {
    if (object && object != Py_None) return false;
    if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
    return true;
}

// Looks at scalars alone; is_complex_scalar also takes zero-dimensional complex arrays.
bool is_complex_item(PyObject* object) {
    return PyComplex_Check(object) || PyArray_IsScalar(object, ComplexFloating);
}

void refuse_complex(const char* name) { PyErr_Format(PyExc_TypeError, "'%s' must be real, not complex.", name); }

void refuse_complex_item(const char* name, std::size_t index) {
    PyErr_Format(PyExc_TypeError, "'%s[%zu]' must be real, not complex.", name, index);
}

PyObject* new_array(int ndim, npy_intp* dims) { return new_numpy_array(ndim, dims, NPY_DOUBLE); }

}  // namespace

PyObject* new_numpy_array(int ndim, const Py_ssize_t* dims, int typenum) {
    PyObject* array = PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), typenum);
    if (array) return array;
    // Numpy's own exception is dropped so that callers see one uniform MemoryError.
    PyErr_Clear();
    return fail_with(PyExc_MemoryError, "Unable to create return array.");
}

PyObject* copied_array(int ndim, const Py_ssize_t* dims, int typenum, const void* data, std::size_t bytes) {
    PyObject* array = new_numpy_array(ndim, dims, typenum);
    // An empty vector may hand over a null data pointer, which memcpy must not receive even for
    // zero bytes. For other sizes `bytes` has to equal the product of `dims` times the element
    // size, since nothing here compares them.
    if (array && bytes > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), data, bytes);
    return array;
}

PyObject* complex_vector_to_numpy(const std::vector<std::complex<double>>& values) {
    const Py_ssize_t dims[1] = {Py_ssize_t(values.size())};
    // The byte copy works because std::complex<double> is laid out as two adjacent doubles, real
    // then imaginary, just like complex128.
    return copied_array(1, dims, NPY_COMPLEX128, values.data(), values.size() * sizeof(std::complex<double>));
}

PyObject* as_numpy_array(PyObject* object, int typenum, int ndim) {
    if (!object || !PyArray_Check(object)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != ndim) return nullptr;
    const int type = PyArray_TYPE(array);
    // The type numbers from NPY_BOOL to NPY_CLONGDOUBLE are contiguous, while half precision is
    // numbered apart from them. Object, string and date arrays are turned away here and left to
    // the caller's slower reading.
    if (!((type >= NPY_BOOL && type <= NPY_CLONGDOUBLE) || type == NPY_HALF)) return nullptr;
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    if (!descr) {
        PyErr_Clear();
        return nullptr;
    }
    // Safe casting lets int32 or float32 become float64 and real become complex, but refuses
    // complex to real, which would lose the imaginary part.
    if (!PyArray_CanCastTypeTo(PyArray_DESCR(array), descr, NPY_SAFE_CASTING)) {
        // PyArray_DescrFromType gave an owned reference, so each exit before PyArray_FromArray
        // takes it over must release it.
        Py_DECREF(descr);
        return nullptr;
    }
    // An array that already has the right type and layout may come back as itself with a new
    // reference, so the data must be treated as read-only. C order is what lets callers index it
    // as one flat block.
    PyObject* result = PyArray_FromArray(array, descr, NPY_ARRAY_IN_ARRAY);  // steals descr
    if (!result) PyErr_Clear();
    return result;
}

namespace {

// Nested sequences as nested tuples that hold their items, so that numpy's conversion cannot be disturbed
// by items that change their containers (its shape discovery keeps borrowed items of lists).
PyObject* frozen(PyObject* object, int depth) {
    // Strings and byte containers stay whole, because their items are not nested data; the items
    // of a string are strings again. Arrays stay whole because numpy reads them directly.
    const bool sequence = PySequence_Check(object) && !PyArray_Check(object) && !PyUnicode_Check(object) &&
                          !PyBytes_Check(object) && !PyByteArray_Check(object) && !PyMemoryView_Check(object);
    // The depth limit ends the recursion for a list that contains itself; whatever lies deeper is
    // passed on unchanged for numpy to judge. The result is an owned reference here as well, as on
    // the other successful paths.
    if (!sequence || depth > NPY_MAXDIMS) return Py_NewRef(object);
    // This tuple keeps the items alive while the recursion below runs code of nested objects. A
    // second tuple is built because the items themselves get replaced: [[1, 2], [3, 4]] becomes
    // ((1, 2), (3, 4)).
    PyRef items(PySequence_Tuple(object));
    if (!items) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    PyRef result(PyTuple_New(n));
    if (!result) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* item = frozen(PyTuple_GET_ITEM(items.get(), i), depth + 1);
        if (!item) return nullptr;
        // Hands the item's reference to the tuple, so it is not released here. If a later item
        // fails, the partly filled tuple frees those already stored.
        PyTuple_SET_ITEM(result.get(), i, item);
    }
    return result.release();
}

}  // namespace

PyObject* real_array(PyObject* object, int typenum, const char* name) {
    PyRef snapshot(frozen(object, 0));
    if (!snapshot) return nullptr;
    // The first conversion leaves the element type to numpy, so that complex input can be noticed.
    // Going straight to the forced cast below would silently drop the imaginary parts.
    PyRef array(PyArray_FROM_O(snapshot.get()));
    if (!array) return nullptr;
    if (is_complex_array(array.get())) {
        refuse_complex(name);
        return nullptr;
    }
    // The forced cast also permits narrowing, so 2.7 becomes 2 for an integer type.
    return PyArray_FROM_OTF(array.get(), typenum, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST);
}

PyObject* sequence_items(PyObject* object, const char* message) {
    PyObject* items = PySequence_Tuple(object);
    // Only a TypeError is reworded; an error raised by the object's own iteration, or a
    // MemoryError, reaches the caller as it is.
    if (!items && message && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, message);
    }
    return items;
}

PyObject* checked_sequence_items(PyObject* object, bool accepted, const char* message, const char* name) {
    PyObject* items = accepted ? sequence_items(object) : nullptr;
    // One exit for two cases: the items were taken, or taking them raised something other than
    // TypeError, which stays pending. `accepted` is tested first because without an attempt there
    // is no exception to match.
    if (items || (accepted && !PyErr_ExceptionMatches(PyExc_TypeError))) return items;
    PyErr_Clear();
    return fail_with_format(PyExc_TypeError, message, name);
}

bool plain_number(PyObject* object, double& value) {
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    // The exact test keeps bool out, as it is a subclass of int.
    if (!PyLong_CheckExact(object)) return false;
    value = PyLong_AsDouble(object);
    // -1.0 is both a legal value and the error mark, so the pending exception decides. An int such
    // as 10**400 overflows here and is reported as not plain, with the exception cleared.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool is_complex_scalar(PyObject* object) {
    if (PyComplex_Check(object) || PyArray_IsScalar(object, ComplexFloating)) return true;
    return PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 0 &&
           is_complex_array(object);
}

bool is_complex_array(PyObject* object) {
    return PyArray_Check(object) && PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(object));
}

Failure item_parse_failure(const char* name, std::size_t index) {
    // Clearing first also makes this usable when nothing is pending, for example for an item with
    // the wrong number of values.
    PyErr_Clear();
    return fail_with_format(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", name, index);
}

Failure count_failure(const char* name, std::size_t count) {
    PyErr_Clear();
    return fail_with_format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, count);
}

Failure item_value_failure(const char* name, std::size_t index) {
    // Needs a pending exception to match against. For other kinds it returns the bare failure
    // value and leaves that exception in place.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        return {};
    return item_parse_failure(name, index);
}

DoublePoint parse_vector2(PyObject* object, const char* name, bool required) {
    // Also the value returned on failure, so (0, 0) alone does not tell a caller whether the parse
    // succeeded.
    DoublePoint result{0.0, 0.0};
    if (none_given(object, name, required)) return result;
    // A tuple or list of two plain numbers or floats of a subclass (numpy's float64), the common case, read
    // in place: the general reading below gives the same values for them.
    if ((PyTuple_CheckExact(object) || PyList_CheckExact(object)) && PySequence_Fast_GET_SIZE(object) == 2) {
        // These pointers are borrowed from the container, which is sound because reading a float's
        // stored value or an exact int runs no Python code. If either item is something else,
        // nothing is kept and the general reading starts over.
        PyObject** items = PySequence_Fast_ITEMS(object);
        auto number = [](PyObject* item, double& value) {
            if (!PyFloat_Check(item)) return plain_number(item, value);
            value = PyFloat_AS_DOUBLE(item);
            return true;
        };
        double x, y;
        if (number(items[0], x) && number(items[1], y)) return {x, y};
    }
    if (is_complex_scalar(object)) {
        // 3+4j gives the point (3, 4).
        const Py_complex value = PyComplex_AsCComplex(object);
        if (value.real == -1.0 && PyErr_Occurred()) return result;
        return {value.real, value.imag};
    }
    if (PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 1 &&
        PyArray_DIM(reinterpret_cast<PyArrayObject*>(object), 0) == 2) {
        // Two complex elements would be two points, not one, so the array is refused instead of
        // being read as x and y.
        if (is_complex_array(object)) {
            refuse_complex(name);
            return result;
        }
        PyRef array(as_numpy_array(object, NPY_DOUBLE, 1));
        // Null here means that the element type has no safe cast to double, as with object or long
        // double arrays; these are then read item by item below.
        if (array) {
            const double* data = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
            return {data[0], data[1]};
        }
    }
    double values[2];
    // The callback checks for complex before converting, so that such an item gets its own message
    // and not the general parsing error of float_item. `values` is used only when both items were
    // read.
    const bool read = read_items_of_count(object, name, 2, [&](PyObject* item, std::size_t i) {
        if (!is_complex_scalar(item) && !is_complex_array(item)) return float_item(item, name, i, values[i]);
        refuse_complex_item(name, i);
        return false;
    });
    if (!read) return result;
    return {values[0], values[1]};
}

namespace {

// A list or tuple of plain floats, read in place: such items run no Python code, so the container cannot
// change while it is read. False (values left empty) when an item is anything else.
bool exact_numbers(PyObject* object, std::vector<double>& values) {
    if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
    PyObject** items = PySequence_Fast_ITEMS(object);
    // All items are checked before the first one is stored, so a refusal leaves `values`
    // untouched. Even one int, as in [1, 2.0], sends the whole list to the general reading.
    for (Py_ssize_t i = 0; i < n; i++)
        if (!PyFloat_CheckExact(items[i])) return false;
    values.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) values[std::size_t(i)] = PyFloat_AS_DOUBLE(items[i]);
    return true;
}

// The items of an object taken for a sequence (see sequence_items), or null with TypeError `message` (a
// format given the name) for one not `accepted` or not iterable.
PyObject* named_sequence_items(PyObject* object, bool accepted, const char* message, const char* name) {
    // Unlike checked_sequence_items, this replaces whatever exception was raised while taking the
    // items, not just a TypeError. `message` must hold exactly one %s, for the name.
    if (accepted) {
        if (PyObject* items = sequence_items(object)) return items;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError, message, name);
    return nullptr;
}

// An item of parse_doubles: complex numbers refused.
bool read_double(PyObject* item, const char* name, std::size_t index, double& value) {
    // Complex items raise RuntimeError here, whereas parse_vector2 raises TypeError for them.
    if (is_complex_item(item))
        return fail_with_format(PyExc_RuntimeError, "Expected real values. '%s[%zu]' is complex.", name, index);
    return float_item(item, name, index, value);
}

}  // namespace

std::vector<double> parse_doubles(PyObject* object, const char* name, bool required) {
    // Whatever stops the items becomes TypeError.
    return parse_number_sequence<double, exact_numbers, named_sequence_items, read_double>(object, name, required,
                                                                                          NPY_DOUBLE);
}

bool parse_doubles(PyObject* object, const char* name, std::vector<double>& values) {
    values = parse_doubles(object, name, true);
    // An empty vector is a valid result too, so success is judged by the pending exception and not
    // by the size.
    return !PyErr_Occurred();
}

std::vector<double> parse_scalar_or_doubles(PyObject* object, const char* name, bool required) {
    if (none_given(object, name, required)) return {};
    // Arrays are tested first because they implement Python's number protocol as well and would
    // otherwise be taken for a scalar. A list has no such protocol, so [1.0, 2.0] goes to
    // parse_doubles, while 2.5 continues below and gives one value.
    if (PyArray_Check(object) || !PyNumber_Check(object)) return parse_doubles(object, name, required);
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        // A complex number passes the number test above but has no float conversion, so it ends
        // here with this message.
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
        return {};
    }
    return {value};
}

std::vector<std::complex<double>> parse_complex_vector(PyObject* object, const char* name) {
    std::vector<std::complex<double>> result;
    if (none_given(object, name, true)) return result;
    // Real and integer arrays pass as well, with zero imaginary parts: [1.0, 2.0] gives 1+0j and
    // 2+0j.
    PyRef array(as_numpy_array(object, NPY_CDOUBLE, 1));
    if (array) {
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        const auto* data = static_cast<const std::complex<double>*>(PyArray_DATA(a));
        result.assign(data, data + PyArray_DIM(a, 0));
        return result;
    }
    // A string is a sequence to Python, so it has to be excluded by name.
    if (!PySequence_Check(object) || PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of numbers.", name);
        return result;
    }
    // item_parse_failure is passed as the handler that words an item's error. The items already
    // appended are dropped on failure.
    if (!append_complex_items(object, name, result, item_parse_failure)) return {};
    return result;
}

std::vector<DoublePoint> parse_points(PyObject* object, const char* name, bool required) {
    std::vector<DoublePoint> result;
    if (none_given(object, name, required)) return result;
    if (is_complex_array(object)) {
        if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) >= 2) {
            refuse_complex(name);
            return result;
        }
        PyRef array(as_numpy_array(object, NPY_CDOUBLE, 1));
        if (array) {
            auto* a = reinterpret_cast<PyArrayObject*>(array.get());
            const auto* data = static_cast<const std::complex<double>*>(PyArray_DATA(a));
            result.reserve(static_cast<std::size_t>(PyArray_DIM(a, 0)));
            // Each element is one point: [1+2j, 3+4j] gives (1, 2) and (3, 4).
            for (npy_intp i = 0; i < PyArray_DIM(a, 0); i++) result.push_back({data[i].real(), data[i].imag()});
            return result;
        }
    }
    PyRef array(as_numpy_array(object, NPY_DOUBLE, 2));
    if (array) {
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        // An array of another width falls through to the reading by rows, where parse_vector2
        // refuses the first row and the error names its index.
        if (PyArray_DIM(a, 1) == 2) {
            const auto* data = static_cast<const double*>(PyArray_DATA(a));
            result.resize(static_cast<std::size_t>(PyArray_DIM(a, 0)));
            // Rows lie one after the other, so point 1 takes data[2] and data[3].
            for (std::size_t i = 0; i < result.size(); i++) result[i] = {data[2 * i], data[2 * i + 1]};
            return result;
        }
    }
    PyRef items(named_sequence_items(object, PySequence_Check(object), "'%s' must be a sequence.", name));
    if (!items) return result;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    result.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        const DoublePoint point = parse_vector2(PyTuple_GET_ITEM(items.get(), i), name, true);
        // The point itself cannot show failure, so the exception is tested after each item. The
        // detailed message of parse_vector2 is then replaced by one that names the item's index.
        if (PyErr_Occurred()) {
            item_parse_failure(name, std::size_t(i));
            return {};
        }
        result.push_back(point);
    }
    return result;
}

std::vector<Vector<double, 3>> parse_vector3_sequence(PyObject* object, const char* name) {
    std::vector<Vector<double, 3>> result;
    if (none_given(object, name, true)) return result;
    // Only float64 arrays take the bulk path; arrays of other types are read row by row below.
    PyRef array(PyArray_Check(object) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(object)) == NPY_DOUBLE
                    ? as_numpy_array(object, NPY_DOUBLE, 2)
                    : nullptr);
    if (array && PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 1) == 3) {
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        const auto* data = static_cast<const double*>(PyArray_DATA(a));
        result.resize(static_cast<std::size_t>(PyArray_DIM(a, 0)));
        for (std::size_t i = 0; i < result.size(); i++) result[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
        return result;
    }
    PyRef items(checked_sequence_items(object, PySequence_Check(object) && !PyUnicode_Check(object),
                                       "'%s' must be a sequence.", name));
    if (!items) return result;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    result.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        // An item that is no sequence gives null without an exception; the test of `ok` below
        // covers that case and a failed iteration alike.
        PyRef values(PySequence_Check(item) && !PyUnicode_Check(item) ? sequence_items(item) : nullptr);
        double v[3];
        bool ok = values && PyTuple_GET_SIZE(values.get()) == 3;
        // `ok` in the loop condition stops at the first bad number, so no further conversion runs
        // with an exception pending.
        for (Py_ssize_t j = 0; ok && j < 3; j++) {
            v[j] = PyFloat_AsDouble(PyTuple_GET_ITEM(values.get(), j));
            ok = !(v[j] == -1.0 && PyErr_Occurred());
        }
        if (!ok) {
            // A MemoryError is kept as it is. PyErr_Occurred() comes first because a wrong number
            // of values fails with no exception set, and then there is nothing to match.
            if (!(PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError))) item_parse_failure(name, std::size_t(i));
            return {};
        }
        result.push_back({v[0], v[1], v[2]});
    }
    return result;
}

PyObject* vector2_to_array(const DoublePoint& point) {
    npy_intp dims[1] = {2};
    PyObject* array = new_array(1, dims);
    if (!array) return nullptr;
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    data[0] = point.x;
    data[1] = point.y;
    return array;
}

PyObject* points_to_array(const std::vector<DoublePoint>& points) {
    const Py_ssize_t dims[2] = {Py_ssize_t(points.size()), 2};
    // Copies the points as raw bytes, which relies on DoublePoint being two adjacent doubles, x
    // then y, with no padding.
    return copied_array(2, dims, NPY_DOUBLE, points.data(), points.size() * 2 * sizeof(double));
}

PyObject* grid_points_to_array(const std::vector<IntPoint>& points) {
    npy_intp dims[2] = {static_cast<npy_intp>(points.size()), 2};
    PyObject* array = new_array(2, dims);
    if (!array) return nullptr;
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    // Two values are written per point, x then y, which fills the N by 2 block in row order. The
    // coordinates are converted one at a time, so the bulk copy of points_to_array does not apply.
    for (const auto& p : points) {
        *data++ = from_database(p.x);
        *data++ = from_database(p.y);
    }
    return array;
}

DoublePoint to_user_point(const IntPoint& point) { return from_database(point); }

DoubleBox to_user_box(const IntBox& box) { return from_database(box); }

bool check_finite(double value, const char* name) {
    ErrorHandler refused;
    // The right side runs only after a refusal: it turns the message collected in `refused` into
    // the Python exception and yields false. The three conversions below follow the same pattern.
    return checked_finite(value, name, refused) || fail_from(refused);
}

bool length_to_database(double value, const char* name, int64_t& out) {
    ErrorHandler refused;
    return checked_to_database(value, name, out, refused) || fail_from(refused);
}

bool point_to_database(const DoublePoint& point, const char* name, IntPoint& out) {
    ErrorHandler refused;
    return checked_point_to_database(point, name, out, refused) || fail_from(refused);
}

bool points_to_database(const std::vector<DoublePoint>& points, const char* name,
                        std::vector<IntPoint>& out) {
    ErrorHandler refused;
    return checked_points_to_database(points, name, out, refused) || fail_from(refused);
}

PyObject* doubles_to_array(const std::vector<double>& values) {
    const Py_ssize_t dims[1] = {Py_ssize_t(values.size())};
    return copied_array(1, dims, NPY_DOUBLE, values.data(), values.size() * sizeof(double));
}

int double_arg(PyObject* object, void* holder) {
    const double value = PyFloat_AsDouble(object);
    // Returning 0 tells PyArg that an exception is set. The holder is written only after success,
    // so a failed conversion leaves its default alone; the converters below keep to this too.
    if (value == -1.0 && PyErr_Occurred()) return 0;
    *static_cast<double*>(holder) = value;
    return 1;
}

int truth_arg(PyObject* object, void* holder) {
    const int truth = PyObject_IsTrue(object);
    // The truth test can run the object's own code; a negative result means that it raised.
    if (truth < 0) return 0;
    *static_cast<int*>(holder) = truth;
    return 1;
}

// Separate from truth_arg because the holder's type must match the store: writing an int through a
// pointer to a bool would overrun it.
int flag_arg(PyObject* object, void* holder) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return 0;
    *static_cast<bool*>(holder) = truth != 0;
    return 1;
}

int int64_arg(PyObject* object, void* holder) {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) return 0;
    *static_cast<int64_t*>(holder) = value;
    return 1;
}

// Takes no reference, so the pointer is good only while the call's arguments keep the object
// alive.
int object_arg(PyObject* object, void* holder) {
    *static_cast<PyObject**>(holder) = object;
    return 1;
}

int finite_arg(PyObject* object, void* holder) {
    auto& arg = *static_cast<FiniteArg*>(holder);
    double value;
    // The value goes through a local first, so a NaN or an infinity never reaches the holder.
    if (!double_arg(object, &value) || !check_finite(value, arg.name)) return 0;
    arg.value = value;
    return 1;
}

int length_arg(PyObject* object, void* holder) {
    auto& arg = *static_cast<LengthArg*>(holder);
    double value;
    return double_arg(object, &value) && length_to_database(value, arg.name, arg.value);
}

int point_arg(PyObject* object, void* holder) {
    auto& arg = *static_cast<PointArg*>(holder);
    // Success without touching the value, so the holder's default stands. Otherwise None goes on
    // to parse_vector2, which raises TypeError because `required` is true.
    if (object == Py_None && arg.none_keeps) return 1;
    const DoublePoint point = parse_vector2(object, arg.name, true);
    // Must come before the unit conversion: a failed parse returns (0, 0), which would convert
    // without complaint.
    if (PyErr_Occurred()) return 0;
    return point_to_database(point, arg.name, arg.value) ? 1 : 0;
}

}  // namespace lumo::py
