"""Technology: construction and its conversions, attributes and their setters,
editing, the parametric update through the registry, text forms, copies,
equality, parametric data, the stored form, the configured default
technology and the bindings that resolve names in a technology."""
import copy
import json
import math
import re
import warnings

import orthovex
import pytest

import zelphane
import zelphane.extension as zx
from helpers import default_technology, store_round_trip, store_round_trip_changed
from zelphane.extension import ExtrusionSpec, LayerSpec, MaskSpec, PortSpec, RandomVariable, Technology, config

SIO2 = orthovex.Medium(permittivity=2.25)
METAL = orthovex.LossyMetalMedium(conductivity=5.8e7)
SELF_CONNECTION = "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."
DEFAULT_WARNING = (
    "Setting default technology to a basic default. Set 'zelphane.config.default_technology' to the desired technology."
)


def exact(message):
    return "^" + re.escape(message) + "$"


def strip():
    return PortSpec("Strip", 1.5, (-0.5, 1), path_profiles=[(0.5, 0, (1, 0))])


def extrusion(upper=0.22, mask=None, medium=SIO2):
    return ExtrusionSpec(MaskSpec((1, 0)) - (2, 0) if mask is None else mask, medium, (0, upper))


def arguments(**kwargs):
    args = dict(
        layers={"WG": LayerSpec((1, 0), "Core"), "SLAB": LayerSpec((2, 0), "Slab"), "METAL": LayerSpec((10, 0), "M")},
        extrusion_specs=[extrusion()],
        ports={"strip": strip()},
        background_medium=SIO2,
    )
    args.update(kwargs)
    return args


def make(name="Demo", version="1.0", **kwargs):
    return Technology(name, version, **arguments(**kwargs))


def state(t):
    """Everything a setter may change, for checking that a failure changes nothing."""
    return (
        t.name, t.version, t._pda_id, t._layers, t._ports, t._extrusion_specs, t.connected_layers,
        t.background_medium, t.parametric_function, t.parametric_kwargs, t.random_variables,
    )


# ---------------------------------------------------------------------------
# Construction and attributes


def test_constructor_shares_specifications_and_normalises_connections():
    core = LayerSpec((1, 0), "Core")
    slab = LayerSpec((2, 0), "Slab")
    port = strip()
    rib = extrusion(mask=MaskSpec((1, 0)) * (5, 2))
    bounds = ExtrusionSpec(None, SIO2, (-1, 0))
    t = Technology(
        "Demo", "1.0", {"WG": core, "SLAB": slab}, (rib, bounds, rib), {"strip": port}, SIO2,
        connected_layers=[("WG", "SLAB"), ((2, 1), (1, 0)), ((1, 0), (2, 1)), ["SLAB", (1, 0)]],
    )
    assert (t.name, t.version, t._pda_id) == ("Demo", "1.0", "")
    assert list(t._layers) == ["SLAB", "WG"]
    assert t._layers["WG"] is core and t._ports["strip"] is port
    assert t.connected_layers == [((1, 0), (2, 0)), ((1, 0), (2, 1))]
    assert core.conductive is False and slab.conductive is False
    specs = t._extrusion_specs
    assert specs == [rib, bounds, rib] and specs[0] is rib and specs[2] is rib and specs[1] is bounds
    assert t.extrusion_layers() == {(1, 0), (5, 2)}, "a bounds mask adds no layer"
    # Plain copies of the tables; the specifications themselves are live.
    t._layers.clear()
    assert len(t._layers) == 2
    t._layers["WG"].description = "changed"
    assert core.description == "changed"
    empty = Technology("", "", {}, (), {}, {})
    assert empty.connected_layers == [] and empty.extrusion_layers() == set() and empty.background_medium == {}


def test_background_medium():
    t = make()
    assert t.background_medium is SIO2
    assert t.get_background_medium("optical") is SIO2 and t.get_background_medium("electrical") is SIO2
    t.background_medium = {"optical": SIO2, "electrical": METAL}
    assert t.background_medium == {"optical": SIO2, "electrical": METAL}
    assert t.get_background_medium(classification="electrical") is METAL
    t.background_medium = {"optical": SIO2}
    assert t.get_background_medium("electrical") is SIO2
    with pytest.raises(ValueError, match=exact("Argument 'classification' must be one of 'electrical' or 'optical'.")):
        t.get_background_medium("Optical")
    t.background_medium = {}
    for name in ("optical", "electrical"):
        with pytest.raises(RuntimeError, match=exact(f"Medium for classification '{name}' is not available.")):
            t.get_background_medium(name)
    with pytest.warns(RuntimeWarning, match="Key 'other' in 'background_medium' is invalid"):
        t.background_medium = {"other": METAL, "electrical": METAL}
    assert t.background_medium == {"electrical": METAL}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"layers": [1]}, TypeError, "Argument 'layers' must be a dictionary of layer names and specifications."),
        ({"layers": {"a": LayerSpec((1, 0), ""), 3: LayerSpec((1, 0), "")}}, TypeError,
         "Key 1 from 'layers' is not a string instance."),
        ({"layers": {"a": 5}}, TypeError, "Value 0 from 'layers' is not a LayerSpec instance."),
        ({"ports": None}, TypeError, "Argument 'ports' must be a dictionary of port names and specifications."),
        ({"ports": {"a": LayerSpec((1, 0), "")}}, TypeError, "Value 0 from 'ports' is not a PortSpec instance."),
        ({"ports": {b"a": strip()}}, TypeError, "Key 0 from 'ports' is not a string instance."),
        ({"extrusion_specs": 5}, TypeError, "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances."),
        ({"extrusion_specs": [LayerSpec((1, 0), "")]}, TypeError,
         "All objects in 'extrusion_specs' must be ExtrusionSpec instances."),
        ({"connected_layers": None}, TypeError, "Argument 'connected_layers' must be an iterable of layer pairs."),
        ({"connected_layers": [5]}, TypeError, "All objects in 'connected_layers' must be sequences with 2 layers."),
        ({"connected_layers": [(1, 0, 2)]}, TypeError, "All objects in 'connected_layers' must be sequences with 2 layers."),
        ({"connected_layers": [("WG", "NOPE")]}, ValueError, "Layer name not found in technology."),
        ({"connected_layers": [("WG", (1, 0))]}, ValueError, SELF_CONNECTION),
        ({"connected_layers": [(None, "WG")]}, TypeError, "'layer[0]' cannot be 'None'."),
        ({"connected_layers": [("WG", 7)]}, TypeError,
         "'layer[1]' must be a sequence of 2 non-negative integers or layer name."),
        ({"connected_layers": [((1, -1), "SLAB")]}, RuntimeError, "Error converting 'layer[0][1]' to positive integer."),
        ({"connected_layers": [((2**32, 0), "SLAB")]}, RuntimeError,
         "Error converting 'layer[0][0]' to positive integer."),
        ({"background_medium": None}, TypeError, "'background_medium' cannot be 'None'."),
        ({"background_medium": 5}, TypeError,
         "Argument 'background_medium' is expected to be a Orthovex base model or a dictionary."),
        ({"background_medium": {"optical": 5}}, TypeError,
         "Dictionary value 'background_medium['optical']' is expected to be a Orthovex base model."),
        ({"name": 5}, TypeError, None),
        ({"version": None}, TypeError, None),
    ],
)
def test_constructor_errors_change_nothing(kwargs, error, message):
    with pytest.raises(error, match=None if message is None else exact(message)):
        make(**kwargs)
    t = make()
    before = state(t)
    with pytest.raises(error):
        t.__init__(**arguments(name="N", version="V", **kwargs))
    assert state(t) == before


def test_table_setters_replace_whole_tables():
    t = make()
    core = LayerSpec((5, 0), "New")
    for attribute in ("layers", "_layers"):
        setattr(t, attribute, {"NEW": core})
        assert t._layers == {"NEW": core} and t._layers["NEW"] is core
    port = strip()
    t.ports = {"p": port}
    assert t._ports == {"p": port}
    t._ports = {}
    assert t._ports == {}
    t.extrusion_specs = ()
    t._extrusion_specs = iter([])
    assert t._extrusion_specs == []

    # Names resolve against the layers the technology has now.
    t.layers = {"A": LayerSpec((3, 0), ""), "B": LayerSpec((4, 1), "")}
    t.connected_layers = [("B", "A"), [(9, 0), "A"]]
    assert t.connected_layers == [((3, 0), (4, 1)), ((3, 0), (9, 0))]
    with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
        t.connected_layers = [("NEW", "A")]
    assert t.connected_layers == [((3, 0), (4, 1)), ((3, 0), (9, 0))]
    del t.connected_layers
    assert t.connected_layers == []


@pytest.mark.parametrize(
    "attribute, value, error, message",
    [
        ("name", 5, TypeError, None),
        ("version", None, TypeError, None),
        ("_pda_id", b"x", TypeError, None),
        ("layers", {"a": LayerSpec((1, 0), ""), 3: LayerSpec((1, 0), "")}, TypeError,
         "Key 1 from 'layers' is not a string instance."),
        ("_layers", [("a", LayerSpec((1, 0), ""))], TypeError,
         "Argument 'layers' must be a dictionary of layer names and specifications."),
        ("ports", {"a": 1}, TypeError, "Value 0 from 'ports' is not a PortSpec instance."),
        ("_ports", 5, TypeError, "Argument 'ports' must be a dictionary of port names and specifications."),
        ("extrusion_specs", 5, TypeError, "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances."),
        ("_extrusion_specs", [None], TypeError, "All objects in 'extrusion_specs' must be ExtrusionSpec instances."),
        ("connected_layers", [("WG", "WG")], ValueError, SELF_CONNECTION),
        ("connected_layers", 5, TypeError, "Argument 'connected_layers' must be an iterable of layer pairs."),
        ("background_medium", [SIO2], TypeError,
         "Argument 'background_medium' is expected to be a Orthovex base model or a dictionary."),
        ("background_medium", None, TypeError, "'background_medium' cannot be 'None'."),
        ("parametric_function", 5, TypeError, "'parametric_function' must be a string or None."),
        ("parametric_kwargs", [("a", 1)], TypeError, "Value assigned to 'parametric_kwargs' must be a dictionary."),
        ("random_variables", [5], TypeError, "Item 'random_variables[0]' is not a RandomVariable instance."),
        ("properties", {}, TypeError, "Value must be an instance of 'Properties'."),
    ],
)
def test_setter_errors_change_nothing(attribute, value, error, message):
    t = make(connected_layers=[("WG", "SLAB")])
    before = state(t)
    with pytest.raises(error, match=None if message is None else exact(message)):
        setattr(t, attribute, value)
    assert state(t) == before


@pytest.mark.parametrize("attribute", ["name", "version", "_pda_id", "layers", "_layers", "extrusion_specs", "ports",
                                       "_ports", "background_medium", "parametric_function", "parametric_kwargs"])
def test_deleting_attributes_is_refused(attribute):
    t = make()
    before = state(t)
    with pytest.raises(TypeError):
        delattr(t, attribute)
    assert state(t) == before
    with pytest.raises(AttributeError):
        t.unknown = 1


def test_table_views():
    t = make()
    assert isinstance(t.layers, zelphane.LayerTable) and isinstance(t.ports, zelphane.PortSpecTable)
    assert isinstance(t.extrusion_specs, zelphane.ExtrusionTable) and list(t.extrusion_specs) == t._extrusion_specs
    assert t.layers["WG"] is t._layers["WG"] and sorted(t.layers) == ["METAL", "SLAB", "WG"]
    t.ports["rib"] = strip()
    del t.layers["METAL"]
    assert sorted(t._ports) == ["rib", "strip"] and "METAL" not in t._layers


# ---------------------------------------------------------------------------
# Editing


def test_editing_methods_return_the_technology():
    t = make()
    spec = LayerSpec((7, 0), "Seven")
    assert t.add_layer("WG", spec) is t
    assert t._layers["WG"] is spec and len(t._layers) == 3
    assert t.remove_layer("WG").remove_layer("ABSENT") is t
    assert "WG" not in t._layers
    port = strip()
    assert t.add_port(port_name="rib", port_spec=port) is t and t._ports["rib"] is port
    assert t.remove_port("rib").remove_port("rib") is t and list(t._ports) == ["strip"]
    for call, message in [
        (lambda: t.add_layer("x", strip()), "Argument 'layer_spec' must be an instance of LayerSpec."),
        (lambda: t.add_port("x", LayerSpec((1, 0), "")), "Argument 'port_spec' must be an instance of PortSpec."),
    ]:
        before = state(t)
        with pytest.raises(TypeError, match=exact(message)):
            call()
        assert state(t) == before
    with pytest.raises(TypeError):
        t.remove_layer(5)


def test_extrusion_specs_insert_and_pop_like_a_list():
    t = make(extrusion_specs=[])
    with pytest.raises(IndexError, match=exact("Index out of range.")):
        t.pop_extrusion_spec()
    a, b, c, d = (extrusion(upper) for upper in (1, 2, 3, 4))
    assert t.insert_extrusion_spec(0, a).insert_extrusion_spec(100, b) is t
    assert t.insert_extrusion_spec(-1, c)._extrusion_specs == [a, c, b]
    t.insert_extrusion_spec(index=-10, extrusion_spec=d)
    assert [s.limits[1] for s in t._extrusion_specs] == [4, 1, 3, 2]
    assert t.pop_extrusion_spec(-4) is d and t.pop_extrusion_spec(1) is c
    with pytest.raises(IndexError, match=exact("Index out of range.")):
        t.pop_extrusion_spec(2)
    with pytest.raises(IndexError, match=exact("Index out of range.")):
        t.pop_extrusion_spec(-3)
    assert t.pop_extrusion_spec() is b and t._extrusion_specs == [a]
    with pytest.raises(TypeError, match=exact("Argument 'extrusion_spec' must be an instance of ExtrusionSpec.")):
        t.insert_extrusion_spec(0, MaskSpec((1, 0)))
    with pytest.raises(OverflowError):
        t.insert_extrusion_spec(2**70, a)
    assert t._extrusion_specs == [a]
    assert list(t.extrusion_specs) == [a] and repr(t.extrusion_specs) == f"- {a!r}"


def test_connections_mark_layers_conductive():
    t = make()
    wg, slab, metal = t._layers["WG"], t._layers["SLAB"], t._layers["METAL"]
    outside = LayerSpec((1, 0), "not in the technology")
    assert t.add_connection((2, 0), "WG") is t
    assert t.add_connection(layer1=(1, 0), layer2=[2, 0]) is t
    assert t.connected_layers == [((1, 0), (2, 0))]
    assert wg.conductive and slab.conductive and not metal.conductive and not outside.conductive
    t.add_connection("METAL", (99, 1))
    assert t.connected_layers == [((1, 0), (2, 0)), ((10, 0), (99, 1))] and metal.conductive
    assert t.remove_connection((1, 0), (2, 0)).remove_connection((5, 0), (5, 0)).remove_connection("WG", (3, 0)) is t
    assert t.connected_layers == [((10, 0), (99, 1))]
    assert wg.conductive and slab.conductive, "removal leaves the flags"

    for args, error, message in [
        (("WG", "NOPE"), ValueError, "Layer name not found in technology."),
        (("WG", (1, 0)), ValueError, SELF_CONNECTION),
        ((None, "WG"), TypeError, "'layer1' cannot be 'None'."),
        (("WG", None), TypeError, "'layer2' cannot be 'None'."),
        (((1, 2, 3), "WG"), TypeError, "'layer1' must be a sequence of 2 non-negative integers or layer name."),
        (("WG", (0, -1)), RuntimeError, "Error converting 'layer2[1]' to positive integer."),
    ]:
        before = state(t)
        with pytest.raises(error, match=exact(message)):
            t.add_connection(*args)
        assert state(t) == before
    with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
        t.remove_connection("NOPE", "WG")


# ---------------------------------------------------------------------------
# Parametric update


@pytest.fixture
def registry():
    names = []

    def register(name, function):
        zx._technology_registry[name] = function
        names.append(name)

    yield register
    for name in names:
        zx._technology_registry.pop(name, None)


def parametric(width=0.5, extra=False, use_parametric_cache=True, **rest):
    layers = {"WG": LayerSpec((1, 0), f"Core {width}"), "SLAB": LayerSpec((2, 0), "Slab")}
    if extra:
        layers["EXTRA"] = LayerSpec((3, 0), "Extra")
    else:
        layers["GONE"] = LayerSpec((4, 0), "Gone")
    specs = [extrusion(width)] + ([extrusion(2 * width)] if extra else [])
    t = Technology("Param", str(width), layers, specs, {"strip": PortSpec("s", width, (0, 1))}, SIO2)
    t.parametric_function = "tests.parametric"
    t.parametric_kwargs = {"width": width, "extra": extra, **rest}
    t.properties["cache"] = int(use_parametric_cache)
    return t


def test_update_regenerates_in_place(registry):
    calls = []

    def build(*args, **kwargs):
        calls.append((args, kwargs))
        return parametric(**kwargs)

    registry("tests.parametric", build)
    t = parametric(note="kept")
    stored = t.parametric_kwargs
    wg, slab, port, gone = t._layers["WG"], t._layers["SLAB"], t._ports["strip"], t._layers["GONE"]
    (spec,) = t._extrusion_specs
    mask = spec.mask_spec
    assert t.update(1, width=0.8, extra=True) is t
    assert calls == [((1,), {"width": 0.8, "extra": True, "note": "kept", "use_parametric_cache": False})]
    assert stored == {"width": 0.5, "extra": False, "note": "kept"}, "the stored dict is not changed"
    assert t.version == "0.8" and t.properties["cache"] == [0]
    # Specifications that survive keep their identity with the new contents.
    assert t._layers["WG"] is wg and wg.description == "Core 0.8"
    assert t._layers["SLAB"] is slab and t._ports["strip"] is port and port.width == 0.8
    assert "GONE" not in t._layers and t._layers["EXTRA"].description == "Extra" and gone.description == "Gone"
    first, second = t._extrusion_specs
    assert first is spec and spec.limits[1] == 0.8 and spec.mask_spec is mask and second.limits[1] == 1.6
    # A later update starts from the keywords stored by the last one.
    t.update()
    assert calls[-1] == ((), {"width": 0.8, "extra": True, "note": "kept", "use_parametric_cache": False})


def test_update_failures_change_nothing(registry):
    t = make()
    with pytest.raises(RuntimeError, match=exact("Missing parametric data in technology.")):
        t.update()
    t.parametric_function = "tests.parametric"
    with pytest.raises(RuntimeError, match=exact("Missing parametric data in technology.")):
        t.update()
    t.parametric_kwargs = {"width": 1}
    with pytest.raises(RuntimeError, match=exact("Parametric technology function not found in technology registry.")):
        t.update()

    def failing(**kwargs):
        raise KeyError("no such process")

    for function, error, message in [
        (failing, KeyError, "'no such process'"),
        (lambda **kwargs: "not a technology", TypeError,
         "Updated object returned by parametric function 'tests.parametric' is not a 'Technology' instance."),
    ]:
        registry("tests.parametric", function)
        before = state(t)
        with pytest.raises(error, match=exact(message)):
            t.update()
        assert state(t) == before


def test_update_through_a_function_that_returns_the_same_technology(registry):
    t = parametric()
    registry("tests.parametric", lambda **kwargs: t)
    before = state(t)
    assert t.update() is t
    assert state(t) == before


# ---------------------------------------------------------------------------
# Text forms, equality and copies


def test_text_forms(monkeypatch):
    assert str(make()) == "Demo 1.0"
    assert str(make(name="", version="1")) == "Unnamed technology 1"
    assert str(make(name="", version="")) == "Unnamed technology"
    assert str(make(version="")) == "Demo"

    t = make(connected_layers=[("SLAB", "WG")])
    medium = zelphane._orthovex_to_str(SIO2)
    assert repr(t) == (
        f"Name: Demo\nVersion: 1.0\n\nLayers:\n{t.layers!r}\n\nExtrusion Specs:\n{t.extrusion_specs!r}\n\n"
        f"Ports:\n{t.ports!r}\n\nBackground medium:\n- Optical: {medium}\n- Electrical: {medium}\n\n"
        "Connected layers: [((1, 0), (2, 0))]"
    )
    t.background_medium = {"electrical": METAL}
    assert repr(t).endswith(f"- Optical: None\n- Electrical: {zelphane._orthovex_to_str(METAL)}\n\nConnected layers: "
                            "[((1, 0), (2, 0))]")
    assert t._repr_html_() == zelphane._technology_html(t)

    def broken(self):
        raise LookupError("no view")

    monkeypatch.setattr(zelphane.PortSpecTable, "__repr__", broken)
    with pytest.raises(LookupError, match="no view"):
        repr(t)


def test_equality_compares_content():
    a, b = make(), make()
    assert a == b and not (a != b)
    b._pda_id = "other"
    b.properties["x"] = 1
    b._layers["WG"].properties["x"] = 1
    assert a == b
    for change in [
        lambda t: setattr(t, "name", "Other"),
        lambda t: t._layers["WG"].__setattr__("conductive", True),
        lambda t: t.add_layer("WG2", LayerSpec((1, 0), "Core")),
        lambda t: t._ports["strip"].__setattr__("width", 2),
        lambda t: t.insert_extrusion_spec(0, extrusion(0.3)),
        lambda t: t._extrusion_specs[0].__setattr__("sidewall_angle", 1),
        lambda t: t.add_connection("WG", "SLAB"),
        lambda t: setattr(t, "background_medium", {"optical": SIO2, "electrical": SIO2}),
        lambda t: setattr(t, "parametric_function", "f"),
    ]:
        c = make()
        change(c)
        assert a != c and c != a
    order = make(extrusion_specs=[extrusion(0.1), extrusion(0.2)])
    assert order != make(extrusion_specs=[extrusion(0.2), extrusion(0.1)])
    assert order == make(extrusion_specs=[extrusion(0.1), extrusion(0.2)])
    assert (a == 1) is False and (a != "a") is True
    with pytest.raises(TypeError):
        a < b


def test_copies_share_or_copy_specifications():
    t = make()
    t._pda_id = "pda"
    t.parametric_kwargs = {"width": [1, 2]}
    shallow = t.copy()
    for c in (shallow, copy.copy(t)):
        assert c == t and c is not t and c._pda_id == "pda" and c._id != t._id
        assert c._layers["WG"] is t._layers["WG"] and c.background_medium is SIO2
        assert c._extrusion_specs[0] is t._extrusion_specs[0]
        assert c.parametric_kwargs is t.parametric_kwargs
    shallow._layers["WG"].conductive = True
    assert t._layers["WG"].conductive

    for deep in (t.copy(deep=True), copy.deepcopy(t), t.__deepcopy__()):
        assert deep == t and deep._pda_id == ""
        assert deep._layers["WG"] is not t._layers["WG"] and deep._ports["strip"] is not t._ports["strip"]
        assert deep._extrusion_specs[0] is not t._extrusion_specs[0]
        assert deep._extrusion_specs[0].mask_spec is not t._extrusion_specs[0].mask_spec
        assert deep.parametric_kwargs == t.parametric_kwargs and deep.parametric_kwargs is not t.parametric_kwargs
        deep._layers["SLAB"].conductive = True
        assert not t._layers["SLAB"].conductive
    # Objects met in the same deepcopy are copied once.
    spec = t._layers["SLAB"]
    copied, copied_spec = copy.deepcopy([t, spec])
    assert copied_spec is copied._layers["SLAB"]


def test_deep_copies_of_parametric_data():
    t = make()
    shared = RandomVariable("w", value=0.5, stdev=0.01)
    own = RandomVariable("own", t, value=1)
    t.parametric_function = "f"
    t.parametric_kwargs = {"a": shared, "b": [shared], "own": own}
    t.random_variables = [shared]
    c = copy.deepcopy(t)
    kwargs = c.parametric_kwargs
    assert kwargs["a"] is kwargs["b"][0] is c.random_variables[0] and kwargs["a"] is not shared
    assert kwargs["a"] == shared
    assert kwargs["own"].parent is c, "a variable of the technology follows it into the copy"
    assert c.copy(deep=True).parametric_kwargs["own"] is not kwargs["own"]

    # A technology met again inside its own keyword arguments is its copy.
    t.parametric_kwargs = {"self": t}
    c = copy.deepcopy(t)
    assert c.parametric_kwargs["self"] is c
    c.parametric_kwargs = t.parametric_kwargs = None

    t.parametric_kwargs = {"bad": (x for x in ())}
    memo = {}
    with pytest.raises(TypeError):
        t.__deepcopy__(memo)
    assert id(t) not in memo
    with pytest.raises(TypeError):
        t.copy(deep=True)


def test_parametric_attributes_and_equality():
    t = make()
    assert t.parametric_function is None and t.parametric_kwargs == {} and t.random_variables == []
    kwargs = {"w": 1.0}
    t.parametric_function = "f"
    t.parametric_kwargs = kwargs
    assert t.parametric_kwargs is kwargs
    variable = RandomVariable("x", value=1, stdev=0.1)
    t.random_variables = (variable,)
    assert t.random_variables == [variable] and variable.parent is t
    t.parametric_function = None
    t.parametric_kwargs = None
    assert t.parametric_function is None and t.parametric_kwargs == {}

    def with_data(function, kwargs, variables):
        other = make()
        other.parametric_function = function
        other.parametric_kwargs = kwargs
        other.random_variables = variables
        return other

    base = with_data("f", {"w": 1, "n": [1, 2]}, [RandomVariable("x", value=1, stdev=0.1)])
    assert base == with_data("f", {"n": [1, 2], "w": 1.0}, [RandomVariable("x", value=1, stdev=0.1)])
    for other in [
        with_data("g", {"w": 1, "n": [1, 2]}, [RandomVariable("x", value=1, stdev=0.1)]),
        with_data("f", {"w": 2, "n": [1, 2]}, [RandomVariable("x", value=1, stdev=0.1)]),
        with_data("f", {"w": 1, "n": [1, 2]}, [RandomVariable("x", value=1, stdev=0.2)]),
        with_data("f", {"w": 1, "n": [1, 2]}, []),
        make(),
    ]:
        assert base != other and other != base

    class Unequal:
        def __eq__(self, other):
            raise ValueError("cannot compare")

    odd = with_data("f", {"w": Unequal()}, [])
    assert (odd == with_data("f", {"w": Unequal()}, [])) is False


def test_uninitialised_technology():
    t = Technology.__new__(Technology)
    for call in (repr, str, lambda t: t.name, lambda t: t._layers, lambda t: t.add_layer("a", LayerSpec((1, 0), "")),
                 lambda t: t.update(), lambda t: t.copy(), lambda t: t.extrusion_layers(),
                 lambda t: t.get_background_medium("optical"), lambda t: setattr(t, "connected_layers", [])):
        with pytest.raises(RuntimeError, match=exact("Object is not initialized.")):
            call(t)
    assert t == t and t != make()
    with pytest.raises(RuntimeError, match=exact("Object is not initialized.")):
        make(layers={"WG": LayerSpec.__new__(LayerSpec)})
    t.__init__(**arguments(name="Demo", version="1.0"))
    assert t == make()


# ---------------------------------------------------------------------------
# Stored form


def full():
    t = make(connected_layers=[("WG", "SLAB")], background_medium={"optical": SIO2, "electrical": METAL})
    variable = RandomVariable("w", value=0.5, stdev=0.01)
    t.parametric_function = "tests.parametric"
    t.parametric_kwargs = {"width": variable, "medium": METAL, "sizes": (1, 2.5), "name": "x"}
    t.random_variables = [variable]
    t.properties["note"] = "kept"
    return t


def test_store_round_trip_keeps_parametric_data():
    t = full()
    (loaded,) = store_round_trip(t)
    assert loaded == t and loaded is not t
    assert loaded._layers["WG"] == t._layers["WG"] and loaded.properties["note"] == [b"kept"]
    kwargs = loaded.parametric_kwargs
    assert kwargs["medium"] == METAL and kwargs["sizes"] == (1, 2.5)
    assert kwargs["width"] == loaded.random_variables[0] == t.random_variables[0]

    t._pda_id = "my-technology"
    ids, data = zx._export(t)
    assert "my-technology" in ids and "my-technology" in json.loads(data)["data"]
    (loaded,) = zx._import(byte_repr=data)[0]
    assert loaded == t and loaded._pda_id == ""


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: d.pop("layers"), "key 'layers' not found"),
        (lambda d: d.pop("background_media"), "key 'background_media' not found"),
        (lambda d: d["background_media"].pop("optical"), "key 'optical' not found"),
        (lambda d: d.pop("connected_layers"), "key 'connections' not found"),
        (lambda d: d.update(type=7), "Expected type 'Technology', found 'LayerSpec'."),
        (lambda d: d.update(type=99), "Expected type 'Technology', found ''."),
        (lambda d: d.update(name=5), "type must be string, but is number"),
        (lambda d: d.update(layers={}), "Technology members 'layers', 'extrusion_specs' and 'ports' must be arrays."),
        (lambda d: d["layers"][0].pop(), "array index 1 is out of range"),
        (lambda d: d["extrusion_specs"][0].update(type=8), "Expected type 'ExtrusionSpec', found 'MaskSpec'."),
        (lambda d: d.update(connected_layers=[[[1, 0], [1, 0]]]), "A layer connection cannot name the same layer twice."),
        (lambda d: d.update(connected_layers=[[[1, 0], [2**32, 0]]]), "Layer number out of range."),
        (lambda d: d.update(connected_layers=[[[-1, 0], [2, 0]]]), "Layer number out of range."),
        (lambda d: d.update(connected_layers=[[[1, 0], [1e300, 0]]]), "Layer number out of range."),
        (lambda d: d["parametric_data"].pop("kwargs"), "key 'kwargs' not found"),
        (lambda d: d["parametric_data"].update(function=5), "incompatible ReferenceType for get_ref"),
    ],
)
def test_malformed_json_is_refused(change, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        store_round_trip_changed(full(), change)


def test_a_medium_without_a_byte_form_fails_the_export():
    t = make(background_medium={"optical": SIO2, "electrical": orthovex.Medium(permittivity=object())})
    with pytest.raises(RuntimeError, match=exact("Error in object serialization.")):
        zx._export(t)


def test_connections_are_read_from_the_older_key():
    t = make(connected_layers=[("WG", "SLAB")])

    def rename(d):
        d["connections"] = [[[2, 1], [2, 0]]]
        del d["connected_layers"]

    assert store_round_trip_changed(t, rename).connected_layers == [((2, 0), (2, 1))]


# ---------------------------------------------------------------------------
# The configured default technology and its users


def test_default_technology_is_built_once_with_a_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=exact(DEFAULT_WARNING)):
            config.default_technology
    assert "default_technology=None" in repr(config), "a warning raised as an error stores nothing"
    with pytest.warns(RuntimeWarning, match=exact(DEFAULT_WARNING)):
        first = config.default_technology
    assert str(first) == "Basic Technology 2.0.0" and first == zx.basic_technology()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert config.default_technology is first


def test_setting_the_default_technology():
    t = make()
    with default_technology(t):
        assert config.default_technology is t
        with pytest.raises(TypeError, match=exact("Value assigned to 'default_technology' must be a Technology "
                                                  "instance or None.")):
            config.default_technology = "Demo"
        assert config.default_technology is t
        with pytest.raises(TypeError):
            del config.default_technology
    assert "default_technology=None" in repr(config)


def test_layer_names_resolve_in_a_technology():
    t = make()
    other = make(layers={"WG": LayerSpec((7, 7), "Other core")})
    with default_technology(t):
        assert MaskSpec.parse("'WG' + 'SLAB'") == MaskSpec.parse("(1, 0) + (2, 0)")
        assert MaskSpec.parse("'WG'", other) == MaskSpec((7, 7))
        assert MaskSpec.parse("(1, 0) - (10, 0)").format() == "'WG' - 'METAL'"
        assert MaskSpec((7, 7)).format(technology=other) == "'WG'"
        with pytest.raises(RuntimeError, match="NOPE"):
            MaskSpec.parse("'NOPE'")
        assert LayerSpec("SLAB", "").layer == (2, 0)
        with pytest.raises(ValueError, match=exact("Layer name not found in technology.")):
            LayerSpec("NOPE", "")
        assert PortSpec("d", 1, (0, 1), path_profiles=[(1, 0, "METAL")]).path_profiles == [(1.0, 0.0, (10, 0))]
        spec = PortSpec("d", 1, (0, 1), path_profiles={"a": (1, -2, (1, 0)), "b": (3, 0, (7, 7))})
        assert spec.path_profile_for("WG") == pytest.approx((1.0, -2.0))
        assert spec.path_profile_for("WG", technology=other) == pytest.approx((3.0, 0.0))
    for call in (lambda: MaskSpec.parse("(1, 0)", 5), lambda: MaskSpec((1, 0)).format(technology="T")):
        with pytest.raises(TypeError, match=exact("Argument 'technology' must be a Technology instance or None.")):
            call()


def test_target_index_from_the_background_medium():
    spec = PortSpec("d", 1, (0, 1))
    t = make(background_medium={"optical": orthovex.Medium(permittivity=4.0),
                                "electrical": orthovex.Medium(permittivity=9.0)})
    assert spec._target_neff([2e14], technology=t) == pytest.approx(2.0)
    assert spec._target_neff([1e9, 2e14], technology=t) == pytest.approx(3.0)
    # Extrusions whose limits meet the port's (touching counts) add their media.
    for limits, index in [((1, 2), 4.0), ((1.01, 2), 2.0), ((-3, 0), 4.0), ((-3, -0.01), 2.0)]:
        t.extrusion_specs = [ExtrusionSpec(None, orthovex.Medium(permittivity=16.0), limits)]
        assert spec._target_neff([2e14], technology=t) == pytest.approx(index), limits
    with default_technology(make(background_medium={}, extrusion_specs=[])):
        assert spec._target_neff([2e14]) == 1.0


def test_default_technology_in_stored_configuration():
    t = full()
    with default_technology(t):
        ids, data = zx._export()
        document = json.loads(data)
        assert document["config"]["default_technology"] == t._id and t._id in document["data"]
    assert "default_technology=None" in repr(config)
    try:
        _, stored = zx._import(byte_repr=data)
        assert stored["default_technology"] == t and "default_technology=None" in repr(config)
        zx._import(byte_repr=data, set_config=True)
        assert config.default_technology == t
    finally:
        config.default_technology = None
