"""Touchstone files: load_snp, SMatrix.load_snp and SMatrix.write_snp, with
scikit-rf as a peer reader and writer."""

import pathlib
import random
import re
import subprocess
import sys
import warnings
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy
import pytest

import zelphane.extension as zx
from zelphane.extension import Port, PortSpec, SMatrix
from helpers import interrupt_child, pipe_feeder, run_in_child, run_limited, thread_pipe_script


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def snp(tmp_path):
    """Writes text (or bytes) to a file and returns its path as str."""
    counter = iter(range(1000))

    def make(content, suffix=".s2p"):
        path = tmp_path / f"f{next(counter)}{suffix}"
        if isinstance(content, str):
            path.write_text(content)
        else:
            path.write_bytes(content)
        return str(path)

    return make


def load_quiet(path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return zx.load_snp(path)


def polar(magnitude, degrees):
    return magnitude * numpy.exp(1j * numpy.deg2rad(degrees))


def reflection_at_50(reflection, reference):
    """A one-port reflection referred to `reference` ohms, referred to 50
    ohms instead (through the load impedance it describes)."""
    load = reference * (1 + reflection) / (1 - reflection)
    return (load - 50) / (load + 50)


# --- reading

def test_defaults_are_ghz_and_magnitude_angle(snp):
    s, f = load_quiet(snp("1 0.5 90\n2 1 180\n", ".s1p"))
    assert s.shape == (2, 1, 1) and s.dtype == numpy.complex128
    numpy.testing.assert_array_equal(f, [1e9, 2e9])
    numpy.testing.assert_allclose(s[:, 0, 0], [0.5j, -1], atol=1e-15)


def test_path_forms(snp):
    path = snp("# Hz S RI\n1 2 3\n", ".s1p")
    for form in (path, path.encode(), pathlib.Path(path)):
        s, f = zx.load_snp(form)
        assert s[0, 0, 0] == 2 + 3j and f[0] == 1
    s, f = zx.load_snp(filename=path)
    assert f[0] == 1
    with pytest.raises(TypeError):
        zx.load_snp(3)


@pytest.mark.parametrize(
    "options, factor, value",
    [
        ("# MHz S RI R 50", 1e6, 3 + 4j),
        ("# khz s ri", 1e3, 3 + 4j),
        ("# THz RI", 1e12, 3 + 4j),
        ("# PHZ S DB R 75", 1e15, reflection_at_50(polar(10 ** (3 / 20), 4), 75)),
        ("# Hz MA", 1, polar(3, 4)),
        ("#", 1e9, polar(3, 4)),
    ],
)
def test_option_line(snp, options, factor, value):
    s, f = load_quiet(snp(f"! header\n{options}\n2 3 4 ! trailing\n", ".s1p"))
    assert f[0] == 2 * factor
    assert s[0, 0, 0] == pytest.approx(value, rel=1e-15)


def test_second_option_line_is_skipped(snp):
    s, f = load_quiet(snp("# Hz S RI\n# GHz Z MA\n1 1 0\n2 2 0\n", ".s1p"))
    numpy.testing.assert_array_equal(f, [1, 2])


def test_version_1_two_port_order(snp):
    # Version 1 lines hold S11, S21, S12, S22.
    s, f = load_quiet(snp("# Hz S RI\n1 11 0 21 0 12 0 22 0\n2 11 1 21 1 12 1 22 1\n"))
    assert s.shape == (2, 2, 2)
    numpy.testing.assert_array_equal(s[0].real, [[11, 12], [21, 22]])
    numpy.testing.assert_array_equal(s[1].imag, [[1, 1], [1, 1]])


def test_version_1_multiline_matrices(snp):
    rows = "\n".join(" ".join(f"{10 * r + c} {-r}" for c in range(3)) for r in range(3))
    text = f"# Hz S RI\n1 {rows}\n2 {rows}\n"
    s, f = load_quiet(snp(text, ".s3p"))
    assert s.shape == (2, 3, 3)
    numpy.testing.assert_array_equal(s[1].real, [[0, 1, 2], [10, 11, 12], [20, 21, 22]])
    numpy.testing.assert_array_equal(s[1].imag, [[0, 0, 0], [-1, -1, -1], [-2, -2, -2]])


def test_version_1_noise_data_ends_the_network_data(snp):
    text = "# Hz S RI\n1 1 0 2 0 3 0 4 0\n2 1 0 2 0 3 0 4 0\n1 0.5 0.1 2 3\n2 0.5 0.1 2 3\n"
    with pytest.warns(RuntimeWarning, match=re.escape("' not currently supported.")):
        s, f = zx.load_snp(snp(text))
    numpy.testing.assert_array_equal(f, [1, 2])


VERSION_2 = """! written by hand
[Version] 2.0
# Hz S RI R 50
[Number of Ports] 3
[Number of Frequencies] 2
[Reference] 50 50
50
[Matrix Format] {format}
[Network Data]
{data}
[End]
"""


@pytest.mark.parametrize("form", ["Upper", "Lower"])
def test_version_2_triangular_matrices(snp, form):
    values = {(r, c): 10 * min(r, c) + max(r, c) for r in range(3) for c in range(3)}
    def line(f):
        cells = [(r, c) for r in range(3) for c in (range(r, 3) if form == "Upper" else range(r + 1))]
        return f"{f} " + " ".join(f"{values[cell]} {f}" for cell in cells)
    s, f = load_quiet(snp(VERSION_2.format(format=form, data=line(1) + "\n" + line(2)), ".s3p"))
    expected = numpy.array([[values[r, c] for c in range(3)] for r in range(3)])
    numpy.testing.assert_array_equal(s[0], expected + 1j)
    numpy.testing.assert_array_equal(s[1], expected + 2j)


def test_version_2_keywords_in_any_spelling(snp):
    text = ("[VERSION] 2.0\n# hz s ri\n[number   of Ports] 2\n[Two-Port Data Order] 12_21\n"
            "[Begin Information]\nanything [here]\n[End Information]\n"
            "[Network Data]\n1 11 0 12 0 21 0 22 0\n2\n11 0 12 0\n21 0\n22 0\n[END]\n")
    s, f = load_quiet(snp(text))
    numpy.testing.assert_array_equal(s[1].real, [[11, 12], [21, 22]])
    # 21_12 is the default of version 2 files as well.
    s, f = load_quiet(snp(text.replace("12_21", "21_12")))
    numpy.testing.assert_array_equal(s[0].real, [[11, 21], [12, 22]])


@pytest.mark.parametrize(
    "text, value",
    [
        ("! comment first\n# Hz S RI\n1 2 3\n", 2 + 3j),
        ("# Hz S RI\n1 2 3\n", 2 + 3j),
        ("1 2 0\n", 2),
        ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Network Data]\n1 2 3\n[End]\n", 2 + 3j),
    ],
)
def test_utf8_byte_order_mark_is_skipped(snp, text, value):
    s, f = load_quiet(snp(b"\xef\xbb\xbf" + text.encode(), ".s1p"))
    assert s.tolist() == [[[value]]]
    assert SMatrix.load_snp(snp(b"\xef\xbb\xbf" + text.encode(), ".s1p"))["P0@0", "P0@0"].tolist() == [value]


def test_byte_order_mark_alone_or_inside_is_no_blank(snp):
    # A file of no data: the two ports of its name.
    s, f = load_quiet(snp(b"\xef\xbb\xbf"))
    assert s.shape == (0, 2, 2) and f.shape == (0,)
    # Only the start of the file may hold one.
    with pytest.raises(RuntimeError, match="Invalid floating point value"):
        zx.load_snp(snp(b"# Hz S RI\n1 \xef\xbb\xbf2 3\n"))


def test_duplicate_frequencies_are_kept(snp):
    s, f = load_quiet(snp("# Hz S RI\n1 1 0\n1 2 0\n2 3 0\n", ".s1p"))
    numpy.testing.assert_array_equal(f, [1, 1, 2])
    numpy.testing.assert_array_equal(s[:, 0, 0], [1, 2, 3])


def test_numbers_ignore_the_locale(snp):
    import locale
    saved = locale.setlocale(locale.LC_NUMERIC)
    try:
        try:
            locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
        except locale.Error:
            pytest.skip("no decimal-comma locale installed")
        s, f = zx.load_snp(snp("# Hz S RI\n1.5 0.25 -0.5\n", ".s1p"))
        assert f[0] == 1.5 and s[0, 0, 0] == 0.25 - 0.5j
    finally:
        locale.setlocale(locale.LC_NUMERIC, saved)


KW = "[Version] 2.0\n# Hz S RI\n"


@pytest.mark.parametrize(
    "text, message",
    [
        (KW + "[Number of Ports] 1\n[Network Data]\n1 1 0\n",
         "Unexpected end of file '{}', line 5 reached while reading."),
        # The end is on the last line, whether or not a line feed ends it.
        (KW + "[Number of Ports] 1\n[Network Data]\n1 1 0",
         "Unexpected end of file '{}', line 5 reached while reading."),
        (KW + "[Number of Ports] 1\n[Network Data]\n1 1 0\n! no end\n\n",
         "Unexpected end of file '{}', line 7 reached while reading."),
        (KW.replace("\n", "\r\n") + "[Number of Ports] 1\r\n[Network Data]\r\n1 1 0\r\n  ",
         "Unexpected end of file '{}', line 6 reached while reading."),
        (KW + "[Network Data]\n1 1 0\n[End]\n", "Missing number of ports in file '{}', line 3."),
        (KW + "[Number of Ports] 1\n[Network Data] 1 1 0\n[End]\n",
         "Invalid network data format in file '{}', line 4."),
        (KW + "[Number of Ports] 2\n[Network Data]\n1 1 0 1 0\n[End]\n",
         "Invalid floating point value in file '{}', line 6: [end]"),
        (KW + "[Number of Ports] 2\n[Network Data]\n1 1 0 1 0\n", "Unexpected end of file '{}', line 5."),
        (KW + "[Number of Ports] 2\n[Network Data]\n1 1 0 1 0\n! cut short\n\n",
         "Unexpected end of file '{}', line 7."),
        # Values that cannot fit in the bytes left end the read at their frequency.
        (KW + "[Number of Ports] 2\n[Network Data]\n1 1 0\n1 0\n\n", "Unexpected end of file '{}', line 5."),
        (KW + "[Number of Ports] 1\n[Network Data]\n[Network Data]\n[End]\n",
         "File '{}', line 5 has multiple network data keywords."),
        (KW + "[Number of", "Keyword missing closing bracket in '{}', line 3: [numberof"),
        (KW + "[Number of Ports]", "Expected value after keyword [numberofports] in file '{}', line 3."),
        (KW + "[Number of Ports] 1\nstray\n", "Unexpected value in '{}', line 4: stray at position 49 bytes."),
        ("# GHz Z RI R 50\n1 1 0\n", "Currently, only S parameters are supported in snp files: 'z' in '{}', line 1."),
        ("\n! first\n# Y\n1 1 0\n", "Currently, only S parameters are supported in snp files: 'y' in '{}', line 3."),
        (KW + "[Number of Ports] -1\n", "Invalid unsigned integer value in file '{}', line 3: -1"),
        (KW + "[Number of Ports]\n 0x2\n", "Invalid unsigned integer value in file '{}', line 4: 0x2"),
        ("1.0 2.0!note 3\n", "Invalid floating point value in file '{}', line 1: 2.0!note"),
        ("#GHz\n1 1 0\n", "Invalid floating point value in file '{}', line 1: #ghz"),
        ("1 0 0\n2 0x1p3 0\n", "Invalid floating point value in file '{}', line 2: 0x1p3"),
        ("1 1e999 0\n", "Invalid floating point value in file '{}', line 1: 1e999"),
        ("nan 1 0\n", "Invalid frequency in file '{}', line 1: nan."),
        ("# Hz\ninf 1 0\n", "Invalid frequency in file '{}', line 2: inf."),
        ("1e300 1 0\n", "Invalid frequency in file '{}', line 1: 1e300."),
        ("1 1 0 2 0 3 0 4 0\n1e300 1 0 2 0 3 0 4 0\n", "Invalid frequency in file '{}', line 2: 1e+300."),
        ("1 1 0 2\n", "Invalid network data format in file '{}', line 1."),
        ("1 1 0 2 0 3 0\n", "Invalid matrix size in file '{}', line 1: 3 is not a perfect square."),
        ("\r\n1 1 0 2 0 3 0 4 0\r\n2 1 0 2\r\n", "Invalid matrix size in file '{}', line 2: 6 is not a perfect square."),
        ("1 1 0 2 0 3 0 4 0\n2 1 0 2 0\n", "Invalid network data format in file '{}', line 2."),
        (KW + "[Reference] 50 0\n", "Invalid reference value in file '{}', line 3: 0"),
        (KW + "[Reference] 50\n -1\n", "Invalid reference value in file '{}', line 4: -1"),
        (KW + "[Number of Ports] 2\n[Reference] 50\n[End]\n",
         "Invalid number of reference values in file '{}', line 4: expected 2, but found 1."),
        (KW + "[Reference] 50 75\n[Number of Ports] 1\n[Network Data]\n1 1 0\n[End]\n",
         "Invalid number of reference values in file '{}', line 3: expected 1, but found 2."),
        (KW + "[Reference] 50 75\n[Number of Ports] 3\n[Network Data]\n1 1 0\n[End]\n",
         "Invalid number of reference values in file '{}', line 3: expected 3, but found 2."),
        (KW + "[Reference] inf\n", "Invalid reference value in file '{}', line 3: inf"),
        (KW + "[Number of Ports] 1\n[Network Data]\n1 1 0\n[Reference] 75\n[End]\n",
         "Reference after the network data in '{}', line 6 at position 79 bytes."),
        ("# Hz S RI R 0\n1 1 0\n", "Invalid reference value in file '{}', line 1: 0"),
        ("# Hz S RI R -75\n1 1 0\n", "Invalid reference value in file '{}', line 1: -75"),
        ("# Hz S RI R 5O\n1 1 0\n", "Invalid floating point value in file '{}', line 1: 5o"),
        # Complex references stand in some published files; only port
        # impedance comments can give them (test_forms_of_port_impedance_comments).
        ("! header\n# GHz S RI R (10+10j)\n1 1 0\n",
         "Complex reference impedance (10+10j) on the option line in file '{}', line 2: complex references are taken "
         "only from \"! Port Impedance\" comments, which give each port's at each frequency."),
        ("[Version] 2.0\n# GHz S RI R 10J\n[Number of Ports] 1\n[Reference] 50\n[Network Data]\n1 1 0\n[End]\n",
         "Complex reference impedance 10j on the option line in file '{}', line 2: complex references are taken "
         "only from \"! Port Impedance\" comments, which give each port's at each frequency."),
        ("# Hz S RI R (-10+0j)\n1 1 0\n", "Invalid reference value in file '{}', line 1: (-10+0j)"),
        ("# Hz S RI R (10+10k)\n1 1 0\n", "Invalid floating point value in file '{}', line 1: (10+10k)"),
        # (1 - G S) is 0 for S = -2 at 150 ohms.
        ("# Hz S RI R 150\n1 -2 0\n", "Network data in file '{}' cannot be renormalised to 50 ohms at 1 Hz."),
        (KW + "[Number of Ports] 4294967296\n[Network Data]\n1 1 0\n[End]\n",
         "Number of ports in file '{}', line 3 is too large for its data: 4294967296."),
        (KW + "[Number of Ports] 100000\n[Network Data]\n[End]\n",
         "Number of ports in file '{}', line 3 is too large for its data: 100000."),
        (KW + "[Number of Ports] 100000\n[Number of Frequencies] 18446744073709551615\n[Network Data]\n"
         "1 1 0\n[End]\n", "Unexpected end of file '{}', line 6."),
    ],
)
def test_read_errors(snp, text, message):
    path = snp(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(RuntimeError, match=exact(message.format(path))):
            zx.load_snp(path)
        with pytest.raises(RuntimeError, match=exact(message.format(path))):
            SMatrix.load_snp(path)



def test_lines_are_counted_across_read_blocks(snp):
    # About 240 kB: the reader takes it in several blocks.
    lines = "".join(f"{k + 1} 0.5 0\r\n" for k in range(20000))
    path = snp("! many\r\n" + lines + "20001 0.5 x\r\n", ".s1p")
    with pytest.raises(RuntimeError, match=exact(f"Invalid floating point value in file '{path}', line 20002: x")):
        zx.load_snp(path)


# Places named after data of several read blocks: a file's lines are counted
# only when a message names one (earlier ones read again from the file), a
# pipe's as its blocks go.
LONG_DATA = "".join(f"{k + 1} 0.5 0\n" for k in range(20000))
LATE_PLACES = {
    "keyword": (KW + "[Number of Ports] 1\n[Network Data]\n" + LONG_DATA + "[Network Data]\n[End]\n",
                "File '{}', line 20005 has multiple network data keywords."),
    "position": (KW + "[Number of Ports] 1\n[Network Data]\n" + LONG_DATA + "[Number of Ports] 1\n[End]\n",
                 "Number of ports after the network data in '{}', line 20005 at position 228972 bytes."),
    "end": (KW + "[Number of Ports] 1\n[Network Data]\n" + LONG_DATA + "! no end\n",
            "Unexpected end of file '{}', line 20005 reached while reading."),
    "comment": ("# Hz S RI\n" + "".join(f"{k + 1} 0.5 0\n! Port Impedance 60 0\n" for k in range(10000)) +
                "10001 0.5 0\n! Port Impedance 6O 0\n", "Invalid floating point value in file '{}', line 20003: 6o"),
    # Line feeds among characters of every other value, counted word by word.
    "other characters": ("# Hz S RI\n" + ("! " + "".join(chr(c) for c in range(1, 300) if c not in (10, 13)) + "\n") *
                         3000 + "1 0.5 x\n", "Invalid floating point value in file '{}', line 3002: x"),
    # The line of [Number of Ports], named once the comments were counted to the
    # end (a pipe of unknown size may hold the data of any count).
    "earlier line": (KW + "[Number of Ports] 100000\n" + "! filler\n" * 20000 + "! S-parameter uses the power "
                     "definition\n[Network Data]\n[End]\n",
                     "Number of ports in file '{}', line 3 is too large for its data: 100000."),
}


@pytest.mark.parametrize("name", LATE_PLACES)
def test_late_messages_name_their_lines(snp, tmp_path, name):
    text, message = LATE_PLACES[name]
    path = snp(text, ".s1p")
    with pytest.raises(RuntimeError, match=exact(message.format(path))):
        zx.load_snp(path)
    if name == "earlier line":
        return
    out = run_in_child(thread_pipe_script(tmp_path, ".s1p", f"""
        pipe = feed_in_thread(open({path!r}).read(), chunks=4)
        try:
            zx.load_snp(pipe)
        except RuntimeError as error:
            print(str(error).replace(pipe, "{{}}"))
        """), timeout=60)
    assert out.strip() == message


# The port count is fixed before the first data line: an option line or a
# number of ports after it (or a number of ports that changes the count) would
# reshape the values already read. Each file is read in a child process: such
# a file used to write past the result or read past the values.
def wide_frames(ports, count):
    return "".join(f"{k + 1} " + " ".join(["0.1 0.2"] * ports * ports) + "\n" for k in range(count))


PORT_COUNT_CHANGES = [
    pytest.param("# GHz S RI R 50\n1 0.5 0\n2 0.6 0\n# GHz S MA R 50\n3 1 0 2 0 3 0 4 0\n",
                 "Option line after the network data in '{}', line 4 at position 33 bytes.", id="option line, more ports"),
    pytest.param(wide_frames(20, 2) + "# GHz S MA R 50\n3 0.5 0\n",
                 "Option line after the network data in '{}', line 3 at position 6405 bytes.",
                 id="option line, fewer ports"),
    pytest.param("# GHz S RI R 50\n1 0.5 0\n2 0.6 0\n[Number of Ports] 3\n[End]\n",
                 "Number of ports after the network data in '{}', line 4 at position 51 bytes.",
                 id="ports after version 1 data"),
    pytest.param(KW + "[Number of Ports] 1\n[Network Data]\n1 0.5 0\n[Number of Ports] 2\n[End]\n",
                 "Number of ports after the network data in '{}', line 6 at position 86 bytes.", id="ports after data"),
    pytest.param(KW + "[Number of Ports] 1\n[Network Data]\n1 0.5 0\n[Number of Ports] 1\n[End]\n",
                 "Number of ports after the network data in '{}', line 6 at position 86 bytes.",
                 id="same ports after data"),
    pytest.param(KW + "[Number of Ports] 2\n[Network Data]\n[Number of Ports] 1\n[End]\n",
                 "Number of ports after the network data in '{}', line 5 at position 78 bytes.",
                 id="ports after the data keyword"),
    pytest.param(KW + "[Number of Ports] 1\n[Number of Ports] 2\n[Network Data]\n1 1 0 2 0 3 0 4 0\n[End]\n",
                 "Number of ports in '{}', line 4 changed from 1 to 2 at position 63 bytes.",
                 id="ports changed before data"),
]

READ_IN_CHILD = """
import sys, warnings
import zelphane.extension as zx
warnings.simplefilter("ignore")
for read in (zx.load_snp, zx.SMatrix.load_snp):
    try:
        read(sys.argv[1])
        print("read")
    except RuntimeError as error:
        print(error)
"""


@pytest.mark.parametrize("text, message", PORT_COUNT_CHANGES)
def test_port_count_is_fixed_before_the_data(snp, text, message):
    path = snp(text)
    result = subprocess.run([sys.executable, "-c", READ_IN_CHILD, path], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [message.format(path)] * 2


def test_missing_and_unreadable_files(tmp_path):
    missing = str(tmp_path / "missing.s1p")
    with pytest.raises(RuntimeError, match=exact(f"Unable to open file '{missing}' for reading.")):
        zx.load_snp(missing)
    with pytest.raises(RuntimeError, match=exact(f"Error reading '{tmp_path}'.")):
        zx.load_snp(tmp_path)


@pytest.mark.parametrize("ports", [1, 2, 3, 4])
@pytest.mark.parametrize("text", ["", "! only\n! comments", "\n\n", "! header\n# GHz S MA R 50\n! no data\n",
                                  "[Version] 2.0\n# Hz S RI\n[End]\n"])
def test_empty_files_read_nothing(snp, text, ports):
    # Without data or a number of ports, the file has the ports of its name.
    path = snp(text, f".s{ports}p")
    s, f = load_quiet(path)
    assert s.shape == (0, ports, ports) and f.shape == (0,)
    names = [f"P{k}" for k in range(ports)]
    assert SMatrix.load_snp(path) == SMatrix([], {(f"{a}@0", f"{b}@0"): [] for a in names for b in names},
                                             dict.fromkeys(names))
    if text:
        # scikit-rf takes an empty file for a pickle.
        network = skrf.Network(path)
        assert network.s.shape == (0, ports, ports) and network.f.shape == (0,)


@pytest.mark.parametrize("name", ["f.txt", "f.snp", "f.s2", "s2p", "f.2p", "f.sp", "f_s2p"])
def test_files_without_data_or_ports_in_their_name_have_none(snp, name):
    s, f = load_quiet(snp("# Hz S RI\n", name))
    assert s.shape == (0, 0, 0) and f.shape == (0,)
    assert SMatrix.load_snp(snp("# Hz S RI\n", name)) == SMatrix([], {})


@pytest.mark.parametrize("suffix, ports", [(".S3P", 3), (".s03p", 3), (".s1024p", 1024)])
def test_any_case_and_digits_of_the_name_count(snp, suffix, ports):
    s, f = load_quiet(snp("! nothing\n", suffix))
    assert s.shape == (0, ports, ports)


@pytest.mark.parametrize("suffix, count", [(".s1025p", "1025"), (".s99999999999999999999p", "18446744073709551615")])
def test_names_of_too_many_ports_for_a_file_without_data(snp, suffix, count):
    path = snp("# Hz S RI\n", suffix)
    message = f"Number of ports in the name of file '{path}' is too large for a file without network data: {count}."
    for read in (zx.load_snp, SMatrix.load_snp):
        with pytest.raises(RuntimeError, match=exact(message)):
            read(path)


HEADER_ONLY = {
    "version 1": "! measured nothing\n# GHz S MA R 50\n! end\n",
    "version 2": "[Version] 2.0\n# Hz S RI\n[Number of Ports] {ports}\n[Number of Frequencies] 0\n[Network Data]\n[End]\n",
}


@pytest.mark.parametrize("ports", [1, 2, 3, 4, 10, 12, 99])
@pytest.mark.parametrize("version", HEADER_ONLY)
def test_files_of_a_header_only_keep_their_ports_when_written_again(tmp_path, version, ports):
    source = tmp_path / f"header.s{ports}p"
    source.write_text(HEADER_ONLY[version].format(ports=ports))
    matrix = SMatrix.load_snp(source)
    assert set(matrix.ports) == {f"P{k}" for k in range(ports)}
    assert sorted(zx.SMatrix.load_snp(source, [("A", ports)]).elements) == sorted(
        (f"A@{a}", f"A@{b}") for a in range(ports) for b in range(ports))
    copy = tmp_path / f"copy.s{ports}p"
    matrix.write_snp(copy)
    s, f = load_quiet(str(copy))
    assert s.shape == (0, ports, ports) and f.shape == (0,)
    assert SMatrix.load_snp(copy) == matrix
    network = skrf.Network(str(copy))
    assert network.s.shape == (0, ports, ports) and network.f.shape == (0,)
    # The count the file states wins over its name.
    other = tmp_path / "other.s2p"
    other.write_bytes(copy.read_bytes())
    assert load_quiet(str(other))[0].shape == (0, ports, ports)


@pytest.mark.parametrize("ports", [1024, 1025])
def test_a_stated_port_count_without_data_is_taken_up_to_what_a_name_may_give(tmp_path, ports):
    # As many as a name may give, however short the file; beyond, only as
    # many as its bytes could have held data for.
    path = tmp_path / "header.snp"
    path.write_text(HEADER_ONLY["version 2"].format(ports=ports))
    if ports > 1024:
        message = f"Number of ports in file '{path}', line 3 is too large for its data: {ports}."
        with pytest.raises(RuntimeError, match=exact(message)):
            SMatrix.load_snp(path)
        return
    matrix = SMatrix.load_snp(path)
    assert len(matrix.ports) == ports and len(matrix.elements) == ports * ports
    copy = tmp_path / f"copy.s{ports}p"
    matrix.write_snp(copy)
    assert load_quiet(str(copy))[0].shape == (0, ports, ports)
    assert skrf.Network(str(copy)).s.shape == (0, ports, ports)


@pytest.mark.parametrize("frequencies", [[], [1e9, 2e9]])
def test_matrices_without_ports_are_written_and_read_back(tmp_path, frequencies):
    path = tmp_path / "none.s2p"
    SMatrix(frequencies, {}).write_snp(path)
    s, f = load_quiet(str(path))
    assert s.shape == (len(frequencies), 0, 0) and f.tolist() == frequencies
    assert SMatrix.load_snp(path) == SMatrix(frequencies, {})
    if not frequencies:
        assert skrf.Network(str(path)).s.shape == (0, 0, 0)


@pytest.mark.parametrize(
    "body, messages",
    [
        ("[Version] 1.1\n", ["File '{}' has multiple version keywords.",
                              "File '{}' has unexpected version 1.1. Assuming version 2.0."]),
        ("[Version] 2.0\n", ["File '{}' has multiple version keywords."]),
        ("[Number of Ports] 1\n", ["File '{}' has multiple number of ports keywords."]),
        ("[Two-Port Data Order] 12_21\n", ["Invalid two-port order setting for 1 ports in file '{}.'"]),
        ("[Number of Noise Frequencies] 3\n", ["Number of noise frequencies from file '{}' not currently supported."]),
        ("[Mixed-Mode Order] D1,2 C1,2\n", ["Mixed-mode order from file '{}' not currently supported."]),
        ("[Matrix Format] Diagonal\n", ["Invalid matrix format in file '{}': diagonal (expected full, upper, or lower)."]),
        ("[Matrix Format] Full\n[Matrix Format] Full\n", ["File '{}' has multiple matrix format keywords."]),
        ("[Reference] 50\n[Reference] 50\n", ["File '{}' has multiple reference keywords."]),
        ("[Frobnicate] 1 2\n3\n", ["Unrecognized keyword [frobnicate] in file '{}': skipping to next keyword."]),
        ("# Hz S RI R\n", []),
    ],
)
def test_read_warnings(snp, body, messages):
    path = snp("[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n" + body + "[Network Data]\n5 1 2\n[End]\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s, f = zx.load_snp(path)
    assert [str(w.message) for w in caught] == [m.format(path) for m in messages]
    assert all(w.category is RuntimeWarning for w in caught)
    assert s[0, 0, 0] == 1 + 2j


@pytest.mark.parametrize(
    "text, messages, frequencies",
    [
        ("# Hz S RI R\n1 1 0\n", ["Malformed option line in '{}': missing reference resistance."], [1]),
        ("# Hz S RI foo\n1 1 0\n", ["Malformed option line in '{}': 'foo' is not a recognized value."], [1]),
        ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Number of Frequencies] 3\n[Network Data]\n1 1 0\n2 1 0\n"
         "[End]\n", ["Expected 3 frequencies in file '{}', but 2 found."], [1, 2]),
        ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Network Data]\n1 1 0\n3 1 0\n2 1 0\n4 1 0\n"
         "[Noise Data]\n1 2 3 4 5\n[End]\n",
         ["Invalid network data format in file '{}' detected. Parsing stopped at frequency << 2 Hz "
          "(file position 72 bytes).", "Noise data from file '{}' not currently supported."], [1, 3]),
        ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Network Data]\n1 1 0\n[End]\nmore\n",
         ["Contents after [end] keyword ignored in '{}'."], [1]),
        ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n[Two-Port Data Order] 34_12\n[Network Data]\n"
         "1 1 0 2 0 3 0 4 0\n[End]\n", ["Invalid two-port order setting in file '{}': 34_12"], [1]),
    ],
)
def test_warnings_keep_the_data(snp, text, messages, frequencies):
    path = snp(text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s, f = zx.load_snp(path)
    assert [str(w.message) for w in caught] == [m.format(path) for m in messages]
    numpy.testing.assert_array_equal(f, frequencies)


# --- SMatrix.load_snp


def three_port(snp):
    rows = " ".join(f"{r}{c} 0" for r in range(3) for c in range(3))
    return snp(f"# Hz S RI\n1 {rows}\n2 {rows}\n", ".s3p")


@pytest.mark.parametrize(
    "ports, labels, names",
    [
        ((), ["P0@0", "P1@0", "P2@0"], ["P0", "P1", "P2"]),
        (["A", ("B", 2)], ["A@0", "B@0", "B@1"], ["A", "B"]),
        ((("A", 0), ("B", 3)), ["B@0", "B@1", "B@2"], ["A", "B"]),
    ],
)
def test_smatrix_load_snp_labels(snp, ports, labels, names):
    s = SMatrix.load_snp(three_port(snp), ports)
    assert type(s) is SMatrix
    assert list(s.ports) == names and all(p is None for p in s.ports.values())
    assert sorted({k[0] for k in s.elements}) == labels
    # Element (input c, output r) is the file's row r, column c.
    for r, out in enumerate(labels):
        for c, inp in enumerate(labels):
            numpy.testing.assert_array_equal(s[inp, out], [int(f"{r}{c}")] * 2)
    numpy.testing.assert_array_equal(s.frequencies, [1, 2])


def test_smatrix_load_snp_calls(snp):
    path = three_port(snp)
    s = SMatrix([], {})
    assert type(s.load_snp(path)) is SMatrix
    assert SMatrix.load_snp(filename=path, ports=["a", "b", "c"]).ports == {"a": None, "b": None, "c": None}
    assert SMatrix.load_snp.__text_signature__ == "(cls, filename, ports=())"


@pytest.mark.parametrize(
    "ports, error, message",
    [
        (["A", "B"], RuntimeError, "Number of port modes does not match the number in file '{}': expected 3 port modes."),
        (3, TypeError, "'ports' must be a sequence of strings."),
        (["A", 3], TypeError, "'ports[1]' is not a string or tuple[string, int]."),
        (["A", ("B", "2")], TypeError, "'ports[1]' is not a string or tuple[string, int]."),
        ([("B", 2, 3)], TypeError, "'ports[0]' is not a string or tuple[string, int]."),
    ],
)
def test_smatrix_load_snp_errors(snp, ports, error, message):
    path = three_port(snp)
    with pytest.raises(error, match=exact(message.format(path))):
        SMatrix.load_snp(path, ports)
    with pytest.raises(OverflowError):
        SMatrix.load_snp(path, [("A", -1)])


# --- writing


def test_write_snp_bytes(tmp_path):
    s = SMatrix([2e9, 1e9], {("P0@0", "P0@0"): [0.1, 0.2], ("P0@0", "P1@0"): [1 / 3, -2.5e-300j],
                             ("P1@0", "P0@0"): [1j, 1e22]})
    path = tmp_path / "out.s2p"
    assert s.write_snp(path) is s
    assert path.read_bytes() == (
        b"[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n"
        b"[Number of Frequencies] 2\n[Network Data]\n"
        b"1e+09 0.2 0 1e+22 0 -0 -2.5e-300 0 0\n"
        b"2e+09 0.1 0 0 1 0.3333333333333333 0 0 0\n[End]\n")
    back = SMatrix.load_snp(path)
    assert back["P0@0", "P1@0"].tolist() == [-2.5e-300j, 1 / 3]


def test_write_snp_multimode_and_many_ports(tmp_path):
    spec = PortSpec("x", 1, (0, 1), num_modes=2, path_profiles={"c": (1, 0, (1, 0))})
    s = SMatrix([1], {("P1@1", "P0@0"): [5j]}, {"P0": None, "P1": Port((0, 0), 0, spec)})
    path = tmp_path / "out.s3p"
    s.write_snp(str(path))
    lines = path.read_text().splitlines()
    assert lines[2] == "[Number of Ports] 3" and not any("Two-Port" in line for line in lines)
    assert lines[-2].split() == ["1"] + ["0"] * 4 + ["0", "5"] + ["0"] * 12
    empty = tmp_path / "empty.snp"
    SMatrix([1, 2], {}).write_snp(empty)
    assert empty.read_text() == ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 0\n[Number of Frequencies] 2\n"
                                 "[Network Data]\n1\n2\n[End]\n")
    # Read back as written: no ports, two frequencies.
    s, f = zx.load_snp(empty)
    assert s.shape == (2, 0, 0) and f.tolist() == [1, 2]


def random_doubles(rng, count):
    """Doubles from every part of the range: random bits (no NaN or infinity),
    signed zeros, subnormals and the extremes."""
    bits = rng.integers(0, 2**64, size=count, dtype=numpy.uint64)
    values = bits.view(numpy.float64)
    values = values[numpy.isfinite(values)]
    extra = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 1 / 3, 2 / 3]
    return numpy.concatenate([values, extra])


def differing_bits(a, b):
    """How many entries of a and b differ in any bit (-0.0 differs from 0.0)."""
    a, b = numpy.asarray(a), numpy.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    return int(numpy.count_nonzero(a.view(numpy.uint64) != b.view(numpy.uint64)))


@pytest.mark.parametrize("ports", [1, 2, 3])
def test_write_snp_numbers_read_back_bit_for_bit(tmp_path, ports):
    rng = numpy.random.default_rng(ports)
    values = random_doubles(rng, 4000)
    count = len(values) // (2 * ports * ports)
    values = values[: 2 * ports * ports * count]
    real, imag = values.reshape(2, count, ports, ports)
    # Distinct positive frequencies of full precision, from 1e-300 Hz up.
    f = numpy.unique(numpy.abs(random_doubles(rng, 2 * count)))
    f = f[f > 1e-300][:count]
    labels = [f"P{i}@0" for i in range(ports)]
    s = SMatrix(f, {(labels[c], labels[r]): real[: len(f), r, c] + 1j * imag[: len(f), r, c]
                    for r in range(ports) for c in range(ports)})
    path = tmp_path / f"bits.s{ports}p"
    s.write_snp(path)
    back = SMatrix.load_snp(path)
    assert differing_bits(back.frequencies, s.frequencies) == 0
    for key, element in s.elements.items():
        assert differing_bits(back[key], element) == 0, key
    array, frequencies = load_quiet(path)
    assert differing_bits(frequencies, f) == 0


def test_write_snp_errors(tmp_path):
    path = tmp_path / "keep.s1p"
    path.write_text("old")
    s = SMatrix([1, 2], {("P@0", "P@0"): [1, 2]})
    # Against the rule of one value per frequency (only producers can break it).
    s.apply_time_delay(0)
    bad = tmp_path / "no" / "dir.s1p"
    with pytest.raises(RuntimeError, match=exact(f"Unable to open file '{bad}' for writing.")):
        s.write_snp(bad)
    with pytest.raises(TypeError):
        s.write_snp(None)
    assert path.read_text() == "old"


# --- scikit-rf as a peer

skrf = pytest.importorskip("skrf")


def random_network(ports, count, seed):
    rng = numpy.random.default_rng(seed)
    f = numpy.sort(rng.uniform(1e9, 1e11, count))
    s = rng.normal(size=(count, ports, ports)) + 1j * rng.normal(size=(count, ports, ports))
    return f, s


@pytest.mark.parametrize("ports", [1, 2, 3, 4])
def test_scikit_rf_reads_our_files(tmp_path, ports):
    f, values = random_network(ports, 7, ports)
    labels = [f"P{i}@0" for i in range(ports)]
    elements = {(labels[c], labels[r]): values[:, r, c] for r in range(ports) for c in range(ports)}
    path = tmp_path / f"ours.s{ports}p"
    SMatrix(f, elements).write_snp(path)
    network = skrf.Network(str(path))
    # Shortest round-trip text: the peer reads the same doubles.
    numpy.testing.assert_array_equal(network.f, f)
    numpy.testing.assert_array_equal(network.s, values)


@pytest.mark.parametrize("ports", [1, 2, 3, 4])
@pytest.mark.parametrize("form", ["ri", "ma", "db"])
def test_we_read_scikit_rf_files(tmp_path, ports, form):
    f, values = random_network(ports, 9, 10 * ports)
    network = skrf.Network(frequency=skrf.Frequency.from_f(f, unit="hz"), s=values, z0=50)
    network.write_touchstone(str(tmp_path / "peer"), form=form)
    path = tmp_path / f"peer.s{ports}p"
    expected = skrf.Network(str(path))
    s, frequencies = load_quiet(path)
    numpy.testing.assert_allclose(frequencies, expected.f, rtol=1e-15)
    numpy.testing.assert_allclose(s, expected.s, rtol=1e-12, atol=1e-12)
    matrix = SMatrix.load_snp(path)
    numpy.testing.assert_allclose(matrix["P0@0", f"P{ports - 1}@0"], expected.s[:, ports - 1, 0], rtol=1e-12)


@pytest.mark.parametrize(
    "ports, labels",
    [
        ((), [f"P{i}@0" for i in range(12)]),
        ([f"x{i}" for i in range(12)], [f"x{i}@0" for i in range(12)]),
        ([("A", 12)], [f"A@{i}" for i in range(12)]),
        ([("A", 3), ("B", 11)], [f"A@{i}" for i in range(3)] + [f"B@{i}" for i in range(11)]),
    ],
)
def test_many_ports_come_back_under_their_labels(tmp_path, ports, labels):
    n = len(labels)
    f, values = random_network(n, 5, n)
    peer = skrf.Network(frequency=skrf.Frequency.from_f(f, unit="hz"), s=values, z0=50)
    peer.write_touchstone(str(tmp_path / "peer"), form="ri")
    first = SMatrix.load_snp(tmp_path / f"peer.s{n}p", ports)
    for r in range(n):
        for c in range(n):
            numpy.testing.assert_array_equal(first[labels[c], labels[r]], values[:, r, c])
    path = tmp_path / f"ours.s{n}p"
    first.write_snp(path)
    numpy.testing.assert_array_equal(skrf.Network(str(path)).s, values)
    assert SMatrix.load_snp(path, ports) == first


# Written in natural order: digit runs by value, ties of equal value in byte order.
@pytest.mark.parametrize(
    "names, order",
    [
        (["P10", "P2", "P1", "P0"], ["P0", "P1", "P2", "P10"]),
        (["x10y", "x9y", "x10x"], ["x9y", "x10x", "x10y"]),
        (["P1", "P01", "P001", "P2"], ["P001", "P01", "P1", "P2"]),
        (["P18446744073709551616", "P9", "P18446744073709551615"],
         ["P9", "P18446744073709551615", "P18446744073709551616"]),
        (["a", "B", "10", "9", "-1"], ["-1", "9", "10", "B", "a"]),
        (["a1b2", "a1b10", "a10b1", "a2"], ["a1b2", "a1b10", "a2", "a10b1"]),
        # Whole labels compare: "p@0" has "@" where the others have digits.
        (["p", "p1", "p0a"], ["p0a", "p1", "p"]),
    ],
)
def test_write_snp_port_order(tmp_path, names, order):
    s = SMatrix([1], {(f"{name}@0", f"{name}@0"): [k] for k, name in enumerate(names)})
    path = tmp_path / "order.snp"
    s.write_snp(path)
    values, f = load_quiet(path)
    assert [names[int(v.real)] for v in numpy.diagonal(values[0])] == order


# Every S matrix here is referred to 50 ohms, and write_snp names no
# reference: files referred to other impedances are taken to 50 ohms on
# reading, so that reading and writing keeps the network the file describes.
@pytest.mark.parametrize(
    "z0, version",
    [(75, "1.0"), (10, "1.0"), ([75], "1.0"), ([50, 75, 25], "2.0"), ([75, 75], "2.0"), ([1000, 50, 50, 1], "2.0")],
)
@pytest.mark.parametrize("form", ["ri", "ma", "db"])
def test_files_of_other_references_keep_their_network(tmp_path, z0, version, form):
    ports = len(z0) if isinstance(z0, list) else 2
    f, values = random_network(ports, 6, ports)
    # Passive data, far from singular at any reference.
    values *= 0.2
    peer = skrf.Network(frequency=skrf.Frequency.from_f(f, unit="hz"), s=values, z0=z0, name="peer")
    peer.write_touchstone(str(tmp_path / "peer"), form=form, version=version)
    path = next(tmp_path.glob("peer.*"))
    expected = skrf.Network(str(path))
    numpy.testing.assert_allclose(expected.z0[0], z0)
    expected.renormalize(50)
    s, frequencies = load_quiet(path)
    numpy.testing.assert_allclose(s, expected.s, rtol=1e-12, atol=1e-14)
    out = tmp_path / f"ours.s{ports}p"
    SMatrix.load_snp(path).write_snp(out)
    back = skrf.Network(str(out))
    numpy.testing.assert_array_equal(back.z0, 50)
    numpy.testing.assert_allclose(back.s, expected.s, rtol=1e-12, atol=1e-14)
    # Referred to 50 ohms, the written file reads back unchanged.
    assert SMatrix.load_snp(out) == SMatrix.load_snp(path)


# The references in force for the data: [Reference] over the option line,
# values on several lines or before the number of ports (where the peer
# reads the same file with the number of ports first).
REFERENCE_FILES = {
    "option line": ("# GHz S RI R 75\n1 0.1 0.2 0.3 0 0.3 0 -0.1 0.1\n2 -0.3 0.1 0 0.2 0.2 0 0.1 0\n", None),
    "complex form": ("# GHz S RI R (75+0j)\n1 0.1 0.2 0.3 0 0.3 0 -0.1 0.1\n2 -0.3 0.1 0 0.2 0.2 0 0.1 0\n", None),
    "reference keyword": ("[Version] 2.0\n# GHz S RI R 20\n[Number of Ports] 2\n[Reference] 75\n 25\n"
                          "[Network Data]\n1 0.1 0.2 0.3 0 0.3 0 -0.1 0.1\n[End]\n", None),
    "reference first": ("[Version] 2.0\n# GHz S MA\n[Reference] 75 25 50\n[Number of Ports] 3\n"
                        "[Matrix Format] Upper\n[Network Data]\n1 0.1 20 0.2 30 0.3 40\n0.4 50 0.5 60\n0.6 70\n"
                        "[End]\n", ("[Reference] 75 25 50\n[Number of Ports] 3\n",
                                    "[Number of Ports] 3\n[Reference] 75 25 50\n")),
}


@pytest.mark.parametrize("name", REFERENCE_FILES)
def test_references_in_force(snp, name):
    text, peer_change = REFERENCE_FILES[name]
    path = snp(text, ".s3p" if peer_change else ".s2p")
    expected = skrf.Network(snp(text.replace(*peer_change), ".s3p") if peer_change else path)
    assert not numpy.allclose(expected.z0, 50)
    expected.renormalize(50)
    s, f = load_quiet(path)
    numpy.testing.assert_allclose(s, expected.s, rtol=1e-12, atol=1e-15)


# One [Reference] value given before the number of ports stands for every
# port; given after it, the count must match (test_read_errors).
@pytest.mark.parametrize("z0", [50, 75])
def test_one_reference_before_the_number_of_ports_serves_every_port(snp, z0):
    data = "[Network Data]\n1 0.1 0.2 0.3 0 0.3 0 -0.1 0.1\n[End]\n"
    one = snp(f"{KW}[Reference] {z0}\n[Number of Ports] 2\n{data}")
    every = snp(f"{KW}[Number of Ports] 2\n[Reference] {z0} {z0}\n{data}")
    s, f = load_quiet(one)
    expected, _ = load_quiet(every)
    numpy.testing.assert_array_equal(s, expected)
    assert SMatrix.load_snp(one) == SMatrix.load_snp(every)


# Hand-written files of both versions, with comments, continuation lines and
# keywords, read as the peer reads them.
PEER_FILES = {
    "version 1": "! version 1\n# GHz S MA R 50\n1.0 0.9 -10 0.1 80 0.1 80 0.8 -20\n! between\n"
                 "2.0 0.85 -20 0.2 70\n 0.2 70 0.75 -40\n",
    "version 2": "! version 2\n[Version] 2.0\n# MHz S DB R 50\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n"
                 "[Number of Frequencies] 2\n[Reference] 50 50\n[Network Data]\n100 -1 10 -20 80 -21 81 -2 -30\n"
                 "200 -1.5 20 -19 70 -20 71 -2.5 -40\n[End]\n",
}


@pytest.mark.parametrize("name", PEER_FILES)
def test_hand_written_files_read_as_scikit_rf_reads_them(snp, name):
    path = snp(PEER_FILES[name])
    expected = skrf.Network(path)
    s, f = load_quiet(path)
    numpy.testing.assert_allclose(f, expected.f, rtol=1e-15)
    numpy.testing.assert_allclose(s, expected.s, rtol=1e-12, atol=1e-15)
    matrix = SMatrix.load_snp(path)
    numpy.testing.assert_allclose(matrix["P1@0", "P0@0"], expected.s[:, 0, 1], rtol=1e-12)


# --- port impedances given per frequency in comments

# Field solvers refer their data to each port's impedance at each frequency
# and write those impedances as "! Port Impedance" comments after the data of
# the frequency (continued over comment lines of numbers): the data are read
# as referred to them, in scikit-rf's travelling-wave definition unless the
# file states another, and taken to 50 ohms.
SOLVER_FILES = pathlib.Path(__file__).parent / "touchstone_files"
SOLVER_NAMES = ["hfss_threeport_MA.s3p", "HFSS_2019R2_test_multiport.s4p", "HFSS_2019R2_test_multiport.s5p",
                "HFSS_2020R2_test_multiport.s5p", "hfss_twoport.s2p", "ansys_terminal_data.s2p"]


def peer_network(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return skrf.Network(str(path))


def impedance_matrix_at_50(s, z0):
    """Travelling-wave S matrices at references z0 (frequency, port) referred
    to 50 ohms through their impedance matrices."""
    root = numpy.sqrt(z0.astype(complex))[:, :, None]
    identity = numpy.eye(s.shape[1])
    z = root * numpy.linalg.solve(identity - s, identity + s) * root.transpose(0, 2, 1)
    return numpy.linalg.solve((z + 50 * identity).transpose(0, 2, 1), (z - 50 * identity).transpose(0, 2, 1)
                              ).transpose(0, 2, 1)


@pytest.mark.parametrize("name", SOLVER_NAMES)
def test_port_impedance_comments_are_the_reference_of_the_data(name):
    path = SOLVER_FILES / name
    peer = peer_network(path)
    assert peer.s_def == "traveling"
    expected = impedance_matrix_at_50(peer.s, peer.z0)
    s, f = load_quiet(path)
    numpy.testing.assert_allclose(f, peer.f, rtol=1e-15)
    numpy.testing.assert_allclose(s, expected, rtol=1e-11, atol=1e-12)
    reactive = numpy.any(peer.z0.real == 0)
    peer.renormalize(50)
    # The peer nudges purely reactive references by 1e-4 ohms.
    numpy.testing.assert_allclose(s, peer.s, atol=1e-5 if reactive else 1e-12)
    matrix = SMatrix.load_snp(path)
    n = s.shape[1]
    for r in range(n):
        for c in range(n):
            numpy.testing.assert_array_equal(matrix[f"P{c}@0", f"P{r}@0"], s[:, r, c])


def test_the_solver_export_at_50_ohms_is_the_same_network():
    s, f = load_quiet(SOLVER_FILES / "hfss_threeport_MA.s3p")
    at_50, f_50 = load_quiet(SOLVER_FILES / "hfss_threeport_MA_50Ohm.s3p")
    numpy.testing.assert_array_equal(f, f_50)
    # Taken as referred to 50 ohms, the data would be off by more than 1.
    assert numpy.abs(s - at_50).max() < 1e-11


def test_comments_of_50_ohms_keep_the_data(snp):
    text = (SOLVER_FILES / "hfss_threeport_MA_50Ohm.s3p").read_text()
    assert text.count("! Port Impedance50") == 3
    with_comments, f = load_quiet(snp(text, ".s3p"))
    without, _ = load_quiet(snp(re.sub(r"! Port Impedance.*\n", "", text), ".s3p"))
    numpy.testing.assert_array_equal(with_comments, without)


@pytest.mark.parametrize("name", SOLVER_NAMES)
def test_solver_files_written_back_are_plain_50_ohm_files(tmp_path, name):
    path = SOLVER_FILES / name
    s, f = load_quiet(path)
    n = s.shape[1]
    out = tmp_path / f"back.s{n}p"
    SMatrix.load_snp(path).write_snp(out)
    assert "Port Impedance" not in out.read_text()
    back = peer_network(out)
    numpy.testing.assert_array_equal(back.z0, 50)
    numpy.testing.assert_array_equal(back.s, s)
    again, _ = load_quiet(out)
    numpy.testing.assert_array_equal(again, s)


# The peer writes the impedances and names the wave definition of its data.
@pytest.mark.parametrize("definition", ["power", "pseudo", "traveling"])
@pytest.mark.parametrize("ports, version", [(1, "1.0"), (2, "1.0"), (3, "1.0"), (2, "2.0"), (3, "2.0")])
def test_files_of_complex_references_in_each_wave_definition(tmp_path, definition, ports, version):
    f, values = random_network(ports, 5, ports)
    values *= 0.2
    rng = numpy.random.default_rng(ports)
    z0 = rng.uniform(10, 100, (5, ports)) + 1j * rng.uniform(-60, 60, (5, ports))
    peer = skrf.Network(frequency=skrf.Frequency.from_f(f, unit="hz"), s=values, z0=z0, s_def=definition)
    peer.write_touchstone(str(tmp_path / "peer"), write_z0=True, version=version)
    path = next(tmp_path.glob("peer.*"))
    assert f"! S-parameter uses the {definition} definition" in path.read_text()
    expected = peer_network(path)
    assert expected.s_def == definition
    numpy.testing.assert_allclose(expected.z0, z0, rtol=1e-13)
    expected.renormalize(50)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s, _ = zx.load_snp(path)
    numpy.testing.assert_allclose(s, expected.s, rtol=1e-10, atol=1e-12)


TWO_PORT = "# GHz S RI\n"
FRAME = " 0.1 0.2 0.3 0.1 0.3 0.1 0.2 -0.1\n"

# Forms of the comments read as the peer reads them.
COMMENT_FORMS = {
    "wrapped": TWO_PORT + "1" + FRAME + "! Port Impedance 30 5\n!  70 -5\n2" + FRAME + "! Port Impedance 31 5\n!\t71 -5\n",
    "glued and capitals": TWO_PORT + "1" + FRAME + "! PORT IMPEDANCE30 5 70 -5\n2" + FRAME + "! port impedance31 5 71 -5\n",
    "matrix": TWO_PORT + "1" + FRAME + "! Port Impedance 30 5 0 0\n! 0 0 70 -5\n2" + FRAME +
              "! Port Impedance 31 5 0 0 -0 0 71 -5\n",
    "other comments around": "! Port[1] = 1:1\n" + TWO_PORT + "1" + FRAME + "! Gamma ! 1 2\n! 3 4\n"
                             "! Port Impedance 30 5 70 -5\n! note\n! 1 2\n2" + FRAME + "! Gamma ! 1 2 3 4\n"
                             "! Port Impedance 31 5 71 -5\n\n! 3 4\n",
    "crlf": (TWO_PORT + "1" + FRAME + "! Port Impedance 30 5\n!  70 -5\n2" + FRAME + "! Port Impedance 31 5\n! 71 -5\n"
             ).replace("\n", "\r\n"),
    "version 2": "[Version] 2.0\n# GHz S RI R 75\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n[Reference] 75 75\n"
                 "[Network Data]\n1" + FRAME + "! Port Impedance 30 5 70 -5\n2" + FRAME + "! Port Impedance 31 5\n"
                 "!  71 -5\n[End]\n",
    "mixed with 50": TWO_PORT + "1" + FRAME + "! Port Impedance 50 0 50 0\n2" + FRAME + "! Port Impedance 50 0 71 -5\n",
    # A complex reference on the option line stands aside for the comments.
    "complex option reference": "# GHz S RI R (50+50j)\n1" + FRAME + "! Port Impedance 30 5 70 -5\n2" + FRAME +
                                "! Port Impedance 31 5 71 -5\n",
    "complex option reference, power waves": "! S-parameter uses the power definition\n# GHz S RI R (50-5j)\n1" +
                                             FRAME + "! Port Impedance 30 5 70 -5\n2" + FRAME +
                                             "! Port Impedance 31 5 71 -5\n",
}


@pytest.mark.parametrize("name", COMMENT_FORMS)
def test_forms_of_port_impedance_comments(snp, name):
    path = snp(COMMENT_FORMS[name])
    peer = peer_network(path)
    assert not numpy.allclose(peer.z0, 50)
    peer.renormalize(50)
    s, f = load_quiet(path)
    numpy.testing.assert_allclose(s, peer.s, rtol=1e-12, atol=1e-14)


# Comments that give no impedances, on their own or where no block stands.
@pytest.mark.parametrize("comments", [
    "! Port Impedances of the design\n! Port Impedance: see below\n! Port 1 Impedance 30 5\n",
    "! 30 5 70 -5\n",
    "! S-parameter uses the power definition\n",
])
def test_other_comments_leave_the_data(snp, comments):
    plain = TWO_PORT + "1" + FRAME + "2" + FRAME
    expected, _ = load_quiet(snp(plain))
    s, _ = load_quiet(snp(comments + TWO_PORT + "1" + FRAME + comments + "2 0.1 0.2 0.3 0.1 ! Port Impedance 30 5 70 -5\n"
                          "0.3 0.1 0.2 -0.1\n" + comments))
    numpy.testing.assert_array_equal(s, expected)


# The peer needs one blank after "!" and between the words; other blanks
# read alike.
@pytest.mark.parametrize("start", ["!Port Impedance", "!  port\timpedance", "\t! Port   Impedance"])
def test_port_impedance_comments_of_other_blanks(snp, start):
    text = TWO_PORT + "1" + FRAME + "! Port Impedance 30 5 70 -5\n2" + FRAME + "! Port Impedance 31 5 71 -5\n"
    expected, f = load_quiet(snp(text))
    s, _ = load_quiet(snp(text.replace("! Port Impedance", start)))
    numpy.testing.assert_array_equal(s, expected)
    plain, _ = load_quiet(snp(text.replace("! Port Impedance", "! Gamma")))
    assert numpy.abs(s - plain).max() > 0.1


def test_comments_after_the_end_are_no_references(snp):
    text = KW + "[Number of Ports] 1\n[Network Data]\n1 0.5 0\n[End]\n! Port Impedance 75 0\n"
    s, f = load_quiet(snp(text))
    assert s[0, 0, 0] == 0.5


PI = "! Port Impedance "
PORT_IMPEDANCE_REFUSALS = [
    (TWO_PORT + "1" + FRAME + PI + "30 5 70\n",
     "Invalid number of port impedance values in file '{}', line 3: expected 4 or 8, but found 3."),
    ("# GHz S RI\n1 " + " ".join(["0.1 0"] * 9) + "\n" + PI + "30 0 40 0\n!   50 0\n!   60\n2 " +
     " ".join(["0.1 0"] * 9) + "\n" + PI + "30 0 40 0 50 0\n",
     "Invalid number of port impedance values in file '{}', line 3: expected 6 or 18, but found 7."),
    (KW + "[Number of Ports] 1\n[Network Data]\n1 0.5 0\n" + PI + "50 0 50\n[End]\n",
     "Invalid number of port impedance values in file '{}', line 6: expected 2, but found 3."),
    (TWO_PORT + "1" + FRAME + PI + "30 5 7O -5\n", "Invalid floating point value in file '{}', line 3: 7o"),
    (TWO_PORT + "1" + FRAME + PI + "30 5 70 -5 ohms\n", "Invalid floating point value in file '{}', line 3: ohms"),
    (TWO_PORT + "1" + FRAME + PI + "0 0 50 0\n",
     "Port impedance 0 + 0j ohms of port 1 in file '{}', line 3 cannot be applied: it is zero."),
    (TWO_PORT + "1" + FRAME + PI + "50 0 -50 10\n",
     "Port impedance -50 + 10j ohms of port 2 in file '{}', line 3 cannot be applied: its real part is negative."),
    (TWO_PORT + "1" + FRAME + PI + "50 0 inf -1\n",
     "Port impedance inf - 1j ohms of port 2 in file '{}', line 3 cannot be applied: it is not finite."),
    ("! S-parameter uses the power definition\n" + TWO_PORT + "1" + FRAME + PI + "0 30 50 0\n",
     "Port impedance 0 + 30j ohms of port 1 in file '{}', line 4 cannot be applied: power and pseudo-waves need a "
     "positive real part."),
    ("! S-parameter uses the power definition\n! S-parameter uses the pseudo definition\n" + TWO_PORT + "1" + FRAME,
     "S-parameter definition in file '{}', line 2 differs from the one of line 1."),
    (TWO_PORT + "1" + FRAME + PI + "50 0 1 0 0 0 50 0\n",
     "Port impedance matrix in file '{}', line 3 couples ports 1 and 2: only one impedance per port applies."),
    (TWO_PORT + PI + "50 0 50 0\n1" + FRAME,
     "Port impedance comment before the network data in file '{}', line 2."),
    (TWO_PORT + "1" + FRAME + PI + "50 0 50 0\n" + PI + "50 0 50 0\n",
     "Port impedance comment in file '{}', line 4 follows another for the same frequency."),
    (TWO_PORT + "1" + FRAME + PI + "50 0 60 0\n2" + FRAME + "3" + FRAME + PI + "50 0 60 0\n",
     "No port impedance comment for the frequency in file '{}', line 4, where other frequencies have one."),
    (TWO_PORT + "1" + FRAME + PI + "50 0 60 0\n2" + FRAME,
     "No port impedance comment for the frequency in file '{}', line 4, where other frequencies have one."),
    (TWO_PORT + "1" + FRAME + "2" + FRAME + PI + "50 0 60 0\n",
     "No port impedance comment for the frequency in file '{}', line 2, where other frequencies have one."),
    # Factors computed apart where their product would overflow.
    ("! S-parameter uses the pseudo definition\n" + TWO_PORT + "1" + FRAME + PI + "1e200 1e200 50 0\n",
     "Port impedance 1e+200 + 1e+200j ohms of port 1 in file '{}', line 4 cannot be applied: beside port 2 at 50 + 0j "
     "ohms, its renormalisation to 50 ohms would magnify rounding errors 1e+99 times, beyond the precision of the "
     "data."),
    ("! S-parameter uses the power definition\n" + TWO_PORT + "1" + FRAME + PI + "1e-300 1e200 50 0\n",
     "Port impedance 1e-300 + 1e+200j ohms of port 1 in file '{}', line 4 cannot be applied: its renormalisation to "
     "50 ohms beside port 2 at 50 + 0j ohms overflows."),
    # (1 - G S) is 0 for S = -2 at 150 ohms.
    ("# GHz S RI\n1 -2 0\n" + PI + "150 0\n",
     "Network data in file '{}', line 3 cannot be renormalised to 50 ohms at 1e+09 Hz."),
]


@pytest.mark.parametrize("text, message", PORT_IMPEDANCE_REFUSALS)
def test_port_impedances_that_cannot_be_applied_are_refused(snp, text, message):
    path = snp(text)
    for read in (zx.load_snp, SMatrix.load_snp):
        with pytest.raises(RuntimeError, match=exact(message.format(path))):
            read(path)


def renormalised_exactly(s, z0):
    """S matrices (frequency, row, column) at real references z0, one per
    port, referred to 50 ohms: S' = K (S - G)(I - G S)^-1 K^-1 with
    G = (50 - z) / (50 + z) and K = (z + 50) / 2 sqrt(50 z) per port, in exact
    rational arithmetic (complex matrices as real ones of twice the size) but
    for the ratios of the square roots, taken to 80 digits."""
    n = len(z0)
    z = [Fraction(v) for v in z0]
    g = [(50 - v) / (50 + v) for v in z]

    def embed(m):
        return [[m[r % n][c % n][0] if (r < n) == (c < n) else m[r % n][c % n][1] * (1 if r >= n else -1)
                 for c in range(2 * n)] for r in range(2 * n)]

    def decimal(value):
        return Decimal(value.numerator) / value.denominator

    identity = [[Fraction(int(r == c)) for c in range(2 * n)] for r in range(2 * n)]
    result = numpy.empty(s.shape, complex)
    for k in range(len(s)):
        v = [[(Fraction(s[k, r, c].real), Fraction(s[k, r, c].imag)) for c in range(n)] for r in range(n)]
        left = embed([[(v[r][c][0] - (g[r] if r == c else 0), v[r][c][1]) for c in range(n)] for r in range(n)])
        system = embed([[(int(r == c) - g[r] * v[r][c][0], -g[r] * v[r][c][1]) for c in range(n)]
                        for r in range(n)])
        inverse = solve_exactly(system, identity)
        x = [[sum(left[r][i] * inverse[i][c] for i in range(2 * n)) for c in range(n)] for r in range(2 * n)]
        with localcontext() as context:
            context.prec = 80
            for r in range(n):
                for c in range(n):
                    factor = decimal((z[r] + 50) / (z[c] + 50)) * decimal(z[c] / z[r]).sqrt()
                    result[k, r, c] = complex(float(decimal(x[r][c]) * factor), float(decimal(x[r + n][c]) * factor))
    return result


def solve_exactly(a, b):
    """A^-1 B for square Fraction matrices (lists of rows), by Gauss-Jordan
    elimination."""
    size = len(a)
    rows = [a[i] + b[i] for i in range(size)]
    for i in range(size):
        pivot = next(r for r in range(i, size) if rows[r][i] != 0)
        rows[i], rows[pivot] = rows[pivot], rows[i]
        rows[i] = [v / rows[i][i] for v in rows[i]]
        for r in range(size):
            if r != i and rows[r][i] != 0:
                rows[r] = [v - rows[r][i] * w for v, w in zip(rows[r], rows[i])]
    return [row[size:] for row in rows]


# A reference far from 50 ohms beside ports near it: the renormalisation
# scales rounding errors by the ratio of the ports' factors
# K = (z + 50) / 2 sqrt(50 z), so references whose errors would reach a
# millionth of the values are refused (1.5e-19 and 1.7e22 ohms beside 50 ohm
# ports are just beyond that edge); the values of the others hold within it
# against an exact renormalisation of the same data. Ports all at one
# reference magnify nothing.
REFERENCE_EDGES = [
    ([1e-13, 50, 50], None), ([1e20, 50, 50], None), ([1.6e-19, 50, 50], None), ([1.6e22, 50, 50], None),
    ([1e300] * 3, None), ([50, 75, 1.6e22], None),
    # The refused port and the one beside it.
    ([1.5e-19, 50, 50], (1, 2)), ([1.7e22, 50, 50], (1, 2)), ([1e300, 50, 50], (1, 2)),
    ([1e-300, 50, 50], (1, 2)), ([5e-324, 50, 50], (1, 2)), ([50, 1e300, 1e300], (2, 1)),
]


@pytest.mark.parametrize("z0, refused", REFERENCE_EDGES)
@pytest.mark.parametrize("form", ["comments", "reference"])
def test_references_whose_renormalisation_keeps_the_data_precision(snp, z0, refused, form):
    s = 0.2 * (numpy.random.default_rng(7).normal(size=(2, 3, 3)) + 1j * numpy.random.default_rng(8).normal(
        size=(2, 3, 3)))
    rows = ["".join(" " + " ".join(f"{float(v.real)!r} {float(v.imag)!r}" for v in row) + "\n" for row in frame)
            for frame in s]
    if form == "comments":
        impedances = "! Port Impedance " + " ".join(f"{z!r} 0" for z in z0) + "\n"
        path = snp("# GHz S RI\n" + "".join(f"{k + 1}{rows[k]}{impedances}" for k in range(2)), ".s3p")
        place, name, imaginary = 5, "Port impedance", " + 0j"
    else:
        path = snp(f"{KW}[Number of Ports] 3\n[Reference] {' '.join(repr(z) for z in z0)}\n[Network Data]\n" +
                   "".join(f"{k + 1}{rows[k]}" for k in range(2)) + "[End]\n", ".s3p")
        place, name, imaginary = 4, "Reference impedance", ""
    if refused is None:
        loaded, _ = load_quiet(path)
        expected = renormalised_exactly(s, z0)
        assert numpy.abs(loaded - expected).max() <= 1e-6 * numpy.abs(expected).max()
        return
    port, beside = refused
    z = z0[port - 1]
    message = (f"{name} {z:g}{imaginary} ohms of port {port} in file '{path}', line {place} cannot be applied: "
               f"beside port {beside} at 50{imaginary} ohms, its renormalisation to 50 ohms would magnify rounding "
               "errors @ times, beyond the precision of the data.")
    with pytest.raises(RuntimeError, match="^" + re.escape(message).replace("@", "([-+.e0-9]+)") + "$") as info:
        zx.load_snp(path)
    factor = (z + 50) / (2 * numpy.sqrt(50.0) * numpy.sqrt(z))
    assert float(re.search(" errors (.*) times", str(info.value)).group(1)) == pytest.approx(factor, rel=1e-5)


# --- hostile input


def test_random_and_huge_input_fails_cleanly(snp):
    rng = random.Random(7)
    alphabet = b"0123456789 .eE+-\n\r\t[]#!RIMAGHzSnum ofprtsdkwy"
    for size in (10, 100, 1000):
        for _ in range(40):
            data = bytes(rng.choice(alphabet) for _ in range(size))
            for content in (data, bytes(rng.randrange(256) for _ in range(size))):
                path = snp(content)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        zx.load_snp(path)
                        SMatrix.load_snp(path)
                    except RuntimeError:
                        pass
    huge = snp(b"[" + b"x" * 3_000_000)
    with pytest.raises(RuntimeError, match=r"^Keyword missing closing bracket in '.*', line 1: \[x{255}\.\.\.$"):
        zx.load_snp(huge)
    with pytest.raises(RuntimeError, match=r"^Invalid floating point value in file '.*', line 1: 1{256}\.\.\.$"):
        zx.load_snp(snp(b"1 " + b"1" * 1_000_000))


# With the port count known, a comment of more numbers than a full matrix
# of impedances is refused at once, whatever its length.
def test_long_port_impedance_comments_are_refused_early(tmp_path):
    path = tmp_path / "long.s1p"
    with open(path, "w") as out:
        out.write(KW + "[Number of Ports] 1\n[Number of Frequencies] 1\n[Network Data]\n1 0.5 0\n"
                  "! Port Impedance 50 0")
        out.write(" 0" * 20_000_000)
        out.write("\n[End]\n")
    out = run_limited(f"""
        for read in (zx.load_snp, zx.SMatrix.load_snp):
            try:
                read({str(path)!r})
                print("read")
            except RuntimeError as error:
                print(error)
    """, memory=64 << 20, timeout=120)
    message = f"Invalid number of port impedance values in file '{path}', line 7: expected 2, but found 3.\n"
    assert out == message * 2


RANDOM_COMMENTS = """
import random, warnings
warnings.simplefilter("ignore")
rng = random.Random(3)
pieces = ["! Port Impedance", "! Port Impedance50", "!", "! Gamma !", "! S-parameter uses the power definition",
          "! S-parameter uses the pseudo definition", "\\n", "\\r\\n", "\\n\\n", "0", "50", "-1", "1e3", "0.5", "nan",
          "0 30", "x", "[End]", "[Network Data]", "# GHz S RI", "[Version] 2.0", "[Number of Ports] 2", "1", "2"]
for k in range(4000):
    text = "".join(rng.choice(pieces) + rng.choice([" ", "\\n"]) for _ in range(rng.randrange(1, 80)))
    path = FOLDER + f"/r{k % 10}.s2p"
    with open(path, "w") as out:
        out.write(text)
    for read in (zx.load_snp, zx.SMatrix.load_snp):
        try:
            read(path)
        except RuntimeError:
            pass
print("done")
"""


def test_random_port_impedance_comments_fail_cleanly(tmp_path):
    assert run_limited(f"FOLDER = {str(tmp_path)!r}\n" + RANDOM_COMMENTS, memory=512 << 20) == "done\n"


# A NUL byte is never part of a Touchstone file: binary data (and text in
# UTF-16) are refused where the NUL stands, before the block holding it is read.
@pytest.mark.parametrize(
    "content, line, position",
    [
        (b"# Hz S RI\n1 1 0\n2 \x00 0\n", 3, 18),
        ("# Hz S RI\n1 1 0\n".encode("utf-16"), 1, 3),
        (b"1 1 0 ! a note \x00\n", 1, 15),
        # Past the first read block, lines counted over the blocks before.
        (b"! padding\n" * 10000 + b"1 1 0\x00", 10001, 100005),
        # Before [End] in the same block: the text read up to the NUL counts.
        (b"[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 1 0\n\x00[End]\n", 5, 55),
    ],
)
def test_binary_data_is_refused_where_it_starts(snp, content, line, position):
    path = snp(content, ".s1p")
    message = (f"Binary data in file '{path}', line {line}: a NUL byte at position {position} bytes; "
               "a Touchstone file is text.")
    for read in (zx.load_snp, SMatrix.load_snp):
        with pytest.raises(RuntimeError, match=exact(message)):
            read(path)


# What follows [End] is not read: NUL padding there, in the same block or a
# later one, is only content after the end.
@pytest.mark.parametrize("padding", [b"\x00", b"\x00" * 200000, b"! note\n" + b"\x00" * 10])
def test_nul_bytes_after_the_end_are_ignored_with_a_warning(snp, padding):
    path = snp(b"[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 1 0\n[End]\n" + padding, ".s1p")
    with pytest.warns(RuntimeWarning, match=r"^Contents after \[end\] keyword ignored"):
        values, frequencies = zx.load_snp(path)
    assert frequencies.tolist() == [1e9] and values.tolist() == [[[1 + 0j]]]


# Devices and pipes may never end: each read must end within seconds and a
# small memory limit, a pipe of a small file still reads, and one that goes
# on past the bound is refused. A writer process feeds each pipe, as the read
# keeps the interpreter.
ENDLESS_SOURCES = pipe_feeder(".s1p") + """
import time

def attempt(read, path):
    start = time.monotonic()
    try:
        result = read(path)
        print("read", result[1].tolist() if isinstance(result, tuple) else result.frequencies.tolist())
    except RuntimeError as error:
        # Random bytes quoted by a message stay on its line.
        print("".join(c if " " <= c <= "~" else "?" for c in str(error)))
    assert time.monotonic() - start < 10

for read in (zx.load_snp, zx.SMatrix.load_snp):
    attempt(read, "/dev/zero")
    attempt(read, "/dev/urandom")
    pipe, writer = feed("# Hz S RI\\n1 2 3\\n")
    attempt(read, pipe)
    writer.wait()
    pipe, writer = feed("! a comment that never ends\\n", "! a comment that never ends\\n")
    attempt(read, pipe)
    writer.wait()
"""


def test_endless_devices_and_pipes_end_quickly(tmp_path):
    lines = run_limited(f"FOLDER = {str(tmp_path)!r}\n" + ENDLESS_SOURCES, memory=256 << 20,
                        timeout=120).splitlines()
    assert len(lines) == 8
    for k in (0, 4):
        assert lines[k] == ("Binary data in file '/dev/zero', line 1: a NUL byte at position 0 bytes; "
                            "a Touchstone file is text.")
        # Random bytes are refused where the text stops making sense: at the
        # first NUL, or at a token before it that is no number.
        assert re.match(r"^(Binary data|Invalid floating point value) in file '/dev/urandom', line \d+: ",
                        lines[k + 1])
        assert lines[k + 2] == "read [1.0]"
        # Lines of 28 bytes: the bound of 64 MiB falls in line 2396746.
        assert re.match(r"^Too much input in file '.*pipe\d\.s1p', line 2396746: more than 67108864 bytes from a "
                        r"pipe or device; save it to a file to read it\.$", lines[k + 3])


# The reader lets go of the interpreter while it reads: a thread of the same
# process can feed the pipe it waits on (which deadlocked while the reader
# held the lock), and Ctrl-C still ends a read that waits for input that does
# not come, or for a writer that never opens the pipe.
def test_a_pipe_fed_by_a_thread_of_this_process(tmp_path):
    out = run_in_child(thread_pipe_script(tmp_path, ".s1p", """
        text = "# Hz S RI\\n" + "".join(f"{k + 1} 0.5 0\\n" for k in range(2000))
        for read in (zx.load_snp, zx.SMatrix.load_snp):
            result = read(feed_in_thread(text, chunks=20))
            frequencies = result[1] if isinstance(result, tuple) else result.frequencies
            print(len(frequencies), frequencies[-1])
        """), timeout=60)
    assert out.splitlines() == ["2000 2000.0"] * 2


@pytest.mark.parametrize("read", ["zx.load_snp", "zx.SMatrix.load_snp"])
@pytest.mark.parametrize("pipe", ['feed_in_thread("# Hz S RI\\n1 0.5 0\\n", hold=True)', "silent_pipe()"],
                         ids=["silent writer", "no writer"])
def test_ctrl_c_ends_a_read_that_waits(tmp_path, read, pipe):
    out, err, code = interrupt_child(thread_pipe_script(tmp_path, ".s1p", f"""
        pipe = {pipe}
        print("reading", flush=True)
        try:
            {read}(pipe)
            print("read")
        except KeyboardInterrupt:
            print("interrupted")
        """), delay=0.5)
    assert (out, code) == ("interrupted\n", 0), err


def test_data_beyond_memory_are_refused_with_their_place(tmp_path):
    # About 64 MB of two-port lines, several times that once read.
    path = tmp_path / "large.s2p"
    row = b" 0 0 0 0 0 0 0 0\n"
    with open(path, "wb") as out:
        out.write(b"# Hz S RI\n")
        for block in range(40):
            out.write(b"".join(b"%d" % (block * 100_000 + k + 1) + row for k in range(100_000)))
    out = run_limited(f"""
        for read in (zx.load_snp, zx.SMatrix.load_snp):
            try:
                read({str(path)!r})
                print("read")
            except MemoryError as error:
                print(error)
    """, memory=128 << 20, timeout=120)
    assert re.fullmatch(r"(Not enough memory for the network data in file '.*large\.s2p', line \d+\.\n){2}", out)


def test_numbers_read_to_the_nearest_double(snp):
    rng = numpy.random.default_rng(11)
    texts = []
    for _ in range(3000):
        value = rng.normal() * 10.0 ** rng.integers(-30, 30)
        texts.append(rng.choice([f"{value:.{rng.integers(1, 18)}g}", f"{value:.{rng.integers(0, 25)}f}",
                                 f"{value:.{rng.integers(0, 20)}e}", repr(float(value))]))
    texts += ["0", "-0", "+1.5", "5.", ".25", "-.5e+3", "1E2", "00000000000000000012.5", "0.30000000000000004",
              "9007199254740993", "123456789012345678901234567890", "1e-400", "4.9e-324", "1.7976931348623157e308"]
    lines = "".join(f"{k + 1} {text} 0\n" for k, text in enumerate(texts))
    s, f = load_quiet(snp("# Hz S RI\n" + lines, ".s1p"))
    assert s[:, 0, 0].real.tolist() == [float(text) for text in texts]


def test_ports_without_frequencies(snp):
    path = snp("[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n[Network Data]\n[End]\n")
    s, f = load_quiet(path)
    assert s.shape == (0, 2, 2) and f.shape == (0,)
    matrix = SMatrix.load_snp(path)
    assert len(matrix.elements) == 4 and all(v.shape == (0,) for v in matrix.elements.values())


def test_write_snp_refuses_matrices_beyond_memory(tmp_path):
    spec = PortSpec("x", 1, (0, 1), num_modes=10**9, path_profiles={"c": (1, 0, (1, 0))})
    s = SMatrix([1], {}, {"P": Port((0, 0), 0, spec)})
    with pytest.raises(RuntimeError, match=exact("S matrix too large to write: 1000000000 port modes at 1 frequencies.")):
        s.write_snp(tmp_path / "huge.snp")
    assert not (tmp_path / "huge.snp").exists()
