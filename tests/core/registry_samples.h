#pragma once

// Sample objects of every registered class for the round-trip test over the registry (registry_test.cpp).
// Each class's own test file defines registry_samples<Class>(): a few objects that together set every
// recorded field, some of them with properties, and the class's equality.

#include <memory>
#include <vector>

#include "base/base_type.h"

namespace lumo {

struct RegistrySamples {
    std::vector<std::shared_ptr<BaseType>> objects;
    bool (*equal)(const BaseType& a, const BaseType& b);
};

template <class T>
RegistrySamples registry_samples();

#define LUMORA_DECLARE_SAMPLES(name, family) \
    template <>                             \
    RegistrySamples registry_samples<name>();
LUMORA_REGISTERED_TYPES(LUMORA_DECLARE_SAMPLES)
#undef LUMORA_DECLARE_SAMPLES

// The samples of T with T's operator== (for use in registry_samples<T>()).
template <class T>
RegistrySamples make_samples(std::vector<std::shared_ptr<T>> objects) {
    return {std::vector<std::shared_ptr<BaseType>>(objects.begin(), objects.end()),
            [](const BaseType& a, const BaseType& b) { return static_cast<const T&>(a) == static_cast<const T&>(b); }};
}

}  // namespace lumo
