#include "layout/streams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_encoding.h"

namespace lumo::layout {

void report_file_error(ErrorHandler& error, const std::string& path, uint64_t offset, int error_number) {
    error.set_error_at_byte("layout file " + path, offset, std::strerror(error_number));
}

// ---- input ----

bool InputStream::read_some(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) {
    count = 0;
    const std::size_t available = lookahead.size() - std::size_t(lookahead_position);
    const std::size_t m = std::min(available, n);
    if (m > 0) {
        std::memcpy(data, lookahead.data() + lookahead_position, m);
        lookahead_position += m;
        count = m;
        position += m;
    }
    if (lookahead_position >= lookahead.size()) {
        lookahead.clear();
        lookahead_position = 0;
    }
    if (count == n) return true;
    std::size_t delivered = 0;
    if (!read(data + count, n - count, delivered, error)) return false;
    count += delivered;
    position += delivered;
    return true;
}

bool InputStream::read_rest(uint8_t* data, std::size_t n, std::size_t done, uint64_t start, ErrorHandler& error,
                            const char* what) {
    while (done < n) {
        std::size_t count = 0;
        if (!read_some(data + done, n - done, count, error)) return false;
        if (count == 0) {
            error.set_error_at_byte(what, start, "truncated input");
            return false;
        }
        done += count;
    }
    return true;
}

bool InputStream::peek(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) {
    std::size_t available = lookahead.size() - std::size_t(lookahead_position);
    uint8_t scratch[4096];
    while (available < n) {
        std::size_t delivered = 0;
        if (!read(scratch, std::min<std::size_t>(n - available, sizeof(scratch)), delivered, error)) return false;
        if (delivered == 0) break;
        lookahead.insert(lookahead.end(), scratch, scratch + delivered);
        available += delivered;
    }
    count = std::min(available, n);
    if (count > 0) std::memcpy(data, lookahead.data() + lookahead_position, count);
    return true;
}

bool InputStream::read_fixed64(uint64_t& value, ErrorHandler& error, const char* what) {
    uint8_t bytes[8];
    if (!read_exact(bytes, 8, error, what)) return false;
    value = 0;
    for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
    return true;
}

bool InputStream::detect_format(LayoutFormat& format, ErrorHandler& error) {
    static constexpr char OASIS_MAGIC[] = "%SEMI-OASIS\r\n";
    format = LayoutFormat::None;
    uint8_t head[13];
    std::size_t k = 0;
    if (!peek(head, sizeof(head), k, error)) return false;
    if (k >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
        error.set_error_at_byte("layout format", position, "gzip input is not supported yet");
        return false;
    }
    if (k >= 4 && head[0] == 0x00 && head[1] == 0x06 && head[2] == 0x00 && head[3] == 0x02) {
        format = LayoutFormat::Gds;
        return true;
    }
    if (k == 0 || std::memcmp(head, OASIS_MAGIC, k) != 0) {
        error.set_error_at_byte("layout format", position, "unrecognized content signature");
        return false;
    }
    if (k == 13) {
        format = LayoutFormat::Oasis;
        return true;
    }
    error.set_error_at_byte("layout format", position, "truncated OASIS magic");
    return false;
}

FileInputStream::FileInputStream(const std::string& utf8_path, ErrorHandler& error) : path(utf8_path) {
    errno = 0;
    file = FileSource::open(utf8_path);
    if (!file) {
        report_file_error(error, path, 0, errno ? errno : ENOENT);
        return;
    }
    cursor_ = std::make_unique<ByteCursor>(*file, std::size_t(1) << 20);
}

bool FileInputStream::read(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler& error) {
    count = 0;
    if (!file) {
        error.set_error_at_byte("layout file " + path, position, "file is not open");
        return false;
    }
    const std::size_t m = std::size_t(std::min<uint64_t>(n, cursor_->remaining()));
    if (m == 0) return true;
    errno = 0;
    if (!cursor_->read(data, m)) {
        report_file_error(error, path, position, errno ? errno : EIO);
        return false;
    }
    count = m;
    return true;
}

MemoryInputStream::MemoryInputStream(std::string bytes) : bytes_(std::move(bytes)) {}

bool MemoryInputStream::read(uint8_t* data, std::size_t n, std::size_t& count, ErrorHandler&) {
    count = std::min(n, bytes_.size() - next_);
    if (count > 0) std::memcpy(data, bytes_.data() + next_, count);
    next_ += count;
    return true;
}

const uint8_t* MemoryInputStream::take_buffered(std::size_t n) {
    if (bytes_.size() - next_ < n) return nullptr;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bytes_.data()) + next_;
    next_ += n;
    return bytes;
}

std::span<const uint8_t> MemoryInputStream::buffered_bytes() {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()) + next_, bytes_.size() - next_};
}

// ---- output ----

bool OutputStream::write_all(const uint8_t* data, std::size_t count, ErrorHandler& error, const char* what) {
    if (write(data, count, error)) {
        position += count;
        return true;
    }
    if (error.level < 2) error.set_error_at_byte(what, position, "write failed");
    return false;
}

namespace {

std::atomic<uint64_t> temporary_counter{0};

// The directory part of a native name, with its trailing slash ("" for a bare name).
std::string directory_of(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

}  // namespace

FileOutputStream::FileOutputStream(const std::string& utf8_path, ErrorHandler& error) : path(utf8_path) {
    const std::string target = native_file_name(utf8_path);
    const std::string base = target.substr(directory_of(target).size());
    // A directory (or a name ending in a slash) cannot be replaced by a file.
    struct stat status;
    if (base.empty() || (::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
        report_file_error(error, path, 0, EISDIR);
        return;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        temporary_ = directory_of(target) + "." + base + "." + std::to_string(::getpid()) + "." +
                     std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
        fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        report_file_error(error, path, 0, errno);
        temporary_.clear();
        return;
    }
    // A file that replaces an existing one keeps its permissions.
    if (::stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::fchmod(fd, status.st_mode & 07777);
    file = ::fdopen(fd, "wb");
    if (!file) {
        const int failure = errno;
        ::close(fd);
        discard();
        report_file_error(error, path, 0, failure);
    }
}

FileOutputStream::~FileOutputStream() { discard(); }

void FileOutputStream::discard() {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

bool FileOutputStream::write(const uint8_t* data, std::size_t count, ErrorHandler& error) {
    if (!file) {
        error.set_error_at_byte("layout file " + path, position, "file is not open");
        return false;
    }
    errno = 0;
    if (std::fwrite(data, 1, count, file) == count) return true;
    report_file_error(error, path, position, errno ? errno : EIO);
    return false;
}

bool FileOutputStream::flush(ErrorHandler& error) {
    if (!file) {
        error.set_error_at_byte("layout file " + path, position, "file is not open");
        return false;
    }
    errno = 0;
    if (std::fflush(file) == 0) return true;
    report_file_error(error, path, position, errno ? errno : EIO);
    return false;
}

bool FileOutputStream::commit(ErrorHandler& error) {
    if (!flush(error)) {
        discard();
        return false;
    }
    errno = 0;
    const int closed = std::fclose(file);
    file = nullptr;
    if (closed != 0) {
        report_file_error(error, path, position, errno ? errno : EIO);
        discard();
        return false;
    }
    if (std::rename(temporary_.c_str(), native_file_name(path).c_str()) != 0) {
        report_file_error(error, path, position, errno);
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

bool MemoryOutputStream::write(const uint8_t* data, std::size_t count, ErrorHandler&) {
    bytes.append(reinterpret_cast<const char*>(data), count);
    return true;
}

}  // namespace lumo::layout
