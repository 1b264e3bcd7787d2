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
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "base/checked_units.h"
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

// The object whose attributes a table declares: the core of a wrapper, null with RuntimeError "Invalid object."
// for one whose initialiser never ran. A type whose objects hold their core otherwise specialises it.
template <class T>
struct AttributeObject {
    static T* of(PyObject* self) { return initialised_core<T>(self); }
};

template <class T, auto Member, class Converter>
PyObject* field_get(PyObject* self) {
    const T* core = AttributeObject<T>::of(self);
    return core ? Converter::get(core->*Member) : nullptr;
}

template <class T, auto Member, class Converter, AttributeName Name>
bool field_set(PyObject* self, PyObject* value) {
    T* core = AttributeObject<T>::of(self);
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
    (AttributeObject<T>::of(self)->*After)();
    return true;
}

// Attributes whose value is reached through an access, declared with LUMORA_ACCESS. An access is a struct
// with
//     using Value = ...;                                                  // what the converter fills
//     static auto get(const T& object, ErrorHandler& error);              // what the converter reads
//     static bool set(T& object, Value value, const char* name, ErrorHandler& error);
// where `set` stores the converted value and applies the attribute's own rules (a range check, a cache to
// drop), reporting a refusal as a Python error or in the collector. An access may also have
//     static bool ready(const T& object, const char* name);               // false with a Python error
// checked before the value is converted (after a deletion is refused).
template <class T, class Access, class Converter>
PyObject* access_get(PyObject* self, ErrorHandler& error) {
    const T* core = AttributeObject<T>::of(self);
    if (!core) return nullptr;
    decltype(auto) value = Access::get(*core, error);
    if (!error.ok()) return nullptr;
    if constexpr (requires { Access::may_fail; })
        if (PyErr_Occurred()) return nullptr;
    return Converter::get(value);
}

template <class T, class Access, class Converter, AttributeName Name>
bool access_set(PyObject* self, PyObject* value, ErrorHandler& error) {
    T* core = AttributeObject<T>::of(self);
    if (!core) return false;
    if constexpr (requires { Access::ready(*core, Name.text); })
        if (refuse_deletion(value, Name.text) || !Access::ready(*core, Name.text)) return false;
    typename Access::Value converted{};
    if (!Converter::set(value, Name.text, converted)) return false;
    return Access::set(*core, std::move(converted), Name.text, error);
}

// The read side of a converter from a conversion function, for read-only attributes.
template <auto Convert>
struct Converted {
    template <class V>
    static PyObject* get(const V& value) {
        return Convert(value);
    }
};

// The result of a const member function of the object, for read-only attributes.
template <auto Method>
struct Accessor {
    template <class T>
    static decltype(auto) get(const T& object, ErrorHandler&) {
        return (object.*Method)();
    }
};

// The object itself, for read-only attributes whose converter reads several fields.
struct Whole {
    template <class T>
    static const T& get(const T& object, ErrorHandler&) {
        return object;
    }
};

// A value the same for every object of the type, for read-only attributes.
template <auto Value>
struct Constant {
    template <class T>
    static auto get(const T&, ErrorHandler&) {
        return Value;
    }
};

template <class M>
struct member_value;
template <class C, class V>
struct member_value<V C::*> {
    using type = V;
};

// A data member of the object.
template <auto Member>
struct Field {
    using Value = typename member_value<decltype(Member)>::type;
    template <class T>
    static const Value& get(const T& object, ErrorHandler&) {
        return object.*Member;
    }
    template <class T>
    static bool set(T& object, Value value, const char*, ErrorHandler&) {
        object.*Member = std::move(value);
        return true;
    }
};

// A data member of a data member of the object.
template <auto Outer, auto Inner>
struct NestedField {
    using Value = typename member_value<decltype(Inner)>::type;
    template <class T>
    static const Value& get(const T& object, ErrorHandler&) {
        return (object.*Outer).*Inner;
    }
    template <class T>
    static bool set(T& object, Value value, const char*, ErrorHandler&) {
        (object.*Outer).*Inner = std::move(value);
        return true;
    }
};

// A data member read directly and written through a member function of the object (one that keeps its
// caches right, for example).
template <auto Member, auto Setter>
struct SetterField : Field<Member> {
    using Value = typename Field<Member>::Value;
    template <class T>
    static bool set(T& object, Value value, const char*, ErrorHandler&) {
        (object.*Setter)(value);
        return true;
    }
};

// One coordinate (0: x, 1: y) of a point member, written directly or through `Setter` (given the whole point).
template <auto Member, int Axis, auto Setter = nullptr>
struct Coordinate {
    using Point = typename member_value<decltype(Member)>::type;
    using Value = decltype(Point::x);
    template <class T>
    static Value get(const T& object, ErrorHandler&) {
        return Axis ? (object.*Member).y : (object.*Member).x;
    }
    template <class T>
    static bool set(T& object, Value value, const char*, ErrorHandler&) {
        if constexpr (std::is_same_v<decltype(Setter), std::nullptr_t>) {
            (Axis ? (object.*Member).y : (object.*Member).x) = value;
        } else {
            Point point = object.*Member;
            (Axis ? point.y : point.x) = value;
            (object.*Setter)(point);
        }
        return true;
    }
};

// The access, then the object's `fits()`: an object beyond the coordinate range gets its old value back and
// the setter raises ValueError "'name' is out of range.".
template <class Access>
struct InRange : Access {
    using Value = typename Access::Value;
    template <class T>
    static bool set(T& object, Value value, const char* name, ErrorHandler& error) {
        Value old = Access::get(object, error);
        if (!Access::set(object, std::move(value), name, error)) return false;
        if (object.fits()) return true;
        Access::set(object, std::move(old), name, error);
        PyErr_Format(PyExc_ValueError, "'%s' is out of range.", name);
        return false;
    }
};

// `Rule(object, value)` first (false with a Python error refuses the value), then the access.
template <class Access, auto Rule>
struct Ruled : Access {
    using Value = typename Access::Value;
    template <class T>
    static bool set(T& object, Value value, const char* name, ErrorHandler& error) {
        return Rule(object, value) && Access::set(object, std::move(value), name, error);
    }
};

// How equality_richcompare treats an object compared with itself: through operator== like any other pair
// (a value holding NaN is unequal to itself), or as equal without reading its core.
enum class SelfComparison { compare, equal };

inline const ErrorHandler& collected_error(const ErrorHandler& error) { return error; }
template <class Collector>
const ErrorHandler& collected_error(const Collector& collector) {
    return collector.error;
}

// Equality (== and !=) of two initialised wrappers of T through T's operator==, or through
// T::equals(other, collector) where T has one taking a Collector (an ErrorHandler, or a struct holding one
// in `error`) whose error is raised; NotImplemented for other operators and for objects that are not T
// instances.
template <class T, SelfComparison Self = SelfComparison::compare, class Collector = ErrorHandler>
PyObject* equality_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &python_type<T>())) Py_RETURN_NOTIMPLEMENTED;
    if (Self == SelfComparison::equal && self == other) return PyBool_FromLong(op == Py_EQ);
    const T* a = initialised_core<T>(self);
    const T* b = a ? initialised_core<T>(other) : nullptr;
    if (!b) return nullptr;
    if constexpr (requires(Collector& collector) { a->equals(*b, collector); }) {
        Collector collector;
        const bool equal = a->equals(*b, collector);
        if (raise_errors(collected_error(collector))) return nullptr;
        return PyBool_FromLong((op == Py_EQ) == equal);
    } else {
        return PyBool_FromLong((op == Py_EQ) == (*a == *b));
    }
}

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

// A float: Python's float conversion, finite values only; a deletion is refused.
struct FiniteFloat : Float {
    static bool set(PyObject* value, const char* name, double& out) {
        double x;
        if (!Float::set(value, name, x) || !check_finite(x, name)) return false;
        out = x;
        return true;
    }
};

// A deletion refused (see refuse_deletion), then TypeError "'name' must be a number." for any other value
// that is not a number; true when refused.
inline bool refuse_non_number(PyObject* value, const char* name) {
    if (refuse_deletion(value, name)) return true;
    if (PyNumber_Check(value)) return false;
    PyErr_Format(PyExc_TypeError, "'%s' must be a number.", name);
    return true;
}

// A number (TypeError "'name' must be a number." for anything else), finite; a deletion is refused.
struct FiniteNumber : Float {
    static bool set(PyObject* value, const char* name, double& out) {
        return !refuse_non_number(value, name) && FiniteFloat::set(value, name, out);
    }
};

// The setter of an "O&" argument converter (converters.h) as a field converter: a holder named after the
// attribute, filled by `Convert`, gives the value; a deletion is refused.
template <class Holder, int (*Convert)(PyObject*, void*)>
struct ArgumentSetter {
    static bool set(PyObject* value, const char* name, decltype(Holder::value)& out) {
        if (refuse_deletion(value, name)) return false;
        Holder holder{name};
        if (!Convert(value, &holder)) return false;
        out = holder.value;
        return true;
    }
};

// A length in user units kept in database units: Python's float conversion, then ValueError "'name' must be
// finite." or "'name' is out of range."; a deletion is refused.
struct UserLength : ArgumentSetter<LengthArg, length_arg> {
    static PyObject* get(int64_t value) { return PyFloat_FromDouble(from_database(value)); }
};

// Sign rules of lengths: above zero, or not below it (NaN passes on to the range check).
enum class Sign { positive, not_negative };

// A length in user units kept in database units under a sign rule: Python's float conversion, ValueError
// `Refusal` for a value the rule refuses, then the messages of UserLength; a deletion is refused.
template <Sign Rule, AttributeName Refusal>
struct SignedLength {
    static PyObject* get(int64_t value) { return PyFloat_FromDouble(from_database(value)); }
    static bool set(PyObject* value, const char* name, int64_t& out) {
        double x;
        if (!Float::set(value, name, x)) return false;
        ErrorHandler refused;
        return checked_signed_length(x, name, Rule == Sign::positive, Refusal.text, out, refused) || fail_from(refused);
    }
};

// A number (TypeError "'name' must be a number." for anything else) as a length in user units kept in
// database units, then the messages of UserLength; a deletion is refused. Reads database units, whole or
// (for a midpoint) half.
struct NumberLength {
    static PyObject* get(int64_t value) { return PyFloat_FromDouble(from_database(value)); }
    static PyObject* get(double value) { return PyFloat_FromDouble(value / double(DATABASE_UNIT)); }
    static bool set(PyObject* value, const char* name, int64_t& out) {
        double x;
        return !refuse_non_number(value, name) && Float::set(value, name, x) && length_to_database(x, name, out);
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

// Text as UTF-8, zero characters kept; a deletion is refused.
struct Utf8 {
    static PyObject* get(const std::string& value) { return utf8_to_python(value); }
    static bool set(PyObject* value, const char* name, std::string& out) {
        return !refuse_deletion(value, name) && python_to_utf8(value, out);
    }
};

// A float, None for 0 (read back as None); a deletion is refused.
struct FloatOrNone {
    static PyObject* get(double value) {
        if (value == 0.0) Py_RETURN_NONE;
        return PyFloat_FromDouble(value);
    }
    static bool set(PyObject* value, const char* name, double& out) {
        if (refuse_deletion(value, name)) return false;
        double x = 0.0;
        if (value != Py_None) {
            x = PyFloat_AsDouble(value);
            if (x == -1.0 && PyErr_Occurred()) return false;
        }
        out = x;
        return true;
    }
};

// An int as a C long: Python's int conversion (OverflowError beyond); a deletion is refused.
struct Long {
    static PyObject* get(long value) { return PyLong_FromLong(value); }
    static bool set(PyObject* value, const char* name, long& out) {
        if (refuse_deletion(value, name)) return false;
        const long number = PyLong_AsLong(value);
        if (number == -1 && PyErr_Occurred()) return false;
        out = number;
        return true;
    }
};

// An int within [Minimum, Maximum] (ValueError "Value out of range." otherwise); a deletion is refused.
template <long Minimum, long Maximum>
struct Count {
    static PyObject* get(uint32_t count) { return PyLong_FromUnsignedLong(count); }
    static bool set(PyObject* value, const char* name, uint32_t& out) {
        long count;
        if (!Long::set(value, name, count)) return false;
        if (count < Minimum || count > Maximum) return fail_with(PyExc_ValueError, "Value out of range.");
        out = uint32_t(count);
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

// An integer; a setter takes what Python's int conversion does (64-bit fields) and refuses a deletion.
struct Integer {
    template <std::integral V>
    static PyObject* get(V value) {
        if constexpr (std::is_signed_v<V>) return PyLong_FromLongLong(value);
        else return PyLong_FromUnsignedLongLong(value);
    }
    template <std::signed_integral V>
        requires(sizeof(V) == sizeof(long long))
    static bool set(PyObject* value, const char* name, V& out) {
        if (refuse_deletion(value, name)) return false;
        const long long number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred()) return false;
        out = V(number);
        return true;
    }
};

// A flag read as one of two texts.
template <AttributeName IfFalse, AttributeName IfTrue>
struct FlagName {
    static PyObject* get(bool value) { return PyUnicode_FromString(value ? IfTrue.text : IfFalse.text); }
};

// A core object held by shared pointer, read as its Python object (None for none).
struct ObjectOrNone {
    template <class T>
    static PyObject* get(const std::shared_ptr<T>& object) {
        if (!object) Py_RETURN_NONE;
        return to_python(object);
    }
};

// An instance of the registered class T, shared (TypeError `Refusal` for anything else, a deletion included);
// read as ObjectOrNone.
template <class T, AttributeName Refusal>
struct Instance : ObjectOrNone {
    static bool set(PyObject* value, const char*, std::shared_ptr<T>& out) {
        if (!value || !PyObject_TypeCheck(value, &python_type<T>())) return fail_with(PyExc_TypeError, Refusal.text);
        out = shared_core_of<T>(value);
        return true;
    }
};

// The Python object as given (borrowed; null for a deletion), for accesses whose conversion needs the object's
// own state. The read side comes from the converter deriving from it.
struct Object {
    static bool set(PyObject* value, const char*, PyObject*& out) {
        out = value;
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

// An attribute through an access (see access_get) and a converter.
#define LUMORA_ACCESS(name, Class, Access, Converter, doc)                                                     \
    {                                                                                                          \
        name, &::lumo::py::getter_entry<::lumo::py::access_get<Class, Access, Converter>>,                     \
            &::lumo::py::setter_entry<::lumo::py::access_set<Class, Access, Converter, name>>, doc, nullptr    \
    }

// A field whose setter also calls `after` on the object once the value is stored.
#define LUMORA_FIELD_THEN(name, Class, member, Converter, after, doc)                                          \
    {                                                                                                          \
        name, &::lumo::py::getter_entry<::lumo::py::field_get<Class, &Class::member, Converter>>,              \
            &::lumo::py::setter_entry<                                                                         \
                ::lumo::py::field_set_then<Class, &Class::member, Converter, name, &Class::after>>,            \
            doc, nullptr                                                                                       \
    }

// Read-only forms of LUMORA_FIELD and LUMORA_ACCESS: only the converter's `get` and the access's `get` are used.
#define LUMORA_READONLY_FIELD(name, Class, member, Converter, doc)                                             \
    { name, &::lumo::py::getter_entry<::lumo::py::field_get<Class, &Class::member, Converter>>, nullptr, doc, nullptr }
#define LUMORA_READONLY_ACCESS(name, Class, Access, Converter, doc)                                            \
    { name, &::lumo::py::getter_entry<::lumo::py::access_get<Class, Access, Converter>>, nullptr, doc, nullptr }
