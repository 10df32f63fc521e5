#!/bin/sh
# A private CUPS scheduler for print tests: its own configuration in DIR, a Unix socket,
# and a default queue "kvt" whose device is the file DIR/out/job.pdf, with the Generic PDF
# printer description of cups-filters.
#   private_cups.sh start DIR [LINE]  (prints the scheduler's pid; LINE is added to cupsd.conf)
#   private_cups.sh stop DIR
set -eu
cmd=$1
dir=$2
case "$cmd" in
start)
  mkdir -p "$dir/spool/tmp" "$dir/cache" "$dir/log" "$dir/state" "$dir/ppd" "$dir/out"
  chmod 0755 "$dir"
  chgrp lp "$dir/spool" "$dir/spool/tmp" "$dir/out" 2>/dev/null || true
  chmod 0770 "$dir/spool" "$dir/spool/tmp"
  chmod 0777 "$dir/out"
  cat >"$dir/cupsd.conf" <<CONF
Listen $dir/cups.sock
LogLevel warn
WebInterface No
Browsing No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
${3:-}
CONF
  cat >"$dir/cups-files.conf" <<CONF
FileDevice Yes
ServerRoot $dir
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
CONF
  /usr/sbin/cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/cupsd.out" 2>&1 &
  echo $! >"$dir/cupsd.pid"
  export CUPS_SERVER="$dir/cups.sock"
  tries=0
  # lpstat -r exits 0 whether or not the scheduler answers, so read what it says; a loaded
  # machine may take several seconds to bring the scheduler up.
  until LC_ALL=C lpstat -r 2>/dev/null | grep -qx "scheduler is running"; do
    tries=$((tries + 1))
    [ $tries -gt 1200 ] && { cat "$dir/log/cupsd.out" "$dir/log/error_log" 2>/dev/null; exit 1; }
    sleep 0.05
  done
  lpadmin -p kvt -E -v "file://$dir/out/job.pdf" -P /usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd
  lpadmin -d kvt
  cupsenable kvt
  cupsaccept kvt
  cat "$dir/cupsd.pid"
  ;;
wait)
  # Until the queue has no job left (the scheduler's state, polled).
  export CUPS_SERVER="$dir/cups.sock"
  tries=0
  while [ -n "$(lpstat -o 2>/dev/null)" ] || [ ! -s "$dir/out/job.pdf" ]; do
    tries=$((tries + 1))
    [ $tries -gt 1200 ] && { lpstat -o; tail -20 "$dir/log/error_log"; exit 1; }
    sleep 0.05
  done
  ;;
stop)
  [ -f "$dir/cupsd.pid" ] || exit 0
  pid=$(cat "$dir/cupsd.pid")
  kill "$pid" 2>/dev/null || exit 0
  # The scheduler writes its state files as it leaves; wait so the caller can remove DIR.
  tries=0
  # (A zombie counts as gone: a container's first process may never reap it.)
  while kill -0 "$pid" 2>/dev/null && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$pid/stat" 2>/dev/null &&
    [ $tries -lt 1200 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
  ;;
esac
