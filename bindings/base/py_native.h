#pragma once

#include "base/native.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// A Native holding one Python object with a counted reference (in `python_object`).
class PyNative : public lumo::Native {
public:
    PyNative() = default;
    // Takes a new reference to `object` (may be null).
    explicit PyNative(PyObject* object);
    PyNative(const PyNative&) = delete;
    ~PyNative() override;

    PyObject* held() const { return python_of(peer); }
    // The held object (a new reference when asked); RuntimeError "Missing base object." when none.
    PyObject* object(bool new_reference) const;

    std::shared_ptr<lumo::Native> make_string(const std::string& text, lumo::ErrorHandler& error) const override;
    bool write_lmx(lumo::LmxStream& stream, std::string& buffer, lumo::ErrorHandler& error) const override;
    std::shared_ptr<lumo::Native> read_lmx(lumo::LmxStream& stream, lumo::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, lumo::Store* store, lumo::ErrorHandler& error) const override;
    std::shared_ptr<lumo::Native> from_json(const nlohmann::json& json, lumo::Store* store,
                                            lumo::ErrorHandler& error) const override;

};

std::shared_ptr<PyNative> make_py_native(PyObject* object);

// Plain conversion of a JSON value into Python objects.
PyObject* json_to_python(const nlohmann::json& value);

}  // namespace lumo::py
