#!/usr/bin/env bash
# Runs a test program against a private X server with a window manager:
#   run_x11.sh PROGRAM [ARGS...]
# Starts Xvfb on a free display number and openbox on it, runs the program with DISPLAY set, and
# stops both again. Exits 77 (skipped) when Xvfb, openbox or xdotool is missing.
set -u

for tool in Xvfb openbox xdotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed; the real-X11 input tests need Xvfb, openbox and xdotool" >&2
    exit 77
  fi
done

work=$(mktemp -d)
xvfb_pid=
wm_pid=
cleanup() {
  # Stop what this script started, by the process ids it recorded, with a bounded wait.
  for pid in $wm_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A display number that no server holds: neither its lock file nor its socket exists. Xvfb takes
# the lock itself and writes its pid into it; the display is ours only when the lock holds our
# server's pid. Should another server win the race, the next number is tried.
owns_display() {
  [ -e /tmp/.X11-unix/X$1 ] && [ "$(tr -d ' \n' </tmp/.X$1-lock 2>/dev/null)" = "$xvfb_pid" ]
}
display=
for n in $(seq 90 150); do
  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
  Xvfb :$n -nolisten tcp -screen 0 1280x1024x24 >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    owns_display $n && break
    kill -0 $xvfb_pid 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 $xvfb_pid 2>/dev/null && owns_display $n; then
    display=:$n
    break
  fi
  kill $xvfb_pid 2>/dev/null
  wait $xvfb_pid 2>/dev/null
  xvfb_pid=
done
if [ -z "$display" ]; then
  echo "could not start Xvfb on any display from :90 to :150" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=$display

# Wait until the server answers requests, then start the window manager and wait for it to own
# the screen (it then answers as the active window manager).
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
mkdir -p "$work/config/openbox"
XDG_CONFIG_HOME=$work/config openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  command -v xprop >/dev/null 2>&1 || { sleep 0.5; break; }
  sleep 0.05
done

export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
"$@"
status=$?
exit $status
