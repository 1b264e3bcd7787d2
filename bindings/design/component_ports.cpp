/*
 * Reads Python arguments for the port and terminal methods of a component, calls the core
 * component and wraps the outcome for Python. Adding ports and adding terminals share one routine
 * that accepts a single item, a dict or a sequence, while a callback does the type check and the
 * storing. Renaming shares a template, and selecting by classification goes through a common
 * parser. Detection only reads the component and returns new port objects. Arguments are parsed
 * before the component is touched, and a null or false result means failure.
 */
#include "bindings/design/component_ports.h"

#include <cmath>
#include <limits>

#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/component.h"
#include "bindings/design/conversions.h"
#include "bindings/design/parsed_core.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/port.h"
#include "design/port3d.h"
#include "design/terminal.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "geometry/structure.h"

namespace lumo::py {

namespace {

// The texts of one kind of named item (ports or terminals).
struct ItemTexts {
    // Raised for a dict key that is not a str; items under earlier keys are already stored by
    // then.
    const char* key_error;
    const char* value_error;
    // The only text used as a format: it must hold exactly one %zd, which receives the item's
    // position in the sequence.
    const char* item_error;
    // Used last, when the object is neither an item, a dict nor a sequence.
    const char* argument_error;
};

const ItemTexts PORT_TEXTS{
    "Dictionary keys must be strings, because they will be used as port names.",
    "Dictionary values must be instances of one of the port classes.",
    "Object 'port[%zd]' is not an instance of a port class.",
    "Argument 'port' must be an instance of one of the port classes, or a sequence or dictionary of ports.",
};

const ItemTexts TERMINAL_TEXTS{
    "Dictionary keys must be strings, because they will be used as terminal names.",
    "Dictionary values must be Terminal instances.",
    "Object 'terminal[%zd]' is not a Terminal instance.",
    "Argument 'terminal' must be a Terminal instance, or a sequence or dictionary of terminals.",
};

// Adds one item, a dict of items or a sequence of items. `add(object, name or null)` stores one item and gives
// its name, or returns false (no error) for an object of another kind. Items stored before a failure stay.
template <class Add>
PyObject* add_items(PyObject* object, const char* base_name, const ItemTexts& texts, Add add) {
    // `name` and `accepted` are rewritten by every `add` call, so they have to be read before the
    // next one.
    std::string name;
    bool accepted = false;
    // The whole object is tried as a single item first. A false result means an error is set,
    // while true with `accepted` false only means another kind of object, which lets the dict and
    // sequence forms have their turn.
    if (!add(object, base_name, name, accepted)) return nullptr;
    if (accepted) return utf8_to_python(name);
    if (PyDict_Check(object)) {
        PyRef keys(PyList_New(0));
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        // If the key list could not be created the loop is skipped and the release below returns
        // null with the memory error still set.
        while (keys && PyDict_Next(object, &position, &key, &value)) {
            // PyDict_Next lends its references, so both objects are held while `add` runs in case
            // the dict lets go of them.
            PyRef held_key(Py_NewRef(key)), held_value(Py_NewRef(value));
            if (!PyUnicode_Check(key)) return fail_with(PyExc_TypeError, texts.key_error);
            std::string key_text;
            if (!python_to_utf8(key, key_text)) return nullptr;
            // The key serves as the name, so `base_name` has no effect for a dict.
            if (!add(value, key_text.c_str(), name, accepted)) return nullptr;
            if (!accepted) return fail_with(PyExc_TypeError, texts.value_error);
            if (PyList_Append(keys.get(), key) < 0) return nullptr;
        }
        return keys.release();
    }
    // A str is a sequence too: "ab" gets this far and fails on its first character with the item
    // message for position 0.
    if (PySequence_Check(object)) {
        // The tuple is a snapshot, so the count and the items stay fixed even if the caller's list
        // changes meanwhile.
        PyRef items(PySequence_Tuple(object));
        if (!items) return nullptr;
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        // The list starts with empty slots. Returning early is fine, because releasing a list
        // skips slots that were never filled.
        PyRef names(PyList_New(count));
        if (!names) return nullptr;
        for (Py_ssize_t i = 0; i < count; i++) {
            std::string item_name;
            // The position is appended to the base name: "P" with three items asks for P0, P1 and
            // P2. Without a base name each item gets null and the component settles the name.
            if (base_name) item_name = base_name + std::to_string(i);
            if (!add(PyTuple_GET_ITEM(items.get(), i), base_name ? item_name.c_str() : nullptr, name, accepted))
                return nullptr;
            if (!accepted) return fail_with_format(PyExc_TypeError, texts.item_error, i);
            PyObject* text = utf8_to_python(name);
            if (!text) return nullptr;
            // The list takes over the reference to `text`, so it must not be released here.
            PyList_SET_ITEM(names.get(), i, text);
        }
        return names.release();
    }
    PyErr_SetString(PyExc_TypeError, texts.argument_error);
    return nullptr;
}

}  // namespace

// Gives back a str for a single port and a list for a dict or sequence, as add_items decides. The
// "z" in the format lets port_name be None, which arrives as null just like an omitted name.
PyObject* component_add_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    const char* port_name = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "O|z:add_port", {"port", "port_name"}, &object,
                                                  &port_name);
    if (!component) return nullptr;
    return add_items(object, port_name, PORT_TEXTS,
                     [&](PyObject* item, const char* name, std::string& stored, bool& accepted) -> bool {
                         const bool planar = PyObject_TypeCheck(item, &python_type<Port>());
                         // Fiber and Gaussian ports are both stored as Port3D, so `planar` alone
                         // decides which core call follows. Subclasses pass these checks as well.
                         accepted = planar || PyObject_TypeCheck(item, &python_type<FiberPort>()) ||
                                    PyObject_TypeCheck(item, &python_type<GaussianPort>());
                         if (!accepted) return true;
                         // A wrapper can exist without a core object, and this has to be ruled out
                         // before the core pointer is handed to the component.
                         if (!reinterpret_cast<Wrapper*>(item)->object)
                             return fail_with(PyExc_RuntimeError, "Invalid object.");
                         stored = planar ? component->place_port(shared_core_of<Port>(item), name)
                                         : component->place_port3d(shared_core_of<Port3D>(item), name);
                         return true;
                     });
}

PyObject* component_remove_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "s:remove_port", {"port_name"}, &name);
    if (!component) return nullptr;
    // An empty pointer means there was no port to take, which becomes None rather than an error.
    std::shared_ptr<BaseType> removed = component->take_port(name);
    if (!removed) Py_RETURN_NONE;
    PyObject* result = to_python(std::move(removed));
    // The conversion can return null without raising; Python requires an exception with a null
    // result, so one is set unless a more exact one is pending.
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return result;
}

namespace {

// rename_port and rename_terminal: `Rename(old_name, new_name)` on the component, the arguments read with
// `Format`.
template <void (Component::*Rename)(const std::string&, const std::string&), AttributeName Format>
bool renamed(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char *old_name = nullptr, *new_name = nullptr;
    // The text after the colon in the format is the method name that Python puts in argument
    // errors. The "s" codes refuse None, so both names are non-null past the check, and they point
    // into str objects owned by the arguments.
    Component* component =
        parsed_core<Component>(self, args, kwargs, Format.text, {"old_name", "new_name"}, &old_name, &new_name);
    if (!component) return false;
    (component->*Rename)(old_name, new_name);
    return true;
}

}  // namespace

bool component_rename_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    return renamed<&Component::rename_port, "ss:rename_port">(self, args, kwargs);
}

// `kind` is meaningful only when the result is not null.
Component* classified_component(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                                unsigned& kind) {
    // Starts as null because `format` comes from the caller and may make the argument optional.
    const char* classification = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, format, {"classification"}, &classification);
    if (!component) return nullptr;
    // OpticalMedium is the preset that stays in force if parse_classification does not write a
    // kind.
    kind = OpticalMedium;
    return parse_classification(classification, kind) ? component : nullptr;
}

PyObject* component_select_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    unsigned kind;
    Component* component = classified_component(self, args, kwargs, "s:select_ports", kind);
    if (!component) return nullptr;
    const bool electrical = kind == ElectricalMedium;
    PyObject* dict = ports_to_dict(component->planar_ports(electrical));
    // The null test matters beyond passing the error on: ports3d_to_dict treats a null dict as a
    // request for a new one and would carry on with an exception pending. Electrical selections
    // end here, with planar ports only.
    if (!dict || electrical) return dict;
    // The 3D ports go into the same dict, after the planar ones. Ownership of `dict` passes to the
    // call, which releases it on failure.
    return ports3d_to_dict(component->ports3d, dict);
}

PyObject* component_add_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    const char* terminal_name = nullptr;
    int add_structure = 0;
    PyObject* layer_object = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "O|zpO:add_terminal", {"terminal",
                                                  "terminal_name", "add_structure", "structure_layer"}, &object,
                                                  &terminal_name, &add_structure, &layer_object);
    if (!component) return nullptr;
    // None counts as omitted; then each terminal keeps its own routing layer as the target.
    const bool own_layer = layer_object && layer_object != Py_None;
    Layer layer;
    if (own_layer) {
        // Parsed once, before any terminal is placed, so a bad layer leaves the component
        // unchanged.
        if (!parse_layer(layer_object, component->technology.get(), "structure_layer", layer)) return nullptr;
    }
    return add_items(object, terminal_name, TERMINAL_TEXTS,
                     [&](PyObject* item, const char* name, std::string& stored, bool& accepted) -> bool {
                         accepted = PyObject_TypeCheck(item, &python_type<Terminal>());
                         if (!accepted) return true;
                         std::shared_ptr<Terminal> terminal = shared_core_of<Terminal>(item);
                         if (!terminal) return fail_with(PyExc_RuntimeError, "Invalid object.");
                         // Read before the call below because the order in which arguments are
                         // evaluated is not fixed: `terminal` could already be moved from when its
                         // routing layer is read.
                         const Layer target = own_layer ? layer : terminal->routing_layer;
                         stored = component->place_terminal(std::move(terminal), name, add_structure, target);
                         return true;
                     });
}

PyObject* component_remove_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    // Stays 1 when the argument is omitted, so the terminal's structure goes with it by default.
    // It is an int because the "p" code writes an int.
    int remove_structure = 1;
    Component* component = parsed_core<Component>(self, args, kwargs, "s|p:remove_terminal", {"terminal_name",
                                                  "remove_structure"}, &name, &remove_structure);
    if (!component) return nullptr;
    auto it = component->terminals.find(name);
    if (it == component->terminals.end()) Py_RETURN_NONE;
    // This copy keeps the terminal, and through it the structure, alive after the map entry is
    // gone.
    std::shared_ptr<Terminal> terminal = it->second;
    // The result is made before anything is removed, so a failed conversion leaves the component
    // as it was.
    PyRef result(to_python(terminal));
    if (!result) return fail_unless_raised(PyExc_RuntimeError, "Invalid object.");
    if (remove_structure && terminal->structure) component->remove_structures({terminal->structure.get()});
    // Erasing by name does not depend on `it` still being valid after the calls above.
    component->terminals.erase(name);
    return result.release();
}

bool component_rename_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    return renamed<&Component::rename_terminal, "ss:rename_terminal">(self, args, kwargs);
}

namespace {

// The specifications to look for: all of the technology's (name order) for None, else PortSpec objects and
// names of the technology's specifications.
bool parse_specs(PyObject* object, const Technology* technology, std::vector<std::shared_ptr<PortSpec>>& specs) {
    // Without a technology the list stays empty and the call still succeeds.
    if (!object || object == Py_None) {
        if (technology)
            for (const auto& [name, spec] : technology->ports) specs.push_back(spec);
        return true;
    }
    return for_each_item(object, "'specs' must be an iterable of 'PortSpec' instances.", [&](PyObject* item) -> bool {
        if (PyObject_TypeCheck(item, &python_type<PortSpec>())) {
            std::shared_ptr<PortSpec> spec = shared_core_of<PortSpec>(item);
            if (!spec) return fail_with(PyExc_RuntimeError, "Invalid object.");
            specs.push_back(std::move(spec));
        } else if (PyUnicode_Check(item)) {
            std::string name;
            if (!python_to_utf8(item, name)) return false;
            // The default iterator is a mere placeholder: with no technology, the test below
            // short-circuits before comparing it.
            auto found = technology ? technology->ports.find(name) : PortSpecMap::const_iterator{};
            if (!technology || found == technology->ports.end())
                return fail_with_format(PyExc_RuntimeError,
                                        "Port specification '%s' not found in component's technology.", name.c_str());
            // Repeats are kept, so a specification given both by name and as an object is listed
            // twice.
            specs.push_back(found->second);
        } else {
            return fail_with(PyExc_TypeError, "All items in 'specs' must be strings or instances of 'PortSpec'.");
        }
        return true;
    });
}

}  // namespace

// The component is const here: detected ports are returned as copies and are not added to it.
PyObject* component_detect_ports(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* specs_object = nullptr;
    PyObject* bounds_object = nullptr;
    int skip_internal = 1;
    const char* on_boundary = nullptr;
    double margin = 0.0, minimal_turn_angle = 10.0;
    const Component* component = parsed_core<Component>(self, args, kwargs, "|OOpzdd:detect_ports", {"specs", "bounds",
                                                        "skip_internal_connections", "on_boundary", "boundary_margin",
                                                        "minimal_turn_angle"}, &specs_object, &bounds_object,
                                                        &skip_internal, &on_boundary, &margin, &minimal_turn_angle);
    if (!component) return nullptr;
    constexpr int64_t LOW = std::numeric_limits<int64_t>::min(), HIGH = std::numeric_limits<int64_t>::max();
    // The full coordinate range stands for "no limit" and is replaced only when bounds are given.
    IntBox bounds{{LOW, LOW}, {HIGH, HIGH}};
    if (bounds_object && bounds_object != Py_None && !parse_corner_box(bounds_object, bounds)) return nullptr;
    std::vector<std::shared_ptr<PortSpec>> specs;
    if (!parse_specs(specs_object, component->technology.get(), specs)) return nullptr;
    const GeometryContext context = geometry_context();
    // The margin is a length only for strips on the boundary; one wider than any coordinate takes the whole box.
    int64_t margin_value = 0;
    if (on_boundary) {
        // Checked only when `on_boundary` is given, so a margin passed without it is ignored, even
        // if not finite.
        if (!check_finite(margin, "boundary_margin")) return nullptr;
        // The sign is dropped, and adding 0.5 makes the later truncation round to nearest: 0.25
        // and -0.25 both give 25000.5 and then 25000.
        const double scaled = std::fabs(margin) * 100000.0 + 0.5;
        // Converting a double beyond the int64_t range is undefined, so the limit sits just below
        // 2^63 (about 9.223e18). A margin of 1e14 scales to 1e19 and is clamped to the maximum.
        margin_value = scaled < 9.2e18 ? int64_t(scaled) : std::numeric_limits<int64_t>::max();
    }
    const std::vector<IntBox> regions = component->detection_regions(bounds, on_boundary, margin_value, context, error);
    // The failure stays in `error`, which belongs to the caller; no Python exception is raised for
    // it at this point.
    if (!error.ok()) return nullptr;
    std::vector<Port> found;
    // One vector is passed through the calls for all regions, and `error` is examined once after
    // the loop.
    for (const IntBox& region : regions)
        component->detect_ports(specs, region, skip_internal, minimal_turn_angle, found, context, error);
    if (!error.ok()) return nullptr;
    return ports_to_list(found);
}

}  // namespace lumo::py
