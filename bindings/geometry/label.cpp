/*
 * Exposes the text label type to Python: construction, attributes, copying and placement. Python
 * values are checked and converted to database units or to an anchor value before they reach the
 * wrapped core label, which does the geometry. Placement methods hand a small callback to shared
 * argument readers, and the callback forwards the converted values together with an error handler
 * that collects geometry errors. The constructor and the anchor attribute accept the same nine
 * names through one parser.
 */
#include "base/deep_copy.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/text_enum.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/geometry/placement_methods.h"
#include "bindings/geometry/transform_arguments.h"
#include "geometry/label.h"

namespace lumo::py {

namespace {

const char* const ANCHOR_ERROR = "Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'.";

Label& label_of(PyObject* self) { return core_of<Label>(self); }

// Anchor text in upper or lower case letters; false for anything outside the nine.
bool parse_anchor(const std::string& text, Anchor& anchor) {
    // Only ASCII letters change, whatever the locale is; other characters pass through and fail
    // the comparisons that follow.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    if (text.size() == 1) {
        switch (upper(text[0])) {
            case 'N': anchor = Anchor::N; return true;
            case 'W': anchor = Anchor::W; return true;
            case 'O': anchor = Anchor::O; return true;
            case 'E': anchor = Anchor::E; return true;
            case 'S': anchor = Anchor::S; return true;
            default: return false;
        }
    }
    if (text.size() != 2) return false;
    const char row = upper(text[0]);
    const char column = upper(text[1]);
    // The row letter has to come first: "ne" gives NE, while "EN" is refused because E is not a
    // row.
    if ((row != 'N' && row != 'S') || (column != 'E' && column != 'W')) return false;
    if (row == 'N') anchor = column == 'E' ? Anchor::NE : Anchor::NW;
    else anchor = column == 'E' ? Anchor::SE : Anchor::SW;
    return true;
}

// Anchor from a Python str; TypeError for other values, ValueError for unknown texts.
bool anchor_from_python(PyObject* value, Anchor& anchor) {
    return named_value_from_python<Anchor, parse_anchor>(value, ANCHOR_ERROR, anchor);
}

// The anchor attribute: its name, or one of the nine names in upper or lower case.
struct AnchorName {
    static PyObject* get(Anchor value) {
        const std::string text = anchor_to_string(value);
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    static bool set(PyObject* value, const char* name, Anchor& out) {
        // CPython calls a setter with a null value for `del label.anchor`, so deletion is refused
        // before the value is read.
        return !refuse_deletion(value, name) && anchor_from_python(value, out);
    }
};

// A complex number or a pair in database units. Absent (or None when not required) keeps `out`.
// Values that have no 64-bit database value (NaN, infinities, beyond about 9.2e13) are refused.
bool parse_position(PyObject* object, const char* name, bool required, IntPoint& out) {
    // An absent argument counts as success, so the caller has to put its default in `out`
    // beforehand, as label_init does with (0, 0).
    if (!required && (!object || object == Py_None)) return true;
    const DoublePoint point = parse_vector2(object, name, true);
    // The point comes back by value, so a failed conversion shows only in the error indicator.
    if (PyErr_Occurred()) return false;
    return point_to_database(point, name, out);
}

// The new Label is built only after each argument has passed its checks, so a failed second
// __init__ leaves the label that the object already holds.
int label_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* text = "";
    PyObject* origin_object = nullptr;
    const char* anchor_text = nullptr;
    double rotation = 0.0;
    double scaling = 1.0;
    int x_reflection = 0;
    if (!parse_arguments(args, kwargs, "|sOsddp:Label",
                         {"text", "origin", "anchor", "rotation", "scaling", "x_reflection"}, &text, &origin_object,
                         &anchor_text, &rotation, &scaling, &x_reflection))
        return -1;
    IntPoint origin{0, 0};
    if (!parse_position(origin_object, "origin", false, origin)) return -1;
    Anchor anchor = Anchor::NW;
    // The "s" format has already produced C text here, so parse_anchor is called directly. A null
    // pointer means that no anchor was given and keeps NW.
    if (anchor_text && !parse_anchor(anchor_text, anchor)) return fail_with(PyExc_ValueError, ANCHOR_ERROR).status();
    if (!check_finite(rotation, "rotation") || !check_finite(scaling, "scaling")) return -1;
    wrapper_set_object(self, std::make_shared<Label>(text, origin, rotation, scaling, anchor, x_reflection != 0));
    return 0;
}

// label_of runs inside the callback, after the arguments are converted. Converting can run Python
// code that initialises the object again, and the callback then still reaches the label held at
// that time.
bool label_transform(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return with_transform_arguments(args, kwargs, [&](const IntPoint& translation, double rotation, double scaling,
                                                      bool x_reflection) {
        label_of(self).transform(translation, rotation, scaling, x_reflection, error);
    });
}

bool label_translate(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return with_translation(args, kwargs,
                            [&](const IntPoint& translation) { label_of(self).translate(translation, error); });
}

bool label_rotate(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // The format makes the number required and the center optional; label_scale follows the same
    // pattern.
    return with_number_and_center(args, kwargs, "O&|O&:rotate", {"rotation", 0.0},
                                  [&](double rotation, const IntPoint& center) {
                                      label_of(self).rotate(rotation, center, error);
                                  });
}

bool label_scale(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return with_number_and_center(args, kwargs, "O&|O&:scale", {"scaling", 1.0},
                                  [&](double scaling, const IntPoint& center) {
                                      label_of(self).scale(scaling, center, error);
                                  });
}

// Unlike the structures' mirror, None as the origin keeps (0, 0).
bool label_mirror(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    // The callback receives the end of the axis first and its origin second, the order that
    // Label::mirror takes.
    return with_mirror_axis(args, kwargs, true, [&](const IntPoint& end, const IntPoint& origin) {
        label_of(self).mirror(end, origin, error);
    });
}

// The functions label_transform to label_mirror are named nowhere else in the file; the placement
// macro gets only the word label, so their names have to keep that prefix.
PyMethodDef label_methods[] = {
    LUMORA_VALUE_COPY_METHODS(Label,
                              "copy(self)\n--\n\nCreate a copy of this label.\n\nReturns:\n    Label: New copy."),
    LUMORA_PLACEMENT_METHODS(label, "Label", "label", "Sequence[float] | complex"),
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_TEXT "Label text."
#define ABOUT_ORIGIN "Label origin."

// CPython reads this table up to its end entry, so new attributes belong before
// LUMORA_ATTRIBUTES_END.
PyGetSetDef label_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    // Like the constructor, text refuses zero characters: they would silently cut it short.
    LUMORA_FIELD("text", Label, text, Text, "str: " ABOUT_TEXT),
    LUMORA_FIELD("origin", Label, origin, Undeletable<UserPoint>, "ndarray: " ABOUT_ORIGIN),
    LUMORA_FIELD("anchor", Label, anchor, AnchorName,
                 "Literal['NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE']: Label anchor."),
    LUMORA_FIELD("rotation", Label, rotation, FiniteFloat, "float: Label rotation."),
    LUMORA_FIELD("scaling", Label, scaling, FiniteFloat, "float: Label scaling."),
    LUMORA_FIELD("x_reflection", Label, x_reflection, Truth, "Label x_reflection."),
    LUMORA_ATTRIBUTES_END,
};

// The defaults in the signature line are only text; the working ones are the initial values in
// label_init, and the two have to be changed together.
const char* const LABEL_DOC =
    "Label(text=\"\", origin=(0, 0), anchor=\"NW\", rotation=0, scaling=1, x_reflection=False)\n--\n\n"
    "Text label.\n\n"
    "Args:\n"
    "    text (str): " ABOUT_TEXT "\n"
    "    origin (Sequence[float, float] | complex): " ABOUT_ORIGIN "\n"
    "    anchor (Literal['NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE']): Point of the text box placed at the "
    "origin.\n"
    "    rotation (float): Rotation angle (in degrees).\n"
    "    scaling (float): Magnification factor for the label text.\n"
    "    x_reflection (bool): Mirror the text across its horizontal axis.";

}  // namespace

// Creation stores a default Label before label_init runs, so an object made through __new__ alone
// still has a label for its methods to work on.
LUMORA_PYTHON_TYPE(Label, make_wrapper_type("lumora.Label", LABEL_DOC, label_methods, label_getset,
                                             LUMORA_SLOT(label_init),
                                             LUMORA_SLOT(wrapper_new_holding<default_object<Label>>),
                                             LUMORA_SLOT(equality_richcompare<Label>)))

}  // namespace lumo::py
