#pragma once

// Results dumps as Python objects for the package's result classes.

#include "bindings/base/frame.h"
#include "verification/request.h"

namespace lumo::py {

// Converts the dump into dicts, lists, str, int, float, bool and None, keeping the order of keys. The dump
// is consumed: each nested value is released once converted, so the two forms do not both stay whole in
// memory. Equal short strings share one str object. A new reference, or null with an exception set.
PyObject* dump_to_python(DumpJson&& dump);

}  // namespace lumo::py
