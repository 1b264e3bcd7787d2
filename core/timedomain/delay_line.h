#pragma once

// Whole-sample delays of the ports of a stepper or a circuit instance: one ring of past values per
// delayed port. A user reads a port before writing it in the same sample, so a port with delay d sees at
// sample t the value written at sample t - d (zero before that).

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "timedomain/line_storage.h"

namespace lumo {

class DelayLine {
public:
    using Complex = std::complex<double>;

    // Samples of delay per port (never negative); empty for no delays. Lines of their own: read and
    // written every sample.
    LineVector<int64_t> delays;
    // First storage slot of each port's ring.
    LineVector<int64_t> offsets;
    // Next write position of each port's ring, 0..delay.
    LineVector<int64_t> heads;
    LineVector<Complex> storage;

    // Places the rings: a port with delay d > 0 owns d + 1 slots, one with delay 0 none; all zero.
    void layout();
    int64_t delay(std::size_t port) const { return delays.empty() ? 0 : delays[port]; }
    bool any_delay() const;
    // The value written delay(port) writes ago (port with a nonzero delay).
    Complex read(std::size_t port) const {
        const int64_t head = heads[port];
        return storage[offsets[port] + (head == delays[port] ? 0 : head + 1)];
    }
    void write(std::size_t port, const Complex& value) {
        int64_t& head = heads[port];
        storage[offsets[port] + head] = value;
        head = head == delays[port] ? 0 : head + 1;
    }
    // Every ring back to zeros, heads to the first slot.
    void clear();
};

// The delay lines a time stepper keeps between runs: input and output banks and two buffers of one value
// per key (the body's delayed inputs and its outputs). Exists only when some delay is nonzero.
struct StepperDelayLines {
    DelayLine inputs;
    DelayLine outputs;
    LineVector<std::complex<double>> delayed_inputs;
    LineVector<std::complex<double>> body_outputs;

    // Both banks laid out for the delays and the buffers sized for `keys` values.
    StepperDelayLines(const std::vector<int64_t>& input_delays, const std::vector<int64_t>& output_delays,
                      std::size_t keys);
    void clear() {
        inputs.clear();
        outputs.clear();
    }
};

}  // namespace lumo
