// Monte Carlo S matrices: the arguments and the random variables they name are converted here, the run
// itself is the core driver (circuit/monte_carlo.h); this file is its host, which updates and resets the
// Python objects, calls the callback and starts and polls the model computations.

#include <unordered_map>

#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/functions.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/model_runner.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/random_variable.h"
#include "bindings/design/component.h"
#include "circuit/monte_carlo.h"
#include "design/component.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

// The C++ object behind a Python random variable. The type must be known beforehand: script
// arguments pass is_random_variable before they get here.
PyRandomVariable& variable_core(PyObject* variable) { return core_of<PyRandomVariable>(variable); }

// Gives a borrowed reference in both cases, with None for a variable that has no value yet. Code
// that puts it into a tuple must take its own reference.
PyObject* variable_value(const PyRandomVariable& variable) { return variable.value ? variable.value : Py_None; }

PyObject* variable_value(PyObject* variable) { return variable_value(variable_core(variable)); }

// Raises the refusal of an argument (TypeError).
Failure refused(MonteCarloArgument argument, std::size_t set = 0, std::size_t item = 0) {
    // `set` and `item` locate the faulty entry of a reference update: set 1, item 0 is the first
    // variable listed under MONTE_CARLO_UPDATE_KEYS[1]. Other refusals leave both at zero.
    ErrorHandler refusal;
    refuse_monte_carlo_argument(argument, refusal, set, item);
    return fail_from(refusal);
}

bool is_component(PyObject* object) { return PyObject_TypeCheck(object, &python_type<Component>()); }

// Gives a reference that the caller owns and wraps in a PyRef. An empty pointer ends as null with
// a RuntimeError, so callers need only test the result.
PyObject* object_of(const std::shared_ptr<BaseType>& object) {
    PyObject* result = object ? to_python(object) : nullptr;
    return result ? result : fail_unless_raised(PyExc_RuntimeError, "Missing base object.");
}

// The Python error of a failed step moved into the collector.
bool failed(ErrorHandler& error) {
    // Returns false in both cases, which allows the form `step || failed(error)` used below: a
    // step that succeeds short-circuits to true, one that fails has its exception moved into
    // `error`. The fixed text covers a failure that left no exception, so the driver does not see
    // a failure with an empty collector.
    if (!capture_python_error(error)) error.set_error("Monte Carlo run failed.");
    return false;
}

// A copy of an object's keyword arguments (attaching an empty record when it has none).
PyRef saved_kwargs(std::shared_ptr<ParametricData>& slot) {
    // The slot is passed by reference because the new record must stay attached to the object, not
    // just serve this copy.
    if (!python_data(slot)) slot = make_py_parametric_data(nullptr, nullptr, nullptr);
    PyObject* kwargs = python_data(slot)->kwargs;
    if (!kwargs || kwargs == Py_None) return PyRef(PyDict_New());
    // The copy is shallow: replacing or refilling the record's dict during the run leaves the
    // saved keys alone, but a mutable value is still shared. A mapping that is not a dict goes
    // through dict(kwargs), which may raise; the caller then sees an empty reference.
    return PyRef(PyDict_Check(kwargs) ? PyDict_Copy(kwargs) : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), kwargs));
}

// Host of one Monte Carlo run, used once. `run` reads the arguments and gathers the variables,
// then hands the setup to the driver, which calls back through the overrides below. Python
// failures inside the overrides are moved into the ErrorHandler, while the private argument
// readers leave them pending as Python exceptions.
class Run : public MonteCarloHost {
public:
    // The run's result; null with a Python error, or with the driver's error in `error`.
    PyObject* run(PyObject* args, PyObject* kwargs, ErrorHandler& error);

    // Appends one saved copy per call; the position in call order is the `saved` index that reset
    // expects.
    bool save(std::shared_ptr<ParametricData>& slot, ErrorHandler& error) override;
    bool update(MonteCarloUpdate kind, const std::shared_ptr<BaseType>& object, const MonteCarloVariables& variables,
                std::shared_ptr<Component>& component, ErrorHandler& error) override;
    bool reset(MonteCarloUpdate kind, std::size_t saved, const std::shared_ptr<BaseType>& object,
               std::shared_ptr<Component>& component, MonteCarloResetFailure& failure, ErrorHandler& error) override;
    bool parametric_state(const std::shared_ptr<Component>& component, bool main_arguments, ParametricState& state,
                          ErrorHandler& error) override;
    bool prepare(const std::vector<std::shared_ptr<RandomVariable>>& update_order, std::size_t rows,
                 ErrorHandler& error) override;
    bool sampled(std::size_t row, ErrorHandler& error) override;
    bool reference_target(std::size_t index, std::size_t set, ErrorHandler& error) override;
    bool reference_value(std::size_t index, std::size_t set, const RandomVariable& variable,
                         ErrorHandler& error) override;
    bool start(std::size_t row, const std::shared_ptr<Model>& model, const std::shared_ptr<Component>& component,
               ErrorHandler& error) override;
    bool poll(std::size_t row, MonteCarloRun& state, ErrorHandler& error) override;
    // Dropping the references is all that happens here; no method of a runner is called to stop
    // its computation.
    void release_runs() override { runners_.clear(); }
    bool wait(ErrorHandler& error) override;
    bool warn(const std::string& message, ErrorHandler& error) override;
    void progress(const std::string& text) override { write_progress(text); }

private:
    // Reads the call into this run; on failure the run is left part-filled and must not be used.
    bool parse(PyObject* args, PyObject* kwargs);
    bool take_component(PyObject* argument, ErrorHandler& error);
    bool call_component_function(PyObject* kwargs);
    bool collect_variables(PyObject* args);
    bool place(PyObject* variable);
    bool add_attached(PyObject* owner, const std::shared_ptr<ParametricData>& data);
    bool add_named(PyObject* item);
    bool add_reference_updates(PyObject* item);
    bool apply(MonteCarloUpdate kind, const std::shared_ptr<BaseType>& object, PyObject* kwargs);

    // Arguments.
    std::vector<double> frequencies_;
    // Filled by parse, take_component and the variable readers, then moved into the driver. The
    // overrides called during the run must not read it, and they use the members of this class
    // instead.
    MonteCarloSetup setup_;
    // A tuple once parse has succeeded, empty by default, as PyObject_Call requires.
    PyRef component_args_;
    // Null when the argument was not given; PyObject_Call accepts null as "no keywords", and
    // update tests for it before merging.
    PyRef component_kwargs_;
    PyRef model_kwargs_;
    PyRef callback_;
    // Set only when the first argument is a callable that is not a Component. Its presence decides
    // whether update and reset make a new main component or update the existing one.
    PyRef component_function_;

    // The main objects while the variables are collected; the main component's Python object through the run.
    std::shared_ptr<Component> component_;
    std::shared_ptr<Technology> technology_;
    std::shared_ptr<Model> model_;
    PyRef component_object_;

    // The Python objects of the variables handed to the driver, by core.
    std::unordered_map<const RandomVariable*, PyRef> variables_;
    // The ref_spec of each reference update; equal ones share one dict in the updates.
    std::vector<PyRef> reference_specs_;
    // Keyword arguments as they were before the run, in the order of the save calls. Entries are
    // never removed, so an index stays valid to the end.
    std::vector<PyRef> saved_;

    // A shared empty tuple: the default of component_args and the positional arguments of updates
    // that take none.
    PyRef empty_;
    // The variables in update order. sampled reads the values in this order, so position k of each
    // result row belongs to entry k here.
    PyRef variable_list_;
    PyRef results_;
    PyRef callback_args_;
    // A private copy of model_kwargs with "updates" added, so the caller's own dict is not
    // changed.
    PyRef model_call_kwargs_;
    // The same dict object that model_call_kwargs_ holds under "updates". It has to be changed in
    // place; assigning a new dict here alone would cut the models off from the reference updates.
    PyRef updates_;
    // Keyword arguments of the update being made, cleared and refilled by each call of update to
    // avoid a new dict every time.
    PyRef scratch_;
    // One slot per row, empty before the row is started and again after its S matrix has been
    // stored.
    std::vector<PyRef> runners_;
};

bool Run::parse(PyObject* args, PyObject* kwargs) {
    // Must come first: the macros that read items 0 and 1 of the tuple do no bounds check.
    if (PyTuple_GET_SIZE(args) < 2) return refused(MonteCarloArgument::Positional);
    if (!parse_doubles(PyTuple_GET_ITEM(args, 1), "frequencies", frequencies_)) return false;

    empty_.reset(PyTuple_New(0));
    if (!empty_) return false;
    // These are borrowed pointers. The members take their own references only at the end, after
    // every check has passed.
    PyObject *component_args = empty_.get(), *component_kwargs = nullptr, *model_kwargs = nullptr,
             *callback = nullptr, *random_seed = Py_None;
    const KeywordArg keywords[] = {
        {"show_progress", flag_arg, &setup_.show_progress},
        {"random_samples", int64_arg, &setup_.random_samples},
        {"corner_samples", int64_arg, &setup_.corner_samples},
        {"corner_coverage", double_arg, &setup_.corner_coverage},
        {"random_seed", object_arg, &random_seed},
        {"parallel_jobs", int64_arg, &setup_.parallel_jobs},
        {"chain_technology_updates", flag_arg, &setup_.chain_technology_updates},
        {"chain_component_updates", flag_arg, &setup_.chain_component_updates},
        {"component_args", object_arg, &component_args},
        {"component_kwargs", object_arg, &component_kwargs},
        {"model_kwargs", object_arg, &model_kwargs},
        {"callback_fn", object_arg, &callback},
    };
    // The positional slot gets the empty tuple because the real positional arguments are the
    // component, the frequencies and the variables, which are read elsewhere.
    if (!parse_keyword_table(empty_.get(), kwargs, "s_matrix", keywords)) return false;
    ErrorHandler refusal;
    if (!prepare_monte_carlo_setup(setup_, frequencies_, refusal)) return fail_from(refusal);
    if (!PyTuple_Check(component_args)) return refused(MonteCarloArgument::ComponentArgs);
    // The null test lets an omitted argument through, but an explicit None is not a dict and is
    // refused, unlike callback_fn, where None means no callback.
    if (component_kwargs && !PyDict_Check(component_kwargs)) return refused(MonteCarloArgument::ComponentKwargs);
    if (model_kwargs && !PyDict_Check(model_kwargs)) return refused(MonteCarloArgument::ModelKwargs);
    if (callback == Py_None) callback = nullptr;
    if (callback && !PyCallable_Check(callback)) return refused(MonteCarloArgument::Callback);
    const bool seeded = random_seed != Py_None;
    // A bool passes this check, since it is a subclass of int: random_seed=True gives the seed 1.
    if (seeded && !PyLong_Check(random_seed)) return refused(MonteCarloArgument::Seed);
    int overflow = 0;
    const long long seed = seeded ? PyLong_AsLongLongAndOverflow(random_seed, &overflow) : 0;
    if (seed == -1 && PyErr_Occurred()) return false;
    // A seed beyond long long, such as 2**70, makes the conversion return -1 with `overflow` set
    // and no exception, so the check above lets it pass and the OverflowError is raised here. A
    // genuine seed of -1 has neither mark and is judged by take_seed.
    if (overflow || !setup_.take_seed(seeded, seed)) return fail_with(PyExc_OverflowError, MONTE_CARLO_SEED_RANGE);
    component_args_ = PyRef(Py_XNewRef(component_args));
    component_kwargs_ = PyRef(Py_XNewRef(component_kwargs));
    model_kwargs_ = PyRef(Py_XNewRef(model_kwargs));
    callback_ = PyRef(Py_XNewRef(callback));
    return true;
}

// Calls the component function with the component arguments and `kwargs`; the result becomes the main
// component.
bool Run::call_component_function(PyObject* kwargs) {
    // Null keyword arguments are allowed here. The new object replaces the members only after its
    // type has been checked, so a refused result leaves the previous main component in place.
    PyRef result(PyObject_Call(component_function_.get(), component_args_.get(), kwargs));
    if (!result) return false;
    if (!is_component(result.get())) return refused(MonteCarloArgument::ComponentResult);
    component_ = component_from_python(result.get());
    component_object_ = std::move(result);
    return true;
}

bool Run::take_component(PyObject* argument, ErrorHandler& error) {
    // Tested before callability, so a Component subclass that defines __call__ is still taken as a
    // component and not called.
    if (is_component(argument)) {
        component_ = component_from_python(argument);
        component_object_ = PyRef(Py_XNewRef(argument));
    } else if (PyCallable_Check(argument)) {
        component_function_ = PyRef(Py_XNewRef(argument));
        if (!call_component_function(component_kwargs_.get())) return false;
    } else {
        return refused(MonteCarloArgument::Component);
    }
    if (!component_) return fail_with(PyExc_RuntimeError, "Invalid object.");
    // The lookup needs the setup that parse has prepared. When it fails, the reason is in `error`
    // and not in a Python exception, which is why `run` returns null without raising anything
    // itself.
    model_ = monte_carlo_model(*component_, setup_.electrical, "", error);
    if (!model_) return false;
    technology_ = component_->technology;
    // Set after the component function has run, so the driver starts from the component it made
    // and not from the function.
    setup_.component = component_;
    return true;
}

// Puts a resolved variable into the map of its parent (variables of other parents are not used).
bool Run::place(PyObject* variable) {
    // A variable without a parent is skipped without an error, so callers that want a default
    // owner have to set it before this call. The name is checked next, even if the parent turns
    // out to be of no use to the run.
    PyRandomVariable& core = variable_core(variable);
    PyObject* parent = core.parent;
    if (!parent || parent == Py_None) return true;
    std::string name;
    if (!core.name) return refused(MonteCarloArgument::VariableName);
    if (!python_to_utf8(core.name, name)) return false;
    std::shared_ptr<RandomVariable> shared = shared_core_of<PyRandomVariable>(variable);
    // The Python object is kept only for a variable that the setup accepted. The map is keyed by
    // the core's address, and prepare looks the object up again by that address to build the
    // returned list.
    if (is_random_variable_owner(parent) && setup_.put_variable(shared_core_of(parent), name, shared))
        variables_[shared.get()] = PyRef(Py_XNewRef(variable));
    return true;
}

// The random variables attached to an object, with their parent set to it.
bool Run::add_attached(PyObject* owner, const std::shared_ptr<ParametricData>& data) {
    PyParametricData* record = python_data(data);
    // A null owner, an object without a record and a record without a list all mean there is
    // nothing to add, which counts as success. collect_variables relies on this for a component
    // without a technology.
    if (!owner || !record || !record->random_variables || !PyList_Check(record->random_variables)) return true;
    // Iterating over a copy keeps the items alive and the count fixed, even if the attached list
    // changes while parents are being set.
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
bool Run::add_named(PyObject* item) {
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* target = PyTuple_GET_ITEM(item, 1);
    PyRef owner;
    if (PyUnicode_Check(target)) {
        std::string which;
        MonteCarloOwner named;
        ErrorHandler refusal;
        if (!python_to_utf8(target, which)) return false;
        // A text stands for one of the main objects of this run; monte_carlo_owner refuses texts
        // it does not know, and its refusal becomes the Python error.
        if (!monte_carlo_owner(which, named, refusal)) return fail_from(refusal);
        owner = named == MonteCarloOwner::Component    ? PyRef(Py_XNewRef(component_object_.get()))
                : named == MonteCarloOwner::Technology ? PyRef(object_of(technology_))
                                                       : PyRef(Py_XNewRef(python_of(model_->peer)));
        if (!owner) return false;
    } else if (is_random_variable_owner(target)) {
        owner = PyRef(Py_XNewRef(target));
    } else {
        return refused(MonteCarloArgument::Owner);
    }
    if (PyTuple_GET_SIZE(item) == 3) {
        PyObject* options = PyTuple_GET_ITEM(item, 2);
        if (!PyDict_Check(options)) return refused(MonteCarloArgument::VariableArguments);
        // A third element asks for a new variable: ("width", component, {...}) is read like a
        // constructor call with the name and the owner as positional arguments and the dict as
        // keywords. Variables already attached under that name are not searched.
        PyRef positional(PyTuple_Pack(2, name, owner.get()));
        if (!positional) return false;
        std::shared_ptr<PyRandomVariable> made = parse_random_variable(positional.get(), options);
        if (!made) return false;
        PyRef variable(random_variable_to_python(made));
        return variable && place(variable.get());
    }
    // With two elements the name has to match a variable already attached to the owner. The first
    // match in list order is used and later ones with the same name are ignored.
    PyParametricData* data = object_parametric_data(owner.get());
    if (!data) return false;
    if (data->random_variables && PyList_Check(data->random_variables)) {
        PyRef items(PySequence_List(data->random_variables));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
            PyObject* candidate = PyList_GET_ITEM(items.get(), i);
            if (!is_random_variable(candidate) || !variable_core(candidate).name) continue;
            // The comparison can run Python code and fail. A negative result means an exception is
            // pending and must not be read as "equal".
            const int same = PyObject_RichCompareBool(variable_core(candidate).name, name, Py_EQ);
            if (same < 0) return false;
            if (!same) continue;
            // The attached variable may not yet point to this owner, and `place` files it by its
            // parent, so the parent is set first.
            set_random_variable_parent(candidate, owner.get());
            return place(candidate);
        }
    }
    std::string text;
    if (!python_to_utf8(name, text)) return false;
    return fail_with_format(PyExc_KeyError, "%S does not have a random variable '%s'.", owner.get(), text.c_str());
}

// (ref_spec, updates[, ignored]).
bool Run::add_reference_updates(PyObject* item) {
    PyObject* ref_spec = PyTuple_GET_ITEM(item, 0);
    PyObject* updates = PyTuple_GET_ITEM(item, 1);
    if (!PyTuple_Check(ref_spec) || !PyDict_Check(updates)) return refused(MonteCarloArgument::ReferenceUpdate);
    // The entry's index is the position its ref_spec will take in reference_specs_. Both vectors
    // grow together at the end of this method, so the index holds as long as nothing is added in
    // between.
    MonteCarloReferenceUpdate entry{reference_specs_.size(), {}};
    bool any = false;
    for (std::size_t k = 0; k < MONTE_CARLO_UPDATE_SETS; k++) {
        PyObject* value = PyDict_GetItemString(updates, MONTE_CARLO_UPDATE_KEYS[k]);
        // Each of the update sets is optional; a set whose key is absent contributes nothing.
        if (!value) continue;
        if (!PySequence_Check(value)) return refused(MonteCarloArgument::UpdateSet, k);
        PyRef items(PySequence_List(value));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
            PyObject* variable = PyList_GET_ITEM(items.get(), i);
            if (!is_random_variable(variable)) return refused(MonteCarloArgument::UpdateItem, k, std::size_t(i));
            if (!variable_core(variable).name) return refused(MonteCarloArgument::UpdateItemName, k, std::size_t(i));
            std::shared_ptr<RandomVariable> shared = shared_core_of<PyRandomVariable>(variable);
            // Only variables that the setup reports as added are recorded here. `any` is set for
            // every valid one, so an entry made up of repeated variables is still kept.
            if (setup_.add_reference_variable(entry, k, shared)) variables_[shared.get()] = PyRef(Py_XNewRef(variable));
            any = true;
        }
    }
    // An entry without variables is dropped before anything is stored. With three updates of which
    // the second is empty, the first gets index 0 and the third gets index 1, matching their
    // places in reference_specs_.
    if (!any) return true;
    reference_specs_.push_back(PyRef(Py_XNewRef(ref_spec)));
    setup_.reference_updates.push_back(std::move(entry));
    return true;
}

bool Run::collect_variables(PyObject* args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    // Only the component and the frequencies were given, so the variables attached to the main
    // objects are used: component first, then technology, then model, stopping at the first
    // failure. One explicit variable is enough to leave the attached ones out, unless a tuple
    // names them.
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
            // A bare variable without a parent is taken to belong to the main component. This must
            // precede `place`, which would skip it otherwise.
            if (!parent || parent == Py_None) set_random_variable_parent(item, component_object_.get());
            if (!place(item)) return false;
        } else if (PyTuple_Check(item) && (PyTuple_GET_SIZE(item) == 2 || PyTuple_GET_SIZE(item) == 3)) {
            // The first element decides the form: a str begins a named variable, anything else is
            // treated as a ref_spec. The size test before it is needed because the item macros do
            // not check bounds.
            if (!(PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) ? add_named(item) : add_reference_updates(item)))
                return false;
        } else {
            return refused(MonteCarloArgument::Variable);
        }
    }
    return true;
}

bool Run::save(std::shared_ptr<ParametricData>& slot, ErrorHandler& error) {
    // An empty reference is stored even when copying fails; the false result then reports the
    // failure through `error`.
    saved_.push_back(saved_kwargs(slot));
    return bool(saved_.back()) || failed(error);
}

// Updates a technology, component or model with `kwargs` (no positional arguments).
bool Run::apply(MonteCarloUpdate kind, const std::shared_ptr<BaseType>& object, PyObject* kwargs) {
    // Models go through their stored function, technologies and components through call_update on
    // their Python object. A failure leaves the Python exception pending, because the callers
    // treat it differently: update reports it, reset turns it into a description.
    if (kind == MonteCarloUpdate::Model)
        return bool(PyRef(update_python_model(std::static_pointer_cast<Model>(object), empty_.get(), kwargs)));
    PyRef python(object_of(object));
    return python && call_update(python.get(), empty_.get(), kwargs);
}

// The keyword arguments are the variables' current values by name; the main component gets the component
// keyword arguments too, and is made again by the component function when there is one.
bool Run::update(MonteCarloUpdate kind, const std::shared_ptr<BaseType>& object, const MonteCarloVariables& variables,
                 std::shared_ptr<Component>& component, ErrorHandler& error) {
    // Values of the previous object must not leak into this one as keyword arguments it does not
    // know.
    PyDict_Clear(scratch_.get());
    for (const auto& [name, variable] : variables.items) {
        const auto& core = static_cast<const PyRandomVariable&>(*variable);
        if (PyDict_SetItemString(scratch_.get(), name.c_str(), variable_value(core)) < 0) return failed(error);
    }
    if (kind != MonteCarloUpdate::MainComponent) return apply(kind, object, scratch_.get()) || failed(error);
    // The last argument 0 keeps keys that are already present, so sampled values win. With width
    // sampled as 0.52 and component_kwargs {"width": 0.5, "length": 10}, the component is called
    // with width 0.52 and length 10.
    if (component_kwargs_ && PyDict_Merge(scratch_.get(), component_kwargs_.get(), 0) < 0) return failed(error);
    if (!component_function_)
        return call_update(component_object_.get(), component_args_.get(), scratch_.get()) || failed(error);
    if (!call_component_function(scratch_.get())) return failed(error);
    // The function gave a new object, which the driver has to use from now on. On the other paths
    // `component` stays as it was.
    component = component_;
    return true;
}

bool Run::reset(MonteCarloUpdate kind, std::size_t saved, const std::shared_ptr<BaseType>& object,
                std::shared_ptr<Component>& component, MonteCarloResetFailure& failure, ErrorHandler& error) {
    // A component made by a function is restored by calling the function again with the original
    // arguments; `saved` is not used on this path.
    if (kind == MonteCarloUpdate::MainComponent && component_function_) {
        if (!call_component_function(component_kwargs_.get())) return failed(error);
        component = component_;
        return true;
    }
    PyObject* kwargs = saved_[saved].get();
    // An update is applied on top of the stored keyword arguments, so the record starts from an
    // empty dict here. Otherwise a keyword introduced during the run, and absent from the saved
    // copy, would survive the reset.
    if (PyParametricData* data = python_data(monte_carlo_parametric_data(kind, *object))) Py_XSETREF(data->kwargs, PyDict_New());
    if (apply(kind, object, kwargs)) return true;
    // A refused reset does not end the run: the exception is dropped, `failure` is filled with the
    // texts that describe it, and the method still returns true. It returns false only if those
    // texts cannot be made.
    PyErr_Clear();
    failure.failed = true;
    if (kind == MonteCarloUpdate::Model) {
        // A model reads as its object's text (None when it has none).
        PyRef model(model_to_python(std::static_pointer_cast<Model>(object)));
        if (!model) PyErr_Clear();
        PyRef text(PyObject_Str(model ? model.get() : Py_None));
        if (!text || !python_to_utf8(text.get(), failure.model)) return failed(error);
    }
    PyRef used(PyObject_Repr(kwargs));
    return (used && python_to_utf8(used.get(), failure.used)) || failed(error);
}

bool Run::parametric_state(const std::shared_ptr<Component>& component, bool main_arguments, ParametricState& state,
                           ErrorHandler& error) {
    PyParametricData* data = python_data(component->parametric_data);
    // Without a function there is nothing that could make the component again, so no comparison is
    // tried.
    if (!data || !data->function) {
        state = ParametricState::NotParametric;
        return true;
    }
    const bool matches =
        parametric_result_matches(component, main_arguments ? component_args_.get() : empty_.get());
    // The bool of the comparison cannot carry an error, so a pending exception has to be looked
    // for before the result is trusted.
    if (PyErr_Occurred()) return failed(error);
    state = matches ? ParametricState::Matches : ParametricState::Modified;
    return true;
}

bool Run::prepare(const std::vector<std::shared_ptr<RandomVariable>>& update_order, std::size_t rows,
                  ErrorHandler& error) {
    // Every variable in `update_order` must have been recorded in variables_ by the argument
    // readers; `at` throws for an unknown one.
    variable_list_.reset(list_of(update_order, [&](const std::shared_ptr<RandomVariable>& variable) {
        return Py_NewRef(variables_.at(variable.get()).get());
    }));
    // Each row is set when sampled; the list leaves this run only once every row is.
    results_.reset(variable_list_ ? PyList_New(Py_ssize_t(rows)) : nullptr);
    if (!results_) return failed(error);
    if (callback_) {
        PyRef variables(PyList_AsTuple(variable_list_.get()));
        // The argument tuple is built once and reused for each sample. Its variables are the live
        // Python objects, so the callback sees their current values.
        callback_args_.reset(variables ? PyTuple_Pack(2, component_object_.get(), variables.get()) : nullptr);
        if (!callback_args_) return failed(error);
    }
    model_call_kwargs_.reset(model_kwargs_ ? PyDict_Copy(model_kwargs_.get()) : PyDict_New());
    updates_.reset(PyDict_New());
    scratch_.reset(PyDict_New());
    // Replaces an "updates" entry that came with model_kwargs, in the copy only.
    if (!model_call_kwargs_ || !updates_ || !scratch_ ||
        PyDict_SetItemString(model_call_kwargs_.get(), "updates", updates_.get()) < 0)
        return failed(error);
    // Clearing before resizing makes every slot empty; resizing alone would keep runners from
    // earlier use.
    runners_.clear();
    runners_.resize(rows);
    return true;
}

bool Run::sampled(std::size_t row, ErrorHandler& error) {
    if (callback_) {
        // Called before the values are read, so a value that the callback changes appears in the
        // result row. The returned object is ignored, but an exception ends the run.
        PyRef done(PyObject_Call(callback_.get(), callback_args_.get(), nullptr));
        if (!done) return failed(error);
    }
    const Py_ssize_t count = PyList_GET_SIZE(variable_list_.get());
    // One place more than there are variables: with two variables the row is first (v0, v1, None),
    // and poll later puts the S matrix at index 2.
    PyRef values(PyTuple_New(count + 1));
    if (!values) return failed(error);
    for (Py_ssize_t k = 0; k < count; k++)
        PyTuple_SET_ITEM(values.get(), k, Py_NewRef(variable_value(PyList_GET_ITEM(variable_list_.get(), k))));
    // The S matrix takes the last place when its computation is done.
    PyTuple_SET_ITEM(values.get(), count, Py_NewRef(Py_None));
    // The macro takes over the reference and does not release an earlier item, so each row must be
    // set once only.
    PyList_SET_ITEM(results_.get(), Py_ssize_t(row), values.release());
    return true;
}

// The dict of one reference update's ref_spec in the updates and its dict under the set's key (each made
// when missing).
bool Run::reference_target(std::size_t index, std::size_t set, ErrorHandler& error) {
    // All three objects are made before the dict is touched, so running out of memory leaves no
    // half-made entry.
    PyRef made(PyDict_New()), made_set(PyDict_New()), key(PyUnicode_FromString(MONTE_CARLO_UPDATE_KEYS[set]));
    PyObject* target = made && made_set && key
                           ? PyDict_SetDefault(updates_.get(), reference_specs_[index].get(), made.get())
                           : nullptr;
    return (target && PyDict_SetDefault(target, key.get(), made_set.get())) || failed(error);
}

bool Run::reference_value(std::size_t index, std::size_t set, const RandomVariable& variable, ErrorHandler& error) {
    // reference_target must have run for the same index and set, or the lookup ends in "Missing
    // updates.". An existing value under the variable's name is overwritten, so the dict holds the
    // latest sample.
    PyObject* target = PyDict_GetItemWithError(updates_.get(), reference_specs_[index].get());
    PyObject* dict = target ? PyDict_GetItemString(target, MONTE_CARLO_UPDATE_KEYS[set]) : nullptr;
    if (!dict || !PyDict_Check(dict))
        return fail_unless_raised(PyExc_RuntimeError, "Missing updates.") || failed(error);
    const auto& core = static_cast<const PyRandomVariable&>(variable);
    return PyDict_SetItem(dict, core.name, variable_value(core)) == 0 || failed(error);
}

bool Run::start(std::size_t row, const std::shared_ptr<Model>& model, const std::shared_ptr<Component>& component,
                ErrorHandler& error) {
    // The slot takes over the returned reference. A model that returned an SMatrix directly is
    // stored in the same way, and the first poll reports it as finished.
    runners_[row].reset(start_python_model(model, component, frequencies_, model_call_kwargs_.get()));
    if (!runners_[row]) fail_unless_raised(PyExc_RuntimeError, "Error starting S matrix computation.");
    return bool(runners_[row]) || failed(error);
}

bool Run::poll(std::size_t row, MonteCarloRun& state, ErrorHandler& error) {
    PyObject* runner = runners_[row].get();
    std::string message;
    // Called only for a row that has been started and is not done, since the slot is empty
    // otherwise. Progress is not read, but the status must still contain the key.
    if (!read_runner_status(runner, &message, nullptr, nullptr)) return failed(error);
    if (message == "success") {
        PyRef s_matrix(runner_s_matrix(runner));
        if (!s_matrix) return failed(error);
        // The tuple was made by `sampled` and is still held inside this run, so its last place can
        // be filled in directly.
        PyObject* tuple = PyList_GET_ITEM(results_.get(), Py_ssize_t(row));
        const Py_ssize_t last = PyTuple_GET_SIZE(tuple) - 1;
        // The setting macro does not release the old item, so the placeholder is remembered and
        // released after the new one is in place.
        PyObject* old = PyTuple_GET_ITEM(tuple, last);
        PyTuple_SET_ITEM(tuple, last, s_matrix.release());
        Py_DECREF(old);
        // Frees the runner, and whatever it alone keeps alive, as soon as its result is stored
        // instead of at the end of the run.
        runners_[row].reset();
        state = MonteCarloRun::Done;
    } else if (message != "running") {
        // Raises the error that fits the message; its false result is not needed, since the next
        // line moves the exception into `error`. A "running" status passes both branches and
        // leaves `state` untouched.
        fail_runner(runner, message, RunnerWait{});
        return failed(error);
    }
    return true;
}

bool Run::wait(ErrorHandler& error) {
    // The empty text means that nothing is printed. The lock is released during the sleep, which
    // lets Python threads go on, and a keyboard interrupt comes back as a failure of the run.
    return pause_run({}, std::chrono::milliseconds(MONTE_CARLO_POLL_MILLISECONDS)) || failed(error);
}

bool Run::warn(const std::string& message, ErrorHandler& error) {
    // A warning becomes an exception when the filters ask for errors; the call then gives -1 and
    // the run ends with that exception.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0 || failed(error);
}

PyObject* Run::run(PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // The order is fixed: the component function needs the parsed arguments, and the variables can
    // name the component, technology and model found in the second step.
    if (!parse(args, kwargs) || !take_component(PyTuple_GET_ITEM(args, 0), error) || !collect_variables(args))
        return nullptr;
    // The setup is moved from here on. The frequencies have a member of their own, because `start`
    // still needs them for each row.
    const MonteCarloStatus status = run_monte_carlo(std::move(setup_), *this, error);
    if (status == MonteCarloStatus::Failed) return nullptr;
    // These outcomes are refusals of the requested size, not failures of a step, so the Python
    // exception is raised here from the status.
    if (status != MonteCarloStatus::Ok)
        return fail_with(status == MonteCarloStatus::TooLarge ? PyExc_MemoryError : PyExc_OverflowError,
                         monte_carlo_refusal_text(status).c_str());
    // The tuple takes its own references to both lists, so they outlive this object.
    return PyTuple_Pack(2, variable_list_.get(), results_.get());
}

PyObject* monte_carlo_s_matrix(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // The run lives on the stack: its references to runners, saved arguments and variables are
    // released on return, whether it succeeded or not.
    Run run;
    return run.run(args, kwargs, error);
}

}  // namespace

LUMORA_FUNCTION_TABLE(monte_carlo_functions,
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
        "followed by the S matrix."))

}  // namespace lumo::py
