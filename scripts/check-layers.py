#!/usr/bin/env python3
"""Checks that the core's includes only point down its layers.

Every file under src/core may include headers of its own folder and of the
folders listed before it; src/core never includes Python or NumPy headers.
The bindings under src/python sit in the folder of the core area they bind
and name the folder of every header of their own they include (any folder).
Prints each offending include and exits non-zero when there is one.
"""
import pathlib
import re
import sys

# The folders of src/core, bottom to top.
LAYERS = [
    "object",
    "files",
    "geometry",
    "path",
    "technology",
    "solid",
    "port",
    "component",
    "layout",
    "circuit",
    "time",
    "routing",
    "matching",
    "generators",
    "verification",
    "veriloga",
    "viewport",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
PYTHON_HEADER = re.compile(r"^(Python\.h|numpy/|structmember\.h|frameobject\.h)")


def main():
    root = pathlib.Path(__file__).resolve().parent.parent / "src" / "core"
    index = {folder: level for level, folder in enumerate(LAYERS)}
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h", ".inl"} or not path.is_file():
            continue
        area = path.relative_to(root).parts[0]
        where = path.relative_to(root.parent.parent)
        if area not in index:
            problems.append(f"{where}: folder '{area}' is not in the layer list")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(2)
            if PYTHON_HEADER.match(header):
                problems.append(f"{where}:{number}: the core includes the Python header <{header}>")
                continue
            if match.group(1) != '"' or "/" not in header:
                continue
            target = header.split("/", 1)[0]
            if target not in index:
                problems.append(f"{where}:{number}: '{header}' is in no known layer")
            elif index[target] > index[area]:
                problems.append(f"{where}:{number}: '{area}' includes '{header}' from the higher layer '{target}'")
    problems += check_bindings(root.parent / "python", index)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def check_bindings(root, index):
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h", ".inl"} or not path.is_file():
            continue
        parts = path.relative_to(root).parts
        where = path.relative_to(root.parent.parent)
        if len(parts) != 2 or parts[0] not in index:
            problems.append(f"{where}: a binding belongs in a folder named after a core area")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) != '"':
                continue
            header = match.group(2)
            if "/" not in header or header.split("/", 1)[0] not in index:
                problems.append(f"{where}:{number}: '{header}' does not name a known folder")
    return problems


if __name__ == "__main__":
    sys.exit(main())
