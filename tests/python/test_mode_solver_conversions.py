"""Port specification conversions that go through a port made from the
specification."""

import re

import orthovex
import pytest

from zelphane.extension import Port, PortSpec


def exact(message):
    return "^" + re.escape(message) + "$"


def line(**kwargs):
    return PortSpec("Line", 4, (0, 1), impedance=50, **kwargs)


def integral_kwargs(integral):
    return None if integral is None else (type(integral), integral.kwargs)


@pytest.mark.parametrize(
    "paths, args, kwargs",
    [
        (dict(voltage_path=[(-1, 0.5), (0.5, 0.5)]), (), {}),
        (dict(voltage_path=[(0, 0), (0, 1)], current_path=[(-1, 0), (1, 0), (1, 1), (-1, 1)]), (False,),
         {"snap_to_grid": 0}),
    ],
)
def test_impedance_calculator_is_that_of_the_port_at_the_origin(paths, args, kwargs):
    spec = line(**paths)
    calculator = spec.to_orthovex_impedance_calculator(*args, **kwargs)
    expected = Port((0, 0), 0, spec).to_orthovex_impedance_calculator(*args, **kwargs)
    assert isinstance(calculator, orthovex.ImpedanceCalculator)
    assert list(calculator.kwargs) == ["voltage_integral", "current_integral"]
    for key in calculator.kwargs:
        assert integral_kwargs(calculator.kwargs[key]) == integral_kwargs(expected.kwargs[key])
    assert calculator.voltage_integral.kwargs["center"] == pytest.approx(expected.voltage_integral.center)


@pytest.mark.parametrize(
    "spec, args, kwargs, error, message",
    [
        (PortSpec("Strip", 1.5, (-0.5, 0.75)), (), {}, TypeError,
         "Only electrical ports can export an impedance calculator."),
        (line(voltage_path=[(0, 0), (0, 1)]), (1, 2, 3), {}, TypeError, None),
        (line(voltage_path=[(0, 0), (0, 1)]), (), {"extrapolate": True}, TypeError, None),
    ],
)
def test_impedance_calculator_errors_are_the_ports(spec, args, kwargs, error, message):
    with pytest.raises(error, match=exact(message) if message else "to_orthovex_impedance_calculator"):
        spec.to_orthovex_impedance_calculator(*args, **kwargs)
