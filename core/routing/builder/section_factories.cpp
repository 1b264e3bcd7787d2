/*
 * Turns requests for route sections into components, reusing a section already made for an equal
 * request. The three factories differ in which request fields they fill; all pass through
 * call_section_factory, which looks up the request's key, asks the maker on a miss and stores the
 * result. Each factory shares ownership of its maker and cache, so it may outlive the code that
 * built it.
 */
#include "routing/builder/section_factories.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace lumo {

RouteSectionKey RouteSectionRequest::key() const {
    // The kind bits keep an absent offset apart from an offset of 0, which would otherwise give
    // equal keys.
    RouteSectionKey key;
    key.length = length;
    if (offset) {
        key.offset = *offset;
        key.kind |= RouteSectionKey::HAS_OFFSET;
    }
    if (endpoint) {
        key.endpoint = *endpoint;
        key.kind |= RouteSectionKey::HAS_ENDPOINT;
    }
    key.spec = reinterpret_cast<uintptr_t>(spec.get());
    return key;
}

std::shared_ptr<Component> RouteFactoryCache::find(const RouteSectionKey& key) const {
    auto it = sections_.find(key);
    return it == sections_.end() ? nullptr : it->second;
}

void RouteFactoryCache::insert(const RouteSectionKey& key, std::shared_ptr<Component> section) {
    if (sections_.empty()) sections_.reserve(256);
    sections_.insert_or_assign(key, std::move(section));
}

std::shared_ptr<Component> call_section_factory(RouteSectionMaker& maker, const RouteSectionRequest& request,
                                                RouteFactoryCache& cache, ErrorHandler& error) {
    const RouteSectionKey key = request.key();
    if (auto found = cache.find(key)) return found;
    std::shared_ptr<Component> section = maker.make(request, error);
    // A failure is not cached, so the same request calls the maker again next time.
    if (!section) {
        if (error.ok()) error.set_error("Route section factory failed.");
        return nullptr;
    }
    cache.insert(key, section);
    return section;
}

StraightFactory make_straight_factory(std::shared_ptr<RouteSectionMaker> maker,
                                      std::shared_ptr<RouteFactoryCache> cache) {
    return [maker = std::move(maker), cache = std::move(cache)](
               const IntPoint& endpoint, const std::shared_ptr<PortSpec>& spec, ErrorHandler& error) {
        RouteSectionRequest request;
        request.endpoint = endpoint;
        request.spec = spec;
        return call_section_factory(*maker, request, *cache, error);
    };
}

SBendFactory make_s_bend_factory(std::shared_ptr<RouteSectionMaker> maker, std::shared_ptr<RouteFactoryCache> cache) {
    return [maker = std::move(maker), cache = std::move(cache)](
               int64_t length, int64_t offset, const std::shared_ptr<PortSpec>& spec, ErrorHandler& error) {
        RouteSectionRequest request;
        request.length = length;
        request.offset = offset;
        request.spec = spec;
        return call_section_factory(*maker, request, *cache, error);
    };
}

OffsetSBendFactory make_offset_s_bend_factory(std::shared_ptr<RouteSectionMaker> maker,
                                              std::shared_ptr<PortSpec> route_spec, int64_t radius, int64_t grid,
                                              std::shared_ptr<RouteFactoryCache> cache) {
    return [maker = std::move(maker), spec = std::move(route_spec), radius, grid, cache = std::move(cache)](
               int64_t offset, ErrorHandler& error) {
        // The key equals that of a make_s_bend_factory request with the same length, offset and
        // specification, so over a shared cache either factory finds the other's section.
        RouteSectionRequest request;
        request.length = offset_s_bend_length(offset, radius, grid);
        request.offset = offset;
        request.spec = spec;
        return call_section_factory(*maker, request, *cache, error);
    };
}

// With a grid of 5, the value 7 gives 1.4 steps, rounded up to 2, and so 10.
int64_t ceil_to_grid(double value, int64_t grid) {
    if (grid <= 0) grid = 1;
    const double steps = std::ceil(value / double(grid));
    // Saturates instead of leaving the 64-bit range (NaN saturates upwards).
    const double limit = std::floor(9.2e18 / double(grid));
    // The comparison is negated because NaN compares false and has to leave here, before the cast
    // below, which is undefined for it.
    if (!(steps < limit)) return static_cast<int64_t>(limit) * grid;
    if (steps <= -limit) return -static_cast<int64_t>(limit) * grid;
    return static_cast<int64_t>(steps) * grid;
}

int64_t offset_s_bend_length(int64_t offset, int64_t radius, int64_t grid) {
    // Wide integers: 2r and 4r - |o| overflow 64 bits for radii beyond 2^61.
    const __int128 magnitude = offset < 0 ? -__int128(offset) : __int128(offset);
    const __int128 twice = 2 * __int128(radius);
    // From 2r on the length stays at 2r and is not rounded to the grid.
    if (magnitude >= twice) return twice > INT64_MAX ? INT64_MAX : int64_t(twice);
    // Radius 10, offset 4 and grid 5: sqrt((40 - 4) * 4) is 12, rounded up to 15.
    return ceil_to_grid(std::sqrt(double(2 * twice - magnitude) * double(magnitude)), grid);
}

}  // namespace lumo
