"""Helpers shared by the test modules."""
import zelphane.extension as zx


def store_round_trip(*objects):
    """The objects exported to one store document and imported back, in order."""
    _, data = zx._export(*objects)
    loaded, _ = zx._import(byte_repr=data)
    assert len(loaded) == len(objects)
    return loaded
