#pragma once

// The cycle-collector slots of a type whose objects hold references to other Python objects.

#include "bindings/base/frame.h"

namespace lumo::py {

// Makes a type's objects collectable: the collector's flag, traversal and clearing, and the matching
// allocation.
inline void make_collectable(PyTypeObject& t, traverseproc traverse, inquiry clear) {
    t.tp_flags |= Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_free = PyObject_GC_Del;
}

}  // namespace lumo::py
