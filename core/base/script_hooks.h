#pragma once

// The implementations the embedding module provides for values that belong to its language: records
// and JSON readers build new models, time steppers, media, ... by calling these prototypes. The module
// installs them once when it starts; they are read-only afterwards. Without an installed module (the
// core tests, the fuzz drivers) a slot is empty and the readers treat such values as missing.

#include <memory>

namespace lumo {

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
};

// The installed hooks (all empty before an install).
const ScriptHooks& script_hooks();

// Replaces the hooks and gives back the previous ones. The module calls it once at start, before any
// other thread can read the hooks; tests use it to put test doubles in place and restore the old set.
ScriptHooks install_script_hooks(ScriptHooks hooks);

}  // namespace lumo
