#pragma once

// The tables of a native stream: the records its index lists, by offset (reading), and the objects
// written to it, by id (writing). Both find an entry in constant time, whatever the number of records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/base_type.h"

namespace lumo {

struct IndexEntry {
    uint64_t offset = 0;
    uint8_t type = 0;
};

struct ObjectSlot {
    std::shared_ptr<BaseType> object;
    uint8_t type = 0;
};

// The records of a stream's index by offset, in ascending offset order. Offsets are bucketed by their
// high bits (about two entries per bucket), so a look-up compares with a few neighbours; records read
// in file order find their entries next to each other.
class ObjectTable {
public:
    using Entry = std::pair<uint64_t, ObjectSlot>;

    // Replaces the entries with the index's (offset, type) pairs, in index order: of entries with the
    // same offset the last one counts. `span` is the size of the stream (offsets beyond it are kept too).
    void assign(const std::vector<IndexEntry>& index, uint64_t span);
    ObjectSlot* find(uint64_t offset);
    const ObjectSlot* find(uint64_t offset) const;
    // The slot of an offset, added (empty) when missing; an addition costs a pass over the table.
    ObjectSlot& operator[](uint64_t offset);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear();

    std::vector<Entry>::iterator begin() { return entries_.begin(); }
    std::vector<Entry>::iterator end() { return entries_.end(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::size_t bucket(uint64_t offset) const {
        return std::size_t(std::min<uint64_t>(offset >> shift_, starts_.size() - 2));
    }

    // Empty buckets for `count` entries of offsets up to `span`.
    void size_buckets(uint64_t span, std::size_t count);
    // Buckets of the sorted entries for offsets up to `span`.
    void place(uint64_t span);

    std::vector<Entry> entries_;
    // starts_[b] is the first entry of bucket b; the last element is the number of entries.
    std::vector<std::size_t> starts_;
    unsigned shift_ = 0;
    uint64_t span_ = 0;
};

// The objects written to a stream by id: each id's record offset and type, in one open-addressed array.
class WrittenIds {
public:
    // The entry of an id, or null; valid until the next addition.
    IndexEntry* find(const ObjectId& id);
    // Adds an id that is not in the table.
    void add(const ObjectId& id, const IndexEntry& entry);
    // The entry of an id, added as `entry` when missing (`added` tells); valid until the next addition.
    IndexEntry& find_or_add(const ObjectId& id, const IndexEntry& entry, bool& added);
    void erase(const ObjectId& id);
    std::size_t count(const ObjectId& id) const { return const_cast<WrittenIds*>(this)->find(id) ? 1 : 0; }
    std::size_t size() const { return size_; }
    void clear();
    // The entries in ascending order of their ids, compared byte by byte as unsigned bytes.
    std::vector<IndexEntry> in_id_order() const;

private:
    struct Slot {
        ObjectId id{};
        IndexEntry entry;
        bool used = false;
    };
    std::size_t home(const ObjectId& id) const;
    void grow();

    std::vector<Slot> slots_;  // a power of two of them, at most half used
    std::size_t size_ = 0;
};

}  // namespace lumo
