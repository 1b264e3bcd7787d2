#pragma once

// The kinds of core objects implemented by classes of the embedding language (subclasses of Model,
// LumpedModel and TimeStepper written in Python): the names they go by and the messages of their
// refusals, composed here so that every kind words them alike.

#include <string>

namespace lumo {

struct ScriptClassKind {
    // The base class ("Model"), the kind in running text ("model") and the function that registers the
    // classes which rebuild stored objects.
    const char* class_name;
    const char* what;
    const char* register_function;
};

constexpr ScriptClassKind MODEL_CLASS{"Model", "model", "register_model_class"};
constexpr ScriptClassKind LUMPED_MODEL_CLASS{"LumpedModel", "lumped model", "register_model_class"};
constexpr ScriptClassKind TIME_STEPPER_CLASS{"TimeStepper", "time stepper", "register_time_stepper_class"};

enum class ScriptClassFault {
    // An instance: positional arguments given to the base initialiser; a base initialiser that never ran
    // (in member `name` when one is given); no stored keyword arguments; its class, the class's name
    // (twice: unreadable, or not a str), its keyword arguments or one of their keys unusable.
    PositionalArguments,
    NotInitialized,
    MissingData,
    NoClass,
    NoClassName,
    InvalidClassName,
    InvalidKwargs,
    InvalidKwargsKey,
    // The registry that rebuilds a stored object of class `name`: not a dict, the class not in it, no
    // stored keyword arguments, a call that failed without saying why, a result of another kind.
    RegistryNotDictionary,
    NotRegistered,
    MissingStoredData,
    NotBuilt,
    WrongInstance,
};

// The message of a fault, e.g. "Model instance is not initialized in 's_matrix'. Ensure derived __init__
// calls super().__init__(...).", "Invalid 'parametric_kwargs' in time stepper." or "Model class 'Ring'
// not found in register: use the 'register_model_class' function to register the class before loading a
// lmx file.". The bindings raise them as runtime errors.
std::string script_class_fault_text(const ScriptClassKind& kind, ScriptClassFault fault,
                                    const std::string& name = {});

}  // namespace lumo
