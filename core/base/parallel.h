#pragma once

#include <cstddef>
#include <functional>

namespace lumo {

// Cores this process may run on (its affinity mask), at least 1.
unsigned available_cores();

// Calls task(i) for every i in [0, count) on up to `threads` threads (0: available_cores()), the
// calling thread included; items are handed out one at a time, in order. The first exception thrown
// by a task stops the hand-out and is rethrown once every thread has finished.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

// memcpy of `bytes` bytes between buffers that do not overlap. A long copy is split between the calling thread
// and a kept thread, or a thread started for it when the kept ones are taken: one core's loads and stores fill
// well under half of what the memory can take.
void copy_in_parallel(void* target, const void* source, std::size_t bytes);

}  // namespace lumo
