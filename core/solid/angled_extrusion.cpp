// Extrusion of polygons with the side-wall profile of an extrusion specification.

#include <cmath>
#include <iterator>
#include <list>
#include <locale>
#include <sstream>

#include "geometry/boolean.h"
#include "geometry/exact.h"
#include "solid/angled_extrusion.h"
#include "solid/ring_tree.h"
#include "technology/extrusion_spec.h"

namespace lumo {

namespace {

using Solids = std::vector<std::shared_ptr<Structure3D>>;

// The middle of two heights, rounded toward the first; exact for every pair of 64-bit values.
int64_t midpoint(int64_t a, int64_t b) { return static_cast<int64_t>(a + (Int128(b) - a) / 2); }

// One horizontal cut through the solid. Where the topology changes, two levels share the same z,
// one with the rings below and one with those above.
struct ExtrusionLevel {
    int64_t z = 0;
    // Side-wall offset of the level's polygons (database units).
    int64_t offset = 0;
    RingTree tree;
    // Triangulations of the tree, made when a segment first needs them.
    std::shared_ptr<const TriangulationList> triangulations;
};

// The context the extrusion runs in: the polygons, the specification's profile and the output.
struct Extrusion {
    const ExtrusionSpec& spec;
    const std::vector<Polygon>& polygons;
    const GeometryContext& context;
    ErrorHandler& error;

    // Starts from the original polygons each time, so rounding doesn't build up from level to
    // level.
    std::vector<Polygon> offset(int64_t distance) const {
        return offset_polygons(polygons, distance, false, context, error);
    }
    ExtrusionLevel level(int64_t z) const {
        const int64_t o = spec.sidewall_offset(z);
        return {z, o, RingTree::build(offset(o)), nullptr};
    }
};

}  // namespace

// Records where each solid's bottom vertices and caps end, which merge_segments relies on. It
// counts on solid j belonging to island j, with the bottom vertices first and the triangles
// ordered bottom caps, top caps, walls. For a box with 2 triangles per cap, bottom_caps is 2 and
// caps_end is 4.
std::vector<SegmentRecord> make_segment_records(const std::vector<std::shared_ptr<Polyhedron>>& solids,
                                                const TriangulationList& lower, const TriangulationList& upper) {
    std::vector<SegmentRecord> records;
    records.reserve(solids.size());
    for (std::size_t j = 0; j < solids.size() && j < lower.size() && j < upper.size(); j++) {
        const uint64_t bottom_caps = lower[j].triangles.size();
        records.push_back({solids[j], lower[j].vertices.size(), bottom_caps, bottom_caps + upper[j].triangles.size()});
    }
    return records;
}

// Joins one island's solids from all segments into a single solid by leaving out the caps between
// neighbours and sharing the vertices there. Two boxes of 8 vertices and 12 triangles give 8 + 4 =
// 12 vertices and 10 + 10 = 20 triangles. Null means that it can't be done: no segments, an island
// missing from a segment, too few vertices, or an invalid result.
std::shared_ptr<Polyhedron> merge_segments(const PendingStack& stack, std::size_t island) {
    const auto& segments = stack.segments;
    const std::size_t count = segments.size();
    if (count == 0) return nullptr;
    for (const auto& segment : segments)
        if (island >= segment.size()) return nullptr;
    uint64_t vertex_count = 0, triangle_count = 0;
    for (std::size_t k = 0; k < count; k++) {
        const SegmentRecord& record = segments[k][island];
        vertex_count += record.solid->vertices.size() - (k > 0 ? record.bottom_vertices : 0);
        triangle_count += record.solid->triangles.size();
        if (k > 0) triangle_count -= record.bottom_caps;
        if (k + 1 < count) triangle_count -= record.caps_end - record.bottom_caps;
    }
    const SegmentRecord& first = segments[0][island];
    auto merged = std::make_shared<Polyhedron>(first.solid->medium);
    merged->properties = first.solid->properties;
    merged->vertices.reserve(vertex_count);
    merged->triangles.reserve(triangle_count);
    for (std::size_t k = 0; k < count; k++) {
        const SegmentRecord& record = segments[k][island];
        const Polyhedron& solid = *record.solid;
        const uint64_t skipped = k > 0 ? record.bottom_vertices : 0;
        // The skipped bottom vertices are the previous segment's top vertices (the same triangulation),
        // which end the merged list.
        const uint64_t shift = merged->vertices.size() - skipped;
        if (skipped > solid.vertices.size()) return nullptr;
        merged->vertices.insert(merged->vertices.end(), solid.vertices.begin() + static_cast<std::ptrdiff_t>(skipped),
                                solid.vertices.end());
        for (std::size_t j = 0; j < solid.triangles.size(); j++) {
            // Only the bottom caps of the first segment and the top caps of the last survive;
            // walls pass both tests.
            const bool keep_bottom = k == 0 || j >= record.bottom_caps;
            const bool keep_top = k + 1 == count || j < record.bottom_caps || j >= record.caps_end;
            if (!keep_bottom || !keep_top) continue;
            Triangle t = solid.triangles[j];
            // With 8 merged vertices and 4 skipped, shift is 4: indices 0 to 3 land on the
            // previous segment's top vertices, and 4 to 7 on the ones just appended.
            if (k > 0)
                for (uint64_t& x : t) x += shift;
            merged->triangles.push_back(t);
        }
    }
    if (!merged->is_valid()) return nullptr;
    return merged;
}

// Writes the stacked segments out and empties the stack. Merging is all or nothing: if one island
// fails, all segments go out unmerged, so no part of the height is lost or doubled.
void PendingStack::flush(std::vector<std::shared_ptr<Structure3D>>& out) {
    if (segments.size() == 1) {
        for (const SegmentRecord& record : segments[0]) out.push_back(record.solid);
    } else if (segments.size() > 1) {
        std::vector<std::shared_ptr<Structure3D>> merged;
        merged.reserve(segments[0].size());
        bool ok = true;
        for (std::size_t i = 0; ok && i < segments[0].size(); i++) {
            auto solid = merge_segments(*this, i);
            if (solid) merged.push_back(std::move(solid));
            else ok = false;
        }
        if (ok) {
            out.insert(out.end(), merged.begin(), merged.end());
        } else {
            for (const auto& segment : segments)
                for (const SegmentRecord& record : segment) out.push_back(record.solid);
        }
    }
    segments.clear();
    last_upper.reset();
}

// Checks that the walls lean as the profile asks, by comparing the normal of each wall triangle
// with the offset change over the height. For 100 over 1000 the expected slope is 0.1, and with a
// tolerance of 1 the limit is 4 / 1000 * 1.01 = 0.00404. The sign relies on triangles facing
// outward: a solid that widens upward has walls facing down, hence -nz.
bool check_wall_slopes(const std::vector<std::shared_ptr<Polyhedron>>& solids, int64_t za, int64_t zb,
                       int64_t offset_difference, const GeometryContext& context) {
    const double d = std::fabs(static_cast<double>(zb) - static_cast<double>(za));
    if (!(d > 0.0)) return true;
    const double e = static_cast<double>(offset_difference);
    const double expected = e / d;
    const double limit = 4.0 * static_cast<double>(context.tolerance) / d * (expected * expected + 1.0);
    for (const auto& solid : solids) {
        const auto& v = solid->vertices;
        for (const Triangle& t : solid->triangles) {
            const IntPoint3& p0 = v[t[0]];
            const IntPoint3& p1 = v[t[1]];
            const IntPoint3& p2 = v[t[2]];
            if (p0.z == p1.z && p1.z == p2.z) continue;
            const double ax = double(p1.x) - double(p0.x), ay = double(p1.y) - double(p0.y),
                         az = double(p1.z) - double(p0.z);
            const double bx = double(p2.x) - double(p0.x), by = double(p2.y) - double(p0.y),
                         bz = double(p2.z) - double(p0.z);
            const double nx = ay * bz - az * by;
            const double ny = az * bx - ax * bz;
            const double nz = ax * by - ay * bx;
            const double slope = -nz / std::hypot(nx, ny);
            // Written as a negation so that NaN, from a triangle without area, counts as a failure
            // too.
            if (!(std::fabs(slope - expected) <= limit)) return false;
        }
    }
    return true;
}

// Works upward through a list of levels, looking at the lowest two, A and B. Each turn either
// finishes with A and drops it, or inserts levels between the two and tries again with a closer
// pair. Slanted segments wait in pending to be merged with those above, and whatever breaks the
// stack flushes it first. A classification without a medium gives an empty result and no error.
std::vector<std::shared_ptr<Structure3D>> ExtrusionSpec::extrude(const std::vector<Polygon>& polygons,
                                                                 int64_t tolerance, unsigned classification,
                                                                 const GeometryContext& context,
                                                                 ErrorHandler& error) const {
    Solids out;
    const std::shared_ptr<Medium> medium = media.get(classification);
    if (!medium) return out;
    const int64_t t = tolerance > 0 ? tolerance : std::max<int64_t>(context.tolerance, 1);
    // Limits stored out of order (the attribute setter allows it) extrude the same range.
    const int64_t l0 = std::min(limits[0], limits[1]);
    const int64_t l1 = std::max(limits[0], limits[1]);
    const Extrusion extrusion{*this, polygons, context, error};

    const int64_t o0 = sidewall_offset(l0);
    const int64_t o1 = sidewall_offset(l1);
    if (std::fabs(static_cast<double>(Int128(o0) - o1)) < static_cast<double>(context.grid)) {
        const int64_t zm = midpoint(l0, l1);
        for (Polygon& polygon : extrusion.offset(sidewall_offset(zm))) {
            auto face = std::make_shared<Polygon>(std::move(polygon));
            out.push_back(std::make_shared<Extruded>(std::move(face), std::array<int64_t, 2>{l0, l1},
                                                     std::array<int64_t, 2>{0, 0}, ExtrusionAxis::Z, medium));
        }
        return out;
    }

    // A list, because A and B are references that must survive insertions between them.
    std::list<ExtrusionLevel> levels;
    levels.push_back(extrusion.level(l0));
    levels.push_back(extrusion.level(l1));
    PendingStack pending;
    auto a = levels.begin();
    while (std::next(a) != levels.end()) {
        ExtrusionLevel& A = *a;
        ExtrusionLevel& B = *std::next(a);
        // Erasing makes B the new lower level and leaves the reference A dangling, so each use is
        // followed by continue.
        const auto drop = [&] { a = levels.erase(a); };
        const auto split = [&](int64_t m) { levels.insert(std::next(a), extrusion.level(m)); };
        if (A.z == B.z) {
            pending.flush(out);
            drop();
            continue;
        }
        if (A.tree.signature != B.tree.signature) {
            // Bisection down to the tolerance for the height where the topology changes.
            int64_t lo = A.z, hi = B.z;
            // The copies serve when no probe on their side replaces them. From 0 to 1000 with a
            // tolerance of 10, seven halvings leave less than 10 between lo and hi.
            RingTree lower_tree = A.tree.copy(), upper_tree = B.tree.copy();
            int64_t lower_offset = A.offset, upper_offset = B.offset;
            int64_t m = midpoint(lo, hi);
            while (std::fabs(static_cast<double>(Int128(hi) - lo)) > static_cast<double>(t)) {
                m = midpoint(lo, hi);
                if (m == lo || m == hi) break;
                ExtrusionLevel probe = extrusion.level(m);
                if (probe.tree.signature == A.tree.signature) {
                    lo = m;
                    lower_tree = std::move(probe.tree);
                    lower_offset = probe.offset;
                } else {
                    hi = m;
                    upper_tree = std::move(probe.tree);
                    upper_offset = probe.offset;
                }
            }
            // Both trees go in at the same m, lower before upper: A, lower, upper, B. The pair in
            // the middle has equal heights and is passed over; the outer pairs are dealt with on
            // later turns.
            auto position = std::next(a);
            position = levels.insert(position, ExtrusionLevel{m, upper_offset, std::move(upper_tree), nullptr});
            levels.insert(position, ExtrusionLevel{m, lower_offset, std::move(lower_tree), nullptr});
            continue;
        }
        if (A.tree.empty()) {
            pending.flush(out);
            drop();
            continue;
        }
        const Int128 delta128 = Int128(B.offset) - A.offset;
        bool clamped = false;
        const int64_t delta = clamp_to_int64(delta128, clamped);
        if (std::fabs(static_cast<double>(delta128)) < static_cast<double>(context.grid)) {
            pending.flush(out);
            A.tree.to_extruded({A.z, B.z}, {0, delta}, ExtrusionAxis::Z, medium, context, out);
            drop();
            continue;
        }
        // B's triangulation is kept for the next turn, when B is the lower level. Sharing the very
        // same object is what later tells that two segments fit together.
        if (!A.triangulations) A.triangulations = A.tree.triangulate(context);
        if (!B.triangulations) B.triangulations = B.tree.triangulate(context);
        auto solids = solids_between_faces(A.tree, B.tree, *A.triangulations, *B.triangulations, A.z, B.z, delta,
                                           medium, context);
        const double h = std::fabs(static_cast<double>(Int128(B.z) - A.z));
        // Up to twice the tolerance the slopes aren't checked, as a split would give pieces no
        // thicker than the tolerance. With t = 10 a height of 16 is taken as it is, while a bad
        // one of 24 is split into 12 and 12.
        const bool slopes_ok = h > 2.0 * double(t) ? check_wall_slopes(solids, A.z, B.z, delta, context) : true;
        const int64_t m = midpoint(A.z, B.z);
        const bool splittable = m != A.z && m != B.z;
        if (solids.empty()) {
            if (h > double(t) && splittable) {
                split(m);
                continue;
            }
            std::ostringstream text;
            text.imbue(std::locale::classic());
            text << "Unable to generate angled extrusion between " << from_database(A.z) << " and "
                 << from_database(B.z) << " \xce\xbcm. Using an orthogonal profile.";
            error.report(1, text.str());
            pending.flush(out);
            // The fallback takes the mean offset: 100 and 60 give 100 - 20 = 80.
            const int64_t middle_offset = static_cast<int64_t>(A.offset + delta128 / 2);
            RingTree::build(extrusion.offset(middle_offset))
                .to_extruded({A.z, B.z}, {0, 0}, ExtrusionAxis::Z, medium, context, out);
            drop();
            continue;
        }
        if (slopes_ok || h <= double(t) || !splittable) {
            // Pointers are compared, not contents: merging drops the bottom vertices on the
            // strength of both segments using one triangulation.
            if (!pending.segments.empty() && pending.last_upper != A.triangulations) pending.flush(out);
            pending.segments.push_back(make_segment_records(solids, *A.triangulations, *B.triangulations));
            pending.last_upper = B.triangulations;
            drop();
            continue;
        }
        // Solids exist but their walls lean wrongly, so a level halfway makes them follow the
        // profile more closely.
        split(m);
    }
    pending.flush(out);
    return out;
}

}  // namespace lumo
