#pragma once

#include <string>

namespace lumo {

// The file behind a writer that never loses the old file nor replaces a link or a device. The target's
// symbolic links are followed to the file they name. A regular (or missing) file is written to a new
// temporary file beside it, which `commit` renames over it: until then the old file stays whole. An existing
// target that is neither a regular file nor a directory (a device, a fifo) is written in place, so that its
// own errors (a full device, a fifo without reader) reach the writer.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Opens for writing the file `native_name` names; false with the reason in `failure` (an errno value).
    bool open(const std::string& native_name, int& failure);
    int descriptor() const { return fd_; }
    // Hands the descriptor to the caller (for a stdio stream), who then closes it before `commit`.
    int release_descriptor();
    // Closes the descriptor (unless released) and puts the file in place; false with the reason in `failure`
    // (the temporary file is then removed).
    bool commit(int& failure);
    // Closes and removes the temporary file; the target is left as it was.
    void discard();

private:
    std::string destination_;  // the file replaced or written in place
    std::string temporary_;    // empty when writing in place or after commit
    int fd_ = -1;
};

}  // namespace lumo
