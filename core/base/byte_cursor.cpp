#include "base/byte_cursor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>

#include "base/text_encoding.h"

namespace lumo {

std::size_t MemorySource::read_at(uint64_t offset, uint8_t* data, std::size_t count) {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<uint64_t>(count, bytes_.size() - offset);
    std::memcpy(data, bytes_.data() + offset, n);
    return n;
}

StreamSource::StreamSource(std::shared_ptr<std::istream> stream) : stream_(std::move(stream)) {
    if (!stream_) return;
    stream_->clear();
    stream_->seekg(0, std::ios::end);
    const std::streamoff end = stream_->tellg();
    size_ = end > 0 ? uint64_t(end) : 0;
}

std::size_t StreamSource::read_at(uint64_t offset, uint8_t* data, std::size_t count) {
    if (!stream_ || offset >= size_) return 0;
    stream_->clear();
    stream_->seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    stream_->read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(std::min<uint64_t>(count, size_ - offset)));
    return static_cast<std::size_t>(stream_->gcount());
}

namespace {

// The error of a file that is not a regular file: EISDIR for a directory, ESPIPE for a named pipe or socket,
// EINVAL for a device or anything else; 0 for a regular file. Nothing but a regular file has a size that tells
// how many bytes it holds.
int irregular_file_error(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) return ESPIPE;
    return EINVAL;
}

// A descriptor open for reading on a regular file, or -1 with errno set. The name is checked before the open
// (opening a device may act on it) and the descriptor after it (the name may have changed in between); the
// open does not wait, as it would for a named pipe without a writer (reads of a regular file never wait).
int open_regular_file(const std::string& filename) {
    const std::string name = native_file_name(filename);
    struct stat status;
    if (::stat(name.c_str(), &status) != 0) return -1;
    if (const int refusal = irregular_file_error(status.st_mode)) {
        errno = refusal;
        return -1;
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    const int refusal = ::fstat(fd, &status) != 0 ? errno : irregular_file_error(status.st_mode);
    if (refusal == 0) return fd;
    ::close(fd);
    errno = refusal;
    return -1;
}

}  // namespace

std::unique_ptr<FileSource> FileSource::open(const std::string& filename) {
    const int fd = open_regular_file(filename);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return nullptr;
    }
    if (std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        return nullptr;
    }
    const long end = std::ftell(file);
    if (end < 0) {
        std::fclose(file);
        return nullptr;
    }
    return std::unique_ptr<FileSource>(new FileSource(file, uint64_t(end)));
}

FileSource::~FileSource() { std::fclose(file_); }

// Positioned reads: one system call per piece (no seek first), the file's own position left alone.
std::size_t FileSource::read_at(uint64_t offset, uint8_t* data, std::size_t count) {
    if (offset >= size_) return 0;
    const int descriptor = fileno(file_);
    std::size_t done = 0;
    const std::size_t wanted = std::size_t(std::min<uint64_t>(count, size_ - offset));
    while (done < wanted) {
        const ssize_t n = ::pread(descriptor, data + done, wanted - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    return done;
}

ByteCursor::ByteCursor(std::span<const uint8_t> bytes)
    : window_(bytes.data()), next_(bytes.data()), end_(bytes.data() + bytes.size()), size_(bytes.size()) {}

ByteCursor::ByteCursor(std::string_view bytes)
    : ByteCursor(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {}

// The buffer never exceeds the source: no read goes past its size.
ByteCursor::ByteCursor(ByteSource& source, std::size_t buffer_size)
    : source_(&source),
      buffer_(std::max<std::size_t>(std::size_t(std::min<uint64_t>(buffer_size, source.size())), 16)),
      size_(source.size()) {
    window_ = next_ = end_ = buffer_.data();
}

void ByteCursor::seek(uint64_t offset) {
    if (offset > size_) {
        ok_ = false;
        offset = size_;
    }
    if (offset >= window_start_ && offset <= window_start_ + uint64_t(end_ - window_)) {
        next_ = window_ + (offset - window_start_);
        return;
    }
    // Outside the buffered window (only possible with a source): load from there on the next read.
    window_start_ = offset;
    next_ = end_ = window_;
}

bool ByteCursor::refill() {
    if (!source_) return false;
    const uint64_t at = position();
    if (at >= size_) return false;
    const std::size_t n = source_->read_at(at, buffer_.data(), buffer_.size());
    window_start_ = at;
    window_ = next_ = buffer_.data();
    end_ = window_ + n;
    return n > 0;
}

uint8_t ByteCursor::refill_byte() {
    if (!refill()) {
        ok_ = false;
        return 0;
    }
    return *next_++;
}

bool ByteCursor::read(uint8_t* out, std::size_t count) {
    if (count > remaining()) {
        ok_ = false;
        std::memset(out, 0, count);
        return false;
    }
    while (count > 0) {
        if (next_ == end_ && !refill()) {
            ok_ = false;
            std::memset(out, 0, count);
            return false;
        }
        const std::size_t n = std::min<std::size_t>(count, std::size_t(end_ - next_));
        std::memcpy(out, next_, n);
        next_ += n;
        out += n;
        count -= n;
    }
    return true;
}

bool ByteCursor::append(std::string& out, uint64_t count) {
    if (count > remaining()) {
        ok_ = false;
        return false;
    }
    const std::size_t start = out.size();
    out.resize(start + std::size_t(count));
    if (!read(reinterpret_cast<uint8_t*>(out.data() + start), std::size_t(count))) {
        out.resize(start);
        return false;
    }
    return true;
}

}  // namespace lumo
