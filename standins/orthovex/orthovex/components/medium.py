"""Media of the stand-in package."""
from .base import OrthovexBaseModel


class Medium(OrthovexBaseModel):
    is_pec = False


class LossyMetalMedium(Medium):
    pass


class PECMedium(Medium):
    is_pec = True


PEC = PECMedium()

# material -> variant -> medium
material_library = {
    "Si": {"default": Medium(permittivity=12.1)},
    "SiO2": {"default": Medium(permittivity=2.1)},
    "Si3N4": {"default": Medium(permittivity=3.9)},
}
