#!/usr/bin/env bash
# run_monitor_x11.sh RUN_X11_SCRIPT PROGRAM: the monitor's X11 test needs xmessage, xsetroot and
# xclip as the other X clients, besides the server and the window manager.
set -u
for tool in xmessage xsetroot xclip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed; the monitor's X11 test needs xmessage, xsetroot and xclip" >&2
    exit 77
  fi
done
exec bash "$1" "$2"
