#pragma once

// Checks of the user values that make PortSpec and ExtrusionSpec objects (user units in, database units
// out); refusals are value errors with the texts of the API.

#include <array>
#include <cstdint>

#include "base/error_handler.h"
#include "base/units.h"
#include "technology/medium.h"

namespace lumo {

extern const char* const POLARIZATION_REFUSAL;  // "Argument 'polarization' must be 'TE', 'TM', or None."

// A port width above 0 ("Argument 'width' must be positive.") and a default bend radius not below 0 ("Argument
// 'default_radius' cannot be negative."), each then a checked length.
bool port_spec_lengths(double width, double default_radius, int64_t& width_out, int64_t& radius_out,
                       ErrorHandler& error);
// Mode counts ("Argument 'num_modes' must be positive.", "Argument 'added_solver_modes' cannot be negative.")
// and the polarization of a text, "TE" or "TM" (none without a text; POLARIZATION_REFUSAL for others).
bool port_spec_modes(int num_modes, int added_solver_modes, const char* polarization_text,
                     Polarization& polarization, ErrorHandler& error);
// Extrusion limits from two heights, the first below the second: "Inconsistent extrusion limits: 'limits[0]'
// must be less than 'limits[1]'.".
bool extrusion_limits(const IntPoint& heights, std::array<int64_t, 2>& limits, ErrorHandler& error);

}  // namespace lumo
