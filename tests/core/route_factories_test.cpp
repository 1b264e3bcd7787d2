/*
 * Checks that the factories for route sections call their maker once per distinct request and
 * afterwards hand out the stored component. A fake maker logs the requests and returns a new
 * object each time, so equal pointers prove a cache hit and the log's length counts the misses.
 * The straight, S-bend and offset S-bend factories take the cache as an argument, which lets two
 * factories share one. The length that the offset factory derives from its offset, radius and grid
 * is then checked separately by a table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "design/component.h"
#include "routing/builder/section_factories.h"
#include "technology/port_spec.h"

using namespace lumo;

namespace {

// Records every request; gives a new component per call, or nothing when told to fail.
struct FakeMaker : RouteSectionMaker {
    std::vector<RouteSectionRequest> requests;
    bool fail = false;
    std::shared_ptr<Component> make(const RouteSectionRequest& request, ErrorHandler&) override {
        // Logged before the failure check, so failed calls count as requests too.
        requests.push_back(request);
        if (fail) return nullptr;
        return std::make_shared<Component>("section" + std::to_string(requests.size()), nullptr);
    }
};

// Every call gives a new object with the same contents, which is how the tests tell identity from
// equality.
std::shared_ptr<PortSpec> make_spec() { return std::make_shared<PortSpec>(50000, std::array<int64_t, 2>{-100000, 100000}); }

}  // namespace

TEST(RouteSectionFactories, SectionsAreCachedByKeyAndSpecificationObject) {
    auto maker = std::make_shared<FakeMaker>();
    auto straights = std::make_shared<RouteFactoryCache>();
    auto s_bends = std::make_shared<RouteFactoryCache>();
    const StraightFactory straight = make_straight_factory(maker, straights);
    const SBendFactory s_bend = make_s_bend_factory(maker, s_bends);
    auto spec = make_spec(), equal_spec = make_spec();
    ErrorHandler error;

    auto first = straight({1000, 0}, spec, error);
    EXPECT_EQ(straight({1000, 0}, spec, error), first);
    const StraightFactory copy = straight;
    EXPECT_EQ(copy({1000, 0}, spec, error), first) << "copies share the cache";
    // Three calls so far, one through a copy of the factory, and a single request.
    ASSERT_EQ(maker->requests.size(), 1u);
    EXPECT_EQ(maker->requests[0].endpoint, (IntPoint{1000, 0}));
    EXPECT_FALSE(maker->requests[0].offset);
    EXPECT_EQ(maker->requests[0].spec, spec);

    // An equal but distinct specification, another endpoint, an S-bend: each made anew.
    EXPECT_NE(straight({1000, 0}, equal_spec, error), first);
    EXPECT_NE(straight({1000, 1}, spec, error), first);
    auto bend = s_bend(1000, 0, spec, error);
    EXPECT_EQ(s_bend(1000, 0, spec, error), bend);
    EXPECT_NE(s_bend(1000, -1, spec, error), bend);
    // Two misses from straights with another specification or endpoint, and two from S-bends, on
    // top of the first request. Index 3 is therefore the first S-bend.
    ASSERT_EQ(maker->requests.size(), 5u);
    EXPECT_EQ(maker->requests[3].length, 1000);
    // An S-bend is described by length and offset and carries no endpoint, even when the offset is
    // 0.
    EXPECT_EQ(maker->requests[3].offset, 0);
    EXPECT_FALSE(maker->requests[3].endpoint);
    EXPECT_EQ(straights->size(), 3u);
    EXPECT_EQ(s_bends->size(), 2u);
    EXPECT_TRUE(error.ok());
}

TEST(RouteSectionFactories, OffsetSBendsShareTheSBendCache) {
    auto maker = std::make_shared<FakeMaker>();
    auto cache = std::make_shared<RouteFactoryCache>();
    auto spec = make_spec();
    // Bound to a specification, a radius of 500000 and a grid of 100, so a call needs only the
    // offset.
    const OffsetSBendFactory offset_s_bend = make_offset_s_bend_factory(maker, spec, 500000, 100, cache);
    const SBendFactory s_bend = make_s_bend_factory(maker, cache);
    ErrorHandler error;
    auto shifted = offset_s_bend(100000, error);
    ASSERT_EQ(maker->requests.size(), 1u);
    EXPECT_EQ(maker->requests[0].length, 435900);
    EXPECT_EQ(maker->requests[0].spec, spec);
    // The derived length of 435900 forms the same key as an explicit S-bend request, so the stored
    // component comes back and the maker isn't called again.
    EXPECT_EQ(s_bend(435900, 100000, spec, error), shifted);
    EXPECT_EQ(maker->requests.size(), 1u);
}

TEST(RouteSectionFactories, FailuresAreReportedAndNotCached) {
    auto maker = std::make_shared<FakeMaker>();
    maker->fail = true;
    const SBendFactory s_bend = make_s_bend_factory(maker, std::make_shared<RouteFactoryCache>());
    ErrorHandler error;
    EXPECT_EQ(s_bend(1000, 10, make_spec(), error), nullptr);
    EXPECT_EQ(error.message, "Route section factory failed.");
    maker->fail = false;
    ErrorHandler again;
    // A null specification is passed on to the maker and still yields a section. A second handler
    // is used because the first already holds an error.
    EXPECT_NE(s_bend(1000, 10, nullptr, again), nullptr);
    EXPECT_EQ(maker->requests.size(), 2u);
}

struct SBendLengthCase {
    int64_t offset;
    int64_t radius;
    int64_t grid;
    int64_t length;
};

class OffsetSBendLength : public ::testing::TestWithParam<SBendLengthCase> {};

// For an offset d below 2r, two equal arcs of radius r span sqrt(d * (4r - d)), taken up to the
// next grid multiple. The sign of d has no effect.
TEST_P(OffsetSBendLength, RoundsUpToTheGrid) {
    const SBendLengthCase& c = GetParam();
    EXPECT_EQ(offset_s_bend_length(c.offset, c.radius, c.grid), c.length);
}

constexpr int64_t BIG = std::numeric_limits<int64_t>::max();

// With a radius of 3 the length is 6 although the grid is 100, so 2r isn't rounded. That row's
// offset, the lowest 64-bit value, can't be negated in 64 bits. For BIG / 2, 4r is just under 2^64
// and its root just under 4294967296, which the grid of 1000 takes up to 4294968000.
INSTANTIATE_TEST_SUITE_P(
    Cases, OffsetSBendLength,
    ::testing::Values(
        // r = 5, offset 1, grid 0.001: sqrt(19) = 4.35889... rounds up to 4.359.
        SBendLengthCase{100000, 500000, 100, 435900}, SBendLengthCase{-100000, 500000, 100, 435900},
        SBendLengthCase{0, 500000, 100, 0},
        // From 2r on the length is 2r, whatever the offset.
        SBendLengthCase{1000000, 500000, 100, 1000000}, SBendLengthCase{-7000000, 500000, 100, 1000000},
        SBendLengthCase{std::numeric_limits<int64_t>::min(), 3, 100, 6},
        // 4r beyond 64 bits: taken in wide integers; a length beyond the coordinate range saturates.
        SBendLengthCase{1, BIG / 2, 1000, 4294968000}, SBendLengthCase{BIG, BIG, 100, 9200000000000000000}));
