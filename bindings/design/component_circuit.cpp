/*
 * Backs the circuit side of the Python component type: Python arguments become core values, the
 * core Component is changed or queried, and the outcome goes back as Python objects. Helpers in
 * the unnamed namespaces check types, signs and empty names, and the exported functions build on
 * them. Failure is a false or null return, with a Python exception set or the problem collected in
 * the ErrorHandler argument. Connections and nets are parsed in full before they are stored, while
 * a sequence of models is stored one by one. The rebuild at the end swaps new contents into the
 * existing object.
 */
#include "bindings/design/component_circuit.h"

#include <cstring>

#include "base/deep_copy.h"
#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/module_state.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/circuit/model.h"
#include "bindings/circuit/parametric_data.h"
#include "bindings/circuit/s_matrix.h"
#include "bindings/circuit/time_stepper.h"
#include "bindings/design/component.h"
#include "bindings/design/component_ports.h"
#include "bindings/design/conversions.h"
#include "bindings/design/parsed_core.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/model.h"
#include "design/port.h"
#include "design/reference.h"
#include "design/time_stepper.h"
#include "design/virtual_net_check.h"

namespace lumo::py {

namespace {

// Subclasses pass too. The test says nothing about whether the object was initialised, which is
// why callers go on to reference_core.
bool is_reference(PyObject* object) { return PyObject_TypeCheck(object, &python_type<Reference>()); }

// The core reference of a Reference object; RuntimeError for one whose initialiser never ran.
std::shared_ptr<Reference> reference_core(PyObject* object) {
    // The shared pointer lets a stored connection or net keep the core reference alive without the
    // Python object.
    std::shared_ptr<Reference> reference = shared_core_of<Reference>(object);
    if (!reference) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
    return reference;
}

// Returns true when the value is refused, so callers read it as a reason to stop. Indices are
// parsed as signed integers for the sake of this test: cast straight to uint64_t, -1 would become
// 18446744073709551615. Zero passes.
bool refuse_negative(long long value, const char* message) {
    if (value >= 0) return false;
    PyErr_SetString(PyExc_ValueError, message);
    return true;
}

// A terminal name, or a (port name, terminal name) sequence of two str; the port name is cleared first.
bool parse_net_terminal(PyObject* object, std::string& terminal_name, std::string& port_name) {
    // An empty port name is the mark of a plain terminal, so a leftover value in the output must
    // not survive. "E0" gives terminal "E0" and no port, while ("P0", "E0") gives both.
    port_name.clear();
    if (PyUnicode_Check(object)) {
        if (!python_to_utf8(object, terminal_name)) return false;
    } else {
        Py_ssize_t size = -1;
        // Bytes are sequences too, and a two-byte object would get past the size test without this
        // exclusion. A size call that raises is cleared, leaves -1 and ends in the same TypeError
        // as a wrong length.
        if (PySequence_Check(object) && !PyBytes_Check(object)) {
            size = PySequence_Size(object);
            if (size < 0) PyErr_Clear();
        }
        if (size != 2)
            return fail_with(PyExc_TypeError,
                             "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple.");
        // PySequence_GetItem returns new references, hence the two holders. The second item is
        // fetched only if the first one was, so a null `terminal` stands for either failure and
        // the test below stops before it touches a null `port`.
        PyRef port(PySequence_GetItem(object, 0));
        PyRef terminal(port ? PySequence_GetItem(object, 1) : nullptr);
        if (!terminal || !PyUnicode_Check(port.get()) || !PyUnicode_Check(terminal.get()) ||
            !python_to_utf8(port.get(), port_name) || !python_to_utf8(terminal.get(), terminal_name) ||
            port_name.empty()) {
            // An exception already raised by the item access or the conversion is kept. The
            // TypeError is for items that are not str and for an empty port name.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError,
                                "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings.");
            return false;
        }
    }
    // Both forms end here, so ("P0", "") is a ValueError, whereas ("", "E0") was already refused
    // above as a TypeError.
    if (terminal_name.empty()) return fail_with(PyExc_ValueError, "A terminal name may not be empty.");
    return true;
}

// One member of a new net, as given; the checks against the component are VirtualNetCheck's.
bool parse_net_member(PyObject* item, VirtualNetMember& member) {
    // The defaults describe a bare string: no reference and index 0. A tuple is always read with
    // the reference first, so ("P0", "E0") fails as a wrong reference; a port terminal without a
    // reference has to be written (None, ("P0", "E0")).
    PyObject* reference_object = Py_None;
    PyObject* terminal_object = nullptr;
    long long repetition_index = 0;
    if (PyUnicode_Check(item)) {
        terminal_object = item;
    } else if (PyTuple_Check(item)) {
        // The parsed objects are borrowed from the tuple, which the caller keeps alive. Fewer than
        // two or more than three items fail here with the TypeError that PyArg_ParseTuple sets.
        if (!PyArg_ParseTuple(item, "OO|L", &reference_object, &terminal_object, &repetition_index)) return false;
    } else {
        return fail_with(PyExc_TypeError,
                         "Each net member must be a '(reference, terminal[, repetition_index])' tuple, or a string "
                         "naming a component boundary terminal.");
    }
    if (!parse_net_terminal(terminal_object, member.terminal_name, member.port_name)) return false;
    if (refuse_negative(repetition_index, "A repetition index may not be negative.")) return false;
    member.repetition_index = static_cast<uint64_t>(repetition_index);
    // A null member.reference marks a boundary terminal. The index is not tested for this case; it
    // stays in the member that component_add_virtual_net passes to its check.
    if (reference_object == Py_None) return true;
    if (!is_reference(reference_object))
        return fail_with(PyExc_TypeError,
                         "Each terminal must be a '(Reference | None, terminal[, repetition_index])' tuple.");
    member.reference = reference_core(reference_object);
    return member.reference != nullptr;
}

// The member named by (reference, terminal, repetition_index) of the removal methods.
bool parse_removed_member(PyObject* args, PyObject* kwargs, const char* format, const char* reference_message,
                          VirtualNetMember& member) {
    PyObject* reference_object = nullptr;
    PyObject* terminal_object = nullptr;
    long long repetition_index = 0;
    if (!parse_arguments(args, kwargs, format, {"reference", "terminal", "repetition_index"}, &reference_object,
                         &terminal_object, &repetition_index))
        return false;
    // With one argument the name arrives in the reference position and is moved over: "E0" becomes
    // reference None and terminal "E0". Only a str qualifies, so a (port, terminal) tuple needs an
    // explicit None in front of it.
    if (!terminal_object) {
        if (!PyUnicode_Check(reference_object))
            return fail_with(PyExc_TypeError,
                             "A single argument must be a string naming a component boundary terminal.");
        terminal_object = reference_object;
        reference_object = Py_None;
    }
    if (!parse_net_terminal(terminal_object, member.terminal_name, member.port_name)) return false;
    if (refuse_negative(repetition_index, "Argument 'repetition_index' may not be negative.")) return false;
    member.repetition_index = static_cast<uint64_t>(repetition_index);
    if (reference_object == Py_None) {
        // This also catches the one-argument form, where `repetition_index=2` can still arrive by
        // keyword. An explicit 0 looks the same as an omitted index and passes.
        if (repetition_index != 0)
            return fail_with(PyExc_ValueError, "A component boundary terminal cannot have a repetition index.");
        return true;
    }
    if (!is_reference(reference_object)) return fail_with(PyExc_TypeError, reference_message);
    member.reference = reference_core(reference_object);
    return member.reference != nullptr;
}

}  // namespace

// Virtual connections.

bool component_add_virtual_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* first = nullptr;
    PyObject* second = nullptr;
    const char* first_port = nullptr;
    const char* second_port = nullptr;
    long long first_index = 0;
    long long second_index = 0;
    Component* component = parsed_core<Component>(self, args, kwargs, "OsOs|LL:add_connection", {"reference0",
                                                  "port_name0", "reference1", "port_name1", "repetition_index0",
                                                  "repetition_index1"}, &first, &first_port, &second, &second_port,
                                                  &first_index, &second_index);
    if (!component) return false;
    if (!is_reference(first)) return fail_with(PyExc_TypeError, "Argument 'reference0' is not a 'Reference' instance.");
    if (!is_reference(second))
        return fail_with(PyExc_TypeError, "Argument 'reference1' is not a 'Reference' instance.");
    if (refuse_negative(first_index, "Argument 'repetition_index0' may not be negative.") ||
        refuse_negative(second_index, "Argument 'repetition_index1' may not be negative."))
        return false;
    VirtualConnection connection;
    // Both ends are built before either is tested, because reference_core has already set the
    // exception if it returned null. Port names and indices are stored as given; nothing here
    // looks up whether the references have such ports or repetitions.
    connection.first = {reference_core(first), first_port, static_cast<uint64_t>(first_index)};
    connection.second = {reference_core(second), second_port, static_cast<uint64_t>(second_index)};
    if (!connection.first.reference || !connection.second.reference) return false;
    component->virtual_connections.push_back(std::move(connection));
    return true;
}

bool component_add_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwargs,
                                                  ErrorHandler& error) {
    long long first_index = 0;
    long long second_index = 0;
    const char* first_port = nullptr;
    const char* second_port = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "LsLs:add_virtual_connection_by_instance",
                                                  {"instance_index0", "port_name0", "instance_index1", "port_name1"},
                                                  &first_index, &first_port, &second_index, &second_port);
    if (!component) return false;
    // A negative index is an exception, unlike one that is too large, because it cannot be
    // represented in the unsigned type the core takes.
    if (refuse_negative(first_index, "Argument 'instance_index0' may not be negative.") ||
        refuse_negative(second_index, "Argument 'instance_index1' may not be negative."))
        return false;
    // An index beyond the instances warns and adds nothing; the call still succeeds.
    component->add_virtual_connection_by_instance(static_cast<uint64_t>(first_index), first_port,
                                                  static_cast<uint64_t>(second_index), second_port, error);
    return true;
}

PyObject* component_remove_virtual_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* reference = nullptr;
    const char* port_name = nullptr;
    long long repetition_index = 0;
    Component* component = parsed_core<Component>(self, args, kwargs, "Os|L:remove_virtual_connection", {"reference",
                                                  "port_name", "repetition_index"}, &reference, &port_name,
                                                  &repetition_index);
    if (!component) return nullptr;
    if (!is_reference(reference))
        return fail_with(PyExc_TypeError, "Argument 'reference' is not a 'Reference' instance.");
    if (refuse_negative(repetition_index, "Argument 'repetition_index' may not be negative.")) return nullptr;
    // One end is enough to name what to remove; the other side of the connection is not asked for.
    ConnectionEnd end{reference_core(reference), port_name, static_cast<uint64_t>(repetition_index)};
    if (!end.reference) return nullptr;
    return PyBool_FromLong(component->remove_virtual_connection(end));
}

PyObject* component_remove_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    long long instance_index = 0;
    const char* port_name = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "Ls:remove_virtual_connection_by_instance",
                                                  {"instance_index", "port_name"}, &instance_index, &port_name);
    if (!component) return nullptr;
    if (refuse_negative(instance_index, "Argument 'instance_index' may not be negative.")) return nullptr;
    return PyBool_FromLong(
        component->remove_virtual_connection_by_instance(static_cast<uint64_t>(instance_index), port_name));
}

PyObject* component_invalid_virtual_connections(Component& component) {
    return virtual_connections_to_list(component.invalid_virtual_connections());
}

// Virtual nets.

bool component_add_virtual_net(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* terminals = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "O:add_virtual_net", {"terminals"}, &terminals);
    if (!component) return false;
    // Lists and tuples come back as they are and other iterables are copied into a list. `items`
    // must outlive the loop, since the items read from it are borrowed.
    PyRef items(PySequence_Fast(terminals, "Argument 'terminals' must be a sequence of (reference, terminal) tuples."));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // The count is tested before the vector is allocated and before a member is looked at, so a
    // bad size is reported ahead of a bad member.
    if (!VirtualNetCheck::check_size(static_cast<std::size_t>(count), error)) return false;
    // Each member is parsed and checked before the next one is read.
    std::vector<VirtualNetMember> net(static_cast<std::size_t>(count));
    // One check object sees the members of this net in order. It is built anew for each call, so
    // nothing carries over from one net to the next.
    VirtualNetCheck check(*component, geometry_context());
    for (Py_ssize_t i = 0; i < count; i++) {
        VirtualNetMember& member = net[static_cast<std::size_t>(i)];
        if (!parse_net_member(PySequence_Fast_GET_ITEM(items.get(), i), member)) return false;
        if (!check.check(member, error)) return false;
    }
    // Reached only when the whole loop has passed, so a call that fails on its last member still
    // leaves the list of nets as it was.
    component->virtual_nets.push_back(std::move(net));
    return true;
}

namespace {

// remove_virtual_net and remove_virtual_net_member: True when `Remove(member)` on the component removed
// something, the arguments read with `Format` (`Refusal` for a wrong reference).
template <bool (Component::*Remove)(const VirtualNetMember&), AttributeName Format, AttributeName Refusal>
PyObject* removed_member(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Arguments are read before the component is fetched, so an argument error comes ahead of one
    // about `self`. A wrapper built on this differs only in its template arguments: the method,
    // the format and the refusal text.
    VirtualNetMember member;
    if (!parse_removed_member(args, kwargs, Format.text, Refusal.text, member)) return nullptr;
    Component* component = component_of(self);
    return component ? PyBool_FromLong((component->*Remove)(member)) : nullptr;
}

}  // namespace

PyObject* component_remove_virtual_net(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The format allows ("E0"), (reference, "E0") and (reference, ("P0", "E0"), 2);
    // parse_removed_member sorts out which one was meant.
    return removed_member<&Component::remove_virtual_net, "O|OL:remove_virtual_net",
                          "Argument 'reference' must be a 'Reference' instance or None.">(self, args, kwargs);
}

PyObject* component_remove_virtual_net_member(PyObject* self, PyObject* args, PyObject* kwargs) {
    return removed_member<&Component::remove_virtual_net_member, "O|OL:remove_virtual_net_member",
                          "Argument 'reference' must be a 'Reference' instance, a string, or None.">(self, args,
                                                                                                      kwargs);
}

PyObject* component_remove_virtual_net_by_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    long long instance_index = 0;
    PyObject* terminal = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "LO:remove_virtual_net_by_instance",
                                                  {"instance_index", "terminal"}, &instance_index, &terminal);
    if (!component) return nullptr;
    std::string terminal_name, port_name;
    // The terminal takes the same two forms as in a new net. It is parsed before the sign test, so
    // a bad terminal is reported ahead of a negative index.
    if (!parse_net_terminal(terminal, terminal_name, port_name)) return nullptr;
    if (refuse_negative(instance_index, "Argument 'instance_index' may not be negative.")) return nullptr;
    return PyBool_FromLong(
        component->remove_virtual_net_by_instance(static_cast<uint64_t>(instance_index), terminal_name, port_name));
}

// Models.

namespace {

// The core model of a Model object; RuntimeError when its base initialiser never ran.
std::shared_ptr<Model> model_argument(PyObject* object) {
    // is_model looks at the type alone. An instance of a subclass whose __init__ skipped the base
    // passes that test yet has no core model, and the null result catches it.
    std::shared_ptr<Model> model = model_from_python(object);
    if (!model)
        PyErr_SetString(PyExc_RuntimeError,
                        "Model instance is not initialized. Ensure derived __init__ calls super().__init__(...).");
    return model;
}

// Stores one model under the name (automatic when null) and returns the name as a new str.
PyObject* store_model(Component& component, PyObject* object, const char* name, bool optical, bool electrical) {
    // The name that place_model returns is the one to report, because the caller cannot know an
    // automatic name beforehand. The two flags carry the caller's choice of what the model becomes
    // active for.
    std::shared_ptr<Model> model = model_argument(object);
    return model ? utf8_to_python(component.place_model(std::move(model), name, optical, electrical)) : nullptr;
}

// The models a classification text selects: "optical" or "electrical"; false (no error) for anything else.
bool classification_flags(PyObject* object, bool& optical, bool& electrical) {
    // A str with a lone surrogate cannot be encoded and makes PyUnicode_AsUTF8 raise; that error
    // is cleared so that callers can set their own. Both outputs are overwritten even when the
    // result is false, and at most one of them is true.
    const char* text = PyUnicode_Check(object) ? PyUnicode_AsUTF8(object) : nullptr;
    if (!text) PyErr_Clear();
    optical = text && std::strcmp(text, "optical") == 0;
    electrical = text && std::strcmp(text, "electrical") == 0;
    return optical || electrical;
}

}  // namespace

PyObject* component_add_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* model = nullptr;
    const char* model_name = nullptr;
    PyObject* set_active = Py_True;
    Component* component = parsed_core<Component>(self, args, kwargs, "O|zO:add_model", {"model", "model_name",
                                                  "set_active"}, &model, &model_name, &set_active);
    if (!component) return nullptr;
    bool optical = false, electrical = false;
    // Compared by identity, so 1 and 0 do not count as True and False and end in the TypeError.
    // True, which is also the default, sets both flags, False and None leave both unset, and
    // "optical" sets just the first.
    if (set_active == Py_True) {
        optical = electrical = true;
    } else if (set_active != Py_False && set_active != Py_None) {
        if (!classification_flags(set_active, optical, electrical))
            return fail_with(PyExc_TypeError,
                             "Argument 'set_active' must be \"optical\", \"electrical\", True, or False.");
    }
    if (is_model(model)) return store_model(*component, model, model_name, optical, electrical);
    // Strings and bytes satisfy the sequence protocol. Without the explicit exclusion "abc" would
    // be reported as a wrong item 'model[0]' instead of a wrong argument.
    if (!PySequence_Check(model) || PyUnicode_Check(model) || PyBytes_Check(model))
        return fail_with(PyExc_TypeError, "Argument 'model' must be a Model instance or a sequence of models.");
    PyRef items(PySequence_Fast(model, "Argument 'model' must be a Model instance or a sequence of models."));
    if (!items) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // The slots start out null, which a list accepts when it is destroyed, so an early return
    // below may drop it half filled.
    PyRef names(PyList_New(count));
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!is_model(item))
            return fail_with_format(PyExc_TypeError, "Object 'model[%zd]' is not an instance of Model.", i);
        // With the name "m", three models become "m0", "m1" and "m2"; without a name each one is
        // named automatically. `name` has to live until store_model returns, as only a pointer to
        // its text is passed.
        const std::string name = model_name ? model_name + std::to_string(i) : std::string();
        // Models are stored in order and with the same flags, so the items ahead of a failing one
        // are already in the component when the call ends.
        PyObject* stored = store_model(*component, item, model_name ? name.c_str() : nullptr, optical, electrical);
        if (!stored) return nullptr;
        // PyList_SET_ITEM takes over the reference, so `stored` must not be released here.
        PyList_SET_ITEM(names.get(), i, stored);
    }
    return names.release();
}

PyObject* component_remove_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* model_name = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "s:remove_model", {"model_name"}, &model_name);
    if (!component) return nullptr;
    auto it = component->models.find(model_name);
    // An unknown name gives None, whereas component_activate_model raises KeyError for it.
    if (it == component->models.end()) Py_RETURN_NONE;
    // Converted first: a failed conversion keeps the model.
    PyObject* object = any_model_to_python(it->second);
    if (object) component->remove_model(model_name);
    return object;
}

PyObject* component_activate_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* model_name = nullptr;
    PyObject* classification = Py_None;
    Component* component = parsed_core<Component>(self, args, kwargs, "s|O:activate_model", {"model_name",
                                                  "classification"}, &model_name, &classification);
    if (!component) return nullptr;
    auto it = component->models.find(model_name);
    if (it == component->models.end())
        return fail_with_format(PyExc_KeyError, "No model with name '%s' found.", model_name);
    // None keeps both flags true. Otherwise classification_flags overwrites them, so "optical"
    // leaves the active electrical name unchanged. The names are assigned only after this, so a
    // bad classification changes nothing.
    bool optical = true, electrical = true;
    if (classification != Py_None) {
        if (!classification_flags(classification, optical, electrical))
            return fail_with(PyExc_TypeError,
                             "Argument 'classification' must be \"optical\", \"electrical\", or None.");
    }
    if (optical) component->active_optical_model_name = model_name;
    if (electrical) component->active_electrical_model_name = model_name;
    return any_model_to_python(it->second);
}

PyObject* component_select_active_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    unsigned kind;
    Component* component = classified_component(self, args, kwargs, "s:select_active_model", kind);
    if (!component) return nullptr;
    // The index is 1 for ElectricalMedium and 0 for any other kind. Having no active model is an
    // ordinary answer and gives None.
    std::shared_ptr<Model> model = component->active_model(kind == ElectricalMedium ? 1 : 0);
    if (!model) Py_RETURN_NONE;
    return any_model_to_python(model);
}

bool component_rename_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* old_name = nullptr;
    const char* new_name = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "ss:rename_model", {"old_model_name",
                                                  "new_model_name"}, &old_name, &new_name);
    if (!component) return false;
    // Both names go to the core as given; neither is looked up here first.
    component->rename_model(old_name, new_name);
    return true;
}

// Evaluation.

PyObject* component_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* frequencies_object = nullptr;
    int show_progress = 1;
    PyObject* model_kwargs = nullptr;
    if (!parse_arguments(args, kwargs, "O|pO:s_matrix", {"frequencies", "show_progress", "model_kwargs"},
                         &frequencies_object, &show_progress, &model_kwargs))
        return nullptr;
    // Fetched only to stop early on an unusable `self`. The evaluation itself wants the component
    // as a shared pointer, which is why shared_core_of is called later on.
    if (!component_of(self)) return nullptr;
    std::vector<double> frequencies;
    if (!parse_doubles(frequencies_object, "frequencies", frequencies)) return nullptr;
    if (frequencies.empty()) return fail_with(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
    if (model_kwargs) {
        // The exact check refuses dict subclasses and also an explicit None, because only an
        // omitted argument is null. An empty dict passes, while {1: 2} fails on its key.
        bool valid = PyDict_CheckExact(model_kwargs);
        Py_ssize_t position = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (valid && PyDict_Next(model_kwargs, &position, &key, &value)) valid = PyUnicode_Check(key);
        if (!valid)
            return fail_with(PyExc_TypeError,
                             "Extra arguments must be passed as a keyword arguments dict with string keys.");
    }
    std::shared_ptr<SMatrix> result = Component::s_matrix(shared_core_of<Component>(self), frequencies,
                                                          show_progress != 0, script_handle(model_kwargs), error);
    if (result) return s_matrix_to_python(std::move(result));
    // A Python error or the collected error is raised by the guard.
    if (!PyErr_Occurred() && error.ok())
        PyErr_SetString(PyExc_RuntimeError, "The active model did not produce an S matrix.");
    return nullptr;
}

PyObject* component_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    double time_step = 0;
    double carrier_frequency = 0;
    int show_progress = 1;
    PyObject* stepper_kwargs = nullptr;
    if (!parse_arguments(args, kwargs, "d|dpO:setup_time_stepper", {"time_step", "carrier_frequency", "show_progress",
                         "time_stepper_kwargs"}, &time_step, &carrier_frequency, &show_progress, &stepper_kwargs))
        return nullptr;
    if (!component_of(self)) return nullptr;
    std::shared_ptr<TimeStepper> result =
        Component::setup_time_stepper(shared_core_of<Component>(self), time_step, carrier_frequency,
                                      show_progress != 0, script_handle(stepper_kwargs), error);
    if (result) return time_stepper_to_python(result);
    // Covers a null result that came with neither a Python exception nor a collected error. A null
    // return without any exception would surface in Python as a SystemError that says nothing
    // about the model.
    if (!PyErr_Occurred() && error.ok())
        PyErr_SetString(PyExc_RuntimeError, "The active model did not produce a time stepper.");
    return nullptr;
}

// Rebuild in place.

bool component_update(Component& component, PyObject* args, PyObject* kwargs) {
    // Null when the component has no parametric data or data of another type; null function and
    // kwargs are then passed on. The pointer refers to data owned by the component, so it is used
    // only before the swap.
    auto* data = dynamic_cast<PyParametricData*>(component.parametric_data.get());
    PyRef result(call_parametric_function(module_state().component_registry, "component", &python_type<Component>(),
                                          "Component", data ? data->function : nullptr,
                                          data ? data->kwargs : nullptr, args, kwargs));
    if (!result) return false;
    std::shared_ptr<Component> made = shared_core_of<Component>(result.get());
    if (!made) return fail_with(PyExc_RuntimeError, "Invalid object.");
    // Both names are copied now because the swap replaces the component's contents, and they are
    // needed again after it.
    const std::string optical = component.active_optical_model_name;
    const std::string electrical = component.active_electrical_model_name;
    if (made.get() != &component) {
        // A result held elsewhere too (a cache, another component) keeps its contents: this component
        // takes a copy of them. Only a result nobody else holds gives its own contents away.
        const bool exclusive = Py_REFCNT(result.get()) == 1 && made.use_count() == 2;
        // Exclusive means one Python reference, the one in `result`, and two core owners, the
        // Python object and `made`. If a cache held the object as well, its count would be at
        // least 2, and a direct swap would leave that cache with the old contents of this
        // component.
        if (!exclusive) {
            DeepCopyMap map;
            made = Component::copy(made, false, false, map, geometry_context());
            if (raise_errors(map.error)) return false;
            if (!made) return fail_unless_raised(PyExc_RuntimeError, "Error copying component.");
        }
        // The contents change places while the core object stays the same, so pointers and Python
        // objects that refer to this component now see the rebuilt one. The former contents end up
        // in `made`.
        component.swap(*made);
    }
    // The earlier choice of active models survives only where the new contents have a model of
    // that name. If "fast" was active and no longer exists, the name that came with the new
    // contents stands.
    if (component.models.count(optical)) component.active_optical_model_name = optical;
    if (component.models.count(electrical)) component.active_electrical_model_name = electrical;
    return true;
}

}  // namespace lumo::py
