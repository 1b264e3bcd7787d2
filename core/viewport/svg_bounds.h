#pragma once

#include "base/error_handler.h"
#include "base/units.h"
#include "design/component.h"

namespace lumo {

// Runs a bounds walk for a drawing. A reference cycle met on the way does not stop the drawing: its message
// becomes a warning and the walk's box counts as empty.
template <class Walk>
IntBox svg_bounds(Walk&& walk, ErrorHandler& error) {
    try {
        return walk();
    } catch (const HierarchyCycle& cycle) {
        error.warning(cycle.what());
        return IntBox::empty();
    }
}

}  // namespace lumo
