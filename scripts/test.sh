#!/usr/bin/env bash
# Installs what is needed, builds and runs the tests.
#   scripts/test.sh                 default build, every test
#   scripts/test.sh PRESET [LABELS] one of the CMake presets (default, asan, tsan, fuzz),
#                                   only the tests whose ctest label matches the regex LABELS
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
labels=${2:-}

if [ -z "${QEL_SKIP_INSTALL:-}" ]; then
  bash scripts/install-deps.sh
fi

jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

args=(--test-dir "build/$preset" --output-on-failure -j "$jobs" --no-tests=error)
if [ -n "$labels" ]; then
  args+=(-L "$labels")
fi
ctest "${args[@]}"
