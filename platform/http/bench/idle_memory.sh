#!/bin/sh
# Benchmark, run by hand (not part of `make test`): the resident memory an
# idle keep-alive TLS connection costs the server, on the main daemon's
# server settings. The server is warmed by a few requests, then STEP idle
# connections (one request each, then kept open; hold.py idle) are added
# STEPS times from addresses 127.0.0.2 and up; after each step the growth of
# the server's resident memory per connection added is printed, and at the
# end the slope from the first step to the last (fixed costs that come with
# the first connections, such as a loop's reactor state, are left out).
# Target: at most 15 KB a connection. With BASELINE set to another build's
# http_bench_server, that build is measured the same way in the same run.
#
#   platform/http/bench/idle_memory.sh [step] [steps]
#   BASELINE=/tmp/wt-old/build/release/bin/http_bench_server platform/http/bench/idle_memory.sh
#
# BENCH_SERVER: a built http_bench_server to use; otherwise one is built
# optimised under build/http-bench.
set -eu

STEP=${1:-1000}
STEPS=${2:-3}
# shellcheck source-path=SCRIPTDIR source=serve.sh
. "$(dirname "$0")/serve.sh"
trap end_bench EXIT INT TERM

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

measure() { # label server
    rm -f "$TMP"/hold.*
    SERVER=$2 start_server tls
    python3 "$HOLD" --tls fresh "$addr" 64 4 >/dev/null
    sleep 1
    first=""
    prev=$(rss "$SERVER_PID")
    for i in $(seq "$STEPS"); do
        python3 "$HOLD" --tls --source "127.0.0.$((i + 1))" idle "$addr" "$STEP" >"$TMP/hold.$i" 2>&1 &
        HOLD_PIDS="$HOLD_PIDS $!"
        until grep -qs '^ready' "$TMP/hold.$i"; do
            if grep -qs Error "$TMP/hold.$i"; then cat "$TMP/hold.$i" >&2; exit 1; fi
            sleep 0.2
        done
        sleep 2
        now=$(rss "$SERVER_PID")
        [ -n "$first" ] || first=$now
        echo "$1: $((i * STEP)) idle TLS connections: resident $((now / 1024)) MiB," \
            "$(((now - prev) * 1024 / STEP)) B a connection for these $STEP"
        prev=$now
    done
    [ "$STEPS" -lt 2 ] || echo "$1: $(((prev - first) * 1024 / ((STEPS - 1) * STEP))) B an idle TLS connection" \
        "from $STEP to $((STEPS * STEP)) (target: at most 15 KB)"
    stop_holders
    stop_server
}

echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
measure this "$BENCH_SERVER"
[ -z "${BASELINE:-}" ] || measure baseline "$BASELINE"
