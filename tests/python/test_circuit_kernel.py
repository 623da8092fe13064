"""_CircuitKernel: construction checks, the flow-order plan and its views,
stepping with delay lines, mode factors, fused native members and
zero-delay loops (lagged, linear and Newton) checked against closed forms,
SciPy's lfilter and brentq, and the kernel bound as one native step."""
import gc
import math
import textwrap
import weakref

import numpy as np
import pytest

import zelphane.extension as zx
from helpers import run_in_child

K = zx._CircuitKernel
TOL = 1e-13


class Stepper(zx.TimeStepper):
    """A plain stepper around a bound native step."""


def kernel(instances, connections=(), externals=(), monitors=(), num_keys=0, max_iterations=20, mode_factors=(),
           abs_tolerance=TOL, rel_tolerance=TOL, **kwargs):
    return K(list(instances), list(mode_factors), list(connections), list(externals), list(monitors), num_keys,
             abs_tolerance, rel_tolerance, max_iterations, **kwargs)


def python(f, size, paths=None):
    """An instance whose step writes f(inputs) into its outputs."""
    def step(inputs, outputs, time_index, update_state, shutdown):
        outputs[:] = f(inputs)
    return (step, None, size, paths)


def noop(inputs, outputs, time_index, update_state, shutdown):
    pass


def run(k, samples, num_keys=None, update=True):
    """Steps `k` over rows of key values; returns the output rows."""
    num_keys = len(samples[0]) if num_keys is None else num_keys
    results = []
    for t, row in enumerate(samples):
        out = np.full(num_keys, np.nan, complex)
        k.step(np.asarray(row, complex), out, t, update, False)
        results.append(out)
    return np.array(results)


def filter_native(b0, a1, gain=1.0):
    """A built-in one-pole filter y = b0 x - a1 y[-1] (input port 0, output
    port 1), as its native step tuple with its own state array."""
    state = np.zeros(10 + 1 + 1 + 0 + 1)
    state[[0, 1, 7, 8]] = [1, gain, 1, 1]
    state[10], state[11] = b0, a1
    s = Stepper()
    s.bind_native("filter", [0, 1], state)
    return s._native_step


def filter_chain(n, b0=0.5, a1=-0.5, fuse=True, delays=(), stateless_gain=None):
    instances = [(noop, filter_native(b0, a1), 2, [(0, 1, 0)]) for _ in range(n)]
    connections = [(i, 1, i + 1, 0) for i in range(n - 1)]
    return kernel(instances, connections, [(0, 0, 0), (1, n - 1, 1)], num_keys=2, fuse=fuse, delays=list(delays))


# ---- construction ----

def good(**changes):
    arguments = dict(instances=[python(lambda x: x, 2)], mode_factors=[], connections=[], externals=[],
                     monitors=[], num_keys=1, abs_tolerance=0.0, rel_tolerance=0.0, max_iterations=5)
    arguments.update(changes)
    return arguments


@pytest.mark.parametrize("changes, error, message", [
    ({"instances": 5}, TypeError, "Expected a sequence of tuples."),
    ({"instances": [[noop, None, 1, None]]}, TypeError, "Expected a sequence of tuples."),
    ({"instances": [(5, None, 1, None)]}, TypeError,
     r"Argument 'instances' must hold \(callable, native, size, paths\) tuples."),
    ({"instances": [(noop, None, -1, None)]}, TypeError, "must hold"),
    ({"instances": [(noop, None, 2, [(0, 2, 0)])]}, ValueError, r"Invalid path \(0, 2, 0\) for instance 0."),
    ({"instances": [(noop, None, 2, [(0, 1, -1)])]}, ValueError, r"Invalid path \(0, 1, -1\) for instance 0."),
    ({"instances": [(noop, None, 2, 7)]}, TypeError, "Expected a sequence of tuples."),
    ({"mode_factors": [(0, 2, 1j)]}, ValueError, r"Instance port \(0, 2\) out of range."),
    ({"connections": [(0, 1, 1, 0)]}, ValueError, r"Instance port \(1, 0\) out of range."),
    ({"connections": [(0, 1, 0)]}, TypeError, None),
    ({"externals": [(1, 0, 0)]}, ValueError, "External index 1 out of range."),
    ({"externals": [(-1, 0, 0)]}, ValueError, "External index -1 out of range."),
    ({"monitors": [(0, 0, 3, True)]}, ValueError, r"Instance port \(0, 3\) out of range."),
    ({"monitors": [(1, 0, 0, True)]}, ValueError, "External index 1 out of range."),
    ({"monitors": [(0, 0, 0)]}, TypeError, None),
    ({"num_keys": -1}, ValueError, "Argument 'num_keys' cannot be negative."),
    ({"delays": [(0, 2, 1, 1)]}, ValueError, r"Instance port \(0, 2\) out of range."),
    ({"delays": [(0, 0, -1, 0)]}, ValueError, "Delays cannot be negative."),
    ({"delays": None}, TypeError, "Expected a sequence of tuples."),
    ({"directs": None}, TypeError, "Expected a sequence of tuples."),
    ({"activations": None}, TypeError, "Expected a sequence of tuples."),
    ({"stateless": None}, TypeError, "Expected a sequence of instance indices."),
    ({"stateless": ["a"]}, TypeError, None),
    ({"activations": [(0, 0, 5)]}, TypeError, "Activation inputs must be a sequence."),
    ({"activations": [(0, 0, [2])]}, ValueError, r"Instance port \(0, 2\) out of range."),
    ({"directs": [(0, np.zeros((3, 3)))]}, TypeError,
     r"Direct matrix of instance 0 must have shape \(2, 2\) or \(4, 4\)."),
    ({"instances": [python(lambda x: x, 0)], "stateless": [0]}, ValueError, r"Instance port \(0, 0\) out of range."),
    ({"instances": [python(lambda x: x, 0)], "directs": [(0, np.zeros((0, 0)))]}, ValueError,
     r"Instance port \(0, 0\) out of range."),
    ({"instances": [(noop, (1, 0, None), 2, None)]}, TypeError, None),
    ({"instances": [python(lambda x: x, 2, [(0, 1, 0)])], "directs": [(0, [[0, 1], [0, 0]])]}, ValueError,
     "Instance 0 declares a direct term from input 1 to output 0 without a zero-delay path."),
])
def test_construction_refusals(changes, error, message):
    arguments = good(**changes)
    with pytest.raises(error, match=message):
        K(**arguments)


def test_a_failed_init_keeps_the_kernel_and_a_good_one_replaces_it():
    k = K(**good(externals=[(0, 0, 0)]))
    before = k.plan
    with pytest.raises(ValueError):
        k.__init__(**good(num_keys=-1))
    assert k.plan["externals"] == before["externals"] == ((0, 0, 0),)
    k.__init__(**good(num_keys=3))
    assert k.plan["num_keys"] == 3 and k.plan["externals"] == ()


def test_a_fresh_object_answers_every_view_without_a_kernel():
    k = K.__new__(K)
    assert k.schedule is None and k.plan is None
    assert k.loops == [] and k.runs == [] and k.applied == [] and k.silent_outputs == []
    assert k.path_delays == {} and k.activated_by == {} and k.evaluations == 0
    assert k.failure is None and k.failure_message is None and k.inconsistent is None
    assert k.unconverged is None and k._native_step is None and k.reset() is None
    with pytest.raises(RuntimeError, match=r"^Uninitialized _CircuitKernel\.$"):
        k.step(np.zeros(0, complex), np.zeros(0, complex), 0, True, False)


def test_no_instances():
    k = kernel([], num_keys=2)
    assert k._native_step is not None and k.plan["instances"] == () and k.schedule == []
    out = np.ones(2, complex)
    k.step(np.ones(2, complex), out, 0, True, False)
    assert out.tolist() == [0, 0]


def test_settings_delay_layout_and_directs_in_the_plan():
    k = kernel([python(lambda x: x, 2), python(lambda x: x, 2, []), python(lambda x: x, 2, [(1, 0, 3)])],
               max_iterations=0, delays=[(0, 1, 0, 0), (1, 0, 2, 5), (1, 0, 1, 4)],
               directs=[(0, np.array([[1, np.inf], [2j, np.nan]])), (2, np.ones((4, 4))),
                        (2, np.zeros((4, 4), complex))],
               fuse=False)
    plan = k.plan
    assert plan["version"] == 1 and plan["max_iterations"] == 1 and plan["fuse"] is False
    first, second, third = plan["instances"]
    assert first["input_delays"] == (0, 0) and first["output_delays"] == (0, 0)
    assert second["input_delays"] == (1, 0) and second["output_delays"] == (4, 0)
    assert third["input_delays"] is None and third["paths"] == ((1, 0, 3),)
    assert first["paths"] is None and second["paths"] == () and second["direct"] is None
    # Complex (n, n): [a, -b; b, a] blocks; a non-finite element gives NaN.
    direct = first["direct"]
    assert direct[:2, :2].tolist() == [[1, 0], [0, 1]]
    assert np.isnan(direct[:2, 2:]).all() and np.isnan(direct[2:, 2:]).all()
    assert direct[2:, :2].tolist() == [[0, -2], [2, 0]]
    # A later entry replaces the matrix (the first would be refused: none of
    # its pairs passes within the sample).
    assert third["direct"].tolist() == [[0] * 4] * 4
def test_direct_terms_follow_paths_delays_silence_and_mode_factors():
    # Every pair declared: delayed and silent pairs are zeroed, not refused.
    k = kernel([python(lambda x: x, 2)], delays=[(0, 1, 1, 0)], activations=[(0, 0, [])],
               directs=[(0, np.array([[1, 2], [3, 4]]))])
    d = k.plan["instances"][0]["direct"]
    assert d[0:2].tolist() == [[0] * 4] * 2  # output 0 is silent
    assert d[2:4, 0:2].tolist() == [[3, 0], [0, 3]] and d[2:4, 2:4].tolist() == [[0] * 2] * 2  # input 1 delayed
    # A factor 2 on port 1 doubles input 1 -> output 0 and halves 0 -> 1.
    k = kernel([python(lambda x: x, 2)], mode_factors=[(0, 1, 2)], directs=[(0, np.array([[0, 1], [1, 0]]))])
    d = k.plan["instances"][0]["direct"]
    assert d[0, 2] == 2 and d[2, 0] == 0.5
    # A NaN on an effective pair stays; a zero or NaN block on an undeclared
    # pair is zeroed quietly.
    k = kernel([python(lambda x: x, 2, [(0, 1, 0)])], directs=[(0, np.array([[np.nan, 0], [np.nan, 0]]))])
    d = k.plan["instances"][0]["direct"]
    assert np.isnan(d[2, 0]) and d[0, 0] == 0 and not np.isnan(d).any(axis=1)[:2].any()


def test_a_stateless_or_direct_instance_without_ports_cannot_be_named():
    with pytest.raises(ValueError, match=r"Instance port \(1, 0\) out of range."):
        kernel([python(lambda x: x, 1), python(lambda x: x, 0)], stateless=[1])


# ---- planning ----

def test_chain_and_independent_units_are_scheduled_in_flow_order():
    ident = python(lambda x: x[::-1], 2)
    # 0 -> 1 -> 2 in a chain, 3 alone: [3], [0], [1], [2].
    k = kernel([ident] * 4, [(0, 1, 1, 0), (1, 1, 2, 0)])
    assert [s[0] for s in k.schedule] == [3, 0, 1, 2]
    assert all(commits and not loop for _, commits, loop in k.schedule)
    # Two independent instances: descending order.
    assert [s[0] for s in kernel([ident] * 2).schedule] == [1, 0]


def test_a_declared_delay_puts_the_consumer_in_the_commit_pass():
    k = kernel([python(lambda x: x, 1), (noop, None, 2, [(0, 1, 1)])], [(0, 0, 1, 0)])
    assert k.schedule == [(1, False, False), (0, True, False), (1, True, False)]
    plan = k.plan
    assert plan["commit_pass"] == (1,) and plan["instances"][1]["commit_pass"] is True
    assert plan["units"][1][2:4] == (False, True)  # commits False, last call


def test_units_split_by_zero_delay_inputs_and_merge_when_independent():
    # Two outputs with different zero-delay inputs, nothing joining them: one call.
    paths = [(0, 0, 0), (1, 1, 0)]
    k = kernel([(noop, None, 2, paths)])
    assert k.plan["units"] == ((0, (0, 1), True, True, ()),)
    # Output 0 feeds input 1 through another instance: two calls.
    k = kernel([(noop, None, 2, paths), python(lambda x: x, 1)], [(0, 0, 1, 0), (1, 0, 0, 1)])
    units = k.plan["units"]
    assert sorted(u[1] for u in units if u[0] == 0) == [(0,), (1,)]
    assert [s[0] for s in k.schedule] == [0, 1, 0] and k.loops == []


def test_ports_without_outputs_and_all_silent_instances_get_one_unit():
    k = kernel([python(lambda x: x, 0), (noop, None, 2, None)], delays=[(1, 0, 1, 1), (1, 1, 0, 1)])
    assert k.plan["units"] == ((0, (), True, True, ()), (1, (), True, True, ()))


def test_silence_and_activation():
    # 0 -> 1 -> 2 with rows: 0's output 1 is silent (no inputs listed), so
    # 1 and 2 become silent; a pair activating each other stays active.
    ident = python(lambda x: x[::-1], 2)
    k = kernel([ident] * 3, [(0, 1, 1, 0), (1, 1, 2, 0)], [(0, 2, 1)], num_keys=2,
               activations=[(0, 1, []), (1, 1, [0]), (2, 1, [0])])
    plan = k.plan
    assert [i["silent"] for i in plan["instances"]] == [(False, True), (False, True), (False, True)]
    assert k.silent_outputs == [0] and k.activated_by == {0: []} and k.path_delays == {}
    loop = kernel([ident] * 2, [(0, 1, 1, 0), (1, 1, 0, 0)], activations=[(0, 1, [0]), (1, 1, [0])])
    assert [i["silent"] for i in loop.plan["instances"]] == [(False, False)] * 2


def test_silence_is_the_least_fixed_point_on_long_chains():
    # A long chain whose silence travels against the instance order: the
    # worklist reaches the same answer as repeated sweeps.
    n = 2000
    ident = python(lambda x: x[::-1], 2)
    k = kernel([ident] * n, [(i + 1, 1, i, 0) for i in range(n - 1)],
               activations=[(n - 1, 1, [])] + [(i, 1, [0]) for i in range(n - 1)])
    assert all(i["silent"] == (False, True) for i in k.plan["instances"])


def test_path_delays_and_activated_by_of_the_documented_example():
    args = dict(externals=[(0, 0, 0), (1, 0, 1)], num_keys=2, activations=[(0, 1, [0])])
    k = kernel([(noop, None, 2, [(0, 1, 0)])], **args)
    assert k.path_delays == {(0, 1): 0} and k.activated_by == {1: [0]}
    k = kernel([(noop, None, 2, None)], **args)
    assert k.activated_by == {1: [0, 1]}


def test_path_delays_add_lines_and_declared_delays_and_keep_the_shortest():
    ident = (noop, None, 2, [(0, 1, 2)])
    # Key 0 -> instance 0 (delay 2, output line 3) -> instance 1 (input line 1,
    # path 2) -> key 1; a shortcut through instance 2 with delay 4.
    k = kernel([ident, ident, (noop, None, 2, [(0, 1, 4)])],
               [(0, 1, 1, 0), (0, 1, 2, 0), (2, 1, 1, 0)], [(0, 0, 0), (1, 1, 1), (2, 2, 0)], [(3, 0, 0, False)],
               num_keys=4, delays=[(0, 1, 0, 3), (1, 0, 1, 0)])
    # Key 0 reaches its own output only through path (0, 0), which is not
    # declared; key 3 only monitors and feeds nothing.
    assert k.path_delays == {(0, 1): 8, (0, 3): 0, (2, 1): 7}


def test_path_delays_beyond_the_counter_do_not_wrap():
    big = 2**63 - 1
    k = kernel([(noop, None, 2, [(0, 1, big)])] * 3, [(0, 1, 1, 0), (1, 1, 2, 0)], [(0, 0, 0), (1, 2, 1)],
               num_keys=2)
    assert k.path_delays == {(0, 1): 2**64 - 2}


def test_loop_detection_and_solvers():
    through = python(lambda x: x[::-1], 2)
    ring = dict(connections=[(0, 1, 1, 0), (1, 1, 0, 0)])
    assert kernel([through] * 2, **ring).loops == [((0, 1), "newton")]
    half = np.array([[0, 0.5], [0.5, 0]])
    linear = kernel([through] * 2, directs=[(0, half), (1, half)], **ring)
    assert linear.loops == [((0, 1), "linear")]
    loop = linear.plan["schedule"][0][3]
    assert loop["affine"] and loop["predictable"] == (True, True) and not loop["use_sparse"]
    lagged = kernel([through] * 2, directs=[(0, half), (1, half)], max_iterations=1, **ring)
    assert lagged.loops == [((0, 1), "lagged")] and lagged.plan["schedule"][0][3] is None
    one = np.array([[0, 1], [1, 0]])
    with pytest.raises(ValueError, match=r"^Zero-delay loop through instances 0, 1 has unit gain and no solution\.$"):
        kernel([through] * 2, directs=[(0, one), (1, one)], **ring)
    # A self-feeding unit is a loop; one without a direct matrix is Newton.
    single = kernel([through], [(0, 1, 0, 0)])
    assert single.loops == [((0,), "newton")] and single.plan["schedule"][0][3]["predictable"] is None


@pytest.mark.parametrize("edges, sparse", [(16, False), (17, True)])
def test_large_loops_factorise_sparsely(edges, sparse):
    through = python(lambda x: x[::-1], 2)
    half = np.array([[0, 0.5], [0.5, 0]])
    k = kernel([through] * edges, [(i, 1, (i + 1) % edges, 0) for i in range(edges)],
               directs=[(i, half) for i in range(edges)])
    loop = k.plan["schedule"][0][3]
    assert len(loop["loop"]) == edges and loop["use_sparse"] is sparse


# ---- stepping ----

def test_a_feed_forward_chain_of_python_instances():
    k = kernel([python(lambda x: [0, 2 * x[0]], 2), python(lambda x: [0, x[0] + 1j], 2)], [(0, 1, 1, 0)],
               [(0, 0, 0), (1, 1, 1)], [(2, 1, 0, False), (3, 0, 1, True)], num_keys=5)
    out = run(k, [[3, 0, 0, 0, 0]], 5)[0]
    assert out.tolist() == [0, 6 + 1j, 6, 6, 0]
    assert k.evaluations == 2


def test_python_steps_see_their_arguments_and_wrote_outputs_start_at_zero():
    seen = []

    def step(inputs, outputs, time_index, update_state, shutdown):
        seen.append((time_index, update_state, shutdown, outputs.tolist()))
        outputs[0] = 5

    k = kernel([(step, None, 1, None)], externals=[(0, 0, 0)], num_keys=1)
    out = np.zeros(1, complex)
    big = 2**40
    k.step(np.ones(1, complex), out, big, True, True)
    k.step(np.ones(1, complex), out, 3, False, True)
    assert seen == [(big, True, True, [0]), (3, False, True, [0])] and out[0] == 5


def test_mode_factors_rotate_in_and_out():
    k = kernel([python(lambda x: x, 1)], externals=[(0, 0, 0)], num_keys=1, mode_factors=[(0, 0, 1j)])
    # In: times 1j; out: divided by 1j; so a pass-through stays unchanged.
    assert run(k, [[2]])[0, 0] == 2
    seen = []
    k = kernel([python(lambda x: seen.append(x.copy()) or x * 0, 1)], externals=[(0, 0, 0)], num_keys=1,
               mode_factors=[(0, 0, 1j)])
    run(k, [[2]])
    assert seen[0][0] == 2j


@pytest.mark.parametrize("fuse", [True, False])
def test_delay_lines_on_inputs_and_outputs(fuse):
    # A native one-pole filter with b0 = 1, a1 = 0 is a wire from port 0 to 1.
    k = kernel([(noop, filter_native(1, 0), 2, [(0, 1, 0)])], externals=[(0, 0, 0), (1, 0, 1)], num_keys=2,
               delays=[(0, 0, 2, 0), (0, 1, 0, 1)], fuse=fuse)
    assert k.path_delays == {(0, 1): 3}
    out = run(k, [[v, 0] for v in [1, 2, 3, 4, 5, 6]])[:, 1]
    assert out.tolist() == [0, 0, 0, 1, 2, 3]
    assert (k.runs == [(0,)]) is fuse


def test_delayed_connections_carry_values_through_copies():
    wire = python(lambda x: [0, x[0]], 2)
    k = kernel([wire, wire], [(0, 1, 1, 0)], [(0, 0, 0), (1, 1, 1)], num_keys=2, delays=[(0, 1, 0, 2)])
    assert k.plan["line_propagate"] == ((0, 1, 1, 0),)
    assert run(k, [[v, 0] for v in [1, 2, 3, 4]])[:, 1].tolist() == [0, 0, 1, 2]


def test_an_output_line_with_a_mode_factor_divides_when_read():
    k = kernel([python(lambda x: [0, x[0]], 2)], externals=[(0, 0, 0), (1, 0, 1)], num_keys=2,
               delays=[(0, 1, 0, 1)], mode_factors=[(0, 1, 2j)])
    assert run(k, [[4, 0], [0, 0]])[:, 1].tolist() == [0, 4 / 2j]


def test_steps_without_update_repeat_and_keep_state():
    k = filter_chain(3)
    inputs = [[1, 0], [0.5, 0], [0, 0]]
    reference = run(filter_chain(3), inputs)
    run(k, inputs[:2])
    first = run(k, [inputs[2]], update=False)
    again = run(k, [inputs[2]], update=False)
    assert first.tolist() == again.tolist() == reference[2:].tolist()


@pytest.mark.parametrize("fuse", [True, False])
def test_a_fused_native_chain_matches_lfilter(fuse):
    signal = pytest.importorskip("scipy.signal")
    n, b0, a1 = 7, 0.3, -0.6
    k = filter_chain(n, b0, a1, fuse=fuse)
    assert k._native_step is not None
    assert k.runs == ([tuple(range(n))] if fuse else []) and k.plan["plain"] == (() if fuse else tuple(range(n)))
    x = np.random.default_rng(1).normal(size=200)
    expected = x
    for _ in range(n):
        expected = signal.lfilter([b0], [1, a1], expected)
    out = run(k, [[v, 0] for v in x])[:, 1]
    assert np.allclose(out.real, expected, rtol=0, atol=1e-12) and not out.imag.any()
    assert k.evaluations == n * len(x)


def test_stateless_members_are_applied_in_place():
    half = np.zeros((4, 4))
    half[2:4, 0:2] = 0.5 * np.eye(2)
    native = filter_native(1, 0)
    k = kernel([(noop, native, 2, [(0, 1, 0)])], externals=[(0, 0, 0), (1, 0, 1)], num_keys=2,
               directs=[(0, half)], stateless=[0])
    assert k.applied == [0] and k.plan["members"] == ((0, True, ((0, 1, 0.5, 0.0, 0.0, 0.5),)),)
    assert run(k, [[2 + 2j, 0]])[0].tolist() == [0, 1 + 1j]
    # A NaN in the matrix, or a delayed declared path, keeps the call.
    half[0, 0] = np.nan
    assert kernel([(noop, native, 2, [(0, 1, 0)])], directs=[(0, half)], stateless=[0]).applied == []


def test_plan_of_a_chain_with_a_python_instance_and_an_output_line():
    native = filter_native(1, 0)
    wire = (noop, native, 2, [(0, 1, 0)])
    k = kernel([wire, python(lambda x: [0, x[0]], 2, [(0, 1, 0)]), wire, wire],
               [(0, 1, 1, 0), (1, 1, 2, 0), (2, 1, 3, 0)], [(0, 0, 0), (1, 3, 1)], [(2, 2, 1, True)], num_keys=3,
               delays=[(2, 1, 0, 1)])
    plan = k.plan
    assert list(plan) == ["version", "num_keys", "max_iterations", "abs_tolerance", "rel_tolerance", "fuse",
                          "instances", "units", "schedule", "commit_pass", "members", "plain", "line_propagate",
                          "externals", "monitors"]
    assert list(plan["instances"][0]) == ["size", "native", "mode_factors", "input_delays", "output_delays",
                                          "connections", "paths", "silent", "direct", "stateless", "body_direct",
                                          "commit_pass"]
    assert plan["instances"][0]["native"][:2] == native[:2] and plan["instances"][1]["native"] is None
    # Outputs 0 (no path) and 1 (from input 0) need separate calls but are
    # independent, so each instance is one merged call at the end of the
    # units; instance 2 has no undelayed output 1.
    assert plan["units"] == ((2, (0,), True, True, ()), (0, (0, 1), True, True, ((1, 1, 0),)),
                             (1, (0, 1), True, True, ((1, 2, 0),)), (3, (0, 1), True, True, ()))
    # Instance 3 is fed through the line only: it runs first.
    assert plan["schedule"] == (((3,), False, 0, None), ((1,), False, 1, None), ((2,), False, None, None),
                                ((0,), False, 2, None))
    assert plan["members"] == ((3, False, ()), (0, False, ()), (2, False, ()))
    assert plan["plain"] == (1,) and plan["line_propagate"] == ((2, 1, 3, 0),)
    assert plan["monitors"] == ((2, 2, 1, True),) and plan["externals"] == ((0, 0, 0), (1, 3, 1))
    assert k.runs == [(3, 0), (2,)] and k.applied == []
    assert k.path_delays == {(0, 1): 1, (0, 2): 1}
    out = run(k, [[1, 0, 0], [2, 0, 0], [3, 0, 0]])
    assert out[:, 1].tolist() == [0, 1, 2] and out[:, 2].tolist() == [0, 1, 2]


def test_what_is_never_fused():
    native = filter_native(1, 0)
    cases = [
        kernel([(noop, native, 2, None)], mode_factors=[(0, 0, 2)]),
        kernel([python(lambda x: x, 2)]),
        kernel([(noop, native, 2, None)], [(0, 1, 0, 0)]),  # a loop
    ]
    for k in cases:
        assert k.runs == [] and k.plan["members"] == ()


def test_native_failures_and_their_report():
    import test_element_kernels as elements
    # The built-in waveform source refuses a zero period with code 3.
    w = Stepper()
    w.bind_native("waveform", ["out"], np.array(elements.waveform_state()))
    state = w._native_state[0]
    k = kernel([(noop, w._native_step, 1, None), (noop, filter_native(1, 0), 2, [(0, 1, 0)])], [(0, 0, 1, 0)],
               [(0, 1, 1)], num_keys=1)
    out = np.zeros(1, complex)
    k.step(np.zeros(1, complex), out, 0, True, False)
    state[1] = 0
    out[:] = 7
    with pytest.raises(RuntimeError, match=r"^Native step of instance 0 failed with code 3\.$"):
        k.step(np.zeros(1, complex), out, 1, True, False)
    assert k.failure == (0, 3) and k.failure_message is None
    state[1] = 1.0
    k.step(np.zeros(1, complex), out, 1, True, False)
    assert k.failure is None
    k.reset()
    assert k.evaluations == 0


def test_step_argument_checks():
    k = filter_chain(2)
    with pytest.raises(TypeError, match=r"^step\(\) takes exactly 5 arguments\.$"):
        k.step(np.zeros(2, complex), np.zeros(2, complex), 0, True)
    with pytest.raises(ValueError, match="size"):
        k.step(np.zeros(2, complex), np.zeros(3, complex), 0, True, False)
    with pytest.raises(TypeError):
        k.step(np.zeros(2, complex), np.zeros(2, complex), "x", True, False)
    assert k.evaluations == 0
    read_only = np.zeros(2, complex)
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        k.step(np.zeros(2, complex), read_only, 0, True, False)


def test_a_python_exception_passes_through_unchanged():
    def step(inputs, outputs, time_index, update_state, shutdown):
        raise KeyError("mine")
    k = kernel([(step, None, 1, None)])
    with pytest.raises(KeyError, match="mine"):
        k.step(np.zeros(0, complex), np.zeros(0, complex), 0, True, False)


def test_reinitialising_or_stepping_from_inside_a_step_is_refused():
    box = {}

    def step(inputs, outputs, time_index, update_state, shutdown):
        with pytest.raises(RuntimeError, match="while it is being stepped"):
            box["k"].__init__(**good())
        with pytest.raises(RuntimeError, match="while it is being stepped"):
            box["k"].step(np.zeros(0, complex), np.zeros(0, complex), 0, True, False)
        box["done"] = True

    box["k"] = kernel([(step, None, 1, None)])
    box["k"].step(np.zeros(0, complex), np.zeros(0, complex), 0, True, False)
    assert box["done"]


def test_a_dropped_kernel_holding_itself_is_collected():
    box = {}

    def step(inputs, outputs, time_index, update_state, shutdown):
        box["k"]

    k = kernel([(step, None, 1, None)])
    box["k"] = k
    ref = weakref.ref(step)
    del k, box, step
    gc.collect()
    assert ref() is None


def test_shutdown_and_update_flags_per_call():
    calls = []

    def recorder(name):
        def step(inputs, outputs, time_index, update_state, shutdown):
            calls.append((name, update_state, shutdown))
        return step

    # Instance 1 commits in the commit pass (declared delay 1).
    k = kernel([(recorder("a"), None, 1, None), (recorder("b"), None, 2, [(0, 1, 1)])], [(0, 0, 1, 0)])
    k.step(np.zeros(0, complex), np.zeros(0, complex), 0, True, True)
    assert calls == [("b", False, False), ("a", True, True), ("b", True, True)]
    calls.clear()
    k.step(np.zeros(0, complex), np.zeros(0, complex), 0, False, True)
    assert calls == [("b", False, True), ("a", False, True)]


# ---- zero-delay loops ----

def affine_loop(g1, g2, c, max_iterations=20, directs=True, **kwargs):
    """y = x + g1 z, z = g2 y + c: instance 0 (ports x, z-in, y-out) and
    instance 1 (ports y-in, z-out)."""
    first = python(lambda v: [v[1] * g1 + v[0], 0, v[1] * g1 + v[0]], 3, [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0)])
    second = python(lambda v: [0, g2 * v[0] + c], 2, [(0, 1, 0)])
    d1 = np.zeros((3, 3), complex)
    d1[0, 0] = d1[2, 0] = 1
    d1[0, 1] = d1[2, 1] = g1
    d2 = np.array([[0, 0], [g2, 0]], complex)
    return kernel([first, second], [(0, 2, 1, 0), (1, 1, 0, 1)], [(0, 0, 0)], num_keys=1,
                  max_iterations=max_iterations, directs=[(0, d1), (1, d2)] if directs else [], **kwargs)


@pytest.mark.parametrize("directs, solver", [(True, "linear"), (False, "newton")])
def test_affine_loops_against_the_closed_form(directs, solver):
    g1, g2, c = 0.8 + 0.3j, -0.6j, 0.25
    k = affine_loop(g1, g2, c, directs=directs)
    assert k.loops == [((0, 1), solver)]
    xs = [1, -2j, 0.5 + 0.5j, 3]
    out = run(k, [[x] for x in xs])[:, 0]
    expected = [(x + g1 * c) / (1 - g1 * g2) for x in xs]
    assert np.allclose(out, expected, rtol=1e-10, atol=1e-10)
    assert k.unconverged is None and k.inconsistent is None and k.failure is None


def test_a_lagged_loop_carries_the_previous_sample():
    g1, g2, c = 0.5, 0.5, 0.0
    k = affine_loop(g1, g2, c, max_iterations=1)
    assert k.loops == [((0, 1), "lagged")]
    out = run(k, [[1]] * 40)[:, 0]
    # The loop edge lags by one sample: y[n] = 1 + 0.25 y[n-1].
    y, expected = 0, []
    for _ in range(40):
        y = 1 + g1 * g2 * y
        expected.append(y)
    assert np.allclose(out, expected, atol=1e-14)
    assert out[-1] == pytest.approx(1 / (1 - g1 * g2))


def test_a_nonlinear_loop_against_brentq():
    optimize = pytest.importorskip("scipy.optimize")
    c = 0.3
    first = python(lambda v: [v[0] + v[1], 0, v[0] + v[1]], 3, [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0)])
    second = python(lambda v: [0, 0.7 * np.sin(v[0].real) + c], 2, [(0, 1, 0)])
    # The Jacobian is kept while the residual halves (chord steps), so a
    # sample far from the last may take a few dozen updates.
    k = kernel([first, second], [(0, 2, 1, 0), (1, 1, 0, 1)], [(0, 0, 0)], num_keys=1, abs_tolerance=1e-14,
               rel_tolerance=1e-14, max_iterations=200)
    assert k.loops == [((0, 1), "newton")]
    for x in [0.0, 1.0, -2.5, 4.0]:
        out = run(k, [[x]])[0, 0]
        y = optimize.brentq(lambda y: y - x - 0.7 * math.sin(y) - c, -20, 20, xtol=1e-15)
        assert out.real == pytest.approx(y, abs=1e-12) and abs(out.imag) < 1e-12
    assert k.unconverged is None


def test_unconverged_loops_are_recorded_once_until_reset():
    first = python(lambda v: [v[0] + v[1], 0, v[0] + v[1]], 3, [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0)])
    second = python(lambda v: [0, np.exp(0.9 * v[0].real) * 0.1], 2, [(0, 1, 0)])
    k = kernel([first, second, first, second], [(0, 2, 1, 0), (1, 1, 0, 1), (2, 2, 3, 0), (3, 1, 2, 1)],
               [(0, 0, 0), (1, 2, 0)], num_keys=2, max_iterations=2, abs_tolerance=0, rel_tolerance=0)
    run(k, [[1, 1]])
    assert k.unconverged in [(0, 1), (2, 3)]
    first_loop = k.unconverged
    run(k, [[1, 1]])
    assert k.unconverged == first_loop
    k.reset()
    assert k.unconverged is None


def test_a_singular_newton_jacobian_fails_the_step_with_its_members():
    # z = y and y = x + z (unit gain) found by finite differences.
    first = python(lambda v: [v[0] + v[1], 0, v[0] + v[1]], 3, [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0)])
    second = python(lambda v: [0, v[0]], 2, [(0, 1, 0)])
    k = kernel([first, second], [(0, 2, 1, 0), (1, 1, 0, 1)], [(0, 0, 0)], num_keys=1)
    message = "Newton update of the zero-delay loop through instances 0, 1 has a singular jacobian."
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        run(k, [[1]])
    assert k.failure == (None, -1) and k.failure_message == message
    k.reset()
    assert k.failure is None and k.failure_message is None


@pytest.mark.parametrize("value, reason", [
    # Infinite where the loop stands but finite beside it: the Jacobian is
    # finite, the correction is not.
    (lambda y: math.inf if y == 0 else 1 / y, "is not finite."),
    # Not a number everywhere: no Jacobian to factorise.
    (lambda y: math.nan, "has a singular jacobian."),
])
def test_non_finite_loop_values_fail_the_step_cleanly(value, reason):
    first = python(lambda v: [v[0] + v[1], 0, v[0] + v[1]], 3, [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0)])
    second = python(lambda v: [0, value(v[0])], 2, [(0, 1, 0)])
    k = kernel([first, second], [(0, 2, 1, 0), (1, 1, 0, 1)], [(0, 0, 0)], num_keys=1)
    message = f"Newton update of the zero-delay loop through instances 0, 1 {reason}"
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        run(k, [[0]])
    assert k.failure == (None, -1) and k.failure_message == message


def test_a_committing_call_that_misses_its_prediction_is_reported():
    # The direct term says 0.5, the step does 0.5 until committed, then 0.9.
    def second(inputs, outputs, time_index, update_state, shutdown):
        outputs[1] = (0.9 if update_state else 0.5) * inputs[0]
    first = python(lambda v: [v[0] + v[1], 0, v[0] + v[1]], 3, [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0)])
    d1 = np.zeros((3, 3))
    d1[0, :2] = d1[2, :2] = 1
    k = kernel([first, (second, None, 2, [(0, 1, 0)])], [(0, 2, 1, 0), (1, 1, 0, 1)], [(0, 0, 0)], num_keys=1,
               directs=[(0, d1), (1, np.array([[0, 0], [0.5, 0]]))])
    assert run(k, [[1]])[0, 0] == pytest.approx(2)
    assert k.inconsistent == 1


def test_reset_clears_state_but_keeps_the_plan():
    k = affine_loop(0.5, 0.5, 0.1)
    plan, schedule, loops = k.plan, k.schedule, k.loops
    first = run(k, [[1], [2]])
    k.reset()
    assert k.evaluations == 0
    assert run(k, [[1], [2]]).tolist() == first.tolist()
    assert k.schedule == schedule and k.loops == loops and str(k.plan) == str(plan)


# ---- the kernel as a native step ----

def test_the_kernel_bound_into_a_stepper_steps_like_the_kernel():
    signal = pytest.importorskip("scipy.signal")
    k = filter_chain(5, 0.4, -0.5)
    s = Stepper()
    address, context, state, cstate = k._native_step
    s.bind_native(address, ["in", "out"], context=context)
    x = np.random.default_rng(2).normal(size=300)
    result = s.step(zx.TimeSeries({"in": x}, 1e-12), show_progress=False)
    expected = x
    for _ in range(5):
        expected = signal.lfilter([0.4], [1, -0.5], expected)
    assert np.allclose(result["out"], expected, atol=1e-12)
    assert k._native_step[1] == context


def test_a_kernel_with_python_instances_offers_no_native_step():
    assert kernel([python(lambda x: x, 1)])._native_step is None


# ---- a ring checked against its component's S matrix ----

class RingModel(zx.Model):
    """The all-pass ring whose round trip takes `length` samples of
    `time_step`: its analytic S matrix around the carrier."""

    def __init__(self, length=6, kappa=0.2, phase=0.9, loss=0.01, time_step=1e-12, carrier=1.9e14):
        super().__init__(length=length, kappa=kappa, phase=phase, loss=loss, time_step=time_step, carrier=carrier)
        self.length, self.kappa, self.phase, self.loss = length, kappa, phase, loss
        self.time_step, self.carrier = time_step, carrier

    def start(self, component, frequencies, **kwargs):
        f = np.asarray(frequencies, float)
        cross, bar = -1j * math.sqrt(self.kappa), math.sqrt(1 - self.kappa)
        detuning = 2 * np.pi * (f - self.carrier) * self.time_step * self.length
        rho = (math.exp(-self.loss) * np.exp(1j * self.phase)) ** self.length * np.exp(-1j * detuning)
        through = bar + cross * cross * rho / (1 - bar * rho)
        return zx.SMatrix(list(f), {("P0@0", "P1@0"): through, ("P1@0", "P0@0"): through})

    def native_step(self):
        import test_element_kernels as elements
        state = elements.ring_state(self.length, phase=self.phase, loss=self.loss)
        cross, bar = -1j * math.sqrt(self.kappa), math.sqrt(1 - self.kappa)
        s = Stepper()
        s.bind_native("ring", [0, 1], state, np.array([cross, bar, 0, 0] + [0] * (2 * self.length), complex))
        return s._native_step


def test_a_ring_component_steady_state_matches_its_s_matrix():
    model = RingModel()
    component = zx.Component("ring", zx.basic_technology())
    component.add_model(model, "ring")
    s = component.s_matrix([model.carrier], show_progress=False)
    through = s.elements[("P0@0", "P1@0")][0]
    # Two rings in series, each as one native instance.
    k = kernel([(noop, model.native_step(), 2, None), (noop, model.native_step(), 2, None)],
               [(0, 1, 1, 0), (1, 0, 0, 1)], [(0, 0, 0), (1, 1, 1)], num_keys=2)
    out = run(k, [[1, 0]] * 4000)
    assert out[-1, 1] == pytest.approx(through * through, abs=1e-12)
    assert out[-1, 0] == pytest.approx(0, abs=1e-12)


# ---- hostile sizes ----

def test_an_enormous_port_count_is_a_memory_error():
    out = run_in_child("""
        import zelphane.extension as zx
        try:
            zx._CircuitKernel([(print, None, 2**60, None)], [], [], [], [], 0, 0.0, 0.0, 1)
        except MemoryError:
            print("memory")
        try:
            zx._CircuitKernel([(print, None, 2, None)], [], [], [], [], 0, 0.0, 0.0, 1, delays=[(0, 0, 2**62, 0)])
        except MemoryError:
            print("memory")
    """, timeout=60, memory=2 << 30)
    assert out.split() == ["memory", "memory"]


def test_port_counts_beyond_the_machine_are_refused_before_filling():
    # No address-space limit here: the count is refused up front instead of
    # being filled until the machine runs out.
    out = run_in_child(textwrap.dedent("""
        import zelphane.extension as zx
        for size in (2**40, 2**50):
            try:
                zx._CircuitKernel([(print, None, size, None)], [], [], [], [], 0, 0.0, 0.0, 1)
            except MemoryError:
                print("memory")
    """), timeout=60)
    assert out.split() == ["memory", "memory"]


# ---- more stepping rules ----

def test_a_delayed_input_with_a_mode_factor_is_scaled_when_seen():
    seen = []

    def step(inputs, outputs, time_index, update_state, shutdown):
        seen.append(inputs.copy())

    k = kernel([(step, None, 2, None)], externals=[(0, 0, 0), (1, 0, 1)], num_keys=2, delays=[(0, 0, 1, 0)],
               mode_factors=[(0, 0, 2), (0, 1, 1j)])
    run(k, [[1, 1], [3, 5]])
    # Port 0 reads its line (the factor-free value pushed a sample ago) times
    # 2; port 1 its own value times 1j.
    assert [s.tolist() for s in seen] == [[0, 1j], [2, 5j]]


def test_monitors_read_inputs_or_outputs_and_win_over_externals():
    k = kernel([python(lambda x: [0, 3 * x[0]], 2)], externals=[(0, 0, 0), (1, 0, 1)],
               monitors=[(1, 0, 0, False), (2, 0, 1, True)], num_keys=4)
    assert run(k, [[2, 0, 0, 9]])[0].tolist() == [0, 2, 6, 0]


def test_a_fused_member_with_one_delayed_input_among_three():
    # out1 = in0 + in1 + in2 via a Python twin, against the native members:
    # the built-in expression-free way is a sum through stateless terms.
    direct = np.zeros((3, 3))
    direct[1, :] = 1
    native = filter_native(1, 0)
    k = kernel([(noop, native, 3, None)], externals=[(0, 0, 0), (1, 0, 1), (2, 0, 2)], num_keys=3,
               delays=[(0, 1, 2, 0)], directs=[(0, direct)], stateless=[0])
    assert k.applied == [0]
    out = run(k, [[1, 10, 100], [2, 20, 200], [3, 30, 300]])[:, 1]
    # Port 1 arrives two samples late.
    assert out.tolist() == [101, 202, 313]


def test_a_converged_newton_loop_costs_one_call_per_member():
    first = python(lambda v: [v[0] + v[1], 0, v[0] + v[1]], 3, [(0, 0, 0), (1, 0, 0), (0, 2, 0), (1, 2, 0)])
    second = python(lambda v: [0, 0.5 * np.tanh(v[0])], 2, [(0, 1, 0)])
    k = kernel([first, second], [(0, 2, 1, 0), (1, 1, 0, 1)], [(0, 0, 0)], num_keys=1, max_iterations=100,
               abs_tolerance=1e-12, rel_tolerance=1e-12)
    for _ in range(3):
        run(k, [[0.7]])
    before = k.evaluations
    run(k, [[0.7]])
    # Both members once, then both committing calls: no Jacobian, no solve.
    assert k.evaluations - before == 4
    # After a reset the Jacobian is built again by finite differences.
    k.reset()
    run(k, [[0.7]])
    assert k.evaluations > 4 + 8


def test_two_loops_keep_their_own_solvers():
    g = 0.5
    half = np.array([[0, g], [g, 0]])
    through = python(lambda x: g * x[::-1], 2)
    nonlinear = python(lambda x: [0.5 * np.tanh(x[1]), 0.5 * np.tanh(x[0])], 2)
    k = kernel([through, through, nonlinear, nonlinear], [(0, 1, 1, 0), (1, 1, 0, 0), (2, 1, 3, 0), (3, 1, 2, 0)],
               [(0, 0, 1), (1, 2, 1)], num_keys=2, directs=[(0, half), (1, half)])
    assert sorted(k.loops) == [((0, 1), "linear"), ((2, 3), "newton")]
    out = run(k, [[1, 1]] * 3)
    assert np.isfinite(out).all() and k.unconverged is None and k.failure is None


def test_an_affine_loop_with_an_unpredictable_member_calls_it_again():
    # Instance 0's output 0 (outside the loop) is not affine: the member is
    # called again after the update instead of corrected from its terms.
    g1, g2 = 0.5, 0.5
    first = python(lambda v: [np.sin(v[0]), 0, g1 * v[1] + v[0]], 3, None)
    second = python(lambda v: [0, g2 * v[0]], 2, [(0, 1, 0)])
    d1 = np.zeros((3, 3))
    d1[0, :] = np.nan
    d1[2, 0], d1[2, 1] = 1, g1
    k = kernel([first, second], [(0, 2, 1, 0), (1, 1, 0, 1)], [(0, 0, 0), (1, 0, 2)], num_keys=2,
               directs=[(0, d1), (1, np.array([[0, 0], [g2, 0]]))])
    loop = k.plan["schedule"][-1][3]
    assert loop["affine"] and loop["predictable"] == (False, True)
    out = run(k, [[1, 0]])[0]
    assert out[1] == pytest.approx(1 / (1 - g1 * g2)) and out[0] == pytest.approx(np.sin(1))


@pytest.mark.parametrize("seed", range(6))
def test_fused_and_general_paths_agree_on_random_feed_forward_circuits(seed):
    """Random feed-forward circuits of native filters and Python gains, with
    random input and output delay lines, stepped with and without fusing:
    the outputs agree exactly."""
    rng = np.random.default_rng(seed)
    n = 12

    def build(fuse):
        instances, connections, delays = [], [], []
        for i in range(n):
            if rng_local.random() < 0.7:
                instances.append((noop, filter_native(rng_local.uniform(0.2, 1), rng_local.uniform(-0.8, 0.8)), 2,
                                  [(0, 1, 0)]))
            else:
                g = rng_local.uniform(-1, 1) + 1j * rng_local.uniform(-1, 1)
                instances.append(python(lambda x, g=g: [0, g * x[0]], 2, [(0, 1, 0)]))
            if i > 0:
                connections.append((int(rng_local.integers(0, i)), 1, i, 0))
            if rng_local.random() < 0.4:
                delays.append((i, int(rng_local.integers(0, 2)), int(rng_local.integers(0, 3)),
                               int(rng_local.integers(0, 3))))
        externals = [(0, 0, 0)] + [(1 + k, n - 1 - k, 1) for k in range(3)]
        return kernel(instances, connections, externals, num_keys=4, delays=delays, fuse=fuse)

    rng_local = np.random.default_rng(seed)
    fused = build(True)
    rng_local = np.random.default_rng(seed)
    general = build(False)
    assert general.runs == [] and (fused.runs != [] or not fused._native_step)
    x = [[v, 0, 0, 0] for v in rng.normal(size=40)]
    assert run(fused, x).tolist() == run(general, x).tolist()
    assert fused.path_delays == general.path_delays


@pytest.mark.parametrize("seed", range(4))
def test_random_linear_circuits_with_loops_match_a_direct_solve(seed):
    """Stateless 2-port instances b = G a joined at random (loops included):
    the linear and the Newton solvers give what (I - C G) a = E x gives."""
    rng = np.random.default_rng(seed)
    n = 8
    gains = [0.45 * (rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2))) / 2 for _ in range(n)]
    sources = {}
    for target in range(2 * n):
        if rng.random() < 0.8:
            sources[target] = int(rng.integers(0, 2 * n))
    sources.pop(0, None)  # input 0 of instance 0 is driven from outside
    connections = [(s // 2, s % 2, t // 2, t % 2) for t, s in sources.items()]
    reads = [(1 + k, int(p) // 2, int(p) % 2) for k, p in enumerate(rng.choice(2 * n, 3, replace=False))]
    instances = [python(lambda a, g=g: g @ a, 2) for g in gains]

    def make(directs):
        return kernel(instances, connections, [(0, 0, 0)], [(k, i, p, True) for k, i, p in reads], num_keys=4,
                      max_iterations=50, abs_tolerance=1e-14, rel_tolerance=1e-14,
                      directs=[(i, g) for i, g in enumerate(gains)] if directs else [])

    c = np.zeros((2 * n, 2 * n), complex)
    for t, s in sources.items():
        c[t, s] = 1
    big_g = np.zeros((2 * n, 2 * n), complex)
    for i, g in enumerate(gains):
        big_g[2 * i:2 * i + 2, 2 * i:2 * i + 2] = g
    xs = rng.normal(size=5) + 1j * rng.normal(size=5)
    expected = []
    for x in xs:
        e = np.zeros(2 * n, complex)
        e[0] = x
        b = big_g @ np.linalg.solve(np.eye(2 * n) - c @ big_g, e)
        expected.append([b[2 * i + p] for _, i, p in reads])
    for directs, solver in [(True, "linear"), (False, "newton")]:
        k = make(directs)
        assert k.loops and all(s == solver for _, s in k.loops)
        out = run(k, [[x, 0, 0, 0] for x in xs])[:, 1:]
        assert np.allclose(out, expected, rtol=1e-9, atol=1e-9), solver
        assert k.unconverged is None


def reference_units(sizes, paths, connections):
    """Units after merging, by the sequential rule: per instance, outputs
    grouped by their zero-delay inputs, then each instance's units merged
    into the first group they are independent of, in the graph the earlier
    merges left, the merged units moving to the end."""
    source = {}
    for a, p, b, q in connections:
        source[(b, q)] = (a, p)
    units = []
    for i, n in enumerate(sizes):
        made = []
        for k in range(n):
            inputs = sorted({p for p, o, d in paths[i] if o == k and d == 0})
            for unit in made:
                if unit[2] == inputs:
                    unit[1].append(k)
                    break
            else:
                made.append((i, [k], inputs))
        units.extend(made or [(i, [], list(range(n)))])

    def graph():
        unit_of = {(u[0], k): j for j, u in enumerate(units) for k in u[1]}
        consumers = [[] for _ in units]
        for c, (i, _, inputs) in enumerate(units):
            for q in inputs:
                if (i, q) in source:
                    consumers[unit_of[source[(i, q)]]].append(c)
        return consumers

    def reaches(g, a, b):
        seen, stack = set(), list(g[a])
        while stack:
            u = stack.pop()
            if u == b:
                return True
            if u not in seen:
                seen.add(u)
                stack.extend(g[u])
        return False

    for i in range(len(sizes)):
        mine = [j for j, u in enumerate(units) if u[0] == i]
        if len(mine) < 2:
            continue
        g = graph()
        groups = []
        for u in mine:
            for group in groups:
                if all(not reaches(g, u, v) and not reaches(g, v, u) for v in group):
                    group.append(u)
                    break
            else:
                groups.append([u])
        if len(groups) == len(mine):
            continue
        merged = [(i, sorted(k for u in group for k in units[u][1]),
                   sorted({q for u in group for q in units[u][2]})) for group in groups]
        units = [u for u in units if u[0] != i] + merged
    return [(i, tuple(outputs)) for i, outputs, _ in units]


@pytest.mark.parametrize("seed", range(8))
def test_unit_merging_matches_the_sequential_rule(seed):
    rng = np.random.default_rng(seed)
    n = 10
    sizes = [int(rng.integers(1, 4)) for _ in range(n)]
    paths = [[(int(a), int(b), 0) for a in range(s) for b in range(s) if rng.random() < 0.5] for s in sizes]
    connections = [(int(a), int(rng.integers(0, sizes[a])), int(b), int(rng.integers(0, sizes[b])))
                   for a, b in rng.integers(0, n, size=(14, 2))]
    k = kernel([(noop, None, s, p) for s, p in zip(sizes, paths)], connections)
    assert [(u[0], u[1]) for u in k.plan["units"]] == reference_units(sizes, paths, connections)
