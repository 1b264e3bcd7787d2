#pragma once

#include <memory>
#include <string>

#include "bindings/base/frame.h"
#include "bindings/base/python_holder.h"
#include "technology/extrusion_spec.h"
#include "technology/medium.h"

namespace lumo::py {

// A medium holding a model object of the sister package (counted reference in `peer`).
class OrvixBaseModel : public HoldingPeer<Medium> {
public:
    using HoldingPeer::HoldingPeer;

    // The model (a new reference when asked); RuntimeError "Missing base model." when none.
    PyObject* model(bool new_reference) const { return held_or_fail(new_reference, "Missing base model."); }

    // The model's serialised bytes, asked from the package once and then kept; empty with a
    // Python error when they cannot be had.
    const std::string& bytes() const;
    // A new medium from serialised bytes (kept as its cache when asked); null with a Python error.
    static std::shared_ptr<OrvixBaseModel> from_serialized(const char* data, std::size_t length, bool keep_bytes);

    // The package's text; empty when it cannot be had. Texts are read only at the binding edge
    // (repr and str of the wrappers), which raises the Python error left pending here.
    std::string str(bool repr) const override;
    // The package's Python exceptions reach the collector as script errors.
    std::shared_ptr<lumo::Medium> copy(bool deep, ErrorHandler& error) const override;
    bool equals(const lumo::Medium& other, ErrorHandler& error) const override;
    uint64_t hash(ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, ErrorHandler& error) const override;
    std::shared_ptr<lumo::Medium> from_json(const nlohmann::json& value, ErrorHandler& error) const override;
    bool to_bytes(std::vector<uint8_t>& out, ErrorHandler& error) const override;
    // The kept bytes themselves.
    std::string_view byte_form(std::string& scratch, ErrorHandler& error) const override;
    std::shared_ptr<lumo::Medium> from_bytes(const std::vector<uint8_t>& data, ErrorHandler& error) const override;
    // The CBOR data is decoded into a JSON value and read as from_json reads it; RuntimeError with the
    // decoder's message (or "CBOR data nested too deeply: invalid or corrupted file.") when it fails.
    std::shared_ptr<lumo::Medium> from_cbor(const std::vector<uint8_t>& data, ErrorHandler& error) const override;

    mutable std::string cached_bytes;

private:
    // from_json with the package's failure left as a Python error.
    std::shared_ptr<lumo::Medium> python_from_json(const nlohmann::json& value) const;
};

std::shared_ptr<OrvixBaseModel> make_orvix_base_model(PyObject* model);

// Whether the object is an instance of the sister package's base model class.
bool is_orvix_model(PyObject* object);

}  // namespace lumo::py
