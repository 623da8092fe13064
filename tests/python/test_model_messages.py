"""What the user reads when a Python model of either kind (Model or
LumpedModel) cannot be stored or rebuilt: the registry's and the class's own
messages, in a store document and in a design file, for a model alone and
for one inside a component, each kind in its own wording."""
import json
import re

import pytest

import zelphane.extension as zx


def exact(message):
    return "^" + re.escape(message) + "$"


class Plain(zx.Model):
    def __init__(self, coeff=1, **kwargs):
        super().__init__(coeff=coeff, **kwargs)


class Lumped(zx.LumpedModel):
    def __init__(self, resistance=1.0, **kwargs):
        super().__init__(resistance=resistance, **kwargs)


KINDS = {Plain: "model", Lumped: "lumped model"}


def make(kind):
    return kind(port_map={"in": ("in", 50.0)}) if issubclass(kind, zx.LumpedModel) else kind(coeff=2)


def in_component(model):
    component = zx.Component("holder")
    component.add_model(model, "m")
    return component


CONTAINERS = {"alone": lambda model: model, "in a component": in_component}


@pytest.fixture
def registry():
    saved = dict(zx._model_registry)
    zx.register_model_class(Plain, Lumped)
    yield zx._model_registry
    zx._model_registry.clear()
    zx._model_registry.update(saved)


def stored(obj, road, tmp_path):
    """`obj` written by `road`; the call that loads it back."""
    if road == "store":
        _, data = zx._export(obj)
        return lambda: zx._import(byte_repr=data)
    path = tmp_path / "stored.qlf"
    zx.write_qlf(path, obj)
    return lambda: zx.load_full_qlf(path)


def refusing(**kwargs):
    raise KeyError("refused by the class")


@pytest.mark.parametrize("road", ["store", "design file"])
@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
def test_loading_reports_the_registry_and_the_class(registry, tmp_path, kind, container, road):
    name = kind.__name__
    load = stored(CONTAINERS[container](make(kind)), road, tmp_path)
    del registry[name]
    with pytest.raises(RuntimeError, match=exact(
            f"Model class '{name}' not found in register: use the 'register_model_class' function to register "
            "the class before loading a qlf file.")):
        load()
    registry[name] = lambda **kwargs: 3
    with pytest.raises(RuntimeError, match=exact(f"Object created by '{name}' must be an instance of 'Model'.")):
        load()
    # The constructor's own exception, of its own type.
    registry[name] = refusing
    with pytest.raises(KeyError, match="refused by the class"):
        load()
    registry[name] = kind
    loaded = load()[0][0] if road == "store" else load()[0]
    model = loaded if container == "alone" else loaded.models["m"]
    assert type(model) is kind


def broken_class(kind, answer):
    class Broken(kind):
        @property
        def __class__(self):
            if answer is None:
                raise AttributeError("no class")
            return answer

    return Broken


@pytest.mark.parametrize("road", ["store", "design file"])
@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
def test_writing_reports_a_class_without_a_name(tmp_path, kind, container, road):
    noun = KINDS[kind]
    for answer, message in [(None, f"Unable to get class from {noun}."),
                            (5, f"Unable to get attribute '__name__' from {noun} class.")]:
        obj = CONTAINERS[container](broken_class(kind, answer)())
        path = tmp_path / "never.qlf"
        with pytest.raises(RuntimeError, match=exact(message)):
            zx._export(obj) if road == "store" else zx.write_qlf(path, obj)
        assert not path.exists()


def forms(value):
    """Every stored model form (a JSON object with a "base_class") in a document."""
    if isinstance(value, dict):
        if "base_class" in value:
            yield value
        for item in value.values():
            yield from forms(item)
    elif isinstance(value, list):
        for item in value:
            yield from forms(item)


@pytest.mark.parametrize("parametric", [[], {"function": "__init__"}, {"function": 5, "kwargs": None,
                                                                       "random_variables": None}])
@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("kind, message", [(Plain, "Error parsing component parametric data."),
                                           (Lumped, "Error parsing lumped model parametric data.")],
                         ids=["Plain", "Lumped"])
def test_parametric_data_of_the_wrong_shape(registry, kind, message, container, parametric):
    _, data = zx._export(CONTAINERS[container](make(kind)))
    document = json.loads(data)
    (form,) = forms(document["data"])
    form["parametric_data"] = parametric
    with pytest.raises(RuntimeError, match=exact(message)):
        zx._import(byte_repr=json.dumps(document).encode())
