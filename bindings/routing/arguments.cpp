/*
 * Checks lengths before they become database units, and passes collected errors and warnings on to
 * Python. An exception already set takes precedence over the collector's error.
 */
#include "bindings/routing/arguments.h"

#include <cmath>

#include "base/units.h"
#include "bindings/base/converters.h"

namespace lumo::py {

bool routing_length(double value, const char* name, int64_t limit, int64_t& out) {
    if (!std::isfinite(value)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be finite.", name);
        return false;
    }
    // The test is made on the scaled value, before the integer conversion. A product that
    // overflows to infinity fails it too.
    if (!(std::fabs(value) * double(DATABASE_UNIT) <= double(limit))) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' is out of range.", name);
        return false;
    }
    out = to_database(value);
    return true;
}

bool pass_collected(const ErrorHandler& error, std::size_t& issued) {
    if (!error.ok()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return true;
    }
    for (; issued < error.warnings.size(); issued++)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, error.warnings[issued].c_str(), 1) < 0) return true;
    return PyErr_Occurred() != nullptr;
}

PyObject* u64_vector_to_list(const std::vector<uint64_t>& values) {
    return list_of(values, PyLong_FromUnsignedLongLong);
}

}  // namespace lumo::py
