"""Component.detect_ports: end faces of strips, rib slabs, asymmetric
cross-sections, butting guides, search regions and boundary strips, corner
detection, known ports, and the argument rules."""
import re

import numpy
import orthovex
import pytest

from zelphane.extension import Component, LayerSpec, Polygon, Port, PortSpec, Rectangle, Reference, Technology

CORE = (1, 0)
SLAB = (2, 0)


def exact(message):
    return "^" + re.escape(message) + "$"


def strip_spec():
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, CORE)})


def rib_spec():
    return PortSpec("Rib", 3, (-0.5, 0.75), path_profiles={"core": (0.5, 0, CORE), "slab": (4, 0, SLAB)})


def offset_spec():
    """Asymmetric: the core above the axis, a narrow rail below it."""
    return PortSpec("Offset", 2, (-0.5, 0.75), path_profiles={"a": (0.5, 0.3, CORE), "b": (0.3, -0.5, SLAB)})


@pytest.fixture
def tech():
    layers = {"CORE": LayerSpec(CORE, "Core"), "SLAB": LayerSpec(SLAB, "Slab")}
    ports = {"Strip": strip_spec(), "Rib": rib_spec()}
    return Technology("T", "1.0", layers, [], ports, orthovex.Medium(permittivity=1.0))


def summary(ports):
    """(x, y, direction, inverted) of each port, rounded, in returned order."""
    return [(round(float(p.center[0]), 6), round(float(p.center[1]), 6), round(p.input_direction % 360, 6),
             p.inverted) for p in ports]


def strip(tech, length=10, width=0.5, name="wg"):
    return Component(name, tech).add(CORE, Rectangle((0, -width / 2), (length, width / 2)))


# --- Faces of strips and ribs


def test_strip_gives_a_port_at_each_face_pointing_inwards(tech):
    c = strip(tech)
    ports = c.detect_ports(["Strip"])
    assert summary(ports) == [(0, 0, 0, False), (10, 0, 180, False)]
    assert all(p.extended and p.bend_radius == 0 for p in ports)
    assert all(p.spec is tech.ports["Strip"] for p in ports), "the technology's own specification"
    assert c.ports == {}, "nothing is added"
    assert summary(c.detect_ports()) == summary(ports), "the rib needs a slab that is not there"
    own = strip_spec()
    assert [p.spec for p in c.detect_ports([own])] == [own, own]


def test_rotated_strip_through_a_reference(tech):
    top = Component("top", tech).add(Reference(strip(tech), (5, 5), 90))
    assert summary(top.detect_ports(["Strip"])) == [(5, 5, 90, False), (5, 15, 270, False)]


@pytest.mark.parametrize("width, found", [
    (0.5, 2),
    (0.501, 0),   # a candidate, but the snapped ends are not on its corners
    (0.499, 0),
    (0.504, 0),   # two grid steps off: not even a candidate
    (0.7, 0),
])
def test_face_length_must_equal_the_profile_width(tech, width, found):
    assert len(strip(tech, width=width).detect_ports(["Strip"])) == found


def test_rounded_ends_have_no_corners(tech):
    arc = numpy.linspace(-numpy.pi / 2, numpy.pi / 2, 33)
    right = numpy.column_stack((10 + 0.25 * numpy.cos(arc), 0.25 * numpy.sin(arc)))
    left = numpy.column_stack((-0.25 * numpy.cos(arc), -0.25 * numpy.sin(arc)))
    c = Component("c", tech).add(CORE, Polygon(numpy.vstack((right, left))))
    assert c.detect_ports(["Strip"]) == []
    square = Component("c", tech).add(CORE, Polygon(numpy.vstack((right, [(0, 0.25), (0, -0.25)]))))
    assert summary(square.detect_ports(["Strip"])) == [(0, 0, 0, False)]


@pytest.mark.parametrize("slab_x, expected", [
    ((0, 10), [(0, 0, 0, False), (10, 0, 180, False)]),
    ((-2, 10), [(10, 0, 180, False)]),   # the slab runs on past the left face
    ((-2, 12), []),
])
def test_rib_slab_must_end_on_the_port_line(tech, slab_x, expected):
    c = strip(tech).add(SLAB, Rectangle((slab_x[0], -2), (slab_x[1], 2)))
    assert summary(c.detect_ports(["Rib"])) == expected
    assert len(c.detect_ports(["Strip"])) == 2


@pytest.mark.parametrize("slab_start, found", [(0, 2), (-1, 1)])
def test_partly_covering_profile_must_end_inside_the_port(tech, slab_start, found):
    # The slab reaches from -0.25 to 1.25 across the port of width 2: only its
    # lower end lies inside the port and must meet the face.
    spec = PortSpec("Shelf", 2, (-0.5, 0.75), path_profiles={"a": (0.5, 0, CORE), "b": (1.5, 0.5, SLAB)})
    c = strip(tech).add(SLAB, Rectangle((slab_start, -0.25), (10, 1.25)))
    assert len(c.detect_ports([spec])) == found


@pytest.mark.parametrize("mirrored", [False, True])
def test_asymmetric_spec_is_found_plain_or_inverted(tech, mirrored):
    sign = -1 if mirrored else 1
    c = Component("c", tech)
    c.add(CORE, Rectangle((0, sign * 0.05), (10, sign * 0.55)))
    c.add(SLAB, Rectangle((0, sign * -0.35), (10, sign * -0.65)))
    ports = c.detect_ports([offset_spec()])
    assert summary(ports) == [(0, 0, 0, mirrored), (10, 0, 180, not mirrored)]


# --- Butting guides and known ports


def test_butting_guides_connect_internally(tech):
    c = strip(tech).add(CORE, Rectangle((10, -0.25), (20, 0.25)))
    assert summary(c.detect_ports(["Strip"])) == [(0, 0, 0, False), (20, 0, 180, False)]
    both = summary(c.detect_ports(["Strip"], skip_internal_connections=False))
    assert both[0] == (0, 0, 0, False) and both[-1] == (20, 0, 180, False)
    assert sorted(both[1:3]) == [(10, 0, 0, False), (10, 0, 180, False)]


@pytest.mark.parametrize("known", [
    Port((0, 0), 0, strip_spec()),
    Port((0, 0), 360, strip_spec(), extended=False, bend_radius=5),
], ids=["equal", "matching"])
def test_known_ports_are_not_returned(tech, known):
    c = strip(tech)
    c.add_port(known, "known")
    assert summary(c.detect_ports(["Strip"])) == [(10, 0, 180, False)]


def test_known_port_of_another_cross_section_does_not_hide(tech):
    c = strip(tech)
    c.add_port(Port((0, 0), 0, PortSpec("Wide", 1.5, (-0.5, 0.75), path_profiles={"core": (0.6, 0, CORE)})))
    assert len(c.detect_ports(["Strip"])) == 2


def test_spec_without_anchor_profile_finds_nothing(tech):
    wide = PortSpec("Wide", 0.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, CORE)})
    assert strip(tech).detect_ports([wide]) == []


def test_repeated_spec_is_searched_once(tech):
    assert len(strip(tech).detect_ports(["Strip", "Strip", tech.ports["Strip"]])) == 2


# --- Regions


@pytest.mark.parametrize("bounds, expected", [
    ([(-1, -1), (1, 1)], [(0, 0, 0, False)]),
    ([(1, 1), (-1, -1)], [(0, 0, 0, False)]),
    ([(9, -1), (10, 0)], [(10, 0, 180, False)]),
    ([(1, -1), (9, 1)], []),
])
def test_bounds_limit_the_search(tech, bounds, expected):
    assert summary(strip(tech).detect_ports(["Strip"], bounds=bounds)) == expected


@pytest.fixture
def framed(tech):
    """A strip from x = 0 to 9 inside a frame reaching x = 10 and y = +-5,
    and a vertical strip ending on the top edge."""
    c = strip(tech, length=9).add(SLAB, Rectangle((-1, -5), (10, 5)))
    return c.add(CORE, Rectangle((4.75, 2), (5.25, 5)))


@pytest.mark.parametrize("on_boundary, margin, expected", [
    (None, 0, [(0, 0, 0, False), (5, 2, 90, False), (5, 5, 270, False), (9, 0, 180, False)]),
    ("xy", 0, [(5, 5, 270, False)]),
    ("+y", 0, [(5, 5, 270, False)]),
    ("-y", 0, []),
    ("x", 0, []),
    ("-x", 1, [(0, 0, 0, False)]),
    ("+x", 1, [(9, 0, 180, False)]),
    ("+x", -1, [(9, 0, 180, False)]),
    ("x", 1, [(0, 0, 0, False), (9, 0, 180, False)]),
    ("y", 3, [(5, 2, 90, False), (5, 5, 270, False)]),
])
def test_boundary_strips(framed, on_boundary, margin, expected):
    ports = framed.detect_ports(["Strip"], on_boundary=on_boundary, boundary_margin=margin)
    assert summary(ports) == expected


def test_boundary_strips_within_bounds(framed):
    ports = framed.detect_ports(["Strip"], bounds=[(-5, -5), (5, 5)], on_boundary="x", boundary_margin=1)
    assert summary(ports) == [(0, 0, 0, False)]


# --- Corners


@pytest.mark.parametrize("angle, found", [(10, 2), (90, 2), (95, 0), (0, 2), (-5, 2)])
def test_minimal_turn_angle_decides_corners(tech, angle, found):
    # The right angles of the end faces are corners up to a 90-degree limit.
    assert len(strip(tech).detect_ports(["Strip"], minimal_turn_angle=angle)) == found


# --- Arguments


@pytest.mark.parametrize("kwargs, error, message", [
    ({"specs": 5}, TypeError, "'specs' must be an iterable of 'PortSpec' instances."),
    ({"specs": [5]}, TypeError, "All items in 'specs' must be strings or instances of 'PortSpec'."),
    ({"specs": ["Strip", None]}, TypeError, "All items in 'specs' must be strings or instances of 'PortSpec'."),
    ({"specs": ["Nope"]}, RuntimeError, "Port specification 'Nope' not found in component's technology."),
    ({"bounds": [(0, 0)]}, TypeError, "'bounds' must be a sequence of exactly 2 points, 1 found."),
    ({"bounds": [(0, 0), (1, 1), (2, 2)]}, TypeError, "'bounds' must be a sequence of exactly 2 points, 3 found."),
    ({"on_boundary": "z"}, ValueError, "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', '+y'."),
    ({"on_boundary": ""}, ValueError, "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', '+y'."),
])
def test_argument_errors(tech, kwargs, error, message):
    with pytest.raises(error, match=exact(message)):
        strip(tech).detect_ports(**kwargs)

