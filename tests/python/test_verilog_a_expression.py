"""Parametric expressions translated into Verilog-A: the texts, the
conditional functions as selects, the refusals and limits, and the
translations evaluated with Python against Expression at random points."""
import math
import pathlib
import re

import numpy as np
import pytest

import zelphane.extension as zx
from helpers import run_limited
from verilog_a_support import Evaluator, _Signal, analog_statements, capture_builder, export

N = "{:.17e}".format


@pytest.fixture
def builder(tmp_path):
    return capture_builder(tmp_path)


def translate(builder, text, name="f"):
    (signal,) = builder.expression(zx.Expression("x", text), [_Signal("vx")], name)
    assert signal.imag is None
    return signal.real


@pytest.mark.parametrize(
    "text, expected",
    [
        ("x^2", f"pow((vx), ({N(2)}))"),
        ("2^3^2", f"pow(({N(2)}), (pow(({N(3)}), ({N(2)}))))"),
        ("-x", "-(vx)"),
        ("--x", "vx"),
        ("+x", "vx"),
        ("-x^2", f"-(pow((vx), ({N(2)})))"),
        ("x^-1", f"pow((vx), (-({N(1)})))"),
        ("x - 1 - 2", f"((vx) - ({N(1)})) - ({N(2)})"),
        ("x * 2 / 3 + 1", f"(((vx) * ({N(2)})) / ({N(3)})) + ({N(1)})"),
        ("sin x^2", f"pow((sin(vx)), ({N(2)}))"),
        ("sin(x)", "sin(vx)"),
        ("sin x", "sin(vx)"),
        ("sin -x", "sin(-(vx))"),
        ("pi", N(math.pi)),
        ("pi()", N(math.pi)),
        ("e", N(math.e)),
        ("(1, 2)", N(2)),
        ("x, 3", N(3)),
        ("ceil(x)", "-floor(-(vx))"),
        ("log(x)", "ln(vx)"),
        ("ln(x)", "ln(vx)"),
        ("log10(x)", "log(vx)"),
        ("max(x, 1)", f"max(vx, {N(1)})"),
        ("atan2(x, 1)", f"atan2(vx, {N(1)})"),
        ("0x10", N(16)),
        ("0x1.8p1", N(3)),
        (".5", N(0.5)),
        ("5.", N(5)),
        ("1e-3", N(1e-3)),
        ("0.1", N(0.1)),
        ("1e-400", N(0)),
    ],
)
def test_translations(builder, text, expected):
    assert translate(builder, text) == expected


def test_conditionals_become_selects(tmp_path):
    def emit(builder, inputs, prefix, carrier):
        expression = zx.Expression("x", [("a", "if(x, 1, 2)"), ("b", "and(x, a)"), ("c", "or(a, 3)")])
        emit.signals = builder.expression(expression, [_Signal("vx")], "f")
        return list(inputs)

    _, text = export(tmp_path, emit, keys=("zz@0",))
    assert [s.real for s in emit.signals] == ["f_condition", "f_condition_2", "f_condition_3"]
    assert "    real f_condition;\n    real f_condition_2;\n    real f_condition_3;\n" in text
    assert analog_statements(text)[:3] == [
        f"if ((vx) > 0.0) f_condition = ({N(1)}); else f_condition = ({N(2)})",
        "if ((vx) > 0.0) f_condition_2 = (f_condition); else f_condition_2 = (vx)",
        f"if ((f_condition) > 0.0) f_condition_3 = (f_condition); else f_condition_3 = ({N(3)})"]


def test_references_insert_whole_texts(builder):
    expression = zx.Expression("x", [("a", "x + 1"), ("b", 0.5), ("c", "a * a")])
    signals = builder.expression(expression, [_Signal("vx", "ignored")], "f")
    assert [s.real for s in signals] == [f"(vx) + ({N(1)})", N(0.5), f"((vx) + ({N(1)})) * ((vx) + ({N(1)}))"]


@pytest.mark.parametrize(
    "text, message",
    [
        ("1 % 2", "Unsupported TinyExpr syntax at position 5: modulo operator is not supported."),
        ("x % 2 + 1", "Unsupported TinyExpr syntax at position 5: modulo operator is not supported."),
        ("1e999", "Unsupported TinyExpr syntax at position 1: non-finite numbers are not supported."),
        ("x + 1e999", "Unsupported TinyExpr syntax at position 5: non-finite numbers are not supported."),
    ],
)
def test_refusals(builder, text, message):
    with pytest.raises(ValueError) as raised:
        translate(builder, text)
    assert str(raised.value) == message


def test_input_count_must_match(builder):
    with pytest.raises(ValueError, match=r"^Expression parameters do not match the inputs\.$"):
        builder.expression(zx.Expression(["x", "y"], "x + y"), [_Signal("vx")], "f")
    with pytest.raises(TypeError, match="Signals must be a sequence."):
        builder.expression(zx.Expression("x", "x"), 3, "f")
    with pytest.raises(TypeError):
        builder.expression("x", [_Signal("vx")], "f")


def test_non_finite_constant(builder):
    with pytest.raises(ValueError, match=r"^Cannot emit non-finite numeric value inf\.$"):
        builder.expression(zx.Expression("x", [("a", math.inf)]), [_Signal("vx")], "f")


HOSTILE = f"""
import sys, tempfile, pathlib
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from verilog_a_support import _Signal, capture_builder
builder = capture_builder(pathlib.Path(tempfile.mkdtemp()))
def translate(text):
    return builder.expression(zx.Expression("x", text), [_Signal("vx")], "f")[0].real
"""


def test_long_chains():
    # Signs and operator chains are read without nesting, in linear time.
    output = run_limited(HOSTILE + """
assert translate("(" * 200 + "x" + ")" * 200) == "vx"
assert translate("-" * 100001 + "x") == "-(vx)"
chain = translate("+".join(["x"] * 20000))
assert chain.count("vx") == 20000 and chain.startswith("(" * 19999 + "vx) + (vx)")
print("ok")
""", memory=512 << 20, timeout=120)
    assert output == "ok\n"


def test_size_limit():
    # References insert whole texts: each parameter doubles the previous one.
    sizes = [2]
    while sizes[-1] <= 1048576:
        sizes.append(2 * sizes[-1] + 7)
    output = run_limited(HOSTILE + """
entries = [("p1", "x + x")] + [(f"p{k}", f"p{k - 1} + p{k - 1}") for k in range(2, 40)]
try:
    builder.expression(zx.Expression("x", entries), [_Signal("vx")], "f")
except ValueError as error:
    print(error)
""", memory=512 << 20, timeout=120)
    assert output == f"Translated expression of 'p{len(sizes) - 1}' exceeds 1048576 bytes.\n"


FUNCTION_TEXTS = [
    "x^2 - 3*x + 1", "sin(x) * cos(x / 2) - tan(x / 5)", "exp(-x^2) + sqrt(abs(x))", "ln(abs(x) + 1) * log10(x^2 + 2)",
    "atan2(x, 2) + atan(x) + asin(x / 10) + acos(x / 10)", "sinh(x / 3) - cosh(x / 4) + tanh(x)",
    "floor(x) + ceil(x) - 2^-x", "if(x - 0.5, x, -x) + and(x, 2) - or(x - 1, 3)", "max(x, 1) - min(x, -1) + pow(2, x)",
    "-x^3 + --x - +x", "e^x - pi * x, x / 7", "x / 3 - 1 - 2",
]


@pytest.mark.parametrize("text", FUNCTION_TEXTS)
def test_translations_evaluate_like_the_expression(tmp_path, text):
    expression = zx.Expression("x", [("a", text), ("b", "a * x - a")])

    def emit(builder, inputs, prefix, carrier):
        emit.signals = builder.expression(expression, [_Signal("vx")], "f")
        return list(inputs)

    _, module = export(tmp_path, emit, keys=("zz@0",))
    evaluator = Evaluator(analog_statements(module)[:-2], {})
    rng = np.random.default_rng(len(text))
    for x in rng.uniform(-4, 4, 25):
        values = dict(evaluator.names, vx=float(x))
        for statement in evaluator.statements:
            match = re.match(r"^if \((.*)\) (\w+) = \((.*)\); else \2 = \((.*)\)$", statement)
            condition, target, yes, no = match.groups()
            values[target] = eval(yes if eval(condition, values) else no, values)
        got = [eval(signal.real, values) for signal in emit.signals]
        want = np.atleast_1d(expression(float(x)))
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
