"""Base class of every model of the stand-in package."""
import copy


class OrthovexBaseModel:
    """Keeps its constructor arguments so conversions can be inspected.

    ``args`` holds the positional arguments and ``kwargs`` the keyword
    arguments; keyword arguments are also readable as attributes.
    """

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

    def __getattr__(self, name):
        kwargs = self.__dict__.get("kwargs")
        if kwargs is not None and name in kwargs:
            return kwargs[name]
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def copy(self, deep=True):
        """A copy of this model; ``deep`` copies its arguments too."""
        return copy.deepcopy(self) if deep else copy.copy(self)

    def __eq__(self, other):
        return type(self) is type(other) and self.args == other.args and self.kwargs == other.kwargs

    def __hash__(self):
        return hash((type(self).__name__, repr(self.args), repr(sorted(self.kwargs.items()))))

    def __repr__(self):
        parts = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"{type(self).__name__}({', '.join(parts)})"
