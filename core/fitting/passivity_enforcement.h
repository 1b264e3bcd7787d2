#pragma once

// Passivity enforcement of pole-residue models: the residues (with `Feedthrough` also the constant terms)
// are corrected in place by quadratic programs, each the smallest change of the response at the given
// frequencies that lowers, to first order, every singular value found at or above 1 below 1 by a margin.
// The poles stay, except that their real parts become non-positive.
//
// Real: the model is real-valued; a correction of a pole with positive imaginary part is applied conjugated
// to its conjugate partner, so partners stay conjugate, and real poles keep real residues. A complex pole
// without an exact conjugate partner gets a complex correction of its own.

#include <cstdint>
#include <vector>

#include "fitting/pole_residue_matrix.h"

namespace lumo {

// Returns the sum of the RMS sizes of the corrections made (0 when none was needed), or +infinity when the
// iteration limit was reached (corrections kept) or the enforcement gave up (a feedthrough singular value at
// or above 1 without `Feedthrough`, a model with non-finite numbers or a zero scaling, a failed quadratic
// program: residues as before the call). After any call with elements every pair of an input name and an
// output name has an element. `frequencies` must not be empty, `max_iterations` must be positive.
template <bool Real, bool Feedthrough>
double enforce_passivity(PoleResidueMatrix& matrix, const std::vector<double>& frequencies, int64_t max_iterations,
                         double feedthrough_margin, double band_margin);

// The variant chosen by the two flags.
double enforce_passivity(PoleResidueMatrix& matrix, bool real, bool feedthrough, const std::vector<double>& frequencies,
                         int64_t max_iterations, double feedthrough_margin, double band_margin);

}  // namespace lumo
