#!/usr/bin/env bash
# Quitting the program as a user does, with a session to the demo server and after the server has
# ended it, on a private X server with a window manager (run_x11.sh):
#   quit_x11_test.sh QELCLIENT QEL_DEMO_SERVER
# Each run: its own homes, its own network namespace with only loopback (LAN discovery stays on,
# so quitting unloads the plug-ins), the demo server and the program in it. Every run must end
# with status 0, no core file and every plug-in's unload in the log. Then a connection file that
# does not exist: the error box and an untitled workspace.
set -u
program=$1
demo=$2
runs=${QUIT_TEST_RUNS:-10}
if [ "${QUIT_TEST_IN_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
    echo "SKIPPED: needs root for a network namespace of its own (the connect dialog broadcasts)" >&2
    exit 77
  fi
  exec unshare -n env QUIT_TEST_IN_NS=1 bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
cd "$work" || exit 1
ulimit -c unlimited 2>/dev/null || true
pid=
demo_pid=
cleanup() {
  for p in $pid $demo_pid; do kill -9 "$p" 2>/dev/null; done
  cd / && rm -rf "$work"
}
trap cleanup EXIT
name=
fail() {
  echo "FAIL ($name): $*" >&2
  echo "--- windows shown, and the focus: $(xdotool getwindowfocus getwindowname 2>/dev/null)" >&2
  xdotool search --onlyvisible --name . getwindowname %@ >&2 2>/dev/null
  for f in "$work/$name".out "$work/$name.demo.out" "$work/$name"/data/Logs/qelclient.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -40 "$f" >&2; }
  done
  exit 1
}

wait_for() { # SECONDS COMMAND...
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

window=
second=
window2=
find_second() { window2=$(xdotool search --onlyvisible --name '^QELClient 2' | head -n1); [ -n "$window2" ]; }
find_window() { window=$(xdotool search --onlyvisible --name '^QELClient' | head -n1); [ -n "$window" ]; }
# The keys go to the window once it has the focus: a remote window that maps meanwhile may take it.
focus_on() { xdotool windowactivate --sync "$1" && [ "$(xdotool getwindowfocus)" = "$1" ]; }
press() { # WINDOW KEYS
  wait_for 10 focus_on "$1" || true
  xdotool key "$2"
  xdotool keyup "$2" >/dev/null 2>&1 || true
}
# The window that has the focus is a dialog other than the workspace window (the credentials
# sheet, a message box).
focused_dialog() {
  local f
  f=$(xdotool getwindowfocus) || return 1
  [ "$f" != "$window" ] && xprop -id "$f" _NET_WM_WINDOW_TYPE | grep -q DIALOG
}
# All four of the demo server's application windows: a window that maps may take the focus, so one
# that maps later could take it from the workspace window between its activation and the keys.
remote_windows() { [ "$(xdotool search --onlyvisible --name '^Remote Desktop' | wc -l)" -ge 4 ]; }

viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }
dialog_hidden() { ! viewable "$window"; }

start_session() { # READY [DEMO SERVER ARGUMENTS...]: READY tells that the session shows
  local ready=$1
  shift
  mkdir -p "$work/$name/config" "$work/$name/data" "$work/$name/cwd"
  "$demo" --port 4073 --user demo --password "pw-$name" "$@" >"$work/$name.demo.out" 2>&1 &
  demo_pid=$!
  wait_for 30 grep -q listening "$work/$name.demo.out" || fail "the demo server did not start"
  (cd "$work/$name/cwd" && HOME=$work/$name XDG_CONFIG_HOME=$work/$name/config XDG_DATA_HOME=$work/$name/data \
    exec "$program" -d 40) >"$work/$name.out" 2>&1 &
  pid=$!
  wait_for 30 find_window || fail "no connect dialog"
  if [ -n "$second" ]; then
    # A second workspace first (File > New Connection): its Window menu lists the first.
    press "$window" ctrl+n
    wait_for 30 find_second || fail "no second workspace"
  fi
  wait_for 10 xdotool windowactivate --sync "$window" || true
  xdotool type --delay 10 "127.0.0.1"
  xdotool key Return
  wait_for 30 focused_dialog || fail "no credentials sheet"
  xdotool type --delay 10 "demo"
  xdotool key Tab
  xdotool type --delay 10 "pw-$name"
  xdotool key Return
  wait_for 30 "$ready" || fail "the session does not show ($ready)"
}

end_by_server() {
  kill -TERM "$demo_pid"
  wait "$demo_pid" 2>/dev/null
  demo_pid=
  # The box that tells the server has closed, answered.
  wait_for 30 focused_dialog || fail "no box about the closed session"
  xdotool key Return
  wait_for 30 sh -c '! xdotool search --onlyvisible --name "^Remote Desktop" | grep -q .' ||
    fail "remote windows outlived the session"
}

check_end() {
  local end=$((SECONDS + 60))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -ge $end ] && fail "the program did not quit within 60 s"
    sleep 0.1
  done
  wait "$pid"
  local status=$?
  pid=
  [ $status = 0 ] || fail "exit status $status"
  [ -z "$(find "$work/$name/cwd" -name 'core*' -print -quit)" ] || fail "a core file"
  local log=$work/$name/data/Logs/qelclient.log
  for lib in libqelcmenu.so libqelcpeer.so libqelcsys.so libqelnet.so libqelcprint.so libqelcsound.so; do
    grep -q "Plug-in unloaded: $lib" "$log" || fail "no unload of $lib in the log"
  done
  if [ -n "$demo_pid" ]; then
    kill -TERM "$demo_pid"
    wait "$demo_pid" 2>/dev/null
    demo_pid=
  fi
}

# Closing the workspace window during an application session asks first (the demo server reports
# a full session); Yes ends the session and the workspace, the last document, and with it the
# program. After the server has ended the session it is the last window and closes at once.
# Quitting during a session disconnects it first, which the log tells.
for how in ctrl-q close sigterm; do
  for when in session ended; do
    for i in $(seq $runs); do
      name=$how-$when-$i
      start_session remote_windows
      [ $when = ended ] && end_by_server
      case $how in
      ctrl-q) press "$window" ctrl+q ;;
      close)
        press "$window" ctrl+w
        if [ $when = session ]; then
          wait_for 30 focused_dialog || fail "no question before the session ends"
          xdotool key Return
        fi
        ;;
      sigterm) kill -TERM "$pid" ;;
      esac
      check_end
      if [ $when = session ] && [ $how != close ]; then
        grep -q '"127.0.0.1 (demo)" disconnected externally' "$work/$name/data/Logs/qelclient.log" ||
          fail "no line about the session ended by the quit"
      fi
    done
    echo "quit by $how, $when: $runs runs ended cleanly"
  done
done

# A desktop session: its desktop window takes the connect dialog's place, and once the server has
# ended the session the workspace window is visible again, so that the program keeps a window.
for i in $(seq $runs); do
  name=desktop-$i
  start_session dialog_hidden --desktop
  kill -TERM "$demo_pid"
  wait "$demo_pid" 2>/dev/null
  demo_pid=
  # The box that tells the server has closed stays up beside it; the quit below ends both.
  wait_for 30 viewable "$window" || fail "the workspace window did not come back"
  press "$window" ctrl+q
  check_end
done
echo "desktop sessions ended by the server: the workspace window came back in $runs runs"

# Closing the desktop window during a live session asks first; answered, the program ends
# cleanly (a key release that the window layer still held used to fire after its plug-in had
# been unloaded).
for i in $(seq $runs); do
  name=desktop-close-$i
  start_session dialog_hidden --desktop
  desktop=$(xdotool search --onlyvisible --name '^Remote Desktop' | head -n1)
  [ -n "$desktop" ] || fail "no desktop window"
  press "$desktop" alt+F4
  wait_for 30 focused_dialog || fail "no question before the session ends"
  xdotool key Return
  check_end
done
echo "desktop windows closed during the session: $runs runs ended cleanly"

# The hidden connect dialog of a desktop session, brought back through the other workspace's
# Window menu (its first item), opens the options; once they are cancelled the dialog leaves the
# screen again and the session goes on. Quitting from the other workspace then ends cleanly.
menu_open() {
  local w
  for w in $(xdotool search --onlyvisible --class qelclient 2>/dev/null); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q DROPDOWN_MENU && return 0
  done
  return 1
}
gone() { ! viewable "$1"; }
for i in $(seq $runs); do
  name=desktop-dialog-$i
  second=1
  start_session dialog_hidden --desktop
  second=
  press "$window2" alt+w
  wait_for 30 menu_open || fail "the Window menu did not open"
  xdotool key Return
  wait_for 30 viewable "$window" || fail "the Window menu did not bring the dialog back"
  wait_for 30 focused_dialog || fail "no options when the dialog came back"
  xdotool key Escape
  wait_for 30 gone "$window" || fail "the dialog stayed once its options were cancelled"
  xdotool search --onlyvisible --name "^Remote Desktop" | grep -q . || fail "the options ended the session"
  kill -0 "$pid" || fail "the program ended with a session left"
  press "$window2" ctrl+q
  check_end
done
echo "desktop dialogs brought back during the session, then quit: $runs runs ended cleanly"

# A connection file that does not exist: the error box and, behind it, an untitled workspace that
# stays once the box is answered.
name=missing
mkdir -p "$work/$name/config" "$work/$name/data" "$work/$name/cwd"
(cd "$work/$name/cwd" && HOME=$work/$name XDG_CONFIG_HOME=$work/$name/config XDG_DATA_HOME=$work/$name/data \
  exec "$program" -d 40 missing.qelcon) >"$work/$name.out" 2>&1 &
pid=$!
two_windows() { [ "$(xdotool search --onlyvisible --name '^QELClient' | wc -l)" -ge 2 ]; }
wait_for 30 two_windows || fail "not the error box and a workspace"
wait_for 10 focused_dialog || fail "the error box has not the focus"
xdotool key Return
workspace_only() {
  local ids
  ids=$(xdotool search --onlyvisible --name '^QELClient') || return 1
  [ "$(echo "$ids" | wc -l)" = 1 ] && ! xprop -id "$ids" _NET_WM_WINDOW_TYPE | grep -q DIALOG
}
wait_for 30 workspace_only || fail "no untitled workspace once the box is answered"
kill -0 "$pid" || fail "the program ended"
kill -TERM "$pid"
check_end
echo "quit test passed"
