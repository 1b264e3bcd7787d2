/*
 * Exposes text rendering to Python: one function turns a string into a list of polygon wrappers,
 * and the table at the end registers it under the name `text`. Arguments are converted first, then
 * the chosen built-in typeface produces the polygons, using the current geometry context for its
 * settings. Problems met while rendering go to the error handler that the caller passes in.
 */
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/geometry/functions.h"
#include "bindings/geometry/structure.h"
#include "geometry/text.h"

namespace lumo::py {

namespace {

const char* const TEXT_DOC =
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

PyObject* text_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    const char* text = nullptr;
    FiniteArg size{"size"}, rotation{"rotation"};
    PointArg origin{"origin", {0, 0}, true};
    int x_reflection = 0;
    int typeface = 0;
    // Every `O&` takes two entries from the list of pointers, the converter and then its target,
    // so they must stay in the order of the keywords. What follows `|` is optional and keeps the
    // value set above.
    if (!parse_arguments(args, kwargs, "sO&|O&O&pi:text",
                         {"text_string", "size", "origin", "rotation", "x_reflection", "typeface"}, &text, finite_arg,
                         &size, point_arg, &origin, finite_arg, &rotation, &x_reflection, &typeface))
        return nullptr;
    // Checked before the lookup below, because the number is used directly as an index into the
    // built-in typefaces.
    if (typeface < 0 || typeface > 1) {
        PyErr_Format(PyExc_ValueError, "'typeface' must be in range 0 to %d.", 1);
        return nullptr;
    }
    const auto polygons = builtin_typefaces()[typeface].text_polygons(text, origin.value, rotation.value, size.value,
                                                                      x_reflection > 0, context, error);
    // The polygons are copied into a vector of base class pointers, since the list builder takes
    // structures of mixed kinds.
    return structures_to_list(std::vector<std::shared_ptr<Structure>>(polygons.begin(), polygons.end()));
}

}  // namespace

LUMORA_FUNCTION_TABLE(text_functions,
    LUMORA_METHOD("text", text_function, TEXT_DOC))

}  // namespace lumo::py
