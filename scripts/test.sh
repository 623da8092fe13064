#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the core suite and the module's.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
python3 scripts/check-layers.py
bash scripts/build.sh
(cd build/py && ctest --output-on-failure -j"$(nproc)")
cd "$here"
python3 -m pytest -q tests/python
