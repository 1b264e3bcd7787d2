#pragma once

// Slots a wrapper type sets beyond those make_wrapper_type gives it, declared in one expression:
//     LUMORA_PYTHON_TYPE(SMatrix, with_slots(make_wrapper_type(...), {.mapping = &s_matrix_mapping}))

#include "bindings/base/frame.h"

namespace lumo::py {

// Null (zero) members leave the slot as make_wrapper_type set it. `traverse` and `clear` replace the collector
// slots of a type that is collectable already.
struct ExtraSlots {
    Py_ssize_t size = 0;
    Py_ssize_t dict_offset = 0;
    PyTypeObject* base = nullptr;
    destructor dealloc = nullptr;
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
    reprfunc repr = nullptr;
    reprfunc str = nullptr;
    ternaryfunc call = nullptr;
    PyNumberMethods* number = nullptr;
    PyMappingMethods* mapping = nullptr;
};

inline PyTypeObject with_slots(PyTypeObject t, const ExtraSlots& slots) {
    if (slots.size) t.tp_basicsize = slots.size;
    if (slots.dict_offset) t.tp_dictoffset = slots.dict_offset;
    if (slots.base) t.tp_base = slots.base;
    if (slots.dealloc) t.tp_dealloc = slots.dealloc;
    if (slots.traverse) t.tp_traverse = slots.traverse;
    if (slots.clear) t.tp_clear = slots.clear;
    if (slots.repr) t.tp_repr = slots.repr;
    if (slots.str) t.tp_str = slots.str;
    if (slots.call) t.tp_call = slots.call;
    if (slots.number) t.tp_as_number = slots.number;
    if (slots.mapping) t.tp_as_mapping = slots.mapping;
    return t;
}

}  // namespace lumo::py
