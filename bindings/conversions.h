#pragma once

// Conversions shared by the bindings. They never throw: on failure they set a Python exception and
// return a neutral value; callers test PyErr_Occurred() after one or several of them.

#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "base/units.h"

// A complex number or a sequence of two numbers.
lumo::DoublePoint parse_vector2(PyObject* object, const char* name, bool required);

// One number for both values (not a complex number or an array), or whatever parse_vector2 accepts.
// A number that does not convert to float gives RuntimeError "Unable to get value from '%s'.".
lumo::DoublePoint parse_scalar_or_vector2(PyObject* object, const char* name, bool required);

// A 1-D numeric array or a sequence of real numbers.
std::vector<double> parse_doubles(PyObject* object, const char* name, bool required);
// A plain number (one value) or whatever parse_doubles accepts.
std::vector<double> parse_scalar_or_doubles(PyObject* object, const char* name, bool required);
std::vector<std::complex<double>> parse_complex_vector(PyObject* object, const char* name);

// An (N, 2) numeric array or a sequence of points.
std::vector<lumo::DoublePoint> parse_points(PyObject* object, const char* name, bool required);

// A numeric numpy array with `ndim` dimensions converted (safely) to `typenum`, contiguous and aligned;
// null without an error for anything else.
PyObject* as_numpy_array(PyObject* object, int typenum, int ndim);

std::vector<lumo::IntPoint> to_grid_points(const std::vector<lumo::DoublePoint>& points, double scale);
lumo::IntPoint to_grid_point(const lumo::DoublePoint& point, double scale);
lumo::DoublePoint from_grid_point(const lumo::IntPoint& point, double scale);
std::vector<lumo::DoublePoint> from_grid_points(const std::vector<lumo::IntPoint>& points, double scale);
lumo::DoubleBox scale_box(const lumo::IntBox& box, double factor);

// New float64 arrays; MemoryError "Unable to create return array." on failure.
PyObject* vector2_to_array(const lumo::DoublePoint& point);
PyObject* points_to_array(const std::vector<lumo::DoublePoint>& points);
// (N, 2) array of integer points in user units (divided by the database unit, so whole database
// values give the nearest double), without an intermediate list.
PyObject* grid_points_to_array(const std::vector<lumo::IntPoint>& points);
lumo::DoublePoint to_user_point(const lumo::IntPoint& point);
lumo::DoubleBox to_user_box(const lumo::IntBox& box);

// ValueError "'name' must be finite." for NaN and infinities.
bool check_finite(double value, const char* name);
// A length or point in database units; ValueError for values that are not finite or beyond the
// coordinate range (about 9.2e13 user units): "'name' must be finite." or "'name' is out of range.".
bool length_to_database(double value, const char* name, int64_t& out);
bool point_to_database(const lumo::DoublePoint& point, const char* name, lumo::IntPoint& out);
bool points_to_database(const std::vector<lumo::DoublePoint>& points, const char* name,
                        std::vector<lumo::IntPoint>& out);
PyObject* doubles_to_array(const std::vector<double>& values);

// Port name and mode index of a matrix element key side ("P1@0"); the no-mode index is all ones.
constexpr uint64_t NO_MODE = ~uint64_t(0);
std::pair<std::string, uint64_t> split_port_key(const std::pair<std::string, std::string>& key, bool output);
