"""Behaviour shared by every wrapped structure type: properties, identifiers,
GDSII properties, copies, comparison, identity and store round trips; the
design-object types share the members that apply to them, and the deep-copy
memo."""

import copy
import math
import re

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import (
    Circle,
    Component,
    ConstructiveSolid,
    Extruded,
    ExtrusionSpec,
    FiberPort,
    GaussianPort,
    Label,
    LayerSpec,
    MaskSpec,
    Path,
    PathLengthMatching,
    Polygon,
    Polyhedron,
    Port,
    PortSpec,
    Properties,
    Rectangle,
    Reference,
    Technology,
    Terminal,
)
from helpers import store_round_trip


def make_path():
    path = Path((0, 0), 0.5)
    path.segment((10, 0), relative=True).arc(-90, 0, 5, width=(0.5, 1, "smooth"))
    return path


FACTORIES = {
    "Rectangle": lambda: Rectangle((0, 0), (2, 1), rotation=30),
    "Circle": lambda: Circle((10, 8), center=(-3, 4), inner_radius=(8, 6), sector=(10, 200), rotation=15, min_evals=7),
    "Polygon": lambda: Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], [[(1, 1), (1, 3), (3, 3), (3, 1)]]),
    "Label": lambda: Label("text", (1, 2), "S", rotation=30, scaling=2, x_reflection=True),
    "Path": make_path,
}
PLANAR = ["Rectangle", "Circle", "Polygon", "Path"]
# Specifications share the frame's properties, identifiers, comparison, text
# forms, copies and stored forms, but have no transforms or GDSII properties.
SPECS = {
    "LayerSpec": lambda: LayerSpec((1, 2), "Core", "#ff000080", "xx", conductive=True, min_width=0.5),
    "MaskSpec": lambda: MaskSpec([(1, 0), MaskSpec((2, 0), dilation=-0.1)], (3, 0), "-", 0.25, (1, 2)),
    "PathLengthMatching": lambda: PathLengthMatching([0, 2], target=[5, 6], objective="phase", frequency=2e14,
                                                     bends="equal", min_gap=0.5),
}
CHANGE_SPEC = {
    "LayerSpec": lambda spec: setattr(spec, "description", "changed"),
    "MaskSpec": lambda mask: setattr(mask, "dilation", 0.5),
    "PathLengthMatching": lambda spec: setattr(spec, "nets", [1, 3]),
}
# An uninitialised object of these types raises TypeError instead.
UNINITIALISED_ERROR = {"PathLengthMatching": TypeError}

# Design objects: properties, identifiers, text forms, comparison, store round
# trips and the copy family with the Python memo.
DESIGN_OBJECTS = {
    "PortSpec": lambda: PortSpec("strip", 1.5, (0, 0.25), num_modes=2, path_profiles={"core": (0.5, 0, (1, 0))},
                                 voltage_path=[(0, 0), (0, 0.25)], impedance=50),
    "Port": lambda: Port((1, 2), 30, PortSpec("strip", 1.5, (0, 0.25)), inverted=True, bend_radius=-5),
    "ExtrusionSpec": lambda: ExtrusionSpec(MaskSpec((1, 0)) - (2, 0), {"optical": orthovex.Medium(permittivity=4.0),
                                           "electrical": orthovex.PEC}, (-0.1, 0.22), 5, reference=0.1),
    "Technology": lambda: Technology("Demo", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [],
                                     {"strip": PortSpec("strip", 1.5, (0, 0.25))}, orthovex.Medium(permittivity=2.0),
                                     connected_layers=[("WG", (2, 0))]),
    "GaussianPort": lambda: GaussianPort((1, 2, 3), (0, 0.6, 0.8), 2.5, 1, 30, 0.01),
    "FiberPort": lambda: FiberPort((1, 2, 3), (0, 0.6, 0.8), (10, 8), (-1, 2), [(Rectangle((0, 0), (2, 1)),
                                   orthovex.Medium(permittivity=2.0))], 2, "TE", 1.5, 1),
}
# Types that scripts may subclass.
SUBCLASSABLE = {"FiberPort"}
# Solids: properties, identifiers, text forms and store round trips.
SOLIDS = {
    "Polyhedron": lambda: Polyhedron(orthovex.Medium(permittivity=2.0), [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                                     [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]),
    "ConstructiveSolid": lambda: ConstructiveSolid(SOLIDS["Polyhedron"](), [], "-"),
    "Extruded": lambda: Extruded(orthovex.Medium(permittivity=2.0), Rectangle((0, 0), (2, 1), rotation=30), (0, 0.5),
                                 (0, -0.1), "x"),
}
# Holders of a shared planar structure: properties, identifiers, text forms
# and store round trips.
HOLDERS = {
    "Terminal": lambda: Terminal((1, 0), Rectangle((0, 0), (2, 1), rotation=30)),
}
WRAPPED = {**FACTORIES, **SPECS, **DESIGN_OBJECTS, **SOLIDS, **HOLDERS}
# Components and references: the members above that need no copies.
PLACEMENTS = {
    "Component": lambda: Component("cell").add(Rectangle((0, 0), (2, 1))),
    "Reference": lambda: Reference(Component("cell"), (1, 2), 30, columns=2, model_updates={"a": 1}),
}


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture(params=list(FACTORIES))
def make(request):
    return FACTORIES[request.param]


@pytest.fixture(params=PLANAR)
def make_planar(request):
    return FACTORIES[request.param]


@pytest.fixture(params=list(WRAPPED))
def make_wrapped(request):
    return WRAPPED[request.param]


@pytest.fixture(params=list(WRAPPED) + list(PLACEMENTS))
def make_member(request):
    return {**WRAPPED, **PLACEMENTS}[request.param]


@pytest.fixture(params=list(DESIGN_OBJECTS))
def make_design(request):
    return DESIGN_OBJECTS[request.param]


@pytest.fixture(params=list(FACTORIES) + list(SPECS))
def make_framed(request):
    return {**FACTORIES, **SPECS}[request.param]


@pytest.fixture(params=list(SPECS))
def spec_name(request):
    return request.param


def test_type_basics(make_member):
    obj = make_member()
    cls = type(obj)
    assert cls.__module__ == "zelphane" and cls.__qualname__ == cls.__name__
    assert cls.__text_signature__.startswith("(")
    with pytest.raises(TypeError, match="unhashable"):
        hash(obj)
    if cls.__name__ in SUBCLASSABLE:
        assert isinstance(type("Sub", (cls,), {}), type)
    else:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_properties_are_a_live_view(make_wrapped):
    obj = make_wrapped()
    props = obj.properties
    assert isinstance(props, Properties) and props is obj.properties
    props["a"] = 1
    assert obj.properties["a"] == [1]
    c = obj.copy()
    assert c.properties["a"] == [1]
    c.properties["a"] = 2
    assert obj.properties["a"] == [1]


def test_properties_assignment_copies_contents(make_member):
    first, second = make_member(), make_member()
    first.properties["a"] = 1
    second.properties = first.properties
    first.properties["a"] = 2
    assert second.properties["a"] == [1]
    second.properties = second.properties
    assert second.properties["a"] == [1]
    standalone = Properties(b=3)
    second.properties = standalone
    standalone["b"] = 4
    assert dict(second.properties.items()) == {"b": [3]}
    with pytest.raises(TypeError, match=exact("Value must be an instance of 'Properties'.")):
        second.properties = {"b": 1}
    with pytest.raises(TypeError):
        del second.properties
    assert dict(second.properties.items()) == {"b": [3]}


def test_identifier(make_member):
    obj, other = make_member(), make_member()
    ident = obj._id
    assert ident == obj._id
    assert re.fullmatch(r"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", ident)
    if hasattr(obj, "copy"):
        assert obj.copy()._id != ident
    for form in (ident, "{" + ident + "}", ident.replace("-", ""), ident.upper()):
        other._id = form
        assert other._id == ident
    for bad in (ident[:8] + ident[9:], ident + "0", ident[:-1], "{" + ident, ""):
        with pytest.raises(RuntimeError, match=exact("invalid uuid string")):
            other._id = bad
        assert other._id == ident
    with pytest.raises(TypeError):
        other._id = 5
    with pytest.raises(TypeError):
        del other._id


def test_add_gds_property(make):
    obj = make()
    assert obj.add_gds_property(5, "abc") is None
    obj.add_gds_property(value="abc", attribute=5)
    obj.add_gds_property(-1, "é")
    assert obj.properties["S_GDS_PROPERTY"] == [[5, b"abc"], [5, b"abc"], [-1, "é".encode()]]
    with pytest.raises(TypeError):
        obj.add_gds_property("5", "abc")
    with pytest.raises(ValueError):
        obj.add_gds_property(1, "a\0b")
    with pytest.raises(TypeError, match="set_property"):
        obj.add_gds_property(1)


@pytest.mark.parametrize(
    "copier", [lambda o: o.copy(), copy.copy, copy.deepcopy, lambda o: o.__deepcopy__({}, 1, x=2)], ids=["copy", "copy.copy", "deepcopy", "dunder"]
)
def test_copies_are_equal_and_independent(make, copier):
    obj = make()
    obj.properties["key"] = 1
    c = copier(obj)
    assert type(c) is type(obj) and c is not obj and c == obj
    assert c._id != obj._id and c.properties["key"] == [1]
    before = repr(obj)
    c.translate((1, 0))
    c.properties["key"] = 2
    assert repr(obj) == before and obj.properties["key"] == [1] and c != obj


def test_transform_methods_return_self(make):
    obj = make()
    assert obj.translate((1, 2)).rotate(90).scale(2).mirror().transform() is obj


def test_comparison_between_types(make_framed):
    make = make_framed
    obj = make()
    others = [f() for name, f in FACTORIES.items() if type(f()) is not type(obj)]
    for other in others:
        assert (obj == other) is False and (obj != other) is True
    with pytest.raises(TypeError):
        obj < obj
    with pytest.raises(TypeError):
        obj <= others[0]
    assert obj == obj and not (obj != obj)


def test_repr_round_trip_text(make_member):
    obj = make_member()
    # A technology's repr reports its tables instead.
    assert repr(obj).startswith("Name: " if isinstance(obj, Technology) else type(obj).__name__ + "(")
    assert isinstance(str(obj), str) and str(obj) != repr(obj)


def test_store_round_trip(make_member):
    obj = make_member()
    obj.properties["name"] = [1, "two"]
    assert obj._id in zx._export(obj)[0]
    (loaded,) = store_round_trip(obj)
    assert type(loaded) is type(obj) and loaded is not obj
    if isinstance(obj, ConstructiveSolid):
        # Members count by identity, and a stored form reads back new ones.
        assert loaded != obj and loaded.operand1 == obj.operand1 and loaded.operand2 == obj.operand2
    else:
        assert loaded == obj
    assert loaded.properties["name"] == [1, b"two"]
    # A component's text shows its technology's media, whose models may list
    # their arguments in another order once read back.
    if not isinstance(obj, Component):
        assert repr(loaded) == repr(obj)


def test_store_round_trip_of_several_objects():
    objects = [f() for f in {**FACTORIES, **SPECS}.values()]
    loaded = store_round_trip(*objects)
    assert [type(o) for o in loaded] == [type(o) for o in objects]
    assert all(a == b for a, b in zip(loaded, objects))


def test_uninitialised_objects_raise(make):
    cls = type(make())
    obj = cls.__new__(cls)
    with pytest.raises(RuntimeError):
        obj.properties
    with pytest.raises(RuntimeError):
        obj._id
    with pytest.raises(RuntimeError):
        repr(obj)
    with pytest.raises(RuntimeError):
        obj.copy()
    with pytest.raises(RuntimeError):
        obj.translate((1, 1))
    with pytest.raises(RuntimeError):
        obj.add_gds_property(1, "x")
    assert obj == obj and obj != make()
    # A later __init__ makes it usable.
    args = _init_args(make())
    obj.__init__(*args)
    assert obj == cls(*args)


def _init_args(obj):
    if isinstance(obj, Rectangle):
        return (None, None, obj.center, obj.size, obj.rotation)
    if isinstance(obj, Circle):
        return (obj.radius, obj.center, obj.inner_radius, obj.sector, obj.rotation, obj.min_evals)
    if isinstance(obj, Polygon):
        return (obj.vertices, obj.holes)
    if isinstance(obj, Path):
        return ((0, 0), 0.5)
    if isinstance(obj, LayerSpec):
        return (obj.layer, obj.description, obj.color, obj.pattern)
    if isinstance(obj, MaskSpec):
        return (obj.operand1, obj.operand2, obj.operation, obj.dilation, obj.translation)
    if isinstance(obj, PathLengthMatching):
        return (obj.nets, obj.target, obj.offsets, obj.objective, obj.index, obj.frequency, obj.tolerance)
    return (obj.text, obj.origin, obj.anchor, obj.rotation, obj.scaling, obj.x_reflection)


def test_reinit_replaces_core_object(make_framed):
    make = make_framed
    obj = make()
    ident = obj._id
    obj.properties["a"] = 1
    obj.__init__(*_init_args(make()))
    assert obj._id != ident and "a" not in obj.properties


@pytest.mark.parametrize(
    "copier", [lambda o: o.copy(), copy.copy, copy.deepcopy, lambda o: o.__deepcopy__({}, 1, x=2)], ids=["copy", "copy.copy", "deepcopy", "dunder"]
)
def test_spec_copies_are_equal_and_independent(spec_name, copier):
    obj = SPECS[spec_name]()
    obj.properties["key"] = 1
    c = copier(obj)
    assert type(c) is type(obj) and c is not obj and c == obj
    assert c._id != obj._id and c.properties["key"] == [1]
    before = repr(obj)
    CHANGE_SPEC[spec_name](c)
    c.properties["key"] = 2
    assert repr(obj) == before and obj.properties["key"] == [1] and c != obj


def test_uninitialised_specs_raise(spec_name):
    cls = type(SPECS[spec_name]())
    obj = cls.__new__(cls)
    error = UNINITIALISED_ERROR.get(spec_name, RuntimeError)
    for call in (lambda: obj.properties, lambda: obj._id, lambda: repr(obj), lambda: str(obj), obj.copy):
        with pytest.raises(error):
            call()
    with pytest.raises(error):
        CHANGE_SPEC[spec_name](obj)
    assert obj == obj and obj != SPECS[spec_name]()
    args = _init_args(SPECS[spec_name]())
    obj.__init__(*args)
    assert obj == cls(*args)


@pytest.mark.parametrize("name", ["x_min", "y_min", "x_max", "y_max"])
def test_bound_setters_move_the_structure(make_planar, name):
    obj = make_planar()
    low, high = obj.bounds()
    setattr(obj, name, 3)
    assert getattr(obj, name) == 3.0
    other = {"x_min": "y_min", "y_min": "x_min", "x_max": "y_max", "y_max": "x_max"}[name]
    axis = 0 if name[0] == "x" else 1
    # Attributes divide by 1e5, arrays multiply by 1e-5: equal up to the last bit.
    assert getattr(obj, other) == pytest.approx((low if "min" in name else high)[1 - axis], abs=1e-12)
    new_low, new_high = obj.bounds()
    assert new_high[axis] - new_low[axis] == pytest.approx(high[axis] - low[axis], abs=1e-5)
    with pytest.raises(TypeError, match=exact(f"'{name}' must be a number.")):
        setattr(obj, name, "3")
    with pytest.raises(TypeError, match=exact(f"'{name}' must be a number.")):
        delattr(obj, name)
    with pytest.raises(ValueError):
        setattr(obj, name, math.inf)
    assert getattr(obj, name) == 3.0


def test_bounds_are_float64_pairs(make_planar):
    low, high = make_planar().bounds()
    assert low.dtype == high.dtype == numpy.float64 and low.shape == high.shape == (2,)
    assert (low <= high).all()


def test_to_polygon_gives_independent_equal_polygons(make_planar):
    obj = make_planar()
    a, b = obj.to_polygon(), obj.to_polygon()
    assert type(a) is Polygon and a is not b and a == b
    assert a.area() == pytest.approx(obj.area(), rel=2e-3)
    before = repr(obj)
    a.translate((100, 0))
    assert repr(obj) == before


def test_svg_document(make_planar):
    svg = make_planar()._repr_svg_()
    assert svg.startswith("<?xml") and "<svg" in svg and svg.rstrip().endswith("</svg>")


def test_structures_in_shared_vector_argument_errors(make_planar):
    obj = make_planar()
    before = repr(obj)
    for call, error, message in [
        (lambda: obj.translate(None), TypeError, "'translation' cannot be 'None'."),
        (lambda: obj.translate("ab"), RuntimeError, "Error parsing item 'translation[0]'."),
        (lambda: obj.translate([1, 2, 3]), TypeError, "'translation' must be a sequence of 2 numbers."),
        (lambda: obj.rotate(90, center=(0, None)), RuntimeError, "Error parsing item 'center[1]'."),
        (lambda: obj.mirror(axis_endpoint=None), TypeError, "'axis_endpoint' cannot be 'None'."),
        (lambda: obj.scale(2, center={1, 2}), TypeError, "'center' must be a sequence of 2 numbers."),
    ]:
        with pytest.raises(error, match=exact(message)):
            call()
    assert repr(obj) == before
    assert obj.transform(translation=None, rotation=0) is obj and repr(obj) == before
    assert obj.mirror((2, 3), (2, 3)) is obj and repr(obj) == before


def test_deepcopy_memo(make_design):
    obj = make_design()
    memo = {}
    c = obj.__deepcopy__(memo)
    assert c == obj and c is not obj
    # The copy is entered as the copy module would, with the source kept alive.
    assert memo[id(obj)] is c and memo[id(memo)] == [obj]
    assert obj.__deepcopy__(None) == obj and obj.__deepcopy__() == obj
    for bad in ([], (), 5):
        with pytest.raises(TypeError, match=exact("Deepcopy memo must be a dictionary.")):
            obj.__deepcopy__(bad)
    with pytest.raises(TypeError):
        obj.__deepcopy__({}, 1)
    shared = copy.deepcopy({"a": obj, "b": [obj, (obj,)]})
    assert shared["a"] is shared["b"][0] is shared["b"][1][0] and shared["a"] is not obj


@pytest.mark.parametrize("name", list(SOLIDS))
def test_a_solid_always_keeps_a_medium(name):
    solid = SOLIDS[name]()
    medium = solid.medium
    with pytest.raises(TypeError, match=exact("'medium' cannot be 'None'.")):
        solid.medium = None
    with pytest.raises(TypeError, match=exact("Cannot delete the 'medium' attribute.")):
        del solid.medium
    assert solid.medium is medium
    assert solid.to_orthovex().medium is medium
