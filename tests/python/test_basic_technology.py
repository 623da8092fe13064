"""basic_technology: the technology it builds with its defaults and options,
its parametric data and random variables, its stored form, regeneration by
Technology.update and the checks of its keywords."""
import math
import re
import statistics
import warnings

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from helpers import default_technology, store_round_trip
from zelphane.extension import LayerSpec, MaskSpec, Technology, basic_technology

KEYWORDS = [
    "core_medium", "clad_medium", "trench_medium", "metal_medium", "top_medium", "substrate_medium",
    "core_thickness", "slab_thickness", "metal_thickness", "metal_separation", "clad_thickness", "box_thickness",
    "port_z_gap", "core_layer", "slab_layer", "clad_layer", "trench_layer", "metal_layer", "strip_width",
    "rib_width", "clad_width", "cpw_width", "cpw_gap", "min_metal_width", "min_metal_spacing", "mask_dilation",
    "sidewall_angle", "core_fill", "core_thickness_stdev", "slab_thickness_stdev", "clad_thickness_stdev",
    "box_thickness_stdev", "mask_dilation_stdev", "sidewall_angle_stdev",
]
LIBRARY = orthovex.material_library
SILICON = {"optical": LIBRARY["cSi"]["Li1993_293K"], "electrical": orthovex.Medium(permittivity=12.3)}
OXIDE = {"optical": LIBRARY["SiO2"]["Palik_LowLoss"], "electrical": orthovex.Medium(permittivity=4.2)}
COPPER = {"optical": LIBRARY["Cu"]["JohnsonChristy1972"], "electrical": orthovex.PEC}
AIR = {"optical": orthovex.Medium(), "electrical": orthovex.Medium()}
Z = 2e7


def exact(message):
    return "^" + re.escape(message) + "$"


def extrusions(t):
    """(mask, lower, upper, sidewall angle, reference, media) of each extrusion."""
    return [(e.mask_spec, *e.limits, e.sidewall_angle, e.reference, e.medium) for e in t._extrusion_specs]


def test_defaults():
    t = basic_technology()
    assert (str(t), t._pda_id, t.connected_layers) == ("Basic Technology 2.0.0", "", [])

    layers = {
        name: (s.layer, s.description, tuple(s.color), s.pattern, s.conductive, s.device_marker, s.min_width,
               s.min_spacing)
        for name, s in t._layers.items()
    }
    assert list(layers) == ["METAL", "SLAB", "TRENCH", "WG_CLAD", "WG_CORE"]
    assert layers == {
        "METAL": ((5, 0), "Metal layer", (184, 161, 139, 24), "\\", True, False, 2.0, 1.0),
        "SLAB": ((3, 0), "Slab region", (136, 81, 173, 24), ":", False, False, None, None),
        "TRENCH": ((4, 0), "Deep-etched trench for chip facets", (83, 94, 89, 24), "+", False, False, None, None),
        "WG_CLAD": ((1, 0), "Waveguide clad", (157, 166, 162, 24), ".", False, False, None, None),
        "WG_CORE": ((2, 0), "Waveguide core", (109, 181, 221, 24), "/", False, False, None, None),
    }

    assert extrusions(t) == [
        (MaskSpec(), -Z, 0, 0, "top", SILICON),
        (MaskSpec(), -2, pytest.approx(1.72), 0, 0, OXIDE),
        (MaskSpec((2, 0)), 0, pytest.approx(0.22), 0, "top", SILICON),
        (MaskSpec((3, 0)), 0, pytest.approx(0.07), 0, "top", SILICON),
        (MaskSpec((5, 0)), pytest.approx(1.72), pytest.approx(2.22), 0, "top", COPPER),
        (MaskSpec((4, 0)), -Z, Z, 0, "top", AIR),
    ]
    specs = t._extrusion_specs
    assert specs[0].mask_spec is not specs[1].mask_spec, "equal masks in two objects"
    optical = t.get_background_medium("optical")
    assert optical == orthovex.Medium() and t.get_background_medium("electrical") is optical
    assert specs[5].get_medium("optical") is optical

    ports = t._ports
    assert list(ports) == ["CPW", "Rib", "Strip"]
    for spec in ports.values():
        assert (spec.num_modes, spec.added_solver_modes, spec.polarization, spec.target_neff,
                spec.default_radius) == (1, 0, "", None, 0)
    strip, rib, cpw = ports["Strip"], ports["Rib"], ports["CPW"]
    assert (strip.description, strip.classification, strip.width) == ("Strip waveguide", "optical", 2.25)
    assert strip.limits.tolist() == pytest.approx([-1, 1.22])
    assert strip.path_profiles == [(0.5, 0, (2, 0)), (2.5, 0, (1, 0))]
    assert (rib.description, rib.classification, rib.width) == ("Rib waveguide", "optical", 2.16)
    assert rib.limits.tolist() == pytest.approx([-1, 1.22])
    assert rib.path_profiles == [(0.4, 0, (2, 0)), (2.4, 0, (3, 0)), (2.4, 0, (1, 0))]

    assert (cpw.description, cpw.classification, cpw.impedance) == ("CPW transmission line", "electrical", None)
    assert cpw.width == pytest.approx(18.7398)
    assert cpw.limits.tolist() == pytest.approx([-6.46388, 10.40388])
    assert cpw.path_profiles == {
        "signal": (3.6, 0, (5, 0)),
        "gnd0": (pytest.approx(6.8199), pytest.approx(-6.20995), (5, 0)),
        "gnd1": (pytest.approx(6.8199), pytest.approx(6.20995), (5, 0)),
    }
    assert cpw.voltage_path == pytest.approx(numpy.array([[2.8, 1.97], [1.8, 1.97]]))
    # A rectangle of 4.6 × 1.5 centred at (0, 1.97).
    corners = {tuple(numpy.round(p, 6)) for p in cpw.current_path}
    assert len(cpw.current_path) == 4 and corners == {(-2.3, 1.22), (2.3, 1.22), (2.3, 2.72), (-2.3, 2.72)}


def test_core_fill_etches_cladding_and_slab():
    t = basic_technology(core_fill=True, mask_dilation=0.01, sidewall_angle=5)
    slab_etch = MaskSpec(operand1=[(1, 0), (3, 0)], operand2=[(2, 0)], operation="-", dilation=-0.01)
    full_etch = MaskSpec(operand1=[(1, 0)], operand2=[(2, 0), (3, 0)], operation="-", dilation=-0.01)
    assert extrusions(t) == [
        (MaskSpec(), -Z, 0, 0, "top", SILICON),
        (MaskSpec(), -2, pytest.approx(1.72), 0, 0, OXIDE),
        (MaskSpec(), 0, pytest.approx(0.22), 0, "top", SILICON),
        (slab_etch, pytest.approx(0.07), pytest.approx(0.22), -5, "top", OXIDE),
        (full_etch, 0, pytest.approx(0.22), -5, "top", OXIDE),
        (MaskSpec((5, 0)), pytest.approx(1.72), pytest.approx(2.22), 0, "top", COPPER),
        (MaskSpec((4, 0)), -Z, Z, 0, "top", AIR),
    ]
    # The same masks as the expression language writes and reads them.
    assert slab_etch.format(technology=t) == "(('WG_CLAD' + 'SLAB') - 'WG_CORE')**(-0.01)"
    assert full_etch == MaskSpec.parse("('WG_CLAD' - ('WG_CORE' + 'SLAB'))**(-0.01)", t)

    plain = extrusions(basic_technology(mask_dilation=0.01, sidewall_angle=5))
    assert [row[0] for row in plain[2:4]] == [MaskSpec((2, 0), dilation=0.01), MaskSpec((3, 0), dilation=0.01)]
    assert [row[3] for row in plain] == [0, 0, 5, 5, 0, 0]
