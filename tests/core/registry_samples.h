#pragma once

// Sample objects of every registered class for the typed round-trip test (registry_test.cpp). Each class's
// own test file defines registry_samples<Class>(): a few objects that together set every recorded field,
// some of them with properties.

#include <memory>
#include <vector>

#include "base/type_registry.h"

namespace lumo {

template <class T>
std::vector<std::shared_ptr<T>> registry_samples();

#define LUMORA_DECLARE_SAMPLES(name, family) \
    template <>                             \
    std::vector<std::shared_ptr<name>> registry_samples<name>();
LUMORA_REGISTERED_TYPES(LUMORA_DECLARE_SAMPLES)
#undef LUMORA_DECLARE_SAMPLES

}  // namespace lumo
