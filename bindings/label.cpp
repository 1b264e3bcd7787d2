/*
 * Implements the Python type for text labels as a wrapper around a shared C++ label. Creation
 * first installs a default label, which the initialiser then replaces, so the methods can rely on
 * one being there. Arguments are converted to database units and checked before the label is
 * touched, so a call that raises leaves it as it was. The geometric methods change the label in
 * place and return the same Python object, and rotation, scaling and mirroring about a point are
 * built from a shift of the origin followed by the general transform.
 */
#include "label.h"

#include <cmath>
#include <numbers>

#include "conversions.h"
#include "base/deep_copy.h"
#include "geometry/exact.h"

namespace {

const char* const ANCHOR_ERROR = "Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'.";

// Returns a reference to the wrapped label, not a copy, so writes through it change the object
// itself. `self` must be a label wrapper whose pointer is set, which `label_new` takes care of.
lumo::Label& label_of(PyObject* self) { return *as_wrapper<LabelObject>(self)->object; }

// Python takes ownership of a returned reference, so the count is raised first. Returning `self`
// lets calls be chained.
PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// Anchor text in upper or lower case letters; false for anything outside the nine.
bool parse_anchor(const std::string& text, lumo::Anchor& anchor) {
    // Converts ASCII letters without consulting the locale; other characters pass through
    // unchanged and fail the comparisons below.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    if (text.size() == 1) {
        switch (upper(text[0])) {
            case 'N': anchor = lumo::Anchor::N; return true;
            case 'W': anchor = lumo::Anchor::W; return true;
            case 'O': anchor = lumo::Anchor::O; return true;
            case 'E': anchor = lumo::Anchor::E; return true;
            case 'S': anchor = lumo::Anchor::S; return true;
            default: return false;
        }
    }
    // In two-letter anchors the row comes before the column: "sw" becomes 'S' and 'W' and gives
    // SW, whereas "WS" is refused. 'O' is valid only on its own.
    if (text.size() != 2) return false;
    const char row = upper(text[0]);
    const char column = upper(text[1]);
    if ((row != 'N' && row != 'S') || (column != 'E' && column != 'W')) return false;
    if (row == 'N') anchor = column == 'E' ? lumo::Anchor::NE : lumo::Anchor::NW;
    else anchor = column == 'E' ? lumo::Anchor::SE : lumo::Anchor::SW;
    return true;
}

// Anchor from a Python str; TypeError for other values, ValueError for unknown texts.
bool anchor_from_python(PyObject* value, lumo::Anchor& anchor) {
    std::string text;
    if (!python_to_utf8(value, text)) return false;
    if (parse_anchor(text, anchor)) return true;
    PyErr_SetString(PyExc_ValueError, ANCHOR_ERROR);
    return false;
}

// A complex number or a pair in database units. Absent (or None when not required) keeps `out`.
// Values that have no 64-bit database value (NaN, infinities, beyond about 9.2e13) are refused.
bool parse_position(PyObject* object, const char* name, bool required, lumo::IntPoint& out) {
    if (!required && (!object || object == Py_None)) return true;
    const lumo::DoublePoint point = parse_vector2(object, name, true);
    // `parse_vector2` returns a point even when it fails, so the error state decides whether that
    // point may be used.
    if (PyErr_Occurred()) return false;
    return point_to_database(point, name, out);
}

// Adds `q` to `p` for sign 1 and subtracts it for -1. The sum is formed in 128 bits, where two
// 64-bit values cannot overflow, and is then limited to the 64-bit range: adding 1 to
// 9223372036854775807 leaves it unchanged instead of wrapping to a negative coordinate. The
// overflow flag is not passed on.
lumo::IntPoint offset_point(const lumo::IntPoint& p, const lumo::IntPoint& q, int sign) {
    bool overflow = false;
    return {lumo::clamp_to_int64(lumo::Int128(p.x) + sign * lumo::Int128(q.x), overflow),
            lumo::clamp_to_int64(lumo::Int128(p.y) + sign * lumo::Int128(q.y), overflow)};
}

// Python calls a setter with a null value for `del label.text`. The result is true when the
// deletion was refused and the setter must return -1, so this check has to precede any use of the
// value.
bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_AttributeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

// Builds a complete new label and installs it as the last step. If a check fails before that, the
// wrapper keeps the label it had, be it the default from `label_new` or the one from an earlier
// initialisation.
int label_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"text", "origin", "anchor", "rotation", "scaling", "x_reflection", nullptr};
    const char* text = "";
    PyObject* origin_object = nullptr;
    const char* anchor_text = nullptr;
    double rotation = 0.0;
    double scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sOsddp:Label", const_cast<char**>(keywords), &text,
                                     &origin_object, &anchor_text, &rotation, &scaling, &x_reflection))
        return -1;
    lumo::IntPoint origin{0, 0};
    if (!parse_position(origin_object, "origin", false, origin)) return -1;
    lumo::Anchor anchor = lumo::Anchor::NW;
    // The pointer stays null when no anchor is given, and the default NW then applies.
    if (anchor_text && !parse_anchor(anchor_text, anchor)) {
        PyErr_SetString(PyExc_ValueError, ANCHOR_ERROR);
        return -1;
    }
    if (!check_finite(rotation, "rotation") || !check_finite(scaling, "scaling")) return -1;
    wrapper_set_object<LabelObject>(
        self, std::make_shared<lumo::Label>(text, origin, rotation, scaling, anchor, x_reflection != 0));
    return 0;
}

// An object made without its initialiser holds a default label rather than nothing.
PyObject* label_new(PyTypeObject* type, PyObject*, PyObject*) {
    // The constructor arguments are ignored here; `label_init` receives the same ones and reads
    // them.
    PyObject* self = wrapper_alloc<LabelObject>(type);
    if (self) wrapper_set_object<LabelObject>(self, std::make_shared<lumo::Label>());
    return self;
}

PyObject* label_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and foreign types give NotImplemented, which lets Python try the other
    // operand. In the end `<` raises TypeError and `==` falls back to comparing identity.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &label_type)) Py_RETURN_NOTIMPLEMENTED;
    const bool equal = label_of(self) == label_of(other);
    // One comparison serves the two operators: for `!=` on equal labels, (false) == true gives
    // False.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* label_copy(PyObject* self, PyObject*) {
    // A new map per call, so copying the same label twice gives two separate labels.
    lumo::DeepCopyMap map;
    return label_to_python(label_of(self).copy(map));
}

// The memo that Python's `copy.deepcopy` passes in is not consulted; the outcome is that of
// `label_copy`.
PyObject* label_deepcopy(PyObject* self, PyObject*, PyObject*) { return label_copy(self, nullptr); }

PyObject* label_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"translation", "rotation", "scaling", "x_reflection", nullptr};
    PyObject* translation_object = nullptr;
    double rotation = 0.0;
    double scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Oddp:transform", const_cast<char**>(keywords),
                                     &translation_object, &rotation, &scaling, &x_reflection))
        return nullptr;
    lumo::IntPoint translation{0, 0};
    if (!parse_position(translation_object, "translation", false, translation)) return nullptr;
    if (!check_finite(rotation, "rotation") || !check_finite(scaling, "scaling")) return nullptr;
    // Reached only when the translation, rotation and scaling have been accepted, so a refused
    // value cannot leave the label partly transformed.
    label_of(self).transform(translation, rotation, scaling, x_reflection != 0);
    return return_self(self);
}

PyObject* label_translate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"translation", nullptr};
    PyObject* translation_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:translate", const_cast<char**>(keywords), &translation_object))
        return nullptr;
    lumo::IntPoint translation{0, 0};
    // The translation is required here, so None is not taken as a zero shift the way
    // `label_transform` takes it.
    if (!parse_position(translation_object, "translation", true, translation)) return nullptr;
    lumo::Label& label = label_of(self);
    label.origin = offset_point(label.origin, translation, 1);
    return return_self(self);
}

PyObject* label_rotate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"rotation", "center", nullptr};
    double rotation = 0.0;
    PyObject* center_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|O:rotate", const_cast<char**>(keywords), &rotation,
                                     &center_object))
        return nullptr;
    lumo::IntPoint center{0, 0};
    if (!parse_position(center_object, "center", false, center)) return nullptr;
    if (!check_finite(rotation, "rotation")) return nullptr;
    lumo::Label& label = label_of(self);
    // Rotates about a point by moving that point to the coordinate origin, rotating, and moving it
    // back; `center` is passed as the translation because the transform applies that last. With
    // the label at (3, 0), center (1, 0) and 90 degrees, the origin goes to (2, 0), then (0, 2),
    // then (1, 2).
    label.origin = offset_point(label.origin, center, -1);
    label.transform(center, rotation, 1.0, false);
    return return_self(self);
}

PyObject* label_scale(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"scaling", "center", nullptr};
    double scaling = 1.0;
    PyObject* center_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|O:scale", const_cast<char**>(keywords), &scaling,
                                     &center_object))
        return nullptr;
    lumo::IntPoint center{0, 0};
    if (!parse_position(center_object, "center", false, center)) return nullptr;
    if (!check_finite(scaling, "scaling")) return nullptr;
    lumo::Label& label = label_of(self);
    // Same scheme as in `label_rotate`, with a scaling in the middle: a label at (3, 0) scaled by
    // 2 about (1, 0) goes to (2, 0), then (4, 0), then (5, 0).
    label.origin = offset_point(label.origin, center, -1);
    label.transform(center, 0.0, scaling, false);
    return return_self(self);
}

// Mirrors across the line through `axis_origin` and `axis_endpoint`. The line is shifted to the
// coordinate origin, turned onto the x axis, mirrored there, and then turned and shifted back.
PyObject* label_mirror(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"axis_endpoint", "axis_origin", nullptr};
    PyObject* end_object = nullptr;
    PyObject* origin_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:mirror", const_cast<char**>(keywords), &end_object,
                                     &origin_object))
        return nullptr;
    // The default axis runs along x through (1, 0) in user units, like the structures' mirror.
    lumo::IntPoint end{lumo::DATABASE_UNIT, 0};
    // An omitted endpoint keeps the default, but an explicit None is passed on to the conversion
    // as a value. For `axis_origin`, None keeps (0, 0).
    if (end_object && !parse_position(end_object, "axis_endpoint", true, end)) return nullptr;
    lumo::IntPoint axis_origin{0, 0};
    if (!parse_position(origin_object, "axis_origin", false, axis_origin)) return nullptr;
    // Two equal points define no axis, so the label is returned unchanged.
    if (end == axis_origin) return return_self(self);
    lumo::Label& label = label_of(self);
    label.origin = offset_point(label.origin, axis_origin, -1);
    double angle = 0.0;
    // A horizontal axis needs no turning, and skipping it spares the integer origin an extra
    // rounding. An endpoint left of the axis origin needs no special case, since the line is the
    // same in either direction.
    if (end.y != axis_origin.y) {
        // The differences are taken in 128 bits because points at opposite ends of the 64-bit
        // range are too far apart for a 64-bit result.
        const double dx = double(lumo::Int128(end.x) - axis_origin.x);
        const double dy = double(lumo::Int128(end.y) - axis_origin.y);
        angle = std::atan2(dy, dx) * 180.0 / std::numbers::pi;
        label.transform({0, 0}, -angle, 1.0, false);
    }
    // The transform mirrors before it rotates, so this one call mirrors, turns back by `angle` and
    // restores the shift. For the axis from (0, 0) to (1, 1) the angle is 45 degrees, and a label
    // at (2, 0) ends at (0, 2), apart from rounding to database units.
    label.transform(axis_origin, angle, 1.0, true);
    return return_self(self);
}

// Reads up to the first zero character; the constructor and the setter refuse text that contains
// one, so nothing is cut off here.
PyObject* label_get_text(PyObject* self, void*) { return PyUnicode_FromString(label_of(self).text.c_str()); }

int label_set_text(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "text")) return -1;
    std::string text;
    if (!python_to_utf8(value, text)) return -1;
    // Like the constructor: a zero character would silently cut the text short.
    if (text.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return -1;
    }
    label_of(self).text = std::move(text);
    return 0;
}

PyObject* label_get_origin(PyObject* self, void*) {
    // The array is built from a converted temporary, so writing to its elements does not move the
    // label. Assigning the attribute does.
    return vector2_to_array(to_user_point(label_of(self).origin));
}

int label_set_origin(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "origin")) return -1;
    lumo::IntPoint origin{0, 0};
    if (!parse_position(value, "origin", true, origin)) return -1;
    label_of(self).origin = origin;
    return 0;
}

PyObject* label_get_anchor(PyObject* self, void*) {
    const std::string text = lumo::anchor_to_string(label_of(self).anchor);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

int label_set_anchor(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "anchor")) return -1;
    lumo::Anchor anchor = lumo::Anchor::NW;
    if (!anchor_from_python(value, anchor)) return -1;
    label_of(self).anchor = anchor;
    return 0;
}

// A float attribute: Python's float conversion, finite values only.
int set_finite(PyObject* value, const char* name, double& field) {
    // `field` refers directly to the member of the label, so it is written only after the
    // deletion, conversion and finiteness checks have passed.
    if (refuse_delete(value, name)) return -1;
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return -1;
    if (!check_finite(x, name)) return -1;
    field = x;
    return 0;
}

PyObject* label_get_rotation(PyObject* self, void*) { return PyFloat_FromDouble(label_of(self).rotation); }

int label_set_rotation(PyObject* self, PyObject* value, void*) {
    return set_finite(value, "rotation", label_of(self).rotation);
}

PyObject* label_get_scaling(PyObject* self, void*) { return PyFloat_FromDouble(label_of(self).scaling); }

int label_set_scaling(PyObject* self, PyObject* value, void*) {
    return set_finite(value, "scaling", label_of(self).scaling);
}

PyObject* label_get_x_reflection(PyObject* self, void*) { return PyBool_FromLong(label_of(self).x_reflection); }

int label_set_x_reflection(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "x_reflection")) return -1;
    // Accepts any object with a truth value, not just bool; -1 means that evaluating it raised an
    // exception.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    label_of(self).x_reflection = truth != 0;
    return 0;
}

// These functions take a third parameter for the keywords, which `PyCFunction` does not have. The
// flags make Python call them with three arguments, and the step through `void (*)()` keeps
// compilers from warning about the mismatched cast.
#define LABEL_METHOD(name, function, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_VARARGS | METH_KEYWORDS, doc}

// Python reads the table up to the entry with a null name, so new methods must be added before it.
PyMethodDef label_methods[] = {
    {"copy", label_copy, METH_NOARGS, "copy(self)\n--\n\nCreate a copy of this label.\n\nReturns:\n    Label: New copy."},
    {"__copy__", label_copy, METH_NOARGS, nullptr},
    LABEL_METHOD("__deepcopy__", label_deepcopy, nullptr),
    LABEL_METHOD("transform", label_transform,
                 "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"
                 "Apply a transformation to this label: ``translate(rotate(mirror(scale(self))))``.\n\n"
                 "Args:\n    translation (Sequence[float, float] | complex): Translation vector.\n"
                 "    rotation (float): Rotation angle (in degrees).\n    scaling (float): Magnification factor.\n"
                 "    x_reflection (bool): Mirror across the horizontal axis.\n\nReturns:\n    Label: This label."),
    LABEL_METHOD("translate", label_translate,
                 "translate(self, translation)\n--\n\nTranslate this label.\n\n"
                 "Args:\n    translation (Sequence[float, float] | complex): Translation vector.\n\n"
                 "Returns:\n    Label: This label."),
    LABEL_METHOD("rotate", label_rotate,
                 "rotate(self, rotation, center=(0, 0))\n--\n\nRotate this label.\n\n"
                 "Args:\n    rotation (float): Rotation angle (in degrees).\n"
                 "    center (Sequence[float, float] | complex): Center of rotation.\n\nReturns:\n    Label: This label."),
    LABEL_METHOD("scale", label_scale,
                 "scale(self, scaling, center=(0, 0))\n--\n\nScale this label.\n\n"
                 "Args:\n    scaling (float): Magnification factor.\n"
                 "    center (Sequence[float, float] | complex): Center of scaling.\n\nReturns:\n    Label: This label."),
    LABEL_METHOD("mirror", label_mirror,
                 "mirror(self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\nMirror this label.\n\n"
                 "Args:\n    axis_endpoint (Sequence[float] | complex): Mirror axis endpoint.\n"
                 "    axis_origin (Sequence[float] | complex): Mirror axis origin.\n\nReturns:\n    Label: This label."),
    LUMORA_ADD_GDS_PROPERTY_METHOD(LabelObject),
    {nullptr, nullptr, 0, nullptr},
};

// Read up to the null entry, like the method table. The base macro comes first and adds the
// attributes shared with other wrapper types.
PyGetSetDef label_getset[] = {
    LUMORA_BASE_GETSET(LabelObject),
    {"text", label_get_text, label_set_text, "str: Label text.", nullptr},
    {"origin", label_get_origin, label_set_origin, "ndarray: Label origin.", nullptr},
    {"anchor", label_get_anchor, label_set_anchor,
     "Literal['NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE']: Label anchor.", nullptr},
    {"rotation", label_get_rotation, label_set_rotation, "float: Label rotation.", nullptr},
    {"scaling", label_get_scaling, label_set_scaling, "float: Label scaling.", nullptr},
    {"x_reflection", label_get_x_reflection, label_set_x_reflection, "Label x_reflection.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char* const LABEL_DOC =
    "Label(text=\"\", origin=(0, 0), anchor=\"NW\", rotation=0, scaling=1, x_reflection=False)\n--\n\n"
    "Text label.\n\n"
    "Args:\n"
    "    text (str): Label text.\n"
    "    origin (Sequence[float, float] | complex): Label origin.\n"
    "    anchor (Literal['NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE']): Point of the text box placed at the "
    "origin.\n"
    "    rotation (float): Rotation angle (in degrees).\n"
    "    scaling (float): Magnification factor for the label text.\n"
    "    x_reflection (bool): Mirror the text across its horizontal axis.";

}  // namespace

PyObject* label_to_python(std::shared_ptr<lumo::Label> label) {
    // Passes on the shared pointer without copying the label, so changes made from Python are seen
    // by other holders of the pointer.
    return wrap_object<LabelObject>(std::move(label), &label_type);
}

PyTypeObject label_type = make_wrapper_type<LabelObject>(
    "lumora.Label", LABEL_DOC, label_methods, label_getset, label_init, label_new, label_richcompare);
