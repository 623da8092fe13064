import inspect

import numpy
import pytest

import zelphane.extension as zx


def test_module_constants():
    assert zx.__version__ == "2.0.0"
    assert zx.__doc__ == "Design, simulation and verification of optical components."
    assert zx.Z_MAX == 1e7
    assert zx.Z_INF == 2e7
    for name in ("_model_registry", "_time_stepper_registry", "_component_registry"):
        assert getattr(zx, name) == {}
    # The package registers its own technology function on import.
    assert zx._technology_registry == {"zelphane.basic_technology": zx.basic_technology}


def test_every_callable_has_a_signature():
    """Every callable of the module, and every public method of its types,
    has a signature line that inspect reads."""
    missing = []
    for name in dir(zx):
        value = getattr(zx, name)
        if not callable(value):
            continue
        owners = [(name, value)]
        if isinstance(value, type):
            owners += [(f"{name}.{member}", getattr(value, member)) for member in dir(value)
                       if not member.startswith("_") and callable(getattr(value, member, None))]
        for label, function in owners:
            try:
                inspect.signature(function)
            except (ValueError, TypeError):
                missing.append(label)
    assert missing == []


SQUARE = [(0, 0), (2, 0), (2, 2), (0, 2)]
SHIFTED = [(1, 1), (3, 1), (3, 3), (1, 3)]

# Each function with every parameter given by keyword (values other than the
# defaults where one is valid), and what a call needs besides the parameters
# without a default.
KEYWORD_CALLS = [
    (zx.boolean, dict(operand1=[zx.Polygon(SQUARE)], operand2=[zx.Polygon(SHIFTED)], operation="*"), ()),
    (zx.intersects, dict(operand1=[zx.Polygon(SQUARE)], operand2=[zx.Polygon(SHIFTED)]), ()),
    (zx.offset, dict(operand=[zx.Polygon(SQUARE)], distance=0.5, round_joins=True, trim_x_min=True,
                     trim_x_max=True, trim_y_min=True, trim_y_max=True), ()),
    (zx.heal, dict(operand=[zx.Polygon(SQUARE), zx.Polygon(SHIFTED)], feature_size=0.1), ()),
    (zx.envelope, dict(operand=[zx.Polygon(SQUARE), zx.Polygon(SHIFTED)], offset=0.5, trim_x_min=True,
                       trim_x_max=False, trim_y_min=True, trim_y_max=False, round_joins=True, use_box=True), ()),
    (zx.text, dict(text_string="ab", size=2, origin=(1, 2), rotation=30, x_reflection=True, typeface=1), ()),
    (zx.snap_to_grid, dict(value=[0.0123, 0.4567], grid=0.01, multiple=2), ()),
    (zx.grid_floor, dict(value=[(0.0123, 0.4567)], grid=0.01, multiple=2), ()),
    (zx.grid_ceil, dict(value=0.0123, grid=0.01, multiple=2), ()),
    (zx.mmi, dict(length=10, width=4, num_ports=(2, 3), port_length=2, port_width=0.5, tapered_width=0.8,
                  port_separation=1.2), ()),
    (zx.grating, dict(period=0.6, num_periods=4, width=3, fill_factor=0.4, taper_length=5, taper_width=0.5), ()),
    (zx.apodized_grating, dict(teeth_gaps=[0.2, 0.3], teeth_widths=[0.4, 0.3], width=3, taper_length=5,
                               taper_width=0.5), ()),
    (zx.focused_grating, dict(wavelength=1.55, period=0.6, n_sin=0.1, focal_length=10, length=5, width=3,
                              angle=None, input_width=0.5, fill_factor=0.4), ("width",)),
    (zx.apodized_focused_grating, dict(teeth_gaps=[0.2, 0.3], teeth_widths=[0.4, 0.3], n_eff=[2.8, 2.9],
                                       n_sin=0.1, focal_length=10, width=None, angle=30, input_width=0.5),
     ("angle",)),
    (zx.linear_taper, dict(length=10, widths=(0.5, 2)), ()),
    (zx.cross, dict(arm_length=5, arm_width=1), ()),
    (zx.ruler, dict(unit=1, minor_marker_length=2, marker_width=0.1, num_markers=6, medium_marker_steps=2,
                    medium_marker_length=2.5, major_marker_steps=4, major_marker_length=3.5,
                    triangular_marker=True), ()),
    (zx.vernier_scale, dict(unit=1, marker_length=2, marker_width=0.1, divider=5, gap=0.2, triangular_marker=True),
     ()),
    (zx._store_type, dict(type_id=15), ()),
]


@pytest.mark.parametrize("function, arguments, needed", KEYWORD_CALLS, ids=lambda v: getattr(v, "__name__", ""))
def test_signatures_name_what_the_binding_takes(function, arguments, needed):
    """The signature names the parameters the binding takes by keyword, in
    its order, and its defaults give what leaving the argument out gives."""
    parameters = inspect.signature(function).parameters
    assert list(parameters) == list(arguments)
    assert all(p.kind == inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters.values())
    function(**arguments)
    base = {name: arguments[name] for name, p in parameters.items()
            if p.default is inspect.Parameter.empty or name in needed}
    defaults = {name: p.default for name, p in parameters.items() if name not in base}
    assert same(function(**base, **defaults), function(**base))


def same(a, b):
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, numpy.ndarray):
        return numpy.array_equal(a, b)
    return a == b


@pytest.mark.parametrize("function, arguments", [
    (zx._triangulate, (SQUARE, [4])),
    (zx._set_netlist_cache_capacity, (64,)),  # the capacity the caches start with
])
def test_positional_only_signatures(function, arguments):
    """Functions that take their arguments by position say so."""
    parameters = list(inspect.signature(function).parameters.values())
    assert [p.kind for p in parameters] == [inspect.Parameter.POSITIONAL_ONLY] * len(arguments)
    function(*arguments)
    with pytest.raises(TypeError):
        function(**{p.name: a for p, a in zip(parameters, arguments)})
