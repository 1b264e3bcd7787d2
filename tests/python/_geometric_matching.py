"""A matching group of finished routes with the callables `_match_geometry` takes: the measure is
`_route_length`, stubs and parametric routes are rebuilt by `_route` through the waypoints, and the reverter
puts a route's original sections back. Shared by the tests and the benchmark."""

import collections

import numpy as np

import lumora
from _routes import Makers, route, route_component

RADIUS = 5.0


def straight(start, end):
    """A route along x from `start` to `end` (one straight section)."""
    c = route_component(start, 0 if end[0] > start[0] else 180, end, 180 if end[0] > start[0] else 0)
    route(c, Makers(RADIUS), RADIUS)
    return c


def ell(start, end):
    """A route along x from `start`, turning once towards `end` (which lies above or below)."""
    up = end[1] > start[1]
    c = route_component(start, 0, end, 270 if up else 90)
    route(c, Makers(RADIUS), RADIUS)
    return c


def through(start, start_direction, end, end_direction, waypoints=()):
    c = route_component(start, start_direction, end, end_direction)
    route(c, Makers(RADIUS), RADIUS, [(x, y, -1) for x, y in waypoints])
    return c


class Group:
    """The routes of one group and the callables handed to `_match_geometry`; every call is counted."""

    def __init__(self, routes, radius=RADIUS):
        self.routes = list(routes)
        self.radius = radius
        self.makers = Makers(radius)
        self.saved = [list(r.references) for r in self.routes]
        self.calls = collections.Counter()

    def _rebuild(self, component, waypoints):
        component.remove(*component.references)
        m = self.makers
        lumora._route(component, self.radius, [(x, y, -1) for x, y in waypoints], m.straight, {}, m.bend, {},
                      m.s_bend, {})

    def measure(self, component):
        self.calls["measure"] += 1
        return lumora._route_length(component, None, None)

    def stub(self, a, b, radius):
        self.calls["stub"] += 1
        s = lumora.Component("stub")
        s.add_port(lumora.Port(a.center, (a.input_direction + 180) % 360, a.spec), "P0")
        s.add_port(lumora.Port(b.center, (b.input_direction + 180) % 360, b.spec), "P1")
        s.parametric_function = "detour"
        self._rebuild(s, [])
        return s

    def apply(self, component, waypoints):
        self.calls["apply"] += 1
        self._rebuild(component, waypoints)

    def revert(self, index):
        self.calls["revert"] += 1
        r = self.routes[index]
        r.remove(*r.references)
        for reference in self.saved[index]:
            r.add_reference(reference)

    def arguments(self, targets, radius=None, parametric=None, container=None, obstacles=(), tolerance=1e-3,
                  straight_index=1.0, spacing=2.0, bends=0, insert_index=1.0, min_gap=0.0):
        n = len(self.routes)
        return [self.routes, targets, [self.radius] * n if radius is None else radius,
                [0] * n if parametric is None else parametric, container, list(obstacles), self.measure, self.stub,
                self.apply, self.revert, tolerance, straight_index, spacing, bends, insert_index, min_gap]

    def match(self, targets, **kwargs):
        return lumora._match_geometry(*self.arguments(targets, **kwargs))

    def lengths(self):
        return [lumora._route_length(r, None, None) for r in self.routes]

    def snapshot(self):
        """What the caller can see of each route: its references, bounds and length."""
        return [(list(r.references), np.asarray(r.bounds()).tolist(), lumora._route_length(r, None, None))
                for r in self.routes]
