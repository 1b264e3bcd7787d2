"""Groups of finished routes for the geometric matching benchmark, the callables `_match_geometry` takes, and a
plain Python serpentine inserter working through the same callables.

Routes are built by `_route` from Python section makers (straights and 90-degree arcs of radius RADIUS); the
measure is `_route_length`; a stub is a route component rebuilt by `_route` through the waypoints it is given.

The serpentine inserter lengthens each route in turn: it replaces the route's longest straight by a stub
carrying a meander of as many U-turns as the length needs (each no deeper than the space to the neighbour),
finds the depth by secant steps on the measured length, and tests the meander's outline (grown by half the
gap) against the other routes' outlines with shapely; on a collision it tries the other side, then positions
further from the middle.
"""

import collections
import math

import shapely

import lumora

RADIUS = 5.0
WIDTH = 0.5
LAYER = (1, 0)
PITCH = 20.0  # µm between neighbouring routes
GAP = 2.0  # µm, spacing and minimal gap


def _spec():
    return lumora.PortSpec("wg", WIDTH, (-1, 1), path_profiles={"core": (WIDTH, 0, LAYER)})


SPEC = None


def _section(name, path, end, end_direction):
    c = lumora.Component(name)
    c.add(LAYER, path)
    c.add_port(lumora.Port((0, 0), 0, SPEC), "P0")
    c.add_port(lumora.Port(end, end_direction, SPEC), "P1")
    return c


class Makers:
    def __init__(self):
        self.bends = {}

    def straight(self, length, **kwargs):
        return _section("straight", lumora.Path((0, 0), WIDTH).segment((length, 0)), (length, 0), 180)

    def bend(self, angle, **kwargs):
        # Bends of one angle are one shared component.
        if angle not in self.bends:
            a = math.radians(angle)
            end = (RADIUS * math.sin(abs(a)), math.copysign(RADIUS * (1 - math.cos(a)), angle))
            self.bends[angle] = _section("bend", lumora.Path((0, 0), WIDTH).turn(angle, RADIUS), end, angle + 180)
        return self.bends[angle]

    def s_bend(self, length, offset, **kwargs):
        return _section("s_bend", lumora.Path((0, 0), WIDTH).s_bend((length, offset)), (length, offset), 180)


class Callables:
    """The measure, stub maker, waypoint applier and reverter of one group; calls are counted."""

    def __init__(self, routes):
        self.routes = routes
        self.makers = Makers()
        self.saved = [list(r.references) for r in routes]
        self.calls = collections.Counter()

    def rebuild(self, component, waypoints):
        component.remove(*component.references)
        m = self.makers
        lumora._route(component, RADIUS, [(x, y, -1) for x, y in waypoints], m.straight, {}, m.bend, {}, m.s_bend, {})

    def measure(self, component):
        self.calls["measure"] += 1
        return lumora._route_length(component, None, None)

    def stub(self, a, b, radius):
        self.calls["stub"] += 1
        s = lumora.Component("stub")
        s.add_port(lumora.Port(a.center, (a.input_direction + 180) % 360, a.spec), "P0")
        s.add_port(lumora.Port(b.center, (b.input_direction + 180) % 360, b.spec), "P1")
        s.parametric_function = "detour"
        self.rebuild(s, [])
        return s

    def apply(self, component, waypoints):
        self.calls["apply"] += 1
        self.rebuild(component, waypoints)

    def revert(self, index):
        self.calls["revert"] += 1
        r = self.routes[index]
        r.remove(*r.references)
        for reference in self.saved[index]:
            r.add_reference(reference)


def _route_component(a, a_direction, b, b_direction, makers):
    c = lumora.Component("route")
    c.add_port(lumora.Port(a, a_direction, SPEC), "P0")
    c.add_port(lumora.Port(b, b_direction, SPEC), "P1")
    lumora._route(c, RADIUS, [], makers.straight, {}, makers.bend, {}, makers.s_bend, {})
    return c


def group(count, shape):
    """`count` routes 20 µm apart: straights 1600 µm long, or nested L shapes (along x, then up to y = top);
    route i needs 12 + 188 i / (count - 1) µm more (a U-turn of radius 5 adds at least 11.4 µm)."""
    global SPEC
    SPEC = SPEC or _spec()
    makers = Makers()
    routes = []
    length = 600.0 + 16 * PITCH * count
    for i in range(count):
        y = i * PITCH
        if shape == "straight":
            routes.append(_route_component((0, y), 0, (length, y), 180, makers))
        else:
            corner = length - i * PITCH
            routes.append(_route_component((0, y), 0, (corner + RADIUS, count * PITCH + 400), 270, makers))
    needs = [12 + 188 * i / max(count - 1, 1) for i in range(count)]
    lengths = [lumora._route_length(r, None, None) for r in routes]
    return routes, [a + b for a, b in zip(lengths, needs)]


def match_geometry(routes, targets, callables, tolerance):
    n = len(routes)
    return lumora._match_geometry(routes, targets, [RADIUS] * n, [0] * n, None, [], callables.measure, callables.stub,
                                  callables.apply, callables.revert, tolerance, 1.0, GAP, 0, 1.0, GAP)


# ---- the plain Python serpentine inserter ----

def _centre_line(route):
    """The route's sections as (start, end) pairs of port centres, in stored order."""
    pieces = []
    for reference in route.references:
        ports = reference.get_ports()
        pieces.append((tuple(ports["P0"][0].center), tuple(ports["P1"][0].center), reference))
    return pieces


def _outline(points, grow):
    return shapely.LineString(points).buffer(WIDTH / 2 + grow, cap_style="flat", join_style="mitre")


# A meander of m U-turns of one depth: each U is 2R + GAP wide and 2R + GAP from the next, and at most
# DEEPEST deep, so that it stays clear of the neighbour PITCH away.
U_WIDTH = 2 * RADIUS + GAP
DEEPEST = PITCH - 2 * GAP - WIDTH
BEND_EXCESS = math.pi / 2 * RADIUS - 2 * RADIUS


def _meander(start, end, centre, count, depth, last):
    """Points of `count` U-turns of depth `depth`, the last one `last` deep (their sign picks the side), centred
    at x = centre in a straight along x from start to end."""
    y = start[1]
    step = 1 if end[0] > start[0] else -1
    x = centre - step * count * U_WIDTH
    points = [start]
    for k in range(count):
        d = last if k == count - 1 else depth
        points += [(x, y), (x, y + d), (x + step * U_WIDTH, y + d), (x + step * U_WIDTH, y)]
        x += 2 * step * U_WIDTH
    return points + [end]


def serpentine_match(routes, targets, callables, tolerance):
    """Lengthens each route in turn; returns the number of routes matched."""
    outlines = []
    for route in routes:
        outlines.append(shapely.union_all([_outline([p, q], GAP / 2) for p, q, _ in _centre_line(route)]))
    matched = 0
    for i, route in enumerate(routes):
        need = targets[i] - callables.measure(route)
        if need <= tolerance:
            matched += 1
            continue
        others = shapely.STRtree([o for k, o in enumerate(outlines) if k != i])
        p, q, straight = max((piece for piece in _centre_line(route) if abs(piece[0][1] - piece[1][1]) < 1e-9),
                             key=lambda piece: abs(piece[1][0] - piece[0][0]))
        count = max(1, math.ceil(need / (2 * DEEPEST + 4 * BEND_EXCESS)))
        lo, hi = sorted((p[0], q[0]))
        middle = (lo + hi) / 2
        span = 2 * count * U_WIDTH
        centres = sorted((middle + k * 20.0 for k in range(-10, 11)), key=lambda c: abs(c - middle))
        done = False
        for centre in centres:
            if centre - span / 2 < lo + 2 * RADIUS or centre + span / 2 > hi - 2 * RADIUS:
                continue
            for side in (1, -1):
                route.remove(straight)
                stub = callables.stub(lumora.Port(p, 180, SPEC), lumora.Port(q, 0, SPEC), RADIUS)
                reference = route.add_reference(lumora.Reference(stub))

                def length(depth, last):
                    points = _meander(p, q, centre, count, side * depth, side * last)
                    callables.apply(stub, [((a[0] + b[0]) / 2, (a[1] + b[1]) / 2) for a, b in zip(points, points[1:])])
                    return callables.measure(route) - targets[i], points

                def secant(probe, d0, d1):
                    """Secant steps (the length is linear in a depth); the last error and points."""
                    e0, points = probe(d0)
                    error = e0
                    for _ in range(20):
                        if abs(error) <= tolerance:
                            break
                        e1, points = probe(d1)
                        error = e1
                        if abs(e1) <= tolerance or e1 == e0:
                            break
                        d0, d1, e0 = d1, min(DEEPEST, max(2.0, d1 - e1 * (d1 - d0) / (e1 - e0))), e1
                    return error, points, d1

                # All U-turns of one depth first; the depths are on the grid, so the last one alone then
                # takes up the rest.
                error, points, depth = secant(lambda d: length(d, d), 2 * RADIUS, DEEPEST)
                if abs(error) > tolerance:
                    error, points, _ = secant(lambda d: length(depth, d), depth, depth + 0.01)
                shape = _outline(points, GAP / 2)
                if abs(error) <= tolerance and len(others.query(shape, predicate="intersects")) == 0:
                    outlines[i] = shape
                    matched += 1
                    done = True
                    break
                route.remove(reference)
                route.add_reference(straight)
            if done:
                break
    return matched
