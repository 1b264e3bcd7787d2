#pragma once

// Byte streams of the layout readers and writers. They count the bytes that pass, so that every
// failure names the offset where it happened ("<what> at byte <n>: <message>").

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/replacing_file.h"
#include "base/byte_cursor.h"
#include "base/error_handler.h"

namespace lumo::layout {

enum class LayoutFormat : int { None = 0, Gds = 1, Oasis = 2 };

class InputStream {
public:
    // Bytes taken from the source by peek and not consumed yet.
    std::vector<uint8_t> lookahead;
    uint64_t lookahead_position = 0;
    // Bytes consumed so far: the offset of the next byte a reader receives.
    uint64_t position = 0;

    virtual ~InputStream() = default;

    // Up to `n` bytes straight from the source (no lookahead, position unchanged). Fewer (0 at the end)
    // is not a failure; false only when the source fails, with the error recorded.
    virtual bool read(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) = 0;

    // Up to `n` bytes, lookahead first; every byte delivered advances `position`.
    bool read_some(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error);
    // Exactly `n` bytes, or "<what> at byte <position>: truncated input".
    bool read_exact(uint8_t* data, std::size_t n, ErrorHandler& error, const char* what) {
        if (lookahead.empty()) {
            std::size_t count = 0;
            if (!read(data, n, count, error)) return false;
            position += count;
            if (count == n) return true;
            return read_rest(data, n, count, position - count, error, what);
        }
        return read_rest(data, n, 0, position, error, what);
    }
    // The next `n` bytes in place when the source holds them buffered and nothing is peeked (`position`
    // advances past them); null otherwise, with nothing consumed. The bytes stay valid until the next read.
    const uint8_t* take(std::size_t n) {
        if (!lookahead.empty()) return nullptr;
        const uint8_t* bytes = take_buffered(n);
        if (bytes) position += n;
        return bytes;
    }
    // The coming bytes the source holds buffered (none while bytes are peeked), not consumed; valid until
    // the next read.
    std::span<const uint8_t> buffered() {
        if (!lookahead.empty()) return {};
        return buffered_bytes();
    }
    // Copies up to `n` coming bytes without consuming them.
    bool peek(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error);
    // 8 bytes as a little-endian number.
    bool read_fixed64(uint64_t& value, ErrorHandler& error, const char* what);

    // The format told from the first bytes ("layout format" errors at `position`); the peeked bytes stay
    // in the lookahead, so the reader that follows starts at the same byte.
    bool detect_format(LayoutFormat& format, ErrorHandler& error);

protected:
    // `n` bytes straight from the source's buffer, or null; the default buffers nothing.
    virtual const uint8_t* take_buffered(std::size_t /*n*/) { return nullptr; }
    virtual std::span<const uint8_t> buffered_bytes() { return {}; }

private:
    bool read_rest(uint8_t* data, std::size_t n, std::size_t done, uint64_t start, ErrorHandler& error,
                   const char* what);
};

// A file read through a byte cursor with its own buffer.
class FileInputStream : public InputStream {
public:
    std::unique_ptr<FileSource> file;
    std::string path;

    // A file that does not open leaves `file` null with "layout file <path> at byte 0: <system text>".
    FileInputStream(const std::string& utf8_path, ErrorHandler& error);

    bool is_open() const { return file != nullptr; }
    uint64_t size() const { return file ? file->size() : 0; }
    bool read(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) override;

protected:
    const uint8_t* take_buffered(std::size_t n) override { return cursor_ ? cursor_->take(n) : nullptr; }
    std::span<const uint8_t> buffered_bytes() override {
        return cursor_ ? cursor_->buffered() : std::span<const uint8_t>();
    }

private:
    std::unique_ptr<ByteCursor> cursor_;
};

// Bytes held in memory.
class MemoryInputStream : public InputStream {
public:
    explicit MemoryInputStream(std::string bytes);
    bool read(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) override;

protected:
    const uint8_t* take_buffered(std::size_t n) override;
    std::span<const uint8_t> buffered_bytes() override;

private:
    std::string bytes_;
    std::size_t next_ = 0;
};

class OutputStream {
public:
    // Bytes written through write_all: the offset of the next byte of the output.
    uint64_t position = 0;

    virtual ~OutputStream() = default;
    virtual bool write(const uint8_t* data, std::size_t count, ErrorHandler& error) = 0;
    virtual bool flush(ErrorHandler& error) = 0;

    // write, advancing `position`; a failure without a recorded error is "<what> at byte <n>: write failed".
    bool write_all(const uint8_t* data, std::size_t count, ErrorHandler& error, const char* what);
};

// A file written in full or not at all: the bytes go to a new temporary file beside the target (the file
// its symbolic links name), which `commit` renames over the target after the final flush. Without a
// successful commit the temporary file is removed, so an existing target stays unchanged and no partial
// file appears. A device or fifo target is written in place (ReplacingFile).
class FileOutputStream : public OutputStream {
public:
    std::FILE* file = nullptr;
    std::string path;

    FileOutputStream(const std::string& utf8_path, ErrorHandler& error);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    bool is_open() const { return file != nullptr; }
    bool write(const uint8_t* data, std::size_t count, ErrorHandler& error) override;
    bool flush(ErrorHandler& error) override;
    // Flushes, closes and moves the file into place; false (temporary file removed) on failure.
    bool commit(ErrorHandler& error);

private:
    ReplacingFile target_;
    void discard();
};

// Everything written, in `bytes`.
class MemoryOutputStream : public OutputStream {
public:
    std::string bytes;
    bool write(const uint8_t* data, std::size_t count, ErrorHandler& error) override;
    bool flush(ErrorHandler& error) override { return true; }
};

// Writes blocks to a stream on a thread of its own, in the order given, so that the caller fills the next
// block meanwhile. The stream receives the same writes (same sizes, same labels) as from the caller, so a
// failure carries the same message and byte; it is reported by the first call after it. The caller leaves
// the stream alone until `finish` returns.
class BackgroundWriter {
public:
    // At most `blocks` blocks wait or are being written at a time.
    BackgroundWriter(OutputStream& stream, std::size_t blocks);
    // Drops what is still queued (after a failure of the caller) and stops the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues block[0, fill) and hands back an empty block of the same size to fill (waiting while `blocks`
    // are queued); false, with the stream's failure, when an earlier block failed.
    bool write(std::vector<uint8_t>& block, std::size_t fill, ErrorHandler& error, const char* what);
    // Waits until every queued block is written; false with the failure if one failed.
    bool finish(ErrorHandler& error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// "layout file <path>" with the system's text for errno.
void report_file_error(ErrorHandler& error, const std::string& path, uint64_t offset, int error_number);

}  // namespace lumo::layout
