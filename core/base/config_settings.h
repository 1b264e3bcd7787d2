#pragma once

#include <cstdint>
#include <memory>

namespace lumo {

class Technology;
class Native;

// Process-wide configuration. Changed only from Python calls holding the interpreter lock;
// core code reads it directly, also while the lock is released.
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
};

extern ConfigSettings config;

// Smallest grid accepted, in database units.
constexpr int64_t MINIMAL_GRID = 4;

}  // namespace lumo
