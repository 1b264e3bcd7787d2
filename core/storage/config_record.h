#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/config_settings.h"
#include "base/error_handler.h"
#include "base/native.h"

namespace lumo {

class LmxStream;
class Store;

// Configuration values restored from a stream or store; `has_*` tell which JSON keys were present.
struct ConfigValues {
    int64_t grid = 100;
    int64_t tolerance = 500;
    double mesh_refinement = 20.0;
    std::shared_ptr<Technology> technology;
    std::shared_ptr<Native> time_steppers;
    std::shared_ptr<Native> kwargs;
    bool has_grid = false;
    bool has_tolerance = false;
    bool has_mesh_refinement = false;
    bool has_technology = false;
    bool has_time_steppers = false;
    bool has_kwargs = false;
};

// Decodes the stream's configuration record, installing each value into `install` (when given) as it
// is read. The stream's read position is unchanged afterwards.
bool read_lmx_config(LmxStream& stream, ConfigSettings* install, ConfigValues& values, ErrorHandler& error);

// The "config" object of the JSON store.
bool write_json_config(nlohmann::json& out, const ConfigSettings& settings, Store* store, ErrorHandler& error);

// Reads the "config" object (installing it into `install` when given); `is_dict` accepts the value held by
// a restored dictionary default.
bool read_json_config(const nlohmann::json& config_json, Store* store, ConfigSettings* install,
                      const std::function<bool(const Native&)>& is_dict, ConfigValues& values,
                      ErrorHandler& error);

}  // namespace lumo
