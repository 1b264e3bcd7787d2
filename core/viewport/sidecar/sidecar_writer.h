#pragma once

// Output of scene and direct field files: little-endian values appended to a temporary file beside the
// final one, with a running checksum over the covered bytes and one over the current chunk. The file is
// published by syncing it to the disk, renaming it onto the final name and syncing the directory; a write
// that fails removes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/units.h"
#include "viewport/sidecar/sidecar_format.h"

namespace lumo {

// Checksums of finished chunks, read back from the file by helper threads while the writing goes on: a
// thread takes four waiting chunks at once (what is left once finish() is called) and hashes them in step.
class ViewportChunkHasher {
public:
    // Up to `threads` helper threads (at least one) reading from `fd`.
    ViewportChunkHasher(int fd, unsigned threads);
    ViewportChunkHasher(const ViewportChunkHasher&) = delete;
    ViewportChunkHasher& operator=(const ViewportChunkHasher&) = delete;
    // Drops what is queued and joins the threads.
    ~ViewportChunkHasher();
    // Queues the chunk of `size` bytes at file offset `offset`, which are in the file. Once hashed, the
    // chunk's write-back to the disk is started, so that little is left for the sync at publishing.
    void add(uint64_t offset, uint64_t size);
    // Waits for every queued chunk and stops the threads: the checksums by file offset; false when a read
    // failed. What is still waiting is shared out among the helper threads and up to `threads` more (0: every
    // core; four at most), the calling one among them.
    bool finish(std::unordered_map<uint64_t, uint64_t>& checksums, unsigned threads = 1);

private:
    void run();
    int fd_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<uint64_t, uint64_t>> queue_;
    std::vector<std::pair<uint64_t, uint64_t>> done_;
    bool closing_ = false;
    bool failed_ = false;
    std::vector<std::thread> threads_;
};

// Writes the full buffers of writers of one file on a helper thread, in the order they are handed over, so
// that copying them into the file overlaps the writers' work; chunks handed over after a buffer go to their
// hasher once the buffer is in the file.
class ViewportWriteQueue {
public:
    // At most `limit` buffers wait (at least one); without a thread every buffer is written at once.
    ViewportWriteQueue(int fd, std::size_t limit);
    ViewportWriteQueue(const ViewportWriteQueue&) = delete;
    ViewportWriteQueue& operator=(const ViewportWriteQueue&) = delete;
    // Drops what waits and joins the thread.
    ~ViewportWriteQueue();
    // Takes `bytes` to be written at `offset` (leaving an empty buffer in their place), then `chunks` (file
    // offset, size) for `hasher`; false once a write has failed.
    bool put(std::vector<uint8_t>& bytes, uint64_t offset, std::vector<std::pair<uint64_t, uint64_t>> chunks,
             ViewportChunkHasher* hasher, bool write_behind = false);
    // Waits until everything handed over is written and passed on; false when a write failed.
    bool drain();

private:
    struct Item {
        std::vector<uint8_t> bytes;
        uint64_t offset = 0;
        std::vector<std::pair<uint64_t, uint64_t>> chunks;
        ViewportChunkHasher* hasher = nullptr;
        bool write_behind = false;
    };
    bool write(Item& item);
    void run();
    int fd_;
    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::vector<std::vector<uint8_t>> spare_;
    bool busy_ = false;
    bool closing_ = false;
    bool failed_ = false;
    std::thread thread_;
};

// Brings a new file's pages into the page cache ahead of the writes that will fill them: the file is given
// a size its writes will reach anyway, and ranges below it, which hold no data yet, are read in (as zeros)
// by helper threads. Writes then fill pages that are there instead of adding them one at a time, which is
// much slower on some machines. Only a hint: the file's content is what the writes put there.
class ViewportPagePrefetch {
public:
    // `size`: at most the file's final size. Ranges are read in pieces, the pieces of all ranges taken in
    // step (by their place within their range), on up to `threads` threads.
    ViewportPagePrefetch(int fd, uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                         unsigned threads);
    ViewportPagePrefetch(const ViewportPagePrefetch&) = delete;
    ViewportPagePrefetch& operator=(const ViewportPagePrefetch&) = delete;
    // Stops after the pieces being read and joins the threads.
    ~ViewportPagePrefetch();

private:
    void run();
    int fd_;
    std::vector<std::pair<uint64_t, uint64_t>> pieces_;
    std::atomic<std::size_t> next_{0};
    std::vector<std::thread> threads_;
};

// Removes temporary files "<name>.lmvs.tmp.<pid>.<counter>" (and ".lmvl") that a process which no longer
// runs left in `directory`: regular files (links and other kinds are never followed nor removed) of the
// effective user, of another process id than this one, not modified for `min_age_seconds`. The number
// removed; a directory that cannot be read gives 0.
std::size_t sweep_stale_temporaries(const std::string& directory, uint64_t min_age_seconds);

class ViewportSidecarWriter {
public:
    ViewportSidecarWriter() = default;
    ViewportSidecarWriter(const ViewportSidecarWriter&) = delete;
    ViewportSidecarWriter& operator=(const ViewportSidecarWriter&) = delete;
    // Removes the temporary file unless it was published.
    ~ViewportSidecarWriter();

    // Creates "<final>.tmp.<pid>.<counter>" exclusively (never through a link), mode 0600; a name that
    // exists already takes the next counter value.
    bool open_temporary(const std::string& final_path);
    const std::string& temporary_path() const { return temporary_; }
    // Writes into the file of `owner` from `offset` on (the owner keeps the file); flush() when done.
    bool share_file(const ViewportSidecarWriter& owner, uint64_t offset);
    // For a small file without helper threads (no hasher, queue or prefetch): from now on, what this writer
    // and the writers that share its file later flush is kept in memory and goes into the file in one write
    // when the file is finished, synced or read back, or the kept bytes pass GATHER_LIMIT_BYTES.
    bool gather();
    // Moves on to `offset` (not before the current position), leaving the bytes between to another writer.
    bool skip_to(uint64_t offset);
    bool flush();
    // Flushes and writes the file's data to the disk (publish() then has little left to sync).
    bool sync_data();
    // The file descriptor, for reads of flushed bytes (-1 when none is open).
    int descriptor() const { return fd_; }

    bool write_bytes(const void* bytes, std::size_t size);
    // The same as write_bytes for `size` bytes outside the running checksums (neither is on), written in
    // pieces of `piece` bytes on up to `threads` threads (0: every core).
    bool write_pieces(const uint8_t* bytes, uint64_t size, uint64_t piece, unsigned threads);
    bool write_version() { return write_u16(1); }
    bool write_u16(uint16_t value);
    bool write_u32(uint32_t value);
    bool write_u64(uint64_t value);
    bool write_string(const std::string& text);
    bool write_box(const IntBox& box);
    uint64_t position() const { return position_; }

    void begin_chunk(ViewportChunkDescriptor& descriptor, uint32_t section, uint32_t part, uint64_t byte_offset,
                     uint64_t first_element, const uint64_t start[6]);
    void end_chunk(ViewportChunkDescriptor& descriptor, uint64_t element_size,
                   std::vector<ViewportChunkDescriptor>& descriptors, const uint64_t end[6]);

    // Fills in the checksums of chunks begun while `defer_chunk_hashes` was set: those of `hasher` (which
    // is finished), the others from the file's bytes on up to `threads` threads (0: every core);
    // `section_offsets` holds the file offset of each section by number minus one. All writers of the file
    // must have flushed.
    bool hash_chunks_from_file(std::vector<ViewportChunkDescriptor>& descriptors, const uint64_t* section_offsets,
                               unsigned threads);
    // Writes `value` at `offset` (outside the hashes), after the buffered bytes.
    bool patch_u64(uint64_t offset, uint64_t value);
    // Flushes, syncs and closes the file, renames it onto the final name and syncs the directory; a failure
    // removes the temporary file (an old file under the final name stays).
    bool publish();
    // Closes and removes the temporary file.
    void abandon();

    uint64_t header_hash = FNV_OFFSET_BASIS;
    uint64_t chunk_hash = FNV_OFFSET_BASIS;
    bool hash_header = false;
    bool hash_chunk = false;
    // Chunks begun while set are not hashed as they are written (see hash_chunks_from_file).
    bool defer_chunk_hashes = false;
    // With `defer_chunk_hashes`: receives each such chunk once its bytes are in the file.
    ViewportChunkHasher* hasher = nullptr;
    // Start the write-back to the disk of what each flush writes (the sync at publishing then has less to wait
    // for); for writers on a helper thread.
    bool write_behind = false;
    // When set: flushes hand the buffer to this queue (for a writer sharing its file); call its drain() before
    // reading the bytes back or publishing.
    ViewportWriteQueue* queue = nullptr;

    // Bytes kept in memory by gather() at most; beyond, they are written out and the rest goes to the file.
    static constexpr uint64_t GATHER_LIMIT_BYTES = uint64_t(4) << 20;

private:
    // The bytes kept by gather(), shared with the writers of the same file; `open` until written out.
    struct Gathered {
        std::vector<uint8_t> bytes;
        bool open = true;
    };
    // Writes `size` bytes at `offset`: into the kept bytes while they are open, else into the file.
    bool put(const uint8_t* bytes, std::size_t size, uint64_t offset);
    // Writes the kept bytes into the file in one call; later writes go to the file.
    bool write_gathered();
    // Hands the finished chunks whose bytes are flushed to the hasher.
    void pass_flushed_chunks();
    // Removes the finished chunks that end by `end` and calls sink(offset, size) for each, in order.
    template <class Sink>
    void take_chunks_ending_by(uint64_t end, Sink&& sink);

    int fd_ = -1;
    bool failed_ = false;
    bool shared_ = false;
    uint64_t position_ = 0;
    uint64_t flushed_ = 0;
    std::vector<uint8_t> buffer_;
    std::string final_;
    std::string temporary_;
    uint64_t chunk_start_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> unflushed_chunks_;  // file offset, size
    std::shared_ptr<Gathered> gathered_;
};

// size + 8 + the text's length; false when that passes 2^64 - 1.
bool add_string_size(uint64_t& size, const std::string& text);

}  // namespace lumo
