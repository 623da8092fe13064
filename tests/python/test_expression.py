"""Expression: construction forms, evaluation through calls, equality and copies."""
import copy
import math
import re

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import Expression, Properties
from helpers import store_round_trip


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.mark.parametrize(
    "parameter, expression, parameters, expressions",
    [
        ("u", "2 * u", ["u"], [("unnamed_0", "2 * u")]),
        (["x", "y"], ["x + y", ("d", "x - y")], ["x", "y"], [("unnamed_0", "x + y"), ("d", "x - y")]),
        (("t",), ("c", 1.5), ["t"], [("c", 1.5)]),
        ("u", ("a", "u"), ["u"], [("a", "u")]),  # one named item, not two texts
        ("u", ["u", ("n", "u"), "u"], ["u"], [("unnamed_0", "u"), ("n", "u"), ("unnamed_2", "u")]),
        ("u", [("a", True), ("b", numpy.float32(0.5))], ["u"], [("a", 1.0), ("b", 0.5)]),
        ([], "2", [], [("unnamed_0", "2")]),
        ("u", [], ["u"], []),
        (["u", "u"], "u", ["u", "u"], [("unnamed_0", "u")]),  # names are taken as given
    ],
)
def test_construction_tables(parameter, expression, parameters, expressions):
    e = Expression(parameter, expression)
    assert e.parameters == parameters
    assert e.expressions == expressions
    for (_, value), (_, expected) in zip(e.expressions, expressions):
        assert type(value) is type(expected)


def test_keywords_and_reinit():
    e = Expression(expression="2 * u", parameter="u")
    assert e(1.5) == 3.0
    e.__init__(["a", "b"], "a - b")
    assert e.parameters == ["a", "b"] and e(5, 2) == 3.0
    # A failed re-initialisation keeps the working expression.
    with pytest.raises(RuntimeError):
        e.__init__("u", "u +")
    assert e(5, 2) == 3.0


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, "u"), "Argument 'parameter' must be a string or sequence of strings."),
        ((None, "u"), "Argument 'parameter' must be a string or sequence of strings."),
        ((["u", 2], "u"), "Item 'parameter[1]' is not a string."),
        (("u", 3), "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        (("u", ("a", "b", "c")), "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        (("u", ["u", ["a", "u"]]), "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        (("u", (1, "u")), "Expression tuples must contain a name string as first item."),
        (("u", ("a", None)), "Expression tuples must contain an expression string or float value as second item."),
        (("u", ("a", 1j)), "Expression tuples must contain an expression string or float value as second item."),
    ],
)
def test_construction_type_errors(args, message):
    with pytest.raises(TypeError, match=exact(message)):
        Expression(*args)


@pytest.mark.parametrize(
    "expression",
    ["u +", "2 * v", ["b", ("b", "u")], "max(u)", "sin(u", "u $ 2"],
)
def test_compilation_errors(expression):
    # A reference to a later entry is as unknown as a misspelt name.
    with pytest.raises(RuntimeError, match=r"^Compilation error near position \d+ in expression \".*\"\.$"):
        Expression("u", expression)


def test_missing_arguments():
    with pytest.raises(TypeError, match="Expression"):
        Expression("u")


@pytest.mark.parametrize(
    "text, function",
    [
        ("2 * u", lambda u: 2 * u),
        ("u^3 - u % 2", lambda u: u**3 - math.fmod(u, 2)),
        ("atan2(u, 2) + pi + e", lambda u: math.atan2(u, 2) + math.pi + math.e),
        ("max(u, 1) + min(u, 1)", lambda u: max(u, 1) + min(u, 1)),
        ("if(u, 10, 20)", lambda u: 10 if u > 0 else 20),
        ("and(u, 5)", lambda u: 5 if u > 0 else u),
        ("or(u, 5)", lambda u: u if u > 0 else 5),
        ("sqrt(abs(u)) + log10(abs(u) + 1) + ln(2) + log(3) + exp(u / 4)",
         lambda u: math.sqrt(abs(u)) + math.log10(abs(u) + 1) + math.log(2) + math.log(3) + math.exp(u / 4)),
        ("floor(u) + ceil(u) + pow(2, u)", lambda u: math.floor(u) + math.ceil(u) + 2**u),
        ("sin(u) * cos(u) / tan(u + 7) + sinh(u / 3) - cosh(u / 5) + tanh(u)",
         lambda u: math.sin(u) * math.cos(u) / math.tan(u + 7) + math.sinh(u / 3) - math.cosh(u / 5) + math.tanh(u)),
        ("asin(u / 10) + acos(u / 10) + atan(u)", lambda u: math.asin(u / 10) + math.acos(u / 10) + math.atan(u)),
    ],
)
@pytest.mark.parametrize("u", [-2.5, 0.0, 0.75, 3.0])
def test_language_against_python(text, function, u):
    assert Expression("u", text)(u) == pytest.approx(function(u), rel=1e-12, abs=1e-12)


def test_result_kinds():
    one = Expression("u", "2 * u")
    assert type(one(1.5)) is float and one(1.5) == 3.0
    assert type(one(numpy.float64(2))) is float
    several = Expression("u", [("a", 2), ("b", "u^(a - 1)"), "a * b"])
    result = several(3)
    assert isinstance(result, numpy.ndarray) and result.dtype == numpy.float64 and result.ndim == 1
    assert result.tolist() == [2.0, 3.0, 6.0]
    assert several.expressions == [("a", 2.0), ("b", "u^(a - 1)"), ("unnamed_2", "a * b")]
    # Each call gives a new array.
    assert several(1) is not several(1)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, -1), {}, [math.sqrt(2), -math.pi / 4]),
        ((), {"x": 1, "y": -1}, [math.sqrt(2), -math.pi / 4]),
        ((1,), {"y": -1}, [math.sqrt(2), -math.pi / 4]),
        ((), {"y": 2}, [2.0, math.pi / 2]),  # missing x is 0
        ((3,), {}, [3.0, 0.0]),
        ((), {}, [0.0, 0.0]),
        ((numpy.int64(3), True), {}, [math.sqrt(10), math.atan2(1, 3)]),
    ],
)
def test_positional_and_keyword_arguments(args, kwargs, expected):
    polar = Expression(["x", "y"], ["sqrt(x^2 + y^2)", "atan2(y, x)"])
    assert polar(*args, **kwargs).tolist() == pytest.approx(expected, rel=1e-15)


def test_constant_only_expressions():
    e = Expression([], "2")
    assert e() == 2.0
    with pytest.raises(RuntimeError, match=exact("Expression has only 0 parameters, but 1 arguments were provided.")):
        e(1)
    with pytest.raises(KeyError, match=re.escape("'u' is not a valid parameter name.")):
        e(u=1)
    empty = Expression("u", [])
    assert empty.expressions == [] and empty(1).tolist() == []


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1, 2), {}, RuntimeError, "Expression has only 1 parameters, but 2 arguments were provided."),
        ((1,), {"u": 2}, KeyError, "Parameter 'u' is already set."),
        ((), {"v": 2}, KeyError, "'v' is not a valid parameter name."),
        ((), {"unnamed_0": 2}, KeyError, "'unnamed_0' is not a valid parameter name."),
        ((), {"u": "1"}, TypeError, "Keyword argument values must be floats."),
        ((), {"u": None}, TypeError, "Keyword argument values must be floats."),
    ],
)
def test_call_errors(args, kwargs, error, message):
    e = Expression("u", "2 * u")
    with pytest.raises(error, match=re.escape(message)):
        e(*args, **kwargs)
    # Nothing was left half-set.
    assert e(2) == 4.0


@pytest.mark.parametrize("value", ["1", None, [1.0], 1j])
def test_positional_value_errors(value):
    with pytest.raises(TypeError):
        Expression("u", "2 * u")(value)


def test_nan_and_infinite_values():
    e = Expression("u", ["u * 2", "1 / u"])
    values = e(float("nan"))
    assert numpy.isnan(values).all()
    assert e(0.0).tolist() == [0.0, math.inf]


def test_equality():
    base = Expression("u", [("a", 2.0), "a * u"])
    assert base == Expression("u", [("a", 2), "a * u"])
    assert not base != Expression("u", [("a", 2), "a * u"])
    # Current values are not compared.
    other = Expression("u", [("a", 2.0), "a * u"])
    other(5)
    assert base == other
    for different in [
        Expression("v", [("a", 2.0), "a * v"]),
        Expression("u", [("a", 3.0), "a * u"]),
        Expression("u", [("a", 2.0), "u * a"]),
        Expression("u", [("b", 2.0), "b * u"]),
        Expression("u", [("a", 2.0), "a * u", "u"]),
        Expression(["u", "w"], [("a", 2.0), "a * u"]),
        Expression("u", [("a", "2"), "a * u"]),
    ]:
        assert base != different and not base == different
    nan = Expression("u", ("c", float("nan")))
    assert nan == nan and nan != nan.copy()
    assert (base == 1) is False and base != "u"
    with pytest.raises(TypeError):
        base < base
    with pytest.raises(TypeError):
        hash(base)


@pytest.mark.parametrize("make_copy", [lambda e: e.copy(), copy.copy, copy.deepcopy,
                                       lambda e: e.__deepcopy__({}), lambda e: e.__deepcopy__(None, x=1)])
def test_copies(make_copy):
    e = Expression(["x", "y"], [("k", 3.0), "k * x + y"])
    e.properties["note"] = [1]
    c = make_copy(e)
    assert c is not e and c == e and c._id != e._id
    assert c(1, 2) == pytest.approx([3.0, 5.0]) and e(0, 0).tolist() == [3.0, 0.0]
    assert c.properties["note"] == [1]
    c.properties["note"] = [2]
    assert e.properties["note"] == [1]


def test_frame_attributes():
    e = Expression("u", "2 * u")
    assert isinstance(e.properties, Properties) and e.properties is e.properties
    assert re.fullmatch(r"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", e._id)
    with pytest.raises(AttributeError):
        e.parameters = ["v"]
    with pytest.raises(AttributeError):
        e.expressions = []


def test_text_forms():
    e = Expression("u", "2 * u")
    assert repr(e) == 'Expression(parameter=u, expression=("unnamed_0", "2 * u"))'
    assert str(e) == "unnamed_0 = 2 * u"


def test_doc_and_signature():
    assert Expression.__text_signature__ == "(parameter, expression)"
    assert Expression.__doc__.startswith("Numerical parametric expression object.")
    assert Expression.copy.__doc__.startswith("Create a copy of this expression.")


def test_uninitialized_object_raises():
    e = Expression.__new__(Expression)
    for action in (lambda: e(1), lambda: e.parameters, lambda: repr(e), lambda: e.copy()):
        with pytest.raises(RuntimeError):
            action()


def test_store_round_trip():
    e = Expression(["x", "y"], [("k", 0.5), ("r", "k * (x + y)"), "r^2"])
    (loaded,) = store_round_trip(e)
    assert isinstance(loaded, Expression) and loaded == e and loaded is not e
    assert loaded(1, 3).tolist() == e(1, 3).tolist() == [0.5, 2.0, 4.0]
