#pragma once

// Dicts with fixed keys returned by module functions. The key strings are interned once per module and kept
// in its state (released with the module), so that building a result neither makes nor hashes its keys.

#include <array>
#include <cstddef>

#include "bindings/base/frame.h"

namespace lumo::py {

// A range of `count` key slots of the module state, for one set of keys; taken once per set, by a static
// initialiser (the module state holds the slots reserved when the module starts).
std::size_t reserve_result_keys(std::size_t count);

// The interned keys of slots first .. first + count - 1, made on first use from the names; null with the
// error set when the module is gone or a key cannot be made.
PyObject* const* result_keys(std::size_t first, const char* const* names, std::size_t count);

// Defined at namespace scope, so that its slots are reserved before the module starts.
template <std::size_t N>
class ResultKeys {
public:
    explicit ResultKeys(const std::array<const char*, N>& names) : names_(names), first_(reserve_result_keys(N)) {}

    // The dict of the values (new references, one per key, in key order), which it releases; null with the
    // error set when a value is null or the dict cannot be made, as Py_BuildValue("{s:N,...}") gives.
    template <class... Values>
    PyObject* dict(Values... values) const {
        static_assert(sizeof...(values) == N, "one value per key");
        const std::array<PyObject*, N> items{values...};
        PyRef result;
        bool made = true;
        for (PyObject* value : items) made &= value != nullptr;
        PyObject* const* keys = made ? result_keys(first_, names_.data(), N) : nullptr;
        // Sized for its keys: filling it never grows it.
        if (keys) result.reset(_PyDict_NewPresized(Py_ssize_t(N)));
        for (std::size_t i = 0; i < N && result; i++)
            if (PyDict_SetItem(result.get(), keys[i], items[i]) < 0) result.reset();
        for (PyObject* value : items) Py_XDECREF(value);
        return result.release();
    }

private:
    std::array<const char*, N> names_;
    std::size_t first_;
};

}  // namespace lumo::py
