#include "base/replacing_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {

namespace {

// Links followed before a chain counts as a loop (the usual system limit).
constexpr int MAX_LINK_HOPS = 40;

std::atomic<uint64_t> temporary_counter{0};

std::string directory_of(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The name a chain of symbolic links ends at (the name itself when it is no link); false with errno.
bool resolve_links(std::string& name) {
    for (int hop = 0; hop < MAX_LINK_HOPS; hop++) {
        struct stat status {};
        if (::lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
        std::string target(std::size_t(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(name.c_str(), target.data(), target.size());
        if (length < 0) return false;
        if (std::size_t(length) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize(std::size_t(length));
        name = !target.empty() && target[0] == '/' ? target : directory_of(name) + target;
    }
    errno = ELOOP;
    return false;
}

}  // namespace

ReplacingFile::~ReplacingFile() { discard(); }

bool ReplacingFile::open(const std::string& native_name, int& failure) {
    discard();
    // What the name leads to, through every link (the system's own links to devices and pipes included).
    struct stat status {};
    const bool exists = ::stat(native_name.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) {
        failure = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        // In place, without waiting for a fifo's reader; writes then block as usual.
        fd_ = ::open(native_name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            failure = errno;
            return false;
        }
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        return true;
    }
    // A regular or missing file is replaced in the directory of the name its links end at.
    destination_ = native_name;
    if (!resolve_links(destination_)) {
        failure = errno;
        return false;
    }
    const std::string base = destination_.substr(directory_of(destination_).size());
    if (base.empty()) {
        failure = EISDIR;
        return false;
    }
    for (int attempt = 0; attempt < 16 && fd_ < 0; attempt++) {
        temporary_ = directory_of(destination_) + "." + base + "." + std::to_string(::getpid()) + "." +
                     std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        failure = errno;
        temporary_.clear();
        return false;
    }
    // A file that replaces an existing one keeps its permissions.
    if (exists) ::fchmod(fd_, status.st_mode & 07777);
    return true;
}

int ReplacingFile::release_descriptor() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool ReplacingFile::commit(int& failure) {
    if (fd_ >= 0) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            failure = errno;
            discard();
            return false;
        }
    }
    if (!temporary_.empty()) {
        if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
            failure = errno;
            discard();
            return false;
        }
        temporary_.clear();
    }
    return true;
}

void ReplacingFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace lumo
