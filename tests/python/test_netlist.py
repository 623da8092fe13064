"""Component netlists: instances, port matching, connections and butt
couplings, boundary ports and terminals, declared connections and nets, the
warnings, the netlist caches, and the open ports of references."""

import re
import threading
import warnings

import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import (
    Component,
    LayerSpec,
    Port,
    PortSpec,
    Rectangle,
    Reference,
    Technology,
    Terminal,
)

KEYS = ["instances", "ports", "terminals", "connections", "butt couplings", "virtual connections", "nets",
        "virtual nets"]


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def tech():
    return Technology("T", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))


def strip(width=0.5, offset=0, modes=1):
    return PortSpec("Strip", 1.5, (-0.5, 0.75), num_modes=modes, path_profiles={"core": (width, offset, (1, 0))})


def electrical():
    return PortSpec("Line", 1.5, (-0.5, 0.75), path_profiles={"gnd": (0.5, 0, (2, 0))}, voltage_path=[(0, 0), (1, 0)],
                    current_path=[(0, 0), (1, 0), (1, 1), (0, 1)])


def two_port(tech, name="wg", length=10, spec=None, spec1=None):
    spec = spec or strip()
    c = Component(name, tech)
    c.add_port(Port((0, 0), 0, spec), "P0")
    c.add_port(Port((length, 0), 180, spec1 or spec), "P1")
    return c


def xy(point):
    return [round(float(c), 6) for c in point]


def netlist(component, **kwargs):
    """The netlist and the texts of the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = component.get_netlist(**kwargs)
    return result, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.fixture(autouse=True)
def fresh_caches():
    zx._set_netlist_cache_capacity(64)
    zx._clear_netlist_caches()
    yield
    zx._set_netlist_cache_capacity(64)
    zx._clear_netlist_caches()


# --- Instances, connections, boundary ports


def test_chain_gives_exact_netlist(tech):
    wg = two_port(tech)
    top = Component("top", tech)
    refs = [top.add_reference(Reference(wg, (10 * i, 0))) for i in range(3)]
    top.add_port(Port((0, 0), 0, strip()), "IN")
    result, messages = netlist(top)
    assert list(result) == KEYS
    assert [xy(r.origin) for r in result["instances"]] == [[0, 0], [10, 0], [20, 0]]
    assert all(r.component is wg and all(r is not ref for ref in refs) for r in result["instances"])
    assert result["ports"] == {(0, "P0", 1): "IN"}
    assert sorted(result["connections"]) == [((0, "P1", 1), (1, "P0", 1)), ((1, "P1", 1), (2, "P0", 1))]
    assert result["terminals"] == {} and result["butt couplings"] == [] and result["nets"] == []
    assert result["virtual connections"] == [] and result["virtual nets"] == []
    assert messages == ["Port 'P1' at (30, 0) from reference to 'wg' is not connected and will be ignored."]


def test_arrays_expand_in_repetition_order(tech):
    wg = two_port(tech)
    top = Component("top", tech)
    top.add_reference(Reference(wg, (0, 0), columns=2, rows=3, spacing=(10, 100)))
    top.add_reference(Reference(wg, (0, -50)))
    result, messages = netlist(top, suppress_warnings=True)
    origins = [xy(r.origin) for r in result["instances"]]
    assert origins == [[0, 0], [10, 0], [0, 100], [10, 100], [0, 200], [10, 200], [0, -50]]
    assert all(r.columns == 1 and r.rows == 1 for r in result["instances"])
    # Neighbours in a row meet; rows are apart.
    assert sorted(result["connections"]) == [((0, "P1", 1), (1, "P0", 1)), ((2, "P1", 1), (3, "P0", 1)),
                                             ((4, "P1", 1), (5, "P0", 1))]
    assert messages == []


def test_rotated_and_mirrored_references_meet(tech):
    wg = two_port(tech)
    top = Component("top", tech)
    top.add_reference(Reference(wg))
    # Turned a quarter at the end of the first: P0 (10, 0) points up, not
    # back at the first one's P1; P1 ends at (10, 10) pointing down.
    top.add_reference(Reference(wg, (10, 0), rotation=90))
    # Mirrored and turned: its P0 lands on (10, 10) pointing up.
    top.add_reference(Reference(wg, (10, 10), rotation=90, x_reflection=True))
    result, messages = netlist(top)
    assert result["connections"] == [((1, "P1", 1), (2, "P0", 1))]
    assert messages == [
        "These ports are not connected and will be ignored: "
        "'P0' at (0, 0) from reference to 'wg', "
        "'P1' at (10, 0) from reference to 'wg', "
        "'P0' at (10, 0) from reference to 'wg', "
        "'P1' at (10, 20) from reference to 'wg'."
    ]


@pytest.mark.parametrize(
    "offset1, inverted0, inverted1, kind",
    [
        (0.0, False, False, "connections"),  # symmetric: matching is enough
        (0.1, False, True, "connections"),  # asymmetric: exactly one inverted
        (0.1, True, False, "connections"),
        (0.1, False, False, "butt couplings"),  # same side twice faces a mirror
        (-0.1, False, False, "connections"),  # ... unless one is the other's mirror
        (0.3, False, True, "butt couplings"),  # different cross-section
    ],
)
def test_profiles_decide_connection_or_butt_coupling(tech, offset1, inverted0, inverted1, kind):
    a, b = Component("a", tech), Component("b", tech)
    offset0 = 0.0 if offset1 == 0.0 else 0.1
    a.add_port(Port((0, 0), 180, strip(offset=offset0), inverted=inverted0), "A")
    b.add_port(Port((0, 0), 0, strip(offset=offset1), inverted=inverted1), "B")
    top = Component("top", tech)
    top.add_reference(Reference(a))
    top.add_reference(Reference(b))
    result, messages = netlist(top)
    other = "butt couplings" if kind == "connections" else "connections"
    assert result[kind] == [((0, "A", 1), (1, "B", 1))] and result[other] == []
    assert messages == []


def test_butt_coupling_across_mode_counts_and_kinds_apart(tech):
    a, b, e = Component("a", tech), Component("b", tech), Component("e", tech)
    a.add_port(Port((0, 0), 180, strip()), "A")
    b.add_port(Port((0, 0), 0, strip(modes=2)), "B")
    e.add_port(Port((0, 0), 0, electrical()), "E")
    top = Component("top", tech)
    for c in (a, b):
        top.add_reference(Reference(c))
    result, _ = netlist(top)
    assert result["butt couplings"] == [((0, "A", 1), (1, "B", 2))]
    # An electrical port never pairs with an optical one.
    top = Component("top", tech)
    for c in (a, e):
        top.add_reference(Reference(c))
    result, messages = netlist(top)
    assert result["connections"] == [] and result["butt couplings"] == []
    assert messages == [
        "These ports are not connected and will be ignored: 'A' at (0, 0) from reference to 'a', "
        "'E' at (0, 0) from reference to 'e'."
    ]


def test_three_ports_at_one_center(tech):
    a, b = Component("a", tech), Component("b", tech)
    a.add_port(Port((0, 0), 180, strip()), "A")
    b.add_port(Port((0, 0), 0, strip()), "B")
    top = Component("top", tech)
    for c in (a, b, b):
        top.add_reference(Reference(c))
    result, messages = netlist(top)
    assert result["connections"] == [((0, "A", 1), (1, "B", 1))]
    assert messages == ["Port 'B' at (0, 0) from reference to 'b' is not connected and will be ignored."]


def test_boundary_ports(tech):
    wg = two_port(tech)
    top = Component("top", tech)
    top.add_reference(Reference(wg))
    top.add_reference(Reference(wg))  # a second port under IN stays free to pair
    top.add_port(Port((0, 0), 0, strip()), "IN")
    top.add_port(Port((10, 0), 0, strip()), "WRONG_WAY")
    top.add_port(Port((50, 5), 0, strip()), "NOWHERE")
    result, messages = netlist(top)
    assert result["ports"] == {(0, "P0", 1): "IN"}
    assert messages == [
        "Port 'NOWHERE' at (50, 5) from component 'top' does not match any reference ports and will be ignored.",
        "Port 'WRONG_WAY' at (10, 0) from component 'top' does not match any reference ports and will be ignored.",
        "These ports are not connected and will be ignored: 'P1' at (10, 0) from reference to 'wg', "
        "'P0' at (0, 0) from reference to 'wg', 'P1' at (10, 0) from reference to 'wg'.",
    ]
    # The boundary warnings come from the cache on a hit, and only on demand.
    again, repeated = netlist(top)
    assert repeated == messages and again["ports"] == result["ports"]
    quiet, none = netlist(top, suppress_warnings=True)
    assert none == [] and quiet["ports"] == result["ports"]


def test_component_without_references(tech):
    c = two_port(tech)
    result, messages = netlist(c)
    assert result["instances"] == [] and result["ports"] == {}
    assert messages == [
        "Port 'P0' at (0, 0) from component 'wg' does not match any reference ports and will be ignored.",
        "Port 'P1' at (10, 0) from component 'wg' does not match any reference ports and will be ignored.",
    ]
    assert netlist(c, suppress_warnings=True)[1] == []


# --- Declared connections and nets


@pytest.fixture
def declared(tech):
    wg = two_port(tech)
    wg.add_terminal(Terminal((1, 0), Rectangle((2, -1), (3, 1))), "T")
    top = Component("top", tech)
    a = top.add_reference(Reference(wg))
    b = top.add_reference(Reference(wg, (10, 0)))
    c = top.add_reference(Reference(wg, (0, 50), columns=2, spacing=(100, 0)))
    return top, a, b, c


def test_virtual_connections(declared):
    top, a, b, c = declared
    top.add_virtual_connection(a, "P0", c, "P1", 0, 1)
    top.add_virtual_connection(a, "P1", c, "P0")  # a.P1 already meets b.P0: left out
    top.add_virtual_connection(c, "P9", a, "P0")
    result, messages = netlist(top)
    assert result["virtual connections"] == [((0, "P0", 1), (3, "P1", 1))]
    assert result["connections"] == [((0, "P1", 1), (1, "P0", 1))]
    assert messages == [
        "Virtual connection to reference #0 to 'wg' at port 'P9' ignored (port not found).",
        "These ports are not connected and will be ignored: 'P1' at (20, 0) from reference to 'wg', "
        "'P0' at (0, 50) from reference to 'wg', 'P1' at (10, 50) from reference to 'wg', "
        "'P0' at (100, 50) from reference to 'wg'.",
    ]
    # Warnings about declared connections are given even when others are not.
    assert netlist(top, suppress_warnings=True)[1] == messages[:1]
    # Without them, nothing declared counts.
    result, messages = netlist(top, include_virtual_connections=False)
    assert result["virtual connections"] == [] and result["virtual nets"] == []
    assert "'P0' at (0, 0) from reference to 'wg'" in messages[-1]


def test_virtual_nets_and_boundary_terminals(declared, tech):
    top, a, b, c = declared
    top.add_terminal(Terminal((1, 0), Rectangle((12, -1), (13, 1))), "OUT")
    top.add_terminal(Terminal((1, 0), Rectangle((70, 70), (71, 71))), "LOOSE")
    top.add_virtual_net([(a, "T"), (c, ("P1", "core"), 1), "OUT"])
    result, messages = netlist(top)
    assert result["virtual nets"] == [[(0, "T"), (3, ("P1", "core")), (None, "OUT")]]
    # OUT lies exactly on instance 1's terminal T.
    assert result["terminals"] == {(1, "T"): "OUT"}
    assert messages[0] == (
        "Terminal 'LOOSE' at (70.5, 70.5) from component 'top' does not match any reference terminals "
        "and will be ignored."
    )
    # The port of instance 3 is wired through its terminal: not reported.
    assert "'P1' at (110, 50)" not in messages[1] and "'P0' at (100, 50)" in messages[1]


def test_port_terminals_match_boundary_terminals(tech):
    wg = two_port(tech)
    top = Component("top", tech)
    top.add_reference(Reference(wg, (5, 0), rotation=90))
    # The profile terminal of P1 turned with the reference: a segment across x = 5.
    top.add_terminal(Terminal((1, 0), wg.ports["P1"].terminals()["core"].structure), "X")
    result, messages = netlist(top, suppress_warnings=True)
    assert result["terminals"] == {}
    top.remove_terminal("X")
    port = Reference(wg, (5, 0), rotation=90).get_ports("P1")[0]
    top.add_terminal(port.terminals()["core"], "Y")
    result, _ = netlist(top, suppress_warnings=True)
    assert result["terminals"] == {(0, ("P1", "core")): "Y"}


# --- Warnings as errors and bad input


def test_warnings_filter_error_raises(tech):
    top = two_port(tech)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="does not match any reference ports"):
            top.get_netlist()


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((True, None), {}, TypeError),  # the extraction options are keyword-only
        ((), {"unknown": 1}, TypeError),
        ((), {"include_virtual_connections": []}, None),  # any truth value
    ],
)
def test_argument_parsing(tech, args, kwargs, error):
    c = two_port(tech)
    if error:
        with pytest.raises(error):
            c.get_netlist(*args, suppress_warnings=True, **kwargs)
    else:
        c.get_netlist(*args, suppress_warnings=True, **kwargs)


# --- Caches


def test_cache_sizes_capacity_and_clearing(tech):
    a, b, c = (Component(name, tech) for name in "abc")
    wg = two_port(tech)
    for top in (a, b, c):
        top.add_reference(Reference(wg))
    assert zx._netlist_cache_sizes() == (0, 0)
    first = a.get_netlist(suppress_warnings=True)
    assert zx._netlist_cache_sizes() == (0, 1)
    again = a.get_netlist(suppress_warnings=True)
    assert again["connections"] == first["connections"] and again["instances"][0] is not first["instances"][0]
    assert zx._netlist_cache_sizes() == (0, 1)
    zx._set_netlist_cache_capacity(2)
    b.get_netlist(suppress_warnings=True)
    a.get_netlist(suppress_warnings=True)  # a becomes the most recent
    c.get_netlist(suppress_warnings=True)
    assert zx._netlist_cache_sizes() == (0, 2)
    zx._set_netlist_cache_capacity(0)
    wg.add_port(Port((5, 5), 90, strip()), "P2")  # changes the key of every user
    for top in (a, b, c):
        top.get_netlist(suppress_warnings=True)
    assert zx._netlist_cache_sizes() == (0, 5)
    zx._set_netlist_cache_capacity(-1)
    assert zx._netlist_cache_sizes() == (0, 5)
    zx._set_netlist_cache_capacity(1)
    assert zx._netlist_cache_sizes() == (0, 1)
    assert zx._clear_netlist_caches() is None
    assert zx._netlist_cache_sizes() == (0, 0)


@pytest.mark.parametrize("args", [(), ("1",), (1, 2), (2**63,)])
def test_capacity_argument(args):
    with pytest.raises((TypeError, OverflowError)):
        zx._set_netlist_cache_capacity(*args)


def test_netlist_while_another_thread_clears(tech):
    wg = two_port(tech)
    top = Component("top", tech)
    for i in range(50):
        top.add_reference(Reference(wg, (10 * i, 0)))
    stop = threading.Event()

    def clear():
        while not stop.is_set():
            zx._clear_netlist_caches()
            zx._netlist_cache_sizes()

    thread = threading.Thread(target=clear)
    thread.start()
    try:
        for _ in range(100):
            assert len(top.get_netlist(suppress_warnings=True)["connections"]) == 49
    finally:
        stop.set()
        thread.join()


# --- Open ports of references


@pytest.fixture
def open_ports(tech):
    wg = two_port(tech)
    stub = Component("stub", tech)
    stub.add_port(Port((0, 0), 0, strip(width=0.8)), "S")
    top = Component("top", tech)
    a = top.add_reference(Reference(wg, (0, 0)))
    top.add_reference(Reference(wg, (10, 0)))  # faces a
    top.add_reference(Reference(stub, (20, 0)))  # butt-coupled to the second
    far = top.add_reference(Reference(wg, (100, 100)))
    top.add_port(Port((0, 0), 0, strip()), "IN")  # on a's P0
    return top, a, far


def test_disconnected_reference_ports(open_ports):
    top, a, far = open_ports
    ports = top.disconnected_reference_ports()
    assert sorted((xy(p.center), p.input_direction) for p in ports) == [([100, 100], 0), ([110, 100], 180)]
    top.add_virtual_connection(far, "P0", far, "P1")
    assert top.disconnected_reference_ports() == []
    assert Component("empty").disconnected_reference_ports() == []


def test_add_reference_ports_names_by_position(tech):
    wg = two_port(tech)
    top = Component("top", tech)
    top.add_reference(Reference(wg, (30, 0)))
    top.add_reference(Reference(wg, (-20, 0)))
    assert top.add_reference_ports() == ["P0", "P1", "P2", "P3"]
    assert [xy(top.ports[n].center) for n in ("P0", "P1", "P2", "P3")] == [[-20, 0], [-10, 0], [30, 0], [40, 0]]
    assert top.add_reference_ports() == []  # now every one stands under a port


def test_add_reference_ports_in_dependencies_once(tech):
    wg = two_port(tech)
    middle = Component("middle", tech)
    middle.add_reference(Reference(wg))
    top = Component("top", tech)
    top.add_reference(Reference(middle))
    top.add_reference(Reference(middle, (0, 20)))
    assert top.add_reference_ports(include_dependencies=True) == ["P0", "P1", "P2", "P3"]
    assert sorted(middle.ports) == ["P0", "P1"]
    assert top.add_reference_ports(add_model=None, include_dependencies=True) == []
    with pytest.raises(TypeError, match=exact("Argument 'add_model' must be a Model instance.")):
        top.add_reference_ports(add_model=wg)


def test_add_reference_ports_gives_models_where_none_is_active(tech):
    import zelphane.extension as zx

    class CircuitModel(zx.Model):
        def __init__(self, data=None):
            super().__init__(data=data)

    wg = two_port(tech)
    kept = CircuitModel(data=["wg"])
    wg.add_model(kept, "own", set_active="electrical")
    middle = Component("middle", tech)
    middle.add_reference(Reference(wg))
    top = Component("top", tech)
    top.add_reference(Reference(middle))
    model = CircuitModel(data=[1])
    assert top.add_reference_ports(include_dependencies=True, add_model=model) == ["P0", "P1"]
    # Each component without an active model gets its own deep copy.
    assert list(wg.models) == ["own"] and wg.models["own"] is kept
    for c in (middle, top):
        assert c.active_model_name == "Circuit"
        made = c.active_model
        assert made is not model and made == model and made.parametric_kwargs["data"] is not model.parametric_kwargs["data"]
    assert middle.active_model is not top.active_model

    class Uncopyable(CircuitModel):
        def __deepcopy__(self, memo):
            raise ValueError("no copies")

    bare = Component("bare", tech)
    bare.add_reference(Reference(wg))
    with pytest.raises(RuntimeError, match="Error copying model.") as info:
        bare.add_reference_ports(add_model=Uncopyable())
    assert isinstance(info.value.__cause__, ValueError)
    assert bare.models == {} and bare.ports == {}


def test_gaussian_ports_pair_as_mirror_images(tech):
    from zelphane.extension import GaussianPort

    up, down, same = Component("up", tech), Component("down", tech), Component("same", tech)
    up.add_port(GaussianPort((5, 0, 1), (0, 0, 1), 2.5), "G")
    down.add_port(GaussianPort((5, 0, 1), (0, 0, -1), 2.5), "G")
    same.add_port(GaussianPort((5, 0, 1), (0, 0, 1), 2.5), "G")
    top = Component("top", tech)
    for c in (up, same, down):
        top.add_reference(Reference(c))
    top.add_port(GaussianPort((5, 0, 1), (0, 0, 1), 2.5), "IN")
    result, messages = netlist(top)
    # IN takes the first equal port; the second then finds its mirror.
    assert result["ports"] == {(0, "G", 1): "IN"}
    assert result["connections"] == [((1, "G", 1), (2, "G", 1))]
    assert messages == []
    top.add_port(GaussianPort((0, 0, 3), (1, 0, 0), 2.5), "LOST")
    assert netlist(top)[1] == [
        "Port3D 'LOST' at (0, 0, 3) from component 'top' does not match any reference ports and will be ignored."
    ]
    # Two equal ports facing the same way stay apart.
    pair = Component("pair", tech)
    pair.add_reference(Reference(up))
    pair.add_reference(Reference(same))
    assert netlist(pair)[1] == [
        "These ports are not connected and will be ignored: 'G' at (5, 0, 1) from reference to 'up', "
        "'G' at (5, 0, 1) from reference to 'same'."
    ]


def test_reference_cycle_is_computed_uncached(tech):
    wg = two_port(tech)
    top, child = Component("top", tech), Component("child", tech)
    top.add_reference(Reference(child))
    top.add_reference(Reference(wg, (0, 10)))
    child.add_reference(Reference(wg))
    loop = child.add_reference(Reference(wg, (50, 0)))
    loop.component = top  # the setter lets a cycle through
    result, messages = netlist(top)
    assert len(result["instances"]) == 2
    assert messages == ["These ports are not connected and will be ignored: 'P0' at (0, 10) from reference to 'wg', "
                        "'P1' at (10, 10) from reference to 'wg'."]
    assert zx._netlist_cache_sizes() == (0, 0)
    assert len(top.disconnected_reference_ports()) == 2
    # Each component of the loop is visited once: the call ends.
    assert len(top.add_reference_ports(include_dependencies=True)) > 0
    loop.component = wg


def test_arrays_too_large_to_list(tech):
    top = Component("top", tech)
    top.add_reference(Reference(two_port(tech), columns=2**31 - 1, rows=2**31 - 1))
    for call in (top.get_netlist, top.disconnected_reference_ports, top.add_reference_ports):
        with pytest.raises(MemoryError):
            call()
    assert top.ports == {}


# --- Physical nets from the electrical extraction

M1, M2, OX = (1, 0), (2, 0), (5, 0)


@pytest.fixture
def metal():
    layers = {"M1": LayerSpec(M1, "Metal 1", conductive=True), "M2": LayerSpec(M2, "Metal 2", conductive=True),
              "OX": LayerSpec(OX, "Oxide")}
    return Technology("E", "1.0", layers, [], {}, orthovex.Medium(permittivity=1.0), connected_layers=[(M1, M2)])


@pytest.fixture
def wired(metal):
    """Pads 0 and 1 joined by an M2 wire that touches their metal beside
    their terminals, with the top's terminal OUT on it; pad 2 apart, with an
    M2 strip EDGE that only abuts its metal; an oxide block across the wire
    that cuts it when taken as a device marker."""
    pad = Component("pad", metal)
    pad.add(M1, Rectangle((0, 0), (2, 2)))
    pad.add_terminal(Terminal(M1, Rectangle((0.5, 0.5), (1.5, 1.5))), "T")
    top = Component("top", metal)
    for x in (0, 10, 50):
        top.add_reference(Reference(pad, (x, 0)))
    top.add(M2, Rectangle((1.8, 0.5), (10.2, 1.5)), Rectangle((52, 0), (54, 2)))
    top.add_terminal(Terminal(M2, Rectangle((5, 0.5), (6, 1.5))), "OUT")
    top.add_terminal(Terminal(M2, Rectangle((53, 0.5), (53.5, 1.5))), "EDGE")
    top.add(OX, Rectangle((7, 0), (8, 2)))
    return top, pad


def unordered(nets):
    """Nets and their members in a fixed order, for comparing partitions."""
    return sorted((sorted(net, key=repr) for net in nets), key=repr)


def test_terminals_joined_by_conductors_form_physical_nets(wired):
    top, _ = wired
    result, messages = netlist(top)
    assert unordered(result["nets"]) == unordered([[(0, "T"), (1, "T"), (None, "OUT")], [(2, "T"), (None, "EDGE")]])
    # The nets keep the extraction's order, member for member.
    extracted = top.extract_connectivity()
    assert result["nets"] == [[(None if ref is None else top.references.index(ref), name) for ref, name, _ in net]
                              for net in extracted]
    # Each boundary terminal of a joined net stands for a member placed below.
    assert sorted(result["terminals"].values()) == ["EDGE", "OUT"]
    assert set(result["terminals"]) <= {(0, "T"), (1, "T"), (2, "T")}
    assert messages == []


@pytest.mark.parametrize(
    "options, nets",
    [
        ({"connected_layers": []}, [[(0, "T")], [(1, "T")], [(2, "T")], [(None, "EDGE")], [(None, "OUT")]]),
        ({"excluded_layer_connections": [(M2, M1)]},
         [[(0, "T")], [(1, "T")], [(2, "T")], [(None, "EDGE")], [(None, "OUT")]]),
        ({"connect_by_abutment": False}, [[(0, "T"), (1, "T"), (None, "OUT")], [(2, "T")], [(None, "EDGE")]]),
        ({"excluded_layers": ["M2"]}, [[(0, "T")], [(1, "T")], [(2, "T")]]),
        ({"conductive_layers": [M1], "connected_layers": []}, [[(0, "T")], [(1, "T")], [(2, "T")]]),
        ({"conductive_layers": []}, []),
        ({"device_layers": [OX]}, [[(0, "T"), (None, "OUT")], [(1, "T")], [(2, "T"), (None, "EDGE")]]),
    ],
)
def test_extraction_keywords_change_the_nets(wired, options, nets):
    top, _ = wired
    result, messages = netlist(top, suppress_warnings=True, **options)
    assert unordered(result["nets"]) == unordered(nets)
    assert messages == []
    # A terminal on a layer that does not conduct is left out silently.
    if "OUT" not in repr(nets):
        assert "OUT" not in result["terminals"].values()
        assert not any("does not match any reference terminals" in m for m in netlist(top, **options)[1])


@pytest.mark.parametrize("boxes", [lambda pad: [pad], lambda pad: ["pad"]])
def test_black_boxes_read_only_terminal_structures(wired, boxes):
    top, pad = wired
    # Beside the terminals, the pads' metal is not read: the wire reaches no terminal.
    result, _ = netlist(top, suppress_warnings=True, black_boxes=boxes(pad))
    assert unordered(result["nets"]) == unordered([[(0, "T")], [(1, "T")], [(2, "T")], [(None, "EDGE")], [(None, "OUT")]])
    # Listed as conductive, a component is read in full.
    result, _ = netlist(top, suppress_warnings=True, conductive_components=[pad])
    assert len(result["nets"]) == 2


def test_extraction_warnings_follow_suppress_warnings(wired):
    top, _ = wired
    messages = netlist(top, connected_layers=[])[1]
    assert any("dangling" in m for m in messages)
    assert netlist(top, connected_layers=[], suppress_warnings=True)[1] == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="dangling"):
            top.get_netlist(connected_layers=[])


def test_port_terminal_leaves_its_net_once_the_port_is_connected(metal):
    spec = PortSpec("Line", 1.5, (-0.5, 0.75), path_profiles={"sig": (0.5, 0, M1)})
    line = Component("line", metal)
    line.add(M1, Rectangle((0, -0.25), (10, 0.25)))
    line.add_port(Port((0, 0), 0, spec), "A")
    line.add_port(Port((10, 0), 180, spec), "B")
    top = Component("top", metal)
    top.add_reference(Reference(line))
    top.add_reference(Reference(line, (10, 0)))
    result, _ = netlist(top, suppress_warnings=True)
    assert result["connections"] == [((0, "B", 1), (1, "A", 1))]
    # The two lines touch: one net, without the ports that carry the wave.
    assert unordered(result["nets"]) == unordered([[(0, ("A", "sig")), (1, ("B", "sig"))]])


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"excluded_layers": None}, TypeError, "Argument 'excluded_layers' must be an iterable of layers."),
        ({"connected_layers": [(M1, M1)]}, ValueError,
         "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."),
        ({"black_boxes": ["nothing"]}, ValueError, "Argument 'black_boxes' names no component 'nothing'."),
        ({"black_boxes": ["top"]}, ValueError, "Argument 'black_boxes' names no component 'top'."),
        ({"conductive_components": [3]}, TypeError,
         "All items in 'conductive_components' must be Component instances or names."),
        ({"device_layers": [M1]}, RuntimeError,
         "Layer (1, 0) is both conductive and a device layer. A device marker removes the conductor beneath it, so "
         "it cannot be a conductor itself."),
    ],
)
def test_extraction_errors(wired, kwargs, error, message):
    top, _ = wired
    with pytest.raises(error, match=exact(message)):
        top.get_netlist(**kwargs)


def test_uninitialized_component_is_refused():
    with pytest.raises(RuntimeError):
        Component.__new__(Component).get_netlist(conductive_layers=[M1])


# --- The extraction cache


def test_extraction_cache_hits_sizes_and_clearing(wired):
    top, pad = wired
    first = top.get_netlist(suppress_warnings=True)
    assert zx._netlist_cache_sizes() == (1, 1)
    assert top.get_netlist(suppress_warnings=True)["nets"] == first["nets"]
    assert zx._netlist_cache_sizes() == (1, 1)
    # The connectivity report shares the entry of equal options.
    top.extract_connectivity()
    assert zx._netlist_cache_sizes() == (1, 1)
    # Other options, another entry; the port connectivity is shared.
    top.get_netlist(suppress_warnings=True, connect_by_abutment=False)
    assert zx._netlist_cache_sizes() == (2, 1)
    # Black boxes given in another order or form are the same options.
    other = Component("other", top.technology)
    top.add_reference(Reference(other, (100, 100)))
    top.get_netlist(suppress_warnings=True, black_boxes=[pad, other])
    top.get_netlist(suppress_warnings=True, black_boxes=["other", "pad"])
    assert zx._netlist_cache_sizes() == (3, 2)
    # Geometry below keys the extraction only.
    pad.add(M1, Rectangle((2, 0), (3, 1)))
    top.get_netlist(suppress_warnings=True)
    assert zx._netlist_cache_sizes() == (4, 2)
    zx._clear_netlist_caches()
    assert zx._netlist_cache_sizes() == (0, 0)
    assert top.get_netlist(suppress_warnings=True)["nets"] == first["nets"]
    assert zx._netlist_cache_sizes() == (1, 1)


def test_cached_extraction_repeats_its_warnings(metal):
    c = Component("c", metal)
    c.add(M1, Rectangle((0, 0), (5, 1)), Rectangle((6, 0), (10, 1)))
    c.add_terminal(Terminal(M1, Rectangle((4, 0), (7, 1))), "bridge")
    c.add_terminal(Terminal(M1, Rectangle((0.5, 0.25), (1, 0.75))), "a")
    c.add_terminal(Terminal(M1, Rectangle((9, 0.25), (9.5, 0.75))), "b")
    probe = "Terminal probe 'bridge' touches multiple disconnected conductor islands and will be ignored."
    for _ in range(2):
        result, messages = netlist(c)
        assert probe in messages
        assert unordered(result["nets"]) == unordered([[(None, "a")], [(None, "b")]])
    assert zx._netlist_cache_sizes() == (1, 1)
    # A hit still keeps quiet when asked to.
    assert netlist(c, suppress_warnings=True)[1] == []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c.extract_connectivity()
    assert probe in [str(w.message) for w in caught]
    assert zx._netlist_cache_sizes() == (1, 1)


def test_reference_cycle_bypasses_the_extraction_cache(metal):
    loop = Component("loop", metal)
    loop.add(M1, Rectangle((0, 0), (1, 1)))
    loop.add_reference(Reference(Component("other", metal))).component = loop
    for call in (loop.get_netlist, loop.extract_connectivity):
        with pytest.raises(RuntimeError, match="Cyclic component hierarchy"):
            call()
    assert zx._netlist_cache_sizes() == (0, 0)


def test_physical_nets_while_another_thread_clears(wired):
    top, _ = wired
    expected = unordered(top.get_netlist(suppress_warnings=True)["nets"])
    stop = threading.Event()

    def clear():
        while not stop.is_set():
            zx._clear_netlist_caches()
            zx._netlist_cache_sizes()

    thread = threading.Thread(target=clear)
    thread.start()
    try:
        for options in ({}, {"connect_by_abutment": False}) * 50:
            nets = unordered(top.get_netlist(suppress_warnings=True, **options)["nets"])
            assert (nets == expected) == (options == {})
    finally:
        stop.set()
        thread.join()
