"""Stand-ins for the views and printers of the real package's Python side: the
technology tables as small live views over the technology's private
attributes and editing methods, the technology HTML, and the component tree
(which keeps what it is called with)."""
import html
from collections.abc import MutableMapping, Sequence


class _NamedTable(MutableMapping):
    """Specifications of one technology by name."""

    _attribute = _add = _remove = None

    def __init__(self, technology):
        self.technology = technology

    def _table(self):
        return getattr(self.technology, self._attribute)

    def __getitem__(self, name):
        return self._table()[name]

    def __setitem__(self, name, spec):
        getattr(self.technology, self._add)(name, spec)

    def __delitem__(self, name):
        if name not in self._table():
            raise KeyError(name)
        getattr(self.technology, self._remove)(name)

    def __iter__(self):
        return iter(self._table())

    def __len__(self):
        return len(self._table())

    def __repr__(self):
        return "\n".join(f"- {name!r}: {spec!r}" for name, spec in self._table().items()) or "(none)"


class LayerTable(_NamedTable):
    _attribute, _add, _remove = "_layers", "add_layer", "remove_layer"


class PortSpecTable(_NamedTable):
    _attribute, _add, _remove = "_ports", "add_port", "remove_port"


class ExtrusionTable(Sequence):
    """Extrusion specifications of one technology, in order."""

    def __init__(self, technology):
        self.technology = technology

    def __getitem__(self, index):
        return self.technology._extrusion_specs[index]

    def __len__(self):
        return len(self.technology._extrusion_specs)

    def __repr__(self):
        return "\n".join(f"- {spec!r}" for spec in self.technology._extrusion_specs) or "(none)"


class _Tree:
    def __init__(self, target, *args, **kwargs):
        self.target = target
        self.args = args
        self.kwargs = kwargs

    def __repr__(self):
        return f"{type(self).__name__}({self.target!r})"


def _technology_html(technology):
    return f"<pre>{html.escape(repr(technology))}</pre>"
