#!/usr/bin/env bash
# run_clipboard_x11.sh RUN_X11_SCRIPT PROGRAM: the clipboard test needs xclip besides the X server.
set -u
if ! command -v xclip >/dev/null 2>&1; then
  echo "SKIPPED: xclip is not installed; the clipboard test needs it as the other X client" >&2
  exit 77
fi
exec bash "$1" "$2"
