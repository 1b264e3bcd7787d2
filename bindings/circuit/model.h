#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bindings/base/frame.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/python_backed.h"
#include "design/model.h"

namespace lumo::py {

// Calls the registered class named `name` with the record's keyword arguments and gives the new model
// its random variables; empty with a Python error.
std::shared_ptr<Model> model_from_registry(const std::string& name, const PyParametricData* data);

// A model implemented by a Python subclass of Model: every operation calls the Python object, to which
// the core holds a counted reference.
class PyModel : public PythonBacked<Model, BackedKind<Model, Model, MODEL_CLASS, model_from_registry>> {
public:
    std::string str(bool repr) const override { return "Abstract model"; }
    std::string class_name() const override;
    std::shared_ptr<SMatrix> s_matrix(const std::shared_ptr<Component>& component,
                                      const std::vector<double>& frequencies, bool show_progress, ScriptObject* model_kwargs,
                                      ErrorHandler& error) override;
    std::shared_ptr<TimeStepper> default_time_stepper() const override;
    bool has_port_map() const override;
};

// Operations shared by the Python-backed model kinds: the class name without the base class's name at its
// end (`base_name` for an object without one; a Python exception pending before the call stays pending) and
// the default time stepper of the model's class.
std::string python_model_class_name(const Model& model, const std::string& base_name);
std::shared_ptr<TimeStepper> python_default_time_stepper(const Model& model);

// Calls the model object's `method` with the component's Python object, the frequencies and the keyword
// arguments (an exact dict or null); the result, or null with a Python error (RuntimeError `missing` when
// the model has no object).
PyObject* call_model_start(const Model& model, const char* method, const char* missing,
                           const std::shared_ptr<Component>& component, const std::vector<double>& frequencies,
                           PyObject* kwargs);

// The component and frequencies arguments of s_matrix and start: RuntimeError "Argument 'frequencies' cannot
// be empty.", TypeError "'component' must be a Component instance."; false with a Python error.
bool model_arguments(PyObject* component_object, PyObject* frequencies_object,
                     std::shared_ptr<Component>& component, std::vector<double>& frequencies);

// An instance of Model (any subclass).
bool is_model(PyObject* object);
// The core model of a Model instance; empty for other objects and for instances whose base initialiser
// never ran.
std::shared_ptr<Model> model_from_python(PyObject* object);
// A new reference to a model's Python object; RuntimeError "Missing model class." when it has none.
PyObject* model_to_python(const std::shared_ptr<Model>& model);
// Whether the model is one of the Python-backed kinds (a Model subclass or a lumped model), whose Python
// object model_to_python gives.
bool python_backed_model(const Model* model);
// The Python object of a model made by a copy: its own, or for a Python-backed model model_to_python's
// error; null without an error for other kinds.
PyObject* copied_model_python_object(const std::shared_ptr<Model>& model);

// Calls the model's `start` with the component's Python object, the frequencies and the keyword
// arguments (an exact dict or null); the runner, or null with a Python error.
PyObject* start_python_model(const std::shared_ptr<Model>& model, const std::shared_ptr<Component>& component,
                             const std::vector<double>& frequencies, PyObject* kwargs);
// Runs the model's stored function with the stored keyword arguments updated by `kwargs`; a new
// reference to the model's Python object, or null with a Python error.
PyObject* update_python_model(const std::shared_ptr<Model>& model, PyObject* args, PyObject* kwargs);

// Stores each class (a subclass of `base`) in the registry under its __name__; the classes before a
// refused one stay registered. None, or null with TypeError "Argument <i> is not a subclass of '<name>'.".
PyObject* register_classes(PyObject* args, PyTypeObject* base, PyObject* registry, const char* base_name);

}  // namespace lumo::py
