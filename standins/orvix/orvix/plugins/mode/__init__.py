"""Mode solving of a plane of a simulation."""

from ...components.base import OrvixBaseModel


class ModeSolver(OrvixBaseModel):
    """A mode solver; it keeps its keyword arguments."""


__all__ = ["ModeSolver"]
