#!/bin/sh
# Benchmark, run by hand (not part of `make test`): the IPP printer endpoint
# of the optimised zivudezd on SQLite beside a private cupsd in the same
# run, both sent the same fixed binary IPP requests by wrk, whose Lua script
# checks the IPP status of every answer:
#   - Get-Printer-Attributes with requested-attributes=all at 1, 16 and 64
#     connections from one address and at 256 from 64 addresses (each
#     connection bound to one of the loopback range by a preload; targets:
#     at 64 at least 3 times cupsd's rate with a lower p99, at 16 at most
#     0.4 of cupsd's CPU per request), and with VERSUS naming another
#     zivudezd binary (an earlier build of the daemon), that one too, on
#     the same cores in the same rounds (target: ours at least its rate);
#   - Print-Job of a 100 KB PDF at 1, 16, 64 and 256 connections (targets:
#     at least 3 times cupsd's rate at 16, at least 0.8 of the daemon's own
#     syncs done one after another at 1 and 0.7 of the disk's new documents
#     fsynced at more; the daemon syncs every document and job before it
#     answers, cupsd runs with its default, non-durable settings). Every
#     round has a new cupsd, which would otherwise keep the held jobs of the
#     rounds before and slow down with them, and a new zivudezd store,
#     and measures what the disk allows at that moment, in C
#     (sync_bound.cpp): 100 KB documents made and fsynced by as many
#     threads as connections, and at one connection the daemon's own syncs
#     of one intake done one after another.
# cupsd gets its own ServerRoot, spool, cache, state and log directories in
# a temporary directory, a listening socket on a port the kernel gives, no
# browsing, one queue with the generic PDF PPD, stopped so that no job is
# printed; the daemon's printer is paused for the same reason. Both servers
# run on the cores of CORES (default the first half of the machine), wrk on
# the others, and each run prints both servers' CPU per request beside the
# ratio. The daemon is sent the Basic credentials a desktop sends. The
# machine is shared, so the two take turns for several rounds (the order
# reversed every other round) and the medians of rate, p99 and CPU count.
#
#   internal/server/bench/ipp.sh [seconds per run] [rounds]
#   CORES=0-3 BENCH_BUILD=release BENCH_TYPE=RelWithDebInfo internal/server/bench/ipp.sh
#   VERSUS=/tmp/old/build/release/bin/zivudezd PRINT_CONNS= internal/server/bench/ipp.sh
#   (PRINT_CONNS empty: Get-Printer-Attributes alone)
# shellcheck source-path=SCRIPTDIR
set -eu

SECONDS_PER_RUN=${1:-10}
ROUNDS=${2:-3}

BENCH_TOOLS="wrk python3 curl cc"
BENCH_BUILD=${BENCH_BUILD:-ipp-bench}
# shellcheck source=daemon.sh
. "$(dirname "$0")/daemon.sh"
# shellcheck source=cupsd.sh
. "$(dirname "$0")/cupsd.sh"
chmod 755 "$TMP"

# --- zivudezd on a new data directory (default $TMP/data) with one paused
# public printer.
start_zivudezd() { # [data directory]
    retire "${1:-$TMP/data}"
    start_daemon "${1:-$TMP/data}"
    PRINTER=$(curl -sf -H "$AUTH" -X POST "http://$ZADDR/api/printers" \
        --data '{"name":"bench","uri":"socket://127.0.0.1:9","formats":["application/pdf"]}' |
        sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
    curl -sf -H "$AUTH" -X PUT "http://$ZADDR/api/printers/$PRINTER/paused" --data '{"paused":true}' >/dev/null
    curl -sf -H "$AUTH" -X PUT "http://$ZADDR/api/printers/$PRINTER/access" --data '{"public":true}' >/dev/null
    ZURI="ipp://$ZADDR/ipp/printers/$PRINTER"
}

# --- the requests: Get-Printer-Attributes for all attributes, and
# Print-Job of a 100 KB PDF, for the printer of one side (z or c); cupsd's
# are made again for each new cupsd, whose port is new.
PDF_SIZE=102400
requests() { # side uri
    PYTHONPATH="$(dirname "$0")" python3 - "$TMP/$1" "$2" "$PDF_SIZE" <<'EOF'
import os, sys
from ipp_request import attr, message, print_job
prefix, uri, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(f"{prefix}-gpa.bin", "wb") as f:
    f.write(message(0x000B, uri, attr(0x44, "requested-attributes", "all")))
with open(f"{prefix}-print.bin", "wb") as f:
    f.write(print_job(uri, b"%PDF-1.7\n" + os.urandom(size - 9)))
EOF
}
start_zivudezd
requests z "$ZURI"
# The other build, on a data directory of its own; its printer's path and
# process are those of side v.
if [ -n "${VERSUS:-}" ]; then
    saved="$DAEMON_PID $ZADDR $PRINTER $ZURI"
    DAEMON_BIN=$VERSUS DAEMON_LOG=$TMP/versus.log start_zivudezd "$TMP/vdata"
    VERSUS_PID=$DAEMON_PID VADDR=$ZADDR VPRINTER=$PRINTER
    requests v "$ZURI"
    read -r DAEMON_PID ZADDR PRINTER ZURI <<EOF
$saved
EOF
fi

# --- a private cupsd with one stopped queue.
start_cupsd
requests c "$CURI"

# One wrk run, its "requests-per-second p99-in-ms server-CPU-ms-per-request"
# added to a file; with PRELOAD set, wrk runs under that preload.
run() { # target path body auth connections file server-pid
    cpu0=$(cpu_seconds "$7")
    out=$(BODY="$3" AUTH="$4" LD_PRELOAD="${PRELOAD:-}" wrk -t "$(( $5 < 4 ? $5 : 4 ))" -c "$5" -d "${SECONDS_PER_RUN}s" --latency \
        -s "$(dirname "$0")/ipp_post.lua" "$1$2")
    bad=$(echo "$out" | sed -n 's/^BAD \([0-9]*\)$/\1/p')
    [ "$bad" = 0 ] || { echo "$out" >&2; echo "$bad answers were not successful-ok" >&2; exit 1; }
    cpu1=$(cpu_seconds "$7")
    rps=$(echo "$out" | sed -n 's/^Requests\/sec:[[:space:]]*\([0-9.]*\).*/\1/p')
    p99=$(echo "$out" | awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 }
        else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } print v }')
    requests=$(echo "$out" | sed -n 's/^[[:space:]]*\([0-9]*\) requests in .*/\1/p')
    awk -v r="$rps" -v p="$p99" -v n="$requests" -v a="$cpu0" -v b="$cpu1" \
        'BEGIN { printf "%s %s %.4f\n", r, p, (b - a) * 1000 / n }' >>"$6"
}

# One side's run: z this build, v the VERSUS build, c cupsd.
side() { # side case body-suffix auth connections
    case $1 in
    z) run "http://$ZADDR" "/ipp/printers/$PRINTER" "$TMP/z-$3.bin" "$4" "$5" "$TMP/$2.z" "$DAEMON_PID" ;;
    v) run "http://$VADDR" "/ipp/printers/$VPRINTER" "$TMP/v-$3.bin" "$4" "$5" "$TMP/$2.v" "$VERSUS_PID" ;;
    c) run "http://127.0.0.1:$CPORT" "/printers/bench" "$TMP/c-$3.bin" "" "$5" "$TMP/$2.c" "$CUPSD_PID" ;;
    esac
}

# Every server for one case, in the round's order (reversed every other
# round); the VERSUS build only where SIDES names it.
both() { # round case body-suffix auth connections
    round_sides=${SIDES:-z c}
    [ $(($1 % 2)) -eq 1 ] || round_sides=$(echo "$round_sides" | awk '{ for (i = NF; i > 0; i--) printf "%s ", $i }')
    shift
    for s in $round_sides; do side "$s" "$@"; done
}

compare() { # label case
    awk -v label="$1" -v zr="$(median "$TMP/$2.z" 1)" -v zp="$(median "$TMP/$2.z" 2)" -v zc="$(median "$TMP/$2.z" 3)" \
        -v cr="$(median "$TMP/$2.c" 1)" -v cp="$(median "$TMP/$2.c" 2)" -v cc="$(median "$TMP/$2.c" 3)" 'BEGIN {
        printf "%-32s zivudezd %7.0f/s p99 %6.2f ms %.3f CPU ms | cupsd %7.0f/s p99 %6.2f ms %.3f CPU ms | ratio %.2f, CPU %.2f\n",
            label, zr, zp, zc, cr, cp, cc, zr / cr, zc / cc
    }'
}

# Ours beside the VERSUS build in one case: "label ours/s theirs/s ratio,
# CPU ratio".
versus() { # label case
    awk -v label="$1" -v zr="$(median "$TMP/$2.z" 1)" -v zc="$(median "$TMP/$2.z" 3)" \
        -v vr="$(median "$TMP/$2.v" 1)" -v vp="$(median "$TMP/$2.v" 2)" -v vc="$(median "$TMP/$2.v" 3)" 'BEGIN {
        printf "%-32s VERSUS   %7.0f/s p99 %6.2f ms %.3f CPU ms | ours / that %.2f, CPU %.2f\n", label, vr, vp, vc, zr / vr, zc / vc
    }'
}

echo "$ROUNDS rounds of ${SECONDS_PER_RUN}s runs, load average before $(cut -d' ' -f1-3 /proc/loadavg)"
# Every round of a case before the next case.
rounds() { # case body-suffix auth connections
    round=1
    while [ "$round" -le "$ROUNDS" ]; do
        both "$round" "$@"
        round=$((round + 1))
    done
}
GPA_SIDES="z c"
[ -z "${VERSUS:-}" ] || GPA_SIDES="z v c"
for c in 1 16 64; do SIDES=$GPA_SIDES rounds "gpa$c" gpa "" "$c"; done
PRELOAD=$(from_addresses 64) SIDES=$GPA_SIDES rounds gpa256 gpa "" 256
stop_cupsd
stop_daemon
if [ -n "${VERSUS:-}" ]; then
    DAEMON_PID=$VERSUS_PID
    WRAP_PID=
    stop_daemon
fi

# Print-Job rounds, each on a new cupsd and a new zivudezd store (both as
# a server that has taken no jobs yet) and beside the disk's bounds: a line
# "documents/s p50 syncs" a round in print$c.d, and at one connection the
# chain of the daemon's own syncs in print1.s. Their connections come from
# 64 addresses (from_addresses.c), as a room of desktops prints, since one
# address holds at most its share of the daemon's handler threads;
# PRINT_ADDRESSES=1 sends them from one.
PRINT_PRELOAD=
[ "${PRINT_ADDRESSES:-64}" = 1 ] || PRINT_PRELOAD=$(from_addresses 64)
PRINT_CONNS=${PRINT_CONNS-1 16 64 256}
LOG_PAGES=${LOG_PAGES:-5}
for c in $PRINT_CONNS; do
    round=1
    while [ "$round" -le "$ROUNDS" ]; do
        start_zivudezd
        requests z "$ZURI"
        start_cupsd
        requests c "$CURI"
        PRELOAD=$PRINT_PRELOAD both "$round" "print$c" print "$BASIC" "$c"
        stop_cupsd
        stop_daemon
        # A round at many connections writes gigabytes; what it wrote goes
        # at once, so the run needs the disk of one round, not of all.
        rm -rf "$TMP/data" "$TMP"/retired.*
        sync_bound docs "$TMP/disk" "$c" "$SECONDS_PER_RUN" "$PDF_SIZE" >>"$TMP/print$c.d"
        rm -rf "$TMP/disk"
        if [ "$c" = 1 ]; then
            sync_bound chain "$TMP/disk" "$SECONDS_PER_RUN" "$PDF_SIZE" "$LOG_PAGES" >>"$TMP/print1.s"
            rm -rf "$TMP/disk"
        fi
        round=$((round + 1))
    done
done

for c in 1 16 64 256; do
    label="Get-Printer-Attributes all, $c conn"
    [ "$c" != 256 ] || label="GPA all, 256 conn, 64 addresses"
    compare "$label" "gpa$c"
    [ -z "${VERSUS:-}" ] || versus "" "gpa$c"
done
for c in $PRINT_CONNS; do
    compare "Print-Job 100 KB PDF, $c conn" "print$c"
    awk -v r="$(median "$TMP/print$c.z" 1)" -v d="$(median "$TMP/print$c.d" 1)" -v p="$(median "$TMP/print$c.d" 2)" 'BEGIN {
        printf "%-32s new 100 KB documents fsynced %7.0f/s p50 %.2f ms | zivudezd / that %.2f\n", "", d, p, r / d }'
    if [ "$c" = 1 ]; then
        awk -v r="$(median "$TMP/print1.z" 1)" -v d="$(median "$TMP/print1.s" 1)" -v p="$(median "$TMP/print1.s" 2)" 'BEGIN {
            printf "%-32s its own 4 syncs one after another %7.0f/s p50 %.2f ms | zivudezd / that %.2f\n", "", d, p, r / d }'
    fi
done
echo "medians of $ROUNDS rounds; load average after $(cut -d' ' -f1-3 /proc/loadavg)"
echo "targets: Get-Printer-Attributes at 64 connections ratio >= 3 with a lower p99 (and >= 1 of VERSUS), CPU ratio <= 0.4 at 16;"
echo "  Print-Job at 16 ratio >= 3;"
echo "  Print-Job at 1 >= 0.8 of its own syncs one after another, at 16 and more >= 0.7 of the documents fsynced"
echo "(CPU: the server's CPU ms per request; CPU ratio: zivudezd's over cupsd's)"
