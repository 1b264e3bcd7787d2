"""Monte Carlo S matrices: random variables of parametric components, technologies and models."""

from .extension import RandomVariable
from .extension import _monte_carlo_s_matrix as s_matrix

__all__ = ["RandomVariable", "s_matrix"]
