#pragma once

// Two process-wide least-recently-used caches of connectivity results, keyed by byte strings that
// capture everything a result depends on. Keys are formed, values computed and dropped values destroyed
// outside the locks.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fnv_hash.h"

namespace lumo {

constexpr int64_t DEFAULT_NETLIST_CACHE_CAPACITY = 64;

// A key with its hash, computed once.
struct NetlistCacheKey {
    std::string bytes;
    uint64_t hash = 0;

    explicit NetlistCacheKey(std::string key_bytes) : bytes(std::move(key_bytes)), hash(fnv1a64(bytes.data(), bytes.size())) {}
    bool operator==(const NetlistCacheKey& other) const { return hash == other.hash && bytes == other.bytes; }
};

template <class Value>
class NetlistCache {
public:
    using Pointer = std::shared_ptr<const Value>;

    uint64_t generation() {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }

    Pointer lookup(const NetlistCacheKey& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        recency_.splice(recency_.end(), recency_, it->second.position);
        return it->second.value;
    }

    // Stores the value unless a clear happened since `snapshot`; a value stored meanwhile under the key wins.
    Pointer put(const NetlistCacheKey& key, Pointer value, uint64_t snapshot) {
        std::vector<Pointer> evicted;
        Pointer result;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (generation_ != snapshot) return value;
            auto it = entries_.find(key);
            if (it != entries_.end()) {
                recency_.splice(recency_.end(), recency_, it->second.position);
                result = it->second.value;
            } else {
                auto [inserted, fresh] = entries_.emplace(key, Entry{value, {}});
                recency_.push_back(&inserted->first);
                inserted->second.position = std::prev(recency_.end());
                evict(evicted);
                result = std::move(value);
            }
        }
        return result;
    }

    void clear() {
        Map old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_++;
            old.swap(entries_);
            recency_.clear();
        }
    }

    void set_capacity(int64_t capacity) {
        std::vector<Pointer> evicted;
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = capacity;
        evict(evicted);
        // `evicted` is destroyed after the lock is released (declared before it).
    }

    uint64_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    struct KeyHash {
        std::size_t operator()(const NetlistCacheKey& key) const noexcept { return std::size_t(key.hash); }
    };
    struct Entry {
        Pointer value;
        typename std::list<const NetlistCacheKey*>::iterator position;
    };
    using Map = std::unordered_map<NetlistCacheKey, Entry, KeyHash>;

    // With the mutex held.
    void evict(std::vector<Pointer>& evicted) {
        while (capacity_ > 0 && uint64_t(capacity_) < entries_.size()) {
            const NetlistCacheKey* oldest = recency_.front();
            recency_.pop_front();
            auto it = entries_.find(*oldest);
            evicted.push_back(std::move(it->second.value));
            entries_.erase(it);
        }
    }

    std::mutex mutex_;
    std::list<const NetlistCacheKey*> recency_;
    Map entries_;
    int64_t capacity_ = DEFAULT_NETLIST_CACHE_CAPACITY;
    uint64_t generation_ = 0;
};

struct ExtractionResult;
struct PortConnectivitySummary;

NetlistCache<ExtractionResult>& connectivity_cache();
NetlistCache<PortConnectivitySummary>& port_connectivity_cache();

}  // namespace lumo
