"""Geometry classes of the stand-in package."""
from .base import OrthovexBaseModel


class Geometry(OrthovexBaseModel):
    """Geometry whose transforms return new objects wrapping this one."""

    def translated(self, x, y, z):
        return Transformed(geometry=self, translation=(x, y, z))

    def rotated(self, angle, axis):
        return Transformed(geometry=self, rotation=(angle, axis))

    def scaled(self, x=1.0, y=1.0, z=1.0):
        return Transformed(geometry=self, scale=(x, y, z))


class Box(Geometry):
    pass


class Cylinder(Geometry):
    pass


class PolySlab(Geometry):
    pass


class ComplexPolySlabBase(Geometry):
    """Base of the polygon slabs that the package splits into simpler ones."""


class TriangleMesh(Geometry):
    pass


class GeometryGroup(Geometry):
    pass


class ClipOperation(Geometry):
    pass


class Transformed(Geometry):
    pass
