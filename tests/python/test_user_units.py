"""Lengths given in micrometres read back as the same floats: a length with
at most five decimals is a whole number of database units, and every value
that comes back from them is the nearest float to that number of units."""

from decimal import Decimal

import numpy
import orthovex
import pytest

import zelphane.extension as zx

# Whole numbers of database units, small to large, of both signs.
LENGTHS = [3, 0.1, 0.3, 0.7, 1e-5, 2.675, 123.456, 1234.56789, 10000000.3, 4e10, -3, -0.1, -123.456, -9876543.21]
# Polygons, paths and port centres snap to the default grid of 1 nm: the lengths on it.
ON_GRID = [v for v in LENGTHS if Decimal(str(v)) % Decimal("0.001") == 0]


def flat(*values):
    """Numbers, arrays and nested sequences as one flat list of floats."""
    out = []
    for value in values:
        if isinstance(value, (list, tuple, numpy.ndarray)):
            out.extend(flat(*value))
        else:
            out.append(float(value))
    return out


def rectangle_center(v):
    r = zx.Rectangle(center=(v, -v), size=(abs(v), 2 * abs(v)))
    r.center = (v, -v)
    return flat(r.center, r.x_mid, r.y_mid, r.size), [v, -v, v, -v, abs(v), 2 * abs(v)]


def rectangle_corner(v):
    r = zx.Rectangle((v, v), (v + 1, v + 2))
    return flat(r.x_min, r.y_min, r.bounds()[0]), [v, v, v, v]


def rectangle_area(v):
    return [zx.Rectangle(center=(0, 0), size=(abs(v), 1)).area()], [abs(v)]


def circle(v):
    c = zx.Circle(2 * abs(v), (v, -v), inner_radius=abs(v))
    return flat(c.radius, c.inner_radius, c.center, c.x_mid, c.y_mid), [2 * abs(v), abs(v), v, -v, v, -v]


def polygon(v):
    corners = [(v, 0), (v, 7), (0, 7)]
    p = zx.Polygon(corners)
    return sorted(map(tuple, p.vertices.tolist())), sorted(corners)


def reference(v):
    component = zx.Component("c")
    ref = zx.Reference(component, (v, -v), columns=2, rows=2, spacing=(v, -v))
    return flat(ref.origin, ref.spacing), [v, -v, v, -v]


def port_spec(v):
    a = abs(v)
    spec = zx.PortSpec("s", a, (-a, a), default_radius=a, path_profiles={"p": (a, v, (1, 0))})
    profile = spec.path_profiles["p"]
    return flat(spec.width, spec.limits, spec.default_radius, profile[0], profile[1]), [a, -a, a, a, a, v]


def port(v):
    spec = zx.PortSpec("s", 1, (-1, 1))
    p = zx.Port((v, -v), 0, spec, bend_radius=abs(v))
    return flat(p.center, p.bend_radius), [v, -v, abs(v)]


def path(v):
    a = abs(v)
    route = zx.Path((v, -v), a, offset=v)
    read = flat(route.origin, route.at(0, "position"), route.at(0, "width"), route.at(0, "offset"))
    positions, widths, offsets, _ = route.segment((v + 1, -v)).interpolate([0], include_offset=False)
    return read + flat(positions, widths, offsets), [v, -v, v, -v, a, v, v, -v, a, v]


def label(v):
    text = zx.Label("t", (v, -v))
    return flat(text.origin), [v, -v]


def extrusion_spec(v):
    a = abs(v)
    spec = zx.ExtrusionSpec(zx.MaskSpec((1, 0)), orthovex.Medium(permittivity=12.25), (-a, a))
    return flat(spec.limits), [-a, a]


def mask_dilation(v):
    return [zx.MaskSpec((1, 0), dilation=v).dilation], [v]


def snapped(v):
    return [zx.snap_to_grid(v, 1e-5)], [v]


CASES = [(case, v) for case in (rectangle_center, rectangle_corner, rectangle_area, circle, reference, port_spec,
                                 label, extrusion_spec, mask_dilation, snapped) for v in LENGTHS]
CASES += [(case, v) for case in (polygon, path, port) for v in ON_GRID]


@pytest.mark.parametrize("case, value", CASES, ids=lambda x: getattr(x, "__name__", str(x)))
def test_lengths_read_back_as_given(case, value):
    read, expected = case(value)
    assert read == expected
