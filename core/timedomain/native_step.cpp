#include "timedomain/native_step.h"

#include "timedomain/native_kernels.h"

namespace lumo {

#define LUMORA_KERNEL(name, context) \
    NativeStepEntry { #name, &kernel::name, &kernel::name##_layout, context }
#define LUMORA_MISSING_KERNEL(name) \
    NativeStepEntry { name, nullptr, nullptr, VoidType }

const std::array<NativeStepEntry, NATIVE_KERNEL_COUNT> native_step_kernels = {
    LUMORA_KERNEL(differential, VoidType),
    LUMORA_KERNEL(integral, VoidType),
    LUMORA_KERNEL(expression, ExpressionType),
    LUMORA_MISSING_KERNEL("cw_laser"),
    LUMORA_MISSING_KERNEL("optical_noise"),
    LUMORA_MISSING_KERNEL("optical_amplifier"),
    LUMORA_KERNEL(electrical_amplifier, VoidType),
    LUMORA_MISSING_KERNEL("phase_mod"),
    LUMORA_MISSING_KERNEL("amplitude_mod"),
    LUMORA_MISSING_KERNEL("mzm"),
    LUMORA_MISSING_KERNEL("terminated_mod"),
    LUMORA_MISSING_KERNEL("photodiode"),
    LUMORA_MISSING_KERNEL("avalanche_photodiode"),
    LUMORA_KERNEL(filter, TimeDomainModelType),
    LUMORA_MISSING_KERNEL("analytic_waveguide"),
    LUMORA_MISSING_KERNEL("polarization_mode_dispersion"),
    LUMORA_MISSING_KERNEL("ring"),
    LUMORA_MISSING_KERNEL("semiconductor_amplifier"),
    LUMORA_MISSING_KERNEL("electro_absorption_mod"),
    LUMORA_MISSING_KERNEL("optical_pulse"),
    LUMORA_KERNEL(waveform, VoidType),
    LUMORA_MISSING_KERNEL("dm_laser"),
};

#undef LUMORA_KERNEL
#undef LUMORA_MISSING_KERNEL

const NativeStepEntry* find_native_kernel(std::string_view name) {
    for (const NativeStepEntry& entry : native_step_kernels)
        if (entry.function && name == entry.name) return &entry;
    return nullptr;
}

const NativeStepEntry* native_kernel_of(NativeStepFunction function) {
    if (!function) return nullptr;
    for (const NativeStepEntry& entry : native_step_kernels)
        if (entry.function == function) return &entry;
    return nullptr;
}

bool check_native_layout(const NativeStep& step, std::size_t keys, std::string& problem) {
    const NativeStepEntry* entry = native_kernel_of(step.function);
    return !entry || entry->layout(step, keys, problem);
}

}  // namespace lumo
