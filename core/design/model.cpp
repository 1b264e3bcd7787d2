/*
 * Gives a model its fallback behaviour and prepares time steppers for it. The response and record
 * slots fail in the same way unless a subclass overrides them: they put a message naming the class
 * in the error handler and return null or false. setup_time_stepper does real work for subclasses,
 * using the chosen stepper as a template for one set up on a single component.
 */
#include "design/model.h"

#include "base/deep_copy.h"
#include "design/time_stepper.h"

namespace lumo {

Model::Model(std::shared_ptr<TimeStepper> stepper) : BaseType(ModelType), time_stepper(std::move(stepper)) {}

Model::~Model() {
    parametric_data.reset();
    time_stepper.reset();
}

namespace {

// class_name() is virtual, so the message names the concrete class although the text is built
// here.
std::string unsupported(const Model& model) { return "Model type '" + model.class_name() + "' is not supported."; }

}  // namespace

std::shared_ptr<SMatrix> Model::s_matrix(const std::shared_ptr<Component>&, const std::vector<double>&, bool,
                                         ScriptObject*, ErrorHandler& error) {
    error.set_error(unsupported(*this));
    return nullptr;
}

bool Model::write_class_data(std::string&, LmxStream&, ErrorHandler& error) const {
    error.set_error(unsupported(*this));
    return false;
}

std::shared_ptr<Model> Model::read_class_data(LmxStream&, ErrorHandler& error) const {
    error.set_error(unsupported(*this));
    return nullptr;
}

bool Model::class_data_to_json(nlohmann::json&, Store*, ErrorHandler& error) const {
    error.set_error(unsupported(*this));
    return false;
}

std::shared_ptr<Model> Model::class_data_from_json(const nlohmann::json&, Store*, ErrorHandler& error) const {
    error.set_error(unsupported(*this));
    return nullptr;
}

std::shared_ptr<TimeStepper> Model::setup_time_stepper(const std::shared_ptr<Component>& component, double time_step,
                                                       double carrier_frequency, bool show_progress,
                                                       ScriptObject* time_stepper_kwargs, ErrorHandler& error) const {
    std::shared_ptr<TimeStepper> stepper = time_stepper ? time_stepper : default_time_stepper();
    if (!stepper) {
        error.set_error("No default time stepper provided.");
        return nullptr;
    }
    // The map carries the caller's error handler, so a failed copy below returns null without
    // setting a message here.
    DeepCopyMap map(error);
    std::shared_ptr<TimeStepper> prepared = stepper->copy(false, map);
    if (!prepared) return nullptr;
    // A copy whose setup fails is dropped, so callers get either a prepared stepper or null.
    if (!prepared->setup(component, time_step, carrier_frequency, show_progress, time_stepper_kwargs, error))
        return nullptr;
    return prepared;
}

}  // namespace lumo
