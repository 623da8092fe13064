"""TimeDomainModel: discrete-time runs of pole-residue matrices checked
against SciPy's first-order-hold discretisation, frequency-domain steady
states and Lagrange-interpolated delays; its views, copies, text, stored
forms and refusals."""
import copy
import json
import textwrap

import numpy as np
import pytest
from scipy.interpolate import lagrange
from scipy.signal import cont2discrete, lfilter

import zelphane.extension as zx
from helpers import run_in_child, run_limited, store_round_trip, store_round_trip_changed

DT = 1e-12
KEYS = ("P0@0", "P1@0")
ELEMENTS = [("P0@0", "P1@0"), ("P1@0", "P0@0"), ("P0@0", "P0@0")]


def random_matrix(rng, poles=6, delays=None):
    half = poles // 2
    p = -rng.uniform(0.5e11, 3e11, half) + 1j * rng.uniform(-8e11, 8e11, half)
    p = np.concatenate([p, np.conj(p)])
    residues = {
        key: np.concatenate([rng.normal(size=poles) * 1e11 + 1j * rng.normal(size=poles) * 1e11, [rng.normal()]])
        for key in ELEMENTS
    }
    return zx.PoleResidueMatrix(p, residues, delays=delays)


def foh_reference(matrix, inputs, dt):
    """Outputs per key: each pole discretised by SciPy with a first-order
    hold and filtered with lfilter, plus the constant term."""
    outputs = {key: np.zeros(len(next(iter(inputs.values()))), complex) for key in KEYS}
    for (source, target), r in matrix.residues.items():
        u = inputs[source]
        y = r[-1] * u
        for p, rn in zip(matrix.poles, r[:-1]):
            a, b, c, d, _ = cont2discrete(
                tuple(np.array([[v]], complex) for v in (p, 1, rn, 0)), dt, method="foh"
            )
            a, b, c, d = a[0, 0], b[0, 0], c[0, 0], d[0, 0]
            y = y + lfilter([d, c * b - d * a], [1, -a], u)
        outputs[target] += y
    return outputs


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_matches_first_order_hold_discretisation(seed):
    rng = np.random.default_rng(seed)
    matrix = random_matrix(rng, poles=2 * (seed + 1))
    model = zx.TimeDomainModel(matrix, DT)
    assert model.keys == KEYS
    inputs = {key: rng.normal(size=300) + 1j * rng.normal(size=300) for key in KEYS}
    # Zeros first: an input that starts late must not matter.
    inputs["P1@0"][:40] = 0
    expected = foh_reference(matrix, inputs, DT)
    result = model.step(zx.TimeSeries(inputs, DT, 7), show_progress=False)
    assert result.time_index == 7 and result.time_step == DT and len(result) == 300
    scale = max(np.abs(v).max() for v in expected.values())
    for key in KEYS:
        assert np.abs(result[key] - expected[key]).max() <= 1e-10 * scale

    # step_single agrees sample by sample with a fresh run.
    model.reset()
    out = np.zeros(2, complex)
    for t in range(50):
        model.step_single(np.array([inputs[k][t] for k in KEYS]), out)
        assert np.abs(out - [result[k][t] for k in KEYS]).max() <= 1e-12 * scale


def test_steady_states_match_the_matrix():
    rng = np.random.default_rng(5)
    matrix = random_matrix(rng, delays={("P0@0", "P1@0"): 7.3 * DT, ("P1@0", "P0@0"): 2 * DT})
    model = zx.TimeDomainModel(matrix, DT)
    n = 4000
    # Constant input: the matrix at f = 0.
    result = model.step(zx.TimeSeries({"P0@0": np.ones(n)}, DT), show_progress=False)
    at_zero = matrix([0.0])
    assert result["P1@0"][-1] == pytest.approx(at_zero[("P0@0", "P1@0")][0], rel=1e-9)
    assert result["P0@0"][-1] == pytest.approx(at_zero[("P0@0", "P0@0")][0], rel=1e-9)

    # CW input exp(-i 2 pi f t): the matrix at f, up to the second-order
    # error of a linear input between samples.
    model.reset()
    f = 2e9
    t = np.arange(n) * DT
    cw = np.exp(-2j * np.pi * f * t)
    result = model.step(zx.TimeSeries({"P1@0": cw}, DT), show_progress=False)
    at_f = matrix([f])[("P1@0", "P0@0")][0]
    assert result["P0@0"][-1] / cw[-1] == pytest.approx(at_f, rel=2 * (2 * np.pi * f * DT) ** 2)


@pytest.mark.parametrize("delay", [3.0, 0.25, 0.5, 1.5, 3.25, 6.8])
def test_delayed_impulse_response_is_lagrange_weighted_shift(delay):
    rng = np.random.default_rng(11)
    plain = random_matrix(rng)
    residues = plain.residues
    delayed = zx.PoleResidueMatrix(plain.poles, residues, delays={key: delay * DT for key in residues})
    n = 60
    impulse = zx.TimeSeries({"P0@0": np.r_[1.0, np.zeros(n - 1)]}, DT)
    y = zx.TimeDomainModel(plain, DT).step(impulse, show_progress=False)["P1@0"]
    got = zx.TimeDomainModel(delayed, DT).step(impulse, show_progress=False)["P1@0"]

    steps, fraction = int(np.floor(delay)), delay - np.floor(delay)
    shifted = lambda k: np.r_[np.zeros(k), y[: n - k]] if k >= 0 else np.r_[y[-k:], np.zeros(-k)]
    if fraction == 0:
        expected = shifted(steps)
    elif steps == 0:
        expected = (1 - fraction) * y + fraction * shifted(1)
    else:
        # Nodes y[k - s + 1], y[k - s], y[k - s - 1], y[k - s - 2] at 0, 1, 2, 3,
        # read at 1 + f.
        weights = [lagrange([0, 1, 2, 3], np.eye(4)[i])(1 + fraction) for i in range(4)]
        expected = sum(w * shifted(steps - 1 + i) for i, w in enumerate(weights))
    assert np.abs(got - expected).max() <= 1e-12 * np.abs(y).max()
    model = zx.TimeDomainModel(delayed, DT)
    assert model._delay_split == {key: (steps, pytest.approx(fraction)) for key in residues}
    assert model.path_delays == {key: steps - 1 if fraction and steps else steps for key in residues}


def test_views_of_a_delayed_pole_free_model():
    m = zx.PoleResidueMatrix([], {("a", "b"): [2.0], ("b", "a"): [0.5j], ("a", "a"): [0]}, delays={("b", "a"): 0.5})
    model = zx.TimeDomainModel(m, 1.0)
    assert model.keys == ("a", "b")
    assert model._stateless is False
    # A fraction below one sample reaches the output within the sample by w0.
    assert model._direct_matrix.tolist() == [[0, 0.25j], [2, 0]]
    assert model.path_delays == {("a", "b"): 0, ("b", "a"): 0}
    out = np.zeros(2, complex)
    model.step_single(np.array([1, 2], complex), out)
    assert out.tolist() == [0.5j, 2]
    model.step_single(np.array([0, 0], complex), out)
    assert out.tolist() == [0.5j, 0]
    stateless = zx.TimeDomainModel(zx.PoleResidueMatrix([], {("a", "b"): [3.0]}), 1.0)
    assert stateless._stateless is True and stateless._direct_matrix.tolist() == [[0, 0], [3, 0]]
    empty = zx.TimeDomainModel(zx.PoleResidueMatrix([], {}), 1.0)
    assert empty.keys == () and empty._direct_matrix is None and empty.path_delays == {}


def test_update_state_false_does_not_advance():
    rng = np.random.default_rng(2)
    model = zx.TimeDomainModel(random_matrix(rng, delays={("P0@0", "P1@0"): 2.5 * DT}), DT)
    x = np.array([1 + 1j, -0.5], complex)
    out = np.zeros(2, complex)
    for _ in range(5):
        model.step_single(x, out)
    a, b, c = np.zeros(2, complex), np.zeros(2, complex), np.zeros(2, complex)
    model.step_single(x, a, update_state=False)
    model.step_single(x, b, update_state=False)
    model.step_single(x, c)
    assert a.tolist() == b.tolist() == c.tolist()


def test_time_step_changes_and_refusals():
    m = zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.0]}, delays={("a", "b"): 3.0})
    model = zx.TimeDomainModel(m, 1.0)
    series = zx.TimeSeries({"a": np.ones(6)}, 1.0)
    first = model.step(series, show_progress=False)["b"]
    model.time_step = 1.0  # the same step changes nothing
    model.time_step = 0.5
    assert model._delay_split == {("a", "b"): (6, 0.0)}
    with pytest.raises(ValueError, match=r"^Cannot have negative 'time_step'\.$"):
        model.time_step = -1.0
    with pytest.raises(ValueError, match=r"^Cannot have NaN 'time_step'\.$"):
        model.time_step = float("nan")
    with pytest.raises(TypeError):
        model.time_step = "x"
    with pytest.raises(TypeError):
        del model.time_step
    assert model.time_step == 0.5
    model.time_step = 0.0
    assert model._direct_matrix is None and model._stateless is False
    for call in (lambda: model.step(series), lambda: model.step_single(np.zeros(2, complex), np.zeros(2, complex))):
        with pytest.raises(TypeError, match=r"^Time-stepping requires the attribute 'time_step' to be positive\.$"):
            call()
    model.time_step = 1.0
    model.reset()
    assert model.step(series, show_progress=False)["b"].tolist() == first.tolist()
    # The native entry reports a zero step through its failure code.
    model.time_step = 0.0
    with pytest.raises(RuntimeError, match=r"^Native step failed with code 1 at time index 4\.$"):
        zx._native_step_call(model._native_step, 2, np.zeros(2, complex), np.zeros(2, complex), 4, True, False)
    assert model._native_error == "Time-stepping requires setting 'time_step' non zero."


def test_delay_lines_beyond_memory_are_memory_errors():
    # A time step tiny next to a delay asks for lines that no machine holds
    # (refused before any is made, with the count) or that this child may
    # not take (refused by the allocator); a stored record changed that way
    # is refused the same way, and the model keeps stepping where it was.
    out = run_limited(
        """
        import json, os, tempfile
        import numpy as np
        m = zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]}, delays={("a", "b"): 1.0})
        def refused(make):
            try:
                make()
            except MemoryError as error:
                return str(error)
            return "built"
        print(refused(lambda: zx.TimeDomainModel(m, 1e-16)))
        print(refused(lambda: zx.TimeDomainModel(m, 5e-10)) != "built")  # 2e9 samples, 32 GB
        model = zx.TimeDomainModel(m, 0.25)
        series = zx.TimeSeries({"a": np.ones(3)}, 0.25)
        model.step(series, show_progress=False)
        for step in (1e-16, 5e-10):
            def change():
                model.time_step = step
            print(refused(change) != "built", model.time_step)
        _, data = zx._export(model)
        document = json.loads(data)
        document["data"][model._id]["time_step"] = 1e-16
        print(refused(lambda: zx._import(byte_repr=json.dumps(document).encode()))[:60])
        path = os.path.join(tempfile.mkdtemp(), "model.qlf")
        zx.write_qlf(path, model)
        raw = bytearray(open(path, "rb").read())
        at = raw.index(np.float64(0.25).tobytes())
        raw[at:at + 8] = np.float64(1e-16).tobytes()
        open(path, "wb").write(bytes(raw))
        print(refused(lambda: zx.load_full_qlf(path))[:60])
        print(model.step(series, show_progress=False)["b"].shape)
        """,
        memory=512 << 20,
    )
    lines = out.splitlines()
    need = "The delays of the model need 10000000000000000 samples of delay line at a time step of 1e-16 s, "
    assert lines[0] == need + "more than the memory of this machine holds."
    assert lines[1:4] == ["True", "True 0.25", "True 0.25"]
    assert lines[4] == need[:60] and lines[5] == need[:60]
    assert lines[6] == "(3,)"


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, 1e-12), TypeError, r"^Argument 'pole_residue_matrix' must be a PoleResidueMatrix instance\.$"),
        (("m", -1e-12), ValueError, r"^Cannot have negative 'time_step'\.$"),
        (("m", float("nan")), ValueError, r"^Cannot have NaN 'time_step'\.$"),
        (("m", "x"), TypeError, None),
    ],
)
def test_construction_errors(args, error, message):
    m = zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.0]})
    with pytest.raises(error, match=message):
        zx.TimeDomainModel(*(m if a == "m" else a for a in args))


def test_argument_errors():
    model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.0]}), 1.0)
    good = np.zeros(2, complex)
    cases = [
        ((np.zeros(2), good), TypeError, r"^Array 'inputs' must be complex \(np.complex128\)\. Use array.astype"),
        ((np.zeros(3, complex), good), ValueError, r"^Array 'inputs' size \(3\) must match the number of keys \(2\)\.$"),
        (([0, 0], good), TypeError, r"^Argument 'inputs' must be a numpy array\.$"),
        ((np.zeros((2, 1), complex), good), ValueError, r"^Array 'inputs' must be 1-dimensional\.$"),
        ((np.zeros(4, complex)[::2], good), ValueError, r"^Array 'inputs' must be contiguous\.$"),
        ((good, np.zeros(1, complex)), ValueError, r"^Array 'outputs' size \(1\)"),
    ]
    for args, error, message in cases:
        with pytest.raises(error, match=message):
            model.step_single(*args)
    frozen = np.zeros(2, complex)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        model.step_single(good, frozen)
    with pytest.raises(ValueError, match=r"^The number of time steps cannot be negative\.$"):
        model.step(None, steps=-1, time_step=1e-12)
    with pytest.raises(ValueError, match=r"^The duration of the time step must be positive\.$"):
        model.step(None, steps=10, time_step=0)
    with pytest.raises(ValueError, match=r"^The duration of the time step must be positive\.$"):
        model.step()
    with pytest.raises(TypeError, match=r"^Argument 'inputs' must be a TimeSeries instance or None\.$"):
        model.step(5)
    with pytest.raises(MemoryError):
        model.step(None, 2**62, 1.0)
    zero = model.step(None, steps=5, time_step=1e-12, show_progress=False)
    assert zero.time_index == 0 and zero.time_step == 1e-12 and len(zero) == 5
    assert zero._raw_data[0] == ["a", "b"] and not zero._raw_data[1].any()
    with pytest.warns(RuntimeWarning, match=r"^Input keys not in 'keys' are being ignored: \[x, y\]$"):
        model.step(zx.TimeSeries({"x": [1], "a": [1], "y": [2]}, 1.0), show_progress=False)


def test_progress_lines(capfd):
    model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.0]}), 1.0)
    model.step(zx.TimeSeries({"a": [1, 2, 3]}, 1.0))
    out = capfd.readouterr().out
    assert out == "Starting\u2026\rProgress: 0/3\rProgress: 3/3\n"
    model.step(zx.TimeSeries({"a": [1, 2, 3]}, 1.0), show_progress=False)
    assert capfd.readouterr().out == ""


def test_copies_equality_and_text():
    m = zx.PoleResidueMatrix([-1 + 2j, -1 - 2j], {("a", "b"): [1, 1, 0], ("b", "a"): [0.5, 0.5, 0.1]})
    model = zx.TimeDomainModel(m, 0.5)
    model.properties["tag"] = 1
    twin = model.copy()
    assert twin == model and twin is not model and twin._id != model._id
    assert twin.pole_residue_matrix is not model.pole_residue_matrix
    assert model.pole_residue_matrix is m
    assert twin.properties["tag"] == model.properties["tag"]
    assert copy.copy(model) == model and copy.deepcopy(model) == model and model.__deepcopy__(1, x=2) == model
    series = zx.TimeSeries({"a": [1, 0.5, 0]}, 0.5)
    model.step(series, show_progress=False)
    assert twin != model
    twin.step(series, show_progress=False)
    assert twin == model
    assert model.reset() is model
    assert (model == 3) is False and model.__lt__(model) is NotImplemented
    with pytest.raises(TypeError):
        model < model

    assert str(model) == "Time-domain model with 2 poles and 2 ports"
    fresh = zx.TimeDomainModel(zx.PoleResidueMatrix([], {("a", "b"): [2.0]}, delays={("a", "b"): 1.0}), 1.0)
    out = np.zeros(2, complex)
    fresh.step_single(np.array([0.5 - 1e-12j, 0], complex), out)
    assert repr(fresh) == (
        "TimeDomainModel(pole_residue_matrix=" + repr(fresh.pole_residue_matrix) + ", state={a: [0.5-1e-12j]}, "
        "output={('a', 'b'): [1-2e-12j]}, time_step=1)"
    )


def test_stored_forms_continue_stepping():
    rng = np.random.default_rng(9)
    model = zx.TimeDomainModel(random_matrix(rng, delays={("P0@0", "P1@0"): 3.6 * DT}), DT)
    model.properties["note"] = "x"
    first = zx.TimeSeries({k: rng.normal(size=20) + 0j for k in KEYS}, DT)
    second = zx.TimeSeries({k: rng.normal(size=20) + 0j for k in KEYS}, DT, 20)
    model.step(first, show_progress=False)
    (back,) = store_round_trip(model)
    assert back == model and back.properties["note"] == model.properties["note"]
    assert back.step(second, show_progress=False) == model.step(second, show_progress=False)

    _, data = zx._export(model)
    form = json.loads(data)["data"][model._id]
    assert form["type"] == 29 and form["type_version"] == "0.0" and form["time_step"] == DT
    assert [entry[0] for entry in form["state"]] == list(KEYS)
    assert all(len(values) == 7 for _, values in form["state"])
    assert [len(values) for _, values in form["output"]] == [0, 5, 0]

    new = zx.TimeDomainModel(random_matrix(rng), DT)
    _, data = zx._export(new)
    form = json.loads(data)["data"][new._id]
    assert form["state"] == [] and all(values == [] for _, values in form["output"])


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda f: f.update(type="TimeDomainModel"), RuntimeError),
        (lambda f: f.update(type=28), RuntimeError),
        (lambda f: f.pop("output"), RuntimeError),
        (lambda f: f.update(state=[["P0@0", [[1]]]]), RuntimeError),
        (lambda f: f.update(state=5), RuntimeError),
    ],
)
def test_store_reader_refusals(change, error):
    model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.0]}), 1.0)
    with pytest.raises(error):
        store_round_trip_changed(model, change)


def test_uninitialized_model():
    bare = zx.TimeDomainModel.__new__(zx.TimeDomainModel)
    message = r"^'TimeDomainModel' object is not initialized\.$"
    for use in (
        repr,
        str,
        lambda x: x.keys,
        lambda x: x.time_step,
        lambda x: x.pole_residue_matrix,
        lambda x: x.path_delays,
        lambda x: x._direct_matrix,
        lambda x: x._delay_split,
        lambda x: x._stateless,
        lambda x: x._native_step,
        lambda x: x._native_error,
        lambda x: x.properties,
        lambda x: x._id,
        lambda x: x.copy(),
        lambda x: x.reset(),
        lambda x: x.step(),
        lambda x: x.step_single(np.zeros(0, complex), np.zeros(0, complex)),
        lambda x: x == x,
    ):
        with pytest.raises(RuntimeError, match=message):
            use(bare)
    with pytest.raises(RuntimeError, match=message):
        bare.time_step = 1.0


# Reads of a model while another thread steps it natively, by the model's own
# run and by a stepper bound to it. A read counts when the model refuses a
# step just before and just after it within one and the same run.
READ_WHILE_STEPPED = """
import os, tempfile, threading
import numpy as np
import zelphane.extension as zx

model = zx.TimeDomainModel(zx.PoleResidueMatrix([-1e9], {("a", "b"): [1e9, 0.0]}), 1e-12)
other = model.copy()
stepper = type("Stepper", (zx.TimeStepper,), {})()
stepper.bind_native(model._native_step[0], ["a", "b"], context=model)
series = zx.TimeSeries({"a": np.ones(1_000_000)}, 1e-12)
path = os.path.join(tempfile.mkdtemp(), "model.qlf")
reads = {
    "==": lambda: model == other,
    "!= (other first)": lambda: other != model,
    "repr": lambda: repr(model),
    "_native_error": lambda: model._native_error,
    "store": lambda: zx._export(model),
    "qlf": lambda: zx.write_qlf(path, model),
}
runner = {"model": lambda: model.step(series, show_progress=False),
          "stepper": lambda: stepper.step(series, show_progress=False)}[RUNNER]
runs, done = [0], threading.Event()

def stepping():
    while not done.is_set():
        runner()
        runs[0] += 1

def stepped():
    try:
        model.step_single(np.zeros(2, complex), np.zeros(2, complex), update_state=False)
        return False
    except RuntimeError as error:
        assert "being stepped" in str(error), error
        return True

thread = threading.Thread(target=stepping)
thread.start()
for name, read in reads.items():
    while True:
        before = runs[0]
        if not stepped():
            continue
        try:
            read()
            outcome = "read"
        except RuntimeError as error:
            outcome = str(error)
        if stepped() and runs[0] == before:
            break
    print(name, outcome, sep="|")
done.set()
thread.join()
# Once no run holds the model, it reads as before.
assert model == model and repr(model).startswith("TimeDomainModel(") and model._native_error is None
zx._export(model)
zx.write_qlf(path, model)
"""


@pytest.mark.parametrize("runner", ["model", "stepper"])
def test_reads_refused_while_stepped_natively(runner):
    out = run_in_child(f"RUNNER = {runner!r}\n" + READ_WHILE_STEPPED, timeout=240)
    outcomes = dict(line.split("|") for line in out.splitlines())
    assert len(outcomes) == 6
    refused = "The state of a TimeDomainModel cannot be read while it is being stepped."
    assert outcomes == dict.fromkeys(outcomes, refused)


def test_subclass_overriding_step_single_runs_in_python():
    class Doubling(zx.TimeDomainModel):
        def step_single(self, inputs, outputs, time_index=0, update_state=True, shutdown=False):
            super().step_single(inputs, outputs, time_index, update_state, shutdown)
            outputs *= 2

    m = zx.PoleResidueMatrix([-1.0], {("a", "b"): [1.0, 0.5]})
    series = zx.TimeSeries({"a": [1, 2, 3]}, 1.0)
    plain = zx.TimeDomainModel(m, 1.0).step(series, show_progress=False)
    doubled = Doubling(m, 1.0).step(series, show_progress=False)
    assert np.allclose(doubled["b"], 2 * plain["b"], rtol=0, atol=0)
    assert zx._native_entry(Doubling(m, 1.0)) is None
    assert zx._native_entry(zx.TimeDomainModel(m, 1.0))[2:] == (None, None)


def test_interrupted_run_keeps_completed_state():
    out = run_in_child(
        textwrap.dedent("""
        import signal, threading, numpy as np
        import zelphane.extension as zx
        m = zx.PoleResidueMatrix([-1e9], {("a", "b"): [1e9, 0.0]})
        model = zx.TimeDomainModel(m, 1e-12)
        series = zx.TimeSeries({"a": np.ones(30_000_000)}, 1e-12)
        threading.Timer(0.3, lambda: signal.raise_signal(signal.SIGINT)).start()
        try:
            model.step(series, show_progress=False)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
        model.time_step = 2e-12  # no run is holding the model any more
        """),
        timeout=60,
    )
    assert out.split() in (["interrupted"], ["finished"])
