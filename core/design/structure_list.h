#pragma once

// The structures of one layer of a component. A loader may add shapes packed, without an object each:
// an axis-aligned rectangle (centre and size), a polygon's outline (one buffer of vertices per list) or a
// circle (centre, radius, least vertex count), without properties and with coordinates that fit 32 bits.
// The first access to the list as objects (iteration, indexing, any change but the loader's appends)
// makes the objects of its packed shapes once, in their places; from then on the list holds objects
// only, so an object handed out stays the list's entry. Making them is safe from several threads at once.
// `visit` walks the entries, packed ones as they are, without making objects.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/units.h"

namespace lumo {

class Structure;

// The circle a loaded ring or circle record becomes: radius `radius` about `centre`, at least `evals`
// vertices when written as a polygon (0: the context's own count).
std::shared_ptr<Structure> make_loaded_circle(const IntPoint& centre, int64_t radius, int64_t evals);

// A packed entry as `StructureList::visit` shows it.
struct PackedShape {
    enum Kind : uint8_t { Rectangle, Polygon, Circle };
    Kind kind;
    // Rectangle: centre and size. Circle: centre, and radius and least vertex count in `b`.
    IntPoint a;
    IntPoint b;
    // Polygon: the outline as x, y pairs, counter-clockwise.
    std::span<const int32_t> coordinates;
};

class StructureList {
public:
    using value_type = std::shared_ptr<Structure>;
    using Vector = std::vector<value_type>;
    using iterator = Vector::iterator;
    using const_iterator = Vector::const_iterator;
    using reverse_iterator = Vector::reverse_iterator;
    using const_reverse_iterator = Vector::const_reverse_iterator;
    using size_type = std::size_t;
    using reference = value_type&;
    using const_reference = const value_type&;

    StructureList() noexcept = default;
    StructureList(Vector objects) noexcept : objects_(std::move(objects)) {}
    StructureList(std::initializer_list<value_type> objects) : objects_(objects) {}
    template <class It>
    StructureList(It first, It last) : objects_(first, last) {}
    // A copy shares the objects, as a copy of a vector of them does (packed shapes are made first).
    StructureList(const StructureList& other) : objects_(other.objects()) {}
    StructureList(StructureList&& other) noexcept;
    StructureList& operator=(const StructureList& other);
    StructureList& operator=(StructureList&& other) noexcept;
    StructureList& operator=(Vector objects) noexcept;
    StructureList& operator=(std::initializer_list<value_type> objects) { return *this = Vector(objects); }
    ~StructureList();

    // The entries as objects.
    Vector& objects() {
        make_objects();
        return objects_;
    }
    const Vector& objects() const {
        make_objects();
        return objects_;
    }
    operator Vector&() { return objects(); }
    operator const Vector&() const { return objects(); }

    // Entries, packed ones included; makes no object.
    size_type size() const;
    bool empty() const { return size() == 0; }
    // Whether packed shapes are held.
    bool packed() const noexcept { return packed_flag_.load(std::memory_order_acquire); }

    iterator begin() { return objects().begin(); }
    iterator end() { return objects().end(); }
    const_iterator begin() const { return objects().begin(); }
    const_iterator end() const { return objects().end(); }
    const_iterator cbegin() const { return objects().cbegin(); }
    const_iterator cend() const { return objects().cend(); }
    reverse_iterator rbegin() { return objects().rbegin(); }
    reverse_iterator rend() { return objects().rend(); }
    const_reverse_iterator rbegin() const { return objects().rbegin(); }
    const_reverse_iterator rend() const { return objects().rend(); }
    value_type& operator[](size_type index) { return objects()[index]; }
    const value_type& operator[](size_type index) const { return objects()[index]; }
    value_type& at(size_type index) { return objects().at(index); }
    const value_type& at(size_type index) const { return objects().at(index); }
    value_type& front() { return objects().front(); }
    const value_type& front() const { return objects().front(); }
    value_type& back() { return objects().back(); }
    const value_type& back() const { return objects().back(); }
    value_type* data() { return objects().data(); }

    void push_back(const value_type& value) { objects().push_back(value); }
    void push_back(value_type&& value) { objects().push_back(std::move(value)); }
    template <class... Args>
    value_type& emplace_back(Args&&... args) {
        return objects().emplace_back(std::forward<Args>(args)...);
    }
    template <class... Args>
    iterator insert(const_iterator position, Args&&... args) {
        return objects().insert(position, std::forward<Args>(args)...);
    }
    iterator insert(const_iterator position, std::initializer_list<value_type> values) {
        return objects().insert(position, values);
    }
    iterator erase(const_iterator position) { return objects().erase(position); }
    iterator erase(const_iterator first, const_iterator last) { return objects().erase(first, last); }
    void pop_back() { objects().pop_back(); }
    void resize(size_type count) { objects().resize(count); }
    void reserve(size_type count) { objects().reserve(count); }
    size_type capacity() const { return objects().capacity(); }
    void clear() noexcept;
    void swap(StructureList& other) noexcept;
    // Gives back unused room, packed shapes kept packed.
    void shrink_to_fit();

    // Appends without making the objects of packed shapes.
    void add_object(value_type value);
    // An empty entry appended, filled later by `set_object` with the slot returned.
    size_type add_slot();
    void set_object(size_type slot, value_type value) { objects_[slot] = std::move(value); }
    // A rectangle of rotation 0 kept packed; false (nothing added) when its centre or size does not fit.
    bool add_rectangle(const IntPoint& center, const IntPoint& size);
    // An entry filled later by one of the `fill_` calls with the index returned; `npos` when the list
    // can take no more packed entries (an object slot is the way then).
    static constexpr size_type npos = size_type(-1);
    size_type add_pending();
    void fill_object(size_type entry, value_type value);
    // The outline of a polygon (counter-clockwise, at least three vertices) or a circle kept packed; false
    // (the entry left pending) when a coordinate does not fit.
    bool fill_polygon(size_type entry, std::span<const IntPoint> outline);
    bool fill_circle(size_type entry, const IntPoint& centre, int64_t radius, int64_t evals);

    // Calls `on_object(const value_type&)` for each object and `on_packed(const PackedShape&)` for each packed
    // entry, in order, making no object. The list is locked meanwhile: the calls must not use it as
    // objects.
    template <class O, class P>
    void visit(O on_object, P on_packed) const {
        visit_entries([](void* f, const value_type& value) { (*static_cast<O*>(f))(value); }, &on_object,
                      [](void* f, const PackedShape& shape) { (*static_cast<P*>(f))(shape); }, &on_packed);
    }
    // Every entry that is an object now (packed shapes aside), in order.
    template <class F>
    void for_each_object(F&& f) {
        for (value_type& object : objects_) f(object);
    }

private:
    struct Packed;
    struct PackedDeleter {
        void operator()(Packed* packed) const noexcept;
    };
    // The object entries, in order (with packed shapes, only those that are objects).
    mutable Vector objects_;
    mutable std::unique_ptr<Packed, PackedDeleter> packed_;
    mutable std::atomic<bool> packed_flag_{false};
    // Guards making the objects and walks over packed entries (this list only).
    mutable std::mutex mutex_;

    void make_objects() const {
        if (packed_flag_.load(std::memory_order_acquire)) make_packed_objects();
    }
    void make_packed_objects() const;
    void drop_packed() noexcept;
    // Makes the packed form if there is none; false when no more entries can be packed.
    bool start_packing();
    void visit_entries(void (*on_object)(void*, const value_type&), void* object_context,
                       void (*on_packed)(void*, const PackedShape&), void* packed_context) const;
};

inline void swap(StructureList& a, StructureList& b) noexcept { a.swap(b); }

// Entries compared as objects (the same objects in the same order).
inline bool operator==(const StructureList& a, const StructureList& b) { return a.objects() == b.objects(); }
inline bool operator==(const StructureList& a, const StructureList::Vector& b) { return a.objects() == b; }

}  // namespace lumo
