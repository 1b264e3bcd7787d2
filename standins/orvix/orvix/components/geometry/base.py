"""Solids; they keep their keyword arguments."""

import numpy

from ..base import OrvixBaseModel


class Geometry(OrvixBaseModel):
    """A solid. Translation and rotation wrap it in a Transformed geometry that records them."""

    def translated(self, x, y, z):
        return Transformed(geometry=self, translation=(x, y, z))

    def rotated(self, angle, axis):
        """Rotation by the angle (radians) about the axis (0, 1 or 2)."""
        return Transformed(geometry=self, rotation=(angle, axis))

    def scaled(self, x, y, z):
        return Transformed(geometry=self, scaling=(x, y, z))


class Box(Geometry):
    """An axis-aligned box."""


class Cylinder(Geometry):
    """A cylinder along an axis."""


class TriangleMesh(Geometry):
    """A closed surface of triangles, kept as an (N, 3, 3) array of corner coordinates."""

    @classmethod
    def from_triangles(cls, triangles):
        """A mesh from triangle corners; triangles of zero area are refused (ValueError)."""
        corners = numpy.array(triangles, dtype=float)
        if corners.ndim != 3 or corners.shape[1:] != (3, 3):
            raise ValueError("Triangles must be an array of shape (N, 3, 3).")
        normals = numpy.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        if not numpy.all(numpy.linalg.norm(normals, axis=1) > 0):
            raise ValueError("Triangle mesh has triangles of zero area.")
        return cls(triangles=corners)

    def __eq__(self, other):
        return (type(self) is type(other) and self.__dict__.keys() == other.__dict__.keys()
                and all(numpy.array_equal(v, other.__dict__[k]) if isinstance(v, numpy.ndarray) else v == other.__dict__[k]
                        for k, v in self.__dict__.items()))

    __hash__ = Geometry.__hash__


class GeometryGroup(Geometry):
    """A union of geometries."""


class ClipOperation(Geometry):
    """A boolean operation of two geometries."""


class Transformed(Geometry):
    """A geometry under a translation or a rotation."""
