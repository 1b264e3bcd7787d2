// The MNAMatrix type (bindings/circuit/terminal_matrix.cpp holds the implementation it shares).

#include "bindings/base/type_registry.h"
#include "bindings/circuit/terminal_matrix.h"

namespace lumo::py {

template <>
PyTypeObject& python_type<MNAMatrix>() { return terminal_matrix_type<MNAMatrix>(); }

}  // namespace lumo::py
