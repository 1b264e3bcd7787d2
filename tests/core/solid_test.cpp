/*
 * Tests polyhedra, extrusions and boolean combinations of solids, along with their text, PLY, JSON
 * and stream forms. Small helpers build fresh solids; combination makes a ConstructiveSolid
 * exactly as given, while combine_solids may simplify its operands. The closed-mesh test is
 * compared with a slower counting version, on a table and on random meshes. Long chains of solids
 * check that walks stop with SOLID_TOO_DEEP. At the end, registry_samples specializations supply
 * samples of each solid, and those of ConstructiveSolid bring their own comparison, alike.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/deep_copy.h"
#include "base/properties.h"
#include "geometry/rectangle.h"
#include "lmx_test_util.h"
#include "registry_samples.h"
#include "solid/constructive_solid.h"
#include "solid/extruded.h"
#include "solid/polyhedron.h"
#include "text_medium.h"

namespace lumo {
namespace {

using json = nlohmann::json;
using testing::TextMedium;

constexpr int64_t U = DATABASE_UNIT;

// Each call makes a new medium, also when it is used as a default argument. Tests that need two
// solids to share one medium object must create it once and pass it to both.
std::shared_ptr<Medium> medium(const char* name = "m") { return std::make_shared<TextMedium>(name); }

// The four faces of a tetrahedron, seen from outside. Each of its six edges is used once in either
// direction, which is what makes the mesh closed; reversing one face breaks that.
std::vector<Triangle> tetra_triangles() { return {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}; }

std::shared_ptr<Polyhedron> tetra(std::shared_ptr<Medium> m = medium()) {
    return std::make_shared<Polyhedron>(std::vector<IntPoint3>{{0, 0, 0}, {U, 0, 0}, {0, U, 0}, {0, 0, U}},
                                        tetra_triangles(), std::move(m));
}

// A box from (0, 0, 0) to (size, size, size) in database units, 12 outward triangles.
std::shared_ptr<Polyhedron> cube(int64_t size, int64_t shift = 0, std::shared_ptr<Medium> m = medium()) {
    std::vector<IntPoint3> v;
    // The bits of the index choose the corner: bit 0 is x, bit 1 is y and bit 2 is z, so vertex 5
    // is (size, 0, size). The triangles below rely on this numbering. The shift applies to x only,
    // so cube(10, 100) reaches from 100 to 110 along x and from 0 to 10 along y and z.
    for (int i = 0; i < 8; i++) v.push_back({shift + (i & 1) * size, (i >> 1 & 1) * size, (i >> 2 & 1) * size});
    std::vector<Triangle> t{{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                            {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    return std::make_shared<Polyhedron>(std::move(v), std::move(t), std::move(m));
}

// The face spans x0 to x1 and 0 to 10 in its own plane and is extruded from -5 to 5 along the
// axis, without dilation. The face is a new object on each call, so two equal slabs never share
// it.
std::shared_ptr<Extruded> slab(int64_t x0, int64_t x1, ExtrusionAxis axis = ExtrusionAxis::Z,
                               std::shared_ptr<Medium> m = medium()) {
    auto face = std::make_shared<Rectangle>(IntBox{{x0, 0}, {x1, 10}}, 0.0);
    return std::make_shared<Extruded>(face, std::array<int64_t, 2>{-5, 5}, std::array<int64_t, 2>{0, 0}, axis,
                                      std::move(m));
}

// Builds the solid directly from the two sets. Nothing is flattened or cancelled here, so tests
// can make combinations that combine_solids would simplify, such as a member that appears on both
// sides.
std::shared_ptr<ConstructiveSolid> combination(Structure3DSet a, Structure3DSet b, SolidOperation operation,
                                               std::shared_ptr<Medium> m = medium()) {
    return std::make_shared<ConstructiveSolid>(std::move(a), std::move(b), operation, std::move(m));
}

// The closed-mesh test as a counter per directed edge: +1 for the edge, -1 for its reverse.
bool closed_by_counting(const std::vector<Triangle>& triangles) {
    // When each edge belongs to two triangles, n triangles have 3n / 2 edges, so n has to be even.
    if (triangles.size() % 2) return false;
    std::map<std::pair<uint64_t, uint64_t>, int> counters;
    for (const Triangle& t : triangles) {
        for (unsigned e = 0; e < 3; e++) {
            const uint64_t i = t[e], j = t[(e + 1) % 3];
            counters[{i, j}] += 1;
            counters[{j, i}] -= 1;
        }
    }
    // A closed mesh of n triangles has 3n / 2 edges and so 3n directed entries: 12 for the 4
    // triangles of a tetrahedron. Fewer entries mean that an edge is used more than twice, even if
    // its counts cancel, and more mean that some edge is used once. An edge from a corner to
    // itself makes a single entry that adds up to 0, so {0, 0, 1} makes 3 entries and can pass,
    // but a second triangle with the same repeated corner cannot.
    if (counters.size() != 3 * triangles.size()) return false;
    // The number of entries is not enough: the same face given twice has the right 6, but its
    // edges run in the same direction and count to 2 and -2.
    for (const auto& entry : counters)
        if (entry.second != 0) return false;
    return true;
}

TEST(Polyhedron, ClosedMeshTable) {
    // Small indices are grouped by vertex; larger ones sorted as packed keys, beyond 32 bits as pairs.
    auto shifted = [](std::vector<Triangle> triangles, uint64_t offset) {
        for (auto& t : triangles)
            for (auto& i : t) i += offset;
        return triangles;
    };
    // Swapping two corners reverses the third face, so its three edges run the same way as in the
    // neighbouring faces.
    std::vector<Triangle> flipped = tetra_triangles();
    std::swap(flipped[2][1], flipped[2][2]);
    // The offsets leave the shape of a mesh alone and only change the size of its indices. 2^20 is
    // a larger index that still fits in 32 bits, 2^40 is one that does not.
    const uint64_t MID = uint64_t(1) << 20, FAR = uint64_t(1) << 40;
    const struct {
        const char* name;
        std::vector<Triangle> triangles;
        bool closed;
    } cases[] = {
        {"empty", {}, true},
        {"one triangle", {{0, 1, 2}}, false},
        {"a face and its reverse", {{0, 1, 2}, {0, 2, 1}}, true},
        {"the same face twice", {{0, 1, 2}, {0, 1, 2}}, false},
        {"tetrahedron", tetra_triangles(), true},
        {"one face flipped", flipped, false},
        {"index beyond the vertices", {{0, 2, 99}, {0, 99, 3}, {0, 3, 2}, {99, 2, 3}}, true},
        {"packed indices", shifted(tetra_triangles(), MID), true},
        {"packed indices, one face flipped", shifted(flipped, MID), false},
        {"far indices", shifted(tetra_triangles(), FAR), true},
        {"far indices, one face flipped", shifted(flipped, FAR), false},
        {"repeated corners used once each", {{0, 0, 1}, {2, 2, 3}}, true},
        {"repeated corner used twice", {{0, 0, 1}, {0, 0, 2}}, false},
    };
    // The expected value is checked against the counting version too, so an error in the table
    // shows up as well as one in triangles_closed.
    for (const auto& c : cases) {
        EXPECT_EQ(triangles_closed(c.triangles), c.closed) << c.name;
        EXPECT_EQ(closed_by_counting(c.triangles), c.closed) << c.name;
    }
    EXPECT_TRUE(cube(10)->is_valid());
}

// Random small meshes, with indices for each of the three ways: the fast tests agree with the counting one.
TEST(Polyhedron, ClosedMeshTestAgreesWithCounting) {
    // The fixed seed gives the same meshes on each run, and the round printed on failure is enough
    // to find the mesh again.
    std::mt19937_64 random(7);
    int closed = 0;
    for (int round = 0; round < 4000; round++) {
        const uint64_t offset = round % 3 == 0 ? 0 : round % 3 == 1 ? uint64_t(1) << 20 : uint64_t(1) << 45;
        std::vector<Triangle> triangles;
        // Closed pieces (a face and its reverse, a tetrahedron) mixed with loose triangles.
        const int pieces = 1 + int(random() % 4);
        for (int p = 0; p < pieces; p++) {
            // Only six different corners are drawn, so corners often coincide and pieces often
            // share edges. A piece that is closed by itself can therefore end up in an open mesh,
            // for instance when two pieces use the same edge and it occurs four times.
            const uint64_t a = random() % 6, b = random() % 6, c = random() % 6, d = random() % 6;
            switch (random() % 3) {
                case 0: triangles.insert(triangles.end(), {{a, b, c}, {a, c, b}}); break;
                case 1: triangles.insert(triangles.end(), {{a, c, b}, {a, b, d}, {a, d, c}, {b, c, d}}); break;
                default: triangles.push_back({a, b, c}); break;
            }
        }
        for (auto& t : triangles)
            for (auto& i : t) i += offset;
        const bool expected = closed_by_counting(triangles);
        closed += expected;
        ASSERT_EQ(triangles_closed(triangles), expected) << round;
    }
    // Makes sure that the agreement covers a fair number of closed meshes and not just open ones,
    // which are easier to produce.
    EXPECT_GT(closed, 200);
}

TEST(Polyhedron, TextForms) {
    auto t = tetra();
    EXPECT_EQ(t->str(false), "Polyhedron with 4 vertices and 4 triangles");
    EXPECT_EQ(t->str(true),
              "Polyhedron(vertices=[(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], triangles=[(0, 2, 1), (0, 1, 3), "
              "(0, 3, 2), (1, 2, 3)], medium=Medium(m))");
    Polyhedron empty(nullptr);
    EXPECT_EQ(empty.str(true), "Polyhedron(vertices=[], triangles=[], medium=None)");
    // Coordinates are written in user units with six significant digits: 50000 becomes 0.5, a
    // single database unit 1e-05, and 1234567 is rounded to 1.23457e+06.
    Polyhedron odd({{50000, 1, 123456700000}}, {}, medium());
    EXPECT_EQ(odd.str(true), "Polyhedron(vertices=[(0.5, 1e-05, 1.23457e+06)], triangles=[], medium=Medium(m))");
}

TEST(Polyhedron, PlyText) {
    const std::string text = tetra()->ply_text();
    // Lines end in a plain newline, so the text is the same on each platform.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text,
              "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
              "element face 4\nproperty list uchar int vertex_indices\nend_header\n"
              "0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n");
    Polyhedron odd({{50000, 1, 123456700000}, {-1, 0, 0}}, {}, nullptr);
    EXPECT_NE(odd.ply_text().find("end_header\n0.5 1e-05 1.23457e+06\n-1e-05 0 0\n"), std::string::npos);
    // The digits differ from one solid to the next, so only the form is checked: 16 upper-case
    // hexadecimal digits and the extension.
    EXPECT_TRUE(std::regex_match(odd.default_ply_name(), std::regex("polyhedron_[0-9A-F]{16}\\.ply")))
        << odd.default_ply_name();
}

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/solid_test_XXXXXX";
        path = ::mkdtemp(pattern);
    }
    // Removes the directory with all its contents, also when an ASSERT leaves the test early.
    ~TemporaryDirectory() { std::filesystem::remove_all(path); }
    std::string path;
};

std::string file_text(const std::string& path) {
    // Binary mode keeps line ends as they are on disk, so the comparison is byte for byte.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Polyhedron, WritesPlyFiles) {
    TemporaryDirectory directory;
    const std::string path = directory.path + "/mesh.ply";
    auto t = tetra();
    ASSERT_TRUE(t->write_ply(path));
    EXPECT_EQ(file_text(path), t->ply_text());
    // Through a link to the file it names; the link stays.
    const std::string link = directory.path + "/link.ply";
    // Replacing the link itself with a new file would leave mesh.ply with the tetrahedron; the
    // checks below require the cube in mesh.ply and the link still in place.
    std::filesystem::create_symlink(path, link);
    ASSERT_TRUE(cube(10)->write_ply(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(file_text(path), cube(10)->ply_text());
    // A directory is refused, and nothing is left beside it.
    EXPECT_FALSE(t->write_ply(directory.path));
    // The two entries are mesh.ply and link.ply. A temporary file left over from one of the writes
    // would make it three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path), {}), 2);
    // A device is written to, not replaced.
    ASSERT_TRUE(t->write_ply("/dev/null"));
    struct stat status {};
    ASSERT_EQ(::stat("/dev/null", &status), 0);
    // A writer that moves a finished file over its target would have turned the device into a
    // regular file.
    EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST(Solids, Bounds) {
    const GeometryContext context;
    ErrorHandler error;
    // A mesh without vertices has the default box and reports no error.
    EXPECT_EQ(Polyhedron(nullptr).bounds(context, error), IntBox3{});
    EXPECT_EQ(tetra()->bounds(context, error), (IntBox3{{0, 0, 0}, {U, U, U}}));
    // Axis x: the face's x and y become y and z.
    auto face = std::make_shared<Rectangle>(IntBox{{0, 0}, {1000, 2000}}, 0.0);
    Extruded along_x(face, {-500, 500}, {0, 0}, ExtrusionAxis::X, medium());
    EXPECT_EQ(along_x.bounds(context, error), (IntBox3{{-500, 0, 0}, {500, 1000, 2000}}));
    // The limits are given in descending order and still make a box from -500 to 500. For axis y
    // the face's x becomes z and its y becomes x, so 1000 by 2000 turns into 2000 along x and 1000
    // along z.
    Extruded along_y(face, {500, -500}, {0, 0}, ExtrusionAxis::Y, medium());
    EXPECT_EQ(along_y.bounds(context, error), (IntBox3{{0, -500, 0}, {2000, 500, 1000}}));
    // Only the larger dilation counts.
    Extruded eroded(face, {0, 10}, {-1000, 0}, ExtrusionAxis::Z, medium());
    EXPECT_EQ(eroded.bounds(context, error), (IntBox3{{0, 0, 0}, {1000, 2000, 10}}));
    // Both dilations are negative and the larger, -100, decides: each side of the face moves in by
    // 100, giving 100 to 900 and 100 to 1900.
    Extruded shrunk(face, {0, 10}, {-1000, -100}, ExtrusionAxis::Z, medium());
    EXPECT_EQ(shrunk.bounds(context, error), (IntBox3{{100, 100, 0}, {900, 1900, 10}}));
    Extruded grown(face, {0, 10}, {300, 0}, ExtrusionAxis::Z, medium());
    EXPECT_EQ(grown.bounds(context, error), (IntBox3{{-300, -300, 0}, {1300, 2300, 10}}));
    // Without a face the limits still give the z range, but min.x above max.x marks the box as
    // empty.
    Extruded faceless(nullptr, {0, 10}, {0, 0}, ExtrusionAxis::Z, medium());
    const IntBox3 none = faceless.bounds(context, error);
    EXPECT_EQ(none.min.z, 0);
    EXPECT_GT(none.min.x, none.max.x);
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST(Extruded, EqualityAndText) {
    auto m = medium();
    auto a = slab(0, 10, ExtrusionAxis::Z, m);
    auto b = slab(0, 10, ExtrusionAxis::Z, m);
    // The faces are separate objects, so the equality that follows has to compare them by content.
    EXPECT_NE(a->face, b->face);
    EXPECT_TRUE(*a == *b);
    b->axis = ExtrusionAxis::X;
    EXPECT_FALSE(*a == *b);
    EXPECT_FALSE(*a == *slab(0, 10, ExtrusionAxis::Z, medium("other")));
    auto c = slab(0, 10, ExtrusionAxis::Y, m);
    // The limits and dilations appear in user units: -50000 is -0.5 and a dilation of -2 is
    // -2e-05. The short text gives only the limits and names the axis they run along.
    c->limits = {-50000, 150000};
    c->dilations = {1, -2};
    EXPECT_EQ(c->str(true), "Extruded(face=" + c->face->str(true) +
                                ", limits=(-0.5, 1.5), dilations=(1e-05, -2e-05), axis=y, medium=Medium(m))");
    EXPECT_EQ(c->str(false), "Extruded " + c->face->str(false) + ", with y between -0.5 and 1.5");
    Extruded faceless(nullptr, {0, 0}, {0, 0}, ExtrusionAxis::Z, nullptr);
    // A missing face or medium is written as None, and both texts can be made without either.
    EXPECT_EQ(faceless.str(true), "Extruded(face=None, limits=(0, 0), dilations=(0, 0), axis=z, medium=None)");
}

TEST(ConstructiveSolid, Emptiness) {
    const GeometryContext context;
    auto a = cube(10);
    auto apart = cube(10, 100);
    auto touching = cube(10, 10);
    using Op = SolidOperation;
    // Emptiness and bounds are separate answers. A minus nothing is A, and A intersected with
    // nothing is empty yet still reports A's box. Cubes that only touch at x = 10 do not count as
    // an empty intersection, although their bounds are the default box, the same as for cubes 90
    // apart. A difference keeps the box of its first operand whatever is taken away.
    const struct {
        Structure3DSet first, second;
        Op operation;
        bool empty;
        IntBox3 bounds;
    } cases[] = {
        {{}, {}, Op::Union, true, IntBox3::empty()},
        {{}, {a}, Op::Union, false, {{0, 0, 0}, {10, 10, 10}}},
        {{}, {a}, Op::SymmetricDifference, false, {{0, 0, 0}, {10, 10, 10}}},
        {{}, {a}, Op::Intersection, true, IntBox3{}},
        {{}, {a}, Op::Difference, true, IntBox3::empty()},
        {{a}, {}, Op::Intersection, true, {{0, 0, 0}, {10, 10, 10}}},
        {{a}, {}, Op::Difference, false, {{0, 0, 0}, {10, 10, 10}}},
        {{a}, {apart}, Op::Difference, false, {{0, 0, 0}, {10, 10, 10}}},
        {{a}, {apart}, Op::Intersection, true, IntBox3{}},
        {{a}, {touching}, Op::Intersection, false, IntBox3{}},
        {{a}, {apart}, Op::Union, false, {{0, 0, 0}, {110, 10, 10}}},
        {{a}, {cube(20, -5)}, Op::Intersection, false, {{0, 0, 0}, {10, 10, 10}}},
    };
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        ConstructiveSolid solid(c.first, c.second, c.operation, medium());
        ErrorHandler error;
        EXPECT_EQ(solid.is_empty(context, error), c.empty) << i;
        EXPECT_EQ(solid.bounds(context, error), c.bounds) << i;
        EXPECT_TRUE(error.ok()) << error.message;
    }
}

TEST(ConstructiveSolid, Operators) {
    using Kind = SolidOperatorResult::Kind;
    using Op = SolidOperation;
    std::shared_ptr<Structure3D> s1 = cube(10, 0, medium("left")), s2 = cube(10, 20, medium("right")), s3 = tetra();
    // Takes the created solid straight from the result, so it is meant for operands whose sum is a
    // new solid and not one of the operands.
    auto sum = [](const std::shared_ptr<Structure3D>& a, const std::shared_ptr<Structure3D>& b) {
        return std::static_pointer_cast<Structure3D>(combine_solids(a, b, Op::Union).created);
    };
    // Sums flatten into one union; the left medium wins.
    auto all = std::static_pointer_cast<ConstructiveSolid>(sum(sum(s1, s2), s3));
    EXPECT_EQ(all->operand1, (Structure3DSet{s1, s2, s3}));
    EXPECT_TRUE(all->operand2.empty());
    EXPECT_EQ(all->medium, s1->medium);
    // Combining a solid with itself needs no new object: the union and the intersection are the
    // left operand, the difference and the symmetric difference are nothing.
    EXPECT_EQ(combine_solids(s1, s1, Op::Union).kind, Kind::Left);
    EXPECT_EQ(combine_solids(s1, s1, Op::Intersection).kind, Kind::Left);
    EXPECT_EQ(combine_solids(s1, s1, Op::Difference).kind, Kind::None);
    EXPECT_EQ(combine_solids(s1, s1, Op::SymmetricDifference).kind, Kind::None);
    // An equal copy counts as the same operand.
    EXPECT_EQ(combine_solids(s1, cube(10, 0, medium("left")), Op::Union).kind, Kind::Left);

    auto pair = sum(s1, s2);
    // s1 is a member of the sum and is also what is taken away, so it is dropped from the first
    // set: (s1 + s2) - s1 becomes s2 - s1. It stays in the second set, because s2 may overlap it.
    auto difference = combine_solids(pair, s1, Op::Difference).created;
    ASSERT_TRUE(difference);
    EXPECT_EQ(difference->operand1, Structure3DSet{s2});
    EXPECT_EQ(difference->operand2, Structure3DSet{s1});
    EXPECT_EQ(difference->operation, Op::Difference);
    // The other way round nothing remains, as s1 is contained in the sum.
    EXPECT_EQ(combine_solids(s1, pair, Op::Difference).kind, Kind::None);
    // A difference stays one member of a later sum.
    auto with_difference = combine_solids(difference, s3, Op::Union).created;
    // Only unions are flattened. Merging the members of a difference into the sum would lose what
    // it takes away.
    EXPECT_EQ(with_difference->operand1, (Structure3DSet{difference, s3}));
    // Two sums of the same members built separately.
    auto reversed = sum(s2, s1);
    auto product = combine_solids(pair, reversed, Op::Intersection).created;
    // Both sums have the same members, in a different order, so their intersection is again the
    // plain union of s1 and s2 and their symmetric difference is nothing.
    EXPECT_EQ(product->operation, Op::Union);
    EXPECT_EQ(product->operand1, (Structure3DSet{s1, s2}));
    EXPECT_EQ(combine_solids(pair, reversed, Op::SymmetricDifference).kind, Kind::None);
    auto exclusive = combine_solids(s1, s2, Op::SymmetricDifference).created;
    EXPECT_EQ(exclusive->operation, Op::SymmetricDifference);
    EXPECT_EQ(exclusive->medium, s1->medium);
}

TEST(ConstructiveSolid, EqualityByMemberIdentity) {
    auto a = tetra();
    auto b = cube(10);
    auto m = medium();
    // Members are compared by identity, while the media are two objects with equal content. A
    // newly made tetrahedron in place of a, another operation or a missing medium on one side
    // makes the solids differ.
    EXPECT_TRUE(*combination({a}, {b}, SolidOperation::Difference, m) ==
                *combination({a}, {b}, SolidOperation::Difference, medium()));
    EXPECT_FALSE(*combination({a}, {b}, SolidOperation::Difference, m) ==
                 *combination({tetra()}, {b}, SolidOperation::Difference, m));
    EXPECT_FALSE(*combination({a}, {b}, SolidOperation::Difference, m) ==
                 *combination({a}, {b}, SolidOperation::Intersection, m));
    EXPECT_FALSE(*combination({a}, {b}, SolidOperation::Difference, m) ==
                 *combination({a}, {b}, SolidOperation::Difference, nullptr));
    // The order of the members within a set does not matter.
    EXPECT_TRUE(*combination({a, b}, {}, SolidOperation::Union, nullptr) ==
                *combination({b, a}, {}, SolidOperation::Union, nullptr));
}

TEST(ConstructiveSolid, TextsAndLeafCount) {
    auto a = tetra();
    auto inner = combination({a, cube(10)}, {}, SolidOperation::Union);
    auto solid = combination({inner}, {a}, SolidOperation::Difference);
    EXPECT_EQ(solid->str(false), "ConstructiveSolid from 1 - 1 operands");
    EXPECT_EQ(solid->str(true), "ConstructiveSolid(operation='-', operand1=[" + inner->str(true) + "], operand2=[" +
                                    a->str(true) + "], medium=Medium(m))");
    ErrorHandler error;
    // Leaves are counted once per use and not once per object: the tetrahedron and the cube inside
    // inner, and the tetrahedron again in the second operand.
    EXPECT_EQ(solid->leaf_count(error), 3u);
    auto odd = combination({}, {}, static_cast<SolidOperation>(7), nullptr);
    // An operation outside the known ones is written as a NUL character. The length 71 is given
    // because a string built from the literal alone would end at that character.
    EXPECT_EQ(odd->str(true), std::string("ConstructiveSolid(operation='\0', operand1=[], operand2=[], medium=None)", 71));
}

TEST(ConstructiveSolid, CopiesKeepSharedMembersShared) {
    const GeometryContext context;
    // The tetrahedron is used twice, once inside left and once as the second operand, so the copy
    // can show whether both uses still lead to one object.
    auto shared = tetra();
    auto left = combination({shared, cube(10)}, {}, SolidOperation::Union);
    auto solid = combination({left}, {shared}, SolidOperation::Difference);
    solid->properties = make_properties();
    solid->properties->entries["k"] = {int64_t(1)};
    ErrorHandler error;
    DeepCopyMap map;
    auto deep = std::static_pointer_cast<ConstructiveSolid>(solid->copy(true, map, context, error));
    ASSERT_TRUE(deep);
    auto deep_left = std::static_pointer_cast<ConstructiveSolid>(deep->operand1[0]);
    EXPECT_NE(deep_left, left);
    EXPECT_NE(deep->operand2[0], shared);
    // The map remembers what has already been copied. Without it the tetrahedron would be copied
    // twice, and the two uses would drift apart when one of them is changed.
    EXPECT_EQ(deep_left->operand1[0], deep->operand2[0]);
    EXPECT_TRUE(structure3d_equal(*deep_left->operand1[0], *shared));
    // The medium is shared with the original even in a deep copy, while the properties get a copy
    // of their own.
    EXPECT_EQ(deep->medium, solid->medium);
    ASSERT_TRUE(deep->properties);
    EXPECT_NE(deep->properties, solid->properties);
    DeepCopyMap other;
    auto shallow = std::static_pointer_cast<ConstructiveSolid>(solid->copy(false, other, context, error));
    // A shallow copy holds the same member objects, so it also equals the original under the
    // comparison by identity.
    EXPECT_EQ(shallow->operand1[0], left);
    EXPECT_TRUE(*shallow == *solid);
}

// A chain deeper than the walks go: walks report, texts stop, and releasing it needs no deep recursion.
TEST(ConstructiveSolid, DeepChains) {
    const GeometryContext context;
    std::shared_ptr<Structure3D> chain = cube(10);
    auto other = tetra();
    // Each step wraps the chain so far as the first operand and puts the same tetrahedron into the
    // second, so the chain is 200000 levels deep but holds only two different leaf objects.
    for (int i = 0; i < 200000; i++) chain = combination({chain}, {other}, SolidOperation::Difference);
    ErrorHandler error;
    (void)chain->bounds(context, error);
    EXPECT_EQ(error.message, SOLID_TOO_DEEP);
    EXPECT_NE(chain->str(true).find("..."), std::string::npos);
    ErrorHandler copy_error;
    DeepCopyMap map;
    EXPECT_FALSE(chain->copy(true, map, context, copy_error));
    EXPECT_EQ(copy_error.message, SOLID_TOO_DEEP);
    ErrorHandler record_error;
    auto stream = std::make_shared<std::stringstream>();
    {
        // The writer is gone at the end of the block, so the message is read after everything it
        // does, including its destruction.
        LmxStream writer(stream, LmxStream::Write, record_error);
        writer.write_object(std::static_pointer_cast<ConstructiveSolid>(chain), true, record_error);
    }
    EXPECT_EQ(record_error.message, SOLID_TOO_DEEP);
    ErrorHandler json_error;
    (void)ConstructiveSolid::to_json(std::static_pointer_cast<ConstructiveSolid>(chain), json_error);
    EXPECT_EQ(json_error.message, SOLID_TOO_DEEP);
    // This search has no depth limit and must give the right answer at any depth. It looks for the
    // object itself: another tetrahedron with the same content is not found.
    EXPECT_TRUE(members_reach(Structure3DSet{chain}, *other));
    EXPECT_FALSE(members_reach(Structure3DSet{chain}, *tetra()));
    // Destroying one solid releases the next one inside it. Done by plain recursion this would
    // take stack space for each of the 200000 levels.
    chain.reset();
}

TEST(ConstructiveSolid, JsonNestingIsBounded) {
    testing::PrototypeGuard prototype;
    ErrorHandler written;
    json record = ConstructiveSolid::to_json(combination({tetra()}, {}, SolidOperation::Union), written);
    for (unsigned i = 0; i < SOLID_MAX_NESTING + 5; i++) {
        // The copy has to come first, since the next line moves the record into the operands of
        // the copy. Each pass adds one level, and five more than SOLID_MAX_NESTING are certain to
        // pass the limit.
        json outer = record;
        outer["operands"] = json::array({json::array({std::move(record)}), json::array()});
        record = std::move(outer);
    }
    ErrorHandler error;
    EXPECT_FALSE(ConstructiveSolid::from_json(record, GeometryContext{}, error));
    EXPECT_EQ(error.message, SOLID_TOO_DEEP);
}

TEST(SolidRecords, PolyhedronStream) {
    testing::PrototypeGuard prototype;
    auto source = std::make_shared<Polyhedron>(std::vector<IntPoint3>{{5, -7, INT64_MAX}, {INT64_MIN + 9, 0, 3}},
                                               std::vector<Triangle>{{5, 6, 7}, {1, 2, 3}}, medium());
    ErrorHandler error;
    const std::string record = testing::record_bytes(source, error);
    // The second triangle's differences wrap around: three nine-byte varints at the end.
    EXPECT_EQ(record.substr(record.size() - 27), std::string("\xFF\xFC\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9) +
                                                     std::string("\xFF\xFC\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9) +
                                                     std::string("\xFF\xFC\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9));
    auto back = testing::round_trip(source, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->vertices, source->vertices);
    EXPECT_EQ(back->triangles, source->triangles);
    // Without a medium nothing is written.
    ErrorHandler missing;
    (void)testing::record_bytes(std::make_shared<Polyhedron>(nullptr), missing);
    // A polyhedron needs a medium to be written, which is why even the empty sample of the
    // registry test has one.
    EXPECT_EQ(missing.message, "Missing base model.");
}

TEST(SolidRecords, PolyhedronJsonForms) {
    testing::PrototypeGuard prototype;
    ErrorHandler error;
    json record = Polyhedron::to_json(tetra(), error);
    // Vertices are written as one flat list in database units, three numbers each, and the
    // triangles likewise: 4 triangles make 12 numbers.
    EXPECT_EQ(record["vertices"], json({0, 0, 0, U, 0, 0, 0, U, 0, 0, 0, U}));
    EXPECT_EQ(record["triangles"].size(), 12u);
    const struct {
        json vertices;
        std::vector<IntPoint3> expected;
    } cases[] = {
        {json::parse("[[0, 0, 0], [1, 0, 0]]"), {{0, 0, 0}, {1, 0, 0}}},
        {json::parse("[0, 0, 0, 1, 0, 0]"), {{0, 0, 0}, {1, 0, 0}}},
        {json::parse("[0, 0, 0, 1]"), {{0, 0, 0}}},
        {json::parse("[0.5, -2.7, 3]"), {{0, -2, 3}}},
        {json::parse("[]"), {}},
        {json::parse("{}"), {}},
    };
    // Both nested and flat lists are read. An incomplete triple at the end is dropped, fractions
    // are cut off towards zero (-2.7 becomes -2), and an object without values gives no vertices.
    // The triangles stay as they were, so reading does not require their indices to lie within the
    // vertices.
    for (const auto& c : cases) {
        record["vertices"] = c.vertices;
        auto back = Polyhedron::from_json(record, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(back->vertices, c.expected) << c.vertices.dump();
    }
    // 17 is the type number of an extrusion. The type is checked on reading, and a mismatch gives
    // a null result and a message with both names.
    record["type"] = 17;
    EXPECT_FALSE(Polyhedron::from_json(record, error));
    EXPECT_EQ(error.message, "Expected type 'Polyhedron', found 'Extruded'.");
}

TEST(SolidRecords, ExtrudedJsonAxis) {
    testing::PrototypeGuard prototype;
    ErrorHandler error;
    json record = Extruded::to_json(slab(0, 10, ExtrusionAxis::Y), error);
    EXPECT_EQ(record["axis"], "y");
    EXPECT_EQ(record["limits"], json({-5, 5}));
    // An unknown letter is not an error here: the axis falls back to x.
    record["axis"] = "w";
    auto back = Extruded::from_json(record, GeometryContext{}, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->axis, ExtrusionAxis::X);
}

TEST(SolidRecords, ConstructiveSolidMembers) {
    testing::PrototypeGuard prototype;
    auto a = tetra();
    auto b = slab(0, 10);
    auto sum = combine_solids(a, b, SolidOperation::Union).created;
    ErrorHandler error;
    json record = ConstructiveSolid::to_json(sum, error);
    // There are two lists of operands even when the second is empty, as it is for a sum.
    ASSERT_EQ(record["operands"].size(), 2u);
    EXPECT_EQ(record["operands"][0].size(), 2u);
    // Each member carries its own type number, 16 for a polyhedron and 17 for an extrusion,
    // because the reader needs it to know which kind of solid to make.
    EXPECT_EQ(record["operands"][0][0]["type"], 16);
    EXPECT_EQ(record["operands"][0][1]["type"], 17);
    EXPECT_TRUE(record["operands"][1].empty());
    EXPECT_EQ(record["operation"], "+");
    json pair = ConstructiveSolid::to_json(combination({a}, {b}, SolidOperation::Difference), error);
    EXPECT_EQ(pair["operands"][0].size(), 1u);
    EXPECT_EQ(pair["operands"][1].size(), 1u);
    EXPECT_EQ(pair["operation"], "-");
    // An object gives its values, null nothing.
    pair["operands"][0] = json{{"first", record["operands"][0][0]}, {"second", record["operands"][0][1]}};
    pair["operands"][1] = nullptr;
    auto back = ConstructiveSolid::from_json(pair, GeometryContext{}, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->operand1.size(), 2u);
    EXPECT_TRUE(back->operand2.empty());

    // In a stream, a member shared by both sets is read back once.
    auto shared = combination({a, b}, {a}, SolidOperation::SymmetricDifference);
    auto read = testing::round_trip(shared, error);
    ASSERT_TRUE(read) << error.message;
    // The pointers are compared, not the contents: the stream has to restore the sharing and not
    // just two equal solids.
    EXPECT_EQ(read->operand1[0], read->operand2[0]);
    EXPECT_EQ(read->operation, SolidOperation::SymmetricDifference);
}

// Solids read back from records are new objects: members compare by content, level by level.
bool alike(const Structure3D& a, const Structure3D& b) {
    if (a.kind != b.kind) return false;
    // For these kinds equality goes by content already. For a ConstructiveSolid it goes by the
    // identity of its members, which no solid that was read back can satisfy, so its members are
    // visited below instead.
    if (a.kind != Structure3DKind::ConstructiveSolid) return structure3d_equal(a, b);
    const auto& x = static_cast<const ConstructiveSolid&>(a);
    const auto& y = static_cast<const ConstructiveSolid&>(b);
    if (x.operation != y.operation || !media_equal(x.medium, y.medium) || x.operand1.size() != y.operand1.size() ||
        x.operand2.size() != y.operand2.size())
        return false;
    // Members are compared place by place, so the order within each set has to survive reading.
    // The recursion goes one call deeper per level, which suits the shallow samples used here.
    for (std::size_t i = 0; i < x.operand1.size(); i++)
        if (!alike(*x.operand1[i], *y.operand1[i])) return false;
    for (std::size_t i = 0; i < x.operand2.size(); i++)
        if (!alike(*x.operand2[i], *y.operand2[i])) return false;
    return true;
}

}  // namespace

// The registry test installs a text medium prototype for these samples.
template <>
RegistrySamples registry_samples<Polyhedron>() {
    auto full = tetra();
    full->properties = make_properties();
    full->properties->entries["mesh"] = {std::string("tetra")};
    // Differences wrap around (a difference of exactly INT64_MIN is beyond the signed varints).
    auto far = std::make_shared<Polyhedron>(std::vector<IntPoint3>{{-3, INT64_MAX, -5}, {7, INT64_MIN + 5, 9}},
                                            std::vector<Triangle>{{9, 8, 7}, {UINT64_MAX, 0, 1}}, medium("far"));
    // The samples are a mesh without vertices, one with properties and one whose differences
    // overflow: its y goes from INT64_MAX to INT64_MIN + 5, which wraps around to a difference of
    // 6.
    return make_samples<Polyhedron>({std::make_shared<Polyhedron>(medium("empty")), full, far});
}

template <>
RegistrySamples registry_samples<Extruded>() {
    auto x = slab(0, 10, ExtrusionAxis::X);
    x->dilations = {-5, 10};
    x->properties = make_properties();
    x->properties->entries["k"] = {int64_t(2)};
    auto z = slab(-100, 300, ExtrusionAxis::Z, medium("z"));
    // The limits are deliberately in descending order, and the other sample has unequal dilations,
    // so that both pairs show if their two values are swapped.
    z->limits = {7, -7};
    return make_samples<Extruded>({x, z});
}

template <>
RegistrySamples registry_samples<ConstructiveSolid>() {
    auto a = tetra();
    auto b = slab(0, 10, ExtrusionAxis::Y);
    // The samples cover a nested solid, a member used both inside it and beside it, an empty first
    // set and media that differ between the levels.
    auto nested = combination({a, b}, {}, SolidOperation::Union, medium("inner"));
    auto full = combination({nested, cube(5)}, {a}, SolidOperation::Difference);
    full->properties = make_properties();
    full->properties->entries["depth"] = {int64_t(2)};
    auto one_sided = combination({}, {b}, SolidOperation::SymmetricDifference, medium("x"));
    auto intersection = combination({a}, {b}, SolidOperation::Intersection);
    // The samples come with alike as their comparison, since == would reject the new member
    // objects of a solid that was read back.
    return {{full, one_sided, intersection},
            [](const BaseType& x, const BaseType& y) {
                return alike(static_cast<const Structure3D&>(x), static_cast<const Structure3D&>(y));
            }};
}

}  // namespace lumo
