/*
 * Exposes a core properties map to Python as a mapping whose names are also attributes. A write
 * turns the Python value into a list of core values with python_to_property_values before the map
 * is touched; a read goes through properties_lookup, which turns that list back into Python
 * objects and unwraps a list of one. Subscripts, attributes and get() share the lookup, so they
 * agree on results. Attribute access tries the map first and falls back to Python's generic
 * attributes, keeping the first error when both fail.
 */
#include "base/properties.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/iterator.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

namespace {

const char* const UNSUPPORTED_VALUE =
    "Only objects of type int, float, str, bytes, or sequences of those can be set as properties.";

bool bytes_of(PyObject* value, std::string& out) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error converting bytes object.");
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_double(PyObject* value, double& out) {
    out = PyFloat_AsDouble(value);
    // -1.0 is also an ordinary result, so the pending error decides. A value that is no float,
    // such as None, then gets the TypeError that lists the accepted types instead of Python's own
    // message.
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyFloat_Check(value)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, UNSUPPORTED_VALUE);
        }
        return false;
    }
    return true;
}

// int, str, bytes or double; false with an error set.
bool python_to_scalar(PyObject* value, PropertyScalar& out) {
    // Integers are picked out before the float fallback, which would accept them too: 3 stays the
    // integer 3. A bool is an int to Python, so True is stored as 1. An int beyond 64 bits fails
    // with Python's OverflowError.
    if (PyLong_Check(value)) {
        const long long v = PyLong_AsLongLong(value);
        if (v == -1 && PyErr_Occurred()) return false;
        out = int64_t(v);
        return true;
    }
    if (PyUnicode_Check(value)) {
        std::string text;
        if (!python_to_utf8(value, text)) return false;
        out = std::move(text);
        return true;
    }
    if (PyBytes_Check(value)) {
        std::string bytes;
        if (!bytes_of(value, bytes)) return false;
        out = std::move(bytes);
        return true;
    }
    double d;
    if (!to_double(value, d)) return false;
    out = d;
    return true;
}

// Strings and bytes pass Python's sequence check as well; without these exclusions "wg" would be
// split into characters.
bool is_sequence(PyObject* value) {
    return !PyLong_Check(value) && !PyUnicode_Check(value) && !PyBytes_Check(value) && PySequence_Check(value);
}

// One value: a scalar, or a flat list of scalars. Items go through python_to_scalar, not back
// through this function, so a list nested inside a list ends in to_double and is refused with
// TypeError. `out` is assigned only after the conversion has succeeded.
bool python_to_property_value(PyObject* value, PropertyValue& out) {
    if (!is_sequence(value)) {
        PropertyScalar scalar;
        if (!python_to_scalar(value, scalar)) return false;
        out = property_value(std::move(scalar));
        return true;
    }
    PyRef items(sequence_items(value, UNSUPPORTED_VALUE));
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<PropertyScalar> list(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++)
        if (!python_to_scalar(PyTuple_GET_ITEM(items.get(), i), list[static_cast<std::size_t>(i)]))
            return false;
    out = std::move(list);
    return true;
}

// The outermost sequence is the list of values, and its items may themselves be flat sequences: 5
// gives one value, (0.5, 1.0) gives two, ((1, 2), 3) gives two with the first a list. An empty
// sequence gives no values. On failure `out` may be partly filled, so callers must convert into a
// local list and store it only on success.
bool python_to_property_values(PyObject* value, PropertyList& out) {
    out.clear();
    if (!is_sequence(value)) {
        PropertyValue single;
        if (!python_to_property_value(value, single)) return false;
        out.push_back(std::move(single));
        return true;
    }
    PyRef items(sequence_items(value, UNSUPPORTED_VALUE));
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++)
        if (!python_to_property_value(PyTuple_GET_ITEM(items.get(), i), out[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

// PropertyScalar and PropertyValue share their first three alternatives (integer, double, string),
// so one template serves both. The string alternative holds str and bytes alike and comes back as
// bytes.
template <class Variant>
PyObject* scalar_to_python(const Variant& value) {
    switch (value.index()) {
        case 0: return PyLong_FromLongLong(std::get<0>(value));
        case 1: return PyFloat_FromDouble(std::get<1>(value));
        default: {
            const std::string& bytes = std::get<2>(value);
            return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        }
    }
}

PyObject* value_to_python(const PropertyValue& value) {
    if (value.index() < 3) return scalar_to_python(value);
    return tuple_of(std::get<3>(value), [](const PropertyScalar& item) { return scalar_to_python(item); });
}

Properties& core(PyObject* self) { return core_of<Properties>(self); }

// Returns a new reference. Without a default a missing name raises KeyError; with one, the default
// is returned. A list of one value is unwrapped, so [5] reads back as 5, while an empty list reads
// back as an empty tuple.
PyObject* properties_lookup(PyObject* self, const std::string& name, PyObject* default_value) {
    auto& entries = core(self).entries;
    auto it = entries.find(name);
    if (it == entries.end()) {
        if (default_value) {
            Py_INCREF(default_value);
            return default_value;
        }
        PyErr_SetString(PyExc_KeyError, "Key not found in properties.");
        return nullptr;
    }
    const PropertyList& values = it->second;
    if (values.size() == 1) return value_to_python(values[0]);
    return tuple_of(values, value_to_python);
}

bool key_text(PyObject* key, std::string& name) {
    if (!PyUnicode_Check(key)) return fail_with(PyExc_TypeError, "Property keys must be of type 'str'.");
    return python_to_utf8(key, name);
}

int properties_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (args && PyTuple_GET_SIZE(args) > 0)
        return fail_with(PyExc_RuntimeError, "Only keyword arguments are allowed in initializer.").status();
    // The new properties are filled apart from the old ones, so a value that cannot be converted
    // leaves the object as it was. PyDict_Next lends its keys and values, so they are not released
    // here.
    auto properties = make_properties();
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::string name;
            if (!python_to_utf8(key, name)) return -1;
            PropertyList values;
            if (!python_to_property_values(value, values)) return -1;
            properties->entries[name] = std::move(values);
        }
    }
    wrapper_set_object(self, std::move(properties));
    return 0;
}

PyObject* properties_subscript(PyObject* self, PyObject* key) {
    std::string name;
    if (!key_text(key, name)) return nullptr;
    return properties_lookup(self, name, nullptr);
}

int properties_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    std::string name;
    if (!key_text(key, name)) return -1;
    // Python passes a null value for del. Erasing a name that is absent changes nothing and raises
    // nothing.
    if (!value) {
        core(self).entries.erase(name);
        return 0;
    }
    // Converted first, so a refused value leaves an existing entry in place and creates no empty
    // one.
    PropertyList values;
    if (!python_to_property_values(value, values)) return -1;
    core(self).entries[name] = std::move(values);
    return 0;
}

Py_ssize_t properties_length(PyObject* self) { return static_cast<Py_ssize_t>(core(self).entries.size()); }

// After a failed property access, Python's generic attribute access; when that fails too, the property
// access's error is the one raised.
template <class Generic, class Result>
Result generic_after_failure(Generic&& generic, Result failed) {
    // The first error is taken off before the generic call, which must not run with an exception
    // pending. The three references are owned here: released when the generic call succeeds,
    // handed back by PyErr_Restore when it fails.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const Result result = generic();
    if (result != failed) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return result;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return failed;
}

// The map is asked first, so a property named "copy" hides the method of that name; the method is
// found by the fallback when no such property exists.
PyObject* properties_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name)) {
        std::string text;
        if (!python_to_utf8(name, text)) return nullptr;
        PyObject* result = properties_lookup(self, text, nullptr);
        if (result) return result;
    } else {
        PyErr_SetString(PyExc_TypeError, "Property keys must be of type 'str'.");
    }
    return generic_after_failure([&] { return PyObject_GenericGetAttr(self, name); }, static_cast<PyObject*>(nullptr));
}

// Setting stores a property, even under a method's name. The generic setter is reached only when
// the name or the value cannot be converted.
int properties_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (properties_ass_subscript(self, name, value) == 0) return 0;
    return generic_after_failure([&] { return PyObject_GenericSetAttr(self, name, value); }, -1);
}

PyObject* properties_iter(PyObject* self) { return make_iterator(core(self).names()); }

PyObject* properties_copy(PyObject* self) { return to_python(core(self).copy()); }

PyObject* properties_deepcopy(PyObject* self, PyObject*, PyObject*) { return properties_copy(self); }

PyObject* properties_keys(PyObject* self) { return properties_iter(self); }

bool properties_add_gds_property(PyObject* self, PyObject* args, PyObject* kwargs) {
    long long attribute = 0;
    PyObject* value = nullptr;
    if (!parse_arguments(args, kwargs, "LO:add_gds_property", {"attribute", "value"}, &attribute, &value)) return false;
    // Zero is accepted. Below, text is encoded as UTF-8 and bytes pass unchanged, embedded NULs
    // included.
    if (attribute < 0) return fail_with(PyExc_ValueError, "Argument 'attribute' cannot be negative.");
    std::string bytes;
    if (PyBytes_Check(value)) {
        if (!bytes_of(value, bytes)) return false;
    } else if (PyUnicode_Check(value)) {
        if (!python_to_utf8(value, bytes)) return false;
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'value' must be a str or bytes instance.");
        return false;
    }
    core(self).add_gds_property(attribute, std::move(bytes));
    return true;
}

PyObject* properties_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* key = nullptr;
    // None stands in when the caller gives no default, so the lookup has a default in either case
    // and a missing key raises no KeyError.
    PyObject* default_value = Py_None;
    if (!parse_arguments(args, kwargs, "s|O:get", {"key", "default"}, &key, &default_value)) return nullptr;
    return properties_lookup(self, key, default_value);
}

PyMethodDef properties_methods[] = {
    LUMORA_COPY_METHODS(properties_copy, properties_copy, properties_deepcopy,
                        "copy(self)\n--\n\nCreate a copy of these properties."),
    LUMORA_METHOD("keys", properties_keys, "keys(self)\n--\n\nReturn the keys for these properties."),
    LUMORA_METHOD("add_gds_property", properties_add_gds_property,
                  "add_gds_property(self, attribute, value)\n--\n\nSet a property compatible with GDSII layouts.\n\n"
                  "Args:\n    attribute (int): Non-negative attribute number.\n    value (str | bytes): Property "
                  "value.\n\nReturns:\n    This object."),
    LUMORA_METHOD("get", properties_get,
                  "get(self, key, default=None)\n--\n\nReturn the value for key if key is in properties, else "
                  "default."),
    LUMORA_TABLE_END,
};

PyMappingMethods properties_mapping = {LUMORA_SLOT(properties_length), LUMORA_SLOT(properties_subscript),
                                       LUMORA_SLOT(properties_ass_subscript)};

const char* const PROPERTIES_DOC =
    "Properties(**kwargs)\n--\n\n"
    "Properties container.\n\n"
    "Args:\n"
    "    **kwargs: Named properties. Values can be int, float, str, bytes, or\n"
    "      sequences of those.\n\n"
    "Example:\n"
    "    >>> props = lm.Properties(name=\"wg\", widths=[0.5, 1.0])\n"
    "    >>> props.name\n"
    "    b'wg'\n"
    "    >>> props[\"widths\"]\n"
    "    (0.5, 1.0)\n\n"
    "Note:\n"
    "    Sequences of length 1 are replaced by their contents. Strings are\n"
    "    stored as bytes using the UTF-8 encoding.";

}  // namespace

// Installing these attribute slots puts the map ahead of the method table, so keys, get and the
// others are found through the fallback in properties_getattro.
LUMORA_WRAPPER_TYPE(Properties, "lumora.Properties", PROPERTIES_DOC, properties_methods, nullptr, properties_init,
                    wrapper_new_holding<default_object<Properties>>, equality_richcompare<Properties>,
                    [](PyTypeObject& t) {
                        t.tp_as_mapping = &properties_mapping;
                        t.tp_getattro = LUMORA_SLOT(properties_getattro);
                        t.tp_setattro = LUMORA_SLOT(properties_setattro);
                        t.tp_iter = LUMORA_SLOT(properties_iter);
                    })

}  // namespace lumo::py
