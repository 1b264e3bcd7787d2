#include "base/config_settings.h"

namespace lumo {

ConfigSettings config;

}  // namespace lumo
