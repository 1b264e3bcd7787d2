#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo {

// Write or read all `size` bytes at `offset` of an open descriptor, going on after short transfers and
// interruptions. False on an error or (when reading) on the end of the file.
bool pwrite_all(int fd, const void* data, std::size_t size, uint64_t offset);
bool pread_all(int fd, void* data, std::size_t size, uint64_t offset);

}  // namespace lumo
