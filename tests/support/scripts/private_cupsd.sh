#!/usr/bin/env bash
# A private CUPS scheduler for tests: its own configuration, spool and logs in DIR, listening
# only on the Unix socket DIR/cups.sock, with pass-through queues that write each job's document
# unchanged to DIR/out/QUEUE.prn.
#   private_cupsd.sh start DIR QUEUE[=DESCRIPTION[=FORMATS]]...
#       FORMATS: the document formats the queue takes, separated by commas (default: PDF and
#       PostScript). Prints CUPS_SERVER=DIR/cups.sock once the scheduler answers.
#   private_cupsd.sh stop DIR
# Needs root (the scheduler runs its filters as user lp). Exits 77 when it cannot run here.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR [QUEUE...]" >&2; exit 2; }

wait_for() { # seconds, then a command that must succeed
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

stop() {
  [ -f "$dir/cupsd.pid" ] || return 0
  local pid
  pid=$(cat "$dir/cupsd.pid")
  kill "$pid" 2>/dev/null || true
  # The scheduler has gone once its pid is free or only a zombie is left of it.
  gone() { ! kill -0 "$pid" 2>/dev/null || grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; }
  wait_for 20 gone || kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/cupsd.pid"
}

case $cmd in
stop)
  stop
  exit 0
  ;;
start) ;;
*)
  echo "unknown command $cmd" >&2
  exit 2
  ;;
esac
shift 2

if [ "$(id -u)" != 0 ]; then echo "private cupsd needs root" >&2; exit 77; fi
for tool in cupsd lpadmin lpstat; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed" >&2; exit 77; }
done
getent group lp >/dev/null || { echo "no group lp" >&2; exit 77; }
export PATH=$PATH:/usr/sbin

mkdir -p "$dir"/{root/ppd,spool,cache,state,log,tmp,out,bin}
# Filters run as user lp: they must reach the scratch directory, the filter and the temp files.
chmod 0755 "$dir" "$dir/bin" "$dir/root"
chgrp lp "$dir/tmp" "$dir/spool"
chmod 1770 "$dir/tmp"
chmod 0710 "$dir/spool"
# Only the scheduler's own programs and type rules, never the machine's filters and conversions:
# a queue takes exactly the formats its PPD names and passes them through unchanged.
mkdir -p "$dir/data/mime" "$dir/serverbin/filter"
for entry in /usr/share/cups/*; do
  [ "$(basename "$entry")" = mime ] || ln -sfn "$entry" "$dir/data/"
done
cp /usr/share/cups/mime/mime.types "$dir/data/mime/"
for entry in /usr/lib/cups/*; do
  [ "$(basename "$entry")" = filter ] || ln -sfn "$entry" "$dir/serverbin/"
done
chmod 0755 "$dir/data" "$dir/data/mime" "$dir/serverbin" "$dir/serverbin/filter"
cat >"$dir/cupsd.conf" <<CONF
LogLevel info
Listen $dir/cups.sock
Browsing No
DefaultAuthType None
WebInterface No
<Location />
  Order allow,deny
  Allow from @LOCAL
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$dir/cups-files.conf" <<CONF
FileDevice Yes
ServerRoot $dir/root
DataDir $dir/data
ServerBin $dir/serverbin
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
CONF
cat >"$dir/bin/passthru" <<'FILTER'
#!/bin/sh
if [ -n "$6" ]; then exec cat "$6"; else exec cat; fi
FILTER
chmod 0755 "$dir/bin/passthru"

cupsd -t -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/check" 2>&1 ||
  { cat "$dir/log/check" >&2; exit 1; }
cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/stdout" 2>&1 </dev/null &
echo $! >"$dir/cupsd.pid"
export CUPS_SERVER=$dir/cups.sock
# lpstat exits 0 also when the scheduler is not there yet; only its answer tells.
running() { [ -S "$dir/cups.sock" ] && [ "$(lpstat -r 2>/dev/null)" = "scheduler is running" ]; }
if ! wait_for 30 running; then
  echo "the private cupsd did not answer" >&2
  cat "$dir/log/stdout" "$dir/log/error_log" >&2 2>/dev/null || true
  stop
  exit 1
fi

for spec in "$@"; do
  IFS='=' read -r queue description formats <<<"$spec"
  formats=${formats:-application/pdf,application/postscript}
  ppd=$dir/$queue.ppd
  {
    printf '%s\n' '*PPD-Adobe: "4.3"' '*FormatVersion: "4.3"' '*FileVersion: "1.0"' \
      '*LanguageVersion: English' '*LanguageEncoding: ISOLatin1' '*PCFileName: "PASSTHRU.PPD"' \
      '*Manufacturer: "Test"' '*Product: "(Passthru)"' '*ModelName: "Test Passthru"' \
      '*ShortNickName: "Test Passthru"' '*NickName: "Test Passthru"' '*PSVersion: "(3010.000) 0"' \
      '*LanguageLevel: "3"' '*ColorDevice: True' '*DefaultColorSpace: RGB' '*FileSystem: False' \
      '*Throughput: "1"' '*LandscapeOrientation: Plus90' '*TTRasterizer: Type42'
    IFS=',' read -r -a list <<<"$formats"
    for format in "${list[@]}"; do
      printf '*cupsFilter2: "%s application/vnd.cups-raw 0 %s"\n' "$format" "$dir/bin/passthru"
    done
    printf '%s\n' '*OpenUI *PageSize: PickOne' '*DefaultPageSize: A4' \
      '*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"' \
      '*PageSize Letter/Letter: "<</PageSize[612 792]>>setpagedevice"' '*CloseUI: *PageSize' \
      '*DefaultImageableArea: A4' '*ImageableArea A4: "0 0 595 842"' \
      '*ImageableArea Letter: "0 0 612 792"' '*DefaultPaperDimension: A4' \
      '*PaperDimension A4: "595 842"' '*PaperDimension Letter: "612 792"'
  } >"$ppd"
  args=(-p "$queue" -v "file://$dir/out/$queue.prn" -P "$ppd" -E)
  [ -n "$description" ] && args+=(-D "$description")
  # A scheduler that has just started may still refuse a connection for a moment.
  added() { lpadmin "${args[@]}" 2>"$dir/log/lpadmin"; }
  wait_for 30 added || { cat "$dir/log/lpadmin" >&2; stop; exit 1; }
done
echo "CUPS_SERVER=$dir/cups.sock"
