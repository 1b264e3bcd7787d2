#pragma once

// The tables a circuit kernel is built from, as rows of indices given from outside. Each add_* checks its rows
// in order and fills the kernel's tables, or reports the first bad row (a value error) and stops there.

#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "timedomain/circuit_kernel.h"

namespace lumo {

// Delays (whole samples) of the input and the output line of one instance port.
struct KernelDelayRow {
    int64_t instance, port, input_delay, output_delay;
};

// The factor of one instance port's mode.
struct KernelModeRow {
    int64_t instance, port;
    KernelComplex factor;
};

// Output `output` of instance `instance` feeds input `target_port` of instance `target`.
struct KernelConnectionRow {
    int64_t instance, output, target, target_port;
};

// External key `key` drives input `port` of instance `instance`.
struct KernelExternalRow {
    int64_t key, instance, port;
};

// Key `key` reads `port` of instance `instance`: its output when `outgoing`, else its input.
struct KernelMonitorRow {
    int64_t key, instance, port;
    bool outgoing;
};

// A path of instance `index` from `input` to `output` with `delay` samples; "Invalid path (i, o, d) for
// instance n." unless both ports are below the instance's size and the delay is not negative.
bool add_instance_path(CircuitInstance& instance, std::size_t index, int64_t input, int64_t output, int64_t delay,
                       ErrorHandler& error);

// Ports out of range: "Instance port (i, p) out of range."; negative delays: "Delays cannot be negative.".
// Lays out the delay lines of every instance afterwards (also without rows).
bool add_kernel_delays(CircuitKernel& kernel, const std::vector<KernelDelayRow>& rows, ErrorHandler& error);
bool add_kernel_mode_factors(CircuitKernel& kernel, const std::vector<KernelModeRow>& rows, ErrorHandler& error);
bool add_kernel_connections(CircuitKernel& kernel, const std::vector<KernelConnectionRow>& rows,
                            ErrorHandler& error);
// Keys at or above kernel.num_keys: "External index k out of range." (for monitors too).
bool add_kernel_externals(CircuitKernel& kernel, const std::vector<KernelExternalRow>& rows, ErrorHandler& error);
bool add_kernel_monitors(CircuitKernel& kernel, const std::vector<KernelMonitorRow>& rows, ErrorHandler& error);

}  // namespace lumo
