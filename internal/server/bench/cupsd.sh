# shellcheck shell=sh disable=SC2034 # what it sets is used by the sourcing benchmark
# Sourced by the benchmarks of this directory after daemon.sh: a private
# cupsd (its own ServerRoot, spool, cache, state and log directories under
# $TMP/cups, no browsing, default non-durable settings) on the servers'
# cores, with one queue named bench on the generic PDF PPD, stopped so that
# no job is printed. Its listening socket is made here, on a port the
# kernel gives, and handed over as a service manager hands one (cupsd -l).
#
#   . "$(dirname "$0")/cupsd.sh"
#   start_cupsd           # sets CUPSD_PID, CPORT and CURI
#   stop_cupsd            # SIGTERM, the wait, and its directories retired
CUPS_PPD=/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd
for tool in cupsd lpadmin cupsdisable; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed" >&2; exit 1; }
done
[ -r "$CUPS_PPD" ] || { echo "$CUPS_PPD is missing (cups-filters)" >&2; exit 1; }

start_cupsd() {
    C=$TMP/cups
    mkdir -p "$C/root/ppd" "$C/spool/tmp" "$C/cache" "$C/state/certs" "$C/log"
    # Started on demand, cupsd would leave after a minute without clients.
    cat >"$C/root/cupsd.conf" <<CONF
IdleExitTimeout 86400
Browsing No
LogLevel warn
MaxJobs 0
MaxClients 1000
WebInterface No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
    cat >"$C/root/cups-files.conf" <<CONF
ServerRoot $C/root
RequestRoot $C/spool
TempDir $C/spool/tmp
CacheDir $C/cache
StateDir $C/state
AccessLog $C/log/access_log
ErrorLog $C/log/error_log
PageLog $C/log/page_log
CONF
    rm -f "$C/port"
    python3 -c '
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1024)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_PID"] = str(os.getpid())
os.execvp(sys.argv[2], sys.argv[2:])' "$C/port" taskset -c "$CORES" /usr/sbin/cupsd -l \
        -c "$C/root/cupsd.conf" -s "$C/root/cups-files.conf" 2>"$C/log/stderr" &
    CUPSD_PID=$!
    PIDS="$PIDS $CUPSD_PID"
    until [ -s "$C/port" ] && curl -s -o /dev/null "http://127.0.0.1:$(cat "$C/port")/"; do
        kill -0 "$CUPSD_PID" 2>/dev/null || { cat "$C/log/stderr" "$C/log/error_log" >&2; exit 1; }
        sleep 0.1
    done
    CPORT=$(cat "$C/port")
    /usr/sbin/lpadmin -h "127.0.0.1:$CPORT" -p bench -E -v ipp://127.0.0.1:9/ipp/print -P "$CUPS_PPD"
    /usr/sbin/cupsdisable -h "127.0.0.1:$CPORT" bench
    CURI="ipp://127.0.0.1:$CPORT/printers/bench"
}

# The cupsd started last stopped, and its directories retired, so the next
# starts afresh.
stop_cupsd() {
    kill "$CUPSD_PID"
    wait "$CUPSD_PID" 2>/dev/null || true
    retire "$TMP/cups"
}
