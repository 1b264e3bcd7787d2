from . import base, medium

__all__ = ["base", "medium"]
