#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for a while, JOBS at a time, each over its corpus
# fuzz/corpus/TARGET (new inputs are added there) with its dictionary fuzz/dict/TARGET.dict when
# there is one. Prints one line per target: runs, runs a second, coverage (edges and features),
# corpus size, and any fault with its reproducer. Exits 1 when a target found a fault.
#
#   fuzz/run-all.sh SECONDS [JOBS] [TARGET-REGEX]
#
# QEL_FUZZ_BUILD names the build folder (default build/fuzz; built beforehand with
# `cmake --build --preset fuzz`). QEL_FUZZ_MERGE=1 minimises each corpus after its run, before it
# is committed. QEL_FUZZ_LOGS keeps the logs and reproducers (default a new temporary folder).
# QEL_FUZZ_RUNS ends a target's run after that many inputs, if it comes before SECONDS.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [JOBS] [TARGET-REGEX]" >&2
  exit 2
fi
seconds=$1
jobs=${2:-4}
filter=${3:-.}
build=${QEL_FUZZ_BUILD:-build/fuzz}
logs=${QEL_FUZZ_LOGS:-$(mktemp -d /tmp/qel-fuzz.XXXXXX)}
mkdir -p "$logs"
# What the ctest entries set: the staged libraries, resources and test plug-ins.
stage=$(cd "$build" && pwd)
export QEL_LIBRARY_BIN=${QEL_LIBRARY_BIN:-$stage/stage/Frameworks}
export QEL_LIBRARY_RES=${QEL_LIBRARY_RES:-$stage/stage/Resources}
export QEL_TEST_FIXTURES=${QEL_TEST_FIXTURES:-$stage/fixtures}

targets=()
for bin in "$build"/fuzz/*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  name=$(basename "$bin")
  [[ $name =~ $filter ]] && targets+=("$name")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz (build the fuzz preset first)" >&2
  exit 2
fi

# One target: its run, then (when asked) the corpus minimised into a fresh folder that replaces it.
run_one() {
  local name=$1 corpus="fuzz/corpus/$1" dict="fuzz/dict/$1.dict"
  local args=(-max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2560
    -print_final_stats=1 -artifact_prefix="$logs/$name-")
  mkdir -p "$corpus"
  [ -f "$dict" ] && args+=(-dict="$dict")
  [ -n "${QEL_FUZZ_RUNS:-}" ] && args+=(-runs="$QEL_FUZZ_RUNS")
  nice -n 10 "$build/fuzz/$name" "${args[@]}" "$corpus" >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.rc"
  if [ "${QEL_FUZZ_MERGE:-0}" = 1 ]; then
    local merged
    merged=$(mktemp -d "$logs/$name-merge.XXXXXX")
    if nice -n 10 "$build/fuzz/$name" -merge=1 -max_len=65536 -timeout=10 -rss_limit_mb=2560 \
      "$merged" "$corpus" >"$logs/$name-merge.log" 2>&1; then
      rm -rf "$corpus" && mv "$merged" "$corpus"
    fi
  fi
}

running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for name in "${targets[@]}"; do
  log="$logs/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 | awk '{print $2 "/" $4}')
  files=$(find "fuzz/corpus/$name" -type f | wc -l)
  line="$name runs=${runs:-?} runs/s=${rate:-?} cov=${cov:-?} corpus=$files"
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo '?')
  if [ "$rc" != 0 ]; then
    failed=1
    what=$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer)[^(]*|runtime error: .*|deadly signal|timeout after [0-9]+ seconds' "$log" | head -1)
    repro=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    line="$line FAULT(${what:-exit $rc}) reproducer=${repro:-none} log=$log"
  fi
  echo "$line"
done
exit $failed
