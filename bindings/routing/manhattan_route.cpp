// _route: a Manhattan route between the two ports of a route component, through optional waypoints, with
// sections made by the caller's callables.

#include <bit>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/design/component.h"
#include "bindings/routing/arguments.h"
#include "bindings/routing/functions.h"
#include "design/component.h"
#include "routing/builder/manhattan_route.h"

namespace lumo::py {

namespace {

// A section callable with the dict it is called with; parameters are written into the caller's dict,
// which keeps the last ones.
struct SectionCallable {
    // Both pointers are borrowed from the argument tuple, which keeps them alive for the length of
    // the call.
    PyObject* function;
    PyObject* kwargs;
    const char* name;
};

// The caller's three makers with the sections made so far in this call: each set of parameters is made
// once. Held objects are released with the maker, at the end of the call.
class PythonManhattanMaker : public ManhattanSectionMaker {
public:
    PythonManhattanMaker(SectionCallable straight, SectionCallable bend, SectionCallable s_bend)
        : straight_(straight), bend_(bend), s_bend_(s_bend) {}

    // The key holds the length in integer database units, so equal lengths match exactly; the
    // callable receives it converted back by from_database.
    std::shared_ptr<Component> straight(int64_t length, ErrorHandler&) override {
        return made({Kind::Straight, length, 0}, straight_, {{"length", from_database(length)}});
    }
    // The bit pattern also lets a double fit the integer key. As a result 0.0 and -0.0, which
    // compare equal, are made as two separate sections.
    std::shared_ptr<Component> bend(double angle, ErrorHandler&) override {
        // Angles are told apart by their bits.
        return made({Kind::Bend, std::bit_cast<int64_t>(angle), 0}, bend_, {{"angle", angle}});
    }
    std::shared_ptr<Component> s_bend(int64_t length, int64_t offset, ErrorHandler&) override {
        return made({Kind::SBend, length, offset}, s_bend_,
                    {{"length", from_database(length)}, {"offset", from_database(offset)}});
    }
    // Returns false when a warnings filter has turned the warning into an exception; the message
    // is then recorded in error as well, so both channels show the failure.
    bool warn(const std::string& message, ErrorHandler& error) override {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 3) == 0) return true;
        error.set_error(std::string(message));
        return false;
    }

private:
    enum class Kind { Straight, Bend, SBend };
    struct Key {
        Kind kind;
        int64_t first;
        int64_t second;
        // The kind takes part in the order, so a straight of length 500 and an S bend of length
        // 500 with offset 0 stay separate entries although their numbers agree.
        bool operator<(const Key& other) const {
            return std::tie(kind, first, second) < std::tie(other.kind, other.first, other.second);
        }
    };
    struct Parameter {
        const char* name;
        double value;
    };

    SectionCallable straight_, bend_, s_bend_;
    // Owns a reference to each Python result, so a section found again is the same object the
    // callable returned the first time.
    std::map<Key, PyRef> sections_;

    std::shared_ptr<Component> made(const Key& key, const SectionCallable& callable,
                                    std::initializer_list<Parameter> parameters) {
        // A repeated key neither calls the function nor touches its dict. After lengths 10, 20 and
        // 10 the dict therefore still holds 20, the last length that was really made.
        if (auto it = sections_.find(key); it != sections_.end()) return component_from_python(it->second.get());
        for (const Parameter& parameter : parameters) {
            PyRef value(PyFloat_FromDouble(parameter.value));
            // Overwrites an entry of the same name and leaves the caller's other entries to be
            // passed along. The dict takes its own reference, so value can release its own.
            if (!value || PyDict_SetItemString(callable.kwargs, parameter.name, value.get()) < 0) return nullptr;
        }
        // PyObject_Call requires a tuple of positional arguments even when there are none.
        PyRef arguments(PyTuple_New(0));
        if (!arguments) return nullptr;
        PyRef result(PyObject_Call(callable.function, arguments.get(), callable.kwargs));
        if (!result) return nullptr;
        auto component = component_from_python(result.get());
        // An object of the wrong type is reported under the argument name of its callable, and is
        // not stored because the insertion comes after this test.
        if (!component) {
            PyErr_Format(PyExc_TypeError, "Expected Component instance from '%s' call.", callable.name);
            return nullptr;
        }
        sections_.emplace(key, std::move(result));
        return component;
    }
};

const char* const ROUTE_DOC = "_route(*args)\n--\n\nInternal use.";

// _route(component, radius, waypoints, straight_fn, straight_kwargs, bend_fn, bend_kwargs, s_bend_fn,
// s_bend_kwargs): the component, now holding the sections.
PyObject* route_function(PyObject*, PyObject* args, ErrorHandler& error) {
    if (PyTuple_GET_SIZE(args) != 9) return fail_with(PyExc_RuntimeError, "Expected 9 arguments.");
    PyObject* component_object = PyTuple_GET_ITEM(args, 0);
    auto component = component_from_python(component_object);
    if (!component) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    // The route runs from one port to the other, so exactly two are required before any other
    // argument is read.
    if (component->ports.size() != 2) {
        PyErr_SetString(PyExc_TypeError, "Component expected to have 2 ports.");
        return nullptr;
    }

    const double radius_value = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 1));
    if (radius_value == -1.0 && PyErr_Occurred()) {
        // MemoryError passes through unchanged; any other conversion failure is replaced by a
        // TypeError that names the argument.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Argument 'radius' must be a float.");
        }
        return nullptr;
    }
    // A negative radius so small that it rounds to zero passes the next test, while -1e20 is
    // raised to -1e13 first and still comes out negative. Infinities and NaN skip the test and go
    // on to routing_length.
    int64_t radius = 0;
    // Negative after rounding (a huge value clamped into the convertible range first).
    if (std::isfinite(radius_value) && radius_value < 0 && to_database(std::fmax(radius_value, -1e13)) < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'radius' cannot be negative.");
        return nullptr;
    }
    if (!routing_length(radius_value, "radius", MANHATTAN_COORDINATE_LIMIT, radius)) return nullptr;

    const auto points = parse_vector3_sequence(PyTuple_GET_ITEM(args, 2), "waypoints");
    if (PyErr_Occurred()) return nullptr;
    std::vector<ManhattanWaypoint> waypoints(points.size());
    for (std::size_t i = 0; i < points.size(); i++) {
        // Only x and y are lengths, converted to database units under the coordinate limit; the
        // third number is a direction and is copied as it is.
        if (!routing_length(points[i].x, "waypoints", MANHATTAN_COORDINATE_LIMIT, waypoints[i].point.x) ||
            !routing_length(points[i].y, "waypoints", MANHATTAN_COORDINATE_LIMIT, waypoints[i].point.y))
            return nullptr;
        waypoints[i].direction = points[i].z;
    }

    // Each name serves twice: in the message for an argument that is not callable, and in made for
    // a result that is not a Component.
    SectionCallable callables[3] = {{PyTuple_GET_ITEM(args, 3), PyTuple_GET_ITEM(args, 4), "straight_fn"},
                                    {PyTuple_GET_ITEM(args, 5), PyTuple_GET_ITEM(args, 6), "bend_fn"},
                                    {PyTuple_GET_ITEM(args, 7), PyTuple_GET_ITEM(args, 8), "s_bend_fn"}};
    const char* const dict_names[3] = {"straight_kwargs", "bend_kwargs", "s_bend_kwargs"};
    // All three pairs are checked before routing starts, so no callable runs when a later argument
    // is wrong. The dict check also guards the PyDict_SetItemString call in made.
    for (int i = 0; i < 3; i++) {
        if (!PyCallable_Check(callables[i].function)) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must be callable.", callables[i].name);
            return nullptr;
        }
        if (!PyDict_Check(callables[i].kwargs)) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must be a dictionary.", dict_names[i]);
            return nullptr;
        }
    }

    PythonManhattanMaker maker(callables[0], callables[1], callables[2]);
    // The router calls back into maker for its sections, so the caller's Python functions run
    // inside this call and can leave an exception set.
    const ManhattanStatus status =
        route_through_waypoints(*component, waypoints, radius, maker, geometry_context(), error);
    if (status == ManhattanStatus::NotManhattan) {
        PyErr_SetString(PyExc_ValueError, NON_MANHATTAN_MESSAGE);
        return nullptr;
    }
    // No exception is set here for the remaining failures; the report is left to the Python
    // exception already raised or to what error holds.
    if (status != ManhattanStatus::Ok) return nullptr;
    // The argument tuple only lends its items, while a return value must carry its own reference.
    // The caller gets back the very object it passed in, not a copy.
    Py_INCREF(component_object);
    return component_object;
}

}  // namespace

LUMORA_FUNCTION_TABLE(manhattan_route_functions,
    LUMORA_METHOD("_route", route_function, ROUTE_DOC))

}  // namespace lumo::py
