#pragma once

// Argument conversions of the path-length matching bindings.

#include <cstdint>
#include <vector>

#include "bindings/base/frame.h"

namespace lumo {
struct StraightIndex;
}

namespace lumo::py {

// A number (x = y = it) or a tuple of two numbers (x, y); otherwise TypeError "A straight index must be a
// number or a pair of numbers (x, y)." (a list is refused). False with the error set.
bool parse_straight_index(PyObject* object, StraightIndex& index);

// A 1-D numpy integer array or a sequence of integers (Python's integer conversion). None gives no values
// (TypeError "'name' cannot be 'None'." when required); an item that is an array raises RuntimeError
// "Cannot convert array 'name[i]' to number.", an item that does not convert RuntimeError "Error parsing
// item 'name[i]'."; any other object TypeError "'name' must be a sequence of numbers.". Callers test
// PyErr_Occurred().
std::vector<int64_t> parse_int64s(PyObject* object, const char* name, bool required);

// parse_int64s (None refused) into 32-bit values: `wide` is the first index whose value does not fit 32 bits (that value
// is left 0), or -1. False with the error of parse_int64s set.
bool parse_int32s(PyObject* object, const char* name, std::vector<int32_t>& values, Py_ssize_t& wide);

// Target or offset values: None gives none, a number one value, anything else is read as by
// parse_doubles. Callers test PyErr_Occurred().
std::vector<double> parse_match_values(PyObject* object, const char* name);

// A new tuple of floats, or null with the error set.
PyObject* doubles_to_tuple(const std::vector<double>& values);

}  // namespace lumo::py
