// The messages of the kinds implemented by Python subclasses: each kind's names in every fault; the
// faults of calls into them and the completion of the copies their classes make.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "base/deep_copy.h"
#include "circuit/lumped_model.h"
#include "circuit/script_class.h"
#include "design/time_stepper.h"
#include "stub_time_stepper.h"

using namespace lumo;

TEST(ScriptClass, FaultsNameTheirKind) {
    using F = ScriptClassFault;
    // Starts with the full stop so that it can follow either the quoted member or the bare
    // sentence. It is a std::string because two literals cannot be joined with +.
    const std::string ensure = ". Ensure derived __init__ calls super().__init__(...).";
    struct Case {
        const ScriptClassKind& kind;
        F fault;
        // Its role depends on the fault: a member for NotInitialized, a class for NotRegistered
        // and MissingStoredData, a method for WrongCopy. PositionalArguments leaves it out of the
        // text, which the "ignored" row shows.
        std::string name;
        std::string text;
    };
    // The texts are compared literally, including spellings that differ between faults: the time
    // stepper kind reads "time stepper" in most rows but "time-stepper" in WrongCopy. An empty
    // class name is still quoted, as in "class ''".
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
        {MODEL_CLASS, F::WrongCopy, "__copy__", "Method '__copy__' from model did not return a 'Model' subclass."},
        {LUMPED_MODEL_CLASS, F::WrongCopy, "__deepcopy__",
         "Method '__deepcopy__' from lumped model did not return a 'LumpedModel' subclass."},
        {TIME_STEPPER_CLASS, F::WrongCopy, "__copy__",
         "Method '__copy__' from time-stepper did not return a 'TimeStepper' subclass."},
    };
    for (const Case& c : cases) EXPECT_EQ(script_class_fault_text(c.kind, c.fault, c.name), c.text) << c.text;
}

TEST(ScriptClass, RefusalsAreRuntimeErrorsButWrongCopies) {
    using F = ScriptClassFault;
    // Of the faults listed here only WrongCopy has the type kind, so a change to the mapping of
    // kinds needs a matching row.
    const std::pair<F, ErrorKind> cases[] = {
        {F::PositionalArguments, ErrorKind::runtime}, {F::NotInitialized, ErrorKind::runtime},
        {F::InvalidKwargsKey, ErrorKind::runtime},    {F::WrongInstance, ErrorKind::runtime},
        {F::WrongCopy, ErrorKind::type},
    };
    for (const auto& [fault, kind] : cases) {
        // The handler keeps its first error, so sharing one between rows would make the later rows
        // see the earlier message.
        ErrorHandler error;
        // The refusal returns false, which lets a caller report the fault and fail in one return
        // statement.
        EXPECT_FALSE(refuse_script_class(TIME_STEPPER_CLASS, fault, error, "__copy__"));
        EXPECT_EQ(error.message, script_class_fault_text(TIME_STEPPER_CLASS, fault, "__copy__"));
        EXPECT_EQ(error.kind, kind) << error.message;
        // The first refusal is kept.
        refuse_script_class(MODEL_CLASS, F::NoClass, error);
        // The second call used another kind and another fault, so an overwritten message could not
        // match this text.
        EXPECT_EQ(error.message, script_class_fault_text(TIME_STEPPER_CLASS, fault, "__copy__"));
    }
}

// The suffix match is case-sensitive and removes one occurrence at the end: "XModelModel" becomes
// "XModel", while "Remodel" is left alone. A name equal to the base is kept, because dropping it
// would leave nothing, and an empty name falls back to the base.
TEST(ScriptClass, ShortNamesDropTheBaseSuffix) {
    const struct {
        std::string name, base, expected;
    } cases[] = {
        {"RingModel", "Model", "Ring"},
        {"Ring", "Model", "Ring"},
        {"Model", "Model", "Model"},
        {"", "Model", "Model"},
        {"ModelRing", "Model", "ModelRing"},
        {"DiodeLumpedModel", "LumpedModel", "Diode"},
        // Only the whole base name is dropped.
        {"Remodel", "Model", "Remodel"},
        {"XModelModel", "Model", "XModel"},
    };
    for (const auto& c : cases) EXPECT_EQ(script_class_short_name(c.name, c.base), c.expected) << c.name;
}

TEST(BackedCall, FaultsCarryMessageAndKind) {
    using F = BackedCallFault;
    const struct {
        F fault;
        // Only the MissingArgument rows have a use for this. The second of them shows that an
        // empty name is still quoted, not dropped from the sentence.
        std::string name;
        std::string text;
        // The kind follows the fault: wrong object types are mostly type errors, numbers out of
        // range are value errors, and missing or uninitialized things are runtime errors.
        // NoMnaMatrix is runtime although its text speaks of a wrong return.
        ErrorKind kind;
    } cases[] = {
        {F::ModelNotInitialized, "", "Model instance is not initialized.", ErrorKind::runtime},
        {F::MissingComponent, "", "Missing component.", ErrorKind::runtime},
        {F::KwargsNotDictionary, "", "Extra arguments must be passed as a keyword arguments dict.", ErrorKind::type},
        {F::ComponentNotComponent, "", "'component' must be a Component instance.", ErrorKind::type},
        {F::EmptyFrequencies, "", "Argument 'frequencies' cannot be empty.", ErrorKind::runtime},
        {F::EmptyPortMap, "", "LumpedModel.start() requires a non-empty port_map.", ErrorKind::runtime},
        {F::NoMnaMatrix, "", "start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute.",
         ErrorKind::runtime},
        {F::CopyNotModel, "", "Model copy did not return a model.", ErrorKind::type},
        {F::StepperSetupFailed, "", "Time stepper setup failed.", ErrorKind::runtime},
        {F::NoDefaultStepper, "", "No default time stepper defined.", ErrorKind::runtime},
        {F::StepperNotStepper, "", "'time_stepper' must be an instance of the TimeStepper class or None.",
         ErrorKind::type},
        {F::UndefinedComponent, "", "Undefined component.", ErrorKind::runtime},
        {F::StepperKwargsNotDictionary, "", "'kwargs' must be a dictionary.", ErrorKind::type},
        {F::MissingArgument, "time_step", "Missing required argument 'time_step'.", ErrorKind::runtime},
        {F::MissingArgument, "", "Missing required argument ''.", ErrorKind::runtime},
        {F::NegativeCarrierFrequency, "", "'carrier_frequency' cannot be negative.", ErrorKind::value},
        {F::TimeStepNotPositive, "", "'time_step' must be positive.", ErrorKind::value},
        {F::SetupComponentNotComponent, "", "Argument 'component' must be a Component instance.", ErrorKind::type},
        {F::RegistryNotDictionary, "", "Class registry is not a dictionary.", ErrorKind::runtime},
    };
    for (const auto& c : cases) {
        // A new handler for each row, since an earlier refusal would otherwise hide this one.
        ErrorHandler error;
        EXPECT_FALSE(refuse_backed_call(c.fault, error, c.name));
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.message, c.text);
        EXPECT_EQ(error.kind, c.kind) << c.text;
    }
}

// The two rules treat NaN differently. The carrier is refused only when it compares below zero,
// which NaN and -0.0 do not, so both pass. The time step has to compare above zero, so NaN and
// both zeros are refused. Infinity passes both checks, and neither has a tolerance: -1e-300 is
// refused as a carrier and 5e-324, the smallest positive double, is accepted as a time step.
TEST(BackedCall, SetUpValueRules) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    const struct {
        double value;
        bool carrier_accepted, time_step_accepted;
    } cases[] = {
        {1e9, true, true},  {0.0, true, false},  {-0.0, true, false}, {-1e-300, false, false},
        {-inf, false, false}, {inf, true, true}, {nan, true, false},  {5e-324, true, true},
    };
    for (const auto& c : cases) {
        // Separate handlers, because a refused carrier would leave its error behind and make
        // step.ok() false for a valid time step.
        ErrorHandler carrier, step;
        EXPECT_EQ(check_carrier_frequency(c.value, carrier), c.carrier_accepted) << c.value;
        EXPECT_EQ(carrier.ok(), c.carrier_accepted);
        if (!carrier.ok()) {
            EXPECT_EQ(carrier.message, "'carrier_frequency' cannot be negative.");
        }
        EXPECT_EQ(check_time_step(c.value, step), c.time_step_accepted) << c.value;
        EXPECT_EQ(step.ok(), c.time_step_accepted);
        if (!step.ok()) {
            EXPECT_EQ(step.kind, ErrorKind::value);
        }
    }
}

namespace {

// A time stepper whose copy carries its label with a mark of the copy's depth, or fails.
class LabelStepper : public lumo::testing::RecordlessStepper {
public:
    std::string label;
    explicit LabelStepper(std::string text) : label(std::move(text)) {}
    // The new label records the depth that was asked for, so "s" copied deeply becomes "s deep"
    // and a second copy would show as a second mark.
    std::shared_ptr<TimeStepper> copy(bool deep, DeepCopyMap& map) const override {
        // The comma expression stores the error in the map's handler and then returns null. The
        // reason for the failure travels through the map, not the return value.
        if (label == "failing") return map.error.set_error("stepper copy failed"), nullptr;
        return std::make_shared<LabelStepper>(label + (deep ? " deep" : " shallow"));
    }
    // Accepts any arguments and changes nothing, as these tests are about copying.
    bool setup(const std::shared_ptr<Component>&, double, double, bool, ScriptObject*, ErrorHandler&) override {
        return true;
    }
};

// A model that is not a LumpedModel and so has nowhere to put a port map. Its copy() returns null
// because the test builds the copies itself, and equality is identity.
class PlainModel : public Model {
public:
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return nullptr; }
    bool equals(const Model& other, ErrorHandler&) const override { return &other == this; }
};

// The lumped counterpart of PlainModel: it inherits port_map and can be both a source and a valid
// target for one.
class PortedModel : public LumpedModel {
public:
    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return nullptr; }
    bool equals(const Model& other, ErrorHandler&) const override { return &other == this; }
};

// What the class's own copy method is taken to have produced, before the stepper and port map are
// added.
enum class Made { Nothing, Plain, Lumped };

}  // namespace

// complete_model_copy fills in a copy that already exists. A missing copy is an error only when
// the source has something to hand over, so the first row succeeds with no copy at all. A port map
// also needs a lumped target: a plain copy is refused with the same message as a missing one.
TEST(ModelCopy, ClassCopiesGetTheStepperAndPortMap) {
    const std::string not_model = "Model copy did not return a model.";
    const struct {
        const char* title;
        bool lumped;
        const char* stepper;  // the source's, none when null
        Made made;
        bool deep;
        std::string error;  // empty when the copy is completed
    } cases[] = {
        {"nothing to give", false, nullptr, Made::Nothing, false, ""},
        {"stepper, shallow", false, "s", Made::Plain, false, ""},
        {"stepper, deep", false, "s", Made::Lumped, true, ""},
        {"stepper without a model", false, "s", Made::Nothing, true, not_model},
        {"stepper copy fails", false, "failing", Made::Plain, false, "stepper copy failed"},
        {"port map", true, nullptr, Made::Lumped, false, ""},
        {"port map and stepper", true, "s", Made::Lumped, true, ""},
        {"port map without a lumped model", true, nullptr, Made::Plain, false, not_model},
        {"port map without a model", true, nullptr, Made::Nothing, false, not_model},
        // The stepper is copied first: its failure is the one reported.
        {"both fail", true, "failing", Made::Plain, false, "stepper copy failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::shared_ptr<Model> source;
        if (c.lumped) {
            auto lumped = std::make_shared<PortedModel>();
            // The two ports differ in each field, so swapped or partly copied entries would not
            // compare equal.
            lumped->port_map["P0"] = {"a", ground_terminal_name(), {50, 0}};
            lumped->port_map["P1"] = {"b", "c", {0, 25}};
            source = lumped;
        } else {
            source = std::make_shared<PlainModel>();
        }
        // Without a label the source keeps its default, empty stepper, and the copy is expected to
        // have none either.
        if (c.stepper) source->time_stepper = std::make_shared<LabelStepper>(c.stepper);
        // Stays null for Made::Nothing, which passes a null pointer to the function below.
        std::shared_ptr<Model> copy;
        if (c.made == Made::Plain) copy = std::make_shared<PlainModel>();
        if (c.made == Made::Lumped) copy = std::make_shared<PortedModel>();
        // The map also carries the error handler, so each case needs its own to start without an
        // error.
        DeepCopyMap map;
        // The return value has to agree with the handler: true exactly when no error is expected.
        EXPECT_EQ(complete_model_copy(*source, copy.get(), c.deep, map), c.error.empty());
        EXPECT_EQ(map.error.message, c.error);
        if (!c.error.empty()) {
            // A missing or unsuitable copy is a type error, while the stepper's own failure keeps
            // the runtime kind it was reported with. What the copy holds after a failure is not
            // checked.
            EXPECT_EQ(map.error.kind, c.error == not_model ? ErrorKind::type : ErrorKind::runtime);
            continue;
        }
        // Success without a copy happens in the "nothing to give" row, where there is nothing
        // further to inspect.
        if (!copy) continue;
        // dynamic_cast of a null pointer gives null, so this also works for a copy without a
        // stepper.
        auto* stepper = dynamic_cast<LabelStepper*>(copy->time_stepper.get());
        if (c.stepper) {
            ASSERT_NE(stepper, nullptr);
            // Even a shallow model copy gets its own stepper and does not share the source's.
            EXPECT_NE(copy->time_stepper, source->time_stepper);
            // Shows that the depth flag reaches the stepper and that it is copied once: "s" with
            // deep set must read "s deep".
            EXPECT_EQ(stepper->label, std::string(c.stepper) + (c.deep ? " deep" : " shallow"));
        } else {
            EXPECT_EQ(copy->time_stepper, nullptr);
        }
        if (auto* target = dynamic_cast<LumpedModel*>(copy.get())) {
            // A lumped copy of a plain source, as in "stepper, deep", succeeds and keeps an empty
            // port map.
            EXPECT_EQ(target->port_map.size(), c.lumped ? 2u : 0u);
            if (c.lumped) {
                // The cast is valid because c.lumped means the source was built as a PortedModel
                // above.
                EXPECT_EQ(target->port_map, static_cast<LumpedModel&>(*source).port_map);
            }
        }
    }
}
