#include "circuit/script_class.h"

namespace lumo {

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
    }
    return {};
}

}  // namespace lumo
