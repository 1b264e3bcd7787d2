/*
 * Formats a point as text, for example (1.5, -2) on a default stream.
 */
#include "routing/vector_text.h"

#include <ostream>

namespace lumo {

void write_vector2(std::ostream& out, const DoublePoint& point) { out << '(' << point.x << ", " << point.y << ')'; }

}  // namespace lumo
