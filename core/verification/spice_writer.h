#pragma once

// A component hierarchy as a SPICE schematic for LVS: one subcircuit per exported cell (children before
// parents) with the cell's ports and then its terminals as pins, one X line per netlist instance with
// pins, and the instance placements beside the text. Instances of the package's route functions are wires:
// their pins join one net and they write nothing of their own.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "layout/export_preparation.h"
#include "verification/request.h"

namespace lumo {

class Component;
class Reference;

struct SpiceWriter {
    SpiceWriter(const layout::PreparationMap& prepared_map, const GeometryContext& geometry, ErrorHandler& error,
                DumpJson& schematic_placements)
        : prepared(prepared_map), context(geometry), errors(error), placements(schematic_placements) {}

    const layout::PreparationMap& prepared;
    const GeometryContext context;
    ErrorHandler& errors;
    // Subcircuit name to the placement of each netlist instance (null for instances without a line).
    DumpJson& placements;
    std::string text;
    std::unordered_set<const Component*> written;
    // Upper-cased subcircuit name to the first name written with it.
    std::unordered_map<std::string, std::string> upper_names;
};

// Writes the prepared component after everything it references; false with an error reported.
bool write_spice_subcircuit(SpiceWriter& writer, const Component& component);

// Planar port names in order, then terminal names in order.
std::vector<std::string> pin_names(const Component& component);

// Made by one of the package's route functions ("lumora.parametric.route...").
bool is_route_component(const Component& component);

// Non-empty, no whitespace, '=', '"' or '\'', not starting with '*' or ';'; otherwise "<description>" and
// the naming rules are reported.
bool check_spice_name(const std::string& name, const std::string& description, ErrorHandler& error);

std::string to_upper_ascii(std::string text);

// {"x", "y", "rotation", "mirror", "scale"} of a placed instance (micrometres and degrees, 9 decimals).
DumpJson placement_to_json(const Reference& instance);

// The value rounded to 9 decimal places (halves away from zero).
double round9(double value);

}  // namespace lumo
