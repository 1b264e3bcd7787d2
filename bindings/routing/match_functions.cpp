// Module functions exposing the path-length matcher's building blocks: targets, insert corners and lengths, the
// bend census and the bus ride plan.

#include <cstring>
#include <memory>
#include <limits>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/result_keys.h"
#include "bindings/routing/arguments.h"
#include "bindings/routing/functions.h"
#include "bindings/routing/match_arguments.h"
#include "bindings/routing/match_geometry.h"
#include "routing/matching/match_bus.h"
#include "routing/matching/match_census.h"
#include "routing/matching/match_inserts.h"
#include "routing/matching/match_targets.h"

namespace lumo::py {

namespace {

const char* const KIND_ERROR = "Argument 'kind' must be 'trombone' or 'staircase'.";
// Insert sizes beyond this (in database units) are refused before they reach the corner arithmetic.
constexpr int64_t INSERT_LIMIT = int64_t(1) << 60;

BendGeometry bend_geometry(double bend_length, double bend_radius, double index) {
    BendGeometry geometry;
    geometry.bend_length = bend_length;
    geometry.bend_radius = bend_radius;
    geometry.x_index = index;
    geometry.y_index = index;
    geometry.index_axis = -1;
    return geometry;
}

// "trombone" or "staircase"; ValueError otherwise.
bool parse_kind(const char* kind, bool& staircase) {
    if (std::strcmp(kind, "trombone") == 0) staircase = false;
    else if (std::strcmp(kind, "staircase") == 0) staircase = true;
    else {
        PyErr_SetString(PyExc_ValueError, KIND_ERROR);
        return false;
    }
    return true;
}

PyObject* text(const std::string& value) { return PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size())); }

const char* const RESOLVE_TARGETS_DOC = "_match_resolve_targets(*args)\n--\n\nInternal use.";

// _match_resolve_targets(lengths, target, offsets): the target length of each net.
PyObject* match_resolve_targets(PyObject*, PyObject* args) {
    PyObject *lengths_object = nullptr, *target_object = nullptr, *offsets_object = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:_match_resolve_targets", &lengths_object, &target_object, &offsets_object))
        return nullptr;
    std::vector<double> lengths;
    if (!parse_doubles(lengths_object, "lengths", lengths)) return nullptr;
    const std::vector<double> target = parse_match_values(target_object, "target");
    if (PyErr_Occurred()) return nullptr;
    const std::vector<double> offsets = parse_doubles(offsets_object, "offsets", false);
    if (PyErr_Occurred()) return nullptr;
    ErrorHandler error;
    const std::vector<double> targets = resolve_targets(lengths, target, offsets, error);
    if (!error.ok()) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return nullptr;
    }
    return doubles_to_tuple(targets);
}

const char* const CORNERS_DOC = "_match_corners(*args)\n--\n\nInternal use.";

// _match_corners(kind, from, to, centre, width, depth, axis, count, gap): the polyline of a leg carrying
// trombones or a staircase, as (x, y) tuples in user units.
PyObject* match_corners(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    PyObject *from_object = nullptr, *to_object = nullptr;
    double centre = 0, width = 0, depth = 0, gap = 0;
    int axis = 0, count = 0;
    if (!PyArg_ParseTuple(args, "sOOdddiid:_match_corners", &kind, &from_object, &to_object, &centre, &width, &depth,
                          &axis, &count, &gap))
        return nullptr;
    PointArg from{"from"}, to{"to"};
    if (!point_arg(from_object, &from) || !point_arg(to_object, &to)) return nullptr;
    if (axis != 0 && axis != 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'axis' must be 0 or 1.");
        return nullptr;
    }
    bool staircase = false;
    if (!parse_kind(kind, staircase)) return nullptr;
    int64_t unused = 0;
    if (!routing_length(centre, "centre", INSERT_LIMIT, unused) || !routing_length(width, "width", INSERT_LIMIT, unused) ||
        !routing_length(depth, "depth", INSERT_LIMIT, unused) || !routing_length(gap, "gap", INSERT_LIMIT, unused))
        return nullptr;
    if (!staircase && count > MAX_INSERT_COUNT) {
        PyErr_Format(PyExc_ValueError, "Argument 'count' must be at most %d.", int(MAX_INSERT_COUNT));
        return nullptr;
    }
    const GeometryContext context = geometry_context();
    const std::vector<IntPoint> points =
        staircase ? staircase_points(from.value, to.value, centre, width, depth, axis, context)
                  : trombone_points(from.value, to.value, centre, width, depth, axis, count, gap, context);
    return tuple_of(points, [](const IntPoint& point) {
        return Py_BuildValue("(dd)", from_database(point.x), from_database(point.y));
    });
}

const char* const INSERT_DOC = "_match_insert(*args)\n--\n\nInternal use.";

// _match_insert(kind, quantity, value, count, bend_length, bend_radius, index): the depth for an added
// length ("depth") or the added length of a depth ("delta").
PyObject* match_insert(PyObject*, PyObject* args) {
    const char *kind = nullptr, *quantity = nullptr;
    double value = 0, bend_length = 0, bend_radius = 0, index = 0;
    int count = 0;
    if (!PyArg_ParseTuple(args, "ssdiddd:_match_insert", &kind, &quantity, &value, &count, &bend_length, &bend_radius,
                          &index))
        return nullptr;
    bool staircase = false;
    if (!parse_kind(kind, staircase)) return nullptr;
    const BendGeometry geometry = bend_geometry(bend_length, bend_radius, index);
    if (std::strcmp(quantity, "depth") == 0)
        return PyFloat_FromDouble(insert_depth(staircase, value, count, geometry));
    if (std::strcmp(quantity, "delta") == 0)
        return PyFloat_FromDouble(insert_added_length(staircase, value, count, geometry));
    PyErr_SetString(PyExc_ValueError, "Argument 'quantity' must be 'depth' or 'delta'.");
    return nullptr;
}

const char* const CENSUS_PLAN_DOC = "_match_census_plan(*args)\n--\n\nInternal use.";

PyObject* ints_to_tuple(const std::vector<int32_t>& values) {
    const std::size_t n = values.size();
    PyRef tuple(PyTuple_New(Py_ssize_t(n)));
    if (!tuple) return nullptr;
    // Bend counts repeat: small ones are made once per call, and their uses are counted (in interleaved
    // counters, so that uses of one value do not wait on each other) and added to their references at once.
    constexpr uint32_t CACHED = 64;
    constexpr std::size_t LANES = 4;
    PyObject* cache[CACHED] = {};
    Py_ssize_t uses[LANES][CACHED] = {};
    PyObject** items = &PyTuple_GET_ITEM(tuple.get(), 0);
    bool ok = true;
    for (std::size_t i = 0; i < n; i++) {
        const int32_t value = values[i];
        PyObject* item = nullptr;
        if (uint32_t(value) < CACHED) {
            item = cache[value];
            if (!item) item = cache[value] = PyLong_FromLong(value);
            uses[i % LANES][value] += item != nullptr;
        } else {
            item = PyLong_FromLong(value);
        }
        if (!item) {
            ok = false;
            break;
        }
        items[i] = item;
    }
    for (uint32_t value = 0; value < CACHED; value++) {
        PyObject* item = cache[value];
        if (!item) continue;
        Py_ssize_t count = 0;
        for (std::size_t lane = 0; lane < LANES; lane++) count += uses[lane][value];
        for (; count > 0; count--) Py_INCREF(item);
        Py_DECREF(item);
    }
    return ok ? tuple.release() : nullptr;
}

const ResultKeys<5> census_keys({"handled", "notes", "bend_count", "target", "added_bends"});

// _match_census_plan(lengths, bend_counts, bend_length, bend_radius, index, tolerance): the common bend count
// and target of a group under the equal-bends contract.
PyObject* match_census_plan(PyObject*, PyObject* args) {
    PyObject *lengths_object = nullptr, *bends_object = nullptr;
    double bend_length = 0, bend_radius = 0, index = 0, tolerance = 0;
    if (!PyArg_ParseTuple(args, "OOdddd:_match_census_plan", &lengths_object, &bends_object, &bend_length,
                          &bend_radius, &index, &tolerance))
        return nullptr;
    // A float array is read in place, after the bend counts are parsed: that can run Python code which resizes
    // the array.
    std::vector<double> lengths_read;
    std::span<const double> lengths;
    PyRef lengths_array(as_numpy_array(lengths_object, NPY_DOUBLE, 1));
    if (!lengths_array && !parse_doubles(lengths_object, "lengths", lengths_read)) return nullptr;
    // Bend counts are 32-bit; larger values would wrap into other counts.
    std::vector<int32_t> counts;
    Py_ssize_t wide = -1;
    if (!parse_int32s(bends_object, "bend_counts", counts, wide)) return nullptr;
    if (lengths_array) {
        auto* a = reinterpret_cast<PyArrayObject*>(lengths_array.get());
        lengths = {static_cast<const double*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0))};
    } else {
        lengths = lengths_read;
    }
    if (lengths.size() != counts.size()) {
        PyErr_SetString(PyExc_ValueError, "'lengths' and 'bend_counts' must have the same size.");
        return nullptr;
    }
    if (wide >= 0) {
        PyErr_Format(PyExc_ValueError, "'bend_counts[%zd]' is out of range.", wide);
        return nullptr;
    }
    const BendCensus census = bend_count(lengths, counts, bend_geometry(bend_length, bend_radius, index), tolerance);
    return census_keys.dict(PyBool_FromLong(census.ok), text(census.notes), PyLong_FromLong(census.bend_count),
                     PyFloat_FromDouble(census.target), ints_to_tuple(census.added_bends));
}

const char* const RIDE_BUS_DOC = "_match_ride_bus(*args)\n--\n\nInternal use.";

// A point of a net: a complex number or two numbers, in database units. Plain float pairs are read directly
// and their coordinates kept in given (borrowed), else given holds null.
bool net_point(PyObject* object, const char* name, IntPoint& out, PyObject** given) {
    given[0] = given[1] = nullptr;
    if (PyTuple_CheckExact(object) && PyTuple_GET_SIZE(object) == 2) {
        PyObject* x = PyTuple_GET_ITEM(object, 0);
        PyObject* y = PyTuple_GET_ITEM(object, 1);
        if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) {
            given[0] = x;
            given[1] = y;
            const double u = PyFloat_AS_DOUBLE(x), v = PyFloat_AS_DOUBLE(y);
            return (quick_to_database(u, out.x) && quick_to_database(v, out.y)) || point_to_database({u, v}, name, out);
        }
    }
    PointArg point{name};
    if (!point_arg(object, &point)) return false;
    out = point.value;
    return true;
}

// A tuple of levels; a level equal to the coordinate it was read from (a point already on the database
// grid) is that float object again.
// given[4 i] is the float level i was read from, or null.
PyObject* levels_to_tuple(const std::vector<double>& values, PyObject* const* given) {
    PyRef tuple(PyTuple_New(Py_ssize_t(values.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < values.size(); i++) {
        PyObject* item = given[4 * i];
        double level = 0.0;
        if (item) level = PyFloat_AS_DOUBLE(item);
        if (item && std::memcmp(&level, &values[i], sizeof(double)) == 0) Py_INCREF(item);
        else if (!(item = PyFloat_FromDouble(values[i]))) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(i), item);
    }
    return tuple.release();
}

const ResultKeys<11> ride_keys({"handled", "notes", "target", "axis", "source", "goal", "source_levels",
                                "goal_levels", "rides", "source_risers", "goal_risers"});

// _match_ride_bus(nets, target, gap, bend_length, bend_radius, index=1.0): the bus ride of an ordered fan of
// nets given as (source, goal) pairs, or None when they form no fan.
PyObject* match_ride_bus(PyObject*, PyObject* args) {
    PyObject* nets_object = nullptr;
    double target = 0, gap = 0, bend_length = 0, bend_radius = 0, index = 1.0;
    if (!PyArg_ParseTuple(args, "Odddd|d:_match_ride_bus", &nets_object, &target, &gap, &bend_length, &bend_radius,
                          &index))
        return nullptr;
    if (!PySequence_Check(nets_object) || PyUnicode_Check(nets_object)) {
        PyErr_SetString(PyExc_TypeError, "'nets' must be a sequence.");
        return nullptr;
    }
    // A tuple holds the nets while their points are read (reading a point may run Python code that changes
    // a list of nets).
    PyRef nets(sequence_items(nets_object, "'nets' must be a sequence."));
    if (!nets) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(nets.get());
    std::vector<CensusEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    // The coordinates read as plain floats, x and y of each source and goal (borrowed from nets); net_point
    // sets each (no need to clear them first).
    std::unique_ptr<PyObject*[]> given(new PyObject*[4 * static_cast<std::size_t>(count)]);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* item = PyTuple_GET_ITEM(nets.get(), i);
        PyObject *source = nullptr, *goal = nullptr;
        if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
            source = PyTuple_GET_ITEM(item, 0);
            goal = PyTuple_GET_ITEM(item, 1);
        } else if (!PyTuple_Check(item)) {
            PyErr_Format(PyExc_TypeError, "'nets[%zd]' must be a tuple (source, goal).", i);
            return nullptr;
        } else if (!PyArg_ParseTuple(item, "OO", &source, &goal)) {
            return nullptr;
        }
        CensusEntry& entry = entries.emplace_back();
        PyObject** coordinates = given.get() + 4 * i;
        if (!net_point(source, "source", entry.start, coordinates) ||
            !net_point(goal, "goal", entry.end, coordinates + 2))
            return nullptr;
    }
    BusFan fan;
    if (!describe_fan(entries, fan)) Py_RETURN_NONE;
    const RidePlan plan =
        plan_ride(fan, entries, target, gap, bend_geometry(bend_length, bend_radius, index), {}, geometry_context());
    // Levels are across the fan: y for axis 0, x for axis 1.
    const std::size_t across = fan.axis == 0 ? 1 : 0;
    return ride_keys.dict(PyBool_FromLong(plan.ok), text(plan.notes), PyFloat_FromDouble(plan.target),
                     PyLong_FromLong(fan.axis), PyFloat_FromDouble(fan.source), PyFloat_FromDouble(fan.goal),
                     levels_to_tuple(fan.source_levels, given.get() + across),
                     levels_to_tuple(fan.goal_levels, given.get() + 2 + across), doubles_to_tuple(plan.rides),
                     doubles_to_tuple(plan.source_risers), doubles_to_tuple(plan.goal_risers));
}

}  // namespace

LUMORA_FUNCTION_TABLE(match_functions,
    LUMORA_METHOD("_match_geometry", match_geometry_function, MATCH_GEOMETRY_DOC),
    LUMORA_METHOD("_match_resolve_targets", match_resolve_targets, RESOLVE_TARGETS_DOC),
    LUMORA_METHOD("_match_corners", match_corners, CORNERS_DOC),
    LUMORA_METHOD("_match_insert", match_insert, INSERT_DOC),
    LUMORA_METHOD("_match_census_plan", match_census_plan, CENSUS_PLAN_DOC),
    LUMORA_METHOD("_match_ride_bus", match_ride_bus, RIDE_BUS_DOC))

}  // namespace lumo::py
