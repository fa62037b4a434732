#!/usr/bin/env bash
# Runs a test program against a private X server with a window manager:
#   run_x11.sh PROGRAM [ARGS...]
# Starts Xvfb on a free display number and openbox on it, runs the program with DISPLAY set, and
# stops both again. Exits 77 (skipped) when Xvfb, openbox, xdotool or xprop is missing.
set -u

for tool in Xvfb openbox xdotool xprop; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed; the real-X11 tests need Xvfb, openbox, xdotool and xprop" >&2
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
# Every wait below is bounded by time, not by a count of tries: on a loaded machine each try (a
# process start) takes longer, and the X server and the window manager take longer to come up.
display=
for n in $(seq 90 150); do
  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
  Xvfb :$n -nolisten tcp -screen 0 1280x1024x24 >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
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

# Until the server answers requests.
deadline=$((SECONDS + 60))
until xdotool getdisplaygeometry >/dev/null 2>&1; do
  if [ $SECONDS -ge $deadline ]; then
    echo "the X server on $display never answered" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done

# The window manager, until it owns the screen and says it can activate windows (what the tests'
# `xdotool windowactivate` asks of it). Started again should it end before that; the programs
# never run without it, since every test of theirs needs its frames and its focus.
wm_ready() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
    xprop -root _NET_SUPPORTED 2>/dev/null | grep -q '_NET_ACTIVE_WINDOW'
}
mkdir -p "$work/config/openbox"
deadline=$((SECONDS + 90))
ready=
while [ -z "$ready" ] && [ $SECONDS -lt $deadline ]; do
  XDG_CONFIG_HOME=$work/config openbox --sm-disable >>"$work/openbox.log" 2>&1 &
  wm_pid=$!
  while [ $SECONDS -lt $deadline ]; do
    if wm_ready; then
      ready=1
      break
    fi
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$ready" ]; then
    kill "$wm_pid" 2>/dev/null
    wait "$wm_pid" 2>/dev/null
    wm_pid=
  fi
done
if [ -z "$ready" ]; then
  echo "the window manager never took the screen on $display" >&2
  cat "$work/openbox.log" >&2
  exit 1
fi

export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
"$@"
status=$?
exit $status
