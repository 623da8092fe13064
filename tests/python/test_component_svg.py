"""SVG pictures of components and references: definitions shared per depth,
outline boxes, partial pictures, declared connections and nets, layer looks."""

import re
import xml.etree.ElementTree as ET

import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import (Component, GaussianPort, Label, LayerSpec, Port, PortSpec, Rectangle, Reference,
                                Technology, Terminal)

NS = "{http://www.w3.org/2000/svg}"
SVG_SETTINGS = ("svg_reference_depth", "svg_label_scaling", "svg_ports", "svg_port_names", "svg_labels",
                "svg_virtual_connections", "svg_reference_names", "svg_reference_ports",
                "svg_reference_port_names", "svg_reference_labels")


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture(autouse=True)
def svg_settings():
    saved = {name: getattr(zx.config, name) for name in SVG_SETTINGS}
    yield zx.config
    for name, value in saved.items():
        setattr(zx.config, name, value)


@pytest.fixture
def tech():
    layers = {"WG": LayerSpec((1, 0), "Core", "#e0f0ff", "//"), "M": LayerSpec((2, 0), "Metal", "#808080", "solid")}
    return Technology("T", "1.0", layers, [], {}, orthovex.Medium(permittivity=1.0))


def parse(svg, partial=False):
    """The document as XML, checked to define every id it points at (a
    partial picture points at drawings a viewer already holds)."""
    root = ET.fromstring(svg)
    ids = {e.get("id") for e in root.iter() if e.get("id") is not None}
    refs = set(re.findall(r'href="#([^"]+)"', svg)) | set(re.findall(r"url\(#([^)]+)\)", svg))
    missing = refs - ids
    if partial:
        missing = {r for r in missing if not re.fullmatch(r"C\d+", r) and not r.startswith("pda")}
    assert not missing
    return root


def body(root):
    """The drawn component's group inside the flipping group."""
    (flip,) = root.findall(NS + "g")
    (group,) = list(flip)
    return group


def definitions(root):
    return {g.get("id"): g for g in root.find(NS + "defs").findall(NS + "g")}


def uses(group):
    return [u for u in group.iter(NS + "use") if re.fullmatch(r"#C\d+|#pda.*", u.get("href"))]


@pytest.fixture
def tree(tech):
    """top places `mid` twice and `leaf` once; mid places leaf as a 2 x 1
    array."""
    leaf = Component("leaf", tech)
    leaf.add((1, 0), Rectangle((0, 0), (2, 1)))
    mid = Component("mid", tech)
    mid.add_reference(Reference(leaf, columns=2, spacing=(5, 0)))
    mid.add((2, 0), Rectangle((0, 0), (1, 3)))
    top = Component("top", tech)
    top.add_reference(Reference(mid, (0, 10)))
    top.add_reference(Reference(mid, (20, 10), x_reflection=True))
    top.add_reference(Reference(leaf, (-10, 0)))
    return top, mid, leaf


def test_single_component_document(tech):
    c = Component("a<b&c", tech)
    c.add((1, 0), Rectangle((0, 0), (2, 1)), (2, 0), Rectangle((1, 1), (3, 3)))
    svg = c._repr_svg_()
    root = parse(svg)
    group = body(root)
    assert (group.get("id"), group.get("data-name")) == ("C0", "a<b&c")
    assert [(e.tag, e.get("class")) for e in group] == [(NS + "rect", "layer_1_0"), (NS + "rect", "layer_2_0")]
    assert "a&lt;b&amp;c" in svg and definitions(root) == {}
    assert "data-name" not in Component("", tech).add((1, 0), Rectangle((0, 0), (1, 1)))._repr_svg_()


def test_layer_styles_and_hatches_come_from_the_technology(tech):
    c = Component("c", tech).add((1, 0), Rectangle((0, 0), (2, 1)), (2, 0), Rectangle((0, 0), (1, 1)))
    dark, light = c._repr_svg_(), c._repr_svg_(light_page=True)
    for svg in (dark, light):
        root = parse(svg)
        style = root.find(NS + "style").text
        assert ".layer_1_0{" in style and ".layer_2_0{" in style and "url(#pat-layer_1_0)" in style
        patterns = root.find(NS + "defs").findall(NS + "pattern")
        assert [p.get("id") for p in patterns] == ["pat-layer_1_0"]
    # A pale layer is darkened on a light page, in its rules and its hatch.
    assert dark != light
    assert "#e0f0ff" in parse(dark).find(NS + "style").text


@pytest.mark.parametrize(
    "depth, drawn",
    [
        (-1, {"C1": "mid", "C2": "leaf"}),
        (0, {}),
        (1, {"C1": "mid", "C2": "leaf"}),
        # mid sits one level deeper than the leaf top places directly: leaf is
        # drawn twice, once per remaining depth.
        (2, {"C1": "mid", "C2": "leaf", "C3": "leaf"}),
    ],
)
def test_reference_depth_decides_the_definitions(tree, svg_settings, depth, drawn):
    top, mid, leaf = tree
    svg_settings.svg_reference_depth = depth
    root = parse(top._repr_svg_())
    defs = definitions(root)
    assert {k: v.get("data-name") for k, v in defs.items()} == drawn
    group = body(root)
    rects = group.findall(NS + "rect")
    if depth == 0:
        assert uses(group) == [] and [r.get("class") for r in rects] == ["reference"] * 3
        return
    assert [u.get("href") for u in uses(group)] == ["#C1", "#C1", "#C2"]
    # Below the depth limit the references are boxes.
    mid_def = defs["C1"]
    if depth == 1:
        assert uses(mid_def) == [] and [r.get("class") for r in mid_def.findall(NS + "rect")][:2] == ["reference"] * 2
    else:
        target = "#C2" if depth == -1 else "#C3"
        assert [u.get("href") for u in uses(mid_def)] == [target] * 2


def test_reference_uses_and_transforms(tech):
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (2, 1)))
    ref = Reference(leaf, (1, 2), rotation=90, columns=2, spacing=(10, 0))
    svg = ref._repr_svg_()
    root = parse(svg)
    placed = [(u.get("transform"), u.get("href")) for u in body_uses(root)]
    assert placed == [("translate(1.000000 2.000000) rotate(90.000000)", "#C0"),
                      ("translate(11.000000 2.000000) rotate(90.000000)", "#C0")]
    assert definitions(root)["C0"].get("data-name") == "leaf"
    mirrored = Reference(leaf, (-0.5, 0), rotation=0, scaling=2.5, x_reflection=True)
    (use,) = body_uses(parse(mirrored._repr_svg_()))
    assert use.get("transform") == "translate(-0.500000 0.000000) scale(1 -1) scale(2.500000)"


def body_uses(root):
    (flip,) = root.findall(NS + "g")
    return list(flip)


@pytest.mark.parametrize(
    "names, scaling, expected",
    [
        (False, -1, []),
        (True, -1, ["text"]),
        (True, 2, ["g"]),
    ],
)
def test_outline_boxes_and_their_names(tech, svg_settings, names, scaling, expected):
    svg_settings.svg_reference_depth = 0
    svg_settings.svg_reference_names = names
    svg_settings.svg_label_scaling = scaling
    leaf = Component("<leaf&>", tech).add((1, 0), Rectangle((0, 0), (2, 1)))
    svg = Reference(leaf, (1, 1), columns=2, spacing=(4, 0))._repr_svg_()
    root = parse(svg)
    items = body_uses(root)
    rects = [e for e in items if e.tag == NS + "rect"]
    assert [(r.get("x"), r.get("y"), r.get("width"), r.get("height")) for r in rects] == [
        ("1.000000", "1.000000", "2.000000", "1.000000"), ("5.000000", "1.000000", "2.000000", "1.000000")]
    others = [e.tag[len(NS):] for e in items if e.tag != NS + "rect"]
    assert others == expected * 2
    if names:
        texts = [t for e in items for t in e.iter(NS + "text")]
        assert [(t.get("x"), t.get("y"), t.text) for t in texts] == [
            ("2.000000", "-1.500000", "<leaf&>"), ("6.000000", "-1.500000", "<leaf&>")]
        assert "&lt;leaf&amp;&gt;" in svg
    assert definitions(root) == {}


def test_shared_component_is_defined_once(tech):
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top", tech)
    for x in range(3):
        top.add_reference(Reference(leaf, (3 * x, 0)))
    root = parse(top._repr_svg_())
    assert list(definitions(root)) == ["C1"] and [u.get("href") for u in uses(body(root))] == ["#C1"] * 3


def test_partial_picture(tree, svg_settings):
    top, mid, leaf = tree
    with pytest.raises(RuntimeError, match=exact("Missing PDA id for partial SVG in top")):
        top._repr_svg_(partial=True)
    top._pda_id, mid._pda_id = "pda-top", "pda-mid"
    top.add(Label("note", (1, 1)))
    svg_settings.svg_labels = False
    root = parse(top._repr_svg_(partial=True), partial=True)
    group = body(root)
    # No drawings; placed components named by their identifiers where set.
    assert group.get("id") == "pda-top" and definitions(root) == {}
    assert [u.get("href") for u in uses(group)] == ["#pda-mid", "#pda-mid", "#C2"]
    # Labels appear in partial pictures whatever the setting says.
    assert [t.text for t in group.iter(NS + "text")] == ["note"]
    assert "note" not in top._repr_svg_()


def test_labels_follow_the_settings(tree, svg_settings):
    top, mid, leaf = tree
    top.add(Label("own", (0, 0)))
    mid.add(Label("inner", (0, 0)))

    def texts():
        return sorted(t.text for t in parse(top._repr_svg_()).iter(NS + "text"))

    assert texts() == ["own"]
    svg_settings.svg_reference_labels = True
    assert texts() == ["inner", "own"]
    # The labels setting gates every level.
    svg_settings.svg_labels = False
    assert texts() == []


def port_spec():
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})


def test_ports_of_the_top_and_of_placed_components(tech, svg_settings):
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (2, 1)))
    leaf.add_port(Port((0, 0.5), 0, port_spec()), "in")
    top = Component("top", tech)
    top.add_reference(Reference(leaf))
    top.add_port(Port((0, 0.5), 0, port_spec()), "P0")

    def drawn():
        root = parse(top._repr_svg_())
        own = [u.get("href") for u in body(root).iter(NS + "use")]
        placed = [u.get("href") for u in definitions(root)["C1"].iter(NS + "use")]
        names = sorted(t.text for t in root.iter(NS + "text"))
        return own, placed, names

    assert drawn() == (["#C1", "#port-symbol"], [], ["P0"])
    svg_settings.svg_reference_ports = True
    svg_settings.svg_reference_port_names = True
    assert drawn() == (["#C1", "#port-symbol"], ["#ref-port-symbol"], ["P0", "in"])
    svg_settings.svg_ports = False
    svg_settings.svg_port_names = False
    assert drawn() == (["#C1"], ["#ref-port-symbol"], ["in"])


def test_terminals_are_drawn(tech):
    c = Component("c", tech)
    c.add_terminal(Terminal((2, 0), Rectangle((0, 0), (1, 1))), "T")
    group = body(parse(c._repr_svg_()))
    assert [e.get("class") for e in group.iter(NS + "rect")] == ["terminal"]


def numbers(text):
    return [float(v) for v in re.findall(r"-?\d+\.\d+", text)]


@pytest.fixture
def linked(tech):
    """Two references to `leaf` (port P at the origin facing +x)."""
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, -1), (2, 1)))
    leaf.add_port(Port((0, 0), 0, port_spec()), "P")
    top = Component("top", tech)
    a = top.add_reference(Reference(leaf))
    b = top.add_reference(Reference(leaf, (12, 0), rotation=180))
    return top, a, b


def connection_items(top):
    group = body(parse(top._repr_svg_()))
    symbols = [g.get("transform") for g in group.findall(NS + "g") if g.find(NS + "use") is not None
               and g.find(NS + "use").get("href") == "#connection-symbol"]
    curves = [p.get("d") for p in group.findall(NS + "path") if p.get("class") == "virtual-connection"]
    return symbols, curves


def test_virtual_connection_curve(linked, svg_settings):
    top, a, b = linked
    top.add_virtual_connection(a, "P", b, "P")
    symbols, curves = connection_items(top)
    assert symbols == ["translate(0.000000 0.000000)", "translate(12.000000 0.000000)"]
    (curve,) = curves
    assert curve.startswith("M 0.000000,0.000000 C ")
    # Each end leaves its port against the input direction, a sixth of the
    # span away.
    assert numbers(curve) == pytest.approx([0, 0, -2, 0, 14, 0, 12, 0], abs=1e-9)
    svg_settings.svg_virtual_connections = False
    assert connection_items(top) == ([], [])


def test_virtual_connection_between_3d_ports(tech):
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (2, 4)))
    leaf.add_port(GaussianPort((1, 2, 1), (0.6, 0, -0.8), 2.5), "G")
    top = Component("top", tech)
    a = top.add_reference(Reference(leaf))
    b = top.add_reference(Reference(leaf, (7, 0)))
    top.add_virtual_connection(a, "G", b, "G")
    symbols, (curve,) = connection_items(top)
    assert symbols == ["translate(1.000000 2.000000)", "translate(8.000000 2.000000)"]
    # The in-plane part of the input vector sets the way the curve leaves.
    assert numbers(curve) == pytest.approx([1, 2, 0.3, 2, 7.3, 2, 8, 2], abs=1e-6)


def test_virtual_connection_special_ends(linked):
    top, a, b = linked
    b.translate((-12, 0))
    top.add_virtual_connection(a, "P", b, "P")
    top.add_virtual_connection(a, "missing", b, "P")
    top.add_virtual_connection(a, "P", b, "P", 0, 3)
    # Ends at one point: a single symbol; ends that do not resolve: nothing.
    assert connection_items(top) == (["translate(0.000000 0.000000)"], [])


def test_virtual_net_spanning_tree(tech, svg_settings):
    c = Component("c", tech)
    for name, x in (("A", 10), ("B", 0), ("C", 4)):
        c.add_terminal(Terminal((2, 0), Rectangle((x - 0.5, -0.5), (x + 0.5, 0.5))), name)
    c.add_virtual_net(["A", "B", "C", "missing"])
    group = body(parse(c._repr_svg_()))
    symbols = [g.get("transform") for g in group.findall(NS + "g")
               if g.find(NS + "use") is not None and g.find(NS + "use").get("href") == "#connection-symbol"]
    assert symbols == ["translate(10.000000 0.000000)", "translate(0.000000 0.000000)",
                       "translate(4.000000 0.000000)"]
    (path,) = [p for p in group.findall(NS + "path") if "virtual-connection" in p.get("class", "")]
    assert path.get("class") == "virtual-connection dashed"
    # From the leftmost point, always to the nearest point not yet linked.
    assert path.get("d") == ("M 0.000000,0.000000 L 4.000000,0.000000 M 4.000000,0.000000 L 10.000000,0.000000")
    svg_settings.svg_virtual_connections = False
    assert "connection-symbol\" /></g>" not in c._repr_svg_().split("</defs>")[1]


def test_virtual_net_members_of_references(linked):
    top, a, b = linked
    top.add_virtual_net([(a, ("P", "core")), (b, ("P", "core"))])
    group = body(parse(top._repr_svg_()))
    (path,) = [p for p in group.findall(NS + "path") if p.get("class") == "virtual-connection dashed"]
    assert numbers(path.get("d")) == pytest.approx([0, 0, 12, 0], abs=1e-9)


@pytest.mark.parametrize(
    "gap, links",
    [
        (None, []),  # members the metal already joins need no drawn link
        ((4.5, 5.5), ["M 4.000000,0.000000 L 10.000000,0.000000"]),  # B and C share the left piece
    ],
)
def test_virtual_net_on_one_electrical_net_gives_symbols_only(gap, links):
    layers = {"M": LayerSpec((2, 0), "Metal", "#808080", "solid", conductive=True)}
    tech = Technology("E", "1.0", layers, [], {}, orthovex.Medium(permittivity=1.0))
    c = Component("c", tech)
    pieces = [(0, 10)] if gap is None else [(0, gap[0]), (gap[1], 10)]
    for x0, x1 in pieces:
        c.add((2, 0), Rectangle((x0, -1), (x1, 1)))
    for name, x in (("A", 10), ("B", 0), ("C", 4)):
        c.add_terminal(Terminal((2, 0), Rectangle((x - 0.5, -0.5), (x + 0.5, 0.5))), name)
    c.add_virtual_net(["A", "B", "C"])
    group = body(parse(c._repr_svg_()))
    symbols = [g for g in group.findall(NS + "g")
               if g.find(NS + "use") is not None and g.find(NS + "use").get("href") == "#connection-symbol"]
    assert len(symbols) == 3
    assert [p.get("d") for p in group.findall(NS + "path") if "virtual-connection" in p.get("class", "")] == links


def test_bad_input_raises(tech):
    a, b, spare = Component("a", tech), Component("b", tech), Component("spare", tech)
    a.add(b)
    back = b.add_reference(spare)
    back.component = a
    message = exact("Dependency cycle found: component 'a' places itself.")
    for call in (a._repr_svg_, back._repr_svg_):
        with pytest.raises(RuntimeError, match=message):
            call()
    for blank in (Component.__new__(Component), Reference.__new__(Reference)):
        with pytest.raises(RuntimeError):
            blank._repr_svg_()
    with pytest.raises(TypeError):
        Component("c", tech)._repr_svg_(bogus=True)


def test_huge_arrays_are_refused(tech):
    leaf = Component("leaf", tech).add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top", tech)
    top.add_reference(Reference(leaf, columns=70000, rows=70000, spacing=(1, 1)))
    with pytest.raises(RuntimeError, match="too many instances"):
        top._repr_svg_()
