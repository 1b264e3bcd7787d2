/*
 * Exposes connectivity extraction, netlists, instance numbering and reference port handling of a
 * component to Python. The extraction calls share one path: the component must have a technology,
 * the raw keyword objects are collected in a struct, and these are then parsed into the core
 * options, with layers resolved against that technology. The core result is converted to nested
 * lists, tuples and dicts by small helpers that return new references, or null with a Python error
 * pending. Core failures go to the error handler passed in, separately from Python errors, so
 * places where both can occur settle which one counts.
 */
#include "bindings/design/component_netlist.h"

#include <optional>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/model.h"
#include "bindings/design/component.h"
#include "bindings/design/conversions.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "netlist/connectivity.h"

namespace lumo::py {

// Fills the set item by item and stops at the first bad one, so on failure the set may hold the
// pairs read before it. The name is used only in error messages.
bool parse_layer_pairs(PyObject* object, const lumo::Technology* technology, const char* name,
                       std::set<lumo::LayerConnection>& pairs) {
    return for_each_named_item(object, name, "layer pairs", [&](PyObject* item) -> bool {
        if (!PySequence_Check(item) || PySequence_Size(item) != 2) {
            // PySequence_Size may have raised and returned -1; that error is dropped in favour of
            // the message naming the argument.
            PyErr_Clear();
            return fail_with_format(PyExc_TypeError, "All items in '%s' must contain exactly 2 layers.", name);
        }
        lumo::Layer layers[2];
        for (Py_ssize_t i = 0; i < 2; i++) {
            PyRef element(PySequence_GetItem(item, i));
            if (!element) return false;
            if (!parse_layer(element.get(), technology, name, layers[i])) return false;
        }
        // A pair the core refuses is reported through a local handler and turned into a Python
        // error at once, so the caller's handler is not involved.
        ErrorHandler refused;
        return lumo::add_connection(pairs, layers[0], layers[1], refused) || fail_from(refused);
    });
}

// Accepts instances and names mixed in one collection. The set is keyed by pointer, so a component
// given twice, or by instance and by name, is stored once.
bool parse_component_set(PyObject* object, const lumo::Component& component, const char* name,
                         std::unordered_set<std::shared_ptr<lumo::Component>>& components) {
    std::optional<lumo::DependencyMap> dependencies;
    return for_each_named_item(object, name, "Component instances or names", [&](PyObject* item) -> bool {
        if (auto core = component_from_python(item)) {
            components.insert(std::move(core));
        } else if (PyUnicode_Check(item)) {
            std::string text;
            if (!python_to_utf8(item, text)) return false;
            // The dependency map is built at the first name and reused for later ones; a call that
            // passes only instances never pays for walking the hierarchy.
            if (!dependencies) dependencies = component.dependencies();
            if (!lumo::Component::add_named(*dependencies, text, components))
                return fail_with_format(PyExc_ValueError, "Argument '%s' names no component '%s'.", name, text.c_str());
        } else {
            return fail_with_format(PyExc_TypeError, "All items in '%s' must be Component instances or names.", name);
        }
        return true;
    });
}

namespace {

// Raw keyword values as the argument parser leaves them. The pointers are borrowed from the call's
// arguments, so the struct must not outlive the call; null means the keyword was not given. The
// abutment flag is an int because the p format writes one, and its 1 is the default.
struct OptionArguments {
    PyObject* conductive_layers = nullptr;
    PyObject* connected_layers = nullptr;
    PyObject* device_layers = nullptr;
    PyObject* excluded_layers = nullptr;
    PyObject* excluded_layer_connections = nullptr;
    int connect_by_abutment = 1;
    PyObject* black_boxes = nullptr;
    PyObject* conductive_components = nullptr;
};

// The first three options are optional sets: omitted or None leaves them unset, while an empty
// collection gives a set that is present but empty. Keeping these two cases apart is why emplace
// runs before parsing. The technology may be null for this function, but its callers have already
// refused that case.
bool fill_options(const lumo::Component& component, const OptionArguments& a, lumo::ConnectivityOptions& options) {
    const lumo::Technology* technology = component.technology.get();
    if (a.conductive_layers && a.conductive_layers != Py_None) {
        options.conductive_layers.emplace();
        if (!parse_layer_set(a.conductive_layers, technology, "conductive_layers", *options.conductive_layers))
            return false;
    }
    if (a.connected_layers && a.connected_layers != Py_None) {
        options.connected_layers.emplace();
        if (!parse_layer_pairs(a.connected_layers, technology, "connected_layers", *options.connected_layers))
            return false;
    }
    if (a.device_layers && a.device_layers != Py_None) {
        options.device_layers.emplace();
        if (!parse_layer_set(a.device_layers, technology, "device_layers", *options.device_layers)) return false;
    }
    // The remaining collections are plain sets that start empty, so only an omitted keyword is
    // skipped here; None goes on to the parser like any other object.
    if (a.excluded_layers && !parse_layer_set(a.excluded_layers, technology, "excluded_layers", options.excluded_layers))
        return false;
    if (a.excluded_layer_connections &&
        !parse_layer_pairs(a.excluded_layer_connections, technology, "excluded_layer_connections",
                           options.excluded_layer_connections))
        return false;
    options.connect_by_abutment = a.connect_by_abutment != 0;
    if (a.black_boxes && !parse_component_set(a.black_boxes, component, "black_boxes", options.black_boxes))
        return false;
    if (a.conductive_components &&
        !parse_component_set(a.conductive_components, component, "conductive_components", options.conductive_components))
        return false;
    return true;
}

// Returns null with a Python error set if self yields no component or the component has no
// technology, so callers need only test the pointer.
lumo::Component* extraction_component(PyObject* self) {
    lumo::Component* component = component_of(self);
    if (component && !component->technology)
        return fail_with(PyExc_RuntimeError, "Connectivity extraction requires a component technology.");
    return component;
}

// Parses the option keywords (every method's keywords end with them).
bool parse_options(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, lumo::Component*& component,
                   lumo::ConnectivityOptions& options) {
    component = extraction_component(self);
    if (!component) return false;
    OptionArguments a;
    // The format, the keyword names and the target pointers must stay in the same order: five
    // objects, the flag, then two objects. The targets are untyped varargs to the parser, so a
    // mismatch would write to the wrong field.
    if (!parse_arguments(args, kwargs, format, {"conductive_layers", "connected_layers", "device_layers",
                         "excluded_layers", "excluded_layer_connections", "connect_by_abutment", "black_boxes",
                         "conductive_components"}, &a.conductive_layers, &a.connected_layers, &a.device_layers,
                         &a.excluded_layers, &a.excluded_layer_connections, &a.connect_by_abutment, &a.black_boxes,
                         &a.conductive_components))
        return false;
    return fill_options(*component, a, options);
}

// A key that could not be formed may leave a Python error behind; it is not the call's failure.
void drop_key_error(bool uncached) {
    if (uncached && PyErr_Occurred()) PyErr_Clear();
}

// Gives (instance index, port name, number of modes), for example (3, "P0", 1). The N code hands
// the new string over to the tuple, and a null string makes the whole build fail.
PyObject* instance_port_to_tuple(const lumo::InstancePort& port) {
    return Py_BuildValue("(KNK)", static_cast<unsigned long long>(port.instance_index), utf8_to_python(port.port_name),
                         static_cast<unsigned long long>(port.num_modes));
}

// A negative instance marks a terminal that belongs to no instance and becomes None. So instance
// -1 with terminal "T0" gives (None, "T0"), while instance 2 with terminal "T1" of port "P0" gives
// (2, ("P0", "T1")).
PyObject* instance_terminal_to_tuple(const lumo::InstanceTerminal& terminal) {
    PyRef index(terminal.instance < 0 ? Py_NewRef(Py_None) : PyLong_FromLongLong(terminal.instance));
    if (!index) return nullptr;
    PyRef member(terminal.from_port
                     ? Py_BuildValue("(NN)", utf8_to_python(terminal.port), utf8_to_python(terminal.terminal))
                     : utf8_to_python(terminal.terminal));
    if (!member) return nullptr;
    // PyTuple_Pack adds its own references, unlike the N code, so both PyRefs still release
    // theirs.
    return PyTuple_Pack(2, index.get(), member.get());
}

// Each pair becomes a tuple of two port tuples, such as ((0, "P1", 1), (1, "P0", 1)).
PyObject* port_pairs_to_list(const std::vector<lumo::InstancePortPair>& pairs) {
    return list_of(pairs, [](const lumo::InstancePortPair& pair) {
        return Py_BuildValue("(NN)", instance_port_to_tuple(pair.first), instance_port_to_tuple(pair.second));
    });
}

PyObject* nets_to_list(const std::vector<std::vector<lumo::InstanceTerminal>>& nets) {
    return list_of(nets, [](const auto& net) { return list_of(net, instance_terminal_to_tuple); });
}

// Takes over the reference to value, also on failure. A null value counts as failure, which lets
// callers pass a converter's result directly without testing it first.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef held(value);
    return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

PyObject* netlist_to_dict(const lumo::Netlist& netlist) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyRef instances(references_to_list(netlist.instances));
    if (!instances) {
        // A missing error or a plain RuntimeError is replaced by a message naming the list; other
        // errors, such as MemoryError, pass through unchanged.
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Unable to 'instances' list.");
        }
        return nullptr;
    }
    if (PyDict_SetItemString(dict.get(), "instances", instances.get()) < 0) return nullptr;
    const auto name_to_python = [](const std::string& name) { return utf8_to_python(name); };
    // The chain stops at the first entry that fails, so no later converter runs with an error
    // pending, and the partly filled dict is released on return. The key strings, two of them with
    // spaces, are what Python callers look up.
    if (!set_item(dict.get(), "ports",
                  map_to_dict(netlist.ports, [](const auto& port) { return instance_port_to_tuple(port); },
                              name_to_python)) ||
        !set_item(dict.get(), "terminals",
                  map_to_dict(netlist.terminals,
                              [](const auto& terminal) { return instance_terminal_to_tuple(terminal); },
                              name_to_python)) ||
        !set_item(dict.get(), "connections", port_pairs_to_list(netlist.connections)) ||
        !set_item(dict.get(), "butt couplings", port_pairs_to_list(netlist.butt_couplings)) ||
        !set_item(dict.get(), "virtual connections", port_pairs_to_list(netlist.virtual_connections)) ||
        !set_item(dict.get(), "nets", nets_to_list(netlist.nets)) ||
        !set_item(dict.get(), "virtual nets", nets_to_list(netlist.virtual_nets)))
        return nullptr;
    return dict.release();
}

}  // namespace

// Takes keyword arguments only, since the $ in the format comes before every option.
PyObject* component_extract_connectivity(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    lumo::Component* component = nullptr;
    lumo::ConnectivityOptions options;
    if (!parse_options(self, args, kwargs, "|$OOOOOpOO:extract_connectivity", component, options)) return nullptr;
    bool uncached = false;
    const auto nets = lumo::extract_connectivity(*component, options, geometry_context(), error, &uncached);
    // Must come before the list is built: a leftover Python error would otherwise be pending while
    // the converters run and could be taken for their failure.
    drop_key_error(uncached);
    return net_members_to_list(nets);
}

// Returns one list per net, holding (layer, polygon) tuples. It parses the same options as the
// connectivity call.
PyObject* component_extract_net_conductors(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    lumo::Component* component = nullptr;
    lumo::ConnectivityOptions options;
    if (!parse_options(self, args, kwargs, "|$OOOOOpOO:_extract_net_conductors", component, options))
        return nullptr;
    const auto conductors = lumo::extract_net_conductors(*component, options, geometry_context(), error);
    return list_of(conductors, [](const auto& net) {
        return list_of(net, [](const auto& conductor) {
            const auto& [layer, polygon] = conductor;
            // The polygon is copied into a shared object of its own, because the Python object can
            // outlive the local conductor vector.
            return Py_BuildValue("(NN)", layer_to_tuple(layer), object_to_python(std::make_shared<Polygon>(polygon)));
        });
    });
}

// Parses for itself instead of using the common option parser because it has two keywords more,
// one before the shared options and one after. The first may be given by position; the others are
// keyword only.
PyObject* component_get_netlist(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    lumo::Component* component = extraction_component(self);
    if (!component) return nullptr;
    int include_virtual = 1, suppress = 0;
    OptionArguments a;
    if (!parse_arguments(args, kwargs, "|p$OOOOOpOOp:get_netlist", {"include_virtual_connections", "conductive_layers",
                         "connected_layers", "device_layers", "excluded_layers", "excluded_layer_connections",
                         "connect_by_abutment", "black_boxes", "conductive_components", "suppress_warnings"},
                         &include_virtual, &a.conductive_layers, &a.connected_layers, &a.device_layers,
                         &a.excluded_layers, &a.excluded_layer_connections, &a.connect_by_abutment, &a.black_boxes,
                         &a.conductive_components, &suppress))
        return nullptr;
    lumo::ConnectivityOptions options;
    if (!fill_options(*component, a, options)) return nullptr;
    lumo::Netlist netlist;
    bool uncached = false;
    // The suppress flag is inverted on the way in: suppress_warnings=False passes true.
    lumo::get_netlist(*component, netlist, error, suppress == 0, include_virtual != 0, options, geometry_context(),
                      &uncached);
    drop_key_error(uncached);
    // A core error ends the call before conversion, so a partly filled netlist does not reach
    // Python.
    if (!error.ok()) return nullptr;
    return netlist_to_dict(netlist);
}

// Instance numbering: ({(reference index, element): instance index}, [(reference index, element), ...]),
// counting only the references with a component. The key tuples are shared by the dict and the list.
PyObject* component_get_instance_maps(Component& component) {
    // With A repeated twice followed by a single B, the dict is {(0, 0): 0, (0, 1): 1, (1, 0): 2}
    // and the list is [(0, 0), (0, 1), (1, 0)]. The list thus maps an instance number back to its
    // key.
    const lumo::InstanceNumbering numbering(component);
    // Python sizes are signed, so a larger count would turn negative in the casts below.
    if (numbering.size() > uint64_t(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyRef list(PyList_New(static_cast<Py_ssize_t>(numbering.size())));
    // Sized once: a million entries would otherwise grow the table about twenty times.
    PyRef dict(list ? _PyDict_NewPresized(static_cast<Py_ssize_t>(numbering.size())) : nullptr);
    // Covers both allocations, since the dict is only created when the list exists.
    if (!dict) return nullptr;
    Py_ssize_t instance = 0;
    long long reference_index = -1;
    const lumo::Reference* previous = nullptr;
    PyRef first;
    for (const auto& reference : component.references) {
        // Skipped entries use up neither a reference index nor an instance number, and they leave
        // the previous pointer alone: the same reference on both sides of a skipped entry still
        // counts as held in a row.
        if (!reference || !reference->component) continue;
        const uint64_t count = reference->repetition.count();
        if (count == 0) continue;
        // A new index whenever the instances' reference changes (one reference held twice in a row keeps it).
        if (reference.get() != previous) {
            // The index object is made once per run of the same reference and shared by all its
            // keys. If a reference is held twice in a row its keys repeat, so the dict keeps the
            // later instance number while the list has both entries.
            previous = reference.get();
            first.reset(PyLong_FromLongLong(++reference_index));
            if (!first) return nullptr;
        }
        for (uint64_t k = 0; k < count; k++, instance++) {
            PyRef value(PyLong_FromSsize_t(instance));
            // The first reference's elements are numbered like its instances: one int serves both.
            PyRef element(!value ? nullptr
                          : uint64_t(instance) == k ? Py_NewRef(value.get())
                                                    : PyLong_FromUnsignedLongLong(k));
            PyRef key(element ? PyTuple_Pack(2, first.get(), element.get()) : nullptr);
            // The dict takes its own reference to the key here, which leaves ours free to be given
            // to the list.
            if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
            // SET_ITEM steals the reference and does no bounds check, so this loop must produce
            // exactly as many instances as the numbering counted. On an early return the unfilled
            // slots are still null, which list destruction accepts.
            PyList_SET_ITEM(list.get(), instance, key.release());
        }
    }
    return PyTuple_Pack(2, dict.get(), list.get());
}

PyObject* component_disconnected_reference_ports(Component& component, ErrorHandler& error) {
    std::vector<std::shared_ptr<lumo::Port>> ports;
    std::vector<std::shared_ptr<lumo::Port3D>> ports3d;
    lumo::disconnected_reference_ports(component, ports, ports3d, geometry_context(), error);
    // Both kinds are gathered under their common base so that one list can hold them: planar ports
    // first, then the 3D ones.
    std::vector<std::shared_ptr<BaseType>> all(ports.begin(), ports.end());
    all.insert(all.end(), ports3d.begin(), ports3d.end());
    return list_of(all, [](const std::shared_ptr<BaseType>& port) { return object_to_python(port); });
}

// Returns the list of names the core call filled in. The self check comes first because the shared
// pointer is taken from self further down without a test.
PyObject* component_add_reference_ports(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    if (!component_of(self)) return nullptr;
    int include_dependencies = 0;
    PyObject* add_model = nullptr;
    if (!parse_arguments(args, kwargs, "|pO:add_reference_ports", {"include_dependencies", "add_model"},
                         &include_dependencies, &add_model))
        return nullptr;
    // Stays null when add_model is omitted or None; any other object must convert to a model.
    std::shared_ptr<lumo::Model> model;
    if (add_model && add_model != Py_None) {
        model = model_from_python(add_model);
        if (!model) return fail_with(PyExc_TypeError, "Argument 'add_model' must be a Model instance.");
    }
    std::vector<std::string> names;
    // Starts empty on every call, so nothing handled in an earlier call is remembered.
    std::set<const lumo::Component*> handled;
    lumo::add_reference_ports(shared_core_of<lumo::Component>(self), names, include_dependencies != 0, model, handled,
                              geometry_context(), error);
    // A failed model copy leaves its Python error behind; the collected error is the one raised.
    if (!error.ok() && PyErr_Occurred()) PyErr_Clear();
    return list_of(names, [](const std::string& name) { return utf8_to_python(name); });
}

}  // namespace lumo::py
