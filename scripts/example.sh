#!/usr/bin/env bash
# Sets everything up, builds, and runs the example design script.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
bash scripts/build.sh --no-tests
python3 examples/design.py
