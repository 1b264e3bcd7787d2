// Temporary files, little-endian output with running checksums, and publication by rename.

#include "viewport/sidecar/sidecar_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "base/file_io.h"
#include "base/parallel.h"

namespace lumo {

namespace {

// Shared by the whole process, so two writers for the same final path still get different
// temporary names.
std::atomic<uint64_t> temporary_counter{0};
// 1 MiB. Writes of at least this size skip the copy into the buffer, unless a queue is set.
constexpr std::size_t BUFFER_SIZE = 1 << 20;
// Queued chunks a hasher thread takes at once and hashes in step.
constexpr std::size_t BATCH = 4;
// Threads that finish() adds at most: each holds BATCH chunks' bytes.
constexpr unsigned FINISHING_THREADS = 4;

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives "." because it lies in the working
// directory.
std::string parent_directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// Asks the kernel to start writing the range's dirty pages to the disk without waiting for them: a hint,
// the sync at publishing still makes the file durable.
void start_write_back(int fd, uint64_t offset, uint64_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (size > 0) ::sync_file_range(fd, off64_t(offset), off64_t(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)size;
#endif
}

}  // namespace

ViewportChunkHasher::ViewportChunkHasher(int fd, unsigned threads) : fd_(fd) {
    threads = std::max(1u, threads);
    try {
        for (unsigned t = 0; t < threads; t++) threads_.emplace_back([this] { run(); });
    } catch (...) {
        // Fewer threads; with none, finish() hashes every chunk.
    }
}

// Clearing the queue makes each thread return once its current batch is done, so chunks that were
// not taken are never hashed. The descriptor must stay open until the joins return.
ViewportChunkHasher::~ViewportChunkHasher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void ViewportChunkHasher::add(uint64_t offset, uint64_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(offset, size);
    }
    ready_.notify_one();
}

// Body of the helper threads and also of the calls that finish() makes. The mutex is held except
// while a batch is read and hashed, so the queue, the results and the flags are touched only under
// it.
void ViewportChunkHasher::run() {
    std::vector<uint8_t> bytes[BATCH];
    std::pair<uint64_t, uint64_t> taken[BATCH];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Chunks are taken four at a time while the writing goes on, the rest once it is done.
        ready_.wait(lock, [this] { return closing_ || queue_.size() >= BATCH; });
        // An empty queue here means that closing_ is set. After closing, what is left goes out in
        // batches of up to BATCH: ten queued chunks are taken as 4, 4 and 2.
        if (queue_.empty()) return;
        std::size_t count = 0;
        while (count < BATCH && !queue_.empty()) {
            taken[count++] = queue_.front();
            queue_.pop_front();
        }
        lock.unlock();
        bool ok = true;
        const uint8_t* data[BATCH];
        std::size_t sizes[BATCH];
        uint64_t checksums[BATCH];
        for (std::size_t k = 0; k < count && ok; k++) {
            const auto [offset, size] = taken[k];
            // The bound is checked before the resize, so a wrong size cannot ask for more than one
            // chunk's memory per slot.
            ok = size <= SIDECAR_CHUNK_BYTES;
            if (!ok) break;
            bytes[k].resize(std::size_t(size));
            ok = pread_all(fd_, bytes[k].data(), bytes[k].size(), offset);
            data[k] = bytes[k].data();
            sizes[k] = bytes[k].size();
        }
        if (ok) {
            fnv1a64_ranges(data, sizes, checksums, count);
            for (std::size_t k = 0; k < count; k++) start_write_back(fd_, taken[k].first, taken[k].second);
        }
        lock.lock();
        // A failed batch adds no checksums at all, and failed_ then makes finish() return false.
        if (ok) {
            for (std::size_t k = 0; k < count; k++) done_.emplace_back(taken[k].first, checksums[k]);
        } else {
            failed_ = true;
        }
    }
}

// Ends the hashing: the remaining chunks are worked off by the helpers and by up to
// FINISHING_THREADS further calls of run(). All add() calls have to come before this one. Zero
// threads means as many as there are cores, under the same cap.
bool ViewportChunkHasher::finish(std::unordered_map<uint64_t, uint64_t>& checksums, unsigned threads) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    if (threads == 0) threads = available_cores();
    threads = std::min(threads, FINISHING_THREADS);
    // One run() per thread. A call that starts late finds the queue empty and returns at once.
    parallel_for(threads, threads, [this](std::size_t) { run(); });
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    // No lock is needed, as every thread that appended to done_ has ended. The keys are absolute
    // file offsets.
    for (const auto& [offset, checksum] : done_) checksums[offset] = checksum;
    return !failed_;
}

namespace {

constexpr uint64_t PREFETCH_PIECE = uint64_t(8) << 20;

}  // namespace

// Grows the file to its final size, then has threads ask for its pages ahead of the writes. A file
// already longer than size is left uncut. In that case, or when a system call fails, there are no
// pieces and no threads, and writing works without the prefetch.
ViewportPagePrefetch::ViewportPagePrefetch(int fd, uint64_t size,
                                           const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                           unsigned threads)
    : fd_(fd) {
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0 || uint64_t(status.st_size) > size ||
        size > uint64_t(std::numeric_limits<off_t>::max()) || ::ftruncate(fd, off_t(size)) != 0)
        return;
    std::vector<std::pair<double, std::pair<uint64_t, uint64_t>>> order;
    for (const auto& [start, length] : ranges) {
        if (start >= size || length == 0) continue;
        // Clamping the length by size - start avoids computing start + length, which could
        // overflow.
        const uint64_t end = start + std::min(length, size - start);
        for (uint64_t at = start; at < end; at += PREFETCH_PIECE)
            order.push_back({double(at - start) / double(end - start), {at, std::min(PREFETCH_PIECE, end - at)}});
    }
    // Sorting by the fraction of its range at which a piece starts makes all ranges advance
    // together. With ranges A of 32 MiB and B of 16 MiB, A's pieces start at 0, 0.25, 0.5 and 0.75
    // and B's at 0 and 0.5, so the order is A0, B0, A1, A2, B1, A3. The stable sort keeps the
    // given range order on ties.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // pieces_ has to be complete before the first thread starts, because run() reads it without a
    // lock.
    for (const auto& piece : order) pieces_.push_back(piece.second);
    threads = std::min<std::size_t>(std::max(1u, threads), pieces_.size());
    try {
        for (unsigned t = 0; t < threads; t++) threads_.emplace_back([this] { run(); });
    } catch (...) {
        // Fewer threads, or none: the writes then add the pages themselves.
    }
}

// Moving next_ to the end makes each thread stop after the piece it is on, so the destructor does
// not wait for the whole list.
ViewportPagePrefetch::~ViewportPagePrefetch() {
    next_ = pieces_.size();
    for (std::thread& thread : threads_) thread.join();
}

void ViewportPagePrefetch::run() {
    for (;;) {
        // The atomic increment gives each index to one thread only. Running past the end is
        // harmless, since the index is checked before use.
        const std::size_t k = next_.fetch_add(1);
        if (k >= pieces_.size()) return;
#ifdef __linux__
        ::readahead(fd_, off64_t(pieces_[k].first), std::size_t(pieces_[k].second));
#else
        ::posix_fadvise(fd_, off_t(pieces_[k].first), off_t(pieces_[k].second), POSIX_FADV_WILLNEED);
#endif
    }
}

// The limit is raised to at least 1; with 0, put() would wait for room that never comes.
ViewportWriteQueue::ViewportWriteQueue(int fd, std::size_t limit) : fd_(fd), limit_(std::max<std::size_t>(1, limit)) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // No helper: put() writes each buffer itself.
    }
}

// Buffers still queued are dropped, not written. A caller that needs them in the file has to call
// drain() first. A write already under way is finished before the join returns.
ViewportWriteQueue::~ViewportWriteQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The bytes go to the file before their chunks go to the hasher, which reads them back through the
// descriptor. An item may carry chunks without bytes. The hasher is used only when there are
// chunks, so it may be null otherwise.
bool ViewportWriteQueue::write(Item& item) {
    if (!item.bytes.empty()) {
        if (!pwrite_all(fd_, item.bytes.data(), item.bytes.size(), item.offset)) return false;
        if (item.write_behind) start_write_back(fd_, item.offset, item.bytes.size());
    }
    for (const auto& [offset, size] : item.chunks) item.hasher->add(offset, size);
    return true;
}

// Takes the caller's buffer by swapping and hands back an empty one, recycled where possible. With
// the helper thread, true means queued, not written: a write error shows up in a later put() or in
// drain(). After a failure, the bytes passed in are not kept.
bool ViewportWriteQueue::put(std::vector<uint8_t>& bytes, uint64_t offset,
                             std::vector<std::pair<uint64_t, uint64_t>> chunks, ViewportChunkHasher* hasher,
                             bool write_behind) {
    Item item;
    item.bytes.swap(bytes);
    item.offset = offset;
    item.chunks = std::move(chunks);
    item.hasher = hasher;
    item.write_behind = write_behind;
    // Without a helper the write happens here, and the caller gets its own buffer back with its
    // capacity.
    if (!thread_.joinable()) {
        const bool ok = !failed_ && write(item);
        failed_ = failed_ || !ok;
        item.bytes.clear();
        bytes.swap(item.bytes);
        return ok;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks the writer while limit_ items wait. The helper removes an item before writing it, so
    // up to limit_ + 1 buffers can be held at a time.
    changed_.wait(lock, [this] { return failed_ || queue_.size() < limit_; });
    if (failed_) return false;
    queue_.push_back(std::move(item));
    if (!spare_.empty()) {
        bytes.swap(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    // put(), run() and drain() wait on the same condition variable for different things, so all of
    // them have to be woken.
    changed_.notify_all();
    return true;
}

void ViewportWriteQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        // The item has left the queue but is not yet in the file; busy_ keeps drain() from
        // returning in between.
        busy_ = true;
        lock.unlock();
        bool ok = false;
        // An exception leaving the thread's function would end the process, so it is turned into a
        // failed write.
        try {
            ok = write(item);
        } catch (...) {
        }
        // clear() keeps the capacity, which is what makes the buffer worth passing back through
        // spare_.
        item.bytes.clear();
        lock.lock();
        busy_ = false;
        // After one failed write the rest is discarded, since the file is already incomplete.
        // failed_ is never reset, so every later put() and drain() returns false.
        if (!ok) {
            failed_ = true;
            queue_.clear();
        }
        if (item.bytes.capacity() > 0) {
            try {
                spare_.push_back(std::move(item.bytes));
            } catch (...) {
                // No room to keep it: the buffer is dropped and put() lets the writer keep its own.
            }
        }
        changed_.notify_all();
    }
}

// Waits until everything queued has been written and its chunks passed to the hasher, or until a
// write has failed. Only after this returns true do the file's contents match what was put.
bool ViewportWriteQueue::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || (queue_.empty() && !busy_); });
    return !failed_;
}

// A writer that owns its file and has not published it removes the temporary. After publish() both
// the descriptor and the name are cleared, so this does nothing.
ViewportSidecarWriter::~ViewportSidecarWriter() {
    if (!shared_) abandon();
}

// Lets this writer put its output at offset in the owner's file. The descriptor is borrowed: the
// owner must keep it open while this writer is in use, and only the owner can publish. Fails if
// this writer already has a file or the owner has none.
bool ViewportSidecarWriter::share_file(const ViewportSidecarWriter& owner, uint64_t offset) {
    if (fd_ >= 0 || owner.fd_ < 0) return false;
    fd_ = owner.fd_;
    shared_ = true;
    gathered_ = owner.gathered_;
    position_ = flushed_ = offset;
    return true;
}

// Keeps the start of the file in memory until it grows past a limit or is needed on disk. Refused
// with a hasher or a queue, because those read and write through the descriptor and would bypass
// the bytes held here. Writers that share the file must be attached afterwards to get the same
// image.
bool ViewportSidecarWriter::gather() {
    if (fd_ < 0 || shared_ || gathered_ || hasher || queue) return false;
    gathered_ = std::make_shared<Gathered>();
    return true;
}

// Stores bytes at an absolute offset, in the gathered image while that is open, otherwise in the
// file. A gap is filled with zeros: with 100 bytes kept, 8 bytes at offset 200 grow the image to
// 208 bytes. Nothing here locks the image, so writers sharing it must not write at the same time
// while it is open.
bool ViewportSidecarWriter::put(const uint8_t* bytes, std::size_t size, uint64_t offset) {
    if (gathered_ && gathered_->open) {
        std::vector<uint8_t>& kept = gathered_->bytes;
        // The first comparison keeps the subtraction from wrapping, and the subtraction avoids an
        // overflow in offset + size.
        if (offset <= GATHER_LIMIT_BYTES && size <= GATHER_LIMIT_BYTES - offset) {
            if (offset + size > kept.size()) kept.resize(std::size_t(offset + size));
            if (size != 0) std::memcpy(kept.data() + offset, bytes, size);  // an empty buffer's data() may be null
            return true;
        }
        // The image has to reach the file before these bytes do; written later, it could overwrite
        // them with older contents.
        if (!write_gathered()) return false;
    }
    return pwrite_all(fd_, bytes, size, offset);
}

bool ViewportSidecarWriter::write_gathered() {
    if (!gathered_ || !gathered_->open) return true;
    // Closed for all writers sharing the image, so their next put() goes straight to the file.
    gathered_->open = false;
    std::vector<uint8_t> kept;
    kept.swap(gathered_->bytes);
    return kept.empty() || pwrite_all(fd_, kept.data(), kept.size(), 0);
}

// Moves forward only, and flushes first because the buffer always stands for one unbroken range
// starting at flushed_.
bool ViewportSidecarWriter::skip_to(uint64_t offset) {
    if (offset < position_ || !flush()) return false;
    position_ = flushed_ = offset;
    return true;
}

// The temporary lies beside the final path, so the later rename stays within one directory. Its
// ending ".tmp.<pid>.<counter>" is what temporary_owner() parses, so the two must change together.
bool ViewportSidecarWriter::open_temporary(const std::string& final_path) {
    if (shared_) return false;
    final_ = final_path;
    const std::string pid = std::to_string(::getpid());
    for (int attempt = 0; attempt < 1000; attempt++) {
        std::string name = final_path + ".tmp." + pid + "." + std::to_string(temporary_counter.fetch_add(1));
        // O_EXCL makes an existing name an error, so another writer's file is never opened; only
        // that error leads to another try. Reading is needed as well as writing, because checksums
        // are computed from the file.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Passes on the chunks that lie wholly before end and closes up the others in place, in their
// order. With end at 100, chunks (0, 60) and (60, 40) go to the sink and (100, 50) stays. The sink
// must not change the list.
template <class Sink>
void ViewportSidecarWriter::take_chunks_ending_by(uint64_t end, Sink&& sink) {
    std::size_t kept = 0;
    for (const auto& chunk : unflushed_chunks_) {
        if (chunk.first + chunk.second <= end)
            sink(chunk.first, chunk.second);
        else
            unflushed_chunks_[kept++] = chunk;
    }
    unflushed_chunks_.resize(kept);
}

// Empties the buffer into the queue, the gathered image or the file. With a queue, flushed_
// advances when the buffer is queued, so success does not yet mean the bytes are in the file. Any
// failure sets failed_, which makes later writes fail too.
bool ViewportSidecarWriter::flush() {
    if (fd_ < 0 || failed_) return false;
    if (queue) {
        // The chunks that this buffer completes go to the hasher after it.
        const uint64_t end = flushed_ + buffer_.size();
        std::vector<std::pair<uint64_t, uint64_t>> complete;
        take_chunks_ending_by(end, [&](uint64_t offset, uint64_t size) { complete.emplace_back(offset, size); });
        // With an empty buffer, finished chunks are still queued, so they reach the hasher behind
        // the writes that hold their bytes.
        if (buffer_.empty() && complete.empty()) return true;
        const uint64_t at = flushed_;
        flushed_ = end;
        if (!queue->put(buffer_, at, std::move(complete), hasher, write_behind)) return !(failed_ = true);
        buffer_.clear();
        // put() may have handed back a buffer without storage when no spare was waiting.
        if (buffer_.capacity() < BUFFER_SIZE) buffer_.reserve(BUFFER_SIZE);
        return true;
    }
    if (!put(buffer_.data(), buffer_.size(), flushed_)) return !(failed_ = true);
    if (write_behind) start_write_back(fd_, flushed_, buffer_.size());
    flushed_ += buffer_.size();
    buffer_.clear();
    pass_flushed_chunks();
    return true;
}

// The hasher is not checked for null: end_chunk() lists chunks only when there is one.
void ViewportSidecarWriter::pass_flushed_chunks() {
    take_chunks_ending_by(flushed_, [this](uint64_t offset, uint64_t size) { hasher->add(offset, size); });
}

bool ViewportSidecarWriter::sync_data() {
    if (!flush()) return false;
    if (!write_gathered()) return !(failed_ = true);
    if (::fdatasync(fd_) != 0) return !(failed_ = true);
    return true;
}

// Updates the active checksums, then buffers or writes the bytes. As long as nothing fails,
// position_ equals flushed_ plus the buffered size.
bool ViewportSidecarWriter::write_bytes(const void* bytes, std::size_t size) {
    if (fd_ < 0 || failed_) return false;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (hash_header) header_hash = fnv1a64(p, size, header_hash);
    if (hash_chunk) chunk_hash = fnv1a64(p, size, chunk_hash);
    // With 1,000,000 bytes buffered, another 100,000 would pass the limit of 1,048,576, so the
    // buffer goes out first.
    if (buffer_.size() + size > BUFFER_SIZE && !flush()) return false;
    // The queue writes after this call has returned, when the caller's memory may be gone, so even
    // large data is copied.
    if (size >= BUFFER_SIZE && queue) {
        buffer_.insert(buffer_.end(), p, p + size);
        position_ += size;
        return flush();
    }
    // The buffer is empty here, as any buffered byte plus this size would have forced the flush
    // above. Writing directly at flushed_ therefore keeps the order.
    if (size >= BUFFER_SIZE) {
        if (!put(p, size, flushed_)) return !(failed_ = true);
        if (write_behind) start_write_back(fd_, flushed_, size);
        flushed_ += size;
        if (!unflushed_chunks_.empty()) pass_flushed_chunks();
    } else {
        buffer_.insert(buffer_.end(), p, p + size);
    }
    position_ += size;
    return true;
}

// Writes one large block from several threads, each piece at its own offset: size 10 with piece 4
// gives three pieces of 4, 4 and 2 bytes. Refused while a running checksum is active, since that
// needs the bytes in order. The buffer and the gathered image go out first because the threads
// write to the file directly.
bool ViewportSidecarWriter::write_pieces(const uint8_t* bytes, uint64_t size, uint64_t piece, unsigned threads) {
    if (hash_header || hash_chunk || queue || piece == 0 || !flush()) return false;
    if (!write_gathered()) return !(failed_ = true);
    const uint64_t start = flushed_;
    // Once a piece fails, pieces not yet started are skipped.
    std::atomic<bool> ok{true};
    parallel_for(std::size_t((size + piece - 1) / piece), threads, [&](std::size_t k) {
        const uint64_t offset = k * piece, n = std::min(piece, size - offset);
        if (!ok || !pwrite_all(fd_, bytes + offset, std::size_t(n), start + offset)) {
            ok = false;
            return;
        }
        if (write_behind) start_write_back(fd_, start + offset, n);
    });
    if (!ok) return !(failed_ = true);
    position_ = flushed_ = start + size;
    if (!unflushed_chunks_.empty()) pass_flushed_chunks();
    return true;
}

bool ViewportSidecarWriter::write_u16(uint16_t value) {
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    return write_bytes(bytes, 2);
}

bool ViewportSidecarWriter::write_u32(uint32_t value) {
    uint8_t bytes[4];
    store_le32(bytes, value);
    return write_bytes(bytes, 4);
}

bool ViewportSidecarWriter::write_u64(uint64_t value) {
    uint8_t bytes[8];
    store_le64(bytes, value);
    return write_bytes(bytes, 8);
}

// An eight-byte length, then the characters without a terminator: "abc" takes 11 bytes.
// add_string_size() counts the same layout.
bool ViewportSidecarWriter::write_string(const std::string& text) {
    return write_u64(text.size()) && write_bytes(text.data(), text.size());
}

bool ViewportSidecarWriter::write_box(const IntBox& box) {
    return write_u64(uint64_t(box.min.x)) && write_u64(uint64_t(box.min.y)) && write_u64(uint64_t(box.max.x)) &&
           write_u64(uint64_t(box.max.y));
}

// Resets the descriptor, so the caller has to set element_count between this call and end_chunk(),
// which derives the byte size from it. byte_offset counts from the start of the section, while
// chunk_start_ is a position in the file.
void ViewportSidecarWriter::begin_chunk(ViewportChunkDescriptor& descriptor, uint32_t section, uint32_t part,
                                        uint64_t byte_offset, uint64_t first_element, const uint64_t start[6]) {
    descriptor = ViewportChunkDescriptor{};
    descriptor.section = section;
    descriptor.part = part;
    descriptor.byte_offset = byte_offset;
    descriptor.first_element = first_element;
    std::memcpy(descriptor.start, start, sizeof(descriptor.start));
    chunk_hash = FNV_OFFSET_BASIS;
    hash_chunk = !defer_chunk_hashes;
    chunk_start_ = position_;
}

void ViewportSidecarWriter::end_chunk(ViewportChunkDescriptor& descriptor, uint64_t element_size,
                                      std::vector<ViewportChunkDescriptor>& descriptors, const uint64_t end[6]) {
    descriptor.byte_size = element_size * descriptor.element_count;
    std::memcpy(descriptor.end, end, sizeof(descriptor.end));
    // Zero marks a checksum still to be filled in by hash_chunks_from_file().
    descriptor.checksum = hash_chunk ? chunk_hash : 0;
    // Only a chunk whose written length matches its element count goes to the hasher; any other
    // keeps its zero and is read back later.
    if (!hash_chunk && hasher && position_ == chunk_start_ + descriptor.byte_size) {
        unflushed_chunks_.emplace_back(chunk_start_, descriptor.byte_size);
        // Large writes can be flushed before their chunk ends. Such a chunk is passed on now
        // instead of waiting for the next flush; with a queue it goes through flush() to stay
        // behind its bytes.
        if (chunk_start_ + descriptor.byte_size <= flushed_) {
            if (queue)
                flush();
            else
                pass_flushed_chunks();
        }
    }
    hash_chunk = false;
    descriptors.push_back(descriptor);
}

// Fills in the checksums that are still zero, from the hasher's results where they exist and
// otherwise by reading the chunk. section_offsets holds one file offset per section, with section
// 1 at index 0.
bool ViewportSidecarWriter::hash_chunks_from_file(std::vector<ViewportChunkDescriptor>& descriptors,
                                                  const uint64_t* section_offsets, unsigned threads) {
    if (!flush()) return false;
    // Chunks without a checksum are read back from the file.
    for (const ViewportChunkDescriptor& d : descriptors)
        if (d.checksum == 0) {
            // The chunks are read through the descriptor, so gathered bytes have to be in the file
            // first.
            if (!write_gathered()) return !(failed_ = true);
            break;
        }
    std::unordered_map<uint64_t, uint64_t> hashed;
    if (hasher && !hasher->finish(hashed, threads)) return false;
    std::atomic<bool> ok{true};
    // Each call changes only its own descriptor and the map is only read, so no lock is needed.
    parallel_for(descriptors.size(), threads, [&](std::size_t i) {
        ViewportChunkDescriptor& d = descriptors[i];
        if (d.checksum != 0) return;
        if (d.section >= 1 && d.section <= SIDECAR_SECTION_COUNT) {
            const auto found = hashed.find(section_offsets[d.section - 1] + d.byte_offset);
            if (found != hashed.end()) {
                d.checksum = found->second;
                return;
            }
        }
        std::vector<uint8_t> bytes;
        if (d.section < 1 || d.section > SIDECAR_SECTION_COUNT || d.byte_size > SIDECAR_CHUNK_BYTES) {
            ok = false;
            return;
        }
        bytes.resize(std::size_t(d.byte_size));
        if (!pread_all(fd_, bytes.data(), bytes.size(), section_offsets[d.section - 1] + d.byte_offset)) {
            ok = false;
            return;
        }
        d.checksum = fnv1a64(bytes.data(), bytes.size());
    });
    return ok;
}

// Overwrites eight bytes at an absolute offset, leaving position_ and the running checksums as
// they are. The flush comes first so that buffered bytes for the same place cannot land on top of
// the new value.
bool ViewportSidecarWriter::patch_u64(uint64_t offset, uint64_t value) {
    if (!flush()) return false;
    uint8_t bytes[8];
    store_le64(bytes, value);
    if (!put(bytes, 8, offset)) return !(failed_ = true);
    return true;
}

namespace {

// The rename is an entry in the directory, and syncing the directory makes it last through a
// crash. Errors are ignored because the file already has its final name.
void sync_directory_of(const std::string& path) noexcept {
    try {
        const int dir = ::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    } catch (...) {
        // No room for the directory's name: the rename stands without the directory's sync.
    }
}

bool all_digits(std::string_view text, std::size_t max_length) {
    if (text.empty() || text.size() > max_length) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The process id in a name "<hex>.lmvs.tmp.<pid>.<counter>" (or ".lmvl"); 0 for any other name.
pid_t temporary_owner(std::string_view name) {
    // "3fa.lmvs.tmp.412.7" gives 412. The part before the mark must be 1 to 16 lowercase hex
    // digits.
    const std::size_t mark = name.find(".lmv");
    if (mark == 0 || mark == std::string_view::npos || mark > 16) return 0;
    for (const char c : name.substr(0, mark))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    std::string_view rest = name.substr(mark + 4);
    if (rest.size() < 6 || (rest[0] != 's' && rest[0] != 'l') || rest.substr(1, 5) != ".tmp.") return 0;
    rest = rest.substr(6);
    const std::size_t dot = rest.find('.');
    // Nine digits keep the process id within the range of strtol, and 20 digits are enough for any
    // 64-bit counter.
    if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot), 9) || !all_digits(rest.substr(dot + 1), 20))
        return 0;
    const long pid = std::strtol(std::string(rest.substr(0, dot)).c_str(), nullptr, 10);
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? pid_t(pid) : 0;
}

}  // namespace

// Syncing before the rename means the final name never points to contents that are not yet on the
// disk. On failure the temporary is removed and an existing file at the final path stays as it
// was. Either way the writer has no file afterwards.
bool ViewportSidecarWriter::publish() {
    if (shared_ || fd_ < 0) return false;
    const bool written = flush() && write_gathered();
    const bool synced = written && ::fsync(fd_) == 0;
    // Closed even when the sync failed, so the descriptor does not leak.
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed || ::rename(temporary_.c_str(), final_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
        return false;
    }
    temporary_.clear();
    sync_directory_of(final_);
    return true;
}

// Removes temporaries left by processes that no longer exist and returns how many were deleted.
// Entries are looked up relative to the open directory, so renaming its path meanwhile does not
// redirect the deletions.
std::size_t sweep_stale_temporaries(const std::string& directory, uint64_t min_age_seconds) {
    const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return 0;
    }
    const pid_t self = ::getpid();
    const uid_t user = ::geteuid();
    const time_t now = ::time(nullptr);
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t owner = temporary_owner(entry->d_name);
        if (owner == 0 || owner == self) continue;
        struct stat status;
        // A modification time in the future is ruled out before the subtraction, whose negative
        // result would turn into a huge unsigned age.
        if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != user || now < status.st_mtime || uint64_t(now - status.st_mtime) < min_age_seconds)
            continue;
        // A process id that exists (or that this user may not signal) may still be writing the file.
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) removed++;
    }
    ::closedir(dir);
    return removed;
}

// A borrowed descriptor is only forgotten, since the owner closes it. Calling this twice is
// harmless, as both the descriptor and the name are cleared.
void ViewportSidecarWriter::abandon() {
    if (shared_) {
        fd_ = -1;
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool add_string_size(uint64_t& size, const std::string& text) {
    const uint64_t length = text.size();
    // The first test keeps the subtraction in the second from wrapping. On overflow size is left
    // unchanged.
    if (length > ~uint64_t(0) - 8 || size > ~uint64_t(0) - 8 - length) return false;
    size += 8 + length;
    return true;
}

}  // namespace lumo
