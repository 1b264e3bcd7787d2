#pragma once

// Lumped models written as Python subclasses of LumpedModel: the core (PyLumpedModel) obtains its MNA
// matrix from the object's `start_mna`, which returns an MNAMatrix or a runner polled like a model's.

#include <memory>
#include <string>
#include <vector>

#include "bindings/base/frame.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "circuit/lumped_model.h"

namespace lumo::py {

template <>
PyTypeObject& python_type<LumpedModel>();

class PyLumpedModel
    : public PythonBacked<LumpedModel, BackedKind<Model, LumpedModel, LUMPED_MODEL_CLASS, model_from_registry>> {
public:
    std::string str(bool repr) const override { return "Abstract lumped model"; }
    std::string class_name() const override;
    std::shared_ptr<TimeStepper> default_time_stepper() const override;
    std::shared_ptr<MNAMatrix> mna_matrix(const std::shared_ptr<Component>& component,
                                          const std::vector<double>& frequencies, bool show_progress,
                                          ScriptObject* model_kwargs, ErrorHandler& error) override;
};

// An instance of LumpedModel (any subclass).
bool is_lumped_model(PyObject* object);
// The model's `start_mna` called with the component's Python object, the frequencies and the keyword
// arguments (an exact dict or null); its result, or null with a Python error.
PyObject* call_start_mna(const LumpedModel& model, const std::shared_ptr<Component>& component,
                         const std::vector<double>& frequencies, PyObject* kwargs);
// Polls a `start_mna` result until it reports success (true); false with a Python error.
bool run_lumped_runner(PyObject* runner, bool show_progress);
// The MNA matrix of a `start_mna` result: itself, or its `mna_matrix` attribute when that is an
// MNAMatrix; empty otherwise (a Python error other than AttributeError stays set).
std::shared_ptr<MNAMatrix> runner_mna_matrix(PyObject* runner);

// Readies LumpedModelRunner (LumpedModel itself, a subtype of Model, is one of the module's types).
bool ready_lumped_model_runner();

}  // namespace lumo::py
