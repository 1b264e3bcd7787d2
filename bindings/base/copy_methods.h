#pragma once

// The copy rows of a method table: `copy` with its docstring, `__copy__` (the same body, undocumented) and
// `__deepcopy__`, for types whose `copy` takes no arguments.

#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"

namespace lumo::py {

// `__deepcopy__(memo)` of objects whose copies are always deep: the `copy` body; the memo is not used.
template <auto Copy>
PyObject* copy_ignoring_memo(PyObject* self, PyObject*, PyObject*) {
    return Copy(self);
}

}  // namespace lumo::py

#define LUMORA_COPY_ROWS(copy, deepcopy, doc) LUMORA_COPY_METHODS(copy, copy, deepcopy, doc)

// The same rows where `__deepcopy__` is `copy` with the memo not used.
#define LUMORA_DEEP_COPY_ROWS(copy, doc) LUMORA_COPY_ROWS(copy, ::lumo::py::copy_ignoring_memo<copy>, doc)
