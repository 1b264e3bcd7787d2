#pragma once

#include <memory>

#include "fitting/pole_residue_matrix.h"
#include "bindings/base/frame.h"

namespace lumo::py {

// The wrapper of a core pole-residue matrix (its existing Python object or a new one).
PyObject* pole_residue_matrix_to_python(std::shared_ptr<PoleResidueMatrix> matrix);

// Delays from a dict of (input, output) keys to non-negative seconds; the first of two keys naming the same
// element keeps its delay. TypeError for a key (as parse_element_key), RuntimeError "Error parsing item
// 'delays['a', 'b']'." for a value that is no number, ValueError "Delays cannot be negative (negative value
// in 'delays['a', 'b']')." for a negative one.
bool parse_delay_mapping(PyObject* dict, DelayMap& delays);

}  // namespace lumo::py
