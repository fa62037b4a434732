#!/usr/bin/env bash
# Checks that Qt is included only where the GUI lives: platform/gui, the GUI folders of the
# window layer, session window and program, the remote system plug-in's host, their tests and the session window's benchmark. Elsewhere neither a Qt header nor a
# platform/gui header (which brings Qt with it) may be included.
# usage: check_qt_includes.sh SOURCE_DIR
set -euo pipefail
cd "$1"
allowed='^(platform/gui|bench/session|sys/winlayer|sys/session|sys/plugin|sys/monitor|client|tests/platform/gui|tests/sys/winlayer|tests/sys/session|tests/sys/plugin|tests/sys/monitor|tests/client)/'
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]((Qt[A-Za-z]*/)?Q[A-Za-z0-9]+(\.h)?|platform/gui/[^>"]*)[>"]'
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cpp' '*.cc' '*.c'
  else
    find . \( -name build -o -name .git \) -prune -o -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \
      -o -name '*.cc' -o -name '*.c' \) -print | sed 's|^\./||'
  fi
}
offenders=$(list_sources | grep -Ev "$allowed" | while read -r f; do
    [ -f "$f" ] && grep -EHn "$pattern" "$f" || true
  done)
if [ -n "$offenders" ]; then
  echo "Qt is included outside the GUI folders:"
  echo "$offenders"
  exit 1
fi
echo "no Qt include outside the GUI folders"
