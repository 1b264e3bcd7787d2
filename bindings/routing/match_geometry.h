#pragma once

// _match_geometry, listed with the other matching functions.

#include "bindings/base/frame.h"

namespace lumo::py {

constexpr const char* MATCH_GEOMETRY_DOC = "_match_geometry(*args)\n--\n\nInternal use.";

// Lengthens the route components of one matching group in place; the result dictionary, or null with the
// error set.
PyObject* match_geometry_function(PyObject*, PyObject* args);

}  // namespace lumo::py
