import math
import warnings

import pytest

import lumora
from _assertions import raises_exactly
from _routes import Makers, assert_closed, route, route_component


def routed(a, a_direction, b, b_direction, makers=None, radius=5.0, waypoints=()):
    """A routed component and the warnings of the call."""
    c = route_component(a, a_direction, b, b_direction)
    makers = makers or Makers()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        route(c, makers, radius, waypoints)
    return c, [str(w.message) for w in caught]


def test_facing_ports_on_one_line_take_one_straight():
    makers = Makers()
    c = route_component((0, 0), 0, (10, 0), 180)
    straight_kwargs, bend_kwargs, s_bend_kwargs = route(c, makers, 5.0)
    assert [r.component.name for r in c.references] == ["straight"]
    assert straight_kwargs == {"length": 10.0} and bend_kwargs == {"angle": -90.0} and s_bend_kwargs == {}
    assert makers.calls == [("bend", 90.0), ("bend", -90.0), ("straight", 10.0)]
    assert_closed(c)


def test_corner_measures_straight_bend_straight():
    c, caught = routed((0, 0), 0, (20, 30), 270)
    assert caught == []
    assert [r.component.name for r in c.references] == ["straight", "bend", "straight"]
    assert lumora._route_length(c, (1, 0), None) == pytest.approx(15 + 2.5 * math.pi + 25, rel=1e-12)
    assert_closed(c)


@pytest.mark.parametrize("a, a_direction, b, b_direction, waypoints", [
    # Facing ports with a lateral offset: one S-bend and a straight, or bend pairs.
    ((0, 0), 0, (30, 5), 180, ()),
    ((0, 0), 0, (12, -3), 180, ()),
    ((0, 0), 0, (40, 20), 180, ()),
    ((0, 0), 0, (-30, 40), 180, ()),
    ((0, 0), 0, (-3, 2), 180, ()),
    # Corners ahead and behind.
    ((0, 0), 0, (-20, 30), 270, ()),
    ((0, 0), 90, (30, -20), 180, ()),
    ((0, 0), 0, (3, 3), 90, ()),
    # U-turns and turn-backs: both ports face the same way.
    ((0, 0), 0, (0, 20), 0, ()),
    ((0, 0), 0, (10, 4), 0, ()),
    ((0, 0), 0, (0, -4), 0, ()),
    ((0, 0), 0, (-20, 0), 0, ()),
    ((0, 0), 0, (20, 0), 180 + 180, ()),
    ((0, 0), 180, (3, 0), 180, ()),
    # Waypoints with chosen and with given directions.
    ((0, 0), 0, (60, 40), 180, [(30, 20, -1)]),
    ((0, 0), 0, (60, 0), 180, [(20, 30, -1), (40, -30, -1)]),
    ((0, 0), 0, (0, 50), 0, [(40, 25, 90)]),
    ((0, 0), 0, (50, 50), 270, [(25, 0, -1), (25, 50, 0)]),
])
def test_routes_close(a, a_direction, b, b_direction, waypoints):
    c, caught = routed(a, a_direction, b, b_direction, waypoints=waypoints)
    assert caught == []
    assert_closed(c)


def test_turned_back_ends_lose_their_extension():
    # Two left bends at the first port: the route turns behind it.
    c, _ = routed((0, 0), 0, (-20, 0), 0)
    assert c.ports["P0"].extended is False and c.ports["P1"].extended is True


def test_ports_off_the_axes_are_lined_up_first():
    makers = Makers()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        route(route_component((0, 0), 30, (50, 30), 210), makers)
    assert makers.calls[:2] == [("bend", -30.0), ("bend", 30.0)]


def test_equal_sections_are_made_once():
    makers = Makers()
    c = route_component((0, 0), 0, (20, 20), 180)
    route(c, makers)
    # Bend, straight 10, bend, straight 10: the two straights share one component.
    assert makers.calls == [("bend", 90.0), ("bend", -90.0), ("straight", 10.0)]
    assert len(c.references) == 4 and c.references[1].component is c.references[3].component
    assert_closed(c)


def test_bends_of_another_radius_warn_about_the_gap():
    c, caught = routed((0, 0), 0, (40, 20), 180, makers=Makers(bend_radius=4.0))
    assert caught == ["Routing unable to connect the required ports. Disconnection between ports at (40, 18) and "
                      "(40, 20)."]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with raises_exactly(RuntimeWarning, caught[0]):
            route(route_component((0, 0), 0, (40, 20), 180), Makers(bend_radius=4.0))


def test_bends_that_do_not_turn_end_in_an_error():
    # Fixed: the route was extended without limit until the stack overflowed. Facing ends far apart
    # sideways take a bend at each end, again and again.
    c = route_component((0, 0), 0, (-30, 40), 180)
    with raises_exactly(RuntimeError, "Manhattan routing did not converge."):
        route(c, Makers(turn=0.0))


def test_a_raising_maker_stops_the_route():
    # Fixed: later makers are not called once one has raised; the sections placed before stay.
    makers = Makers()

    def failing_s_bend(**kwargs):
        makers.calls.append(("s_bend", kwargs["length"], kwargs["offset"]))
        raise ValueError("no S-bend")

    c = route_component((0, 0), 0, (10, 4), 0)
    with raises_exactly(ValueError, "no S-bend"):
        lumora._route(c, 5.0, [], makers.straight, {}, makers.bend, {}, failing_s_bend, {})
    assert [call[0] for call in makers.calls] == ["bend", "bend", "straight", "s_bend"]
    assert [r.component.name for r in c.references] == ["straight"]


def test_waypoint_directions():
    with raises_exactly(ValueError, "Internal routing received non-manhattan port direction."):
        route(route_component((0, 0), 0, (60, 40), 180), Makers(), waypoints=[(30, 20, 45)])


def _ok(**kwargs):
    return Makers().straight(1.0)


def _arguments(**changes):
    c = route_component((0, 0), 0, (10, 0), 180)
    args = dict(component=c, radius=5.0, waypoints=[], straight_fn=_ok, straight_kwargs={}, bend_fn=_ok,
                bend_kwargs={}, s_bend_fn=_ok, s_bend_kwargs={})
    args.update(changes)
    return list(args.values())


def _one_port():
    c = lumora.Component("one")
    c.add_port(lumora.Port((0, 0), 0, Makers().spec))
    return c


@pytest.mark.parametrize("args, error, message", [
    (_arguments()[:8], RuntimeError, "Expected 9 arguments."),
    (_arguments(component=5), TypeError, "Argument 'component' must be a Component instance."),
    (_arguments(component=_one_port()), TypeError, "Component expected to have 2 ports."),
    (_arguments(radius="5"), TypeError, "Argument 'radius' must be a float."),
    (_arguments(radius=-1.0), ValueError, "Argument 'radius' cannot be negative."),
    # Fixed: these reached the integer rounding.
    (_arguments(radius=math.nan), ValueError, "Argument 'radius' must be finite."),
    (_arguments(radius=-math.inf), ValueError, "Argument 'radius' must be finite."),
    (_arguments(radius=1e20), ValueError, "Argument 'radius' is out of range."),
    (_arguments(waypoints=[(math.inf, 0, 0)]), ValueError, "Argument 'waypoints' must be finite."),
    (_arguments(waypoints=[(0, 1e14, 0)]), ValueError, "Argument 'waypoints' is out of range."),
    (_arguments(waypoints=None), TypeError, "'waypoints' cannot be 'None'."),
    (_arguments(waypoints=5), TypeError, "'waypoints' must be a sequence."),
    (_arguments(waypoints=[(1, 2)]), RuntimeError, "Error parsing item 'waypoints[0]'."),
    (_arguments(straight_fn=None), ValueError, "Argument 'straight_fn' must be callable."),
    (_arguments(straight_kwargs=[]), ValueError, "Argument 'straight_kwargs' must be a dictionary."),
    (_arguments(bend_fn=1), ValueError, "Argument 'bend_fn' must be callable."),
    (_arguments(bend_kwargs=None), ValueError, "Argument 'bend_kwargs' must be a dictionary."),
    (_arguments(s_bend_fn="f"), ValueError, "Argument 's_bend_fn' must be callable."),
    (_arguments(s_bend_kwargs=()), ValueError, "Argument 's_bend_kwargs' must be a dictionary."),
    (_arguments(bend_fn=lambda **kw: None), TypeError, "Expected Component instance from 'bend_fn' call."),
])
def test_argument_errors(args, error, message):
    with raises_exactly(error, message):
        lumora._route(*args)


def test_three_ports_and_wrong_result_types():
    c = route_component((0, 0), 0, (10, 0), 180)
    c.add_port(lumora.Port((5, 5), 0, Makers().spec))
    with raises_exactly(TypeError, "Component expected to have 2 ports."):
        route(c, Makers())
    makers = Makers()
    c = route_component((0, 0), 0, (10, 0), 180)
    with raises_exactly(TypeError, "Expected Component instance from 'straight_fn' call."):
        lumora._route(c, 5.0, [], lambda **kw: 3, {}, makers.bend, {}, makers.s_bend, {})
    with raises_exactly(TypeError, "Expected Component instance from 's_bend_fn' call."):
        lumora._route(route_component((0, 0), 0, (30, 5), 180), 5.0, [], makers.straight, {}, makers.bend, {},
                      lambda **kw: "s", {})
