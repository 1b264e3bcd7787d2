#pragma once

#include <memory>
#include <string>

#include "bindings/base/frame.h"
#include "technology/extrusion_spec.h"
#include "technology/medium.h"

namespace lumo::py {

// A medium holding a model object of the sister package (counted reference in `python_object`).
class OrvixBaseModel : public Medium {
public:
    OrvixBaseModel() = default;
    explicit OrvixBaseModel(PyObject* model);
    OrvixBaseModel(const OrvixBaseModel&) = delete;
    ~OrvixBaseModel() override;

    PyObject* held() const { return reinterpret_cast<PyObject*>(python_object); }
    // The model (a new reference when asked); RuntimeError "Missing base model." when none.
    PyObject* model(bool new_reference) const;

    // The model's serialised bytes, asked from the package once and then kept; empty with a
    // Python error when they cannot be had.
    const std::string& bytes() const;
    // A new medium from serialised bytes (kept as its cache when asked); null with a Python error.
    static std::shared_ptr<OrvixBaseModel> from_serialized(const char* data, std::size_t length, bool keep_bytes);

    std::string str(bool repr) const override;
    std::shared_ptr<lumo::Medium> copy(bool deep) const override;
    bool equals(const lumo::Medium& other) const override;
    uint64_t hash() const override;
    bool to_json(nlohmann::json& out) const override;
    std::shared_ptr<lumo::Medium> from_json(const nlohmann::json& value) const override;
    bool to_bytes(std::vector<uint8_t>& out) const override;
    std::shared_ptr<lumo::Medium> from_bytes(const std::vector<uint8_t>& data) const override;
    // The CBOR data is decoded into a JSON value and read as from_json reads it; RuntimeError with the
    // decoder's message (or "CBOR data nested too deeply: invalid or corrupted file.") when it fails.
    std::shared_ptr<lumo::Medium> from_cbor(const std::vector<uint8_t>& data) const override;

    mutable std::string cached_bytes;
};

std::shared_ptr<OrvixBaseModel> make_orvix_base_model(PyObject* model);

// Whether the object is an instance of the sister package's base model class.
bool is_orvix_model(PyObject* object);

}  // namespace lumo::py
