"""Extruded polygons."""

from .base import Geometry


class PolySlab(Geometry):
    """A polygon extruded along an axis, with slanted side walls."""


class ComplexPolySlabBase(PolySlab):
    """A poly-slab whose side walls may intersect themselves."""
