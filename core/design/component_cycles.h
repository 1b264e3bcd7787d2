#pragma once

// The check made before a reference is added to a component: the hierarchy must stay free of cycles.

#include <memory>

namespace lumo {

class Component;

// Whether a reference to `added` below `component` would close a cycle: `added` is `component` or depends
// on it. `shared` says whether anything but the caller's own pointer may hold `component`; when nothing
// does, no reference points at it and the walk through `added`'s dependencies is skipped, so a deep chain
// built from the bottom up stays linear. The walk is iterative and stops at the first way back.
bool adding_creates_cycle(const Component& component, bool shared, const std::shared_ptr<Component>& added);

}  // namespace lumo
