/*
 * Updates the technology, component and model behind a reference from Python, and draws a
 * reference as SVG. reference_update checks the arguments, adds the ones stored with the reference
 * and passes a PythonReferenceUpdater to update_reference, which decides what to update and calls
 * back into it. The callbacks that change an object first append it, with its keyword arguments
 * from before the change, to a shared list, and that list is the result of the call. Python work
 * in the callbacks runs inside captured, which is given the ErrorHandler.
 */
#include "bindings/design/reference_update.h"

#include <cstring>

#include "bindings/base/config.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/update_kwargs.h"
#include "bindings/design/component.h"
#include "bindings/design/component_circuit.h"
#include "bindings/design/component_display.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/model.h"
#include "design/reference.h"
#include "design/reference_update.h"
#include "technology/technology.h"
#include "viewport/reference_svg.h"

namespace lumo::py {

namespace {

const char* const MODIFIED = "Component '%s' will not be updated because it has been modified after creation.";

// Null, a non-dict and an empty dict all count as having no updates.
bool non_empty(PyObject* dict) { return dict && PyDict_Check(dict) && PyDict_GET_SIZE(dict) > 0; }

// The keyword arguments of the parametric data (the dict itself), or a new empty dict.
PyObject* kwargs_of(const std::shared_ptr<ParametricData>& data) {
    // Both paths give the caller a reference of its own, or null when a new dict can't be made,
    // which is what append_pair expects to take over.
    PyParametricData* py = python_data(data);
    if (py && py->kwargs) return Py_NewRef(py->kwargs);
    return PyDict_New();
}

PyObject* python_object(const std::shared_ptr<BaseType>& object) {
    PyObject* result = object ? to_python(object) : nullptr;
    // Makes sure a null result comes with a Python error, without replacing one the conversion has
    // already set.
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing base object.");
    return result;
}

// Appends (object, kwargs) to the list, stealing both references.
bool append_pair(PyObject* list, PyObject* object, PyObject* kwargs) {
    // Both references are wrapped before either is tested, so when one is null the other is still
    // released. The tuple and the list add their own references, which lets the local ones go at
    // the end.
    PyRef a(object), b(kwargs);
    if (!a || !b) return false;
    PyRef pair(PyTuple_Pack(2, a.get(), b.get()));
    return pair && PyList_Append(list, pair.get()) == 0;
}

// Component.update(**kwargs); false with the Python error.
bool rebuild_component(PyObject* object, PyObject* kwargs) {
    Component* component = component_of(object);
    // A null component leaves no_args null too, so one test below covers both failures.
    PyRef no_args(component ? PyTuple_New(0) : nullptr);
    return no_args && component_update(*component, no_args.get(), kwargs);
}

// Merges the source's entry for the model (per-model form: str keys, dict values) or the whole source
// (flat form) into the target, keeping the target's keys.
bool merge_model_updates(PyObject* target, PyObject* source, const std::string& name) {
    // One entry that breaks the per-model form makes the whole source flat. {"A": {"x": 1}} is
    // per-model and gives x only to model A, while {"A": {"x": 1}, "y": 2} is flat and merges both
    // A and y as arguments. An empty source passes as per-model, finds no entry and changes
    // nothing.
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    bool per_model = true;
    while (PyDict_Next(source, &position, &key, &value))
        if (!PyUnicode_Check(key) || !PyDict_Check(value)) {
            per_model = false;
            break;
        }
    if (!per_model) return PyDict_Merge(target, source, 0) == 0;
    // The entry is a borrowed reference and must not be released. Having no entry for this model
    // is not a failure.
    PyObject* entry = PyDict_GetItemString(source, name.c_str());
    return !entry || PyDict_Merge(target, entry, 0) == 0;
}

// The update arguments of one Reference.update call (those given and those stored with the reference) and
// the list of (object, keyword arguments before the update) pairs it returns.
class PythonReferenceUpdater : public ReferenceUpdater {
public:
    // These six pointers are borrowed: the first three from the call's arguments, the stored ones
    // from the reference's update_kwargs. They stay null when not given or not stored, so they are
    // tested before use, and they must not outlive the call.
    PyObject* technology_updates = nullptr;
    PyObject* component_updates = nullptr;
    PyObject* model_updates = nullptr;
    PyObject* stored_technology = nullptr;
    PyObject* stored_component = nullptr;
    PyObject* stored_model = nullptr;
    // Must hold a list before update_reference runs, because the callbacks append to it without
    // testing it.
    PyRef list;

    bool has_technology_updates() const override {
        return non_empty(technology_updates) || non_empty(stored_technology);
    }
    bool has_component_updates() const override { return non_empty(component_updates) || non_empty(stored_component); }
    bool made_by_function(const Component& component) const override {
        PyParametricData* data = python_data(component.parametric_data);
        return data && data->function;
    }
    // The return value tells whether the comparison could be made, and unchanged carries the
    // answer. The Python error state is tested afterwards because the comparison's own result
    // doesn't tell a mismatch from a failure.
    bool is_unchanged(const std::shared_ptr<Component>& component, bool& unchanged, ErrorHandler& error) override {
        return captured(error, [&] {
            PyRef empty(PyTuple_New(0));
            if (!empty) return false;
            unchanged = parametric_result_matches(component, empty.get());
            return !PyErr_Occurred();
        });
    }
    bool warn_modified(const Component& component, ErrorHandler& error) override {
        // PyErr_WarnFormat returns -1 when the warning filters turn the warning into an exception,
        // and the callback then reports failure instead of going on.
        return captured(error, [&] { return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, MODIFIED, component.name.c_str()) == 0; });
    }
    bool update_technology(const std::shared_ptr<Technology>& technology, ErrorHandler& error) override {
        return captured(error, [&] {
            PyRef object(python_object(technology));
            if (!object) return false;
            // The pair is recorded before call_update so that it shows the earlier arguments.
            // append_pair steals its references, and the object is still needed below, hence the
            // extra one.
            if (!append_pair(list.get(), Py_NewRef(object.get()),
                             technology ? kwargs_of(technology->parametric_data) : PyDict_New()))
                return false;
            PyRef merged(merged_updates(technology_updates, stored_technology));
            return merged && call_update(object.get(), nullptr, merged.get());
        });
    }
    bool rebuild_dependent(const std::shared_ptr<Component>& component, ErrorHandler& error) override {
        return captured(error, [&] {
            PyRef object(python_object(component));
            // A dependent is rebuilt without new arguments, so it is listed with an empty dict.
            // The && chain keeps the order: the rebuild runs only once the pair is in the list.
            return object && append_pair(list.get(), Py_NewRef(object.get()), PyDict_New()) &&
                   rebuild_component(object.get(), nullptr);
        });
    }
    bool rebuild_referenced(const std::shared_ptr<Component>& component, ErrorHandler& error) override {
        return captured(error, [&] {
            PyRef object(python_object(component));
            // kwargs_of must run before the rebuild, since the list promises the arguments from
            // before the update.
            if (!object || !append_pair(list.get(), Py_NewRef(object.get()), kwargs_of(component->parametric_data)))
                return false;
            PyRef merged(merged_updates(component_updates, stored_component));
            return merged && rebuild_component(object.get(), merged.get());
        });
    }
    bool update_model(const std::shared_ptr<Component>& component, bool electrical, ErrorHandler& error) override {
        return captured(error, [&]() -> bool {
            const std::string& name =
                electrical ? component->active_electrical_model_name : component->active_optical_model_name;
            PyRef merged(PyDict_New());
            if (!merged) return false;
            // Both merges keep keys already present, so the given updates go in first to win over
            // the stored ones. Given {"x": 1} and stored {"x": 2, "y": 3} end as {"x": 1, "y": 3}.
            if (model_updates && !merge_model_updates(merged.get(), model_updates, name)) return false;
            if (stored_model && PyDict_Check(stored_model) && !merge_model_updates(merged.get(), stored_model, name))
                return false;
            // Without arguments for the active model this is a success that adds no pair, and the
            // check for a Python-backed model is never reached.
            if (PyDict_GET_SIZE(merged.get()) == 0) return true;
            const std::shared_ptr<Model> model = component->active_model(electrical ? 1 : 0);
            if (!python_backed_model(model.get()))
                return fail_with_format(PyExc_RuntimeError, "Component '%s' has no active model after update.",
                                        component->name.c_str());
            PyRef object(model_to_python(model));
            if (!object || !append_pair(list.get(), Py_NewRef(object.get()), kwargs_of(model->parametric_data)))
                return false;
            PyRef empty(PyTuple_New(0));
            PyRef updated(empty ? update_python_model(model, empty.get(), merged.get()) : nullptr);
            return bool(updated);
        });
    }

private:
    // The given arguments over the stored ones (a new dict).
    static PyObject* merged_updates(PyObject* given, PyObject* stored) {
        // Reaches the same priority as update_model in another way: given keys are written with
        // override 1, then stored keys with override 0 fill only the gaps. A new dict is used so
        // that neither the caller's nor the stored dict is altered.
        PyRef merged(PyDict_New());
        if (!merged || (given && PyDict_Merge(merged.get(), given, 1) < 0) ||
            (stored && PyDict_Merge(merged.get(), stored, 0) < 0))
            return nullptr;
        return merged.release();
    }
};

}  // namespace

PyObject* reference_update(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PythonReferenceUpdater updater;
    int chain = 1;
    const char* classification = "optical";
    if (!parse_arguments(args, kwargs, "|OOOps:connect", {"technology_updates", "component_updates", "model_updates",
                         "chain_technology_updates", "classification"}, &updater.technology_updates,
                         &updater.component_updates, &updater.model_updates, &chain, &classification))
        return nullptr;
    const struct {
        PyObject* value;
        const char* message;
    } dicts[] = {{updater.technology_updates, "Argument 'technology_updates' must be a dictionary."},
                 {updater.component_updates, "Argument 'component_updates' must be a dictionary."},
                 {updater.model_updates, "Argument 'model_updates' must be a dictionary."}};
    // The "O" format takes any object, so the types are checked here. An omitted argument is null
    // and passes, while an explicit None is not a dict and raises TypeError.
    for (const auto& item : dicts)
        if (item.value && !PyDict_Check(item.value)) return fail_with(PyExc_TypeError, item.message);
    ReferenceUpdateOptions options;
    options.chain_technology_updates = chain != 0;
    unsigned kind = OpticalMedium;
    if (!parse_classification(classification, kind)) return nullptr;
    options.electrical = kind == ElectricalMedium;
    auto* reference = static_cast<Reference*>(reinterpret_cast<Wrapper*>(self)->object.get());
    if (!reference) return fail_with(PyExc_RuntimeError, "Invalid object.");
    updater.list = PyRef(PyList_New(0));
    if (!updater.list) return nullptr;
    // The cast gives null when nothing is stored or the stored object is of another type, and the
    // stored pointers then stay null. The order in dicts is technology, component, model.
    if (auto* stored = dynamic_cast<PyUpdateKwargs*>(reference->update_kwargs.get())) {
        updater.stored_technology = stored->dicts[0];
        updater.stored_component = stored->dicts[1];
        updater.stored_model = stored->dicts[2];
    }
    // On failure the pairs gathered so far are released with the updater and Python gets no
    // partial list.
    if (!update_reference(*reference, options, updater, error)) return nullptr;
    return updater.list.release();
}

PyObject* reference_repr_svg(PyObject* self, ErrorHandler& error) {
    auto* reference = static_cast<Reference*>(reinterpret_cast<Wrapper*>(self)->object.get());
    if (!reference) return fail_with(PyExc_RuntimeError, "Invalid object.");
    const ConfigSettings& config = settings();
    SvgSymbolMap symbols;
    // The symbol map has to be filled before to_svg, which receives it.
    attach_net_member_nodes(symbols, config);
    const std::string svg = reference->to_svg(symbols, false, config.svg_reference_depth, config, error);
    // to_svg returns a plain string that can't signal a failure, so the handler is asked before
    // the text is converted.
    if (!error.ok()) return nullptr;
    return utf8_to_python(svg);
}

}  // namespace lumo::py
