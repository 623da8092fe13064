"""_VerilogABuilder: identifiers, declarations and statements, signal
arithmetic, filters, delays and noise, as the texts they put in a module."""
import math

import pytest

from verilog_a_support import _Signal, capture_builder, export, module_functions, analog_statements

N = "{:.17e}".format


def emitted(tmp_path, action, keys=("zz@0",), **options):
    """Runs `action(builder, inputs)` inside an export; gives its result, the
    declarations and statements it added, and the module's functions."""
    result = {}

    def emit(builder, inputs, prefix, carrier):
        result["value"] = action(builder, inputs)
        return list(inputs)

    _, text = export(tmp_path, emit, keys=keys, **options)
    lines = text.split("\n")
    first = next(i for i, line in enumerate(lines) if line.startswith("module ")) + 3
    declarations = []
    for line in lines[first:]:
        if not line.startswith("    ") or line.startswith("    analog"):
            break
        declarations.append(line[4:-1])
    outputs = 2 * len(keys)
    return result["value"], declarations, analog_statements(text)[:-outputs], module_functions(text)


@pytest.fixture
def builder(tmp_path):
    return capture_builder(tmp_path)


@pytest.mark.parametrize(
    "name, identifier",
    [("", "model"), ("___", "model"), ("__a__", "a"), ("a-b", "a_b"), ("a\u00e9b", "a_b"), ("3dB", "m_3dB"),
     ("module", "m_module"), ("inf", "m_inf"), ("Module", "Module"), ("model", "model"), ("a__b", "a__b"),
     ("x\u4e2d", "x"), ("genvar", "m_genvar")],
)
def test_unique_sanitises(builder, name, identifier):
    assert builder.unique(name) == identifier


def test_unique_counts_past_taken_names(builder):
    assert [builder.unique("x") for _ in range(3)] == ["x", "x_2", "x_3"]
    assert builder.unique("y_2") == "y_2"
    assert [builder.unique("y"), builder.unique("y")] == ["y", "y_3"]
    assert builder.unique("a_b") == "a_b" and builder.unique("a-b") == "a_b_2"
    # The port writer reserved the terminals and the ground.
    assert [builder.unique("zz_0_re"), builder.unique("gnd")] == ["zz_0_re_2", "gnd_2"]


def test_nodes_and_variables(tmp_path):
    refs, declarations, _, _ = emitted(tmp_path, lambda b, i: (b.node("n"), b.variable("v"), b.node("n")))
    assert refs == ("n", "v", "n_2")
    assert declarations == ["electrical n", "real v", "electrical n_2"]


def test_channel_mode_arrays(tmp_path):
    refs, declarations, statements, _ = emitted(
        tmp_path, lambda b, i: (b.node("n"), b.variable("v")), backend="spectre",
        port_convention="gf_45spclo_npe", carrier_frequency=193e12)
    assert refs == ("n[channel]", "v[channel]")
    assert declarations[:4] == ["localparam integer arr_size=channels*modes",
                                "parameter real ch_freq[0:channels-1]=$cds_get_ch_freq()",
                                "inout [0:4*channels*modes-1] zz", "optical [0:4*channels*modes-1] zz"]
    assert declarations[-2:] == ["electrical [0:channels-1] n", "real v[0:channels-1]"]
    assert declarations[4:8] == [
        "genvar channel", f"parameter real wavelength={N(299792458.0 / 193e12)} from (0:inf)",
        "real carrier_frequency[0:channels-1]", "real carrier_frequency_offset[0:channels-1]"]
    assert statements[:2] == [
        'if (analysis("tran")) carrier_frequency[channel] = (ch_freq[channel]); '
        "else carrier_frequency[channel] = (299792458.0/wavelength)",
        f"carrier_frequency_offset[channel] = carrier_frequency[channel] - ({N(193e12)})"]


def test_declarations_statements_and_functions(tmp_path):
    def action(b, inputs):
        b.declare("real a;;")
        b.declare(";")
        b.declare("real c; ")
        b.equation("a = 1;")
        b.function("\n\n analog function real f;\n  input value;\n\nendfunction\n \t")
        b.function("   ")

    _, declarations, statements, _ = emitted(tmp_path, action)
    assert declarations == ["real a", "", "real c; "]
    assert statements == ["a = 1"]
    text = (tmp_path / "model.va").read_text()
    # Surrounding white space goes; inner lines keep theirs, an empty one stays
    # empty, and an empty function adds nothing.
    assert ("    real c; ;\n\n    analog function real f;\n      input value;\n\n    endfunction\n\n"
            "    analog begin\n") in text


def test_select_and_fit_ranges(tmp_path):
    value, declarations, statements, _ = emitted(tmp_path, lambda b, i: b.select("c > 0", "1", "2", "s"))
    assert value == "s" and declarations == ["real s"]
    assert statements == ["if (c > 0) s = (1); else s = (2)"]


def test_signal_operations(builder):
    a = builder.polar("a", "p")
    assert (a.real, a.imag) == ("(a)*cos(p)", "(a)*sin(p)")
    product = builder.multiply_dynamic(_Signal("p"), _Signal("q"))
    assert (product.real, product.imag) == ("(p)*(q) - (0.0)*(0.0)", "(p)*(0.0) + (0.0)*(q)")
    assert builder.sum_signals([]).real == "0.0" and builder.sum_signals([]).imag is None
    total = builder.sum_signals([_Signal("0.0"), _Signal("p"), _Signal("r", "q")])
    assert (total.real, total.imag) == ("(p) + (r)", "(q)")


@pytest.mark.parametrize(
    "factor, signal, real, imag",
    [(1, ("p", None), f"(({N(1)})*(p))", None),
     (0, ("p", None), "0.0", None),
     (0, ("p", "q"), "0.0", "0.0"),
     (1j, ("p", None), "0.0", f"(({N(1)})*(p))"),
     (2 - 3j, ("p", "q"), f"(({N(2)})*(p)) + (({N(3)})*(q))", f"(({N(2)})*(q)) + (({N(-3)})*(p))")],
)
def test_multiply_signal(builder, factor, signal, real, imag):
    result = builder.multiply_signal(factor, _Signal(*signal))
    assert (result.real, result.imag) == (real, imag)


def test_multiply_signal_refuses_nan(builder):
    with pytest.raises(ValueError, match=r"^Cannot emit non-finite numeric value nan\.$"):
        builder.multiply_signal(complex(math.nan, 0), _Signal("p"))


def test_low_pass(tmp_path, builder):
    assert builder.low_pass("x", 0.0, 1e-12, "f") == "x"
    assert builder.low_pass("x", 1.0, 1e-12, "f") == N(0)
    for bad in (1.5, -0.1, math.nan):
        with pytest.raises(ValueError, match=r"^Low-pass coefficient must be finite and between zero and one\.$"):
            builder.low_pass("x", bad, 1e-12, "f")
    value, declarations, statements, _ = emitted(tmp_path, lambda b, i: b.low_pass("x", 0.5, 1e-12, "f"))
    assert value == "V(f)"
    assert declarations == ["electrical f", "real f_initial"]
    assert statements == [
        f'if (analysis("tran")) f_initial = ({N(0)}); else f_initial = (x)',
        f"V(f) <+ idt(({N(-math.log(0.5) / 1e-12)})*((x) - V(f)), f_initial)"]
    with pytest.raises(ValueError, match="non-finite numeric value inf"):
        builder.low_pass("x", 0.5, 0.0, "g")


def test_delay_signal(tmp_path, builder):
    s = _Signal("p", "q")
    same = builder.delay_signal(s, 0.0, "d")
    assert (same.real, same.imag) == ("p", "q")
    for bad in (-1.0, math.inf, math.nan):
        with pytest.raises(ValueError, match=r"^Delay must be finite and non-negative\.$"):
            builder.delay_signal(s, bad, "d")
    d = N(2e-12)
    value, declarations, statements, _ = emitted(tmp_path, lambda b, i: b.delay_signal(_Signal("p"), 2e-12, "d"))
    assert (value.real, value.imag) == ("d_re_initialized", None)
    assert declarations == ["real d_re", "real d_re_initialized"]
    assert statements == [f"d_re = absdelay(p, {d}, {d})",
                          f'if (analysis("tran") && $abstime < ({d})) d_re_initialized = (0.0); '
                          "else d_re_initialized = (d_re)"]
    value, declarations, statements, _ = emitted(
        tmp_path, lambda b, i: b.delay_signal(_Signal("p"), 2e-12, "d", "fc"))
    assert (value.real, value.imag) == ("d_re_initialized", "d_im_initialized")
    assert declarations == ["real d_re", "real d_re_initialized", "real d_im", "real d_im_initialized"]
    w = f"({N(6.283185307179586 * 2e-12)})*(fc)"
    assert statements[0] == f"d_re = absdelay(((1.0)*cos({w}))*(p) - ((1.0)*sin({w}))*(0.0), {d}, {d})"
    assert statements[2] == f"d_im = absdelay(((1.0)*cos({w}))*(0.0) + ((1.0)*sin({w}))*(p), {d}, {d})"


def test_white_noise(builder):
    assert builder.white_noise("4*k", "n") == 'white_noise(4*k, "n")'
    assert builder.white_noise(2, "n") == f'white_noise({N(2)}, "n_2")'
    with pytest.raises(ValueError, match=r"^Cannot emit non-finite numeric value inf\.$"):
        builder.white_noise(math.inf, "n")
    with pytest.raises(TypeError):
        builder.white_noise(object(), "n")


@pytest.mark.parametrize("method", ["unique", "node", "variable", "declare", "equation", "function"])
def test_text_arguments(builder, method):
    with pytest.raises(TypeError, match=f"{method}\\(\\) argument must be str, not int"):
        getattr(builder, method)(3)
    if method == "unique":
        assert builder.unique("ab\0cd") == "ab"


def test_argument_kinds(builder):
    with pytest.raises(TypeError, match="Signals must be a sequence."):
        builder.sum_signals(3)
    with pytest.raises(AttributeError):
        builder.sum_signals([object()])
    with pytest.raises(TypeError, match="'imag' must be a str or None"):
        builder.sum_signals([_Signal("a", 3)])
    with pytest.raises(TypeError):
        builder.select("a", "b", "c", 4)
    with pytest.raises(TypeError):
        builder.interpolate("x", "v", "f")
    with pytest.raises(TypeError):
        type(builder)()


def test_results_use_the_package_signal_class(tmp_path, monkeypatch):
    import zelphane._verilog_a as package

    calls = []

    class Recorded(package._Signal):
        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    # The export reads the package's attributes on every call.
    monkeypatch.setattr(package, "_Signal", Recorded)
    builder = capture_builder(tmp_path)
    assert calls[-1][0].startswith("(V(zz_0_re, gnd)") and len(calls[-1]) == 2
    calls.clear()
    real = builder.sum_signals([_Signal("a", None)])
    both = builder.sum_signals([_Signal("a", "b")])
    assert type(real) is Recorded and calls == [("(a)",), ("(a)", "(b)")]
    assert both.imag == "(b)"
