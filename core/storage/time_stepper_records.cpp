// Stream and JSON records of time steppers: the head and envelope here, the class part through the
// stepper's slots.

#include <nlohmann/json.hpp>

#include "base/properties.h"
#include "base/script_hooks.h"
#include "design/time_stepper.h"
#include "storage/json_records.h"
#include "storage/lmx_stream.h"
#include "storage/record_functions.h"

namespace lumo {

namespace {

constexpr uint8_t TIME_STEPPER_VERSION = 0;

const char* const TRUNCATED = "Unable to read TimeStepper record: truncated or corrupt stream.";

}  // namespace

// The type tag comes first and the stepper's own data follows it directly, without a length, so
// the class reader has to consume exactly what write_class_data appended.
void TimeStepper::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<TimeStepper>& stepper,
                            ErrorHandler& error) {
    stream.write_type_tag(buffer, *stepper, TIME_STEPPER_VERSION, error);
    // The general message is a fallback: an error already reported by the stepper is kept.
    if (!stepper->write_class_data(buffer, stream, error) && error.ok())
        error.set_error("Error in TimeStepper serialization.");
}

std::shared_ptr<TimeStepper> TimeStepper::read_lmx(LmxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_type_tag(TimeStepperType, TIME_STEPPER_VERSION, properties, error)) return nullptr;
    // The concrete class is not known here, so the installed prototype creates the stepper.
    // Without one the result is null and ends in the failure branch below.
    std::shared_ptr<TimeStepper> stepper =
        script_hooks().time_stepper ? script_hooks().time_stepper->read_class_data(stream, error) : nullptr;
    // The stream is checked even when a stepper came back, because it may have been built from
    // reads past the end.
    if (!stepper || !stream.input_ok()) {
        if (error.ok()) error.set_error(stream.input_ok() ? "Error in TimeStepper deserialization." : TRUNCATED);
        return nullptr;
    }
    // Read with the tag, before there was a stepper to hold them.
    stepper->properties = std::move(properties);
    return stepper;
}

// The store may be null: the overload without a store passes nullptr.
nlohmann::json TimeStepper::to_json(Store* store, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error) {
    nlohmann::json json = nlohmann::json::object();
    if (!stepper->class_data_to_json(json, store, error)) {
        error.set_error("Error in TimeStepper serialization.");
        // Converts to a JSON null, which is what callers receive on failure.
        return nullptr;
    }
    // Set after the class part, so these three entries replace any the stepper wrote under the
    // same names.
    json["type"] = static_cast<int>(TimeStepperType);
    json["type_version"] = "0.0";
    json["properties"] = properties_json(stepper->properties);
    return json;
}

std::shared_ptr<TimeStepper> TimeStepper::from_json(Store* store, const nlohmann::json& json, ErrorHandler& error) {
    if (!expect_exact_json_type(json, TimeStepperType, error)) return nullptr;
    // The class part gets the whole object, including the type and properties entries of the
    // envelope.
    std::shared_ptr<TimeStepper> stepper =
        script_hooks().time_stepper ? script_hooks().time_stepper->class_data_from_json(json, store, error) : nullptr;
    if (!stepper) {
        if (error.ok()) error.set_error("Error in TimeStepper deserialization.");
        return nullptr;
    }
    read_json_properties(json, *stepper, error);
    return stepper;
}

nlohmann::json TimeStepper::to_json(const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error) {
    return to_json(nullptr, stepper, error);
}

std::shared_ptr<TimeStepper> TimeStepper::from_json(const nlohmann::json& json, ErrorHandler& error) {
    return from_json(nullptr, json, error);
}

nlohmann::json TimeStepper::to_json(Store& store, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error) {
    return to_json(&store, stepper, error);
}

std::shared_ptr<TimeStepper> TimeStepper::from_json(Store& store, const nlohmann::json& json, ErrorHandler& error) {
    return from_json(&store, json, error);
}

LUMORA_RECORD_FUNCTIONS(TimeStepper)

}  // namespace lumo
