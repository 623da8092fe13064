"""Native step entries: the entry tuple checks, the key-array checks, the
rule that picks an object's native entry, and the failure report."""
import textwrap

import numpy as np
import pytest

import zelphane.extension as zx
from helpers import run_in_child


@pytest.fixture
def model():
    return zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}), 1.0)


def test_call_through_the_entry_matches_step_single(model):
    twin = model.copy()
    entry = zx._native_entry(model)
    assert entry == model._native_step and entry[2:] == (None, None)
    a, b = np.zeros(2, complex), np.zeros(2, complex)
    for t, u in enumerate([1, 2j, -1]):
        zx._native_step_call(entry, 2, np.array([u, 0], complex), a, t, True, False)
        twin.step_single(np.array([u, 0], complex), b)
        assert a.tolist() == b.tolist()


# An entry taken from a model, directly or through what steps it, then every
# other owner of the model's core dropped (the model initialised again or
# deleted, and the holder emptied or deleted): the entry must go on stepping
# that core, not what the memory holds next.
ENTRY_HOLDERS = {
    "model": ("entry = model._native_step", "", ""),
    "stepper bound to the model": (
        "s = Stepper(); s.bind_native(model._native_step[0], ['a', 'b'], context=model); entry = s._native_step",
        "s._native_step = None", "del s"),
    "kernel of the model": (
        "k = zx._CircuitKernel([(print, model._native_step, 2, None)], [], [], [(0, 0, 0), (1, 0, 1)], [], 2, 0.0, "
        "0.0, 1); entry = k._native_step",
        "k.__init__([], [], [], [], [], 0, 0.0, 0.0, 1)", "del k"),
}

FATES = {
    "initialised again": "model.__init__(zx.PoleResidueMatrix([-3.0], {('c', 'd'): [2.0, 0.0]}), 0.5)",
    "deleted": "del model",
}


@pytest.mark.parametrize("fate", list(FATES))
@pytest.mark.parametrize("holder", list(ENTRY_HOLDERS))
def test_an_entry_steps_its_core_after_the_model_is_initialised_again(holder, fate):
    take, empty, delete = ENTRY_HOLDERS[holder]
    out = run_in_child(textwrap.dedent("""
        import gc
        import numpy as np
        import zelphane.extension as zx

        class Stepper(zx.TimeStepper):
            pass

        model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}), 1.0)
        twin = model.copy()
        %s
        address = int(entry[1])
        %s
        %s
        gc.collect()
        # What the memory of a dropped core would hold next.
        junk = [zx.TimeDomainModel(zx.PoleResidueMatrix([-2.0] * 40, {("x", "y"): [9.0] * 41}), 0.1)
                for _ in range(50)]
        assert entry[1] == address and all(m._native_step[1] != address for m in junk)
        a, b = np.zeros(2, complex), np.zeros(2, complex)
        for t, u in enumerate([1, 2j, -1]):
            zx._native_step_call(entry, 2, np.array([u, 0], complex), a, t, True, False)
            twin.step_single(np.array([u, 0], complex), b)
            print(a.tolist() == b.tolist())
    """) % (take, FATES[fate], empty if fate == "initialised again" else delete), memory=2 << 30)
    assert out.split() == ["True"] * 3


# The context of an entry is an int: what callers do with ints works on it,
# and what keeps no core (a pickle, JSON, arithmetic) gives a plain int.
@pytest.mark.parametrize("holder", list(ENTRY_HOLDERS))
def test_an_entry_context_is_an_int(holder):
    import copy
    import ctypes
    import json
    import pickle

    class Stepper(zx.TimeStepper):
        pass

    model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}), 1.0)
    scope = {"zx": zx, "model": model, "Stepper": Stepper}
    exec(ENTRY_HOLDERS[holder][0], scope)
    entry = scope["entry"]
    address, context = entry[:2]
    assert isinstance(address, int) and isinstance(context, int)
    value = int(context)
    assert type(value) is int and value != 0
    assert context == value and hash(context) == hash(value) and entry == scope["entry"]
    assert type(context + 0) is int and context + 0 == value and context - 1 == value - 1
    assert ctypes.c_void_p(context).value == value
    echo = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda pointer: pointer)
    assert echo(context) == value and ctypes.c_void_p.from_param(context) is not None
    assert json.loads(json.dumps({"context": context})) == {"context": value}
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copied = pickle.loads(pickle.dumps(context, protocol))
        assert type(copied) is int and copied == value
    assert pickle.loads(pickle.dumps(entry))[:2] == (address, value)
    assert copy.copy(context) is context and copy.deepcopy(entry)[1] is context
    assert f"{context:x}" == f"{value:x}" and str(context) == str(value) and repr(context) == repr(value)
    # A plain int in its place steps the same core while the model lives.
    a, b = np.zeros(2, complex), np.zeros(2, complex)
    zx._native_step_call(entry, 2, np.array([1, 0], complex), a, 0, False, False)
    zx._native_step_call((address, value) + entry[2:], 2, np.array([1, 0], complex), b, 0, False, False)
    assert a.tolist() == b.tolist() and abs(a[1]) > 0


@pytest.mark.parametrize(
    "entry, error, message",
    [
        ([1, 0, None, None], TypeError, r"^'_native_step' must be a tuple \(address, context, state, cstate\)\.$"),
        ((1, 0, None), TypeError, None),
        ((0, 0, None, None), ValueError, r"^Native step address cannot be null\.$"),
        (("x", 0, None, None), TypeError, None),
        ((1, 0, np.zeros(2, np.float32), None), TypeError,
         r"^Native step 'state' must be None or a contiguous 1-D float64 array\.$"),
        ((1, 0, np.zeros((2, 2)), None), TypeError, "'state'"),
        ((1, 0, np.zeros(4)[::2], None), TypeError, "'state'"),
        ((1, 0, np.zeros(2, ">f8"), None), TypeError, "'state'"),
        ((1, 0, None, np.zeros(2)), TypeError,
         r"^Native step 'cstate' must be None or a contiguous 1-D complex128 array\.$"),
    ],
)
def test_entry_refusals(entry, error, message):
    with pytest.raises(error, match=message):
        zx._native_step_call(entry, 0, np.zeros(0, complex), np.zeros(0, complex), 0, True, False)


def test_read_only_state_is_refused():
    state = np.zeros(2)
    state.flags.writeable = False
    with pytest.raises(TypeError, match="'state'"):
        zx._native_step_call((1, 0, state, None), 0, np.zeros(0, complex), np.zeros(0, complex), 0, True, False)


def test_key_array_checks(model):
    entry = model._native_step
    good = np.zeros(2, complex)
    with pytest.raises(ValueError, match=r"^Argument 'size' cannot be negative\.$"):
        zx._native_step_call(entry, -1, good, good, 0, True, False)
    with pytest.raises(ValueError, match=r"^Array 'inputs' size \(3\) must match the number of keys \(2\)\.$"):
        zx._native_step_call(entry, 2, np.zeros(3, complex), good, 0, True, False)
    with pytest.raises(TypeError, match=r"^Argument 'outputs' must be a numpy array\.$"):
        zx._native_step_call(entry, 2, good, [0, 0], 0, True, False)
    # Native code reads and writes the values as they lie.
    swapped = np.zeros(2, ">c16")
    for inputs, outputs in ((swapped, good), (good, swapped)):
        with pytest.raises(ValueError, match=r"must be aligned and in native byte order\.$"):
            zx._native_step_call(entry, 2, inputs, outputs, 0, True, False)
    read_only = np.zeros(2, complex)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match=r"^Array 'outputs' must be writeable\.$"):
        zx._native_step_call(entry, 2, good, read_only, 0, True, False)
    zx._native_step_call(entry, 2, read_only, good, 0, True, False)


def test_entry_rule_follows_the_class_that_overrides_step_single():
    class Python(zx.TimeDomainModel):
        def step_single(self, *args):
            pass

    class Plain(zx.TimeDomainModel):
        pass

    m = zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]})
    assert zx._native_entry(Python(m, 1.0)) is None
    assert zx._native_entry(Plain(m, 1.0)) is not None
    assert zx._native_entry(object()) is None
    with pytest.raises(TypeError):
        zx._native_entry()
