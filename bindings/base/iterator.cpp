#include "bindings/base/iterator.h"

namespace lumo::py {

namespace {

int iterator_init(PyObject* self, PyObject*, PyObject*) {
    auto* it = reinterpret_cast<IteratorObject*>(self);
    if (it->items)
        it->items->clear();
    else
        it->items = new std::vector<std::string>();
    it->position = 0;
    return 0;
}

PyObject* iterator_iter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* iterator_next(PyObject* self) {
    auto* it = reinterpret_cast<IteratorObject*>(self);
    if (!it->items || it->position >= it->items->size()) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    const std::string& text = (*it->items)[it->position++];
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* iterator_repr(PyObject*) { return PyUnicode_FromString("Iterator"); }

void iterator_dealloc(PyObject* self) {
    auto* it = reinterpret_cast<IteratorObject*>(self);
    delete it->items;
    it->items = nullptr;
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject iterator_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "extension._Iterator";
    t.tp_basicsize = sizeof(IteratorObject);
    t.tp_dealloc = iterator_dealloc;
    t.tp_repr = iterator_repr;
    t.tp_str = iterator_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Internal iterator.";
    t.tp_iter = iterator_iter;
    t.tp_iternext = iterator_next;
    t.tp_init = iterator_init;
    t.tp_new = PyType_GenericNew;
    return t;
}();

PyObject* make_iterator(std::vector<std::string> items) {
    PyObject* self = PyType_GenericAlloc(&iterator_type, 0);
    if (!self) return nullptr;
    auto* it = reinterpret_cast<IteratorObject*>(self);
    it->position = 0;
    it->items = new std::vector<std::string>(std::move(items));
    return self;
}

}  // namespace lumo::py
