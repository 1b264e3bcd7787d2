#include "base/replacing_file.h"

#include <cerrno>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <filesystem>
#include <istream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_encoding.h"

namespace lumo {

namespace {

// A stream on an open descriptor, which it closes.
class DescriptorStream : public std::iostream {
public:
    explicit DescriptorStream(int fd) : std::iostream(nullptr), buffer_(fd, std::ios::in | std::ios::out | std::ios::binary) {
        rdbuf(&buffer_);
    }
    // Flushes and closes the descriptor; false when either fails.
    bool close() { return buffer_.close() != nullptr; }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace

ReplacingFile::ReplacingFile(const std::string& utf8_target) {
    const std::filesystem::path target(native_file_name(utf8_target));
    std::error_code code;
    std::filesystem::path destination = target;
    if (std::filesystem::is_symlink(target, code)) {
        destination = std::filesystem::weakly_canonical(target, code);
        if (code) {
            errno = code.value();
            return;
        }
    }
    destination_ = destination.string();
    if (destination_.empty() || destination_.back() == '/') {
        errno = EISDIR;
        return;
    }
    struct stat existing {};
    const bool exists = ::stat(destination_.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        errno = S_ISDIR(existing.st_mode) ? EISDIR : EINVAL;
        return;
    }
    std::random_device random;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".%08x.tmp", unsigned(random()));
        temporary_ = destination_ + suffix;
        fd = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int failure = errno;
        temporary_.clear();
        errno = failure;
        return;
    }
    // A file that replaces an existing one keeps its permissions.
    if (exists) ::fchmod(fd, existing.st_mode & 07777);
    stream_ = std::make_shared<DescriptorStream>(fd);
}

ReplacingFile::~ReplacingFile() { discard(); }

bool ReplacingFile::commit() {
    if (!stream_ || temporary_.empty()) return false;
    auto* file = static_cast<DescriptorStream*>(stream_.get());
    const bool written = file->flush() && file->close();
    stream_.reset();
    if (!written || std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

void ReplacingFile::discard() {
    if (stream_) static_cast<DescriptorStream*>(stream_.get())->close();
    stream_.reset();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace lumo
