/*
 * Turns configuration values given in user units into the values to keep, and builds two texts
 * about the configuration. The setting functions share one pattern: an accepted value goes to the
 * output reference, while a refused one leaves that reference untouched and returns false with the
 * error in the collector. ConfigSettings is only read here, by config_text.
 */
#include "base/config_rules.h"

#include <sstream>

#include "base/config_settings.h"
#include "base/units.h"

namespace lumo {

bool grid_setting(double value, int64_t& grid, ErrorHandler& error) {
    // The representable test comes first, so to_database runs here only on values that passed it.
    // A value that converts to 3 units is below the minimum of 4 and is replaced by it, which
    // still counts as success.
    if (database_representable(value) && to_database(value) >= MINIMAL_GRID) {
        grid = to_database(value);
        return true;
    }
    error.warning("Grid value too small. Resetting to minimal value.");
    grid = MINIMAL_GRID;
    return true;
}

bool tolerance_setting(double value, int64_t& tolerance, ErrorHandler& error) {
    if (!database_representable(value) || to_database(value) <= 0)
        return error.refuse(ErrorKind::value,
                            "Tolerance must be a positive number after conversion. Please increase the desired value.");
    tolerance = to_database(value);
    return true;
}

bool mesh_refinement_setting(double value, double& refinement, ErrorHandler& error) {
    // The negated comparison refuses NaN as well as zero and negative values.
    if (!(value > 0)) return error.refuse(ErrorKind::runtime, "The default mesh_refinement must be positive.");
    refinement = value;
    return true;
}

bool label_scaling_setting(double value, double& scaling, ErrorHandler&) {
    scaling = value == 0.0 ? -1.0 : value;
    return true;
}

std::string missing_default_kwarg(const char* key, const char* function) {
    // key must not be null, since a std::string is built from it; function may be.
    const std::string plain = "'config.default_kwargs[\"" + std::string(key) + "\"]'";
    if (!function) return "Please set " + plain + " before trying to use it.";
    return "Please set 'config.default_kwargs[\"" + std::string(function) + "\"][\"" + key + "\"]' or " + plain +
           " before trying to use it.";
}

std::string config_text(const ConfigSettings& settings, const ConfigTexts& texts) {
    std::ostringstream out;
    out << "Current configuration:\n- grid: " << from_database(settings.grid)
        << "\n- tolerance: " << from_database(settings.tolerance)
        << "\n- default mesh refinement: " << settings.default_mesh_refinement
        << "\n- default technology: " << texts.technology << "\n- default time steppers: " << texts.time_steppers
        << "\n- default kwargs: " << texts.kwargs
        << "\n- use local mode solver: " << (texts.local_mode_solver ? "True" : "False")
        << "\n- compile circuit time steppers: " << (texts.compile_time_steppers ? "True" : "False");
    return out.str();
}

}  // namespace lumo
