#!/bin/sh
# Benchmark, run by hand (not part of `make test`): one 100 MiB PDF upload
# through POST /api/jobs of the optimised zivudezd on SQLite, against the
# raw rate at which the same disk takes 100 MiB written and synced (dd with
# conv=fsync, into the same data directory, in the same run). Prints both
# rates, their ratio (target: at least 0.8), the CPU seconds each side used
# and how far the daemon's resident memory rose above its level before the
# upload (target: under 16 MiB), sampled every 10 ms while the upload runs.
# The daemon and dd run on the cores of CORES (default the first half of the
# machine), curl on the others.
#
#   internal/server/bench/upload.sh [runs]
# shellcheck source-path=SCRIPTDIR
set -eu

RUNS=${1:-3}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
BENCH_BUILD=${BENCH_BUILD:-upload-bench}
# shellcheck source=daemon.sh
. "$(dirname "$0")/daemon.sh"
start_daemon "$TMP/data"

# A paused raw printer open to everyone: the job stays in the spool.
PRINTER=$(curl -sf -H "$AUTH" -X POST "$BASE/api/printers" \
    --data '{"name":"bench","uri":"socket://127.0.0.1:9","formats":["application/pdf"],"paused":true}' |
    sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
curl -sf -H "$AUTH" -X PUT "$BASE/api/printers/$PRINTER/access" --data '{"public":true}' >/dev/null

# The document, in the page cache before it is sent. curl streams it (-T)
# as a client sending a file does; --data-binary would first read all of it
# into curl's memory, and that time would count against the upload.
{ printf '%%PDF-1.7\n'; head -c $((104857600 - 9)) /dev/urandom; } >"$TMP/doc.pdf"
cat "$TMP/doc.pdf" >/dev/null

rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$DAEMON_PID/status"; }
now_ns() { date +%s%N; }

run=1
while [ "$run" -le "$RUNS" ]; do
    # The disk's raw rate: 100 MiB written and synced beside the spool.
    children_cpu "$TMP/dd.cpu0"
    start=$(now_ns)
    serve dd if="$TMP/doc.pdf" of="$TMP/data/raw.bin" bs=1M conv=fsync status=none
    raw_ns=$(( $(now_ns) - start ))
    children_cpu "$TMP/dd.cpu1"
    dd_cpu=$(awk -v a="$(cat "$TMP/dd.cpu0")" -v b="$(cat "$TMP/dd.cpu1")" 'BEGIN { print b - a }')
    rm -f "$TMP/data/raw.bin"

    before=$(rss_kib)
    ( peak=0
      while :; do
          r=$(rss_kib); [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$TMP/peak"
          sleep 0.01
      done ) &
    SAMPLER_PID=$!
    PIDS="$PIDS $SAMPLER_PID"
    cpu0=$(cpu_seconds "$DAEMON_PID")
    start=$(now_ns)
    status=$(curl -s -o "$TMP/answer" -w '%{http_code}' -H "$AUTH" -H 'Content-Type: application/pdf' \
        -X POST -T "$TMP/doc.pdf" "$BASE/api/jobs?printer=$PRINTER&title=bench")
    upload_ns=$(( $(now_ns) - start ))
    cpu1=$(cpu_seconds "$DAEMON_PID")
    kill "$SAMPLER_PID" 2>/dev/null || true
    wait "$SAMPLER_PID" 2>/dev/null || true
    peak=$(cat "$TMP/peak" 2>/dev/null || echo "$before")
    [ "$status" = 201 ] || { echo "upload answered $status: $(cat "$TMP/answer")" >&2; exit 1; }

    awk -v raw="$raw_ns" -v up="$upload_ns" -v before="$before" -v peak="$peak" -v run="$run" \
        -v zcpu="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" -v dcpu="$dd_cpu" 'BEGIN {
        mib = 100
        printf "run %d: raw disk %.0f MiB/s (dd %.2f CPU s), upload %.0f MiB/s (zivudezd %.2f CPU s), ratio %.2f (target >= 0.8); RSS %.1f -> %.1f MiB, +%.1f MiB (target < 16)\n",
            run, mib / (raw / 1e9), dcpu, mib / (up / 1e9), zcpu, raw / up, before / 1024, peak / 1024, (peak - before) / 1024
    }'
    echo "$raw_ns $upload_ns $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }') $dd_cpu" >>"$TMP/times"
    run=$((run + 1))
done

# The disk's rate varies from run to run on a shared machine: the medians of
# both series give the figure to quote.
awk -v raw="$(median "$TMP/times" 1)" -v up="$(median "$TMP/times" 2)" -v runs="$RUNS" \
    -v zcpu="$(median "$TMP/times" 3)" -v dcpu="$(median "$TMP/times" 4)" 'BEGIN {
    printf "median of %d runs: raw disk %.0f MiB/s (dd %.2f CPU s), upload %.0f MiB/s (zivudezd %.2f CPU s), ratio %.2f (target >= 0.8)\n",
        runs, 100 / (raw / 1e9), dcpu, 100 / (up / 1e9), zcpu, raw / up
}'
