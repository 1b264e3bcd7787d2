/*
 * Builds a type object by value from a slot table: what is not assigned here stays zero, and the
 * caller must still ready the result at its final address.
 */
#include "bindings/base/plain_type.h"

namespace lumo::py {

PyTypeObject make_plain_type(const PlainTypeSlots& slots) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = slots.name;
    t.tp_doc = slots.doc;
    t.tp_basicsize = slots.size;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_dealloc = slots.dealloc;
    t.tp_repr = slots.repr;
    t.tp_str = slots.str;
    t.tp_methods = slots.methods;
    t.tp_getset = slots.getset;
    t.tp_init = slots.init;
    t.tp_new = slots.create;
    return t;
}

}  // namespace lumo::py
