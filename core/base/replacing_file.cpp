#include "base/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

namespace lumo {

bool ReplacingFile::open() {
    // Through a symbolic link to the file it names, so the link stays.
    std::error_code code;
    if (std::filesystem::is_symlink(std::filesystem::u8path(target_), code)) {
        const auto resolved = std::filesystem::weakly_canonical(std::filesystem::u8path(target_), code);
        if (!code) destination_ = resolved.string();
    }
    if (destination_.empty()) destination_ = target_;
    struct stat existing {};
    const bool exists = ::stat(destination_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return false;
    if (exists && !S_ISREG(existing.st_mode)) {
        fd_ = ::open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16 && fd_ < 0; attempt++) {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".%08x.tmp", unsigned(random()));
        temporary_ = destination_ + suffix;
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        temporary_.clear();
        return false;
    }
    if (exists) ::fchmod(fd_, existing.st_mode & 07777);
    return true;
}

bool ReplacingFile::write(const char* data, std::size_t size) {
    if (fd_ < 0) return false;
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool ReplacingFile::close(bool& renamed) {
    renamed = false;
    const int fd = fd_;
    fd_ = -1;
    if (fd < 0 || ::close(fd) != 0) return false;
    if (temporary_.empty()) {
        renamed = true;  // written in place
        return true;
    }
    renamed = ::rename(temporary_.c_str(), destination_.c_str()) == 0;
    if (renamed) temporary_.clear();
    return true;
}

void ReplacingFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace lumo
