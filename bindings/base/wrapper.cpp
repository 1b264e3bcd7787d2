/*
 * Implements the Python wrappers of core objects and the attribute and call helpers they share. A
 * wrapper owns its core object through a shared pointer, and the core object's `peer` points back
 * without a counted reference, so a live wrapper is found again instead of made twice. Code that
 * attaches or detaches an object must keep both directions in step.
 */
#include "bindings/base/wrapper.h"

#include <cctype>
#include <new>

#include "base/properties.h"
#include "bindings/base/plain_type.h"
#include "bindings/base/type_registry.h"

namespace lumo::py {

Failure set_invalid_object() { return fail_with(PyExc_RuntimeError, "Invalid object."); }

PyObject* wrapper_alloc(PyTypeObject* type) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc gives raw zeroed memory, so the shared pointer has to be constructed in place
    // before anything assigns to it. It starts null, which text_form reports as "Invalid object.".
    new (&reinterpret_cast<Wrapper*>(self)->object) std::shared_ptr<BaseType>();
    return self;
}

PyObject* wrap_object(std::shared_ptr<BaseType> object, PyTypeObject* type) {
    if (!object) return set_invalid_object();
    // One core object has at most one wrapper at a time: converting it twice gives the same Python
    // object with one more reference, and `type` is then not used.
    if (object->peer) {
        PyObject* existing = python_of(object->peer);
        Py_INCREF(existing);
        return existing;
    }
    PyObject* self = wrapper_alloc(type);
    if (!self) return nullptr;
    // Set before the move, which leaves `object` null. No reference is counted here, since wrapper
    // and core object would otherwise keep each other alive.
    object->peer = script_handle(self);
    reinterpret_cast<Wrapper*>(self)->object = std::move(object);
    return self;
}

void wrapper_set_object(PyObject* self, std::shared_ptr<BaseType> object) {
    auto& slot = reinterpret_cast<Wrapper*>(self)->object;
    // The replaced object may live on with other owners, so it must stop pointing to this wrapper.
    if (slot) slot->peer = nullptr;
    object->peer = script_handle(self);
    slot = std::move(object);
}

namespace {

void wrapper_dealloc(PyObject* self) {
    auto& slot = reinterpret_cast<Wrapper*>(self)->object;
    // Other owners may keep the core object after its wrapper is gone. With `peer` cleared, a
    // later wrap_object makes a new wrapper instead of returning freed memory.
    if (slot) slot->peer = nullptr;
    // Moved out first, so that the slot is already empty and destroyed when the last reference
    // goes and the core object's destructor runs. The wrapper's memory is freed only after that.
    std::shared_ptr<BaseType> released = std::move(slot);
    slot.~shared_ptr<BaseType>();
    released.reset();
    Py_TYPE(self)->tp_free(self);
}

PyObject* text_form(PyObject* self, bool repr) {
    BaseType* object = reinterpret_cast<Wrapper*>(self)->object.get();
    if (!object) return set_invalid_object();
    const std::string text = object->str(repr);
    // Texts that call into Python (media of the sister package) may fail.
    if (PyErr_Occurred()) return nullptr;
    return utf8_to_python(text);
}

PyObject* wrapper_str(PyObject* self) { return text_form(self, false); }
PyObject* wrapper_repr(PyObject* self) { return text_form(self, true); }

}  // namespace

PyObject* wrapper_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

PyTypeObject make_wrapper_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                               initproc init, newfunc create, richcmpfunc compare) {
    PyTypeObject t = make_plain_type({.name = name, .doc = doc, .size = sizeof(Wrapper), .dealloc = wrapper_dealloc,
                                      .repr = LUMORA_SLOT(wrapper_repr), .str = LUMORA_SLOT(wrapper_str),
                                      .methods = methods, .getset = getset, .init = init, .create = create});
    // Wrappers are unhashable, so they cannot be dict keys or set members, whether or not
    // `compare` is given.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_richcompare = compare;
    return t;
}

PyObject* get_properties(BaseType& object) {
    // Made on first access and stored in the object, so that changes made through the returned
    // wrapper reach the object.
    if (!object.properties) object.properties = make_properties();
    return to_python(object.properties);
}

bool set_properties(BaseType& object, PyObject* value) {
    if (refuse_deletion(value, "properties")) return false;
    if (!PyObject_TypeCheck(value, &python_type<Properties>()))
        return fail_with(PyExc_TypeError, "Value must be an instance of 'Properties'.");
    const Properties& source = core_of<Properties>(value);
    if (!object.properties) object.properties = make_properties();
    // Copies the entries into the existing Properties object, so wrappers obtained earlier stay
    // attached and the source remains independent. Assigning an object its own properties changes
    // nothing.
    if (&source != object.properties.get()) object.properties->entries = source.entries;
    return true;
}

PyObject* get_id(BaseType& object) { return utf8_to_python(object.id_text()); }

bool set_id(BaseType& object, PyObject* value) {
    if (refuse_deletion(value, "_id")) return false;
    std::string text;
    if (!python_to_utf8(value, text)) return false;
    ObjectId id;
    std::string message;
    // Parsed into a local, so a refused text leaves the object's id and `has_id` as they were.
    if (!parse_object_id(text, id, message)) return fail_with(PyExc_RuntimeError, message.c_str());
    object.id = id;
    object.has_id = true;
    return true;
}

PyObject* add_gds_property(BaseType& object, PyObject* args, PyObject* kwargs) {
    long long attribute = 0;
    const char* value = nullptr;
    if (!parse_arguments(args, kwargs, "Ls:set_property", {"attribute", "value"}, &attribute, &value)) return nullptr;
    lumo::add_gds_property(object.properties, attribute, value);
    Py_RETURN_NONE;
}

PyObject* call_parametric_function(PyObject* registry, const char* kind, PyTypeObject* type, const char* type_name,
                                   PyObject* function, PyObject* stored, PyObject* args, PyObject* kwargs) {
    // The first letter of `kind` is capitalised for the message: "component" gives "Component
    // registry is invalid.".
    if (!registry || !PyDict_Check(registry))
        return fail_with_format(PyExc_RuntimeError, "%c%s registry is invalid.", std::toupper(kind[0]), kind + 1);
    if (!function || !stored) return fail_with_format(PyExc_RuntimeError, "Missing parametric data in %s.", kind);
    // Held: the call may replace the stored data.
    PyRef name(Py_NewRef(function));
    // Works on a copy, so the stored arguments are not changed by the updates below.
    PyRef merged(PyDict_Copy(stored));
    if (!merged) return nullptr;
    PyObject* registered = PyDict_GetItemWithError(registry, name.get());
    if (!registered) {
        // A missing key gives null without an exception, while a failed lookup, such as an
        // unhashable name, has set its own, which is kept.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Parametric %s function not found in %s registry.", kind, kind);
        return nullptr;
    }
    // The lookup gives a borrowed reference, and the called function could remove itself from the
    // registry while it runs.
    PyRef callable(Py_NewRef(registered));
    // Later values win: stored {"w": 1, "l": 2} with kwargs {"w": 3} calls the function with w=3,
    // l=2 and use_parametric_cache=False. The flag is set last, so it overrides a value from
    // either dict.
    if ((kwargs && PyDict_Update(merged.get(), kwargs) < 0) ||
        PyDict_SetItemString(merged.get(), "use_parametric_cache", Py_False) < 0)
        return nullptr;
    PyRef result(PyObject_Call(callable.get(), args, merged.get()));
    if (result && !PyObject_TypeCheck(result.get(), type))
        return fail_with_format(PyExc_TypeError,
                                "Updated object returned by parametric function '%S' is not a '%s' instance.",
                                name.get(), type_name);
    return result.release();
}

}  // namespace lumo::py
