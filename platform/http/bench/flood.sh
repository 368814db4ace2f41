#!/bin/sh
# Hostile-load benchmark, run by hand (not part of `make test`), on the main
# daemon's server settings, plain TCP and then TLS in one run: 10,000 idle
# keep-alive connections and 2,000 slow ones (a request head, over TLS a
# ClientHello, a byte every half second; reconnecting when cut) held open
# from several client processes and source addresses (127.0.0.2 and up),
# then, beside them, fresh requests (p50/p99/max, target: p99 under 100 ms)
# and 1 MiB uploads (target: every one answered). Printed for each: the
# server's threads, resident memory under the load (target: under 256 MiB)
# and after the clients are gone (target: within 64 MiB of the value
# before), and the most open descriptors seen (target: never above the
# connection budget). Then the same over the budget: OVER connections
# (the slow ones and the rest idle) from four source addresses, which the
# server must hold within its budget by closing the longest idle.
#
#   platform/http/bench/flood.sh [idle] [slow] [fresh] [uploads] [over]
#
# BENCH_SERVER: a built http_bench_server to use (run.sh passes its own);
# otherwise one is built optimised under build/http-bench.
set -eu

IDLE=${1:-10000}
SLOW=${2:-2000}
FRESH=${3:-1000}
UPLOADS=${4:-10}
OVER=${5:-18000}
# shellcheck source-path=SCRIPTDIR source=serve.sh
. "$(dirname "$0")/serve.sh"
WATCH_PID=""
cleanup() {
    [ -n "$WATCH_PID" ] && kill "$WATCH_PID" 2>/dev/null || true
    end_bench
}
trap cleanup EXIT INT TERM

rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }

# One run: flood NAME plain|tls IDLE SLOW
flood() {
    name=$1
    mode=$2
    n_idle=$3
    n_slow=$4
    opt=""
    [ "$mode" = tls ] && opt=--tls
    rm -f "$TMP"/hold.*
    start_server "$mode"
    budget=$(sed -n 's/^budget //p' "$TMP/addr")
    # Warm: a few requests and an upload before the first figure.
    python3 "$HOLD" $opt fresh "$addr" 16 4 >/dev/null
    python3 "$HOLD" $opt upload "$addr" 1 1048576 >/dev/null
    before=$(rss "$SERVER_PID")
    fds_before=$(fds "$SERVER_PID")
    python3 "$HOLD" watch "$SERVER_PID" >"$TMP/watch" &
    WATCH_PID=$!

    # Each client process holds at most 2,000 connections; the processes
    # take their source addresses in turn from 127.0.0.2 to 127.0.0.5.
    n_proc=0
    hold() {  # what count
        left=$2
        while [ "$left" -gt 0 ]; do
            n=$(( left < 2000 ? left : 2000 ))
            src=127.0.0.$(( 2 + n_proc % 4 ))
            python3 "$HOLD" $opt --source "$src" "$1" "$addr" "$n" >"$TMP/hold.$1.$left" 2>&1 &
            HOLD_PIDS="$HOLD_PIDS $!"
            n_proc=$(( n_proc + 1 ))
            left=$(( left - n ))
        done
    }
    start=$(date +%s)
    hold idle "$n_idle"
    hold slow "$n_slow"
    want=$(echo $HOLD_PIDS | wc -w)
    until [ "$(cat "$TMP"/hold.* 2>/dev/null | grep -c '^ready')" -ge "$want" ]; do
        if grep -q Error "$TMP"/hold.* 2>/dev/null; then cat "$TMP"/hold.*; exit 1; fi
        sleep 0.5
    done
    sleep 2
    conns=$(ss -Htn state established "( sport = :${addr##*:} )" | wc -l)
    connected=$(sed -n 's/^ready: \([0-9]*\) of.*/\1/p' "$TMP"/hold.* | awk '{ n += $1 } END { print n }')
    echo "$name: $n_idle idle + $n_slow slow connections from $n_proc processes held in $(( $(date +%s) - start )) s" \
         "($connected connected, $conns established on the server's port; budget $budget)"
    python3 "$HOLD" $opt upload "$addr" "$UPLOADS" 1048576 >"$TMP/upload" 2>&1 &
    up_pid=$!
    python3 "$HOLD" $opt fresh "$addr" "$FRESH" 8 | sed "s/^/$name: fresh:   /"
    wait "$up_pid" || true
    sed "s/^/$name: uploads: /" "$TMP/upload"
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$SERVER_PID/status")
    during=$(rss "$SERVER_PID")
    echo "$name: server:  $threads threads (handler pool 64, event loops 2), resident $during MiB under the load"

    # The clients go; the server closes their connections, then gives the
    # memory back a moment after the burst of closes.
    stop_holders
    until [ "$(fds "$SERVER_PID")" -le "$fds_before" ]; do sleep 0.5; done
    sleep 3
    after=$(rss "$SERVER_PID")
    kill "$WATCH_PID"
    wait "$WATCH_PID" 2>/dev/null || true
    WATCH_PID=""
    echo "$name: memory:  resident $before MiB before, $after MiB after the clients left" \
         "($(awk -v a="$after" -v b="$before" 'BEGIN { printf "%+.1f", a - b }') MiB)"
    sed "s/^/$name: peak:    /; s/\$/ (budget $budget)/" "$TMP/watch"
    stop_server
}

echo "$(nproc) cores, open-file limit $(ulimit -n), load average $(cut -d' ' -f1-3 /proc/loadavg)"
flood plain plain "$IDLE" "$SLOW"
flood tls tls "$IDLE" "$SLOW"
flood plain-over plain $(( OVER - SLOW )) "$SLOW"
flood tls-over tls $(( OVER - SLOW )) "$SLOW"
