/*
 * Memoizes offset_polygons for the router. A call packs its polygons, offset and context into a
 * Request, hashes it and searches one process-wide store under a mutex; a miss computes the
 * outline with the lock released, then locks again to keep it. The hash just narrows the search
 * and equality of the whole Request decides a hit, so a hash collision costs time but cannot
 * return a wrong outline. Results with warnings or errors go to the caller's handler and are
 * computed afresh next time.
 */
#include "routing/optical/grown_templates.h"

#include <mutex>
#include <unordered_map>

#include "geometry/boolean.h"

namespace lumo {

namespace {

// Bounds of the store: results kept, and vertices of their inputs and outputs together.
constexpr std::size_t MAX_RESULTS = 512;
constexpr std::size_t MAX_POINTS = std::size_t(1) << 21;

// An input that can change the result must be a field here and take part in operator==; left out
// of the equality, it would let two different calls share one outline.
struct Request {
    int64_t offset = 0;
    int64_t grid = 0;
    int64_t tolerance = 0;
    unsigned threads = 0;
    bool partition = true;
    std::vector<std::vector<Ring>> rings;  // per polygon: the outer ring, then the holes

    bool operator==(const Request& o) const {
        return offset == o.offset && grid == o.grid && tolerance == o.tolerance && threads == o.threads &&
               partition == o.partition && rings == o.rings;
    }
};

struct Kept {
    Request request;
    std::vector<Polygon> grown;
};

struct Store {
    std::mutex mutex;
    std::unordered_multimap<uint64_t, Kept> results;
    std::size_t points = 0;
    std::size_t hits = 0;
};

Store& store() {
    static Store instance;
    return instance;
}

uint64_t mix(uint64_t seed, uint64_t value) {
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    return seed * 0xBF58476D1CE4E5B9ull;
}

uint64_t request_hash(const Request& r) {
    uint64_t h = mix(mix(mix(mix(mix(0, uint64_t(r.offset)), uint64_t(r.grid)), uint64_t(r.tolerance)), r.threads),
                     r.partition ? 1 : 0);
    for (const std::vector<Ring>& polygon : r.rings) {
        // Sizes are mixed in so that the same points split differently, say 3 + 5 against 4 + 4,
        // feed the hash different sequences.
        h = mix(h, polygon.size());
        for (const Ring& ring : polygon) {
            h = mix(h, ring.size());
            for (const IntPoint& p : ring) h = mix(mix(h, uint64_t(p.x)), uint64_t(p.y));
        }
    }
    return h;
}

std::size_t point_count(const Request& r, const std::vector<Polygon>& grown) {
    std::size_t n = 0;
    for (const std::vector<Ring>& polygon : r.rings)
        for (const Ring& ring : polygon) n += ring.size();
    for (const Polygon& p : grown) {
        n += p.vertices.size();
        for (const Ring& hole : p.holes) n += hole.size();
    }
    return n;
}

}  // namespace

std::vector<Polygon> grown_template_polygons(const std::vector<Polygon>& polygons, int64_t offset,
                                             const GeometryContext& context, ErrorHandler& error) {
    Request request{offset, context.grid, context.tolerance, context.threads, context.partition, {}};
    request.rings.reserve(polygons.size());
    for (const Polygon& p : polygons) {
        std::vector<Ring> rings{p.vertices};
        rings.insert(rings.end(), p.holes.begin(), p.holes.end());
        request.rings.push_back(std::move(rings));
    }
    const uint64_t hash = request_hash(request);
    Store& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto [first, last] = s.results.equal_range(hash);
        for (auto it = first; it != last; ++it)
            if (it->second.request == request) {
                s.hits++;
                return it->second.grown;
            }
    }
    // A separate handler shows whether this call reported anything, whatever the caller's handler
    // already holds.
    ErrorHandler own;
    std::vector<Polygon> grown = offset_polygons(polygons, offset, true, context, own);
    // Only a result without warnings is kept.
    if (own.ok() && own.warnings.empty()) {
        // Counted before the request is moved from below. A result larger than MAX_POINTS by
        // itself is returned without touching the store.
        const std::size_t points = point_count(request, grown);
        std::lock_guard<std::mutex> lock(s.mutex);
        if (points <= MAX_POINTS) {
            // Emptying everything keeps both bounds without tracking age: with 512 results held,
            // the next one clears the store and becomes its sole entry.
            if (s.results.size() >= MAX_RESULTS || s.points + points > MAX_POINTS) {
                s.results.clear();
                s.points = 0;
            }
            s.points += points;
            // Two threads that miss on the same request can both get here; the multimap then holds
            // equal entries and either one answers.
            s.results.emplace(hash, Kept{std::move(request), grown});
        }
        return grown;
    }
    for (const std::string& warning : own.warnings) error.warning(warning);
    if (!own.ok()) {
        if (own.script_error) error.set_script_error(own.script_error, own.message);
        else error.refuse(own.kind, own.message);
    }
    return grown;
}

std::size_t grown_template_hits() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.hits;
}

}  // namespace lumo
