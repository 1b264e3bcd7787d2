from . import base, geometry, grid_spec, medium, structure

__all__ = ["base", "geometry", "grid_spec", "medium", "structure"]
