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

// A dict as parse_delay_mapping, or one delay for every element (add_uniform_delay with `zero_entries`;
// its refusal as ValueError); TypeError `message` for anything that is no number.
bool parse_delay_argument(PyObject* object, const std::map<ElementKey, ComplexVector>& elements,
                          bool zero_entries, const char* message, DelayMap& delays);

}  // namespace lumo::py
