"""Extruded polygons."""

from .base import Geometry


def _orientation(a, b, c):
    value = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return (value > 0) - (value < 0)


def _on_segment(a, b, p):
    return min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])


def _segments_meet(a, b, c, d):
    o1, o2, o3, o4 = _orientation(a, b, c), _orientation(a, b, d), _orientation(c, d, a), _orientation(c, d, b)
    if o1 != o2 and o3 != o4:
        return True
    return ((o1 == 0 and _on_segment(a, b, c)) or (o2 == 0 and _on_segment(a, b, d))
            or (o3 == 0 and _on_segment(c, d, a)) or (o4 == 0 and _on_segment(c, d, b)))


def self_intersecting(vertices):
    """True when two edges of the closed vertex list that are not neighbours share a point."""
    points = [tuple(map(float, p)) for p in vertices]
    n = len(points)
    for i in range(n):
        for j in range(i + 1, n):
            if j == i + 1 or (i == 0 and j == n - 1):
                continue
            if _segments_meet(points[i], points[(i + 1) % n], points[j], points[(j + 1) % n]):
                return True
    return False


class PolySlab(Geometry):
    """A polygon extruded along an axis, with slanted side walls."""


class ComplexPolySlabBase(PolySlab):
    """A poly-slab whose side walls may intersect themselves."""

    # Test hook: when set, vertex lists that intersect themselves are refused with a ValueError.
    refuse_self_intersecting = False

    def __init__(self, **fields):
        if ComplexPolySlabBase.refuse_self_intersecting and self_intersecting(fields.get("vertices", ())):
            raise ValueError("Slab vertices must not intersect themselves.")
        super().__init__(**fields)
