#!/bin/sh
# Benchmark, run by hand (not part of `make test`): whether the optimised
# zivudezd's memory comes back after load. The daemon on SQLite, its store
# first given $JOBS jobs by its own intake and the daemon started again on
# it, is measured idle (its resident and private dirty memory), then loaded
# for $LOAD seconds by wrk from the load generators' cores at once with:
#   - GET /api/jobs as the administrator, 32 connections;
#   - IPP Get-Jobs of the printer, 16 connections;
#   - IPP Get-Printer-Attributes (all), 16 connections;
#   - IPP Print-Job of a 10 KB PDF with Basic credentials, 4 connections
#     each waiting 100 ms between jobs (about 40 jobs/s, so that ten minutes
#     leave the disk a few hundred megabytes);
# then left idle for $AFTER seconds. It prints the memory at start, after
# the load and after the rest, and the target: resident memory back within
# 16 MiB of its start.
#
#   internal/server/bench/memory.sh                 # 10 minutes of load, 5 of rest
#   LOAD=60 AFTER=30 internal/server/bench/memory.sh
#   BENCH_BUILD=release BENCH_TYPE=RelWithDebInfo internal/server/bench/memory.sh
# shellcheck source-path=SCRIPTDIR
set -eu

LOAD=${LOAD:-600}
AFTER=${AFTER:-300}
JOBS=${JOBS:-10000}

BENCH_TOOLS="wrk curl"
BENCH_BUILD=${BENCH_BUILD:-memory-bench}
# shellcheck source=daemon.sh
. "$(dirname "$0")/daemon.sh"
CLIENT_PY="$(dirname "$0")/store_client.py"

# The daemon's resident and private dirty memory, in KiB: "rss dirty".
memory() {
    awk '/^Rss:/ { r = $2 } /^Private_Dirty:/ { d = $2 } END { print r, d }' "/proc/$DAEMON_PID/smaps_rollup"
}
show() { # label "rss dirty"
    echo "$2" | awk -v l="$1" '{ printf "%-26s RSS %6.1f MiB, private dirty %6.1f MiB\n", l, $1 / 1024, $2 / 1024 }'
}

# --- the store: a paused public printer and $JOBS jobs on it.
start_daemon "$TMP/data"
PRINTER=$(curl -sf -H "$AUTH" -X POST "$BASE/api/printers" \
    --data '{"name":"bench","uri":"socket://127.0.0.1:9","formats":["application/pdf"],"paused":true}' |
    sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
curl -sf -H "$AUTH" -X PUT "$BASE/api/printers/$PRINTER/access" --data '{"public":true}' >/dev/null
PATH_IPP=/ipp/printers/$PRINTER
URI=ipp://$ZADDR$PATH_IPP
python3 "$CLIENT_PY" fill "${ZADDR%:*}" "${ZADDR##*:}" "$PATH_IPP" "$URI" "$BASIC" 16 "$JOBS" >/dev/null
stop_daemon

# --- started again: idle, loaded, idle again.
start_daemon "$TMP/data"
URI=ipp://$ZADDR$PATH_IPP
PYTHONPATH="$(dirname "$0")" python3 - "$TMP" "$URI" <<'EOF'
import os, struct, sys
from ipp_request import attr, message, print_job
tmp, uri = sys.argv[1:]
bodies = {
    "gpa": message(0x000B, uri, attr(0x44, "requested-attributes", "all")),
    "getjobs": message(0x000A, uri, attr(0x44, "which-jobs", "all") + attr(0x21, "limit", struct.pack(">i", 200))),
    "print": print_job(uri, b"%PDF-1.7\n" + os.urandom(10 * 1024 - 9)),
}
for name, body in bodies.items():
    with open(f"{tmp}/{name}.bin", "wb") as f:
        f.write(body)
EOF
# A first answer of each kind, and a moment for the start's own work.
for body in gpa getjobs; do
    curl -sf -o /dev/null -H "Authorization: $BASIC" -H 'Content-Type: application/ipp' \
        --data-binary "@$TMP/$body.bin" "$BASE$PATH_IPP"
done
curl -sf -o /dev/null -H "$AUTH" "$BASE/api/jobs"
sleep 5
at_start=$(memory)
show "at start" "$at_start"

ipp_load() { # body connections [delay-ms]
    BODY="$TMP/$1.bin" AUTH="$BASIC" DELAY="${3:-}" wrk -t 2 -c "$2" -d "${LOAD}s" \
        -s "$(dirname "$0")/ipp_post.lua" "$BASE$PATH_IPP" >"$TMP/load.$1"
}
echo "load for $LOAD s"
wrk -t 2 -c 32 -d "${LOAD}s" -H "$AUTH" "$BASE/api/jobs" >"$TMP/load.api" &
LOADS=$!
ipp_load getjobs 16 &
LOADS="$LOADS $!"
ipp_load gpa 16 &
LOADS="$LOADS $!"
ipp_load print 4 100 &
LOADS="$LOADS $!"
PIDS="$PIDS $LOADS"
for pid in $LOADS; do wait "$pid"; done
after_load=$(memory)
for kind in api getjobs gpa print; do
    grep -q '^BAD [1-9]' "$TMP/load.$kind" && { cat "$TMP/load.$kind" >&2; echo "$kind: answers not successful-ok" >&2; exit 1; }
    echo "  $kind: $(sed -n 's/^Requests\/sec:[[:space:]]*\([0-9.]*\).*/\1/p' "$TMP/load.$kind")/s"
done
show "after the load" "$after_load"
sleep "$AFTER"
after_rest=$(memory)
show "$AFTER s after it" "$after_rest"
echo "$at_start $after_rest" | awk '{ d = ($3 - $1) / 1024
    printf "RSS after the rest is %+.1f MiB from the start (target: within 16 MiB): %s\n", d, d <= 16 ? "met" : "NOT met" }'
