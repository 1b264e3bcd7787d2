#pragma once

// A file written in full or not at all: the bytes go to a new temporary file beside the target, which
// `commit` renames over the target. Without a successful commit the temporary file is removed, so an
// existing target stays as it was. A target that is a symbolic link is replaced through the link (the
// link stays); an existing target that is not a regular file (a directory, a device) is refused.

#include <iosfwd>
#include <memory>
#include <string>

namespace lumo {

class ReplacingFile {
public:
    // Creates the temporary file; `stream()` is null when that fails (errno tells why).
    explicit ReplacingFile(const std::string& utf8_target);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Reading, writing and repositioning on the temporary file.
    const std::shared_ptr<std::iostream>& stream() const { return stream_; }
    // Flushes and closes the temporary file and renames it over the target; false when any step fails,
    // the temporary file then removed.
    bool commit();
    // Removes the temporary file; the target is not touched.
    void discard();

private:
    std::string destination_;  // native name of the file replaced
    std::string temporary_;    // native name of the temporary file; empty once committed or removed
    std::shared_ptr<std::iostream> stream_;
};

}  // namespace lumo
