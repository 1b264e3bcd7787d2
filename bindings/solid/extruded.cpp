/*
 * Lets Python build and edit a solid made by extruding a planar face between two limits along x, y
 * or z, with an optional dilation of the face at each end. A new wrapper starts with an empty
 * solid, and the initialiser parses its arguments and puts a complete one in its place. The
 * attribute setters use the same parsing helpers as the constructor, so a value is accepted or
 * refused by the same rules in both. The face is shared with the Python object it came from, so
 * changes to that structure are seen by the solid.
 */
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/geometry/structure.h"
#include "bindings/solid/solid_type.h"
#include "bindings/technology/orvix.h"

namespace lumo::py {

namespace {

const char* const AXIS_ERROR = "Argument 'axis' must be one of 'x', 'y', or 'z'.";
// Used for a wrong constructor argument and for a wrong assignment to the attribute alike.
const char* const FACE_ERROR = "Argument 'face' must be a Rectangle, Circle, Polygon or Path instance.";

// One letter x, y or z in either case; ValueError for any other text.
bool parse_axis(const std::string& text, ExtrusionAxis& axis) {
    // The length test comes first, so "" and "xy" are refused without looking at a letter. The
    // axis is written only on a match and keeps its old value otherwise.
    if (text.size() == 1) {
        switch (text[0]) {
            case 'x': case 'X': axis = ExtrusionAxis::X; return true;
            case 'y': case 'Y': axis = ExtrusionAxis::Y; return true;
            case 'z': case 'Z': axis = ExtrusionAxis::Z; return true;
            default: break;
        }
    }
    PyErr_SetString(PyExc_ValueError, AXIS_ERROR);
    return false;
}

// Returns null with a TypeError pending when the object is not a planar structure, so callers need
// only test the pointer.
std::shared_ptr<Structure> parse_face(PyObject* object) {
    auto face = structure_from_python(object);
    if (!face) PyErr_SetString(PyExc_TypeError, FACE_ERROR);
    return face;
}

// Axis, limits and dilations are checked before the face, which decides the exception a caller
// sees when several arguments are wrong. The wrapper is changed only after all of these checks
// have passed.
int extruded_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* medium = nullptr;
    PyObject* face_object = nullptr;
    PyObject* limits_object = nullptr;
    PyObject* dilations_object = nullptr;
    // Used when axis is omitted; it has to agree with the default shown in the docstring
    // signature.
    const char* axis_text = "z";
    if (!parse_arguments(args, kwargs, "OOO|Os:Extruded", {"medium", "face", "limits", "dilations", "axis"}, &medium,
                         &face_object, &limits_object, &dilations_object, &axis_text))
        return -1;
    ExtrusionAxis axis = ExtrusionAxis::Z;
    if (!parse_axis(axis_text, axis)) return -1;
    std::array<int64_t, 2> limits{0, 0};
    if (!UserPair<true>::set(limits_object, "limits", limits)) return -1;
    // An omitted argument and None both keep these zeros, meaning that the face has the same
    // outline at both limits.
    std::array<int64_t, 2> dilations{0, 0};
    if (dilations_object && dilations_object != Py_None &&
        !UserPair<false>::set(dilations_object, "dilations", dilations))
        return -1;
    auto face = parse_face(face_object);
    if (!face) return -1;
    // The solid takes over the local face pointer; the structure itself is not copied.
    wrapper_set_object(self, std::make_shared<Extruded>(std::move(face), limits, dilations, axis,
                                                        make_orvix_base_model(medium)));
    return 0;
}

// An object made without its initialiser holds a solid without face or medium.
std::shared_ptr<Extruded> empty_extruded() {
    return std::make_shared<Extruded>(nullptr, std::array<int64_t, 2>{0, 0}, std::array<int64_t, 2>{0, 0},
                                      ExtrusionAxis::Z, nullptr);
}

// A planar structure (held, not copied).
struct Face {
    static PyObject* get(const std::shared_ptr<Structure>& face) {
        // The face is null in an object whose initialiser has not run, and Python then sees None.
        if (!face) Py_RETURN_NONE;
        return structure_to_python(face);
    }
    static bool set(PyObject* value, const char* name, std::shared_ptr<Structure>& out) {
        if (refuse_deletion(value, name)) return false;
        // The new face is held locally until it is known to be valid, so a failed assignment
        // leaves the solid with its previous face.
        auto face = parse_face(value);
        if (!face) return false;
        out = std::move(face);
        return true;
    }
};

// 'x', 'y' or 'z'.
struct AxisName {
    static PyObject* get(ExtrusionAxis axis) { return utf8_to_python(axis_to_string(axis)); }
    static bool set(PyObject* value, const char* name, ExtrusionAxis& out) {
        if (refuse_deletion(value, name)) return false;
        std::string text;
        // A value that cannot be converted to text keeps the converter's exception, while text
        // that is no axis name gets the ValueError of parse_axis. Only the enum is stored, so 'X'
        // and 'x' read back alike.
        return python_to_utf8(value, text) && parse_axis(text, out);
    }
};

PyMethodDef extruded_methods[] = {
    LUMORA_STRUCTURE3D_METHODS(Extruded, structure3d_copy,
                               "copy(self, deep=False)\n--\n\nCreate a copy of this extruded solid.\n\n"
                               "Args:\n    deep (bool): Copy the face too, instead of sharing it.\n\n"
                               "Returns:\n    Extruded: New copy.",
                               "to_orvix(self)\n--\n\nCreate a Orvix structure from this extruded solid.\n\n"
                               "Returns:\n    orvix.Structure: Box, cylinder, slabs or triangulated solids filled "
                               "with the solid medium."),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_AXIS "Extrusion axis."

// Limits and dilations use the same UserPair variants as the constructor, so any change to a
// variant here has to be made there as well.
PyGetSetDef extruded_getset[] = {
    LUMORA_STRUCTURE3D_ATTRIBUTES("MediumType: Extruded solid medium."),
    LUMORA_FIELD("face", Extruded, face, Face,
                 "Rectangle | Circle | Polygon | Path: Plannar structure generating this extruded solid."),
    LUMORA_FIELD("limits", Extruded, limits, UserPair<true>, "ndarray: Extrusion limits."),
    LUMORA_FIELD("dilations", Extruded, dilations, UserPair<false>, "ndarray: Face dilations at the extrusion limits."),
    LUMORA_FIELD("axis", Extruded, axis, AxisName, "str: " ABOUT_AXIS),
    LUMORA_ATTRIBUTES_END,
};

// The defaults in the signature line are plain text. They repeat the zeros and the "z" set in
// extruded_init and must be changed together with them.
const char* const EXTRUDED_DOC =
    "Extruded(medium, face, limits, dilations=(0, 0), axis=\"z\")\n--\n\n"
    "Extruded volumetric object.\n\n"
    "Args:\n"
    "    medium (MediumType): Medium filling the solid.\n"
    "    face (Rectangle | Circle | Polygon | Path): Planar face extruded along the axis.\n"
    "    limits (Sequence[float, float] | complex): Lower and upper limits along the out-of-plane axis.\n"
    "    dilations (Sequence[float, float] | complex): Dilation of the face at each limit (erosion when\n"
    "      negative).\n"
    "    axis (Literal['x', 'y', 'z']): " ABOUT_AXIS;

}  // namespace

// The type is built on empty_extruded for allocation and extruded_init for arguments, so methods
// may meet a solid with a null face or medium and have to allow for it.
LUMORA_WRAPPER_TYPE(Extruded, "lumora.Extruded", EXTRUDED_DOC, extruded_methods, extruded_getset, extruded_init,
                    wrapper_new_holding<empty_extruded>, equality_richcompare<Extruded>, with_solid_operators)

}  // namespace lumo::py
