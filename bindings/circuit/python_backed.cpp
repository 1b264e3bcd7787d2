#include "bindings/circuit/python_backed.h"

#include "bindings/base/python_holder.h"

namespace lumo::py {

namespace {

std::shared_ptr<BaseType>& slot_of(PyObject* self) { return reinterpret_cast<Wrapper*>(self)->object; }

// The core's reference to this object is internal to the pair when nothing else holds the core.
bool holds_only_reference(PyObject* self) {
    const auto& slot = slot_of(self);
    return slot && slot.use_count() == 1 && slot->peer == script_handle(self);
}

PyObject* backed_new(PyTypeObject* type, PyObject*, PyObject*) { return wrapper_alloc(type); }

}  // namespace

void attach_backed_core(PyObject* self, std::shared_ptr<BaseType> core) {
    auto& slot = slot_of(self);
    Py_INCREF(self);
    core->peer = script_handle(self);
    std::shared_ptr<BaseType> old = std::move(slot);
    slot = std::move(core);
    if (old && old->peer == script_handle(self)) {
        old->peer = nullptr;
        Py_DECREF(self);
    }
}

void release_backing_reference(BaseType& core) noexcept {
    PyObject* object = python_of(core.peer);
    core.peer = nullptr;
    release_held_reference(object);
}

int backed_traverse(PyObject* self, visitproc visit, void* arg) {
    if (holds_only_reference(self)) Py_VISIT(self);
    return 0;
}

int backed_clear(PyObject* self) {
    if (holds_only_reference(self)) {
        slot_of(self)->peer = nullptr;
        Py_DECREF(self);
    }
    return 0;
}

void backed_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto& slot = slot_of(self);
    if (slot && slot->peer == script_handle(self)) slot->peer = nullptr;
    std::shared_ptr<BaseType> released = std::move(slot);
    slot.~shared_ptr<BaseType>();
    released.reset();
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject make_backed_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                              initproc init, richcmpfunc compare) {
    PyTypeObject t = make_wrapper_type(name, doc, methods, getset, init, LUMORA_SLOT(backed_new), compare);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_dealloc = backed_dealloc;
    t.tp_traverse = backed_traverse;
    t.tp_clear = backed_clear;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_free = PyObject_GC_Del;
    return t;
}

bool python_class_name(PyObject* object, const char* what, std::string& name) {
    PyRef type(PyObject_GetAttrString(object, "__class__"));
    if (!type) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get class from %s.", what);
        return false;
    }
    PyRef text(PyObject_GetAttrString(type.get(), "__name__"));
    if (!text || !PyUnicode_Check(text.get()) || !python_to_utf8(text.get(), name)) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get attribute '__name__' from %s class.", what);
        return false;
    }
    return true;
}

PyObject* keyword_repr(PyObject* self, PyObject* kwargs, const char* what) {
    PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Invalid %s class name.", what);
        return nullptr;
    }
    if (!PyDict_Check(kwargs)) {
        PyErr_Format(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in %s.", what);
        return nullptr;
    }
    PyRef items(PyDict_Items(kwargs));
    PyRef parts(items ? PyList_New(0) : nullptr);
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_RuntimeError, "Invalid 'parametric_kwargs' key in %s.", what);
            return nullptr;
        }
        PyRef value_repr(PyObject_CallMethod(value, "__repr__", nullptr));
        if (!value_repr) return nullptr;
        if (!PyUnicode_Check(value_repr.get())) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid value repr.");
            return nullptr;
        }
        PyRef part(PyUnicode_FromFormat("%U=%U", key, value_repr.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    PyRef separator(PyUnicode_FromString(", "));
    PyRef joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), joined.get());
}

}  // namespace lumo::py
