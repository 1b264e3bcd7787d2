#pragma once

// Temporary files of the compact import: fixed-size records in native byte order, no header. A named
// spill file is created owner-only and unlinked at once, so only its handle reaches it and nothing is
// left on disk, whatever happens to the process.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "base/units.h"

namespace lumo::layout {

// One origin of one origin group.
struct SpillRecord {
    uint64_t group;
    int64_t x;
    int64_t y;
};
static_assert(sizeof(SpillRecord) == 24);

struct OriginRecord {
    int64_t x;
    int64_t y;
};
static_assert(sizeof(OriginRecord) == 16);

// Origins start + k * step along the run axis (k < count), all at `fixed` on the other axis.
struct RowRunRecord {
    int64_t start;
    int64_t fixed;
    int64_t step;
    uint64_t count;
};
static_assert(sizeof(RowRunRecord) == 32);

// An empty file open for update, in `temp_dir` (the system's anonymous temporary file when empty);
// null when none could be made. Reports nothing.
std::FILE* create_spill_file(const std::string& temp_dir);
// Closes the file (null allowed).
void close_spill_file(std::FILE* file);

// One OriginRecord at the current position; "<what>: unable to write temporary origin" on failure.
bool write_origin(std::FILE* file, const IntPoint& origin, ErrorHandler& error, const std::string& what);
// `count` OriginRecords from the current position of source to that of destination, in blocks of 4096;
// "<what>: unable to copy temporary origins" on a short read or write.
bool copy_origins(std::FILE* source, uint64_t count, std::FILE* destination, ErrorHandler& error,
                  const std::string& what);

// Reads `count` records of a spill file in blocks of 4096; false at the end or on a short read
// (`short_read` set).
template <class Record>
class RecordReader {
public:
    RecordReader(std::FILE* file, uint64_t count) : file_(file), remaining_(count) {}

    bool next(Record& record) {
        if (index_ == size_) {
            if (remaining_ == 0) return false;
            const std::size_t want = std::size_t(remaining_ < buffer_.size() ? remaining_ : buffer_.size());
            size_ = std::fread(buffer_.data(), sizeof(Record), want, file_);
            index_ = 0;
            if (size_ != want) {
                short_read = true;
                size_ = 0;
                return false;
            }
            remaining_ -= want;
        }
        record = buffer_[index_++];
        return true;
    }

    bool short_read = false;

private:
    std::FILE* file_;
    uint64_t remaining_;
    std::vector<Record> buffer_ = std::vector<Record>(4096);
    std::size_t size_ = 0;
    std::size_t index_ = 0;
};

}  // namespace lumo::layout
