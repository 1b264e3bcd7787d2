#pragma once

#include <cstdint>
#include <memory>

#include "base/geometry_context.h"

namespace lumo {

class Technology;
class Native;

// The configuration of the module: the Python module owns one, the core gets what it needs as
// parameters (geometry as a GeometryContext, stream configuration records through their functions).
struct ConfigSettings {
    int64_t grid = 100;
    int64_t tolerance = 500;
    double default_mesh_refinement = 20.0;
    std::shared_ptr<Technology> default_technology;
    std::shared_ptr<Native> default_time_steppers;
    std::shared_ptr<Native> default_kwargs;
    int64_t svg_reference_depth = -1;
    double svg_label_scaling = -1.0;
    bool svg_ports = true;
    bool svg_port_names = true;
    bool svg_labels = true;
    bool svg_virtual_connections = true;
    bool svg_reference_names = false;
    bool svg_reference_ports = false;
    bool svg_reference_port_names = false;
    bool svg_reference_labels = false;

    GeometryContext geometry() const { return {grid, tolerance}; }
};

// Smallest grid accepted, in database units.
constexpr int64_t MINIMAL_GRID = 4;

}  // namespace lumo
