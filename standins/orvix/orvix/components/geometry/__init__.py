"""Geometries: solids that translate and rotate into transformed geometries."""

from . import base, polyslab
from .base import Box, ClipOperation, Cylinder, Geometry, GeometryGroup, Transformed, TriangleMesh
from .polyslab import ComplexPolySlabBase, PolySlab

__all__ = [
    "Box",
    "ClipOperation",
    "ComplexPolySlabBase",
    "Cylinder",
    "Geometry",
    "GeometryGroup",
    "PolySlab",
    "Transformed",
    "TriangleMesh",
    "base",
    "polyslab",
]
