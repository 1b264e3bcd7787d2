#pragma once

// A model computes the response of a component. Components hold models by name; the concrete models
// (Python-backed ones) live with the circuit code and the bindings and are reached through the slots
// below. The record of every model is the one of this class; its class part comes from the slots.
//
// Errors: every method reports failures in the ErrorHandler it is given (copies in the map's
// collector). A script-backed implementation turns an exception of its language into a script error
// there (ErrorHandler::set_script_error) before it returns: nothing is left pending for the caller.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/parametric_data.h"

namespace lumo {

class Component;
class DeepCopyMap;
class LmxStream;
class Store;
class TimeStepper;

class Model : public BaseType {
public:
    // Assigned time stepper; when empty the model's default one is used.
    std::shared_ptr<TimeStepper> time_stepper;
    std::shared_ptr<ParametricData> parametric_data;

    explicit Model(std::shared_ptr<TimeStepper> stepper = nullptr);
    ~Model() override;

    // The class name, base of automatic model names.
    virtual std::string class_name() const { return "Model"; }
    // A new model recorded in the map; empty on failure (reported in `map.error`).
    virtual std::shared_ptr<Model> copy(bool deep, DeepCopyMap& map) const = 0;
    // The S matrix of a component at frequencies (Hz); `model_kwargs` is a keyword dict of the
    // embedding language, passed on unread, or null. Empty on failure.
    virtual std::shared_ptr<SMatrix> s_matrix(const std::shared_ptr<Component>& component,
                                              const std::vector<double>& frequencies, bool show_progress,
                                              ScriptObject* model_kwargs, ErrorHandler& error);
    // Empty when there is none.
    virtual std::shared_ptr<TimeStepper> default_time_stepper() const { return nullptr; }
    virtual bool has_port_map() const { return false; }
    // Content equality.
    virtual bool equals(const Model& other, ErrorHandler& error) const = 0;

    // The record part of the model's class. Writers return false on failure; readers are called on the
    // prototype and build a new model (empty on failure). Models of a class without records report
    // "Model type '<class name>' is not supported.".
    virtual bool write_class_data(std::string& buffer, LmxStream& stream, ErrorHandler& error) const;
    virtual std::shared_ptr<Model> read_class_data(LmxStream& stream, ErrorHandler& error) const;
    virtual bool class_data_to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const;
    virtual std::shared_ptr<Model> class_data_from_json(const nlohmann::json& json, Store* store,
                                                        ErrorHandler& error) const;

    // A fresh copy of the assigned (or default) time stepper set up for a component; empty on failure
    // ("No default time stepper provided." when there is none). The model's own stepper is left alone.
    std::shared_ptr<TimeStepper> setup_time_stepper(const std::shared_ptr<Component>& component, double time_step,
                                                    double carrier_frequency, bool show_progress,
                                                    ScriptObject* time_stepper_kwargs, ErrorHandler& error) const;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Model>& model,
                          ErrorHandler& error);
    static std::shared_ptr<Model> read_lmx(LmxStream& stream, ErrorHandler& error);
    // Records standing alone; within a store, the Python values inside name stored objects by identifier.
    static nlohmann::json to_json(const std::shared_ptr<Model>& model, ErrorHandler& error);
    static std::shared_ptr<Model> from_json(const nlohmann::json& json, ErrorHandler& error);
    static nlohmann::json to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error);
    static std::shared_ptr<Model> from_json(Store& store, const nlohmann::json& json, ErrorHandler& error);
    static nlohmann::json to_json(Store* store, const std::shared_ptr<Model>& model, ErrorHandler& error);
    static std::shared_ptr<Model> from_json(Store* store, const nlohmann::json& json, ErrorHandler& error);
};


}  // namespace lumo
