#!/usr/bin/env bash
# The program as a user starts it, on a private X server with a window manager (run_x11.sh):
#   program_x11_test.sh QELCLIENT
# Each run gets its own settings and log directories, LAN discovery off, and, when root, a network
# namespace with only loopback.
set -u
program=$1
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*/data/Logs/qelclient.log; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

isolate=()
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  isolate=(unshare -n sh -c 'ip link set lo up && exec "$0" "$@"')
  echo "each run in a network namespace with only loopback"
else
  echo "not root: runs with LAN discovery off only"
fi

# start NAME ARGS...: starts the program with its own homes; output in $work/NAME.out.
start() {
  local name=$1
  shift
  mkdir -p "$work/$name/config" "$work/$name/data"
  XDG_CONFIG_HOME=$work/$name/config XDG_DATA_HOME=$work/$name/data QEL_DISCOVERY=0 \
    "${isolate[@]}" "$program" "$@" >"$work/$name.out" 2>&1 &
  pid=$!
}

# wait_for SECONDS COMMAND...: polls the command until it succeeds, at most that long.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

wait_exit() {
  local end=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -ge $end ] && fail "the program did not quit within 30 s"
    sleep 0.1
  done
  wait "$pid"
  local status=$?
  pid=
  return $status
}

# press WINDOW KEYS: focuses the window and types the keys through XTEST. A key sent with --window
# goes by XSendEvent only while that window is not the focused one, so when the window closes at
# the first press the rest of the sequence can fail half way, leaving a key down in the server that
# auto-repeats into the next program's window; through XTEST every key that goes down comes up.
press() {
  wait_for 10 xdotool windowactivate --sync "$1" || true
  xdotool key "$2"
  xdotool keyup "$2" >/dev/null 2>&1 || true
}

lines_in_order() { # FILE PATTERN...: every pattern matches a line, each after the previous one
  local file=$1
  shift
  awk -v n=$# 'BEGIN { for (i = 1; i < ARGC; i++) p[i] = ARGV[i]; ARGC = 1; k = 1 }
    k <= n && index($0, p[k]) { k++ } END { exit k <= n }' "$@" <"$file"
}

# 1. "-d 40": the plug-ins load in order, the untitled connect dialog shows, Quit unloads them in
#    the unload order.
start main -d 40
window=
find_window() { window=$(xdotool search --onlyvisible --name '^QELClient$' | head -n1); [ -n "$window" ]; }
wait_for 30 find_window || fail "no connect dialog window"
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH" -gt 200 ] && [ "$HEIGHT" -gt 60 ] || fail "dialog is only ${WIDTH}x${HEIGHT}"
here=$(dirname "$0")
# A drawn dialog (text, buttons, the box) has many colours, not the flat fill of an empty window.
drawn() {
  xwd -silent -id "$window" >"$work/dialog.xwd" || return 1
  read -r _ _ colours < <(python3 "$here/xwd_stats.py" "$work/dialog.xwd" "$work/dialog.ppm") || return 1
  [ "$colours" -gt 8 ]
}
wait_for 20 drawn || fail "the dialog's screenshot shows no drawn controls"
press "$window" ctrl+q
wait_exit || fail "exit status $?"
log=$work/main/data/Logs/qelclient.log
[ -f "$log" ] || fail "no log file at $log"
lines_in_order "$log" "Plug-in loaded: libqelnet.so" "Plug-in loaded: libqelcsys.so" \
  "Plug-in loaded: libqelcpeer.so" "Plug-in loaded: libqelcmenu.so" "Plug-in loaded: libqelcprint.so" \
  "Plug-in loaded: libqelcsound.so" "Plug-in unloaded: libqelcmenu.so" "Plug-in unloaded: libqelcpeer.so" "Plug-in unloaded: libqelcsys.so" \
  "Plug-in unloaded: libqelnet.so" "Plug-in unloaded: libqelcprint.so" "Plug-in unloaded: libqelcsound.so" ||
  fail "load and unload order in the log"
grep -q '^\[I\]\[0\] QELCln: Plug-in loaded: libqelnet.so$' "$work/main.out" || fail "console line format"

# 2. "-d 200" is refused by the log: the warning line, and no console lines.
start refused -d 200
wait_for 30 find_window || fail "no window with a refused log level"
kill -TERM "$pid"
wait_exit || fail "exit status $? after SIGTERM"
expected="WARNING: Log could not be started for \"$work/refused/data/Logs/qelclient.log\""
grep -qxF "$expected" "$work/refused.out" || fail "missing: $expected"
! grep -q '^\[I\]' "$work/refused.out" || fail "console lines without a log"

# 3. No "-d": no log file, yet the lines reach standard output.
start plain
wait_for 30 grep -q 'Plug-in loaded: libqelcsound.so' "$work/plain.out" || fail "no console lines"
kill -TERM "$pid"
wait_exit || fail "exit status $? after SIGTERM"
[ ! -e "$work/plain/data/Logs/qelclient.log" ] || fail "a log file without -d"
# 4. Closing the last connect dialog (File > Close) quits the program, with the plug-ins unloaded.
start closing -d 40
wait_for 30 find_window || fail "no window to close"
press "$window" ctrl+w
wait_exit || fail "exit status $? after closing the dialog"
grep -q 'Plug-in unloaded: libqelcsound.so' "$work/closing/data/Logs/qelclient.log" || fail "no unload after close"
# 5. A connection file on the command line whose address is empty: the open fails with a waiting
#    error box; quitting while it waits still ends the program and unloads the plug-ins.
file=$work/broken.qelcon
cat >"$file" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>QELOptionsVersion</key><string>1.0</string>
<key>QELClientConnect</key><dict><key>host</key><dict><key>name</key><string>office</string>
<key>addr</key><string>:4100</string></dict></dict></dict></plist>
PLIST
start waiting -d 40 "$file"
box_shown() { xdotool search --onlyvisible --name '^QELClient' >/dev/null; }
wait_for 30 box_shown || fail "no error box for the broken file"
wait_for 30 grep -q 'Connection failed: address is undefined.' "$work/waiting/data/Logs/qelclient.log" ||
  fail "the empty address was not reported"
kill -TERM "$pid"
wait_exit || fail "exit status $? after SIGTERM with a waiting box"
grep -q 'Plug-in unloaded: libqelcsound.so' "$work/waiting/data/Logs/qelclient.log" || fail "no unload with a waiting box"
echo "program test passed"
