#include "design/structure_list.h"

#include <limits>
#include <mutex>

#include "geometry/rectangle.h"

namespace lumo {

namespace {

// Entries of a packed list.
enum PackedKind : uint8_t { PackedObject = 0, PackedRectangle = 1 };

// Guards the one-time making of packed lists' objects (rare: at most once per list).
std::mutex& packed_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool fits32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

struct StructureList::Packed {
    // Per entry: an object (the next of objects_) or a rectangle (the next four values: centre, size).
    std::vector<uint8_t> kinds;
    std::vector<int32_t> rectangles;
};

void StructureList::PackedDeleter::operator()(Packed* packed) const noexcept { delete packed; }

StructureList::StructureList(StructureList&& other) noexcept
    : objects_(std::move(other.objects_)), packed_(std::move(other.packed_)) {
    packed_flag_.store(packed_ != nullptr, std::memory_order_release);
    other.objects_.clear();
    other.packed_flag_.store(false, std::memory_order_release);
}

StructureList& StructureList::operator=(const StructureList& other) {
    if (this != &other) {
        Vector copy = other.objects();
        drop_packed();
        objects_ = std::move(copy);
    }
    return *this;
}

StructureList& StructureList::operator=(StructureList&& other) noexcept {
    if (this != &other) {
        objects_ = std::move(other.objects_);
        packed_ = std::move(other.packed_);
        packed_flag_.store(packed_ != nullptr, std::memory_order_release);
        other.objects_.clear();
        other.packed_flag_.store(false, std::memory_order_release);
    }
    return *this;
}

StructureList& StructureList::operator=(Vector objects) noexcept {
    drop_packed();
    objects_ = std::move(objects);
    return *this;
}

StructureList::~StructureList() = default;

void StructureList::drop_packed() noexcept {
    packed_.reset();
    packed_flag_.store(false, std::memory_order_release);
}

StructureList::size_type StructureList::size() const {
    if (packed_flag_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(packed_mutex());
        if (packed_flag_.load(std::memory_order_relaxed)) return packed_->kinds.size();
    }
    return objects_.size();
}

void StructureList::make_packed_objects() const {
    std::lock_guard<std::mutex> lock(packed_mutex());
    if (!packed_flag_.load(std::memory_order_relaxed)) return;
    const Packed& packed = *packed_;
    Vector made;
    made.reserve(packed.kinds.size());
    std::size_t object = 0;
    const int32_t* rectangle = packed.rectangles.data();
    for (const uint8_t kind : packed.kinds) {
        if (kind == PackedObject) {
            made.push_back(objects_[object++]);
        } else {
            made.push_back(std::make_shared<Rectangle>(IntPoint{rectangle[0], rectangle[1]},
                                                       IntPoint{rectangle[2], rectangle[3]}, 0.0));
            rectangle += 4;
        }
    }
    objects_.swap(made);
    packed_.reset();
    packed_flag_.store(false, std::memory_order_release);
}

void StructureList::clear() noexcept {
    drop_packed();
    objects_.clear();
}

void StructureList::swap(StructureList& other) noexcept {
    objects_.swap(other.objects_);
    packed_.swap(other.packed_);
    packed_flag_.store(packed_ != nullptr, std::memory_order_release);
    other.packed_flag_.store(other.packed_ != nullptr, std::memory_order_release);
}

void StructureList::shrink_to_fit() {
    objects_.shrink_to_fit();
    if (packed_) {
        packed_->kinds.shrink_to_fit();
        packed_->rectangles.shrink_to_fit();
    }
}

void StructureList::add_object(value_type value) {
    if (packed_) packed_->kinds.push_back(PackedObject);
    objects_.push_back(std::move(value));
}

StructureList::size_type StructureList::add_slot() {
    add_object(nullptr);
    return objects_.size() - 1;
}

bool StructureList::add_rectangle(const IntPoint& center, const IntPoint& size) {
    if (!fits32(center.x) || !fits32(center.y) || !fits32(size.x) || !fits32(size.y)) return false;
    if (!packed_) {
        std::unique_ptr<Packed, PackedDeleter> packed(new Packed);
        packed->kinds.assign(objects_.size(), PackedObject);
        packed_ = std::move(packed);
        packed_flag_.store(true, std::memory_order_release);
    }
    packed_->kinds.push_back(PackedRectangle);
    packed_->rectangles.insert(packed_->rectangles.end(),
                               {int32_t(center.x), int32_t(center.y), int32_t(size.x), int32_t(size.y)});
    return true;
}

}  // namespace lumo
