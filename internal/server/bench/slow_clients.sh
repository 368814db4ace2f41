#!/bin/sh
# Benchmark, run by hand (not part of `make test`): how long a fresh client
# waits for the optimised zivudezd while another client attacks it slowly.
# One run measures REQUESTS fresh TLS connections from 127.0.0.2, one after
# another GAP_MS apart (default 40, so that the 1,000 of the default span
# the attack's trickles and the daemon's cuts of its connections), each a
# GET /api/auth/options (connect to answer), first with nothing else going
# on, then while 127.0.0.1 holds 200 connections that
# send a declared 16,000-byte body one byte every 5 s (one in four an IPP
# request, the others to the console's JSON route) and 80 that pipeline
# requests for the console's script and never read, each one the daemon
# cuts opened again. Prints p50 and p99 of both and their ratios (target:
# p99 under the attack below 100 ms). The daemon runs on the cores of CORES
# (default the first half of the machine), the clients on the others.
#
# With ADDRESSES set (and PER, default 8), the attack is instead PER
# connections from each of ADDRESSES addresses (127.0.1.1 and up) sending
# unauthenticated IPP Print-Jobs whose attributes trickle at 1,500 B/s.
#
#   internal/server/bench/slow_clients.sh [requests]
#   CORES=0-1 GAP_MS=0 internal/server/bench/slow_clients.sh 5000
#   ADDRESSES=4 PER=16 internal/server/bench/slow_clients.sh
# shellcheck source-path=SCRIPTDIR
set -eu

REQUESTS=${1:-1000}
GAP_MS=${GAP_MS:-40}
BENCH_TOOLS="openssl curl"
BENCH_BUILD=${BENCH_BUILD:-slow-bench}
# shellcheck source=daemon.sh
. "$(dirname "$0")/daemon.sh"
CLIENT="python3 $(dirname "$0")/slow_clients.py"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$TMP/key.pem" -out "$TMP/cert.pem" \
    -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
start_daemon "$TMP/data" -tls-cert "$TMP/cert.pem" -tls-key "$TMP/key.pem"
PORT=${ZADDR##*:}
BASE="https://$ZADDR"
api() { curl -sf --cacert "$TMP/cert.pem" -H "$AUTH" "$@"; }

# A paused printer open to everyone, for the attack's IPP requests.
PRINTER=$(api -X POST "$BASE/api/printers" \
    --data '{"name":"bench","uri":"socket://127.0.0.1:9","formats":["application/pdf"],"paused":true}' |
    sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
api -X PUT "$BASE/api/printers/$PRINTER/access" --data '{"public":true}' >/dev/null

$CLIENT measure "$PORT" "$TMP/cert.pem" 127.0.0.2 "$REQUESTS" "$GAP_MS" "$TMP/quiet"

# The attack holds its connections until its standard input ends.
mkfifo "$TMP/attack.in" "$TMP/attack.out"
if [ -n "${ADDRESSES:-}" ]; then
    ATTACK="$ADDRESSES x ${PER:-8} trickled Print-Jobs"
    $CLIENT trickle "$PORT" "$TMP/cert.pem" "$ADDRESSES" "${PER:-8}" "$PRINTER" <"$TMP/attack.in" >"$TMP/attack.out" &
else
    ATTACK="200 slow-body + 80 never-reading from 127.0.0.1"
    $CLIENT attack "$PORT" "$TMP/cert.pem" 127.0.0.1 200 80 "$PRINTER" <"$TMP/attack.in" >"$TMP/attack.out" &
fi
PIDS="$PIDS $!"
ATTACK_PID=$!
exec 7>"$TMP/attack.in" 6<"$TMP/attack.out"
read -r ready <&6
[ "$ready" = ready ] || { echo "the attack did not start" >&2; exit 1; }
cpu0=$(cpu_seconds "$DAEMON_PID")
$CLIENT measure "$PORT" "$TMP/cert.pem" 127.0.0.2 "$REQUESTS" "$GAP_MS" "$TMP/attacked"
cpu1=$(cpu_seconds "$DAEMON_PID")
exec 7>&-
read -r reopened <&6
wait "$ATTACK_PID"

# The q-th quantile of a file of numbers, the nearest rank.
quantile() { # file q
    sort -n "$1" | awk -v q="$2" '{ v[NR] = $1 } END { r = int(q * NR + 0.999999); print v[r < 1 ? 1 : r] }'
}
awk -v n="$REQUESTS" -v q50="$(quantile "$TMP/quiet" 0.5)" -v q99="$(quantile "$TMP/quiet" 0.99)" \
    -v a50="$(quantile "$TMP/attacked" 0.5)" -v a99="$(quantile "$TMP/attacked" 0.99)" \
    -v cpu="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" -v reopened="${reopened#reopened }" \
    -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v attack="$ATTACK" 'BEGIN {
    printf "fresh GET /api/auth/options over TLS from 127.0.0.2, %d one after another (load %s):\n", n, load
    printf "  without the attack:  p50 %.1f ms  p99 %.1f ms\n", q50, q99
    printf "  under the attack:    p50 %.1f ms  p99 %.1f ms  (%s, %d cut and opened again; zivudezd %.2f CPU s)\n", a50, a99, attack, reopened, cpu
    printf "  ratio:               p50 %.2f  p99 %.2f  (target: p99 under the attack < 100 ms)\n", a50 / q50, a99 / q99
}'
