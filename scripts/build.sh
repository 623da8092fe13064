#!/usr/bin/env bash
# Builds and installs the extension (incremental: the build folder is kept).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
start=$(date +%s)
python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Ccmake.define.ZELK_BUILD_TESTS=ON -Cbuild.tool-args=-j"$(nproc)" . 2>&1 | grep -v "Running pip as" || true
python3 -c "import zelphane.extension" || { echo "build failed" >&2; exit 1; }
echo "build time: $(( $(date +%s) - start )) s"
