#pragma once

#include <string>

namespace lumo {

// The name label of a port symbol at (x, y) (user units) facing `angle` degrees: anchored away from the
// direction's quadrant, in a scale group when |label_scaling| is not 1.
void append_port_label(std::string& out, const std::string& name, double x, double y, double angle,
                       double label_scaling);

}  // namespace lumo
