"""Mesh refinement settings; they keep their keyword arguments as attributes."""

from .base import OrvixBaseModel


class CornerFinderSpec(OrvixBaseModel):
    """Detection of structure corners for local refinement."""


class GridRefinement(OrvixBaseModel):
    """Grid refinement around detected features."""


class LayerRefinementSpec(OrvixBaseModel):
    """Refinement of the grid inside a layer of the structure."""

    @classmethod
    def from_layer_bounds(cls, **fields):
        return cls(**fields)


class GridSpec(OrvixBaseModel):
    """The simulation grid."""

    @classmethod
    def auto(cls, **fields):
        return cls(**fields)
