"""Pole-residue models as Verilog-A state equations: the checks, the layout
of the states, and the meaning of the generated equations: they are read
back into a state space with NumPy whose response must equal the model's."""
import math

import numpy as np
import pytest

import zelphane.extension as zx
from verilog_a_support import Evaluator, _Port, _Signal, analog_statements, capture_builder, export

N = "{:.17e}".format


@pytest.fixture
def builder(tmp_path):
    return capture_builder(tmp_path)


def emit_model(tmp_path, matrix, keys, kinds, carrier=None, real_inputs=False):
    """Exports a stepper whose emission is the model on inputs named u<k>_re
    and u<k>_im; gives the analog statements and the model's outputs."""
    signals = [_Signal(f"u{k}_re", None if real_inputs else f"u{k}_im") for k in range(len(keys))]

    def emit(builder, inputs, prefix, carrier_context):
        emit.outputs = builder.pole_residue(signals, keys, matrix, kinds, "pr", carrier)
        return [_Signal("0.0", "0.0") if kind else _Signal("0.0") for kind in kinds]

    ports = [_Port(f"k{k}", f"k{k}", "optical" if kind else "electrical", 0) for k, kind in enumerate(kinds)]
    _, text = export(tmp_path, emit, keys=[p.key for p in ports], ports=ports)
    statements = [s for s in analog_statements(text) if not s.startswith("I(")]
    return statements, emit.outputs


def state_space_response(statements, outputs, inputs, s, carrier_value=None, extra=None):
    """G(s) of the real system the statements describe: rows are the output
    texts (real, imag per output), columns the real input variables."""
    evaluator = Evaluator(statements, {"fc": carrier_value} if carrier_value is not None else {})
    evaluator.names.update(extra or {})
    states = evaluator.states
    size = len(states) + len(inputs)
    unit = np.eye(size, dtype=complex)
    values = {node: unit[i] for i, node in enumerate(states)}
    evaluator.names.update({name: unit[len(states) + i] for i, name in enumerate(inputs)})
    names, derivatives = evaluator.run(s, values)
    rows = [np.broadcast_to(derivatives[node], (size,)) for node in states]
    A = np.array([row[:len(states)] for row in rows]).reshape(len(states), len(states))
    B = np.array([row[len(states):] for row in rows]).reshape(len(states), len(inputs))
    texts = [t for signal in outputs for t in (signal.real, signal.imag) if t is not None]
    C = np.array([np.broadcast_to(evaluator.value(t, names), (size,)) for t in texts])
    transfer = np.linalg.solve(s * np.eye(len(states)) - A, B) if states else np.zeros((0, len(inputs)))
    return C[:, :len(states)] @ transfer + C[:, len(states):]


def random_model(rng, keys, poles, h, delays, electrical=False):
    """Stable poles (real ones and complex pairs or singles) and residues."""
    values = []
    while len(values) < poles:
        if rng.random() < 0.3 or poles - len(values) == 1 and electrical:
            values.append(complex(-rng.uniform(0.2, 2), 0))
        elif electrical:
            p = complex(-rng.uniform(0.2, 2), rng.uniform(0.5, 3))
            values += [p, p.conjugate()]
        else:
            values.append(complex(-rng.uniform(0.2, 2), rng.uniform(-3, 3)))
    residues = {}
    for a in keys:
        for b in keys:
            if rng.random() < 0.25:
                continue
            r = []
            i = 0
            while i < len(values):
                if electrical and values[i].imag != 0:
                    z = complex(rng.normal(), rng.normal())
                    r += [z, z.conjugate()]
                    i += 2
                else:
                    r.append(complex(rng.normal(), 0 if electrical else rng.normal()))
                    i += 1
            r.append(complex(rng.normal(), 0 if electrical else rng.normal()))
            residues[(a, b)] = r
    delay_map = {key: float(rng.uniform(0, 0.5)) for key in residues if delays and rng.random() < 0.6}
    return zx.PoleResidueMatrix(values, residues, frequency_scaling=h, delays=delay_map)


@pytest.mark.parametrize("h", [1.0, 2 * math.pi])
@pytest.mark.parametrize("carrier", [None, 0.37])
@pytest.mark.parametrize("seed", [1, 2])
def test_equations_reproduce_the_model(tmp_path, h, carrier, seed):
    rng = np.random.default_rng(seed + int(h) * 7 + (carrier is not None))
    keys = ["k0", "k1", "k2"]
    matrix = random_model(rng, keys, 5, h, delays=True)
    statements, outputs = emit_model(tmp_path, matrix, keys, [True] * 3, "fc" if carrier else None)
    inputs = [f"u{k}_{part}" for k in range(3) for part in ("re", "im")]
    frequencies = np.linspace(-1.5, 1.5, 50) * (2 * math.pi / h)
    reference = matrix(frequencies + (carrier or 0.0)).elements
    for index, f in enumerate(frequencies):
        G = state_space_response(statements, outputs, inputs, -2j * math.pi * f, carrier)
        for k, a in enumerate(keys):
            for j, b in enumerate(keys):
                P, Q = G[2 * j, 2 * k], G[2 * j + 1, 2 * k]
                # A real realisation of a complex system.
                assert G[2 * j, 2 * k + 1] == pytest.approx(-Q, abs=1e-9 * (1 + abs(Q)))
                assert G[2 * j + 1, 2 * k + 1] == pytest.approx(P, abs=1e-9 * (1 + abs(P)))
                want = reference[(a, b)][index] if (a, b) in reference else 0
                assert abs(P + 1j * Q - want) <= 1e-9 * max(abs(want), 1)


@pytest.mark.parametrize("h", [1.0, 2 * math.pi])
def test_electrical_outputs_reproduce_the_model(tmp_path, h):
    rng = np.random.default_rng(11)
    keys = ["k0", "k1"]
    matrix = random_model(rng, keys, 5, h, delays=True, electrical=True)
    statements, outputs = emit_model(tmp_path, matrix, keys, [False, False], real_inputs=True)
    assert all(signal.imag is None for signal in outputs)
    frequencies = np.linspace(0.05, 2, 50) * (2 * math.pi / h)
    reference = matrix(frequencies).elements
    for index, f in enumerate(frequencies):
        G = state_space_response(statements, outputs, ["u0_re", "u1_re"], -2j * math.pi * f)
        for k, a in enumerate(keys):
            for j, b in enumerate(keys):
                want = reference[(a, b)][index] if (a, b) in reference else 0
                assert abs(G[j, k] - want) <= 1e-9 * max(abs(want), 1)


def test_state_layout(tmp_path):
    matrix = zx.PoleResidueMatrix([-1 + 2j, -3], {("a", "b"): [1, 0.5, 0.25], ("b", "a"): [0, 0, 2]})
    statements, outputs = emit_model(tmp_path, matrix, ["a", "b"], [True, True])
    text = (tmp_path / "model.va").read_text()
    # Only the input with non-zero pole residues gets states: two per pole.
    assert ("    electrical pr_a_0_re;\n    electrical pr_a_0_im;\n    real pr_initial_re;\n    real pr_initial_im;\n"
            "    electrical pr_a_1_re;\n    electrical pr_a_1_im;\n    real pr_initial_re_2;\n"
            "    real pr_initial_im_2;\n") in text
    assert "pr_b_" not in text
    assert statements[0].startswith('if (analysis("tran")) pr_initial_re = (0.0); else pr_initial_re = (')
    assert statements[2] == (f"V(pr_a_0_re) <+ idt(((({N(-1)})*(V(pr_a_0_re))) + (({N(-2)})*(V(pr_a_0_im)))) + "
                             "(u0_re), pr_initial_re)")
    # Each term is wrapped once by the element's sum and once by the output's.
    assert outputs[0].real == f"(((({N(2)})*(u1_re))))" and outputs[0].imag == f"(((({N(2)})*(u1_im))))"


def test_scaling_and_empty_model(builder):
    unscaled = zx.PoleResidueMatrix([], {("a", "b"): [0.5]})
    a, b = builder.pole_residue([_Signal("x"), _Signal("y")], ["a", "b"], unscaled, [True, False], "m")
    assert (a.real, a.imag) == ("0.0", "0.0") and (b.real, b.imag) == (f"(((({N(0.5)})*(x))))", None)


def test_carrier_state_texts(tmp_path):
    matrix = zx.PoleResidueMatrix([-1 + 2j], {("a", "a"): [1, 0]})
    statements, _ = emit_model(tmp_path, matrix, ["a"], [True], carrier="fc")
    P, Q = N(-1), f"({N(2)}) + ({N(6.283185307179586)})*(fc)"
    M = f"({P})*({P}) + ({Q})*({Q})"
    assert statements == [
        f'if (analysis("tran")) pr_initial_re = (0.0); else pr_initial_re = ((-({P})*(u0_re) - ({Q})*(u0_im))/({M}))',
        f'if (analysis("tran")) pr_initial_im = (0.0); else pr_initial_im = ((-({P})*(u0_im) + ({Q})*(u0_re))/({M}))',
        f"V(pr_a_0_re) <+ idt(({P})*(V(pr_a_0_re)) - ({Q})*(V(pr_a_0_im)) + (u0_re), pr_initial_re)",
        f"V(pr_a_0_im) <+ idt(({Q})*(V(pr_a_0_re)) + ({P})*(V(pr_a_0_im)) + (u0_im), pr_initial_im)",
    ]


def pr(poles, residues, h=2 * math.pi, delays=None):
    return zx.PoleResidueMatrix(poles, residues, frequency_scaling=h, delays=delays or {})


@pytest.mark.parametrize(
    "signals, keys, matrix, kinds, message",
    [
        (1, ["a", "b"], pr([-1], {("a", "b"): [1, 0]}), [True, True],
         "Pole-residue signal metadata does not match its keys."),
        (2, ["a", "b"], pr([-1], {("a", "b"): [1, 0]}), [True],
         "Pole-residue signal metadata does not match its keys."),
        (2, ["a", "a"], pr([-1], {("a", "a"): [1, 0]}), [True, True], "Pole-residue keys must be unique."),
        (1, ["a"], pr([-1], {("a", "a"): [1, 0]}, h=0.0), [True],
         "Pole-residue frequency_scaling must be finite and positive."),
        (1, ["a"], pr([-1], {("a", "a"): [1, 0]}, h=-1.0), [True],
         "Pole-residue frequency_scaling must be finite and positive."),
        (1, ["a"], pr([1j], {("a", "a"): [1, 0]}), [True], "Pole-residue poles must be finite and strictly stable."),
        (1, ["a"], pr([complex(math.nan, 0)], {("a", "a"): [1, 0]}), [True],
         "Pole-residue poles must be finite and strictly stable."),
        (1, ["a"], pr([complex(-1, math.inf)], {("a", "a"): [1, 0]}), [True],
         "Pole-residue poles must be finite and strictly stable."),
        (1, ["a"], pr([-1], {("a", "a"): [math.inf, 0]}), [True],
         "Pole-residue element ('a', 'a') contains non-finite values."),
        (1, ["a"], pr([-1], {("a", "a"): [1, 0]}, delays={("x", "y"): 1.0, ("a", "z"): 2.0}), [True],
         "Pole-residue delays have no matching elements: [('a', 'z'), ('x', 'y')]."),
        (1, ["A"], pr([-1], {("A", "B"): [1, 0], ("C", "A"): [1, 0]}), [True],
         "Pole-residue channels are not present in time-stepper keys: ['B', 'C']."),
        (1, ["a"], pr([-1 + 1j, -1 - 1j], {("a", "a"): [1, 2, 0]}), [False],
         "Pole-residue element ('a', 'a') does not have a real impulse response required by an electrical output."),
        (1, ["a"], pr([-1], {("a", "a"): [1 + 1e-6j, 0]}), [False],
         "Pole-residue element ('a', 'a') does not have a real impulse response required by an electrical output."),
        (1, ["a"], pr([-1], {("a", "a"): [1, 1j]}), [False],
         "Pole-residue element ('a', 'a') does not have a real impulse response required by an electrical output."),
    ],
)
def test_checks(builder, signals, keys, matrix, kinds, message):
    inputs = [_Signal(f"s{i}") for i in range(signals)]
    with pytest.raises(ValueError) as raised:
        builder.pole_residue(inputs, keys, matrix, kinds, "m")
    assert str(raised.value) == message


def test_checks_that_pass(builder):
    pair = pr([-1 + 1j, -1 - 1j], {("a", "a"): [1 + 2j, 1 - 2j, 0.5]})
    (out,) = builder.pole_residue([_Signal("x")], ["a"], pair, [False], "m")
    assert out.imag is None
    builder.pole_residue([_Signal("x")], ["a"], pr([-1], {("a", "a"): [1 + 1e-10j, 0]}), [False], "m")
    # A complex input may reach an electrical output only through negligible terms.
    builder.pole_residue([_Signal("x", "y")], ["a"], pr([-1], {("a", "a"): [1e-10, 0]}), [False], "m")
    with pytest.raises(ValueError, match=r"^Electrical output 'a' cannot depend on complex input 'a'\.$"):
        builder.pole_residue([_Signal("x", "y")], ["a"], pr([-1], {("a", "a"): [1e-6, 0]}), [False], "m")


def test_argument_errors(builder):
    matrix = pr([-1], {("a", "a"): [1, 0]})
    with pytest.raises(TypeError, match="Keys must be a sequence."):
        builder.pole_residue([_Signal("x")], 3, matrix, [True], "m")
    with pytest.raises(TypeError, match="Output kinds must be a sequence."):
        builder.pole_residue([_Signal("x")], ["a"], matrix, 3, "m")
    with pytest.raises(TypeError, match="Signals must be a sequence."):
        builder.pole_residue(3, ["a"], matrix, [True], "m")
    with pytest.raises(TypeError):
        builder.pole_residue([_Signal("x")], [1], matrix, [True], "m")
    with pytest.raises(TypeError):
        builder.pole_residue([_Signal("x")], ["a"], "matrix", [True], "m")

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        builder.pole_residue([_Signal("x")], ["a"], matrix, [Bad()], "m")


def test_delay_names(tmp_path):
    matrix = pr([-1], {("a", "b"): [1, 0]}, delays={("a", "b"): 1e-3})
    statements, outputs = emit_model(tmp_path, matrix, ["a", "b"], [True, True])
    assert outputs[1].real == "(pr_a_b_delay_re_initialized)"
    assert outputs[1].imag == "(pr_a_b_delay_im_initialized)"
    assert outputs[0].real == "0.0" and outputs[0].imag == "0.0"


@pytest.mark.parametrize("h", [1.0, 2 * math.pi])
def test_module_ports_conjugate_the_model(tmp_path, h):
    """Through the module's own ports: incoming waves (V + Z I)/(2 sqrt Z)
    are handed over conjugated and the contributions give the outgoing waves
    conjugated back, so a port-to-port response is conj(S(-f))."""
    import re

    rng = np.random.default_rng(5)
    keys = ["P1@0", "P2@0"]
    matrix = random_model(rng, keys, 4, h, delays=True)

    def emit(builder, inputs, prefix, carrier):
        return builder.pole_residue(inputs, keys, matrix, [True, True], "pr")

    _, text = export(tmp_path, emit, keys=keys, z0=30.0)
    z = 30.0
    terminals = ["P1_0_re", "P1_0_im", "P2_0_re", "P2_0_im"]
    contribution = re.compile(r"^I\((\w+), gnd\) <\+ \(V\(\1, gnd\) - 2\.0\*\(([^)]*)\)\*\((.*)\)\)/\(([^)]*)\)$")
    statements, waves = [], {}
    for statement in analog_statements(text):
        match = contribution.match(statement)
        if match:
            waves[match.group(1)] = match.group(3)
        else:
            statements.append(statement)
    assert sorted(waves) == sorted(terminals)

    def ports(expression):
        # V(t, gnd) = sqrt(Z) a_t and I(t, gnd) = a_t / sqrt(Z) carry the wave a_t alone.
        return re.sub(r"\b([VI])\((\w+), gnd\)", lambda m: f'{"sqrtz" if m.group(1) == "V" else "isqrtz"}*{m.group(2)}',
                      expression)

    statements = [ports(s) for s in statements]
    outputs = [_Signal(ports(waves[t])) for t in terminals]
    frequencies = np.linspace(-1, 1, 50) * (2 * math.pi / h)
    reference = matrix(-frequencies).elements
    for index, f in enumerate(frequencies):
        G = state_space_response(statements, outputs, terminals, -2j * math.pi * f,
                                 extra={"sqrtz": math.sqrt(z), "isqrtz": 1 / math.sqrt(z)})
        for k, a in enumerate(keys):
            for j, b in enumerate(keys):
                P, Q = G[2 * j, 2 * k], G[2 * j + 1, 2 * k]
                want = np.conj(reference[(a, b)][index]) if (a, b) in reference else 0
                assert abs(P + 1j * Q - want) <= 1e-9 * max(abs(want), 1)
