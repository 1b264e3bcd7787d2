#pragma once

#include <memory>

#include "bindings/base/frame.h"
#include "routing/matching/path_length_matching.h"

namespace lumo::py {

// The Python object of a core group (its existing wrapper or a new one); null with the error set.
PyObject* path_length_matching_to_python(std::shared_ptr<PathLengthMatching> group);

}  // namespace lumo::py
