"""Geometry classes of the stand-in package."""
import numpy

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
    @classmethod
    def from_triangles(cls, triangles):
        """A mesh of the corners of its faces, an (n, 3, 3) array; faces
        without area are refused, as a package that checks its meshes would."""
        corners = numpy.array(triangles, dtype=float)
        if corners.ndim != 3 or corners.shape[1:] != (3, 3):
            raise ValueError("Triangles must be an array of shape (n, 3, 3).")
        areas = numpy.linalg.norm(numpy.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1)
        if (areas == 0).any():
            raise ValueError("Mesh has degenerate faces.")
        corners.setflags(write=False)
        return cls(triangles=corners)


class GeometryGroup(Geometry):
    pass


class ClipOperation(Geometry):
    pass


class Transformed(Geometry):
    pass
