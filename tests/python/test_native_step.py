"""Native step entries: the entry tuple checks, the key-array checks, the
rule that picks an object's native entry, and the failure report."""
import numpy as np
import pytest

import zelphane.extension as zx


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
