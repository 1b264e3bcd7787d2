#pragma once

#include <cstddef>
#include <string>

#include "base/native.h"
#include "bindings/base/frame.h"
#include "bindings/base/python_holder.h"

namespace lumo {
struct RecordFunctions;
}

namespace lumo::py {

// A Native holding one Python object with a counted reference (in `peer`).
class PyNative : public HoldingPeer<lumo::Native> {
public:
    using HoldingPeer::HoldingPeer;

    // The held object (a new reference when asked); RuntimeError "Missing base object." when none.
    PyObject* object(bool new_reference) const { return held_or_fail(new_reference, "Missing base object."); }

    std::shared_ptr<lumo::Native> make_string(const std::string& text, lumo::ErrorHandler& error) const override;
    bool write_lmx(lumo::LmxStream& stream, std::string& buffer, lumo::ErrorHandler& error) const override;
    std::shared_ptr<lumo::Native> read_lmx(lumo::LmxStream& stream, lumo::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, lumo::Store* store, lumo::ErrorHandler& error) const override;
    std::shared_ptr<lumo::Native> from_json(const nlohmann::json& json, lumo::Store* store,
                                            lumo::ErrorHandler& error) const override;

};

std::shared_ptr<PyNative> make_py_native(PyObject* object);

// The core object and record functions of a wrapper of a registered class (subclasses included); null
// for other objects and for wrappers without a core (a model whose initialiser never ran).
std::shared_ptr<BaseType> registered_core(PyObject* object, const lumo::RecordFunctions*& functions);

// Raises a new exception of the type with the message, the pending one (if any) as its context.
void raise_in_context(PyObject* exception_type, const char* message);

// A byte count (varint32) and the bytes; OverflowError and nothing written above 4294967295 bytes.
bool write_counted_bytes(std::string& out, const char* data, std::size_t size);

// The Python object of a core object read from stored data (models and time steppers as their Python
// objects); null without an exception for objects that have none.
PyObject* stored_to_python(std::shared_ptr<BaseType> object);

// Plain conversion of a JSON value into Python objects.
PyObject* json_to_python(const nlohmann::json& value);

}  // namespace lumo::py
