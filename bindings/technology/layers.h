#pragma once

// Layers, layer sets, path profiles, media and permittivities from and to Python.

#include <set>
#include <string_view>
#include <vector>

#include "bindings/base/frame.h"
#include "bindings/base/guard.h"
#include "technology/layer.h"
#include "technology/medium.h"

namespace lumo {
class Technology;
}

namespace lumo::py {

// A layer name of the technology or a pair of non-negative integers; false without an error for
// anything that is no layer (Python errors met on the way stay set).
bool try_parse_layer(PyObject* object, const lumo::Technology* technology, lumo::Layer& layer);
lumo::Layer parse_layer(PyObject* object, const lumo::Technology* technology, const char* name, bool required);
// The same, required; false with the Python error set.
bool parse_layer(PyObject* object, const lumo::Technology* technology, const char* name, lumo::Layer& layer);
// parse_layer with the configured default technology for layer names.
// A layer name resolved in the technology argument (null or None: the configured default technology,
// made on first use) or a pair of non-negative integers; the messages of parse_layer.
lumo::Layer parse_layer_for_technology(PyObject* object, const char* name, PyObject* technology = nullptr);
bool parse_layer_set(PyObject* object, const lumo::Technology* technology, const char* name,
                     std::set<lumo::Layer>& layers);

PyObject* layer_to_tuple(const lumo::Layer& layer);

// A set of layer tuples.
template <class Layers>
PyObject* layers_to_set(const Layers& layers) {
    PyRef result(PySet_New(nullptr));
    if (!result) return nullptr;
    for (const lumo::Layer& layer : layers) {
        PyRef item(layer_to_tuple(layer));
        if (!item || PySet_Add(result.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
}
PyObject* path_profile_to_tuple(const lumo::PathProfile& profile);

lumo::Media parse_media(PyObject* object, const char* name);
PyObject* media_to_python(const lumo::Media& media);

// Media as an attribute (see attributes.h): what parse_media takes; a deletion is refused.
struct MediaArg {
    static PyObject* get(const lumo::Media& media) { return media_to_python(media); }
    static bool set(PyObject* value, const char* name, lumo::Media& out) {
        if (refuse_deletion(value, name)) return false;
        out = parse_media(value, name);
        return !PyErr_Occurred();
    }
};
// "optical" or "electrical" as OpticalMedium or ElectricalMedium; ValueError "Argument 'classification' must be
// one of 'electrical' or 'optical'." for another text.
bool parse_classification(std::string_view text, unsigned& classification);
// The model of the medium for "optical" or "electrical" (which falls back to optical); ValueError for
// another text, RuntimeError "Medium for classification '%s' is not available." without one.
PyObject* medium_for_classification(const lumo::Media& media, const char* classification);

// Permittivity per frequency from a number, numbers or a sister-package medium (1.0 when not given).
std::vector<double> parse_permittivity(PyObject* medium, std::vector<double>&& frequencies);

}  // namespace lumo::py
