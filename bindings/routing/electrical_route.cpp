// _electrical_mesh and _electrical_route: the routing mesh over a component, and electrical nets routed on
// metal layers with vias.

#include <cmath>
#include <optional>
#include <vector>

#include "bindings/base/config.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/design/component.h"
#include "bindings/geometry/structure.h"
#include "bindings/routing/arguments.h"
#include "bindings/routing/functions.h"
#include "bindings/routing/obstacles.h"
#include "bindings/technology/layers.h"
#include "design/component.h"
#include "geometry/boolean.h"
#include "routing/electrical/electrical_router.h"
#include "routing/builder/route_collisions.h"

namespace lumo::py {

namespace {

// Coordinates are rounded to database units and then added, doubled and squared by the router: they stay
// within +-2^52 so that none of that can overflow.
constexpr double MAX_ROUTING_COORDINATE = 4503599627370496.0;

// Every coordinate, width, spacing and cost given to the routing functions passes through here, so
// the limit holds for them alike. `out` is written only on success.
bool routing_value(double value, int64_t& out) {
    if (!std::isfinite(value)) {
        PyErr_SetString(PyExc_ValueError, "Routing coordinates must be finite.");
        return false;
    }
    // The limit applies after scaling to database units, so the largest accepted user value is the
    // limit divided by DATABASE_UNIT.
    if (!(std::fabs(value) * double(DATABASE_UNIT) <= MAX_ROUTING_COORDINATE)) {
        PyErr_SetString(PyExc_ValueError, "Routing coordinates are out of range.");
        return false;
    }
    out = to_database(value);
    return true;
}

bool routing_point(PyObject* object, const char* name, IntPoint& out) {
    const DoublePoint point = parse_vector2(object, name, true);
    if (PyErr_Occurred()) return false;
    // x is converted first, so a bad y leaves `out` half written; callers must drop the point when
    // this returns false.
    return routing_value(point.x, out.x) && routing_value(point.y, out.y);
}

// The items of a sequence as a tuple, or null with TypeError `message`.
PyObject* items_of(PyObject* object, const char* message) {
    // Strings and bytes are sequences to Python as well, and would otherwise be split into
    // characters, so they are refused by name.
    if (!PySequence_Check(object) || PyUnicode_Check(object) || PyBytes_Check(object)) {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    // The tuple holds its own references, so the items stay alive and in place even if the
    // caller's list is changed while they are being converted.
    return PySequence_Tuple(object);
}

// Calls `visit(tuple)` for every item of a sequence (items_of's TypeError `message` for anything else), each
// item converted to a tuple; false as soon as an item does not convert or a visit returns false.
template <class Visit>
bool for_each_tuple_item(PyObject* object, const char* message, Visit&& visit) {
    PyRef items(items_of(object, message));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); i++) {
        // PyArg_ParseTuple in the visitors accepts nothing but a tuple; converting first lets
        // callers pass lists such as [layer, width, spacing] too. The tuple lives for one visit,
        // so pointers borrowed from it must not be kept.
        PyRef item(PySequence_Tuple(PyTuple_GET_ITEM(items.get(), i)));
        if (!item || !visit(item.get())) return false;
    }
    return true;
}

// (layer, width, spacing) tuples.
bool parse_routing_rules(PyObject* object, const Technology* technology, std::vector<RoutingRule>& rules) {
    // The order of the rules matters beyond this function: their positions are the layer indices
    // used by nets and vias, and the obstacle entries are matched to them one by one.
    return for_each_tuple_item(object, "'rules' must be a sequence.", [&](PyObject* item) {
        PyObject* layer_object;
        double width, spacing;
        if (!PyArg_ParseTuple(item, "Odd:rules", &layer_object, &width, &spacing)) return false;
        RoutingRule rule;
        if (!parse_layer(layer_object, technology, "rules", rule.layer)) return false;
        if (!routing_value(width, rule.width) || !routing_value(spacing, rule.spacing)) return false;
        rules.push_back(rule);
        return true;
    });
}

// A Rectangle, Circle, Polygon or Path as its polygon; null structure: TypeError `message`.
bool structure_polygon(PyObject* object, const char* message, Polygon& out, const GeometryContext& context,
                       ErrorHandler& error) {
    const std::shared_ptr<Structure> structure = structure_from_python(object);
    if (!structure) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    // A failed conversion is reported in `error`, while a wrong type sets a Python exception. A
    // false result can therefore mean either, and callers have to pass both on.
    out = structure->to_polygon(context, error);
    return error.ok();
}

bool parse_via_layers(PyObject* object, std::size_t rule_count, uint32_t& mask) {
    PyRef items(items_of(object, "Via layers must be a sequence."));
    if (!items) return false;
    // The result has one bit per rule index: layers (0, 2) give 1 | 4 = 5. A repeated index sets
    // the same bit again, and an empty sequence gives 0.
    mask = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); i++) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        // Anything that is not an integer becomes -1 and is reported as out of range by the check
        // below.
        const long long index = PyLong_Check(item) ? PyLong_AsLongLong(item) : -1;
        if (PyErr_Occurred()) {
            // An integer beyond long long is out of range like any other; other errors pass through.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
        }
        if (index < 0 || std::size_t(index) >= rule_count) {
            PyErr_SetString(PyExc_ValueError, "Via layer index is out of range.");
            return false;
        }
        mask |= 1u << index;
    }
    return true;
}

bool parse_vias(PyObject* object, std::size_t rule_count, std::vector<ViaSpec>& vias) {
    // Each item is (joined, metal, half_x, half_y). Both layer sequences are checked against the
    // number of rules, so the rules have to be parsed first.
    return for_each_tuple_item(object, "'vias' must be a sequence.", [&](PyObject* item) {
        PyObject *joined, *metal;
        double half_x, half_y;
        if (!PyArg_ParseTuple(item, "OOdd:vias", &joined, &metal, &half_x, &half_y)) return false;
        ViaSpec via;
        if (!parse_via_layers(joined, rule_count, via.joined_layers) ||
            !parse_via_layers(metal, rule_count, via.metal_layers) || !routing_value(half_x, via.half_x) ||
            !routing_value(half_y, via.half_y))
            return false;
        vias.push_back(via);
        return true;
    });
}

// A joinable conductor: (layer, structure) pairs; those on the endpoint's rule layer are kept.
bool parse_conductor(PyObject* object, const std::vector<RoutingRule>& rules, int64_t layer_index,
                     const Technology* technology, std::vector<Polygon>& conductor, ElectricalNet& net,
                     const GeometryContext& context, ErrorHandler& error) {
    // None means that there is nothing to join at this endpoint; the lists stay as they are.
    if (object == Py_None) return true;
    const char* const message = "Joinable conductor must be a sequence of (layer, polygon) pairs.";
    return for_each_tuple_item(object, message, [&](PyObject* pair) {
        PyObject *layer_object, *structure;
        if (!PyArg_ParseTuple(pair, "OO:nets", &layer_object, &structure)) return false;
        Layer layer;
        if (!parse_layer(layer_object, technology, "nets", layer)) return false;
        // Pairs on other layers are skipped without an error, before their structure is looked at.
        // With layer_index 1, only pairs whose layer equals that of rules[1] are kept; an index
        // outside the rules keeps none.
        if (layer_index < 0 || std::size_t(layer_index) >= rules.size() || rules[std::size_t(layer_index)].layer != layer)
            return true;
        Polygon polygon;
        if (!structure_polygon(structure, "Joinable conductor must be given as polygons.", polygon, context, error))
            return false;
        // The polygon is needed twice, so it is copied here before the next line moves it away.
        // Its entry in own_metal is what later gets it cut out of the obstacles.
        conductor.push_back(polygon);
        net.own_metal.push_back({layer_index, std::move(polygon)});
        return true;
    });
}

bool parse_net(PyObject* object, const std::vector<RoutingRule>& rules, const Technology* technology,
               ElectricalNet& net, const GeometryContext& context, ErrorHandler& error) {
    // Expects (start, start layer, end, end layer, own metal, start conductor, end conductor, via
    // cost), as a tuple or anything that converts to one.
    PyRef item(PySequence_Tuple(object));
    if (!item) return false;
    PyObject *start, *end, *own, *start_conductor, *end_conductor;
    int start_layer, end_layer;
    double via_cost;
    if (!PyArg_ParseTuple(item.get(), "OiOiOOOd:nets", &start, &start_layer, &end, &end_layer, &own,
                          &start_conductor, &end_conductor, &via_cost))
        return false;
    if (!routing_point(start, "nets", net.start) || !routing_point(end, "nets", net.end)) return false;
    // Both layers must be stored before the conductors are parsed below, because they select which
    // pairs are kept.
    net.start_layer = start_layer;
    net.end_layer = end_layer;
    const char* const own_message = "A net's own metal must be a sequence of (layer, structure) pairs.";
    const bool own_read = for_each_tuple_item(own, own_message, [&](PyObject* pair) {
        int layer;
        PyObject* structure;
        if (!PyArg_ParseTuple(pair, "iO:nets", &layer, &structure)) return false;
        // Own metal names its layer by rule index, unlike the conductors, which give a layer
        // object. An index outside the rules is an error here, not a reason to skip the pair.
        if (layer < 0 || std::size_t(layer) >= rules.size()) {
            PyErr_SetString(PyExc_ValueError, "A net's own metal names a layer out of range.");
            return false;
        }
        Polygon polygon;
        if (!structure_polygon(structure, "A net's own metal must be given as structures.", polygon, context, error))
            return false;
        net.own_metal.push_back({layer, std::move(polygon)});
        return true;
    });
    // The steps run in order and stop at the first failure, so no later step works on top of a
    // pending exception. The conductors add to the same own_metal list that was filled above.
    if (!own_read ||
        !parse_conductor(start_conductor, rules, net.start_layer, technology, net.start_conductor, net, context,
                         error) ||
        !parse_conductor(end_conductor, rules, net.end_layer, technology, net.end_conductor, net, context, error))
        return false;
    // The cost is scaled like a length, and a cost that is not finite raises the same ValueError
    // as a coordinate.
    return routing_value(via_cost, net.via_cost);
}

// Each obstacle polygon near own metal of the layer loses the part that the metal covers.
std::vector<Polygon> cut_own_metal(std::vector<Polygon> obstacles, const std::vector<Polygon>& metal,
                                   const GeometryContext& context, ErrorHandler& error) {
    if (metal.empty()) return obstacles;
    std::vector<Polygon> result;
    for (Polygon& obstacle : obstacles) {
        const IntBox box = obstacle.box();
        // Only metal whose bounding box touches the obstacle's can cover part of it. An obstacle
        // with no such neighbour is moved over unchanged, without the cost of a polygon operation.
        std::vector<Polygon> covering;
        for (const Polygon& piece : metal)
            if (boxes_touch(piece.box(), box)) covering.push_back(piece);
        if (covering.empty()) {
            result.push_back(std::move(obstacle));
            continue;
        }
        // The difference can give any number of pieces: none when the metal covers the whole
        // obstacle, two when it crosses the middle of a strip.
        for (Polygon& piece : polygon_boolean({obstacle}, covering, BooleanOperation::Difference, context, error))
            result.push_back(std::move(piece));
        // The empty result stands for failure here, not for "no obstacles left", so the caller has
        // to check `error` before using it.
        if (!error.ok()) return {};
    }
    return result;
}

PyObject* point_tuple(const IntPoint& p) {
    return Py_BuildValue("(dd)", user_coordinate(p.x), user_coordinate(p.y));
}

const char* const ELECTRICAL_MESH_DOC = "_electrical_mesh(*args)\n--\n\nInternal use.";

// _electrical_mesh(component, rules, targets, depth): one dict per mesh cell.
PyObject* electrical_mesh_function(PyObject*, PyObject* args, ErrorHandler& error) {
    PyObject *component_object, *rules_object, *targets_object;
    int depth;
    if (!PyArg_ParseTuple(args, "OOOi:_electrical_mesh", &component_object, &rules_object, &targets_object, &depth))
        return nullptr;
    auto component = component_from_python(component_object);
    if (!component) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    const Technology& technology = technology_or_default(component.get());
    std::vector<RoutingRule> rules;
    if (!parse_routing_rules(rules_object, &technology, rules)) return nullptr;
    const GeometryContext context = geometry_context();
    // The mesh area starts as the component's bounding box and is widened below by each target, so
    // that targets outside the component still lie within the mesh.
    IntBox bounds = component->bounding_box(false, false, nullptr, context, error);
    if (!error.ok()) return nullptr;
    PyRef targets(items_of(targets_object, "'targets' must be a sequence."));
    if (!targets) return nullptr;
    std::vector<IntPoint> points;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(targets.get()); i++) {
        IntPoint point;
        if (!routing_point(PyTuple_GET_ITEM(targets.get(), i), "targets", point)) return nullptr;
        points.push_back(point);
        bounds.add(point);
    }
    // The targets were checked when they were parsed, but the component's own box was not, so the
    // combined bounds are tested against the same limit before the mesh sees them.
    for (const int64_t v : {bounds.min.x, bounds.min.y, bounds.max.x, bounds.max.y})
        if (!(std::fabs(double(v)) <= MAX_ROUTING_COORDINATE)) {
            PyErr_SetString(PyExc_ValueError, "Routing coordinates are out of range.");
            return nullptr;
        }
    // The mesh is filled in a fixed order: created from rules and bounds, then given obstacles and
    // targets, and only then built. The error collector is checked after each step, so a failed
    // one is never built upon.
    RoutingMesh mesh(rules, bounds, depth, context, error);
    if (!error.ok()) return nullptr;
    for (const RoutingRule& rule : rules) {
        // The polygons are fetched one rule at a time, so each set is added under the layer it
        // belongs to.
        const std::vector<Polygon> polygons = component_layer_polygons(*component, {rule.layer}, context, error);
        if (!error.ok()) return nullptr;
        mesh.add_obstacles(rule.layer, polygons, error);
        if (!error.ok()) return nullptr;
    }
    for (const IntPoint& point : points) {
        mesh.add_target(point, error);
        if (!error.ok()) return nullptr;
    }
    // Other Python threads can run during the build, so nothing inside may touch a Python object.
    // Failure comes back through `error` and is looked at once the lock is held again.
    without_interpreter_lock([&] { mesh.build(error); });
    if (!error.ok()) return nullptr;

    return list_of(mesh.cells, [](const MeshCell& cell) {
        // The "O" format adds its own reference to True or False, so none is taken by hand. The
        // nested parentheses make the bounds ((min x, min y), (max x, max y)).
        return Py_BuildValue("{s:((dd)(dd)),s:i,s:O}", "bounds", user_coordinate(cell.bounds.min.x),
                             user_coordinate(cell.bounds.min.y), user_coordinate(cell.bounds.max.x),
                             user_coordinate(cell.bounds.max.y), "depth", int(cell.depth), "target",
                             cell.target ? Py_True : Py_False);
    });
}

const char* const ELECTRICAL_ROUTE_DOC = "_electrical_route(*args)\n--\n\nInternal use.";

PyObject* route_to_python(const ElectricalRoute& route, int64_t group) {
    // The result is (group, runs, vias), where a run is (layer index, list of points) and a via is
    // ((x, y), type). Coordinates are in user units.
    PyRef runs(PyList_New(0));
    if (!runs) return nullptr;
    for (std::size_t r = 0; r < route.runs.size(); r++) {
        PyRef points(PyList_New(0));
        if (!points) return nullptr;
        for (const IntPoint& p : route.runs[r]) {
            PyRef point(point_tuple(p));
            // PyList_Append takes its own reference, so the one held by `point` is still released
            // at the end of each pass.
            if (!point || PyList_Append(points.get(), point.get()) < 0) return nullptr;
        }
        // "N" takes over the reference it is given, which is why the list is released into the
        // call; with "O" that reference would leak. The cast to int matches the "i" in the format,
        // since variadic arguments are not converted.
        PyRef run(Py_BuildValue("(iN)", int(route.run_layers[r]), points.release()));
        if (!run || PyList_Append(runs.get(), run.get()) < 0) return nullptr;
    }
    PyRef vias(PyList_New(0));
    if (!vias) return nullptr;
    for (const auto& [p, type] : route.vias) {
        PyRef via(Py_BuildValue("((dd)i)", user_coordinate(p.x), user_coordinate(p.y), int(type)));
        if (!via || PyList_Append(vias.get(), via.get()) < 0) return nullptr;
    }
    // Both lists are handed over through "N", and the cast gives "n" the Py_ssize_t that it reads.
    return Py_BuildValue("(nNN)", Py_ssize_t(group), runs.release(), vias.release());
}

// _electrical_route(rules, obstacles, vias, nets, bounds, depth, iterations, bundle, diagonal, drop, join).
PyObject* electrical_route_function(PyObject*, PyObject* args, ErrorHandler& error) {
    PyObject *rules_object, *obstacles_object, *vias_object, *nets_object, *bounds_object;
    int depth, iterations, bundle, diagonal, drop, join;
    if (!PyArg_ParseTuple(args, "OOOOOiiiiii:_electrical_route", &rules_object, &obstacles_object, &vias_object,
                          &nets_object, &bounds_object, &depth, &iterations, &bundle, &diagonal, &drop, &join))
        return nullptr;
    // This function is given no component, so the technology is whatever technology_or_default
    // returns for null.
    const Technology& technology = technology_or_default(nullptr);
    const GeometryContext context = geometry_context();
    std::vector<RoutingRule> rules;
    if (!parse_routing_rules(rules_object, &technology, rules)) return nullptr;

    PyRef net_items(items_of(nets_object, "'nets' must be a sequence."));
    if (!net_items) return nullptr;
    // The nets are read before the obstacles, because cutting the obstacles needs the own metal of
    // every net. The vector gets its full size at once, so that net i stays at index i through to
    // the result list.
    std::vector<ElectricalNet> nets(std::size_t(PyTuple_GET_SIZE(net_items.get())));
    for (std::size_t i = 0; i < nets.size(); i++) {
        if (!parse_net(PyTuple_GET_ITEM(net_items.get(), Py_ssize_t(i)), rules, &technology, nets[i], context, error))
            return nullptr;
    }
    PyRef corners(PySequence_Check(bounds_object) ? PySequence_Tuple(bounds_object) : nullptr);
    if (!corners) {
        // A failed conversion to a tuple has already set its own exception, which is kept; the
        // TypeError is for objects that are not sequences at all.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "'bounds' must be a sequence.");
        return nullptr;
    }
    PyObject *first, *second;
    if (!PyArg_ParseTuple(corners.get(), "OO:bounds", &first, &second)) return nullptr;
    IntPoint low, high;
    if (!routing_point(first, "bounds", low) || !routing_point(second, "bounds", high)) return nullptr;

    RoutingMesh mesh(rules, IntBox{low, high}, depth, context, error);
    if (!error.ok()) return nullptr;

    PyRef obstacle_items(items_of(obstacles_object, "'obstacles' must be a sequence."));
    if (!obstacle_items) return nullptr;
    // Entry i of the obstacles belongs to rule i, so the counts must agree before the loop below
    // indexes both.
    if (std::size_t(PyTuple_GET_SIZE(obstacle_items.get())) != rules.size()) {
        PyErr_SetString(PyExc_ValueError, "'obstacles' must hold one entry per routing rule.");
        return nullptr;
    }
    for (std::size_t i = 0; i < rules.size(); i++) {
        std::vector<Polygon> polygons;
        if (!parse_obstacles(PyTuple_GET_ITEM(obstacle_items.get(), Py_ssize_t(i)), {rules[i].layer}, polygons, context,
                             error)) {
            // The parser can fail with a Python exception or with just a message in the collector.
            // An exception already set wins; otherwise the message becomes a RuntimeError.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
            return nullptr;
        }
        std::vector<Polygon> metal;
        // Metal on this layer is gathered from all nets, not one, since they share a single mesh:
        // with own metal of two nets on layer 0, both pieces are cut from that layer's obstacles.
        for (const ElectricalNet& net : nets)
            for (const auto& [layer, polygon] : net.own_metal)
                if (layer == int64_t(i)) metal.push_back(polygon);
        // The cut comes before the obstacles enter the mesh, so metal at a net's endpoint does not
        // block the net that has to reach it.
        polygons = cut_own_metal(std::move(polygons), metal, context, error);
        if (!error.ok()) return nullptr;
        mesh.add_obstacles(rules[i].layer, polygons, error);
        if (!error.ok()) return nullptr;
    }
    for (const ElectricalNet& net : nets) {
        // Both ends of each net must be added before the mesh is built, as in the mesh function
        // above.
        mesh.add_target(net.start, error);
        if (!error.ok()) return nullptr;
        mesh.add_target(net.end, error);
        if (!error.ok()) return nullptr;
    }
    std::vector<ViaSpec> vias;
    // The mesh is built before the via types are read, as the router needs it; the order of the messages
    // follows.
    without_interpreter_lock([&] { mesh.build(error); });
    if (!error.ok()) return nullptr;
    if (!parse_vias(vias_object, rules.size(), vias)) return nullptr;

    std::vector<ElectricalRoute> routes;
    std::vector<int64_t> groups;
    without_interpreter_lock([&] {
        ElectricalRouter router(mesh, vias, diagonal != 0, error);
        // The router's constructor reports failure through `error` as well. Leaving the lambda
        // early gets the lock back first, and the check after it ends the call.
        if (!error.ok()) return;
        // A bundle is routed in one call that takes only the nets; `iterations`, `drop` and `join`
        // have an effect only when `bundle` is 0.
        routes = bundle != 0 ? router.route_bundle(nets, error)
                             : router.route_nets(nets, iterations, drop != 0, join != 0, error);
        // The router ends with the lambda, so its groups are copied out while it still exists.
        groups = router.net_groups;
    });
    if (!error.ok()) return nullptr;

    // The list has one slot per net, in input order, so callers can match routes to nets by
    // position.
    PyRef result(PyList_New(Py_ssize_t(nets.size())));
    if (!result) return nullptr;
    for (std::size_t i = 0; i < nets.size(); i++) {
        PyObject* item;
        // A net with no route, or with a route that has no runs, is reported as None and does not
        // raise an error.
        if (i >= routes.size() || routes[i].runs.empty()) {
            // PyList_SET_ITEM below takes over a reference, so None needs one of its own to give
            // away.
            Py_INCREF(Py_None);
            item = Py_None;
        } else {
            // When the router supplied no group for this net, its own index is used: net 3 then
            // reports group 3.
            item = route_to_python(routes[i], i < groups.size() ? groups[i] : int64_t(i));
            if (!item) return nullptr;
        }
        PyList_SET_ITEM(result.get(), Py_ssize_t(i), item);
    }
    return result.release();
}

}  // namespace

// The underscored names are what Python sees; the functions take `error` as an extra parameter, so
// they are listed through LUMORA_METHOD and not as plain method entries.
LUMORA_FUNCTION_TABLE(electrical_route_functions,
    LUMORA_METHOD("_electrical_mesh", electrical_mesh_function, ELECTRICAL_MESH_DOC),
    LUMORA_METHOD("_electrical_route", electrical_route_function, ELECTRICAL_ROUTE_DOC))

}  // namespace lumo::py
