"""Element dicts whose keys or values run Python code that empties the dict while it is read."""

import numpy
import pytest

import zelphane.extension as zx

state = {}


class Key(tuple):
    def __new__(cls, names, target):
        key = super().__new__(cls, names)
        key.target = target
        return key

    def __len__(self):
        self.target.clear()
        return 2

    def __getitem__(self, index):
        state["late"] |= state["freed"]
        return super().__getitem__(index)

    def __hash__(self):
        return tuple.__hash__(self)

    def __eq__(self, other):
        return tuple.__eq__(self, other)

    def __del__(self):
        state["freed"] = True


class Values(list):
    def __getitem__(self, index):
        state["late"] |= state["freed"]
        return super().__getitem__(index)

    def __del__(self):
        state["freed"] = True


class Clearing:
    def __init__(self, target):
        self.target = target

    def __complex__(self):
        self.target.clear()
        return 2j

    def __float__(self):
        self.target.clear()
        return 0.5


def s_matrix(d):
    return zx.SMatrix([1.0, 2.0], d).elements[("A@0", "B@0")]


def y_matrix(d):
    return zx.YMatrix([1.0, 2.0], d).elements[("A@0", "B@0")]


def residues(d):
    return zx.PoleResidueMatrix([-1.0], d, 1.0).residues[("A@0", "B@0")]


def delays(d):
    return zx.PoleResidueMatrix([-1.0], {("A@0", "B@0"): [1, 2]}, 1.0, delays=d).delays[("A@0", "B@0")]


@pytest.mark.parametrize("read", [s_matrix, y_matrix, residues, delays])
@pytest.mark.parametrize("meddling", ["key", "value"])
def test_dict_emptied_while_read(read, meddling):
    state.update(freed=False, late=False)
    d = {}
    scalar = read is delays
    key = Key(("A@0", "B@0"), d) if meddling == "key" else ("A@0", "B@0")
    if scalar:
        value = Clearing(d) if meddling == "value" else 0.5
        expected = 0.5
    else:
        value = Values([Clearing(d) if meddling == "value" else 2j, 1])
        expected = [2j, 1]
    d[key] = value
    del key, value
    result = read(d)
    assert not state["late"]
    numpy.testing.assert_array_equal(result, expected)
