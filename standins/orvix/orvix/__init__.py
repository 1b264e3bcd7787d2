"""Stand-in for the sister simulation package: only the pieces the extension uses."""

from . import components
from .components.base import OrvixBaseModel
from .components.grid_spec import CornerFinderSpec, GridRefinement, LayerRefinementSpec
from .components.medium import PEC, LossyMetalMedium, Medium, PECMedium, material_library
from .components.monitors import (
    AxisAlignedCurrentIntegral,
    AxisAlignedVoltageIntegral,
    Custom2DCurrentIntegral,
    Custom2DVoltageIntegral,
    GaussianBeam,
    GaussianOverlapMonitor,
    GaussianPulse,
    ImpedanceCalculator,
    ModeMonitor,
    ModeSortSpec,
    ModeSource,
    ModeSpec,
)

__all__ = [
    "AxisAlignedCurrentIntegral",
    "AxisAlignedVoltageIntegral",
    "Custom2DCurrentIntegral",
    "Custom2DVoltageIntegral",
    "GaussianBeam",
    "GaussianOverlapMonitor",
    "GaussianPulse",
    "ImpedanceCalculator",
    "ModeMonitor",
    "ModeSortSpec",
    "ModeSource",
    "ModeSpec",
    "components",
    "CornerFinderSpec",
    "GridRefinement",
    "LayerRefinementSpec",
    "LossyMetalMedium",
    "Medium",
    "OrvixBaseModel",
    "PEC",
    "PECMedium",
    "material_library",
]
