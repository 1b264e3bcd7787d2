#pragma once

// Copies of the design types.

#include <memory>

#include "base/deep_copy.h"
#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/parametric_data.h"

namespace lumo::py {

// A copy of the wrapped T (see LUMORA_DEEP_FLAG_COPY_METHODS): T's copy constructor, or T::copy(map, context)
// through a fresh copy map when deep.
template <class T>
PyObject* copy_of_core(PyObject* self, bool deep) {
    const T* core = initialised_core<T>(self);
    if (!core) return nullptr;
    if (!deep) return to_python(std::make_shared<T>(*core));
    DeepCopyMap map;
    return to_python(core->copy(map, geometry_context()));
}

// `copy(deep=False, copy_technology=False)`, `__copy__` and `__deepcopy__(memo)` of Component and Reference
// through T::copy(object, deep, copy_technology, map, context). A failed copy raises the map's error, or
// RuntimeError `Failure` where none was reported.
template <class T, AttributeName Failure>
struct HierarchyCopy {
    static PyObject* result(std::shared_ptr<T> copy, const DeepCopyMap& map) {
        if (raise_errors(map.error)) return nullptr;
        if (!copy) return fail_unless_raised(PyExc_RuntimeError, Failure.text);
        return to_python(std::move(copy));
    }

    static PyObject* with(PyObject* self, bool deep, bool copy_technology) {
        if (!initialised_core<T>(self)) return nullptr;
        DeepCopyMap map;
        return result(T::copy(shared_core_of<T>(self), deep, copy_technology, map, geometry_context()), map);
    }

    static PyObject* copy(PyObject* self, PyObject* args, PyObject* kwargs) {
        int deep_flag = 0;
        int technology_flag = 0;
        if (!parse_arguments(args, kwargs, "|pp:copy", {"deep", "copy_technology"}, &deep_flag, &technology_flag))
            return nullptr;
        return with(self, deep_flag != 0, technology_flag != 0);
    }

    static PyObject* shallow(PyObject* self) { return with(self, false, false); }

    // Deep, technology included, through the memo (an entry made for a copy that failed is dropped).
    static PyObject* deep(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (!initialised_core<T>(self)) return nullptr;
        PyRef memo(parse_deepcopy_memo(args, kwargs));
        if (!memo) return nullptr;
        DeepCopyMap map;
        map.memo = script_handle(memo.get());
        auto made = T::copy(shared_core_of<T>(self), true, true, map, geometry_context());
        if (!made) drop_memo_entry(map, self);
        return result(std::move(made), map);
    }
};

}  // namespace lumo::py
