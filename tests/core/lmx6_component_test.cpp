// Version-6 records of planar structures, paths, ports, components, references, S matrices, solids,
// pole-residue matrices and time-domain models, on files built field by field.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/parametric_data.h"
#include "circuit/s_matrix.h"
#include "design/component.h"
#include "design/port3d.h"
#include "design/reference.h"
#include "fitting/pole_residue_matrix.h"
#include "geometry/circle.h"
#include "geometry/path.h"
#include "geometry/path_interpolator.h"
#include "geometry/path_section.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "hooks_guard.h"
#include "solid/constructive_solid.h"
#include "solid/extruded.h"
#include "solid/polyhedron.h"
#include "storage/lmx6_stream.h"
#include "technology/port_spec.h"
#include "text_medium.h"
#include "timedomain/time_domain_model.h"

using namespace lumo;

namespace {

// Writes seven bits per byte, lowest first, with the high bit set on all bytes but the last. 300
// becomes AC 02; zero still takes one byte, since the loop body runs before the test.
std::string group(uint64_t code) {
    std::string out;
    do {
        uint8_t byte = code & 0x7F;
        code >>= 7;
        if (code) byte |= 0x80;
        out.push_back(char(byte));
    } while (code);
    return out;
}
// Unsigned values are doubled, which leaves the lowest bit clear. The doubling wraps at 64 bits,
// so a value of 2^63 or more loses its top bit.
std::string u(uint64_t value) { return group(2 * value); }
// The sign goes into the lowest bit and the magnitude above it: 3 is written as 6 and -3 as 7. The
// smallest int64_t must not be passed, because its negation overflows.
std::string sv(int64_t value) { return group(value < 0 ? 2 * uint64_t(-value) + 1 : 2 * uint64_t(value)); }
// The length counts bytes and comes first; there is no terminator, so an empty string is a single
// zero byte.
std::string str(const std::string& text) { return u(text.size()) + text; }
// The tail that closes most records. Its length depends on the version: one field before version
// 2, two from 2 on and three from 6 on, so it must get the version of the file it goes into.
std::string props(uint16_t version) { return (version >= 2 ? str("") : "") + str("") + (version >= 6 ? u(0) : ""); }
// Copies the eight bytes as they lie in memory, so NaN and infinities pass through unchanged.
std::string f64(double value) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
}
// Lower-case digits without prefix or leading zeros, the form in which error messages print an
// offset.
std::string hex(uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}
std::string byte(uint8_t value) { return std::string(1, char(value)); }
// An interpolator of kind 0, which holds a single value.
std::string constant(double value) { return byte(0) + f64(value); }

// Gathers records in body and wraps them with a header and tables at the end. Offsets are
// absolute: the header takes 26 bytes (8 of signature, 2 of version and two 8-byte integers), so a
// record's offset is 26 plus the size of body before it. Records refer to each other by these
// offsets, so a target is normally added before the record that names it.
struct File {
    uint16_t version = 6;
    std::string body;

    // The body opens with the grid and a second integer ahead of any record. With the default grid
    // these take four bytes, so the first record is at offset 30.
    explicit File(uint16_t v = 6, uint64_t grid = 100) : version(v) { body = u(grid) + u(500); }
    // The offset returned is that of the type byte, which is what read_at and references in other
    // records expect.
    uint64_t add(Lmx6Type type, const std::string& record) {
        const uint64_t offset = 26 + body.size();
        body.push_back(char(type));
        body += record;
        return offset;
    }
    // The tables follow the body, and their offset is the second integer of the header; the first
    // one is the size of the whole file.
    std::string image(const std::string& tables) const {
        const uint64_t trailer = 26 + body.size();
        std::string data = "KADOLMX";
        data.push_back('\0');
        data.push_back(char(version & 0xFF));
        data.push_back(char(version >> 8));
        // Both integers are written lowest byte first, whatever the order of the machine.
        for (uint64_t value : {trailer + tables.size(), trailer})
            for (unsigned i = 0; i < 8; i++) data.push_back(char(value >> (8 * i)));
        return data + body + tables;
    }
    // Two empty tables, enough for records that are read directly by offset and need neither a
    // component nor a technology listed.
    std::string image() const { return image(u(0) + u(0) + props(version)); }
    // The technology and components listed in the tables (components must be listed to be read).
    std::string image_with(uint64_t technology, const std::vector<uint64_t>& components = {}) const {
        // The components come first and then exactly one technology, each entry starting with the
        // offset of its record.
        std::string tables = u(components.size());
        for (uint64_t c : components) tables += u(c) + byte(1) + str("C");
        return image(tables + u(1) + u(technology) + byte(1) + str("T") + str("1") + props(version));
    }
    uint64_t technology() {
        // From version 3 on the media field is a single byte instead of an integer, and one more
        // count stands before it.
        std::string media = version >= 3 ? byte(0) : u(0);
        return add(Lmx6Type::Technology, str("T") + str("1") + u(0) + u(0) + u(0) + (version >= 3 ? u(0) : "") +
                                             media + std::string(3, '\0') + props(version));
    }
};

std::unique_ptr<Lmx6Stream> open(const std::string& data) {
    ErrorHandler error;
    auto stream = std::make_unique<Lmx6Stream>(std::make_shared<MemorySource>(data), error);
    // Checked here so that an error seen later by a test comes from the record and not from the
    // header or tables.
    EXPECT_TRUE(error.ok()) << error.message;
    return stream;
}

// The record at `offset` read as `type`, with the error reported; point lists decoded by bit extraction
// or by shifts.
template <class T>
std::shared_ptr<T> read(const std::string& data, Lmx6Type type, uint64_t offset, ErrorHandler& error,
                        bool bit_extraction = lmx6_bit_extraction_available()) {
    // Each call opens a new stream, so nothing read by an earlier call is reused. Tests that
    // compare shared objects open one stream themselves.
    auto stream = open(data);
    // Has to be set before the read, since it selects the decoder. Asking for bit extraction is
    // meant for processors that have it, as the default argument and point_decodings ensure.
    stream->bit_extraction = bit_extraction;
    return stream->read_at<T>(type, offset, error);
}

// The ways of decoding point lists this processor has.
std::vector<bool> point_decodings() {
    // Decoding by shifts is listed on each processor, so that path is tested even where the faster
    // one would be chosen.
    if (lmx6_bit_extraction_available()) return {false, true};
    return {false};
}

std::string section(uint8_t kind, const std::string& body, uint16_t version, uint32_t min_evals = 0,
                    uint32_t max_evals = 10000, const std::string& width = constant(1000)) {
    // The evaluation limits stand in the section from version 6 on; for earlier versions the two
    // arguments are ignored. After them come the width, a second interpolator fixed at 0, and the
    // fields of the given kind.
    return byte(kind) + (version >= 6 ? u(min_evals) + u(max_evals) : "") + width + constant(0) + body;
}

std::string path(const std::vector<std::string>& sections, uint16_t version, uint8_t flags = 0) {
    // Structure kind 3. The flags precede the coordinates, and bit 0 announces the two cap
    // extensions, which must be present exactly when it is set.
    std::string out = byte(3) + byte(flags) + sv(0) + sv(0) + sv(1000) + sv(0);
    if (flags & 1) out += f64(0.5) + f64(0.25);
    out += u(sections.size());
    for (const auto& s : sections) out += s;
    return out + props(version);
}

// Two points, of which the second lies 1000 along x, then a double and the flag that the reader
// returns as round_joins.
std::string segment_body() { return u(2) + sv(0) + sv(0) + sv(1000) + sv(0) + f64(-1.0) + byte(1); }

std::string arc_body() {
    std::string out;
    // Nine doubles in fixed order. The eighth, 90 here, is the one that a later test overwrites in
    // place to give the arc a huge sweep.
    for (double v : {0.0, 0.0, 10000.0, 10000.0, 0.0, 0.0, 0.0, 90.0, 0.0}) out += f64(v);
    return out;
}

std::string euler_body(double radius) {
    std::string out;
    // Eight doubles, the radius being the fifth. It is stored as a double although the section
    // keeps an integer.
    for (double v : {0.0, 0.0, 0.0, 0.0, radius, 0.0, 90.0, 0.5}) out += f64(v);
    return out;
}

std::string parametric_interpolator(uint16_t version) {
    // One parameter t and two expressions, the width and its derivative, each followed by a
    // double.
    const std::string expression = u(1) + str("t") + u(2) + str("w") + str("1000 + 500 * t") + f64(0) + str("dw") +
                                   str("500") + f64(0);
    // Kind 3. The scaling follows the expression, and the offset value is written from version 5
    // on.
    return byte(3) + expression + f64(2.0) + (version >= 5 ? f64(3.0) : "");
}

// Parametric data of no function, as the readers of Python values give for three None values.
class NoData : public ParametricData {
public:
    // The members below satisfy the interface with failing or null results. The tests need such an
    // object to exist so that reading succeeds, not to do any work.
    std::string function_name() const override { return {}; }
    std::shared_ptr<ParametricData> copy(bool, DeepCopyMap&) const override { return nullptr; }
    bool equals(const std::shared_ptr<ParametricData>&, ErrorHandler&) const override { return false; }
    bool write_lmx(std::string&, LmxStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<ParametricData> read_lmx(LmxStream&, ErrorHandler&) const override { return nullptr; }
    bool to_json(nlohmann::json&, Store*, ErrorHandler&) const override { return false; }
    std::shared_ptr<ParametricData> from_json(const nlohmann::json&, Store*, ErrorHandler&) const override {
        return nullptr;
    }
};

// Stand-ins for the readers of Python values: every value must be None.
bool skip_nones(Lmx6Stream& stream, unsigned count, ErrorHandler& error) {
    // All count bytes are consumed even after a wrong one, so the cursor ends in the same place
    // either way.
    for (unsigned i = 0; i < count; i++)
        if (stream.read_byte() != 0) error.set_error("value");
    // Also false when the handler held an error before the call.
    return error.ok();
}

class PythonValuesAbsent : public ::testing::Test {
private:
    // The test framework builds the fixture anew for each test, so the hooks are in place before
    // the test body opens a stream.
    lumo::testing::HooksGuard readers_{[](ScriptHooks& h) {
        h.lmx6_parametric_data = [](Lmx6Stream& stream, ErrorHandler& error) -> std::shared_ptr<ParametricData> {
            // Three bytes are read here and four in the hook below. The record builders write the
            // same numbers of zeros, and a mismatch would shift all the fields that follow.
            if (!skip_nones(stream, 3, error)) return nullptr;
            return std::make_shared<NoData>();
        };
        // Null is the result on success too, so a failure shows in the handler alone.
        h.lmx6_update_kwargs = [](Lmx6Stream& stream, ErrorHandler& error) -> std::shared_ptr<UpdateKwargs> {
            skip_nones(stream, 4, error);
            return nullptr;
        };
    }};
};

std::string component(uint64_t technology, const std::string& contents, uint16_t version = 6) {
    // The three zeros are the parametric data that the fixture's hook reads, so tests with such
    // records need that fixture.
    return str("C") + u(technology) + contents + std::string(3, '\0') + props(version);
}

// Ports, 3D ports, terminals, skipped integer, models, active names.
std::string empty_head(uint16_t version = 6) {
    // Five empty counts and the active names, of which there are two from version 3 on and one
    // before.
    return u(0) + u(0) + u(0) + u(0) + u(0) + str("") + (version >= 3 ? str("") : "");
}

// Bit 0 of the flags is the reflection and has no field of its own. Bits 1, 2 and 3 each add a
// field, in this order: rotation, scaling and repetition. Flags of 9 therefore mean a reflected 3
// by 2 array without rotation or scaling fields.
std::string reference(uint64_t target, uint8_t flags, const std::string& connections = "") {
    std::string out = byte(flags) + u(target) + sv(100) + sv(-100);
    if (flags & 2) out += f64(45.0);
    if (flags & 4) out += f64(2.0);
    if (flags & 8) out += u(3) + u(2) + sv(500) + sv(600);
    // The zero byte ends the list of connections, and the four zeros after it are the values that
    // the fixture's hook skips.
    return out + connections + byte(0) + std::string(4, '\0') + props(6);
}

}  // namespace

TEST(Lmx6Records, PathSectionsByFormatVersion) {
    // The same path is written in three layouts: version 6 adds evaluation limits, and version 5
    // adds the interpolator's offset value.
    for (uint16_t version : {4, 5, 6}) {
        File f(version);
        const uint64_t at = f.add(Lmx6Type::Structure,
                                  path({section(SegmentSectionKind, segment_body(), version, 20, 10),
                                        section(ArcSectionKind, arc_body(), version, 20, 100,
                                                parametric_interpolator(version))},
                                       version, 0x0F));
        ErrorHandler error;
        auto structure = read<Structure>(f.image(), Lmx6Type::Structure, at, error);
        ASSERT_TRUE(structure) << version << " " << error.message;
        auto* p = dynamic_cast<Path*>(structure.get());
        ASSERT_TRUE(p);
        // Flags 0x0F set all four bits: the extensions, both round caps and the scaled profile.
        EXPECT_TRUE(p->round_caps[0] && p->round_caps[1] && p->scale_profile);
        EXPECT_EQ(p->cap_extensions[0], 0.5);
        EXPECT_EQ(p->cap_extensions[1], 0.25);
        ASSERT_EQ(p->path_sections.size(), 2u);
        const auto& segment = static_cast<const SegmentPathSection&>(*p->path_sections[0]);
        EXPECT_TRUE(segment.round_joins);
        // min_evals not below max_evals counts as none; before version 6 the head holds no limits.
        EXPECT_EQ(segment.max_evals, version >= 6 ? 10u : 10000u) << version;
        EXPECT_EQ(p->path_sections[1]->max_evals, version >= 6 ? 100u : 10000u);
        // Just a lower bound is checked, so a section may use a minimum above the stored 20.
        EXPECT_GE(p->path_sections[1]->min_evals, version >= 6 ? 20u : 0u);
        const auto& width = static_cast<const ParametricPathInterpolator&>(*p->path_sections[1]->width);
        EXPECT_EQ(width.scaling(), 2.0);
        EXPECT_EQ(width.offset_value(), version >= 5 ? 3.0 : 0.0) << version;
    }
}

TEST(Lmx6Records, EulerRadiusTruncatedAndInvalidValuesRefused) {
    // Truncation is towards zero, so -7.5 becomes -7; rounding down would give -8.
    const std::pair<double, int64_t> kept[] = {{1234.9, 1234}, {-7.5, -7}};
    for (const auto& [stored, radius] : kept) {
        File f;
        const uint64_t at = f.add(Lmx6Type::Structure, path({section(EulerSectionKind, euler_body(stored), 6)}, 6));
        ErrorHandler error;
        auto structure = read<Path>(f.image(), Lmx6Type::Structure, at, error);
        ASSERT_TRUE(structure) << error.message;
        EXPECT_EQ(static_cast<const EulerPathSection&>(*structure->path_sections[0]).radius, radius);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<std::string> refused;
    // A radius that is not finite, or lies beyond the int64_t range as 1e300 does, has no integer
    // value and must be refused before the conversion.
    for (double radius : {nan, inf, -inf, 1e300}) refused.push_back(path({section(EulerSectionKind, euler_body(radius), 6)}, 6));
    refused.push_back(path({section(ArcSectionKind, arc_body(), 6, 0, 10000, constant(nan))}, 6));
    // An arc of 10^12 turns would be evaluated far beyond the outline bound.
    std::string spin = arc_body();
    const double turns = 360e12;
    // Overwrites the eighth double of the arc, at byte 56, so the sweep ends at 360e12 degrees
    // instead of 90.
    std::memcpy(spin.data() + 7 * 8, &turns, 8);
    refused.push_back(path({section(ArcSectionKind, spin, 6)}, 6));
    refused.push_back(byte(1) + byte(2) + sv(5) + sv(5) + sv(0) + sv(0) + f64(inf) + f64(0) + props(6));
    for (std::size_t k = 0; k < refused.size(); k++) {
        // Each refused record gets a file of its own, so a failure cannot come from another
        // record.
        File f;
        const uint64_t at = f.add(Lmx6Type::Structure, refused[k]);
        ErrorHandler error;
        EXPECT_FALSE(read<Structure>(f.image(), Lmx6Type::Structure, at, error)) << k;
        EXPECT_EQ(error.message, LMX6_INVALID_VALUE) << k;
    }
}

// Polygon rings are snapped while they are decoded: the result must be the snapping constructor's, on
// both sides of the magnitude the fast snapping takes, for codes too long to decode in place, at the end
// of the buffer, and with repeats (consecutive or closing) that only the snapping creates. Multiples of
// the grid across the whole range, and values that are multiples only modulo 2^64, check the test that
// leaves values on the grid as they are.
TEST(Lmx6Records, PolygonRingsAsTheSnappingConstructor) {
    // 2^52 is the magnitude around which the values are placed, one below, exactly on it, one
    // above the negative and seven beyond.
    constexpr int64_t big = int64_t(1) << 52;
    // With a grid of 100 the small values lie on and beside the halfway points: 49, 50 and 51 test
    // which side a coordinate falls on, and their negatives test the same below zero.
    const std::vector<int64_t> off_grid = {0,       1,        -1,        2,         -2,          49,
                                           50,      51,       -49,       -50,       -51,         149,
                                           251,     -251,     big - 1,   -big + 1,  big,         -big,
                                           big + 7, -big - 7, int64_t(1) << 61, -(int64_t(1) << 61), 1234567, -7654321};
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    for (int64_t grid : {int64_t(4), int64_t(5), int64_t(100), int64_t(1000003), int64_t(1) << 40, big + 3,
                         (int64_t(1) << 62) + 1, highest}) {
        std::vector<int64_t> values = off_grid;
        const uint64_t g = uint64_t(grid);
        // Multiples of the grid from the smallest up to the largest that fits int64_t. The
        // products are formed unsigned, so those that wrap for a large grid do so without signed
        // overflow.
        for (uint64_t q : {uint64_t(1), uint64_t(3), (uint64_t(1) << 61) / g, (uint64_t(1) << 62) / g,
                           (uint64_t(1) << 62) / g + 1, uint64_t(highest) / g}) {
            values.push_back(int64_t(q * g));
            values.push_back(-int64_t(q * g));
        }
        // Unsigned multiples of the grid that read as negative integers.
        for (uint64_t q : {(uint64_t(1) << 63) / g + 1, (uint64_t(3) << 62) / g, (uint64_t(3) << 62) / g + 1,
                           ~uint64_t(0) / g})
            values.push_back(int64_t(q * g));
        values.push_back(lowest);
        values.push_back(lowest + 1);
        values.push_back(highest);
        // Steps wrap as the reader's sums do; a step of -2^63 has no code, so such a point is left out.
        auto step = [](int64_t to, int64_t from) { return int64_t(uint64_t(to) - uint64_t(from)); };
        auto push = [&](std::vector<IntPoint>& points, IntPoint p) {
            const IntPoint last = points.empty() ? IntPoint{0, 0} : points.back();
            // Checks the step from the last point kept, not from the last one offered, because
            // that is the step ring will write.
            if (step(p.x, last.x) != lowest && step(p.y, last.y) != lowest) points.push_back(p);
        };
        std::vector<IntPoint> outer, hole;
        for (std::size_t i = 0; i < values.size(); i++) {
            // The second coordinate comes from another place in the list, so small values also
            // meet huge ones in one point.
            push(outer, {values[i], values[(i * 7 + 3) % values.size()]});
            // The same point moved by one along x. On these grids the pair often snaps to one
            // vertex, which gives the consecutive repeats.
            push(outer, {step(values[i], -1), values[(i * 7 + 3) % values.size()]});
            push(hole, {values[(i * 5 + 1) % values.size()], values[i]});
        }
        // Repeats the first point at the end, so that the ring also has a closing duplicate to
        // drop.
        push(outer, outer.front());
        // Points are stored as steps from the one before, starting at the origin, so one wrong
        // step would move all later points.
        auto ring = [&](const std::vector<IntPoint>& points) {
            std::string out = u(points.size());
            IntPoint last{0, 0};
            for (const IntPoint& p : points) {
                out += sv(step(p.x, last.x)) + sv(step(p.y, last.y));
                last = p;
            }
            return out;
        };
        File file(6, uint64_t(grid));
        const uint64_t at = file.add(Lmx6Type::Structure, byte(2) + byte(0) + ring(outer) + u(1) + ring(hole) + props(6));
        // The reference result is built from the unsnapped points with the same grid that the file
        // header carries.
        const Polygon expected(outer, {hole}, GeometryContext{grid, 500});
        for (bool extraction : point_decodings()) {
            ErrorHandler error;
            auto polygon = std::dynamic_pointer_cast<Polygon>(
                read<Structure>(file.image(), Lmx6Type::Structure, at, error, extraction));
            ASSERT_TRUE(polygon) << error.message;
            EXPECT_EQ(polygon->vertices, expected.vertices) << "grid " << grid << ", extraction " << extraction;
            EXPECT_EQ(polygon->holes, expected.holes) << "grid " << grid << ", extraction " << extraction;
            // Fewer vertices than points shows that repeats did arise and were removed; otherwise
            // the comparison above would not cover that case.
            EXPECT_LT(polygon->vertices.size(), outer.size()) << "grid " << grid;
        }
    }
}

// Every pair of code lengths (one to nine 7-bit groups for x and for y), in the middle of the buffer and
// where fewer than the eighteen bytes a point may take remain, decoded both ways.
TEST(Lmx6Records, PolygonRingsOfEveryCodeLengthPair) {
    // A step of 2^(7k - 4) is stored in k groups.
    auto step = [](unsigned groups, bool negative) {
        // sv doubles the step to 2^(7k - 3), whose highest bit falls in group k. For k = 1 the
        // step 8 is written as 16, and for k = 2 the step 1024 as 2048. The steps are multiples of
        // the grid of 4 used below, so snapping does not move any point.
        const int64_t s = int64_t(1) << (7 * groups - 4);
        return negative ? -s : s;
    };
    // Codes of up to eight groups all take the in-place paths; a code of nine leaves the rest to the cursor.
    for (unsigned most : {8u, 9u}) {
        std::vector<IntPoint> outer;
        std::string codes;
        IntPoint at{0, 0};
        unsigned n = 0;
        for (unsigned a = 1; a <= most; a++)
            for (unsigned b = 1; b <= most; b++, n++) {
                // The signs cycle through all four combinations of x and y as n advances.
                const IntPoint delta{step(a, n % 2 == 1), step(b, n % 4 >= 2)};
                at = {at.x + delta.x, at.y + delta.y};
                outer.push_back(at);
                codes += sv(delta.x) + sv(delta.y);
                // Checks the builder itself: if a code had another length, the test would pass
                // without covering the pair it claims to cover.
                ASSERT_EQ(sv(delta.x).size(), a);
                ASSERT_EQ(sv(delta.y).size(), b);
            }
        const std::string ring = u(outer.size()) + codes;
        // The first tail leaves just a few bytes after the last point, and the second adds 64
        // bytes of padding so that the last points also have ample room behind them.
        for (const std::string& tail : {u(0) + props(6), u(0) + props(6) + std::string(64, '\0')}) {
            File file(6, 4);
            const uint64_t offset = file.add(Lmx6Type::Structure, byte(2) + byte(0) + ring + tail);
            for (bool extraction : point_decodings()) {
                ErrorHandler error;
                auto polygon = std::dynamic_pointer_cast<Polygon>(
                    read<Structure>(file.image(), Lmx6Type::Structure, offset, error, extraction));
                ASSERT_TRUE(polygon) << error.message;
                EXPECT_EQ(polygon->vertices, Polygon(outer, {}, GeometryContext{4, 500}).vertices)
                    << most << ", extraction " << extraction;
                // The points are already on the grid and neighbours differ, so none may be
                // dropped.
                EXPECT_EQ(polygon->vertices.size(), outer.size());
            }
        }
    }
}

TEST(Lmx6Records, KindMessages) {
    struct Case {
        Lmx6Type type;
        std::string body;
        const char* message;
    };
    // The messages are compared whole, including the spelling currupted in two of them. The
    // unknown section kind 9 comes after a valid section, so the reader has already accepted part
    // of the path when it fails.
    const Case cases[] = {
        {Lmx6Type::Structure, path({section(0, segment_body(), 6), section(9, "", 6)}, 6),
         "Unexpected PathSection type: invalid or corrupted file."},
        {Lmx6Type::Structure, path({section(0, segment_body(), 6, 0, 10000, byte(7))}, 6),
         "Unexpected PathInterpolator type: invalid or corrupted file."},
        {Lmx6Type::Structure, byte(4) + props(6), "Unexpected structure type: invalid or currupted file."},
        {Lmx6Type::Port3D, byte(0) + sv(0) + sv(0) + sv(0) + f64(0) + f64(0) + f64(1) + byte(2),
         "Unexpected port mode type: invalid or currupted file."},
    };
    for (const Case& c : cases) {
        File f;
        const uint64_t at = f.add(c.type, c.body);
        ErrorHandler error;
        // Reading as void accepts an object of whatever kind, so null can only mean that the
        // record was refused, not that a cast failed.
        EXPECT_FALSE(read<void>(f.image(), c.type, at, error));
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(Lmx6Records, Port3DSnappedAndNormalised) {
    File f(6, 10);
    const uint64_t at = f.add(Lmx6Type::Port3D, byte(0) + sv(7) + sv(0) + sv(-7) + f64(0) + f64(3) + f64(4) + byte(0) +
                                                    f64(2) + f64(0) + f64(0) + f64(1e-3) + props(6));
    ErrorHandler error;
    auto port = read<Port3D>(f.image(), Lmx6Type::Port3D, at, error);
    ASSERT_TRUE(port) << error.message;
    // With a grid of 10 the centre goes to multiples of 5, half the grid: 7 becomes 5, where
    // rounding to the whole grid would give 10.
    EXPECT_EQ(port->center, (IntPoint3{5, 0, -5}));
    // The stored vector (0, 3, 4) has length 5 and is divided by it, giving 0.6 and 0.8.
    EXPECT_DOUBLE_EQ(port->input_vector.y, 0.6);
    EXPECT_DOUBLE_EQ(port->input_vector.z, 0.8);
    EXPECT_EQ(port->type_id, GaussianPortType);
}

TEST_F(PythonValuesAbsent, ComponentContents) {
    // Records are added from the leaves upwards, since each builder needs the offsets of the
    // records it refers to.
    File f;
    const uint64_t tech = f.technology();
    const uint64_t spec = f.add(Lmx6Type::PortSpec, byte(0) + str("") + sv(100) + sv(0) + sv(0) + u(1) + byte(0) +
                                                        f64(0) + u(0) + props(6));
    const uint64_t port = f.add(Lmx6Type::Port, byte(3) + sv(0) + sv(0) + f64(0) + u(spec) + props(6));
    const uint64_t port3d = f.add(Lmx6Type::Port3D, byte(0) + sv(0) + sv(0) + sv(0) + f64(0) + f64(0) + f64(1) +
                                                        byte(0) + f64(2) + f64(0) + f64(0) + f64(1e-3) + props(6));
    // A first byte of 1 marks an absent object, and nothing follows it.
    const uint64_t absent = f.add(Lmx6Type::Port3D, byte(1));
    const uint64_t rect = f.add(Lmx6Type::Structure, byte(0) + byte(0) + sv(0) + sv(0) + sv(-5) + sv(3) + props(6));
    // For structures the kind comes before the flag, so this is a polygon marked absent.
    const uint64_t gone = f.add(Lmx6Type::Structure, byte(2) + byte(1));
    const uint64_t child = f.add(Lmx6Type::Component, str("D") + u(tech) + empty_head() + u(0) + u(0) + u(0) +
                                                          std::string(3, '\0') + props(6));
    const uint64_t plain = f.add(Lmx6Type::Reference, reference(child, 0));
    // Marker 2 joins port a, index 0, to port b, index 1, of the reference that holds it. No
    // offset is stored for the other end.
    const uint64_t array = f.add(Lmx6Type::Reference, reference(child, 9, byte(2) + str("a") + u(0) + str("b") + u(1)));
    // Marker 1 carries the offset of the other reference ahead of the two port names and their
    // indices.
    const uint64_t linked = f.add(Lmx6Type::Reference, reference(child, 0, byte(1) + u(array) + str("x") + u(2) + str("y") + u(3)));
    // Ports: the 3D port "p" replaces the planar port of its name; an absent 3D port is skipped.
    std::string contents = u(1) + str("p") + u(port) + u(2) + str("p") + u(port3d) + str("q") + u(absent) + u(0) + u(0) +
                           u(0) + str("") + str("");
    // Layer (1, 0) listed twice, an empty entry for (2, 0), an absent polygon skipped.
    contents += u(3) + u(1) + u(0) + u(2) + u(rect) + u(gone) + u(2) + u(0) + u(0) + u(1) + u(0) + u(1) + u(rect);
    // The offset of array is listed twice, so that one reference record takes the second and the
    // fourth place.
    contents += u(0) + u(4) + u(plain) + u(array) + u(linked) + u(array);
    const uint64_t top = f.add(Lmx6Type::Component, component(tech, contents));
    ErrorHandler error;
    // child is listed as well, because the references lead to it and a component must be in the
    // tables to be read.
    auto stream = open(f.image_with(tech, {child, top}));
    auto c = stream->read_at<Component>(Lmx6Type::Component, top, error);
    ASSERT_TRUE(c) << error.message;
    // What is skipped or replaced is reported as a warning and does not make the read fail.
    EXPECT_EQ(error.warnings.size(), 2u);
    EXPECT_TRUE(c->ports.empty());
    ASSERT_EQ(c->ports3d.size(), 1u);
    EXPECT_TRUE(c->ports3d.count("p"));
    // The empty entry for layer (2, 0) leaves no key behind.
    ASSERT_EQ(c->structures.size(), 1u);
    const auto& list = c->structures.at(Layer{1, 0});
    ASSERT_EQ(list.size(), 2u);
    // Both entries name one record and must give one shared object, not two equal copies.
    EXPECT_EQ(list[0], list[1]);
    // The stored size is -5 by 3, and its sign is dropped.
    EXPECT_EQ(static_cast<const Rectangle&>(*list[0]).size, (IntPoint{5, 3}));
    ASSERT_EQ(c->references.size(), 4u);
    EXPECT_EQ(c->references[1], c->references[3]);
    const Reference& r0 = *c->references[0];
    // Fields whose flag is clear take neutral values: no rotation, a scaling of 1 and a single
    // repetition.
    EXPECT_EQ(r0.rotation, 0.0);
    EXPECT_EQ(r0.scaling, 1.0);
    EXPECT_EQ(r0.repetition.count(), 1u);
    EXPECT_FALSE(r0.x_reflection);
    const Reference& r1 = *c->references[1];
    EXPECT_TRUE(r1.x_reflection);
    EXPECT_EQ(r1.rotation, 0.0);
    EXPECT_EQ(r1.scaling, 1.0);
    EXPECT_EQ(r1.repetition.columns, 3u);
    EXPECT_EQ(r1.repetition.rows, 2u);
    EXPECT_EQ(r1.repetition.spacing, (IntPoint{500, 600}));
    // Marker 2 joins two ports of one reference, marker 1 two references; a reference listed twice gives
    // its connections twice.
    ASSERT_EQ(c->virtual_connections.size(), 3u);
    // Connections come in the order of the references: none from the first, then those of array,
    // linked and array again.
    const VirtualConnection& own = c->virtual_connections[0];
    EXPECT_EQ(own.first.reference, c->references[1]);
    EXPECT_EQ(own.second.reference, c->references[1]);
    EXPECT_EQ(own.first.port_name, "a");
    EXPECT_EQ(own.second.repetition_index, 1u);
    const VirtualConnection& other = c->virtual_connections[1];
    EXPECT_EQ(other.first.reference, c->references[2]);
    EXPECT_EQ(other.second.reference, c->references[1]);
    EXPECT_EQ(other.second.port_name, "y");
    EXPECT_EQ(c->virtual_connections[2].first.reference, c->references[1]);
}

TEST_F(PythonValuesAbsent, SelfReferenceAndHugeCounts) {
    File f;
    const uint64_t tech = f.technology();
    // The component's reference leads back to the component.
    const uint64_t top = 26 + f.body.size();
    // The reference follows the component, whose last field before the parametric data is its offset.
    uint64_t ref_at = top;
    // The component contains the offset of the reference that follows it, and the length of that
    // number affects the offset itself. Starting from top and repeating lets the value settle; the
    // two assertions below confirm that it did.
    for (int k = 0; k < 3; k++) ref_at = top + 1 + component(tech, empty_head() + u(0) + u(0) + u(1) + u(ref_at)).size();
    const uint64_t at = f.add(Lmx6Type::Component, component(tech, empty_head() + u(0) + u(0) + u(1) + u(ref_at)));
    ASSERT_EQ(at, top);
    ASSERT_EQ(f.add(Lmx6Type::Reference, reference(top, 0)), ref_at);
    ErrorHandler error;
    EXPECT_FALSE(open(f.image_with(tech, {top}))->read_at<Component>(Lmx6Type::Component, top, error));
    EXPECT_EQ(error.message, "Object at 0x" + hex(top) + " is self-referencing: invalid or corrupted file.");
    // Counts of 2^40 in small records end as input errors.
    const uint64_t big = uint64_t(1) << 40;
    // One count each for path sections, references and the structures of a layer. A reader that
    // reserved room for the count before checking the data would try to allocate for 2^40 entries.
    const std::string bodies[] = {
        byte(3) + byte(0) + sv(0) + sv(0) + sv(0) + sv(0) + u(big) + props(6),
        component(tech, empty_head() + u(0) + u(0) + u(big)),
        component(tech, empty_head() + u(1) + u(1) + u(0) + u(big)),
    };
    for (const std::string& body : bodies) {
        File g;
        const uint64_t t = g.technology();
        // The path body starts with its kind byte 3. A component body starts with the length of
        // its name, which is written as 2, so the two cannot be confused.
        const Lmx6Type type = body[0] == 3 ? Lmx6Type::Structure : Lmx6Type::Component;
        const uint64_t record = g.add(type, body);
        ErrorHandler failed;
        EXPECT_FALSE(open(g.image_with(t, {record}))->read_at<void>(type, record, failed));
        EXPECT_EQ(failed.message, LMX6_INPUT_ERROR);
    }
}

TEST(Lmx6Records, SMatrixValuesAndPorts) {
    File f;
    std::string body = u(3) + f64(1e14) + f64(2e14) + f64(3e14) + u(2);
    // The same element is written twice, the second time with doubled values.
    for (double scale : {1.0, 2.0}) {
        body += str("a") + str("b");
        for (int k = 0; k < 3; k++) body += f64(scale * k) + f64(-scale);
    }
    // The planar port a is listed twice and c is a 3D port. The zero after each name means that
    // there is no port object, so the name is kept with a null pointer.
    body += u(2) + str("a") + byte(0) + str("a") + byte(0) + u(1) + str("c") + byte(0) + props(6);
    const uint64_t at = f.add(Lmx6Type::SMatrix, body);
    ErrorHandler error;
    auto matrix = read<SMatrix>(f.image(), Lmx6Type::SMatrix, at, error);
    ASSERT_TRUE(matrix) << error.message;
    EXPECT_EQ(matrix->frequencies.size(), 3u);
    ASSERT_EQ(matrix->elements.size(), 1u);
    const ComplexVector& values = matrix->elements.at({"a", "b"});
    ASSERT_EQ(values.size(), 3u);
    // For k = 2 the first copy holds 2 - 1i and the second 4 - 2i, so the later copy of an element
    // replaces the earlier.
    EXPECT_EQ(values[2], std::complex<double>(4.0, -2.0));
    EXPECT_EQ(matrix->ports.size(), 1u);
    EXPECT_FALSE(matrix->ports.at("a"));
    EXPECT_TRUE(matrix->ports3d.count("c"));
}

namespace {

// A solid record: kind, medium reference, body.
std::string solid(uint8_t kind, uint64_t medium, const std::string& body) { return byte(kind) + u(medium) + body; }

std::string constructive(uint64_t medium, const std::vector<uint64_t>& first, const std::vector<uint64_t>& second,
                         uint8_t operation) {
    // Both operand lists are a count followed by offsets of records, so an operand has to be in
    // the file, or its place known, before this is built.
    std::string body = byte(0) + u(first.size());
    for (uint64_t o : first) body += u(o);
    body += u(second.size());
    for (uint64_t o : second) body += u(o);
    return solid(2, medium, body + byte(operation) + props(6));
}

std::string tetrahedron(uint64_t medium) {
    // Vertices are stored as steps from the one before: the corners are (0, 0, 0), (100, 0, 0),
    // (0, 100, 0) and (0, 0, 100). The zero after them is the number of triangles.
    return solid(0, medium, byte(0) + u(4) + sv(0) + sv(0) + sv(0) + sv(100) + sv(0) + sv(0) + sv(-100) + sv(100) +
                                sv(0) + sv(0) + sv(-100) + sv(100) + u(0) + props(6));
}

// Poles -1e9 and -2e9 with the scaling 2 pi, one element ("a", "b"), a delay only from version 6 on.
std::string pole_residue_matrix(uint16_t version, double delay = 3e-12) {
    std::string body = u(2) + f64(-1e9) + f64(0) + f64(-2e9) + f64(0) + u(1) + str("a") + str("b");
    // One value more than there are poles; the reader keeps all three in the residues of the
    // element.
    for (double value : {1e9, 2e9, 0.5}) body += f64(value) + f64(0);
    // The element is given two delays, the second a whole second long, so a reader that took the
    // last one would be noticed.
    if (version >= 6) body += u(2) + str("a") + str("b") + f64(delay) + str("a") + str("b") + f64(1.0);
    // The name a appears both as a planar port and as a 3D port, to show which of the two is kept.
    body += u(2) + str("a") + byte(0) + str("b") + byte(0) + u(1) + str("a") + byte(0);
    return body + f64(2 * 3.141592653589793) + props(version);
}

// The bytes of `f` with the file tables placed before `record` (of `type`), which ends the file.
std::string ending_with(File f, Lmx6Type type, const std::string& record) {
    const uint64_t trailer = 26 + f.body.size();
    f.body += u(0) + u(0) + props(f.version);
    f.add(type, record);
    // With no tables passed, the header places them at the end of the file. The size is already
    // right, but the table offset has to be replaced.
    std::string data = f.image("");
    // The table offset is the second integer of the header, at byte 18, after the signature, the
    // version and the size.
    for (unsigned i = 0; i < 8; i++) data[18 + i] = char(trailer >> (8 * i));
    return data;
}

}  // namespace

TEST(Lmx6Solids, BodiesAsStored) {
    lumo::testing::PrototypeGuard media;
    File f;
    const uint64_t medium = f.add(Lmx6Type::Medium, str("glass"));
    // Index steps (0, 1, 2), (0, 1, 1), then (1, -2, 0) written wrapped to 64 bits.
    const uint64_t mesh = f.add(Lmx6Type::Structure3D,
                                solid(0, medium, byte(0) + u(2) + sv(1) + sv(2) + sv(3) + sv(-5) + sv(3) + sv(-3) +
                                                     u(3) + u(0) + u(1) + u(2) + u(0) + u(1) + u(1) + u(1) +
                                                     u(~uint64_t(1)) + u(0) + props(6)));
    const uint64_t face = f.add(Lmx6Type::Structure, byte(0) + byte(0) + sv(0) + sv(0) + sv(10) + sv(10) + props(6));
    // Without the dilation flag the axis follows the two limits directly; axis 0 is X.
    const uint64_t flat = f.add(Lmx6Type::Structure3D, solid(1, medium, byte(0) + u(face) + sv(-5) + sv(5) + byte(0) + props(6)));
    const uint64_t grown = f.add(Lmx6Type::Structure3D,
                                 solid(1, medium, byte(1) + u(face) + sv(0) + sv(7) + sv(2) + sv(-3) + byte(2) + props(6)));
    // The first set lists the mesh twice; the second set is empty.
    const uint64_t both = f.add(Lmx6Type::Structure3D, constructive(medium, {mesh, flat, mesh}, {}, 3));
    auto stream = open(f.image());
    ErrorHandler error;
    auto polyhedron = stream->read_at<Polyhedron>(Lmx6Type::Structure3D, mesh, error);
    ASSERT_TRUE(polyhedron) << error.message;
    EXPECT_EQ(polyhedron->vertices, (std::vector<IntPoint3>{{1, 2, 3}, {-4, 5, 0}}));
    // Each triangle adds its steps to the one before: (0, 1, 2) plus (0, 1, 1) gives (0, 2, 3),
    // and adding (1, -2, 0) gives (1, 0, 3). The -2 works because the wrapped sum comes back into
    // range.
    EXPECT_EQ(polyhedron->triangles, (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}, {1, 0, 3}}));
    EXPECT_EQ(static_cast<const lumo::testing::TextMedium&>(*polyhedron->medium).content, "glass");
    auto plain = stream->read_at<Extruded>(Lmx6Type::Structure3D, flat, error);
    auto dilated = stream->read_at<Extruded>(Lmx6Type::Structure3D, grown, error);
    ASSERT_TRUE(plain && dilated) << error.message;
    EXPECT_EQ(plain->limits, (std::array<int64_t, 2>{-5, 5}));
    EXPECT_EQ(plain->dilations, (std::array<int64_t, 2>{0, 0}));
    EXPECT_EQ(plain->axis, ExtrusionAxis::X);
    EXPECT_EQ(dilated->dilations, (std::array<int64_t, 2>{2, -3}));
    EXPECT_EQ(dilated->axis, ExtrusionAxis::Z);
    // Both solids name one face record and share the object read from it.
    EXPECT_EQ(dilated->face, plain->face);
    auto combined = stream->read_at<ConstructiveSolid>(Lmx6Type::Structure3D, both, error);
    ASSERT_TRUE(combined) << error.message;
    // Three operands were listed but the repeated mesh counts once, and the order of first
    // appearance is kept.
    ASSERT_EQ(combined->operand1.size(), 2u);
    EXPECT_EQ(combined->operand1[0], polyhedron);
    EXPECT_EQ(combined->operand1[1], plain);
    EXPECT_TRUE(combined->operand2.empty());
    EXPECT_EQ(combined->operation, SolidOperation::SymmetricDifference);
    EXPECT_EQ(combined->medium, polyhedron->medium);
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST(Lmx6Solids, RefusedBodies) {
    lumo::testing::PrototypeGuard media;
    struct Case {
        const char* what;
        // Adds to the file whatever the record refers to and returns the record's body, so it has
        // to run before the record itself is added.
        std::function<std::string(File&, uint64_t)> body;
        std::string message;
    };
    // Operation 4 and axis 3 are the first values past the largest ones accepted above, 3 and 2.
    // The planar operand is a valid record of the wrong type, so it is the type check that refuses
    // it.
    const Case cases[] = {
        {"operand of a planar kind",
         [](File& f, uint64_t m) {
             return constructive(m, {f.add(Lmx6Type::Structure, byte(0) + byte(0) + sv(0) + sv(0) + sv(1) + sv(1) + props(6))},
                                 {}, 0);
         },
         "Unexpected object type: invalid or corrupted file."},
        {"operation 4", [](File& f, uint64_t m) { return constructive(m, {f.add(Lmx6Type::Structure3D, tetrahedron(m))}, {}, 4); },
         LMX6_INVALID_VALUE},
        {"axis 3",
         [](File& f, uint64_t m) {
             const uint64_t face = f.add(Lmx6Type::Structure, byte(0) + byte(0) + sv(0) + sv(0) + sv(1) + sv(1) + props(6));
             return solid(1, m, byte(0) + u(face) + sv(0) + sv(1) + byte(3) + props(6));
         },
         LMX6_INVALID_VALUE},
        {"absent operand",
         [](File& f, uint64_t m) { return constructive(m, {f.add(Lmx6Type::Structure3D, solid(0, m, byte(1)))}, {}, 0); },
         "Unable to read Object at 0x"},
        {"kind 3", [](File&, uint64_t m) { return solid(3, m, props(6)); },
         "Unexpected structure3d type: invalid or currupted file."},
    };
    for (const Case& c : cases) {
        File f;
        const uint64_t medium = f.add(Lmx6Type::Medium, str("glass"));
        const std::string body = c.body(f, medium);
        const uint64_t at = f.add(Lmx6Type::Structure3D, body);
        ErrorHandler error;
        EXPECT_FALSE(read<Structure3D>(f.image(), Lmx6Type::Structure3D, at, error)) << c.what;
        // Just the start is compared, since the message for an absent operand goes on with an
        // offset.
        EXPECT_EQ(error.message.substr(0, c.message.size()), c.message) << c.what;
    }
}

// Chains of constructive solids, each the operand of the next: a long one read whole and released without
// recursion, one past the nesting bound refused, and cycles refused with the offset where they close.
TEST(Lmx6Solids, NestingAndCycles) {
    lumo::testing::PrototypeGuard media;
    // The two lengths lie on either side of LMX6_MAX_NESTING; if the bound moves past either, they
    // have to change with it.
    for (const unsigned length : {900u, 1100u}) {
        File f;
        const uint64_t medium = f.add(Lmx6Type::Medium, str("glass"));
        uint64_t last = f.add(Lmx6Type::Structure3D, tetrahedron(medium));
        for (unsigned k = 0; k < length; k++) last = f.add(Lmx6Type::Structure3D, constructive(medium, {last}, {}, 0));
        ErrorHandler error;
        auto stream = open(f.image());
        auto top = stream->read_at<ConstructiveSolid>(Lmx6Type::Structure3D, last, error);
        EXPECT_EQ(bool(top), length < LMX6_MAX_NESTING) << length;
        EXPECT_EQ(error.message, length < LMX6_MAX_NESTING ? "" : LMX6_TOO_DEEP) << length;
        // The depth must return to zero after a refusal too, or later reads on this stream would
        // start with part of the bound already used.
        EXPECT_EQ(stream->nesting(), 0u);
    }
    for (const unsigned length : {1u, 2u, 5u}) {
        // Records of one size: each refers to the next, the last to the first.
        File f;
        const uint64_t medium = f.add(Lmx6Type::Medium, str("glass"));
        // Offsets from 64 on take two bytes each.
        f.body += std::string(64, '\0');
        // Here the first record is at offset 101 and each takes 12 bytes, so all the offsets are
        // two-byte codes and the size does not depend on which record is named.
        const uint64_t first = 26 + f.body.size();
        const uint64_t size = 1 + constructive(medium, {first}, {}, 0).size();
        for (unsigned k = 0; k < length; k++)
            f.add(Lmx6Type::Structure3D, constructive(medium, {first + size * ((k + 1) % length)}, {}, 0));
        ErrorHandler error;
        EXPECT_FALSE(open(f.image())->read_at<Structure3D>(Lmx6Type::Structure3D, first, error));
        EXPECT_EQ(error.message, "Structure3D at 0x" + hex(first) + " is self-referencing: invalid or corrupted file.")
            << length;
    }
}

TEST(Lmx6PoleResidue, RecordsByFormatVersion) {
    for (uint16_t version : {5, 6}) {
        File f(version);
        const uint64_t matrix_at = f.add(Lmx6Type::PoleResidueMatrix, pole_residue_matrix(version));
        const uint64_t model_at = f.add(Lmx6Type::TimeDomainModel, u(matrix_at) + f64(1e-12) + props(version));
        auto stream = open(f.image());
        ErrorHandler error;
        auto model = stream->read_at<TimeDomainModel>(Lmx6Type::TimeDomainModel, model_at, error);
        ASSERT_TRUE(model) << error.message;
        auto matrix = stream->read_at<PoleResidueMatrix>(Lmx6Type::PoleResidueMatrix, matrix_at, error);
        // The matrix is read again by its offset and must be the very object the model holds,
        // since both reads go through one stream.
        EXPECT_EQ(model->pole_residue_matrix, matrix);
        EXPECT_EQ(matrix->poles, (ComplexVector{-1e9, -2e9}));
        EXPECT_EQ(matrix->residues.at({"a", "b"}), (ComplexVector{1e9, 2e9, 0.5}));
        // The first delay of an element wins; a name is a planar port or a 3D port.
        EXPECT_EQ(matrix->delays, (version >= 6 ? DelayMap{{{"a", "b"}, 3e-12}} : DelayMap{}));
        // Both planar ports are kept, and the 3D port a is dropped because its name is already
        // taken.
        EXPECT_EQ(matrix->ports.size(), 2u);
        EXPECT_TRUE(matrix->ports3d.empty());
        EXPECT_EQ(model->time_step, 1e-12);
        // The record holds just the matrix and the time step; the rest of the model must equal one
        // computed from these two.
        EXPECT_TRUE(*model == *TimeDomainModel::create(matrix, 1e-12, error));
    }
    // A model whose matrix reference meets another kind, or whose poles cannot be discretised.
    File f;
    const uint64_t label = f.add(Lmx6Type::Label, byte(0) + str("x") + sv(0) + sv(0) + props(6));
    const uint64_t wrong = f.add(Lmx6Type::TimeDomainModel, u(label) + f64(1e-12) + props(6));
    // The single pole is at zero. The matrix record serves as a valid target, and it is the model
    // built on it that is refused.
    const uint64_t zero = f.add(Lmx6Type::PoleResidueMatrix, u(1) + f64(0) + f64(0) + u(1) + str("a") + str("b") +
                                                                  f64(1) + f64(0) + f64(0) + f64(0) + u(0) + u(0) +
                                                                  u(0) + f64(1) + props(6));
    const uint64_t undiscretised = f.add(Lmx6Type::TimeDomainModel, u(zero) + f64(1e-12) + props(6));
    auto stream = open(f.image());
    ErrorHandler error;
    EXPECT_FALSE(stream->read_at<TimeDomainModel>(Lmx6Type::TimeDomainModel, wrong, error));
    EXPECT_EQ(error.message, "Unexpected object type: invalid or corrupted file.");
    ErrorHandler refused;
    EXPECT_FALSE(stream->read_at<TimeDomainModel>(Lmx6Type::TimeDomainModel, undiscretised, refused));
    // Only the start of the message is compared: it names the pole by its index.
    EXPECT_EQ(refused.message.substr(0, 6), "Pole 0");
}

// Small records of models over one shared matrix whose delay needs long lines: the models of a stream
// together stay bounded, the first ones read.
TEST(Lmx6PoleResidue, ModelsOverOneMatrixAreBounded) {
    const double step = 1e-12;
    File f;
    const uint64_t matrix = f.add(Lmx6Type::PoleResidueMatrix,
                                  pole_residue_matrix(6, step * double(TIME_DOMAIN_MAX_LINES - 16)));
    std::vector<uint64_t> models;
    for (int k = 0; k < 6; k++) models.push_back(f.add(Lmx6Type::TimeDomainModel, u(matrix) + f64(step) + props(6)));
    auto stream = open(f.image());
    // Inside this test the name hides the read helper, so the models are read through the stream.
    // They have to share one stream, because the total is kept there.
    unsigned read = 0;
    std::string message;
    for (uint64_t at : models) {
        ErrorHandler error;
        if (stream->read_at<TimeDomainModel>(Lmx6Type::TimeDomainModel, at, error)) read++;
        else if (message.empty()) message = error.message;
    }
    EXPECT_EQ(read, LMX6_MAX_MODEL_VALUES / TIME_DOMAIN_MAX_LINES - 1);
    EXPECT_EQ(message, LMX6_TOO_MANY_MODEL_VALUES);
    // A refused model must not leave the total above the bound.
    EXPECT_LE(stream->model_values, LMX6_MAX_MODEL_VALUES);
}

// Every record cut short at the end of the file fails with the input error, and again when asked again.
TEST(Lmx6Solids, TruncatedRecordsOfEveryKind) {
    lumo::testing::PrototypeGuard media;
    File f;
    const uint64_t medium = f.add(Lmx6Type::Medium, str("glass"));
    const uint64_t face = f.add(Lmx6Type::Structure, byte(0) + byte(0) + sv(0) + sv(0) + sv(10) + sv(10) + props(6));
    const uint64_t mesh = f.add(Lmx6Type::Structure3D, tetrahedron(medium));
    const uint64_t matrix = f.add(Lmx6Type::PoleResidueMatrix, pole_residue_matrix(6));
    // The complete records, built once against the offsets in f. The objects they refer to lie
    // before the cut and stay whole, so an error can come only from the record itself.
    const std::pair<Lmx6Type, std::string> records[] = {
        {Lmx6Type::Structure3D, tetrahedron(medium)},
        {Lmx6Type::Structure3D, solid(1, medium, byte(1) + u(face) + sv(0) + sv(7) + sv(2) + sv(-3) + byte(2) + props(6))},
        {Lmx6Type::Structure3D, constructive(medium, {mesh}, {mesh}, 2)},
        {Lmx6Type::PoleResidueMatrix, pole_residue_matrix(6)},
        {Lmx6Type::TimeDomainModel, u(matrix) + f64(1e-12) + props(6)},
    };
    for (const auto& [type, record] : records) {
        // A cut of 0 leaves the type byte alone. The last round keeps the whole record and must
        // succeed, which shows that the other rounds fail because of the cut.
        for (std::size_t cut = 0; cut <= record.size(); cut++) {
            const std::string data = ending_with(f, type, record.substr(0, cut));
            // The record ends the file, so its type byte lies one before the bytes kept: in a file
            // of 200 bytes with 10 kept it is at 189.
            const uint64_t at = data.size() - cut - 1;
            auto stream = open(data);
            // The second attempt uses the same stream. A mark left by the first failure would turn
            // up here as a different message, such as one about self-reference, or as a half-read
            // object.
            for (int attempt = 0; attempt < 2; attempt++) {
                ErrorHandler error;
                auto object = stream->read_at<void>(type, at, error);
                EXPECT_EQ(bool(object), cut == record.size()) << int(type) << " cut " << cut;
                EXPECT_EQ(error.message, cut == record.size() ? "" : LMX6_INPUT_ERROR) << int(type) << " cut " << cut;
            }
        }
    }
}
