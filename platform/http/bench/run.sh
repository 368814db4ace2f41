#!/bin/sh
# Benchmark, run by hand (not part of `make test`): wrk against a small GET
# route of our server and against nginx serving a small static file, same
# machine, same run, 64 connections each. Prints requests per second, the
# 99th-percentile latency and our share of nginx's rate.
#
#   platform/http/bench/run.sh [seconds]
set -eu

SECONDS_EACH=${1:-10}
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=$ROOT/build/http-bench

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j3 --target http_bench_server >/dev/null

TMP=$(mktemp -d)
chmod 755 "$TMP"
SERVER_PID=""
NGINX_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

# Our server: it prints its address and serves until its input closes.
mkfifo "$TMP/in"
"$BUILD/bin/http_bench_server" 127.0.0.1:0 <"$TMP/in" >"$TMP/addr" &
SERVER_PID=$!
exec 3>"$TMP/in"
while [ ! -s "$TMP/addr" ]; do sleep 0.1; done
OURS=$(head -n1 "$TMP/addr")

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

run() {
    wrk -t4 -c64 -d"${SECONDS_EACH}s" --latency "$1" >"$TMP/wrk.out"
    [ -n "${VERBOSE:-}" ] && cat "$TMP/wrk.out"
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out")
    p99=$(awk '$1 == "99%" {print $2}' "$TMP/wrk.out")
    printf '%-8s %12s req/s   p99 %s\n' "$2" "$rps" "$p99"
    echo "$rps" >"$TMP/$2.rps"
}

echo "wrk -t4 -c64 -d${SECONDS_EACH}s, $(nproc) cores"
run "http://$OURS/hello" zivudez
run "http://127.0.0.1:$PORT/hello" nginx
awk -v a="$(cat "$TMP/zivudez.rps")" -v b="$(cat "$TMP/nginx.rps")" \
    'BEGIN { printf "ratio    %.2f of nginx'"'"'s requests per second\n", a / b }'
