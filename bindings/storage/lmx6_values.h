#pragma once

// Python values stored in version-6 files as tagged values, and the module function _lmx6_from_bytes.

#include "bindings/base/frame.h"

#include <memory>

#include "base/error_handler.h"

namespace lumo {
class Lmx6Stream;
class Model;
class ParametricData;
class UpdateKwargs;
}

namespace lumo::py {

// One tagged value at the stream's position: a new reference, or null with a Python exception set.
PyObject* read_lmx6_python_value(Lmx6Stream& stream);
// An unsigned count, then that many tagged values: a new tuple, or null with a Python exception set.
PyObject* read_lmx6_python_tuple(Lmx6Stream& stream);

// The class part of a Model record, through the registered class's `_from_lmx6_bytes`; the parametric
// data of a record as Python values. Installed into the version-6 reader at module start-up.
std::shared_ptr<Model> read_lmx6_python_model(Lmx6Stream& stream, ErrorHandler& error);
std::shared_ptr<ParametricData> read_lmx6_python_parametric_data(Lmx6Stream& stream, ErrorHandler& error);
// The update arguments of a reference: four values (None or dicts); empty when none is a dict.
std::shared_ptr<UpdateKwargs> read_lmx6_python_update_kwargs(Lmx6Stream& stream, ErrorHandler& error);

// _lmx6_from_bytes(obj): the value held by a version-6 byte image.
PyObject* lmx6_from_bytes_function(PyObject* module, PyObject* args);
constexpr const char* LMX6_FROM_BYTES_DOC = "_lmx6_from_bytes(obj)\n--\n\nInternal LMX6 compatibility decoder.";

}  // namespace lumo::py
