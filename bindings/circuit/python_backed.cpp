/*
 * Ties a core object to the Python object that implements it, and carries calls, copies,
 * comparisons and texts between the two. The wrapper's slot owns the core through a shared
 * pointer, and the core's `peer` is a counted reference back to the wrapper, so the two form a
 * cycle. Attaching creates that cycle; the collector slots, the deallocator and the core's
 * destructor each undo it, and each clears `peer` before the reference is given up. The remaining
 * helpers go through the held object and turn failures into the faults of a ScriptClassKind.
 */
#include "bindings/circuit/python_backed.h"

#include "bindings/base/converters.h"
#include "bindings/base/module_state.h"
#include "bindings/base/python_holder.h"
#include "bindings/circuit/collectable_type.h"

namespace lumo::py {

namespace {

// Returned by reference, so callers can replace or empty the slot itself.
std::shared_ptr<BaseType>& slot_of(PyObject* self) { return reinterpret_cast<Wrapper*>(self)->object; }

// The core's reference to this object is internal to the pair when nothing else holds the core.
bool holds_only_reference(PyObject* self) {
    const auto& slot = slot_of(self);
    // A use count of 1 means the wrapper's slot is the sole owner of the core, and the peer test
    // confirms that the core's counted reference is to this very object.
    return slot && slot.use_count() == 1 && slot->peer == script_handle(self);
}

PyObject* backed_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

// What __copy__ (or __deepcopy__ with the map's memo) of a backed core's object returned; a new reference,
// or null with a Python error.
PyObject* call_python_copy(PyObject* self, bool deep, DeepCopyMap& map) {
    if (!deep) return call_method(self, "__copy__", nullptr);
    PyObject* memo = deep_copy_memo(map);
    if (!memo) return nullptr;
    MemoRestore restore(map, memo);
    return call_method(self, "__deepcopy__", nullptr, memo);
}

}  // namespace

void attach_backed_core(PyObject* self, std::shared_ptr<BaseType> core) {
    auto& slot = slot_of(self);
    // The new core's reference is counted before the old core's is dropped, so the object's count
    // cannot reach zero in between.
    Py_INCREF(self);
    core->peer = script_handle(self);
    std::shared_ptr<BaseType> old = std::move(slot);
    slot = std::move(core);
    if (old && old->peer == script_handle(self)) {
        // The old core is destroyed when this function returns, if nothing else owns it. Its
        // destructor releases whatever `peer` still names, so without this reset the reference
        // dropped on the next line would be released twice.
        old->peer = nullptr;
        Py_DECREF(self);
    }
}

Failure fail_class(const ScriptClassKind& kind, ScriptClassFault fault, const std::string& name) {
    ErrorHandler error;
    refuse_script_class(kind, fault, error, name);
    return fail_from(error);
}

Failure fail_call(BackedCallFault fault, const std::string& name) {
    ErrorHandler error;
    refuse_backed_call(fault, error, name);
    return fail_from(error);
}

int finish_backed_init(std::shared_ptr<ParametricData>& slot, PyRef stored) {
    PyParametricData& data = owner_parametric_data(slot);
    // A function name that is already recorded stays, and only the keyword arguments are replaced.
    if (!data.function && !(data.function = PyUnicode_FromString("__init__"))) return -1;
    Py_XSETREF(data.kwargs, stored.release());
    return 0;
}

PyObject* pop_keyword(PyObject* kwargs, const char* name) {
    // The dict lookup gives a borrowed reference. It is made an owned one before the deletion,
    // which could otherwise free the value.
    PyRef value(Py_XNewRef(PyDict_GetItemString(kwargs, name)));
    if (value && PyDict_DelItemString(kwargs, name) < 0) return nullptr;
    return value.release();
}

PyObject* python_argument(const std::vector<double>& values) { return doubles_to_array(values); }

PyObject* rerun_parametric_function(PyObject* self, const PyParametricData& data, PyObject* args, PyObject* kwargs) {
    // Hold the function and arguments: the call replaces the stored ones.
    PyRef function(PyObject_GetAttr(self, data.function));
    PyRef merged(function ? PyDict_Copy(data.kwargs) : nullptr);
    // New keywords win over stored ones: stored {a: 1, b: 2} updated with {b: 3} calls the
    // function with {a: 1, b: 3}. The stored dict itself is not changed, because the update works
    // on a copy.
    if (!merged || (kwargs && PyDict_Update(merged.get(), kwargs) < 0)) return nullptr;
    PyRef result(args ? PyObject_Call(function.get(), args, merged.get()) : call_python(function.get(), merged.get()));
    return result ? Py_NewRef(self) : nullptr;
}

PyObject* call_own_class(PyObject* self, PyObject* kwargs, const ScriptClassKind& kind, PyObject* memo) {
    // Without a memo the same dict is passed on, so the new instance is called with the very same
    // argument values; with one, they are deep copies.
    PyRef copied(memo ? PyObject_CallFunctionObjArgs(module_state().orvix.deepcopy, kwargs, memo, nullptr)
                      : Py_NewRef(kwargs));
    // A memo can map the stored dict to anything.
    if (copied && !PyDict_Check(copied.get())) return fail_class(kind, ScriptClassFault::MissingData);
    return copied ? call_python(reinterpret_cast<PyObject*>(Py_TYPE(self)), copied.get()) : nullptr;
}

void release_backing_reference(BaseType& core) noexcept {
    PyObject* object = python_of(core.peer);
    // Cleared before the release, since dropping the reference can run Python code, which must not
    // find a stale pointer in the core.
    core.peer = nullptr;
    release_held_reference(object);
}

int backed_traverse(PyObject* self, visitproc visit, void* arg) {
    // Visiting self reports the core's reference as part of a cycle. While the core has another
    // owner it is not reported, so the collector sees an outside reference and keeps the object
    // alive for that owner.
    if (holds_only_reference(self)) Py_VISIT(self);
    return 0;
}

int backed_clear(PyObject* self) {
    if (holds_only_reference(self)) {
        // The peer goes first, so the core's destructor does not release the same reference again.
        slot_of(self)->peer = nullptr;
        Py_DECREF(self);
    }
    return 0;
}

void backed_dealloc(PyObject* self) {
    // Untracked before the teardown, so a collection started by it cannot traverse a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    auto& slot = slot_of(self);
    // A core with other owners outlives this object and would otherwise keep a pointer to freed
    // memory.
    if (slot && slot->peer == script_handle(self)) slot->peer = nullptr;
    // The core is moved to a local and the slot destroyed first, so whatever the core's destructor
    // runs happens after the slot is gone but before the memory is freed.
    std::shared_ptr<BaseType> released = std::move(slot);
    slot.~shared_ptr<BaseType>();
    released.reset();
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject make_backed_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                              initproc init, richcmpfunc compare, reprfunc repr) {
    PyTypeObject t = make_wrapper_type(name, doc, methods, getset, init, LUMORA_SLOT(backed_new), compare);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_dealloc = backed_dealloc;
    t.tp_repr = repr;
    t.tp_str = LUMORA_SLOT(backed_str);
    make_collectable(t, backed_traverse, backed_clear);
    return t;
}

bool python_class_name(PyObject* object, const ScriptClassKind& kind, std::string& name) {
    PyRef type(PyObject_GetAttrString(object, "__class__"));
    if (!type) {
        PyErr_Clear();
        return fail_class(kind, ScriptClassFault::NoClass);
    }
    PyRef text(PyObject_GetAttrString(type.get(), "__name__"));
    if (!text || !PyUnicode_Check(text.get()) || !python_to_utf8(text.get(), name)) {
        PyErr_Clear();
        return fail_class(kind, ScriptClassFault::NoClassName);
    }
    return true;
}

// For a class Foo, the dict {"n": 2, "label": "x"} gives "Foo(n=2, label='x')". `last` is added as
// it stands, after the pairs.
PyObject* keyword_repr(PyObject* self, PyObject* kwargs, const ScriptClassKind& kind, PyObject* last) {
    PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return fail_class(kind, ScriptClassFault::InvalidClassName);
    }
    if (!PyDict_Check(kwargs)) return fail_class(kind, ScriptClassFault::InvalidKwargs);
    PyRef parts(PyList_New(0));
    if (!parts || !for_each_dict_item(kwargs, [&](PyObject* key, PyObject* value) -> bool {
            if (!PyUnicode_Check(key)) return fail_class(kind, ScriptClassFault::InvalidKwargsKey);
            // Called as a method rather than through PyObject_Repr, so that a result that is no
            // str reaches the check below and its own message.
            PyRef value_repr(PyObject_CallMethod(value, "__repr__", nullptr));
            if (!value_repr) return false;
            if (!PyUnicode_Check(value_repr.get())) return fail_with(PyExc_RuntimeError, "Invalid value repr.");
            PyRef part(PyUnicode_FromFormat("%U=%U", key, value_repr.get()));
            return part && PyList_Append(parts.get(), part.get()) == 0;
        }) || (last && PyList_Append(parts.get(), last) < 0))
        return nullptr;
    PyRef separator(PyUnicode_FromString(", "));
    PyRef joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), joined.get());
}

PyObject* backed_str(PyObject* self) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* backed_repr(PyObject* self, PyObject* kwargs, const ScriptClassKind& kind) {
    if (kwargs) return keyword_repr(self, kwargs, kind);
    PyRef name(backed_str(self));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return fail_class(kind, ScriptClassFault::InvalidClassName);
    }
    return PyUnicode_FromFormat("%U(<uninitialized>)", name.get());
}

PyObject* held_object_reference(const BaseType* core, const char* missing) {
    PyObject* object = core ? held_object(*core) : nullptr;
    if (!object) return fail_with(PyExc_RuntimeError, missing);
    return Py_NewRef(object);
}

PyObject* copied_object_reference(const BaseType& core, bool backed, const char* missing) {
    if (PyObject* object = held_object(core)) return Py_NewRef(object);
    if (backed) return fail_with(PyExc_RuntimeError, missing);
    return nullptr;
}

std::shared_ptr<BaseType> python_class_copy(const BaseType& source, bool deep, DeepCopyMap& map, PyTypeObject* type,
                                            const ScriptClassKind& kind) {
    PyObject* self = held_object(source);
    if (!self) return fail_with(PyExc_RuntimeError, kind.no_object);
    PyRef result(call_python_copy(self, deep, map));
    if (!result) return nullptr;
    // The type is checked before the core is read, because a user's __copy__ can return anything.
    // An instance whose base initialiser did not run has no core and gets the same fault.
    std::shared_ptr<BaseType> copy = PyObject_TypeCheck(result.get(), type) ? shared_core_of(result.get()) : nullptr;
    if (!copy) return fail_class(kind, ScriptClassFault::WrongCopy, deep ? "__deepcopy__" : "__copy__");
    return copy;
}

bool backed_instances(const BaseType& core, const BaseType& other, PyTypeObject* type) {
    PyObject* self = held_object(core);
    PyObject* other_object = held_object(other);
    return self && other_object && PyObject_TypeCheck(self, type) && PyObject_TypeCheck(other_object, type);
}

bool backed_class_name(const BaseType& core, const ScriptClassKind& kind, std::string& name) {
    PyObject* self = held_object(core);
    if (!self) return fail_class(kind, ScriptClassFault::NoClass);
    return python_class_name(self, kind, name);
}

PyObject* call_registered_class(const ScriptClassKind& kind, PyObject* registry, PyTypeObject* type,
                                const std::string& name, const PyParametricData* data) {
    if (!registry || !PyDict_Check(registry)) return fail_class(kind, ScriptClassFault::RegistryNotDictionary);
    // A borrowed reference, and null without a Python error when the name is absent.
    PyObject* registered = PyDict_GetItemString(registry, name.c_str());
    if (!registered) return fail_class(kind, ScriptClassFault::NotRegistered, name);
    // Stored cores always carry the keyword arguments their class is called with.
    if (!data) return fail_class(kind, ScriptClassFault::MissingStoredData, name);
    PyRef result(call_python(registered, data->kwargs));
    // An exception raised by the class itself is passed on unchanged; the fault below covers a
    // null result that came without one.
    if (!result && PyErr_Occurred()) return nullptr;
    if (!result) return fail_class(kind, ScriptClassFault::NotBuilt, name);
    if (!PyObject_TypeCheck(result.get(), type)) return fail_class(kind, ScriptClassFault::WrongInstance, name);
    return result.release();
}

}  // namespace lumo::py
