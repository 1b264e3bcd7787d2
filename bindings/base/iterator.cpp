/*
 * Hands a list of texts to Python as str objects, one per next() call. make_iterator is the C++
 * way in and takes over the vector, while an object built from Python goes through iterator_init
 * and starts empty. Either way the object owns a heap vector, which iterator_dealloc deletes.
 */
#include "bindings/base/iterator.h"

#include "bindings/base/plain_type.h"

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
    // items is null when __new__ ran without __init__; such an object counts as exhausted.
    if (!it->items || it->position >= it->items->size()) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    const std::string& text = (*it->items)[it->position++];
    // Bytes that are not valid UTF-8 become U+FFFD instead of raising an error.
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
    PyTypeObject t = make_plain_type({.name = "extension._Iterator", .doc = "Internal iterator.",
                                      .size = sizeof(IteratorObject), .dealloc = iterator_dealloc,
                                      .repr = iterator_repr, .str = iterator_repr, .init = iterator_init,
                                      .create = PyType_GenericNew});
    t.tp_iter = iterator_iter;
    t.tp_iternext = iterator_next;
    return t;
}();

PyObject* make_iterator(std::vector<std::string> items) {
    // This allocation skips iterator_init, so both fields are set here.
    PyObject* self = PyType_GenericAlloc(&iterator_type, 0);
    if (!self) return nullptr;
    auto* it = reinterpret_cast<IteratorObject*>(self);
    it->position = 0;
    it->items = new std::vector<std::string>(std::move(items));
    return self;
}

}  // namespace lumo::py
