/*
 * Fills a kernel's tables from rows of signed indices, checking each index against the kernel
 * before converting it to an unsigned one. The instances with their sizes and num_keys must
 * therefore be set beforehand. Rows accepted before a refused one stay in the tables, so a kernel
 * whose filling failed is only partly described. Delays, mode factors and connections go into the
 * instances, externals and monitors into the kernel itself.
 */
#include "timedomain/circuit_tables.h"

#include <string>

namespace lumo {

namespace {

// With four keys, 0 to 3 pass and 4 is refused. The sign is tested before the cast, which would
// wrap a negative key to a huge one.
bool check_key(const CircuitKernel& kernel, int64_t key, ErrorHandler& error) {
    if (key >= 0 && static_cast<uint64_t>(key) < kernel.num_keys) return true;
    return error.refuse(ErrorKind::value, "External index " + std::to_string(key) + " out of range.");
}

// Only for values already checked: -1 would wrap to the largest size.
std::size_t index(int64_t value) { return static_cast<std::size_t>(value); }

}  // namespace

bool add_instance_path(CircuitInstance& instance, std::size_t number, int64_t input, int64_t output, int64_t delay,
                       ErrorHandler& error) {
    const auto size = static_cast<int64_t>(instance.size);
    if (input < 0 || input >= size || output < 0 || output >= size || delay < 0)
        return error.refuse(ErrorKind::value, "Invalid path (" + std::to_string(input) + ", " + std::to_string(output) +
                                                  ", " + std::to_string(delay) + ") for instance " +
                                                  std::to_string(number) + ".");
    instance.paths.push_back({index(input), index(output), delay});
    return true;
}

bool add_kernel_delays(CircuitKernel& kernel, const std::vector<KernelDelayRow>& rows, ErrorHandler& error) {
    for (const KernelDelayRow& row : rows) {
        if (!kernel.check_port(row.instance, row.port, error)) return false;
        if (row.input_delay < 0 || row.output_delay < 0)
            return error.refuse(ErrorKind::value, "Delays cannot be negative.");
        CircuitInstance& instance = kernel.instances[index(row.instance)];
        // The first row of an instance creates its delays, all zero, which evaluate treats as
        // undelayed. Ports without a row stay that way, and a later row for the same port replaces
        // the earlier one.
        if (!instance.has_lines) {
            instance.has_lines = true;
            instance.input_line.delays.assign(instance.size, 0);
            instance.output_line.delays.assign(instance.size, 0);
        }
        instance.input_line.delays[index(row.port)] = row.input_delay;
        instance.output_line.delays[index(row.port)] = row.output_delay;
    }
    // Laid out once after the last row, when the delays of all ports are final.
    for (CircuitInstance& instance : kernel.instances) {
        instance.input_line.layout();
        instance.output_line.layout();
    }
    return true;
}

bool add_kernel_mode_factors(CircuitKernel& kernel, const std::vector<KernelModeRow>& rows, ErrorHandler& error) {
    for (const KernelModeRow& row : rows) {
        if (!kernel.check_port(row.instance, row.port, error)) return false;
        kernel.instances[index(row.instance)].mode_factors.push_back({index(row.port), row.factor});
    }
    return true;
}

bool add_kernel_connections(CircuitKernel& kernel, const std::vector<KernelConnectionRow>& rows,
                            ErrorHandler& error) {
    for (const KernelConnectionRow& row : rows) {
        if (!kernel.check_port(row.instance, row.output, error) ||
            !kernel.check_port(row.target, row.target_port, error))
            return false;
        // Stored with the source instance, so one output may feed several targets through separate
        // rows.
        kernel.instances[index(row.instance)].connections.push_back(
            {index(row.output), index(row.target), index(row.target_port)});
    }
    return true;
}

bool add_kernel_externals(CircuitKernel& kernel, const std::vector<KernelExternalRow>& rows, ErrorHandler& error) {
    for (const KernelExternalRow& row : rows) {
        // The key is checked first, so a row with both a bad key and a bad port is reported for
        // its key.
        if (!check_key(kernel, row.key, error) || !kernel.check_port(row.instance, row.port, error)) return false;
        kernel.externals.push_back({index(row.key), index(row.instance), index(row.port)});
    }
    return true;
}

bool add_kernel_monitors(CircuitKernel& kernel, const std::vector<KernelMonitorRow>& rows, ErrorHandler& error) {
    for (const KernelMonitorRow& row : rows) {
        if (!check_key(kernel, row.key, error) || !kernel.check_port(row.instance, row.port, error)) return false;
        kernel.monitors.push_back({index(row.key), index(row.instance), index(row.port), row.outgoing});
    }
    return true;
}

}  // namespace lumo
