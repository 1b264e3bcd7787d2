// The Technology type and the resolution of technology arguments.

#include "bindings/technology/technology.h"

#include <algorithm>

#include "base/config_settings.h"
#include "base/deep_copy.h"
#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/module_state.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/technology/layers.h"

namespace lumo::py {

namespace {

// Python binding for a technology: it turns Python arguments into a Technology core, shows that
// core through attributes and methods, and picks a default when none is given. The constructor and
// the attribute setters share the same parsers, which fill a fresh container that reaches the core
// only after the whole input was accepted. Specifications are held by shared pointer, so the core,
// its shallow copies and the Python objects can refer to the same ones. Failures travel as null,
// false or -1 with the Python error set, or through an ErrorHandler that is turned into one. The
// table views and the HTML form come from package helpers, imported on first use.
const char* const COPY_ERROR = "Error copying technology.";

Technology& technology_of(PyObject* self) { return core_of<Technology>(self); }

// Accepts instances of Python subclasses too, since PyObject_TypeCheck follows the inheritance
// chain.
bool is_technology(PyObject* object) { return PyObject_TypeCheck(object, &python_type<Technology>()); }

// A mapping from str to instances of T, in the mapping's order; the first value of a name stays.
template <class T>
bool parse_named_specs(PyObject* object, const char* argument, const char* kind, const char* mapping_error,
                       std::map<std::string, std::shared_ptr<T>>& specs) {
    // A null object skips the call and ends in the same TypeError as an object without items.
    // Whatever the failed lookup raised is cleared first, so the caller sees only the message
    // about the argument.
    PyRef items(object ? PyMapping_Items(object) : nullptr);
    if (!items) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, mapping_error);
        return false;
    }
    // The items are borrowed from this sequence, which must stay alive until the loop ends.
    PyRef sequence(PySequence_Fast(items.get(), mapping_error));
    if (!sequence) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); i++) {
        PyObject* pair = PySequence_Fast_GET_ITEM(sequence.get(), i);
        // A dict yields proper pairs, but the items() of a user-defined mapping can yield
        // anything, so the shape is checked before the unchecked PyTuple_GET_ITEM macros read
        // slots 0 and 1.
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return fail_with(PyExc_TypeError, mapping_error);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        // The index in both messages is the zero-based position among the items: with {"a": spec,
        // 5: spec} the refusal names key 1.
        if (!PyUnicode_Check(key))
            return fail_with_format(PyExc_TypeError, "Key %zd from '%s' is not a string instance.", i, argument);
        if (!PyObject_TypeCheck(value, &python_type<T>()))
            return fail_with_format(PyExc_TypeError, "Value %zd from '%s' is not a %s instance.", i, argument, kind);
        std::string name;
        if (!python_to_utf8(key, name)) return false;
        // Entries are added while the loop runs, so a failure at item 2 leaves items 0 and 1 in
        // the map; callers must discard it on false. emplace ignores a name that is already there,
        // which can only matter for mappings whose items() repeats a key. The std::map itself
        // iterates by name, not by insertion.
        specs.emplace(std::move(name), shared_core_of<T>(value));
    }
    return true;
}

// Used by the constructor and, as a template argument of SpecMap, by the setters, so both accept
// the same input and raise the same errors.
bool parse_layers(PyObject* object, LayerSpecMap& layers) {
    return parse_named_specs<LayerSpec>(object, "layers", "LayerSpec",
                                        "Argument 'layers' must be a dictionary of layer names and specifications.",
                                        layers);
}

bool parse_ports(PyObject* object, PortSpecMap& ports) {
    return parse_named_specs<PortSpec>(object, "ports", "PortSpec",
                                       "Argument 'ports' must be a dictionary of port names and specifications.", ports);
}

// Keeps the order of the iterable and does not merge repeats: a specification given twice fills
// two positions that share one core. On failure the list may already hold the items ahead of the
// bad one.
bool parse_extrusion_specs(PyObject* object, ExtrusionSpecList& specs) {
    return for_each_item(object, "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances.",
                         [&](PyObject* item) -> bool {
                             // The lambda names its return type because fail_with also serves
                             // functions returning PyObject*, so its own type is not bool and
                             // deduction would clash with the plain true below.
                             if (!PyObject_TypeCheck(item, &python_type<ExtrusionSpec>()))
                                 return fail_with(PyExc_TypeError,
                                                  "All objects in 'extrusion_specs' must be ExtrusionSpec instances.");
                             specs.push_back(shared_core_of<ExtrusionSpec>(item));
                             return true;
                         });
}

// Pairs of layers (pairs of integers or names of the technology's layers), smaller layer first.
bool parse_connections(PyObject* object, const Technology& technology, std::set<LayerConnection>& connections) {
    const char* const refusal = "Argument 'connected_layers' must be an iterable of layer pairs.";
    return for_each_item(object, refusal, [&](PyObject* item) {
        // Strings are sequences as well: without the PyUnicode_Check, "ab" would pass as the two
        // layers "a" and "b". PySequence_Size gives -1 with an error set when the length can't be
        // read, which also differs from 2; that error is cleared before the TypeError is set.
        if (!PySequence_Check(item) || PyUnicode_Check(item) || PySequence_Size(item) != 2) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "All objects in 'connected_layers' must be sequences with 2 layers.");
            return false;
        }
        // PySequence_GetItem returns new references, which the PyRef objects release on each way
        // out of the lambda.
        PyRef first(PySequence_GetItem(item, 0));
        PyRef second(PySequence_GetItem(item, 1));
        if (!first || !second) return false;
        Layer a;
        if (!parse_layer(first.get(), &technology, "layer[0]", a)) return false;
        Layer b;
        if (!parse_layer(second.get(), &technology, "layer[1]", b)) return false;
        // add_connection reports through an ErrorHandler instead of a Python exception, so a
        // refusal has to be converted by fail_from before false is returned. It receives only the
        // set, whereas technology_add_connection goes through the Technology itself.
        ErrorHandler refused;
        return add_connection(connections, a, b, refused) || fail_from(refused);
    });
}

// Everything is parsed into a new core that is attached to the wrapper as the last step. If
// __init__ is called again on an existing object with bad arguments, the core it already had stays
// in place.
int technology_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    const char* version = nullptr;
    PyObject *layers = nullptr, *extrusions = nullptr, *ports = nullptr, *medium = nullptr, *connections = nullptr;
    // The bar in the format makes only connected_layers optional; its pointer stays null when it
    // is omitted.
    if (!parse_arguments(args, kwargs, "ssOOOO|O:Technology", {"name", "version", "layers", "extrusion_specs", "ports",
                         "background_medium", "connected_layers"}, &name, &version, &layers, &extrusions, &ports,
                         &medium, &connections))
        return -1;
    auto technology = std::make_shared<Technology>();
    technology->name = name;
    technology->version = version;
    if (!parse_layers(layers, technology->layers)) return -1;
    if (!parse_extrusion_specs(extrusions, technology->extrusion_specs)) return -1;
    if (!parse_ports(ports, technology->ports)) return -1;
    // Has to follow parse_layers: the pairs may use layer names, which are resolved in the
    // technology under construction. Without the argument the set stays empty.
    if (connections && !parse_connections(connections, *technology, technology->connected_layers)) return -1;
    // parse_media returns the media by value, so a failure shows only as a pending Python error.
    technology->background_media = parse_media(medium, "background_medium");
    if (PyErr_Occurred()) return -1;
    wrapper_set_object(self, std::move(technology));
    return 0;
}

// The repr of a package table class called with the technology.
bool append_table(std::string& text, PyObject* table, PyObject* self) {
    PyRef view(PyObject_CallOneArg(table, self));
    if (!view) return false;
    PyRef repr(PyObject_Repr(view.get()));
    std::string part;
    if (!repr || !python_to_utf8(repr.get(), part)) return false;
    text += part;
    return true;
}

// A missing medium is printed as None. str gives back a string even if Python code failed
// underneath, so the pending error decides the result.
bool append_medium(std::string& text, const std::shared_ptr<Medium>& medium) {
    if (!medium) {
        text += "None";
        return true;
    }
    text += medium->str(true);
    return !PyErr_Occurred();
}

PyObject* technology_repr(PyObject* self) {
    const Technology& t = technology_of(self);
    // One helper stands for the whole group here: if layer_table is set, the extrusion and port
    // tables are taken to be loaded as well. The reference to the helpers is taken after the
    // import that may fill them.
    if (!module_state().package_helpers.layer_table && !import_package_helpers()) return nullptr;
    const PackageHelpers& helpers = module_state().package_helpers;
    std::string text = "Name: " + t.name + "\nVersion: " + t.version + "\n\nLayers:\n";
    if (!append_table(text, helpers.layer_table, self)) return nullptr;
    text += "\n\nExtrusion Specs:\n";
    if (!append_table(text, helpers.extrusion_table, self)) return nullptr;
    text += "\n\nPorts:\n";
    if (!append_table(text, helpers.port_spec_table, self)) return nullptr;
    text += "\n\nBackground medium:\n- Optical: ";
    if (!append_medium(text, t.background_media[OpticalMedium])) return nullptr;
    text += "\n- Electrical: ";
    if (!append_medium(text, t.background_media.get(ElectricalMedium))) return nullptr;
    text += "\n\nConnected layers: ";
    // Goes through the Python attribute instead of the C++ set, so the pairs print in the same
    // tuple form that a user reads from connected_layers.
    PyRef connections(PyObject_GetAttrString(self, "connected_layers"));
    if (!connections) return nullptr;
    PyRef repr(PyObject_Repr(connections.get()));
    std::string part;
    if (!repr || !python_to_utf8(repr.get(), part)) return nullptr;
    return utf8_to_python(text + part);
}

// Attributes.

PyObject* call_table(PyObject* PackageHelpers::*table, PyObject* self) {
    if (!(module_state().package_helpers.*table) && !import_package_helpers()) return nullptr;
    return PyObject_CallOneArg(module_state().package_helpers.*table, self);
}

PyObject* get_layer_table(PyObject* self) { return call_table(&PackageHelpers::layer_table, self); }
PyObject* get_extrusion_table(PyObject* self) { return call_table(&PackageHelpers::extrusion_table, self); }
PyObject* get_port_table(PyObject* self) { return call_table(&PackageHelpers::port_spec_table, self); }

// Specifications by name (a dict) or in order (a list), and the background media; the setters take what
// the initialiser does and refuse a deletion.
template <class Map, bool (*Parse)(PyObject*, Map&), AttributeName Name>
struct SpecMap {
    // Builds a dict from the C++ map, so adding or removing keys in the returned dict does not
    // change the technology. Assign the dict back, or use methods such as add_layer, to do that.
    static PyObject* get(const Map& map) {
        return map_to_dict(map, [](const std::string& name) { return utf8_to_python(name); },
                           [](const auto& spec) { return to_python(spec); });
    }
    static bool set(PyObject* value, const char*, Map& out) {
        // The value is parsed into a local map and moved into the field at the end. An assignment
        // that fails at its third entry therefore leaves the old map whole. The deletion test must
        // come first, because Python signals a deletion with a null value.
        Map specs;
        if (refuse_deletion(value, Name.text) || !Parse(value, specs)) return false;
        out = std::move(specs);
        return true;
    }
};

using LayerSpecs = SpecMap<LayerSpecMap, parse_layers, "layers">;
using PortSpecs = SpecMap<PortSpecMap, parse_ports, "ports">;

// The list counterpart of SpecMap, with the same parse-then-move setter. Order matters here and is
// kept in both directions. Changing the returned list does not change the technology.
struct ExtrusionSpecs {
    static PyObject* get(const ExtrusionSpecList& specs) {
        return list_of(specs, [](const auto& spec) { return object_to_python(spec); });
    }
    static bool set(PyObject* value, const char*, ExtrusionSpecList& out) {
        ExtrusionSpecList specs;
        if (refuse_deletion(value, "extrusion_specs") || !parse_extrusion_specs(value, specs)) return false;
        out = std::move(specs);
        return true;
    }
};


// The layer table, extrusion table and port table views share the setters of their plain attributes.
bool set_layers(PyObject* self, PyObject* value) {
    // Writes the same field with the same parser as "_layers"; the two attributes differ only in
    // reading, where this one gives a table view and the other a plain dict.
    return field_set<Technology, &Technology::layers, LayerSpecs, "layers">(self, value);
}

bool set_ports(PyObject* self, PyObject* value) {
    return field_set<Technology, &Technology::ports, PortSpecs, "ports">(self, value);
}

bool set_extrusion_specs(PyObject* self, PyObject* value) {
    return field_set<Technology, &Technology::extrusion_specs, ExtrusionSpecs, "extrusion_specs">(self, value);
}

// PyTuple_Pack takes its own references to both items, so the two PyRef objects can release theirs
// on return. Both must be checked first, as it does not accept a null item.
PyObject* connection_to_tuple(const LayerConnection& c) {
    PyRef first(layer_to_tuple(c.first));
    PyRef second(layer_to_tuple(c.second));
    if (!first || !second) return nullptr;
    return PyTuple_Pack(2, first.get(), second.get());
}

// Pairs of connected layers; layers can be named by the technology, and a deletion clears them.
struct ConnectedLayers : Field<&Technology::connected_layers> {
    using Value = PyObject*;
    // Receives the whole technology and not just the set, because layer names need its layers to
    // be resolved. On deletion the value is null, parsing is skipped and the empty set is moved
    // in. Parsing raises Python errors directly, so the ErrorHandler is not used.
    static bool set(Technology& technology, PyObject* value, const char*, ErrorHandler&) {
        std::set<LayerConnection> connections;
        if (value && !parse_connections(value, technology, connections)) return false;
        technology.connected_layers = std::move(connections);
        return true;
    }
};

// Only reads: the list follows the sorted order of the std::set, not the order in which the
// connections were made.
struct Connections : Object {
    static PyObject* get(const std::set<LayerConnection>& connections) {
        return list_of(connections, connection_to_tuple);
    }
};

// Methods.

PyObject* shallow_copy(PyObject* self) {
    auto copy = std::make_shared<Technology>(technology_of(self));
    // Parametric data sits behind a pointer as well, so the plain copy would share it with the
    // original. It gets a copy of its own, made with deep set to false.
    if (copy->parametric_data) {
        DeepCopyMap map;
        copy->parametric_data = copy->parametric_data->copy(false, map);
        // Errors collected in the map are raised first. A null result without one gets the generic
        // message, unless a Python error is already pending.
        if (raise_errors(map.error)) return nullptr;
        if (!copy->parametric_data) return fail_unless_raised(PyExc_RuntimeError, COPY_ERROR);
    }
    return to_python(std::move(copy));
}

// Shared by copy(deep=True) and __deepcopy__, which differ only in whether the map carries
// Python's memo.
PyObject* deep_copy(PyObject* self, DeepCopyMap& map) {
    auto copy = technology_of(self).copy(map);
    // Must run before the error check, which can return: otherwise a failed copy could leave its
    // entry for this object in the memo.
    if (!copy) drop_memo_entry(map, self);
    if (raise_errors(map.error)) return nullptr;
    if (!copy) return fail_unless_raised(PyExc_RuntimeError, COPY_ERROR);
    return to_python(std::move(copy));
}

PyObject* technology_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The "p" format accepts any object and stores its truth value, so an int is enough here where
    // C++ would use bool.
    int deep = 0;
    if (!parse_arguments(args, kwargs, "|p:copy", {"deep"}, &deep)) return nullptr;
    if (!deep) return shallow_copy(self);
    DeepCopyMap map;
    return deep_copy(self, map);
}

PyObject* technology_dunder_copy(PyObject* self) { return shallow_copy(self); }

PyObject* technology_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Declared ahead of the map that refers to it, so it is destroyed after the map. Going through
    // Python's memo lets an object reached from several places in one deepcopy call be copied
    // once.
    PyRef memo(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    DeepCopyMap map;
    map.memo = script_handle(memo.get());
    return deep_copy(self, map);
}

// A list index: negative counts from the end.
PyObject* technology_insert_extrusion_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    long long index = 0;
    PyObject* spec = nullptr;
    if (!parse_arguments(args, kwargs, "LO:insert_extrusion_spec", {"index", "extrusion_spec"}, &index, &spec))
        return nullptr;
    if (!PyObject_TypeCheck(spec, &python_type<ExtrusionSpec>()))
        return fail_with(PyExc_TypeError, "Argument 'extrusion_spec' must be an instance of ExtrusionSpec.");
    technology_of(self).insert_extrusion_spec(index, shared_core_of<ExtrusionSpec>(spec));
    // The caller receives a new reference to the same object, which allows calls to be chained.
    Py_INCREF(self);
    return self;
}

PyObject* technology_pop_extrusion_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Without an argument the last specification is removed, as with list.pop.
    long long index = -1;
    if (!parse_arguments(args, kwargs, "|L:pop_extrusion_spec", {"index"}, &index)) return nullptr;
    Technology& technology = technology_of(self);
    auto& specs = technology.extrusion_specs;
    // The position is empty when the index fits no entry, an empty list included, and becomes an
    // IndexError. Past this point it is a plain offset from the start, valid for both the read and
    // the erase.
    const std::optional<std::size_t> position = technology.extrusion_spec_position(index);
    if (!position) return fail_with(PyExc_IndexError, "Index out of range.");
    // The specification leaves the list only once its Python object exists.
    PyRef result(to_python(specs[*position]));
    if (!result) return nullptr;
    specs.erase(specs.begin() + std::ptrdiff_t(*position));
    return result.release();
}

// Common body of add_layer and add_port. The format must hold one "s" and one "O", matching the
// two names and the two pointers passed for them.
template <class T>
bool add_named(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* const (&names)[2],
               const char* type_error, std::map<std::string, std::shared_ptr<T>>& map) {
    const char* name = nullptr;
    PyObject* spec = nullptr;
    if (!parse_arguments(args, kwargs, format, names, &name, &spec)) return false;
    if (!PyObject_TypeCheck(spec, &python_type<T>())) return fail_with(PyExc_TypeError, type_error);
    // Replaces the entry if the name exists, unlike parse_named_specs, where the first one wins.
    // The map shares the core of the given object and makes no copy of it.
    map[name] = shared_core_of<T>(spec);
    return true;
}

bool technology_add_layer(PyObject* self, PyObject* args, PyObject* kwargs) {
    return add_named<LayerSpec>(self, args, kwargs, "sO:add_layer", {"layer_name", "layer_spec"},
                                "Argument 'layer_spec' must be an instance of LayerSpec.", technology_of(self).layers);
}

bool technology_add_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    return add_named<PortSpec>(self, args, kwargs, "sO:add_port", {"port_name", "port_spec"},
                               "Argument 'port_spec' must be an instance of PortSpec.", technology_of(self).ports);
}

bool technology_remove_layer(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    if (!parse_arguments(args, kwargs, "s:remove_layer", {"layer_name"}, &name)) return false;
    // Erasing a name that isn't in the map does nothing, so removing an unknown layer counts as
    // success and raises no KeyError.
    technology_of(self).layers.erase(name);
    return true;
}

bool technology_remove_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    if (!parse_arguments(args, kwargs, "s:remove_port", {"port_name"}, &name)) return false;
    // As for layers, an unknown port name is accepted without an error.
    technology_of(self).ports.erase(name);
    return true;
}

// The two layers of a connection method (names resolved in this technology).
bool connection_arguments(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, Layer& a, Layer& b) {
    PyObject *first = nullptr, *second = nullptr;
    if (!parse_arguments(args, kwargs, format, {"layer1", "layer2"}, &first, &second)) return false;
    a = parse_layer_for_technology(first, "layer1", self);
    // The layer comes back by value, so only the pending error tells a failure from a real layer.
    // Checking here also keeps the second layer from being parsed while an exception is pending.
    if (PyErr_Occurred()) return false;
    b = parse_layer_for_technology(second, "layer2", self);
    return !PyErr_Occurred();
}

bool technology_add_connection(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    Layer a, b;
    // The && ensures the layers are connected only once both are parsed. The two halves fail
    // differently: bad arguments set the Python error, while connect_layers reports in the handler
    // that the caller supplies.
    return connection_arguments(self, args, kwargs, "OO:add_connection", a, b) &&
           technology_of(self).connect_layers(a, b, error);
}

bool technology_remove_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    Layer a, b;
    if (!connection_arguments(self, args, kwargs, "OO:remove_connection", a, b)) return false;
    // No result is looked at, so this method raises nothing of its own when the two layers were
    // not connected.
    technology_of(self).disconnect_layers(a, b);
    return true;
}

PyObject* technology_get_background_medium(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* text = nullptr;
    if (!parse_arguments(args, kwargs, "s:get_background_medium", {"classification"}, &text)) return nullptr;
    return medium_for_classification(technology_of(self).background_media, text);
}

// Calls the stored function again with the new arguments and moves the outcome into this object,
// so Python references to this technology stay valid.
bool technology_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Null when there is no parametric data or it is not of the Python kind; the function and
    // keyword arguments are then passed on as null.
    auto* data = dynamic_cast<PyParametricData*>(technology_of(self).parametric_data.get());
    PyRef result(call_parametric_function(module_state().technology_registry, "technology", &python_type<Technology>(),
                                          "Technology", data ? data->function : nullptr,
                                          data ? data->kwargs : nullptr, args, kwargs));
    if (!result) return false;
    // The function may have replaced this technology's core; take the current one.
    technology_of(self).exchange_contents(technology_of(result.get()));
    return true;
}

PyObject* technology_extrusion_layers(PyObject* self) {
    // The result is a Python set, so a layer used by several extrusion specifications appears
    // once.
    return layers_to_set(technology_of(self).extrusion_layers());
}

PyObject* technology_repr_html(PyObject* self) {
    // Tests its own helper, separately from the tables; the notebook display of IPython looks for
    // _repr_html_ and calls it.
    if (!module_state().package_helpers.technology_html && !import_package_helpers()) return nullptr;
    return PyObject_CallOneArg(module_state().package_helpers.technology_html, self);
}

// Python keeps pointers into this table, so it has static storage and ends with a terminating
// entry. A new method needs its name to agree in three places: here, in the signature line of its
// docstring and after the colon of its argument format.
PyMethodDef technology_methods[] = {
    LUMORA_COPY_METHODS(technology_copy, technology_dunder_copy, technology_deepcopy,
                        "copy(self, deep=False)\n--\n\nCreate a copy of this technology.\n\nArgs:\n    deep (bool): If "
                        "set, copies of the layer, extrusion and port specifications are made too.\n\nReturns:\n"
                        "    Technology: New copy."),
    LUMORA_METHOD("insert_extrusion_spec", technology_insert_extrusion_spec,
                  "insert_extrusion_spec(self, index, extrusion_spec)\n--\n\nInsert an extrusion specification "
                  "before an index.\n\nArgs:\n    index (int): Position, as for list insertion.\n    extrusion_spec "
                  "(ExtrusionSpec): Extrusion specification.\n\nReturns:\n    Technology: This technology."),
    LUMORA_METHOD("pop_extrusion_spec", technology_pop_extrusion_spec,
                  "pop_extrusion_spec(self, index=-1)\n--\n\nRemove an extrusion specification.\n\nArgs:\n"
                  "    index (int): Position.\n\nReturns:\n    ExtrusionSpec: The removed specification."),
    LUMORA_METHOD("add_layer", technology_add_layer,
                  "add_layer(self, layer_name, layer_spec)\n--\n\nAdd or replace a layer specification.\n\nArgs:\n"
                  "    layer_name (str): Name.\n    layer_spec (LayerSpec): Layer specification.\n\nReturns:\n"
                  "    Technology: This technology."),
    LUMORA_METHOD("remove_layer", technology_remove_layer,
                  "remove_layer(self, layer_name)\n--\n\nRemove a layer specification.\n\nArgs:\n    layer_name (str): "
                  "Name.\n\nReturns:\n    Technology: This technology."),
    LUMORA_METHOD("add_port", technology_add_port,
                  "add_port(self, port_name, port_spec)\n--\n\nAdd or replace a port specification.\n\nArgs:\n"
                  "    port_name (str): Name.\n    port_spec (PortSpec): Port specification.\n\nReturns:\n"
                  "    Technology: This technology."),
    LUMORA_METHOD("remove_port", technology_remove_port,
                  "remove_port(self, port_name)\n--\n\nRemove a port specification.\n\nArgs:\n    port_name (str): "
                  "Name.\n\nReturns:\n    Technology: This technology."),
    LUMORA_METHOD("add_connection", technology_add_connection,
                  "add_connection(self, layer1, layer2)\n--\n\nConnect two layers electrically; layer specifications "
                  "on either layer become conductive.\n\nArgs:\n    layer1 (str | tuple[int, int]): First layer.\n"
                  "    layer2 (str | tuple[int, int]): Second layer.\n\nReturns:\n    Technology: This technology."),
    LUMORA_METHOD("remove_connection", technology_remove_connection,
                  "remove_connection(self, layer1, layer2)\n--\n\nRemove a connection between two layers.\n\nArgs:\n"
                  "    layer1 (str | tuple[int, int]): First layer.\n    layer2 (str | tuple[int, int]): Second "
                  "layer.\n\nReturns:\n    Technology: This technology."),
    LUMORA_METHOD("get_background_medium", technology_get_background_medium,
                  "get_background_medium(self, classification)\n--\n\nBackground medium for a frequency "
                  "classification.\n\nArgs:\n    classification (Literal['optical', 'electrical']): Frequency "
                  "classification; the electrical medium falls back to the optical one.\n\nReturns:\n    Medium: "
                  "The medium."),
    LUMORA_METHOD("update", technology_update,
                  "update(self, *args, **kwargs)\n--\n\nMake this parametric technology again with updated "
                  "arguments. Specification objects keep their identity.\n\nReturns:\n    Technology: This "
                  "technology."),
    LUMORA_METHOD("extrusion_layers", technology_extrusion_layers,
                  "extrusion_layers(self)\n--\n\nLayers used by the extrusion specifications.\n\nReturns:\n"
                  "    set[tuple[int, int]]: Layers."),
    LUMORA_METHOD("_repr_html_", technology_repr_html, nullptr),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_NAME "Technology name."
// These are macros and not constants because the docstrings below join them to neighbouring string
// literals, which only works on literals at compile time.
#define ABOUT_VERSION "Technology version."
#define ABOUT_LAYERS "Layer specifications by name."
#define ABOUT_EXTRUSION_SPECS "Extrusion specifications, in order."
#define ABOUT_PORTS "Port specifications by name."
#define ABOUT_CONNECTED_LAYERS "Pairs of electrically connected layers."
#define ABOUT_BACKGROUND_MEDIUM "Background medium, or media by classification."

// Layers, extrusion specifications and ports each appear twice: the public name reads as a table
// view, the underscored one as a plain dict or list. Both names of a pair write to the same C++
// field, so a change to a parser affects both.
PyGetSetDef technology_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_FIELD("name", Technology, name, Utf8, "str: " ABOUT_NAME),
    LUMORA_FIELD("version", Technology, version, Utf8, "str: " ABOUT_VERSION),
    LUMORA_PDA_ID_ATTRIBUTE(Technology),
    LUMORA_ATTRIBUTE("layers", get_layer_table, set_layers, "LayerTable: " ABOUT_LAYERS),
    LUMORA_FIELD("_layers", Technology, layers, LayerSpecs, "dict[str, LayerSpec]: " ABOUT_LAYERS),
    LUMORA_ATTRIBUTE("extrusion_specs", get_extrusion_table, set_extrusion_specs,
                     "ExtrusionTable: " ABOUT_EXTRUSION_SPECS),
    LUMORA_FIELD("_extrusion_specs", Technology, extrusion_specs, ExtrusionSpecs,
                 "list[ExtrusionSpec]: " ABOUT_EXTRUSION_SPECS),
    LUMORA_ATTRIBUTE("ports", get_port_table, set_ports, "PortSpecTable: " ABOUT_PORTS),
    LUMORA_FIELD("_ports", Technology, ports, PortSpecs, "dict[str, PortSpec]: " ABOUT_PORTS),
    LUMORA_ACCESS("connected_layers", Technology, ConnectedLayers, Connections,
                  "list[tuple[tuple[int, int], tuple[int, int]]]: " ABOUT_CONNECTED_LAYERS),
    LUMORA_FIELD("background_medium", Technology, background_media, MediaArg,
                 "Medium | dict[str, Medium]: " ABOUT_BACKGROUND_MEDIUM),
    LUMORA_PARAMETRIC_ATTRIBUTES("str: Function used to update a parametric technology.",
                                 "dict[str, object]: Keyword arguments used to update a parametric technology.",
                                 "list[RandomVariable]: Random variables associated to this technology's parameters."),
    LUMORA_ATTRIBUTES_END,
};

// The first line, up to the "--" and the blank line, follows the form from which CPython takes the
// text signature of a type; inspect.signature depends on it. It should stay in step with the names
// and defaults in technology_init.
const char* const TECHNOLOGY_DOC =
    "Technology(name, version, layers, extrusion_specs, ports, background_medium, connected_layers=())\n--\n\n"
    "Fabrication technology: layers, extrusion of masks into media, port specifications and connected layers.\n\n"
    "Args:\n"
    "    name (str): " ABOUT_NAME "\n"
    "    version (str): " ABOUT_VERSION "\n"
    "    layers (dict[str, LayerSpec]): " ABOUT_LAYERS "\n"
    "    extrusion_specs (Sequence[ExtrusionSpec]): " ABOUT_EXTRUSION_SPECS "\n"
    "    ports (dict[str, PortSpec]): " ABOUT_PORTS "\n"
    "    background_medium (Medium | dict[str, Medium]): " ABOUT_BACKGROUND_MEDIUM "\n"
    "    connected_layers (Sequence[tuple]): " ABOUT_CONNECTED_LAYERS;

}  // namespace

// Resolves an optional technology argument: null and None both mean the default, and an object of
// another type is a TypeError. A null result means failure, so callers have to stop there.
std::shared_ptr<Technology> technology_from_python(PyObject* object) {
    if (object && object != Py_None) {
        if (is_technology(object)) return shared_core_of<Technology>(object);
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
        return nullptr;
    }
    ConfigSettings& configuration = settings();
    // Once a default exists, whether set by the user or stored below, it is returned without a
    // warning. The basic technology is therefore made only while no default is set.
    if (configuration.default_technology) return configuration.default_technology;
    PyRef made(make_default_basic_technology());
    if (!made) return nullptr;
    // PyErr_WarnEx returns a negative value when warning filters turn the warning into an
    // exception. Because the default is stored only afterwards, it then remains unset, and the
    // next call makes the technology and warns again.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "Setting default technology to a basic default. Set 'lumora.config.default_technology' to the "
                     "desired technology.",
                     1) < 0)
        return nullptr;
    // The configuration takes a share of the core, which thus outlives the temporary Python object
    // released at the end of this function.
    configuration.default_technology = shared_core_of<Technology>(made.get());
    return configuration.default_technology;
}

// Joins the tables and functions above into the Python type. Creation and initialisation are
// separate steps: the new function is given a default Technology, and technology_init later
// attaches the core it has parsed. The lambda sets tp_repr, which has no argument of its own in
// the macro.
LUMORA_WRAPPER_TYPE(Technology, "lumora.Technology", TECHNOLOGY_DOC, technology_methods, technology_getset,
                    technology_init, wrapper_new_holding<default_object<Technology>>, equality_richcompare<Technology>,
                    [](PyTypeObject& t) { t.tp_repr = LUMORA_SLOT(technology_repr); })

}  // namespace lumo::py
