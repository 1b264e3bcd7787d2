/*
 * Moves a whole buffer to or from a file at an offset, repeating the system call until no byte is
 * left; both entry points share one loop.
 */
#include "base/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace lumo {

namespace {

template <class Byte, class Call>
bool transfer_all(Call call, int fd, Byte* data, std::size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = call(fd, data, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero ends the loop as a failure, since at the end of a file pread keeps returning it.
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

}  // namespace

bool pwrite_all(int fd, const void* data, std::size_t size, uint64_t offset) {
    return transfer_all(::pwrite, fd, static_cast<const uint8_t*>(data), size, offset);
}

bool pread_all(int fd, void* data, std::size_t size, uint64_t offset) {
    return transfer_all(::pread, fd, static_cast<uint8_t*>(data), size, offset);
}

}  // namespace lumo
