#pragma once

#include <memory>

#include "bindings/base/frame.h"

namespace lumo {
class ViewportScene;
}

namespace lumo::py {

// The _ViewportScene object: the Python header and the shared scene.
struct ViewportSceneObject {
    PyObject_HEAD
    std::shared_ptr<ViewportScene> scene;
};

// The _ViewportScene type, added to the module with the registered types.
extern PyTypeObject viewport_scene_type;

// A new object of `type` (the class a class method was called on) holding the scene; null with the
// Python error set (the scene is released) when the allocation fails.
PyObject* viewport_scene_wrap(PyTypeObject* type, std::shared_ptr<ViewportScene> scene);

}  // namespace lumo::py
