#pragma once

// A time stepper turns a component into a sampled system for time-domain simulation. Models hold one;
// the implementations (Python-backed) live with the bindings and are reached through the slots below.
//
// Errors: every method reports failures in the ErrorHandler it is given (copies in the map's
// collector). A script-backed implementation turns an exception of its language into a script error
// there (ErrorHandler::set_script_error) before it returns: nothing is left pending for the caller.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/parametric_data.h"

namespace lumo {

class Component;
class DeepCopyMap;
class LmxStream;
class Store;

class TimeStepper : public BaseType {
public:
    std::shared_ptr<ParametricData> parametric_data;

    TimeStepper() : BaseType(TimeStepperType) {}
    TimeStepper(const TimeStepper&) = delete;
    TimeStepper& operator=(const TimeStepper&) = delete;

    std::string str(bool repr) const override { return "Abstract time stepper"; }

    // A new stepper recorded in the map; empty on failure (reported in `map.error`).
    virtual std::shared_ptr<TimeStepper> copy(bool deep, DeepCopyMap& map) const = 0;
    // Prepares the stepper in place for a component; `kwargs` is a keyword dict of the embedding language,
    // passed on unread, or null.
    virtual bool setup(const std::shared_ptr<Component>& component, double time_step, double carrier_frequency,
                       bool show_progress, ScriptObject* kwargs, ErrorHandler& error) = 0;
    virtual bool equals(const TimeStepper& other, ErrorHandler& error) const = 0;

    // The record part of the stepper's class. Writers return false on failure; readers are called on the
    // prototype and build a new stepper (empty on failure).
    virtual bool write_class_data(std::string& buffer, LmxStream& stream, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<TimeStepper> read_class_data(LmxStream& stream, ErrorHandler& error) const = 0;
    virtual bool class_data_to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<TimeStepper> class_data_from_json(const nlohmann::json& json, Store* store,
                                                              ErrorHandler& error) const = 0;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<TimeStepper>& stepper,
                          ErrorHandler& error);
    static std::shared_ptr<TimeStepper> read_lmx(LmxStream& stream, ErrorHandler& error);
    // Records standing alone; within a store, the Python values inside name stored objects by identifier.
    static nlohmann::json to_json(const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error);
    static std::shared_ptr<TimeStepper> from_json(const nlohmann::json& json, ErrorHandler& error);
    static nlohmann::json to_json(Store& store, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error);
    static std::shared_ptr<TimeStepper> from_json(Store& store, const nlohmann::json& json, ErrorHandler& error);
    static nlohmann::json to_json(Store* store, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error);
    static std::shared_ptr<TimeStepper> from_json(Store* store, const nlohmann::json& json, ErrorHandler& error);
};


}  // namespace lumo
