#!/usr/bin/env bash
# A private PulseAudio with one null sink, for the tests that play sound.
#   pulse_null_sink.sh start DIR   starts it in DIR (created, private) and prints its server
#                                  address for PULSE_SERVER; the sink is "qel_null", its monitor
#                                  "qel_null.monitor"
#   pulse_null_sink.sh stop DIR    stops the one started in DIR
# Exit 77 when PulseAudio is not installed. Every wait is bounded.
set -euo pipefail

action=${1:-}
dir=${2:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

case "$action" in
start)
  command -v pulseaudio >/dev/null && command -v pactl >/dev/null || { echo "pulseaudio is not installed" >&2; exit 77; }
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir" "$dir/run"
  socket="$dir/native"
  # -n: no default configuration, so no hardware or desktop modules. Without norewinds the null
  # sink plays at about half speed.
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disallow-exit --log-target="file:$dir/pulse.log" \
    -L "module-null-sink sink_name=qel_null rate=44100 channels=2 norewinds=1" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/pid"
  for _ in $(seq 1 200); do
    if [ -S "$socket" ] && PULSE_SERVER="unix:$socket" timeout 5 pactl info >/dev/null 2>&1; then
      echo "unix:$socket"
      exit 0
    fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "pulseaudio ended at start; see $dir/pulse.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "pulseaudio did not come up within 10 s" >&2
  kill "$(cat "$dir/pid")" 2>/dev/null || true
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/pid"; exit 0; }
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/pid"
  ;;
*)
  echo "unknown action $action" >&2
  exit 2
  ;;
esac
