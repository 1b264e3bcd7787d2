// Python-backed models, time steppers, random variables and parametric data: their records through the
// model class registry, core copies through a copy map, and the run loop with its progress output.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../lmx_test_util.h"
#include "base/deep_copy.h"
#include "base/script_hooks.h"
#include "base/properties.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/time_stepper.h"
#include "circuit/random_variable.h"
#include "circuit/s_matrix.h"
#include "design/component.h"
#include "python_helpers.h"
#include "storage/content_bytes.h"

namespace {

// Const records what start() was given in `seen` and returns whatever the test stored as `runner`.
// Runner hands out its statuses one per poll and repeats the last, so a run can be scripted step
// by step. Hidden raises when its class is read, Stepper keeps the arguments of its set-up in
// `state`, and s() builds a one-element S matrix. Const and Stepper are registered; Unregistered
// and Hidden are not.
const char* const DEFINITIONS = R"(
import lumora, numpy
from lumora.monte_carlo import RandomVariable

class Const(lumora.Model):
    def __init__(self, v=0.5, **kwargs):
        super().__init__(v=v, **kwargs)

    def start(self, component, frequencies, **kwargs):
        self.seen = (component, list(frequencies), kwargs)
        return self.runner

class Unregistered(lumora.Model):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

class Hidden(lumora.Model):
    @property
    def __class__(self):
        raise AttributeError("hidden")

class Stepper(lumora.TimeStepper):
    def __init__(self, order=1):
        super().__init__(order=order)

    def setup_state(self, **kwargs):
        self.state = kwargs

class Runner:
    def __init__(self, statuses, result=None):
        self.statuses = list(statuses)
        self.s_matrix = result

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]

def s(value=1.0):
    return lumora.SMatrix([1e14], {("A@0", "B@0"): [value]})

lumora.register_model_class(Const)
lumora.register_time_stepper_class(Stepper)
)";

// Runs the definitions once, on first use, and keeps the dictionary for the rest of the process,
// so the classes keep their identity across tests. If the definitions fail, the error is printed
// and the incomplete namespace is still returned.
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

// Evaluates an expression, or runs statements (returning None), in the definitions' namespace.
PyObject* run(const char* code, bool statements = false) {
    // The caller owns the result. On failure the exception is printed, which also clears it, and
    // null is returned.
    PyObject* result = PyRun_String(code, statements ? Py_file_input : Py_eval_input, scope(), scope());
    if (!result) PyErr_Print();
    return result;
}

// The dictionary takes its own reference, so the caller keeps and releases its own. The value
// lives until the name is set again, which may be in another test.
void set_global(const char* name, PyObject* value) { PyDict_SetItemString(scope(), name, value); }

// A component whose Python object is a plain object (the run loop only hands it to `start`).
struct FakeComponent {
    // Declared before the core, so it is destroyed after it. The peer handle does not own the
    // object; this member keeps it alive, and the destructor clears the handle first.
    PyRef object{run("object()")};
    std::shared_ptr<lumo::Component> core = std::make_shared<lumo::Component>("c", nullptr);
    FakeComponent() { core->peer = script_handle(object.get()); }
    ~FakeComponent() { core->peer = nullptr; }
};

}  // namespace

TEST(PythonModelRecords, StreamAndJsonGoThroughTheRegistry) {
    // The argument w is not in the signature of Const and travels through **kwargs. The values mix
    // a list, a string and a complex number to cover nested and non-JSON types.
    PyRef model_object(run("Const(v=[1, 'x'], w={'k': 2.5 + 1j})"));
    set_global("m", model_object.get());
    // These are set after construction, so the records must carry them besides the constructor
    // arguments.
    PyRef done(run("m.random_variables = [RandomVariable('v', value=1, stdev=0.1)]\n"
                   "m.time_stepper = Stepper(order=3)\n", true));
    ASSERT_TRUE(done);
    auto model = model_from_python(model_object.get());
    ASSERT_TRUE(model);

    lumo::ErrorHandler error;
    auto streamed = lumo::testing::round_trip<lumo::Model>(model, error);
    ASSERT_TRUE(streamed) << error.message << error_text();
    auto json = lumo::Model::to_json(model, error);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(json["name"], "Const");
    EXPECT_EQ(json["base_class"], "Model");
    // Parsing the dumped text shows that the record survives as text and not just as a value in
    // memory.
    auto read = lumo::Model::from_json(nlohmann::json::parse(json.dump()), error);
    ASSERT_TRUE(read) << error.message << error_text();
    for (const auto& back : {streamed, read}) {
        PyRef back_object(model_to_python(back));
        set_global("b", back_object.get());
        // The time stepper has to be equal but a different object: a record must not lead back to
        // the original.
        PyRef same(run("type(b) is Const and b == m and b.parametric_kwargs == m.parametric_kwargs and "
                       "b.random_variables == m.random_variables and b.time_stepper == m.time_stepper and "
                       "b.time_stepper is not m.time_stepper"));
        EXPECT_EQ(same.get(), Py_True);
    }
}

TEST(PythonModelRecords, UnregisteredClassesAreNotFound) {
    PyRef model_object(run("Unregistered(a=1)"));
    auto model = model_from_python(model_object.get());
    lumo::ErrorHandler error;
    // The model itself is valid; what fails is finding a class for the name in its record.
    EXPECT_FALSE(lumo::testing::round_trip<lumo::Model>(model, error));
    EXPECT_EQ(error_text(error), "RuntimeError: Model class 'Unregistered' not found in register: use the "
                            "'register_model_class' function to register the class before loading a lmx file.");
    lumo::ErrorHandler json_error;
    EXPECT_FALSE(lumo::Model::from_json(lumo::Model::to_json(model, json_error), json_error));
    // Only the part of the message naming the class and the register is compared for JSON.
    EXPECT_NE(error_text(json_error).find("'Unregistered' not found in register"), std::string::npos);
}

TEST(PythonModelRecords, EqualityByContentBytes) {
    // Stricter than Python's own equality, under which 1 == 1.0 and dictionaries ignore order.
    // Here the int and the float differ, and so do dictionaries filled in another order.
    PyRef same(run("Const(v=1) == Const(v=1) and Const(v=1) != Const(v=1.0) and "
                   "Const(v={'a': 1, 'b': 2}) != Const(v={'b': 2, 'a': 1})"));
    EXPECT_EQ(same.get(), Py_True);
}

TEST(PythonParametricData, Records) {
    lumo::ErrorHandler error;
    auto empty = make_py_parametric_data(nullptr, nullptr, nullptr);
    std::string bytes;
    // The record is collected in a string, so this writer has no stream behind it.
    lumo::LmxStream writer(std::shared_ptr<std::iostream>(), lumo::LmxStream::Write, error);
    ASSERT_TRUE(empty->write_lmx(bytes, writer, error));
    // With function, arguments and variables all absent, the record is a single zero byte.
    EXPECT_EQ(bytes, std::string(1, '\0'));

    // An empty dict survives the stream but reads back absent from JSON, as do empty variable lists.
    PyRef function(run("'build'")), kwargs(run("{}"));
    auto data = make_py_parametric_data(function.get(), kwargs.get(), nullptr);
    // The lambda is called on the spot, and its bytes become the input of the reader.
    lumo::testing::RawReader raw([&] {
        std::string record;
        data->write_lmx(record, writer, error);
        return record;
    }());
    auto streamed = std::static_pointer_cast<PyParametricData>(lumo::script_hooks().parametric_data->read_lmx(raw.stream(), error));
    ASSERT_TRUE(streamed) << error.message << error_text();
    // The pointer check matters: an empty dictionary must not turn into a missing one in the
    // stream.
    EXPECT_TRUE(streamed->kwargs && PyDict_Size(streamed->kwargs) == 0);
    EXPECT_TRUE(python_equal(streamed->function, function.get()));
    nlohmann::json json;
    ASSERT_TRUE(data->to_json(json, nullptr, error));
    // Empty arguments are written as an empty list, the same as empty variables, which is why the
    // reading below leaves both null.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"function": "build", "kwargs": [], "random_variables": []})"));
    auto read = std::static_pointer_cast<PyParametricData>(lumo::script_hooks().parametric_data->from_json(json, nullptr, error));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->kwargs);
    EXPECT_FALSE(read->random_variables);

    // A valid dictionary, but its integer key cannot be a keyword argument name, so writing fails.
    PyRef bad_key(run("{1: 2}"));
    auto unwritable = make_py_parametric_data(nullptr, bad_key.get(), nullptr);
    EXPECT_FALSE(unwritable->to_json(json, nullptr, error));
    EXPECT_EQ(error_text(error), "TypeError: 'parametric_kwargs' keys must be str.");
}

TEST(PythonParametricData, CopiesAndEquality) {
    PyRef function(run("'f'")), kwargs(run("{'a': [1]}")), variables(run("[RandomVariable('a', value=1)]"));
    auto data = make_py_parametric_data(function.get(), kwargs.get(), variables.get());
    lumo::DeepCopyMap map;
    // The shallow copy shares the argument dictionary and the variable list by pointer, so a
    // change made in place shows in both. The deep copy gets its own containers but still shares
    // the function.
    auto shallow = std::static_pointer_cast<PyParametricData>(data->copy(false, map));
    auto deep = std::static_pointer_cast<PyParametricData>(data->copy(true, map));
    ASSERT_TRUE(shallow && deep);
    EXPECT_EQ(shallow->kwargs, data->kwargs);
    EXPECT_EQ(shallow->random_variables, data->random_variables);
    EXPECT_EQ(deep->function, data->function);
    EXPECT_NE(deep->kwargs, data->kwargs);
    EXPECT_NE(deep->random_variables, data->random_variables);
    lumo::ErrorHandler error;
    // Equality goes by content: the deep copy has other containers and is still equal, while [2]
    // in place of [1] makes the data differ. Null is unequal, not an error.
    EXPECT_TRUE(data->equals(deep, error));
    PyRef other_kwargs(run("{'a': [2]}"));
    EXPECT_FALSE(data->equals(make_py_parametric_data(function.get(), other_kwargs.get(), variables.get()), error));
    EXPECT_FALSE(data->equals(nullptr, error));
}

TEST(PythonRandomVariableRecords, RoundTripWithoutParent) {
    // Covers a value with a deviation, a list of values, a range and a fixed value. The first also
    // has a parent, a technology, which its record does not carry.
    PyRef variables(run("[RandomVariable('n', lumora.basic_technology(), value=1 + 1j, stdev=0.5), "
                        "RandomVariable('d', values=['a', (1, 2)]), RandomVariable('u', value_range=(0, 2)), "
                        "RandomVariable('f', value=3)]"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(variables.get()); i++) {
        // A borrowed reference, valid while the list is alive.
        PyObject* item = PyList_GET_ITEM(variables.get(), i);
        auto core = shared_core_of<lumo::RandomVariable>(item);
        lumo::ErrorHandler error;
        auto streamed = lumo::testing::round_trip<lumo::RandomVariable>(core, error);
        auto read = lumo::RandomVariable::from_json(lumo::RandomVariable::to_json(core, error), error);
        ASSERT_TRUE(streamed && read) << error.message << error_text();
        for (const auto& back : {streamed, read}) {
            PyRef back_object(to_python(back));
            // Equality holds although the first variable lost its parent, so the parent does not
            // take part in it.
            EXPECT_TRUE(python_equal(back_object.get(), item)) << i;
            PyRef parent(PyObject_GetAttrString(back_object.get(), "parent"));
            EXPECT_EQ(parent.get(), Py_None);
        }
    }
}

namespace {

// These two give the different text calls one signature, so that the table below can hold them as
// function pointers.
std::string variable_text(PyObject* object) { return shared_core_of<lumo::RandomVariable>(object)->str(false); }
std::string model_class_text(PyObject* object) { return model_from_python(object)->class_name(); }

}  // namespace

// The texts of Python-backed cores may be built while an exception is pending (a message on an error
// path): the pending exception survives them, and a text that cannot be read leaves nothing behind.
TEST(PythonBackedText, LeavesThePendingErrorAsItWas) {
    // `pending` tells whether a KeyError is set before the text is built; it must then be the one
    // found afterwards.
    struct Case {
        const char* object;
        std::string (*text)(PyObject*);
        bool pending;
        const char* expected;
    };
    const Case cases[] = {
        {"RandomVariable('w', value=1)", variable_text, true, "Fixed random variable 'w'"},
        {"RandomVariable('w', value=1)", variable_text, false, "Fixed random variable 'w'"},
        {"RandomVariable('n', value=1, stdev=0.5)", variable_text, true, "Normal random variable 'n'"},
        {"RandomVariable('\\udc80', values=[1, 2])", variable_text, true, "Discrete random variable ''"},
        {"RandomVariable('\\udc80', values=[1, 2])", variable_text, false, "Discrete random variable ''"},
        {"RandomVariable.__new__(RandomVariable)", variable_text, true, "Fixed random variable ''"},
        {"Const()", model_class_text, true, "Const"},
        {"Unregistered()", model_class_text, false, "Unregistered"},
        {"Hidden()", model_class_text, true, "Model"},
        {"Hidden()", model_class_text, false, "Model"},
    };
    for (const Case& c : cases) {
        PyRef object(run(c.object));
        ASSERT_TRUE(object) << c.object;
        // Set after the object is created, because Python code must not be run with an exception
        // pending.
        if (c.pending) PyErr_SetString(PyExc_KeyError, "earlier");
        EXPECT_EQ(c.text(object.get()), c.expected) << c.object;
        // Reading the error also clears it, so the next case starts without one.
        EXPECT_EQ(error_text(), c.pending ? "KeyError: earlier" : "") << c.object;
    }
}

TEST(PythonModelCopy, DeepCopiesShareEarlierCopies) {
    PyRef a(run("Const(v=[1])"));
    set_global("a", a.get());
    // The arguments of b hold a itself, not a value equal to it.
    PyRef b(run("Const(v=a)"));
    auto core_a = model_from_python(a.get());
    auto core_b = model_from_python(b.get());
    core_a->properties = std::make_shared<lumo::Properties>();
    // One map serves both copies. Copying a first records its copy there, and the copy of b then
    // finds it instead of making a second one; separate maps would break the link between them.
    lumo::DeepCopyMap map;
    auto copy_a = core_a->copy(true, map);
    auto copy_b = core_b->copy(true, map);
    ASSERT_TRUE(copy_a && copy_b) << error_text();
    EXPECT_EQ(map.find<lumo::Model>(core_a.get()), copy_a);
    EXPECT_TRUE(copy_a->properties);
    PyRef object_a(model_to_python(copy_a)), object_b(model_to_python(copy_b));
    set_global("ca", object_a.get());
    set_global("cb", object_b.get());
    // The copy of b refers to the copy of a, and the list inside a was copied too, so nothing is
    // shared with the original.
    PyRef shared(run("cb.parametric_kwargs['v'] is ca and ca is not a and ca.parametric_kwargs['v'] is not "
                     "a.parametric_kwargs['v']"));
    EXPECT_EQ(shared.get(), Py_True);
    // Nothing is left in the map's memo after the copies.
    EXPECT_FALSE(map.memo);
}

TEST(PythonModelRun, ProgressLinesAndTheRunnersSMatrix) {
    FakeComponent component;
    PyRef model_object(run("Const()"));
    set_global("m", model_object.get());
    PyRef result(run("s(2.0)"));
    set_global("result", result.get());
    // The numbers test the rounding and the limits of the display: 42.9 is cut to 42, 150 is held
    // at 100 and -3 at 0. The success status ends the run.
    PyRef done(run("m.runner = Runner([{'message': 'running', 'progress': 42.9}, {'message': 'running', 'progress': "
                   "150}, {'message': 'running', 'progress': -3}, {'message': 'success', 'progress': 100}], result)\n",
                   true));
    ASSERT_TRUE(done);
    auto model = model_from_python(model_object.get());
    lumo::ErrorHandler error;
    PyRef kwargs(run("{'mode': 2}"));
    ::testing::internal::CaptureStdout();
    auto s_matrix = model->s_matrix(component.core, {1e14, 2e14}, true, script_handle(kwargs.get()), error);
    const std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s_matrix) << error_text();
    // The result is the runner's own S matrix core, not a copy.
    EXPECT_EQ(s_matrix, shared_core_of<lumo::SMatrix>(result.get()));
    // Each line returns to its start and overwrites the one before, with a spinner sign that
    // changes at each running status. The final line ends with a newline instead.
    EXPECT_EQ(output, "Starting\u2026\rProgress: 42% \\\rProgress: 100% |\rProgress: 0% /\rProgress: 100% \n");
    set_global("component", component.object.get());
    // start() receives the component's Python object, the frequencies in order and the extra
    // arguments with nothing added.
    PyRef seen(run("m.seen == (component, [1e14, 2e14], {'mode': 2})"));
    EXPECT_EQ(seen.get(), Py_True);

    // An S matrix from start is the result itself; nothing is printed without progress.
    PyRef direct(run("s(3.0)"));
    PyObject_SetAttrString(model_object.get(), "runner", direct.get());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(model->s_matrix(component.core, {1e14}, true, nullptr, error), shared_core_of<lumo::SMatrix>(direct.get()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Starting\u2026\rProgress: 100% \n");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(model->s_matrix(component.core, {1e14}, false, nullptr, error));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(PythonModelRun, Failures) {
    FakeComponent component;
    PyRef model_object(run("Const()"));
    set_global("m", model_object.get());
    auto model = model_from_python(model_object.get());
    // `output` is what follows the starting line, which every case prints.
    struct Case {
        const char* runner;
        const char* output;
        const char* error;
    };
    // In the first case, task b has no error entry and is left out of the message. The wrong
    // result type is noticed after the line for 100% is printed, while a progress that is not a
    // number fails before any progress is shown.
    const Case cases[] = {
        {"Runner([{'message': 'error', 'progress': 0, 'tasks': {'a': {'error': 'boom'}, 'b': {}}}])",
         "Progress: error\n", "RuntimeError: Model run resulted in error: \nError from task a: boom"},
        {"Runner([{'message': 'done', 'progress': 0}])", "Progress: error\n",
         "RuntimeError: Model status 'message' must be one of 'success', 'error', or 'running' (found 'done')."},
        {"Runner([{'message': 'success', 'progress': 100}], 5)", "Progress: 100% \n",
         "TypeError: Attribute 's_matrix' from model result is not an SMatrix instance."},
        {"Runner([{'message': 'running', 'progress': 'x'}])", "",
         "TypeError: Model status 'progress' must be a number in the range 0-100."},
    };
    for (const Case& c : cases) {
        PyRef runner(run(c.runner));
        // The same model serves every case, since start() reads the attribute at each call.
        PyObject_SetAttrString(model_object.get(), "runner", runner.get());
        lumo::ErrorHandler error;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(model->s_matrix(component.core, {1e14}, true, nullptr, error));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("Starting\u2026\r") + c.output) << c.runner;
        EXPECT_EQ(error_text(error), c.error);
    }
    lumo::ErrorHandler error;
    // An instance of a dictionary subclass is refused: the extra arguments must be a plain dict.
    PyRef subclass(run("type('D', (dict,), {})()"));
    EXPECT_FALSE(model->s_matrix(component.core, {1e14}, false, script_handle(subclass.get()), error));
    EXPECT_EQ(error_text(error), "TypeError: Extra arguments must be passed as a keyword arguments dict.");
    // This component has no Python object, so there is nothing to hand to start().
    auto orphan = std::make_shared<lumo::Component>("o", nullptr);
    EXPECT_FALSE(model->s_matrix(orphan, {1e14}, false, nullptr, error));
    EXPECT_EQ(error_text(error), "RuntimeError: Missing component.");
}

TEST(PythonModelRun, TimeStepperSetUpOnACopy) {
    FakeComponent component;
    PyRef model_object(run("Const()"));
    set_global("m", model_object.get());
    PyRef done(run("m.time_stepper = Stepper(order=2)\n", true));
    ASSERT_TRUE(done);
    auto model = model_from_python(model_object.get());
    PyRef kwargs(run("{'extra': 1}"));
    lumo::ErrorHandler error;
    // The result is a prepared copy of the model's stepper. The values given here reach
    // setup_state as keyword arguments, joined by those of the caller, such as `extra`.
    auto prepared = model->setup_time_stepper(component.core, 1e-12, 2e14, false, script_handle(kwargs.get()), error);
    ASSERT_TRUE(prepared) << error_text();
    EXPECT_NE(prepared, model->time_stepper);
    PyRef prepared_object(time_stepper_to_python(prepared));
    set_global("p", prepared_object.get());
    set_global("component", component.object.get());
    // The original has no `state`, so the set-up ran on the copy alone. Both still compare equal,
    // because attributes set during the set-up are not part of equality.
    PyRef state(run("p.state == {'component': component, 'time_step': 1e-12, 'carrier_frequency': 2e14, "
                    "'show_progress': False, 'extra': 1} and not hasattr(m.time_stepper, 'state') and "
                    "p == m.time_stepper"));
    EXPECT_EQ(state.get(), Py_True);
}
