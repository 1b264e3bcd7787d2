/*
 * Gives Python the geometric and layer-related methods of a component: extents, flattened queries,
 * layer remapping and filtering, dependencies and cross-section profiles. Each function parses its
 * arguments, resolves layers with the component's own technology where it takes them, calls the
 * core and converts the result. Shared helpers do the work for pairs of methods that differ only
 * in acting on structures or labels. Core calls that can fail report into the ErrorHandler
 * argument, which the caller has to inspect even when a value is returned.
 */
#include "bindings/design/component_geometry.h"

#include <limits>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/component.h"
#include "bindings/design/conversions.h"
#include "bindings/design/layer_queries.h"
#include "bindings/design/parsed_core.h"
#include "bindings/geometry/structure.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/reference.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

const char* const LAYER_ITEMS_ERROR =
    "All items in 'layers' must be sequences of 2 non-negative integers or existing layer names.";

// The items of `layers` parsed into a set; false with the Python error set.
bool parse_layer_items(PyObject* object, const Technology* technology, const char* not_iterable, LayerSet& layers) {
    return for_each_item(object, not_iterable, [&](PyObject* item) -> bool {
        Layer layer;
        // Whatever parse_layer reported is replaced by one message that fits the whole iterable.
        // Layers that occur twice collapse in the set.
        if (!parse_layer(item, technology, "", layer)) return fail_with(PyExc_RuntimeError, LAYER_ITEMS_ERROR);
        layers.insert(layer);
        return true;
    });
}

// An optional layer filter: none for None.
bool parse_layer_filter(PyObject* object, const Technology* technology, LayerSet& layers, bool& present) {
    // `present` separates no filter from an empty one: None leaves it false, while an empty list
    // sets it and leaves `layers` empty. Callers turn false into a null pointer for the core.
    present = object && object != Py_None;
    return !present ||
           parse_layer_items(object, technology, "Argument 'layers' must be an iterable of layers or None.", layers);
}

// Skipping goes by name. A Component instance contributes only its name, so another component with
// the same name is covered by it as well. An omitted argument leaves the set as it is.
bool parse_skip_set(PyObject* object, NameSet& skip) {
    if (!object) return true;
    const char* const not_iterable = "Argument 'skip_components' must be an iterable of components or names.";
    return for_each_item(object, not_iterable, [&](PyObject* item) -> bool {
        if (PyObject_TypeCheck(item, &python_type<Component>())) {
            const Component* component = component_of(item);
            if (!component) return false;
            skip.insert(component->name);
        } else if (PyUnicode_Check(item)) {
            std::string text;
            if (!python_to_utf8(item, text)) return false;
            skip.insert(std::move(text));
        } else {
            return fail_with(PyExc_TypeError, "All 'skip_components' items must be a Component instance or a string.");
        }
        return true;
    });
}

bool parse_layer_map(PyObject* object, const Technology* technology, LayerMap& layer_map) {
    if (!PyDict_Check(object)) return fail_with(PyExc_TypeError, "Argument 'layer_map' must be a dictionary.");
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(object, &position, &key, &value)) {
        // PyDict_Next hands out borrowed references; these holders keep the key and the value
        // alive while parse_layer works on them.
        PyRef held_key(Py_NewRef(key)), held_value(Py_NewRef(value));
        Layer from;
        if (!parse_layer(key, technology, "layer_map keys", from)) return false;
        Layer to;
        if (!parse_layer(value, technology, "layer_map[...]", to)) return false;
        // Two keys can mean the same layer, and the later one in dict order wins. If "metal" is
        // layer (1, 0), then {(1, 0): (2, 0), "metal": (3, 0)} maps (1, 0) to (3, 0).
        layer_map[from] = to;
    }
    return true;
}

// Does the work of both remap methods; `format` supplies the method name for argument errors and
// `on_labels` picks the target. The map is parsed in full before the core is called, so one bad
// entry leaves the component untouched.
bool remap(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, bool on_labels) {
    PyObject* object = nullptr;
    int include_dependencies = 0;
    if (!parse_arguments(args, kwargs, format, {"layer_map", "include_dependencies"}, &object, &include_dependencies))
        return false;
    Component* component = component_of(self);
    LayerMap layer_map;
    if (!component || !parse_layer_map(object, component->technology.get(), layer_map)) return false;
    if (on_labels)
        component->remap_label_layers(layer_map, include_dependencies);
    else
        component->remap_layers(layer_map, include_dependencies);
    return true;
}

// Works like remap, but `keep` has no default in the formats used here, so the caller must say
// which way the filter goes. Its truth value is passed on as it is, and the layers are all parsed
// before the component is changed.
bool filter(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, bool on_labels) {
    PyObject* object = nullptr;
    int keep = 0, include_dependencies = 0;
    if (!parse_arguments(args, kwargs, format, {"layers", "keep", "include_dependencies"}, &object, &keep,
                         &include_dependencies))
        return false;
    Component* component = component_of(self);
    LayerSet layers;
    if (!component ||
        !parse_layer_items(object, component->technology.get(), "Argument 'layers' must be an iterable of layers.",
                           layers))
        return false;
    if (on_labels)
        component->filter_label_layers(layers, keep, include_dependencies);
    else
        component->filter_layers(layers, keep, include_dependencies);
    return true;
}

}  // namespace

PyObject* component_bounds(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    int include_ports = 1, include_labels = 1;
    PyObject* layers_object = nullptr;
    const Component* component = parsed_core<Component>(self, args, kwargs, "|ppO:bounds", {"include_ports",
                                                        "include_labels", "layers"}, &include_ports, &include_labels,
                                                        &layers_object);
    if (!component) return nullptr;
    LayerSet layers;
    bool filtered = false;
    if (!parse_layer_filter(layers_object, component->technology.get(), layers, filtered)) return nullptr;
    // The filter is passed as a pointer because null, meaning no filter, has to differ from an
    // empty set.
    const IntBox box = component->bounding_box(include_ports, include_labels, filtered ? &layers : nullptr,
                                               geometry_context(), error);
    return box_to_python(to_user_box(box));
}

// Lets methods with the same two flags share their parsing; `format` carries the name of the
// method. The box is returned in database units, without the conversion that component_bounds
// applies, and no layer filter is used.
bool flagged_bounds(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, IntBox& box,
                    ErrorHandler& error) {
    int include_ports = 1, include_labels = 1;
    const Component* component = parsed_core<Component>(self, args, kwargs, format, {"include_ports", "include_labels"},
                                                        &include_ports, &include_labels);
    if (!component) return false;
    box = component->bounding_box(include_ports, include_labels, nullptr, geometry_context(), error);
    return true;
}

PyObject* component_structure_count(const Component& component) {
    return PyLong_FromUnsignedLongLong(component.structure_count());
}

PyObject* component_label_count(const Component& component) {
    return PyLong_FromUnsignedLongLong(component.label_count());
}

PyObject* component_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    int include_labels = 1;
    PyObject* layers_object = nullptr;
    const Component* component = parsed_core<Component>(self, args, kwargs, "|pO:convex_hull", {"include_labels",
                                                        "layers"}, &include_labels, &layers_object);
    if (!component) return nullptr;
    LayerSet layers;
    bool filtered = false;
    if (!parse_layer_filter(layers_object, component->technology.get(), layers, filtered)) return nullptr;
    // The walk is local to the call, so nothing it gathers carries over to the next query.
    HierarchyWalk walk;
    const auto hull =
        component->convex_hull(include_labels, filtered ? &layers : nullptr, walk, geometry_context(), error);
    return grid_points_to_array(hull);
}

namespace {

// The shared argument handling of get_structures and get_labels.
template <class Query>
PyObject* flattened_query(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const Query& query) {
    // The argument order and defaults are fixed here for both queries. The query object brings the
    // differences: what it collects and how it turns the result into Python.
    PyObject* layer_object = nullptr;
    int depth = -1;
    PyObject* skip_object = nullptr;
    const Component* component = parsed_core<Component>(self, args, kwargs, format, {"layer", "depth",
                                                        "skip_components"}, &layer_object, &depth, &skip_object);
    if (!component) return nullptr;
    Layer layer;
    // An omitted layer and None mean the same thing: the result is organised by layer, through the
    // query overload that takes no layer. Otherwise that single layer is parsed and handed to the
    // other overload.
    const bool by_layer = !layer_object || layer_object == Py_None;
    if (!by_layer) {
        if (!parse_layer(layer_object, component->technology.get(), "layer", layer)) return nullptr;
    }
    NameSet skip;
    if (!parse_skip_set(skip_object, skip)) return nullptr;
    HierarchyWalk walk;
    return by_layer ? query(*component, depth, skip, walk) : query(*component, layer, depth, skip, walk);
}

}  // namespace

PyObject* component_get_structures(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // Structures need the geometry context as well as the error handler; the labels query is built
    // from the error handler alone.
    return flattened_query(self, args, kwargs, "|OiO:get_structures", StructuresQuery{geometry_context(), error});
}

PyObject* component_get_labels(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return flattened_query(self, args, kwargs, "|OiO:get_labels", LabelsQuery{error});
}

PyObject* component_dependencies(const Component& component) {
    const DependencyMap dependencies = component.dependencies();
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [key, dependency] : dependencies) {
        PyRef item(to_python(dependency));
        // PyList_Append takes a reference of its own, so `item` releases ours at the end of each
        // round. A failed conversion drops the partial list.
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* component_detect_dependency_cycle(Component& component) {
    std::shared_ptr<Component> found = component.detect_dependency_cycle();
    // Finding no cycle is the normal case and gives None; otherwise the component returned by the
    // core is the answer.
    if (!found) Py_RETURN_NONE;
    return to_python(found);
}

bool component_replace_technology(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* new_object = nullptr;
    PyObject* old_object = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "O|O:replace_technology", {"new_technology",
                                                  "old_technology"}, &new_object, &old_object);
    if (!component) return false;
    if (!PyObject_TypeCheck(new_object, &python_type<Technology>()))
        return fail_with(PyExc_TypeError, "Argument 'new_technology' must be a Technology.");
    // Stays null when the old technology is omitted or None, and the core gets that null. The new
    // technology has no such option and must be a Technology instance.
    std::shared_ptr<Technology> old_technology;
    if (old_object && old_object != Py_None) {
        if (!PyObject_TypeCheck(old_object, &python_type<Technology>()))
            return fail_with(PyExc_TypeError, "Argument 'old_technology' must be a Technology or None.");
        old_technology = shared_core_of<Technology>(old_object);
    }
    component->replace_technology(shared_core_of<Technology>(new_object), old_technology);
    return true;
}

PyObject* component_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_dependencies = 0, include_structures = 1, include_labels = 1;
    const Component* component = parsed_core<Component>(self, args, kwargs, "|ppp:layers", {"include_dependencies",
                                                        "include_structures", "include_labels"}, &include_dependencies,
                                                        &include_structures, &include_labels);
    if (!component) return nullptr;
    PyRef set(PySet_New(nullptr));
    if (!set) return nullptr;
    // PySet_Add keeps its own reference and ignores equal tuples. With structures on (1, 0) and
    // (2, 0) and labels on (2, 0), the set ends up with two entries.
    auto add = [&](const Layer& layer) {
        PyRef item(layer_to_tuple(layer));
        return item && PySet_Add(set.get(), item.get()) == 0;
    };
    // With dependencies the core gathers the layers. Without them the keys of the component's own
    // two maps are enough, and the items stored under a key are not looked at.
    if (include_dependencies) {
        for (const Layer& layer : component->layers(include_structures, include_labels))
            if (!add(layer)) return nullptr;
    } else {
        if (include_structures)
            for (const auto& [layer, items] : component->structures)
                if (!add(layer)) return nullptr;
        if (include_labels)
            for (const auto& [layer, items] : component->labels)
                if (!add(layer)) return nullptr;
    }
    return set.release();
}

bool component_remap_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return remap(self, args, kwargs, "O|p:remap_layers", false);
}

bool component_remap_label_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return remap(self, args, kwargs, "O|p:remap_label_layers", true);
}

bool component_filter_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return filter(self, args, kwargs, "Op|p:filter_layers", false);
}

bool component_filter_label_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return filter(self, args, kwargs, "Op|p:filter_label_layers", true);
}

// The result is true in any case; a failure shows only in `error`.
bool component_flatten(Component& component, ErrorHandler& error) {
    component.flatten(geometry_context(), error);
    return true;
}

PyObject* component_slice_profile(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const char* axis_text = nullptr;
    PyObject* center_object = nullptr;
    PyObject* length_object = nullptr;
    int depth = -1;
    const Component* component = parsed_core<Component>(self, args, kwargs, "sO|Oi:slice_profile", {"axis", "center",
                                                        "length", "depth"}, &axis_text, &center_object, &length_object,
                                                        &depth);
    if (!component) return nullptr;
    const std::string axis_name = axis_text;
    // The comparison is exact, so "X" is refused along with any longer text.
    if (axis_name != "x" && axis_name != "y")
        return fail_with(PyExc_ValueError, "Argument 'axis' must be one of 'x' or 'y'.");
    const int axis = axis_name == "x" ? 0 : 1;
    // parse_vector2 returns the point itself and has no failure value, so the test below must ask
    // PyErr_Occurred before the point is used.
    const DoublePoint center_value = parse_vector2(center_object, "center", true);
    IntPoint center;
    if (PyErr_Occurred() || !point_to_database(center_value, "center", center)) return nullptr;
    int64_t length = 0;
    if (!length_object || length_object == Py_None) {
        // The cut extends along the other axis: for "x" the y coordinate of the center matters,
        // and for "y" the x coordinate.
        const int64_t m = axis == 0 ? center.y : center.x;
        // No length means as long as int64_t allows. Subtracting the size of the coordinate leaves
        // room to add the two: with a center at 1000 the length is the maximum minus 1000, and
        // their sum is exactly the maximum.
        length = std::numeric_limits<int64_t>::max() - (m < 0 ? -m : m);
    } else {
        // PyFloat_AsDouble returns -1.0 on failure, which is also a possible value, so the error
        // state decides.
        const double value = PyFloat_AsDouble(length_object);
        if (PyErr_Occurred() || !length_to_database(value, "length", length)) return nullptr;
    }
    const auto pieces = component->slice_profile(axis, center, length, depth, geometry_context(), error);
    return list_of(pieces, [](const auto& segment) {
        // Each piece becomes a tuple built from width, offset and layer, in that order.
        return path_profile_to_tuple({segment.width, segment.offset, segment.layer});
    });
}

bool component_set_bounds(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* bounds_object = nullptr;
    Component* component = parsed_core<Component>(self, args, kwargs, "O:set_bounds", {"bounds"}, &bounds_object);
    if (!component) return false;
    IntBox box;
    // The box has to parse before the core is called, so a malformed argument leaves the bounds as
    // they were.
    if (!parse_corner_box(bounds_object, box)) return false;
    component->set_bounds(box, geometry_context(), error);
    return true;
}

}  // namespace lumo::py
