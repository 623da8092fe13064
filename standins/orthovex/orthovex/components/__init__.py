"""Model classes of the orthovex stand-in."""
from . import base, geometry, medium, specs  # noqa: F401
