// Layer lists holding packed rectangles: objects made once, in place, equal to what a list of objects
// holds, the same objects from then on, from any access and from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "design/structure_list.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"

using namespace lumo;

namespace {

// `center` and `size` count only when `rectangle` is true. The other entries stand for a triangle
// made from their index.
struct Entry {
    bool rectangle;
    IntPoint center;
    IntPoint size;
};

// Rectangles at the 32-bit edges and beyond, among objects.
const std::vector<Entry> ENTRIES = {
    {true, {0, 0}, {2, 4}},
    {false, {0, 0}, {0, 0}},
    {true, {INT32_MAX, INT32_MIN}, {INT32_MAX, 0}},
    {true, {int64_t(INT32_MAX) + 1, 0}, {2, 2}},
    {true, {-6, int64_t(INT32_MIN) - 1}, {4, 2}},
    {true, {3, -5}, {int64_t(1) << 40, 8}},
    {false, {0, 0}, {0, 0}},
    {true, {-7, 9}, {0, 0}},
};

// `k` moves one vertex, so triangles made with different values differ in shape as well as in
// address.
std::shared_ptr<Structure> triangle(int64_t k) {
    auto polygon = std::make_shared<Polygon>();
    polygon->vertices = {{0, 0}, {10 + k, 0}, {0, 10}};
    return polygon;
}

// The list a loader makes of ENTRIES (rectangles packed where they fit), and the objects expected.
StructureList loaded(std::vector<std::shared_ptr<Structure>>& objects, std::vector<bool>& was_packed) {
    StructureList list;
    for (std::size_t k = 0; k < ENTRIES.size(); k++) {
        const Entry& e = ENTRIES[k];
        std::shared_ptr<Structure> object;
        if (!e.rectangle) {
            object = triangle(int64_t(k));
            list.add_object(object);
            was_packed.push_back(false);
        } else {
            const bool packed = list.add_rectangle(e.center, e.size);
            // A refused rectangle has not been added, so it goes in as an object to keep its place
            // in the order.
            if (!packed) list.add_object(std::make_shared<Rectangle>(e.center, e.size, 0.0));
            was_packed.push_back(packed);
        }
        // Null for every rectangle, packed or not; `expect_entries` checks those by their fields.
        // Both output vectors are appended to and not cleared, so a caller that compares them must
        // pass empty ones.
        objects.push_back(object);
    }
    return list;
}

void expect_entries(const StructureList::Vector& made, const std::vector<std::shared_ptr<Structure>>& objects) {
    // A fatal failure leaves this helper but not the calling test, which carries on with its next
    // line.
    ASSERT_EQ(made.size(), ENTRIES.size());
    for (std::size_t k = 0; k < ENTRIES.size(); k++) {
        ASSERT_TRUE(made[k]) << k;
        if (!ENTRIES[k].rectangle) {
            // Triangles were given to the list as objects, so the same pointers must come back,
            // not equal copies.
            EXPECT_EQ(made[k], objects[k]) << k;
            continue;
        }
        const auto* rectangle = dynamic_cast<const Rectangle*>(made[k].get());
        ASSERT_NE(rectangle, nullptr) << k;
        EXPECT_EQ(rectangle->center, ENTRIES[k].center) << k;
        EXPECT_EQ(rectangle->size, ENTRIES[k].size) << k;
        EXPECT_EQ(rectangle->rotation, 0.0) << k;
        EXPECT_FALSE(rectangle->properties) << k;
    }
}

// One way of touching a packed list that must leave it holding objects. The name becomes part of
// the test's name, so it has to be unique and made of letters, digits or underscores.
struct FirstUse {
    const char* name;
    std::function<void(StructureList&)> use;
};

class StructureListFirstUse : public testing::TestWithParam<FirstUse> {};

}  // namespace

TEST(StructureList, KeepsOnlyRectanglesThatFit) {
    std::vector<std::shared_ptr<Structure>> objects;
    std::vector<bool> packed;
    StructureList list = loaded(objects, packed);
    // Entries 0, 2 and 7 pack: the exact 32-bit limits and a zero size still fit. Entries 3 and 4
    // have a centre one step outside the range and entry 5 a width of 2^40, so those become
    // objects.
    EXPECT_EQ(packed, (std::vector<bool>{true, false, true, false, false, false, false, true}));
    EXPECT_TRUE(list.packed());
    // Counting and appending objects make nothing.
    EXPECT_EQ(list.size(), ENTRIES.size());
    EXPECT_FALSE(list.empty());
    list.shrink_to_fit();
    EXPECT_TRUE(list.packed());
    std::size_t seen = 0;
    list.for_each_object([&](std::shared_ptr<Structure>&) { seen++; });
    // The two triangles and the three refused rectangles. The packed ones are passed over, and
    // this walk does not make them.
    EXPECT_EQ(seen, 5u);
    // `objects()` is what turns the packed entries into objects, so `packed()` is false from here
    // on.
    expect_entries(list.objects(), objects);
    EXPECT_FALSE(list.packed());
}

TEST_P(StructureListFirstUse, MakesTheObjectsOnceInPlace) {
    std::vector<std::shared_ptr<Structure>> objects;
    std::vector<bool> packed;
    StructureList list = loaded(objects, packed);
    GetParam().use(list);
    EXPECT_FALSE(list.packed());
    // What the use left (copies, moves and changes aside) is the entries as objects, kept from then on.
    const StructureList::Vector first = list.objects();
    expect_entries(first, objects);
    EXPECT_EQ(list.objects(), first);
    const StructureList& view = list;
    // Entry 2 was a packed rectangle, so this shows that indexing through a const list returns the
    // object already made and not a new one.
    EXPECT_EQ(view[2], first[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Uses, StructureListFirstUse,
    testing::Values(
        FirstUse{"Iteration", [](StructureList& l) { for (auto& s : l) ASSERT_TRUE(s); }},
        FirstUse{"ConstIndex", [](StructureList& l) { EXPECT_TRUE(std::as_const(l)[0]); }},
        FirstUse{"AsVector",
                 [](StructureList& l) {
                     // The conversion to a vector reference is itself the use under test; it has
                     // to make the objects before anything reads the vector.
                     const StructureList::Vector& v = l;
                     EXPECT_EQ(v.size(), ENTRIES.size());
                 }},
        FirstUse{"Copy",
                 [](StructureList& l) {
                     StructureList copy = l;
                     // A copy shares the objects.
                     EXPECT_EQ(copy.objects(), l.objects());
                 }},
        FirstUse{"AppendAndTakeBack",
                 [](StructureList& l) {
                     l.push_back(triangle(99));
                     EXPECT_EQ(l.size(), ENTRIES.size() + 1);
                     // Brings the list back to its eight entries, which the shared checks in the
                     // test body expect.
                     l.pop_back();
                 }},
        FirstUse{"Threads",
                 [](StructureList& l) {
                     // Eight threads ask at once: one set of objects, seen whole by all.
                     std::atomic<bool> go{false};
                     // Each thread writes to its own elements, so these vectors need no lock.
                     // `std::vector<bool>` would not allow that, as its elements share storage.
                     std::vector<const Structure*> firsts(8, nullptr), lasts(8, nullptr);
                     std::vector<std::size_t> sizes(8, 0);
                     std::vector<std::thread> threads;
                     // Going through a const reference makes the threads use the const accessors,
                     // so making the objects on demand has to work there too.
                     const StructureList& view = l;
                     for (std::size_t n = 0; n < 8; n++)
                         threads.emplace_back([&, n] {
                             while (!go.load()) std::this_thread::yield();
                             sizes[n] = view.size();
                             // Odd threads ask for the front first and even ones for the back, so
                             // the access that makes the objects may come from either end.
                             if (n % 2) {
                                 firsts[n] = view.front().get();
                                 lasts[n] = view.back().get();
                             } else {
                                 lasts[n] = view.back().get();
                                 firsts[n] = view.front().get();
                             }
                         });
                     go.store(true);
                     // Joining comes before the plain vectors are read, since it is what makes the
                     // threads' writes visible here.
                     for (std::thread& thread : threads) thread.join();
                     for (std::size_t n = 0; n < 8; n++) {
                         EXPECT_EQ(sizes[n], ENTRIES.size());
                         EXPECT_EQ(firsts[n], view.front().get());
                         EXPECT_EQ(lasts[n], view.back().get());
                     }
                 }}),
    [](const testing::TestParamInfo<FirstUse>& case_info) { return std::string(case_info.param.name); });

TEST(StructureList, MovesSwapsAndClears) {
    std::vector<std::shared_ptr<Structure>> objects;
    std::vector<bool> packed;
    StructureList list = loaded(objects, packed);
    // A move carries the packed entries over as they are and makes no objects. The source must end
    // up empty and no longer packed.
    StructureList moved = std::move(list);
    EXPECT_TRUE(moved.packed());
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.packed());
    StructureList other{triangle(5)};
    // One side is packed and the other holds an object, so the swap has to exchange the packed
    // state together with the contents.
    other.swap(moved);
    EXPECT_TRUE(other.packed());
    EXPECT_FALSE(moved.packed());
    EXPECT_EQ(moved.size(), 1u);
    expect_entries(other.objects(), objects);
    std::vector<std::shared_ptr<Structure>> again;
    std::vector<bool> again_packed;
    StructureList cleared = loaded(again, again_packed);
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_FALSE(cleared.packed());
    // A cleared list can be assigned to and packed again. `again` now holds the entries of two
    // loads, which does no harm because it is not compared.
    cleared = loaded(again, again_packed);
    EXPECT_TRUE(cleared.packed());
    // Assigning a vector replaces the packed entries, so the list holds just the one triangle and
    // nothing remains to be made.
    cleared = StructureList::Vector{triangle(1)};
    EXPECT_FALSE(cleared.packed());
    EXPECT_EQ(cleared.size(), 1u);
}

TEST(StructureList, SlotsFilledLaterKeepTheirPlaces) {
    // A loader reserves a place, packs rectangles after it, then fills it.
    StructureList list;
    // The returned value is kept for `set_object`, which fills the place later. The final order is
    // slot, rectangle, slot, rectangle, at positions 0 to 3.
    const std::size_t slot = list.add_slot();
    ASSERT_TRUE(list.add_rectangle({1, 1}, {2, 2}));
    const std::size_t second = list.add_slot();
    ASSERT_TRUE(list.add_rectangle({5, 5}, {2, 2}));
    const auto a = triangle(1), b = triangle(2);
    // The second slot is filled before the first, to show that the order of filling does not
    // affect the positions.
    list.set_object(second, b);
    list.set_object(slot, a);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[2], b);
    EXPECT_EQ(dynamic_cast<const Rectangle&>(*list[3]).center, (IntPoint{5, 5}));
}

namespace {

// A shape a loader's worker hands back for a pending entry.
struct Fill {
    // A polygon uses `outline` and a circle uses `centre`, `radius` and `evals`; the fields of the
    // other kind stay empty or zero.
    const char* name;
    PackedShape::Kind kind;
    std::vector<IntPoint> outline;  // a polygon's
    IntPoint centre;                // a circle's
    int64_t radius;
    int64_t evals;
    // Whether the matching fill call is expected to pack the shape. When false, the call must
    // return false and an object takes the entry.
    bool fits;
};

std::shared_ptr<Structure> polygon_of(const std::vector<IntPoint>& outline) {
    auto polygon = std::make_shared<Polygon>();
    polygon->vertices = outline;
    return polygon;
}

// The value is 2147483648, the first one above the 32-bit range. Its negative is INT32_MIN and
// still fits, so the cases below the range use `-BEYOND - 1`, which is -2147483649.
const int64_t BEYOND = int64_t(INT32_MAX) + 1;

const std::vector<Fill> FILLS = {
    {"pentagon", PackedShape::Polygon, {{0, 0}, {4, 0}, {5, 3}, {2, 5}, {-1, 3}}, {}, 0, 0, true},
    {"circle", PackedShape::Circle, {}, {7, -3}, 5, 64, true},
    {"edges", PackedShape::Polygon, {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MIN}, {0, INT32_MAX}}, {}, 0, 0, true},
    {"far polygon", PackedShape::Polygon, {{0, 0}, {BEYOND, 0}, {0, 9}}, {}, 0, 0, false},
    {"low polygon", PackedShape::Polygon, {{0, 0}, {9, 0}, {0, -BEYOND - 1}}, {}, 0, 0, false},
    {"far circle", PackedShape::Circle, {}, {-BEYOND - 1, 0}, 5, 8, false},
    {"wide circle", PackedShape::Circle, {}, {0, 0}, BEYOND, 8, false},
    {"circle of the context's count", PackedShape::Circle, {}, {INT32_MAX, INT32_MIN}, INT32_MAX, 0, true},
};

// Builds the object a fill should end up as. The walk below makes its circles and polygons through
// the same two helpers, so the results can be compared by value.
std::shared_ptr<Structure> object_of(const Fill& fill) {
    return fill.kind == PackedShape::Polygon ? polygon_of(fill.outline)
                                             : make_loaded_circle(fill.centre, fill.radius, fill.evals);
}

}  // namespace

TEST(StructureList, PendingEntriesFilledInAnyOrder) {
    // Each fill pending between a packed rectangle and an object, filled last to first as a worker's
    // batches may come back; shapes that do not fit become objects in their places.
    StructureList list;
    std::vector<std::shared_ptr<Structure>> expected;
    std::vector<std::size_t> entries;
    for (std::size_t k = 0; k < FILLS.size(); k++) {
        // Every fill takes three places: a rectangle at 3k, the pending entry at 3k + 1 and a
        // triangle at 3k + 2. The checks further down rely on this layout.
        ASSERT_TRUE(list.add_rectangle({int64_t(k), 0}, {2, 2}));
        expected.push_back(std::make_shared<Rectangle>(IntPoint{int64_t(k), 0}, IntPoint{2, 2}, 0.0));
        entries.push_back(list.add_pending());
        // The value is passed to the fill calls later, so `npos` must not get through.
        ASSERT_NE(entries.back(), StructureList::npos);
        expected.push_back(object_of(FILLS[k]));
        expected.push_back(triangle(int64_t(k)));
        list.add_object(expected.back());
    }
    // The index is unsigned, so it is tested before it is lowered: the loop runs from 7 down to 0
    // and stops without wrapping.
    for (std::size_t k = FILLS.size(); k-- > 0;) {
        const Fill& fill = FILLS[k];
        const bool packed = fill.kind == PackedShape::Polygon
                                ? list.fill_polygon(entries[k], fill.outline)
                                : list.fill_circle(entries[k], fill.centre, fill.radius, fill.evals);
        EXPECT_EQ(packed, fill.fits) << fill.name;
        // A refused fill leaves the entry pending, and it then takes the very object kept in
        // `expected`. For the far polygon, k is 3 and the object is `expected[10]`.
        if (!packed) list.fill_object(entries[k], expected[3 * k + 1]);
    }
    ASSERT_EQ(list.size(), expected.size());

    // Walked as they are: packed entries as packed shapes, objects as themselves; nothing made.
    std::vector<std::shared_ptr<Structure>> walked;
    std::vector<std::size_t> packed_at;
    list.visit([&](const std::shared_ptr<Structure>& s) { walked.push_back(s); },
               [&](const PackedShape& s) {
                   // Taken before the shape is appended, so the size of `walked` is this shape's
                   // position in the list.
                   packed_at.push_back(walked.size());
                   if (s.kind == PackedShape::Rectangle) {
                       // The meaning of `a` and `b` depends on the kind: centre and size for a
                       // rectangle, but for a circle the centre, with the radius in `b.x` and the
                       // evals in `b.y`.
                       walked.push_back(std::make_shared<Rectangle>(s.a, s.b, 0.0));
                   } else if (s.kind == PackedShape::Circle) {
                       walked.push_back(make_loaded_circle(s.a, s.b.x, s.b.y));
                   } else {
                       std::vector<IntPoint> outline;
                       // Coordinates lie flat as x, y, x, y, so the pentagon's five vertices come
                       // as ten numbers and the step is two.
                       for (std::size_t i = 0; i + 1 < s.coordinates.size(); i += 2)
                           outline.push_back({s.coordinates[i], s.coordinates[i + 1]});
                       walked.push_back(polygon_of(outline));
                   }
               });
    EXPECT_TRUE(list.packed());
    std::vector<std::size_t> expected_packed;
    for (std::size_t k = 0; k < FILLS.size(); k++) {
        expected_packed.push_back(3 * k);
        // Fills 0, 1, 2 and 7 fit, so the packed positions are 0, 1, 3, 4, 6, 7, 9, 12, 15, 18, 21
        // and 22.
        if (FILLS[k].fits) expected_packed.push_back(3 * k + 1);
    }
    EXPECT_EQ(packed_at, expected_packed);

    // Made once as objects: the same shapes, the objects kept as they were.
    const StructureList::Vector& made = list.objects();
    EXPECT_FALSE(list.packed());
    ASSERT_EQ(made.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); k++) {
        ASSERT_TRUE(made[k] && walked[k]) << k;
        EXPECT_TRUE(*made[k] == *expected[k]) << k;
        EXPECT_TRUE(*walked[k] == *expected[k]) << k;
        // Identity holds just for objects the list was given: the triangles, and the shapes that
        // did not fit. The list made the others itself, so they are compared by value alone.
        if (k % 3 == 2 || (k % 3 == 1 && !FILLS[k / 3].fits)) {
            EXPECT_EQ(made[k], expected[k]) << k;
        }
    }
}

TEST(StructureList, WalksWhileOtherThreadsMakeTheObjects) {
    StructureList list;
    for (int64_t k = 0; k < 20000; k++) {
        // Rectangles and filled polygons alternate, so both packed kinds are being made into
        // objects while other threads walk the list.
        if (k % 2) {
            ASSERT_TRUE(list.add_rectangle({k, 0}, {2, 2}));
        } else {
            const std::size_t entry = list.add_pending();
            const std::vector<IntPoint> outline = {{k, 0}, {k + 1, 0}, {k, 1}};
            ASSERT_TRUE(list.fill_polygon(entry, outline));
        }
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            int64_t count = 0;
            // Four threads ask for the objects and four walk the list. A walk may meet packed
            // shapes or finished objects, depending on timing, but must count 20000 either way.
            if (t % 2) {
                count = int64_t(list.objects().size());
            } else {
                // A null pointer adds nothing to the count, so a walk that saw a half-made list
                // would come out short.
                list.visit([&](const std::shared_ptr<Structure>& s) { count += s != nullptr; },
                           [&](const PackedShape&) { count++; });
            }
            if (count != 20000) bad++;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
    // True whatever the timing, since the odd threads have all called `objects()` by the time they
    // are joined.
    EXPECT_FALSE(list.packed());
}
