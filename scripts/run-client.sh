#!/usr/bin/env bash
# Installs what is needed, builds the client and starts it from the staged tree, with the demo
# server on loopback. A first argument --desktop makes the demo server serve a full session (one
# desktop window) instead of the application's windows. The other arguments go to qelclient:
# "-d 40" for a log, or connection files to open.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QEL_SKIP_INSTALL:-}" ]; then
  bash scripts/install-deps.sh
fi
demo_args=()
if [ "${1:-}" = "--desktop" ]; then
  demo_args+=(--desktop)
  shift
fi
cmake --preset default >/dev/null
cmake --build --preset default -j4

stage=$PWD/build/default/stage
if [ ! -x "$stage/bin/qelclient" ]; then
  echo "The client program is not built yet: the libraries are in $stage/Frameworks." >&2
  exit 0
fi
# The desktop finds the staged desktop entry and the connection-file type here.
export XDG_DATA_DIRS="$stage/Resources:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
export PATH="$stage/bin:$PATH"
# The demo server on loopback: it prints the user name and a password generated for this run,
# which the client's credentials sheet asks for after "127.0.0.1" is typed in the connect dialog.
demo=$stage/bin/qel-demo-server
if [ -x "$demo" ]; then
  "$demo" --port 4073 --user "${QEL_DEMO_USER:-demo}" "${demo_args[@]}" &
  demo_pid=$!
  trap 'kill $demo_pid 2>/dev/null || true' EXIT
fi
"$stage/bin/qelclient" "$@"
