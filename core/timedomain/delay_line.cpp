/*
 * Packs the rings of all delayed ports back to back in one storage vector; the delays must be set
 * before layout(), which sizes what read, write and clear work on.
 */
#include "timedomain/delay_line.h"

#include <algorithm>
#include <new>

namespace lumo {

void DelayLine::layout() {
    offsets.assign(delays.size(), 0);
    heads.assign(delays.size(), 0);
    int64_t total = 0;
    for (std::size_t p = 0; p < delays.size(); p++) {
        offsets[p] = total;
        // A port without delay owns no slot and its offset is where the next ring starts, so it
        // must not be written: delays 2, 0, 3 give offsets 0, 3, 3 and 7 slots.
        if (delays[p] <= 0) continue;
        // Rings beyond any memory: refused before the sum could overflow.
        if (delays[p] >= (INT64_MAX >> 5) - total) throw std::bad_alloc();
        total += delays[p] + 1;
    }
    storage.assign(static_cast<std::size_t>(total), Complex{});
}

bool DelayLine::any_delay() const {
    return std::any_of(delays.begin(), delays.end(), [](int64_t d) { return d != 0; });
}

void DelayLine::clear() {
    std::fill(storage.begin(), storage.end(), Complex{});
    std::fill(heads.begin(), heads.end(), 0);
}

StepperDelayLines::StepperDelayLines(const std::vector<int64_t>& input_delays,
                                     const std::vector<int64_t>& output_delays, std::size_t keys)
    : delayed_inputs(keys), body_outputs(keys) {
    inputs.delays.assign(input_delays.begin(), input_delays.end());
    outputs.delays.assign(output_delays.begin(), output_delays.end());
    // Needs the delays copied above; an empty list leaves the bank without storage.
    inputs.layout();
    outputs.layout();
}

}  // namespace lumo
