#pragma once

// A module function table of one area: LUMORA_FUNCTION_TABLE(grid_functions, LUMORA_METHOD(...), ...) defines
// `std::span<const PyMethodDef> grid_functions()` over a table of the given entries, kept for the life of the
// process.

#include <span>

#include "bindings/base/guard.h"

#define LUMORA_FUNCTION_TABLE(name, ...)                          \
    std::span<const PyMethodDef> name() {                         \
        static const PyMethodDef functions[] = {__VA_ARGS__};     \
        return functions;                                         \
    }
