// The messages of the kinds implemented by Python subclasses: each kind's names in every fault.

#include <gtest/gtest.h>

#include <string>

#include "circuit/script_class.h"

using namespace lumo;

TEST(ScriptClass, FaultsNameTheirKind) {
    using F = ScriptClassFault;
    const std::string ensure = ". Ensure derived __init__ calls super().__init__(...).";
    struct Case {
        const ScriptClassKind& kind;
        F fault;
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {MODEL_CLASS, F::PositionalArguments, "",
         "'Model.__init__()' takes no positional arguments. Use keyword arguments only in 'super().__init__(...)'."},
        {TIME_STEPPER_CLASS, F::PositionalArguments, "ignored",
         "'TimeStepper.__init__()' takes no positional arguments. Use keyword arguments only in "
         "'super().__init__(...)'."},
        // With a member, and without.
        {LUMPED_MODEL_CLASS, F::NotInitialized, "port_map",
         "LumpedModel instance is not initialized in 'port_map'" + ensure},
        {TIME_STEPPER_CLASS, F::NotInitialized, "", "TimeStepper instance is not initialized" + ensure},
        {LUMPED_MODEL_CLASS, F::MissingData, "", "Missing parametric data in lumped model."},
        {TIME_STEPPER_CLASS, F::MissingData, "", "Missing parametric data in time stepper."},
        {MODEL_CLASS, F::NoClass, "", "Unable to get class from model."},
        {MODEL_CLASS, F::NoClassName, "", "Unable to get attribute '__name__' from model class."},
        {LUMPED_MODEL_CLASS, F::InvalidClassName, "", "Invalid lumped model class name."},
        {TIME_STEPPER_CLASS, F::InvalidKwargs, "", "Invalid 'parametric_kwargs' in time stepper."},
        {MODEL_CLASS, F::InvalidKwargsKey, "", "Invalid 'parametric_kwargs' key in model."},
        {TIME_STEPPER_CLASS, F::RegistryNotDictionary, "", "TimeStepper class registry is not a dictionary."},
        {MODEL_CLASS, F::NotRegistered, "Ring",
         "Model class 'Ring' not found in register: use the 'register_model_class' function to register the class "
         "before loading a lmx file."},
        {TIME_STEPPER_CLASS, F::NotRegistered, "",
         "TimeStepper class '' not found in register: use the 'register_time_stepper_class' function to register "
         "the class before loading a lmx file."},
        {MODEL_CLASS, F::MissingStoredData, "Ring", "Missing parametric data in stored model of class 'Ring'."},
        {TIME_STEPPER_CLASS, F::NotBuilt, "Delay",
         "Unable to build time stepper from byte representation for class 'Delay'."},
        {MODEL_CLASS, F::WrongInstance, "make", "Object created by 'make' must be an instance of 'Model'."},
    };
    for (const Case& c : cases) EXPECT_EQ(script_class_fault_text(c.kind, c.fault, c.name), c.text) << c.text;
}
