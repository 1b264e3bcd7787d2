#pragma once

// Native stream files from Python: the LmxStream type, write_lmx, load_lmx, load_full_lmx and
// _content_repr, and the conversions between Python objects and stream records they share.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo {
class LmxStream;
class Lmx6Stream;
class Technology;
}  // namespace lumo

namespace lumo::py {

std::span<const PyMethodDef> storage_functions();
// The JSON object store: _export, _import, _dependencies, _store_type.
std::span<const PyMethodDef> store_functions();

// The Python type LmxStream (not a registered kind: streams are never stored).
PyTypeObject& lmx_stream_type();

// Writes one Python object to a stream open for writing as an explicit entry: objects of the module's
// types as their records, sister-package models as media, anything else as a native value. True when no
// Python exception is pending afterwards (the collector's error is raised).
bool write_python_object(LmxStream& stream, PyObject* object);

// The Python object of the record at an offset, read as the kind of the type id; null with the error in
// `error` (the reader's) or a Python exception.
PyObject* read_python_object(uint64_t offset, uint8_t type, LmxStream& stream, ErrorHandler& error);

// A new list of the Python objects of a stream's explicit entries, in stored order; null with the Python
// error.
PyObject* explicit_list(LmxStream& stream);

// A new list of the technologies' Python objects; null with the Python error.
PyObject* technologies_to_list(const std::vector<std::shared_ptr<Technology>>& technologies);

// Reads the stream's configuration record (installing it when asked) and points the stream's geometry
// at the configuration then in force; the dict, or null with the error in `error` or a Python exception.
PyObject* read_stream_config(LmxStream& stream, bool install, ErrorHandler& error);

// The configuration of a version-6 (or older) file, {"grid": ..., "tolerance": ...} in micrometres,
// installing grid and tolerance when asked; a new dict, or null with a Python error.
PyObject* read_lmx6_config(Lmx6Stream& stream, bool install);

// Raises what the collector holds and empties it, so that a later translation does not repeat it; true
// when a Python exception is pending.
bool raise_and_clear(ErrorHandler& error);

}  // namespace lumo::py
