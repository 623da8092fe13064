"""Mode plugin of the stand-in package."""
from ..components.base import OrthovexBaseModel


class ModeSolver(OrthovexBaseModel):
    pass
