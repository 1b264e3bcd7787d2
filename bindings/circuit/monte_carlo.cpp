// The Monte Carlo S-matrix driver: S matrices of a component over samples of the random variables of the
// component, the components it references, their technologies and models. Every updated object is rebuilt
// from the keyword arguments it had before the run, also when a sample fails.

#include <chrono>
#include <random>
#include <thread>
#include <unordered_set>

#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/functions.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/model_runner.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/random_variable.h"
#include "bindings/design/component.h"
#include "circuit/s_matrix.h"
#include "circuit/sample_plan.h"
#include "design/component.h"
#include "design/reference.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

constexpr std::size_t MAX_VARIABLES = 62;
constexpr auto POLL_PERIOD = std::chrono::milliseconds(300);
// Frequencies below this make a run electrical.
constexpr double ELECTRICAL_LIMIT = 6e12;

const char* const UPDATE_KEYS[3] = {"technology_updates", "component_updates", "model_updates"};

PyRef borrowed(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
}

// Variables of one object by name, in insertion order (a later variable of a name replaces the earlier).
struct VariableSet {
    std::vector<std::pair<std::string, PyRef>> items;

    void put(const std::string& name, PyObject* variable) {
        for (auto& [existing, value] : items)
            if (existing == name) {
                value = borrowed(variable);
                return;
            }
        items.emplace_back(name, borrowed(variable));
    }
};

// Objects with their variables, in insertion order.
template <class T>
struct ObjectVariables {
    std::vector<std::pair<std::shared_ptr<T>, VariableSet>> entries;

    VariableSet& at(const std::shared_ptr<T>& object) {
        for (auto& [key, set] : entries)
            if (key == object) return set;
        return entries.emplace_back(object, VariableSet()).second;
    }
    bool contains(const T* object) const {
        for (const auto& entry : entries)
            if (entry.first.get() == object) return true;
        return false;
    }
};

// Variables without repeats (by identity), in insertion order.
struct VariableList {
    std::vector<PyRef> items;

    void add(PyObject* variable) {
        for (const PyRef& item : items)
            if (item.get() == variable) return;
        items.push_back(borrowed(variable));
    }
};

struct ReferenceUpdates {
    PyRef ref_spec;
    VariableList sets[3];
};

PyRandomVariable& variable_core(PyObject* variable) { return core_of<PyRandomVariable>(variable); }

PyObject* variable_value(PyObject* variable) {
    PyObject* value = variable_core(variable).value;
    return value ? value : Py_None;
}

bool is_component(PyObject* object) { return PyObject_TypeCheck(object, &python_type<Component>()); }
bool is_technology(PyObject* object) { return PyObject_TypeCheck(object, &python_type<Technology>()); }

PyObject* object_of(const std::shared_ptr<BaseType>& object) {
    PyObject* result = object ? to_python(object) : nullptr;
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing base object.");
    return result;
}

PyParametricData* python_data(const std::shared_ptr<ParametricData>& data) {
    return dynamic_cast<PyParametricData*>(data.get());
}

// Calls object.update(*args, **kwargs); false with the Python error.
bool call_update(PyObject* object, PyObject* args, PyObject* kwargs) {
    PyRef update(PyObject_GetAttrString(object, "update"));
    PyRef result(update ? PyObject_Call(update.get(), args, kwargs) : nullptr);
    return bool(result);
}

// Issues a RuntimeWarning; false when the warning raised.
bool warn(const char* format, PyObject* a, PyObject* b) {
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, format, a, b) == 0;
}

class Driver {
public:
    PyObject* run(PyObject* args, PyObject* kwargs);

private:
    bool parse(PyObject* args, PyObject* kwargs);
    bool take_component(PyObject* argument);
    bool take_main(const char* suffix);
    bool call_component_function(PyObject* kwargs);
    bool collect_variables(PyObject* args);
    bool place(PyObject* variable);
    bool add_attached(PyObject* owner, const std::shared_ptr<ParametricData>& data);
    bool add_named(PyObject* item);
    bool add_reference_updates(PyObject* item);
    bool walk(const std::shared_ptr<Component>& start, PyObject* positional,
              std::vector<std::pair<std::shared_ptr<Component>, VariableSet>>& list, bool& result);
    bool order_updates();
    bool save_kwargs();
    bool fill(PyObject* scratch, const VariableSet& variables);
    bool run_samples(const SamplePlan& plan, PyObject* results, PyObject* variables_list);
    bool poll(std::size_t& running, PyObject* results);
    bool reset();

    // Arguments.
    std::vector<double> frequencies_;
    int classification_ = 0;
    int show_progress_ = 1;
    long long random_samples_ = 0;
    long long corner_samples_ = 0;
    double corner_coverage_ = 0.95;
    long long parallel_jobs_ = 0;
    int chain_technology_updates_ = 1;
    int chain_component_updates_ = 1;
    PyRef component_args_;
    PyRef component_kwargs_;
    PyRef model_kwargs_;
    PyRef callback_;
    PyRef component_function_;
    uint32_t seed_ = 0;

    // The main objects, current through the run.
    std::shared_ptr<Component> component_;
    std::shared_ptr<Technology> technology_;
    std::shared_ptr<Model> model_;
    PyRef component_object_;
    // The objects the run started with, which the current ones stand for.
    std::shared_ptr<Technology> first_technology_;
    std::shared_ptr<Component> first_component_;
    std::shared_ptr<Model> first_model_;

    ObjectVariables<Component> component_variables_;
    ObjectVariables<Technology> technology_variables_;
    ObjectVariables<Model> model_variables_;
    std::vector<ReferenceUpdates> reference_updates_;
    VariableList reference_variables_;

    std::vector<PyRef> sampled_;
    std::vector<std::pair<std::shared_ptr<Component>, VariableSet>> update_list_;
    std::unordered_set<const Component*> visited_;
    std::vector<PyRef> update_order_;
    std::vector<std::pair<std::shared_ptr<Technology>, PyRef>> saved_technologies_;
    std::vector<std::pair<std::shared_ptr<Component>, PyRef>> saved_components_;
    std::vector<std::pair<std::shared_ptr<Model>, PyRef>> saved_models_;
    bool saved_ = false;

    PyRef model_call_kwargs_;
    PyRef scratch_;
    std::vector<PyRef> runners_;
};

bool Driver::parse(PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) < 2) {
        PyErr_SetString(PyExc_TypeError, "'s_matrix' expects at least 2 positional arguments: component and frequencies.");
        return false;
    }
    frequencies_ = parse_doubles(PyTuple_GET_ITEM(args, 1), "frequencies", true);
    if (PyErr_Occurred()) return false;
    for (double f : frequencies_)
        if (f < ELECTRICAL_LIMIT) classification_ = 1;

    static const char* keywords[] = {"show_progress", "random_samples", "corner_samples", "corner_coverage",
                                     "random_seed", "parallel_jobs", "chain_technology_updates",
                                     "chain_component_updates", "component_args", "component_kwargs", "model_kwargs",
                                     "callback_fn", nullptr};
    PyObject* random_seed = Py_None;
    PyRef empty(PyTuple_New(0));
    if (!empty) return false;
    PyObject* component_args = empty.get();
    PyObject *component_kwargs = nullptr, *model_kwargs = nullptr, *callback = nullptr;
    if (!PyArg_ParseTupleAndKeywords(empty.get(), kwargs, "|$pLLdOLppOOOO:s_matrix", const_cast<char**>(keywords),
                                     &show_progress_, &random_samples_, &corner_samples_, &corner_coverage_,
                                     &random_seed, &parallel_jobs_, &chain_technology_updates_,
                                     &chain_component_updates_, &component_args, &component_kwargs, &model_kwargs,
                                     &callback))
        return false;
    if (!(corner_coverage_ > 0 && corner_coverage_ < 1)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'corner_coverage' must be strictly between 0 and 1.");
        return false;
    }
    if (!PyTuple_Check(component_args)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_args' must be a tuple.");
        return false;
    }
    if (component_kwargs && !PyDict_Check(component_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_kwargs' must be a dict.");
        return false;
    }
    if (model_kwargs && !PyDict_Check(model_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'model_kwargs' must be a dict.");
        return false;
    }
    if (callback == Py_None) callback = nullptr;
    if (callback && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'callback_fn' must be callable.");
        return false;
    }
    if (random_seed == Py_None) {
        seed_ = std::random_device()();
    } else {
        if (!PyLong_Check(random_seed)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'random_seed' must be an integer.");
            return false;
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(random_seed, &overflow);
        if (value == -1 && PyErr_Occurred()) return false;
        if (overflow || value < INT32_MIN || value > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "Argument 'random_seed' does not fit in a signed 32-bit integer.");
            return false;
        }
        seed_ = static_cast<uint32_t>(static_cast<int32_t>(value));
    }
    component_args_ = borrowed(component_args);
    component_kwargs_ = borrowed(component_kwargs);
    model_kwargs_ = borrowed(model_kwargs);
    callback_ = borrowed(callback);
    return true;
}

// The main component's technology and active model (and the Python objects); `suffix` ends the message of
// a missing model (" after update" once the run has started).
bool Driver::take_main(const char* suffix) {
    technology_ = component_->technology;
    model_ = component_->active_model(classification_);
    if (!model_) {
        PyErr_Format(PyExc_RuntimeError, "Component '%s' has no active %s model%s.", component_->name.c_str(),
                     classification_ ? "electrical" : "optical", suffix);
        return false;
    }
    if (!model_->peer) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return false;
    }
    return true;
}

// Calls the component function with the component arguments and `kwargs`; the result becomes the main
// component.
bool Driver::call_component_function(PyObject* kwargs) {
    PyRef result(PyObject_Call(component_function_.get(), component_args_.get(), kwargs));
    if (!result) return false;
    if (!is_component(result.get())) {
        PyErr_SetString(PyExc_TypeError, "Return object from 'component' function must be a Component instance.");
        return false;
    }
    component_ = component_from_python(result.get());
    component_object_ = std::move(result);
    return true;
}

bool Driver::take_component(PyObject* argument) {
    if (is_component(argument)) {
        component_ = component_from_python(argument);
        component_object_ = borrowed(argument);
    } else if (PyCallable_Check(argument)) {
        component_function_ = borrowed(argument);
        if (!call_component_function(component_kwargs_.get())) return false;
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'component' must be a Component instance or a callable that returns a Component "
                        "instance.");
        return false;
    }
    if (!component_) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
        return false;
    }
    if (!take_main("")) return false;
    first_component_ = component_;
    first_technology_ = technology_;
    first_model_ = model_;
    return true;
}

// Puts a resolved variable into the map of its parent (variables of other parents are not used).
bool Driver::place(PyObject* variable) {
    PyRandomVariable& core = variable_core(variable);
    PyObject* parent = core.parent;
    if (!parent || parent == Py_None) return true;
    std::string name;
    if (!core.name || !python_to_utf8(core.name, name)) return false;
    if (is_component(parent)) {
        if (auto c = component_from_python(parent)) component_variables_.at(c).put(name, variable);
    } else if (is_technology(parent)) {
        technology_variables_.at(shared_core_of<Technology>(parent)).put(name, variable);
    } else if (is_model(parent)) {
        if (auto m = model_from_python(parent)) model_variables_.at(m).put(name, variable);
    }
    return true;
}

// The random variables attached to an object, with their parent set to it.
bool Driver::add_attached(PyObject* owner, const std::shared_ptr<ParametricData>& data) {
    PyParametricData* record = python_data(data);
    if (!owner || !record || !record->random_variables || !PyList_Check(record->random_variables)) return true;
    PyRef items(PySequence_List(record->random_variables));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!is_random_variable(item)) continue;
        set_random_variable_parent(item, owner);
        if (!place(item)) return false;
    }
    return true;
}

// (name, object) and (name, object, random_variable_kwargs).
bool Driver::add_named(PyObject* item) {
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* target = PyTuple_GET_ITEM(item, 1);
    PyRef owner;
    if (PyUnicode_Check(target)) {
        std::string which;
        if (!python_to_utf8(target, which)) return false;
        if (which == "component") owner = borrowed(component_object_.get());
        else if (which == "technology") owner = PyRef(object_of(technology_));
        else if (which == "model") owner = borrowed(python_of(model_->peer));
        else {
            PyErr_SetString(PyExc_TypeError, "'object' string can only be 'component', 'model', or 'technology'.");
            return false;
        }
        if (!owner) return false;
    } else if (is_component(target) || is_technology(target) || is_model(target)) {
        owner = borrowed(target);
    } else {
        PyErr_SetString(PyExc_TypeError, "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'.");
        return false;
    }
    if (PyTuple_GET_SIZE(item) == 3) {
        PyObject* options = PyTuple_GET_ITEM(item, 2);
        if (!PyDict_Check(options)) {
            PyErr_SetString(PyExc_TypeError, "Random variable arguments must be given as a dictionary.");
            return false;
        }
        PyRef positional(PyTuple_Pack(2, name, owner.get()));
        if (!positional) return false;
        std::shared_ptr<PyRandomVariable> made = parse_random_variable(positional.get(), options);
        if (!made) return false;
        PyRef variable(random_variable_to_python(made));
        return variable && place(variable.get());
    }
    PyParametricData* data = object_parametric_data(owner.get());
    if (!data) return false;
    if (data->random_variables && PyList_Check(data->random_variables)) {
        PyRef items(PySequence_List(data->random_variables));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
            PyObject* candidate = PyList_GET_ITEM(items.get(), i);
            if (!is_random_variable(candidate) || !variable_core(candidate).name) continue;
            const int same = PyObject_RichCompareBool(variable_core(candidate).name, name, Py_EQ);
            if (same < 0) return false;
            if (!same) continue;
            set_random_variable_parent(candidate, owner.get());
            return place(candidate);
        }
    }
    std::string text;
    if (!python_to_utf8(name, text)) return false;
    PyErr_Format(PyExc_KeyError, "%S does not have a random variable '%s'.", owner.get(), text.c_str());
    return false;
}

// (ref_spec, updates[, ignored]).
bool Driver::add_reference_updates(PyObject* item) {
    PyObject* ref_spec = PyTuple_GET_ITEM(item, 0);
    PyObject* updates = PyTuple_GET_ITEM(item, 1);
    if (!PyTuple_Check(ref_spec) || !PyDict_Check(updates)) {
        PyErr_SetString(PyExc_TypeError,
                        "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a dictionary.");
        return false;
    }
    ReferenceUpdates entry;
    entry.ref_spec = borrowed(ref_spec);
    bool any = false;
    for (int k = 0; k < 3; k++) {
        PyObject* value = PyDict_GetItemString(updates, UPDATE_KEYS[k]);
        if (!value) continue;
        if (!PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "'updates[\"%s\"]' be a sequence of 'RandomVariable' instances.",
                         UPDATE_KEYS[k]);
            return false;
        }
        PyRef items(PySequence_List(value));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
            PyObject* variable = PyList_GET_ITEM(items.get(), i);
            if (!is_random_variable(variable)) {
                PyErr_Format(PyExc_TypeError, "'updates[\"%s\"][%zd]' is not a 'RandomVariable' instance.",
                             UPDATE_KEYS[k], i);
                return false;
            }
            entry.sets[k].add(variable);
            reference_variables_.add(variable);
            any = true;
        }
    }
    if (any) reference_updates_.push_back(std::move(entry));
    return true;
}

bool Driver::collect_variables(PyObject* args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count == 2) {
        PyRef technology_object(technology_ ? object_of(technology_) : nullptr);
        if (technology_ && !technology_object) return false;
        return add_attached(component_object_.get(), component_->parametric_data) &&
               add_attached(technology_object.get(), technology_ ? technology_->parametric_data : nullptr) &&
               add_attached(python_of(model_->peer), model_->parametric_data);
    }
    for (Py_ssize_t i = 2; i < count; i++) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (is_random_variable(item)) {
            PyObject* parent = variable_core(item).parent;
            if (!parent || parent == Py_None) set_random_variable_parent(item, component_object_.get());
            if (!place(item)) return false;
        } else if (PyTuple_Check(item) && (PyTuple_GET_SIZE(item) == 2 || PyTuple_GET_SIZE(item) == 3)) {
            if (!(PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) ? add_named(item) : add_reference_updates(item)))
                return false;
        } else {
            PyErr_SetString(PyExc_TypeError,
                            "Arguments must be RandomVariable instances or tuples of length 2 or 3 with "
                            "'(parameter_name, object)', '(parameter_name, object, random_variable_kwargs)', or "
                            "'(ref_spec, updates)'.");
            return false;
        }
    }
    return true;
}

bool Driver::walk(const std::shared_ptr<Component>& start, PyObject* positional,
                  std::vector<std::pair<std::shared_ptr<Component>, VariableSet>>& list, bool& result) {
    const HierarchyLevel level;
    bool needs = chain_technology_updates_ && start->technology && technology_variables_.contains(start->technology.get());
    for (const auto& reference : start->references) {
        const std::shared_ptr<Component>& child = reference->component;
        if (!child || visited_.count(child.get())) continue;
        bool child_result = false;
        PyRef empty(PyTuple_New(0));
        if (!empty || !walk(child, empty.get(), list, child_result)) return false;
        needs = needs || (chain_component_updates_ && child_result);
    }
    visited_.insert(start.get());
    for (auto it = component_variables_.entries.begin(); it != component_variables_.entries.end(); ++it) {
        if (it->first != start) continue;
        list.emplace_back(start, std::move(it->second));
        component_variables_.entries.erase(it);
        result = true;
        return true;
    }
    PyParametricData* data = python_data(start->parametric_data);
    if (needs && data && data->function) {
        const bool matches = parametric_result_matches(start, positional);
        if (PyErr_Occurred()) return false;
        if (matches) {
            list.emplace_back(start, VariableSet());
        } else if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                    "Component '%s' will not be updated because it has been modified after creation.",
                                    start->name.c_str()) < 0) {
            return false;
        }
    }
    result = needs;
    return true;
}

bool Driver::order_updates() {
    bool ignored = false;
    if (!walk(component_, component_args_.get(), update_list_, ignored)) return false;
    while (!component_variables_.entries.empty()) {
        std::vector<std::pair<std::shared_ptr<Component>, VariableSet>> list;
        PyRef empty(PyTuple_New(0));
        const std::shared_ptr<Component> first = component_variables_.entries.front().first;
        if (!empty || !walk(first, empty.get(), list, ignored)) return false;
        // A component visited before keeps its variables: it is updated where the walk met it.
        if (!component_variables_.entries.empty() && component_variables_.entries.front().first == first) {
            list.emplace_back(first, std::move(component_variables_.entries.front().second));
            component_variables_.entries.erase(component_variables_.entries.begin());
        }
        update_list_.insert(update_list_.begin(), std::make_move_iterator(list.begin()),
                            std::make_move_iterator(list.end()));
    }
    return true;
}

// A copy of an object's keyword arguments (attaching an empty record when it has none).
PyRef saved_kwargs(std::shared_ptr<ParametricData>& slot) {
    if (!python_data(slot)) slot = make_py_parametric_data(nullptr, nullptr, nullptr);
    PyObject* kwargs = python_data(slot)->kwargs;
    if (!kwargs || kwargs == Py_None) return PyRef(PyDict_New());
    return PyRef(PyDict_Check(kwargs) ? PyDict_Copy(kwargs) : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), kwargs));
}

bool Driver::save_kwargs() {
    for (auto& [technology, variables] : technology_variables_.entries) {
        PyRef saved(saved_kwargs(technology->parametric_data));
        if (!saved) return false;
        saved_technologies_.emplace_back(technology, std::move(saved));
        for (auto& [name, variable] : variables.items) update_order_.push_back(borrowed(variable.get()));
    }
    for (auto& [component, variables] : update_list_) {
        PyRef saved(saved_kwargs(component->parametric_data));
        if (!saved) return false;
        saved_components_.emplace_back(component, std::move(saved));
        for (auto& [name, variable] : variables.items) update_order_.push_back(borrowed(variable.get()));
    }
    for (auto& [model, variables] : model_variables_.entries) {
        PyRef saved(saved_kwargs(model->parametric_data));
        if (!saved) return false;
        saved_models_.emplace_back(model, std::move(saved));
        for (auto& [name, variable] : variables.items) update_order_.push_back(borrowed(variable.get()));
    }
    for (const PyRef& variable : reference_variables_.items) update_order_.push_back(borrowed(variable.get()));
    saved_ = true;
    return true;
}

bool Driver::fill(PyObject* scratch, const VariableSet& variables) {
    PyDict_Clear(scratch);
    for (const auto& [name, variable] : variables.items)
        if (PyDict_SetItemString(scratch, name.c_str(), variable_value(variable.get())) < 0) return false;
    return true;
}

// Polls the unfinished runners in row order; false with a Python error.
bool Driver::poll(std::size_t& running, PyObject* results) {
    for (std::size_t row = 0; row < runners_.size(); row++) {
        PyObject* runner = runners_[row].get();
        if (!runner) continue;
        std::string message;
        if (!read_runner_status(runner, &message, nullptr, nullptr)) return false;
        if (message == "success") {
            PyRef s_matrix(runner_s_matrix(runner));
            if (!s_matrix) return false;
            PyObject* tuple = PyList_GET_ITEM(results, row);
            const Py_ssize_t last = PyTuple_GET_SIZE(tuple) - 1;
            PyObject* old = PyTuple_GET_ITEM(tuple, last);
            PyTuple_SET_ITEM(tuple, last, s_matrix.release());
            Py_DECREF(old);
            runners_[row].reset();
            running--;
            if (show_progress_) write_progress("Sample " + std::to_string(row + 1) + " done.\n");
        } else if (message == "error") {
            if (!PyErr_Occurred()) raise_runner_status_error("Model run resulted in error", runner);
            return false;
        } else if (message != "running") {
            PyErr_Format(PyExc_RuntimeError,
                         "Model status 'message' must be one of 'success', 'error', or 'running' (found '%s').",
                         message.c_str());
            return false;
        }
    }
    return true;
}

bool Driver::run_samples(const SamplePlan& plan, PyObject* results, PyObject* variables_list) {
    const std::size_t rows = plan.rows();
    PyRef callback_args;
    if (callback_) {
        PyRef variables(PyList_AsTuple(variables_list));
        callback_args.reset(variables ? PyTuple_Pack(2, component_object_.get(), variables.get()) : nullptr);
        if (!callback_args) return false;
    }
    model_call_kwargs_.reset(model_kwargs_ ? PyDict_Copy(model_kwargs_.get()) : PyDict_New());
    PyRef updates(PyDict_New());
    scratch_.reset(PyDict_New());
    if (!model_call_kwargs_ || !updates || !scratch_ ||
        PyDict_SetItemString(model_call_kwargs_.get(), "updates", updates.get()) < 0)
        return false;
    // Equal ref_specs share one dict that holds the keys of all of them.
    for (const ReferenceUpdates& entry : reference_updates_) {
        PyObject* target = PyDict_GetItemWithError(updates.get(), entry.ref_spec.get());
        if (!target && PyErr_Occurred()) return false;
        PyRef made;
        if (!target) {
            made.reset(PyDict_New());
            if (!made || PyDict_SetItem(updates.get(), entry.ref_spec.get(), made.get()) < 0) return false;
            target = made.get();
        }
        for (int k = 0; k < 3; k++) {
            if (entry.sets[k].items.empty() || PyDict_GetItemString(target, UPDATE_KEYS[k])) continue;
            PyRef dict(PyDict_New());
            if (!dict || PyDict_SetItemString(target, UPDATE_KEYS[k], dict.get()) < 0) return false;
        }
    }

    runners_.clear();
    runners_.resize(rows);
    std::size_t running = 0;
    PyRef empty(PyTuple_New(0));
    if (!empty) return false;
    for (std::size_t i = 0; i < rows; i++) {
        if (show_progress_)
            write_progress("Starting sample " + std::to_string(i + 1) + " of " + std::to_string(rows) + "\u2026\n");
        for (std::size_t k = 0; k < sampled_.size(); k++) {
            PyRef value(variable_core(sampled_[k].get()).set_by_cdf(plan.row(i)[k]));
            if (!value) return false;
        }
        for (const auto& [technology, variables] : technology_variables_.entries) {
            const auto& current = technology == first_technology_ ? technology_ : technology;
            PyRef object(object_of(current));
            if (!object || !fill(scratch_.get(), variables) || !call_update(object.get(), empty.get(), scratch_.get()))
                return false;
        }
        for (const auto& [updated, variables] : update_list_) {
            if (!fill(scratch_.get(), variables)) return false;
            if (updated == first_component_) {
                if (component_kwargs_ && PyDict_Merge(scratch_.get(), component_kwargs_.get(), 0) < 0) return false;
                if (component_function_) {
                    if (!call_component_function(scratch_.get())) return false;
                } else if (!call_update(component_object_.get(), component_args_.get(), scratch_.get())) {
                    return false;
                }
                if (!take_main(" after update")) return false;
            } else {
                PyRef object(object_of(updated));
                if (!object || !call_update(object.get(), empty.get(), scratch_.get())) return false;
            }
        }
        for (const auto& [updated, variables] : model_variables_.entries) {
            const auto& current = updated == first_model_ ? model_ : updated;
            if (!fill(scratch_.get(), variables)) return false;
            PyRef done(update_python_model(current, empty.get(), scratch_.get()));
            if (!done) return false;
        }
        if (callback_) {
            PyRef done(PyObject_Call(callback_.get(), callback_args.get(), nullptr));
            if (!done) return false;
        }
        for (const ReferenceUpdates& entry : reference_updates_) {
            PyObject* target = PyDict_GetItemWithError(updates.get(), entry.ref_spec.get());
            if (!target) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing updates.");
                return false;
            }
            for (int k = 0; k < 3; k++) {
                if (entry.sets[k].items.empty()) continue;
                PyObject* dict = PyDict_GetItemString(target, UPDATE_KEYS[k]);
                if (!dict || !PyDict_Check(dict)) {
                    PyErr_SetString(PyExc_RuntimeError, "Missing updates.");
                    return false;
                }
                for (const PyRef& variable : entry.sets[k].items) {
                    if (PyDict_SetItem(dict, variable_core(variable.get()).name, variable_value(variable.get())) < 0)
                        return false;
                }
            }
        }
        PyRef row(PyTuple_New(Py_ssize_t(update_order_.size() + 1)));
        if (!row) return false;
        for (std::size_t k = 0; k < update_order_.size(); k++) {
            PyObject* value = variable_value(update_order_[k].get());
            Py_INCREF(value);
            PyTuple_SET_ITEM(row.get(), Py_ssize_t(k), value);
        }
        Py_INCREF(Py_None);
        PyTuple_SET_ITEM(row.get(), Py_ssize_t(update_order_.size()), Py_None);
        PyList_SET_ITEM(results, Py_ssize_t(i), row.release());

        runners_[i].reset(start_python_model(model_, component_, frequencies_, model_call_kwargs_.get()));
        if (!runners_[i]) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error starting S matrix computation.");
            return false;
        }
        running++;
        while (!((i + 1 < rows || running == 0) && (parallel_jobs_ <= 0 || running < std::size_t(parallel_jobs_)))) {
            if (!poll(running, results)) return false;
            if (running == 0) continue;
            Py_BEGIN_ALLOW_THREADS
            std::this_thread::sleep_for(POLL_PERIOD);
            Py_END_ALLOW_THREADS
            if (PyErr_CheckSignals() < 0) return false;
        }
    }
    return true;
}

// Rebuilds every saved object from its saved keyword arguments; failures warn.
bool Driver::reset() {
    PyRef empty(PyTuple_New(0));
    if (!empty) return false;
    auto fresh_kwargs = [](std::shared_ptr<ParametricData>& slot) {
        if (PyParametricData* data = python_data(slot)) Py_XSETREF(data->kwargs, PyDict_New());
    };
    for (auto& [technology, saved] : saved_technologies_) {
        std::shared_ptr<Technology> current = technology == first_technology_ && technology_ ? technology_ : technology;
        fresh_kwargs(current->parametric_data);
        PyRef object(object_of(current));
        if (!object || !call_update(object.get(), empty.get(), saved.get())) {
            PyErr_Clear();
            PyRef text(PyUnicode_FromString(current->str(false).c_str()));
            if (!text || !warn("Technology '%U' could not be reset after run. This can be caused by using positional "
                               "arguments instead of keyword arguments when creating the parametric technology (used "
                               "kwargs: %R).",
                               text.get(), saved.get()))
                return false;
        }
    }
    for (auto& [updated, saved] : saved_components_) {
        if (updated == first_component_ && component_function_) {
            if (!call_component_function(component_kwargs_.get()) || !take_main(" after update")) return false;
            continue;
        }
        const std::shared_ptr<Component>& current = updated == first_component_ ? component_ : updated;
        fresh_kwargs(current->parametric_data);
        PyRef object(object_of(current));
        if (!object || !call_update(object.get(), empty.get(), saved.get())) {
            PyErr_Clear();
            PyRef name(PyUnicode_FromString(current->name.c_str()));
            if (!name || !warn("Component '%U' could not be reset after run. This can be caused by using positional "
                               "arguments instead of keyword arguments when creating the parametric component (used "
                               "kwargs: %R).",
                               name.get(), saved.get()))
                return false;
        }
    }
    for (auto& [updated, saved] : saved_models_) {
        const std::shared_ptr<Model>& current = updated == first_model_ && model_ ? model_ : updated;
        fresh_kwargs(current->parametric_data);
        PyRef done(update_python_model(current, empty.get(), saved.get()));
        if (!done) {
            PyErr_Clear();
            PyRef object(model_to_python(current));
            if (!object) PyErr_Clear();
            if (!warn("Model '%S' could not be reset after run. This can be caused by using positional arguments "
                      "instead of keyword arguments when creating the parametric model (used kwargs: %R).",
                      object ? object.get() : Py_None, saved.get()))
                return false;
        }
    }
    return true;
}

PyObject* Driver::run(PyObject* args, PyObject* kwargs) {
    if (!parse(args, kwargs)) return nullptr;
    LatinHypercubeSampler sampler(seed_);
    if (!take_component(PyTuple_GET_ITEM(args, 0)) || !collect_variables(args)) return nullptr;

    // Sampled columns: component, technology and model variables, then reference-update ones; not fixed.
    auto add_sampled = [&](PyObject* variable) {
        if (variable_core(variable).kind != RandomVariableKind::Fixed) sampled_.push_back(borrowed(variable));
    };
    for (auto& entry : component_variables_.entries)
        for (auto& item : entry.second.items) add_sampled(item.second.get());
    for (auto& entry : technology_variables_.entries)
        for (auto& item : entry.second.items) add_sampled(item.second.get());
    for (auto& entry : model_variables_.entries)
        for (auto& item : entry.second.items) add_sampled(item.second.get());
    for (const PyRef& variable : reference_variables_.items) add_sampled(variable.get());

    if (!order_updates() || !save_kwargs()) return nullptr;
    if (sampled_.size() > MAX_VARIABLES) {
        PyErr_Format(PyExc_OverflowError, "Number of random variables is above the maximum allowed: %zu.", MAX_VARIABLES);
        return nullptr;
    }
    std::vector<SampleColumn> columns;
    for (const PyRef& variable : sampled_) {
        const PyRandomVariable& core = variable_core(variable.get());
        SampleColumn column;
        if (core.kind == RandomVariableKind::Normal) column.kind = SampleColumn::Kind::Normal;
        if (core.kind == RandomVariableKind::Discrete) {
            column.kind = SampleColumn::Kind::Discrete;
            const Py_ssize_t size = core.spec ? PyObject_Length(core.spec) : 0;
            if (size < 0) return nullptr;
            column.size = uint64_t(size);
        }
        columns.push_back(column);
    }
    SamplePlan plan;
    switch (make_sample_plan(columns, corner_samples_, random_samples_, corner_coverage_, sampler, plan)) {
        case SamplePlanStatus::CombinationsOverflow:
            PyErr_SetString(PyExc_OverflowError,
                            "Number of discrete variable combinations overflows the maximum integer size in this "
                            "platform. Please reduce the number of possible combinations.");
            return nullptr;
        case SamplePlanStatus::TooLarge:
            PyErr_SetString(PyExc_MemoryError, "Too many samples requested.");
            return nullptr;
        case SamplePlanStatus::Ok: break;
    }
    if (plan.negative_random_ignored &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "Argument 'random_samples' ignored: negative value is only meaningful when all variables are "
                     "discrete.",
                     1) < 0)
        return nullptr;

    PyRef variables(PyList_New(Py_ssize_t(update_order_.size())));
    PyRef results(variables ? PyList_New(Py_ssize_t(plan.rows())) : nullptr);
    if (!results) return nullptr;
    for (std::size_t k = 0; k < update_order_.size(); k++) {
        PyObject* variable = update_order_[k].get();
        Py_INCREF(variable);
        PyList_SET_ITEM(variables.get(), Py_ssize_t(k), variable);
    }
    for (std::size_t i = 0; i < plan.rows(); i++) {
        Py_INCREF(Py_None);
        PyList_SET_ITEM(results.get(), Py_ssize_t(i), Py_None);
    }
    const bool ran = run_samples(plan, results.get(), variables.get());
    // Whatever happened, the updated objects get their keyword arguments back; the first error wins.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (!ran) PyErr_Fetch(&type, &value, &traceback);
    runners_.clear();
    const bool reset_done = reset();
    if (!ran) {
        if (!reset_done) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    if (!reset_done) return nullptr;
    if (show_progress_ && plan.rows() > 0) write_progress("All samples done!\n");
    return PyTuple_Pack(2, variables.get(), results.get());
}

PyObject* monte_carlo_s_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
    Driver driver;
    return driver.run(args, kwargs);
}

const PyMethodDef functions[] = {
    LUMORA_METHOD(
        "_monte_carlo_s_matrix", monte_carlo_s_matrix,
        "s_matrix(component, frequencies, *variables, show_progress=True, random_samples=0, corner_samples=0, "
        "corner_coverage=0.95, random_seed=None, parallel_jobs=0, chain_technology_updates=True, "
        "chain_component_updates=True, component_args=(), component_kwargs={}, model_kwargs={}, callback_fn=None)\n"
        "--\n\n"
        "S matrices of a component over samples of random variables.\n\n"
        "Technologies are updated before components, sub-components before their parents, and models after "
        "components. After the computations, all parametric technologies, components and models are updated again "
        "with the keyword values they had before the run.\n\n"
        "Args:\n"
        "    component (Component or callable): Component, or a function returning it (called with "
        "'component_args' and 'component_kwargs').\n"
        "    frequencies (Sequence[float]): Frequencies (Hz).\n"
        "    *variables: RandomVariable instances, tuples '(parameter_name, object)' or '(parameter_name, object, "
        "random_variable_kwargs)' with object a Component, Technology or Model or one of 'component', "
        "'technology' and 'model', or tuples '(ref_spec, updates)' whose updates map 'technology_updates', "
        "'component_updates' and 'model_updates' to sequences of RandomVariable. Without variables, those "
        "attached to the component, its technology and its active model are used.\n"
        "    show_progress (bool): Print progress.\n"
        "    random_samples (int): Number of random (Latin hypercube) samples; negative: every combination when "
        "all variables are discrete.\n"
        "    corner_samples (int): Number of corner samples; negative: every corner.\n"
        "    corner_coverage (float): Probability covered between the corners of normal variables.\n"
        "    random_seed (int or None): Seed of the sampler.\n"
        "    parallel_jobs (int): Largest number of computations running at once (no limit when not positive).\n"
        "    chain_technology_updates (bool): Update components whose technology is updated.\n"
        "    chain_component_updates (bool): Update components that reference updated components.\n"
        "    component_args (tuple): Positional arguments of the component's function.\n"
        "    component_kwargs (dict): Keyword arguments of the component's function.\n"
        "    model_kwargs (dict): Keyword arguments of the model's 'start'; 'updates' holds the reference "
        "updates of each sample.\n"
        "    callback_fn (callable): Called for every sample with the component and the variables.\n\n"
        "Returns:\n"
        "    tuple[list[RandomVariable], list[tuple]]: The variables in update order and, per sample, their values "
        "followed by the S matrix."),
};

}  // namespace

std::span<const PyMethodDef> monte_carlo_functions() { return functions; }

}  // namespace lumo::py
