#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/config_settings.h"
#include "base/error_handler.h"
#include "bindings/base/frame.h"

namespace lumo {
class LmxStream;
class Store;
}  // namespace lumo

namespace lumo::py {

extern PyTypeObject config_type;

// The module's configuration.
ConfigSettings& settings();
// Snapshot of the grid and tolerance for a core call.
GeometryContext geometry_context();

// Tool settings kept by the package module lumora._config.
PyObject* get_config_setting(const char* name);
int set_config_setting(const char* name, PyObject* value);

// Default keyword argument: the function's own entry first, then the global one.
// Null without an error when absent and not required.
PyObject* get_default_kwarg(const char* key, const char* function, bool required);

// Short text of the default technology for the configuration's text form.
std::string technology_short_text();

// Configuration records of lmx streams and of the JSON store, read into a dict (installed when asked).
PyObject* read_lmx_config_dict(LmxStream& stream, bool install, ErrorHandler& error);
PyObject* read_json_config_dict(const nlohmann::json& value, Store* store, bool install,
                                ErrorHandler& error);

}  // namespace lumo::py
