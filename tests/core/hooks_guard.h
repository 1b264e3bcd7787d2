#pragma once

// Test doubles among the installed script hooks.

#include <utility>

#include "base/script_hooks.h"

namespace lumo::testing {

// The installed hooks changed by `change` (the others kept); gives back the previous set.
template <class Change>
ScriptHooks change_script_hooks(Change change) {
    ScriptHooks hooks = script_hooks();
    change(hooks);
    return install_script_hooks(std::move(hooks));
}

// Changes the hooks for its lifetime.
class HooksGuard {
public:
    template <class Change>
    explicit HooksGuard(Change change) : saved_(change_script_hooks(change)) {}
    ~HooksGuard() { install_script_hooks(std::move(saved_)); }
    HooksGuard(const HooksGuard&) = delete;
    HooksGuard& operator=(const HooksGuard&) = delete;

private:
    ScriptHooks saved_;
};

}  // namespace lumo::testing
