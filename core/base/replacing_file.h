#pragma once

#include <string>

namespace lumo {

// A file written in full or not at all: the bytes go to a new file beside the target (UTF-8 path), which
// `close` renames over the target, so a failure leaves an earlier file unchanged. A symbolic link stays a
// link (the file it names is replaced), and a target that is no regular file (a device, a pipe) is
// written in place instead of being replaced. A directory is refused.
class ReplacingFile {
public:
    explicit ReplacingFile(std::string target) : target_(std::move(target)) {}
    ~ReplacingFile() { discard(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    bool open();
    // All the bytes, or false.
    bool write(const char* data, std::size_t size);
    bool write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }
    // Closes the file (false when that fails) and moves it into place (false in `renamed`; the new file
    // is removed).
    bool close(bool& renamed);

private:
    void discard();

    std::string target_;
    std::string destination_;
    std::string temporary_;  // empty when writing in place
    int fd_ = -1;
};

}  // namespace lumo
