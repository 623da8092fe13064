"""Interpolators as Verilog-A analog functions: the exact texts of the
Parts' cases, the refusals, and the generated functions evaluated with
Python against Interpolator."""
import math

import numpy as np
import pytest

import zelphane.extension as zx
from verilog_a_support import capture_builder, export, interpolator_function, module_functions

N = "{:.17e}".format


@pytest.fixture
def builder(tmp_path):
    return capture_builder(tmp_path)


def functions_of(tmp_path, interpolator, name="f", argument="arg"):
    def emit(builder, inputs, prefix, carrier):
        emit.signal = builder.interpolate(interpolator, argument, name)
        return list(inputs)

    _, text = export(tmp_path, emit, keys=("zz@0",))
    return emit.signal, module_functions(text)


def body(function):
    lines = function.split("\n")
    return lines[lines.index("    begin") + 1:-2]


def test_two_samples_linear(tmp_path):
    _, (function,) = functions_of(tmp_path, zx.Interpolator([0, 2], [1, 5]))
    assert body(function) == [f"        f_re = {N(1)} + ({N(2)})*(value - {N(0)});"]
    _, (function,) = functions_of(tmp_path, zx.Interpolator([0, 2], [1, 5], extrapolation="constant"))
    assert body(function) == [
        f"        if (value <= {N(0)})", f"            f_re = {N(1)};", f"        else if (value >= {N(2)})",
        f"            f_re = {N(5)};", "        else begin",
        f"            f_re = {N(1)} + ({N(2)})*(value - {N(0)});", "        end"]


def test_binary_search_layout(tmp_path):
    _, (four,) = functions_of(tmp_path, zx.Interpolator([0, 1, 2, 3], [0, 1, 0, 1]))
    tests = [line.strip() for line in body(four) if "if (" in line]
    assert tests == [f"if (value < {N(1)}) begin", f"if (value < {N(2)}) begin"]
    _, (five,) = functions_of(tmp_path, zx.Interpolator([0, 1, 2, 3, 4], [0, 1, 0, 1, 0]))
    tests = [line.strip() for line in body(five) if "if (" in line]
    assert tests == [f"if (value < {N(2)}) begin", f"if (value < {N(1)}) begin", f"if (value < {N(3)}) begin"]


def test_polynomial(tmp_path):
    _, (function,) = functions_of(tmp_path, zx.Interpolator([0, 1, 2], [1, 3, 7], method="barycentric"))
    assert "    real u;" in function.split("\n")
    assert body(function) == [f"        u = (value - {N(0)})/{N(2)};",
                              f"        f_re = {N(1)} + u*({N(2)} + u*({N(4)}));"]
    _, (function,) = functions_of(tmp_path, zx.Interpolator([0, 2], [1, 5], method="cubicspline",
                                                            extrapolation="constant"))
    assert body(function) == [f"        u = (min(max(value, {N(0)}), {N(2)}) - {N(0)})/{N(2)};",
                              f"        f_re = {N(1)} + u*({N(4)});"]


def test_complex_values_and_names(tmp_path, builder):
    signal, functions = functions_of(tmp_path, zx.Interpolator([0, 1], [1 + 2j, 3]))
    assert (signal.real, signal.imag) == ("f_re(arg)", "f_im(arg)") and len(functions) == 2
    real = zx.Interpolator([0, 1], [1 + 0j, 3])
    assert [builder.interpolate(real, "x", "g").real for _ in range(3)] == ["g_re(x)", "g_re_2(x)", "g_re_3(x)"]
    assert builder.interpolate(real, "x", "g").imag is None


@pytest.mark.parametrize(
    "interpolator",
    [
        zx.Interpolator([0, 1, 2, 3], [0, 1, 0, 1], method="cubicspline"),
        zx.Interpolator([0, 1, 2], [0, 1, 0], method="pchip"),
        zx.Interpolator([0, 1, 2, 3, 4], [0, 1, 0, 1, 0], method="akima"),
        zx.Interpolator([0, 1, 2, 3, 4], [0, 1, 0, 1, 0], method="makima"),
        zx.Interpolator([0, 1], [1, 1j], coords="mag_phase"),
    ],
)
def test_unsupported_kinds(builder, interpolator):
    with pytest.raises(NotImplementedError) as raised:
        builder.interpolate(interpolator, "x", "f")
    assert str(raised.value) == ("Verilog-A export supports only linear real_imag interpolators, barycentric ones, "
                                 "or cubic splines through at most three samples.")


@pytest.mark.parametrize(
    "interpolator",
    [zx.Interpolator([[0, 0], [1, 0], [0, 1], [1, 1]], [1, 2, 3, 4]), zx.Interpolator([0, 1], [[1, 2], [3, 4]])],
)
def test_unsupported_shapes(builder, interpolator):
    with pytest.raises(NotImplementedError, match=r"^Verilog-A export supports only one-dimensional interpolators\.$"):
        builder.interpolate(interpolator, "x", "f")


CASES = [
    ("linear", "extrapolate", 9), ("linear", "constant", 9), ("linear", "extrapolate", 2),
    ("barycentric", "extrapolate", 5), ("barycentric", "constant", 4), ("cubicspline", "extrapolate", 3),
    ("cubicspline", "constant", 2),
]


@pytest.mark.parametrize("method, extrapolation, count", CASES)
def test_functions_evaluate_like_the_interpolator(tmp_path, method, extrapolation, count):
    rng = np.random.default_rng(count)
    x = np.sort(rng.uniform(-3, 3, count))
    y = rng.normal(size=count) + 1j * rng.normal(size=count)
    interpolator = zx.Interpolator(x, y, method=method, extrapolation=extrapolation)
    _, functions = functions_of(tmp_path, interpolator)
    (_, re), (_, im) = (interpolator_function(f) for f in functions)
    queries = np.concatenate([x, rng.uniform(-4, 4, 40), (x[:-1] + x[1:]) / 2])
    want = np.array([complex(np.asarray(interpolator(q)).reshape(-1)[0]) for q in queries])
    got = np.array([re(float(q)) + 1j * im(float(q)) for q in queries])
    if method == "linear":
        # The same segment formula: exact up to the last rounding step.
        np.testing.assert_allclose(got, want, rtol=1e-15, atol=1e-15)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
