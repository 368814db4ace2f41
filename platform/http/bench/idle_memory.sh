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
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
HOLD=$ROOT/platform/http/bench/hold.py
if [ -z "${BENCH_SERVER:-}" ]; then
    BUILD=$ROOT/build/http-bench
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD" -j3 --target http_bench_server >/dev/null
    BENCH_SERVER=$BUILD/bin/http_bench_server
fi
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

TMP=$(mktemp -d)
SERVER_PID=""
HOLD_PIDS=""
cleanup() {
    for pid in $HOLD_PIDS; do kill "$pid" 2>/dev/null || true; done
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

measure() { # label server
    rm -f "$TMP/addr" "$TMP/in" "$TMP"/hold.*
    mkfifo "$TMP/in"
    "$2" 127.0.0.1:0 "$TMP/cert.pem" "$TMP/key.pem" <"$TMP/in" >"$TMP/addr" &
    SERVER_PID=$!
    exec 3>"$TMP/in"
    while [ ! -f "$TMP/addr" ] || [ "$(wc -l <"$TMP/addr")" -lt 2 ]; do sleep 0.1; done
    addr=$(sed -n 1p "$TMP/addr")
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
    for pid in $HOLD_PIDS; do kill "$pid" 2>/dev/null || true; done
    for pid in $HOLD_PIDS; do wait "$pid" 2>/dev/null || true; done
    HOLD_PIDS=""
    exec 3>&-
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
}

echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
measure this "$BENCH_SERVER"
[ -z "${BASELINE:-}" ] || measure baseline "$BASELINE"
