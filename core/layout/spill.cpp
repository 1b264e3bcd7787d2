/*
 * Creates temporary record files and moves origins into and between them. A caller takes a handle
 * from create_spill_file, writes single origins or copies counted runs at the current file
 * positions, and closes it with close_spill_file. Both transfer functions accept a null handle and
 * report it as an ordinary failure.
 */
#include "layout/spill.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/text_encoding.h"

namespace lumo::layout {

namespace {

std::atomic<uint64_t> spill_counter{0};

}  // namespace

std::FILE* create_spill_file(const std::string& temp_dir) {
    if (temp_dir.empty()) return std::tmpfile();
    std::random_device device;
    std::mt19937_64 random(device());
    // O_EXCL refuses a name that already exists, so a clash only costs one attempt; the counter
    // separates calls within the process, the random number separates processes.
    for (int attempt = 0; attempt < 8; attempt++) {
        const std::string name = temp_dir + "/lumora_" + std::to_string(spill_counter.fetch_add(1)) + "_" +
                                 std::to_string(random()) + ".tmp";
        const std::string native = native_file_name(name);
        const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        // All access goes through the handle from here on.
        ::unlink(native.c_str());
        // On success the handle owns the descriptor, so it is closed here only when fdopen fails.
        if (std::FILE* file = ::fdopen(fd, "w+b")) return file;
        ::close(fd);
    }
    return nullptr;
}

void close_spill_file(std::FILE* file) {
    if (file) std::fclose(file);
}

bool write_origin(std::FILE* file, const IntPoint& origin, ErrorHandler& error, const std::string& what) {
    const OriginRecord record{origin.x, origin.y};
    if (file && std::fwrite(&record, sizeof(record), 1, file) == 1) return true;
    error.set_error(what + ": unable to write temporary origin");
    return false;
}

bool copy_origins(std::FILE* source, uint64_t count, std::FILE* destination, ErrorHandler& error,
                  const std::string& what) {
    if (count == 0) return true;
    constexpr std::size_t BLOCK = 4096;
    std::vector<OriginRecord> buffer(BLOCK);
    while (count > 0) {
        // A count of 10000 is copied as 4096, 4096 and 1808 records.
        const std::size_t n = std::size_t(std::min<uint64_t>(count, BLOCK));
        if (!source || !destination || std::fread(buffer.data(), sizeof(OriginRecord), n, source) != n ||
            std::fwrite(buffer.data(), sizeof(OriginRecord), n, destination) != n) {
            error.set_error(what + ": unable to copy temporary origins");
            return false;
        }
        count -= n;
    }
    return true;
}

}  // namespace lumo::layout
