#include "base/units.h"

namespace lumo {

void snap_points(std::vector<IntPoint>& points, int64_t grid) {
    if (grid <= 1) return;
    for (auto& p : points) {
        p.x = snap_coordinate(p.x, grid);
        p.y = snap_coordinate(p.y, grid);
    }
}

void snap_points(std::vector<IntPoint3>& points, int64_t grid) {
    if (grid <= 1) return;
    for (auto& p : points) {
        p.x = snap_coordinate(p.x, grid);
        p.y = snap_coordinate(p.y, grid);
        p.z = snap_coordinate(p.z, grid);
    }
}

std::size_t remove_repeated_vertices(std::vector<IntPoint>& ring) {
    if (ring.size() < 2) return 0;
    std::size_t kept = 1;
    for (std::size_t i = 1; i < ring.size(); i++) {
        if (ring[i] != ring[kept - 1]) ring[kept++] = ring[i];
    }
    std::size_t removed = ring.size() - kept;
    ring.resize(kept);
    if (ring.size() >= 2 && ring.back() == ring.front()) {
        ring.pop_back();
        removed++;
    }
    return removed;
}

}  // namespace lumo
