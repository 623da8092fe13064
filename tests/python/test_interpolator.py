"""Interpolator: construction rules, the native linear road against NumPy, the
scipy.interpolate road against scipy itself, result shapes and copies."""
import copy
import re
import warnings

import numpy
import pytest
import scipy.interpolate

import zelphane.extension as zx
from zelphane.extension import Interpolator
from helpers import store_round_trip

CALL_ARGS = "__call__() takes exactly one argument 'x'."
METHODS_1D = ["barycentric", "cubicspline", "pchip", "akima", "makima"]


def exact(message):
    return "^" + re.escape(message) + "$"


# --- construction ---------------------------------------------------------


@pytest.mark.parametrize(
    "x, y, stored_x, stored_y",
    [
        ([2, 0, 1], [20, 0, 10], [0, 1, 2], [0, 10, 20]),
        ([5], [7], [4, 5, 6], [7, 7, 7]),
        ([0], [7], [0, 0.5, 1], [7, 7, 7]),
        ([-5], [7], [-6, -5, -4], [7, 7, 7]),
        ([[3]], [1], [2.4, 3, 3.6], [1, 1, 1]),
        (numpy.array([3, 1, 2], dtype=numpy.int32), numpy.array([3.0, 1, 2]), [1, 2, 3], [1, 2, 3]),
        ((True, False), [1, 0], [0, 1], [0, 1]),
    ],
)
def test_samples_are_sorted_and_widened(x, y, stored_x, stored_y):
    f = Interpolator(x, y)
    assert f.x.dtype == numpy.float64 and f.x.ndim == 1
    assert f.x.tolist() == pytest.approx(stored_x) and f.y.tolist() == pytest.approx(stored_y)


def test_several_parameters_and_variables():
    x = numpy.array([[0, 0], [1, -1], [2, 0], [1, 1]])
    f = Interpolator(x, [[1, 2, 3, 4], [1j, 2, 3, 4]], parameter_names=["a", "b"])
    assert f.x.shape == (4, 2) and f.x.tolist() == x.tolist()  # not sorted
    y = f.y
    assert isinstance(y, list) and [v.dtype for v in y] == [numpy.float64, numpy.complex128]
    assert y[1].tolist() == [1j, 2, 3, 4]
    assert f.parameter_names == ("a", "b")


@pytest.mark.parametrize(
    "y, scalar",
    [([1, 2, 3], True), ([[1, 2, 3]], False), (numpy.array([[1, 2, 3]]), False), ([1, 2j, 3], True),
     ([[1, 2, 3], (4, 5, 6j)], False)],
)
def test_scalar_value_follows_the_given_form(y, scalar):
    f = Interpolator([0, 1, 2], y)
    assert isinstance(f.y, numpy.ndarray) == scalar
    assert isinstance(f(0.5), (float, complex)) == scalar


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([0, 1], [0, 1]), {"method": "Linear"}, ValueError, "Invalid method"),
        (([0, 1], [0, 1]), {"coords": "polar"}, ValueError, "Invalid coords"),
        (([0, 1], [0, 1]), {"extrapolation": "clip"}, ValueError, "Invalid extrapolation"),
        ((None, [0]), {"method": "bad"}, ValueError, "Invalid method"),  # settings first
        (([], []), {}, RuntimeError, "Independent variable 'x' cannot be empty."),
        ((None, [0]), {}, TypeError, "'x' must be a sequence."),
        ((5, [0]), {}, TypeError, "'x' must be a sequence."),
        (([[]], [0]), {}, RuntimeError, "Independent variable 'x' must have at least 1 dimension."),
        (([[0, 1], [2]], [0, 1]), {}, RuntimeError, "All samples in 'x' must have the same dimension."),
        (([[0, 1], ["a", 1]], [0, 1]), {}, RuntimeError, "Error parsing item 'x[i][0]'."),
        (([0, 1, 2], [0, 1]), {}, RuntimeError, "'x' and 'y' must have the same length."),
        (([0, 1], 3), {}, TypeError, "'y' must be a sequence."),
        (([0, 1], [[0, 1], [2]]), {}, RuntimeError, "Each 'y' value sequence must have the same size as 'x'."),
        (([0, 1], [[0, 1], ["a", 1]]), {}, RuntimeError, "Error parsing item 'y[0]'."),
        (([0, 1], [0, 1]), {"parameter_names": 3}, TypeError, "'parameter_names' must be a sequence or None."),
        (([0, 1], [0, 1]), {"parameter_names": ["a", "b"]}, ValueError,
         "'parameter_names' length (2) must match the number of parameters (1)."),
        (([0, 1], [0, 1]), {"parameter_names": [1]}, TypeError, "All items in 'parameter_names' must be strings."),
        (([[0, 0], [1, 0], [0, 1]], [0, 1, 2]), {"method": "pchip"}, ValueError,
         "Multidimensional interpolation is only available with 'linear' method."),
    ],
)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=exact(message)):
        Interpolator(*args, **kwargs)


@pytest.mark.parametrize("x", [[0, float("nan"), 2], [0, 1, float("inf")]])
def test_non_finite_samples_are_refused(x):
    # scipy checks the samples when the evaluator is built.
    with pytest.raises(ValueError):
        Interpolator(x, [0, 1, 2])


def test_failed_reinit_keeps_the_object():
    f = Interpolator([0, 1], [0, 10], method="pchip")
    with pytest.raises(RuntimeError):
        f.__init__([0, 1, 2], [0, 1])
    assert f.method == "pchip" and f(0.5) == 5.0
    f.__init__([0, 2], [0, 1])
    assert f.method == "linear" and f(1.0) == 0.5


def test_constant_extrapolation_with_several_parameters_warns():
    x = [[0, 0], [1, 0], [0, 1]]
    with pytest.warns(RuntimeWarning, match=exact(
            "Constant extrapolation is only supported for single-parameter interpolation.")):
        f = Interpolator(x, [0, 1, 2], extrapolation="constant")
    assert f.extrapolation == "extrapolate"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            Interpolator(x, [0, 1, 2], extrapolation="constant")


def test_parameter_names_setter():
    f = Interpolator([[0, 0], [1, 0], [0, 1]], [0, 1, 2], parameter_names="ab")
    assert f.parameter_names == ("a", "b")
    f.parameter_names = ["u", "v"]
    assert f.parameter_names == ("u", "v")
    with pytest.raises(ValueError, match=re.escape("'parameter_names' length (3)")):
        f.parameter_names = ["u", "v", "w"]
    with pytest.raises(TypeError):
        f.parameter_names = ["u", None]
    with pytest.raises(TypeError):
        del f.parameter_names
    assert f.parameter_names == ("u", "v")
    f.parameter_names = ()
    assert f.parameter_names is None
    f.parameter_names = ("u", "v")
    f.parameter_names = None
    assert f.parameter_names is None


def test_read_only_attributes_and_text():
    f = Interpolator([0, 1, 2], [-1, 1, 1], method="akima", coords="mag_phase", extrapolation="constant")
    assert (f.method, f.coords, f.extrapolation) == ("akima", "mag_phase", "constant")
    for name in ("x", "y", "method", "coords", "extrapolation"):
        with pytest.raises(AttributeError):
            setattr(f, name, None)
    f.x[0] = 10  # a copy
    assert f.x[0] == 0
    assert str(f) == "Interpolator for 1 value with 3 samples"
    assert repr(f).startswith("Interpolator(x=[0, 1, 2], ")
    assert Interpolator.__text_signature__ == (
        '(x, y, method="linear", coords="real_imag", extrapolation="extrapolate", parameter_names=None)')


# --- the one-parameter linear road ----------------------------------------


def test_linear_examples():
    f = Interpolator([0, 1, 2], [-1, 1, 1])
    assert type(f(1.5)) is float and f(1.5) == 1.0
    assert f([1.5]).shape == (1,) and f([0, 1.5]).tolist() == [-1, 1]
    assert f(x=0.5) == 0.0
    g = Interpolator([0, 1, 2], [[-1, 1, 1], [0, -1, -2]])
    assert g([0.5, 1, 3]).tolist() == [[0, 1, 1], [-0.5, -1, -3]]


@pytest.mark.parametrize("seed", range(4))
def test_linear_against_numpy_interp(seed):
    rng = numpy.random.default_rng(seed)
    x = numpy.sort(rng.uniform(-5, 5, 12))
    y = rng.normal(size=12)
    inside = rng.uniform(x[0], x[-1], 50)
    outside = numpy.concatenate([inside, [x[0] - 3, x[-1] + 2], x])
    shuffled = rng.permutation(12)
    f = Interpolator(x[shuffled], y[shuffled])
    numpy.testing.assert_allclose(f(inside), numpy.interp(inside, x, y), rtol=1e-12, atol=1e-12)
    # numpy.interp holds the end values, like constant extrapolation.
    c = Interpolator(x, y, extrapolation="constant")
    numpy.testing.assert_allclose(c(outside), numpy.interp(outside, x, y), rtol=1e-12, atol=1e-12)
    # Extrapolation continues the end segments.
    slope = (y[-1] - y[-2]) / (x[-1] - x[-2])
    assert f(x[-1] + 2) == pytest.approx(y[-1] + 2 * slope)
    # Complex values interpolate their parts.
    z = y + 1j * y[::-1]
    expected = numpy.interp(inside, x, z.real) + 1j * numpy.interp(inside, x, z.imag)
    numpy.testing.assert_allclose(Interpolator(x, z)(inside), expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("method", ["linear", "cubicspline"])
def test_repeated_samples_are_refused(method):
    # The evaluator is built for every method, and scipy refuses them.
    with pytest.raises(ValueError):
        Interpolator([0, 1, 1, 2], [0, 1, 5, 6], method=method)


def test_nan_queries():
    assert numpy.isnan(Interpolator([0, 1, 2], [0, 1, 2])(float("nan")))
    assert numpy.isnan(Interpolator([0, 1, 2], [0, 1, 2], extrapolation="constant")([float("nan")])).all()


def test_mag_phase_takes_the_short_way():
    f = Interpolator([0, 1], [2 * numpy.exp(3j), 2 * numpy.exp(-3j)], coords="mag_phase")
    value = f(0.5)
    assert type(value) is complex
    assert abs(value) == pytest.approx(2) and abs(numpy.angle(value)) == pytest.approx(numpy.pi)
    # In real_imag coordinates the same samples pass near the origin.
    assert abs(Interpolator([0, 1], [2 * numpy.exp(3j), 2 * numpy.exp(-3j)])(0.5)) < 2


@pytest.mark.parametrize("query", [numpy.float64(0.5), numpy.float32(0.5), numpy.array(0.5), numpy.int8(1), 0.5,
                                   True])
def test_scalar_queries(query):
    assert type(Interpolator([0, 1, 2], [0, 10, 20])(query)) is float


@pytest.mark.parametrize("query", [[0.5], (0.5,), numpy.array([0.5]), range(1)])
def test_one_element_sequences_are_not_scalars(query):
    assert Interpolator([0, 1, 2], [0, 10, 20])(query).shape == (1,)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, CALL_ARGS),
        ((0.5, 1.0), {}, TypeError, CALL_ARGS),
        ((), {"t": 0.5}, TypeError, CALL_ARGS),
        ((0.5,), {"x": 0.5}, TypeError, CALL_ARGS),
        ((None,), {}, TypeError, "'x' must be a number or sequence."),
        (({0.5},), {}, TypeError, "'x' must be a number or sequence."),
        (([[0.5]],), {}, ValueError, None),
        (([1j],), {}, TypeError, None),
        ((1j,), {}, TypeError, None),
    ],
)
@pytest.mark.parametrize("method", ["linear", "pchip"])
def test_single_parameter_call_errors(args, kwargs, error, message, method):
    f = Interpolator([0, 1, 2], [0, 1, 2], method=method)
    with pytest.raises(error, match=exact(message) if message else None):
        f(*args, **kwargs)


# --- result shapes ----------------------------------------------------------

SHAPE_CASES = [
    # y, scalar query result, result of three points
    ([1, 2, 3], float, (3,)),
    ([[1, 2, 3]], (1,), (1, 3)),
    ([[1, 2, 3], [4, 5, 6]], (2,), (2, 3)),
    ([1j, 2, 3], complex, (3,)),
    ([[1j, 2, 3], [4, 5, 6]], (2,), (2, 3)),
]


@pytest.mark.parametrize("y, single, many", SHAPE_CASES)
@pytest.mark.parametrize("method", ["linear", "cubicspline"])
def test_result_shapes(y, single, many, method):
    f = Interpolator([0, 1, 2], y, method=method)
    one, several = f(0.5), f([0.5, 1.0, 1.5])
    complex_values = any(numpy.iscomplexobj(v) for v in ([y] if numpy.ndim(y) == 1 else y))
    if isinstance(single, type):
        assert type(one) is single
    else:
        assert one.shape == single
        assert one.dtype == (numpy.complex128 if complex_values else numpy.float64)
    assert several.shape == many
    assert several.dtype == (numpy.complex128 if complex_values else numpy.float64)
    # Row i is variable i at every point.
    rows = [several] if several.ndim == 1 else list(several)
    for i, row in enumerate(rows):
        assert row[1] == pytest.approx((numpy.atleast_2d(y))[i][1])


# --- the scipy.interpolate road --------------------------------------------

SCIPY_PEERS = {
    "barycentric": lambda x, y: scipy.interpolate.BarycentricInterpolator(x, y, axis=0),
    "cubicspline": lambda x, y: scipy.interpolate.CubicSpline(x, y, axis=0),
    "pchip": lambda x, y: scipy.interpolate.PchipInterpolator(x, y, axis=0),
    "akima": lambda x, y: scipy.interpolate.Akima1DInterpolator(x, y, axis=0, method="akima", extrapolate=True),
    "makima": lambda x, y: scipy.interpolate.Akima1DInterpolator(x, y, axis=0, method="makima", extrapolate=True),
}


@pytest.mark.parametrize("method", METHODS_1D)
def test_methods_against_scipy(method):
    rng = numpy.random.default_rng(7)
    x = numpy.sort(rng.uniform(0, 4, 9))
    y = numpy.sin(2 * x)
    z = numpy.cos(x) + 1j * x**2
    queries = numpy.linspace(-0.5, 4.5, 41)
    peer = SCIPY_PEERS[method]
    f = Interpolator(x[::-1], y[::-1], method=method)
    # Barycentric weights are summed in another order for a column of values.
    numpy.testing.assert_allclose(f(queries), peer(x, y)(queries), rtol=1e-9, atol=1e-12)
    assert f(1.3) == pytest.approx(float(peer(x, y)(1.3)), rel=1e-9)
    g = Interpolator(x, [y, z], method=method)
    expected = [peer(x, y)(queries), peer(x, z.real)(queries) + 1j * peer(x, z.imag)(queries)]
    numpy.testing.assert_allclose(g(queries), expected, rtol=1e-9, atol=1e-12)
    # Constant extrapolation holds the end values.
    c = Interpolator(x, y, method=method, extrapolation="constant")
    numpy.testing.assert_allclose(c([x[0] - 1, x[-1] + 1]), [y[0], y[-1]], rtol=1e-12, atol=1e-12)
    assert c(x[-1] + 1) == pytest.approx(y[-1], rel=1e-12)


@pytest.mark.parametrize("method", METHODS_1D)
def test_mag_phase_with_scipy_methods(method):
    x = numpy.array([0.0, 1.0, 2.0, 3.0])
    z = numpy.array([1.0, 2.0, 1.5, 1.0]) * numpy.exp(1j * numpy.array([0.0, 2.5, -2.0, 1.0]))
    phase = numpy.unwrap(numpy.angle(z))
    peer_mag, peer_phase = SCIPY_PEERS[method](x, numpy.abs(z)), SCIPY_PEERS[method](x, phase)
    q = numpy.array([0.25, 1.5, 2.75])
    expected = peer_mag(q) * numpy.exp(1j * peer_phase(q))
    numpy.testing.assert_allclose(Interpolator(x, z, method=method, coords="mag_phase")(q), expected, rtol=1e-9)


def test_several_parameters_against_linear_nd():
    rng = numpy.random.default_rng(3)
    x = rng.uniform(-1, 1, (30, 2))
    y = x[:, 0] ** 2 - x[:, 1]
    peer = scipy.interpolate.LinearNDInterpolator(x, y)
    q = rng.uniform(-0.5, 0.5, (20, 2))
    f = Interpolator(x, y)
    numpy.testing.assert_allclose(f(q), peer(q), rtol=1e-12, atol=1e-12)
    numpy.testing.assert_allclose(f(q.tolist()), peer(q), rtol=1e-12, atol=1e-12)
    assert f(q[0]) == pytest.approx(float(peer(q[0])[0]), rel=1e-12)


def test_several_parameter_examples_and_shapes():
    f = Interpolator([[0, 0], [1, -1], [2, 0]], [10, 20, 30])
    assert type(f([0.5, -0.5])) is float and f([0.5, -0.5]) == pytest.approx(15.0)
    assert f([[0, 0], [1.5, 0]]).tolist() == pytest.approx([10, 25])
    assert f([[0.5, -0.5]]).shape == (1,)
    g = Interpolator([[0, 0], [1, -1], [2, 0]], [[10, 20, 30], [1j, 2j, 3j]])
    assert g([0.5, -0.5]).shape == (2,) and g([[0.5, -0.5], [1, -0.5]]).shape == (2, 2)
    assert g([0.5, -0.5])[1] == pytest.approx(1.5j)


@pytest.mark.parametrize("point", [[3, -2], [0, 1.5, -4]])
@pytest.mark.parametrize("y", [[7.5], [2 - 3j], [[7.5], [2 - 3j]]])
@pytest.mark.parametrize("coords", ["real_imag", "mag_phase"])
def test_single_sample_with_several_parameters_is_constant(point, y, coords):
    f = Interpolator([point], y, coords=coords)
    widened = [[0.8 * v, v, 1.2 * v] if v else [0, 0.5, 1] for v in point]
    assert f.x.tolist() == numpy.transpose(widened).tolist()
    scalar = isinstance(y[0], (int, float, complex))
    values = numpy.array(y if scalar else [v[0] for v in y])
    numpy.testing.assert_array_equal(f.y, numpy.repeat(values, 3) if scalar else numpy.repeat(values[:, None], 3, 1))
    far = [1e3 * (i + 1) for i in range(len(point))]
    queries = [point, far, [-v for v in far]]

    def check(g):
        for q in queries:
            result = g(q)
            if scalar:
                assert type(result) is type(y[0]) and result == pytest.approx(y[0])
            else:
                assert result.shape == (2,) and result == pytest.approx(values)
        many = g(queries)
        assert many.shape == ((3,) if scalar else (2, 3))
        numpy.testing.assert_allclose(many, numpy.broadcast_to(values if scalar else values[:, None], many.shape))

    check(f)
    check(f.copy())
    (loaded,) = store_round_trip(f)
    assert loaded == f
    check(loaded)
    f.__init__([0, 1, 2], [0, 1, 2])
    f.__init__([point], y, coords=coords)
    check(f)
    with pytest.raises(ValueError, match="only available with 'linear' method"):
        Interpolator([point], y, method="pchip")


@pytest.mark.parametrize(
    "query, error, message",
    [
        (0.5, TypeError, "'x' must be a sequence."),
        ([], RuntimeError, "'x' must be a non-empty sequence."),
        ([0.5], RuntimeError, "'x' must have length 2."),
        ([0.5, 1, 2], RuntimeError, "'x' must have length 2."),
        ([[0.5]], RuntimeError, "All items in 'x' must have length 2."),
        (["ab"], ValueError, None),
        ([[0.5, 1], [0.5]], ValueError, None),
    ],
)
def test_several_parameter_call_errors(query, error, message):
    f = Interpolator([[0, 0], [1, -1], [2, 0]], [10, 20, 30])
    with pytest.raises(error, match=exact(message) if message else None):
        f(query)


class BadEvaluator:
    result = None

    def __init__(self, *args, **kwargs):
        self.kwargs = kwargs

    def __call__(self, x):
        return BadEvaluator.result


@pytest.mark.parametrize(
    "result, message",
    [
        ([[1.0]], "Expected array output."),
        (numpy.zeros((1, 1), dtype=numpy.float32), "Invalid output type. Expected 64-bit floats (double)."),
        (numpy.zeros(1), "Invalid output. Expected dimension 2 and shape (1, 1), got dimension 1 and shape (1, -1)."),
        (numpy.zeros((1, 2)), "Invalid output. Expected dimension 2 and shape (1, 1), got dimension 2 and shape (1, 2)."),
        (numpy.zeros((1, 1, 1)), "Invalid output. Expected dimension 2 and shape (1, 1), got dimension 3 and shape (1, 1)."),
        (numpy.float64(1), "Expected array output."),
    ],
)
def test_evaluator_results_are_checked(monkeypatch, result, message):
    monkeypatch.setattr(scipy.interpolate, "CubicSpline", BadEvaluator)
    BadEvaluator.result = result
    f = Interpolator([0, 1, 2], [0, 1, 2], method="cubicspline")
    with pytest.raises(RuntimeError, match=exact(message)):
        f(0.5)


def test_copies_build_their_evaluator_on_first_need(monkeypatch):
    f = Interpolator([0, 1, 2], [0, 1, 2], method="pchip")
    linear = Interpolator([0, 1, 2], [0, 1, 2])
    c, linear_copy = f.copy(), linear.copy()
    monkeypatch.setattr(scipy.interpolate, "PchipInterpolator", BadEvaluator)
    monkeypatch.setattr(scipy.interpolate, "make_interp_spline", BadEvaluator)
    BadEvaluator.result = [[1.0]]
    assert f(0.5) == 0.5  # keeps the evaluator it was built with
    with pytest.raises(RuntimeError, match=exact("Expected array output.")):
        c(0.5)
    # One-parameter linear calls never ask for an evaluator.
    assert linear_copy(0.5) == 0.5


def test_evaluator_errors_propagate(monkeypatch):
    def failing(*args, **kwargs):
        raise LookupError("no evaluator")

    monkeypatch.setattr(scipy.interpolate, "PchipInterpolator", failing)
    with pytest.raises(LookupError):
        Interpolator([0, 1, 2], [0, 1, 2], method="pchip")


# --- equality, copies, store ----------------------------------------------


def test_equality():
    base = Interpolator([0, 1, 2], [1, 2, 3j], parameter_names=["t"])
    assert base == Interpolator([2, 1, 0], [3j, 2, 1], parameter_names=("t",))
    for different in [
        Interpolator([0, 1, 2], [1, 2, 3j]),
        Interpolator([0, 1, 2], [[1, 2, 3j]], parameter_names=["t"]),
        Interpolator([0, 1, 2], [1, 2, 3j], parameter_names=["t"], method="pchip"),
        Interpolator([0, 1, 2], [1, 2, 3j], parameter_names=["t"], coords="mag_phase"),
        Interpolator([0, 1, 2], [1, 2, 3j], parameter_names=["t"], extrapolation="constant"),
        Interpolator([0, 1, 3], [1, 2, 3j], parameter_names=["t"]),
        Interpolator([0, 1, 2], [1, 2, 3.5j], parameter_names=["t"]),
    ]:
        assert base != different and not base == different
    # A real variable differs from a complex one with zero imaginary parts.
    assert Interpolator([0, 1], [1, 2]) != Interpolator([0, 1], [1 + 0j, 2 + 0j])
    assert (base == 1) is False
    with pytest.raises(TypeError):
        hash(base)
    with pytest.raises(TypeError):
        base <= base


@pytest.mark.parametrize("make_copy", [lambda f: f.copy(), copy.copy, copy.deepcopy, lambda f: f.__deepcopy__({})])
@pytest.mark.parametrize("method", ["linear", "pchip"])
def test_copies(make_copy, method):
    f = Interpolator([0, 1, 2, 3], [0, 1, 4, 9], method=method, parameter_names=["t"])
    f.properties["n"] = [1]
    c = make_copy(f)
    assert c is not f and c == f and c._id != f._id
    assert c(1.5) == f(1.5) and c([0.5, 2.5]).tolist() == f([0.5, 2.5]).tolist()
    assert c.properties["n"] == [1]
    c.parameter_names = ["s"]
    assert f.parameter_names == ("t",)


def test_uninitialized_object_raises():
    f = Interpolator.__new__(Interpolator)
    for action in (lambda: f(1), lambda: f.x, lambda: repr(f), lambda: f.copy()):
        with pytest.raises(RuntimeError):
            action()


@pytest.mark.parametrize("method", ["linear", "makima"])
def test_store_round_trip(method):
    f = Interpolator([[0], [1], [2]], [[1, 2, 3], [1j, 0, 1]], method=method, coords="mag_phase",
                     parameter_names=["t"])
    (loaded,) = store_round_trip(f)
    assert isinstance(loaded, Interpolator) and loaded == f and loaded is not f
    numpy.testing.assert_array_equal(loaded([0.5, 1.5]), f([0.5, 1.5]))
