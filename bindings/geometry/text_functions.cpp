#include "bindings/base/converters.h"
#include "bindings/geometry/functions.h"
#include "bindings/geometry/structure.h"
#include "geometry/text.h"

namespace lumo::py {

const char* const text_function_doc =
    "text(text_string, size, origin=(0, 0), rotation=0, x_reflection=False, typeface=0)\n--\n\n"
    "Create polygonal text.\n\n"
    "The glyphs are designed for fabrication: the minimal edge size is ``size * 0.025`` and no two adjacent "
    "edges turn by more than 90 degrees (with a tolerance of 1%). Typeface 0 has no holes: every counter is "
    "opened to the outside through a gap.\n\n"
    "Args:\n"
    "    text_string (str): Text to be rendered.\n"
    "    size (float): Glyph size: the glyph cells are ``0.95 * size`` high.\n"
    "    origin (Sequence[float] | complex): Lower-left corner of the first line.\n"
    "    rotation (float): Text rotation around the origin (in degrees).\n"
    "    x_reflection (bool): Mirror the text across the horizontal axis through the origin.\n"
    "    typeface (int): 0 for the typeface without holes, 1 for the typeface with holes.\n\n"
    "Returns:\n"
    "    list[Polygon]: List of polygons.\n\n"
    "Note:\n"
    "    Only printable ASCII characters can be rendered (see ``string.printable``); tabs and line breaks move "
    "the text position.";

PyObject* text_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"text_string", "size", "origin", "rotation", "x_reflection", "typeface",
                                     nullptr};
    const char* text = nullptr;
    double size = 0.0;
    PyObject* origin_object = Py_None;
    double rotation = 0.0;
    int x_reflection = 0;
    int typeface = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sd|Odpi:text", const_cast<char**>(keywords), &text, &size,
                                     &origin_object, &rotation, &x_reflection, &typeface))
        return nullptr;
    const lumo::DoublePoint origin_value = parse_vector2(origin_object, "origin", false);
    if (PyErr_Occurred()) return nullptr;
    lumo::IntPoint origin;
    if (!point_to_database(origin_value, "origin", origin) || !check_finite(size, "size") ||
        !check_finite(rotation, "rotation"))
        return nullptr;
    if (typeface < 0 || typeface > 1) {
        PyErr_Format(PyExc_ValueError, "'typeface' must be in range 0 to %d.", 1);
        return nullptr;
    }
    lumo::ErrorHandler error;
    const auto polygons =
        lumo::builtin_typefaces()[typeface].text_polygons(text, origin, rotation, size, x_reflection > 0, error);
    if (raise_errors(error)) return nullptr;
    return structures_to_list(std::vector<std::shared_ptr<lumo::Structure>>(polygons.begin(), polygons.end()));
}

std::span<const PyMethodDef> text_functions() {
    static const PyMethodDef functions[] = {
        LUMORA_METHOD("text", text_function, text_function_doc),
    };
    return functions;
}

}  // namespace lumo::py
