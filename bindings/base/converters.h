#pragma once

// Conversions shared by the bindings. They set a Python exception on failure and return a neutral value
// (or false); callers test PyErr_Occurred() after one or several of the parse_* functions.
//
// Argument converters for PyArg_ParseTupleAndKeywords "O&": pass the converter and the address of an
// argument holder, which carries the argument's name for the messages and the converted value (left at its
// default when the argument is absent):
//     LengthArg distance{"distance"};
//     PyArg_ParseTupleAndKeywords(args, kwargs, "OO&", keywords, &operand, length_arg, &distance)

#include <complex>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/units.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// Calls `visit(key, value)` (borrowed references) for every item of a dict, in order, on a snapshot of its
// items (a visit may run Python code that changes the dict); false as soon as a visit returns false or the
// snapshot fails, with the Python error of that step.
template <class Visit>
bool for_each_dict_item(PyObject* dict, Visit&& visit) {
    PyRef items(PyDict_Items(dict));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!visit(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))) return false;
    }
    return true;
}

// Calls `visit(item)` (a borrowed reference) for every item an iterable yields, in order; TypeError `message`
// for an object that is not iterable or null (in place of Python's error); false as soon as a visit returns
// false or the iteration fails, with the Python error of that step.
template <class Visit>
bool for_each_item(PyObject* iterable, const char* message, Visit&& visit) {
    PyRef iterator(iterable ? PyObject_GetIter(iterable) : nullptr);
    if (!iterator) return fail_with(PyExc_TypeError, message);
    while (PyRef item{PyIter_Next(iterator.get())})
        if (!visit(item.get())) return false;
    return !PyErr_Occurred();
}

// for_each_item with TypeError "Argument 'name' must be an iterable of <what>." for an object that is not
// iterable.
template <class Visit>
bool for_each_named_item(PyObject* iterable, const char* name, const char* what, Visit&& visit) {
    const std::string message = std::string("Argument '") + name + "' must be an iterable of " + what + ".";
    return for_each_item(iterable, message.c_str(), visit);
}

// A new list of `item(x)` (a new reference, or null with the Python error set) for every element of a sized
// range, in its order; null with the error of the first item that fails. The list holds the count taken
// before the first item: a range that changes meanwhile is cut there, never written past. A range that Python
// code run by `item` may change (a live member) is better passed as a copy.
template <class Range, class Item>
PyObject* list_of(const Range& range, Item&& item) {
    const auto count = static_cast<Py_ssize_t>(std::size(range));
    PyRef result(PyList_New(count));
    if (!result) return nullptr;
    Py_ssize_t index = 0;
    for (const auto& element : range) {
        if (index == count) break;
        PyObject* value = item(element);
        if (!value) return nullptr;
        PyList_SET_ITEM(result.get(), index++, value);
    }
    if (index < count && PyList_SetSlice(result.get(), index, count, nullptr) < 0) return nullptr;
    return result.release();
}

// A new tuple of `item(x)` for every element of a vector, in its order; null with the Python error of the
// first item that fails. As with list_of, the tuple holds the count taken before the first item: a vector
// that changes meanwhile is cut there, never written past (elements are read by index, so growth that moves
// them is safe too).
template <class T, class A, class Item>
PyObject* tuple_of(const std::vector<T, A>& items, Item&& item) {
    const auto count = static_cast<Py_ssize_t>(items.size());
    PyRef tuple(PyTuple_New(count));
    if (!tuple) return nullptr;
    Py_ssize_t index = 0;
    for (; index < count && static_cast<std::size_t>(index) < items.size(); index++) {
        PyObject* value = item(items[static_cast<std::size_t>(index)]);
        if (!value) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), index, value);
    }
    if (index < count) return PyTuple_GetSlice(tuple.get(), 0, index);
    return tuple.release();
}

// A new dict of `key(k)` to `value(v)` for every entry of a map, in its order (added to `into` instead, whose
// reference it takes, when given); null with the Python error of the first conversion or insertion that fails.
template <class Map, class Key, class Value>
PyObject* map_to_dict(const Map& map, Key&& key, Value&& value, PyObject* into = nullptr) {
    PyRef result(into ? into : PyDict_New());
    if (!result) return nullptr;
    for (const auto& [k, v] : map) {
        PyRef key_object(key(k));
        PyRef value_object(key_object ? value(v) : nullptr);
        if (!value_object || PyDict_SetItem(result.get(), key_object.get(), value_object.get()) < 0) return nullptr;
    }
    return result.release();
}

// Owned bytes of a path converted by PyUnicode_FSConverter ("O&"), released with the holder.
struct PathArg {
    PyObject* bytes = nullptr;
    ~PathArg() { Py_XDECREF(bytes); }
    std::string text() const { return std::string(PyBytes_AS_STRING(bytes), std::size_t(PyBytes_GET_SIZE(bytes))); }
};

// A finite float. TypeError from Python's float conversion; ValueError "'name' must be finite.".
struct FiniteArg {
    const char* name;
    double value = 0.0;
};
int finite_arg(PyObject* object, void* holder);

// A length in database units. Python's float conversion, then ValueError "'name' must be finite." or
// "'name' is out of range." (beyond about 9.2e13 user units).
struct LengthArg {
    const char* name;
    int64_t value = 0;
};
int length_arg(PyObject* object, void* holder);

// A point or vector in database units: a complex number or a sequence of two numbers. None keeps the
// default when `none_keeps`, otherwise TypeError "'name' cannot be 'None'."; other objects give TypeError
// "'name' must be a sequence of 2 numbers.", unconvertible items RuntimeError "Error parsing item
// 'name[i]'.", then the messages of LengthArg.
struct PointArg {
    const char* name;
    IntPoint value{};
    bool none_keeps = false;
};
int point_arg(PyObject* object, void* holder);

// Plain "O&" converters with the conversions and messages of PyArg's own codes: `double_arg` fills a double
// as "d" does, `truth_arg` an int as "p" does (`flag_arg` a bool), `int64_arg` an int64_t as "L" does,
// `object_arg` a borrowed PyObject* as "O" does.
int double_arg(PyObject* object, void* holder);
int truth_arg(PyObject* object, void* holder);
int flag_arg(PyObject* object, void* holder);
int int64_arg(PyObject* object, void* holder);
int object_arg(PyObject* object, void* holder);

// One row of a keyword table: the keyword, an "O&" converter and the holder it fills.
struct KeywordArg {
    const char* name;
    int (*convert)(PyObject*, void*);
    void* holder;
};

namespace keyword_detail {

template <std::size_t I, std::size_t N>
auto converter_or_holder(const KeywordArg (&rows)[N]) {
    if constexpr (I % 2 == 0)
        return rows[I / 2].convert;
    else
        return rows[I / 2].holder;
}

template <std::size_t N, std::size_t... I>
int parse(PyObject* args, PyObject* kwargs, const char* format, char** names, const KeywordArg (&rows)[N],
          std::index_sequence<I...>) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, names, converter_or_holder<I>(rows)...);
}

}  // namespace keyword_detail

// Keyword-only arguments declared by a table instead of a long format string: PyArg_ParseTupleAndKeywords
// with "|$O&O&...:function" over the rows, so that each given argument goes through its row's converter in
// the table's order and an absent one keeps its holder's value. False with a Python error.
template <std::size_t N>
bool parse_keyword_table(PyObject* args, PyObject* kwargs, const char* function, const KeywordArg (&rows)[N]) {
    std::string format = "|$";
    for (std::size_t i = 0; i < N; i++) format += "O&";
    format.append(":").append(function);
    const char* names[N + 1];
    for (std::size_t i = 0; i < N; i++) names[i] = rows[i].name;
    names[N] = nullptr;
    return keyword_detail::parse(args, kwargs, format.c_str(), const_cast<char**>(names), rows,
                                 std::make_index_sequence<2 * N>()) != 0;
}

// A complex number (Python or numpy, or a zero-dimensional complex array) as (real part, imaginary part),
// or a sequence of two real numbers. A complex item or array where the real numbers are expected raises
// TypeError "'name' must be real, not complex." (name with the index for an item).
DoublePoint parse_vector2(PyObject* object, const char* name, bool required);


// A 1-D numeric array or a sequence of real numbers.
std::vector<double> parse_doubles(PyObject* object, const char* name, bool required);
// The same, required; false with the Python error set.
bool parse_doubles(PyObject* object, const char* name, std::vector<double>& values);
// A plain number (one value) or whatever parse_doubles accepts.
std::vector<double> parse_scalar_or_doubles(PyObject* object, const char* name, bool required);
std::vector<std::complex<double>> parse_complex_vector(PyObject* object, const char* name);

// An (N, 2) real array, a one-dimensional complex array (one point per element) or a sequence of points.
// A complex array of two or more dimensions raises TypeError "'name' must be real, not complex.".
std::vector<DoublePoint> parse_points(PyObject* object, const char* name, bool required);

// An (N, 3) float array (copied as it is) or a sequence of sequences of three numbers. TypeError "'name'
// cannot be 'None'." and "'name' must be a sequence."; RuntimeError "Error parsing item 'name[i]'." for an
// item that is not three numbers.
std::vector<Vector<double, 3>> parse_vector3_sequence(PyObject* object, const char* name);

// A numeric numpy array with `ndim` dimensions converted (safely) to `typenum`, contiguous and aligned;
// null without an error for anything else.
PyObject* as_numpy_array(PyObject* object, int typenum, int ndim);
// Any array-like converted to a contiguous, aligned array of the real type `typenum` (values cast as
// numpy casts them); complex input raises TypeError "'name' must be real, not complex.".
PyObject* real_array(PyObject* object, int typenum, const char* name);

// The items of a sequence in a tuple that holds them (the tuple itself for a tuple), so that user code
// run while one item converts cannot free the others. Null with an error for objects that are not
// iterable: TypeError `message` when given, otherwise Python's error.
PyObject* sequence_items(PyObject* object, const char* message = nullptr);
// The items of an object taken for a sequence when `accepted`; TypeError `message` (a format given the name)
// for one not accepted and in place of a TypeError raised while taking the items (other errors are kept).
PyObject* checked_sequence_items(PyObject* object, bool accepted, const char* message, const char* name);
// An exact float or int (no bool, no subclass) as a double, read without running Python code, so that a
// container holding it cannot change meanwhile; false for anything else and for an int too large for a
// double (no error left set).
bool plain_number(PyObject* object, double& value);
// Python and numpy complex numbers and zero-dimensional complex arrays.
bool is_complex_scalar(PyObject* object);
// A numpy array with a complex element type.
bool is_complex_array(PyObject* object);
// The failure of item `index` of the sequence `name` whose conversion raised: RuntimeError "Error parsing
// item 'name[index]'." in place of that error.
Failure item_parse_failure(const char* name, std::size_t index);
// The same for a conversion error that is a TypeError, ValueError or OverflowError; any other (MemoryError)
// is kept.
Failure item_value_failure(const char* name, std::size_t index);
// Item `index` of the sequence `name` as a float (PyFloat_AsDouble); false with item_parse_failure's error.
inline bool float_item(PyObject* item, const char* name, std::size_t index, double& value) {
    value = PyFloat_AsDouble(item);
    return !(value == -1.0 && PyErr_Occurred()) || item_parse_failure(name, index);
}
// TypeError "'name' must be a sequence of <count> numbers." in place of any pending error.
Failure count_failure(const char* name, std::size_t count);

// Reads a sequence of exactly `count` items, each by `read(item, index)` (false with the Python error set);
// count_failure for an object that is no such sequence. False as soon as an item fails.
template <class Read>
bool read_items_of_count(PyObject* object, const char* name, std::size_t count, Read&& read) {
    if (!PySequence_Check(object) || PySequence_Size(object) != Py_ssize_t(count)) return count_failure(name, count);
    for (std::size_t i = 0; i < count; i++) {
        PyRef item(PySequence_GetItem(object, Py_ssize_t(i)));
        if (!item || !read(item.get(), i)) return false;
    }
    return true;
}


// A new numpy array of the given shape and element type (uninitialised), and one holding a copy of the
// `bytes` bytes at `data`; MemoryError "Unable to create return array." on failure (also below).
PyObject* new_numpy_array(int ndim, const Py_ssize_t* dims, int typenum);
PyObject* copied_array(int ndim, const Py_ssize_t* dims, int typenum, const void* data, std::size_t bytes);
// A new complex128 array of the values.
PyObject* complex_vector_to_numpy(const std::vector<std::complex<double>>& values);
// New float64 arrays.
PyObject* vector2_to_array(const DoublePoint& point);
PyObject* points_to_array(const std::vector<DoublePoint>& points);
// (N, 2) array of integer points in user units (divided by the database unit, so whole database
// values give the nearest double), without an intermediate list.
PyObject* grid_points_to_array(const std::vector<IntPoint>& points);
DoublePoint to_user_point(const IntPoint& point);
DoubleBox to_user_box(const IntBox& box);

// ValueError "'name' must be finite." for NaN and infinities.
bool check_finite(double value, const char* name);
// A length or point in database units; ValueError for values that are not finite or beyond the
// coordinate range (about 9.2e13 user units): "'name' must be finite." or "'name' is out of range.".
bool length_to_database(double value, const char* name, int64_t& out);
bool point_to_database(const DoublePoint& point, const char* name, IntPoint& out);
bool points_to_database(const std::vector<DoublePoint>& points, const char* name,
                        std::vector<IntPoint>& out);
PyObject* doubles_to_array(const std::vector<double>& values);


}  // namespace lumo::py
