// The YMatrix type (bindings/circuit/terminal_matrix.cpp holds the implementation it shares).

#include "bindings/base/type_registry.h"
#include "bindings/circuit/terminal_matrix.h"

namespace lumo::py {

template <>
PyTypeObject& python_type<YMatrix>() { return terminal_matrix_type<YMatrix>(); }

}  // namespace lumo::py
