#!/usr/bin/env bash
# Checks that a library exports exactly the given functions and nothing else.
# usage: check_exports.sh LIBRARY NAME...
set -euo pipefail
lib=$1
shift
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Z]$/ && $2 != "A" {print $3}' | sort -u)
expected=$(printf '%s\n' "$@" | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exports of $lib differ from the expected set:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$lib exports exactly $# names"
