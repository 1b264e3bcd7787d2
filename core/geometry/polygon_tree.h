#pragma once

#include <forward_list>

#include "base/units.h"

namespace lumo {

struct PolygonTreeHole;

// A polygon of the tree that the extrusion of solids builds before triangulating faces: the outer ring
// (database units, the first point not repeated) and the holes inside it.
struct PolygonTreeNode {
    IntRing outer;
    std::forward_list<PolygonTreeHole> holes;
};

// A hole of a PolygonTreeNode and the islands that lie inside it.
struct PolygonTreeHole {
    IntRing ring;
    std::forward_list<PolygonTreeNode> islands;
};

}  // namespace lumo
