/*
 * Implements four Python functions that build linear and focused gratings and return the resulting
 * structures as a list. Each wrapper fetches the geometry context, parses its arguments, converts
 * and checks the numbers, then passes them to a make_ function whose result goes through
 * structures_to_list. The helpers report failure by returning null or false, and the wrapper then
 * returns null at once without building anything. Where a fill factor is accepted, it is first
 * turned into a compiled Expression, so constants, strings and Expression objects all reach the
 * geometry code in one form.
 */
#include <memory>
#include <string>

#include "base/expression.h"
#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/geometry/functions.h"
#include "bindings/geometry/structure.h"
#include "geometry/gratings.h"

namespace lumo::py {

namespace {

// The fill factor as an Expression of one parameter "u" whose last entry is the fill factor: 0.5 when
// absent, a copy of a given Expression, a compiled text or a constant. Null with a Python exception set or
// with the compilation error in `error`, which then collects on for the grating.
std::unique_ptr<Expression> fill_factor_expression(PyObject* fill_factor, ErrorHandler& error) {
    std::unique_ptr<Expression> expression;
    // An omitted argument arrives as a null pointer and takes the default, while an explicit None
    // is a real object and is rejected here. The two cases must stay apart, so callers have to
    // start their pointer at nullptr and not at Py_None.
    if (fill_factor == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", "fill_factor");
        return nullptr;
    }
    if (fill_factor && PyObject_TypeCheck(fill_factor, &python_type<Expression>())) {
        const auto given = shared_core_of<Expression>(fill_factor);
        // An object can pass the type check and still yield no core Expression, so the result is
        // tested before it is dereferenced.
        if (!given) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
            return nullptr;
        }
        // The copy keeps the compilation below from touching the Expression that the Python caller
        // still holds.
        expression = std::make_unique<Expression>(*given);
    } else {
        expression = std::make_unique<Expression>(std::vector<std::string>{"u"});
        if (!fill_factor) {
            // The constant does not depend on "u", so every tooth gets the same ratio: a period of
            // 1 gives teeth 0.5 wide.
            expression->add_value("ff", 0.5);
        } else {
            std::string name = "unnamed_" + std::to_string(expression->named_count());
            // Text is compiled as a formula in "u". Anything else has to convert to a float, so
            // integers work as well, and an unsuitable type leaves the exception set by
            // PyFloat_AsDouble.
            if (PyUnicode_Check(fill_factor)) {
                std::string text;
                if (!python_to_utf8(fill_factor, text)) return nullptr;
                expression->add_expression(std::move(name), std::move(text), 0.0);
            } else {
                const double value = PyFloat_AsDouble(fill_factor);
                // PyFloat_AsDouble returns -1.0 on failure, but -1.0 can also be a real input, so
                // only the pending exception tells them apart.
                if (value == -1.0 && PyErr_Occurred()) return nullptr;
                expression->add_value(std::move(name), value);
            }
        }
    }
    // All the branches above end here, so a copied Expression and a plain constant are compiled
    // just like a text.
    if (!expression->compile(error)) return nullptr;
    return expression;
}

// The first empty list's message, or null.
const char* empty_list_message(const std::vector<double>& gaps, const std::vector<double>& widths,
                               const std::vector<double>* indices) {
    // The order decides which message appears when several lists are empty: with empty gaps and
    // empty indices, the caller sees the one about spacings. Empty lists have to be refused
    // because shorter lists are extended by repeating their last element, and an empty one has
    // none. The linear grating has no indices and passes null for them.
    if (gaps.empty()) return "Length of teeth spacings must be > 0.";
    if (widths.empty()) return "Length of teeth widths must be > 0.";
    if (indices && indices->empty()) return "Length of n_eff must be > 0.";
    return nullptr;
}

// Converts in order and stops at the first length that fails, leaving `out` only partly filled, so
// its content may be used only after a true result. Callers return null straight after a false one
// and rely on length_to_database having set the exception.
bool lengths_to_database(const std::vector<double>& values, const char* name, std::vector<int64_t>& out) {
    out.resize(values.size());
    for (std::size_t i = 0; i < values.size(); i++)
        if (!length_to_database(values[i], name, out[i])) return false;
    return true;
}

// Covers lists that stay in floating point and so never pass through length_to_database. It stops
// at the first bad value, and an empty list counts as finite, which is why emptiness is tested
// separately.
bool all_finite(const std::vector<double>& values, const char* name) {
    for (const double value : values)
        if (!check_finite(value, name)) return false;
    return true;
}

// The lateral extent of a focused grating: exactly one of width and angle, and the optional input width.
struct FocusedExtent {
    // Holds the width or the angle in degrees; `angle_given` says which, so the two must be read
    // together.
    double size = 0.0;
    bool angle_given = false;
    double input_width = 0.0;
    // Keeps an explicit input width of 0 distinct from none at all, since `input_width` is 0.0 in
    // both cases.
    bool input_given = false;
};

// The three pointers must not be null: callers start them at Py_None, which makes an omitted
// argument and an explicit None equivalent. On false, `extent` may be partly written and must not
// be used.
bool parse_focused_extent(PyObject* width, PyObject* angle, PyObject* input_width, FocusedExtent& extent) {
    if (width == Py_None && angle == Py_None) {
        PyErr_SetString(PyExc_ValueError, "One of 'width' and 'angle' must be defined.");
        return false;
    }
    if (width != Py_None && angle != Py_None) {
        PyErr_SetString(PyExc_ValueError, "Only one of 'width' and 'angle' can be defined.");
        return false;
    }
    // Exactly one of the two is None at this point, so looking at `width` alone settles the
    // choice. For example, width=None with angle=30 gives angle_given true and a size of 30.0.
    extent.angle_given = width == Py_None;
    extent.size = PyFloat_AsDouble(extent.angle_given ? angle : width);
    if (extent.size == -1.0 && PyErr_Occurred()) return false;
    if (input_width != Py_None) {
        extent.input_given = true;
        extent.input_width = PyFloat_AsDouble(input_width);
        if (extent.input_width == -1.0 && PyErr_Occurred()) return false;
    }
    // The input width can be checked even when it was not given, because it is then still 0.0. The
    // && stops after the first failure, so a second check never runs with an exception already
    // pending.
    return check_finite(extent.size, extent.angle_given ? "angle" : "width") &&
           check_finite(extent.input_width, "input_width");
}

// CPython reads the first line, up to the "--" and the blank line, as the function's text
// signature. The parameter names there should match the keyword list given to parse_arguments.
const char* const GRATING_DOC =
    "grating(period, num_periods, width, fill_factor=0.5, taper_length=0, taper_width=0)\n--\n\n"
    "Create a linear grating.\n\n"
    "The teeth lie along the x axis, centered on y = 0, after an optional linear taper that starts at x = 0.\n\n"
    "Args:\n"
    "    period (float): Distance between adjacent teeth.\n"
    "    num_periods (int): Number of teeth.\n"
    "    width (float): Lateral width of the grating.\n"
    "    fill_factor (float | str | Expression): Ratio of tooth width to period. A string or a single-parameter "
    "Expression varies it along the grating: its parameter ``u`` goes from 0 at the first tooth to 1 at the "
    "last, and the value of its last entry is the fill factor.\n"
    "    taper_length (float): Length of the taper ending at the grating.\n"
    "    taper_width (float): Width at the start of the taper.\n\n"
    "Returns:\n"
    "    list[Rectangle | Polygon]: Grating structures.";

// Lengths are converted during parsing by length_arg, and the fill factor is compiled only once
// all the arguments have parsed.
PyObject* grating_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    LengthArg period{"period"}, width{"width"}, taper_length{"taper_length"}, taper_width{"taper_width"};
    long long num_periods = 0;
    PyObject* fill_factor = nullptr;
    // Each "O&" takes two entries from the argument list, the converter and its target, so format,
    // keyword names and pointers must be changed together. "L" writes a long long, which fixes the
    // type of `num_periods`. Arguments after "|" are optional and leave their variables untouched
    // when omitted.
    if (!parse_arguments(args, kwargs, "O&LO&|OO&O&:grating",
                         {"period", "num_periods", "width", "fill_factor", "taper_length", "taper_width"}, length_arg,
                         &period, &num_periods, length_arg, &width, &fill_factor, length_arg, &taper_length, length_arg,
                         &taper_width))
        return nullptr;
    const auto expression = fill_factor_expression(fill_factor, error);
    // A null result means that either a Python exception is set or `error` holds the compilation
    // failure; both are handled by returning null.
    if (!expression) return nullptr;
    return structures_to_list(make_grating(period.value, num_periods, width.value, *expression, taper_length.value,
                                           taper_width.value, context, error));
}

const char* const APODIZED_GRATING_DOC =
    "apodized_grating(teeth_gaps, teeth_widths, width, taper_length, taper_width)\n--\n\n"
    "Create an apodized grating.\n\n"
    "The longer of the two lists sets the number of teeth; the shorter one is extended to that length by "
    "repeating its last element.\n\n"
    "Args:\n"
    "    teeth_gaps (float | Sequence[float]): Gap before each tooth.\n"
    "    teeth_widths (float | Sequence[float]): Width of each tooth along the grating.\n"
    "    width (float): Lateral width of the grating.\n"
    "    taper_length (float): Length of the taper ending at the grating (default 0).\n"
    "    taper_width (float): Width at the start of the taper (default 0).\n\n"
    "Returns:\n"
    "    list[Rectangle | Polygon]: Grating structures.";

// Reads both lists as doubles, rejects empty ones, and only then converts them to integer database
// lengths.
PyObject* apodized_grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    const GeometryContext context = geometry_context();
    PyObject *gaps_object, *widths_object;
    LengthArg width{"width"}, taper_length{"taper_length"}, taper_width{"taper_width"};
    if (!parse_arguments(args, kwargs, "OOO&|O&O&:apodized_grating",
                         {"teeth_gaps", "teeth_widths", "width", "taper_length", "taper_width"}, &gaps_object,
                         &widths_object, length_arg, &width, length_arg, &taper_length, length_arg, &taper_width))
        return nullptr;
    const std::vector<double> gap_values = parse_scalar_or_doubles(gaps_object, "teeth_gaps", true);
    // An empty vector can be a valid parse of an empty sequence, so failure is detected from the
    // pending exception and not from the result.
    if (PyErr_Occurred()) return nullptr;
    const std::vector<double> width_values = parse_scalar_or_doubles(widths_object, "teeth_widths", true);
    if (PyErr_Occurred()) return nullptr;
    if (const char* empty = empty_list_message(gap_values, width_values, nullptr)) {
        PyErr_SetString(PyExc_RuntimeError, empty);
        return nullptr;
    }
    std::vector<int64_t> gaps, widths;
    if (!lengths_to_database(gap_values, "teeth_gaps", gaps) ||
        !lengths_to_database(width_values, "teeth_widths", widths))
        return nullptr;
    // The lists may still differ in length here. By the documented rule, three gaps with a single
    // width of 0.5 give three teeth, each 0.5 wide.
    return structures_to_list(make_apodized_grating(std::move(gaps), std::move(widths), width.value,
                                                    taper_length.value, taper_width.value, context));
}

// These texts are macros because the compiler joins only adjacent string literals; a const char*
// could not be placed in the middle of a docstring.
#define FOCUSED_GRATING_REFERENCE                                                                               \
    "The geometry follows the design of F. Van Laere et al., \"Compact Focusing Grating Couplers for "          \
    "Silicon-on-Insulator Integrated Circuits,\" IEEE Photonics Technology Letters 19 (23), 1919-1921 (2007), " \
    "doi:10.1109/LPT.2007.908762."

// The arguments both focused gratings document alike: the input angle and focus, then the lateral extent.
#define FOCUSED_GRATING_FOCUS_ARGS                                                                         \
    "    n_sin (float): Product of the free-space index and the sine of the input angle from the surface " \
    "normal (0 for normal incidence).\n"                                                                  \
    "    focal_length (float): Distance from the focal point (the origin) to the start of the grating.\n"
// Ends after the input width so that each docstring can go on differently: one adds the fill
// factor, the other only the blank line before the return section.
#define FOCUSED_GRATING_EXTENT_ARGS                                                                         \
    "    width (float | None): Lateral width of the grating; exactly one of ``width`` and ``angle`` must be " \
    "given.\n"                                                                                              \
    "    angle (float | None): Opening angle of the grating (in degrees).\n"                                 \
    "    input_width (float | None): If given, an input taper is added, ending with this width.\n"

// The default of 0.5 shown in the signature is applied in fill_factor_expression, not by the
// argument parser.
const char* const FOCUSED_GRATING_DOC =
    "focused_grating(wavelength, period, n_sin, focal_length, length, width=None, angle=None, input_width=None, "
    "fill_factor=0.5)\n--\n\n"
    "Create a focused grating.\n\n"
    "The teeth are elliptical ring sectors whose ellipses share a focus at the origin, where the input "
    "waveguide ends. " FOCUSED_GRATING_REFERENCE "\n\n"
    "Args:\n"
    "    wavelength (float): Central design wavelength.\n"
    "    period (float): Grating period.\n"
    FOCUSED_GRATING_FOCUS_ARGS
    "    length (float): Length of the grating, which sets the number of teeth.\n"
    FOCUSED_GRATING_EXTENT_ARGS
    "    fill_factor (float | str | Expression): Ratio of tooth width to period, as in :func:`grating`.\n\n"
    "Returns:\n"
    "    list[Circle | Polygon]: Grating structures.";

// Dimensions are parsed as plain doubles, not through length_arg, and are passed on together with
// the context.
PyObject* focused_grating_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    double wavelength = 0.0, period = 0.0, n_sin = 0.0, focal_length = 0.0, length = 0.0;
    // The extent arguments start at Py_None, so None and omission mean the same. `fill_factor`
    // starts at nullptr, because for it None is an error and omission means the default.
    PyObject *width = Py_None, *angle = Py_None, *input_width = Py_None, *fill_factor = nullptr;
    if (!parse_arguments(args, kwargs, "ddddd|OOOO:focused_grating",
                         {"wavelength", "period", "n_sin", "focal_length", "length", "width", "angle", "input_width",
                          "fill_factor"}, &wavelength, &period, &n_sin, &focal_length, &length, &width, &angle,
                         &input_width, &fill_factor))
        return nullptr;
    // The choice of width or angle is checked before anything else.
    FocusedExtent extent;
    if (!parse_focused_extent(width, angle, input_width, extent)) return nullptr;
    // The "d" format accepts NaN and infinity, so these have to be caught here before they reach
    // the geometry code.
    if (!check_finite(wavelength, "wavelength") || !check_finite(period, "period") || !check_finite(n_sin, "n_sin") ||
        !check_finite(focal_length, "focal_length") || !check_finite(length, "length"))
        return nullptr;
    // Compiled last, so a bad number is reported before a bad formula.
    const auto expression = fill_factor_expression(fill_factor, error);
    if (!expression) return nullptr;
    return structures_to_list(make_focused_grating(wavelength, period, n_sin, focal_length, length, extent.size,
                                                   extent.angle_given, extent.input_width, extent.input_given,
                                                   *expression, context, error));
}

const char* const APODIZED_FOCUSED_GRATING_DOC =
    "apodized_focused_grating(teeth_gaps, teeth_widths, n_eff, n_sin, focal_length, width=None, angle=None, "
    "input_width=None)\n--\n\n"
    "Create an apodized focused grating.\n\n"
    "The longest of ``teeth_gaps``, ``teeth_widths`` and ``n_eff`` sets the number of teeth; shorter ones are "
    "extended by repeating their last element. " FOCUSED_GRATING_REFERENCE "\n\n"
    "Args:\n"
    "    teeth_gaps (float | Sequence[float]): Spacing before each tooth; the first one places the end of the "
    "input taper.\n"
    "    teeth_widths (float | Sequence[float]): Width of each tooth along the axis; a tooth of non-positive "
    "width is not created.\n"
    "    n_eff (float | Sequence[float]): Effective index for each tooth.\n"
    FOCUSED_GRATING_FOCUS_ARGS
    FOCUSED_GRATING_EXTENT_ARGS "\n"
    "Returns:\n"
    "    list[Circle | Polygon]: Grating structures.";

// Follows the same path as the linear apodized grating, but adds the indices and keeps the lists
// as doubles, so finiteness checks take the place of the database conversion.
PyObject* apodized_focused_grating_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    const GeometryContext context = geometry_context();
    PyObject *gaps_object, *widths_object, *indices_object;
    double n_sin = 0.0, focal_length = 0.0;
    PyObject *width = Py_None, *angle = Py_None, *input_width = Py_None;
    if (!parse_arguments(args, kwargs, "OOOdd|OOO:apodized_focused_grating",
                         {"teeth_gaps", "teeth_widths", "n_eff", "n_sin", "focal_length", "width", "angle",
                          "input_width"}, &gaps_object, &widths_object, &indices_object, &n_sin, &focal_length, &width,
                         &angle, &input_width))
        return nullptr;
    FocusedExtent extent;
    if (!parse_focused_extent(width, angle, input_width, extent)) return nullptr;
    // Widths first, then gaps, then indices.
    std::vector<double> widths = parse_scalar_or_doubles(widths_object, "teeth_widths", true);
    // Each parse is checked before the next begins, so no list is parsed with an exception
    // pending, and when both widths and gaps are malformed the error is the one for the widths.
    if (PyErr_Occurred()) return nullptr;
    std::vector<double> gaps = parse_scalar_or_doubles(gaps_object, "teeth_gaps", true);
    if (PyErr_Occurred()) return nullptr;
    std::vector<double> indices = parse_scalar_or_doubles(indices_object, "n_eff", true);
    if (PyErr_Occurred()) return nullptr;
    // Unlike the parsing above, this check looks at the gaps before the widths.
    if (const char* empty = empty_list_message(gaps, widths, &indices)) {
        PyErr_SetString(PyExc_RuntimeError, empty);
        return nullptr;
    }
    if (!all_finite(gaps, "teeth_gaps") || !all_finite(widths, "teeth_widths") || !all_finite(indices, "n_eff") ||
        !check_finite(n_sin, "n_sin") || !check_finite(focal_length, "focal_length"))
        return nullptr;
    // The vectors are moved from and must not be used after this call; their lengths may still
    // differ.
    return structures_to_list(make_apodized_focused_grating(std::move(gaps), std::move(widths), std::move(indices),
                                                            n_sin, focal_length, extent.size, extent.angle_given,
                                                            extent.input_width, extent.input_given, context, error));
}

}  // namespace

// Defines the table accessor declared in functions.h. The Python name here is separate from the
// one after the colon in each parse format, which appears in argument errors, so a rename has to
// change both, along with the docstring signature.
LUMORA_FUNCTION_TABLE(grating_functions,
    LUMORA_METHOD("grating", grating_function, GRATING_DOC),
    LUMORA_METHOD("apodized_grating", apodized_grating_function, APODIZED_GRATING_DOC),
    LUMORA_METHOD("focused_grating", focused_grating_function, FOCUSED_GRATING_DOC),
    LUMORA_METHOD("apodized_focused_grating", apodized_focused_grating_function, APODIZED_FOCUSED_GRATING_DOC))

}  // namespace lumo::py
