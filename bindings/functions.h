#pragma once

// Module functions and their docstrings, registered in order by the module frame.

#include "frame.h"

#define LUMORA_DECLARE_FUNCTION(name) \
    PyObject* name(PyObject* self, PyObject* args, PyObject* kwargs); \
    extern const char* const name##_doc;

LUMORA_DECLARE_FUNCTION(snap_to_grid_function)
LUMORA_DECLARE_FUNCTION(grid_floor_function)
LUMORA_DECLARE_FUNCTION(grid_ceil_function)
LUMORA_DECLARE_FUNCTION(s_bend_length_function)
