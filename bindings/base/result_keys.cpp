#include "bindings/base/result_keys.h"

#include <atomic>
#include <vector>

#include "bindings/base/module_state.h"

namespace lumo::py {

std::size_t reserve_result_keys(std::size_t count) {
    // Sets of keys are reserved by static objects, once each; the slots hold no Python objects themselves.
    static std::atomic<std::size_t> reserved{0};
    return reserved.fetch_add(count);
}

PyObject* const* result_keys(std::size_t first, const char* const* names, std::size_t count) {
    ModuleState* state = find_module_state();
    if (!state) return fail_with(PyExc_RuntimeError, "The extension module is not loaded.");
    // Sized to every reserved slot at module start and never grown after, so that key pointers stay valid
    // while Python code runs.
    std::vector<PyObject*>& keys = state->result_keys;
    if (keys.size() < first + count)
        return fail_with(PyExc_RuntimeError, "Result keys reserved after the module started.");
    PyObject** slots = keys.data() + first;
    for (std::size_t i = 0; i < count; i++)
        if (!slots[i] && !(slots[i] = PyUnicode_InternFromString(names[i]))) return nullptr;
    return slots;
}

}  // namespace lumo::py
