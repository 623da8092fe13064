"""Lumped models: the MNA assembly of a component's references and, through
the Python type, S parameters from stamps."""

import re

import pytest

import zelphane.extension as zx

GS = "\x1d"


def exact(message):
    return "^" + re.escape(message) + "$"


def pad():
    return zx.Terminal((1, 0), zx.Rectangle((0, 0), (1, 1)))


def two_terminal_cell(name="cell"):
    cell = zx.Component(name)
    cell.add_terminal(pad(), "a")
    cell.add_terminal(pad(), "b")
    return cell


class Mapping(dict):
    pass


@pytest.mark.parametrize("args, error, message", [
    ((None, [1e9]), TypeError, "Argument 'component' must be a 'Component' instance."),
    ((zx.Component("c"), [1e9], Mapping()), TypeError, "Argument 'kwargs' must be a dict or None."),
    ((zx.Component("c"), [1e9], []), TypeError, "Argument 'kwargs' must be a dict or None."),
])
def test_component_assembly_argument_errors(args, error, message):
    with pytest.raises(error, match=exact(message)):
        zx._assemble_component_mna(*args)


def test_component_assembly_needs_frequencies():
    with pytest.raises(TypeError, match="cannot be 'None'"):
        zx._assemble_component_mna(zx.Component("c"), None)
    with pytest.raises(TypeError):
        zx._assemble_component_mna(zx.Component("c"), [1e9], None, None)


def test_component_assembly_without_models_has_no_stamps():
    top = zx.Component("top")
    ref = top.add_reference(two_terminal_cell())
    top.add_virtual_net([(ref, "a"), "in"])
    mna = zx._assemble_component_mna(top, [1e9, 2e9], {})
    assert isinstance(mna, zx.MNAMatrix)
    assert list(mna.frequencies) == [1e9, 2e9]
    assert mna.elements == {}
