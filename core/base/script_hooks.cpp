/*
 * Keeps the process's single hook set in a function-local static, which installing exchanges for
 * the new one.
 */
#include "base/script_hooks.h"

#include <utility>

namespace lumo {

namespace {

ScriptHooks& installed_hooks() {
    static ScriptHooks hooks;
    return hooks;
}

}  // namespace

const ScriptHooks& script_hooks() { return installed_hooks(); }

ScriptHooks install_script_hooks(ScriptHooks hooks) { return std::exchange(installed_hooks(), std::move(hooks)); }

}  // namespace lumo
