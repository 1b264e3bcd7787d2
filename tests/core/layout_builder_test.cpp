// The layout builder: cell names, scaling, snapping, placements, cycles and the expansion allowance; a
// GDSII round trip through the writer and the reader.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "design/component.h"
#include "design/reference.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "layout/builder.h"
#include "layout/gds_reader.h"
#include "layout/gds_writer.h"

using namespace lumo;
using namespace lumo::layout;

namespace {

// The error handler lives only inside this call, so a refused ratio would leave no message for the
// test to see. Pass ratios with a nonzero denominator, as the tests here do.
ExactRational rational(int64_t n, int64_t d) {
    ExactRational r;
    ErrorHandler error;
    make_rational(n, d, r, error, "test");
    return r;
}

// Member order matters: members are initialized in declaration order, and the builder is
// constructed from options and error, so both must stand before it. The builder goes on reading
// this options object: the selection test fills in options.cell_names after construction, and
// build_result still honours it.
struct Fixture {
    LoadOptions options;
    ErrorHandler error;
    CompactLumoBuilder builder;

    explicit Fixture(ExactRational scale = rational(1, 1), int64_t grid = 100, uint64_t file_size = 0)
        : options(make_options(grid, file_size)), builder(options, "f.gds", error) {
        builder.units(scale);
    }
    static LoadOptions make_options(int64_t grid, uint64_t file_size) {
        LoadOptions o;
        o.context.grid = grid;
        o.file_size = file_size;
        return o;
    }
    std::shared_ptr<Component> find(const LoadedComponents& loaded, const std::string& name) {
        for (const auto& [n, c] : loaded)
            if (n == name) return c;
        return nullptr;
    }
};

// Describes a regular array as a GDSII array record does: the two corners are displacements across
// the whole array, and the pitch comes from dividing them by the counts. Four columns with a
// column corner of {40, 0} therefore stand 40 / 4 = 10 apart. The origin is left at its default.
LayoutPlacement aref(uint64_t cell, const std::string& name, uint32_t columns, uint32_t rows, IntPoint column_corner,
                     IntPoint row_corner, bool right_angle = true) {
    LayoutPlacement p;
    p.cell = cell;
    p.name = name;
    p.record_kind = GdsAref;
    p.repetition.kind = LayoutRepetition::Lattice;
    p.repetition.count_a = columns;
    p.repetition.count_b = rows;
    p.repetition.step_a = column_corner;
    p.repetition.step_b = row_corner;
    p.repetition.divisor_a = columns;
    p.repetition.divisor_b = rows;
    // With false, the builder gives each instance a reference of its own, even where the steps are
    // in fact perpendicular. The placement and allowance tests use this to force expansion.
    p.repetition.right_angle = right_angle;
    return p;
}

}  // namespace

TEST(LayoutBuilder, CellNames) {
    // Each case pairs the names as read with the names expected after loading. In the second, a
    // cell already holds the name A_DUPLICATE_1, so the repeated A moves on to suffix 2. The empty
    // name is handled like the others, its first repeat becoming _DUPLICATE_1.
    const std::vector<std::vector<std::string>> cases[] = {
        {{"A", "A", "A"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_2"}},
        {{"A", "A_DUPLICATE_1", "A"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_2"}},
        {{"", ""}, {"", "_DUPLICATE_1"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& name : c[0]) f.builder.begin_cell(name);
        const LoadedComponents loaded = f.builder.build_result();
        ASSERT_EQ(loaded.size(), c[1].size());
        for (std::size_t k = 0; k < loaded.size(); k++) {
            EXPECT_EQ(loaded[k].first, c[1][k]);
            EXPECT_EQ(loaded[k].second->name, c[1][k]);
        }
    }
}

// Covers the product of a coordinate and a rational scale, rounded to the nearest integer with
// halves going away from zero: 3 * 3/2 = 4.5 gives 5, -4.5 gives -5, and -6 * 1/4 = -1.5 gives -2.
// A result that does not fit in 64 bits is refused with a message that starts with the caller's
// label, here w.
TEST(LayoutBuilder, Scaling) {
    // With 2^62, a scale of 1 still fits, while a scale of 2 gives 2^63, one more than the largest
    // signed 64-bit value.
    const int64_t big = int64_t(1) << 62;
    const struct {
        ExactRational scale;
        int64_t value;
        bool ok;
        int64_t result;
        std::string message;
    } cases[] = {
        {rational(1, 1), big, true, big, ""},
        {rational(2, 1), big, false, 0, "w: scaled value is outside the coordinate range"},
        {rational(3, 2), 3, true, 5, ""},
        {rational(3, 2), -3, true, -5, ""},
        {rational(3, 2), 0, true, 0, ""},
        {rational(100, 1), -7, true, -700, ""},
        {rational(1, 4), 6, true, 2, ""},
        {rational(1, 4), -6, true, -2, ""},
        {rational(3, 1), std::numeric_limits<int64_t>::max(), false, 0,
         "w: scaled value is outside the coordinate range"},
    };
    for (const auto& c : cases) {
        Fixture f(c.scale);
        int64_t result = 0;
        EXPECT_EQ(f.builder.scale_coordinate(c.value, "w", result), c.ok) << int64_t(c.value);
        if (c.ok) {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_EQ(f.error.message, c.message);
    }
    Fixture f(rational(3, 2));
    int64_t result = 0;
    EXPECT_TRUE(f.builder.scale_fraction(10, 3, "w", result));
    EXPECT_EQ(result, 5);
    EXPECT_FALSE(f.builder.scale_fraction(10, 0, "OASIS placement coordinate", result));
    EXPECT_EQ(f.error.message, "OASIS placement coordinate: invalid denominator");
}

// Shows what becomes of a ring once its vertices are snapped to the grid and its repeats are
// dropped. Halves go towards positive infinity, unlike in scaling: on a grid of 100, 150 goes to
// 200 but -150 goes to -100. On a grid of 5, -3 goes to -5 and -2 to 0.
TEST(LayoutBuilder, PolygonsSnapAndClassify) {
    const struct {
        int64_t grid;
        std::vector<IntPoint> points;
        // The expected shape class; 0 means that no shape may come out. The 10 by 5 box is
        // expected as a polygon: its centre would lie at y = 2.5, between integer coordinates. In
        // the last case only two distinct vertices remain.
        unsigned type;
        std::vector<IntPoint> vertices;  // polygons only
    } cases[] = {
        {100, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, RectangleType, {}},
        {5, {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, PolygonType, {{0, 0}, {10, 0}, {10, 5}, {0, 5}}},
        {100, {{150, -150}, {149, -151}, {1000, 1000}}, PolygonType, {{200, -100}, {100, -200}, {1000, 1000}}},
        {5, {{-3, -2}, {3, -2}, {3, 7}}, PolygonType, {{-5, 0}, {5, 0}, {5, 5}}},
        {100, {{0, 0}, {0, 0}, {500, 500}, {0, 0}}, 0, {}},
    };
    for (const auto& c : cases) {
        Fixture f(rational(1, 1), c.grid);
        const uint64_t cell = f.builder.begin_cell("c");
        std::vector<IntPoint> points = c.points;
        // A degenerate ring also returns true: it is skipped with a warning, and the load goes on.
        ASSERT_TRUE(f.builder.polygon(cell, false, {1, 0}, points, {}, nullptr, 0)) << f.error.message;
        const auto loaded = f.builder.build_result();
        const auto& structures = loaded[0].second->structures;
        if (c.type == 0) {
            EXPECT_TRUE(structures.empty());
            EXPECT_EQ(f.builder.warnings,
                      std::vector<std::string>{"layout polygon with fewer than three vertices was skipped"});
            continue;
        }
        ASSERT_EQ(structures.at({1, 0}).size(), 1u);
        const auto& s = *structures.at({1, 0})[0];
        EXPECT_EQ(s.type_id, c.type);
        if (c.type == RectangleType) {
            const auto& r = static_cast<const Rectangle&>(s);
            EXPECT_EQ(r.center, (IntPoint{500, 500}));
            EXPECT_EQ(r.size, (IntPoint{1000, 1000}));
        } else {
            Ring ring = static_cast<const Polygon&>(s).vertices;
            // Orientation may have changed; compare as a set of vertices.
            std::sort(ring.begin(), ring.end(), [](auto& a, auto& b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); });
            Ring expected = c.vertices;
            std::sort(expected.begin(), expected.end(),
                      [](auto& a, auto& b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); });
            EXPECT_EQ(ring, expected);
        }
    }
}

// Rectangles, circles and polygons are made on worker threads in batches; each keeps its place in the
// file's order, whatever the number of threads, and a properties object stays with its shape.
TEST(LayoutBuilder, ShapesFromWorkerThreadsKeepFileOrder) {
    // Loads the same 9000 elements with the given number of threads. The lambda returns a value,
    // which rules out GoogleTest's ASSERT macros, so failures inside it are reported with
    // ADD_FAILURE and EXPECT.
    const auto load = [](unsigned threads) {
        LoadOptions options;
        options.context.threads = threads;
        ErrorHandler error;
        CompactLumoBuilder builder(options, "f.gds", error);
        builder.units(rational(1, 1));
        const uint64_t cells[] = {builder.begin_cell("a"), builder.begin_cell("b")};
        // The element's number alone decides its nature: k % 4 the shape, k % 3 the layer, k % 5
        // the cell and k % 7 whether it has a property. These divisors share no factor, so the
        // combinations all occur within 420 elements, and the checks below can rebuild what they
        // expect from k.
        for (int64_t k = 0; k < 9000; k++) {
            const int64_t x = 10000 * k;
            std::vector<IntPoint> points;
            switch (k % 4) {
                case 0:  // a rectangle
                    points = {{x, 0}, {x + 2000, 0}, {x + 2000, 600}, {x, 600}};
                    break;
                case 1:  // a regular 64-gon: a circle
                    for (int i = 0; i < 64; i++) {
                        const double a = i * std::numbers::pi / 32;
                        points.push_back({x + std::llround(3000 * std::cos(a)), std::llround(3000 * std::sin(a))});
                    }
                    break;
                case 2:  // a notched ring: a polygon
                    points = {{x, 0}, {x + 4000, 0}, {x + 4000, 3000}, {x + 2000, 1000}, {x, 3000}};
                    break;
                default:  // a triangle, made at once
                    points = {{x, 0}, {x + 1000, 0}, {x, 1000}};
            }
            std::shared_ptr<Properties> properties;
            // The value is the element's own number, so a properties object attached to the wrong
            // shape shows up in the comparison.
            if (k % 7 == 0) add_gds_property(properties, 1, std::to_string(k));
            const Layer layer{uint32_t(k % 3), 0};
            if (!builder.polygon(cells[k % 5 == 0], false, layer, points, {}, properties, 0)) ADD_FAILURE();
        }
        LoadedComponents loaded = builder.build_result();
        EXPECT_EQ(error.level, 0) << error.message;
        return loaded;
    };
    const LoadedComponents one = load(1), many = load(4);
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(many.size(), 2u);
    const GeometryContext context;
    std::vector<int64_t> seen(3, 0);
    for (std::size_t c = 0; c < 2; c++) {
        const auto& a = one[c].second->structures;
        const auto& b = many[c].second->structures;
        ASSERT_EQ(a.size(), b.size());
        for (const auto& [layer, list] : a) {
            const auto& other = b.at(layer);
            ASSERT_EQ(list.size(), other.size());
            // Loaded lists keep no unused room.
            EXPECT_EQ(list.capacity(), list.size());
            EXPECT_EQ(other.capacity(), other.size());
            int64_t last = -1;
            for (std::size_t i = 0; i < list.size(); i++) {
                ASSERT_TRUE(list[i] && other[i]);
                EXPECT_TRUE(*list[i] == *other[i]);
                // Elements stand 10000 apart, and adding 3000 before the division undoes the reach
                // of a circle to the left of its x. Element 5 is a circle with its left edge at
                // 47000, and (47000 + 3000) / 10000 = 5; the rectangle of element 4 starts at
                // 40000, and 43000 / 10000 gives 4.
                ErrorHandler error;
                // The left edge tells the element: shapes come in file order.
                const int64_t k = (list[i]->bounds(context, error).min.x + 3000) / 10000;
                // Strictly growing numbers within a list rule out both reordering and duplication.
                EXPECT_GT(k, last);
                last = k;
                EXPECT_EQ(k % 3, int64_t(layer.layer));
                EXPECT_EQ(int(c), int(k % 5 == 0));
                const unsigned types[] = {RectangleType, CircleType, PolygonType, PolygonType};
                EXPECT_EQ(list[i]->type_id, types[k % 4]) << k;
                std::shared_ptr<Properties> expected;
                if (k % 7 == 0) add_gds_property(expected, 1, std::to_string(k));
                for (const auto* s : {list[i].get(), other[i].get()}) {
                    ASSERT_EQ(bool(s->properties), bool(expected));
                    if (expected) {
                        EXPECT_TRUE(*s->properties == *expected);
                    }
                }
                seen[k % 3]++;
            }
        }
    }
    // 9000 elements over three layers give 3000 each; this catches elements that both loads lost
    // alike.
    EXPECT_EQ(seen, (std::vector<int64_t>{3000, 3000, 3000}));
}

namespace {

struct NarrowRing {
    const char* name;
    std::vector<IntPoint> points;  // file units, as a reader hands them
    unsigned type;
    std::vector<IntPoint> vertices;  // database units; a circle's: its vertex count in x
};

// LOW is the smallest signed 32-bit value, and HIGH is 2^31, the first one too large. Even times
// 100, HIGH stays far within 64 bits.
constexpr int64_t LOW = INT32_MIN;
constexpr int64_t HIGH = int64_t(INT32_MAX) + 1;

// A regular n-gon of radius 100 about (5000, -3000), file units.
std::vector<IntPoint> regular(int n) {
    std::vector<IntPoint> points;
    for (int i = 0; i < n; i++) {
        const double a = 2 * std::numbers::pi * i / n;
        points.push_back({5000 + std::llround(100 * std::cos(a)), -3000 + std::llround(100 * std::sin(a))});
    }
    return points;
}

// Needs at least four points. Vertex 3 ends up three times in a row and the first vertex is
// appended as a closing one, so 16 points become 19. Inserting a vector's own element is allowed:
// the standard library must cope with the reference moving.
std::vector<IntPoint> with_repeats(std::vector<IntPoint> points) {
    points.insert(points.begin() + 3, points[3]);
    points.insert(points.begin() + 3, points[3]);
    points.push_back(points.front());
    return points;
}

// Whether `b` is `a` started at another vertex.
bool same_ring(const std::vector<IntPoint>& a, const std::vector<IntPoint>& b) {
    if (a.size() != b.size()) return false;
    // Only the start may differ: a reversed ring compares as different, so the caller checks
    // orientation as well.
    for (std::size_t shift = 0; shift < a.size(); shift++) {
        bool same = true;
        for (std::size_t k = 0; same && k < a.size(); k++) same = a[k] == b[(k + shift) % b.size()];
        if (same) return true;
    }
    return false;
}

// The expected polygons run counterclockwise, also for the clockwise input, because loading
// settles the direction. Five points with one repeat leave four vertices that form no rectangle,
// so that ring must stay a polygon. For circles, the expected count of 16 is that of the ring
// without its repeats, not of the 19 points handed in. A ring's index in this table serves as its
// layer number in the test.
const std::vector<NarrowRing> NARROW_RINGS = {
    {"repeats and the closing vertex dropped",
     {{0, 0}, {0, 0}, {40, 0}, {40, 30}, {40, 30}, {20, 10}, {0, 30}, {0, 0}},
     PolygonType,
     {{0, 0}, {4000, 0}, {4000, 3000}, {2000, 1000}, {0, 3000}}},
    {"clockwise", {{0, 30}, {20, 10}, {40, 30}, {40, 0}, {0, 0}}, PolygonType,
     {{0, 0}, {4000, 0}, {4000, 3000}, {2000, 1000}, {0, 3000}}},
    {"four vertices after repeats", {{0, 0}, {40, 0}, {40, 0}, {40, 30}, {10, 20}}, PolygonType,
     {{0, 0}, {4000, 0}, {4000, 3000}, {1000, 2000}}},
    {"a value beyond 32 bits", {{0, 0}, {HIGH, 0}, {HIGH, 30}, {20, 10}, {0, 30}}, PolygonType,
     {{0, 0}, {HIGH * 100, 0}, {HIGH * 100, 3000}, {2000, 1000}, {0, 3000}}},
    {"the lowest 32-bit value", {{LOW, 0}, {LOW + 40, 0}, {LOW + 40, 30}, {LOW + 20, 10}, {LOW, 30}}, PolygonType,
     {{LOW * 100, 0}, {(LOW + 40) * 100, 0}, {(LOW + 40) * 100, 3000}, {(LOW + 20) * 100, 1000}, {LOW * 100, 3000}}},
    {"a 16-gon with repeats", with_repeats(regular(16)), CircleType, {{16, 0}}},
    {"a 16-gon", regular(16), CircleType, {{16, 0}}},
};

}  // namespace

// Rings of values within 32 bits at a small integer scale onto the grid are checked, freed of repeats and
// scaled in one pass; they load as any ring does, those that do not qualify by the general route.
TEST(LayoutBuilder, NarrowRingsLoadAsOtherRings) {
    for (const unsigned threads : {1u, 3u}) {
        LoadOptions options;
        options.context.threads = threads;
        ErrorHandler error;
        CompactLumoBuilder builder(options, "f.gds", error);
        builder.units(rational(100, 1));
        const uint64_t cell = builder.begin_cell("c");
        for (std::size_t k = 0; k < NARROW_RINGS.size(); k++) {
            std::vector<IntPoint> points = NARROW_RINGS[k].points;
            ASSERT_TRUE(builder.polygon(cell, false, {uint32_t(k), 0}, points, {}, nullptr, 0)) << error.message;
        }
        const LoadedComponents loaded = builder.build_result();
        EXPECT_EQ(error.level, 0) << error.message;
        EXPECT_TRUE(builder.warnings.empty());
        ASSERT_EQ(loaded.size(), 1u);
        const auto& structures = loaded[0].second->structures;
        for (std::size_t k = 0; k < NARROW_RINGS.size(); k++) {
            const NarrowRing& c = NARROW_RINGS[k];
            ASSERT_EQ(structures.at({uint32_t(k), 0}).size(), 1u) << c.name;
            const Structure& s = *structures.at({uint32_t(k), 0})[0];
            ASSERT_EQ(s.type_id, c.type) << c.name;
            if (c.type == PolygonType) {
                EXPECT_TRUE(same_ring(static_cast<const Polygon&>(s).vertices, c.vertices)) << c.name;
            } else {
                const auto& circle = static_cast<const Circle&>(s);
                EXPECT_EQ(circle.center, (IntPoint{500000, -300000})) << c.name;
                EXPECT_EQ(circle.min_evals, uint32_t(c.vertices[0].x)) << c.name;
            }
        }
    }
    // A value whose product would leave 64 bits is refused, not wrapped.
    ErrorHandler error;
    LoadOptions options;
    CompactLumoBuilder builder(options, "f.gds", error);
    builder.units(rational(100, 1));
    const uint64_t cell = builder.begin_cell("c");
    // 2^60 * 100 is about 1.15e20, while a signed 64-bit value ends near 9.22e18.
    const int64_t far = int64_t(1) << 60;
    std::vector<IntPoint> points = {{0, 0}, {far, 0}, {far, 30}, {20, 10}, {0, 30}};
    EXPECT_FALSE(builder.polygon(cell, false, {0, 0}, points, {}, nullptr, 0));
    EXPECT_EQ(error.level, 2);
    EXPECT_NE(error.message.find("outside the coordinate range"), std::string::npos) << error.message;
}

// On the grid of 100 the cases show what a path needs: a width in whole grid steps, and
// coordinates and extensions in half steps. So 50 and 150 pass as coordinates, while 1025 and a
// width of 150 do not. Nothing is snapped here; a value that does not fit makes the path fail.
TEST(LayoutBuilder, Paths) {
    const struct {
        int64_t width;
        int32_t type;
        int64_t begin, end;
        std::vector<IntPoint> points;
        std::string message;
        // End extensions as fractions of the width: 50 / 200 = 0.25 and 100 / 200 = 0.5 for type
        // 4, which brings its own extensions, and half the width at both ends for type 2. These
        // fractions are exact in binary, so plain equality works. The last case has a coordinate
        // that is no multiple of 50 either; its message shows that the range is checked before the
        // grid.
        std::array<double, 2> caps;
    } cases[] = {
        {100, 0, 0, 0, {{0, 0}, {50, 0}, {50, 150}}, "", {0, 0}},
        {150, 0, 0, 0, {{0, 0}, {100, 0}}, "GDSII path width or extension is not representable on the configured Path grid", {}},
        {200, 4, 50, 100, {{0, 0}, {1000, 0}}, "", {0.25, 0.5}},
        {200, 4, 25, 100, {{0, 0}, {1000, 0}}, "GDSII path width or extension is not representable on the configured Path grid", {}},
        {100, 2, 0, 0, {{0, 0}, {1000, 0}}, "", {0.5, 0.5}},
        {100, 0, 0, 0, {{0, 0}, {1025, 0}}, "GDSII path coordinate is not representable on the configured Path grid", {}},
        {100, 0, 0, 0, {{std::numeric_limits<int64_t>::max() - 50, 0}, {0, 0}}, "GDSII path geometry exceeds the coordinate range", {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        const uint64_t cell = f.builder.begin_cell("c");
        std::vector<IntPoint> points = c.points;
        EXPECT_EQ(f.builder.path(cell, {2, 0}, points, c.width, true, c.type, c.begin, c.end, {}, nullptr, 0),
                  c.message.empty());
        EXPECT_EQ(f.error.message, c.message);
        if (!c.message.empty()) continue;
        const auto loaded = f.builder.build_result();
        const auto& path = static_cast<const Path&>(*loaded[0].second->structures.at({2, 0})[0]);
        EXPECT_EQ(path.end_width, c.width);
        EXPECT_EQ(path.cap_extensions, c.caps);
    }
}

TEST(LayoutBuilder, Placements) {
    using Expected = std::array<int64_t, 6>;  // x, y, columns, rows, spacing x, spacing y
    // In these cases an array becomes one reference when its steps lie along the axes at whole
    // pitches; otherwise each instance gets a reference, with rows varying fastest. 4097 * 4096 is
    // 16,781,312, just above 2^24 = 16,777,216: that many instances are accepted in one reference
    // but refused when they must be expanded.
    const struct {
        LayoutPlacement placement;
        std::vector<Expected> references;
        std::string message;
    } cases[] = {
        {aref(0, "child", 4, 3, {40, 0}, {0, 30}), {{0, 0, 4, 3, 10, 10}}, ""},
        // The column vector runs along y: columns and rows swap roles.
        {aref(0, "child", 4, 3, {0, 40}, {30, 0}), {{0, 0, 3, 4, 10, 10}}, ""},
        {aref(0, "child", 2, 2, {20, 0}, {0, 20}, false),
         {{0, 0, 1, 1, 0, 0}, {0, 10, 1, 1, 0, 0}, {10, 0, 1, 1, 0, 0}, {10, 10, 1, 1, 0, 0}}, ""},
        // 3 columns over 10 units: 0, 3.33 and 6.67 round to 0, 3 and 7.
        {aref(0, "child", 3, 1, {10, 0}, {0, 10}), {{0, 0, 1, 1, 0, 0}, {3, 0, 1, 1, 0, 0}, {7, 0, 1, 1, 0, 0}}, ""},
        {aref(0, "child", 4097, 4096, {4097, 0}, {0, 4096}), {{0, 0, 4097, 4096, 1, 1}}, ""},
        {aref(0, "child", 4097, 4096, {4097, 0}, {0, 4096}, false), {},
         "layout expanded instance count exceeds configured bound"},
    };
    for (const auto& c : cases) {
        // The large file size keeps the per-file allowance out of the way, so that the oversized
        // expansion gets through placement and meets its bound in build_result.
        Fixture f(rational(1, 1), 100, uint64_t(1) << 30);
        // This cell must be begun first, because the cases name it by the number 0 and the checks
        // expect child in second place.
        f.builder.begin_cell("top");
        f.builder.begin_cell("child");
        ASSERT_TRUE(f.builder.placement(c.placement));
        const auto loaded = f.builder.build_result();
        EXPECT_EQ(f.error.message, c.message);
        if (!c.message.empty()) {
            EXPECT_TRUE(loaded.empty());
            continue;
        }
        const auto& references = loaded[0].second->references;
        ASSERT_EQ(references.size(), c.references.size());
        for (std::size_t k = 0; k < references.size(); k++) {
            const Reference& r = *references[k];
            const Expected& e = c.references[k];
            EXPECT_EQ(r.origin, (IntPoint{e[0], e[1]}));
            EXPECT_EQ(r.repetition.columns, uint32_t(e[2]));
            EXPECT_EQ(r.repetition.rows, uint32_t(e[3]));
            EXPECT_EQ(r.repetition.spacing, (IntPoint{e[4], e[5]}));
            EXPECT_EQ(r.component, loaded[1].second);
        }
    }
}

TEST(LayoutBuilder, SelectionMissingCellsAndCycles) {
    {
        // mid is reached through TOP and leaf through mid, so choosing TOP keeps all three, while
        // other is dropped.
        Fixture f;
        const uint64_t top = f.builder.begin_cell("TOP");
        f.builder.begin_cell("other");
        const uint64_t mid = f.builder.begin_cell("mid");
        f.builder.begin_cell("leaf");
        LayoutPlacement p;
        p.cell = top;
        p.name = "mid";
        f.builder.placement(p);
        p.cell = mid;
        p.name = "leaf";
        f.builder.placement(p);
        p.name = "absent";
        f.builder.placement(p);
        // Set after the cells were added, since the selection is applied in build_result. A
        // selected name that no cell has, such as nothing, is passed over without a warning; a
        // placement of an absent cell does give one.
        f.options.cell_names = {"TOP", "nothing"};
        const auto loaded = f.builder.build_result();
        ASSERT_EQ(loaded.size(), 3u);
        EXPECT_EQ(loaded[0].first, "TOP");
        EXPECT_EQ(loaded[1].first, "mid");
        EXPECT_EQ(loaded[2].first, "leaf");
        EXPECT_EQ(f.builder.warnings, std::vector<std::string>{"cell 'absent' missing in layout"});
    }
    {
        // Two cells that place each other. The cycle can be asked for before building, and
        // build_result then refuses the whole layout, with the file name at the head of the
        // message.
        Fixture f;
        const uint64_t a = f.builder.begin_cell("a");
        const uint64_t b = f.builder.begin_cell("b");
        LayoutPlacement p;
        p.cell = a;
        p.name = "b";
        f.builder.placement(p);
        p.cell = b;
        p.name = "a";
        f.builder.placement(p);
        EXPECT_TRUE(f.builder.has_dependency_cycle());
        EXPECT_TRUE(f.builder.build_result().empty());
        EXPECT_EQ(f.error.message, "f.gds: reference cycle detected");
    }
}

TEST(LayoutBuilder, ExpansionAllowance) {
    // A 1 kB file may expand 2^24 + 4096 items.
    Fixture f(rational(1, 1), 100, 1024);
    const uint64_t cell = f.builder.begin_cell("c");
    f.builder.begin_cell("child");
    // 4096 * 4096 takes 2^24 of the allowance, and the 64 * 64 below takes the remaining 4096
    // exactly, so a further array of only two instances is refused. Meeting the limit is allowed,
    // passing it is not.
    EXPECT_TRUE(f.builder.placement(aref(cell, "child", 4096, 4096, {4096, 0}, {0, 4096}, false)));
    EXPECT_TRUE(f.builder.placement(aref(cell, "child", 64, 64, {64, 0}, {0, 64}, false)));
    EXPECT_FALSE(f.builder.placement(aref(cell, "child", 1, 2, {1, 0}, {0, 2}, false)));
    EXPECT_EQ(f.error.message, "layout repetitions exceed the configured per-file expansion bound");
    // Arrays that stay one reference count once.
    Fixture g(rational(1, 1), 100, 0);
    // The cell places itself, which makes a cycle, but no result is built here. Each array has 3.6
    // billion instances, so expanding even one would exceed the allowance.
    const uint64_t top = g.builder.begin_cell("c");
    for (int k = 0; k < 100; k++)
        EXPECT_TRUE(g.builder.placement(aref(top, "c", 60000, 60000, {60000, 0}, {0, 60000})));
}

// Writes a small hierarchy to memory, reads it back and compares by value. One error handler
// serves both writing and reading, so the level check after the load covers both.
TEST(LayoutBuilder, GdsRoundTrip) {
    const GeometryContext context;
    auto child = std::make_shared<Component>("child", nullptr);
    child->structures[{1, 0}].push_back(std::make_shared<Polygon>(Ring{{0, 0}, {1000, 0}, {500, 700}}, context));
    child->structures[{1, 0}].push_back(std::make_shared<Rectangle>(IntPoint{0, 0}, IntPoint{2000, 400}, 0.0));
    auto path = make_path({0, 0}, 200, 0, context, {0.5, 0.5});
    ErrorHandler path_error;
    path->segment({{1000, 500}, {3000, 500}, {3000, -2000}}, false, -1.0, false, 0, 10000, nullptr, nullptr, context,
                  path_error);
    child->structures[{2, 3}].push_back(path);
    auto label = std::make_shared<Label>("hi", IntPoint{100, 200}, 90.0, 2.0, Anchor::SE, true);
    // The length of 6 keeps the final NUL, which a plain C string would lose. GDSII strings are
    // filled up to an even length with such a byte, so the property already has the form in which
    // it is expected back.
    add_gds_property(label->properties, 7, std::string("value\0", 6));
    child->labels[{5, 1}].push_back(label);
    auto top = std::make_shared<Component>("top", nullptr);
    top->references.push_back(std::make_shared<Reference>(child, IntPoint{300, 400}, 90.0, 1.0, true,
                                                          Repetition{2, 3, {5000, 6000}}));
    top->references.push_back(std::make_shared<Reference>(child, IntPoint{-100, 0}, 30.0, 1.5, false, Repetition{}));

    PreparedComponents prepared;
    PreparationMap map;
    collect_export_components(top.get(), prepared, map);
    MemoryOutputStream output;
    ErrorHandler error;
    ASSERT_TRUE(write_gds_stream(output, prepared, map, false, 0, "LIB", context, error)) << error.message;

    MemoryInputStream input(output.bytes);
    LoadOptions options;
    std::shared_ptr<Properties> library;
    const LoadedComponents loaded = load_gds(input, "mem.gds", library, options, error);
    ASSERT_EQ(error.level, 0) << error.message;
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].first, "top");
    EXPECT_EQ(loaded[1].first, "child");
    const Component& read_child = *loaded[1].second;
    // Must be fatal: the std::equal below takes no end for its second range and would run past a
    // shorter one.
    ASSERT_EQ(read_child.structures.size(), child->structures.size());
    EXPECT_TRUE(std::equal(read_child.structures.begin(), read_child.structures.end(), child->structures.begin(),
                           [](const auto& a, const auto& b) {
                               if (a.first != b.first || a.second.size() != b.second.size()) return false;
                               for (std::size_t k = 0; k < a.second.size(); k++)
                                   if (!(*a.second[k] == *b.second[k])) return false;
                               return true;
                           }));
    ASSERT_EQ(read_child.labels.at({5, 1}).size(), 1u);
    const Label& read_label = *read_child.labels.at({5, 1})[0];
    EXPECT_EQ(read_label, *label);
    EXPECT_TRUE(*read_label.properties == *label->properties);
    const auto& references = loaded[0].second->references;
    ASSERT_EQ(references.size(), 2u);
    for (std::size_t k = 0; k < 2; k++) {
        // Built anew around the loaded child, since the original references point to the component
        // that was written, not to the one read.
        EXPECT_EQ(*references[k], Reference(loaded[1].second, top->references[k]->origin, top->references[k]->rotation,
                                            top->references[k]->scaling, top->references[k]->x_reflection,
                                            top->references[k]->repetition));
    }
}
