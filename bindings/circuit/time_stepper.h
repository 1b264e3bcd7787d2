#pragma once

#include <memory>
#include <string>

#include "bindings/base/frame.h"
#include "bindings/circuit/parametric_data.h"
#include "design/time_stepper.h"

namespace lumo::py {

// A time stepper implemented by a Python subclass of TimeStepper: every operation calls the Python
// object, to which the core holds a counted reference.
class PyTimeStepper : public TimeStepper {
public:
    PyTimeStepper() = default;
    ~PyTimeStepper() override;

    std::shared_ptr<TimeStepper> copy(bool deep, DeepCopyMap& map) const override;
    bool setup(const std::shared_ptr<Component>& component, double time_step, double carrier_frequency,
               bool show_progress, ScriptObject* kwargs, ErrorHandler& error) override;
    bool equals(const TimeStepper& other, ErrorHandler& error) const override;
    bool write_class_data(std::string& buffer, LmxStream& stream, ErrorHandler& error) const override;
    std::shared_ptr<TimeStepper> read_class_data(LmxStream& stream, ErrorHandler& error) const override;
    bool class_data_to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const override;
    std::shared_ptr<TimeStepper> class_data_from_json(const nlohmann::json& json, Store* store,
                                                      ErrorHandler& error) const override;
};

// An instance of TimeStepper (any subclass).
bool is_time_stepper(PyObject* object);
// The core stepper of a TimeStepper instance; empty for other objects and before its base initialiser ran.
std::shared_ptr<TimeStepper> time_stepper_from_python(PyObject* object);
// A new reference to a stepper's Python object; RuntimeError "Missing time stepper class." when it has none.
PyObject* time_stepper_to_python(const std::shared_ptr<TimeStepper>& stepper);
// The Python object of a stepper made by a copy: its own, or for a Python-backed stepper
// time_stepper_to_python's error; null without an error for other kinds.
PyObject* copied_time_stepper_python_object(const std::shared_ptr<TimeStepper>& stepper);

}  // namespace lumo::py
