"""Component: declared connections and nets, instance numbering and the
display hooks handed to the package's Python side."""

import re
import sys
import types
import warnings

import orthovex
import pytest

import zelphane
from zelphane.extension import Component, LayerSpec, Port, PortSpec, Rectangle, Reference, Technology, Terminal


def exact(message):
    return "^" + re.escape(message) + "$"


def spec():
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})


def terminal():
    return Terminal((1, 0), Rectangle((0, 0), (1, 1)))


@pytest.fixture
def parts():
    """A parent placing `child` (port P with profile terminal 'core',
    terminal T) as a 2 x 3 array and once more singly; `outsider` places the
    child elsewhere."""
    tech = Technology("T", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))
    child = Component("child", tech)
    child.add_port(Port((0, 0), 0, spec()), "P")
    child.add_terminal(terminal(), "T")
    parent = Component("parent", tech)
    parent.add_port(Port((0, 0), 0, spec()), "P0")
    array = parent.add_reference(Reference(child, columns=2, rows=3, spacing=(10, 10)))
    single = parent.add_reference(Reference(child, (100, 0)))
    outsider = Reference(child)
    return types.SimpleNamespace(parent=parent, child=child, array=array, single=single, outsider=outsider)


def test_views_start_empty(parts):
    c = parts.parent
    assert c.virtual_connections == [] and c.virtual_connections_by_instance == [] and c.virtual_nets == []
    assert c.invalid_virtual_connections() == []


# --- Virtual connections


def test_connections_read_back_and_resolve(parts):
    c, array, single = parts.parent, parts.array, parts.single
    assert c.add_virtual_connection(array, "P", single, "P", repetition_index0=5) is c
    (first, second), = c.virtual_connections
    assert first[0] is array and first[1:] == ("P", 5) and second[0] is single and second[1:] == ("P", 0)
    assert c.virtual_connections_by_instance == [((5, "P"), (6, "P"))]
    assert c.invalid_virtual_connections() == []
    # Nothing is checked when adding: an outside reference, a missing port and
    # an index past the array are stored, then reported as invalid.
    c.add_virtual_connection(parts.outsider, "P", single, "P")
    c.add_virtual_connection(array, "missing", single, "P")
    c.add_virtual_connection(array, "P", single, "P", 6, 0)
    assert len(c.virtual_connections) == 4
    invalid = c.invalid_virtual_connections()
    assert [first for first, _ in invalid] == [(parts.outsider, "P", 0), (array, "missing", 0), (array, "P", 6)]
    assert c.virtual_connections_by_instance == [((5, "P"), (6, "P")), ((0, "missing"), (6, "P"))]


def test_duplicate_connections_go_together(parts):
    c, array, single = parts.parent, parts.array, parts.single
    c.add_virtual_connection(array, "P", single, "P", 1)
    c.add_virtual_connection(array, "P", single, "P", 1)
    c.add_virtual_connection(array, "P", single, "P", 2)
    assert len(c.virtual_connections) == 3
    assert c.remove_virtual_connection(single, "P") is True
    assert c.virtual_connections == [] and c.remove_virtual_connection(single, "P") is False
    c.add_virtual_connection(array, "P", single, "P", 1)
    c.add_virtual_connection(array, "P", single, "P", 2)
    # An end must match in index as well as reference and port.
    assert c.remove_virtual_connection(array, "P", 3) is False
    assert c.remove_virtual_connection_by_instance(1, "P") is True
    assert c.virtual_connections_by_instance == [((2, "P"), (6, "P"))]
    assert c.remove_virtual_connection_by_instance(7, "P") is False


def test_instance_numbering(parts):
    c, array, single = parts.parent, parts.array, parts.single
    by_key, keys = c.get_instance_maps()
    assert keys == [(0, i) for i in range(6)] + [(1, 0)]
    assert by_key == {key: i for i, key in enumerate(keys)}
    assert all(k is l for k, l in zip(by_key, keys))
    assert c.add_virtual_connection_by_instance(6, "P", 5, "P") is c
    (first, second), = c.virtual_connections
    assert (first[0], first[2], second[0], second[2]) == (single, 0, array, 5)
    # The numbering is recomputed: removing the array renumbers the single
    # reference and drops the connections that named the array.
    c.add_virtual_connection(single, "P", single, "P")
    c.remove(array)
    assert c.get_instance_maps() == ({(0, 0): 0}, [(0, 0)])
    assert c.virtual_connections_by_instance == [((0, "P"), (0, "P"))]


def test_instance_out_of_range_warns_and_stores_nothing():
    child = Component("child")
    c = Component("c")
    c.add(Reference(child, columns=2))
    message = "Virtual connection between instances 0 and 2 is invalid for component with 2 valid instances."
    with pytest.warns(RuntimeWarning, match=exact(message)):
        assert c.add_virtual_connection_by_instance(0, "P", 2, "P") is c
    assert c.virtual_connections == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=exact(message)):
            c.add_virtual_connection_by_instance(0, "P", 2, "P")
    assert c.virtual_connections == []


def test_largest_array_numbers_without_listing():
    child = Component("child")
    c = Component("c")
    side = 2**32 - 1
    huge = c.add_reference(Reference(child))
    huge.columns = huge.rows = side
    single = c.add_reference(Reference(child))
    last = side * side
    c.add_virtual_connection_by_instance(last - 1, "P", last, "P")
    (first, second), = c.virtual_connections
    assert (first[0], first[2], second[0], second[2]) == (huge, last - 1, single, 0)
    assert c.virtual_connections_by_instance == [((last - 1, "P"), (last, "P"))]
    with pytest.raises(MemoryError):
        c.get_instance_maps()


# --- Virtual nets


def test_nets_read_back(parts):
    c, array, single = parts.parent, parts.array, parts.single
    assert c.add_virtual_net(["GND", (single, "T"), (array, ("P", "core"), 5), (None, ("P0", "core"))]) is c
    c.add_virtual_net(((array, "T", 0), (array, "T", 1)))
    (net, pair) = c.virtual_nets
    assert net == [(None, "GND", 0), (single, "T", 0), (array, ("P", "core"), 5), (None, ("P0", "core"), 0)]
    assert net[1][0] is single and net[2][0] is array
    assert pair == [(array, "T", 0), (array, "T", 1)]


# Each case: members (built from the fixture) -> error, message (None: the
# interpreter's own argument error).
BAD_NETS = [
    (lambda p: 5, TypeError, "Argument 'terminals' must be a sequence of (reference, terminal) tuples."),
    (lambda p: "GND", TypeError, "Argument 'terminals' must be a sequence of (reference, terminal) tuples."),
    (lambda p: ["GND"], ValueError, "A net must join at least two terminals."),
    (lambda p: ["GND", "GND"], ValueError, "A net may not contain duplicate terminals."),
    (lambda p: [(p.array, "T", 1), (p.single, "T"), (p.array, "T", 1)], ValueError,
     "A net may not contain duplicate terminals."),
    (lambda p: ["GND", 5], TypeError,
     "Each net member must be a '(reference, terminal[, repetition_index])' tuple, or a string naming a component "
     "boundary terminal."),
    (lambda p: ["GND", [None, "T"]], TypeError,
     "Each net member must be a '(reference, terminal[, repetition_index])' tuple, or a string naming a component "
     "boundary terminal."),
    (lambda p: ["GND", (None,)], TypeError, None),
    (lambda p: ["GND", (None, "T", 0, 0)], TypeError, None),
    (lambda p: ["GND", (p.single, "T", "0")], TypeError, None),
    (lambda p: ["GND", ""], ValueError, "A terminal name may not be empty."),
    (lambda p: ["GND", (None, ("P0", ""))], ValueError, "A terminal name may not be empty."),
    (lambda p: ["GND", (None, ("", "core"))], TypeError,
     "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings."),
    (lambda p: ["GND", (None, ("P0", 3))], TypeError,
     "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings."),
    (lambda p: ["GND", (None, b"PT")], TypeError,
     "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."),
    (lambda p: ["GND", (None, ("P0", "core", "x"))], TypeError,
     "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."),
    (lambda p: ["GND", (p.single, "T", -1)], ValueError, "A repetition index may not be negative."),
    (lambda p: ["GND", (None, ("Q", "core"))], ValueError, "Component 'parent' has no port 'Q'."),
    (lambda p: ["GND", (None, ("P0", "clad"))], ValueError, "Port 'P0' has no terminal 'clad'."),
    (lambda p: ["GND", "A\x1dB"], ValueError,
     "A boundary terminal name may not contain the group separator control character (\\x1d)."),
    (lambda p: ["GND", (None, "VDD", 1)], ValueError, "A component boundary terminal cannot have a repetition index."),
    (lambda p: ["GND", (p.child, "T")], TypeError,
     "Each terminal must be a '(Reference | None, terminal[, repetition_index])' tuple."),
    (lambda p: ["GND", (p.outsider, "T")], ValueError,
     "Each Reference in a net must already be added to this component."),
    (lambda p: ["GND", (p.array, "T", 6)], ValueError, "A net terminal repetition index is out of range."),
    (lambda p: ["GND", (p.single, ("Q", "core"))], ValueError, "Component 'child' has no port 'Q'."),
    (lambda p: ["GND", (p.single, ("P", "clad"))], ValueError, "Port 'P' has no terminal 'clad'."),
]


@pytest.mark.parametrize("members, error, message", BAD_NETS)
def test_bad_nets_store_nothing(parts, members, error, message):
    c = parts.parent
    c.add_virtual_net(["A", "B"])
    with pytest.raises(error, match=exact(message) if message else None):
        c.add_virtual_net(members(parts))
    assert c.virtual_nets == [[(None, "A", 0), (None, "B", 0)]]


def test_net_removal(parts):
    c, array, single = parts.parent, parts.array, parts.single
    c.add_virtual_net(["GND", (single, "T")])
    c.add_virtual_net(["GND", (array, "T", 2)])
    c.add_virtual_net([(array, ("P", "core"), 5), (single, ("P", "core")), "VDD"])
    assert c.remove_virtual_net("GND") is True and c.remove_virtual_net("GND") is False
    assert len(c.virtual_nets) == 1
    # A member leaves; the net goes once fewer than two remain.
    assert c.remove_virtual_net_member(None, "VDD") is True
    assert c.virtual_nets == [[(array, ("P", "core"), 5), (single, ("P", "core"), 0)]]
    assert c.remove_virtual_net_member(array, ("P", "core"), 4) is False
    assert c.remove_virtual_net_member(single, ("P", "core")) is True and c.virtual_nets == []
    c.add_virtual_net([(array, ("P", "core"), 5), "VDD"])
    assert c.remove_virtual_net_by_instance(5, "core") is False
    assert c.remove_virtual_net_by_instance(99, ("P", "core")) is False
    assert c.remove_virtual_net_by_instance(5, ("P", "core")) is True and c.virtual_nets == []
    c.add_virtual_net([(single, "T"), (None, ("P0", "core"))])
    assert c.remove_virtual_net(None, ("P0", "core")) is True


def test_removing_a_reference_cleans_nets(parts):
    c, array, single = parts.parent, parts.array, parts.single
    c.add_virtual_net([(single, "T"), (array, "T", 0)])
    c.add_virtual_net([(single, "T"), (array, "T", 1), "GND"])
    c.add_virtual_connection(array, "P", single, "P")
    c.remove(single)
    assert c.virtual_nets == [[(array, "T", 1), (None, "GND", 0)]]
    assert c.virtual_connections == []


def test_terminal_renames_repair_nets(parts):
    c, single = parts.parent, parts.single
    c.add_terminal(terminal(), "GND")
    c.add_virtual_net(["GND", (single, "T")])
    c.add_virtual_net(["GND", "VSS"])
    # Onto a free name the members follow; a net that already held the new
    # name drops the old member and, left with one, goes.
    c.rename_terminal("GND", "VSS")
    assert c.virtual_nets == [[(None, "VSS", 0), (single, "T", 0)]]
    # Onto a taken name the terminals swap and the nets stay.
    c.add_terminal(terminal(), "VDD")
    c.rename_terminal("VSS", "VDD")
    assert c.virtual_nets == [[(None, "VSS", 0), (single, "T", 0)]]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c, r: c.add_virtual_connection(5, "P", r, "P"), TypeError,
         "Argument 'reference0' is not a 'Reference' instance."),
        (lambda c, r: c.add_virtual_connection(r, "P", None, "P", -1), TypeError,
         "Argument 'reference1' is not a 'Reference' instance."),
        (lambda c, r: c.add_virtual_connection(r, "P", r, "P", -1, -1), ValueError,
         "Argument 'repetition_index0' may not be negative."),
        (lambda c, r: c.add_virtual_connection(r, "P", r, "P", 0, -1), ValueError,
         "Argument 'repetition_index1' may not be negative."),
        (lambda c, r: c.add_virtual_connection(r, "P", r), TypeError, re.compile(r"^add_connection\(\) ")),
        (lambda c, r: c.add_virtual_connection(r, 5, r, "P"), TypeError, None),
        (lambda c, r: c.add_virtual_connection_by_instance(-1, "P", 0, "P"), ValueError,
         "Argument 'instance_index0' may not be negative."),
        (lambda c, r: c.add_virtual_connection_by_instance(0, "P", -1, "P"), ValueError,
         "Argument 'instance_index1' may not be negative."),
        (lambda c, r: c.remove_virtual_connection(r.component, "P"), TypeError,
         "Argument 'reference' is not a 'Reference' instance."),
        (lambda c, r: c.remove_virtual_connection(r, "P", -1), ValueError,
         "Argument 'repetition_index' may not be negative."),
        (lambda c, r: c.remove_virtual_connection(r, "P", 2**64), OverflowError, None),
        (lambda c, r: c.remove_virtual_connection(r, "P", 1.0), TypeError, None),
        (lambda c, r: c.remove_virtual_connection_by_instance(-1, "P"), ValueError,
         "Argument 'instance_index' may not be negative."),
        (lambda c, r: c.remove_virtual_net(r), TypeError,
         "A single argument must be a string naming a component boundary terminal."),
        (lambda c, r: c.remove_virtual_net(""), ValueError, "A terminal name may not be empty."),
        (lambda c, r: c.remove_virtual_net(r, "T", -1), ValueError, "Argument 'repetition_index' may not be negative."),
        (lambda c, r: c.remove_virtual_net(None, "T", 1), ValueError,
         "A component boundary terminal cannot have a repetition index."),
        (lambda c, r: c.remove_virtual_net(5, "T"), TypeError,
         "Argument 'reference' must be a 'Reference' instance or None."),
        (lambda c, r: c.remove_virtual_net_member(5, "T"), TypeError,
         "Argument 'reference' must be a 'Reference' instance, a string, or None."),
        (lambda c, r: c.remove_virtual_net_member(r, 5), TypeError,
         "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."),
        (lambda c, r: c.remove_virtual_net_by_instance(-1, ""), ValueError, "A terminal name may not be empty."),
        (lambda c, r: c.remove_virtual_net_by_instance(-1, "T"), ValueError,
         "Argument 'instance_index' may not be negative."),
    ],
)
def test_bad_arguments_change_nothing(parts, call, error, message):
    c = parts.parent
    c.add_virtual_connection(parts.array, "P", parts.single, "P")
    c.add_virtual_net([(parts.single, "T"), "GND"])
    before = (c.virtual_connections, c.virtual_nets)
    with pytest.raises(error, match=exact(message) if isinstance(message, str) else message):
        call(c, parts.single)
    assert (c.virtual_connections, c.virtual_nets) == before


# --- Display hooks


def test_tree_view_hands_its_arguments_on():
    c = Component("c")
    tree = c.tree_view(1, by_reference=True, interactive=False)
    assert isinstance(tree, zelphane._Tree)
    assert tree.target is c and tree.args == (1,) and tree.kwargs == {"by_reference": True, "interactive": False}


def test_mimebundle_falls_back_to_none(monkeypatch):
    c = Component("c")
    assert c._repr_mimebundle_(include=["text/plain"]) == {"text/plain": repr(c)}
    import zelphane._live_viewer.notebook as notebook

    def failing(component):
        raise RuntimeError("viewer broke")

    monkeypatch.setattr(notebook, "notebook_bundle", failing)
    assert c._repr_mimebundle_() is None
    monkeypatch.setattr(notebook, "notebook_bundle", lambda component: None)
    assert c._repr_mimebundle_() is None
    # Without the viewer module the import fails; no exception is left behind.
    monkeypatch.setitem(sys.modules, "zelphane._live_viewer.notebook", None)
    assert c._repr_mimebundle_() is None
    assert sys.exc_info() == (None, None, None)
