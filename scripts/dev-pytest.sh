#!/usr/bin/env bash
# Runs the pytest suite against a development build folder without installing:
#   scripts/dev-pytest.sh build/dev [test files...] [pytest args...]
# Without test files it runs the whole suite.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bdir="$(cd "$1" && pwd)"; shift
pkg="$bdir/pkg/zelphane"
mkdir -p "$pkg"
(cd "$here"/standins/zelphane-python/zelphane && find . -name '*.py' -exec cp --parents {} "$pkg/" \;)
ln -sf "$bdir"/extension*.so "$pkg/"
where=("$here/tests/python")
case "${1:-}" in
  ""|-*) ;;
  *) where=() ;;
esac
PYTHONPATH="$bdir/pkg:$here/standins/orthovex" python3 -m pytest -q "${where[@]}" "$@"
