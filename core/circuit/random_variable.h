#pragma once

// A random variable names one keyword argument of a parametric function and describes how its value
// varies. Its values belong to the embedding language (Python); the implementation lives with the
// bindings.

#include <cstdint>

#include "base/base_type.h"

namespace lumo {

enum class RandomVariableKind : int32_t { Fixed = 0, Normal = 1, Uniform = 2, Discrete = 3 };

class RandomVariable : public BaseType {
public:
    RandomVariableKind kind = RandomVariableKind::Fixed;

    RandomVariable() : BaseType(RandomVariableType) {}
};

}  // namespace lumo
