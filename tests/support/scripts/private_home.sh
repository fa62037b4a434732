#!/usr/bin/env bash
# Runs CMD with a HOME and XDG folders of its own, in a fresh temporary directory that is removed
# when CMD ends, so that nothing a test, Qt or a library keeps there is seen by a test running
# beside it. Every test is started through this script.
#
#   private_home.sh CMD...     exits with CMD's status
set -u

if [ $# -eq 0 ]; then
  echo "usage: private_home.sh CMD..." >&2
  exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/qeltest-home-XXXXXX") || exit 1
for d in home config data cache state runtime; do
  mkdir -m 700 "$root/$d" || exit 1
done
export HOME=$root/home
export XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export XDG_STATE_HOME=$root/state XDG_RUNTIME_DIR=$root/runtime

# CMD runs in the foreground, so that its signals and standard input are those of a test run
# directly; the directory goes when it ends.
"$@"
status=$?
rm -rf "$root"
exit "$status"
