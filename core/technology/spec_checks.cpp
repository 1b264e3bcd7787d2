/*
 * Checks port and extrusion arguments one after another and stops at the first refusal, which goes
 * to the ErrorHandler while the function returns false.
 */
#include "technology/spec_checks.h"

#include "base/checked_units.h"

namespace lumo {

const char* const POLARIZATION_REFUSAL = "Argument 'polarization' must be 'TE', 'TM', or None.";

bool port_spec_lengths(double width, double default_radius, int64_t& width_out, int64_t& radius_out,
                       ErrorHandler& error) {
    // The && stops at a refused width, so the radius is then neither checked nor written.
    return checked_signed_length(width, "width", true, "Argument 'width' must be positive.", width_out, error) &&
           checked_signed_length(default_radius, "default_radius", false,
                                 "Argument 'default_radius' cannot be negative.", radius_out, error);
}

bool port_spec_modes(int num_modes, int added_solver_modes, const char* polarization_text,
                     Polarization& polarization, ErrorHandler& error) {
    if (num_modes <= 0) return error.refuse(ErrorKind::value, "Argument 'num_modes' must be positive.");
    if (added_solver_modes < 0)
        return error.refuse(ErrorKind::value, "Argument 'added_solver_modes' cannot be negative.");
    // Reset first, so a null text means no polarization; refused mode counts return earlier and
    // leave it untouched.
    polarization = Polarization::None;
    if (polarization_text && !parse_polarization(polarization_text, polarization))
        return error.refuse(ErrorKind::value, POLARIZATION_REFUSAL);
    return true;
}

bool extrusion_limits(const IntPoint& heights, std::array<int64_t, 2>& limits, ErrorHandler& error) {
    // Equal heights are refused too, and limits is written only after this check.
    if (heights.x >= heights.y)
        return error.refuse(ErrorKind::value,
                            "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'.");
    limits = {heights.x, heights.y};
    return true;
}

}  // namespace lumo
