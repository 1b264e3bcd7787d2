/*
 * Ties each built-in kernel's name to its step function, layout check and context type in one
 * constant table. Lookups scan it linearly and return pointers into it, which stay valid for the
 * whole program. A binding carries no name, so the layout check finds its kernel again by function
 * pointer.
 */
#include "timedomain/native_step.h"

#include "timedomain/circuit_kernel.h"
#include "timedomain/native_kernels.h"

namespace lumo {

// One identifier gives the string and both symbols: filter yields "filter", kernel::filter and
// kernel::filter_layout.
#define LUMORA_KERNEL(name, context) \
    NativeStepEntry { #name, &kernel::name, &kernel::name##_layout, context }

// Surplus entries fail to compile; missing ones leave null-filled entries at the end, which both
// lookups skip.
const std::array<NativeStepEntry, NATIVE_KERNEL_COUNT> native_step_kernels = {
    LUMORA_KERNEL(differential, VoidType),
    LUMORA_KERNEL(integral, VoidType),
    LUMORA_KERNEL(expression, ExpressionType),
    LUMORA_KERNEL(cw_laser, VoidType),
    LUMORA_KERNEL(optical_noise, VoidType),
    LUMORA_KERNEL(optical_amplifier, VoidType),
    LUMORA_KERNEL(electrical_amplifier, VoidType),
    LUMORA_KERNEL(phase_mod, VoidType),
    LUMORA_KERNEL(amplitude_mod, VoidType),
    LUMORA_KERNEL(mzm, VoidType),
    LUMORA_KERNEL(terminated_mod, VoidType),
    LUMORA_KERNEL(photodiode, VoidType),
    LUMORA_KERNEL(avalanche_photodiode, VoidType),
    LUMORA_KERNEL(filter, TimeDomainModelType),
    LUMORA_KERNEL(analytic_waveguide, VoidType),
    LUMORA_KERNEL(polarization_mode_dispersion, VoidType),
    LUMORA_KERNEL(ring, VoidType),
    LUMORA_KERNEL(semiconductor_amplifier, VoidType),
    LUMORA_KERNEL(electro_absorption_mod, VoidType),
    LUMORA_KERNEL(optical_pulse, VoidType),
    LUMORA_KERNEL(waveform, VoidType),
    LUMORA_KERNEL(dm_laser, VoidType),
};

#undef LUMORA_KERNEL

const NativeStepEntry* find_native_kernel(std::string_view name) {
    // The function test comes first, so a null-filled entry's null name never reaches the
    // comparison.
    for (const NativeStepEntry& entry : native_step_kernels)
        if (entry.function && name == entry.name) return &entry;
    return nullptr;
}

const NativeStepEntry* native_kernel_of(NativeStepFunction function) {
    // Without this, a null function would match an entry whose function is null.
    if (!function) return nullptr;
    for (const NativeStepEntry& entry : native_step_kernels)
        if (entry.function == function) return &entry;
    return nullptr;
}

NativeKernelRun native_kernel_run(const NativeStep& step) { return kernel::run_form(step); }

bool check_native_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    // With a null context, a circuit kernel falls through to the lookup, matches no entry and
    // passes.
    if (step.function == &circuit_kernel_native_step && step.context)
        return check_kernel_layouts(*static_cast<const CircuitKernel*>(step.context), problem);
    const NativeStepEntry* entry = native_kernel_of(step.function);
    return !entry || entry->layout(step, keys, problem);
}

}  // namespace lumo
