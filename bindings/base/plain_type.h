#pragma once

// Types whose objects are no wrappers (their own layout, not Wrapper): the slots every such type sets, in one
// place. Slots left null are inherited when the type is readied; the caller sets any others on the result:
//     PyTypeObject t = make_plain_type({.name = "lumora.Thing", .doc = THING_DOC, .size = sizeof(ThingObject),
//                                       .dealloc = thing_dealloc, .methods = thing_methods});

#include "bindings/base/frame.h"

namespace lumo::py {

struct PlainTypeSlots {
    const char* name;
    const char* doc;
    Py_ssize_t size;
    destructor dealloc;
    reprfunc repr = nullptr;
    reprfunc str = nullptr;
    PyMethodDef* methods = nullptr;
    PyGetSetDef* getset = nullptr;
    initproc init = nullptr;
    newfunc create = nullptr;
};

// A type with the default flags (no subclassing, no garbage collection) and the given slots.
PyTypeObject make_plain_type(const PlainTypeSlots& slots);

}  // namespace lumo::py
