// _route_auto: many optical nets of one component routed on the grid router, the route components added
// to the component, and the statistics of the run.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/model.h"
#include "bindings/design/component.h"
#include "bindings/geometry/structure.h"
#include "bindings/routing/arguments.h"
#include "bindings/routing/functions.h"
#include "bindings/routing/match_arguments.h"
#include "bindings/routing/path_length_matching.h"
#include "bindings/routing/section_factories.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "design/reference.h"
#include "routing/optical/auto_route.h"
#include "routing/builder/manhattan_route.h"
#include "routing/builder/route_collisions.h"
#include "routing/optical/route_progress.h"
#include "technology/port_spec.h"

namespace lumo::py {

namespace {

// The length check in route_auto_function is what lets it read items 0 to 32 with
// PyTuple_GET_ITEM, which tests no bounds. The error text there spells the number out, so a new
// argument means changing this constant, that text and the index of whatever follows it.
constexpr Py_ssize_t ROUTE_AUTO_ARGUMENTS = 33;
// Halos of a cell reach this many cells at most, so that casting them stays proportional to the cells.
constexpr long PROXIMITY_DISTANCE_LIMIT = 1024;

// The line with two dashes ends the signature part: CPython takes the text before it as the
// function's text signature and shows the rest as its documentation.
const char* const ROUTE_AUTO_DOC = "_route_auto(*args)\n--\n\nInternal use.";

// A float argument: conversion errors propagate; NaN and infinities are refused.
bool finite_argument(PyObject* object, const char* name, double& out) {
    // PyFloat_AsDouble returns -1.0 on failure, which is also a legal value, so only the pending
    // exception tells the two apart.
    out = PyFloat_AsDouble(object);
    if (out == -1.0 && PyErr_Occurred()) return false;
    // Refusing NaN here matters to the range checks that follow in the callers: a comparison such
    // as value < 0 is false for NaN and would let it through.
    if (!std::isfinite(out)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be finite.", name);
        return false;
    }
    return true;
}

// The short circuit keeps value from being read when its conversion failed. Callers return null on
// false without setting an error of their own, so both steps have to leave an exception behind.
bool length_argument(PyObject* object, const char* name, int64_t& out) {
    double value;
    return finite_argument(object, name, value) && routing_length(value, name, MANHATTAN_COORDINATE_LIMIT, out);
}

// Takes any object by Python's truth rules, so None, 0 and an empty list give false. The test may
// run the object's own __bool__ or __len__, which can raise; out is then left as it was.
bool truth_argument(PyObject* object, bool& out) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

// One end of a net: (Reference, port name, repetition index).
bool parse_reference_port(PyObject* object, const char* name, ReferencePort& out) {
    // The size test has to come before the PyTuple_GET_ITEM calls, which check no bounds. A list
    // of three items is refused too, since only tuples and their subclasses pass.
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a tuple with a Reference, port name, and repetition index.", name);
        return false;
    }
    PyObject* reference = PyTuple_GET_ITEM(object, 0);
    if (!PyObject_TypeCheck(reference, &python_type<Reference>())) {
        PyErr_Format(PyExc_TypeError, "'%s[0]' must be a Reference instance.", name);
        return false;
    }
    PyObject* port = PyTuple_GET_ITEM(object, 1);
    if (!PyUnicode_Check(port)) {
        PyErr_Format(PyExc_TypeError, "'%s[1]' must be a port name string.", name);
        return false;
    }
    if (!python_to_utf8(port, out.port_name)) return false;
    // A failed conversion gives -1 with an exception pending, and that exception is kept. A plain
    // -1 from the caller has none pending, falls through to the next test and is reported as a
    // negative index.
    const long long index = PyLong_AsLongLong(PyTuple_GET_ITEM(object, 2));
    if (index == -1 && PyErr_Occurred()) return false;
    if (index < 0) {
        PyErr_Format(PyExc_ValueError, "'%s[2]' may not be negative.", name);
        return false;
    }
    // The type check above is what permits this cast. The net takes a shared pointer to the core,
    // so it does not depend on the Python wrapper staying alive. out is complete only when the
    // function returns true.
    out.reference = shared_core_of<Reference>(reference);
    out.repetition_index = index;
    return true;
}

// Fills nets pair by pair and empties it again when an item is bad, so the caller does not see
// half a list. The item's position goes into the error: a bad port at the second end of the third
// net is reported under the name nets[2][1].
bool parse_nets(PyObject* object, std::vector<std::pair<ReferencePort, ReferencePort>>& nets) {
    // PySequence_Fast hands back a list or tuple as it is and copies any other iterable into a
    // list; the text is the TypeError for objects that cannot be iterated. The items read from it
    // are borrowed, so this reference must stay until the loop ends.
    PyRef items(PySequence_Fast(object, "'nets' must be a sequence."));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); i++) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_TypeError, "'nets[%zd]' must be a tuple with 2 reference ports.", i);
            nets.clear();
            return false;
        }
        std::pair<ReferencePort, ReferencePort> net;
        // Large enough for the longest index: 5 characters before it, 19 digits and 4 after it
        // make 28, plus the terminator.
        char name[64];
        std::snprintf(name, sizeof name, "nets[%zd][0]", i);
        if (!parse_reference_port(PyTuple_GET_ITEM(item, 0), name, net.first)) {
            nets.clear();
            return false;
        }
        std::snprintf(name, sizeof name, "nets[%zd][1]", i);
        if (!parse_reference_port(PyTuple_GET_ITEM(item, 1), name, net.second)) {
            nets.clear();
            return false;
        }
        nets.push_back(std::move(net));
    }
    return true;
}

// With optional set, None succeeds and leaves out untouched, so an absent component is known by
// its pointer and not by the return value. Any other object that does not convert raises TypeError
// with the given message.
bool parse_component_argument(PyObject* object, const char* message, bool optional, std::shared_ptr<Component>& out) {
    if (optional && object == Py_None) return true;
    out = component_from_python(object);
    if (!out) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    return true;
}

// Structures whatever the layers; components and references on the collision layers.
bool parse_route_obstacles(PyObject* object, const std::vector<Layer>& layers, std::vector<Polygon>& out,
                           const GeometryContext& context) {
    PyRef items(PySequence_Fast(object, "'obstacles' must be a sequence."));
    if (!items) return false;
    // One collector and one counter serve all obstacles. The counter remembers how many entries
    // have been handed to Python, so a warning from the first item is not issued again after the
    // second.
    ErrorHandler conversion;
    std::size_t issued = 0;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); i++) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        // The kinds are tried in turn and the first match wins. A structure gives exactly one
        // polygon and ignores the layers, while a component or reference may add several or none,
        // depending on what it has on them.
        if (auto structure = structure_from_python(item)) {
            out.push_back(structure->to_polygon(context, conversion));
        } else if (auto component = component_from_python(item)) {
            // The polygons are moved out of the temporary vector, which spares copying their
            // vertices.
            std::vector<Polygon> polygons = component_layer_polygons(*component, layers, context, conversion);
            out.insert(out.end(), std::make_move_iterator(polygons.begin()), std::make_move_iterator(polygons.end()));
        } else if (PyObject_TypeCheck(item, &python_type<Reference>())) {
            std::vector<Polygon> polygons = reference_layer_polygons(core_of<Reference>(item), layers, context, conversion);
            out.insert(out.end(), std::make_move_iterator(polygons.begin()), std::make_move_iterator(polygons.end()));
        } else {
            PyErr_Format(PyExc_TypeError, "'obstacles[%zd]' must be a 2D structure, Component, or Reference.", i);
            return false;
        }
        // A true result means that a Python exception is now pending, for instance because
        // warnings are turned into errors, so conversion stops at this item. Polygons already
        // appended stay in out; the caller gives up the whole request.
        if (pass_collected(conversion, issued)) return false;
    }
    return true;
}

// The caller's measure of a section component; false with the Python exception pending. Nothing is called
// once an exception is pending.
SectionLength python_measure(PyObject* measure) {
    // The callable is captured as a bare pointer without a reference of its own, so the returned
    // function must not be kept beyond the call that supplied the argument.
    return [measure](const std::shared_ptr<Component>& component, double& length) {
        if (PyErr_Occurred()) return false;
        PyRef object(to_python(component));
        // When the component cannot be wrapped, the measure is not called and the null result
        // carries the wrapping error out through the same exit.
        PyRef result(object ? PyObject_CallOneArg(measure, object.get()) : nullptr);
        if (!result) return false;
        length = PyFloat_AsDouble(result.get());
        // A measure that really returns -1.0 counts as a success here. On failure length has been
        // overwritten already, so callers must look at the return value first.
        return !(length == -1.0 && PyErr_Occurred());
    };
}

// (group key, PathLengthMatching, straight index, measure) items; the measures are borrowed from the
// argument tuple, which outlives the call.
bool parse_matching(PyObject* object, std::vector<RouteMatchingGroup>& groups) {
    // None leaves groups empty, which route_auto_function later takes as the sign to return the
    // statistics without a "matching" entry.
    if (object == Py_None) return true;
    PyRef items(PySequence_Fast(object, "'matching' must be a sequence."));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); i++) {
        PyObject *key, *group, *index, *measure;
        // The "O" format checks no types and gives borrowed references, hence the separate tests
        // of group and measure below.
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "OOOO", &key, &group, &index, &measure))
            return false;
        if (!PyObject_TypeCheck(group, &python_type<PathLengthMatching>())) {
            PyErr_SetString(PyExc_TypeError, "Matching groups must be 'PathLengthMatching' instances.");
            return false;
        }
        if (!PyCallable_Check(measure)) {
            PyErr_SetString(PyExc_TypeError, "Matching group measures must be callable.");
            return false;
        }
        RouteMatchingGroup entry;
        // The error test uses the pending exception alone, so the largest unsigned 64-bit key
        // stays usable although the conversion also returns that value on failure. A negative key
        // raises OverflowError.
        entry.key = PyLong_AsUnsignedLongLong(key);
        if (PyErr_Occurred()) return false;
        if (!parse_straight_index(index, entry.index)) return false;
        entry.group = shared_core_of<PathLengthMatching>(group);
        // A wrapper of the right type may still yield no core. An exception set by the lookup is
        // kept, and the general one is used only when there is none.
        if (!entry.group) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid object.");
            return false;
        }
        entry.measure = python_measure(measure);
        groups.push_back(std::move(entry));
    }
    return true;
}

// Passes the collector on to Python between the steps of the call, each warning once; stops at a pending
// exception (also one left by a section maker).
class PythonHooks : public AutoRouteHooks {
public:
    // True lets the run go on. The pending exception is tested first, so no warning is issued on
    // top of it and the first error is the one the caller gets.
    bool checkpoint(const ErrorHandler& error) override {
        if (PyErr_Occurred()) return false;
        return !pass_collected(error, issued_);
    }
    // Section makers and measures run Python code in the middle of routing and can only signal
    // failure by a pending exception, so that is the stop signal.
    bool stop_requested() override { return PyErr_Occurred() != nullptr; }
    void unknown_group_net(int64_t net) override {
        // An exception that is already pending is the earlier cause and must not be replaced by
        // this one.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "Net %lld in a matching group was not routed successfully.", (long long)net);
    }

private:
    // The count of collected entries already passed to Python. It has to live as long as the run,
    // since the same collector comes back at each checkpoint.
    std::size_t issued_ = 0;
};

// The steady clock is not moved by changes of the system time. Its origin has no meaning, so only
// differences between two readings can be used.
int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The progress printer: lines to the process's standard output, written without the interpreter lock.
BatchProgressCallback route_progress_callback() {
    // Held by shared pointer so that copies of the callback go on using one printer, with one
    // start time and one state between lines.
    auto printer = std::make_shared<RouteProgressPrinter>(monotonic_ns());
    return [printer](const BatchRouterProgress& progress) {
        // An empty text means that nothing is due for printing; the callback then returns without
        // flushing or waiting.
        const std::string text = printer->line(progress, monotonic_ns());
        if (text.empty()) return;
        // The calling thread must hold the interpreter lock when it gets here. Up to the matching
        // end macro no Python object may be touched, and the block uses only the C++ string and C
        // stdio. Replacing sys.stdout in Python does not redirect these lines.
        Py_BEGIN_ALLOW_THREADS
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        // The pause holds up the calling thread for each printed line: 100 lines cost at least one
        // second of the run.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Py_END_ALLOW_THREADS
    };
}

// Adds an item to a dict from a new reference; false on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
    // PyDict_SetItemString takes its own reference, so the one passed in is dropped here on
    // success and failure alike. A null value gives false with its exception still pending, which
    // lets callers pass the result of a constructor straight in.
    PyRef held(value);
    return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

// Builds the dict as one chain of puts. The chain ends at the first failure, and the values of
// later entries are then not created at all, so no Python object is made while an exception is
// pending.
PyObject* result_dict(const OpticalRouterResult& r) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    const auto count = [](int64_t v) { return PyLong_FromLongLong(v); };
    // The position in the list is the move kind, so the order must match the indexing of the
    // counters in the result. A surplus name does not compile, but a missing one leaves a null
    // pointer that would be used as a key.
    static const char* const CANDIDATES[MOVE_KINDS] = {"candidate_straight", "candidate_long_straight",
                                                       "candidate_bend90",   "candidate_bend45",
                                                       "candidate_crossing", "candidate_s_bend"};
    static const char* const ACCEPTED[MOVE_KINDS] = {"accepted_straight", "accepted_long_straight",
                                                     "accepted_bend90",   "accepted_bend45",
                                                     "accepted_crossing", "accepted_s_bend"};
    bool ok = put(d, "net_key", PyLong_FromUnsignedLongLong(r.net_key)) && put(d, "success", PyBool_FromLong(r.success)) &&
              put(d, "failure_message", utf8_to_python(r.failure_message)) &&
              put(d, "iterations", PyLong_FromLong(r.iterations)) &&
              put(d, "num_crossings", PyLong_FromLong(r.num_crossings)) &&
              put(d, "num_bends_90", PyLong_FromLong(r.num_bends_90)) &&
              put(d, "num_bends_45", PyLong_FromLong(r.num_bends_45)) &&
              put(d, "total_cost", PyFloat_FromDouble(r.total_cost)) && put(d, "route_time_us", count(r.route_time_us)) &&
              put(d, "setup_time_us", count(r.setup_time_us)) && put(d, "search_time_us", count(r.search_time_us)) &&
              put(d, "reconstruct_time_us", count(r.reconstruct_time_us)) && put(d, "graph_nodes", count(r.graph_nodes)) &&
              put(d, "queue_pushes", count(r.queue_pushes)) && put(d, "max_queue_size", count(r.max_queue_size)) &&
              put(d, "stale_queue_pops", count(r.stale_queue_pops)) &&
              put(d, "dominated_candidates", count(r.dominated_candidates)) &&
              put(d, "crossing_limit_candidates", count(r.crossing_limit_candidates)) &&
              put(d, "candidates_generated", count(r.candidates_generated())) &&
              put(d, "candidates_accepted", count(r.candidates_accepted()));
    // Testing ok in the loop condition carries the stop at the first failure over from the chain
    // above.
    for (std::size_t k = 0; ok && k < MOVE_KINDS; k++) ok = put(d, CANDIDATES[k], count(r.candidates[k]));
    for (std::size_t k = 0; ok && k < MOVE_KINDS; k++) ok = put(d, ACCEPTED[k], count(r.accepted[k]));
    ok = ok && put(d, "blocking_nets", u64_vector_to_list(r.blocking_nets)) &&
         put(d, "violating_nets", u64_vector_to_list(r.violating_nets)) &&
         put(d, "failure_rule", PyUnicode_FromString(failure_rule_name(r.failure_rule)));
    // On failure the reference goes out of scope and frees the partly filled dict with its
    // entries.
    return ok ? dict.release() : nullptr;
}

PyObject* double_list(const std::vector<double>& values) { return list_of(values, PyFloat_FromDouble); }

PyObject* census_list(const std::vector<std::map<std::string, int32_t>>& census) {
    // The nets share a few names: each is made once (its hash then computed once too).
    std::vector<std::pair<const std::string*, PyRef>> names;
    // Returns a new reference each time. If three nets all count "bend", the first lookup makes
    // the string and the other two return the same object. The list holds pointers to the texts,
    // so it relies on being given the maps' own keys, which outlive it, and not temporaries.
    const auto name = [&names](const std::string& text) -> PyObject* {
        for (const auto& [known, object] : names) {
            if (*known == text) return Py_NewRef(object.get());
        }
        PyObject* object = utf8_to_python(text);
        // The cache takes a second reference, since the first one goes to the caller. A failed
        // conversion is not cached.
        if (object) names.emplace_back(&text, PyRef(Py_NewRef(object)));
        return object;
    };
    return list_of(census, [&name](const std::map<std::string, int32_t>& counts) {
        return map_to_dict(counts, name, PyLong_FromLong);
    });
}

PyObject* matching_dict(const RouteMatchingReport& report) {
    const MatchOutcome& o = report.outcome;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    PyRef bends(list_of(o.added_bends, PyLong_FromLong));
    if (!bends) return nullptr;
    // The bends list is released only when the chain reaches its last put, which then owns it. If
    // an earlier put fails, the local reference still frees the list.
    const bool ok = put(d, "engine", PyUnicode_FromString("router")) && put(d, "bend_census", census_list(o.census)) &&
                    put(d, "group", PyLong_FromUnsignedLongLong(report.key)) &&
                    put(d, "handled", PyBool_FromLong(o.handled)) && put(d, "notes", utf8_to_python(o.notes)) &&
                    put(d, "targets", double_list(o.targets)) && put(d, "lengths", double_list(o.lengths)) &&
                    put(d, "residuals", double_list(o.residuals)) && put(d, "added_bends", bends.release());
    return ok ? dict.release() : nullptr;
}

PyObject* stats_dict(const BatchRouterStats& stats) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // The dicts of the single nets are made first, so a failure in one of them ends the function
    // before the totals are written. As in the matching report, ownership passes on only in the
    // last put.
    PyRef routes(list_of(stats.routes, result_dict));
    if (!routes) return nullptr;
    const bool ok =
        put(d, "total_nets", PyLong_FromLong(stats.total_nets)) &&
        put(d, "successful_nets", PyLong_FromLong(stats.successful_nets)) &&
        put(d, "failed_nets", PyLong_FromLong(stats.failed_nets)) &&
        put(d, "total_crossings", PyLong_FromLong(stats.total_crossings)) &&
        put(d, "total_cost", PyFloat_FromDouble(stats.total_cost)) &&
        put(d, "worst_net_cost", PyFloat_FromDouble(stats.worst_net_cost)) &&
        put(d, "route_all_time_us", PyLong_FromLongLong(stats.route_all_time_us)) &&
        put(d, "prepare_time_us", PyLong_FromLongLong(stats.prepare_time_us)) &&
        put(d, "initial_route_time_us", PyLong_FromLongLong(stats.initial_route_time_us)) &&
        put(d, "reroute_time_us", PyLong_FromLongLong(stats.reroute_time_us)) &&
        put(d, "cleanup_time_us", PyLong_FromLongLong(stats.cleanup_time_us)) && put(d, "routes", routes.release());
    return ok ? dict.release() : nullptr;
}

// _route_auto(component, nets, bend, bend45, crossing, straight_fn, straight_kwargs, s_bend_fn, s_bend_kwargs,
// route_spec, obstacles, max_crossings, net_reorder, radius, grid_size, max_iterations, straight_cost,
// bend90_cost, bend45_cost, crossing_cost, proximity_cost, proximity_distance, crossing_clearance_cost,
// collision_layers, collision_offset, inner_model, search_margin, max_reroute_rounds, reroute_history_cost,
// allow_s_bends, refine_routes, show_progress, matching): the statistics dict.
PyObject* route_auto_function(PyObject*, PyObject* args) {
    // Has to stay ahead of the first use of arg, which reads the tuple without a bounds check.
    if (PyTuple_GET_SIZE(args) != ROUTE_AUTO_ARGUMENTS) return fail_with(PyExc_RuntimeError, "Expected 33 arguments.");
    // The references are borrowed from the argument tuple. It lives until the function returns,
    // and that covers the bare pointers to the section functions, their keyword dicts and the
    // measures.
    const auto arg = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(args, i); };
    // Read once, so obstacles, offset S-bends and the router all work with the same geometry
    // settings.
    const GeometryContext context = geometry_context();
    AutoRouteRequest request;

    // Converted first because the collision layers further down are looked up in the technology
    // taken from this component.
    std::shared_ptr<Component> component;
    if (!parse_component_argument(arg(0), "Argument 'component' must be a Component instance.", false, component))
        return nullptr;
    if (!parse_nets(arg(1), request.nets)) return nullptr;
    if (!parse_component_argument(arg(2), "Argument 'bend' must be a Component instance.", false, request.bend90) ||
        !parse_component_argument(arg(3), "Argument 'bend45' must be None or a Component.", true, request.bend45) ||
        !parse_component_argument(arg(4), "Argument 'crossing' must be None or a Component.", true, request.crossing))
        return nullptr;
    PyObject* straight_fn = arg(5);
    PyObject* straight_kwargs = arg(6);
    PyObject* s_bend_fn = arg(7);
    PyObject* s_bend_kwargs = arg(8);
    // Checking the callables and dicts up front reports a wrong argument by name, before any
    // routing work has begun.
    if (!PyCallable_Check(straight_fn)) return fail_with(PyExc_TypeError, "Argument 'straight_fn' must be callable.");
    if (!PyDict_Check(straight_kwargs))
        return fail_with(PyExc_TypeError, "Argument 'straight_kwargs' must be a dictionary.");
    if (!PyCallable_Check(s_bend_fn)) return fail_with(PyExc_TypeError, "Argument 's_bend_fn' must be callable.");
    if (!PyDict_Check(s_bend_kwargs))
        return fail_with(PyExc_TypeError, "Argument 's_bend_kwargs' must be a dictionary.");
    if (!PyObject_TypeCheck(arg(9), &python_type<PortSpec>()))
        return fail_with(PyExc_TypeError, "Argument 'route_spec' must be a PortSpec instance.");
    std::shared_ptr<PortSpec> route_spec = shared_core_of<PortSpec>(arg(9));

    {
        // Argument 23 is handled before argument 10 on purpose: the layers collected here select
        // which polygons of component and reference obstacles count. Parsing the obstacles first
        // would filter them with an empty list.
        const Technology& technology = technology_or_default(component.get());
        PyRef items(PySequence_Fast(arg(23), "'collision_layers' must be a sequence."));
        if (!items) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); i++) {
            char name[64];
            std::snprintf(name, sizeof name, "collision_layers[%zd]", i);
            Layer layer;
            if (!parse_layer(PySequence_Fast_GET_ITEM(items.get(), i), &technology, name, layer)) return nullptr;
            request.collision_layers.push_back(layer);
        }
    }
    if (!length_argument(arg(24), "collision_offset", request.collision_offset)) return nullptr;
    if (request.collision_offset < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'collision_offset' may not be negative.");
        return nullptr;
    }
    if (!parse_route_obstacles(arg(10), request.collision_layers, request.obstacles, context)) return nullptr;
    // Only conversion errors are caught here. There is no range check, so a negative number, -1
    // included, reaches the router as given.
    request.max_crossings = PyLong_AsLongLong(arg(11));
    if (request.max_crossings == -1 && PyErr_Occurred()) return nullptr;
    if (!truth_argument(arg(12), request.net_reorder)) return nullptr;
    int64_t radius = 0;
    if (!length_argument(arg(13), "radius", radius)) return nullptr;
    // The test is on the converted integer, so a positive float that converts to 0 is refused as
    // well. The same holds for the grid size below.
    if (radius < 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'radius' must be positive.");
        return nullptr;
    }
    if (!length_argument(arg(14), "grid_size", request.grid_size)) return nullptr;
    if (request.grid_size < 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'grid_size' must be positive.");
        return nullptr;
    }
    request.max_iterations = PyLong_AsLongLong(arg(15));
    if (request.max_iterations == -1 && PyErr_Occurred()) return nullptr;
    {
        // Pointers and names run in step with arguments 16 to 20: i = 0 reads argument 16 into
        // straight_cost and i = 4 reads argument 20 into proximity_cost. Moving one entry means
        // moving its partner and the argument. Negative costs are accepted; only NaN and
        // infinities are refused.
        double* const costs[5] = {&request.straight_cost, &request.bend90_cost, &request.bend45_cost,
                                  &request.crossing_cost, &request.proximity_cost};
        static const char* const names[5] = {"straight_cost", "bend90_cost", "bend45_cost", "crossing_cost",
                                             "proximity_cost"};
        for (int i = 0; i < 5; i++) *costs[i] = PyFloat_AsDouble(arg(16 + i));
        if (PyErr_Occurred()) return nullptr;
        for (int i = 0; i < 5; i++) {
            if (!std::isfinite(*costs[i])) {
                PyErr_Format(PyExc_ValueError, "Argument '%s' must be finite.", names[i]);
                return nullptr;
            }
        }
    }
    {
        int distance = 0;
        // The "i" format raises OverflowError for numbers that do not fit an int, so the range
        // test below sees an exact value: 1024 passes, 1025 does not.
        if (!PyArg_Parse(arg(21), "i", &distance)) return nullptr;
        if (distance < 0 || distance > PROXIMITY_DISTANCE_LIMIT) {
            PyErr_Format(PyExc_ValueError, "Argument 'proximity_distance' must be between 0 and %ld.",
                         PROXIMITY_DISTANCE_LIMIT);
            return nullptr;
        }
        request.proximity_distance = distance;
    }
    if (!finite_argument(arg(22), "crossing_clearance_cost", request.crossing_clearance_cost)) return nullptr;
    if (arg(25) != Py_None) {
        request.inner_model = model_from_python(arg(25));
        if (!request.inner_model) {
            // TypeError is set only when the conversion left no exception, so a more precise error
            // survives.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Argument 'inner_model' must be None or a Model.");
            return nullptr;
        }
    }
    if (!length_argument(arg(26), "search_margin", request.search_margin)) return nullptr;
    {
        int rounds = 0;
        if (!PyArg_Parse(arg(27), "i", &rounds)) return nullptr;
        // Only the lower bound needs a test, as the "i" format has already refused numbers above
        // 2147483647.
        if (rounds < 0) {
            PyErr_SetString(PyExc_ValueError, "Argument 'max_reroute_rounds' must be between 0 and 2147483647.");
            return nullptr;
        }
        request.max_reroute_rounds = rounds;
    }
    if (!finite_argument(arg(28), "reroute_history_cost", request.reroute_history_cost)) return nullptr;
    // finite_argument has removed NaN, so this comparison is enough to guarantee a value of zero
    // or more.
    if (request.reroute_history_cost < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'reroute_history_cost' may not be negative.");
        return nullptr;
    }
    bool show_progress = false;
    if (!truth_argument(arg(29), request.allow_s_bends) || !truth_argument(arg(30), request.refine_routes) ||
        !truth_argument(arg(31), show_progress))
        return nullptr;
    if (!parse_matching(arg(32), request.matching)) return nullptr;

    // Section factories: one cache for straights, one for S-bends (both kinds of S-bend share it).
    auto straight_maker = python_section_maker(straight_fn, straight_kwargs);
    auto s_bend_maker = python_section_maker(s_bend_fn, s_bend_kwargs);
    // The caches are new for each call, so sections made with one call's functions and keyword
    // arguments are not offered to the next, which may pass others.
    auto straights = std::make_shared<RouteFactoryCache>();
    auto s_bends = std::make_shared<RouteFactoryCache>();
    request.straight_factory = make_straight_factory(straight_maker, straights);
    request.s_bend_factory = make_s_bend_factory(s_bend_maker, s_bends);
    // Takes the converted integer radius and the grid of the same context, and shares both maker
    // and cache with the plain S-bend factory above.
    request.offset_s_bend_factory = make_offset_s_bend_factory(s_bend_maker, route_spec, radius, context.grid, s_bends);
    if (show_progress) request.progress = route_progress_callback();

    PythonHooks hooks;
    ErrorHandler error;
    BatchRouterStats stats;
    std::vector<RouteMatchingReport> reports;
    const bool done = auto_route(*component, request, hooks, stats, reports, context, error);
    // The exception is tested even when routing reports success, because a section maker may have
    // left one behind. CPython turns a result returned with an exception pending into a
    // SystemError.
    if (!done || PyErr_Occurred()) {
        // A Python exception takes precedence over the collected message. The message is passed as
        // plain text and not as a format, so percent signs in it do no harm.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.message.empty() ? "Routing failed." : error.message.c_str());
        return nullptr;
    }
    PyRef result(stats_dict(stats));
    // Also the exit for a failed stats_dict: release then gives null and its exception is still
    // pending. When groups were requested, the "matching" entry is added even if the list of
    // reports is empty.
    if (!result || request.matching.empty()) return result.release();
    if (!put(result.get(), "matching", list_of(reports, matching_dict))) return nullptr;
    return result.release();
}

}  // namespace

// Stands after the end of the unnamed namespace, which gives everything above internal linkage;
// inside it the table could not be reached from the rest of the module. The handler expects its
// arguments as one positional tuple and ignores its first parameter.
LUMORA_FUNCTION_TABLE(route_auto_functions,
    LUMORA_METHOD("_route_auto", route_auto_function, ROUTE_AUTO_DOC))

}  // namespace lumo::py
