"""Route section makers and route components shared by the routing tests."""

import math

import lumora

LAYER = (1, 0)
WIDTH = 0.5


def strip():
    return lumora.PortSpec("wg", WIDTH, (-1, 1), path_profiles={"core": (WIDTH, 0, LAYER)})


def section(name, path, end, end_direction, spec, names=("P0", "P1")):
    """A section entered at the origin going +x (port names[0]) and left at `end` (port names[1])."""
    c = lumora.Component(name)
    c.add(LAYER, path)
    c.add_port(lumora.Port((0, 0), 0, spec), names[0])
    c.add_port(lumora.Port(end, end_direction, spec), names[1])
    return c


class Makers:
    """Straight, bend and S-bend makers drawing paths on LAYER; every call is recorded.

    `bend_radius` sets the radius the bends are drawn with and `turn` scales the angle they turn by, so that
    a maker can disagree with the radius passed to the router."""

    def __init__(self, bend_radius=5.0, turn=1.0, names=("P0", "P1"), spec=None):
        self.bend_radius = bend_radius
        self.turn = turn
        self.names = names
        self.spec = spec or strip()
        self.calls = []

    def straight(self, length, **kwargs):
        self.calls.append(("straight", length))
        path = lumora.Path((0, 0), WIDTH).segment((length, 0))
        return section("straight", path, (length, 0), 180, self.spec, self.names)

    def bend(self, angle, **kwargs):
        self.calls.append(("bend", angle))
        turned = angle * self.turn
        r = self.bend_radius
        if turned == 0:
            path = lumora.Path((0, 0), WIDTH).segment((r, 0))
            return section("bend", path, (r, 0), 180, self.spec, self.names)
        a = math.radians(turned)
        end = (r * math.sin(abs(a)), math.copysign(r * (1 - math.cos(a)), turned))
        path = lumora.Path((0, 0), WIDTH).turn(turned, r)
        return section("bend", path, end, turned + 180, self.spec, self.names)

    def s_bend(self, length, offset, **kwargs):
        self.calls.append(("s_bend", length, offset))
        path = lumora.Path((0, 0), WIDTH).s_bend((length, offset))
        return section("s_bend", path, (length, offset), 180, self.spec, self.names)


def route_component(a, a_direction, b, b_direction, names=("P0", "P1"), spec=None):
    """A route component with its two ports (input directions point into the route)."""
    spec = spec or strip()
    c = lumora.Component("route")
    c.add_port(lumora.Port(a, a_direction, spec), names[0])
    c.add_port(lumora.Port(b, b_direction, spec), names[1])
    return c


def route(component, makers, radius=5.0, waypoints=(), kwargs=None):
    """Calls _route; returns the three keyword dictionaries."""
    kwargs = kwargs or ({}, {}, {})
    result = lumora._route(component, radius, list(waypoints), makers.straight, kwargs[0], makers.bend, kwargs[1],
                           makers.s_bend, kwargs[2])
    assert result is component
    return kwargs


def _same_direction(a, b):
    return abs((a - b + 180) % 360 - 180) < 1e-6


def assert_closed(component):
    """The sections form one chain from the component's first port to its second: every section port lies on
    a port of the component (same place and direction) or meets a port of another section (same place,
    opposite directions)."""
    placed = []
    for reference in component.references:
        for ports in reference.get_ports().values():
            placed.extend((tuple(p.center), p.input_direction) for p in ports)
    open_ends = list(placed)
    for port in component.ports.values():
        match = [e for e in open_ends if math.dist(e[0], port.center) < 1e-3 and _same_direction(e[1], port.input_direction)]
        assert len(match) == 1, f"port at {tuple(port.center)} is not the end of one section"
        open_ends.remove(match[0])
    while open_ends:
        center, direction = open_ends.pop()
        match = [e for e in open_ends if math.dist(e[0], center) < 1e-3 and _same_direction(e[1], direction + 180)]
        assert len(match) == 1, f"section end at {center} is not joined"
        open_ends.remove(match[0])
