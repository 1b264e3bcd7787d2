#pragma once

#include <memory>
#include <string>

#include "frame.h"
#include "technology/medium.h"

// Handles of the sister simulation package, imported once at start-up; never released.
struct OrvixApi {
    PyObject* module = nullptr;
    PyObject* trimesh = nullptr;
    PyObject* deepcopy = nullptr;
    PyObject* base_model = nullptr;
    PyObject* empty_tuple = nullptr;

    // True when every handle was found; false with the Python error of the first missing one.
    bool import_orvix();
};

extern OrvixApi orvix_api;

// A medium holding a model object of the sister package (counted reference in `python_object`).
class OrvixBaseModel : public lumo::Medium {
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

// Start-up prototype through which media records are read.
extern std::shared_ptr<OrvixBaseModel> orvix_model_prototype;
