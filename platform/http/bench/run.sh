#!/bin/sh
# Benchmark, run by hand (not part of `make test`), on the main daemon's
# server settings:
# 1. wrk against a small GET route of our server, of the thread-per-connection
#    server it replaced (commit af8b53e, or $OLD_SERVER, built in a temporary
#    worktree, removed afterwards) and against nginx serving a small static
#    file, same machine, same run, 64 connections each. The machine is
#    shared, so the three take turns for several rounds (the order reversed
#    every other round) and the medians count: requests per second, the
#    99th-percentile latency, our rate as a share of the old server's
#    (target: at least 1) and of nginx's.
#    The same beside the whole front door: the optimised zivudezd answering
#    GET /api/auth/options (security headers, origin checks, routing, JSON),
#    printed as a share of nginx's static-file rate (target: at least 0.5).
# 2. flood.sh: 10,000 idle keep-alive connections and 2,000 slow ones held
#    open against our server, plain and over TLS, with fresh requests and
#    uploads beside them (targets there).
#
#   platform/http/bench/run.sh [seconds] [idle] [slow] [rounds]
set -eu

SECONDS_EACH=${1:-10}
IDLE=${2:-10000}
SLOW=${3:-2000}
ROUNDS=${4:-5}
OLD_SERVER=${OLD_SERVER:-af8b53e}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=$ROOT/build/http-bench

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j3 --target http_bench_server zivudezd >/dev/null

TMP=$(mktemp -d)
chmod 755 "$TMP"
SERVER_PID=""
OLD_PID=""
NGINX_PID=""
DAEMON_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -n "$OLD_PID" ] && kill "$OLD_PID" 2>/dev/null || true
    git -C "$ROOT" worktree remove --force "$TMP/old" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

# The old server's benchmark program, optimised, from a worktree of its own.
git -C "$ROOT" worktree add --detach "$TMP/old" "$OLD_SERVER" >/dev/null 2>&1
cmake -S "$TMP/old" -B "$TMP/old/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$TMP/old/build" -j3 --target http_bench_server >/dev/null
cp "$TMP/old/build/bin/http_bench_server" "$TMP/old_bench_server"
git -C "$ROOT" worktree remove --force "$TMP/old"

# A benchmark server prints its address and serves until its input closes.
start_server() {  # binary name fd
    mkfifo "$TMP/in.$2"
    "$1" 127.0.0.1:0 <"$TMP/in.$2" >"$TMP/addr.$2" &
    eval "exec $3>\"$TMP/in.$2\""
    while [ ! -s "$TMP/addr.$2" ]; do sleep 0.1; done
}
start_server "$BUILD/bin/http_bench_server" ours 3
SERVER_PID=$!
OURS=$(head -n1 "$TMP/addr.ours")
start_server "$TMP/old_bench_server" old 4
OLD_PID=$!
OLD=$(head -n1 "$TMP/addr.old")

# nginx on a free loopback port with a private prefix.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$TMP/www" "$TMP/logs"
printf 'Hello, world!\n' >"$TMP/www/hello"
USER_LINE=""
[ "$(id -u)" -eq 0 ] && USER_LINE="user nobody nogroup;"
cat >"$TMP/nginx.conf" <<CONF
$USER_LINE
worker_processes auto;
pid $TMP/nginx.pid;
error_log $TMP/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    default_type text/plain;
    server {
        listen 127.0.0.1:$PORT;
        root $TMP/www;
    }
}
CONF
/usr/sbin/nginx -p "$TMP" -c "$TMP/nginx.conf" -e "$TMP/logs/error.log" -g 'daemon off;' &
NGINX_PID=$!
until curl -sf "http://127.0.0.1:$PORT/hello" >/dev/null 2>&1; do sleep 0.1; done
curl -sf "http://$OURS/hello" >/dev/null
curl -sf "http://$OLD/hello" >/dev/null

# One wrk run: its rate and p99 (in ms) appended to $TMP/<name>.runs.
run() {  # url name
    wrk -t4 -c64 -d"${SECONDS_EACH}s" --latency "$1" >"$TMP/wrk.out"
    [ -n "${VERBOSE:-}" ] && cat "$TMP/wrk.out"
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out")
    p99=$(awk '$1 == "99%" { v = $2; u = v; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u);
                             f = u == "us" ? 0.001 : u == "s" ? 1000 : 1; printf "%.3f", v * f }' "$TMP/wrk.out")
    [ -n "${VERBOSE:-}" ] && echo "$2 $rps req/s p99 ${p99}ms"
    echo "$rps $p99" >>"$TMP/$2.runs"
}
median() {  # file column
    sort -n -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
report() {  # name
    printf '%-8s %12.0f req/s   p99 %sms   (median of %d)\n' "$1" "$(median "$TMP/$1.runs" 1)" \
        "$(median "$TMP/$1.runs" 2)" "$(wc -l <"$TMP/$1.runs")"
}

echo "wrk -t4 -c64 -d${SECONDS_EACH}s, $(nproc) cores, $ROUNDS rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
i=1
while [ "$i" -le "$ROUNDS" ]; do
    if [ $((i % 2)) -eq 1 ]; then
        run "http://$OURS/hello" zivudez
        run "http://$OLD/hello" old
        run "http://127.0.0.1:$PORT/hello" nginx
    else
        run "http://127.0.0.1:$PORT/hello" nginx
        run "http://$OLD/hello" old
        run "http://$OURS/hello" zivudez
    fi
    i=$((i + 1))
done
report zivudez
report old
report nginx
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
ours_rps=$(median "$TMP/zivudez.runs" 1)
awk -v a="$ours_rps" -v b="$(median "$TMP/old.runs" 1)" \
    'BEGIN { printf "ratio    %.2f of the old server'"'"'s requests per second (target: at least 1)\n", a / b }'
awk -v a="$ours_rps" -v b="$(median "$TMP/nginx.runs" 1)" \
    'BEGIN { printf "ratio    %.2f of nginx'"'"'s requests per second\n", a / b }'
echo "$(median "$TMP/nginx.runs" 1)" >"$TMP/nginx.rps"
kill "$OLD_PID"
wait "$OLD_PID" 2>/dev/null || true
OLD_PID=""

# The whole front door of the optimised daemon on a fresh data directory.
ZIVUDEZ_TOKEN=$(python3 -c 'import secrets; print(secrets.token_hex(32))') \
    "$BUILD/bin/zivudezd" -preload-ppds=false -listen 127.0.0.1:0 -data "$TMP/daemon" 2>"$TMP/daemon.log" &
DAEMON_PID=$!
until grep -q 'msg="Zivudez listening"' "$TMP/daemon.log" 2>/dev/null; do sleep 0.1; done
DAEMON=$(sed -n 's/.*msg="Zivudez listening" address=\([^ ]*\).*/\1/p' "$TMP/daemon.log")
curl -sf "http://$DAEMON/api/auth/options" >/dev/null
run "http://$DAEMON/api/auth/options" frontdoor
report frontdoor
awk -v a="$(median "$TMP/frontdoor.runs" 1)" -v b="$(cat "$TMP/nginx.rps")" \
    'BEGIN { printf "ratio    %.2f of nginx'"'"'s requests per second (front door)\n", a / b }'
kill "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null || true
DAEMON_PID=""

# 2. Waiting connections held open, then fresh requests and uploads beside
# them, plain and over TLS.
kill "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
BENCH_SERVER="$BUILD/bin/http_bench_server" "$ROOT/platform/http/bench/flood.sh" "$IDLE" "$SLOW"
