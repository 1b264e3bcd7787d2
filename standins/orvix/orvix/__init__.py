"""Stand-in for the sister simulation package: only the pieces the extension uses."""

from . import components
from .components.base import OrvixBaseModel
from .components.medium import Medium

__all__ = ["components", "Medium", "OrvixBaseModel"]
