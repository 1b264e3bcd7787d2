// The Path type: construction, section builders, lines and queries.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "base/expression.h"
#include "bindings/base/attributes.h"
#include "bindings/base/config.h"
#include "bindings/base/none_refusal.h"
#include "bindings/base/numpy_api.h"
#include "bindings/geometry/structure_tables.h"
#include "geometry/exact.h"
#include "geometry/path.h"

namespace lumo::py {

namespace {

// Database units per user unit, for values that stay doubles.
constexpr double UNIT = double(DATABASE_UNIT);

Path& path_of(PyObject* self) { return structure_of<Path>(self); }

// A cap or join value: a number (an extension, fraction of the width) or "round". False without a
// Python error for anything else; a number that is not finite raises ValueError.
bool parse_cap(PyObject* object, double& extension, bool& round, const char* name) {
    // Text is settled first: "round" is accepted in exactly this spelling, and other text returns
    // false with no exception, which leaves the wording of the message to the caller.
    if (PyUnicode_Check(object)) {
        if (PyUnicode_CompareWithASCIIString(object, "round") != 0) return false;
        extension = 0.0;
        round = true;
        return true;
    }
    if (!PyNumber_Check(object)) return false;
    const double value = PyFloat_AsDouble(object);
    // The conversion error is dropped on purpose, so that the caller can raise one that names the
    // argument and, for a pair, the index.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // This false comes with a ValueError pending, unlike the other two. Callers therefore test
    // PyErr_Occurred before setting a message of their own, or they would overwrite this one.
    if (!check_finite(value, name)) return false;
    extension = value;
    round = false;
    return true;
}

// The constructor's caps: one value for both ends or a sequence of two.
bool parse_caps(PyObject* object, std::array<double, 2>& extensions, std::array<bool, 2>& round) {
    // The outputs are set before anything can return, so an absent argument gives two caps with
    // extension 0 and callers may pass arrays without initial values.
    extensions = {0.0, 0.0};
    round = {false, false};
    if (!object) return true;
    // A str is also a sequence, so it is excluded here; otherwise a text of two letters would be
    // read as one cap for each end.
    if (!PyUnicode_Check(object) && PySequence_Check(object)) {
        const Py_ssize_t size = PySequence_Size(object);
        // An object can claim to be a sequence and still have no length. That error is cleared,
        // and the object is tried below as a single value, as is a sequence whose length is not 2.
        if (size < 0) PyErr_Clear();
        if (size == 2) {
            for (int i = 0; i < 2; i++) {
                PyRef item(PySequence_GetItem(object, i));
                if (!item) return false;
                if (!parse_cap(item.get(), extensions[i], round[i], "caps")) {
                    // For caps=(0.5, "flat") the first item passes, the second fails with no
                    // exception, and the message names 'caps[1]'. For (0.5, nan) the ValueError
                    // about the finite value is already set and stays.
                    if (!PyErr_Occurred())
                        PyErr_Format(PyExc_ValueError, "Argument 'caps[%d]' must be a float or 'round'.", i);
                    return false;
                }
            }
            return true;
        }
    }
    if (!parse_cap(object, extensions[0], round[0], "caps")) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "Argument 'caps' must be a float, 'round', or a sequence with 2 values.");
        return false;
    }
    // A single value serves both ends: caps="round" ends with extensions {0, 0} and round {true,
    // true}.
    extensions[1] = extensions[0];
    round[1] = round[0];
    return true;
}

// All arguments are read into locals before wrapper_set_object runs, so a call that fails leaves
// the path that the object held before. The order of the checks is origin, width, offset, caps,
// which decides the error reported when several are wrong.
int path_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* origin_object = nullptr;
    PyObject* caps_object = nullptr;
    double width = 0.0, offset = 0.0;
    int scale_profile = 1;
    if (!parse_arguments(args, kwargs, "Od|dOp:Path", {"origin", "width", "offset", "caps", "scale_profile"},
                         &origin_object, &width, &offset, &caps_object, &scale_profile))
        return -1;
    const DoublePoint origin_value = parse_vector2(origin_object, "origin", true);
    if (PyErr_Occurred()) return -1;
    IntPoint origin;
    if (!point_to_database(origin_value, "origin", origin)) return -1;
    // Only the width is tested for its sign. A negative offset is legal, since the sign picks the
    // side of the path and positive is left.
    if (width < 0) return fail_with(PyExc_ValueError, "Path width cannot be negative.").status();
    int64_t width_value = 0, offset_value = 0;
    if (!length_to_database(width, "width", width_value) || !length_to_database(offset, "offset", offset_value))
        return -1;
    std::array<double, 2> extensions;
    std::array<bool, 2> round;
    if (!parse_caps(caps_object, extensions, round)) return -1;
    // A second __init__ replaces the core path; the old one forgets this wrapper.
    wrapper_set_object(self, make_path(origin, width_value, offset_value, geometry_context(), extensions, round,
                                       scale_profile != 0));
    return 0;
}

// An object made without its initialiser holds an empty path rather than nothing.
std::shared_ptr<Path> empty_path() { return make_path({0, 0}, 0, 0, GeometryContext{}); }

// The expression of an Expression object with one parameter and at least `minimum` named expressions; null
// with the Python error otherwise.
const Expression* one_parameter_expression(PyObject* object, std::size_t minimum) {
    // A null result here already has its Python error set, so it is passed on as it is.
    const auto* expression = initialised_core<Expression>(object);
    if (!expression) return nullptr;
    if (expression->parameter_count != 1) {
        PyErr_Format(PyExc_TypeError, "Expression has %zu paramteres, 1 expected.", expression->parameter_count);
        return nullptr;
    }
    // This is a lower bound and not an exact count, because the last expressions are the ones used
    // and helper expressions may stand before them. Profiles ask for 2 (value, derivative),
    // parametric curves for 4 (x, y, dx, dy).
    if (expression->named_count() < minimum) {
        PyErr_Format(PyExc_TypeError, "Expression has %zu expression, at least %zu are expected.",
                     expression->named_count(), minimum);
        return nullptr;
    }
    return expression;
}

// Width and offset arguments of the builders (see the type's documentation of the accepted forms).
std::shared_ptr<PathInterpolator> interpolator_from_python(PyObject* object, int64_t current, const char* name,
                                                           ErrorHandler& error) {
    // Null means two things: no profile was given, or reading it failed. A caller can tell them
    // apart only by looking at both the Python error indicator and the error handler, as
    // parse_profiles does.
    if (!object || object == Py_None) return nullptr;
    if (PyObject_TypeCheck(object, &python_type<Expression>())) {
        const Expression* expression = one_parameter_expression(object, 2);
        if (!expression) return nullptr;
        return std::make_shared<ParametricPathInterpolator>(*expression, 1.0, 0.0);
    }
    // A bare number is the end of a linear transition that starts at the current end value: with a
    // current width of 500 units and an argument that converts to 1000, the interpolator runs from
    // 500 to 1000.
    if (PyNumber_Check(object) && !PyTuple_Check(object)) {
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "Interpolator '%s' value cannot be parsed as a float.", name);
            return nullptr;
        }
        int64_t end = 0;
        if (!length_to_database(value, name, end)) return nullptr;
        return std::make_shared<LinearPathInterpolator>(double(current), double(end));
    }
    // Only a tuple is accepted from here on. A list with the same items ends in this TypeError.
    if (!PyTuple_Check(object)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%s' is not an interpolation specification. It must be a number or a tuple.", name);
        return nullptr;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(object);
    if (size != 2 && size != 3) {
        PyErr_Format(PyExc_TypeError, "Interpolator '%s' must have length 2 or 3.", name);
        return nullptr;
    }
    PyObject* first = PyTuple_GET_ITEM(object, 0);
    // The type of the first item decides the form. Text there means a pair of expressions, so the
    // second item is then taken as the derivative and not as the name of an interpolation kind.
    if (PyUnicode_Check(first)) {
        if (size == 3) {
            PyErr_SetString(PyExc_TypeError, "Expression tuple must have only 2 items, not 3.");
            return nullptr;
        }
        PyObject* second = PyTuple_GET_ITEM(object, 1);
        if (!PyUnicode_Check(second)) {
            PyErr_Format(PyExc_TypeError, "Second item in interpolator '%s' must be a string.", name);
            return nullptr;
        }
        std::string value_text, derivative_text;
        // Both texts are converted before the expression is built, and a failure leaves the Python
        // error of the conversion pending.
        if (!python_to_utf8(first, value_text) || !python_to_utf8(second, derivative_text)) return nullptr;
        Expression expression({"u"});
        // The order matters: the value goes in first and the derivative second, the same layout
        // that a ready Expression needs in its last two entries.
        expression.add_expression("value", std::move(value_text));
        expression.add_expression("derivative", std::move(derivative_text));
        // A text that does not compile is reported through the error handler and not as a Python
        // exception, so the null returned here may come without any pending exception.
        if (!expression.compile(error)) return nullptr;
        return std::make_shared<ParametricPathInterpolator>(expression, 1.0, 0.0);
    }
    PyObject* kind = PyTuple_GET_ITEM(object, size - 1);
    if (!PyUnicode_Check(kind)) {
        PyErr_Format(PyExc_TypeError, "Last item in interpolator '%s' must be a string.", name);
        return nullptr;
    }
    // The second entry keeps its zero for a tuple of 2 items and is not used in that case.
    int64_t values[2] = {0, 0};
    // The loop stops before the last item, which is the kind: a tuple of 2 fills values[0], a
    // tuple of 3 fills both.
    for (Py_ssize_t i = 0; i + 1 < size; i++) {
        const double value = PyFloat_AsDouble(PyTuple_GET_ITEM(object, i));
        if (value == -1.0 && PyErr_Occurred()) {
            // The original exception is replaced by one that names the argument and the position
            // of the bad value in the tuple.
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "Interpolator '%s' value %zu cannot be parsed as a float.", name,
                         std::size_t(i));
            return nullptr;
        }
        if (!length_to_database(value, name, values[i])) return nullptr;
    }
    // With a current value of 500 units, (1000, "linear") in units runs from 500 to 1000, while
    // (200, 800, "smooth") runs from 200 to 800. The form with three items ignores the current
    // value, so the profile can jump where the new section begins.
    const double from = size == 2 ? double(current) : double(values[0]);
    const double to = size == 2 ? double(values[0]) : double(values[1]);
    // A constant has no start and end, so the form with three items is refused. The current value
    // plays no part, and the section has the given value from its beginning.
    if (PyUnicode_CompareWithASCIIString(kind, "constant") == 0) {
        if (size == 3) {
            PyErr_Format(PyExc_ValueError, "Constant interpolator '%s' must have a single value.", name);
            return nullptr;
        }
        return std::make_shared<ConstantPathInterpolator>(double(values[0]));
    }
    if (PyUnicode_CompareWithASCIIString(kind, "linear") == 0)
        return std::make_shared<LinearPathInterpolator>(from, to);
    if (PyUnicode_CompareWithASCIIString(kind, "smooth") == 0)
        return std::make_shared<SmoothPathInterpolator>(from, to);
    PyErr_Format(PyExc_ValueError, "Last item in interpolator '%s' must be one of 'constant', 'linear', or 'smooth'.",
                 name);
    return nullptr;
}

// The width step of every builder: width, then offset, against the current end values.
bool parse_profiles(const Path& path, PyObject* width_object, PyObject* offset_object,
                    std::shared_ptr<PathInterpolator>& width, std::shared_ptr<PathInterpolator>& offset,
                    ErrorHandler& error) {
    // Null pointers are normal results here and mean that the argument was absent, so success is
    // read from the two error channels. The check between the calls keeps the width's error from
    // being mixed with one from the offset, and stops before more Python code runs with an
    // exception pending.
    width = interpolator_from_python(width_object, path.end_width, "width", error);
    if (PyErr_Occurred() || !error.ok()) return false;
    offset = interpolator_from_python(offset_object, path.end_offset, "offset", error);
    return !PyErr_Occurred() && error.ok();
}

// The limits step: both counts in 0..4294967295; max_evals at least 100.
bool parse_limits(long long min_value, long long max_value, uint32_t& min_evals, uint32_t& max_evals) {
    // The counts arrive as long long so that the range can be tested before they are narrowed; as
    // a uint32_t, -1 would turn into 4294967295 and pass.
    if (min_value < 0 || min_value > 4294967295LL) {
        PyErr_SetString(PyExc_ValueError, "'min_evals' value is out of range.");
        return false;
    }
    if (max_value < 0 || max_value > 4294967295LL) {
        PyErr_SetString(PyExc_ValueError, "'max_evals' value is out of range.");
        return false;
    }
    min_evals = uint32_t(min_value);
    // Small limits are raised silently and not refused: 0 and 99 both become 100, while 10000
    // stays as it is.
    max_evals = std::max<uint32_t>(uint32_t(max_value), 100);
    return true;
}

// Point lists: a complex number or a sequence of two numbers is one point; otherwise an (N, 2) array or a
// sequence of points.
bool parse_point_list(PyObject* object, const char* name, std::vector<IntPoint>& points) {
    std::vector<DoublePoint> values;
    // None is refused first, before the tests that sort the remaining values by type.
    if (refuse_none(object, name)) return false;
    // A Python complex number is not a sequence, so it has to be handled before the sequence test
    // would refuse it.
    if (PyComplex_Check(object)) {
        values.push_back(parse_vector2(object, name, true));
    } else if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    } else {
        const Py_ssize_t size = PySequence_Size(object);
        if (size < 0) return false;
        // An empty sequence has no first item to inspect. It leaves the list empty and still
        // counts as success, so each caller has to check how many points it needs.
        if (size > 0) {
            PyRef first(PySequence_GetItem(object, 0));
            if (!first) return false;
            // The first item decides the form. In (10, 0) it is a plain number, so the whole
            // object is one point; in [(10, 0), (10, 6)] it is a tuple, so the object is a list.
            // Arrays and complex numbers also pass PyNumber_Check, so they are excluded
            // explicitly: the rows of an (N, 2) array and the items of [1+2j, 3j] are points
            // themselves.
            if (PyNumber_Check(first.get()) && !PyArray_Check(first.get()) && !PyComplex_Check(first.get()))
                values.push_back(parse_vector2(object, name, true));
            else
                values = parse_points(object, name, true);
        }
    }
    // Both parsers above return by value and report failure only through the error indicator, so
    // this one test covers the three branches.
    if (PyErr_Occurred()) return false;
    return points_to_database(values, name, points);
}

// Builder arguments read without the general parser when each is plainly given: positional ones, keywords
// passed by their interned names (as calls from Python code pass them), a float for "d", True or False for
// "p", an int in range for "L". False, with nothing raised, sends the call to _PyArg_ParseStackAndKeywords,
// which gives the same values or raises what is wrong; outputs of absent arguments keep their defaults.
template <std::size_t N>
class QuickArguments {
public:
    // `keywords` as the parser's list (null-terminated, N names); the first `required` are required.
    QuickArguments(const char* const* keywords, Py_ssize_t required) : required_(required) {
        // Interned strings can be compared by address in read. The references are held in names_
        // and not released, which fits the use as function statics in this file.
        for (std::size_t i = 0; i < N; i++) names_[i] = PyUnicode_InternFromString(keywords[i]);
        // A name that could not be interned stays null, and a null matches no keyword. Calls that
        // use that keyword then go to the general parser, so the error can be dropped.
        PyErr_Clear();
    }

    template <class... Out>
    bool read(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Out*... outputs) const {
        // A mismatch between the keyword list and the outputs stops the build instead of reading
        // past the array.
        static_assert(sizeof...(Out) == N);
        // Null marks an argument that was not given; convert leaves the output alone for those.
        PyObject* values[N] = {};
        // Too many positional arguments are left to the general parser, which raises the
        // TypeError.
        if (nargs > Py_ssize_t(N)) return false;
        for (Py_ssize_t i = 0; i < nargs; i++) values[i] = args[i];
        // In this calling convention the keyword values follow the positional ones in args, in the
        // order of kwnames. For segment(p, width=1), nargs is 1, kwnames is ("width",) and the
        // value is args[1].
        const Py_ssize_t given = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < given; k++) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            // Names are compared by address and not by content. A keyword string that is equal but
            // not interned runs through to j == N and is handed to the general parser.
            std::size_t j = 0;
            while (j < N && names_[j] != name) j++;
            // A slot that is already filled means that the argument was given both by position and
            // by name. The general parser raises the error for that.
            if (j == N || values[j]) return false;
            values[j] = args[nargs + k];
        }
        for (Py_ssize_t i = 0; i < required_; i++)
            if (!values[i]) return false;
        std::size_t i = 0;
        // The fold over && runs from left to right and stops at the first refusal, so i++ pairs
        // each value with its own output. Outputs before the refused one may already be written;
        // that does no harm, because the general parser reads the same arguments again.
        return (convert(values[i++], outputs) && ...);
    }

private:
    PyObject* names_[N] = {};
    Py_ssize_t required_;

    static bool convert(PyObject* value, PyObject** out) {
        // The pointer is borrowed from the caller's argument array and is valid for the duration
        // of the call, so no reference is taken.
        if (value) *out = value;
        return true;
    }
    static bool convert(PyObject* value, double* out) {
        if (!value) return true;
        // Only floats are read here. An int such as turn(90) is declined and converted by the
        // general parser.
        if (!PyFloat_Check(value)) return false;
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    static bool convert(PyObject* value, int* out) {
        if (!value) return true;
        // Only the two bool objects are read directly. A value such as relative=1 goes to the
        // general parser, which applies Python's truth test.
        if (value != Py_True && value != Py_False) return false;
        *out = value == Py_True;
        return true;
    }
    static bool convert(PyObject* value, long long* out) {
        if (!value) return true;
        // The exact type test sends bool and other subclasses of int to the general parser.
        if (!PyLong_CheckExact(value)) return false;
        int overflow = 0;
        const long long result = PyLong_AsLongLongAndOverflow(value, &overflow);
        // -1 is a legal value, so it counts as a failure only with an exception pending. A number
        // beyond 64 bits sets overflow instead; the general parser then meets it again and raises
        // the OverflowError.
        if (overflow != 0 || (result == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        *out = result;
        return true;
    }
};

// The arguments of a builder called without a tuple or dict: the quick reader first, CPython's parser (with its
// messages) for what the quick reader declines. Keyword names are interned once, when the reader is made.
template <std::size_t N>
class FastcallArguments {
public:
    // parser_ and quick_ both take the address of keywords_ inside this object, so a copy would
    // still point into the original. The builders avoid this by constructing their reader in place
    // as a function static.
    FastcallArguments(const char* format, const std::array<const char*, N>& names, Py_ssize_t required)
        : keywords_(keywords_of(names)),
          parser_{format, keywords_.data(), nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
          quick_(keywords_.data(), required) {}

    template <class... Out>
    bool read(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Out*... outputs) {
        // The general parser runs only when the quick reader returns false, and it keeps its own
        // state in parser_ between calls, which is why this method is not const.
        return quick_.read(args, nargs, kwnames, outputs...) ||
               _PyArg_ParseStackAndKeywords(args, nargs, kwnames, &parser_, outputs...);
    }

private:
    // Members are initialised in the order of their declaration, so keywords_ has to stay first:
    // the two members after it use its address, and QuickArguments reads the names at once.
    std::array<const char*, N + 1> keywords_;
    _PyArg_Parser parser_;
    QuickArguments<N> quick_;

    static std::array<const char*, N + 1> keywords_of(const std::array<const char*, N>& names) {
        // The list has one element more than there are names. The empty initialiser sets them all
        // to null, and the copy leaves the last one so, which is the terminator the parser looks
        // for.
        std::array<const char*, N + 1> list{};
        std::copy(names.begin(), names.end(), list.begin());
        return list;
    }
};

// Converts the arguments in the order endpoint, profiles, join limit, evaluation limits, and calls
// the core path only when all of them are good, so a refused argument does not change the path.
bool path_segment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  ErrorHandler& error) {
    // The format, the list of names and the outputs passed to read describe the same seven
    // arguments in the same order and have to be changed together. The 1 says that only endpoint
    // is required.
    static FastcallArguments<7> arguments(
        "O|OOOpLL:segment", {"endpoint", "width", "offset", "join_limit", "relative", "min_evals", "max_evals"}, 1);
    PyObject *endpoint = nullptr, *width_object = nullptr, *offset_object = nullptr, *join_object = nullptr;
    int relative = 0;
    // This minimum differs from the other builders in this file, which start from 0.
    long long min_value = 10000, max_value = 10000;
    if (!arguments.read(args, nargs, kwnames, &endpoint, &width_object, &offset_object, &join_object, &relative,
                        &min_value, &max_value))
        return false;
    Path& path = path_of(self);
    std::vector<IntPoint> points;
    if (!parse_point_list(endpoint, "endpoint", points)) return false;
    // parse_point_list accepts an empty sequence, so it is refused here. One point is enough,
    // since the segment begins at the current end of the path.
    if (points.empty()) {
        PyErr_SetString(PyExc_ValueError, "Argument 'endpoint' must have at least 2 point.");
        return false;
    }
    std::shared_ptr<PathInterpolator> width, offset;
    if (!parse_profiles(path, width_object, offset_object, width, offset, error)) return false;
    double join_limit = -1.0;
    bool round_joins = false;
    // An omitted argument leaves the null pointer and the default of -1. An explicit None is not a
    // number and raises the ValueError, whereas width and offset take None as absent.
    if (join_object && !parse_cap(join_object, join_limit, round_joins, "join_limit")) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Argument 'join_limit' must be a float or 'round'.");
        return false;
    }
    // parse_cap writes 0.0 as the extension for "round". The limit goes back to its default, so a
    // round join is not passed on together with a miter limit of 0.
    if (round_joins) join_limit = -1.0;
    uint32_t min_evals = 0, max_evals = 0;
    if (!parse_limits(min_value, max_value, min_evals, max_evals)) return false;
    path.segment(std::move(points), relative != 0, join_limit, round_joins, min_evals, max_evals, std::move(width),
                 std::move(offset), geometry_context(), error);
    // True says only that the arguments were accepted. Errors found while the section was added
    // are in the error handler; the same holds for the other builders.
    return true;
}

// An optional 2-vector argument in database units; false with a Python error when it does not convert.
bool parse_optional_point(PyObject* object, const char* name, IntPoint& point, bool& given) {
    // An omitted argument and an explicit None count as the same. `point` is left untouched then,
    // so callers have to look at `given` before they use it.
    given = object && object != Py_None;
    if (!given) return true;
    const DoublePoint value = parse_vector2(object, name, true);
    if (PyErr_Occurred()) return false;
    return point_to_database(value, name, point);
}

// What arc and turn read after their own arguments, in this order: the profiles, the evaluation limits and an
// optional endpoint.
struct CurveOptions {
    std::shared_ptr<PathInterpolator> width, offset;
    uint32_t min_evals = 0, max_evals = 0;
    // Meaningful only when to_endpoint is true; otherwise the arc or turn ends where its angles
    // and radius lead.
    IntPoint endpoint;
    bool to_endpoint = false;
};

bool parse_curve_options(const Path& path, PyObject* width_object, PyObject* offset_object, long long min_value,
                         long long max_value, PyObject* endpoint_object, CurveOptions& out, ErrorHandler& error) {
    // The && chain stops at the first failure, which keeps a single error pending and fixes the
    // order in which bad arguments are reported. Fields after the failed step keep their initial
    // values.
    return parse_profiles(path, width_object, offset_object, out.width, out.offset, error) &&
           parse_limits(min_value, max_value, out.min_evals, out.max_evals) &&
           parse_optional_point(endpoint_object, "endpoint", out.endpoint, out.to_endpoint);
}

// A value given or taken from config.default_kwargs["Path"] (or the top level); null when absent.
PyRef argument_or_default(PyObject* object, const char* key, bool required) {
    // The argument is borrowed, while PyRef releases what it holds, so a reference is added first.
    // Callers can then treat a given value and a configured one in the same way.
    if (object && object != Py_None) {
        Py_INCREF(object);
        return PyRef(object);
    }
    // When `required` is true, callers take null as an error that is already set. When it is
    // false, null can also mean that nothing is configured, so they test PyErr_Occurred
    // separately.
    return PyRef(get_default_kwarg(key, "Path", required));
}

// PyFloat_AsDouble, reading exact floats and ints without its conversion through a new float (the same
// values and errors).
double number_value(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    if (PyLong_CheckExact(object)) return PyLong_AsDouble(object);
    return PyFloat_AsDouble(object);
}

// An Euler fraction as a float in [0, 1].
bool parse_fraction(PyObject* object, double& fraction) {
    // The output is written before the range check, so it can hold a value outside the range when
    // the function returns false.
    fraction = number_value(object);
    if (fraction == -1.0 && PyErr_Occurred()) return false;
    // Both ends are allowed. The condition is negated so that NaN, which fails every comparison,
    // is refused as well.
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'euler_fraction' must be between 0 and 1.");
        return false;
    }
    return true;
}

bool check_angles(std::initializer_list<std::pair<double, const char*>> angles) {
    // Stops at the first value that is not finite, and the error names that angle.
    for (const auto& [value, name] : angles)
        if (!check_finite(value, name)) return false;
    return true;
}

// Serves three kinds of arc. Equal radii give a circular arc, or an Euler arc when a fraction is
// set; different radii give an elliptical arc. The radius and the fraction have to be settled
// before the remaining options, because they select the core method and decide whether rotation
// has any effect.
bool path_arc(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    double initial = 0.0, final = 0.0, rotation = 0.0;
    PyObject *radius_object = nullptr, *fraction_object = nullptr, *endpoint_object = nullptr;
    PyObject *width_object = nullptr, *offset_object = nullptr;
    long long min_value = 0, max_value = 10000;
    if (!parse_arguments(args, kwargs, "dd|OdOOOOLL:arc",
                         {"initial_angle", "final_angle", "radius", "rotation", "euler_fraction", "endpoint", "width",
                          "offset", "min_evals", "max_evals"}, &initial, &final, &radius_object, &rotation,
                         &fraction_object, &endpoint_object, &width_object, &offset_object, &min_value, &max_value))
        return false;
    if (!check_angles({{initial, "initial_angle"}, {final, "final_angle"}, {rotation, "rotation"}})) return false;
    Path& path = path_of(self);
    const PyRef radius_value = argument_or_default(radius_object, "radius", true);
    if (!radius_value) return false;
    DoublePoint radii;
    // NumPy arrays also pass PyNumber_Check, so they are excluded here and an array of two radii
    // reaches parse_vector2 with the other pairs.
    if (PyNumber_Check(radius_value.get()) && !PyArray_Check(radius_value.get())) {
        // One number sets both radii, which makes the arc circular below.
        radii.x = radii.y = number_value(radius_value.get());
        if (radii.x == -1.0 && PyErr_Occurred()) {
            // The conversion error is replaced by a RuntimeError that names the argument;
            // path_turn keeps the original error in the same situation.
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Unable to get value from 'radius'.");
            return false;
        }
    } else {
        radii = parse_vector2(radius_value.get(), "radius", true);
        if (PyErr_Occurred()) return false;
    }
    IntPoint radius;
    if (!point_to_database(radii, "radius", radius)) return false;
    // The test runs on database units, so a positive radius that converts to 0 units is refused
    // together with zero and negative ones.
    if (radius.x <= 0 || radius.y <= 0) {
        PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
        return false;
    }
    // Equality is judged on integers. Two radii that differ by less than the database resolution
    // and convert to the same count make a circle.
    const bool circular = radius.x == radius.y;
    double fraction = 0.0;
    // The configured default is consulted only for circular arcs. Otherwise a default fraction of
    // 0.5 would make each elliptical arc fail the check below, although the caller never asked for
    // an Euler bend.
    const PyRef fraction_value =
        circular || (fraction_object && fraction_object != Py_None)
            ? argument_or_default(fraction_object, "euler_fraction", false)
            : PyRef();
    // A null without an exception means that no fraction was given or configured, and the arc is
    // then built with 0.
    if (PyErr_Occurred()) return false;
    if (fraction_value) {
        fraction = number_value(fraction_value.get());
        if (fraction == -1.0 && PyErr_Occurred()) return false;
        // This check comes before the range check, so a fraction of 1.5 with two different radii
        // is reported as wrong for an ellipse and not as out of range. An explicit 0 is accepted
        // for ellipses.
        if (fraction != 0.0 && !circular) {
            PyErr_SetString(PyExc_RuntimeError, "Argument 'euler_fraction' must be 0 for elliptical arcs.");
            return false;
        }
        if (!parse_fraction(fraction_value.get(), fraction)) return false;
        // PyErr_WarnEx returns a negative value when the warning filters turn the warning into an
        // exception. The call then has to stop, because an exception is pending.
        if (fraction > 0.0 && rotation != 0.0 &&
            PyErr_WarnEx(PyExc_RuntimeWarning, "Argument 'rotation' is ignored when 'euler_fraction' is not 0.", 1) < 0)
            return false;
    }
    CurveOptions curve;
    if (!parse_curve_options(path, width_object, offset_object, min_value, max_value, endpoint_object, curve, error))
        return false;
    // The context is fetched after the arguments are converted and is shared by the four possible
    // calls below.
    const GeometryContext context = geometry_context();
    // A fraction above 0 is possible only with equal radii, so radius.x stands for both here.
    // Rotation is left out, as the warning above says.
    if (fraction > 0.0) {
        if (curve.to_endpoint)
            path.euler_arc_to(curve.endpoint, radius.x, initial, final, fraction, curve.min_evals, curve.max_evals,
                              curve.width, curve.offset, context, error);
        else
            path.euler_arc(radius.x, initial, final, fraction, curve.min_evals, curve.max_evals, curve.width,
                           curve.offset, context, error);
    } else if (curve.to_endpoint) {
        // The branches without a fraction take both radii and the rotation, so they serve circles
        // and ellipses alike. An endpoint selects the variant that is corrected to end there.
        path.arc_to(curve.endpoint, radius, initial, final, rotation, curve.min_evals, curve.max_evals, curve.width,
                    curve.offset, context, error);
    } else {
        path.arc(radius, initial, final, rotation, curve.min_evals, curve.max_evals, curve.width, curve.offset,
                 context, error);
    }
    return true;
}

// A turn has a single radius and starts from the current direction, so it needs neither the
// elliptical checks nor the start angle of path_arc. Both read the radius and fraction defaults
// with argument_or_default and the rest with parse_curve_options.
bool path_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               ErrorHandler& error) {
    static FastcallArguments<8> arguments(
        "d|OOOOOLL:turn",
        {"angle", "radius", "euler_fraction", "endpoint", "width", "offset", "min_evals", "max_evals"}, 1);
    double angle = 0.0;
    PyObject *radius_object = nullptr, *fraction_object = nullptr, *endpoint_object = nullptr;
    PyObject *width_object = nullptr, *offset_object = nullptr;
    long long min_value = 0, max_value = 10000;
    if (!arguments.read(args, nargs, kwnames, &angle, &radius_object, &fraction_object, &endpoint_object,
                        &width_object, &offset_object, &min_value, &max_value))
        return false;
    if (!check_finite(angle, "angle")) return false;
    Path& path = path_of(self);
    const PyRef radius_value = argument_or_default(radius_object, "radius", true);
    if (!radius_value) return false;
    // The Python error stays as it is here, so a radius of the wrong type raises the TypeError of
    // the float conversion.
    const double radius_float = number_value(radius_value.get());
    if (radius_float == -1.0 && PyErr_Occurred()) return false;
    int64_t radius = 0;
    if (!length_to_database(radius_float, "radius", radius)) return false;
    // Checked after the conversion, so a radius that comes to 0 database units is refused too.
    if (radius <= 0) {
        PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
        return false;
    }
    double fraction = 0.0;
    // A turn has no elliptical form, so the configured fraction applies whenever the argument is
    // omitted or None.
    const PyRef fraction_value = argument_or_default(fraction_object, "euler_fraction", false);
    // The first test catches an error from the lookup itself. A missing value without an error
    // skips parse_fraction and leaves 0.
    if (PyErr_Occurred() || (fraction_value && !parse_fraction(fraction_value.get(), fraction))) return false;
    CurveOptions curve;
    if (!parse_curve_options(path, width_object, offset_object, min_value, max_value, endpoint_object, curve, error))
        return false;
    const GeometryContext context = geometry_context();
    // The fraction goes to the core in both cases, 0 included, so turns have no separate Euler
    // methods as arcs do.
    if (curve.to_endpoint)
        path.turn_to(curve.endpoint, radius, angle, fraction, curve.min_evals, curve.max_evals, curve.width,
                     curve.offset, context, error);
    else
        path.turn(radius, angle, fraction, curve.min_evals, curve.max_evals, curve.width, curve.offset, context,
                  error);
    return true;
}

// There is no radius argument: the endpoint and the directions at the ends fix the shape. Unlike
// path_arc and path_turn, it reads the endpoint first, as a required value, and therefore calls
// parse_profiles and parse_limits directly instead of parse_curve_options.
bool path_s_bend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 ErrorHandler& error) {
    static FastcallArguments<8> arguments(
        "O|OOOOpLL:s_bend",
        {"endpoint", "euler_fraction", "direction", "width", "offset", "relative", "min_evals", "max_evals"}, 1);
    PyObject *endpoint_object = nullptr, *fraction_object = nullptr, *direction_object = nullptr;
    PyObject *width_object = nullptr, *offset_object = nullptr;
    int relative = 0;
    long long min_value = 0, max_value = 10000;
    if (!arguments.read(args, nargs, kwnames, &endpoint_object, &fraction_object, &direction_object,
                        &width_object, &offset_object, &relative, &min_value, &max_value))
        return false;
    Path& path = path_of(self);
    const DoublePoint endpoint_value = parse_vector2(endpoint_object, "endpoint", true);
    if (PyErr_Occurred()) return false;
    IntPoint endpoint;
    if (!point_to_database(endpoint_value, "endpoint", endpoint)) return false;
    double fraction = 0.0;
    const PyRef fraction_value = argument_or_default(fraction_object, "euler_fraction", false);
    if (PyErr_Occurred()) return false;
    // The fraction is only converted here. Its range is tested after the direction and the
    // profiles, so an error in one of those is reported before a fraction such as 1.5.
    if (fraction_value) {
        fraction = number_value(fraction_value.get());
        if (fraction == -1.0 && PyErr_Occurred()) return false;
    }
    // The initial value only fills the variable; without a direction argument the core gets a null
    // pointer and not (1, 0).
    DoublePoint direction{1.0, 0.0};
    const bool has_direction = direction_object && direction_object != Py_None;
    if (has_direction) {
        direction = parse_vector2(direction_object, "direction", true);
        // Conversion errors are tested first. The components stay doubles and are not rounded to
        // database units, so finiteness has to be checked here.
        if (PyErr_Occurred() || !check_finite(direction.x, "direction") || !check_finite(direction.y, "direction"))
            return false;
    }
    std::shared_ptr<PathInterpolator> width, offset;
    if (!parse_profiles(path, width_object, offset_object, width, offset, error)) return false;
    // Written as a negated range so that NaN is refused too; 0 and 1 are both allowed.
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'euler_fraction' must be between 0 and 1.");
        return false;
    }
    uint32_t min_evals = 0, max_evals = 0;
    if (!parse_limits(min_value, max_value, min_evals, max_evals)) return false;
    // The null pointer stands for the current direction of the path, as the method's documentation
    // says.
    path.s_bend(endpoint, relative != 0, fraction, has_direction ? &direction : nullptr, min_evals, max_evals,
                std::move(width), std::move(offset), geometry_context(), error);
    return true;
}

// Reads the control points, then the profiles, then the limits, and moves them into the core call
// once they are all accepted.
bool path_bezier(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject *controls_object = nullptr, *width_object = nullptr, *offset_object = nullptr;
    int relative = 0;
    long long min_value = 0, max_value = 10000;
    if (!parse_arguments(args, kwargs, "O|OOpLL:bezier",
                         {"controls", "width", "offset", "relative", "min_evals", "max_evals"}, &controls_object,
                         &width_object, &offset_object, &relative, &min_value, &max_value))
        return false;
    Path& path = path_of(self);
    std::vector<IntPoint> controls;
    if (!parse_point_list(controls_object, "controls", controls)) return false;
    // A flat pair such as (10, 5) is read by parse_point_list as one point, and an empty list
    // gives none; both are refused here. The current end of the path is not counted among the
    // control points.
    if (controls.size() < 2) {
        PyErr_SetString(PyExc_ValueError,
                        "Argument 'controls' must have at least 2 points. Use a segment instead of a Bézier curve "
                        "with a single control point.");
        return false;
    }
    std::shared_ptr<PathInterpolator> width, offset;
    if (!parse_profiles(path, width_object, offset_object, width, offset, error)) return false;
    uint32_t min_evals = 0, max_evals = 0;
    if (!parse_limits(min_value, max_value, min_evals, max_evals)) return false;
    path.bezier(std::move(controls), relative != 0, min_evals, max_evals, std::move(width), std::move(offset),
                geometry_context(), error);
    return true;
}

// One coordinate of a parametric curve: an expression text or a constant.
bool add_curve_entry(Expression& expression, const char* name, PyObject* item, const char* argument) {
    // Text is only stored at this point. Mistakes in it show up when the caller compiles the
    // expression.
    if (PyUnicode_Check(item)) {
        std::string text;
        if (!python_to_utf8(item, text)) return false;
        expression.add_expression(name, std::move(text));
        return true;
    }
    // Anything that is not text has to convert to a float and becomes a constant entry, so a tuple
    // can mix both, such as (10, "6.283 * cos(6.283 * u)").
    const double value = PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) {
        // The float error is replaced by one that names the entry, such as 'position[1]', since
        // the caller passes that text in.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "Unable to evaluate '%s' as an expression.", argument);
        return false;
    }
    expression.add_value(name, value);
    return true;
}

// Accepts the curve as a ready Expression or as two tuples that are combined into one. Profiles
// and limits are read before the curve, so their errors come first.
bool path_parametric(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject *position = nullptr, *gradient = nullptr, *width_object = nullptr, *offset_object = nullptr;
    // Relative placement is the default here, unlike segment, s_bend and bezier, where it starts
    // as false.
    int relative = 1;
    long long min_value = 0, max_value = 10000;
    if (!parse_arguments(args, kwargs, "O|OOOpLL:parametric",
                         {"position", "gradient", "width", "offset", "relative", "min_evals", "max_evals"}, &position,
                         &gradient, &width_object, &offset_object, &relative, &min_value, &max_value))
        return false;
    Path& path = path_of(self);
    std::shared_ptr<PathInterpolator> width, offset;
    if (!parse_profiles(path, width_object, offset_object, width, offset, error)) return false;
    uint32_t min_evals = 0, max_evals = 0;
    if (!parse_limits(min_value, max_value, min_evals, max_evals)) return false;
    if (PyObject_TypeCheck(position, &python_type<Expression>())) {
        // An Expression carries its own derivatives, so a separate gradient would compete with
        // them and is refused. An explicit None is allowed.
        if (gradient && gradient != Py_None) {
            PyErr_SetString(PyExc_TypeError, "Argument 'gradient' must be None when 'position' is an Expression.");
            return false;
        }
        // The minimum of 4 covers x, y and their two derivatives, which are taken from the end of
        // the list.
        const Expression* expression = one_parameter_expression(position, 4);
        if (!expression) return false;
        path.parametric(*expression, relative != 0, min_evals, max_evals, std::move(width), std::move(offset),
                        geometry_context(), error);
        return true;
    }
    if (!PyTuple_Check(position) || PyTuple_GET_SIZE(position) != 2) {
        PyErr_SetString(PyExc_TypeError, "Argument 'position' must be a tuple with size 2.");
        return false;
    }
    // The gradient is optional in the format because the Expression form has none. With a tuple as
    // position it is required, so the missing argument is caught here.
    if (!gradient || !PyTuple_Check(gradient) || PyTuple_GET_SIZE(gradient) != 2) {
        PyErr_SetString(PyExc_TypeError, "Argument 'gradient' must be a tuple with size 2.");
        return false;
    }
    Expression expression({"u"});
    // The order x, y, dx, dy is the layout that an Expression given by the caller needs in its
    // last four entries. The || chain stops at the first bad entry, so its error message is kept.
    if (!add_curve_entry(expression, "x", PyTuple_GET_ITEM(position, 0), "position[0]") ||
        !add_curve_entry(expression, "y", PyTuple_GET_ITEM(position, 1), "position[1]") ||
        !add_curve_entry(expression, "dx", PyTuple_GET_ITEM(gradient, 0), "gradient[0]") ||
        !add_curve_entry(expression, "dy", PyTuple_GET_ITEM(gradient, 1), "gradient[1]"))
        return false;
    // Compiling comes before the core call, so a text with a mistake is reported through the error
    // handler and the path gets no new section.
    if (!expression.compile(error)) return false;
    path.parametric(expression, relative != 0, min_evals, max_evals, std::move(width), std::move(offset),
                    geometry_context(), error);
    return true;
}

// Builds a new path and leaves this one as it is. There is no sign check on the width, unlike in
// path_init, because with `relative` a negative width is a reduction.
PyObject* path_updated_copy(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    double width = 0.0, offset = 0.0;
    int constant_width = 0, constant_offset = 0, relative = 0;
    if (!parse_arguments(args, kwargs, "d|dppp:updated_copy",
                         {"width", "offset", "constant_width", "constant_offset", "relative"}, &width, &offset,
                         &constant_width, &constant_offset, &relative))
        return nullptr;
    int64_t width_value = 0, offset_value = 0;
    if (!length_to_database(width, "width", width_value) || !length_to_database(offset, "offset", offset_value))
        return nullptr;
    auto copy = path_of(self).updated_copy(width_value, offset_value, constant_width != 0, constant_offset != 0,
                                           relative != 0, geometry_context(), error);
    if (!copy) return nullptr;
    // Ownership of the new path moves into the Python object that is returned.
    return structure_to_python(std::move(copy));
}

// One function serves four methods. Width selects half of the path width to the left (1), to the
// right (-1) or none (0), and Offset switches the lateral offset on. For a width of 4 units and an
// offset of 1, left_vertices lies at 1 + 2 = 3 units from the spine, right_vertices at 1 - 2 = -1
// and center at 1.
template <int Width, int Offset>
PyObject* path_line(PyObject* self, ErrorHandler& error) {
    std::vector<IntPoint> points;
    path_of(self).line_vertices(points, 0.5 * Width, double(Offset), true, geometry_context(), error);
    // An error raised in the core makes the vertex list unusable, so it is tested before any array
    // is built.
    if (!error.ok()) return nullptr;
    return grid_points_to_array(points);
}

// Invalid is not a choice for users. It is what parse_output returns once it has set a ValueError.
enum class Output { All, Position, Width, Offset, Gradient, Invalid };

Output parse_output(const char* text) {
    // A null text means that the argument was omitted and selects the full tuple. The names are
    // matched exactly, in lower case.
    if (!text || std::strcmp(text, "all") == 0) return Output::All;
    if (std::strcmp(text, "position") == 0) return Output::Position;
    if (std::strcmp(text, "width") == 0) return Output::Width;
    if (std::strcmp(text, "offset") == 0) return Output::Offset;
    if (std::strcmp(text, "gradient") == 0) return Output::Gradient;
    PyErr_SetString(PyExc_ValueError,
                    "Argument 'output' must be one of 'all', 'position', 'width', 'offset', or 'gradient'.");
    return Output::Invalid;
}

// The selected item, or the tuple (position, width, offset, gradient) for Output::All; takes the references.
PyObject* select_output(Output output, PyObject* position, PyObject* width, PyObject* offset, PyObject* gradient) {
    // All four references are taken over before any is tested, so a failed conversion releases the
    // other three. One null makes the whole call fail, even when a different item was selected.
    PyRef items[4] = {PyRef(position), PyRef(width), PyRef(offset), PyRef(gradient)};
    for (const PyRef& item : items)
        if (!item) return nullptr;
    switch (output) {
        // release gives the selected reference to the caller, and the destructor drops the other
        // three. PyTuple_Pack takes references of its own, so the default case passes borrowed
        // pointers.
        case Output::Position: return items[0].release();
        case Output::Width: return items[1].release();
        case Output::Offset: return items[2].release();
        case Output::Gradient: return items[3].release();
        default: return PyTuple_Pack(4, items[0].get(), items[1].get(), items[2].get(), items[3].get());
    }
}

// The path is evaluated before the output name is read, so an error in evaluating `u` is reported
// ahead of a misspelled output.
PyObject* path_at(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    double u = 0.0;
    const char* output_text = nullptr;
    if (!parse_arguments(args, kwargs, "d|s:at", {"u", "output"}, &u, &output_text)) return nullptr;
    IntPoint point;
    DoublePoint gradient;
    int64_t width = 0, offset = 0;
    path_of(self).position(u, point, gradient, width, offset, geometry_context(), error);
    if (!error.ok()) return nullptr;
    const Output output = parse_output(output_text);
    if (output == Output::Invalid) return nullptr;
    // Position, width and offset are integers in database units and go through the usual
    // conversion. The gradient is a pair of doubles, the change of position per unit of `u`, so it
    // is divided by UNIT to come out in user units.
    return select_output(output, vector2_to_array(to_user_point(point)), PyFloat_FromDouble(from_database(width)),
                         PyFloat_FromDouble(from_database(offset)),
                         vector2_to_array({gradient.x / UNIT, gradient.y / UNIT}));
}

PyObject* path_length(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    int include_offset = 1;
    if (!parse_arguments(args, kwargs, "|p:length", {"include_offset"}, &include_offset)) return nullptr;
    const double length = path_of(self).length(include_offset != 0, geometry_context(), error);
    if (!error.ok()) return nullptr;
    // The length is a double in database units. Plain division keeps its fraction, which an
    // integer conversion would lose.
    return PyFloat_FromDouble(length / UNIT);
}

// Converts each integer to user units. An empty list gives an empty array.
PyObject* scalars_to_array(const std::vector<int64_t>& values) {
    std::vector<double> scaled(values.size());
    for (std::size_t i = 0; i < values.size(); i++) scaled[i] = from_database(values[i]);
    return doubles_to_array(scaled);
}

// Works like path_at for many places at once, with distances along the path instead of the
// parameter `u`. The four result lists are filled together by one core call.
PyObject* path_interpolate(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    PyObject* distances_object = nullptr;
    int include_offset = 1;
    const char* output_text = nullptr;
    if (!parse_arguments(args, kwargs, "O|ps:interpolate", {"distances", "include_offset", "output"}, &distances_object,
                         &include_offset, &output_text))
        return nullptr;
    // A single number becomes a list with one distance, so the results are arrays in that case
    // too.
    std::vector<double> distances = parse_scalar_or_doubles(distances_object, "distances", true);
    if (PyErr_Occurred()) return nullptr;
    // The distances stay doubles and are only scaled, so they are not rounded to whole database
    // units.
    for (double& d : distances) d *= UNIT;
    std::vector<IntPoint> points;
    std::vector<DoublePoint> gradients;
    std::vector<int64_t> widths, offsets;
    path_of(self).interpolate(distances, include_offset != 0, points, gradients, widths, offsets, geometry_context(),
                              error);
    if (!error.ok()) return nullptr;
    const Output output = parse_output(output_text);
    if (output == Output::Invalid) return nullptr;
    // These gradients are unit vectors without a length unit, so they are passed on unscaled,
    // while path_at divides its gradient by UNIT.
    return select_output(output, grid_points_to_array(points), scalars_to_array(widths), scalars_to_array(offsets),
                         points_to_array(gradients));
}

PyObject* path_integration_points(PyObject* self, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    double width_rtol = 0.0, offset_rtol = 0.0, curvature_rtol = 0.0;
    int include_offset = 1;
    if (!parse_arguments(args, kwargs, "|dddp:integration_points",
                         {"width_rtol", "offset_rtol", "curvature_rtol", "include_offset"}, &width_rtol, &offset_rtol,
                         &curvature_rtol, &include_offset))
        return nullptr;
    // The core returns one record for each sample. The code below splits the records into six
    // parallel lists, where the same index refers to the same sample.
    const std::vector<PathIntegrationPoint> records =
        path_of(self).integration_points(width_rtol, offset_rtol, curvature_rtol, include_offset != 0,
                                         geometry_context(), error);
    if (!error.ok()) return nullptr;
    const std::size_t n = records.size();
    std::vector<double> lengths(n), curvatures(n), widths(n), offsets(n);
    std::vector<IntPoint> positions(n);
    std::vector<DoublePoint> directions(n);
    for (std::size_t i = 0; i < n; i++) {
        const PathIntegrationPoint& r = records[i];
        // Lengths, widths and offsets are doubles here and are divided by UNIT, which keeps
        // fractions of a database unit. Positions are integers and are scaled when the array is
        // made; directions have no unit and stay as they are.
        lengths[i] = r.length / UNIT;
        positions[i] = r.position;
        directions[i] = r.direction;
        // Curvature is one over a length, so it is multiplied where lengths are divided. If a user
        // unit held 1000 database units, a radius of 5000 units would have a curvature of 0.0002,
        // which becomes 0.2, the curvature of radius 5.
        curvatures[i] = r.curvature * UNIT;
        widths[i] = r.width / UNIT;
        offsets[i] = r.offset / UNIT;
    }
    // The array owns the six new objects. If one of them could not be made, the loop below returns
    // null and the others are released; otherwise the tuple adds its own references.
    PyRef items[6] = {PyRef(doubles_to_array(lengths)), PyRef(grid_points_to_array(positions)),
                      PyRef(points_to_array(directions)), PyRef(doubles_to_array(curvatures)),
                      PyRef(doubles_to_array(widths)), PyRef(doubles_to_array(offsets))};
    for (const PyRef& item : items)
        if (!item) return nullptr;
    return PyTuple_Pack(6, items[0].get(), items[1].get(), items[2].get(), items[3].get(), items[4].get(),
                        items[5].get());
}

// The start point; setting it translates the path.
struct Start {
    using Value = IntPoint;
    // Evaluates the path at parameter 0 and keeps only the position. The point returned after a
    // failure has no meaning, so the error handler has to be checked first, as set does.
    static IntPoint get(const Path& path, ErrorHandler& error) {
        IntPoint point;
        DoublePoint gradient;
        int64_t width = 0, offset = 0;
        path.position(0.0, point, gradient, width, offset, geometry_context(), error);
        return point;
    }
    static bool set(Path& path, IntPoint target, const char*, ErrorHandler& error) {
        // The translation is the target minus the current start, so the start has to be known
        // before anything moves.
        const IntPoint start = get(path, error);
        if (!error.ok()) return false;
        bool overflow = false;
        // The difference of two 64-bit values can need 65 bits: 9e18 minus -9e18 is 1.8e19. It is
        // formed in 128 bits and limited to the 64-bit range, so it cannot wrap to the opposite
        // sign.
        const IntPoint shift{clamp_to_int64(Int128(target.x) - start.x, overflow),
                             clamp_to_int64(Int128(target.y) - start.y, overflow)};
        // The whole path is moved by one shift, so its sections keep their shape. An error in
        // moving is left in the error handler, although the function returns true.
        path.translate(shift, geometry_context(), error);
        return true;
    }
};

// Changes only the reading side. Setting still uses the conversion inherited from UserPoint.
struct StartPoint : UserPoint {
    static PyObject* get(const IntPoint& point) {
        PyObject* array = UserPoint::get(point);
        if (!array) {
            // The first exception is cleared and a RuntimeError takes its place.
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Unable to create position array.");
        }
        return array;
    }
};

// The caps of both ends: an extension (fraction of the width) or round.
struct CapPair {
    // Index 0 is the start and index 1 the end in both arrays. Where round is true, the extension
    // at that index is not shown to Python.
    std::array<double, 2> extensions{0.0, 0.0};
    std::array<bool, 2> round{false, false};
};

struct Caps {
    using Value = CapPair;
    // Returns copies of both arrays, so a change to the result does not reach the path.
    static CapPair get(const Path& path, ErrorHandler&) { return {path.cap_extensions, path.round_caps}; }
    static bool set(Path& path, CapPair caps, const char*, ErrorHandler&) {
        // Both ends are written together, from a pair that CapTuple has already converted. The
        // caches have to be cleared afterwards, or results computed with the old caps could still
        // be served.
        path.cap_extensions = caps.extensions;
        path.round_caps = caps.round;
        path.clear_caches();
        return true;
    }
};

// A tuple of two caps, each a float or 'round'.
struct CapTuple {
    static PyObject* get(const CapPair& caps) {
        // The references are held here until the tuple has its own, so a failure on the second
        // item releases the first.
        PyRef items[2];
        for (int i = 0; i < 2; i++) {
            // The same two forms that parse_cap reads are produced here, so the value of
            // `path.caps` can be assigned back unchanged.
            items[i].reset(caps.round[i] ? PyUnicode_FromString("round") : PyFloat_FromDouble(caps.extensions[i]));
            if (!items[i]) return nullptr;
        }
        return PyTuple_Pack(2, items[0].get(), items[1].get());
    }
    static bool set(PyObject* value, const char* name, CapPair& out) {
        // Deleting the attribute arrives as a null value and has to be refused before the sequence
        // calls touch it.
        if (refuse_deletion(value, name)) return false;
        // The attribute is stricter than the constructor: it needs two values, so a single 0.5
        // gets size -1 and raises the ValueError. The exception from a failed size call is cleared
        // first to make room for that message.
        Py_ssize_t size = PySequence_Check(value) ? PySequence_Size(value) : -1;
        if (size < 0) PyErr_Clear();
        if (size != 2) {
            PyErr_Format(PyExc_ValueError, "'%s' must be a tuple with 2 values.", name);
            return false;
        }
        for (int i = 0; i < 2; i++) {
            PyRef item(PySequence_GetItem(value, i));
            if (!item) return false;
            // The items are written into `out` one by one, so a failure on the second leaves the
            // first already changed there. A ValueError set by parse_cap for a value that is not
            // finite is kept.
            if (!parse_cap(item.get(), out.extensions[i], out.round[i], name)) {
                if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "'%s[%d]' must be a float or 'round'.", name, i);
                return false;
            }
        }
        return true;
    }
};

// The evaluation bounds as the section-adding methods document them.
#define SECTION_EVALS_ARGS                                                 \
    "    min_evals (int): Minimal number of evaluations of the section.\n" \
    "    max_evals (int): Maximal number of evaluations of the section.\n\n"

// The entries do not state a calling convention, although the functions have three kinds of
// signature: an argument array for segment, turn and s_bend, a tuple and a dict for others, and no
// arguments for the four line methods. The defaults in the signature texts are documentation only;
// the working ones are the initial values in the functions, so both have to be changed together.
PyMethodDef path_methods[] = {
    LUMORA_STRUCTURE_LEADING_METHODS("Path"),
    LUMORA_METHOD(
        "updated_copy", path_updated_copy,
        "updated_copy(self, width, offset=0, constant_width=False, constant_offset=False, relative=False)\n--\n\n"
        "Create a copy of this path with modified width and offset.\n\n"
        "Args:\n"
        "    width (float): New width at the start of the path (or width change, if ``relative``).\n"
        "    offset (float): New offset at the start of the path (or offset change, if ``relative``).\n"
        "    constant_width (bool): Use a constant width for the whole path instead of shifting the width\n"
        "      profile of every section.\n"
        "    constant_offset (bool): Use a constant offset for the whole path instead of shifting the offset\n"
        "      profile of every section.\n"
        "    relative (bool): Interpret ``width`` and ``offset`` as changes to the current values.\n\n"
        "Returns:\n    Path: New path.\n\n"
        "Note:\n    Width shifts stop at zero; offsets may change sign."),
    LUMORA_METHOD(
        "segment", path_segment,
        "segment(self, endpoint, width=None, offset=None, join_limit=-1.0, relative=False, min_evals=10000, "
        "max_evals=10000)\n--\n\n"
        "Add straight segments to this path.\n\n"
        "Args:\n"
        "    endpoint (Sequence[float] | complex | Sequence[Sequence[float] | complex]): Segment end point or\n"
        "      list of points.\n"
        "    width (float | tuple | Expression | None): Width at the end of the segments (see Note).\n"
        "    offset (float | tuple | Expression | None): Offset at the end of the segments (see Note).\n"
        "    join_limit (float | str): Miter limit of the joins between segments, in units of the path width;\n"
        "      a negative value never bevels; ``'round'`` makes round joins.\n"
        "    relative (bool): Point coordinates are relative to the current path end.\n"
        SECTION_EVALS_ARGS
        "Returns:\n    Path: This path.\n\n"
        "Note:\n"
        "    Width and offset can be a number (linear transition from the current value), a tuple\n"
        "    ``(value, kind)`` or ``(start, end, kind)`` with kind ``'constant'``, ``'linear'`` or\n"
        "    ``'smooth'``, a tuple of two expression texts ``(value, derivative)`` in the variable ``u``,\n"
        "    or an Expression of one parameter whose last two expressions are the value and its derivative.\n\n"
        "Examples:\n"
        "    >>> path = lm.Path((0, 0), 0.5).segment([(10, 0), (10, 6)], 1)"),
    LUMORA_METHOD(
        "arc", path_arc,
        "arc(self, initial_angle, final_angle, radius=None, rotation=0, euler_fraction=None, endpoint=None, "
        "width=None, offset=None, min_evals=0, max_evals=10000)\n--\n\n"
        "Add a circular, elliptical or Euler arc to this path.\n\n"
        "Args:\n"
        "    initial_angle (float): Polar angle (in degrees) of the arc start seen from its center.\n"
        "    final_angle (float): Polar angle (in degrees) of the arc end; the arc runs counter-clockwise when it\n"
        "      is larger than ``initial_angle``.\n"
        "    radius (float | Sequence[float] | None): Arc radius, or the two radii of an elliptical arc. If\n"
        "      ``None``, ``config.default_kwargs['Path']['radius']`` is used.\n"
        "    rotation (float): Rotation (in degrees) of the ellipse axes.\n"
        "    euler_fraction (float | None): Fraction of the bend spent on each Euler (clothoid) transition.\n"
        "    endpoint (Sequence[float] | complex | None): Exact end point; the arc is corrected to end there.\n"
        "    width (float | tuple | Expression | None): Width at the end of the arc (see ``segment``).\n"
        "    offset (float | tuple | Expression | None): Offset at the end of the arc (see ``segment``).\n"
        SECTION_EVALS_ARGS
        "Returns:\n    Path: This path."),
    LUMORA_METHOD(
        "turn", path_turn,
        "turn(self, angle, radius=None, euler_fraction=None, endpoint=None, width=None, offset=None, "
        "min_evals=0, max_evals=10000)\n--\n\n"
        "Add a turn from the current path direction.\n\n"
        "Args:\n"
        "    angle (float): Turning angle (in degrees); positive to the left.\n"
        "    radius (float | None): Turn radius (``config.default_kwargs`` when ``None``).\n"
        "    euler_fraction (float | None): Fraction of the turn spent on each Euler transition.\n"
        "    endpoint (Sequence[float] | complex | None): Exact end point; the turn is corrected to end there.\n"
        "    width (float | tuple | Expression | None): Width at the end of the turn (see ``segment``).\n"
        "    offset (float | tuple | Expression | None): Offset at the end of the turn (see ``segment``).\n"
        SECTION_EVALS_ARGS
        "Returns:\n    Path: This path."),
    LUMORA_METHOD(
        "s_bend", path_s_bend,
        "s_bend(self, endpoint, euler_fraction=None, direction=None, width=None, offset=None, relative=False, "
        "min_evals=0, max_evals=10000)\n--\n\n"
        "Add an S bend of two equal opposite arcs, leaving in the direction the path arrives.\n\n"
        "Args:\n"
        "    endpoint (Sequence[float] | complex): End point of the bend.\n"
        "    euler_fraction (float | None): Fraction of each arc spent on each Euler transition.\n"
        "    direction (Sequence[float] | complex | None): Direction of the bend's ends (the current path\n"
        "      direction when ``None``).\n"
        "    width (float | tuple | Expression | None): Width at the end of the bend (see ``segment``).\n"
        "    offset (float | tuple | Expression | None): Offset at the end of the bend (see ``segment``).\n"
        "    relative (bool): The end point is relative to the current path end.\n"
        "    min_evals (int): Minimal number of evaluations of the sections.\n"
        "    max_evals (int): Maximal number of evaluations of the sections.\n\n"
        "Returns:\n    Path: This path."),
    LUMORA_METHOD(
        "bezier", path_bezier,
        "bezier(self, controls, width=None, offset=None, relative=False, min_evals=0, max_evals=10000)\n--\n\n"
        "Add a Bézier curve from the current path end.\n\n"
        "Args:\n"
        "    controls (Sequence[Sequence[float] | complex]): Control points after the current end; the last one\n"
        "      is the end of the curve.\n"
        "    width (float | tuple | Expression | None): Width at the end of the curve (see ``segment``).\n"
        "    offset (float | tuple | Expression | None): Offset at the end of the curve (see ``segment``).\n"
        "    relative (bool): Control points are relative to the current path end.\n"
        SECTION_EVALS_ARGS
        "Returns:\n    Path: This path."),
    LUMORA_METHOD(
        "parametric", path_parametric,
        "parametric(self, position, gradient=None, width=None, offset=None, relative=True, min_evals=0, "
        "max_evals=10000)\n--\n\n"
        "Add a curve given by expressions of the parameter ``u`` from 0 to 1.\n\n"
        "Args:\n"
        "    position (tuple[str | float, str | float] | Expression): Curve position ``(x, y)`` as expression\n"
        "      texts or constants, or an Expression of one parameter whose last four expressions are x, y and\n"
        "      their derivatives.\n"
        "    gradient (tuple[str | float, str | float] | None): Derivatives ``(dx/du, dy/du)`` (``None`` with an\n"
        "      Expression).\n"
        "    width (float | tuple | Expression | None): Width at the end of the curve (see ``segment``).\n"
        "    offset (float | tuple | Expression | None): Offset at the end of the curve (see ``segment``).\n"
        "    relative (bool): The curve is placed at the current path end.\n"
        SECTION_EVALS_ARGS
        "Returns:\n    Path: This path.\n\n"
        "Examples:\n"
        "    >>> path = lm.Path((0, 0), 0.5).parametric((\"10 * u\", \"sin(6.283 * u)\"), (10, \"6.283 * cos(6.283 * u)\"))"),
    LUMORA_METHOD("spine", (path_line<0, 0>),
                  "spine(self)\n--\n\nVertices of the path spine.\n\nReturns:\n    ndarray: Spine vertices, shape "
                  "(N, 2)."),
    LUMORA_METHOD("center", (path_line<0, 1>),
                  "center(self)\n--\n\nVertices of the path center line (the spine shifted by the offset).\n\n"
                  "Returns:\n    ndarray: Center vertices, shape (N, 2)."),
    LUMORA_METHOD("left_vertices", (path_line<1, 1>),
                  "left_vertices(self)\n--\n\nVertices of the left edge of the path.\n\n"
                  "Returns:\n    ndarray: Left edge vertices, shape (N, 2)."),
    LUMORA_METHOD("right_vertices", (path_line<-1, 1>),
                  "right_vertices(self)\n--\n\nVertices of the right edge of the path.\n\n"
                  "Returns:\n    ndarray: Right edge vertices, shape (N, 2)."),
    LUMORA_METHOD(
        "at", path_at,
        "at(self, u, output='all')\n--\n\n"
        "Position, width, offset and gradient of the spine at a path parameter.\n\n"
        "Args:\n"
        "    u (float): Path parameter, from 0 to ``size``; the integral part selects the section.\n"
        "    output (str): One of ``'all'``, ``'position'``, ``'width'``, ``'offset'`` or ``'gradient'``.\n\n"
        "Returns:\n"
        "    tuple[ndarray, float, float, ndarray] | ndarray | float: ``(position, width, offset, gradient)``\n"
        "    or the selected item."),
    LUMORA_METHOD("length", path_length,
                          "length(self, include_offset=True)\n--\n\nLength of the path.\n\n"
                          "Args:\n    include_offset (bool): Measure along the center line instead of the spine.\n\n"
                          "Returns:\n    float: Path length."),
    LUMORA_METHOD(
        "interpolate", path_interpolate,
        "interpolate(self, distances, include_offset=True, output='all')\n--\n\n"
        "Positions, widths, offsets and unit gradients at distances along the path.\n\n"
        "Args:\n"
        "    distances (float | Sequence[float]): Distances from the start; clamped to the path length.\n"
        "    include_offset (bool): Measure and evaluate along the center line instead of the spine.\n"
        "    output (str): One of ``'all'``, ``'position'``, ``'width'``, ``'offset'`` or ``'gradient'``.\n\n"
        "Returns:\n"
        "    tuple[ndarray, ndarray, ndarray, ndarray] | ndarray: ``(positions, widths, offsets, gradients)``\n"
        "    or the selected item."),
    LUMORA_METHOD(
        "_integration_points", path_integration_points,
        "_integration_points(self, width_rtol=0, offset_rtol=0, curvature_rtol=0, include_offset=True)\n--\n\n"
        "Sample points along the path refined by relative changes of width, offset and curvature.\n\n"
        "Returns:\n"
        "    tuple[ndarray, ...]: Lengths, positions, unit directions, curvatures, widths and offsets."),
    LUMORA_STRUCTURE_TRANSFORM_METHODS("Path", "Sequence[float, float] | complex"),
    LUMORA_STRUCTURE_SVG_METHOD,
    LUMORA_TABLE_END,
};

// Descriptions an attribute shares with the constructor argument of the same name.
#define ABOUT_SCALE_PROFILE "Scale width and offset when the path is scaled."

// An attribute backed by more than a plain field takes two helpers: Start and Caps read and change
// the Path, while StartPoint and CapTuple convert to and from Python values. Changing
// scale_profile also clears the caches, as changing the caps does.
PyGetSetDef path_getset[] = {
    LUMORA_STRUCTURE_LEADING_ATTRIBUTES,
    LUMORA_STRUCTURE_MID_ATTRIBUTES,
    LUMORA_READONLY_ACCESS("size", Path, Accessor<&Path::total_size>, Integer,
                           "int: Number of path parameter units: the range of ``u`` in ``at``."),
    LUMORA_ACCESS("origin", Path, Start, StartPoint, "ndarray: Start point of the path."),
    LUMORA_ACCESS("caps", Path, Caps, CapTuple,
                  "tuple: Cap of each end: an extension (fraction of the path width) or ``'round'``."),
    LUMORA_FIELD_THEN("scale_profile", Path, scale_profile, Truth, clear_caches, "bool: " ABOUT_SCALE_PROFILE),
    LUMORA_ATTRIBUTES_END,
};

// The length in the example is the sum of the two segments, 10 + 6 = 16. The offset is 0 there, so
// measuring along the center line or the spine makes no difference.
const char* const PATH_DOC =
    "Path(origin, width, offset=0, caps=(0, 0), scale_profile=True)\n--\n\n"
    "Path object: a chain of sections with width and offset profiles.\n\n"
    "Args:\n"
    "    origin (Sequence[float] | complex): Path start point.\n"
    "    width (float): Initial path width.\n"
    "    offset (float): Initial lateral offset of the path (positive to the left).\n"
    "    caps (float | str | Sequence[float | str]): Cap of both ends, or of the start and the end: an\n"
    "      extension as a fraction of the path width, or ``'round'``.\n"
    "    scale_profile (bool): " ABOUT_SCALE_PROFILE "\n\n"
    "Examples:\n"
    "    >>> path = lm.Path((0, 0), 0.5).segment([(10, 0), (10, 6)], 1)\n"
    "    >>> path.length()\n"
    "    16.0";

}  // namespace

// Creation stores the result of empty_path before path_init runs, so a method called on an object
// made with __new__ alone meets a path of width 0 at the origin and not a null pointer.
LUMORA_WRAPPER_TYPE(Path, "lumora.Path", PATH_DOC, path_methods, path_getset, path_init,
                    wrapper_new_holding<empty_path>, structure_richcompare)

}  // namespace lumo::py
