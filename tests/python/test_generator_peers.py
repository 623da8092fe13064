"""The generators beside gdsfactory's components of the same shapes."""
import importlib
import math

import pytest

import zelphane.extension as zx

gf = pytest.importorskip("gdsfactory")
kdb = pytest.importorskip("klayout.db")

# gdsfactory's layouts count in 1 nm database units.
NM = 1e-3


@pytest.fixture(scope="module", autouse=True)
def generic_pdk():
    gf.gpdk.PDK.activate()


def gf_polygons(component, layer=(1, 0)):
    """Hulls of the component's polygons on one layer, in nm."""
    polygons = component.get_polygons(by="tuple")[layer]
    return [[(p.x, p.y) for p in polygon.each_point_hull()] for polygon in polygons]


def nm_points(vertices):
    return [(round(x / NM), round(y / NM)) for x, y in vertices]


@pytest.mark.parametrize(
    "length, width1, width2",
    [(10, 0.5, 1), (5, 2, 0.2), (3.3, 0.45, 0.45), (7.001, 1.234, 0.5), (0.5, 0.002, 3)],
)
def test_linear_taper_equals_gdsfactory_taper(length, width1, width2):
    (theirs,) = gf_polygons(gf.components.taper(length=length, width1=width1, width2=width2))
    ours = nm_points(zx.linear_taper(length, (width1, width2)).vertices)
    assert len(ours) == len(theirs) == 4
    assert set(ours) == set(theirs)


def test_mmi_matches_gdsfactory_mmi1x2():
    component = gf.components.mmi1x2(width=0.5, width_taper=1, length_taper=10, length_mmi=5.5, width_mmi=2.5,
                                     gap_mmi=0.25)
    region = kdb.Region(component.begin_shapes_rec(component.kcl.layer(1, 0)))
    theirs_area = region.merged().area() * NM * NM

    structures = zx.mmi(5.5, 2.5, (1, 2), 10, 0.5, 1, (0, 1.25))
    merged = zx.boolean(structures, [], "+")
    ours_area = sum(p.area() for p in merged)
    assert ours_area == pytest.approx(36.25, abs=1e-9)
    assert theirs_area == pytest.approx(ours_area, abs=1e-9)

    # Port sections: their ports sit at the outer ends, facing out; ours are
    # centred on the body, theirs start the body at x = 0.
    shift = 5.5 / 2
    theirs_centres = sorted(
        (round(p.center[0] - 5 * math.cos(math.radians(p.orientation)) - shift, 6), round(p.center[1], 6))
        for p in component.ports
    )
    ours_centres = sorted(
        (round((s.x_min + s.x_max) / 2, 6), round((s.y_min + s.y_max) / 2, 6)) for s in structures[1:]
    )
    assert ours_centres == theirs_centres == [(-7.75, 0), (7.75, -0.625), (7.75, 0.625)]


def record_elliptical_teeth(monkeypatch, **kwargs):
    """The ellipse parameters (a, b, x0) that grating_coupler_elliptical hands,
    tooth by tooth, to its public tooth-outline function."""
    module = importlib.import_module("gdsfactory.components.grating_couplers.grating_coupler_elliptical")
    calls = []
    outline = module.grating_tooth_points

    def recorder(ap, bp, xp, *args, **kw):
        calls.append((ap, bp, xp))
        return outline(ap, bp, xp, *args, **kw)

    monkeypatch.setattr(module, "grating_tooth_points", recorder)
    gf.clear_cache()
    module.grating_coupler_elliptical(**kwargs)
    gf.clear_cache()
    assert len(calls) == kwargs["n_periods"]
    return calls


@pytest.mark.parametrize(
    "wavelength, fiber_angle, neff, nclad",
    [(1.554, 15.0, 2.638, 1.443), (1.31, 8.0, 2.9, 1.0), (1.55, 0.0, 2.8, 1.45)],
)
def test_focused_grating_ellipses_match_gdsfactory(monkeypatch, wavelength, fiber_angle, neff, nclad):
    from gdsfactory.components.grating_couplers.functions import get_grating_period_curved

    calls = record_elliptical_teeth(monkeypatch, wavelength=wavelength, fiber_angle=fiber_angle, neff=neff,
                                    nclad=nclad, n_periods=12)
    # Their lines step by the rounded a1, b1 and x1 of the construction.
    a1, b1, x1 = (round(calls[1][k] - calls[0][k], 9) for k in range(3))
    for previous, current in zip(calls, calls[1:]):
        assert [round(current[k] - previous[k], 9) for k in range(3)] == [a1, b1, x1]

    n_sin = nclad * math.sin(math.radians(fiber_angle))
    period, v_period = get_grating_period_curved(fiber_angle=fiber_angle, wavelength=wavelength, n_slab=neff,
                                                 n_clad=nclad)
    denominator = neff * neff - n_sin * n_sin
    exact_a1, exact_b1, exact_x1 = wavelength * neff / denominator, wavelength / math.sqrt(denominator), \
        wavelength * n_sin / denominator
    assert v_period == pytest.approx(exact_b1, rel=1e-12)
    assert (a1, b1, x1) == pytest.approx((exact_a1, exact_b1, exact_x1), abs=0.5 * NM + 1e-12)

    first, count = 10, 20
    circles = zx.focused_grating(wavelength, period, n_sin, first * period, (count - 1) * period, angle=30)
    assert len(circles) == count
    for m, circle in zip(range(first, first + count), circles):
        inner = circle.inner_radius if hasattr(circle.inner_radius, "__len__") else [circle.inner_radius] * 2
        outer = circle.radius if hasattr(circle.radius, "__len__") else [circle.radius] * 2
        centre = circle.center[0]
        # Tooth m lies between lines m and m + 0.5; its centre halfway between theirs.
        lines = [(inner[0], m * exact_a1, m * a1), (inner[1], m * exact_b1, m * b1),
                 (outer[0], (m + 0.5) * exact_a1, (m + 0.5) * a1), (outer[1], (m + 0.5) * exact_b1, (m + 0.5) * b1),
                 (centre, (m + 0.25) * exact_x1, (m + 0.25) * x1)]
        for value, formula, rounded in lines:
            assert round(value * 1e5) == pytest.approx(formula * 1e5, abs=1)
            assert value == pytest.approx(rounded, abs=NM * (m + 0.5) + 1e-5)
