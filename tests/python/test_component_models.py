"""The models of a component: views, activation, adding, renaming and
removal, the S matrix through the active model, copies, equality."""
import copy
import collections

import pytest

import zelphane.extension as zx


class FixedModel(zx.Model):
    """Answers with one element of the given value."""

    def __init__(self, value=0.5):
        super().__init__(value=value)
        self.value = value
        self.seen = []

    def start(self, component, frequencies, **kwargs):
        self.seen.append(kwargs)
        return zx.SMatrix(list(frequencies), {("P0@0", "P1@0"): [self.value] * len(frequencies)})


class Uninitialized(zx.Model):
    def __init__(self):
        pass


@pytest.fixture
def cell():
    return zx.Component("cell", zx.basic_technology())


def value(matrix):
    return matrix.elements[("P0@0", "P1@0")].tolist()


def test_component_without_models(cell):
    assert cell.models == {}
    assert cell.active_model is None and cell.active_model_name is None
    assert cell.select_active_model("optical") is None
    with pytest.raises(RuntimeError, match=r"^No active model found in component 'cell'\.$"):
        cell.s_matrix([2e14])
    with pytest.raises(RuntimeError, match=r"^No active electrical model found in component 'cell'\.$"):
        cell.s_matrix([1e9, 2e14])


def test_views_and_activation(cell):
    m, e = FixedModel(1), FixedModel(2)
    assert cell.add_model(m, "m", set_active=False) == "m"
    assert cell.active_model is None
    assert cell.activate_model("m") is m
    assert cell.active_model is m and cell.active_model_name == "m"
    cell.add_model(e, "e", set_active=False)
    assert cell.activate_model("e", "electrical") is e
    assert cell.active_model == {"optical": m, "electrical": e}
    assert cell.active_model_name == {"optical": "m", "electrical": "e"}
    assert cell.select_active_model("optical") is m and cell.select_active_model("electrical") is e
    assert cell.models == {"e": e, "m": m} and list(cell.models) == ["e", "m"]

    # One model under two names: the objects agree, the names do not.
    cell.add_model(m, "m2", set_active="electrical")
    assert cell.active_model is m
    assert cell.active_model_name == {"optical": "m", "electrical": "m2"}


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.activate_model("m", "Optical"), TypeError,
     "Argument 'classification' must be \"optical\", \"electrical\", or None."),
    (lambda c: c.activate_model("m", 1), TypeError,
     "Argument 'classification' must be \"optical\", \"electrical\", or None."),
    (lambda c: c.activate_model("none", "Optical"), KeyError, "No model with name 'none' found."),
    (lambda c: c.select_active_model("Optical"), ValueError,
     "Argument 'classification' must be one of 'electrical' or 'optical'."),
    (lambda c: c.add_model(FixedModel(), set_active=1), TypeError,
     "Argument 'set_active' must be \"optical\", \"electrical\", True, or False."),
    (lambda c: c.add_model({"a": FixedModel()}), TypeError,
     "Argument 'model' must be a Model instance or a sequence of models."),
    (lambda c: c.add_model(3), TypeError, "Argument 'model' must be a Model instance or a sequence of models."),
    (lambda c: c.add_model([FixedModel(), 3]), TypeError, "Object 'model[1]' is not an instance of Model."),
    (lambda c: c.add_model([FixedModel(), Uninitialized()]), RuntimeError,
     "Model instance is not initialized in 'add_model'."),
])
def test_argument_errors_change_nothing(cell, call, error, message):
    m = FixedModel()
    cell.add_model(m, "m", set_active="electrical")
    with pytest.raises(error) as info:
        call(cell)
    assert message in str(info.value)
    assert cell.models == {"m": m} and cell.active_model_name == {"electrical": "m"}


def test_sequence_reading_that_reinitializes_the_component():
    cell = zx.Component("cell")
    models = [FixedModel(), FixedModel()]

    class Reinitializing:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index == 0:
                cell.__init__("other")
                import gc
                gc.collect()
            return models[index]

    # The models go to the core held when the call began, never freed memory.
    assert cell.add_model(Reinitializing()) == ["Fixed", "Fixed1"]
    assert cell.name == "other" and cell.models == {}


def test_add_sequences_and_active_flags(cell):
    a, b = FixedModel(), FixedModel()
    assert cell.add_model([a, b]) == ["Fixed", "Fixed1"]
    assert cell.active_model is b
    assert cell.add_model((a, b), "seq", set_active="optical") == ["seq0", "seq1"]
    assert cell.active_model_name == {"optical": "seq1", "electrical": "Fixed1"}
    # A name replaces the model stored under it; False leaves the active names.
    c = FixedModel()
    assert cell.add_model(c, "seq0", set_active=False) == "seq0"
    assert cell.models["seq0"] is c and cell.active_model_name == {"optical": "seq1", "electrical": "Fixed1"}


def test_rename_and_remove(cell):
    a, b = FixedModel(1), FixedModel(2)
    cell.add_model(a, "a")
    cell.add_model(b, "b", set_active=False)
    assert cell.rename_model("a", "c") is cell
    assert cell.active_model_name == "c" and cell.models == {"b": b, "c": a}
    cell.rename_model("c", "b")  # exchange
    assert cell.models == {"b": a, "c": b} and cell.active_model_name == "b"
    assert cell.remove_model("missing") is None
    assert cell.remove_model("b") is a
    assert cell.active_model_name is None and cell.models == {"c": b}


def test_s_matrix_through_the_active_model(cell, capfd):
    optical, electrical = FixedModel(1), FixedModel(2)
    cell.add_model(optical, "o", set_active="optical")
    cell.add_model(electrical, "e", set_active="electrical")
    assert value(cell.s_matrix([2e14, 3e14])) == [1, 1]
    assert capfd.readouterr().out == "Starting\u2026\rProgress: 100% \n"
    assert value(cell.s_matrix([1e9, 2e14], show_progress=False, model_kwargs={"k": 1})) == [2, 2]
    assert capfd.readouterr().out == ""
    assert optical.seen == [{}] and electrical.seen == [{"k": 1}]


@pytest.mark.parametrize("kwargs", [{1: 2}, collections.OrderedDict(), None])
def test_s_matrix_model_kwargs_must_be_a_plain_dict(cell, kwargs):
    model = FixedModel()
    cell.add_model(model)
    with pytest.raises(TypeError, match="^Extra arguments must be passed as a keyword arguments dict with string keys"):
        cell.s_matrix([2e14], model_kwargs=kwargs)
    with pytest.raises(RuntimeError, match="^Argument 'frequencies' cannot be empty"):
        cell.s_matrix([])
    assert model.seen == []


def test_s_matrix_of_a_model_that_gives_nothing(cell):
    class Empty(zx.Model):
        def start(self, component, frequencies, **kwargs):
            return None

    cell.add_model(Empty())
    with pytest.raises(TypeError, match=r"^start\(\) must return an SMatrix or a runner with a 'status' attribute, "
                                        r"not 'NoneType'\.$"):
        cell.s_matrix([2e14], show_progress=False)


def test_copies_and_equality_with_models(cell):
    shared = FixedModel([1])
    cell.add_model(shared, "a")
    cell.add_model(shared, "b", set_active="electrical")
    deep = copy.deepcopy(cell)
    made = deep.models
    assert made["a"] is made["b"] and made["a"] is not shared
    assert made["a"].value == [1] and made["a"].value is not shared.value
    assert deep.active_model_name == {"optical": "a", "electrical": "b"}
    assert deep == cell
    # Copies never share models.
    shallow = copy.copy(cell)
    assert shallow.models["a"] is not shared and shallow == cell

    other = zx.Component("cell", cell.technology)
    other.add_model(FixedModel([2]), "a")
    other.add_model(FixedModel([2]), "b", set_active="electrical")
    assert other != cell
    other.models["a"].update(value=[1])
    other.models["b"].update(value=[1])
    assert other == cell


def test_model_used_by_dropped_component_is_freed():
    import gc
    import weakref

    cell = zx.Component("cell", zx.basic_technology())
    model = FixedModel()
    ref = weakref.ref(model)
    cell.add_model(model)
    del model, cell
    gc.collect()
    assert ref() is None
