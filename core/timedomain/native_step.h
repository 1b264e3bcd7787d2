#pragma once

// Compiled step functions: the calling contract shared by the run of a stepper, the circuit kernel and
// the module's built-in kernels, the binding of a function to its state arrays, and the kernel table.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/type_registry.h"

namespace lumo {

using NativeComplex = std::complex<double>;

// One sample: `inputs` and `outputs` hold one value per key; every output must be written. State arrays
// may change only when update_state is 1; shutdown is 1 on the last call of a run. 0 means success, any
// other result is a failure code. Plain C calling convention: compiled code outside the module binds it.
extern "C" {
typedef int64_t (*NativeStepFunction)(NativeComplex* inputs, NativeComplex* outputs, int64_t time_index,
                                      uint8_t update_state, uint8_t shutdown, void* context, double* state,
                                      NativeComplex* cstate);
// A block of `count` samples (1 to NATIVE_BLOCK_SAMPLES), sample-major (sample s, key k at s * keys + k),
// state always committed. On failure `failed_offset` holds the position of the failing sample in the
// block.
typedef int64_t (*NativeSeriesFunction)(NativeComplex* inputs, NativeComplex* outputs, int64_t count,
                                        int64_t first_time_index, uint8_t shutdown, void* context, double* state,
                                        NativeComplex* cstate, int64_t* failed_offset);
}

constexpr int64_t NATIVE_BLOCK_SAMPLES = 4096;

// Failure code of a built-in kernel whose slots give a size, mode or index outside its arrays.
constexpr int64_t KERNEL_SLOT_OUT_OF_RANGE = 3;

// A step function bound to its context and state arrays (sizes in elements; null arrays have size 0).
struct NativeStep {
    NativeStepFunction function = nullptr;
    void* context = nullptr;
    double* state = nullptr;
    std::size_t state_size = 0;
    NativeComplex* cstate = nullptr;
    std::size_t cstate_size = 0;

    int64_t call(NativeComplex* inputs, NativeComplex* outputs, int64_t time_index, bool update_state,
                 bool shutdown) const {
        return function(inputs, outputs, time_index, update_state ? 1 : 0, shutdown ? 1 : 0, context, state, cstate);
    }
};

// Whether a binding's arrays, context and key count fit what its kernel's slots ask for; false with the
// problem in `problem` (a sentence naming the kernel).
using NativeLayoutCheck = bool (*)(const NativeStep& step, std::size_t keys, std::string& problem);

struct NativeStepEntry {
    const char* name;
    // Null for a kernel this build does not provide (it is then unknown by name).
    NativeStepFunction function;
    NativeLayoutCheck layout;
    // The kind of core object a context object given by the embedding language must be (Void: none
    // expected; integer contexts are trusted as they are).
    ObjectTypeId context_type;
};

constexpr std::size_t NATIVE_KERNEL_COUNT = 22;

// The built-in kernels in their fixed order.
extern const std::array<NativeStepEntry, NATIVE_KERNEL_COUNT> native_step_kernels;

// The kernel of an exact, case-sensitive name (first match); null when there is none.
const NativeStepEntry* find_native_kernel(std::string_view name);
// The kernel whose function this is; null for functions outside the table.
const NativeStepEntry* native_kernel_of(NativeStepFunction function);

// A built-in kernel over `count` consecutive samples with the state committed at every sample: the outputs
// and state of one call per sample. Only for kernels that read neither the time index nor the shutdown flag,
// cannot fail once their layout check passed, read only the real part of input key 0 and write real outputs
// for keys 0 and 1 only (the other keys' outputs are 0). Sample u's input is inputs[u * input_stride] (the
// stride may be 0); its outputs of keys 0 and 1 go to out0[u] and out1[u], and, when wide1 is not null, key 1's
// output also as a complex value (out1[u], +0) to wide1[u] (16-byte aligned).
using NativeKernelRun = void (*)(const double* inputs, std::size_t input_stride, double* out0, double* out1,
                                 NativeComplex* wide1, std::size_t count, double* state);

// The run form of a built-in kernel for this binding's slots; null when it has none (the run then calls
// the step once per sample).
NativeKernelRun native_kernel_run(const NativeStep& step);

// For a built-in kernel, its layout check; for a circuit kernel, the checks of the built-in kernels inside it;
// other functions are trusted and pass.
bool check_native_layout(const NativeStep& step, std::size_t keys, std::string& problem);

}  // namespace lumo
