"""A method whose arguments run Python code (conversions of numbers,
sequences and paths) that initialises the method's own object again: the
method may go on with the object it started on or fail with an exception, but
never works on freed memory."""

import os
import textwrap

import pytest

from helpers import run_python

# Types and their constructor arguments, built in the child (orthovex
# objects are named there).
TYPES = {
    "Rectangle": "(0, 0), (2, 1)",
    "Circle": "2",
    "Polygon": "[(0, 0), (4, 0), (4, 3), (1, 5)]",
    "Label": "'t', (0, 0)",
    "Path": "(0, 0), 1",
    "Terminal": "(1, 0), zx.Rectangle((0, 0), (1, 1))",
    "LayerSpec": "(1, 2), 'Core'",
    "MaskSpec": "(1, 0)",
    "PathLengthMatching": "[0, 2]",
    "PortSpec": "'strip', 1.5, (0, 0.25)",
    "Port": "(1, 2), 30, zx.PortSpec('strip', 1.5, (0, 0.25))",
    "ExtrusionSpec": "zx.MaskSpec((1, 0)), orthovex.Medium(permittivity=4.0), (-0.1, 0.22)",
    "Technology": "'T', '1', {'WG': zx.LayerSpec((1, 0), 'Core')}, [], {}, orthovex.Medium(permittivity=2.0)",
    "GaussianPort": "(1, 2, 3), (0, 0.6, 0.8), 2.5",
    "FiberPort": "(1, 2, 3), (0, 0.6, 0.8), (10, 8), (-1, 2), "
                 "[(zx.Rectangle((0, 0), (2, 1)), orthovex.Medium(permittivity=2.0))]",
    "Polyhedron": "orthovex.Medium(permittivity=2.0), [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], "
                  "[(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]",
    "Extruded": "orthovex.Medium(permittivity=2.0), zx.Rectangle((0, 0), (2, 1)), (0, 0.5)",
    "Component": "'cell'",
    "Reference": "zx.Component('cell'), (1, 2)",
    "SMatrix": "[1e9, 2e9], {('a@0', 'b@0'): [0.1, 0.2]}",
    "YMatrix": "[1e9], {('a', 'b'): [1.0]}",
    "ZMatrix": "[1e9], {('a', 'b'): [1.0]}",
    "MNAMatrix": "[1e9], {('n', 'n'): [0.02]}",
    "PoleResidueMatrix": "[-2.0], {('c', 'd'): [1.0, 0.0]}",
    "TimeDomainModel": "zx.PoleResidueMatrix([-2.0], {('c@0', 'd@0'): [1.0, 0.0]}), 1.0",
    "TimeSeries": "{'a': [1, 2j], 'b': [0.5]}, 1e-12",
    "Interpolator": "[0.0, 1.0, 2.0], [1.0, 2.0, 3.0]",
    "Expression": "'x', [('y', '2*x')]",
    "RandomVariable": "'w', value=1.5, stdev=0.25",
    "Properties": "{'a': 1, 'b': [2.5, 'x']}",
}

CHILD = textwrap.dedent(
    """
    import os, tempfile
    os.chdir(tempfile.mkdtemp())
    import orthovex
    import zelphane.extension as zx

    cls = getattr(zx, NAME)
    make = eval(f"lambda call: call({ARGUMENTS})")
    obj = make(cls)

    def again():
        make(obj.__init__)

    class Hostile:
        def __float__(self): again(); return 1.0
        def __index__(self): again(); return 1
        def __int__(self): again(); return 1
        def __complex__(self): again(); return 1j
        def __len__(self): again(); return 2
        def __iter__(self): again(); return iter([1.0, 1.0])
        def __getitem__(self, i):
            again()
            if isinstance(i, int) and 0 <= i < 2:
                return 1.0
            raise IndexError(i)
        def __bool__(self): again(); return True
        def __str__(self): again(); return "x"
        def __fspath__(self): again(); return "missing/x"

    def shapes(count):
        yield tuple(Hostile() for _ in range(count))
        yield tuple([Hostile(), Hostile()] for _ in range(count))
        yield tuple([(Hostile(), Hostile())] * 3 for _ in range(count))

    names = [n for n in dir(obj) if not n.startswith("__") or n in ("__call__", "__getitem__", "__eq__")]
    for member in names:
        try:
            value = getattr(obj, member)
        except Exception:
            continue
        if callable(value):
            for count in range(1, 4):
                for arguments in shapes(count):
                    try:
                        getattr(obj, member)(*arguments)
                    except Exception:
                        pass
        else:
            for item in (Hostile(), [Hostile(), Hostile()], (Hostile(), Hostile())):
                try:
                    setattr(obj, member, item)
                except Exception:
                    pass
    # The object still works after all this.
    again()
    assert obj == make(cls) or NAME in ("Component", "Reference")
    print("done")
    """
)


@pytest.mark.parametrize("name", list(TYPES))
def test_methods_outlive_their_object_initialised_again(name):
    result = run_python(f"NAME = {name!r}\nARGUMENTS = {TYPES[name]!r}\n" + CHILD, timeout=300)
    assert result.returncode == 0 and result.stdout.strip().endswith("done"), result.stderr[-2000:]


FLAT = textwrap.dedent(
    """
    import gc, math
    import orthovex
    import zelphane.extension as zx

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    ring = [(100 * math.cos(2 * math.pi * k / 20000), 100 * math.sin(2 * math.pi * k / 20000))
            for k in range(20000)]
    CASES = [(name, arguments, 20000) for name, arguments in TYPES.items()]
    # A replaced core as large as a design's polygon; an interpolator's own
    # initialisation is slower, so fewer of its calls show the same growth.
    CASES += [("Polygon", "ring", 200)]
    CASES = [(n, a, 8000 if n == "Interpolator" else count) for n, a, count in CASES]
    kept = []  # alive, so nothing kept for one object is freed for the next
    for name, arguments, count in CASES:
        positional, named = eval(f"(lambda *a, **k: (a, k))({arguments})")
        obj = getattr(zx, name)(*positional, **named)
        kept.append(obj)
        for _ in range(200):
            obj.__init__(*positional, **named)
        gc.collect()
        before = resident()
        for _ in range(count):
            obj.__init__(*positional, **named)
        gc.collect()
        print(name, count, resident() - before)
    """
)


def test_objects_initialised_again_in_a_loop_keep_no_memory():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer holds freed memory back")
    script = f"TYPES = {TYPES!r}\n" + FLAT
    result = run_python(script, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    rows = [line.split() for line in result.stdout.splitlines()]
    assert len(rows) == len(TYPES) + 1
    # Each replaced core kept would add at least 148 bytes a call: 2.8 MiB
    # over 20000 calls of the smallest, 3.3 MiB over those of an interpolator.
    grown = {f"{name} x{count}": int(growth) for name, count, growth in rows if int(growth) > 1 << 20}
    assert not grown, grown
