/*
 * Carries configuration settings between memory and two stored forms, a compact record inside a
 * stream and a JSON object. Both readers pass the numeric settings through the same small
 * correction functions, so unusable numbers become defaults whichever form they come from. They
 * fill a ConfigValues and, when given a target, also copy each value into the live settings as
 * soon as it is accepted. A failure therefore stops the reading but leaves earlier values
 * installed. Dictionary defaults are restored as native values, which in JSON requires the script
 * hook.
 */
#include "base/json_numbers.h"
#include "storage/config_record.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/script_hooks.h"
#include "storage/lmx_stream.h"
#include "storage/script_errors.h"
#include "storage/store.h"
#include "technology/technology.h"

namespace lumo {

namespace {

// MINIMAL_GRID is the lower bound, so zero and negative grids are raised to it and larger ones
// pass unchanged.
int64_t valid_grid(int64_t grid) { return grid <= MINIMAL_GRID ? MINIMAL_GRID : grid; }
// Zero and negative tolerances give 500, while a tolerance of 1 is kept.
int64_t valid_tolerance(int64_t tolerance) { return tolerance <= 0 ? 500 : tolerance; }
// Written as a test for greater than zero so that NaN, which fails every ordered comparison, also
// gives 20.0.
double valid_refinement(double refinement) { return refinement > 0 ? refinement : 20.0; }

}  // namespace

bool read_lmx_config(LmxStream& stream, ConfigSettings* install, ConfigValues& values, ErrorHandler& error) {
    ByteCursor bytes(stream.config_data);
    // The stream's read functions work on stream.input, so it is pointed at the configuration
    // bytes for the fixed fields. The cursor is a local variable, so the old pointer must be back
    // in place before any return; an early exit added between here and the restore would leave it
    // dangling.
    ByteCursor* previous = stream.input;
    stream.input = &bytes;
    const int64_t grid = stream.read_svarint64();
    const int64_t tolerance = stream.read_svarint64();
    const double refinement = stream.read_double();
    const uint64_t technology_offset = stream.read_varint64();
    const uint64_t steppers_offset = stream.read_varint64();
    const uint64_t kwargs_offset = stream.read_varint64();
    // Has to be asked while the configuration cursor is still the input, because after the restore
    // the answer would be about the other input.
    const bool complete = stream.input_ok();
    stream.input = previous;
    if (!complete) {
        error.set_error("Invalid configuration record in lmx stream.");
        return false;
    }

    values.grid = valid_grid(grid);
    values.tolerance = valid_tolerance(tolerance);
    values.mesh_refinement = valid_refinement(refinement);
    values.has_grid = values.has_tolerance = values.has_mesh_refinement = true;
    if (install) {
        install->grid = values.grid;
        install->tolerance = values.tolerance;
        install->default_mesh_refinement = values.mesh_refinement;
    }

    // Set even for offset 0, which means the record was read and names no technology. In that case
    // values.technology stays null and the installed default is left as it was.
    values.has_technology = true;
    if (technology_offset != 0) {
        values.technology = stream.read_object<Technology>(technology_offset, true, "Technology", error);
        if (!values.technology) return false;
        if (install) install->default_technology = values.technology;
    }

    // Offset 0 gets no special treatment here or for the kwargs: both objects have to resolve, and
    // the matching flag is set only once they have.
    values.time_steppers = stream.read_object<Native>(steppers_offset, true, "Native", error);
    if (!values.time_steppers) {
        error.set_error("Error de-serializing time steppers");
        return false;
    }
    values.has_time_steppers = true;
    if (install) install->default_time_steppers = values.time_steppers;

    values.kwargs = stream.read_object<Native>(kwargs_offset, true, "Native", error);
    if (!values.kwargs) {
        error.set_error("Error de-serializing default kwargs");
        return false;
    }
    values.has_kwargs = true;
    if (install) install->default_kwargs = values.kwargs;
    return true;
}

// Fills `out` from the start, replacing what it held. After a false return it may contain just
// some of the keys and should not be stored.
bool write_json_config(nlohmann::json& out, const ConfigSettings& settings, Store* store, ErrorHandler& error) {
    try {
        out = nlohmann::json::object();
        out["grid"] = settings.grid;
        out["tolerance"] = settings.tolerance;
        out["mesh_refinement"] = settings.default_mesh_refinement;
        // read_json_config takes null as a key that is present without a technology, and leaves
        // the installed one alone.
        out["default_technology"] = nullptr;
        const std::pair<const char*, const std::shared_ptr<Native>*> dicts[] = {
            {"default_time_steppers", &settings.default_time_steppers}, {"default_kwargs", &settings.default_kwargs}};
        for (const auto& [key, native] : dicts) {
            nlohmann::json value;
            // A null pointer skips the conversion, and the key is then written as JSON null.
            if (*native && !(*native)->to_json(value, store, error)) {
                error.set_error(std::string("Error converting '") + key + "'");
                return false;
            }
            out[key] = std::move(value);
        }
    } catch (const std::exception& exception) {
        error.set_error(exception.what());
        return false;
    }
    return true;
}

bool read_json_config(const nlohmann::json& config_json, Store* store, ConfigSettings* install,
                      const std::function<bool(const Native&)>& is_dict, ConfigValues& values,
                      ErrorHandler& error) {
    // Anything but an object counts as having no configuration: the call succeeds, the flags stay
    // as they were and nothing is installed.
    if (!config_json.is_object()) return true;
    // The JSON library throws on a value of the wrong type, for example a grid given as "abc". The
    // catch at the end turns that into an ordinary error and a false return.
    try {
        if (config_json.contains("grid")) {
            values.grid = valid_grid(config_json["grid"].get<int64_t>());
            values.has_grid = true;
            if (install) install->grid = values.grid;
        }
        if (config_json.contains("tolerance")) {
            values.tolerance = valid_tolerance(config_json["tolerance"].get<int64_t>());
            values.has_tolerance = true;
            if (install) install->tolerance = values.tolerance;
        }
        if (config_json.contains("mesh_refinement")) {
            values.mesh_refinement = valid_refinement(json_double(config_json["mesh_refinement"]));
            values.has_mesh_refinement = true;
            if (install) install->default_mesh_refinement = values.mesh_refinement;
        }
        if (config_json.contains("default_technology")) {
            const nlohmann::json& identifier = config_json["default_technology"];
            values.has_technology = true;
            if (!identifier.is_null()) {
                const std::string text = identifier.get<std::string>();
                values.technology = store ? store->get<Technology>(text, error) : nullptr;
                if (!values.technology) {
                    // An error already set by the store's lookup is kept, being more specific; the
                    // general message is for a lookup that just came back empty or for a null
                    // store.
                    if (error.ok()) error.set_error("Technology not found in data: " + text);
                    return false;
                }
                if (install) install->default_technology = values.technology;
            }
        }
        // One row per dictionary setting, so that both go through the same checks. The pointer to
        // member selects which field of the installed settings the row belongs to.
        struct Entry {
            const char* key;
            const char* missing;
            const char* not_dict;
            std::shared_ptr<Native>* value;
            bool* present;
            std::shared_ptr<Native> ConfigSettings::*installed;
        };
        const Entry entries[] = {
            {"default_time_steppers", "Error de-serializing time steppers",
             "'default_time_steppers' must be a dictionary.", &values.time_steppers, &values.has_time_steppers,
             &ConfigSettings::default_time_steppers},
            {"default_kwargs", "Error de-serializing default kwargs", "'default_kwargs' must be a dictionary.",
             &values.kwargs, &values.has_kwargs, &ConfigSettings::default_kwargs},
        };
        for (const auto& entry : entries) {
            if (!config_json.contains(entry.key)) continue;
            // With no hook for native values the result is null, so a key that is present then
            // fails, while an absent key was already skipped.
            std::shared_ptr<Native> native =
                script_hooks().native ? script_hooks().native->from_json(config_json[entry.key], store, error) : nullptr;
            if (!native || !native->holds_value()) {
                override_script_error(error, entry.missing);
                return false;
            }
            // Comes after the null and holds_value checks because it dereferences the pointer. An
            // empty is_dict would throw std::bad_function_call here, which the catch below reports
            // as an error.
            if (!is_dict(*native)) {
                error.set_error(entry.not_dict);
                return false;
            }
            *entry.value = native;
            *entry.present = true;
            if (install) install->*entry.installed = native;
        }
    } catch (const std::exception& exception) {
        error.set_error(exception.what());
        return false;
    }
    return true;
}

}  // namespace lumo
