#pragma once

// File names among positional arguments.

#include <string>

#include "bindings/base/frame.h"

namespace lumo::py {

// The file name a function takes first among its positional arguments (str, bytes or os.PathLike, as
// PyUnicode_FSConverter reads it): TypeError "<function>() missing required argument 'filename' (pos 1)"
// without arguments.
bool leading_filename(PyObject* args, const char* function, std::string& filename);

}  // namespace lumo::py
