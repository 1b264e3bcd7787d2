#pragma once

#include <string>
#include <vector>

#include "bindings/base/frame.h"

namespace lumo::py {

// Iterator over a snapshot of texts (property names).
struct IteratorObject {
    PyObject_HEAD
    uint64_t position;
    std::vector<std::string>* items;
};

extern PyTypeObject iterator_type;

// A new iterator over the given texts.
PyObject* make_iterator(std::vector<std::string> items);

}  // namespace lumo::py
