#pragma once

#include "base/units.h"

namespace lumo {

class Reference;

// The translation of the element of `reference` at `offset` (one of its repetition's offsets): origin + offset,
// clamped to the coordinate range. Repetition offsets beyond the range are clamped the same way: no element
// there can be placed, and the walks that place elements clamp their points at the ends of the range, as
// transformed points are.
IntPoint element_origin(const Reference& reference, const IntPoint& offset);

}  // namespace lumo
