"""Random variables of parametric components, technologies and models."""

from .extension import RandomVariable

__all__ = ["RandomVariable"]
