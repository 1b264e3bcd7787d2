#pragma once

// Reading bytes: a cursor over a span in memory, or over a source (a file) whose bytes pass through a
// buffer that is refilled as reading goes on, so large inputs are never loaded whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// Bytes read by position.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Copies up to `count` bytes from `offset` into `data`; returns how many (fewer only at the end or
    // after a read error).
    virtual std::size_t read_at(uint64_t offset, uint8_t* data, std::size_t count) = 0;
};

// Bytes held in memory.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(uint64_t offset, uint8_t* data, std::size_t count) override;
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The bytes of an input stream (a string stream or a file stream), read in pieces.
class StreamSource : public ByteSource {
public:
    explicit StreamSource(std::shared_ptr<std::istream> stream);
    uint64_t size() const override { return size_; }
    std::size_t read_at(uint64_t offset, uint8_t* data, std::size_t count) override;

private:
    std::shared_ptr<std::istream> stream_;
    uint64_t size_ = 0;
};

// An open file, read in pieces.
class FileSource : public ByteSource {
public:
    // Null when the file cannot be opened or is not a regular file (errno tells why; a directory gives
    // EISDIR). The open never waits, so it may run with any lock held. The name is UTF-8.
    static std::unique_ptr<FileSource> open(const std::string& filename);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t size() const override { return size_; }
    std::size_t read_at(uint64_t offset, uint8_t* data, std::size_t count) override;

private:
    FileSource(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
    std::FILE* file_;
    uint64_t size_;
};

// A read position. A read past the end (or a failed source) fails the cursor: the read gives zeros and
// `ok()` stays false until `clear()`. Counts and lengths read from the bytes are checked against
// `remaining()` before they size anything.
class ByteCursor {
public:
    explicit ByteCursor(std::span<const uint8_t> bytes);
    explicit ByteCursor(std::string_view bytes);
    explicit ByteCursor(ByteSource& source, std::size_t buffer_size = 1 << 16);
    ByteCursor(const ByteCursor&) = delete;
    ByteCursor& operator=(const ByteCursor&) = delete;

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    void clear() { ok_ = true; }

    uint64_t size() const { return size_; }
    uint64_t position() const { return window_start_ + uint64_t(next_ - window_); }
    uint64_t remaining() const { return size_ - std::min(size_, position()); }
    // Moves to an offset (failing when it lies beyond the end).
    void seek(uint64_t offset);

    // One byte, or 0 (and failure) at the end.
    uint8_t byte() {
        if (next_ < end_) return *next_++;
        return refill_byte();
    }
    // The next `count` bytes when they are already buffered (the cursor moves past them); null otherwise,
    // with the cursor unchanged.
    const uint8_t* take(std::size_t count) {
        if (std::size_t(end_ - next_) < count) return nullptr;
        const uint8_t* bytes = next_;
        next_ += count;
        return bytes;
    }
    // The bytes buffered from the position on (the cursor does not move).
    std::span<const uint8_t> buffered() const { return {next_, std::size_t(end_ - next_)}; }
    // `count` bytes into `out`; false (and failure) when fewer remain.
    bool read(uint8_t* out, std::size_t count);
    // `count` bytes appended to `out`; false (and failure, nothing appended) when fewer remain.
    bool append(std::string& out, uint64_t count);

private:
    uint8_t refill_byte();
    // Loads the buffer from the source at the current position; false at the end.
    bool refill();

    ByteSource* source_ = nullptr;
    std::vector<uint8_t> buffer_;
    const uint8_t* window_ = nullptr;  // first byte of the span or buffer
    const uint8_t* next_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t window_start_ = 0;  // position of window_
    uint64_t size_ = 0;
    bool ok_ = true;
};

}  // namespace lumo
