#!/bin/sh
# Benchmark, run by hand (not part of `make test`): the console's script
# (GET /assets/app.js) and sign-in page (GET /login) of the optimised
# zivudezd at 64 keep-alive connections from one client address, the same
# from 64 addresses (each connection bound to its own address of the
# loopback range by a small preload shim, built here), and nginx serving the
# same bytes as static files with as many workers as the servers' cores.
# The daemon and nginx take turns on the cores of CORES (default the first
# half of the machine), wrk runs on the others, for ROUNDS rounds; the
# medians count. Prints requests per second and the ratios (targets: one
# address at least 0.8 of 64 addresses, and at least 0.8 of nginx).
#
#   internal/server/bench/static.sh [seconds] [rounds]
#   BENCH_BUILD=release BENCH_TYPE=RelWithDebInfo internal/server/bench/static.sh
# shellcheck source-path=SCRIPTDIR
set -eu

SECONDS_EACH=${1:-10}
ROUNDS=${2:-3}
BENCH_TOOLS="wrk curl cc"
BENCH_BUILD=${BENCH_BUILD:-static-bench}
[ -x /usr/sbin/nginx ] || { echo "nginx is not installed" >&2; exit 1; }
# shellcheck source=daemon.sh
. "$(dirname "$0")/daemon.sh"

FROM=$(from_addresses 64)
start_daemon
# nginx's workers run as another user.
chmod 755 "$TMP"
mkdir -p "$TMP/www/assets"
curl -sf "$BASE/assets/app.js" -o "$TMP/www/assets/app.js"
curl -sf "$BASE/login" -o "$TMP/www/login"
chmod -R a+rX "$TMP/www"
WORKERS=$(cores_of "$CORES" | wc -l)
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$TMP/nginx.conf" <<EOF
worker_processes $WORKERS;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $TMP/nginx.body;
  proxy_temp_path $TMP/nginx.proxy;
  fastcgi_temp_path $TMP/nginx.fastcgi;
  uwsgi_temp_path $TMP/nginx.uwsgi;
  scgi_temp_path $TMP/nginx.scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/www;
    location = /login { default_type text/html; }
  }
}
EOF
serve /usr/sbin/nginx -c "$TMP/nginx.conf" &
PIDS="$PIDS $!"
tries=0
until curl -sf "http://127.0.0.1:$NGINX_PORT/login" >/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { cat "$TMP/nginx.err" >&2; exit 1; }
    sleep 0.1
done

# One wrk run's requests per second.
rate() { # url [preload]
    if [ -n "${2:-}" ]; then
        LD_PRELOAD=$2 wrk -t 4 -c 64 -d "${SECONDS_EACH}s" "$1"
    else
        wrk -t 4 -c 64 -d "${SECONDS_EACH}s" "$1"
    fi | awk '/^Requests\/sec:/ { print $2 }'
}

for round in $(seq "$ROUNDS"); do
    for path in /assets/app.js /login; do
        name=$(echo "$path" | tr -c 'a-z\n' '_')
        rate "$BASE$path" >>"$TMP/one$name"
        rate "$BASE$path" "$FROM" >>"$TMP/many$name"
        rate "http://127.0.0.1:$NGINX_PORT$path" >>"$TMP/nginx$name"
    done
    echo "round $round of $ROUNDS done"
done
for path in /assets/app.js /login; do
    name=$(echo "$path" | tr -c 'a-z\n' '_')
    one=$(median "$TMP/one$name" 1)
    many=$(median "$TMP/many$name" 1)
    nginx=$(median "$TMP/nginx$name" 1)
    awk -v p="$path" -v o="$one" -v m="$many" -v n="$nginx" 'BEGIN {
        printf "%s at 64 connections: one address %.0f/s, 64 addresses %.0f/s, nginx %.0f/s; one/64 addresses %.2f (target 0.8), one/nginx %.2f (target 0.8)\n",
            p, o, m, n, o / m, o / n }'
done
