/*
 * Converts layers, layer sets, media and permittivities between Python objects and the core types.
 * The layer readers all funnel into parse_layer_value, which either raises a Python error or
 * quietly declines, depending on its report flag. Several functions return their result by value
 * and signal failure only through the pending Python exception, so they must be entered with no
 * exception set and followed by a PyErr_Occurred test. Results for Python are new references, and
 * PyRef holders release the intermediate objects on early returns.
 */
#include "bindings/technology/layers.h"

#include <cstring>

#include "base/config_settings.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/technology/orvix.h"
#include "bindings/technology/technology.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

// Found means the layer was written. NotLayer is a quiet refusal that occurs only when nothing is
// to be reported. Failed stops the caller, with the Python error left pending.
enum class LayerParse { Found, NotLayer, Failed };

// Accepts a layer name or a sequence of two integers. With a null technology no name can be found,
// so every text is refused. The layer is written only on Found; a failure on the second number
// leaves it untouched even though the first was read.
LayerParse parse_layer_value(PyObject* object, const lumo::Technology* technology, const char* name,
                             lumo::Layer& layer, bool report) {
    if (PyUnicode_Check(object)) {
        std::string text;
        if (!python_to_utf8(object, text)) return LayerParse::Failed;
        const lumo::LayerSpec* spec = technology ? technology->find_layer(text) : nullptr;
        if (!spec) {
            if (!report) return LayerParse::NotLayer;
            PyErr_SetString(PyExc_ValueError, "Layer name not found in technology.");
            return LayerParse::Failed;
        }
        layer = spec->layer;
        return LayerParse::Found;
    }
    if (PySequence_Check(object)) {
        const Py_ssize_t size = PySequence_Size(object);
        // An object may pass PySequence_Check and still raise when asked for its length. That
        // error is dropped so the object ends in the general type error below, as a sequence of
        // the wrong length does.
        if (size < 0) PyErr_Clear();
        if (size == 2) {
            uint32_t values[2];
            for (Py_ssize_t i = 0; i < 2; i++) {
                PyRef item(PySequence_GetItem(object, i));
                if (!item) return LayerParse::Failed;
                PyRef index(PyNumber_Index(item.get()));
                // PyNumber_Index admits any integer-like object, such as NumPy integers, but
                // refuses floats. Where unsigned long has 64 bits, 4294967296 converts without an
                // error, hence the explicit range test; where it has 32 bits, the conversion
                // itself raises.
                unsigned long value = index ? PyLong_AsUnsignedLong(index.get()) : 0;
                if (!PyErr_Occurred() && value > 4294967295ul)
                    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a 32-bit unsigned integer");
                if (PyErr_Occurred()) {
                    if (!report) return LayerParse::Failed;
                    // The specific error is replaced by one that names the argument and the
                    // position: (1, -3) given as 'layer' reports 'layer[1]'. Without reporting,
                    // the original exception is left pending.
                    PyErr_Clear();
                    PyErr_Format(PyExc_RuntimeError, "Error converting '%s[%zu]' to positive integer.", name,
                                 std::size_t(i));
                    return LayerParse::Failed;
                }
                values[i] = static_cast<uint32_t>(value);
            }
            layer = {values[0], values[1]};
            return LayerParse::Found;
        }
    }
    PyErr_Clear();
    if (report) PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of 2 non-negative integers or layer name.", name);
    return report ? LayerParse::Failed : LayerParse::NotLayer;
}

}  // namespace

bool try_parse_layer(PyObject* object, const lumo::Technology* technology, lumo::Layer& layer) {
    // The null test is needed because the type checks in parse_layer_value read the object.
    return object && parse_layer_value(object, technology, "layer", layer, false) == LayerParse::Found;
}

lumo::Layer parse_layer(PyObject* object, const lumo::Technology* technology, const char* name, bool required) {
    lumo::Layer layer;
    if (!object || object == Py_None) {
        // With required false, a missing layer yields a default Layer and no exception. With
        // required true the same default Layer is returned, and the pending exception is the only
        // difference.
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return layer;
    }
    if (parse_layer_value(object, technology, name, layer, true) != LayerParse::Found) return lumo::Layer{};
    return layer;
}

bool parse_layer(PyObject* object, const lumo::Technology* technology, const char* name, lumo::Layer& layer) {
    layer = parse_layer(object, technology, name, true);
    // Success is judged by the exception state alone, so an error already pending on entry would
    // be taken for a failure of this call.
    return !PyErr_Occurred();
}

lumo::Layer parse_layer_for_technology(PyObject* object, const char* name, PyObject* technology) {
    // Only a text needs a technology. A pair such as (1, 0) is read without resolving one, so it
    // does not cause the default technology to be made.
    if (object && PyUnicode_Check(object)) {
        // The shared pointer keeps the technology alive during the lookup; the layer found is
        // copied out before it is released.
        const std::shared_ptr<lumo::Technology> resolved = technology_from_python(technology);
        if (!resolved) return lumo::Layer{};
        return parse_layer(object, resolved.get(), name, true);
    }
    return parse_layer(object, nullptr, name, true);
}

bool parse_layer_set(PyObject* object, const lumo::Technology* technology, const char* name,
                     std::set<lumo::Layer>& layers) {
    // Repeated layers merge in the set: [(1, 0), (1, 0)] adds one entry. Layers read before a
    // failing item are already inserted, so the set should be used only when the result is true.
    return for_each_named_item(object, name, "layers", [&](PyObject* item) {
        lumo::Layer layer;
        if (!parse_layer(item, technology, name, layer)) return false;
        layers.insert(layer);
        return true;
    });
}

PyObject* layer_to_tuple(const lumo::Layer& layer) {
    // The "k" format reads an unsigned long from the variable arguments, so the casts are required
    // to match the argument size.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(layer.layer), static_cast<unsigned long>(layer.datatype));
}

PyObject* path_profile_to_tuple(const lumo::PathProfile& profile) {
    PyRef layer(layer_to_tuple(profile.layer));
    if (!layer) return nullptr;
    // "O" takes its own reference to the layer tuple, and the PyRef then drops the one held here.
    return Py_BuildValue("(ddO)", from_database(profile.width), from_database(profile.offset), layer.get());
}

// A bare model fills the optical slot and a dictionary fills the slots it names. An empty
// dictionary is no error and gives media with neither slot set.
lumo::Media parse_media(PyObject* object, const char* name) {
    lumo::Media media;
    if (!object || object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return media;
    }
    if (is_orvix_model(object)) {
        media[lumo::OpticalMedium] = make_orvix_base_model(object);
        return media;
    }
    if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' is expected to be a Orvix base model or a dictionary.", name);
        return media;
    }
    PyObject *key, *value;
    Py_ssize_t position = 0;
    // PyDict_Next hands out borrowed references, so key and value are not released here.
    while (PyDict_Next(object, &position, &key, &value)) {
        unsigned slot = lumo::OpticalMedium;
        std::string key_text;
        if (!PyUnicode_Check(key) || !python_to_utf8(key, key_text) || !lumo::parse_classification_name(key_text, slot)) {
            PyErr_Clear();
            PyRef text(PyUnicode_FromFormat(
                "Key %R in '%s' is invalid and will be ignored. Valid keys are 'optical' and 'electrical' only.", key,
                name));
            // A bad key is skipped with a warning, but when the warning filter turns warnings into
            // errors PyErr_WarnEx returns -1 and the whole conversion stops with that exception. A
            // bad value, in contrast, always raises.
            if (!text || PyErr_WarnEx(PyExc_RuntimeWarning, PyUnicode_AsUTF8(text.get()), 1) < 0) return lumo::Media{};
            continue;
        }
        if (!is_orvix_model(value)) {
            PyErr_Format(PyExc_TypeError, "Dictionary value '%s[%R]' is expected to be a Orvix base model.", name, key);
            return lumo::Media{};
        }
        media[slot] = make_orvix_base_model(value);
    }
    return media;
}

namespace {

PyObject* medium_model(const std::shared_ptr<lumo::Medium>& medium) {
    // The cast gives null both for an empty pointer and for a medium of another kind, and both end
    // in the error below.
    auto* orvix = dynamic_cast<OrvixBaseModel*>(medium.get());
    if (!orvix) return fail_with(PyExc_RuntimeError, "Missing base model.");
    return orvix->model(true);
}

}  // namespace

bool parse_classification(std::string_view text, unsigned& classification) {
    return lumo::parse_classification_name(text, classification) ||
           fail_with(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
}

PyObject* medium_for_classification(const lumo::Media& media, const char* classification) {
    unsigned slot = lumo::OpticalMedium;
    if (!parse_classification(classification, slot)) return nullptr;
    // get() is used here instead of media[slot] because it falls back to the optical medium:
    // asking for "electrical" with only an optical medium set returns the optical model.
    const std::shared_ptr<lumo::Medium> medium = media.get(slot);
    auto* model = dynamic_cast<OrvixBaseModel*>(medium.get());
    if (!model)
        return fail_with_format(PyExc_RuntimeError, "Medium for classification '%s' is not available.", classification);
    return model->model(true);
}

PyObject* media_to_python(const lumo::Media& media) {
    // Only an optical medium on its own is returned bare, which parse_media reads back into the
    // same slot. An electrical medium alone must stay in a dictionary, or it would return as
    // optical. Empty media give an empty dictionary.
    if (media[lumo::OpticalMedium] && !media[lumo::ElectricalMedium]) return medium_model(media[lumo::OpticalMedium]);
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // The position in this array is the slot number, so the order has to match the values of
    // OpticalMedium and ElectricalMedium.
    const char* keys[2] = {"optical", "electrical"};
    for (unsigned slot = 0; slot < 2; slot++) {
        if (!media[slot]) continue;
        PyRef model(medium_model(media[slot]));
        if (!model || PyDict_SetItemString(dict.get(), keys[slot], model.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Tries the medium as a number or numbers first and, if that raises, as an object with an eps_comp
// method. An empty vector is returned on failure but is also the proper result for no frequencies,
// so callers need PyErr_Occurred to tell them apart.
std::vector<double> parse_permittivity(PyObject* medium, std::vector<double>&& frequencies_in) {
    std::vector<double> frequencies = std::move(frequencies_in);
    if (!medium) return std::vector<double>(frequencies.size(), 1.0);
    std::vector<double> values = parse_scalar_or_doubles(medium, "medium", false);
    if (PyErr_Occurred()) {
        // The failed numeric reading is not reported; it only means the medium has to be treated
        // as an object, and the exception must be gone before more Python calls are made.
        PyErr_Clear();
        PyRef eps_comp(PyObject_GetAttrString(medium, "eps_comp"));
        if (!eps_comp) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "Unable to get 'eps_comp' from medium object. Argument 'medium' must be a float, float "
                            "sequence, or a Orvix medium.");
            return {};
        }
        values.clear();
        values.reserve(frequencies.size());
        for (double frequency : frequencies) {
            // Calls eps_comp(0, 0, frequency) once per frequency, so only the first diagonal
            // component is used. Only the real part of the answer is kept, and any imaginary part
            // is ignored.
            PyRef epsilon(PyObject_CallFunction(eps_comp.get(), "iid", 0, 0, frequency));
            if (!epsilon) return {};
            PyRef real(PyObject_GetAttrString(epsilon.get(), "real"));
            if (!real) {
                PyErr_Clear();
                PyErr_SetString(PyExc_AttributeError, "Unable to get 'real' part of epsilon component.");
                return {};
            }
            const double value = PyFloat_AsDouble(real.get());
            // A permittivity of exactly -1.0 is a legitimate value, so the exception state decides
            // whether the conversion failed.
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, "Unable to convert real part of epsilon component to float.");
                return {};
            }
            values.push_back(value);
        }
        return values;
    }
    // A single number is spread over the frequencies: 2.25 with three frequencies gives {2.25,
    // 2.25, 2.25}. Otherwise the counts must agree, so two values with three frequencies are
    // refused below.
    if (values.size() == 1 && frequencies.size() >= 2) return std::vector<double>(frequencies.size(), values[0]);
    if (values.size() != 1 && values.size() != frequencies.size()) {
        PyErr_SetString(PyExc_RuntimeError, "Arguments 'frequency' and 'medium' must have the same size.");
        return {};
    }
    return values;
}

}  // namespace lumo::py
