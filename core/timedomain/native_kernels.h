#pragma once

// The built-in kernels by group, each a NativeStepFunction with its layout check (native_step.h lists
// them by name). Slot layouts are documented beside each kernel's definition.

#include <cstddef>
#include <string>

#include "timedomain/native_step.h"

namespace lumo::kernel {

#define LUMORA_DECLARE_KERNEL(name)                                                                           \
    int64_t name(NativeComplex* inputs, NativeComplex* outputs, int64_t time_index, uint8_t update_state,      \
                 uint8_t shutdown, void* context, double* state, NativeComplex* cstate);                       \
    bool name##_layout(const NativeStep& step, std::size_t keys, std::string& problem);

// Electrical signals and generic blocks.
LUMORA_DECLARE_KERNEL(differential)
LUMORA_DECLARE_KERNEL(integral)
LUMORA_DECLARE_KERNEL(expression)
LUMORA_DECLARE_KERNEL(electrical_amplifier)
LUMORA_DECLARE_KERNEL(filter)
LUMORA_DECLARE_KERNEL(waveform)

// Optical sources and amplifiers.
LUMORA_DECLARE_KERNEL(cw_laser)
LUMORA_DECLARE_KERNEL(optical_noise)
LUMORA_DECLARE_KERNEL(optical_amplifier)
LUMORA_DECLARE_KERNEL(semiconductor_amplifier)
LUMORA_DECLARE_KERNEL(optical_pulse)
LUMORA_DECLARE_KERNEL(dm_laser)

// Modulators and photodetectors.
LUMORA_DECLARE_KERNEL(phase_mod)
LUMORA_DECLARE_KERNEL(amplitude_mod)
LUMORA_DECLARE_KERNEL(mzm)
LUMORA_DECLARE_KERNEL(terminated_mod)
LUMORA_DECLARE_KERNEL(electro_absorption_mod)
LUMORA_DECLARE_KERNEL(photodiode)
LUMORA_DECLARE_KERNEL(avalanche_photodiode)

// Waveguides, polarization and rings.
LUMORA_DECLARE_KERNEL(analytic_waveguide)
LUMORA_DECLARE_KERNEL(polarization_mode_dispersion)
LUMORA_DECLARE_KERNEL(ring)

#undef LUMORA_DECLARE_KERNEL

// Run forms (native_step.h): "differential", and "filter" in its recursive mode with lengths p = q + 1 up to
// order 8. Null for other kernels and slots.
NativeKernelRun run_form(const NativeStep& step);

// Shared by the layout checks: false with "Native step '<kernel>' needs at least <n> keys (found <k>)."
// or the same for the state or cstate array.
bool needs_keys(const char* kernel, std::size_t needed, std::size_t keys, std::string& problem);
bool needs_state(const char* kernel, std::size_t needed, const NativeStep& step, std::string& problem);
bool needs_cstate(const char* kernel, std::size_t needed, const NativeStep& step, std::string& problem);
// "Native step '<kernel>' has an invalid <what> in state slot <slot>."
bool invalid_slot(const char* kernel, const char* what, std::size_t slot, std::string& problem);

}  // namespace lumo::kernel
