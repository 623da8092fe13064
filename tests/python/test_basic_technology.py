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


@pytest.mark.parametrize(
    "kwargs, check",
    [
        # Dilations round to the nearest unit, halves away from zero.
        ({"mask_dilation": -0.01}, lambda t: t._extrusion_specs[2].mask_spec.dilation == -0.01),
        ({"mask_dilation": 0.000005}, lambda t: t._extrusion_specs[3].mask_spec.dilation == 1e-5),
        ({"mask_dilation": -0.000005}, lambda t: t._extrusion_specs[3].mask_spec.dilation == -1e-5),
        # The CPW subtracts the smallest of width, gap and metal thickness.
        ({"metal_thickness": 2.0},
         lambda t: (t._ports["CPW"].width, t._ports["CPW"].limits[1]) == pytest.approx((18.2398, 11.90388))),
        ({"metal_thickness": 0},
         lambda t: t._ports["CPW"].width == pytest.approx(19.2398)
         and t._extrusion_specs[4].limits.tolist() == pytest.approx([1.72, 1.72])),
        ({"min_metal_width": 0, "min_metal_spacing": 0},
         lambda t: (t._layers["METAL"].min_width, t._layers["METAL"].min_spacing) == (None, None)),
        ({"core_layer": (3, 0)},
         lambda t: sorted(t._layers) == ["METAL", "SLAB", "TRENCH", "WG_CLAD", "WG_CORE"]
         and t._layers["WG_CORE"].layer == t._layers["SLAB"].layer == (3, 0)
         and [e.mask_spec for e in t._extrusion_specs[2:4]] == [MaskSpec((3, 0)), MaskSpec((3, 0))]),
        ({"top_medium": orthovex.Medium(permittivity=2.0)},
         lambda t: t.get_background_medium("optical") is t.get_background_medium("electrical")
         and t.get_background_medium("optical") == orthovex.Medium(permittivity=2.0)),
        ({"metal_medium": {"electrical": orthovex.PEC}},
         lambda t: t._extrusion_specs[4].medium == {"electrical": orthovex.PEC}),
        ({"slab_thickness": 0.3, "box_thickness": 1.72},  # a slab thicker than the core is built as given
         lambda t: t._extrusion_specs[3].limits.tolist() == pytest.approx([0, 0.3])
         and t._extrusion_specs[1].reference == "middle"),
        ({"cpw_width": 10, "cpw_gap": 5, "metal_separation": 0},
         lambda t: t._ports["CPW"].path_profiles["gnd1"][1] == pytest.approx(
             (5 * math.floor(1e6**0.6 * 5e5**0.3) + 5e5 + 5e5) / 1e5)
         and t._ports["CPW"].voltage_path[0][1] == pytest.approx(0.22 + 0.25)),
    ],
)
def test_options(kwargs, check):
    assert check(basic_technology(**kwargs))


def test_current_path_is_snapped_to_the_grid():
    grid = zx.config.grid
    try:
        zx.config.grid = 0.02
        path = basic_technology(cpw_width=3.61)._ports["CPW"].current_path
    finally:
        zx.config.grid = grid
    # Corners half of 3.61 + 1 = 4.61 away from the centre line, off the grid.
    assert {tuple(numpy.round(p, 6)) for p in path} == {(-2.3, 1.22), (2.3, 1.22), (2.3, 2.72), (-2.3, 2.72)}


def test_layers_by_name_resolve_in_the_default_technology():
    other = Technology("Other", "", {"WG_CORE": LayerSpec((7, 1), "")}, [], {}, orthovex.Medium())
    with default_technology(other):
        t = basic_technology(core_layer="WG_CORE")
    assert t._layers["WG_CORE"].layer == (7, 1) and t.parametric_kwargs["core_layer"] == (7, 1)
    with pytest.warns(RuntimeWarning, match="Setting default technology to a basic default"):
        assert basic_technology(metal_layer="SLAB")._layers["METAL"].layer == (3, 0)


def test_parametric_data_and_random_variables():
    top = orthovex.Medium(permittivity=1.5)
    t = basic_technology(core_thickness=0.3, cpw_gap=2, clad_layer=[9, 1], top_medium=top, core_thickness_stdev=0)
    assert t.parametric_function == "zelphane.basic_technology"
    kwargs = t.parametric_kwargs
    assert list(kwargs) == KEYWORDS
    assert kwargs["core_medium"] == kwargs["substrate_medium"] == SILICON
    assert (kwargs["clad_medium"], kwargs["metal_medium"], kwargs["trench_medium"]) == (OXIDE, COPPER, AIR)
    assert kwargs["top_medium"] is top, "a single medium is kept as itself"
    assert kwargs["core_thickness"] == 0.3 and type(kwargs["cpw_gap"]) is float and kwargs["cpw_gap"] == 2
    assert (kwargs["clad_layer"], kwargs["core_layer"], kwargs["core_fill"]) == ((9, 1), (2, 0), False)
    assert kwargs["sidewall_angle_stdev"] == 2 and kwargs["mask_dilation"] == 0

    variables = t.random_variables
    assert [v.name for v in variables] == [
        "core_thickness", "slab_thickness", "clad_thickness", "box_thickness", "mask_dilation", "sidewall_angle"]
    assert repr(variables[0]) == "RandomVariable('core_thickness', value=0.3)"
    assert [repr(v) for v in variables[1:]] == [
        "RandomVariable('slab_thickness', value=0.07, stdev=0.005)",
        "RandomVariable('clad_thickness', value=1.5, stdev=0.05)",
        "RandomVariable('box_thickness', value=2.0, stdev=0.05)",
        "RandomVariable('mask_dilation', value=0.0, stdev=0.005)",
        "RandomVariable('sidewall_angle', value=0.0, stdev=2.0)",
    ]
    assert variables[2].set_by_cdf(0.9) == pytest.approx(statistics.NormalDist(1.5, 0.05).inv_cdf(0.9))
    # Each call records its own data.
    assert basic_technology().random_variables[0] is not basic_technology().random_variables[0]


def test_use_parametric_cache_only_warns():
    with pytest.warns(RuntimeWarning, match=exact("Basic technology never uses parametric cache.")):
        t = basic_technology(use_parametric_cache=True)
    assert t == basic_technology() and "use_parametric_cache" not in t.parametric_kwargs
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=exact("Basic technology never uses parametric cache.")):
            basic_technology(use_parametric_cache=True)


def test_store_round_trip():
    metal = orthovex.LossyMetalMedium(conductivity=5.8e7)
    t = basic_technology(core_fill=True, mask_dilation=-0.02, sidewall_angle=-3,
                         metal_medium={"optical": COPPER["optical"], "electrical": metal})
    (back,) = store_round_trip(t)
    assert back == t and back is not t
    assert extrusions(back) == extrusions(t)
    assert back.parametric_kwargs == t.parametric_kwargs and back.random_variables == t.random_variables
    assert back.parametric_kwargs["metal_medium"]["electrical"] == metal
    # The regenerated technology reads its keywords back from the stored ones.
    assert back.update() is back and back == t


def test_update_regenerates_in_place():
    t = basic_technology()
    layers, ports, specs = dict(t._layers), dict(t._ports), list(t._extrusion_specs)
    masks = [e.mask_spec for e in specs]
    assert t.update(core_thickness=0.3, core_fill=True) is t
    assert t.parametric_kwargs["core_thickness"] == 0.3 and t.parametric_kwargs["core_fill"] is True
    assert repr(t.random_variables[0]) == "RandomVariable('core_thickness', value=0.3, stdev=0.002)"
    assert t == basic_technology(core_thickness=0.3, core_fill=True)
    # Specifications that survive keep their identity and take the new contents.
    assert all(t._layers[name] is spec for name, spec in layers.items())
    assert all(t._ports[name] is spec for name, spec in ports.items())
    assert t._extrusion_specs[:6] == specs and all(a is b for a, b in zip(t._extrusion_specs, specs))
    assert all(e.mask_spec is m for e, m in zip(t._extrusion_specs, masks))
    assert len(t._extrusion_specs) == 7 and specs[2].limits.tolist() == pytest.approx([0, 0.3])
    assert masks[3] == MaskSpec.parse("('WG_CLAD' + 'SLAB') - 'WG_CORE'", t)
    assert ports["Strip"].limits.tolist() == pytest.approx([-1, 1.3])

    before = (list(t._extrusion_specs), t.parametric_kwargs, repr(t))
    with pytest.raises(ValueError, match=exact("'clad_width' must be positive.")):
        t.update(clad_width=0)
    assert (list(t._extrusion_specs), t.parametric_kwargs, repr(t)) == before


POSITIVE = ["core_thickness", "slab_thickness", "clad_thickness", "box_thickness", "port_z_gap", "strip_width",
            "rib_width", "clad_width", "cpw_width", "cpw_gap"]
NOT_NEGATIVE = ["metal_thickness", "metal_separation", "min_metal_width", "min_metal_spacing"]
RANGE = "Argument '{}' must be finite and within the coordinate range."


@pytest.mark.parametrize(
    "kwargs, error, message",
    [({name: value}, ValueError, f"'{name}' must be positive.") for name in POSITIVE for value in (0, -1, math.nan)]
    + [({name: value}, ValueError, f"'{name}' may not be negative.") for name in NOT_NEGATIVE
       for value in (-1e-9, math.nan)]
    + [
        # The first failure in the order of the checks wins.
        ({"port_z_gap": 0, "metal_thickness": -1, "slab_thickness": -1}, ValueError, "'slab_thickness' must be positive."),
        ({"min_metal_spacing": -1, "cpw_gap": 0}, ValueError, "'cpw_gap' must be positive."),
        ({"core_thickness": math.inf}, ValueError, RANGE.format("core_thickness")),
        ({"metal_separation": 1e13}, ValueError, RANGE.format("metal_separation")),
        ({"mask_dilation": math.nan}, ValueError, RANGE.format("mask_dilation")),
        ({"mask_dilation": -math.inf}, ValueError, RANGE.format("mask_dilation")),
        *[({"sidewall_angle": value}, ValueError,
           "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees.")
          for value in (90, -120, math.nan)],
        *[({name: value}, ValueError, f"Argument '{name}' must be a finite, non-negative number.")
          for name, value in [("core_thickness_stdev", -0.1), ("sidewall_angle_stdev", math.nan),
                              ("mask_dilation_stdev", math.inf)]],
        ({"core_layer": None}, TypeError, "'core_layer' cannot be 'None'."),
        ({"trench_layer": (4,)}, TypeError, "'trench_layer' must be a sequence of 2 non-negative integers or layer name."),
        ({"metal_layer": (2**32, 0)}, RuntimeError, "Error converting 'metal_layer[0]' to positive integer."),
        ({"slab_layer": (3, -1)}, RuntimeError, "Error converting 'slab_layer[1]' to positive integer."),
        ({"core_medium": 5}, TypeError, "Argument 'core_medium' is expected to be a Orthovex base model or a dictionary."),
        ({"top_medium": {"optical": 1}}, TypeError,
         "Dictionary value 'top_medium['optical']' is expected to be a Orthovex base model."),
        ({"core_thickness": "thick"}, TypeError, None),
        ({"unknown": 1}, TypeError, None),
    ],
)
def test_bad_keywords(kwargs, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        basic_technology(**kwargs)


def test_bad_calls():
    with pytest.raises(TypeError):
        basic_technology(None)
    with default_technology(basic_technology()):
        with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
            basic_technology(core_layer="NOPE")


def test_errors_of_the_material_library_are_raised_unchanged(monkeypatch):
    monkeypatch.setitem(LIBRARY, "SiO2", {})
    with pytest.raises(KeyError, match="Palik_LowLoss"):
        basic_technology()
    assert basic_technology(clad_medium=orthovex.Medium(permittivity=2.1))  # a given medium needs no library
    monkeypatch.setitem(LIBRARY, "Cu", 5)
    with pytest.raises(TypeError, match=exact("Material item is not a mapping object.")):
        basic_technology(clad_medium=orthovex.Medium())
