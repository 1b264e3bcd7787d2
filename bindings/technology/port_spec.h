#pragma once

#include <memory>
#include <vector>

#include "bindings/base/attributes.h"
#include "bindings/base/frame.h"
#include "technology/port_spec.h"

namespace lumo::py {

// The classification of ports and port specifications, from whether they are electrical.
using Classification = FlagName<"optical", "electrical">;

// A profile tuple (width, offset, layer) labelled for messages; layer names resolve in the default
// technology. False with the Python error set.
bool parse_path_profile(PyObject* object, const char* label, PathProfile& profile);
// A dict from name to profile tuple, or an iterable of profile tuples (unnamed). None gives no profiles,
// or TypeError when refused.
bool parse_path_profiles(PyObject* object, bool refuse_none, PathProfileMap& profiles);
// None (no impedance), an Interpolator (copied; one value set is repeated per mode) or a complex
// constant; false with the Python error set.
bool parse_impedance(PyObject* object, uint32_t num_modes, std::shared_ptr<Interpolator>& impedance);

// The largest refractive index of the media at the frequencies: at least 1; 0 with a Python error.
double max_refractive_index(const std::vector<std::shared_ptr<Medium>>& media, const std::vector<double>& frequencies);
// The specification's target effective index, or the largest index its cross-section meets in the
// technology (None: the default technology); 0 with a Python error.
double effective_target_neff(const PortSpec& spec, const std::vector<double>& frequencies, PyObject* technology);

}  // namespace lumo::py
