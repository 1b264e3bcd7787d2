"""Solids; they keep their keyword arguments."""

from ..base import OrvixBaseModel


class Geometry(OrvixBaseModel):
    """A solid. Translation and rotation wrap it in a Transformed geometry that records them."""

    def translated(self, x, y, z):
        return Transformed(geometry=self, translation=(x, y, z))

    def rotated(self, angle, axis):
        """Rotation by the angle (radians) about the axis (0, 1 or 2)."""
        return Transformed(geometry=self, rotation=(angle, axis))


class Box(Geometry):
    """An axis-aligned box."""


class Cylinder(Geometry):
    """A cylinder along an axis."""


class TriangleMesh(Geometry):
    """A closed surface of triangles."""


class GeometryGroup(Geometry):
    """A union of geometries."""


class ClipOperation(Geometry):
    """A boolean operation of two geometries."""


class Transformed(Geometry):
    """A geometry under a translation or a rotation."""
