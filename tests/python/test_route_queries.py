import math
import warnings

import pytest
import shapely

import lumora
from _assertions import raises_exactly
from _routes import WIDTH


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def spec(profiles):
    return lumora.PortSpec("wg", 1.0, (-2, 2), path_profiles=profiles)


def straight_path(start, end):
    return lumora.Path(start, WIDTH).segment(end)


# ---- _route_length ----

def test_closed_form_lengths_through_placed_references():
    cell = lumora.Component("cell")
    cell.add((1, 0), straight_path((0, 0), (10, 0)), lumora.Path((10, 0), WIDTH).turn(90, 5))
    top = lumora.Component("top")
    top.add((1, 0), straight_path((0, -20), (0, -27)))
    top.add((2, 0), straight_path((0, 0), (100, 0)))
    for origin, rotation, reflection in [((0, 0), 0, False), ((50, 0), 90, False), ((0, 50), 30, True),
                                         ((-50, 0), 180, True)]:
        top.add_reference(lumora.Reference(cell, origin, rotation, x_reflection=reflection))
    # Circular arcs count their exact length, whatever the placement (placed ends are rounded to database
    # units).
    assert lumora._route_length(top, (1, 0), None) == pytest.approx(7 + 4 * (10 + 2.5 * math.pi), abs=1e-5)
    assert lumora._route_length(top, (2, 0), None) == pytest.approx(100)
    assert lumora._route_length(top, (3, 0), None) == 0
    # No layer and no specification: the largest of the layer totals.
    assert lumora._route_length(top, None, None) == pytest.approx(100)


def test_paths_with_the_same_ends_count_once_by_their_mean():
    # The second runs the other way; the third ends within half a grid step of the first path's end.
    group = [straight_path((0, 0), (10, 0)), lumora.Path((10, 0), WIDTH).segment([(5, 5), (0, 0)]),
             straight_path((0, 0), (10.0004, 0.0004))]
    c = lumora.Component("c")
    c.add((1, 0), *group, straight_path((0, 0), (0, 3)))
    mean = (10 + 2 * math.sqrt(50) + math.hypot(10.0004, 0.0004)) / 3
    assert lumora._route_length(c, (1, 0), None) == pytest.approx(mean + 3, rel=1e-12)


def _measured(ports, profiles, lengths):
    """A component with paths of the given lengths on layers (1, 0), (2, 0), ... and the given ports."""
    c = lumora.Component("c")
    for i, length in enumerate(lengths):
        c.add((i + 1, 0), straight_path((0, 0), (length, 0)))
    for i, electrical in enumerate(ports):
        port_spec = (lumora.PortSpec("e", 1, (0, 1), path_profiles=profiles, voltage_path=[]) if electrical
                     else spec(profiles))
        c.add_port(lumora.Port((0, i), 0, port_spec))
    return c


@pytest.mark.parametrize("ports, profiles, expected", [
    # The most central profile; then the narrower one; then the lower layer.
    ([False, False], {"a": (0.5, 0.3, (1, 0)), "b": (0.4, -0.3, (3, 0)), "c": (0.6, 0.1, (2, 0))}, 2),
    ([False, False], {"a": (0.5, 0.3, (1, 0)), "b": (0.4, -0.3, (3, 0)), "c": (0.6, 0.3, (2, 0))}, 3),
    ([False, False], {"z": (0.5, -0.3, (3, 0)), "y": (0.5, 0.3, (2, 0))}, 2),
    ([False, False], {"z": (0.5, 0.3, (3, 1)), "y": (0.5, 0.3, (3, 0))}, 3),
    # Two electrical ports among three optical ones; three optical ports alone: every layer, the largest.
    ([True, False, True, False, False], {"s": (0.5, 0, (1, 0))}, 1),
    ([False, False, False], {"s": (0.5, 0, (1, 0))}, 4),
    ([False, False], {}, 4),
])
def test_layer_of_the_route_ends(ports, profiles, expected):
    lengths = [10, 20, 30, 40]
    c = _measured(ports, profiles, lengths)
    assert lumora._route_length(c, None, None) == lengths[expected - 1]


def test_layer_and_specification_arguments():
    c = _measured([False, False], {"s": (0.5, 0, (1, 0))}, [10, 20, 30])
    assert lumora._route_length(c, None, spec({"t": (0.5, 0, (3, 0))})) == 30
    assert lumora._route_length(c, [2, 0], spec({"t": (0.5, 0, (3, 0))})) == 20
    technology = lumora.basic_technology()
    named = lumora.Component("named", technology)
    named.add("WG_CORE", straight_path((0, 0), (6, 0)))
    assert lumora._route_length(named, "WG_CORE", None) == 6
    assert lumora._route_length(lumora.Component("empty"), None, None) == 0


@pytest.mark.parametrize("args, error, message", [
    ((5, None, None), TypeError, "Argument 'component' must be a Component instance."),
    ((lumora.Component("c"), None, "spec"), TypeError, "Argument 'port_spec' must be a PortSpec instance."),
    # Without a technology no layer name resolves.
    ((lumora.Component("c"), "WG", None), ValueError, "Layer name not found in technology."),
    ((lumora.Component("c"), (1, 2, 3), None), TypeError,
     "'layer' must be a sequence of 2 non-negative integers or layer name."),
])
def test_route_length_errors(args, error, message):
    with raises_exactly(error, message):
        lumora._route_length(*args)


# ---- _route_collisions ----

def shape(polygons):
    return shapely.unary_union([shapely.Polygon(p.vertices, list(p.holes)) for p in polygons])


def route_shape(route, layer):
    return shape([s.to_polygon() for s in route.get_structures(layer)])


def regions_area(regions):
    return sum(shapely.Polygon(p.vertices, list(p.holes)).area for p in regions)


def test_regions_equal_shapely():
    # A fan of routes with a bend each, crossing rectangles; a second layer that does not count.
    routes = []
    for i in range(6):
        c = lumora.Component(f"r{i}")
        path = lumora.Path((0, 1.3 * i), WIDTH).segment([(20 + 2 * i, 1.3 * i), (20 + 2 * i, 30)])
        c.add((1, 0), path, (5, 0), lumora.Rectangle((0, 1.3 * i - 5), (1, 1.3 * i + 5)))
        routes.append(c)
    obstacles = [lumora.Rectangle((3 + 4 * j, -1 + 2.1 * j), (5 + 4 * j, 1 + 2.1 * j)) for j in range(5)]
    clearance = 0.35
    found_obstacles, found_routes = lumora._route_collisions(routes, obstacles, [(1, 0)], clearance)

    grown = [route_shape(r, (1, 0)).buffer(clearance, join_style=2) for r in routes]
    obstacle_union = shape([o.to_polygon() for o in obstacles])
    expected_obstacles = sum(g.intersection(obstacle_union).area for g in grown)
    expected_routes = sum(grown[k].intersection(route_shape(routes[j], (1, 0))).area
                          for k in range(len(routes)) for j in range(k))
    assert expected_obstacles > 1 and expected_routes > 1
    assert regions_area(found_obstacles) == pytest.approx(expected_obstacles, rel=1e-6)
    assert regions_area(found_routes) == pytest.approx(expected_routes, rel=1e-6)
    # Each pair once: the later route grown.
    assert all(isinstance(p, lumora.Polygon) for p in found_obstacles + found_routes)


def test_obstacle_kinds_and_layers():
    route = lumora.Component("route")
    route.add((1, 0), lumora.Rectangle((0, 0), (10, 1)), (2, 0), lumora.Rectangle((0, 0), (10, 1)))
    blocker = lumora.Component("blocker")
    blocker.add((1, 0), lumora.Rectangle((0, 1.1), (2, 3)), (2, 0), lumora.Rectangle((4, 1.1), (6, 3)))
    rectangle = lumora.Rectangle((8, -3), (9, -0.1))
    reference = lumora.Reference(blocker, (0, -2.9))

    def area(obstacles, layers):
        return regions_area(lumora._route_collisions([route], obstacles, layers, 0.5)[0])

    # Rectangles count whatever the layers; components and references only on the collision layers, as the
    # routes themselves.
    assert area([rectangle], [(1, 0)]) == pytest.approx(0.4) == area([rectangle], [(2, 0)])
    assert area([rectangle], [(7, 0)]) == 0
    assert area([blocker], [(1, 0)]) == pytest.approx(0.8)
    assert area([blocker], []) == pytest.approx(1.6) == area(blocker, None)
    assert area([reference], [(2, 0)]) == pytest.approx(1.2)
    # Nested sequences at any depth.
    assert area([[rectangle, [[blocker]]], (reference,)], [(1, 0)]) == pytest.approx(0.4 + 0.8 + 1.2)
    assert lumora._route_collisions([], [rectangle], None, 1.0) == ([], [])


def test_clearance_zero_and_negative():
    a, b = lumora.Component("a"), lumora.Component("b")
    a.add(lumora.Rectangle((0, 0), (10, 1)))
    b.add(lumora.Rectangle((0, 0.5), (10, 1.5)))
    touching = lumora.Rectangle((10, 0), (11, 1))
    obstacle_regions, route_regions = lumora._route_collisions([a, b], [touching], None, 0)
    assert obstacle_regions == [] and len(route_regions) == 1
    assert regions_area(route_regions) == pytest.approx(5)
    _, shrunk = lumora._route_collisions([a, b], [], None, -0.1)
    assert regions_area(shrunk) == pytest.approx(9.8 * 0.4)


def _route():
    c = lumora.Component("r")
    c.add(lumora.Rectangle((0, 0), (1, 1)))
    return c


@pytest.mark.parametrize("args, error, message", [
    ((5, [], None, 1.0), TypeError, "'routes' must be a sequence of components."),
    (([_route(), 3], [], None, 1.0), TypeError, "Each route must be a Component instance."),
    (([_route()], [], 5, 1.0), TypeError, "'collision_layers' must be a sequence."),
    (([_route()], [], ["NOPE"], 1.0), ValueError, "Layer name not found in technology."),
    (([_route()], [], [None], 1.0), TypeError, "'collision_layers' cannot be 'None'."),
    (([_route()], 5, None, 1.0), TypeError,
     "Obstacles must be 2D structures, components, references, or sequences of those."),
    (([_route()], [[lumora.Rectangle((0, 0), (1, 1)), "text"]], None, 1.0), TypeError,
     "Obstacles must be 2D structures, components, references, or sequences of those."),
    (([_route()], [], None, "1"), TypeError, "must be real number, not str"),
    # Fixed: a clearance that is not finite reached the integer rounding.
    (([_route()], [], None, math.nan), ValueError, "Argument 'clearance' must be finite."),
    (([_route()], [], None, -math.inf), ValueError, "Argument 'clearance' must be finite."),
    (([_route()], [], None, 1e15), ValueError, "Argument 'clearance' is out of range."),
])
def test_route_collision_errors(args, error, message):
    with pytest.raises(error) as caught:
        lumora._route_collisions(*args)
    assert str(caught.value).endswith(message)


def test_layer_names_resolve_in_the_first_route_technology():
    technology = lumora.basic_technology()
    route = lumora.Component("named", technology)
    route.add("WG_CORE", lumora.Rectangle((0, 0), (10, 1)))
    obstacle = lumora.Rectangle((0, 1.2), (1, 2))
    regions, _ = lumora._route_collisions([route], [obstacle], ["WG_CORE"], 0.5)
    assert regions_area(regions) == pytest.approx(0.3)


def test_self_containing_obstacle_sequences_are_refused():
    nested = []
    nested.append(nested)
    with raises_exactly(RecursionError, "Obstacle sequences are nested too deeply."):
        lumora._route_collisions([_route()], nested, None, 1.0)


@pytest.mark.parametrize("clearance", [0.5, 0.25, 0, -0.1, 0.33335])
def test_rectangles_give_the_regions_of_any_polygon(clearance):
    # Rectangles are grown and clipped as boxes; the same shapes given with an extra vertex take the
    # polygon operations: the regions must not differ.
    obstacles = [lumora.Rectangle((2, -2), (3, 0.2)), lumora.Rectangle((3, -2), (4, -0.1)),
                 lumora.Rectangle((6, 0.8), (7, 3)), lumora.Rectangle((12, 0), (13, 1))]
    far = [lumora.Rectangle((8, -2), (9, -0.3)), lumora.Rectangle((8, 1.3), (9, 2))]

    def regions(rings):
        routes = []
        for ring in rings:
            c = lumora.Component("r")
            c.add(lumora.Polygon(ring))
            routes.append(c)
        found = lumora._route_collisions(routes, [obstacles, far], None, clearance)
        return [sorted(sorted(map(tuple, p.vertices.tolist())) for p in part) for part in found]

    boxes = [[(0, 0), (10, 0), (10, 1), (0, 1)], [(0, 1.2), (10, 1.2), (10, 2), (0, 2)]]
    polygons = [[(0, 0), (5, 0), (10, 0), (10, 1), (0, 1)], [(0, 1.2), (10, 1.2), (10, 2), (4, 2), (0, 2)]]
    assert regions(boxes) == regions(polygons)
    assert regions(boxes)[0] or clearance < 0
