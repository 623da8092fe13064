#!/usr/bin/env python3
"""Checks that the core's includes only point down its layers.

Every file under src/core may include headers of its own folder and of the
folders listed before it; src/core never includes Python or NumPy headers.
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
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
