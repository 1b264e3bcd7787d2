// Script-backed models fail through the ErrorHandler alone: a core caller sees the failure without
// asking any interpreter.

#include <gtest/gtest.h>

#include "base/deep_copy.h"
#include "circuit/s_matrix.h"
#include "design/component.h"
#include "design/model.h"
#include "design/time_stepper.h"
#include "stub_time_stepper.h"

using namespace lumo;

namespace {

// What a script-backed implementation hands over: the language's exception, opaque to the core.
class RaisedError : public ScriptError {
public:
    explicit RaisedError(std::string type_) : type(std::move(type_)) {}
    std::string type;
};

enum class Failing { SMatrix, Copy, StepperSetup };

// A model whose script raises in the step named by `failing` (a test double of a Python-backed model).
class FailingModel : public Model {
public:
    Failing failing;

    explicit FailingModel(Failing which) : failing(which) {}

    std::shared_ptr<Model> copy(bool, DeepCopyMap& map) const override {
        if (failing == Failing::Copy) return raise(map.error, "copy failed"), nullptr;
        return std::make_shared<FailingModel>(failing);
    }
    std::shared_ptr<SMatrix> s_matrix(const std::shared_ptr<Component>&, const std::vector<double>&, bool,
                                      ScriptObject*, ErrorHandler& error) override {
        // A message of the core's own reported first: the script failure still wins.
        error.set_error("Model evaluation failed.");
        return raise(error, "division by zero"), nullptr;
    }
    std::shared_ptr<TimeStepper> default_time_stepper() const override;
    bool equals(const Model& other, ErrorHandler&) const override { return &other == this; }

    static void raise(ErrorHandler& error, const char* text) {
        error.set_script_error(std::make_shared<RaisedError>("ZeroDivisionError"), text);
    }
};

class FailingStepper : public lumo::testing::RecordlessStepper {
public:
    std::shared_ptr<TimeStepper> copy(bool, DeepCopyMap&) const override { return std::make_shared<FailingStepper>(); }
    bool setup(const std::shared_ptr<Component>&, double, double, bool, ScriptObject*, ErrorHandler& error) override {
        FailingModel::raise(error, "setup failed");
        // A second script failure does not replace the first one.
        error.set_script_error(std::make_shared<RaisedError>("KeyError"), "later failure");
        return false;
    }
};

std::shared_ptr<TimeStepper> FailingModel::default_time_stepper() const { return std::make_shared<FailingStepper>(); }

struct FailureCase {
    Failing failing;
    const char* message;
};

const FailureCase FAILURES[] = {
    {Failing::SMatrix, "division by zero"},
    {Failing::Copy, "copy failed"},
    {Failing::StepperSetup, "setup failed"},
};

// Runs the step through the core entry a binding would call.
bool evaluate(Failing failing, const std::shared_ptr<Component>& component, ErrorHandler& error) {
    switch (failing) {
        case Failing::SMatrix: return Component::s_matrix(component, {2e14}, false, nullptr, error) != nullptr;
        case Failing::Copy: {
            DeepCopyMap map(error);
            return Component::copy(component, true, false, map, GeometryContext{}) != nullptr;
        }
        case Failing::StepperSetup:
            return Component::setup_time_stepper(component, 1e-12, 2e14, false, nullptr, error) != nullptr;
    }
    return true;
}

}  // namespace

TEST(ModelBoundary, ScriptFailuresReachTheErrorHandler) {
    for (const FailureCase& c : FAILURES) {
        auto component = std::make_shared<Component>("device", nullptr);
        component->models["Failing"] = std::make_shared<FailingModel>(c.failing);
        component->active_optical_model_name = "Failing";
        ErrorHandler error;
        EXPECT_FALSE(evaluate(c.failing, component, error)) << c.message;
        EXPECT_FALSE(error.ok()) << c.message;
        EXPECT_EQ(error.message, c.message);
        auto* raised = dynamic_cast<RaisedError*>(error.script_error.get());
        ASSERT_NE(raised, nullptr) << c.message;
        EXPECT_EQ(raised->type, "ZeroDivisionError");
    }
}
