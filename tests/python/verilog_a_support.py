"""Helpers of the Verilog-A tests: a stepper whose export runs a given
emission, a way to keep the builder of an export for direct calls, the
compile check through OpenVAF, and a reader that evaluates the generated
analog statements, functions and expressions with Python."""
import math
import re

import numpy as np

import zelphane.extension as zx
from zelphane._verilog_a import _Port, _Signal, _UnsupportedCarrierExport  # noqa: F401

try:
    import openvaf_py
except ImportError:  # pragma: no cover - the compiler is a test extra
    openvaf_py = None

_technology = None


def technology():
    global _technology
    if _technology is None:
        _technology = zx.basic_technology()
    return _technology


class Emitting(zx.TimeStepper):
    """Exports through `emit(builder, inputs, prefix, carrier)`; `ports`
    (records) replace the records made from the keys when given."""

    def __init__(self, keys=("P1@0", "P2@0"), **kwargs):
        super().__init__(keys=keys, **kwargs)
        self.keys = tuple(keys)
        self.emit = None
        self.ports = None
        self.calls = []

    def _emit_verilog_a(self, builder, inputs, prefix, carrier):
        self.calls.append((builder, inputs, prefix, carrier))
        return self.emit(builder, inputs, prefix, carrier)


def set_up(keys=("P1@0", "P2@0"), emit=None, ports=None, carrier_frequency=0.0):
    stepper = Emitting(keys=keys)
    stepper.emit = emit or pass_through
    if ports is not None:
        stepper._verilog_a_ports = lambda: ports
    stepper.setup(zx.Component("dut", technology=technology()), 1e-12, carrier_frequency=carrier_frequency,
                  show_progress=False)
    return stepper


def pass_through(builder, inputs, prefix, carrier):
    """Each output is the input of the same key."""
    return list(inputs)


def export(tmp_path, emit=None, keys=("P1@0", "P2@0"), ports=None, carrier_frequency=0.0, name="model.va",
           **options):
    stepper = set_up(keys, emit, ports, carrier_frequency)
    path = stepper.write_verilog_a(tmp_path / name, **options)
    return stepper, path.read_text()


def capture_builder(tmp_path, keys=("zz@0",), **options):
    """The builder object of a finished export, free for direct calls."""
    stepper, _ = export(tmp_path, keys=keys, **options)
    return stepper.calls[-1][0]


def compile_errors(path):
    """None when OpenVAF compiles the file, else the compiler's message."""
    try:
        openvaf_py.compile_va(str(path))
    except Exception as error:  # the binding raises its own error types
        return str(error) or type(error).__name__
    return None


def analog_statements(text):
    """The statements of the analog block, without indentation and ';'."""
    lines = text.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("    analog begin") or
                 line.startswith("    analog for"))
    end = lines.index("    end", start)
    return [line.strip()[:-1] for line in lines[start + 1:end]]


_V = re.compile(r"\bV\(([A-Za-z_][A-Za-z0-9_]*)\)")
_NAME = re.compile(r"[A-Za-z_$][A-Za-z0-9_]*")


def python_expression(text):
    """A generated Verilog-A expression as Python over a namespace."""
    text = _V.sub(r'V("\1")', text)
    text = text.replace("$abstime", "abstime").replace("&&", " and ").replace("||", " or ")
    text = re.sub(r"!(?!=)", " not ", text)
    return text


FUNCTIONS = {
    "sin": np.sin, "cos": np.cos, "tan": np.tan, "asin": np.arcsin, "acos": np.arccos, "atan": np.arctan,
    "atan2": np.arctan2, "sinh": np.sinh, "cosh": np.cosh, "tanh": np.tanh, "exp": np.exp, "ln": np.log,
    "log": np.log10, "sqrt": np.sqrt, "abs": abs, "floor": math.floor, "pow": lambda a, b: a ** b, "min": min,
    "max": max, "analysis": lambda kind: False, "abstime": 1.0,
}

_SELECT = re.compile(r"^if \((.*)\) ([A-Za-z_][A-Za-z0-9_]*) = \((.*)\); else \2 = \((.*)\)$")
_ABSDELAY = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*) = absdelay\((.*), ([^,]*), \3\)$")
_IDT = re.compile(r"^V\(([A-Za-z_][A-Za-z0-9_]*)\) <\+ idt\((.*), ([A-Za-z_][A-Za-z0-9_]*)\)$")


class Evaluator:
    """Evaluates the analog statements of a module outside any analysis:
    selects take the branch their condition gives, absdelay multiplies by
    exp(-s d), state equations are gathered as s x = derivative."""

    def __init__(self, statements, namespace):
        self.names = dict(FUNCTIONS)
        self.names.update(namespace)
        self.states = []
        for statement in statements:
            if _IDT.match(statement):
                self.states.append(_IDT.match(statement).group(1))
        self.statements = statements

    def run(self, s=0.0, state_values=None):
        names = dict(self.names)
        names["V"] = lambda node: state_values[node]
        derivatives = {}
        for statement in self.statements:
            select = _SELECT.match(statement)
            delay = _ABSDELAY.match(statement)
            idt = _IDT.match(statement)
            if select:
                condition, target, yes, no = select.groups()
                chosen = yes if eval(python_expression(condition), names) else no
                names[target] = eval(python_expression(chosen), names)
            elif delay:
                target, expression, d = delay.groups()
                names[target] = eval(python_expression(expression), names) * np.exp(-s * float(d))
            elif idt:
                derivatives[idt.group(1)] = eval(python_expression(idt.group(2)), names)
        return names, derivatives

    def value(self, text, names):
        return eval(python_expression(text), names)


def interpolator_function(text):
    """A generated analog function as a Python function of one value."""
    lines = text.split("\n")
    name = lines[0].split()[-1].rstrip(";")
    begin = lines.index("    begin")
    body = []
    for line in lines[begin + 1:lines.index("endfunction") - 1]:
        indent = len(line) - len(line.lstrip())
        code = line.strip()
        if code == "end":
            continue
        if code == "end else begin":
            code = "else:"
        elif code == "else begin":
            code = "else:"
        elif code.startswith("else if ("):
            code = "elif " + code[len("else if "):] + ":"
        elif code.startswith("if ("):
            code = "if " + code[len("if "):].removesuffix(" begin") + ":"
        else:
            code = code.rstrip(";")
        body.append(" " * indent + code)
    source = "def f(value):\n        u = None\n" + "\n".join(body) + f"\n        return {name}\n"
    namespace = {"min": min, "max": max}
    exec(source, namespace)
    return name, namespace["f"]


def module_functions(text):
    """The analog functions of a module text, each as its own text."""
    functions = []
    current = None
    for line in text.split("\n"):
        if line.startswith("    analog function"):
            current = []
        if current is not None:
            current.append(line[4:])
            if line == "    endfunction":
                functions.append("\n".join(current))
                current = None
    return functions
