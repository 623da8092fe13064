#!/usr/bin/env bash
# Builds and installs the extension (incremental: the build folder is kept).
#   scripts/build.sh              the module and the core test suite
#   scripts/build.sh --no-tests   the module only
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
tests=ON
case "${1:-}" in
  "") ;;
  --no-tests) tests=OFF ;;
  *) echo "usage: $0 [--no-tests]" >&2; exit 2 ;;
esac
start=$(date +%s)
python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Ccmake.define.ZELK_BUILD_TESTS="$tests" -Cbuild.tool-args=-j"$(nproc)" . 2>&1 | { grep -v "Running pip as" || true; }
# pipefail makes a failed install fail the script; an older installed module
# must not pass for a fresh build.
python3 -c "import zelphane.extension" || { echo "build failed" >&2; exit 1; }
echo "build time: $(( $(date +%s) - start )) s"
