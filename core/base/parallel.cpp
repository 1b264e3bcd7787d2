#include "base/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo {

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return unsigned(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Threads kept waiting between calls: starting a thread costs as much as a few hundred microseconds of
// short work on a busy machine. One call at a time uses them; a call that finds them taken (a nested call,
// or one from another thread) starts threads of its own. Never destroyed, so that waiting threads need
// nothing at exit; a child process after fork starts with a new, empty pool.
class WorkerPool {
public:
    // Runs `work` on the calling thread and on up to `helpers` kept threads; false, without running it,
    // when another call holds the pool.
    bool run(std::size_t helpers, const std::function<void()>& work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (busy_) return false;
            busy_ = true;
            try {
                while (threads_ < helpers) {
                    std::thread(&WorkerPool::loop, this).detach();
                    threads_++;
                }
            } catch (...) {
                // Fewer threads than asked: the ones there and this one share the work.
            }
            job_ = &work;
            wanted_ = std::min(helpers, threads_);
        }
        for (std::size_t i = 0; i < helpers; i++) wake_.notify_one();
        work();
        std::unique_lock<std::mutex> lock(mutex_);
        // Threads that have not joined yet would find nothing left.
        wanted_ = 0;
        done_.wait(lock, [&] { return active_ == 0; });
        job_ = nullptr;
        busy_ = false;
        return true;
    }

    static WorkerPool& instance() {
        static const bool registered = [] {
            // The parent's pool stays reachable (its threads do not exist in the child).
            pthread_atfork(nullptr, nullptr, [] {
                abandoned_ = current_;
                current_ = new WorkerPool;
            });
            return true;
        }();
        (void)registered;
        static std::once_flag created;
        std::call_once(created, [] {
            if (!current_) current_ = new WorkerPool;
        });
        return *current_;
    }

private:
    static inline WorkerPool* current_ = nullptr;
    static inline WorkerPool* abandoned_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::size_t threads_ = 0;
    const std::function<void()>* job_ = nullptr;
    std::size_t wanted_ = 0;
    std::size_t active_ = 0;
    bool busy_ = false;

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return wanted_ > 0; });
            wanted_--;
            active_++;
            const std::function<void()>* job = job_;
            lock.unlock();
            (*job)();
            lock.lock();
            if (--active_ == 0) done_.notify_all();
        }
    }
};

}  // namespace

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
    if (threads == 0) threads = available_cores();
    const std::size_t workers = std::min<std::size_t>(threads, count);
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; i++) task(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const std::function<void()> work = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                task(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    if (!WorkerPool::instance().run(workers - 1, work)) {
        std::vector<std::thread> pool;
        pool.reserve(workers - 1);
        try {
            for (std::size_t t = 1; t < workers; t++) pool.emplace_back(work);
        } catch (...) {
            // Fewer threads than asked: the ones started and this one share the work.
        }
        work();
        for (auto& thread : pool) thread.join();
    }
    if (failure) std::rethrow_exception(failure);
}

namespace {

// Copies shorter than this are not worth waking a thread for.
constexpr std::size_t PARALLEL_COPY_BYTES = std::size_t(4) << 20;
// The copy is handed out in pieces of this size, so that a thread that starts late takes fewer of them.
constexpr std::size_t COPY_PIECE_BYTES = std::size_t(512) << 10;

}  // namespace

void copy_in_parallel(void* target, const void* source, std::size_t bytes) {
    if (bytes < PARALLEL_COPY_BYTES || available_cores() < 2) {
        if (bytes) std::memcpy(target, source, bytes);
        return;
    }
    auto* to = static_cast<unsigned char*>(target);
    const auto* from = static_cast<const unsigned char*>(source);
    parallel_for((bytes + COPY_PIECE_BYTES - 1) / COPY_PIECE_BYTES, 2, [&](std::size_t i) {
        const std::size_t begin = i * COPY_PIECE_BYTES;
        std::memcpy(to + begin, from + begin, std::min(COPY_PIECE_BYTES, bytes - begin));
    });
}

}  // namespace lumo
