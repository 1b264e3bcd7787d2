/*
 * Turns whatever the caller passed as obstacles into a flat list of polygons. One helper
 * classifies a single object: it either appends that object's polygons or hands back a sequence,
 * and the main function walks those sequences depth first with its own stack instead of recursion.
 * Polygons therefore come out in reading order, and nesting is limited by a constant rather than
 * by the C++ stack.
 */
#include "bindings/routing/obstacles.h"

#include "bindings/base/type_registry.h"
#include "bindings/design/component.h"
#include "bindings/geometry/structure.h"
#include "design/component.h"
#include "design/reference.h"
#include "routing/builder/route_collisions.h"

namespace lumo::py {

namespace {

const char* const OBSTACLE_MESSAGE = "Obstacles must be 2D structures, components, references, or sequences of those.";

enum class Taken { Done, Sequence, Failed };

void append(std::vector<Polygon>& to, std::vector<Polygon>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// One object: its polygons appended, or its items as a new sequence to walk.
Taken take(PyObject* object, const std::vector<Layer>& layers, std::vector<Polygon>& out, PyRef& items,
           const GeometryContext& context, ErrorHandler& error) {
    if (auto structure = structure_from_python(object)) {
        out.push_back(structure->to_polygon(context, error));
        return error.ok() ? Taken::Done : Taken::Failed;
    }
    if (auto component = component_from_python(object)) {
        append(out, component_layer_polygons(*component, layers, context, error));
        return error.ok() ? Taken::Done : Taken::Failed;
    }
    if (PyObject_TypeCheck(object, &python_type<Reference>())) {
        append(out, reference_layer_polygons(core_of<Reference>(object), layers, context, error));
        return error.ok() ? Taken::Done : Taken::Failed;
    }
    // A text is a sequence of texts: refused here rather than walked forever.
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
        PyErr_SetString(PyExc_TypeError, OBSTACLE_MESSAGE);
        return Taken::Failed;
    }
    items.reset(PySequence_Fast(object, OBSTACLE_MESSAGE));
    return items ? Taken::Sequence : Taken::Failed;
}

}  // namespace

bool parse_obstacles(PyObject* object, const std::vector<Layer>& layers, std::vector<Polygon>& out,
                     const GeometryContext& context, ErrorHandler& error) {
    // Sequences being walked, each with the position of its next item.
    struct Level {
        PyRef items;
        Py_ssize_t next = 0;
    };
    std::vector<Level> stack;
    PyRef items;
    Taken taken = take(object, layers, out, items, context, error);
    for (;;) {
        if (taken == Taken::Failed) return false;
        if (taken == Taken::Sequence) {
            // With the limit of 256, the 257th open level is refused. This also ends the walk of a
            // list that contains itself.
            if (stack.size() == MAX_OBSTACLE_NESTING) {
                PyErr_SetString(PyExc_RecursionError, "Obstacle sequences are nested too deeply.");
                return false;
            }
            stack.push_back({std::move(items), 0});
        }
        // Finished levels are removed together, so closing several nested lists at once resumes in
        // the nearest one with items left. The size is read again each time because a list may
        // have changed meanwhile.
        while (!stack.empty() && stack.back().next >= PySequence_Fast_GET_SIZE(stack.back().items.get()))
            stack.pop_back();
        if (stack.empty()) return true;
        Level& level = stack.back();
        // Held: converting it may run code that changes the sequence.
        PyRef item(Py_NewRef(PySequence_Fast_GET_ITEM(level.items.get(), level.next)));
        // Advanced before the item is examined, so that after a nested sequence is finished its
        // parent continues with the following item.
        level.next++;
        taken = take(item.get(), layers, out, items, context, error);
    }
}

}  // namespace lumo::py
