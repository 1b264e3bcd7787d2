#pragma once

// The input files of a verification run in its working directory: a source component exported as GDSII
// and, for LVS, a schematic component written as SPICE.

#include "bindings/base/frame.h"
#include "layout/export_preparation.h"
#include "verification/request.h"
#include "verification/work_dir.h"

namespace lumo::py {

// Fills the request's layout, schematic, top_cell and schematic_placements from `source` and `schematic`
// (null for DRC): components are written into the working directory, anything else is taken as a path.
// False with a Python exception set; collected warnings are issued as RuntimeWarnings.
bool prepare_run_files(PyObject* source, PyObject* schematic, const layout::PreExportCallback& callback,
                       const WorkDir& work_dir, VerificationRequest& request);

// Turns a pending Python exception into a RuntimeWarning that names it ("<context>: <type>: <message>");
// false when issuing the warning raised.
bool warn_pending_exception(const char* context);

// A path argument (str, bytes or path-like) as file-system bytes; false with the converter's exception.
bool path_from_python(PyObject* object, std::string& path);

}  // namespace lumo::py
