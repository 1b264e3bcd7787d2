#pragma once

// A base of test time steppers without records: they equal only themselves and write and read nothing.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "design/time_stepper.h"

namespace lumo::testing {

class RecordlessStepper : public TimeStepper {
public:
    bool equals(const TimeStepper& other, ErrorHandler&) const override { return &other == this; }
    bool write_class_data(std::string&, LmxStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<TimeStepper> read_class_data(LmxStream&, ErrorHandler&) const override { return nullptr; }
    bool class_data_to_json(nlohmann::json&, Store*, ErrorHandler&) const override { return false; }
    std::shared_ptr<TimeStepper> class_data_from_json(const nlohmann::json&, Store*, ErrorHandler&) const override {
        return nullptr;
    }
};

}  // namespace lumo::testing
