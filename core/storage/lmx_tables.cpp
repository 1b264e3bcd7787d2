/*
 * Keeps two look-up tables over a stream's records. ObjectTable holds its entries sorted by offset
 * in one vector plus an array of bucket starts: a look-up shifts the offset to pick a bucket and
 * searches only there, and adding a missing offset rebuilds the buckets. WrittenIds hashes ids
 * into an open-addressed array with linear probing. It grows before more than half the slots are
 * used, and erase closes the gap it makes, because a search stops at the first free slot.
 */
#include "storage/lmx_tables.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lumo {

namespace {

// Entries of a bucket in offset order, equal offsets in index order (a stable insertion sort: buckets hold
// a few entries, and then the entries of a hostile index are already in order).
void sort_bucket(IndexEntry* first, IndexEntry* last) {
    for (IndexEntry* i = first + (first != last); i < last; i++) {
        const IndexEntry item = *i;
        IndexEntry* j = i;
        for (; j > first && (j - 1)->offset > item.offset; j--) *j = *(j - 1);
        *j = item;
    }
}

bool same_id(const ObjectId& a, const ObjectId& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.data(), 16);
    std::memcpy(y, b.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// Ids are compared by their first two bytes through buckets when there are many.
constexpr std::size_t RADIX_FROM = 4096;

}  // namespace

void ObjectTable::size_buckets(uint64_t span, std::size_t count) {
    span_ = span;
    // A bucket spans one to two times the mean distance of the records: about two entries each.
    shift_ = unsigned(std::bit_width(std::max<uint64_t>(span / std::max<std::size_t>(count, 1), 1)));
    // Span 1000 with 10 records has a mean distance of 100, which gives a shift of 7 and buckets
    // of 128 bytes; 1000 >> 7 is 7, so starts_ gets 9 elements: 8 buckets and the end mark.
    starts_.assign(std::size_t(span >> shift_) + 2, 0);
}

void ObjectTable::place(uint64_t span) {
    size_buckets(span, entries_.size());
    // Counting one place to the right lets the running sum turn starts_[b] into the number of
    // entries in earlier buckets. That is the first entry of b only because entries_ is sorted.
    for (const Entry& entry : entries_) starts_[bucket(entry.first) + 1]++;
    for (std::size_t b = 0; b + 1 < starts_.size(); b++) starts_[b + 1] += starts_[b];
}

void ObjectTable::assign(const std::vector<IndexEntry>& index, uint64_t span) {
    clear();
    if (index.empty()) return;
    // Sorted by buckets first (the bucket of each entry does not depend on the ones left out as repeated).
    size_buckets(span, index.size());
    for (const IndexEntry& entry : index) starts_[bucket(entry.offset) + 1]++;
    for (std::size_t b = 0; b + 1 < starts_.size(); b++) starts_[b + 1] += starts_[b];
    const std::size_t buckets = starts_.size() - 1;
    std::vector<IndexEntry> sorted(index.size());
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    for (const IndexEntry& entry : index) sorted[next[bucket(entry.offset)]++] = entry;
    next = std::vector<std::size_t>();

    entries_.reserve(index.size());
    for (std::size_t b = 0; b < buckets; b++) {
        IndexEntry* first = sorted.data() + starts_[b];
        IndexEntry* last = sorted.data() + starts_[b + 1];
        if (last - first > 32)
            std::stable_sort(first, last, [](const IndexEntry& x, const IndexEntry& y) { return x.offset < y.offset; });
        else
            sort_bucket(first, last);
        // The start can be overwritten here because first and last are already taken and the next
        // round reads only later elements.
        starts_[b] = entries_.size();
        // Of a run of equal offsets only the final entry is kept: (40, type 1), (8, type 2), (40,
        // type 3) leave 8 with type 2 and 40 with type 3.
        for (IndexEntry* i = first; i < last; i++)
            if (i + 1 == last || (i + 1)->offset != i->offset)
                entries_.emplace_back(i->offset, ObjectSlot{nullptr, i->type});
    }
    starts_[buckets] = entries_.size();
}

ObjectSlot& ObjectTable::operator[](uint64_t offset) {
    if (ObjectSlot* slot = find(offset)) return *slot;
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), offset,
                                     [](const Entry& e, uint64_t o) { return e.first < o; });
    // Kept as an index because the insertion invalidates the iterator, as it does slot pointers
    // and references obtained earlier.
    const std::ptrdiff_t index = at - entries_.begin();
    entries_.insert(at, Entry(offset, ObjectSlot{}));
    place(std::max(span_, offset + 1));
    return entries_[std::size_t(index)].second;
}

ObjectSlot* ObjectTable::find(uint64_t offset) {
    return const_cast<ObjectSlot*>(static_cast<const ObjectTable*>(this)->find(offset));
}

const ObjectSlot* ObjectTable::find(uint64_t offset) const {
    // Needed before bucket(), which subtracts 2 from the size of starts_ and so requires a filled
    // bucket array.
    if (entries_.empty()) return nullptr;
    const std::size_t b = bucket(offset);
    const auto first = entries_.begin() + std::ptrdiff_t(starts_[b]);
    const auto last = entries_.begin() + std::ptrdiff_t(starts_[b + 1]);
    const auto it = std::lower_bound(first, last, offset, [](const Entry& e, uint64_t o) { return e.first < o; });
    return it != last && it->first == offset ? &it->second : nullptr;
}

void ObjectTable::clear() {
    entries_ = std::vector<Entry>();
    starts_ = std::vector<std::size_t>();
    shift_ = 0;
    span_ = 0;
}

std::size_t WrittenIds::home(const ObjectId& id) const {
    uint64_t low = 0, high = 0;
    std::memcpy(&low, id.data(), 8);
    std::memcpy(&high, id.data() + 8, 8);
    const uint64_t h = (low ^ (high * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
    // The mask keeps only low bits, so the upper half of the product is folded into them. It needs
    // a non-empty table whose size is a power of two.
    return std::size_t(h ^ (h >> 32)) & (slots_.size() - 1);
}

IndexEntry* WrittenIds::find(const ObjectId& id) {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(id);; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (!slot.used) return nullptr;
        if (same_id(slot.id, id)) return &slot.entry;
    }
}

void WrittenIds::add(const ObjectId& id, const IndexEntry& entry) {
    bool added = false;
    find_or_add(id, entry, added);
}

IndexEntry& WrittenIds::find_or_add(const ObjectId& id, const IndexEntry& entry, bool& added) {
    // Growing comes before the probe, since it moves the slots and would make i stale. With 64
    // slots the 32nd id still fits and the 33rd doubles the table, because 2 * 33 > 64.
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(id);
    for (; slots_[i].used; i = (i + 1) & mask)
        if (same_id(slots_[i].id, id)) {
            added = false;
            return slots_[i].entry;
        }
    slots_[i] = Slot{id, entry, true};
    size_++;
    added = true;
    return slots_[i].entry;
}

void WrittenIds::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(std::max<std::size_t>(2 * old.size(), 64));
    // The ids are distinct: each goes to the first free slot from its home.
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (!slot.used) continue;
        std::size_t i = home(slot.id);
        while (slots_[i].used) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

void WrittenIds::erase(const ObjectId& id) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(id);
    for (; slots_[i].used; i = (i + 1) & mask)
        if (same_id(slots_[i].id, id)) break;
    if (!slots_[i].used) return;
    // Later slots of the run move back into the gap when their home does not lie between it and them.
    for (std::size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
        const std::size_t h = home(slots_[j].id);
        // True when the entry's home is at or before the gap, counted round the end of the array.
        // With 64 slots and the gap at 63, an entry in slot 0 with home 63 gives 1 >= 1 and moves;
        // with home 0 it gives 0 >= 1 and stays, since its search does not pass the gap.
        if (((j - h) & mask) >= ((j - i) & mask)) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = Slot{};
    size_--;
}

void WrittenIds::clear() {
    slots_ = std::vector<Slot>();
    size_ = 0;
}

std::vector<IndexEntry> WrittenIds::in_id_order() const {
    using Item = std::pair<const ObjectId*, IndexEntry>;
    const auto less = [](const Item& a, const Item& b) { return *a.first < *b.first; };
    std::vector<Item> items;
    if (size_ < RADIX_FROM) {
        items.reserve(size_);
        for (const Slot& slot : slots_)
            if (slot.used) items.emplace_back(&slot.id, slot.entry);
        std::sort(items.begin(), items.end(), less);
    } else {
        // The first byte is the high part, so bucket order agrees with id order: 01 FF gives 511
        // and 02 00 gives 512. Sorting inside each bucket settles the rest.
        const auto key = [](const ObjectId& id) { return (std::size_t(id[0]) << 8) | id[1]; };
        std::vector<std::size_t> starts((1 << 16) + 1, 0);
        for (const Slot& slot : slots_)
            if (slot.used) starts[key(slot.id) + 1]++;
        for (std::size_t k = 0; k < (1 << 16); k++) starts[k + 1] += starts[k];
        items.resize(size_);
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const Slot& slot : slots_)
            if (slot.used) items[next[key(slot.id)]++] = Item(&slot.id, slot.entry);
        for (std::size_t k = 0; k < (1 << 16); k++)
            std::sort(items.begin() + std::ptrdiff_t(starts[k]), items.begin() + std::ptrdiff_t(starts[k + 1]), less);
    }
    std::vector<IndexEntry> result;
    result.reserve(items.size());
    for (const Item& item : items) result.push_back(item.second);
    return result;
}

}  // namespace lumo
