#pragma once

#include <memory>
#include <string>

#include "bindings/base/frame.h"
#include "technology/medium.h"

namespace lumo::py {

// Imports the sister simulation package's handles into the module state; false with the Python error
// of the first missing one.
bool import_orvix();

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

    std::string cached_bytes;
};

std::shared_ptr<OrvixBaseModel> make_orvix_base_model(PyObject* model);

// Whether the object is an instance of the sister package's base model class.
bool is_orvix_model(PyObject* object);

}  // namespace lumo::py
