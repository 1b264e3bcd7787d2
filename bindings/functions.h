/*
 * Declares the entry points of module functions, pairing each with its docstring through two
 * macros that differ in whether the function takes keyword arguments.
 */
#pragma once

// Module functions and their docstrings, registered in order by the module frame.

#include "frame.h"

// Token pasting derives the text's name from the function's: heal_function also declares
// heal_function_doc. The explicit `extern` is needed because a const pointer at namespace scope
// would otherwise be private to each source file.
#define LUMORA_DECLARE_FUNCTION(name) \
    PyObject* name(PyObject* self, PyObject* args, PyObject* kwargs); \
    extern const char* const name##_doc;

LUMORA_DECLARE_FUNCTION(snap_to_grid_function)
LUMORA_DECLARE_FUNCTION(grid_floor_function)
LUMORA_DECLARE_FUNCTION(grid_ceil_function)
LUMORA_DECLARE_FUNCTION(s_bend_length_function)
LUMORA_DECLARE_FUNCTION(boolean_function)
LUMORA_DECLARE_FUNCTION(intersects_function)
LUMORA_DECLARE_FUNCTION(heal_function)
LUMORA_DECLARE_FUNCTION(offset_function)
LUMORA_DECLARE_FUNCTION(envelope_function)
LUMORA_DECLARE_FUNCTION(text_function)
LUMORA_DECLARE_FUNCTION(linear_taper_function)
LUMORA_DECLARE_FUNCTION(mmi_function)
LUMORA_DECLARE_FUNCTION(grating_function)
LUMORA_DECLARE_FUNCTION(apodized_grating_function)
LUMORA_DECLARE_FUNCTION(focused_grating_function)
LUMORA_DECLARE_FUNCTION(apodized_focused_grating_function)
LUMORA_DECLARE_FUNCTION(cross_function)
LUMORA_DECLARE_FUNCTION(vernier_scale_function)
LUMORA_DECLARE_FUNCTION(ruler_function)

#define LUMORA_DECLARE_POSITIONAL_FUNCTION(name) \
    PyObject* name(PyObject* self, PyObject* args); \
    extern const char* const name##_doc;

LUMORA_DECLARE_POSITIONAL_FUNCTION(pack_rectangles_function)
LUMORA_DECLARE_POSITIONAL_FUNCTION(triangulate_function)
