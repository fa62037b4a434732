#!/usr/bin/env bash
# The staged desktop entry is valid, and the connection-file type installs into a MIME database
# built from the staged tree alone.
#   resources_test.sh RESOURCES_DIR
set -eu
res=$1
for tool in desktop-file-validate update-mime-database; do
  command -v $tool >/dev/null || { echo "SKIPPED: $tool is not installed" >&2; exit 77; }
done
desktop-file-validate "$res/applications/qelclient.desktop"
grep -qx 'Exec=qelclient %F' "$res/applications/qelclient.desktop"
grep -qx 'MimeType=application/x-qelclient-connection;' "$res/applications/qelclient.desktop"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$res/mime" "$work/mime"
update-mime-database "$work/mime"
grep -q 'application/x-qelclient-connection' "$work/mime/globs2"
grep -q '\*\.qelcon' "$work/mime/globs2"
echo "resources test passed"
