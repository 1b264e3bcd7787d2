#pragma once

// Pieces of the angled extrusion (ExtrusionSpec::extrude): segments of solids between consecutive levels
// of equal topology, stacked and merged into single closed meshes.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/geometry_context.h"
#include "solid/polyhedron.h"
#include "solid/ring_tree.h"

namespace lumo {

// One solid of a segment with the counts that locate its parts: the bottom vertices (the lower
// triangulation's), the bottom cap triangles, and the end of the caps (bottom plus top cap triangles).
struct SegmentRecord {
    std::shared_ptr<Polyhedron> solid;
    uint64_t bottom_vertices = 0;
    uint64_t bottom_caps = 0;
    uint64_t caps_end = 0;
};

// Segments accepted and not yet written out, each a list of records in island order, with the
// triangulations of the last segment's upper level.
struct PendingStack {
    std::vector<std::vector<SegmentRecord>> segments;
    std::shared_ptr<const TriangulationList> last_upper;

    // Appends the solids to `out` (merged per island across several segments, or all of them separately
    // when a merge fails) and empties the stack.
    void flush(std::vector<std::shared_ptr<Structure3D>>& out);
};

// The j-th solid with the j-th triangulation of each list.
std::vector<SegmentRecord> make_segment_records(const std::vector<std::shared_ptr<Polyhedron>>& solids,
                                                const TriangulationList& lower, const TriangulationList& upper);

// The island's solids of every segment joined into one mesh (inner caps dropped, shared vertices taken
// once); null when the result is not closed.
std::shared_ptr<Polyhedron> merge_segments(const PendingStack& stack, std::size_t island);

// True when every wall triangle (not all corners at one height) slopes like the offset difference over
// the height, within a bound that grows with the context's tolerance.
bool check_wall_slopes(const std::vector<std::shared_ptr<Polyhedron>>& solids, int64_t za, int64_t zb,
                       int64_t offset_difference, const GeometryContext& context);

}  // namespace lumo
