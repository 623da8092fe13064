"""Stand-in for the orthovex simulation package.

It holds the names the extension looks up at import, as plain classes that
keep their constructor arguments so conversions can be built and inspected.
"""
from . import components, plugins  # noqa: F401
from ._configuration import Configuration
from .components.base import OrthovexBaseModel  # noqa: F401
from .components.geometry import (  # noqa: F401
    Box,
    ClipOperation,
    Cylinder,
    GeometryGroup,
    PolySlab,
    Transformed,
    TriangleMesh,
)
from .components.medium import (  # noqa: F401
    PEC,
    Drude,
    LossyMetalMedium,
    Medium,
    PECMedium,
    Sellmeier,
    material_library,
)
from .components.specs import (  # noqa: F401
    AxisAlignedCurrentIntegral,
    AxisAlignedVoltageIntegral,
    BoundarySpec,
    CornerFinderSpec,
    Custom2DCurrentIntegral,
    Custom2DVoltageIntegral,
    GaussianBeam,
    GaussianOverlapMonitor,
    GaussianPulse,
    GridRefinement,
    GridSpec,
    ImpedanceCalculator,
    LayerRefinementSpec,
    MeshOverrideStructure,
    ModeMonitor,
    ModeSortSpec,
    ModeSource,
    ModeSpec,
    Periodic,
    Simulation,
    Structure,
)

config = Configuration()
