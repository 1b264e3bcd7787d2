#pragma once

// The bounding box of a run of points (a ring, a path's spine).

#include <span>

#include "base/units.h"

namespace lumo {

// The smallest box holding every point; IntBox::empty() for none.
inline IntBox points_box(std::span<const IntPoint> points) {
    IntBox box = IntBox::empty();
    for (const IntPoint& p : points) box.add(p);
    return box;
}

}  // namespace lumo
