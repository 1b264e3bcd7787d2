/*
 * Defines the Python type of a component: its constructor, the adding and removing of contents,
 * the attributes that turn core data into Python objects, and the tables that publish all this
 * together with functions from the included headers. Adding goes through add_object, for direct
 * arguments, for items of iterators and for add_reference, with a CurrentLayer carrying the
 * selected layer from one object to the next. Removing first collects the addresses of core
 * objects and then passes them to the core in one call. A separate check calls a parametric
 * component's registered function again and compares the result.
 */
#include "base/deep_copy.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/config.h"
#include "bindings/base/module_state.h"
#include "bindings/base/subscript_mapping.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/design/component.h"
#include "bindings/design/copies.h"
#include "bindings/design/hierarchy_docs.h"
#include "bindings/design/component_circuit.h"
#include "bindings/design/component_geometry.h"
#include "bindings/design/component_display.h"
#include "bindings/design/component_mask.h"
#include "bindings/design/component_netlist.h"
#include "bindings/design/component_ports.h"
#include "bindings/design/parsed_core.h"
#include "bindings/design/query.h"
#include "bindings/design/conversions.h"
#include "bindings/geometry/structure.h"
#include "bindings/layout/layout_functions.h"
#include "bindings/technology/layers.h"
#include "bindings/technology/technology.h"
#include "design/component.h"
#include "design/component_cycles.h"
#include "design/model.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "design/terminal.h"
#include "geometry/label.h"
#include "technology/technology.h"

namespace lumo::py {

// Null when the wrapper holds no core. Callers such as component_add then return failure without
// setting an error of their own, so they count on initialised_core having set one.
Component* component_of(PyObject* self) { return initialised_core<Component>(self); }

// Accepts instances of subclasses too. A null pointer or an object of another type gives an empty
// pointer with no error set here, so a caller that needs an exception has to raise it itself.
std::shared_ptr<Component> component_from_python(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &python_type<Component>())) return nullptr;
    return shared_core_of<Component>(object);
}

// Calls the registered function with `args` and the stored keyword arguments and compares what it
// makes with `component`. False covers several cases: no stored function or arguments, a name that
// is not in the registry, a failed call, a result that is no component, and a real difference. A
// failed call leaves its Python exception pending, so a caller that goes on after false has to
// deal with that first.
bool parametric_result_matches(const std::shared_ptr<Component>& component, PyObject* args) {
    auto* data = dynamic_cast<PyParametricData*>(component->parametric_data.get());
    if (!data || !data->function || !data->kwargs) return false;
    PyObject* registry = module_state().component_registry;
    // The lookup gives a borrowed reference. A missing key gives null without an error, whereas a
    // failure in the lookup itself gives null with one.
    PyObject* function = registry && PyDict_Check(registry) ? PyDict_GetItemWithError(registry, data->function) : nullptr;
    if (!function) return false;
    // PyRef takes over a reference, but the registry and the record only lend theirs, so the count
    // is raised by hand for the function here and for the arguments below. Holding both matters
    // because the called function is free to change the registry or the component's stored
    // arguments while it runs.
    PyRef callable(function);
    Py_INCREF(function);
    PyRef kwargs(data->kwargs);
    Py_INCREF(data->kwargs);
    PyRef result(PyObject_Call(callable.get(), args, kwargs.get()));
    if (!result) return false;
    std::shared_ptr<Component> made = component_from_python(result.get());
    if (!made) return false;
    // Which models are active is a choice that can be changed after the component was built.
    // Copying both names over before the comparison keeps that choice from counting as a
    // difference, so only the rest of the component decides the result.
    made->active_optical_model_name = component->active_optical_model_name;
    made->active_electrical_model_name = component->active_electrical_model_name;
    return *made == *component;
}

namespace {

// For direct arguments. The number is the zero-based position in the call: in add(a, b) an
// unusable b is reported as argument 1.
const char* const ADD_ARGUMENT_ERROR =
    "Argument %zd cannot be processed: arguments must be 2D structures, labels, references, components, layer "
    "tuples, or layer names from this component's technology.";
// For items taken from an iterator. It carries no position, since component_add doesn't count the
// items it draws.
const char* const ADD_ITEM_ERROR =
    "Arguments must be 2D structures, labels, references, components, layer tuples, or layer names from this "
    "component's technology.";

// Both arguments are converted before the wrapper is touched, so a failed call returns -1 and
// leaves the wrapper's core as it was. An omitted technology reaches technology_from_python as a
// null pointer rather than as None, so that function has to handle both.
int component_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = "";
    PyObject* technology_object = nullptr;
    if (!parse_arguments(args, kwargs, "|sO:Component", {"name", "technology"}, &name, &technology_object)) return -1;
    std::shared_ptr<Technology> technology = technology_from_python(technology_object);
    if (!technology) return -1;
    wrapper_set_object(self, std::make_shared<Component>(name, std::move(technology)));
    return 0;
}

// Copies.

using ComponentCopy = HierarchyCopy<Component, "Error copying component.">;

// Contents.

// Adding would create a cycle: the added component is this one or depends on it. A component whose
// wrapper holds the only pointer to it is referenced by nothing.
bool creates_cycle(PyObject* self, const Component& component, const std::shared_ptr<Component>& added) {
    // Callers hold this component by plain pointer, so they don't raise the count themselves.
    // Adding a component to itself is still caught: add_object builds the new reference first,
    // that reference holds a second pointer to the same core, and the count is 2 by the time it is
    // read here. Moving the check ahead of make_reference would lose this.
    const bool shared = reinterpret_cast<Wrapper*>(self)->object.use_count() > 1;
    return adding_creates_cycle(component, shared, added);
}

// Done also covers an argument that only selected a layer. Failed means that a Python error is
// set, and NotAdded that none is, which leaves the caller free to try the object as an iterator or
// to raise its own message.
enum class Added { Done, NotAdded, Failed };

// The current layer of an add call, with its vectors looked up once per layer.
struct CurrentLayer {
    // Keeps its default value until an argument selects another layer, so structures and labels
    // given before the first layer argument go there.
    Layer layer;
    // Null means that the vector for this layer has not been looked up yet. The lookup waits for
    // the first structure or label because indexing the map creates a missing entry: add((1, 0),
    // (2, 0), rectangle) makes an entry for (2, 0) and none for (1, 0), which was selected but
    // never used.
    StructureList* structures = nullptr;
    std::vector<std::shared_ptr<Label>>* labels = nullptr;

    // Both cached pointers belong to the previous layer and have to be dropped together with it.
    // Otherwise the next structure or label would still be appended to the old layer's vector.
    void select(const Layer& selected) {
        layer = selected;
        structures = nullptr;
        labels = nullptr;
    }
};

// Adds one argument or iterator item (rules shared by both); NotAdded without an error for anything else.
Added add_object(PyObject* self, Component& component, PyObject* object, CurrentLayer& current, bool item) {
    // The kinds are tried in a fixed order, with layers last. The component stores the same core
    // object that the Python object holds, not a copy, which is what later lets remove find it by
    // address. Nothing looks for duplicates, so adding one structure twice stores it twice.
    if (std::shared_ptr<Structure> structure = structure_from_python(object)) {
        if (!current.structures) current.structures = &component.structures[current.layer];
        current.structures->push_back(std::move(structure));
        return Added::Done;
    }
    if (PyObject_TypeCheck(object, &python_type<Label>())) {
        // Labels have their own map by layer, so their pointer is looked up and kept apart from
        // the one for structures. A layer that only receives labels gets no entry among the
        // structures.
        if (!current.labels) current.labels = &component.labels[current.layer];
        current.labels->push_back(shared_core_of<Label>(object));
        return Added::Done;
    }
    const bool is_reference = PyObject_TypeCheck(object, &python_type<Reference>());
    if (is_reference || PyObject_TypeCheck(object, &python_type<Component>())) {
        // By kind (component, reference), for an argument and for an iterator item.
        static const char* const cycle_messages[2][2] = {
            {"Adding this component would create a dependency cycle.",
             "Adding component would create a dependency cycle."},
            {"Adding this reference would create a dependency cycle.",
             "Adding reference would create a dependency cycle."}};
        // A Python subclass whose __init__ did not call the base initialiser has a wrapper without
        // a core. This has to be tested before the next step, because the reference made or
        // fetched there is followed at once to reach its component.
        if (!reinterpret_cast<Wrapper*>(object)->object) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
            return Added::Failed;
        }
        // A component is wrapped in a new reference, so adding the same component twice gives two
        // independent references. A Reference object is stored as it is and stays shared with the
        // caller, so changing it later in Python also changes this component.
        std::shared_ptr<Reference> reference =
            is_reference ? shared_core_of<Reference>(object) : make_reference(shared_core_of<Component>(object));
        if (creates_cycle(self, component, reference->component)) {
            // The two flags serve as indices 0 and 1. A Reference drawn from an iterator selects
            // [1][1], "Adding reference would create a dependency cycle.", and a component passed
            // directly selects [0][0]. The check comes before push_back, so a refused reference
            // never enters the list.
            PyErr_SetString(PyExc_RuntimeError, cycle_messages[is_reference][item]);
            return Added::Failed;
        }
        component.references.push_back(std::move(reference));
        return Added::Done;
    }
    Layer selected;
    // Only an object that is none of the kinds above is tried as a layer. Names are looked up in
    // this component's own technology, so the same string can mean another layer, or none, in a
    // component with a different technology.
    if (try_parse_layer(object, component.technology.get(), selected)) {
        current.select(selected);
        return Added::Done;
    }
    // The failed attempt to read a layer may have left an error behind. It has to go, because
    // component_add may now treat the object as an iterator and checks for a pending error after
    // the last item. A leftover error would make a complete iteration look like a failed one.
    PyErr_Clear();
    return Added::NotAdded;
}

// Arguments take effect one after the other and nothing is undone, so objects ahead of a failing
// argument stay in the component.
bool component_add(PyObject* self, PyObject* args) {
    Component* component = component_of(self);
    if (!component) return false;
    // One selection serves the whole call, including the items of iterators. In add(iter([(1, 0),
    // a]), b) the layer chosen inside the iterator still holds afterwards, so both a and b land on
    // (1, 0).
    CurrentLayer layer;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        const Added added = add_object(self, *component, argument, layer, false);
        if (added == Added::Failed) return false;
        if (added == Added::Done) continue;
        // Accepts iterators, not everything that can be iterated over. A list of structures is
        // refused with a TypeError, while iter(list) or a generator works.
        if (!PyIter_Check(argument)) return fail_with_format(PyExc_TypeError, ADD_ARGUMENT_ERROR, i);
        // Items go through the same rules as arguments, but only one level is expanded: an
        // iterator found inside an iterator is NotAdded and ends the call with a TypeError.
        while (PyRef item{PyIter_Next(argument)}) {
            const Added item_added = add_object(self, *component, item.get(), layer, true);
            if (item_added == Added::Failed) return false;
            if (item_added == Added::NotAdded) return fail_with(PyExc_TypeError, ADD_ITEM_ERROR);
        }
        // PyIter_Next gives null both at the end and when the iterator raises, so only a pending
        // error tells the two apart. Without this test an exception raised inside a generator
        // would be carried into the next argument or out of a call that reports success.
        if (PyErr_Occurred()) return false;
    }
    return true;
}

PyObject* component_add_reference(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "O:add_reference", {"reference"}, &object);
    if (!component) return nullptr;
    const bool is_reference = PyObject_TypeCheck(object, &python_type<Reference>());
    // add_object alone would be too generous here, since it also takes structures, labels and
    // layers. With the type settled first, it can only end in Done or Failed, so a null result
    // below comes with an error set.
    if (!is_reference && !PyObject_TypeCheck(object, &python_type<Component>()))
        return fail_with(PyExc_TypeError, "'reference' must be an instance of Reference or Component.");
    // Needed only to satisfy the signature of add_object. References are not kept by layer, so
    // nothing reads or changes it in this call.
    CurrentLayer unused;
    if (add_object(self, *component, object, unused, false) != Added::Done) return nullptr;
    if (is_reference) {
        // `object` is borrowed from the call's arguments, while a method has to return a reference
        // that its caller owns.
        Py_INCREF(object);
        return object;
    }
    // For a component the caller gets the Reference that add_object has just made. This relies on
    // add_object appending at the end of the list, so an insertion anywhere else would return the
    // wrong one.
    return to_python(component->references.back());
}

// Puts an object into the removal sets; false for an object that cannot be removed.
bool collect_removed(PyObject* object, ObjectSet& structures, ObjectSet& labels, ReferenceSet& references) {
    // Objects are recorded by the address of their core, so removal goes by identity and not by
    // equal contents: a separate rectangle with the same corners as one in the component does not
    // select it. An object given twice is one entry in its set. Components and layers are refused
    // here although add accepts them, so a referenced component has to be removed through its
    // Reference.
    if (std::shared_ptr<Structure> structure = structure_from_python(object)) {
        structures.insert(structure.get());
        return true;
    }
    if (PyObject_TypeCheck(object, &python_type<Label>())) {
        labels.insert(reinterpret_cast<Wrapper*>(object)->object.get());
        return true;
    }
    if (PyObject_TypeCheck(object, &python_type<Reference>())) {
        // The wrapper keeps its core under a common base type. The cast down to Reference is valid
        // because the Python type was tested just before, so the two lines have to stay together.
        references.insert(static_cast<const Reference*>(reinterpret_cast<Wrapper*>(object)->object.get()));
        return true;
    }
    return false;
}

// Works in two phases: all arguments are checked and collected first, and the component is changed
// only in the last call. An unsuitable argument therefore returns an error before anything has
// been removed, unlike component_add, which keeps what it has already added.
bool component_remove(Component& component, PyObject* args, PyObject* kwargs) {
    PyObject* layer_object = nullptr;
    // The positional arguments are open-ended, so the keywords are checked by hand. The count is
    // tested before the name: remove(a, layer=l, x=1) is told that only one keyword is allowed,
    // and remove(a, x=1) that it has to be 'layer'.
    if (kwargs && PyDict_Size(kwargs) > 0) {
        if (PyDict_Size(kwargs) > 1) return fail_with(PyExc_TypeError, "'remove()' expects only 1 keyword argument.");
        layer_object = PyDict_GetItemString(kwargs, "layer");
        if (!layer_object) return fail_with(PyExc_TypeError, "'remove()' expects only 'layer' keyword argument.");
    }
    // layer=None means the same as leaving the keyword out, and parse_layer is not called for it.
    const bool one_layer = layer_object && layer_object != Py_None;
    Layer layer;
    if (one_layer) {
        if (!parse_layer(layer_object, component.technology.get(), "layer", layer)) return false;
    }
    ObjectSet structures, labels;
    ReferenceSet references;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        if (collect_removed(argument, structures, labels, references)) continue;
        // As in component_add, only true iterators are expanded, and by a single level. The
        // message gives the zero-based position of the argument, while the one for an item below
        // has none to give.
        if (!PyIter_Check(argument))
            return fail_with_format(PyExc_TypeError, "Argument %zd cannot be removed from a 2D component.", i);
        while (PyRef item{PyIter_Next(argument)}) {
            if (!collect_removed(item.get(), structures, labels, references))
                return fail_with(PyExc_TypeError, "Object cannot be removed from a 2D component.");
        }
        // Separates an iterator that raised from one that simply ended. Because it stands before
        // the removal, an iterator that breaks off halfway leaves the objects it already gave in
        // the component.
        if (PyErr_Occurred()) return false;
    }
    // A null pointer stands for all layers. `layer` is passed only when parse_layer has filled it
    // in; otherwise it still has its default value, which would wrongly limit the removal to that
    // layer.
    component.remove(structures, labels, references, one_layer ? &layer : nullptr);
    return true;
}

// Attributes.

// The component's technology (None when a reader left none).
using TechnologyObject = Instance<Technology, "Value must be an instance of Technology.">;

// Planar ports, then 3D ports, by name.
struct PortDict {
    static PyObject* get(const Component& component) {
        // The dict made for the planar ports is handed on to be extended with the 3D ports, so
        // both kinds share one set of names in Python although the core keeps them in two maps. A
        // failed first conversion returns null straight away, so the second step is never given a
        // null dict.
        PyObject* dict = ports_to_dict(component.ports);
        return dict ? ports3d_to_dict(component.ports3d, dict) : nullptr;
    }
};

// Models by name.
struct ModelDict {
    static PyObject* get(const std::map<std::string, std::shared_ptr<Model>>& models) {
        // The two functions convert the key and the value of each entry. Values go through
        // any_model_to_python, the same converter that active_model uses.
        return map_to_dict(models, [](const std::string& name) { return utf8_to_python(name); }, any_model_to_python);
    }
};

// One value when the optical and electrical ones are equal, otherwise a dict of those present by
// classification; None when none is present.
template <class V, class Present, class Convert>
PyObject* per_classification(const V& optical, const V& electrical, Present&& present, Convert&& convert) {
    // Equal values are reported once, without a dict, or as None when the shared value is not
    // present. With the names "A" and "B" of which only "A" is a model, the values differ, so the
    // result is the dict {"optical": "A"} and not plain "A". Python code reading these attributes
    // has to be ready for all three forms.
    if (optical == electrical) return present(optical) ? convert(optical) : Py_NewRef(Py_None);
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // The pairs hold pointers, so neither value is copied to build this list. The order also fixes
    // the order of the dict's keys, with optical first.
    for (const auto& [key, value] : {std::pair{"optical", &optical}, std::pair{"electrical", &electrical}}) {
        if (!present(*value)) continue;
        // Storing in a dict adds a reference of its own, so PyRef gives up this one at the end of
        // each round. If a conversion or a store fails, the early return releases the partly
        // filled dict as well.
        PyRef item(convert(*value));
        if (!item || PyDict_SetItemString(dict.get(), key, item.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* active_models_to_python(const Component& component) {
    // Index 0 is passed as the optical model and index 1 as the electrical one. Shared pointers
    // compare by address, so one model active for both comes back alone, while two separate models
    // give a dict even if their settings are the same.
    return per_classification(
        component.active_model(0), component.active_model(1),
        [](const std::shared_ptr<Model>& model) { return model != nullptr; }, any_model_to_python);
}

PyObject* active_model_names_to_python(const Component& component) {
    // Names are compared as text, and one counts as present only while `models` has an entry under
    // it. A stored name that matches no model is therefore left out, and if both are the same
    // unmatched name the result is None.
    return per_classification(
        component.active_optical_model_name, component.active_electrical_model_name,
        [&](const std::string& name) { return component.models.count(name) != 0; }, utf8_to_python);
}

using InstanceConnections = decltype(std::declval<const Component&>().virtual_connections_by_instance());

PyObject* instance_connections_to_list(const InstanceConnections& connections) {
    // Turns each connection into a nested tuple such as ((0, "P0"), (1, "P1")), with the instance
    // index ahead of the port name at both ends.
    return list_of(connections, [](const auto& connection) {
        const auto& [first, second] = connection;
        // The N format takes over the new strings, so they must not be released here as well. If
        // one of them is null, Py_BuildValue fails and passes on the error already set. The casts
        // are needed because K reads an unsigned long long from a variable argument list, where
        // the compiler does not convert the type.
        return Py_BuildValue("((KN)(KN))", static_cast<unsigned long long>(first.first), utf8_to_python(first.second),
                             static_cast<unsigned long long>(second.first), utf8_to_python(second.second));
    });
}

// Mapping and comparison.

PyObject* component_subscript(Component& component, PyObject* key) {
    // Serves component[key]. When subscript_name refuses the key, null is returned with no error
    // set here, so that function has to have raised one, as Python expects of a failed lookup.
    std::string name;
    return subscript_name(key, name) ? items_to_python(component.named_items(name)) : nullptr;
}

constexpr auto component_richcompare = equality_richcompare<Component, SelfComparison::compare, ComponentComparison>;

// Handlers of several shapes share this table: component_add takes the raw Python objects and
// returns bool, component_remove takes the core component, and component_add_reference returns an
// object. The first line of each text, up to the "--", is the signature that Python shows in help
// and inspect. It is not derived from the parsing code, so a changed argument or default has to be
// edited in both places. The closing entry has to stay last, since Python reads the table until it
// meets it.
PyMethodDef component_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_COPY_METHODS(ComponentCopy::copy, ComponentCopy::shallow, ComponentCopy::deep,
                        "copy(self, deep=False, copy_technology=False)\n--\n\nCreate a copy of this component.\n\n"
                        "Args:\n    deep (bool): If set, referenced components are copied too; otherwise the copy "
                        "shares them.\n    copy_technology (bool): If set, the technology is copied too.\n\n"
                        "Returns:\n    Component: New copy."),
    LUMORA_METHOD("add", component_add,
                  "add(self, *args)\n--\n\nAdd structures, labels, references or components to this component.\n\n"
                  "Layer tuples or layer names among the arguments select the layer of the structures and labels "
                  "that follow them (layer (0, 0) before the first one). Iterators are expanded.\n\n"
                  "Args:\n    *args: Objects to add and layers to add them to.\n\nReturns:\n    Component: This "
                  "component.\n\nExamples:\n    >>> component.add((1, 0), rectangle, \"SLAB\", polygon)"),
    LUMORA_METHOD("add_reference", component_add_reference,
                  "add_reference(self, reference)\n--\n\nAdd a reference to this component.\n\n"
                  "Args:\n    reference (Reference | Component): Reference to add, or component to reference "
                  "at the origin.\n\nReturns:\n    Reference: The added reference."),
    LUMORA_METHOD("remove", component_remove,
                  "remove(self, *args, layer=None)\n--\n\nRemove structures, labels or references from this "
                  "component.\n\nArgs:\n    *args: Objects to remove (iterators are expanded).\n"
                  "    layer (str | tuple[int, int] | None): Only remove structures and labels from this layer.\n\n"
                  "Returns:\n    Component: This component."),
    LUMORA_METHOD("add_port", component_add_port,
                  "add_port(self, port, port_name=None)\n--\n\nAdd a port, or a sequence or dictionary of ports, to "
                  "this component.\n\nArgs:\n    port (Port | Sequence[Port] | dict[str, Port]): Ports to add.\n"
                  "    port_name (str | None): Name of the port (base name for a sequence). If None, names are "
                  "chosen automatically.\n\nReturns:\n    str | list[str]: Names of the added ports."),
    LUMORA_METHOD("remove_port", component_remove_port,
                  "remove_port(self, port_name)\n--\n\nRemove a port from this component.\n\nArgs:\n"
                  "    port_name (str): Port name.\n\nReturns:\n    Port | None: The removed port, if any."),
    LUMORA_METHOD("rename_port", component_rename_port,
                  "rename_port(self, old_name, new_name)\n--\n\nRename a port.\n\nArgs:\n    old_name (str): "
                  "Current name.\n    new_name (str): New name.\n\nReturns:\n    Component: This component."),
    LUMORA_METHOD("select_ports", component_select_ports,
                  "select_ports(self, classification)\n--\n\nPorts of one classification.\n\nArgs:\n"
                  "    classification (str): 'optical' or 'electrical'.\n\nReturns:\n    dict[str, Port]: Selected "
                  "ports by name."),
    LUMORA_METHOD("add_terminal", component_add_terminal,
                  "add_terminal(self, terminal, terminal_name=None, add_structure=False, structure_layer=None)\n--"
                  "\n\nAdd a terminal, or a sequence or dictionary of terminals, to this component.\n\nArgs:\n"
                  "    terminal (Terminal | Sequence[Terminal] | dict[str, Terminal]): Terminals to add.\n"
                  "    terminal_name (str | None): Name of the terminal (base name for a sequence). If None, names "
                  "are chosen automatically.\n    add_structure (bool): Also add the terminal structure to the "
                  "component.\n    structure_layer (str | tuple[int, int] | None): Layer for the structure. If "
                  "None, the terminal's routing layer.\n\nReturns:\n    str | list[str]: Names of the added "
                  "terminals."),
    LUMORA_METHOD("remove_terminal", component_remove_terminal,
                  "remove_terminal(self, terminal_name, remove_structure=True)\n--\n\nRemove a terminal from this "
                  "component.\n\nArgs:\n    terminal_name (str): Terminal name.\n    remove_structure (bool): "
                  "Also remove the terminal structure from the component.\n\nReturns:\n    Terminal | None: The "
                  "removed terminal, if any."),
    LUMORA_METHOD("rename_terminal", component_rename_terminal,
                  "rename_terminal(self, old_name, new_name)\n--\n\nRename a terminal.\n\nArgs:\n    old_name "
                  "(str): Current name.\n    new_name (str): New name.\n\nReturns:\n    Component: This "
                  "component."),
    LUMORA_METHOD("query", component_query,
                  "query(self, *args)\n--\n\nFind ports and terminals in this component and below it.\n\n"
                  "Args:\n    *args: Regular expressions matching names of referenced components, then of ports "
                  "and terminals; an integer after an expression selects one match (instances counted per "
                  "name); None lets the following expressions match at any depth.\n\nReturns:\n"
                  "    Port | Terminal | list: The single match, or a list of placed copies.\n\nExamples:\n"
                  "    >>> component.query(None, \"ARRAY\", 2, \"GND\")"),
    LUMORA_METHOD("detect_ports", component_detect_ports,
                  "detect_ports(self, specs=None, bounds=None, skip_internal_connections=True, on_boundary=None, "
                  "boundary_margin=0, minimal_turn_angle=10)\n--\n\nFind ports where the component's geometry "
                  "matches port specifications.\n\nArgs:\n    specs (Sequence[str | PortSpec] | None): "
                  "Specifications to look for. If None, all of the technology's.\n    bounds (Sequence[Sequence["
                  "float]] | None): Search only within these two corners.\n    skip_internal_connections (bool): "
                  "Leave out pairs of facing ports at one place.\n    on_boundary (str | None): Search only "
                  "along these sides of the bounding box: 'xy', 'x', 'y', '+x', '-x', '+y' or '-y'.\n"
                  "    boundary_margin (float): Width of the boundary strips.\n    minimal_turn_angle (float): "
                  "Smallest corner angle (degrees) that ends a straight edge.\n\nReturns:\n    list[Port]: New "
                  "ports (not added to the component)."),
    LUMORA_METHOD("bounds", component_bounds,
                  "bounds(self, include_ports=True, include_labels=True, layers=None)\n--\n\nBounding box of "
                  "this component through its whole hierarchy.\n\nArgs:\n    include_ports (bool): Include the "
                  "component's ports and terminals.\n" LUMORA_INCLUDE_LABELS_ARG
                  "    layers (Sequence[str | tuple[int, int]] | None): Only count structures and labels on these "
                  "layers.\n\n" LUMORA_CORNERS_RETURNS),
    LUMORA_METHOD("center", component_center,
                  "center(self, include_ports=True, include_labels=True)\n--\n\nCenter of the bounding box.\n\n"
                  "Args:\n    include_ports (bool): Include ports and terminals.\n" LUMORA_INCLUDE_LABELS_ARG
                  "\nReturns:\n    ndarray: Center coordinates."),
    LUMORA_METHOD("size", component_size,
                  "size(self, include_ports=True, include_labels=True)\n--\n\nSize of the bounding box.\n\n"
                  "Args:\n    include_ports (bool): Include ports and terminals.\n" LUMORA_INCLUDE_LABELS_ARG
                  "\nReturns:\n    ndarray: Width and height."),
    LUMORA_METHOD("structure_count", component_structure_count,
                  "structure_count(self)\n--\n\nNumber of structures in this component (references not "
                  "included).\n\nReturns:\n    int: Structure count."),
    LUMORA_METHOD("label_count", component_label_count,
                  "label_count(self)\n--\n\nNumber of labels in this component (references not included)."
                  "\n\nReturns:\n    int: Label count."),
    LUMORA_METHOD("convex_hull", component_convex_hull,
                  "convex_hull(self, include_labels=True, layers=None)\n--\n\nConvex hull of this component "
                  "through its whole hierarchy.\n\nArgs:\n" LUMORA_INCLUDE_LABELS_ARG
                  "    layers (Sequence[str | tuple[int, int]] | None): Only use structures and labels on these "
                  "layers.\n\n" LUMORA_HULL_RETURNS),
    LUMORA_METHOD("get_structures", component_get_structures,
                  "get_structures(self, layer=None, depth=-1, skip_components=())\n--\n\nCopies of the "
                  "structures of this component and its references, placed in this component.\n\nArgs:\n"
                  LUMORA_LAYER_DEPTH_ARGS
                  "    skip_components (Sequence[Component | str]): Components (or names) whose own structures "
                  "are skipped.\n\n" LUMORA_BY_LAYER_RETURNS("Structures", "structures")),
    LUMORA_METHOD("get_labels", component_get_labels,
                  "get_labels(self, layer=None, depth=-1, skip_components=())\n--\n\nCopies of the labels of "
                  "this component and its references, placed in this component.\n\nArgs:\n" LUMORA_LAYER_DEPTH_ARGS
                  "    skip_components (Sequence[Component | str]): Components (or names) whose own labels are "
                  "skipped.\n\n" LUMORA_BY_LAYER_RETURNS("Labels", "labels")),
    LUMORA_METHOD("dependencies", component_dependencies,
                  "dependencies(self)\n--\n\nAll components referenced through the hierarchy, each once.\n\n"
                  "Returns:\n    list[Component]: Dependencies."),
    LUMORA_METHOD("detect_dependency_cycle", component_detect_dependency_cycle,
                  "detect_dependency_cycle(self)\n--\n\nFind a component that references itself through the "
                  "hierarchy.\n\nReturns:\n    Component | None: A component on a dependency cycle, if any."),
    LUMORA_METHOD("replace_technology", component_replace_technology,
                  "replace_technology(self, new_technology, old_technology=None)\n--\n\nReplace the technology "
                  "of this component and its dependencies.\n\nArgs:\n    new_technology (Technology): "
                  "Technology to use.\n    old_technology (Technology | None): Only replace this technology. If "
                  "None, all are replaced.\n\nReturns:\n    Component: This component."),
    LUMORA_METHOD("layers", component_layers,
                  "layers(self, include_dependencies=False, include_structures=True, include_labels=True)\n--\n\n"
                  "Layers in use.\n\nArgs:\n    include_dependencies (bool): Include the layers of referenced "
                  "components.\n    include_structures (bool): Include structure layers.\n    include_labels "
                  "(bool): Include label layers.\n\nReturns:\n    set[tuple[int, int]]: Layers."),
    LUMORA_METHOD("remap_layers", component_remap_layers,
                  "remap_layers(self, layer_map, include_dependencies=False)\n--\n\nMove structures between "
                  "layers.\n\nArgs:\n    layer_map (dict): Maps existing layers to new layers (applied at "
                  "once: a swap swaps).\n    include_dependencies (bool): Also remap referenced components.\n\n"
                  "Returns:\n    Component: This component."),
    LUMORA_METHOD("filter_layers", component_filter_layers,
                  "filter_layers(self, layers, keep, include_dependencies=False)\n--\n\nKeep or remove "
                  "structure layers.\n\nArgs:\n    layers (Sequence[str | tuple[int, int]]): Layers.\n"
                  "    keep (bool): If set, keep only these layers; otherwise remove them.\n    include_dependencies "
                  "(bool): Also filter referenced components.\n\nReturns:\n    Component: This component."),
    LUMORA_METHOD("remap_label_layers", component_remap_label_layers,
                  "remap_label_layers(self, layer_map, include_dependencies=False)\n--\n\nMove labels between "
                  "layers.\n\nArgs:\n    layer_map (dict): Maps existing layers to new layers.\n"
                  "    include_dependencies (bool): Also remap referenced components.\n\nReturns:\n    Component: "
                  "This component."),
    LUMORA_METHOD("filter_label_layers", component_filter_label_layers,
                  "filter_label_layers(self, layers, keep, include_dependencies=False)\n--\n\nKeep or remove "
                  "label layers.\n\nArgs:\n    layers (Sequence[str | tuple[int, int]]): Layers.\n    keep "
                  "(bool): If set, keep only these layers; otherwise remove them.\n    include_dependencies (bool): "
                  "Also filter referenced components.\n\nReturns:\n    Component: This component."),
    LUMORA_METHOD("flatten", component_flatten,
                  "flatten(self)\n--\n\nReplace all references by their placed contents.\n\nReturns:\n"
                  "    Component: This component."),
    LUMORA_METHOD("slice_profile", component_slice_profile,
                  "slice_profile(self, axis, center, length=None, depth=-1)\n--\n\nCross-section of the "
                  "structures along a segment.\n\nArgs:\n    axis (str): 'x' to cut along the line x = "
                  "center[0], 'y' for y = center[1].\n    center (Sequence[float]): Segment center.\n"
                  "    length (float | None): Segment length. If None, unlimited.\n    depth (int): Levels of "
                  "references to include (negative: all).\n\nReturns:\n    list[tuple[float, float, tuple[int, "
                  "int]]]: Width, offset and layer of each piece."),
    LUMORA_METHOD("set_bounds", component_set_bounds,
                  "set_bounds(self, bounds)\n--\n\nClip this component to a rectangle.\n\nArgs:\n    bounds "
                  "(Sequence[Sequence[float]]): Two corners of the rectangle.\n\nReturns:\n    Component: This "
                  "component."),
    LUMORA_METHOD("tree_view", component_tree_view,
                  "tree_view(self, by_reference=False, interactive=False)\n--\n\nTree view of the component "
                  "hierarchy.\n\nArgs:\n    by_reference (bool): One branch per reference instead of one per "
                  "referenced component.\n    interactive (bool): Interactive display.\n\nReturns:\n"
                  "    _Tree: The tree view."),
    LUMORA_METHOD("_repr_mimebundle_", component_repr_mimebundle,
                  "_repr_mimebundle_(self, include=None, exclude=None)\n--\n\nRich representation from the "
                  "notebook viewer, or None when it is not available."),
    LUMORA_METHOD("_repr_svg_", component_repr_svg,
                  "_repr_svg_(self, partial=False, light_page=False)\n--\n\nReturn an SVG representation of "
                  "this component.\n\nArgs:\n    partial (bool): Name groups by PDA id and leave out referenced "
                  "components.\n    light_page (bool): Colours for a light background.\n\nReturns:\n    str: SVG "
                  "representation."),
    LUMORA_METHOD("build_mask", component_build_mask,
                  "build_mask(self, mask_spec, heal=False)\n--\n\nEvaluate a mask specification on this "
                  "component through its whole reference hierarchy.\n\nArgs:\n    mask_spec (MaskSpec | str | "
                  "tuple[int, int]): Mask specification or layer.\n    heal (bool | float): Heal the result at "
                  "every step: True uses the configured tolerance, a number is the feature size.\n\nReturns:\n"
                  "    list[Polygon]: Polygons of the mask."),
    LUMORA_METHOD("extrude", component_extrude,
                  "extrude(self, port_extension=0, heal=False, extrusion_tolerance=0, classification=\"optical\", "
                  "used_extrusions=None)\n--\n\nExtrude this component with the extrusion specifications of its "
                  "technology.\n\nArgs:\n    port_extension (float): Extension length for ports marked as "
                  "extended; the bounds\n      mask grows by it too.\n    heal (bool | float): Heal the created "
                  "masks, removing features below the\n      configured tolerance (True) or below the given size.\n"
                  "    extrusion_tolerance (float): Minimal out-of-plane interval used to refine topology changes\n"
                  "      and side-wall slope mismatches; 0 or less uses the configured tolerance.\n"
                  "    classification (Literal['optical', 'electrical']): Frequency classification selecting the\n"
                  "      media.\n    used_extrusions (list | None): List that receives the extrusion "
                  "specifications\n      that produced structures.\n\nReturns:\n    list[Extruded | Polyhedron | "
                  "ConstructiveSolid]: Extruded structures."),
    // Circuit side: virtual connections and nets, models, evaluation and update.
    LUMORA_METHOD("add_virtual_connection", component_add_virtual_connection,
                  "add_virtual_connection(self, reference0, port_name0, reference1, port_name1, "
                  "repetition_index0=0, repetition_index1=0)\n--\n\nConnect two reference ports without moving "
                  "them. Nothing is checked until a netlist is built.\n\nArgs:\n    reference0 (Reference): "
                  "First reference.\n    port_name0 (str): Port of the first reference.\n    reference1 "
                  "(Reference): Second reference.\n    port_name1 (str): Port of the second reference.\n"
                  "    repetition_index0 (int): Array element of the first reference.\n    repetition_index1 (int): "
                  "Array element of the second reference.\n\nReturns:\n    Component: This component."),
    LUMORA_METHOD("add_virtual_connection_by_instance", component_add_virtual_connection_by_instance,
                  "add_virtual_connection_by_instance(self, instance_index0, port_name0, instance_index1, "
                  "port_name1)\n--\n\nConnect two instance ports without moving them.\n\nArgs:\n"
                  "    instance_index0 (int): First instance (see get_instance_maps).\n    port_name0 (str): Port "
                  "of the first instance.\n    instance_index1 (int): Second instance.\n    port_name1 (str): "
                  "Port of the second instance.\n\nReturns:\n    Component: This component."),
    LUMORA_METHOD("remove_virtual_connection", component_remove_virtual_connection,
                  "remove_virtual_connection(self, reference, port_name, repetition_index=0)\n--\n\nRemove "
                  "every virtual connection with this end.\n\nArgs:\n    reference (Reference): Reference of "
                  "the end.\n    port_name (str): Port of the end.\n    repetition_index (int): Array element of "
                  "the end.\n\nReturns:\n    bool: Whether a connection was removed."),
    LUMORA_METHOD("remove_virtual_connection_by_instance", component_remove_virtual_connection_by_instance,
                  "remove_virtual_connection_by_instance(self, instance_index, port_name)\n--\n\nRemove every "
                  "virtual connection at an instance port.\n\nArgs:\n    instance_index (int): Instance.\n"
                  "    port_name (str): Port name.\n\nReturns:\n    bool: Whether a connection was removed."),
    LUMORA_METHOD("invalid_virtual_connections", component_invalid_virtual_connections,
                  "invalid_virtual_connections(self)\n--\n\nVirtual connections that name no instance or no "
                  "port, or join ports with different numbers of modes.\n\nReturns:\n"
                  "    list[tuple[tuple[Reference, str, int], tuple[Reference, str, int]]]: Invalid connections."),
    LUMORA_METHOD("add_virtual_net", component_add_virtual_net,
                  "add_virtual_net(self, terminals)\n--\n\nJoin terminals into one electrical node.\n\nArgs:\n"
                  "    terminals (Sequence): Members, each a (reference, terminal[, repetition_index]) tuple or a "
                  "str naming a terminal of this component; a terminal is a name or a (port name, terminal name) "
                  "pair.\n\nReturns:\n    Component: This component."),
    LUMORA_METHOD("remove_virtual_net", component_remove_virtual_net,
                  "remove_virtual_net(self, reference, terminal=None, repetition_index=0)\n--\n\nRemove every "
                  "virtual net holding a member.\n\nArgs:\n    reference (Reference | str | None): Reference of "
                  "the member, None for a terminal of this component, or that terminal's name alone.\n"
                  "    terminal (str | tuple[str, str]): Terminal name or (port name, terminal name).\n"
                  "    repetition_index (int): Array element.\n\nReturns:\n    bool: Whether a net was removed."),
    LUMORA_METHOD("remove_virtual_net_member", component_remove_virtual_net_member,
                  "remove_virtual_net_member(self, reference, terminal=None, repetition_index=0)\n--\n\nTake a "
                  "member out of every virtual net; nets left with fewer than two members are removed.\n\nArgs:\n"
                  "    reference (Reference | str | None): As in remove_virtual_net.\n    terminal (str | tuple[str, "
                  "str]): Terminal name or (port name, terminal name).\n    repetition_index (int): Array element."
                  "\n\nReturns:\n    bool: Whether a member was removed."),
    LUMORA_METHOD("remove_virtual_net_by_instance", component_remove_virtual_net_by_instance,
                  "remove_virtual_net_by_instance(self, instance_index, terminal)\n--\n\nRemove every virtual net "
                  "holding a terminal of an instance.\n\nArgs:\n    instance_index (int): Instance.\n"
                  "    terminal (str | tuple[str, str]): Terminal name or (port name, terminal name).\n\nReturns:\n"
                  "    bool: Whether a net was removed."),
    LUMORA_METHOD("add_model", component_add_model,
                  "add_model(self, model, model_name=None, set_active=True)\n--\n\nAdd a model, or a sequence "
                  "of models.\n\nArgs:\n    model (Model | Sequence[Model]): Models to add.\n    model_name (str "
                  "| None): Name (base name for a sequence). If None, the class name is used.\n    set_active (bool "
                  "| str): True, False, \"optical\" or \"electrical\": classifications for which the model becomes "
                  "active.\n\nReturns:\n    str | list[str]: Names of the added models."),
    LUMORA_METHOD("remove_model", component_remove_model,
                  "remove_model(self, model_name)\n--\n\nRemove a model.\n\nArgs:\n    model_name (str): Model "
                  "name.\n\nReturns:\n    Model | None: The removed model, if any."),
    LUMORA_METHOD("activate_model", component_activate_model,
                  "activate_model(self, model_name, classification=None)\n--\n\nMake a model active.\n\nArgs:\n"
                  "    model_name (str): Model name.\n    classification (str | None): \"optical\", \"electrical\", "
                  "or None for both.\n\nReturns:\n    Model: The activated model."),
    LUMORA_METHOD("select_active_model", component_select_active_model,
                  "select_active_model(self, classification)\n--\n\nActive model of a classification.\n\nArgs:\n"
                  "    classification (str): 'optical' or 'electrical'.\n\nReturns:\n    Model | None: The active "
                  "model, if any."),
    LUMORA_METHOD("rename_model", component_rename_model,
                  "rename_model(self, old_model_name, new_model_name)\n--\n\nRename a model; active names "
                  "follow.\n\nArgs:\n    old_model_name (str): Current name.\n    new_model_name (str): New "
                  "name.\n\nReturns:\n    Component: This component."),
    LUMORA_METHOD("s_matrix", component_s_matrix,
                  "s_matrix(self, frequencies, show_progress=True, model_kwargs={})\n--\n\nS matrix of this "
                  "component from its active model: the electrical one when a frequency is below 6 THz, else the "
                  "optical one.\n\nArgs:\n    frequencies (Sequence[float]): Frequencies (Hz).\n    show_progress "
                  "(bool): Print progress.\n    model_kwargs (dict[str, object]): Extra keyword arguments for the "
                  "model.\n\nReturns:\n    SMatrix: The S matrix."),
    LUMORA_METHOD("setup_time_stepper", component_setup_time_stepper,
                  "setup_time_stepper(self, time_step, carrier_frequency=0, show_progress=True, "
                  "time_stepper_kwargs={})\n--\n\nTime stepper of the active model set up for this component: the "
                  "electrical model when the carrier frequency (or 1 / time_step when it is 0) is below 6 THz, else "
                  "the optical one.\n\nArgs:\n    time_step (float): Time step (s).\n    carrier_frequency "
                  "(float): Carrier frequency (Hz).\n    show_progress (bool): Print progress.\n"
                  "    time_stepper_kwargs (dict[str, object]): Extra keyword arguments for the time stepper.\n\n"
                  "Returns:\n    TimeStepper: The time stepper."),
    LUMORA_METHOD("update", component_update,
                  "update(self, *args, **kwargs)\n--\n\nRebuild this parametric component in place with its "
                  "registered function; the given keyword arguments replace the stored ones.\n\nArgs:\n"
                  "    *args: Positional arguments for the function.\n    **kwargs: Keyword arguments for the "
                  "function.\n\nReturns:\n    Component: This component."),
    LUMORA_COMPONENT_NETLIST_METHODS,
    LUMORA_METHOD("write_gds", component_write_gds, COMPONENT_WRITE_GDS_DOC),
    LUMORA_METHOD("write_oas", component_write_oas, COMPONENT_WRITE_OAS_DOC),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_NAME "Component name."

// `name` and `technology` are declared as plain fields, while contents such as ports, models and
// structures are read-only and are changed through the methods. Entries with Whole give the
// converter the entire component because one member is not enough: `ports` joins two maps, and the
// active model names are checked against `models`. The remaining read-only fields convert a single
// member, and virtual_connections_by_instance calls a member function for its value.
PyGetSetDef component_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_PDA_ID_ATTRIBUTE(Component),
    LUMORA_FIELD("name", Component, name, Utf8, "str: " ABOUT_NAME),
    LUMORA_FIELD("technology", Component, technology, TechnologyObject, "Technology: Component technology."),
    LUMORA_READONLY_ACCESS("ports", Component, Whole, PortDict,
                           "dict[str, Port | FiberPort | GaussianPort]: Component ports."),
    LUMORA_READONLY_FIELD("terminals", Component, terminals, Converted<terminals_to_dict>,
                          "dict[str, Terminal]: Component terminals."),
    LUMORA_READONLY_FIELD("models", Component, models, ModelDict, "dict[str, Model]: Component models."),
    LUMORA_READONLY_ACCESS("active_model", Component, Whole, Converted<active_models_to_python>,
                           "Model | dict[str, Model] | None: Active models for optical and electrical evaluation."),
    LUMORA_READONLY_ACCESS("active_model_name", Component, Whole, Converted<active_model_names_to_python>,
                           "str | dict[str, str] | None: Names of the active models."),
    LUMORA_READONLY_FIELD("structures", Component, structures, Converted<structures_by_layer_to_dict>,
                          "dict[tuple[int, int], list[Rectangle | Circle | Polygon | Path]]: Structures by layer."),
    LUMORA_READONLY_FIELD("labels", Component, labels, Converted<labels_by_layer_to_dict>,
                          "dict[tuple[int, int], list[Label]]: Labels by layer."),
    LUMORA_READONLY_FIELD("references", Component, references, Converted<reference_ptrs_to_list>,
                          "list[Reference]: Component references."),
    LUMORA_READONLY_FIELD("virtual_connections", Component, virtual_connections, Converted<virtual_connections_to_list>,
                          "list[tuple[tuple[Reference, str, int], tuple[Reference, str, int]]]: Virtual "
                          "connections between reference ports."),
    LUMORA_READONLY_ACCESS("virtual_connections_by_instance", Component,
                           Accessor<&Component::virtual_connections_by_instance>,
                           Converted<instance_connections_to_list>,
                           "list[tuple[tuple[int, str], tuple[int, str]]]: Virtual connections by instance index."),
    LUMORA_READONLY_FIELD("virtual_nets", Component, virtual_nets, Converted<net_members_to_list>,
                          "list[list[tuple[Reference | None, str | tuple[str, str], int]]]: Virtual nets."),
    LUMORA_PARAMETRIC_ATTRIBUTES("str: Function used to update a parametric component.",
                                 "dict[str, object]: Keyword arguments used to update a parametric component.",
                                 "list[RandomVariable]: Random variables of a parametric component."),
    LUMORA_ATTRIBUTES_END,
};

// The first line is the signature shown by Python and has to agree with the names and defaults
// that component_init parses: both arguments are optional, and the name is empty by default.
const char* const COMPONENT_DOC =
    "Component(name=\"\", technology=None)\n--\n\n"
    "A component of the design hierarchy: structures and labels on layers, references to other components, "
    "ports, terminals and models.\n\n"
    "Args:\n"
    "    name (str): " ABOUT_NAME "\n"
    "    technology (Technology | None): Component technology. If None, the default technology is used.\n\n"
    "Examples:\n"
    "    >>> component = lm.Component(\"ring\")\n"
    "    >>> component.add((1, 0), lm.Rectangle((0, 0), (10, 0.5)))";

}  // namespace

// Ties the tables, the constructor and the comparison to the type object. The lambda fills in the
// mapping slot, which the other arguments do not cover; without it component[key] would raise a
// TypeError instead of reaching component_subscript.
LUMORA_WRAPPER_TYPE(Component, "lumora.Component", COMPONENT_DOC, component_methods, component_getset, component_init,
                    wrapper_new, component_richcompare,
                    [](PyTypeObject& t) { t.tp_as_mapping = &subscript_mapping<component_subscript>; })

}  // namespace lumo::py
