"""ConstructiveSolid: construction and its medium rule, the operand and
operation attributes, the refusal of solids that would hold themselves,
equality by member identity, copies, the operator algebra of solids, the
simulation geometry (emptiness first, then groups and clip operations) and
the stored JSON form."""
import copy
import re

import numpy
import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import ConstructiveSolid, Polyhedron, Rectangle
from helpers import store_round_trip, store_round_trip_changed

MEDIUM = orthovex.Medium(permittivity=2.25)
OTHER = orthovex.Medium(permittivity=4.0)
TETRA_VERTICES = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TETRA_TRIANGLES = [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]
OPERATOR_ERROR = "Operation can only be performed between 3D structures."
EMPTY_ERROR = "Empty ConstructiveSolid cannot be converted to a Orthovex geometry."


def exact(message):
    return "^" + re.escape(message) + "$"


def tetra(x=0.0, medium=MEDIUM):
    """A unit tetrahedron with its corner at (x, 0, 0)."""
    return Polyhedron(medium, [(vx + x, vy, vz) for vx, vy, vz in TETRA_VERTICES], TETRA_TRIANGLES)


def same_members(listed, expected):
    return len(listed) == len(expected) and all(any(m is e for m in listed) for e in expected)


def is_mesh_of(geometry, solid):
    return type(geometry) is orthovex.TriangleMesh and numpy.array_equal(
        geometry.kwargs["triangles"], solid.to_orthovex().kwargs["geometry"].kwargs["triangles"])


def chain(depth, leaf):
    solid = leaf
    for _ in range(depth):
        solid = ConstructiveSolid(solid, [], "+")
    return solid


def test_construction():
    a, b = tetra(), tetra(2)
    s = ConstructiveSolid([a, a, b], b, "-")
    assert same_members(s.operand1, [a, b]) and same_members(s.operand2, [b])
    assert s.operation == "-" and s.medium is MEDIUM
    assert str(s) == "ConstructiveSolid from 2 - 1 operands"
    assert repr(ConstructiveSolid(a, [], "^")) == f"ConstructiveSolid(operation='^', operand1=[{a!r}], operand2=[], " \
                                                  f"medium={MEDIUM!r})"
    assert ConstructiveSolid.__text_signature__ == "(operand1, operand2, operation, medium=None)"
    assert ConstructiveSolid.__doc__.splitlines()[0] == "Constructive geometry based on combinations of solids."
    # Operands are shared, not copied.
    assert s.operand2[0] is b
    # The medium: given, else the first operand solid's.
    assert ConstructiveSolid(a, b, "*", medium=OTHER).medium is OTHER
    assert ConstructiveSolid([], [tetra(medium=OTHER), a], "+").medium is OTHER
    assert ConstructiveSolid(operation="+", operand2=(x for x in [a]), operand1=()).medium is MEDIUM


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([], [], "+"), ValueError, "ConstructiveSolid requires at least 1 operand."),
        ((Rectangle((0, 0), (1, 1)), [], "+"), TypeError,
         "Argument 'operand1' must be either a 3D structure or an iterable of those."),
        (("SOLID", [], "+"), TypeError, "All items in 'operand1' must be 3D structures."),
        (([tetra()], [tetra(), 1], "+"), TypeError, "All items in 'operand2' must be 3D structures."),
        (([tetra()], None, "+"), TypeError,
         "Argument 'operand2' must be either a 3D structure or an iterable of those."),
        (([tetra()], [], "/"), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
        (([tetra()], [], ""), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
        (([tetra()], [], "+-"), ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
        (([tetra()], [], 1), TypeError, None),
        (([tetra()],), TypeError, None),
    ],
    ids=["no-operands", "planar", "string", "item", "none", "slash", "empty-op", "two-ops", "int-op", "missing"],
)
def test_bad_construction(args, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        ConstructiveSolid(*args)


def test_iteration_errors_pass_through():
    def broken():
        yield tetra()
        raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        ConstructiveSolid(broken(), [], "+")


def test_attributes():
    a, b, c = tetra(), tetra(2), tetra(4)
    s = ConstructiveSolid(a, b, "*")
    s.operand1 = [b, c]
    s.operand2 = ()
    s.operation = "^"
    assert same_members(s.operand1, [b, c]) and s.operand2 == [] and s.operation == "^"
    cases = [
        ("operand1", 5, TypeError, "Argument 'operand1' must be either a 3D structure or an iterable of those."),
        ("operand2", [a, "x"], TypeError, "All items in 'operand2' must be 3D structures."),
        ("operation", "x", ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
        ("operation", 2, TypeError, None),
    ]
    for name, value, error, message in cases:
        with pytest.raises(error, match=exact(message) if message else None):
            setattr(s, name, value)
    for name in ("operand1", "operand2", "operation"):
        with pytest.raises(TypeError):
            delattr(s, name)
    assert same_members(s.operand1, [b, c]) and s.operand2 == [] and s.operation == "^"


def test_a_solid_never_holds_itself():
    a = tetra()
    s = ConstructiveSolid(a, [], "+")
    outer = ConstructiveSolid([ConstructiveSolid(s, a, "-")], [], "*")
    for name, value in [("operand1", s), ("operand2", [a, s]), ("operand1", outer), ("operand2", [outer])]:
        with pytest.raises(ValueError, match=exact("A ConstructiveSolid cannot contain itself.")):
            setattr(s, name, value)
    assert same_members(s.operand1, [a]) and s.operand2 == []
    # A solid already below may be used again elsewhere in the tree.
    outer.operand2 = [s, a]
    assert same_members(outer.operand2, [s, a])


def test_equality_by_member_identity():
    a, b = tetra(), tetra(2)
    s = ConstructiveSolid(a, b, "-")
    assert s == ConstructiveSolid([a], (b,), "-", medium=orthovex.Medium(permittivity=2.25))
    assert s != ConstructiveSolid(a, tetra(2), "-"), "an equal copy is another member"
    assert s != ConstructiveSolid(b, a, "-") and s != ConstructiveSolid(a, b, "*")
    assert s != ConstructiveSolid(a, b, "-", medium=OTHER)
    assert (s == a) is False and (s == 5) is False
    with pytest.raises(TypeError):
        s < s


@pytest.mark.parametrize("deep", [False, True])
def test_copies_keep_sharing(deep):
    a, b = tetra(), tetra(2)
    inner = ConstructiveSolid(a, b, "*")
    s = ConstructiveSolid([a, inner], [a], "-")
    c = s.copy(deep=deep) if deep else s.copy()
    assert type(c) is ConstructiveSolid and c is not s and c.medium is MEDIUM
    (copied_a,) = c.operand2
    assert any(m is copied_a for m in c.operand1)
    (copied_inner,) = [m for m in c.operand1 if isinstance(m, ConstructiveSolid)]
    assert copied_inner.operand1[0] is copied_a
    if deep:
        assert copied_a is not a and copied_a == a and copied_inner is not inner and c != s
    else:
        assert copied_a is a and copied_inner is inner and c == s
    d = copy.deepcopy(s)
    assert d.operand2[0] is not a and any(m is d.operand2[0] for m in d.operand1)
    assert copy.copy(s) == s


def test_operator_algebra():
    a, b, c = tetra(), tetra(2), tetra(4)
    total = sum([a, b, c])
    assert total.operation == "+" and same_members(total.operand1, [a, b, c]) and total.operand2 == []
    assert total.medium is MEDIUM
    for same in (a, tetra()):
        assert a + same is a and a * same is a
        assert a - same is None and a ^ same is None
    diff = (a + b) - a
    assert diff.operation == "-" and same_members(diff.operand1, [b]) and same_members(diff.operand2, [a])
    assert (a + b) - (a + b) is None and a - (a + b) is None
    union = (a + b) * (b + a)
    assert union.operation == "+" and same_members(union.operand1, [a, b]) and union.operand2 == []
    assert (a + b) ^ (b + a) is None
    meet = (a + b) * c
    assert meet.operation == "*" and same_members(meet.operand1, [a, b]) and same_members(meet.operand2, [c])
    sym = a ^ c
    assert sym.operation == "^" and same_members(sym.operand1, [a]) and same_members(sym.operand2, [c])
    # A difference stays whole inside a union.
    kept = (a - b) + c
    (difference,) = [m for m in kept.operand1 if m is not c]
    assert len(kept.operand1) == 2 and difference.operation == "-"
    # A difference with nothing to take away is a plain union of its members.
    assert same_members((ConstructiveSolid(a, [], "-") + b).operand1, [a, b])
    # The result takes the left operand's medium; operands are left alone.
    other = tetra(6, OTHER)
    assert (other + a).medium is OTHER and (a + other).medium is MEDIUM
    assert total.operation == "+" and same_members(total.operand1, [a, b, c])
    acc = a
    acc += b
    assert isinstance(acc, ConstructiveSolid) and same_members(acc.operand1, [a, b])


@pytest.mark.parametrize(
    "operation", [lambda x, y: x + y, lambda x, y: x - y, lambda x, y: x * y, lambda x, y: x ^ y],
    ids=["+", "-", "*", "^"],
)
@pytest.mark.parametrize("other", [5, 1.5, Rectangle((0, 0), (1, 1)), None, "a"], ids=repr)
def test_operators_refuse_other_operands(operation, other):
    a = tetra()
    for left, right in ((a, other), (other, a)):
        with pytest.raises(RuntimeError, match=exact(OPERATOR_ERROR)):
            operation(left, right)


def test_zero_starts_a_sum():
    a = tetra()
    assert a + 0 is a and 0 + a is a and a + False is a
    with pytest.raises(RuntimeError, match=exact(OPERATOR_ERROR)):
        a + 5
    with pytest.raises(RuntimeError, match=exact(OPERATOR_ERROR)):
        a - 0


@pytest.mark.parametrize(
    "operand1, operand2, operation, expected",
    [
        ("a", "", "+", "a"), ("a", "", "-", "a"), ("a", "", "^", "a"), ("a", "", "*", None),
        ("", "b", "+", "b"), ("", "b", "^", "b"), ("", "b", "-", None), ("", "b", "*", None),
        ("a", "f", "*", None), ("a", "t", "*", "clip"), ("ab", "c", "-", "clip"), ("a", "b", "^", "clip"),
        ("ab", "bc", "+", "group"),
    ],
)
def test_to_orthovex(operand1, operand2, operation, expected):
    # c overlaps a; t touches a on a face; f lies apart.
    solids = {"a": tetra(), "b": tetra(2), "c": tetra(0.5), "t": tetra(1), "f": tetra(5)}
    s = ConstructiveSolid([solids[k] for k in operand1], [solids[k] for k in operand2], operation)
    if expected is None:
        with pytest.raises(RuntimeError, match=exact(EMPTY_ERROR)):
            s.to_orthovex()
        return
    structure = s.to_orthovex()
    assert type(structure) is orthovex.Structure and structure.args == ()
    assert set(structure.kwargs) == {"geometry", "medium"} and structure.medium is MEDIUM
    geometry = structure.geometry
    if expected == "group":
        assert type(geometry) is orthovex.GeometryGroup and set(geometry.kwargs) == {"geometries"}
        assert isinstance(geometry.geometries, list) and len(geometry.geometries) == 3
        assert all(any(is_mesh_of(g, solids[k]) for g in geometry.geometries) for k in "abc")
    elif expected == "clip":
        name = {"*": "intersection", "-": "difference", "^": "symmetric_difference"}[operation]
        assert type(geometry) is orthovex.ClipOperation and geometry.args == ()
        assert set(geometry.kwargs) == {"operation", "geometry_a", "geometry_b"} and geometry.operation == name
        first = geometry.geometry_a
        if len(operand1) == 2:
            assert type(first) is orthovex.GeometryGroup and len(first.geometries) == 2
            assert all(any(is_mesh_of(g, solids[k]) for g in first.geometries) for k in operand1)
        else:
            assert is_mesh_of(first, solids[operand1])
        assert is_mesh_of(geometry.geometry_b, solids[operand2])
    else:
        assert is_mesh_of(geometry, solids[expected])


def test_to_orthovex_of_nested_solids_and_package_errors(monkeypatch):
    a, b = tetra(), tetra(0.5)
    inner = ConstructiveSolid(a, b, "*")
    geometry = ConstructiveSolid(inner, a, "-").to_orthovex().geometry
    assert type(geometry.geometry_a) is orthovex.ClipOperation and geometry.geometry_a.operation == "intersection"
    # A nested solid that is empty fails the whole conversion.
    with pytest.raises(RuntimeError, match=exact(EMPTY_ERROR)):
        ConstructiveSolid([ConstructiveSolid(a, tetra(9), "*")], [b], "-").to_orthovex()

    def refuse(*args, **kwargs):
        raise ValueError("refused by the package")

    monkeypatch.setattr(orthovex.ClipOperation, "__init__", refuse)
    with pytest.raises(ValueError, match="refused by the package"):
        ConstructiveSolid(a, b, "*").to_orthovex()


def test_deep_trees():
    leaf = tetra()
    bottom = ConstructiveSolid(leaf, [], "+")
    deep = chain(100000, bottom)
    assert repr(deep).startswith("ConstructiveSolid(operation='+', operand1=[ConstructiveSolid(")
    assert deep.copy(deep=True).operation == "+"
    with pytest.raises(ValueError, match=exact("A ConstructiveSolid cannot contain itself.")):
        bottom.operand2 = deep
    with pytest.raises(RecursionError):
        deep.to_orthovex()
    with pytest.raises(RuntimeError, match=exact("ConstructiveSolid nesting deeper than 500 levels.")):
        zx._export(deep)
    del deep
    assert bottom.operand2 == [] and leaf == tetra()


def test_json_form():
    a, b = tetra(), tetra(2)
    inner = ConstructiveSolid(a, b, "*", medium=OTHER)
    s = ConstructiveSolid([a, inner], b, "^")
    s.properties["k"] = 1
    (loaded,) = store_round_trip(s)
    assert loaded.operation == "^" and loaded.medium == MEDIUM and loaded.properties["k"] == [1]
    assert loaded.operand2 == [b]
    (read_inner,) = [m for m in loaded.operand1 if isinstance(m, ConstructiveSolid)]
    assert read_inner.operation == "*" and read_inner.medium == OTHER
    assert read_inner.operand1 == [a] and read_inner.operand2 == [b]
    assert [m for m in loaded.operand1 if m is not read_inner] == [a]

    def change(key, value):
        return lambda form: form.__setitem__(key, value)

    assert store_round_trip_changed(s, change("operation", "/")).operation == "+"
    assert store_round_trip_changed(s, lambda form: form["operands"].__setitem__(1, None)).operand2 == []
    for broken, message in [(lambda form: form.pop("operands"), "key 'operands' not found"),
                            (change("operands", [[]]), "array index 1 is out of range"),
                            (change("operands", "x"), "cannot use at"),
                            (change("type", 14), "Expected type 'ConstructiveSolid', found 'Polygon'.")]:
        with pytest.raises(RuntimeError, match=message):
            store_round_trip_changed(s, broken)


def test_without_a_medium():
    s = ConstructiveSolid(tetra(), [], "+")
    bare = store_round_trip_changed(s, lambda form: form.__setitem__("medium", None))
    with pytest.raises(RuntimeError, match=exact("Missing base model.")):
        bare.medium
    with pytest.raises(RuntimeError, match=exact("Missing base model.")):
        bare.to_orthovex()
    assert bare != s and bare == bare
    (again,) = store_round_trip(bare)
    with pytest.raises(RuntimeError, match=exact("Missing base model.")):
        again.medium
    # The left operand's medium goes to an operator's result, a missing one too.
    with pytest.raises(RuntimeError, match=exact("Missing base model.")):
        (bare + tetra(2)).medium
    assert (tetra(2) + bare).medium is MEDIUM
    with pytest.raises(RuntimeError, match=exact("Missing base model.")):
        bare.copy(deep=True).medium
    bare.medium = OTHER
    assert bare.medium is OTHER
