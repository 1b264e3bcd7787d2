"""Materials."""

from .base import OrvixBaseModel


class Medium(OrvixBaseModel):
    """A non-dispersive material of constant relative permittivity."""

    def __init__(self, permittivity=1.0, **fields):
        super().__init__(permittivity=permittivity, **fields)
