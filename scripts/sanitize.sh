#!/usr/bin/env bash
# Builds the core tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan and runs both suites against it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build build/asan -j"$(nproc)"
UBSAN_OPTIONS=halt_on_error=1 build/asan/zelk_core_tests
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1
scripts/dev-pytest.sh build/asan -p no:cacheprovider
