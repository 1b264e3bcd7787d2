#pragma once

// The rules of the configuration's values as users give them (user units), with refusals and warnings in the
// collector. Each gives the value to keep, or false.

#include <cstdint>
#include <string>

#include "base/error_handler.h"

namespace lumo {

struct ConfigSettings;

// The grid in database units; a value that is no length or lies below the minimal grid gives the minimal grid
// with the warning "Grid value too small. Resetting to minimal value.".
bool grid_setting(double value, int64_t& grid, ErrorHandler& error);
// The tolerance in database units, at least one unit; otherwise a refused value "Tolerance must be a positive
// number after conversion. Please increase the desired value.".
bool tolerance_setting(double value, int64_t& tolerance, ErrorHandler& error);
// The mesh refinement, above 0; otherwise the error "The default mesh_refinement must be positive.".
bool mesh_refinement_setting(double value, double& refinement, ErrorHandler& error);
// The label scaling; 0 is kept as -1 (labels at their own size).
bool label_scaling_setting(double value, double& scaling, ErrorHandler& error);

// The message for a default keyword argument that is needed but not set: "Please set
// 'config.default_kwargs["key"]' before trying to use it.", naming also the function's own dict when given.
std::string missing_default_kwarg(const char* key, const char* function);

// What the text of the configuration takes from the embedding language: the default technology's short text,
// the texts of the default dictionaries and the two tool switches kept there.
struct ConfigTexts {
    std::string technology;
    std::string time_steppers;
    std::string kwargs;
    bool local_mode_solver = false;
    bool compile_time_steppers = false;
};

// "Current configuration:" and a line per setting; lengths in user units, numbers as a stream writes doubles.
std::string config_text(const ConfigSettings& settings, const ConfigTexts& texts);

}  // namespace lumo
