#pragma once

// The mapping table of a type whose only mapping slot is its subscript (`object[key]`).

#include "bindings/base/guard.h"

namespace lumo::py {

// `body` is the subscript slot, guarded as LUMORA_SLOT(body) guards it.
template <auto body>
inline PyMappingMethods subscript_mapping = {nullptr, LUMORA_SLOT(body), nullptr};

}  // namespace lumo::py
