/*
 * Defines the Python type lumora.Terminal, which pairs a routing layer with a planar structure.
 * The terminal keeps no geometry of its own: bounds, center, size, the x and y attributes and the
 * transforming methods all reach through to the structure, which is shared and not copied. Methods
 * get it from the Python object with structure_in, attributes from the C++ terminal with
 * structure_of_terminal, and both set an error when it is absent. The tables near the end bind
 * these functions to Python names, and the last macro joins them into the type.
 */
#include "base/box_math.h"
#include "base/deep_copy.h"
#include "bindings/base/config.h"
#include "bindings/base/attributes.h"
#include "bindings/base/converters.h"
#include "bindings/base/type_definition.h"
#include "bindings/base/type_registry.h"
#include "bindings/base/wrapper.h"
#include "bindings/design/copies.h"
#include "bindings/geometry/placement_methods.h"
#include "bindings/geometry/structure.h"
#include "bindings/geometry/structure_tables.h"
#include "bindings/technology/layers.h"
#include "design/terminal.h"
#include "geometry/structure.h"

namespace lumo::py {

namespace {

const char* const INVALID_OBJECT = "Invalid object.";

Terminal* terminal_of(PyObject* self) { return initialised_core<Terminal>(self); }

// Returns null in two cases, a wrapper without a terminal and a terminal without a structure. The
// pointer is borrowed from the terminal, so it is valid only while the terminal keeps that
// structure.
Structure* structure_in(PyObject* self) {
    Terminal* terminal = terminal_of(self);
    if (!terminal) return nullptr;
    if (!terminal->structure) PyErr_SetString(PyExc_RuntimeError, INVALID_OBJECT);
    return terminal->structure.get();
}

int terminal_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* layer_object = nullptr;
    PyObject* structure_object = nullptr;
    if (!parse_arguments(args, kwargs, "OO:Terminal", {"routing_layer", "structure"}, &layer_object, &structure_object))
        return -1;
    // The layer comes back by value and can't show a failure, so the Python error state is the
    // only sign that parsing went wrong.
    const Layer layer = parse_layer_for_technology(layer_object, "routing_layer");
    if (PyErr_Occurred()) return -1;
    std::shared_ptr<Structure> structure = structure_from_python(structure_object);
    // Python expects -1 from a failed __init__, and status() turns the raised error into that
    // number.
    if (!structure) return fail_with(PyExc_TypeError, "Argument 'structure' must be a 2D structure.").status();
    // The terminal is stored last, after both arguments have passed, so a failed __init__ leaves
    // the wrapper as it was.
    wrapper_set_object(self, std::make_shared<Terminal>(layer, std::move(structure)));
    return 0;
}

// The structure's bounds; false with the collector's error (raised by the guard) or a Python error.
bool structure_bounds_of(PyObject* self, IntBox& box, ErrorHandler& error) {
    const Structure* structure = structure_in(self);
    if (!structure) return false;
    // The box is assigned even when the calculation fails, so callers may use it only when this
    // function returns true.
    box = structure->bounds(geometry_context(), error);
    return error.ok();
}

PyObject* terminal_bounds(PyObject* self, ErrorHandler& error) {
    IntBox box;
    if (!structure_bounds_of(self, box, error)) return nullptr;
    return box_to_python(to_user_box(box));
}

PyObject* terminal_center(PyObject* self, ErrorHandler& error) {
    IntBox box;
    if (!structure_bounds_of(self, box, error)) return nullptr;
    // The center is found in integer grid coordinates and only then converted to user units.
    return vector2_to_array(to_user_point(box_center(box)));
}

PyObject* terminal_size(PyObject* self, ErrorHandler& error) {
    IntBox box;
    if (!structure_bounds_of(self, box, error)) return nullptr;
    // The difference is taken in 128 bits because two 64-bit coordinates can lie further apart
    // than 64 bits can hold. With low = -5e18 and high = 5e18 the extent is 1e19, above the signed
    // limit of about 9.22e18. Dividing by DATABASE_UNIT as a double then gives user units.
    auto extent = [](int64_t low, int64_t high) {
        return double(static_cast<__int128>(high) - low) / double(DATABASE_UNIT);
    };
    return vector2_to_array({extent(box.min.x, box.max.x), extent(box.min.y, box.max.y)});
}

PyObject* terminal_repr_svg(const Terminal& terminal, ErrorHandler& error) {
    const std::string svg = terminal.to_svg(false, std::string(), true, settings(), error);
    // The text is used only if the handler is clear, since a returned string can't report that
    // drawing failed.
    if (!error.ok()) return nullptr;
    return utf8_to_python(svg);
}

// Turns a function that edits a Structure into a Terminal method, so that transform, translate,
// rotate, scale and mirror share one way of finding the structure and of failing. The edit is made
// in place on the shared structure, so other holders of that structure see it move too.
template <bool (*Operation)(Structure&, PyObject*, PyObject*, ErrorHandler&)>
bool terminal_structure_operation(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    Structure* structure = structure_in(self);
    return structure && Operation(*structure, args, kwargs, error);
}

// A layer given as a name of the default technology or a pair of numbers; read as a tuple.
struct RoutingLayer {
    static PyObject* get(const Layer& layer) { return layer_to_tuple(layer); }
    static bool set(PyObject* value, const char* name, Layer& out) {
        // Python calls a setter with a null value for "del terminal.routing_layer", so deletion
        // must be refused before the value is parsed.
        if (refuse_deletion(value, name)) return false;
        out = parse_layer_for_technology(value, name);
        return !PyErr_Occurred();
    }
};

// A Rectangle, Circle, Polygon or Path, held (not copied).
struct PlanarStructure {
    // Gives Python the terminal's own structure, so editing the returned object also changes the
    // terminal.
    static PyObject* get(const std::shared_ptr<Structure>& structure) { return structure_to_python(structure); }
    static bool set(PyObject* value, const char* name, std::shared_ptr<Structure>& out) {
        if (refuse_deletion(value, name)) return false;
        // A null result means that the value is not a planar structure, and the TypeError is
        // raised here with the attribute's name.
        out = structure_from_python(value);
        if (out) return true;
        PyErr_Format(PyExc_TypeError, "'%s' must be a 2D structure.", name);
        return false;
    }
};

// The bounds of the terminal's structure; moving one moves the structure.
Structure* structure_of_terminal(Terminal& terminal) {
    // Does the job of structure_in for the Bound and Mid accessors below, which start from a
    // Terminal and not from a Python object. Their first number picks the side or axis: 0 and 1
    // are the minimal x and y, 2 and 3 the maximal x and y, and for Mid 0 is x and 1 is y.
    if (!terminal.structure) PyErr_SetString(PyExc_RuntimeError, INVALID_OBJECT);
    return terminal.structure.get();
}

using MinX = Bound<0, structure_of_terminal>;
using MinY = Bound<1, structure_of_terminal>;
using MaxX = Bound<2, structure_of_terminal>;
using MaxY = Bound<3, structure_of_terminal>;
using MidX = Mid<0, structure_of_terminal>;
using MidY = Mid<1, structure_of_terminal>;

// The closing entry is required, because Python reads a method table until it meets its end
// marker. The five transforming methods differ only in the function given to
// terminal_structure_operation.
PyMethodDef terminal_methods[] = {
    LUMORA_ADD_GDS_PROPERTY_METHOD,
    LUMORA_DEEP_FLAG_COPY_METHODS(copy_of_core<Terminal>,
                                  "copy(self, deep=False)\n--\n\nCreate a copy of this terminal.\n\nArgs:\n    deep "
                                  "(bool): If set, a deep copy is returned (the structure is copied too).\n\nReturns:\n"
                                  "    Terminal: New copy."),
    LUMORA_METHOD("bounds", terminal_bounds,
                  "bounds(self)\n--\n\nCalculate the terminal bounds.\n\n"
                  "Returns:\n    tuple[ndarray, ndarray]: The lower-left and upper-right corners of the bounding "
                  "box of the terminal."),
    LUMORA_METHOD("center", terminal_center,
                  "center(self)\n--\n\nCalculate the center of the terminal bounds.\n\nReturns:\n    ndarray: "
                  "Center of the terminal bounds."),
    LUMORA_METHOD("size", terminal_size,
                  "size(self)\n--\n\nCalculate the size of the terminal bounds.\n\nReturns:\n    ndarray: Size of "
                  "the terminal bounds."),
    LUMORA_METHOD("_repr_svg_", terminal_repr_svg,
                  "_repr_svg_(self)\n--\n\nReturn an SVG representation of this terminal.\n\nReturns:\n    str: "
                  "SVG representation."),
    LUMORA_METHOD("transform", terminal_structure_operation<transform_structure>,
                  LUMORA_PLACEMENT_TRANSFORM_DOC("Transform this terminal", "Terminal", "terminal")),
    LUMORA_METHOD("translate", terminal_structure_operation<translate_structure>,
                  LUMORA_PLACEMENT_TRANSLATE_DOC("Terminal", "terminal")),
    LUMORA_METHOD("rotate", terminal_structure_operation<rotate_structure>,
                  "rotate(self, rotation,  center=(0, 0))\n--\n\nRotate this terminal.\n\n"
                  "Args:\n    rotation (float): Rotation angle (in degrees).\n"
                  "    center (Sequence[float, float] | complex): Center of rotation.\n\nReturns:\n    Terminal: "
                  "This terminal."),
    LUMORA_METHOD("scale", terminal_structure_operation<scale_structure>,
                  LUMORA_PLACEMENT_SCALE_DOC("Terminal", "terminal")),
    LUMORA_METHOD("mirror", terminal_structure_operation<mirror_structure>,
                  LUMORA_PLACEMENT_MIRROR_DOC("Sequence[float, float] | complex", "Terminal", "terminal")),
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_ROUTING_LAYER "Layer used for routing connections to this terminal."
// A macro and not a constant, so that the compiler can join the text with the string literals
// around it, both in the attribute table and in TERMINAL_DOC.
#define ABOUT_STRUCTURE "Terminal geometry."

// routing_layer and structure read and write the terminal's fields through RoutingLayer and
// PlanarStructure. The x and y attributes have no field behind them and work on the structure's
// bounds.
PyGetSetDef terminal_getset[] = {
    LUMORA_BASE_ATTRIBUTES,
    LUMORA_FIELD("routing_layer", Terminal, routing_layer, RoutingLayer, "tuple[int, int]: " ABOUT_ROUTING_LAYER),
    LUMORA_FIELD("structure", Terminal, structure, PlanarStructure,
                 "Rectangle | Circle | Polygon | Path: " ABOUT_STRUCTURE),
    LUMORA_ACCESS("x_min", Terminal, MinX, NumberLength, "float: Bounding box minimal x."),
    LUMORA_ACCESS("y_min", Terminal, MinY, NumberLength, "float: Bounding box minimal y."),
    LUMORA_ACCESS("x_max", Terminal, MaxX, NumberLength, "float: Bounding box maximal x."),
    LUMORA_ACCESS("y_max", Terminal, MaxY, NumberLength, "float: Bounding box maximal y."),
    LUMORA_CENTER_MID_ATTRIBUTES(Terminal, MidX, MidY),
    LUMORA_ATTRIBUTES_END,
};

// The first line must keep the type's name, the closing parenthesis and the "--" line after it,
// because Python takes the call signature shown by help tools from that form.
const char* const TERMINAL_DOC =
    "Terminal(routing_layer, structure)\n--\n\n"
    "Electrical terminal of a component.\n\n"
    "Args:\n"
    "    routing_layer (str | tuple[int, int]): " ABOUT_ROUTING_LAYER "\n"
    "    structure (Rectangle | Circle | Polygon | Path): " ABOUT_STRUCTURE "\n\n"
    "Examples:\n"
    "    >>> terminal = lm.Terminal((1, 0), lm.Rectangle((0, 0), (1, 1)))";

}  // namespace

// Creation happens in two steps: wrapper_new makes the Python object and terminal_init gives it a
// terminal. A wrapper whose __init__ never ran therefore has none, which is why methods go through
// terminal_of. Comparison uses the equality template for Terminal.
LUMORA_WRAPPER_TYPE(Terminal, "lumora.Terminal", TERMINAL_DOC, terminal_methods, terminal_getset, terminal_init,
                    wrapper_new, equality_richcompare<Terminal>)

}  // namespace lumo::py
