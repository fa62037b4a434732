#!/bin/sh
# with-keyring.sh COMMAND [ARGS...]: runs the command in a D-Bus session of its own with a
# gnome-keyring whose default keyring is unlocked with a random password, in a throw-away home.
# DISPLAY is unset, so that nothing can open a prompt (a prompt under a display blocks for ever).
# Exits 77, which ctest reads as a skip, when D-Bus or gnome-keyring is not installed.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
  fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/qelkeyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
inner='password=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d " \n")
printf %s "$password" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
"$@"'
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" \
  dbus-run-session -- sh -c "$inner" sh "$@" || status=$?
exit "$status"
