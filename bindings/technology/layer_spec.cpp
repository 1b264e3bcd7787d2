/*
 * Exposes LayerSpec to Python: a constructor, attributes, copying and equality around a shared C++
 * object. Constructor arguments and attribute writes meet in the same small parsers
 * (parse_minimum, parse_color, parse_spec_layer), so a value is judged alike on both paths except
 * where the constructor generates a default. Core functions report a refusal into an ErrorHandler,
 * which fail_from turns into a Python exception. The structs named in the attribute table each
 * pair a getter and a setter for one kind of field. Lengths are stored as integer database units
 * and converted at the Python boundary.
 */
#include <algorithm>
#include <cmath>

#include "base/deep_copy.h"
#include "base/units.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/technology/layers.h"
#include "technology/layer_spec.h"
#include "technology/technology.h"

namespace lumo::py {

namespace {

const char* const CONSTRUCTOR_PATTERN_ERROR =
    "Argument 'pattern' must be one of 'solid', 'hollow', '', '\\', '/', '//', '|', '||', '-', '=', 'x', 'xx', "
    "'+', '++', '.', or ':'.";
const char* const SETTER_PATTERN_ERROR =
    "Argument 'pattern' must be one of 'solid', 'hollow', '\\', '\\\\', '/', '//', '-', '=', 'x', 'xx', '+', "
    "'++', '.', or ':'.";
const char* const COLOR_TYPE_ERROR = "Argument 'color' must be a color string or tuple.";

// A minimum size: None gives 0 (none); a finite number x >= 0 within the coordinate range gives x in
// database units.
bool parse_minimum(PyObject* object, const char* name, int64_t& value) {
    // Null arrives both from a constructor argument that was not given and from the deletion of an
    // attribute, and both mean "no minimum".
    if (!object || object == Py_None) {
        value = 0;
        return true;
    }
    const double x = PyFloat_AsDouble(object);
    // -1.0 is the error return of PyFloat_AsDouble but also an ordinary float, so only a pending
    // exception marks a failed conversion. A real -1.0 goes on to checked_minimum, which refuses
    // it with a message naming the argument.
    if (x == -1.0 && PyErr_Occurred()) return false;
    ErrorHandler refused;
    return checked_minimum(x, name, value, refused) || fail_from(refused);
}

// A colour text ("RGB", "RGBA", "RRGGBB" or "RRGGBBAA", optionally after "#") or a sequence of 3 or 4
// components in [0, 255]. Alpha defaults to 255.
bool parse_color(PyObject* object, LayerColor& color) {
    ErrorHandler refused;
    // Text has to be handled first, because a Python string also passes PySequence_Check and would
    // otherwise be split into characters.
    if (PyUnicode_Check(object)) {
        std::string text;
        if (!python_to_utf8(object, text)) return false;
        return parse_color_text(std::move(text), color, refused) || fail_from(refused);
    }
    if (!PySequence_Check(object)) return fail_with(PyExc_ValueError, COLOR_TYPE_ERROR);
    // The tuple holds its own references to the items, so the borrowed ones read below stay valid,
    // and lists, arrays and other sequences are read the same way.
    PyRef items(PySequence_Tuple(object));
    if (!items) return false;
    // Components are read for a count of 3 or 4 only; one that is no integer in [0, 255] stays -1.
    const std::size_t count = std::min<std::size_t>(PyTuple_GET_SIZE(items.get()), 5);
    std::vector<int64_t> components(count, -1);
    for (std::size_t i = 0; (count == 3 || count == 4) && i < count; i++) {
        PyRef index(PyNumber_Index(PyTuple_GET_ITEM(items.get(), Py_ssize_t(i))));
        // A failed PyNumber_Index leaves its exception pending, so the 0 used here is never
        // stored. A negative integer makes PyLong_AsUnsignedLong raise, which ends the same way.
        const unsigned long value = index ? PyLong_AsUnsignedLong(index.get()) : 0;
        if (!PyErr_Occurred() && value <= 255) components[i] = int64_t(value);
        // The Python error is dropped on purpose: the -1 left in place carries the failure to
        // color_from_components, which words the message. For example (255, 300, 0) becomes {255,
        // -1, 0}. Clearing in each pass also keeps one bad item from spoiling the check of the
        // next.
        PyErr_Clear();
    }
    return color_from_components(components, color, refused) || fail_from(refused);
}

// The layer comes back by value with no success flag, so callers have to test PyErr_Occurred
// afterwards. Names are looked up in the default technology, as no technology is passed.
Layer parse_spec_layer(PyObject* object) {
    return parse_layer_for_technology(object, "layer");
}

// Parses everything into locals and installs the new LayerSpec only at the end, so a failing call
// leaves the object held by self as it was. In the format, "|" starts the optional arguments and
// "$" the keyword-only ones, which makes color and pattern the last that can be given by position.
int layer_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* layer_object = nullptr;
    const char* description = nullptr;
    PyObject* color_object = nullptr;
    const char* pattern_text = "";
    int conductive = 0;
    int device_marker = 0;
    PyObject* min_width_object = nullptr;
    PyObject* min_spacing_object = nullptr;
    if (!parse_arguments(args, kwargs, "Os|Os$ppOO:LayerSpec", {"layer", "description", "color", "pattern",
                         "conductive", "device_marker", "min_width", "min_spacing"}, &layer_object, &description,
                         &color_object, &pattern_text, &conductive, &device_marker, &min_width_object,
                         &min_spacing_object))
        return -1;
    int64_t min_width = 0, min_spacing = 0;
    if (!parse_minimum(min_width_object, "min_width", min_width) ||
        !parse_minimum(min_spacing_object, "min_spacing", min_spacing))
        return -1;
    // The layer must be known before the color and pattern are settled, since the generated
    // defaults for both are derived from it.
    const Layer layer = parse_spec_layer(layer_object);
    if (PyErr_Occurred()) return -1;
    LayerColor color{};
    // Stays at -1 unless the color is a text that names a basic color. The name lookup is done
    // here and not in parse_color, so the color attribute's setter does not go through it.
    int basic = -1;
    if (color_object && PyUnicode_Check(color_object)) {
        std::string text;
        if (!python_to_utf8(color_object, text)) return -1;
        basic = basic_color_index(text);
    }
    // Three cases share make_layer_color: no color, None, and a basic color name. With "blue" the
    // index is 0 or more and selects that color; with None it is -1 and the color is generated.
    // Anything else, such as "#ff0000" or (255, 0, 0), goes to parse_color.
    if (!color_object || color_object == Py_None || basic >= 0) color = make_layer_color(layer, basic);
    else if (!parse_color(color_object, color)) return -1;
    FillPattern pattern = 0;
    // An empty text, which is also the default, asks for a pattern picked for the layer. The
    // pattern attribute's setter has no such case and hands every text to parse_fill_pattern.
    if (pattern_text[0] == '\0') {
        pattern = random_fill_pattern(layer);
    } else if (!parse_fill_pattern(pattern_text, pattern)) {
        return fail_with(PyExc_ValueError, CONSTRUCTOR_PATTERN_ERROR).status();
    }
    wrapper_set_object(
        self, std::make_shared<LayerSpec>(layer, description, color, pattern, conductive != 0,
                                                device_marker != 0, min_width, min_spacing));
    return 0;
}

// The memo dictionary that Python's deepcopy passes is not used; the specification is copied as a
// whole.
PyObject* layer_spec_deepcopy(const LayerSpec& spec, PyObject*) { return copied(spec); }

// A layer and datatype pair (or a layer name), read as a tuple.
struct SpecLayer {
    static PyObject* get(const Layer& layer) { return layer_to_tuple(layer); }
    static bool set(PyObject* value, const char* name, Layer& out) {
        // Deleting an attribute calls the setter with a null value, so this test has to precede
        // the parsing.
        if (refuse_deletion(value, name)) return false;
        out = parse_spec_layer(value);
        return !PyErr_Occurred();
    }
};

// Text, read with invalid bytes replaced.
struct Description : Utf8 {
    static PyObject* get(const std::string& text) {
        // Decoding with "replace" means a description holding bytes that are not valid UTF-8 can
        // still be read, with replacement characters, instead of raising.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
};

// RGBA bytes, read as a uint8 array.
struct Color {
    static PyObject* get(const LayerColor& color) {
        npy_intp dims[1] = {4};
        // The array is newly allocated and filled from the stored color, so writing into it from
        // Python does not alter the specification; a new color has to be assigned to the
        // attribute.
        PyObject* array = PyArray_SimpleNew(1, dims, NPY_UINT8);
        if (!array) {
            PyErr_Clear();
            PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
            return nullptr;
        }
        auto* data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
        for (unsigned i = 0; i < 4; i++) data[i] = color[i];
        return array;
    }
    static bool set(PyObject* value, const char* name, LayerColor& out) {
        return !refuse_deletion(value, name) && parse_color(value, out);
    }
};

// A fill pattern name.
struct Pattern {
    static PyObject* get(FillPattern pattern) { return PyUnicode_FromString(fill_pattern_name(pattern).c_str()); }
    static bool set(PyObject* value, const char* name, FillPattern& out) {
        if (refuse_deletion(value, name)) return false;
        std::string text;
        if (!python_to_utf8(value, text)) return false;
        if (!parse_fill_pattern(text, out)) return fail_with(PyExc_ValueError, SETTER_PATTERN_ERROR);
        return true;
    }
};

// A positive length, or None (read for 0); None or a deletion clears it.
struct Minimum {
    static PyObject* get(int64_t value) {
        // Zero is the stored form of "no minimum", so it reads back as None. This mirrors
        // parse_minimum, and assigning the value that was read restores the same state.
        if (value <= 0) Py_RETURN_NONE;
        return PyFloat_FromDouble(from_database(value));
    }
    static bool set(PyObject* value, const char* name, int64_t& out) { return parse_minimum(value, name, out); }
};


PyMethodDef layer_spec_methods[] = {
    LUMORA_COPY_METHODS(copied<LayerSpec>, copied<LayerSpec>, layer_spec_deepcopy,
                        "copy(self)\n--\n\nCreate a copy of this layer specification.\n\nReturns:\n    LayerSpec: New "
                        "copy."),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_DESCRIPTION "Layer description."
#define ABOUT_DEVICE_MARKER "Whether the layer marks device regions."
#define ABOUT_MIN_WIDTH "Minimum feature width."
#define ABOUT_MIN_SPACING "Minimum spacing between features."

// Each LUMORA_FIELD row ties a Python name to a LayerSpec member and to the struct that converts
// it. Changing a member's type means changing its struct as well.
PyGetSetDef layer_spec_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_FIELD("layer", LayerSpec, layer, SpecLayer, "tuple[int, int]: Layer and datatype."),
    LUMORA_FIELD("description", LayerSpec, description, Description, "str: " ABOUT_DESCRIPTION),
    LUMORA_FIELD("color", LayerSpec, color, Color, "ndarray: Display color as RGBA bytes."),
    LUMORA_FIELD("pattern", LayerSpec, pattern, Pattern, "str: Display fill pattern."),
    LUMORA_FIELD("conductive", LayerSpec, conductive, Truth, "bool: Whether the layer conducts."),
    LUMORA_FIELD("device_marker", LayerSpec, device_marker, Truth, "bool: " ABOUT_DEVICE_MARKER),
    LUMORA_FIELD("min_width", LayerSpec, min_width, Minimum, "float | None: " ABOUT_MIN_WIDTH),
    LUMORA_FIELD("min_spacing", LayerSpec, min_spacing, Minimum, "float | None: " ABOUT_MIN_SPACING),
    LUMORA_ATTRIBUTES_END,
};

// Python takes the text before "--" as the signature shown by help and inspect. It is separate
// from the format string in layer_spec_init, so names, defaults and the place of "*" must be kept
// in step by hand.
const char* const LAYER_SPEC_DOC =
    "LayerSpec(layer, description, color=None, pattern=\"\", *, conductive=False, device_marker=False, "
    "min_width=None, min_spacing=None)\n--\n\n"
    "Layer specification: a layer of a technology with its display style.\n\n"
    "Args:\n"
    "    layer (tuple[int, int] | str): Layer and datatype, or a layer name.\n"
    "    description (str): " ABOUT_DESCRIPTION "\n"
    "    color (str | Sequence[int] | None): Display color: a hexadecimal text ('RGB', 'RGBA', 'RRGGBB' or\n"
    "      'RRGGBBAA', with an optional '#'), 3 or 4 components in [0, 255], or one of 'blue', 'red',\n"
    "      'yellow', 'purple', 'green', 'orange', 'cyan', 'magenta' or 'grey'. Generated when None.\n"
    "    pattern (str): Fill pattern: 'solid', 'hollow', '\\\\', '\\\\\\\\', '/', '//', '|', '||', '-', '=',\n"
    "      'x', 'xx', '+', '++', '.' or ':'. Chosen from the layer when empty.\n"
    "    conductive (bool): Whether the layer conducts current.\n"
    "    device_marker (bool): " ABOUT_DEVICE_MARKER "\n"
    "    min_width (float | None): " ABOUT_MIN_WIDTH "\n"
    "    min_spacing (float | None): " ABOUT_MIN_SPACING;

}  // namespace

LUMORA_WRAPPER_TYPE(LayerSpec, "lumora.LayerSpec", LAYER_SPEC_DOC, layer_spec_methods, layer_spec_getset,
                    layer_spec_init, wrapper_new_holding<default_object<LayerSpec>>, equality_richcompare<LayerSpec>)

}  // namespace lumo::py
