import ast
import copy
import json
import math
import random
import re

import numpy
import pytest

import zelphane.extension as zx
from helpers import default_technology, store_round_trip, store_round_trip_changed
from zelphane.extension import LayerSpec, MaskSpec, Technology

OPERATOR = "Operation can only be performed between MaskSpec instances and layers."
DILATION = "Dilation operation can only be performed between MaskSpec instances and a number."
OPERATION = "Argument 'operation' must be one of '+', '*', '-', or '^'."
A, B, C = MaskSpec((1, 0)), MaskSpec((2, 0)), MaskSpec((3, 0))
EMPTY = MaskSpec()


def exact(message):
    return "^" + re.escape(message) + "$"


def position(text, n):
    return exact(f"Failed parsing expression <{text}> at position {n}.")


def test_construction():
    m = MaskSpec()
    assert (m.operand1, m.operand2, m.operation, m.dilation, m.layer) == ([], [], "+", 0.0, None)
    assert m.translation.tolist() == [0.0, 0.0] and m.translation.dtype == numpy.float64
    # Without operands the other arguments are not used.
    assert MaskSpec(operation="*", dilation=1, translation=(1, 1)) == EMPTY

    m = MaskSpec([(1, 0), (2, 0)], (3, 0), "-", 0.29, (1, -2))
    assert [o.layer for o in m.operand1] == [(1, 0), (2, 0)] and m.operand2[0].layer == (3, 0)
    assert (m.operation, m.dilation, m.translation.tolist()) == ("-", 0.29, [1.0, -2.0])
    # One operand absorbed: a layer node with the sums.
    m = MaskSpec(MaskSpec((1, 0), dilation=0.1, translation=(1, 0)), dilation=0.2, translation=(0, 1))
    assert (m.layer, m.operand1, m.dilation, m.translation.tolist()) == ((1, 0), [], 0.3, [1.0, 1.0])
    assert MaskSpec(operand1=iter([A, (2, 0), "ab"[:0] or [5, 6]])).operand1 == [A, B, MaskSpec((5, 6))]
    assert MaskSpec(numpy.array([7, 8])).layer == (7, 8)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"operand1": A, "operation": "x"}, ValueError, OPERATION),
        ({"operation": "++"}, ValueError, OPERATION),
        ({"operation": ""}, ValueError, OPERATION),
        ({"operand1": A, "operand2": None}, TypeError, "Operands must be either a layer, a MaskSpec, or an iterable of those."),
        ({"operand1": 5}, TypeError, "Operands must be either a layer, a MaskSpec, or an iterable of those."),
        ({"operand1": [A, 5]}, TypeError, "All items in 'operands' must be MaskSpec instances or layers."),
        ({"operand1": [(1, 0), (-1, 0)]}, TypeError, "All items in 'operands' must be MaskSpec instances or layers."),
        ({"operand1": [(2**32, 0)]}, TypeError, "All items in 'operands' must be MaskSpec instances or layers."),
        ({"operand1": "WG"}, TypeError, "All items in 'operands' must be MaskSpec instances or layers."),
        ({"operand1": A, "dilation": math.nan}, ValueError, None),
        ({"operand1": A, "dilation": 1e20}, ValueError, None),
        ({"operand1": A, "translation": (math.inf, 0)}, ValueError, None),
        ({"operand1": A, "translation": (1, 2, 3)}, TypeError, "'translation' must be a sequence of 2 numbers."),
    ],
)
def test_bad_construction(kwargs, error, message):
    m = MaskSpec(A)
    with pytest.raises(error, match=exact(message) if message else None):
        m.__init__(**kwargs)
    assert m == A


def test_iterator_errors_propagate():
    def items():
        yield A
        raise KeyError("boom")

    with pytest.raises(KeyError):
        MaskSpec(items())


def test_operators():
    assert str(A + B) == "(1, 0) + (2, 0)" and (A + B).operand1 == [A, B]
    assert A + A == A and (A + A).layer == (1, 0)
    d = A - B
    assert (d.operand1, d.operand2, d.operation) == ([A], [B], "-")
    assert (d - C).operand2 == [B, C]
    assert ((A + B) * C).operand1 == [A, B] and ((A + B) * C).operand2 == [C]
    assert ((A * B) * C).operand1 == [A * B] and ((A * B) * C).operand2 == [C]
    assert (A ^ B).operation == "^"
    inverse = -A
    assert (inverse.operand1, inverse.operand2, inverse.operation) == ([EMPTY], [A], "-")
    assert -(-A) == A
    assert (1, 0) + B == A + B and (1, 0) - B == A - B and [2, 0] * A == B * A
    assert (A**0.1).dilation == 0.1 and (A**0.1).layer == (1, 0)
    assert ((A**0.1) ** 0.05).dilation == pytest.approx(0.15)
    eroded = (A**0.1) ** -0.05
    assert (eroded.operation, eroded.dilation, eroded.operand1) == ("+", -0.05, [A**0.1])
    assert pow(A, 0.1, 7) == A**0.1
    m = A
    m += B
    assert m == A + B and A.layer == (1, 0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: A + 5, OPERATOR),
        (lambda: 5 - A, OPERATOR),
        (lambda: A * "WG", OPERATOR),
        (lambda: A ^ (1, 2, 3), OPERATOR),
        (lambda: [(1, 0)] + A, OPERATOR),
        (lambda: A + MaskSpec.__new__(MaskSpec), OPERATOR),
        (lambda: A ** "x", DILATION),
        (lambda: 0.5**A, DILATION),
        (lambda: A**A, DILATION),
    ],
)
def test_operator_errors(call, message):
    with pytest.raises(RuntimeError, match=exact(message)):
        call()


def test_dilation_must_be_a_finite_length():
    for bad in (math.nan, math.inf, 1e20):
        with pytest.raises(ValueError):
            A**bad


def test_attributes():
    m = MaskSpec([A, B], C, "*")
    m.operand1 = [A, (4, 0)]
    assert m.operand1 == [A, MaskSpec((4, 0))]
    m.operation = "^"
    assert m.operation == "^"
    m.operand2 = []  # symmetric difference with nothing: the union of the first list
    assert (m.operation, m.operand1, m.operand2) == ("^", [A, MaskSpec((4, 0))], [])
    assert str(m) == "(1, 0) + (4, 0)"
    m.operand1 = [A, A]
    assert (m.operation, m.layer) == ("+", (1, 0))
    m.operand1 = [A, (4, 0)]
    m.dilation = 0.29
    assert m.dilation == 0.29
    m.translation = (1.5, 2)
    assert (m.translation * 1e5).round().tolist() == [150000, 200000]

    # Returned operands are copies.
    listed = m.operand1
    listed.append(C)
    listed[0].dilation = 1
    assert m.operand1 == [A, MaskSpec((4, 0))]

    before = repr(m)
    for name, value, error in [
        ("operand1", 5, TypeError),
        ("operand2", [A, None], TypeError),
        ("operation", "/", ValueError),
        ("operation", 1, ValueError),
        ("dilation", "x", TypeError),
        ("dilation", math.nan, ValueError),
        ("translation", None, TypeError),
        ("translation", (1, math.inf), ValueError),
    ]:
        with pytest.raises(error):
            setattr(m, name, value)
    for name in ["operand1", "operand2", "operation", "dilation", "translation", "properties"]:
        with pytest.raises(TypeError):
            delattr(m, name)
    with pytest.raises(AttributeError):
        m.layer = (1, 0)
    assert repr(m) == before


def test_layers_and_translation_queries():
    assert ((A + B) * A).get_layers() == {(1, 0), (2, 0)}
    assert EMPTY.get_layers() == set()
    deep = MaskSpec([A, MaskSpec(B, (3, 0), "*", translation=(0, 1)) - C], (5, 0), "^")
    assert deep.uses_translation() and not (A + B - C).uses_translation()
    assert (A + B).translation.tolist() == [0, 0]


def test_operands_that_leave_nothing_are_kept():
    # An intersection with an empty side and a difference from nothing are
    # empty; normalising keeps them so.
    for m in (MaskSpec(operand2=A, operation="*"), MaskSpec(A, [], "*"), MaskSpec([], [A, A], "-")):
        assert m.operation in "*-" and str(m) == "() - ()"
        assert m + B != B
        back = store_round_trip(m)[0]
        assert back == m and repr(back) == repr(m)
    assert MaskSpec(operand2=A, operation="^") == A
    assert MaskSpec(A, [], "-") == A


def test_text_forms():
    m = MaskSpec([A, B], dilation=0.1)
    assert repr(m) == "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+', dilation=0.1)"
    assert str(m) == "((1, 0) + (2, 0))**0.1"
    assert str(MaskSpec((1, 0), dilation=-0.05, translation=(1, 2))) == "(1, 0)**(-0.05)@(1, 2)"
    assert str(EMPTY) == "()" and repr(EMPTY) == "MaskSpec(operand1=[], operand2=[], operation='+')"


def test_format_with_layer_names():
    m = MaskSpec.parse("(0, 0) * (1, 0)")
    assert m.format({(0, 0): "A", (1, 0): "B"}) == "'A' * 'B'"
    assert m.format(layer_names={(0, 0): "it's", (numpy.uint8(1), False): 'B"'}) == "\"it's\" * 'B\"'"
    assert m.format({(1, 0): "B"}) == "(0, 0) * 'B'"
    assert m.format({}, technology=5) == "(0, 0) * (1, 0)"
    for names, error, message in [
        ([((0, 0), "A")], TypeError, "Argument 'layer_names' must be a dictionary."),
        ({(0, 0, 0): "A"}, TypeError, "Argument 'layer_names' must be a dictionary mapping layer tuples to strings."),
        ({(0, 0): 1}, TypeError, "Argument 'layer_names' must be a dictionary mapping layer tuples to strings."),
        ({5: "A"}, TypeError, "Argument 'layer_names' must be a dictionary mapping layer tuples to strings."),
        ({(0, -1): "A"}, RuntimeError, "Error converting item 1 from layer sequence to positive integer."),
        ({(2**32, 0): "A"}, RuntimeError, "Error converting item 0 from layer sequence to positive integer."),
    ]:
        with pytest.raises(error, match=exact(message)):
            m.format(names)


def test_format_names_that_change_the_dict():
    names = {}

    class Clearing:
        def __index__(self):
            names.clear()
            return 2

    names[(Clearing(), 0)] = "B"
    names[(1, 0)] = "A"
    assert (A + B).format(names) in ("(1, 0) + 'B'", "'A' + 'B'")


def test_names_resolve_in_the_default_technology():
    # Without a configured default, names resolve in the basic technology
    # built for it; layer pairs need no technology.
    with pytest.warns(RuntimeWarning, match="Setting default technology to a basic default"):
        assert MaskSpec.parse("'WG_CLAD' + (2, 0)") == A + B
    assert A.format() == "'WG_CLAD'"
    with default_technology(Technology("T", "", {"WG": LayerSpec((1, 0), "")}, [], {}, {})):
        assert MaskSpec.parse("'WG' + (2, 0)") == A + B
        assert (A + B).format() == "'WG' + (2, 0)"
    for call in (lambda: MaskSpec.parse("(1, 0)", 5), lambda: A.format(technology="T")):
        with pytest.raises(TypeError, match=exact("Argument 'technology' must be a Technology instance or None.")):
            call()
    assert MaskSpec.parse("(1, 0) - (2, 0)", None) == A - B


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", EMPTY),
        ("  ( ) ", EMPTY),
        ("(1, 0) + (2, 0) + (1, 0)", A + B),
        ("(1, 0) - (2, 0) - (3, 0)", A - B - C),
        ("-(0, 0) * (10, 0)", MaskSpec(EMPTY - (0, 0), (10, 0), "*")),
        ("(1, 0)@(1, 2)**0.5", MaskSpec((1, 0), dilation=0.5, translation=(1, 2))),
        ("((1, 0)**0.2)**-0.1", MaskSpec(A**0.2, dilation=-0.1)),
        ("(1, 0) * * 0.1", A**0.1),
    ],
)
def test_parse(text, expected):
    assert MaskSpec.parse(text) == expected
    assert MaskSpec.parse(expression=text) == expected


@pytest.mark.parametrize(
    "text, n",
    [
        ("(1, 0)**0.2**-0.1", 12),
        ("(1, 0) +", 8),
        ("(1, 0) ^^ (2, 0)", 8),
        ("  )", 3),
        ("((1, 0)", 1),
        ("(1, 0))", 7),
        ("(1, 0) + - - (2, 0)", 8),
        ("'abc", 1),
        ("(1, 0)**nan", 9),
        ("(1, 0)**1e999", 9),
        ("(1, 0)@(inf, 0)", 9),
        ("(4294967296, 0)", 2),
        ("(1, 18446744073709551616)", 5),
        ("(1, 0) + (2, 0)\0", 16),
        ("(1, 0) ∪ (2, 0)", 8),
    ],
)
def test_parse_errors(text, n):
    with pytest.raises(RuntimeError, match=position(text, n)):
        MaskSpec.parse(text)


def test_parse_depth_limits():
    for levels in (10, 1000):
        assert MaskSpec.parse("(" * levels + "(1, 0)" + ")" * levels) == A
    text = "(" * 10_000 + "(1, 0)" + ")" * 10_000
    with pytest.raises(RuntimeError, match=position(text, 1001)):
        MaskSpec.parse(text)
    flat = " + ".join(f"({i}, 0)" for i in range(3000))
    assert len(MaskSpec.parse(flat).operand1) == 3000
    with pytest.raises(TypeError):
        MaskSpec.parse(None)


def test_building_too_deep_a_mask_is_refused():
    m = A
    for i in range(999):
        m = m * (i, 1)
    with pytest.raises(RuntimeError, match=exact("MaskSpec nesting deeper than 1000 levels.")):
        m * B
    with pytest.raises(RuntimeError):
        -m
    with pytest.raises(RuntimeError):
        MaskSpec([m], B, "^")
    holder = MaskSpec([A], [B], "^")
    with pytest.raises(RuntimeError):
        holder.operand1 = [m]
    assert holder == MaskSpec([A], [B], "^")
    assert m**0.1 != m
    # The deepest mask still goes through a store document.
    assert store_round_trip(m)[0] == m


# Python's own grammar for the same operators gives the reference: the mask
# language binds like Python's ^ < + - < * < unary - < **.
def random_expression(rng, depth=0):
    """(mask text, Python text) of one random expression over layers L0..L4:
    chains of binary operators, optional parentheses, dilations and prefix
    minus signs, the same tokens in both languages."""
    if depth > 3 or rng.random() < 0.3:
        k = rng.randrange(5)
        mask, python = f"({k}, 0)", f"L{k}"
        if rng.random() < 0.2:
            amount = rng.choice(["0.5", "-0.25", "(0.125)"])
            mask, python = f"{mask}**{amount}", f"{python}**{amount}"
    else:
        mask, python = random_expression(rng, depth + 1)
        for _ in range(rng.randrange(1, 4)):
            op = rng.choice("+-*^")
            other_mask, other_python = random_expression(rng, depth + 1)
            mask, python = f"{mask} {op} {other_mask}", f"{python} {op} {other_python}"
        if rng.random() < 0.5:
            mask, python = f"({mask})", f"({python})"
            if rng.random() < 0.3:
                amount = rng.choice(["0.5", "-0.25", "(0.125)"])
                mask, python = f"{mask}**{amount}", f"{python}**{amount}"
    if rng.random() < 0.2 and not mask.startswith("-"):
        mask, python = f"-{mask}", f"-{python}"
    return mask, python


def evaluate(node, layers):
    if isinstance(node, ast.Expression):
        return evaluate(node.body, layers)
    if isinstance(node, ast.Name):
        return layers[node.id]
    if isinstance(node, ast.UnaryOp):
        return MaskSpec() - evaluate(node.operand, layers)
    op = type(node.op)
    left = evaluate(node.left, layers)
    if op is ast.Pow:
        return left ** ast.literal_eval(node.right)
    right = evaluate(node.right, layers)
    return {ast.Add: left.__add__, ast.Sub: left.__sub__, ast.Mult: left.__mul__, ast.BitXor: left.__xor__}[op](right)


def test_precedence_agrees_with_python():
    rng = random.Random(11)
    layers = {f"L{k}": MaskSpec((k, 0)) for k in range(5)}
    checked = 0
    for _ in range(400):
        mask_text, python_text = random_expression(rng)
        expected = evaluate(ast.parse(python_text, mode="eval"), layers)
        parsed = MaskSpec.parse(mask_text)
        assert parsed == expected, (mask_text, str(parsed), str(expected))
        checked += "^" in mask_text and "*" in mask_text and "-" in mask_text
    assert checked > 20


def test_printed_text_parses_back():
    rng = random.Random(5)
    for _ in range(200):
        mask_text, _ = random_expression(rng)
        m = MaskSpec.parse(mask_text)
        assert MaskSpec.parse(str(m)) == m, mask_text
        assert MaskSpec.parse(m.format({(1, 0): "WG"}).replace("'WG'", "(1, 0)")) == m


def test_equality_and_copies():
    assert MaskSpec([A, B, A]) == MaskSpec([B, A]) and MaskSpec([A], [B], "*") != MaskSpec([B], [A], "*")
    assert (A == 3) is False and (A != (1, 0)) is True
    with pytest.raises(TypeError):
        A < B
    m = MaskSpec([A, B], C, "-", 0.1, (1, 2))
    m.properties["k"] = 1
    for c in (m.copy(), copy.copy(m), copy.deepcopy(m), m.__deepcopy__({}, 1)):
        assert c == m and c is not m and c._id != m._id and c.properties["k"] == [1]
        c.dilation = 0.2
        assert m.dilation == 0.1


def test_store_round_trip_keeps_the_tree():
    unsimplified = A - B - B
    unsimplified.translation = (1e-5, -3)
    m = MaskSpec([unsimplified, (7, 2**32 - 1), MaskSpec(C, dilation=-0.1)], (8, 8), "^", 0.25)
    back = store_round_trip(m)[0]
    assert back == m and repr(back) == repr(m)
    assert len(back.operand1[0].operand2) == 2


def nested_form(levels):
    """JSON text of a mask `levels` deep (built as text: too deep for json.dumps)."""
    leaf = '{"dilation":0,"layer":[1,0],"mask_type":"layer","operands0":[],"operands1":[],"operation":"+","translation":[0,0]}'
    head = '{"dilation":0,"layer":[0,0],"mask_type":"boolean","operands0":['
    tail = '],"operands1":[],"operation":"+","translation":[0,0]}'
    return head * (levels - 1) + leaf + tail * (levels - 1)


def import_with_operand(levels):
    """Imports A - B with its first operand replaced by a mask `levels` deep."""
    ids, data = zx._export(A - B)
    document = json.loads(data)
    (mask_id,) = ids
    document["data"][mask_id]["operands0"] = ["DEEP"]
    return zx._import(byte_repr=json.dumps(document).replace('"DEEP"', nested_form(levels)).encode())[0][0]


@pytest.mark.parametrize(
    "change",
    [
        lambda f: f.pop("translation"),
        lambda f: f.pop("properties"),
        lambda f: f["operands0"][0].pop("dilation"),
        lambda f: f.update(type=7),
        lambda f: f.update(operands0={}),
        lambda f: f.update(operands1=[5]),
        lambda f: f.update(dilation="1"),
        lambda f: f.update(dilation=2**62),
        lambda f: f.update(translation=[0, -(2**64)]),
        lambda f: f.update(layer=[-1, 0]),
        lambda f: f["operands0"][0].update(layer=[2**32, 0]),
    ],
)
def test_malformed_json_is_refused(change):
    with pytest.raises(RuntimeError) as error:
        store_round_trip_changed(A + B, change)
    assert type(error.value) is RuntimeError


def test_json_nesting_limits():
    assert import_with_operand(999).operand2 == [B]
    with pytest.raises(RuntimeError, match=exact("MaskSpec nesting deeper than 1000 levels.")):
        import_with_operand(1000)
    with pytest.raises(RuntimeError) as error:
        import_with_operand(100_000)
    assert type(error.value) is RuntimeError


def test_unknown_names_in_json_read_as_first_entries():
    m = store_round_trip_changed(A + B, lambda f: f.update(operation="%", mask_type="other"))
    assert m == A + B
