"""Time steppers stored and rebuilt through the class registry (store
documents and design files), their text form, equality, and the copies the
core makes of them."""
import copy
import json

import pytest

import zelphane.extension as zx

from helpers import store_round_trip, store_round_trip_changed


class Leaky(zx.TimeStepper):
    def __init__(self, k=0.5, **kwargs):
        super().__init__(k=k, **kwargs)
        self.k = k


class Plain(zx.TimeStepper):
    pass


class Stüfe(zx.TimeStepper):
    pass


class Unregistered(zx.TimeStepper):
    pass


class Fake(zx.TimeStepper):
    pass


@pytest.fixture(autouse=True)
def registered():
    zx.register_time_stepper_class(Leaky, Plain, Stüfe, Fake)
    yield
    for name in ("Leaky", "Plain", "Stüfe", "Fake"):
        zx._time_stepper_registry.pop(name, None)


def qlf_round_trip(tmp_path, *objects):
    path = tmp_path / "steppers.qlf"
    zx.write_qlf(path, *objects)
    return zx.load_full_qlf(path)


@pytest.mark.parametrize("road", ["store", "qlf"])
def test_rebuilt_from_the_class_and_its_keyword_arguments(road, tmp_path):
    s = Leaky(k=0.2, label="ä")
    s.k = 9  # set later: not stored
    s.properties["note"] = 7
    variable = zx.RandomVariable("v", value=1.0, stdev=0.5)
    s.random_variables = [variable]
    (back,) = store_round_trip(s) if road == "store" else qlf_round_trip(tmp_path, s)
    assert type(back) is Leaky and back is not s
    assert back.k == 0.2 and back.parametric_kwargs == {"k": 0.2, "label": "ä"}
    assert back.properties["note"] == [7]
    assert [v.name for v in back.random_variables] == ["v"]
    assert back == s


def test_stored_form_members():
    s = Stüfe(a=1)
    _, data = zx._export(s)
    form = json.loads(data)["data"][s._id]
    assert form["name"] == "Stüfe" and form["type"] == 31 and form["type_version"] == "0.0"
    assert set(form) == {"name", "parametric_data", "type", "type_version", "properties"}
    (back,) = store_round_trip(s)
    assert type(back) is Stüfe and back.parametric_kwargs == {"a": 1}


def test_stored_without_parametric_data_is_built_without_keywords():
    back = store_round_trip_changed(Leaky(k=0.2), lambda form: form.update(parametric_data=None))
    assert type(back) is Leaky and back.parametric_kwargs == {"k": 0.5}


@pytest.mark.parametrize("road", ["store", "qlf"])
def test_unregistered_and_misbehaving_classes(road, tmp_path):
    def load(obj):
        return store_round_trip(obj) if road == "store" else qlf_round_trip(tmp_path, obj)

    with pytest.raises(RuntimeError, match=r"^TimeStepper class 'Unregistered' not found in register: use the "
                                           r"'register_time_stepper_class' function to register the class before "
                                           r"loading a qlf file\.$"):
        load(Unregistered())
    stored = Fake()
    zx._time_stepper_registry["Fake"] = lambda **kwargs: 3
    with pytest.raises(RuntimeError, match=r"^Object created by 'Fake' must be an instance of 'TimeStepper'\.$"):
        load(stored)

    def raising(**kwargs):
        raise KeyError("refused")

    zx._time_stepper_registry["Fake"] = raising
    with pytest.raises(RuntimeError, match="refused"):
        load(stored)


def test_malformed_stored_forms():
    for change in (lambda f: f.pop("name"), lambda f: f.update(name=3), lambda f: f.pop("parametric_data"),
                   lambda f: f.update(parametric_data=[1]), lambda f: f.update(type=29)):
        with pytest.raises(RuntimeError):
            store_round_trip_changed(Leaky(), change)


def test_repr():
    assert repr(Plain()) == "Plain()"
    assert repr(Leaky(k=0.2, name="x")) == "Leaky(k=0.2, name='x')"

    class Loud:
        def __repr__(self):
            raise ValueError("no repr")

    class Odd:
        def __repr__(self):
            return 3

    with pytest.raises(ValueError, match="no repr"):
        repr(Plain(v=Loud()))
    with pytest.raises((RuntimeError, TypeError)):
        repr(Plain(v=Odd()))
    s = Plain()
    s.parametric_kwargs = {1: 2}
    with pytest.raises(RuntimeError, match=r"^Invalid 'parametric_kwargs' key in time stepper\.$"):
        repr(s)
    s.parametric_kwargs = None
    with pytest.raises(RuntimeError, match=r"^Missing parametric data in time stepper\.$"):
        repr(s)


def test_equality():
    a, b = Leaky(k=0.2), Leaky(k=0.2)
    assert a == b and not a != b
    assert a != Leaky(k=0.3)
    assert Plain(k=0.2) != a  # another class
    assert (a == 1) is False and (a != 1) is True
    with pytest.raises(TypeError):
        a < b
    a.properties["note"] = 1  # properties are not part of the comparison
    assert a == b


def test_copies_made_by_the_core_go_through_the_copy_methods():
    # A model's stepper is copied by the core when the model is copied and
    # when it is set up.
    model = zx.Model()
    s = Leaky(k=0.2)
    s.properties["note"] = 1
    model.time_stepper = s
    for made in (copy.copy(model), copy.deepcopy(model)):
        assert made.time_stepper is not s and made.time_stepper == s
        assert made.time_stepper.properties["note"] == [1]

    class BadCopy(zx.TimeStepper):
        def __copy__(self):
            return 3

        def __deepcopy__(self, memo):
            return zx.Model()

    model.time_stepper = BadCopy()
    with pytest.raises(TypeError, match=r"^Method '__copy__' from time-stepper did not return a 'TimeStepper' "
                                        r"subclass\.$"):
        copy.copy(model)
    with pytest.raises(TypeError, match="'__deepcopy__'"):
        copy.deepcopy(model)
