"""Sources, monitors, mode specifications and impedance integrals; they keep their keyword arguments."""

from .base import OrvixBaseModel


class ModeSortSpec(OrvixBaseModel):
    """How solved modes are filtered and sorted."""


class ModeSpec(OrvixBaseModel):
    """Settings of a mode solve."""


class GaussianPulse(OrvixBaseModel):
    """A pulse in time covering a frequency band."""

    @classmethod
    def from_frequency_range(cls, **fields):
        return cls(**fields)


class ModeSource(OrvixBaseModel):
    """A source injecting one mode of a plane."""


class ModeMonitor(OrvixBaseModel):
    """A monitor decomposing the fields of a plane into modes."""


class GaussianBeam(OrvixBaseModel):
    """A source injecting a Gaussian beam through a plane."""


class GaussianOverlapMonitor(OrvixBaseModel):
    """A monitor of the overlap of the fields of a plane with a Gaussian beam."""


class AxisAlignedVoltageIntegral(OrvixBaseModel):
    """A voltage integral along an axis-aligned line."""


class AxisAlignedCurrentIntegral(OrvixBaseModel):
    """A current integral around an axis-aligned rectangle."""


class Custom2DVoltageIntegral(OrvixBaseModel):
    """A voltage integral along a polyline in a plane."""


class Custom2DCurrentIntegral(OrvixBaseModel):
    """A current integral around a closed contour in a plane."""


class ImpedanceCalculator(OrvixBaseModel):
    """Impedance from a voltage and a current integral."""
