"""Stand-in for zelphane.monte_carlo: the random variable type of the native module."""
from .extension import RandomVariable  # noqa: F401
