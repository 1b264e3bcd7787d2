#pragma once

// Attributes that expose one field of the wrapped object through a field converter, declared in the
// type's attribute table:
//     LUMORA_FIELD("rotation", Label, rotation, FiniteFloat, "float: Label rotation.")
// A converter is a struct with
//     static PyObject* get(const Value& value);
//     static bool set(PyObject* value, const char* name, Value& out);   // value is null for a deletion
// and gives the attribute's messages. The setter changes the field only when the conversion succeeds.

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/units.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

// An attribute name as a template argument.
template <std::size_t N>
struct AttributeName {
    char text[N];
    constexpr AttributeName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Objects whose initialiser never ran refuse every field (RuntimeError "Invalid object.").
template <class T, auto Member, class Converter>
PyObject* field_get(PyObject* self) {
    const T* core = initialised_core<T>(self);
    return core ? Converter::get(core->*Member) : nullptr;
}

template <class T, auto Member, class Converter, AttributeName Name>
bool field_set(PyObject* self, PyObject* value) {
    T* core = initialised_core<T>(self);
    if (!core) return false;
    auto field = core->*Member;
    if (!Converter::set(value, Name.text, field)) return false;
    core->*Member = std::move(field);
    return true;
}

// As field_set, then `After` on the object (a cache to drop, for example).
template <class T, auto Member, class Converter, AttributeName Name, auto After>
bool field_set_then(PyObject* self, PyObject* value) {
    if (!field_set<T, Member, Converter, Name>(self, value)) return false;
    (initialised_core<T>(self)->*After)();
    return true;
}

// Equality (== and !=) of two initialised wrappers of T through T's operator==; NotImplemented for other
// operators and for objects that are not T instances.
template <class T>
PyObject* equality_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &python_type<T>())) Py_RETURN_NOTIMPLEMENTED;
    const T* a = initialised_core<T>(self);
    const T* b = a ? initialised_core<T>(other) : nullptr;
    if (!b) return nullptr;
    return PyBool_FromLong((op == Py_EQ) == (*a == *b));
}

// A float: Python's float conversion, finite values only; a deletion is refused.
struct FiniteFloat {
    static PyObject* get(double value) { return PyFloat_FromDouble(value); }
    static bool set(PyObject* value, const char* name, double& out) {
        if (refuse_deletion(value, name)) return false;
        const double x = PyFloat_AsDouble(value);
        if ((x == -1.0 && PyErr_Occurred()) || !check_finite(x, name)) return false;
        out = x;
        return true;
    }
};

// A float: Python's float conversion, infinities and NaN kept; a deletion is refused.
struct Float {
    static PyObject* get(double value) { return PyFloat_FromDouble(value); }
    static bool set(PyObject* value, const char* name, double& out) {
        if (refuse_deletion(value, name)) return false;
        const double x = PyFloat_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) return false;
        out = x;
        return true;
    }
};

// A number (TypeError "'name' must be a number." for anything else), finite; a deletion is refused.
struct FiniteNumber {
    static PyObject* get(double value) { return PyFloat_FromDouble(value); }
    static bool set(PyObject* value, const char* name, double& out) {
        if (refuse_deletion(value, name)) return false;
        if (!PyNumber_Check(value)) {
            PyErr_Format(PyExc_TypeError, "'%s' must be a number.", name);
            return false;
        }
        return FiniteFloat::set(value, name, out);
    }
};

// A length in user units kept in database units: Python's float conversion, then ValueError "'name' must be
// finite." or "'name' is out of range."; a deletion is refused.
struct UserLength {
    static PyObject* get(int64_t value) { return PyFloat_FromDouble(from_database(value)); }
    static bool set(PyObject* value, const char* name, int64_t& out) {
        if (refuse_deletion(value, name)) return false;
        LengthArg length{name};
        if (!length_arg(value, &length)) return false;
        out = length.value;
        return true;
    }
};

// Text without zero characters (ValueError "embedded null character", as str arguments give); a deletion
// is refused.
struct Text {
    static PyObject* get(const std::string& value) { return PyUnicode_FromString(value.c_str()); }
    static bool set(PyObject* value, const char* name, std::string& out) {
        if (refuse_deletion(value, name)) return false;
        std::string text;
        if (!python_to_utf8(value, text)) return false;
        if (text.find('\0') != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return false;
        }
        out = std::move(text);
        return true;
    }
};

// Python truth; a deletion is refused.
struct Truth {
    static PyObject* get(bool value) { return PyBool_FromLong(value); }
    static bool set(PyObject* value, const char* name, bool& out) {
        if (refuse_deletion(value, name)) return false;
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
};

// A point in user units (an array of two floats) kept in database units; accepts what parse_vector2 does,
// and a deletion reads as None (TypeError "'name' cannot be 'None'.").
struct UserPoint {
    static PyObject* get(const IntPoint& value) { return vector2_to_array(from_database(value)); }
    static bool set(PyObject* value, const char* name, IntPoint& out) {
        const DoublePoint point = parse_vector2(value, name, true);
        if (PyErr_Occurred()) return false;
        return point_to_database(point, name, out);
    }
};

// Two lengths in user units (an array of two floats) kept in database units; accepts what parse_vector2
// does, and a deletion reads as None (TypeError "'name' cannot be 'None'."). Sorted pairs are kept
// ascending.
template <bool Sorted>
struct UserPair {
    static PyObject* get(const std::array<int64_t, 2>& value) {
        return vector2_to_array({from_database(value[0]), from_database(value[1])});
    }
    static bool set(PyObject* value, const char* name, std::array<int64_t, 2>& out) {
        const DoublePoint point = parse_vector2(value, name, true);
        IntPoint pair;
        if (PyErr_Occurred() || !point_to_database(point, name, pair)) return false;
        out = {pair.x, pair.y};
        if (Sorted && out[0] > out[1]) std::swap(out[0], out[1]);
        return true;
    }
};

// The converter with deletions refused ("Attribute 'name' cannot be deleted.").
template <class Converter>
struct Undeletable : Converter {
    template <class V>
    static bool set(PyObject* value, const char* name, V& out) {
        return !refuse_deletion(value, name) && Converter::set(value, name, out);
    }
};

}  // namespace lumo::py

#define LUMORA_FIELD(name, Class, member, Converter, doc)                                                      \
    {                                                                                                          \
        name, &::lumo::py::getter_entry<::lumo::py::field_get<Class, &Class::member, Converter>>,              \
            &::lumo::py::setter_entry<::lumo::py::field_set<Class, &Class::member, Converter, name>>, doc,      \
            nullptr                                                                                            \
    }

// A field whose setter also calls `after` on the object once the value is stored.
#define LUMORA_FIELD_THEN(name, Class, member, Converter, after, doc)                                          \
    {                                                                                                          \
        name, &::lumo::py::getter_entry<::lumo::py::field_get<Class, &Class::member, Converter>>,              \
            &::lumo::py::setter_entry<                                                                         \
                ::lumo::py::field_set_then<Class, &Class::member, Converter, name, &Class::after>>,            \
            doc, nullptr                                                                                       \
    }
