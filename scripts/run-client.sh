#!/usr/bin/env bash
# Installs what is needed, builds the client and starts it against the demo server on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QEL_SKIP_INSTALL:-}" ]; then
  bash scripts/install-deps.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

stage=build/default/stage
if [ ! -x "$stage/bin/qelclient" ]; then
  echo "The client program is not built yet: the libraries are in $stage/Frameworks." >&2
  exit 0
fi
demo=build/default/out/qeldemoserver
if [ -x "$demo" ]; then
  "$demo" --listen 127.0.0.1:4073 &
  demo_pid=$!
  trap 'kill $demo_pid 2>/dev/null || true' EXIT
fi
"$stage/bin/qelclient" "$@"
