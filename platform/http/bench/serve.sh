# shellcheck shell=sh disable=SC2034 # HOLD, addr: used by the sourcing benchmark
# Sourced by this directory's load benchmarks: the bench server built (or
# BENCH_SERVER), a temporary directory with a self-signed certificate for
# 127.0.0.1, and the server and hold.py's client processes started and
# stopped.
#   start_server plain|tls   # sets SERVER_PID and addr; SERVER (default
#                            # $BENCH_SERVER) is the binary started
#   HOLD_PIDS="$HOLD_PIDS $!"  # a hold.py process started, ended by stop_holders
#   stop_holders; stop_server; end_bench (the scripts' trap)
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
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null

stop_holders() {
    for pid in $HOLD_PIDS; do kill "$pid" 2>/dev/null || true; done
    for pid in $HOLD_PIDS; do wait "$pid" 2>/dev/null || true; done
    HOLD_PIDS=""
}

# The server reads its standard input until it ends, and writes its address
# (and its connection budget) on its first lines.
start_server() { # plain|tls
    rm -f "$TMP/addr" "$TMP/in"
    mkfifo "$TMP/in"
    if [ "$1" = tls ]; then
        "${SERVER:-$BENCH_SERVER}" 127.0.0.1:0 "$TMP/cert.pem" "$TMP/key.pem" <"$TMP/in" >"$TMP/addr" &
    else
        "${SERVER:-$BENCH_SERVER}" 127.0.0.1:0 <"$TMP/in" >"$TMP/addr" &
    fi
    SERVER_PID=$!
    exec 3>"$TMP/in"
    # The server's shell makes the file, maybe after this one gets here.
    while [ ! -f "$TMP/addr" ] || [ "$(wc -l <"$TMP/addr")" -lt 2 ]; do sleep 0.1; done
    addr=$(sed -n 1p "$TMP/addr")
}

stop_server() {
    exec 3>&-
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
}

end_bench() {
    stop_holders
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$TMP"
}
