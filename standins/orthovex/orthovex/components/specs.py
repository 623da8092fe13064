"""Settings, source, monitor and simulation classes of the stand-in package."""
from .base import OrthovexBaseModel


class Structure(OrthovexBaseModel):
    pass


class MeshOverrideStructure(OrthovexBaseModel):
    pass


class GridSpec(OrthovexBaseModel):
    @classmethod
    def auto(cls, **kwargs):
        return cls(kind="auto", **kwargs)


class LayerRefinementSpec(OrthovexBaseModel):
    @classmethod
    def from_layer_bounds(cls, **kwargs):
        return cls(kind="from_layer_bounds", **kwargs)


class CornerFinderSpec(OrthovexBaseModel):
    pass


class GridRefinement(OrthovexBaseModel):
    pass


class ModeSpec(OrthovexBaseModel):
    pass


class ModeSortSpec(OrthovexBaseModel):
    pass


class Simulation(OrthovexBaseModel):
    pass


class ModeMonitor(OrthovexBaseModel):
    pass


class GaussianOverlapMonitor(OrthovexBaseModel):
    pass


class ModeSource(OrthovexBaseModel):
    pass


class GaussianBeam(OrthovexBaseModel):
    pass


class GaussianPulse(OrthovexBaseModel):
    @classmethod
    def from_frequency_range(cls, fmin, fmax, **kwargs):
        return cls(fmin=fmin, fmax=fmax, **kwargs)


class Periodic(OrthovexBaseModel):
    pass


class BoundarySpec(OrthovexBaseModel):
    @classmethod
    def all_sides(cls, boundary):
        return cls(x=boundary, y=boundary, z=boundary)


class AxisAlignedVoltageIntegral(OrthovexBaseModel):
    pass


class AxisAlignedCurrentIntegral(OrthovexBaseModel):
    pass


class Custom2DVoltageIntegral(OrthovexBaseModel):
    pass


class Custom2DCurrentIntegral(OrthovexBaseModel):
    pass


class ImpedanceCalculator(OrthovexBaseModel):
    pass
