"""Module function s_matrix: variable arguments, sampling plans (corners,
discrete combinations, Latin hypercubes), the update order of parametric
objects, sample runs with their job window, results and restoration."""

import re
import warnings

import numpy as np
import orthovex
import pytest
from scipy.stats import qmc

import zelphane.extension as zx
from zelphane.extension import Component, LayerSpec, Model, RandomVariable, Rectangle, Reference, SMatrix, Technology

FREQUENCIES = [1e14, 2e14]


def exact(message):
    return "^" + re.escape(message) + "$"


class Runner:
    """Reports "running" for `polls` status reads, then `final`."""

    def __init__(self, matrix, polls=0, final="success", log=None, index=None):
        self.matrix, self.polls, self.final, self.log, self.index = matrix, polls, final, log, index
        self.s_matrix = None

    @property
    def status(self):
        if self.polls > 0:
            self.polls -= 1
            return {"message": "running", "progress": 50}
        if self.final == "success":
            self.s_matrix = self.matrix
            if self.log is not None:
                self.log.append(("done", self.index))
        if self.final == "error":
            return {"message": "error", "progress": 0, "error": "boom"}
        return {"message": self.final, "progress": 100}


class Probe(Model):
    """Records what every start sees; its S matrix holds the loss."""

    log = []
    behaviour = {}

    def __init__(self, loss=0.0):
        super().__init__(loss=loss)
        self.loss = loss

    def start(self, component, frequencies, **kwargs):
        tech = component.technology
        if Probe.behaviour.get("events") is not None:
            Probe.behaviour["events"].append(("start", len(Probe.log) + 1))
        Probe.log.append(
            {
                "component": dict(component.parametric_kwargs),
                "technology": dict(tech.parametric_kwargs),
                "loss": self.loss,
                "updates": {k: {n: dict(d) for n, d in v.items()} for k, v in kwargs["updates"].items()},
                "kwargs": sorted(kwargs),
            }
        )
        matrix = SMatrix(list(frequencies), {("P0@0", "P0@0"): [self.loss] * len(frequencies)})
        polls = Probe.behaviour.get("polls", 0)
        final = Probe.behaviour.get("final", "success")
        if Probe.behaviour.get("raise_at") == len(Probe.log):
            raise ValueError("start failed")
        if polls == 0 and final == "success" and not Probe.behaviour.get("runner"):
            return matrix
        return Runner(matrix, polls, final, Probe.behaviour.get("events"), len(Probe.log))


class Library:
    """Registered parametric technology ("mc.tech", width), a leaf ("mc.leaf",
    length), a plain child and a top ("mc.top", count) placing both, and a box
    ("mc.box", a, b); every call is logged."""

    def __init__(self):
        self.calls = []
        self.model_class = Probe

    def tech(self, width=0.5, use_parametric_cache=True):
        self.calls.append(("tech", width))
        t = Technology("MC", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {}, orthovex.Medium(permittivity=1.0))
        t.parametric_function, t.parametric_kwargs = "mc.tech", {"width": width}
        return t

    def parametric(self, name, kwargs, technology=None):
        c = Component(name, technology or self.technology)
        c.parametric_function, c.parametric_kwargs = f"mc.{name}", kwargs
        return c

    def leaf(self, length=1.0, use_parametric_cache=True):
        self.calls.append(("leaf", length))
        return self.parametric("leaf", {"length": length}).add((1, 0), Rectangle((0, 0), (length, 1)))

    def top(self, count=1, use_parametric_cache=True):
        self.calls.append(("top", count))
        c = self.parametric("top", {"count": count})
        c.add(Reference(self.leaf()), Reference(Component("plain", self.technology)))
        c.add_model(Probe(), "probe")
        return c

    def box(self, a=0.5, b=0.5, use_parametric_cache=True):
        self.calls.append(("box", a, b))
        c = self.parametric("box", {"a": a, "b": b}).add((1, 0), Rectangle((0, 0), (1, 1)))
        c.add_model(self.model_class(), "probe")
        return c


@pytest.fixture
def lib():
    lib = Library()
    registered = [
        (zx._technology_registry, {"mc.tech": lib.tech}),
        (zx._component_registry, {"mc.leaf": lib.leaf, "mc.top": lib.top, "mc.box": lib.box}),
    ]
    for registry, entries in registered:
        registry.update(entries)
    lib.technology = lib.tech()
    Probe.log.clear()
    Probe.behaviour = {}
    yield lib
    for registry, entries in registered:
        for name in entries:
            registry.pop(name, None)
    Probe.behaviour = {}


def run(component, *variables, **kwargs):
    kwargs.setdefault("show_progress", False)
    kwargs.setdefault("random_seed", 1)
    return zx.s_matrix(component, FREQUENCIES, *variables, **kwargs)


def uniform(name):
    return (name, "component", {"value_range": (0, 1)})


def values(results):
    return [row[:-1] for row in results]


# --- Sampling plans -------------------------------------------------------


@pytest.mark.parametrize(
    "variables, kwargs, expected",
    [
        # every corner of two uniform variables, first varying fastest
        ([uniform("a"), uniform("b")], {"corner_samples": -1}, [(0, 0), (1, 0), (0, 1), (1, 1)]),
        # normal corners bound the central probability
        (
            [("a", "component", {"value": 0.0, "stdev": 1.0})],
            {"corner_samples": -1, "corner_coverage": 0.9},
            [(-1.6448536269514722,), (1.6448536269514722,)],
        ),
        # all combinations of two discrete variables
        (
            [("a", "component", {"values": (0, 1)}), ("b", "component", {"values": (0, 1, 2)})],
            {"random_samples": -1},
            [(0, 0), (1, 0), (0, 1), (1, 1), (0, 2), (1, 2)],
        ),
        # 2 corners + 4 random samples cover all six combinations: only those
        (
            [("a", "component", {"values": (0, 1)}), ("b", "component", {"values": (0, 1, 2)})],
            {"corner_samples": 2, "random_samples": 4},
            [(0, 0), (1, 0), (0, 1), (1, 1), (0, 2), (1, 2)],
        ),
        # no sampled variable: one empty point for a positive count
        ([], {"random_samples": 3}, [()]),
        ([], {"corner_samples": -1}, [()]),
        ([], {}, []),
    ],
)
def test_corners_and_combinations(lib, variables, kwargs, expected):
    box = lib.box()
    returned, results = run(box, *variables, **kwargs)
    assert [v.name for v in returned] == [v[0] for v in variables]
    assert len(results) == len(expected)
    assert all(row == pytest.approx(point, rel=1e-15) for row, point in zip(values(results), expected))
    assert all(isinstance(row[-1], SMatrix) for row in results)
    assert len(Probe.log) == len(expected)


def test_random_corners_are_balanced(lib):
    _, results = run(lib.box(), uniform("a"), uniform("b"), corner_samples=3)
    points = np.array(values(results))
    assert set(points.ravel()) <= {0.0, 1.0}
    assert all(sorted(points[:, j].tolist()) in ([0, 0, 1], [0, 1, 1]) for j in range(2))


def test_latin_hypercube_matches_scipy_properties(lib):
    n = 16
    _, results = run(lib.box(), uniform("a"), uniform("b"), random_samples=n, random_seed=7)
    points = np.array(values(results))
    assert points.shape == (n, 2) and ((points >= 0) & (points < 1)).all()
    # one point per stratum and variable
    for j in range(2):
        assert sorted(np.floor(points[:, j] * n).astype(int).tolist()) == list(range(n))
    # as uniform as SciPy's own Latin hypercubes of the same size
    own = [qmc.discrepancy(qmc.LatinHypercube(d=2, seed=s).random(n)) for s in range(200)]
    assert min(own) <= qmc.discrepancy(points) <= max(own)

    # the seed fixes the plan; another seed gives another one
    again = np.array(values(run(lib.box(), uniform("a"), uniform("b"), random_samples=n, random_seed=7)[1]))
    other = np.array(values(run(lib.box(), uniform("a"), uniform("b"), random_samples=n, random_seed=8)[1]))
    assert (again == points).all() and not (other == points).all()
    # True counts as the seed 1
    assert values(run(lib.box(), uniform("a"), random_samples=4, random_seed=True)[1]) == values(
        run(lib.box(), uniform("a"), random_samples=4, random_seed=1)[1]
    )


def test_discrete_latin_hypercube_and_ignored_negative_count(lib):
    box = lib.box()
    _, results = run(box, ("a", "component", {"values": (0, 1)}), ("b", "component", {"values": (0, 1, 2)}),
                     random_samples=3)
    assert sorted(row[1] for row in results) == [0, 1, 2]

    with pytest.warns(RuntimeWarning, match=exact(
        "Argument 'random_samples' ignored: negative value is only meaningful when all variables are discrete."
    )):
        _, results = run(box, ("a", "component", {"value": 0.0, "stdev": 1.0}),
                         ("b", "component", {"values": (0, 1)}), random_samples=-2, corner_samples=-1)
    assert len(results) == 4
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        Probe.log.clear()
        with pytest.raises(RuntimeWarning):
            run(box, ("a", "component", {"value": 0.0, "stdev": 1.0}), random_samples=-2)
        assert Probe.log == []


@pytest.mark.parametrize(
    "count, spec, kwargs, error, message",
    [
        (20, {"values": tuple(range(10))}, {"random_samples": -1}, OverflowError, "Number of discrete variable combinations overflows the maximum "
         "integer size in this platform. Please reduce the number of possible combinations."),
        (40, {"value_range": (0, 1)}, {"corner_samples": -1}, MemoryError, "Not enough memory for the sampling plan."),
        (2, {"value_range": (0, 1)}, {"random_samples": 2**40}, MemoryError, "Not enough memory for the sampling plan."),
    ],
)
def test_plan_failures_touch_nothing(lib, count, spec, kwargs, error, message):
    box = lib.box()
    lib.calls.clear()
    variables = [RandomVariable(f"v{i}", parent=box, **spec) for i in range(count)]
    with pytest.raises(error, match=exact(message)):
        run(box, *variables, **kwargs)
    assert lib.calls == [] and Probe.log == [] and box.parametric_kwargs == {"a": 0.5, "b": 0.5}


def test_variable_count_limit(lib):
    box = lib.box()
    many = [RandomVariable(f"v{i}", parent=box, value_range=(0, 1)) for i in range(63)]
    with pytest.raises(OverflowError, match=exact("Number of random variables is above the maximum allowed: 62.")):
        run(box, *many)
    returned, results = run(box, *many[:62])
    assert len(returned) == 62 and results == []


# --- Variable arguments ---------------------------------------------------


def test_variable_arguments_find_and_attach_variables(lib):
    top = lib.top()
    leaf = top.references[0].component
    loose = RandomVariable("count", values=(1,))
    width = RandomVariable("width", value_range=(0.4, 0.6))
    lib.technology.random_variables = [width]
    model = top.models["probe"]
    listed = RandomVariable("loss", value=0.1, stdev=0.01)
    model.random_variables = [listed]
    returned, results = run(
        top,
        loose,
        ("width", "technology"),
        ("loss", model),
        ("length", leaf, {"value_range": (2, 3)}),
        random_samples=2,
    )
    # technology, components in update order (leaf before top), model
    assert [v.name for v in returned] == ["width", "length", "count", "loss"]
    assert returned[0] is width and returned[2] is loose and returned[3] is listed
    assert loose.parent is top and width.parent is lib.technology and returned[1].parent is leaf
    assert model.random_variables == [listed]
    assert len(results) == 2
    for row, record in zip(results, Probe.log):
        assert record["technology"]["width"] == row[0]
        assert record["component"] == {"count": 1}
        assert record["loss"] == row[3]
        assert row[-1].elements[("P0@0", "P0@0")][0] == row[3]


@pytest.mark.parametrize(
    "argument, error, message",
    [
        (("w", "layout"), TypeError, "'object' string can only be 'component', 'model', or 'technology'."),
        (("w", 3), TypeError, "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'."),
        ((1, 2, 3, 4), TypeError, "Arguments must be RandomVariable instances or tuples of length 2 or 3 with "
         "'(parameter_name, object)', '(parameter_name, object, random_variable_kwargs)', or '(ref_spec, updates)'."),
        (3, TypeError, "Arguments must be RandomVariable instances or tuples of length 2 or 3 with "
         "'(parameter_name, object)', '(parameter_name, object, random_variable_kwargs)', or '(ref_spec, updates)'."),
        (([1], {}), TypeError, "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a "
         "dictionary."),
        (((None, "D"), {"model_updates": 3}), TypeError,
         "'updates[\"model_updates\"]' be a sequence of 'RandomVariable' instances."),
        (((None, "D"), {"component_updates": [RandomVariable("x", value=1), 3]}), TypeError,
         "'updates[\"component_updates\"][1]' is not a 'RandomVariable' instance."),
    ],
)
def test_variable_argument_errors(lib, argument, error, message):
    box = lib.box()
    with pytest.raises(error, match=exact(message)):
        run(box, argument, random_samples=1)
    assert Probe.log == [] and box.parametric_kwargs == {"a": 0.5, "b": 0.5}


def test_missing_variable_names_the_object(lib):
    top = lib.top()
    leaf = top.references[0].component
    with pytest.raises(KeyError) as error:
        run(top, ("nope", leaf))
    assert error.value.args == (f"{leaf} does not have a random variable 'nope'.",)


def test_default_variables_without_samples_still_reset_their_objects(lib):
    box = lib.box()
    own = RandomVariable("a", value_range=(0, 1))
    box.random_variables = [own]
    lib.calls.clear()
    assert run(box) == ([own], [])
    assert own.parent is box
    assert Probe.log == [] and lib.calls == [("box", 0.5, 0.5)]


def test_later_variable_of_a_name_wins_and_defaults_skip_other_items(lib):
    box = lib.box()
    first, second = RandomVariable("a", value=1), RandomVariable("a", value=2)
    returned, results = run(box, first, second, random_samples=1)
    assert returned == [second] and values(results) == [(2,)]
    assert Probe.log[0]["component"]["a"] == 2

    box.random_variables = [RandomVariable("b", value_range=(0, 1))]
    data = box.random_variables
    data.append(3)  # the stored list itself, now with an item that is no variable
    returned, results = run(box, random_samples=1)
    assert [v.name for v in returned] == ["b"] and len(results) == 1


# --- Reference updates, callback and model keywords -----------------------


def test_reference_updates_reach_the_model_each_sample(lib):
    box = lib.box()
    delay = RandomVariable("delay", values=(1, 2))
    gain = RandomVariable("gain", value=5)
    seen = []
    returned, results = run(
        box,
        ((None, "DELAY"), {"model_updates": [delay], "component_updates": (gain,), "other": 1}),
        ((None, "EMPTY"), {"unrelated": []}),
        # an equal ref_spec shares the entry of the earlier one
        ((None, "DELAY"), {"model_updates": [RandomVariable("shift", value=3)], "component_updates": [gain]}),
        random_samples=-1,
        model_kwargs={"updates": "replaced", "extra": 1},
        callback_fn=lambda *args: seen.append(args),
    )
    assert [v.name for v in returned] == ["gain", "delay", "shift"]
    assert values(results) == [(5, 1, 3), (5, 2, 3)]
    assert [r["updates"] for r in Probe.log] == [
        {(None, "DELAY"): {"model_updates": {"delay": d, "shift": 3}, "component_updates": {"gain": 5}}}
        for d in (1, 2)
    ]
    assert Probe.log[0]["kwargs"] == ["extra", "updates"]
    assert len(seen) == 2 and seen[0] == seen[1]
    component, variables = seen[0]
    assert component is box and variables == tuple(returned)


def test_callback_failure_ends_the_call(lib):
    def fail(component, variables):
        raise ValueError("no")

    box = lib.box()
    with pytest.raises(ValueError, match="no"):
        run(box, uniform("a"), random_samples=3, callback_fn=fail)
    assert Probe.log == []
    assert box.parametric_kwargs == {"a": 0.5, "b": 0.5}


# --- Update order, chaining and restoration -------------------------------


CHECK_TOP = [("top", 1), ("leaf", 1.0)]


def sample(*calls):
    return list(calls) + CHECK_TOP


@pytest.mark.parametrize(
    "variables, kwargs, expected",
    [
        # the technology first, then its components, children before parents
        (["width"], {}, [("leaf", 1.0)] + CHECK_TOP + sample(("tech", 0.4), ("leaf", 1.0)) +
         sample(("tech", 0.6), ("leaf", 1.0)) + sample(("tech", 0.5), ("leaf", 1.0))),
        (["width"], {"chain_technology_updates": False}, [("tech", 0.4), ("tech", 0.6), ("tech", 0.5)]),
        # a child with variables makes its parent update
        (["length"], {}, CHECK_TOP + sample(("leaf", 2)) + sample(("leaf", 3)) + sample(("leaf", 1.0))),
        (["length"], {"chain_component_updates": False}, [("leaf", 2), ("leaf", 3), ("leaf", 1.0)]),
        # a component outside the hierarchy comes first
        (["outside", "length"], {}, CHECK_TOP + [("leaf", 7)] + sample(("leaf", 2)) + [("leaf", 7)] +
         sample(("leaf", 3)) + [("leaf", 1.0)] + sample(("leaf", 1.0))),
    ],
)
def test_update_order(lib, variables, kwargs, expected):
    top = lib.top()
    leaf = top.references[0].component
    outside = lib.leaf()
    arguments = {
        "width": ("width", "technology", {"values": (0.4, 0.6)}),
        "length": ("length", leaf, {"values": (2, 3)}),
        "outside": ("length", outside, {"values": (7,)}),
    }
    lib.calls.clear()
    returned, _ = run(top, *(arguments[v] for v in variables), random_samples=-1, **kwargs)
    assert lib.calls == expected
    assert [v.parent for v in returned] == [arguments[v][1] if arguments[v][1] != "technology" else lib.technology
                                            for v in reversed(variables)]
    assert lib.technology.parametric_kwargs == {"width": 0.5}
    assert leaf.parametric_kwargs == {"length": 1.0} and outside.parametric_kwargs == {"length": 1.0}


def test_modified_component_is_not_chained(lib):
    top = lib.top()
    leaf = top.references[0].component
    leaf.add((1, 0), Rectangle((5, 5), (6, 6)))
    lib.calls.clear()
    with pytest.warns(RuntimeWarning) as caught:
        run(top, ("width", "technology", {"values": (0.4, 0.6)}), random_samples=-1)
    # the parent no longer matches its function either, since its child changed
    assert [str(w.message) for w in caught] == [
        f"Component '{name}' will not be updated because it has been modified after creation."
        for name in ("leaf", "top")
    ]
    assert lib.calls == [("leaf", 1.0), ("top", 1), ("leaf", 1.0), ("tech", 0.4), ("tech", 0.6), ("tech", 0.5)]
    assert len(leaf.get_structures()[(1, 0)]) == 2

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        lib.calls.clear()
        with pytest.raises(RuntimeWarning, match="Component 'leaf' will not be updated"):
            run(top, ("width", "technology", {"values": (0.4, 0.6)}), random_samples=-1)
        assert lib.calls == [("leaf", 1.0)]


@pytest.mark.parametrize("fail_at", [None, 2])
def test_restoration_after_success_and_error(lib, fail_at):
    top = lib.top()
    leaf = top.references[0].component
    variables = [("length", leaf, {"value_range": (2, 3)}), ("loss", "model", {"values": (0.1, 0.2)}),
                 ("width", "technology", {"value_range": (0.6, 0.7)})]
    Probe.behaviour = {"raise_at": fail_at}
    if fail_at is None:
        run(top, *variables, random_samples=3)
    else:
        with pytest.raises(ValueError, match="start failed"):
            run(top, *variables, random_samples=3)
    assert len(Probe.log) == (fail_at or 3)
    assert [r["loss"] in (0.1, 0.2) for r in Probe.log] == [True] * len(Probe.log)
    assert leaf.parametric_kwargs == {"length": 1.0}
    assert lib.technology.parametric_kwargs == {"width": 0.5}
    # the re-created top holds a new model: that one is the one put back
    model = top.models["probe"]
    assert model.parametric_kwargs == {"loss": 0.0} and model.loss == 0.0
    assert zx.s_matrix(top, FREQUENCIES, random_samples=1, show_progress=False)[1][0][-1].elements[
        ("P0@0", "P0@0")
    ][0] == 0


def test_restoration_warning_for_a_failing_technology(lib):
    box = lib.box()
    calls = []

    def fragile(width=0.5, use_parametric_cache=True):
        calls.append(width)
        if width == 0.5:
            raise ValueError("gone")
        t = lib.tech(width)
        t.name = ""
        return t

    zx._technology_registry["mc.tech"] = fragile
    with pytest.warns(RuntimeWarning, match=re.escape(
        "Technology 'Unnamed technology 1.0' could not be reset after run. This can be caused by using positional "
        "arguments instead of keyword arguments when creating the parametric technology (used kwargs: "
        "{'width': 0.5})."
    )):
        _, results = run(box, ("width", "technology", {"values": (0.4, 0.6)}), random_samples=-1)
    assert len(results) == 2 and box.technology.parametric_kwargs == {}

    # as an error the warning ends the call, after the other objects are reset
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="^Technology 'Unnamed technology 1.0' could not be reset"):
            run(box, ("width", "technology", {"values": (0.4, 0.6)}), ("a", "component", {"values": (1, 2)}),
                random_samples=-1)
    assert box.parametric_kwargs == {"a": 0.5, "b": 0.5}


class FragileProbe(Probe):
    """Refuses to be reset to its default loss once armed."""

    armed = False

    def __init__(self, loss=0.0):
        if FragileProbe.armed and loss == 0.0:
            raise ValueError("no reset")
        super().__init__(loss)


def test_restoration_warnings_for_components_and_models(lib):
    lib.model_class = FragileProbe
    FragileProbe.armed = False
    box = lib.box()
    calls = []

    def fragile(a=0.5, b=0.5, use_parametric_cache=True):
        calls.append(a)
        if len(calls) > 1:
            raise ValueError("gone")
        return lib.box(a, b)

    def arm(component, variables):
        FragileProbe.armed = True

    zx._component_registry["mc.box"] = fragile
    try:
        with pytest.warns(RuntimeWarning) as caught:
            _, results = run(box, ("a", "component", {"values": (1,)}), ("loss", "model", {"values": (0.5,)}),
                             random_samples=-1, callback_fn=arm)
    finally:
        FragileProbe.armed = False
    assert len(results) == 1 and Probe.log[0]["component"]["a"] == 1 and Probe.log[0]["loss"] == 0.5
    assert [str(w.message) for w in caught] == [
        "Component 'box' could not be reset after run. This can be caused by using positional arguments instead "
        "of keyword arguments when creating the parametric component (used kwargs: {'a': 0.5, 'b': 0.5}).",
        "Model 'FragileProbe' could not be reset after run. This can be caused by using positional arguments "
        "instead of keyword arguments when creating the parametric model (used kwargs: {'loss': 0.0}).",
    ]
    # a failed reset leaves the stored keywords empty
    model = box.models["probe"]
    assert box.parametric_kwargs == {} and model.parametric_kwargs == {} and model.loss == 0.5


def test_component_args_and_kwargs_reach_the_component_function(lib):
    made = []

    def build(a, b=0.5):
        made.append((a, b))
        return lib.box(a, b)

    run(build, ("b", "component", {"values": (1, 2)}), random_samples=-1, component_args=(0.25,),
        component_kwargs={"b": 9})
    # sampled values win over component_kwargs, which the reset uses again
    assert made == [(0.25, 9), (0.25, 1), (0.25, 2), (0.25, 9)]


def test_component_function(lib):
    made = []

    def build(a=0.5, b=0.5):
        made.append((a, b))
        return lib.box(a, b)

    returned, results = run(build, ("a", "component", {"values": (1, 2)}), random_samples=-1,
                            component_kwargs={"b": 7})
    assert made == [(0.5, 7), (1, 7), (2, 7), (0.5, 7)]
    assert [r["component"] for r in Probe.log] == [{"a": 1, "b": 7}, {"a": 2, "b": 7}]

    made.clear()
    run(build, random_samples=2)
    assert made == [(0.5, 0.5)]

    with pytest.raises(TypeError, match=exact("Return object from 'component' function must be a Component instance.")):
        run(lambda: None)

    def bare(a=0.5):
        box = lib.box(a)
        if made:
            box.remove_model("probe")
        made.append(a)
        return box

    made.clear()
    with pytest.raises(RuntimeError, match=exact("Component 'box' has no active optical model after update.")):
        run(bare, ("a", "component", {"values": (1, 2)}), random_samples=-1)


# --- Job window and progress ----------------------------------------------


def progress(text):
    return [line for line in text.splitlines() if line.startswith(("Starting sample", "Sample", "All samples"))]


@pytest.mark.parametrize(
    "jobs, expected",
    [
        (1, ["Starting sample 1 of 3\u2026", "Sample 1 done.", "Starting sample 2 of 3\u2026", "Sample 2 done.",
             "Starting sample 3 of 3\u2026", "Sample 3 done.", "All samples done!"]),
        (2, ["Starting sample 1 of 3\u2026", "Starting sample 2 of 3\u2026", "Sample 1 done.", "Sample 2 done.",
             "Starting sample 3 of 3\u2026", "Sample 3 done.", "All samples done!"]),
        (0, ["Starting sample 1 of 3\u2026", "Starting sample 2 of 3\u2026", "Starting sample 3 of 3\u2026",
             "Sample 1 done.", "Sample 2 done.", "Sample 3 done.", "All samples done!"]),
    ],
)
def test_job_window_and_progress(lib, capfd, jobs, expected):
    events = []
    Probe.behaviour = {"polls": 1, "events": events}
    box = lib.box()
    _, results = run(box, uniform("a"), random_samples=3, parallel_jobs=jobs, show_progress=True)
    assert progress(capfd.readouterr().out) == expected
    assert len(results) == 3 and all(isinstance(r[-1], SMatrix) for r in results)
    in_flight, most = 0, 0
    for kind, _ in events:
        in_flight += 1 if kind == "start" else -1
        most = max(most, in_flight)
    assert most == (jobs or 3) and in_flight == 0


def test_no_progress_for_an_empty_plan(lib, capfd):
    assert run(lib.box(), show_progress=True) == ([], [])
    assert progress(capfd.readouterr().out) == []


@pytest.mark.parametrize(
    "final, error, message",
    [
        ("Success", RuntimeError, exact(
            "Model status 'message' must be one of 'success', 'error', or 'running' (found 'Success')."
        )),
        ("error", RuntimeError, "^Model run resulted in error"),
    ],
)
def test_runner_failures(lib, final, error, message):
    Probe.behaviour = {"final": final, "runner": True}
    box = lib.box()
    with pytest.raises(error, match=message):
        run(box, uniform("a"), random_samples=2)
    assert box.parametric_kwargs == {"a": 0.5, "b": 0.5}


# --- Argument checks ------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "'s_matrix' expects at least 2 positional arguments: component and frequencies."),
        ((FREQUENCIES,), {"corner_coverage": 1.0}, ValueError,
         "Argument 'corner_coverage' must be strictly between 0 and 1."),
        ((FREQUENCIES,), {"component_args": [1]}, TypeError, "Argument 'component_args' must be a tuple."),
        ((FREQUENCIES,), {"component_kwargs": None}, TypeError, "Argument 'component_kwargs' must be a dict."),
        ((FREQUENCIES,), {"model_kwargs": []}, TypeError, "Argument 'model_kwargs' must be a dict."),
        ((FREQUENCIES,), {"callback_fn": 3}, TypeError, "Argument 'callback_fn' must be callable."),
        ((FREQUENCIES,), {"random_seed": "1"}, TypeError, "Argument 'random_seed' must be an integer."),
        ((FREQUENCIES,), {"random_seed": 2**70}, OverflowError, None),
        ((FREQUENCIES,), {"unknown": 1}, TypeError, None),
    ],
)
def test_argument_errors(lib, args, kwargs, error, message):
    box = lib.box()
    with pytest.raises(error, match=None if message is None else exact(message)):
        zx.s_matrix(box, *args, **kwargs)


def test_component_and_model_resolution(lib):
    with pytest.raises(TypeError, match=exact(
        "Argument 'component' must be a Component instance or a callable that returns a Component instance."
    )):
        zx.s_matrix(3, FREQUENCIES)
    box = lib.box()
    box.add_model(Probe(), "optical_only", set_active="optical")
    box.remove_model("probe")
    with pytest.raises(RuntimeError, match=exact("Component 'box' has no active electrical model.")):
        zx.s_matrix(box, [1e12, 2e14])
    returned, results = zx.s_matrix(box, FREQUENCIES, corner_coverage=0.999, random_samples=1, show_progress=False)
    assert returned == [] and len(results) == 1 and len(results[0]) == 1



def test_runs_keep_no_references(lib):
    import sys

    box = lib.box()
    variable = RandomVariable("a", parent=box, value_range=(0, 1))
    spec = ((None, "X"), {"model_updates": [RandomVariable("d", values=(1, 2))]})

    def once():
        Probe.log.clear()
        run(box, variable, spec, random_samples=3, callback_fn=lambda c, v: None)
        with pytest.raises(ZeroDivisionError):
            run(box, variable, random_samples=2, callback_fn=lambda c, v: 1 / 0)

    once()
    model = box.models["probe"]
    counts = [sys.getrefcount(o) for o in (box, variable, spec, model)]
    for _ in range(20):
        once()
    assert [sys.getrefcount(o) for o in (box, variable, spec, model)] == counts


# --- Every kind of model a component can run

ELECTRICAL = [1e9, 5e9, 2e10]


class RCLowPass(zx.LumpedModel):
    """The README's RC low-pass: series resistor from "in" to "out",
    capacitor from "out" to ground."""

    def __init__(self, *, resistance, capacitance=1e-12, **kwargs):
        super().__init__(resistance=resistance, capacitance=capacitance, **kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        g = 1 / self.parametric_kwargs["resistance"]
        y = 2j * np.pi * np.asarray(frequencies) * self.parametric_kwargs["capacitance"]
        ones = np.ones(len(frequencies))
        return zx.MNAMatrix(frequencies, {("in", "in"): g * ones, ("out", "out"): g + y,
                                          ("in", "out"): -g * ones, ("out", "in"): -g * ones})


class SeriesResistor(Model):
    """A series resistor between two 50-ohm ports, given as S parameters
    through a runner."""

    def __init__(self, *, resistance):
        super().__init__(resistance=resistance)

    def start(self, component, frequencies, **kwargs):
        r = self.parametric_kwargs["resistance"]
        through, back = [100 / (100 + r)] * len(frequencies), [r / (100 + r)] * len(frequencies)
        matrix = SMatrix(frequencies, {("in@0", "in@0"): back, ("out@0", "out@0"): back,
                                       ("in@0", "out@0"): through, ("out@0", "in@0"): through})
        return Runner(matrix, polls=1)


MODEL_KINDS = {
    "LumpedModel": lambda: RCLowPass(resistance=50.0, port_map={"in": ("in", 50.0), "out": ("out", 50.0)}),
    "Model": lambda: SeriesResistor(resistance=50.0),
}


def test_every_model_kind_of_the_module_is_covered():
    kinds = {name for name, value in vars(zx).items() if isinstance(value, type) and issubclass(value, zx.Model)}
    assert kinds == {"Model", "LumpedModel"} == set(MODEL_KINDS) and zx.Model in zx.LumpedModel.__mro__


@pytest.mark.parametrize("kind", MODEL_KINDS)
@pytest.mark.parametrize(
    "variables, plan",
    [
        pytest.param(lambda model: [("resistance", "model", {"value": 50.0, "stdev": 5.0})],
                     {"random_samples": 4}, id="named, random"),
        pytest.param(lambda model: [RandomVariable("resistance", parent=model, value=50.0, stdev=5.0)],
                     {"corner_samples": -1}, id="RandomVariable, corners"),
        pytest.param(lambda model: [("resistance", model, {"value_range": (40.0, 60.0)})],
                     {"corner_samples": 2, "random_samples": 2}, id="the model, corners and random"),
        pytest.param(lambda model: setattr(model, "random_variables",
                                           [RandomVariable("resistance", values=(30.0, 45.0, 70.0))]) or [],
                     {"random_samples": -1}, id="its own, combinations"),
    ],
)
def test_samples_of_every_model_kind_match_a_direct_run(lib, kind, variables, plan):
    component = Component("rc", lib.technology)
    model = MODEL_KINDS[kind]()
    component.add_model(model, "rc")
    returned, results = zx.s_matrix(component, ELECTRICAL, *variables(model), show_progress=False, random_seed=5,
                                    **plan)
    assert [v.name for v in returned] == ["resistance"]
    drawn = [row[0] for row in results]
    assert len(drawn) >= 2 and len(set(drawn)) == len(drawn)
    throughs = {row[-1].elements[("in@0", "out@0")][0] for row in results}
    assert len(throughs) == len(drawn)
    assert model.parametric_kwargs["resistance"] == 50.0 and component.models["rc"] is model
    for value, matrix in ((row[0], row[-1]) for row in results):
        model.update(resistance=value)
        direct = component.s_matrix(ELECTRICAL, show_progress=False)
        assert matrix.elements.keys() == direct.elements.keys()
        for key, values in direct.elements.items():
            np.testing.assert_allclose(matrix.elements[key], values, rtol=1e-14, atol=0)
    model.update(resistance=50.0)
