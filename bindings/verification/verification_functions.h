#pragma once

// Physical verification from Python: drc_check, lvs_check, load_drc_results, load_lvs_results,
// _find_klayout, _find_calibre and _klayout_version.

#include <span>

#include "bindings/base/frame.h"

namespace lumo::py {

std::span<const PyMethodDef> verification_functions();

}  // namespace lumo::py
