#!/usr/bin/env bash
# The GUI, X11 and threaded tests of the default build while every core is busy: tests wait for
# the final states they assert, so a loaded machine must not change their outcome.
#   scripts/test-under-load.sh [LABELS]   ctest label regex, 'gui|x11|threads' unless given
set -euo pipefail
cd "$(dirname "$0")/.."

labels=${1:-gui|x11|threads}
jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

# One busy worker per core, for no longer than the tests may take; stopped when this script ends.
stress-ng --cpu "$jobs" --cpu-method matrixprod --timeout 3600s --quiet &
load=$!
trap 'kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true' EXIT
# Until every worker runs.
for _ in $(seq 100); do
  [ "$(pgrep -c -P "$load" || true)" -ge "$jobs" ] && break
  sleep 0.1
done

ctest --test-dir build/default --output-on-failure -j "$jobs" --no-tests=error -L "$labels"
