// _match_geometry: lengthens finished route components of one matching group in place, through the
// caller's measure, stub maker, waypoint applier and reverter.

#include <cmath>
#include <memory>
#include <vector>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/design/component.h"
#include "bindings/geometry/structure.h"
#include "bindings/routing/arguments.h"
#include "bindings/routing/match_geometry.h"
#include "bindings/routing/match_arguments.h"
#include "bindings/routing/obstacles.h"
#include "design/component.h"
#include "design/port.h"
#include "design/reference.h"
#include "routing/matching/geometric_matching.h"

namespace lumo::py {

namespace {

// The tuple positions are read by fixed number in match_geometry_function, 0 to 15, so adding or
// removing an argument means changing this count, the error text and those numbers together.
constexpr Py_ssize_t ARGUMENT_COUNT = 16;

// The first exception raised by one of the caller's callables. It is taken out of the interpreter so that
// the undo can still call the reverter, and put back when the call ends; once one is held, the measure,
// stub maker and waypoint applier are not called again.
class RaisedError {
public:
    RaisedError() = default;
    // The three pointers are owned references, so a copied object would release them a second time
    // in its destructor.
    RaisedError(const RaisedError&) = delete;
    RaisedError& operator=(const RaisedError&) = delete;
    ~RaisedError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    // Takes the pending exception (a later one is dropped while the first is held).
    void take() {
        // Safe to call when nothing is pending, which lets callers use it after any failure
        // without first asking whether Python raised.
        if (!PyErr_Occurred()) return;
        if (type_) {
            PyErr_Clear();
            return;
        }
        // PyErr_Fetch hands over ownership and clears the interpreter's indicator, so further
        // Python calls can run as if nothing had failed.
        PyErr_Fetch(&type_, &value_, &traceback_);
    }
    bool held() const { return type_ != nullptr; }
    // Sets the held exception again; true when there was one.
    bool restore() {
        if (!type_) return false;
        // PyErr_Restore takes over the three references. The pointers are cleared next so that the
        // destructor does not release them again and held() becomes false.
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
        return true;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// The caller's callables (borrowed from the argument tuple, which outlives the call).
struct Callables {
    PyObject* measure = nullptr;
    PyObject* make_stub = nullptr;
    PyObject* apply_waypoints = nullptr;
    PyObject* revert = nullptr;
    RaisedError raised;

    // NAN stands for every failure here: an exception already held, a failed conversion, a call
    // that raised, or a result that is not a number.
    double measure_length(const std::shared_ptr<Component>& component) {
        if (raised.held()) return NAN;
        PyRef object(to_python(component));
        PyRef result(object ? PyObject_CallOneArg(measure, object.get()) : nullptr);
        // PyFloat_AsDouble returns -1.0 on failure, so a measure that returns a string would look
        // like a length of -1.0. The error check below turns that into NAN.
        const double value = result ? PyFloat_AsDouble(result.get()) : NAN;
        if (PyErr_Occurred()) {
            raised.take();
            return NAN;
        }
        return value;
    }

    std::shared_ptr<Component> stub(const Port& a, const Port& b, double radius) {
        if (raised.held()) return nullptr;
        // The engine lends its ports by reference, so each is copied into its own shared object
        // before Python sees it; the stub maker may then keep or change it freely. Each step runs
        // only if the one before it succeeded, which leaves a single null test at the end.
        PyRef first(to_python(std::make_shared<Port>(a)));
        PyRef second(first ? to_python(std::make_shared<Port>(b)) : nullptr);
        PyRef number(second ? PyFloat_FromDouble(radius) : nullptr);
        PyRef result(number ? PyObject_CallFunctionObjArgs(make_stub, first.get(), second.get(), number.get(), nullptr)
                            : nullptr);
        if (!result) {
            raised.take();
            return nullptr;
        }
        // A result that is not a Component comes back as a null pointer, the same answer as a
        // failed call.
        return component_from_python(result.get());
    }

    bool waypoints(const std::shared_ptr<Component>& component, const CentreLine& points) {
        if (raised.held()) return false;
        PyRef object(to_python(component));
        PyRef list(object ? PyList_New(Py_ssize_t(points.size())) : nullptr);
        // A point that cannot be built empties the list, which ends the loop and skips the call
        // below, so the applier never receives a partly filled list.
        for (std::size_t i = 0; list && i < points.size(); i++) {
            PyObject* point = Py_BuildValue("(dd)", points[i].x, points[i].y);
            if (!point) list.reset();
            else PyList_SET_ITEM(list.get(), Py_ssize_t(i), point);
        }
        // Only success or failure is read from the result; whatever value the applier returns is
        // dropped.
        PyRef result(list ? PyObject_CallFunctionObjArgs(apply_waypoints, object.get(), list.get(), nullptr) : nullptr);
        if (!result) {
            raised.take();
            return false;
        }
        return true;
    }

    // Called during the undo as well: a held exception stays aside meanwhile.
    bool revert_route(uint64_t index) {
        // There is no held() test, unlike in the three callables above, so routes can still be
        // restored after a failure. If the reverter raises as well, take() drops its exception and
        // the first one is what the caller sees.
        PyRef number(PyLong_FromUnsignedLongLong(index));
        PyRef result(number ? PyObject_CallOneArg(revert, number.get()) : nullptr);
        if (!result) {
            raised.take();
            return false;
        }
        return true;
    }

    bool is_interrupted() {
        // An exception left pending by other code is collected here too, so the engine learns of
        // it at its next poll even if it came from none of the four callables.
        raised.take();
        return raised.held();
    }
};

// One number for both axes, or a tuple (x, y).
bool parse_index(PyObject* object, DoublePoint& out) {
    StraightIndex index;
    if (!parse_straight_index(object, index)) return false;
    out = {index.x, index.y};
    return true;
}

bool finite_values(const std::vector<double>& values, const char* name) {
    for (double value : values)
        if (!std::isfinite(value)) {
            PyErr_Format(PyExc_ValueError, "'%s' must be finite.", name);
            return false;
        }
    return true;
}

PyObject* census_to_dict(const BendCensusList& census) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, count] : census) {
        // PyDict_SetItemString adds its own reference, so the local one is released by PyRef on
        // each pass. On failure the partly filled dictionary is freed the same way.
        PyRef value(PyLong_FromUnsignedLongLong(count));
        if (!value || PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Appends the boxes of one obstacle item; false when the item gives none.
bool item_boxes(PyObject* item, std::vector<DoubleBox>& boxes, const GeometryContext& context, ErrorHandler& error) {
    // Bounds come in integer grid coordinates, while the engine's obstacle boxes are in user
    // coordinates.
    const auto user_box = [](const IntBox& box) {
        return DoubleBox{{user_coordinate(box.min.x), user_coordinate(box.min.y)},
                         {user_coordinate(box.max.x), user_coordinate(box.max.y)}};
    };
    if (auto component = component_from_python(item)) {
        // A component can add several boxes, whereas a structure adds one and a reference at most
        // one.
        const std::vector<DoubleBox> found = component_obstacle_boxes(*component, context, error);
        boxes.insert(boxes.end(), found.begin(), found.end());
        return true;
    }
    if (auto structure = structure_from_python(item)) {
        boxes.push_back(user_box(structure->bounds(context, error)));
        return true;
    }
    if (PyObject_TypeCheck(item, &python_type<Reference>())) {
        HierarchyWalk walk;
        const IntBox box = core_of<Reference>(item).bounds(false, nullptr, walk, context, error);
        // A reference with empty bounds adds no box but still counts as recognised, so the caller
        // goes on to pass its warnings along.
        if (!box.is_empty()) boxes.push_back(user_box(box));
        return true;
    }
    return false;
}

}  // namespace

// _match_geometry(routes, targets, radius, parametric, container, obstacles, measure, stub_maker,
// waypoint_applier, reverter, tolerance, straight_index, spacing, bends, insert_index, min_gap)
PyObject* match_geometry_function(PyObject*, PyObject* args) {
    // This check comes first because arg() uses PyTuple_GET_ITEM, which does no bounds check.
    if (PyTuple_GET_SIZE(args) != ARGUMENT_COUNT) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 16 arguments.");
        return nullptr;
    }
    const auto arg = [args](Py_ssize_t i) { return PyTuple_GET_ITEM(args, i); };
    SpliceContext context;
    context.geometry = geometry_context();

    PyRef routes(PySequence_Fast(arg(0), "'routes' must be a sequence of components."));
    if (!routes) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(routes.get()); i++) {
        auto route = component_from_python(PySequence_Fast_GET_ITEM(routes.get(), i));
        if (!route) {
            PyErr_SetString(PyExc_TypeError, "Each route must be a Component instance.");
            return nullptr;
        }
        context.routes.push_back(std::move(route));
    }
    if (!parse_doubles(arg(1), "targets", context.targets)) return nullptr;
    if (!parse_doubles(arg(2), "radius", context.radius)) return nullptr;
    // parse_int64s signals failure only through the Python error state, so the test follows the
    // loop.
    for (int64_t flag : parse_int64s(arg(3), "parametric", true)) context.parametric.push_back(flag != 0);
    if (PyErr_Occurred()) return nullptr;

    // A plain -1.0 is a possible value as well as the failure result, so the error state decides
    // here and in the conversions below.
    context.tolerance = PyFloat_AsDouble(arg(10));
    if (PyErr_Occurred() || !parse_index(arg(11), context.straight_index)) return nullptr;
    context.spacing = PyFloat_AsDouble(arg(12));
    if (PyErr_Occurred()) return nullptr;
    const long long bends = PyLong_AsLongLong(arg(13));
    if (PyErr_Occurred() || !parse_index(arg(14), context.insert_index)) return nullptr;
    context.min_gap = PyFloat_AsDouble(arg(15));
    if (PyErr_Occurred()) return nullptr;
    // Values other than 1 and 2 become 0. The test is made on the wide integer because a direct
    // cast would wrap: 257 would turn into 1.
    context.bends = bends == 1 || bends == 2 ? uint8_t(bends) : 0;

    // The engine reads one target per route (the largest one under `equal`).
    if (context.bends != 2 && context.targets.size() != context.routes.size()) {
        PyErr_SetString(PyExc_ValueError, "'targets' must have one value per route.");
        return nullptr;
    }
    if (context.bends == 2 && context.targets.empty()) {
        PyErr_SetString(PyExc_ValueError, "'targets' cannot be empty.");
        return nullptr;
    }
    if (!finite_values(context.targets, "targets") || !finite_values({context.tolerance}, "tolerance")) return nullptr;

    // One collector for the rest of the call; each of its warnings is issued once.
    ErrorHandler error;
    std::size_t issued = 0;
    // The empty layer list asks for polygons on every layer. A failure may have set a Python error
    // or only filled the collector; in the second case its message becomes a RuntimeError.
    if (!parse_obstacles(arg(5), {}, context.obstacle_polygons, context.geometry, error)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return nullptr;
    }
    if (pass_collected(error, issued)) return nullptr;

    PyRef items(PySequence_Fast(arg(5), "'obstacles' must be a sequence."));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); i++) {
        std::vector<DoubleBox> boxes;
        if (!item_boxes(PySequence_Fast_GET_ITEM(items.get(), i), boxes, context.geometry, error)) continue;
        // Checked per item, before its boxes are added, so an error or a warning turned into an
        // exception stops the call while the routes are still untouched.
        if (pass_collected(error, issued)) return nullptr;
        context.obstacle_boxes.insert(context.obstacle_boxes.end(), boxes.begin(), boxes.end());
    }
    // The container is optional: an argument that is not a component, such as None, is passed over
    // without an error.
    if (auto container = component_from_python(arg(4))) {
        const std::vector<DoubleBox> boxes = host_obstacle_boxes(*container, context.routes, context.geometry, error);
        if (pass_collected(error, issued)) return nullptr;
        context.obstacle_boxes.insert(context.obstacle_boxes.end(), boxes.begin(), boxes.end());
    }

    Callables callables{arg(6), arg(7), arg(8), arg(9), {}};
    // The lambdas hold callables by reference, which works because it lives on this stack frame
    // until after match_geometry returns.
    context.measure_length = [&](const std::shared_ptr<Component>& c) { return callables.measure_length(c); };
    context.make_stub = [&](const Port& a, const Port& b, double r) { return callables.stub(a, b, r); };
    context.apply_waypoints = [&](const std::shared_ptr<Component>& c, const CentreLine& p) {
        return callables.waypoints(c, p);
    };
    context.revert_route = [&](uint64_t index) { return callables.revert_route(index); };
    context.is_interrupted = [&] { return callables.is_interrupted(); };

    // Counted before the engine runs, since the routes are changed in place and the earlier
    // numbers could not be recovered afterwards.
    std::vector<int64_t> bends_before;
    for (const auto& route : context.routes) bends_before.push_back(int64_t(count_route_bends(*route, context.geometry)));

    const SpliceReport report = match_geometry(context, error);
    // Collects an exception that was still pending when the engine returned, then raises whichever
    // came first. This goes before pass_collected so that the caller's own exception wins over the
    // collector's message.
    callables.raised.take();
    if (callables.raised.restore()) return nullptr;
    if (pass_collected(error, issued)) return nullptr;

    const std::size_t count = context.routes.size();
    // Slots not yet filled are null, which list deallocation accepts, so the early returns below
    // can simply drop these lists.
    PyRef targets(PyList_New(Py_ssize_t(report.targets.size())));
    PyRef added(PyList_New(Py_ssize_t(count)));
    PyRef census(PyList_New(Py_ssize_t(count)));
    PyRef changed(PyList_New(Py_ssize_t(count)));
    if (!targets || !added || !census || !changed) return nullptr;
    for (std::size_t i = 0; i < report.targets.size(); i++) {
        PyObject* value = PyFloat_FromDouble(report.targets[i]);
        if (!value) return nullptr;
        PyList_SET_ITEM(targets.get(), Py_ssize_t(i), value);
    }
    for (std::size_t i = 0; i < count; i++) {
        const Component& route = *context.routes[i];
        // The difference is signed: a route going from 4 bends to 6 gives 2, and one going from 6
        // to 4 gives -2.
        PyObject* difference = PyLong_FromLongLong(int64_t(count_route_bends(route, context.geometry)) - bends_before[i]);
        if (!difference) return nullptr;
        PyList_SET_ITEM(added.get(), Py_ssize_t(i), difference);
        PyObject* names = census_to_dict(route_bend_census(route, context.geometry));
        if (!names) return nullptr;
        PyList_SET_ITEM(census.get(), Py_ssize_t(i), names);
        // report.changed may be shorter than the route list; routes beyond its end read as False.
        // The extra reference is needed because PyList_SET_ITEM keeps the one it is given.
        PyList_SET_ITEM(changed.get(), Py_ssize_t(i),
                        Py_NewRef(i < report.changed.size() && report.changed[i] ? Py_True : Py_False));
    }
    // The O format adds a reference, so the borrowed Py_True or Py_False is passed as it is. The N
    // format takes ownership, which is why the lists are released from their PyRef.
    return Py_BuildValue("{s:O,s:s,s:N,s:N,s:N,s:N}", "handled", report.handled ? Py_True : Py_False, "notes",
                         report.notes.c_str(), "targets", targets.release(), "added_bends", added.release(),
                         "bend_census", census.release(), "changed", changed.release());
}

}  // namespace lumo::py
