#pragma once

// The implementations the embedding module provides for values that belong to its language: records
// and JSON readers build new models, time steppers, media, ... by calling these prototypes. The module
// installs them once when it starts; they are read-only afterwards. Without an installed module (the
// core tests, the fuzz drivers) a slot is empty and the readers treat such values as missing.

#include <memory>

namespace lumo {

class ErrorHandler;
class Lmx6Stream;
class Medium;
class Model;
class Native;
class ParametricData;
class RandomVariable;
class TimeStepper;
class UpdateKwargs;

struct ScriptHooks {
    std::shared_ptr<Native> native;
    std::shared_ptr<Medium> medium;
    std::shared_ptr<ParametricData> parametric_data;
    std::shared_ptr<UpdateKwargs> update_kwargs;
    std::shared_ptr<RandomVariable> random_variable;
    std::shared_ptr<Model> model;
    std::shared_ptr<TimeStepper> time_stepper;

    // Readers of the parts of version-6 records that the embedding language keeps; null: those records
    // cannot be read. Each reports a failure of the embedding language as the handler's script error.
    // The class part of a Model record (class name and payload bytes): the model, or empty.
    std::shared_ptr<Model> (*lmx6_model_class)(Lmx6Stream& stream, ErrorHandler& error) = nullptr;
    // Three tagged values (function, keyword arguments, random variables): the parametric data; a value
    // that cannot be decoded is left absent, with its failure reported.
    std::shared_ptr<ParametricData> (*lmx6_parametric_data)(Lmx6Stream& stream, ErrorHandler& error) = nullptr;
    // Four tagged values (the update arguments of a reference): empty when all four are None.
    std::shared_ptr<UpdateKwargs> (*lmx6_update_kwargs)(Lmx6Stream& stream, ErrorHandler& error) = nullptr;
};

// The installed hooks (all empty before an install).
const ScriptHooks& script_hooks();

// Replaces the hooks and gives back the previous ones. The module calls it once at start, before any
// other thread can read the hooks; tests use it to put test doubles in place and restore the old set.
ScriptHooks install_script_hooks(ScriptHooks hooks);

}  // namespace lumo
