from . import base, grid_spec, medium

__all__ = ["base", "grid_spec", "medium"]
