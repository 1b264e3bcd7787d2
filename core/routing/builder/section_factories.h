#pragma once

// Route sections made on request by the caller's code, for the grid router and its builders: a cache of
// the sections made during one routing call and the three factories that fill it (straights to an
// endpoint, S-bends of a length and offset, S-bends of an offset at the routing radius).

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "base/error_handler.h"
#include "base/units.h"

namespace lumo {

class Component;
class PortSpec;

// What identifies a cached section. Fields compare in declaration order; the specification by the
// identity of its object, not its value.
struct RouteSectionKey {
    static constexpr uint8_t HAS_OFFSET = 1;
    static constexpr uint8_t HAS_ENDPOINT = 2;

    int64_t length = 0;     // database units; 0 for a section given by its endpoint
    int64_t offset = 0;     // database units; 0 when absent
    IntPoint endpoint{};    // database units; (0, 0) when absent
    uint8_t kind = 0;       // HAS_OFFSET | HAS_ENDPOINT
    uintptr_t spec = 0;     // address of the PortSpec object

    auto operator<=>(const RouteSectionKey& other) const {
        return std::tie(length, offset, endpoint.x, endpoint.y, kind, spec) <=>
               std::tie(other.length, other.offset, other.endpoint.x, other.endpoint.y, other.kind, other.spec);
    }
    bool operator==(const RouteSectionKey& other) const = default;
};

struct RouteSectionKeyHash {
    std::size_t operator()(const RouteSectionKey& key) const noexcept {
        uint64_t h = uint64_t(key.kind) ^ uint64_t(key.spec) * 0x9E3779B97F4A7C15ull;
        for (const int64_t v : {key.length, key.offset, key.endpoint.x, key.endpoint.y}) {
            h ^= uint64_t(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
            h *= 0xBF58476D1CE4E5B9ull;
        }
        return std::size_t(h ^ (h >> 31));
    }
};

// A request for one section, as the caller's maker receives it (database units).
struct RouteSectionRequest {
    int64_t length = 0;
    std::optional<int64_t> offset;
    std::optional<IntPoint> endpoint;
    std::shared_ptr<PortSpec> spec;

    RouteSectionKey key() const;
};

// The caller's maker of one kind of section. A failure gives an empty pointer with the error reported
// (a maker backed by another language may also leave that language's exception pending).
class RouteSectionMaker {
public:
    virtual ~RouteSectionMaker() = default;
    virtual std::shared_ptr<Component> make(const RouteSectionRequest& request, ErrorHandler& error) = 0;
};

// The sections made during one routing call, by key. Shared by every copy of the factories that fill
// it; it lives until the last of them is gone.
class RouteFactoryCache {
public:
    // The section made for the key, or empty.
    std::shared_ptr<Component> find(const RouteSectionKey& key) const;
    void insert(const RouteSectionKey& key, std::shared_ptr<Component> section);
    std::size_t size() const { return sections_.size(); }

private:
    // Looked up by every section a walk places; never walked in order.
    std::unordered_map<RouteSectionKey, std::shared_ptr<Component>, RouteSectionKeyHash> sections_;
};

// The cached section of the request, else the maker's (cached when made); empty on failure.
std::shared_ptr<Component> call_section_factory(RouteSectionMaker& maker, const RouteSectionRequest& request,
                                                RouteFactoryCache& cache, ErrorHandler& error);

// A straight section to an endpoint (relative to its entry, database units) for a specification.
using StraightFactory = std::function<std::shared_ptr<Component>(const IntPoint& endpoint,
                                                                 const std::shared_ptr<PortSpec>& spec,
                                                                 ErrorHandler& error)>;
// An S-bend of a length and a lateral offset (positive to the left, database units).
using SBendFactory = std::function<std::shared_ptr<Component>(int64_t length, int64_t offset,
                                                              const std::shared_ptr<PortSpec>& spec,
                                                              ErrorHandler& error)>;
// An S-bend of the routing specification and radius with a lateral offset; its length is
// offset_s_bend_length.
using OffsetSBendFactory = std::function<std::shared_ptr<Component>(int64_t offset, ErrorHandler& error)>;

StraightFactory make_straight_factory(std::shared_ptr<RouteSectionMaker> maker,
                                      std::shared_ptr<RouteFactoryCache> cache);
SBendFactory make_s_bend_factory(std::shared_ptr<RouteSectionMaker> maker, std::shared_ptr<RouteFactoryCache> cache);
OffsetSBendFactory make_offset_s_bend_factory(std::shared_ptr<RouteSectionMaker> maker,
                                              std::shared_ptr<PortSpec> route_spec, int64_t radius, int64_t grid,
                                              std::shared_ptr<RouteFactoryCache> cache);

// Length of an S-bend of two circular arcs of radius r with lateral offset o, rounded up to the grid:
// ceil(sqrt((4r - |o|) |o|) / grid) * grid while |o| < 2r, else 2r (database units).
int64_t offset_s_bend_length(int64_t offset, int64_t radius, int64_t grid);

// ceil(value / grid) * grid for a non-negative value, the quotient truncated to an integer first.
int64_t ceil_to_grid(double value, int64_t grid);

}  // namespace lumo
