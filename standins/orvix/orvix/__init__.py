"""Stand-in for the sister simulation package: only the pieces the extension uses."""

from . import components, plugins
from ._configuration import config
from .components.base import OrvixBaseModel
from .components.geometry import (
    Box,
    ClipOperation,
    Cylinder,
    GeometryGroup,
    PolySlab,
    Transformed,
    TriangleMesh,
)
from .components.grid_spec import CornerFinderSpec, GridRefinement, GridSpec, LayerRefinementSpec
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
from .components.structure import BoundarySpec, MeshOverrideStructure, Periodic, Simulation, Structure

__all__ = [
    "AxisAlignedCurrentIntegral",
    "AxisAlignedVoltageIntegral",
    "BoundarySpec",
    "Box",
    "ClipOperation",
    "CornerFinderSpec",
    "Custom2DCurrentIntegral",
    "Custom2DVoltageIntegral",
    "Cylinder",
    "GaussianBeam",
    "GaussianOverlapMonitor",
    "GaussianPulse",
    "GeometryGroup",
    "GridRefinement",
    "GridSpec",
    "ImpedanceCalculator",
    "LayerRefinementSpec",
    "LossyMetalMedium",
    "Medium",
    "MeshOverrideStructure",
    "ModeMonitor",
    "ModeSortSpec",
    "ModeSource",
    "ModeSpec",
    "OrvixBaseModel",
    "PEC",
    "PECMedium",
    "Periodic",
    "PolySlab",
    "Simulation",
    "Structure",
    "Transformed",
    "TriangleMesh",
    "components",
    "config",
    "material_library",
    "plugins",
]
