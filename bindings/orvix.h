#pragma once

#include "frame.h"

// Handles of the sister simulation package, imported once at start-up; never released.
struct OrvixApi {
    PyObject* module = nullptr;
    PyObject* trimesh = nullptr;
    PyObject* deepcopy = nullptr;
    PyObject* base_model = nullptr;
    PyObject* empty_tuple = nullptr;

    // True when every handle was found; false with the Python error of the first missing one.
    bool import_orvix();
};

extern OrvixApi orvix_api;
