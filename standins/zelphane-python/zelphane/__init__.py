"""Stand-in for the pure-Python side of zelphane; the native core is zelphane.extension."""
from ._orthovex_bytes import _orthovex_from_bytes, _orthovex_to_bytes, _orthovex_to_str  # noqa: F401
from ._views import ExtrusionTable, LayerTable, PortSpecTable, _technology_html, _Tree  # noqa: F401
from . import extension as _extension

# The package registers its parametric technology functions, so that
# Technology.update can rebuild what they made.
_extension._technology_registry["zelphane.basic_technology"] = _extension.basic_technology


def __getattr__(name):
    # The real package re-exports the native types under its own name, which is
    # also where their qualified names point (pickling looks them up here).
    from . import extension

    try:
        return getattr(extension, name)
    except AttributeError:
        raise AttributeError(f"module 'zelphane' has no attribute '{name}'") from None
