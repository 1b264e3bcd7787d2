// Python-backed lumped models: records through the model class registry keep the port map, class names,
// and the MNA run loop's report of a runner without an MNA matrix.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../lmx_test_util.h"
#include "base/deep_copy.h"
#include "bindings/circuit/lumped_model.h"
#include "bindings/circuit/model.h"
#include "design/component.h"
#include "python_helpers.h"

namespace {

// RCFilterLumpedModel is the one class registered here, so its records can be read back. The class
// named just LumpedModel tests the class name without a prefix, Liar returns a number from
// __copy__, and Done is a runner that has finished but has None for its matrix.
const char* const DEFINITIONS = R"(
import lumora

class RCFilterLumpedModel(lumora.LumpedModel):
    def __init__(self, r=50.0):
        super().__init__(r=r)

    def start_mna(self, component, frequencies, **kwargs):
        return self.result

class LumpedModel(lumora.LumpedModel):
    pass

class Liar(lumora.LumpedModel):
    def __init__(self):
        super().__init__()

    def __copy__(self):
        return 3

class Done:
    status = {'message': 'success', 'progress': 100}
    mna_matrix = None

lumora.register_model_class(RCFilterLumpedModel)
)";

// Builds the namespace on first use and keeps it for the rest of the process, so globals set by
// one test stay visible to the next. The reference is never released.
PyObject* scope() {
    static PyObject* globals = [] {
        PyObject* dict = PyDict_New();
        PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
        PyRef done(PyRun_String(DEFINITIONS, Py_file_input, dict, dict));
        if (!done) PyErr_Print();
        return dict;
    }();
    return globals;
}

// Returns a new reference, or null after printing and clearing the exception. Statements return
// None, so a non-null result means that they ran.
PyObject* run(const char* code, bool statements = false) {
    PyObject* result = PyRun_String(code, statements ? Py_file_input : Py_eval_input, scope(), scope());
    if (!result) PyErr_Print();
    return result;
}

}  // namespace

TEST(PythonLumpedModel, RecordsKeepThePortMap) {
    PyRef object(run("RCFilterLumpedModel(r=25.0)"));
    ASSERT_TRUE(object);
    PyDict_SetItemString(scope(), "m", object.get());
    // The port map is set after construction, so a record holding just the constructor arguments
    // would lose it.
    PyRef done(run("m.port_map = {'P1': ('a', 'b', 50 - 1j), 'P2': ('c', 25)}\n", true));
    ASSERT_TRUE(done);
    auto model = model_from_python(object.get());
    ASSERT_TRUE(model);
    // The 'LumpedModel' ending is dropped from the class name.
    EXPECT_EQ(model->class_name(), "RCFilter");

    lumo::ErrorHandler error;
    auto streamed = lumo::testing::round_trip<lumo::Model>(model, error);
    ASSERT_TRUE(streamed) << error.message << error_text();
    auto json = lumo::Model::to_json(model, error);
    EXPECT_EQ(json["base_class"], "LumpedModel");
    // Goes through JSON text, so that the record is shown to survive being written out and parsed.
    auto read = lumo::Model::from_json(nlohmann::json::parse(json.dump()), error);
    ASSERT_TRUE(read) << error.message << error_text();
    for (const auto& back : {streamed, read}) {
        PyRef back_object(model_to_python(back));
        PyDict_SetItemString(scope(), "b", back_object.get());
        PyRef same(run("type(b) is RCFilterLumpedModel and b == m and b.port_map == m.port_map"));
        EXPECT_EQ(same.get(), Py_True);
    }
    // The same r but no port map: the port map takes part in equality.
    PyRef differs(run("RCFilterLumpedModel(r=25.0) != m"));
    EXPECT_EQ(differs.get(), Py_True);
}

TEST(PythonLumpedModel, ClassNamesAndMissingMnaMatrix) {
    PyRef plain(run("LumpedModel()"));
    ASSERT_TRUE(plain);
    // Dropping the ending here would leave an empty name, so the name stays whole.
    EXPECT_EQ(model_from_python(plain.get())->class_name(), "LumpedModel");

    PyRef object(run("RCFilterLumpedModel()"));
    PyDict_SetItemString(scope(), "m", object.get());
    PyRef done(run("m.result = Done()\n", true));
    ASSERT_TRUE(done);
    auto model = std::dynamic_pointer_cast<lumo::LumpedModel>(model_from_python(object.get()));
    ASSERT_TRUE(model);
    PyRef component_object(run("object()"));
    auto component = std::make_shared<lumo::Component>("c", nullptr);
    // The handle does not own the object; component_object keeps it alive during the run.
    component->peer = script_handle(component_object.get());
    lumo::ErrorHandler error;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(model->mna_matrix(component, {1e9}, true, nullptr, error));
    // The runner reports success at its first poll, so the progress line is finished before the
    // missing matrix is noticed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Starting...\rProgress: 100% \n");
    EXPECT_EQ(error.message, "start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute.");
    // The failure is in the error handler alone, with no Python exception left pending.
    EXPECT_EQ(error_text(), "");
    component->peer = nullptr;
}

TEST(PythonLumpedModel, CoreCopiesKeepThePortMap) {
    PyRef object(run("RCFilterLumpedModel(r=10.0)"));
    PyDict_SetItemString(scope(), "m", object.get());
    PyRef done(run("m.port_map = {'P': ('n', 'r', 30 + 1j)}\n", true));
    ASSERT_TRUE(done);
    auto model = std::dynamic_pointer_cast<lumo::LumpedModel>(model_from_python(object.get()));
    // Both kinds of copy must give a new core with its own Python object and an equal port map.
    for (const bool deep : {false, true}) {
        lumo::DeepCopyMap map;
        auto copy = std::dynamic_pointer_cast<lumo::LumpedModel>(model->copy(deep, map));
        ASSERT_TRUE(copy) << map.error.message;
        EXPECT_NE(copy, model);
        EXPECT_EQ(copy->port_map, model->port_map);
        EXPECT_NE(copy->peer, model->peer);
    }
    PyRef liar(run("Liar()"));
    lumo::DeepCopyMap map;
    // The 3 returned by __copy__ is refused, and the error arrives in the copy map's own handler.
    EXPECT_FALSE(model_from_python(liar.get())->copy(false, map));
    EXPECT_EQ(error_text(map.error), "TypeError: Method '__copy__' from lumped model did not return a 'LumpedModel' subclass.");
}
