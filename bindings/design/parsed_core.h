#pragma once

// The common start of a method body: its arguments parsed, then the wrapped object.

#include <cstddef>

#include "bindings/base/frame.h"
#include "bindings/base/wrapper.h"

namespace lumo::py {

// parse_arguments (frame.h) over the names and outputs, then the core of the initialised wrapper self (see
// initialised_core); null with the Python error of the step that failed, in that order.
template <class T, std::size_t N, class... Out>
T* parsed_core(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* const (&names)[N],
               Out... out) {
    if (!parse_arguments(args, kwargs, format, names, out...)) return nullptr;
    return initialised_core<T>(self);
}

}  // namespace lumo::py
