#pragma once

#include "base/base_type.h"

namespace lumo {

// A material; its content belongs to the simulation package that provides it.
class Medium : public BaseType {
public:
    Medium() : BaseType(MediumType) {}
    Medium(const Medium& other) = default;
};

}  // namespace lumo
