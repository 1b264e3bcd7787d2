"""Materials."""

import numpy

from .base import OrvixBaseModel

_EPSILON_0 = 8.8541878128e-12


class Medium(OrvixBaseModel):
    """A non-dispersive material of constant relative permittivity."""

    def __init__(self, permittivity=1.0, **fields):
        super().__init__(permittivity=permittivity, **fields)

    @property
    def is_pec(self):
        return False

    def _epsilon(self, frequencies):
        return numpy.full(frequencies.shape, complex(self.permittivity))

    def eps_diagonal_numerical(self, frequencies):
        """Relative permittivity of the three diagonal components at each frequency (Hz)."""
        frequencies = numpy.asarray(frequencies, dtype=float)
        epsilon = self._epsilon(frequencies)
        return (epsilon, epsilon.copy(), epsilon.copy())

    def eps_comp(self, row, col, frequency):
        """Component (row, col) of the relative permittivity tensor at one frequency (Hz)."""
        if row != col:
            return 0j
        return complex(self._epsilon(numpy.asarray([float(frequency)]))[0])


class LossyMetalMedium(Medium):
    """A conductor: unit permittivity plus the contribution of its conductivity (S/µm)."""

    def __init__(self, conductivity=1.0, **fields):
        super().__init__(conductivity=conductivity, **fields)

    def _epsilon(self, frequencies):
        with numpy.errstate(divide="ignore", invalid="ignore"):
            loss = self.conductivity * 1e6 / (2 * numpy.pi * frequencies * _EPSILON_0)
        return self.permittivity + 1j * loss


class PECMedium(Medium):
    """The perfect electric conductor."""

    @property
    def is_pec(self):
        return True


PEC = PECMedium()

material_library = {
    "cSi": {"Li1993_293K": Medium(permittivity=12.11)},
    "SiO2": {"Palik_Lossless": Medium(permittivity=2.085)},
    "Cu": {"Rakic1998BB": LossyMetalMedium(conductivity=58.0)},
}
