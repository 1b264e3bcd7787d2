#include "bindings/design/reference_update.h"

#include <cstring>
#include <unordered_set>

#include "bindings/base/config.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/lumped_model.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/update_kwargs.h"
#include "bindings/design/component.h"
#include "bindings/design/component_circuit.h"
#include "bindings/design/component_display.h"
#include "design/component.h"
#include "design/model.h"
#include "design/reference.h"
#include "technology/technology.h"
#include "viewport/reference_svg.h"

namespace lumo::py {

namespace {

const char* const MODIFIED = "Component '%s' will not be updated because it has been modified after creation.";

bool non_empty(PyObject* dict) { return dict && PyDict_Check(dict) && PyDict_GET_SIZE(dict) > 0; }

PyParametricData* python_data(const std::shared_ptr<ParametricData>& data) {
    return dynamic_cast<PyParametricData*>(data.get());
}

// The keyword arguments of the parametric data (the dict itself), or a new empty dict.
PyObject* kwargs_of(const std::shared_ptr<ParametricData>& data) {
    PyParametricData* py = python_data(data);
    if (py && py->kwargs) return Py_NewRef(py->kwargs);
    return PyDict_New();
}

PyObject* python_object(const std::shared_ptr<BaseType>& object) {
    PyObject* result = object ? to_python(object) : nullptr;
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing base object.");
    return result;
}

// Appends (object, kwargs) to the list, stealing both references.
bool append_pair(PyObject* list, PyObject* object, PyObject* kwargs) {
    PyRef a(object), b(kwargs);
    if (!a || !b) return false;
    PyRef pair(PyTuple_Pack(2, a.get(), b.get()));
    return pair && PyList_Append(list, pair.get()) == 0;
}

// object.update(**kwargs); false with the Python error.
bool call_update(PyObject* object, PyObject* kwargs) {
    PyRef update(PyObject_GetAttrString(object, "update"));
    PyRef no_args(PyTuple_New(0));
    PyRef result(update && no_args ? PyObject_Call(update.get(), no_args.get(), kwargs) : nullptr);
    return bool(result);
}

// Component.update(**kwargs); false with the Python error.
bool rebuild_component(PyObject* object, PyObject* kwargs) {
    PyRef no_args(PyTuple_New(0));
    return no_args && component_update(object, no_args.get(), kwargs);
}

// Every referenced component below `component` that holds `technology` and was made by a parametric
// function, deepest first, each once. A component met again is not walked again.
bool chain_technology_update(const Component& component, const Technology* technology,
                             std::unordered_set<const Component*>& visited, PyObject* list) {
    const HierarchyLevel level;
    for (const auto& reference : component.references) {
        const std::shared_ptr<Component>& child = reference->component;
        if (!child || !visited.insert(child.get()).second) continue;
        if (!chain_technology_update(*child, technology, visited, list)) return false;
        PyParametricData* data = python_data(child->parametric_data);
        if (child->technology.get() != technology || !data || !data->function) continue;
        PyRef empty(PyTuple_New(0));
        if (!empty) return false;
        const bool matches = parametric_result_matches(child, empty.get());
        if (PyErr_Occurred()) return false;
        if (!matches) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, MODIFIED, child->name.c_str()) < 0) return false;
            continue;
        }
        PyRef object(python_object(child));
        if (!object || !append_pair(list, Py_NewRef(object.get()), PyDict_New())) return false;
        if (!rebuild_component(object.get(), nullptr)) return false;
    }
    return true;
}

// Merges the source's entry for the model (per-model form: str keys, dict values) or the whole source
// (flat form) into the target, keeping the target's keys.
bool merge_model_updates(PyObject* target, PyObject* source, const std::string& name) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    bool per_model = true;
    while (PyDict_Next(source, &position, &key, &value))
        if (!PyUnicode_Check(key) || !PyDict_Check(value)) {
            per_model = false;
            break;
        }
    if (!per_model) return PyDict_Merge(target, source, 0) == 0;
    PyObject* entry = PyDict_GetItemString(source, name.c_str());
    return !entry || PyDict_Merge(target, entry, 0) == 0;
}

}  // namespace

PyObject* reference_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"technology_updates", "component_updates", "model_updates",
                                     "chain_technology_updates", "classification", nullptr};
    PyObject* technology_updates = nullptr;
    PyObject* component_updates = nullptr;
    PyObject* model_updates = nullptr;
    int chain = 1;
    const char* classification = "optical";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOps:connect", const_cast<char**>(keywords), &technology_updates,
                                     &component_updates, &model_updates, &chain, &classification))
        return nullptr;
    const struct {
        PyObject* value;
        const char* message;
    } dicts[] = {{technology_updates, "Argument 'technology_updates' must be a dictionary."},
                 {component_updates, "Argument 'component_updates' must be a dictionary."},
                 {model_updates, "Argument 'model_updates' must be a dictionary."}};
    for (const auto& item : dicts)
        if (item.value && !PyDict_Check(item.value)) {
            PyErr_SetString(PyExc_TypeError, item.message);
            return nullptr;
        }
    const bool electrical = std::strcmp(classification, "electrical") == 0;
    if (!electrical && std::strcmp(classification, "optical") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    auto* reference = static_cast<Reference*>(reinterpret_cast<Wrapper*>(self)->object.get());
    if (!reference) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
        return nullptr;
    }
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    const std::shared_ptr<Component> component = reference->component;
    if (!component) return list.release();
    auto* stored = dynamic_cast<PyUpdateKwargs*>(reference->update_kwargs.get());
    PyObject* stored_technology = stored ? stored->dicts[0] : nullptr;
    PyObject* stored_component = stored ? stored->dicts[1] : nullptr;
    PyObject* stored_model = stored ? stored->dicts[2] : nullptr;

    // Technology, then the components below that hold it.
    bool technology_updated = false;
    if (non_empty(technology_updates) || non_empty(stored_technology)) {
        const std::shared_ptr<Technology> technology = component->technology;
        PyRef object(python_object(technology));
        if (!object) return nullptr;
        if (!append_pair(list.get(), Py_NewRef(object.get()), technology ? kwargs_of(technology->parametric_data)
                                                                         : PyDict_New()))
            return nullptr;
        PyRef merged(PyDict_New());
        if (!merged || (technology_updates && PyDict_Merge(merged.get(), technology_updates, 1) < 0) ||
            (stored_technology && PyDict_Merge(merged.get(), stored_technology, 0) < 0))
            return nullptr;
        if (!call_update(object.get(), merged.get())) return nullptr;
        if (chain) {
            std::unordered_set<const Component*> visited;
            if (!chain_technology_update(*component, technology.get(), visited, list.get())) return nullptr;
        }
        technology_updated = true;
    }

    // The referenced component.
    PyParametricData* data = python_data(component->parametric_data);
    const bool given = non_empty(component_updates) || non_empty(stored_component);
    const bool chained = chain && data && data->function && technology_updated;
    bool rebuild = given;
    if (chained && !given) {
        // Rebuilt with the updated technology unless it was changed after it was made.
        PyRef empty(PyTuple_New(0));
        if (!empty) return nullptr;
        rebuild = parametric_result_matches(component, empty.get());
        if (PyErr_Occurred()) return nullptr;
        if (!rebuild && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, MODIFIED, component->name.c_str()) < 0)
            return nullptr;
    }
    if (rebuild) {
        PyRef object(python_object(component));
        if (!object || !append_pair(list.get(), Py_NewRef(object.get()), kwargs_of(component->parametric_data)))
            return nullptr;
        PyRef merged(PyDict_New());
        if (!merged || (component_updates && PyDict_Merge(merged.get(), component_updates, 1) < 0) ||
            (stored_component && PyDict_Merge(merged.get(), stored_component, 0) < 0))
            return nullptr;
        if (!rebuild_component(object.get(), merged.get())) return nullptr;
    }

    // The active model.
    const std::string& name =
        electrical ? component->active_electrical_model_name : component->active_optical_model_name;
    PyRef merged(PyDict_New());
    if (!merged) return nullptr;
    if (model_updates && !merge_model_updates(merged.get(), model_updates, name)) return nullptr;
    if (stored_model && PyDict_Check(stored_model) && !merge_model_updates(merged.get(), stored_model, name))
        return nullptr;
    if (PyDict_GET_SIZE(merged.get()) == 0) return list.release();
    const std::shared_ptr<Model> model = component->active_model(electrical ? 1 : 0);
    if (!dynamic_cast<PyModel*>(model.get()) && !dynamic_cast<PyLumpedModel*>(model.get())) {
        PyErr_Format(PyExc_RuntimeError, "Component '%s' has no active model after update.", component->name.c_str());
        return nullptr;
    }
    PyRef object(model_to_python(model));
    if (!object || !append_pair(list.get(), Py_NewRef(object.get()), kwargs_of(model->parametric_data))) return nullptr;
    PyRef empty(PyTuple_New(0));
    PyRef updated(empty ? update_python_model(model, empty.get(), merged.get()) : nullptr);
    if (!updated) return nullptr;
    return list.release();
}

PyObject* reference_repr_svg(PyObject* self, ErrorHandler& error) {
    auto* reference = static_cast<Reference*>(reinterpret_cast<Wrapper*>(self)->object.get());
    if (!reference) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
        return nullptr;
    }
    const ConfigSettings& config = settings();
    SvgSymbolMap symbols;
    attach_net_member_nodes(symbols, config);
    const std::string svg = reference->to_svg(symbols, false, config.svg_reference_depth, config, error);
    if (!error.ok()) return nullptr;
    return utf8_to_python(svg);
}

}  // namespace lumo::py
