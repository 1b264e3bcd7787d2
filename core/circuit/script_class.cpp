/*
 * Turns fault codes into error texts and error kinds for classes defined in scripts and for calls
 * on models and time steppers, and finishes model copies. Each refuse function looks up the text
 * and kind of a fault and hands both to the ErrorHandler. The argument checks and
 * complete_model_copy report through refuse_backed_call and return its result as their own. A new
 * fault therefore needs a text in its switch and, unless it is a runtime error, a kind as well.
 */
#include "circuit/script_class.h"

#include "base/deep_copy.h"
#include "circuit/lumped_model.h"
#include "design/time_stepper.h"

namespace lumo {

// The meaning of `name` depends on the fault: a class, a method or the place of use. Several texts
// ignore it, and NotInitialized leaves out its \"in\" part when it is empty.
std::string script_class_fault_text(const ScriptClassKind& kind, ScriptClassFault fault, const std::string& name) {
    const std::string class_name = kind.class_name;
    const std::string what = kind.what;
    switch (fault) {
        case ScriptClassFault::PositionalArguments:
            return "'" + class_name +
                   ".__init__()' takes no positional arguments. Use keyword arguments only in "
                   "'super().__init__(...)'.";
        case ScriptClassFault::NotInitialized:
            return class_name + " instance is not initialized" + (name.empty() ? "" : " in '" + name + "'") +
                   ". Ensure derived __init__ calls super().__init__(...).";
        case ScriptClassFault::MissingData: return "Missing parametric data in " + what + ".";
        case ScriptClassFault::NoClass: return "Unable to get class from " + what + ".";
        case ScriptClassFault::NoClassName: return "Unable to get attribute '__name__' from " + what + " class.";
        case ScriptClassFault::InvalidClassName: return "Invalid " + what + " class name.";
        case ScriptClassFault::InvalidKwargs: return "Invalid 'parametric_kwargs' in " + what + ".";
        case ScriptClassFault::InvalidKwargsKey: return "Invalid 'parametric_kwargs' key in " + what + ".";
        case ScriptClassFault::RegistryNotDictionary: return class_name + " class registry is not a dictionary.";
        case ScriptClassFault::NotRegistered:
            return class_name + " class '" + name + "' not found in register: use the '" + kind.register_function +
                   "' function to register the class before loading a lmx file.";
        case ScriptClassFault::MissingStoredData:
            return "Missing parametric data in stored " + what + " of class '" + name + "'.";
        case ScriptClassFault::NotBuilt:
            return "Unable to build " + what + " from byte representation for class '" + name + "'.";
        case ScriptClassFault::WrongInstance:
            return "Object created by '" + name + "' must be an instance of '" + class_name + "'.";
        case ScriptClassFault::WrongCopy:
            return "Method '" + name + "' from " + kind.copy_what + " did not return a '" + class_name + "' subclass.";
    }
    // Reached just for a value outside the listed cases, because the switch has no default; the
    // text is then empty.
    return {};
}

bool refuse_script_class(const ScriptClassKind& kind, ScriptClassFault fault, ErrorHandler& error,
                         const std::string& name) {
    // WrongCopy alone is a type error. WrongInstance also concerns the type of an object but is
    // reported as a runtime error.
    const ErrorKind error_kind = fault == ScriptClassFault::WrongCopy ? ErrorKind::type : ErrorKind::runtime;
    return error.refuse(error_kind, script_class_fault_text(kind, fault, name));
}

std::string script_class_short_name(std::string name, const std::string& base_name) {
    if (name.empty()) return base_name;
    // Strips the base name as a suffix, and only from a longer name, so the result is never empty
    // for a non-empty name. With the base \"Model\", \"RingModel\" becomes \"Ring\", while
    // \"Model\" and \"ModelRing\" stay as they are.
    if (name.size() > base_name.size() && name.ends_with(base_name)) name.resize(name.size() - base_name.size());
    return name;
}

// `name` is used by MissingArgument alone; other faults can pass an empty one.
std::string backed_call_fault_text(BackedCallFault fault, const std::string& name) {
    using F = BackedCallFault;
    switch (fault) {
        case F::ModelNotInitialized: return "Model instance is not initialized.";
        case F::MissingComponent: return "Missing component.";
        case F::KwargsNotDictionary: return "Extra arguments must be passed as a keyword arguments dict.";
        case F::ComponentNotComponent: return "'component' must be a Component instance.";
        case F::EmptyFrequencies: return "Argument 'frequencies' cannot be empty.";
        case F::EmptyPortMap: return "LumpedModel.start() requires a non-empty port_map.";
        case F::NoMnaMatrix:
            return "start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute.";
        case F::CopyNotModel: return "Model copy did not return a model.";
        case F::StepperSetupFailed: return "Time stepper setup failed.";
        case F::NoDefaultStepper: return "No default time stepper defined.";
        case F::StepperNotStepper: return "'time_stepper' must be an instance of the TimeStepper class or None.";
        case F::UndefinedComponent: return "Undefined component.";
        case F::StepperKwargsNotDictionary: return "'kwargs' must be a dictionary.";
        case F::MissingArgument: return "Missing required argument '" + name + "'.";
        case F::NegativeCarrierFrequency: return "'carrier_frequency' cannot be negative.";
        case F::TimeStepNotPositive: return "'time_step' must be positive.";
        case F::SetupComponentNotComponent: return "Argument 'component' must be a Component instance.";
        case F::RegistryNotDictionary: return "Class registry is not a dictionary.";
    }
    return {};
}

// Wrong object types map to type errors and numbers out of range to value errors. The default
// takes the rest, so a fault added without a case here becomes a runtime error, MissingArgument
// being one that relies on this.
ErrorKind backed_call_fault_kind(BackedCallFault fault) {
    using F = BackedCallFault;
    switch (fault) {
        case F::KwargsNotDictionary:
        case F::ComponentNotComponent:
        case F::CopyNotModel:
        case F::StepperNotStepper:
        case F::StepperKwargsNotDictionary:
        case F::SetupComponentNotComponent: return ErrorKind::type;
        case F::NegativeCarrierFrequency:
        case F::TimeStepNotPositive: return ErrorKind::value;
        default: return ErrorKind::runtime;
    }
}

bool refuse_backed_call(BackedCallFault fault, ErrorHandler& error, const std::string& name) {
    return error.refuse(backed_call_fault_kind(fault), backed_call_fault_text(fault, name));
}

bool check_carrier_frequency(double carrier_frequency, ErrorHandler& error) {
    // Written as a negated comparison, so zero and NaN both pass; carrier_frequency >= 0 would
    // refuse NaN.
    return !(carrier_frequency < 0) || refuse_backed_call(BackedCallFault::NegativeCarrierFrequency, error);
}

bool check_time_step(double time_step, ErrorHandler& error) {
    // Zero, negative values and NaN are refused, since NaN > 0 is false; positive infinity passes.
    return time_step > 0 || refuse_backed_call(BackedCallFault::TimeStepNotPositive, error);
}

// Gives `copy` the time stepper and, for a lumped model, the port map of `source`. A null `copy`
// is accepted only when the source has neither, as there is nothing to transfer. Returns false or
// the refusal's result on failure, with errors going to the handler inside `map`.
bool complete_model_copy(const Model& source, Model* copy, bool deep, DeepCopyMap& map) {
    if (source.time_stepper) {
        if (!copy) return refuse_backed_call(BackedCallFault::CopyNotModel, map.error);
        std::shared_ptr<TimeStepper> stepper = source.time_stepper->copy(deep, map);
        // The handler is checked as well as the pointer, since an error may have been reported
        // even though a stepper came back. Until both tests pass, the copy keeps the stepper it
        // had.
        if (!stepper || !map.error.ok()) return false;
        copy->time_stepper = std::move(stepper);
    }
    const auto* lumped = dynamic_cast<const LumpedModel*>(&source);
    if (!lumped) return true;
    // The cast also yields null for a null `copy`, so one test covers a missing copy and one that
    // is not a LumpedModel. A stepper assigned above remains in the copy after this refusal.
    auto* target = dynamic_cast<LumpedModel*>(copy);
    if (!target) return refuse_backed_call(BackedCallFault::CopyNotModel, map.error);
    // Plain assignment whatever `deep` says; the map is not passed through `map` as the stepper
    // is.
    target->port_map = lumped->port_map;
    return true;
}

}  // namespace lumo
