#pragma once

// The kinds of core objects implemented by classes of the embedding language (subclasses of Model,
// LumpedModel and TimeStepper written in Python): the names they go by, the messages of their refusals
// and of the calls into them, composed here so that every kind words them alike, and the completion of
// the copies their classes make.

#include <string>

#include "base/error_handler.h"

namespace lumo {

class DeepCopyMap;
class Model;

struct ScriptClassKind {
    // The base class ("Model"), the kind in running text ("model") and the function that registers the
    // classes which rebuild stored objects.
    const char* class_name;
    const char* what;
    const char* register_function;
    // The refusals of an object without its object of the language: when it is copied and when that
    // object is asked for; the kind as a copy's message names it.
    const char* no_object;
    const char* missing_class;
    const char* copy_what;
    // The failures of the kind's JSON record (written, read).
    const char* write_failure;
    const char* read_failure;
    // Objects of other kinds never equal one of this kind.
    bool same_kind_only;
};

inline constexpr ScriptClassKind MODEL_CLASS{"Model", "model", "register_model_class", "Model has no Python object.",
                                             "Missing model class.", "model",
                                             "Error serializing model parametric data.",
                                             "Error parsing component parametric data.", false};
inline constexpr ScriptClassKind LUMPED_MODEL_CLASS{"LumpedModel", "lumped model", "register_model_class",
                                                    "Model has no Python object.", "Missing lumped model class.",
                                                    "lumped model", "Error serializing lumped model parametric data.",
                                                    "Error parsing lumped model parametric data.", true};
inline constexpr ScriptClassKind TIME_STEPPER_CLASS{"TimeStepper", "time stepper", "register_time_stepper_class",
                                                    "Missing time stepper class.", "Missing time stepper class.",
                                                    "time-stepper", "Error serializing time stepper parametric data.",
                                                    "Error parsing component parametric data.", false};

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
    // A copy made by the class (method `name`) that is not an object of the kind; a type fault.
    WrongCopy,
};

// The message of a fault, e.g. "Model instance is not initialized in 's_matrix'. Ensure derived __init__
// calls super().__init__(...).", "Invalid 'parametric_kwargs' in time stepper." or "Model class 'Ring'
// not found in register: use the 'register_model_class' function to register the class before loading a
// lmx file.". The bindings raise them as runtime errors, WrongCopy as a type error.
std::string script_class_fault_text(const ScriptClassKind& kind, ScriptClassFault fault,
                                    const std::string& name = {});
// Reports the fault in `error` with its kind of error; returns false.
bool refuse_script_class(const ScriptClassKind& kind, ScriptClassFault fault, ErrorHandler& error,
                         const std::string& name = {});

// The name of an object's class without the base class's name at its end ("Ring" for "RingModel" with
// base "Model"), `base_name` itself for an empty name or a name that is only the base's.
std::string script_class_short_name(std::string name, const std::string& base_name);

// What goes wrong in calls of the Python-backed models and time steppers, in the order the calls check
// it: calls of a model's `start`, `s_matrix` and `start_mna`; its time stepper; the set-up of a time
// stepper for a component; the registration of classes.
enum class BackedCallFault {
    ModelNotInitialized,
    MissingComponent,
    KwargsNotDictionary,
    ComponentNotComponent,
    EmptyFrequencies,
    EmptyPortMap,
    NoMnaMatrix,
    CopyNotModel,
    StepperSetupFailed,
    NoDefaultStepper,
    StepperNotStepper,
    UndefinedComponent,
    StepperKwargsNotDictionary,
    MissingArgument,
    NegativeCarrierFrequency,
    TimeStepNotPositive,
    SetupComponentNotComponent,
    RegistryNotDictionary,
};

// The message of a fault ("Missing required argument '<name>'." for MissingArgument) and the kind of
// error it is: values of the wrong type (ErrorKind::type), refused values (the negative carrier frequency
// and a time step that is not positive: ErrorKind::value), runtime errors otherwise.
std::string backed_call_fault_text(BackedCallFault fault, const std::string& name = {});
ErrorKind backed_call_fault_kind(BackedCallFault fault);
// Reports the fault in `error`; returns false.
bool refuse_backed_call(BackedCallFault fault, ErrorHandler& error, const std::string& name = {});

// The set-up values of a time stepper: the carrier frequency cannot be negative (NaN passes), the time
// step must be positive (NaN is refused); false with the fault reported.
bool check_carrier_frequency(double carrier_frequency, ErrorHandler& error);
bool check_time_step(double time_step, ErrorHandler& error);

// Completes a model that the source's class made as its copy (`copy` null when the class made no model):
// the source's time stepper is copied into it (deep through the map when `deep`), and a lumped source's
// port map too (a subclass's initialiser may pass none). Refused with CopyNotModel when the copy must
// take them and cannot; the time stepper's copy failures are reported in the map's collector.
bool complete_model_copy(const Model& source, Model* copy, bool deep, DeepCopyMap& map);

}  // namespace lumo
