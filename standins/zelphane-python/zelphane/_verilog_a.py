"""Stand-in for the package's Verilog-A emission module.

Only the call forms the extension uses: signals, the carrier context, the
exception by which an emitter declines the per-channel carrier form, the port
records of a stepper and the dispatch to the stepper's own emitter.
"""


class _Signal:
    """A signal as Verilog-A expression texts; imag None for a real signal."""

    def __init__(self, real, imag=None):
        self.real = real
        self.imag = imag

    def __repr__(self):
        return f"_Signal({self.real!r}, {self.imag!r})"


class _CarrierContext:
    """The carrier-offset expression of the multi-channel form."""

    def __init__(self, expression, frequency, reference_frequency):
        self.expression = expression
        self.frequency = frequency
        self.reference_frequency = reference_frequency


class _UnsupportedCarrierExport(Exception):
    """Raised by an emitter that cannot write the per-channel carrier form."""


class _Port:
    def __init__(self, key, name, classification, mode, impedance=None):
        self.key = key
        self.name = name
        self.classification = classification
        self.mode = mode
        self.impedance = impedance


def _ports(stepper, prefix):
    """One record per key: "name@mode" keys (with an optional "#n" suffix) are
    optical ports, others electrical.

    A stepper with a `_verilog_a_ports()` method gives its own records.
    """
    own = getattr(stepper, "_verilog_a_ports", None)
    if own is not None:
        return own()
    records = []
    for key in stepper.keys:
        base, hash_, copy = key.rpartition("#")
        name, at, mode = (base if hash_ and copy.isdigit() else key).rpartition("@")
        if at and mode.isdigit():
            records.append(_Port(key, name, "optical", int(mode)))
        else:
            records.append(_Port(key, key, "electrical", 0))
    return records


def _emit_time_stepper(stepper, builder, inputs, prefix, carrier):
    emit = getattr(stepper, "_emit_verilog_a", None)
    if emit is None:
        raise NotImplementedError(f"{type(stepper).__name__} cannot be exported as Verilog-A.")
    return emit(builder, inputs, prefix, carrier)
