"""Media of the stand-in package: a few simple material models.

Each model answers ``eps_comp(row, col, frequency)`` (the relative
permittivity tensor component at a frequency in Hz, complex) and
``eps_diagonal_numerical(frequency)`` (the three diagonal components). The
frequency may be a number or an array of frequencies (as the extension
passes them): a number gives complex numbers, an array complex arrays of its
shape.
"""
import math

import numpy

from .base import OrthovexBaseModel

_EPSILON_0 = 8.8541878128e-12  # F/m
_C_UM = 299792458e6  # speed of light in um/s


class Medium(OrthovexBaseModel):
    """Dispersionless medium: ``permittivity`` and ``conductivity`` (S/m)."""

    is_pec = False

    def _eps(self, frequency):
        """The permittivity at an array of frequencies, as a complex array."""
        eps = numpy.full(frequency.shape, complex(self.kwargs.get("permittivity", 1.0)))
        sigma = self.kwargs.get("conductivity", 0.0)
        if sigma:
            eps = eps + 1j * (sigma / (2 * math.pi * frequency * _EPSILON_0))
        return eps

    def _diagonal(self, frequency):
        """The diagonal component, shaped as the frequency was given."""
        frequency = numpy.asarray(frequency, dtype=float)
        eps = self._eps(frequency)
        return complex(eps) if frequency.ndim == 0 else eps

    def eps_comp(self, row, col, frequency):
        eps = self._diagonal(frequency)
        if row == col:
            return eps
        return 0j if isinstance(eps, complex) else numpy.zeros_like(eps)

    def eps_diagonal_numerical(self, frequency):
        eps = self._diagonal(frequency)
        return (eps, eps, eps)


class LossyMetalMedium(Medium):
    pass


class PECMedium(Medium):
    is_pec = True

    def _eps(self, frequency):
        return numpy.full(frequency.shape, complex(1.0, math.inf))


class Sellmeier(Medium):
    """n^2 = 1 + sum(B * l^2 / (l^2 - C)), l the wavelength in um; ``coeffs``
    is a sequence of (B, C) pairs."""

    def _eps(self, frequency):
        wavelength2 = (_C_UM / frequency) ** 2
        return 1 + sum(b * wavelength2 / (wavelength2 - c) for b, c in self.kwargs["coeffs"]) + 0j


class Drude(Medium):
    """eps_inf - sum(fp^2 / (f^2 + i f gamma)); ``coeffs`` is a sequence of
    (fp, gamma) pairs in Hz."""

    def _eps(self, frequency):
        eps = numpy.full(frequency.shape, complex(self.kwargs.get("eps_inf", 1.0)))
        for fp, gamma in self.kwargs["coeffs"]:
            eps = eps - fp * fp / (frequency * frequency + 1j * frequency * gamma)
        return eps


PEC = PECMedium()

# material -> variant -> medium
material_library = {
    "cSi": {
        "Li1993_293K": Sellmeier(coeffs=((10.6684293, 0.0909124), (0.0030434748, 1.2876613), (1.54133408, 1218816.0)))
    },
    "SiO2": {
        "Palik_LowLoss": Sellmeier(coeffs=((0.6961663, 0.0046791), (0.4079426, 0.0135121), (0.8974794, 97.934)))
    },
    "Cu": {"JohnsonChristy1972": Drude(eps_inf=1.0, coeffs=((1.914e15, 1.05e13),))},
}
