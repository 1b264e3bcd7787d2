"""Structures, simulations and boundaries; they keep their keyword arguments."""

from .base import OrvixBaseModel


class Structure(OrvixBaseModel):
    """A geometry filled with a medium."""


class MeshOverrideStructure(OrvixBaseModel):
    """A geometry with its own mesh step."""


class Simulation(OrvixBaseModel):
    """Structures, sources, monitors and settings of one simulation."""


class Periodic(OrvixBaseModel):
    """A periodic boundary."""


class BoundarySpec(OrvixBaseModel):
    """The boundaries of the six sides of a simulation."""

    @classmethod
    def all_sides(cls, boundary):
        return cls(x=boundary, y=boundary, z=boundary)
