// Evaluation of a component through its active model.

#include <algorithm>
#include <cmath>

#include "design/component.h"
#include "design/model.h"
#include "design/time_stepper.h"

namespace lumo {

namespace {

// Frequencies below this are electrical (Hz).
constexpr double ELECTRICAL_LIMIT = 6e12;

// The active model of the classification, or none with the error set.
std::shared_ptr<Model> dispatch(const Component& component, bool electrical, ErrorHandler& error) {
    // The active model is chosen by number, 1 for electrical and 0 otherwise. A missing one sets
    // an error that names the component, and callers then return null.
    std::shared_ptr<Model> model = component.active_model(electrical ? 1 : 0);
    if (!model) {
        std::string text = electrical ? "No active electrical model found in component '"
                                      : "No active model found in component '";
        text += component.name;
        text += "'.";
        error.set_error(text);
    }
    return model;
}

}  // namespace

std::shared_ptr<SMatrix> Component::s_matrix(const std::shared_ptr<Component>& component,
                                             const std::vector<double>& frequencies, bool show_progress,
                                             ScriptObject* model_kwargs, ErrorHandler& error) {
    // A single frequency below the limit makes the whole request electrical: 1.9e14 together with
    // 1e9 goes to the electrical model. An empty list has no such frequency and goes to the other
    // one.
    const bool electrical =
        std::any_of(frequencies.begin(), frequencies.end(), [](double f) { return f < ELECTRICAL_LIMIT; });
    std::shared_ptr<Model> model = dispatch(*component, electrical, error);
    if (!model) return nullptr;
    return model->s_matrix(component, frequencies, show_progress, model_kwargs, error);
}

std::shared_ptr<TimeStepper> Component::setup_time_stepper(const std::shared_ptr<Component>& component,
                                                           double time_step, double carrier_frequency,
                                                           bool show_progress, ScriptObject* time_stepper_kwargs,
                                                           ErrorHandler& error) {
    // Without a positive carrier the rate of the time step decides. A step of 1e-12 s gives 1e12
    // Hz, which is electrical; a step of 1e-15 s gives 1e15 Hz, which is not.
    const double frequency = carrier_frequency > 0 ? carrier_frequency : 1.0 / time_step;
    // A frequency that is not a number compares false: optical.
    const bool electrical = ELECTRICAL_LIMIT > frequency;
    std::shared_ptr<Model> model = dispatch(*component, electrical, error);
    if (!model) return nullptr;
    // The model gets the carrier frequency as the caller gave it; the value derived from the time
    // step serves only to choose the model.
    return model->setup_time_stepper(component, time_step, carrier_frequency, show_progress, time_stepper_kwargs,
                                      error);
}

}  // namespace lumo
