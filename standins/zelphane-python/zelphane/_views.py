"""Stand-ins for the views and printers of the real package's Python side
(technology tables, technology HTML, component tree): they keep what they
are called with."""
import html


class _View:
    def __init__(self, target, *args, **kwargs):
        self.target = target
        self.args = args
        self.kwargs = kwargs

    def __repr__(self):
        return f"{type(self).__name__}({self.target!r})"


class LayerTable(_View):
    pass


class ExtrusionTable(_View):
    pass


class PortSpecTable(_View):
    pass


class _Tree(_View):
    pass


def _technology_html(technology):
    return f"<pre>{html.escape(repr(technology))}</pre>"
