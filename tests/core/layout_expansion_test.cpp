// Repetition expansion of layout elements and the spill files of the compact import.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "layout/repetition.h"
#include "layout/spill.h"

using namespace lumo;
using namespace lumo::layout;

namespace {

constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

// Copy (i, j) lands at base + i * step_a / divisor_a + j * step_b / divisor_b. The divisors let a
// step describe the span of the whole array: step 30 over divisor 3 gives x offsets 0, 10 and 20.
// The division has to be exact, so step 10 over divisor 3 fails at i = 1.
LayoutRepetition lattice(uint32_t a, uint32_t b, IntPoint step_a, IntPoint step_b, uint32_t da = 1, uint32_t db = 1) {
    LayoutRepetition r;
    r.kind = LayoutRepetition::Lattice;
    r.count_a = a;
    r.count_b = b;
    r.step_a = step_a;
    r.step_b = step_b;
    r.divisor_a = da;
    r.divisor_b = db;
    return r;
}

// Offsets are relative to the base and used exactly as listed. No origin is added, so a plain copy
// at the base needs its own {0, 0} entry.
LayoutRepetition explicit_offsets(std::vector<IntPoint> offsets) {
    LayoutRepetition r;
    r.kind = LayoutRepetition::Explicit;
    r.offsets = std::move(offsets);
    return r;
}

struct Expanded {
    bool ok;
    std::vector<IntPoint> copies;
    std::string message;
};

// Copies are recorded as the callback receives them, so those delivered before a failure stay in
// the result. Each call gets a fresh ErrorHandler, which keeps a message from leaking into the
// next case.
Expanded expand(const IntPoint& base, const LayoutRepetition& repetition) {
    Expanded result;
    ErrorHandler error;
    result.ok = expand_repetition(error, base, repetition, [&](const IntPoint& at) {
        result.copies.push_back(at);
        return true;
    });
    result.message = error.message;
    return result;
}

}  // namespace

// Expected copies are in delivery order, with the b index running fastest. A zero lattice count
// succeeds with no copies, while an empty explicit list is an error. Coordinate overflow is found
// copy by copy: with step MAX, i = 1 still fits and is delivered, then i = 2 fails. The count
// bound is checked up front, so 4097 x 4097 delivers nothing.
TEST(LayoutExpansion, Copies) {
    const struct {
        IntPoint base;
        LayoutRepetition repetition;
        std::vector<IntPoint> copies;
        // An empty message marks a case that must succeed.
        std::string message;
    } cases[] = {
        {{5, 6}, LayoutRepetition{}, {{5, 6}}, ""},
        {{0, 0}, lattice(2, 3, {10, 0}, {0, 20}), {{0, 0}, {0, 20}, {0, 40}, {10, 0}, {10, 20}, {10, 40}}, ""},
        {{1, 1}, lattice(3, 0, {10, 0}, {0, 20}), {}, ""},
        // A GDSII array: column corner 30 units away over 3 columns.
        {{0, 0}, lattice(3, 1, {30, 0}, {0, 0}, 3, 1), {{0, 0}, {10, 0}, {20, 0}}, ""},
        {{0, 0}, lattice(2, 1, {10, 0}, {0, 0}, 3, 1), {{0, 0}},
         "layout repetition offset exceeds the supported coordinate range"},
        {{0, 0}, explicit_offsets({{0, 0}, {5, -5}, {1, 1}}), {{0, 0}, {5, -5}, {1, 1}}, ""},
        {{0, 0}, explicit_offsets({}), {}, "layout repetition has no origin"},
        {{MAX - 10, 0}, lattice(2, 1, {20, 0}, {0, 0}), {{MAX - 10, 0}},
         "layout repeated x coordinate exceeds the supported coordinate range"},
        {{0, MIN + 5}, explicit_offsets({{0, -6}}), {}, "layout repeated y coordinate exceeds the supported coordinate range"},
        {{0, 0}, lattice(4097, 4097, {1, 0}, {0, 1}), {}, "layout repetition count exceeds the configured bound"},
        {{0, 0}, lattice(3, 1, {MAX, 0}, {0, 0}), {{0, 0}, {MAX, 0}},
         "layout repetition offset exceeds the supported coordinate range"},
    };
    for (const auto& c : cases) {
        const Expanded result = expand(c.base, c.repetition);
        EXPECT_EQ(result.ok, c.message.empty()) << c.message;
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.copies, c.copies) << c.message;
    }
}

// The limit is inclusive at 2^24 = 16777216, both for copies and for points times copies. With 4
// points per element, 4194304 copies reach it exactly and one more copy exceeds it.
TEST(LayoutExpansion, Bounds) {
    uint64_t count = 0;
    ErrorHandler error;
    // 4096 x 4096 copies are accepted.
    EXPECT_TRUE(expand_repetition(error, {0, 0}, lattice(4096, 4096, {1, 0}, {0, 1}), [&](const IntPoint&) {
        count++;
        return true;
    }));
    EXPECT_EQ(count, uint64_t(1) << 24);
    EXPECT_TRUE(check_expanded_points(error, 4, explicit_offsets(std::vector<IntPoint>(4194304))));
    EXPECT_FALSE(check_expanded_points(error, 4, explicit_offsets(std::vector<IntPoint>(4194305))));
    EXPECT_EQ(error.message, "layout expanded point count exceeds the configured bound");
    ErrorHandler empty;
    // An element with zero points is rejected even for a single copy.
    EXPECT_FALSE(check_expanded_points(empty, 0, lattice(1, 1, {0, 0}, {0, 0})));
    // A failing copy stops the expansion.
    int calls = 0;
    // The callback returns false on its third call, so the remaining 22 of the 25 copies must not
    // be visited.
    EXPECT_FALSE(expand_repetition(error, {0, 0}, lattice(5, 5, {1, 0}, {0, 1}), [&](const IntPoint&) {
        return ++calls < 3;
    }));
    EXPECT_EQ(calls, 3);
}

TEST(LayoutExpansion, TranslatePoints) {
    std::vector<IntPoint> out;
    ErrorHandler error;
    EXPECT_TRUE(translate_points(error, {{1, 2}, {3, 4}}, {10, -10}, out));
    EXPECT_EQ(out, (std::vector<IntPoint>{{11, -8}, {13, -6}}));
    // The first point translates without trouble; the second gives MIN + 5 - 6 = MIN - 1, one
    // below the range.
    EXPECT_FALSE(translate_points(error, {{0, 0}, {0, MIN + 5}}, {0, -6}, out));
    EXPECT_EQ(error.message, "layout translated y coordinate exceeds the supported coordinate range");
    int64_t value = 0;
    ErrorHandler big;
    // The addition happens in BigInt, since MAX + 1 would overflow in int64_t. The caller's label
    // becomes the start of the message.
    EXPECT_FALSE(to_int64_checked(big, BigInt(MAX) + 1, "layout x", value));
    EXPECT_EQ(big.message, "layout x exceeds the supported coordinate range");
    EXPECT_TRUE(to_int64_checked(big, BigInt(MIN), "layout x", value));
    EXPECT_EQ(value, MIN);
}

TEST(SpillFiles, NamedFilesLeaveNothingBehind) {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which the emptiness check below depends on.
    const auto directory =
        std::filesystem::temp_directory_path() / ("lumora_spill_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    // The directory must work with and without a trailing slash.
    for (const std::string& dir : {directory.string(), directory.string() + "/"}) {
        std::FILE* a = create_spill_file(dir);
        std::FILE* b = create_spill_file(dir);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Unlinked at once and owner-only.
        EXPECT_TRUE(std::filesystem::is_empty(directory));
        struct stat status;
        // The file no longer has a name to stat, so its mode is read through the open descriptor.
        ASSERT_EQ(::fstat(::fileno(a), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ErrorHandler error;
        // Opposite signs for x and y expose swapped fields. The last record, k = 4096, is checked
        // after the copy.
        for (int64_t k = 0; k < 4097; k++) ASSERT_TRUE(write_origin(a, {k, -k}, error, "compact group"));
        // A stream must be repositioned between writing and reading. copy_origins reads from the
        // current position, so without this it would start at the end of the data.
        std::rewind(a);
        ASSERT_TRUE(copy_origins(a, 4097, b, error, "compact group"));
        std::rewind(b);
        std::vector<OriginRecord> records(4097);
        // Spill files hold bare OriginRecord structs back to back, so they can be read straight
        // into an array.
        ASSERT_EQ(std::fread(records.data(), sizeof(OriginRecord), records.size(), b), records.size());
        EXPECT_EQ(records[4096].x, 4096);
        EXPECT_EQ(records[4096].y, -4096);
        // The source is exhausted: a further copy is short.
        EXPECT_FALSE(copy_origins(a, 1, b, error, "compact lattice"));
        EXPECT_EQ(error.message, "compact lattice: unable to copy temporary origins");
        close_spill_file(a);
        close_spill_file(b);
    }
    // Closing a null handle must be harmless.
    close_spill_file(nullptr);
    // A missing directory is reported as null and is not created.
    EXPECT_EQ(create_spill_file((directory / "missing").string()), nullptr);
    std::filesystem::remove_all(directory);
}

TEST(SpillFiles, AnonymousFilesAndFailures) {
    std::FILE* file = create_spill_file("");
    ASSERT_NE(file, nullptr);
    ErrorHandler error;
    // Copying nothing touches neither file.
    EXPECT_TRUE(copy_origins(nullptr, 0, nullptr, error, "x"));
    EXPECT_TRUE(write_origin(file, {1, 2}, error, "compact group"));
    close_spill_file(file);
    // A stream opened only for reading refuses writes, which forces the write error without
    // needing a full disk.
    std::FILE* read_only = std::fopen("/dev/null", "rb");
    ASSERT_NE(read_only, nullptr);
    EXPECT_FALSE(write_origin(read_only, {1, 2}, error, "compact group"));
    EXPECT_EQ(error.message, "compact group: unable to write temporary origin");
    std::fclose(read_only);
}
