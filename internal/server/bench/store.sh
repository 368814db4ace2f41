#!/bin/sh
# Benchmark, run by hand (not part of `make test`): the optimised zivudezd as
# its job store grows, beside a private cupsd in the same run.
#
# For each size (SQLite: 1,000, 10,000, 100,000 and 1,000,000 jobs; then
# PostgreSQL at 100,000) a store is made by the daemon, stopped, and filled
# by direct SQL: the newest jobs (up to 100,000) queued on a paused printer,
# the rest submitted on another, owned by up to 50 users so that each owns
# at least 200 (the length of a list), two events each. Then,
# with the daemon started on it:
#   - GET /api/jobs as the administrator (median ms, one kept-alive
#     connection), IPP Get-Jobs of the paused printer, GET of one old job's
#     history;
#   - the idle daemon's CPU over 10 s (share of one core);
#   - IPP Print-Job of a 10 KB PDF to the paused printer at 1 and 16
#     connections (jobs/s, posted by wrk, as a Python client tops out near
#     cupsd's rate), in $ROUNDS rounds that alternate with the same runs on
#     a fresh store of the same back end (the paused printer alone), medians
#     reported; and fsync+fdatasync calls per job at 16 (perf's syscall
#     tracepoints). Each of these runs has a new copy of its store, so that
#     every round measures the filled store as filled, not one grown by the
#     jobs of the rounds before it;
# and, the daemon stopped, the store's own reads (queue_scale_bench): the
# 200 newest jobs, one user's 200 newest (the API's list for a user, which
# needs a directory server over HTTP), one history and an idle claim.
# Beside them: kept-alive GET /api/jobs and /assets/app.js, a fresh TLS
# connection's handshake and first answer, and cupsd (its own directories,
# loopback, one stopped queue, default non-durable settings) sent Print-Jobs
# by wrk at 16 connections (its intake rate; each of $ROUNDS rounds on a new
# cupsd, alternating with a fresh zivudezd store), filled up to 10,000 jobs
# and then asked Get-Jobs (limit 200). Each of those rounds also runs what
# the disk allows at that moment: the two syncs of a durable intake, a new
# document's and then a log's, in a bare loop of 16 threads.
#
#   internal/server/bench/store.sh [seconds per intake run]
#   SIZES="1000 100000" PG_SIZE=0 internal/server/bench/store.sh   # fewer sizes, no PostgreSQL
#   SIZES= PG_SIZE=0 ROUNDS=5 internal/server/bench/store.sh   # intake beside cupsd alone
#   BENCH_BUILD=release BENCH_TYPE=RelWithDebInfo internal/server/bench/store.sh   # an existing build
set -eu

SECS=${1:-5}
SIZES=${SIZES-"1000 10000 100000 1000000"}
PG_SIZE=${PG_SIZE:-100000}
ROUNDS=${ROUNDS:-3}
PGBIN=/usr/lib/postgresql/15/bin

for tool in python3 curl sqlite3 psql perf openssl wrk; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
BENCH_BUILD=${BENCH_BUILD:-store-bench}
. "$(dirname "$0")/daemon.sh"
. "$(dirname "$0")/cupsd.sh"
cmake --build "$BUILD" -j3 --target queue_scale_bench >/dev/null
chmod 755 "$TMP"
CLIENT="python3 $(dirname "$0")/store_client.py"
PAUSED=b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0
OTHER=c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0
RESULTS=$TMP/results
: >"$RESULTS"
result() { echo "$*" >>"$RESULTS"; echo "  $*"; }

# The fill, in the daemon's SQL dialect; psql and sqlite3 differ only in the
# row source and the text functions, given as arguments.
fill_sql() { # rows-from hex-id two-digit-owner nine-digits jobs backlog
    cat <<EOF
INSERT INTO printers(id,name,uri,formats,paused) VALUES('$PAUSED','held','socket://127.0.0.1:9','["application/pdf"]',1),
  ('$OTHER','done','socket://127.0.0.1:9','["application/pdf"]',0);
INSERT INTO jobs(id,printer_id,owner,title,format,size,state,created_at,updated_at)
  SELECT $2, CASE WHEN i>$5-$6 THEN '$PAUSED' ELSE '$OTHER' END, 'user'||$3||'@corp.example', 'report',
         'application/pdf', 10240, CASE WHEN i>$5-$6 THEN 'queued' ELSE 'submitted' END,
         '2026-01-01T00:00:00.'||$4||'Z', '2026-01-01T00:00:00.'||$4||'Z' FROM $1;
INSERT INTO ipp_jobs(job_id) SELECT id FROM jobs ORDER BY created_at,id;
INSERT INTO events(job_id,state,detail,at) SELECT id,'queued','accepted',created_at FROM jobs ORDER BY created_at;
INSERT INTO events(job_id,state,detail,at) SELECT id,state,'delivered',updated_at FROM jobs WHERE state='submitted'
  ORDER BY created_at;
EOF
}
# Owners: 50, or fewer in a small store so that each owns at least 200.
owners() { # jobs
    o=$(($1 / 200)); echo $((o < 1 ? 1 : o > 50 ? 50 : o))
}
fill_sqlite() { # data jobs backlog
    { echo "PRAGMA journal_mode=WAL; BEGIN;"
      fill_sql "(WITH RECURSIVE n(i) AS (SELECT 1 WHERE $2>0 UNION ALL SELECT i+1 FROM n WHERE i<$2) SELECT i FROM n)" \
          "printf('%032x',i)" "printf('%02d',i%$(owners "$2"))" "printf('%09d',i*10+1)" "$2" "$3"
      echo "COMMIT;"; } | sqlite3 "$1/queue.db" >/dev/null
}
fill_postgres() { # database jobs backlog
    { echo "SET search_path TO zivudez_queue; BEGIN;"
      fill_sql "generate_series(1,$2) AS g(i)" "lpad(to_hex(i),32,'0')" "lpad((i%$(owners "$2"))::text,2,'0')" \
          "lpad((i*10+1)::text,9,'0')" "$2" "$3"
      echo "COMMIT; ANALYZE;"; } | psql -q -h 127.0.0.1 -p "$PGPORT" -U postgres "$1" >/dev/null
}

# One core's share used by the daemon over 10 s.
idle_cpu() {
    sleep 2
    a=$(awk '{ print $14 + $15 }' "/proc/$DAEMON_PID/stat")
    sleep 10
    b=$(awk '{ print $14 + $15 }' "/proc/$DAEMON_PID/stat")
    awk -v a="$a" -v b="$b" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f\n", (b - a) / hz / 10 * 100 }'
}

zhost() { echo "${ZADDR%:*}"; }
zport() { echo "${ZADDR##*:}"; }
zipp() { echo "/ipp/printers/$PAUSED"; }
zuri() { echo "ipp://$ZADDR/ipp/printers/$PAUSED"; }

# IPP Print-Jobs of a 10 KB PDF posted by wrk, which checks the IPP status
# of every answer: "jobs/s jobs". What earlier runs left unwritten is
# synced first, so that its write-back does not fall into this run.
wrk_submit() { # address path uri auth connections seconds
    $CLIENT body "$3" "$TMP/print.bin"
    sync
    out=$(BODY="$TMP/print.bin" AUTH="$4" wrk -t "$(( $5 < 4 ? $5 : 4 ))" -c "$5" -d "$6s" \
        -s "$(dirname "$0")/ipp_post.lua" "http://$1$2")
    bad=$(echo "$out" | sed -n 's/^BAD \([0-9]*\)$/\1/p')
    [ "$bad" = 0 ] || { echo "$out" >&2; echo "$bad answers were not successful-ok" >&2; exit 1; }
    echo "$(echo "$out" | sed -n 's/^Requests\/sec:[[:space:]]*\([0-9.]*\).*/\1/p')" \
        "$(echo "$out" | sed -n 's/^[[:space:]]*\([0-9]*\) requests in .*/\1/p')"
}

# Intake at 1 and 16 connections on the daemon started last, appended to a
# file as one line "c1 c16".
intake_round() { # file
    r1=$(wrk_submit "$ZADDR" "$(zipp)" "$(zuri)" "Bearer $TOKEN" 1 "$SECS" | cut -d' ' -f1)
    r16=$(wrk_submit "$ZADDR" "$(zipp)" "$(zuri)" "Bearer $TOKEN" 16 "$SECS" | cut -d' ' -f1)
    echo "$r1 $r16" >>"$1"
}

# fsync+fdatasync calls per job at 16 connections on the daemon started last.
syncs_per_job() {
    # The kernel's syscall tracepoints count without stopping the daemon.
    perf stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync -p "$DAEMON_PID" -o "$TMP/perf" &
    PERF=$!
    sleep 1
    jobs=$(wrk_submit "$ZADDR" "$(zipp)" "$(zuri)" "Bearer $TOKEN" 16 "$SECS" | cut -d' ' -f2)
    kill -INT "$PERF"
    wait "$PERF" 2>/dev/null || true
    syncs=$(awk -F, '/sys_enter_f/ { n += $1 } END { print n + 0 }' "$TMP/perf")
    awk -v s="$syncs" -v j="$jobs" 'BEGIN { printf "%.2f", s / j }'
}

# The median over rounds of the first file's rate divided by the second's,
# each file a line a round with the rate first.
median_ratio() { # file file
    awk 'NR == FNR { rate[FNR] = $1; next } { print rate[FNR] / $1 }' "$1" "$2" >"$TMP/ratios"
    median "$TMP/ratios" 1
}

# A fresh SQLite store: the paused printer alone, kept as a template that
# each round copies.
mkdir -p "$TMP/template"
start_daemon "$TMP/template"
stop_daemon
fill_sqlite "$TMP/template" 0 0
# A round's copy of a store, done with: its SQLite database goes at once
# (one large file, cheap to remove, and the disk may not hold many); its
# documents are retired.
drop_copy() { # copy
    rm -f "$1"/queue.db*
    retire "$1"
}
# A copy of a SQLite store for one round, in place of the last one.
copy_sqlite() { # store copy
    drop_copy "$2"
    cp -a "$1" "$2"
}
fresh_sqlite() { # data directory
    copy_sqlite "$TMP/template" "$1"
}

# Lists, idle CPU, then $ROUNDS rounds of intake alternating between a fresh
# store (made by the command given) and a copy of this one (made by the
# other), and syncs per job on a last copy.
measure() { # label data fresh-command copy-command [dsn file]
    # Names of their own: start_daemon sets $data.
    label=$1
    here=$2
    fresh=$3
    copy=$4
    dsn=${5:-}
    with_dsn() { if [ -n "$dsn" ]; then echo -postgres-dsn-file "$1"; fi; }
    # The fill's write-back (a gigabyte at a million jobs) is done first, so
    # that it does not fall into the reads measured.
    sync
    # shellcheck disable=SC2046
    start_daemon "$here" $(with_dsn "$dsn")
    oldest=$(printf '%032x' 1)
    result "$label api_jobs_admin_ms $($CLIENT get "$(zhost)" "$(zport)" /api/jobs "Bearer $TOKEN" 51)"
    result "$label ipp_get_jobs_ms $($CLIENT getjobs "$(zhost)" "$(zport)" "$(zipp)" "$(zuri)" "Bearer $TOKEN" 51)"
    result "$label history_ms $($CLIENT get "$(zhost)" "$(zport)" "/api/jobs/$oldest/events" "Bearer $TOKEN" 51)"
    result "$label idle_cpu_pct $(idle_cpu)"
    stop_daemon
    : >"$TMP/fresh.rounds"
    : >"$TMP/here.rounds"
    for _ in $(seq "$ROUNDS"); do
        $fresh "$TMP/fresh"
        # shellcheck disable=SC2046
        start_daemon "$TMP/fresh" $(with_dsn "$TMP/dsn.fresh")
        intake_round "$TMP/fresh.rounds"
        stop_daemon
        $copy "$here" "$TMP/round"
        # shellcheck disable=SC2046
        start_daemon "$TMP/round" $(with_dsn "$TMP/dsn.round")
        intake_round "$TMP/here.rounds"
        stop_daemon
    done
    $copy "$here" "$TMP/round"
    # shellcheck disable=SC2046
    start_daemon "$TMP/round" $(with_dsn "$TMP/dsn.round")
    result "$label syncs_per_job_c16 $(syncs_per_job)"
    stop_daemon
    drop_copy "$TMP/round"
    result "$label fresh_intake_c1 $(median "$TMP/fresh.rounds" 1)"
    result "$label fresh_intake_c16 $(median "$TMP/fresh.rounds" 2)"
    result "$label intake_c1 $(median "$TMP/here.rounds" 1)"
    result "$label intake_c16 $(median "$TMP/here.rounds" 2)"
    "$BUILD/internal/queue/queue_scale_bench" "$here" "$dsn" | sed "s/^/$label /" >>"$RESULTS"
    tail -4 "$RESULTS" | sed 's/^/  /'
}

echo "$(nproc) cores, load average before $(cut -d' ' -f1-3 /proc/loadavg)"

# --- kept-alive routes and TLS on a fresh store.
echo "fresh store"
fresh_sqlite "$TMP/fresh"
start_daemon "$TMP/fresh"
result "fresh keepalive_assets_app_js_ms $($CLIENT get "$(zhost)" "$(zport)" /assets/app.js - 51)"
result "fresh idle_cpu_pct $(idle_cpu)"
stop_daemon
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null
chmod 600 "$TMP/key.pem"
start_daemon "$TMP/fresh" -tls-cert "$TMP/cert.pem" -tls-key "$TMP/key.pem"
tls=$($CLIENT tls "$(zhost)" "$(zport)" 51)
result "fresh tls_handshake_ms ${tls% *}"
result "fresh tls_first_answer_after_handshake_ms ${tls#* }"
stop_daemon

# --- fresh stores beside new cupsds, in alternating rounds: intake at 16.
echo "intake at 16 connections, fresh zivudezd store and new cupsd, $ROUNDS rounds"
: >"$TMP/z.rounds"
: >"$TMP/c.rounds"
: >"$TMP/s.rounds"
for _ in $(seq "$ROUNDS"); do
    fresh_sqlite "$TMP/fresh"
    start_daemon "$TMP/fresh"
    wrk_submit "$ZADDR" "$(zipp)" "$(zuri)" "Bearer $TOKEN" 16 "$SECS" >>"$TMP/z.rounds"
    stop_daemon
    start_cupsd
    wrk_submit "127.0.0.1:$CPORT" /printers/bench "$CURI" "" 16 "$SECS" >>"$TMP/c.rounds"
    stop_cupsd
    sync
    $CLIENT syncs "$TMP/syncs" 16 "$SECS" >>"$TMP/s.rounds"
    retire "$TMP/syncs"
done
paste "$TMP/z.rounds" "$TMP/c.rounds" "$TMP/s.rounds" | awk '{
    printf "  zivudezd %s/s, cupsd %s/s, ratio %.2f; the two syncs in a bare loop %s/s, zivudezd %.2f of it\n",
        $1, $3, $1 / $3, $5, $1 / $5 }'
result "fresh intake_c16 $(median "$TMP/z.rounds" 1)"
result "cupsd intake_c16 $(median "$TMP/c.rounds" 1)"
result "disk syncs_loop_c16 $(median "$TMP/s.rounds" 1)"
result "cupsd intake_ratio_c16 $(median_ratio "$TMP/z.rounds" "$TMP/c.rounds")"
result "disk intake_share_of_syncs_loop_c16 $(median_ratio "$TMP/z.rounds" "$TMP/s.rounds")"

# --- SQLite at each size.
for n in $SIZES; do
    echo "SQLite, $n jobs"
    backlog=$((n < 100000 ? n : 100000))
    mkdir -p "$TMP/s$n"
    start_daemon "$TMP/s$n"
    stop_daemon
    t0=$(date +%s)
    fill_sqlite "$TMP/s$n" "$n" "$backlog"
    echo "  filled in $(($(date +%s) - t0)) s"
    measure "sqlite$n" "$TMP/s$n" fresh_sqlite copy_sqlite
    result "sqlite$n keepalive_api_jobs_ms $(grep "^sqlite$n api_jobs_admin_ms" "$RESULTS" | cut -d' ' -f3)"
    retire "$TMP/s$n"
done

# --- PostgreSQL: a private server on loopback.
if [ "$PG_SIZE" -gt 0 ]; then
    echo "PostgreSQL, $PG_SIZE jobs"
    PGPORT=$(free_port)
    mkdir -p "$TMP/pg"
    chown postgres "$TMP/pg" 2>/dev/null || true
    as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
    as_pg "$PGBIN/initdb" -D "$TMP/pg/data" -A trust -U postgres >/dev/null
    as_pg "$PGBIN/pg_ctl" -D "$TMP/pg/data" -l "$TMP/pg/log" -w \
        -o "-c listen_addresses=127.0.0.1 -p $PGPORT -k $TMP/pg -c fsync=on" start >/dev/null
    PGSTOP="as_pg $PGBIN/pg_ctl -D $TMP/pg/data -m fast stop"
    trap '$PGSTOP >/dev/null 2>&1 || true; cleanup' EXIT INT TERM
    psql -q -h 127.0.0.1 -p "$PGPORT" -U postgres -c "CREATE DATABASE bench" postgres
    echo "host=127.0.0.1 port=$PGPORT dbname=bench user=postgres sslmode=disable" >"$TMP/dsn"
    echo "host=127.0.0.1 port=$PGPORT dbname=fresh user=postgres sslmode=disable" >"$TMP/dsn.fresh"
    echo "host=127.0.0.1 port=$PGPORT dbname=round user=postgres sslmode=disable" >"$TMP/dsn.round"
    chmod 600 "$TMP/dsn" "$TMP/dsn.fresh" "$TMP/dsn.round"
    # A fresh store: a new database, the paused printer alone.
    fresh_postgres() { # data directory
        retire "$1"
        mkdir -p "$1"
        psql -q -h 127.0.0.1 -p "$PGPORT" -U postgres -c "DROP DATABASE IF EXISTS fresh" -c "CREATE DATABASE fresh" postgres
        start_daemon "$1" -postgres-dsn-file "$TMP/dsn.fresh"
        stop_daemon
        fill_postgres fresh 0 0
    }
    # A copy of the filled store for one round: its data directory, and its
    # database as the template of a new one.
    copy_postgres() { # store copy
        drop_copy "$2"
        cp -a "$1" "$2"
        psql -q -h 127.0.0.1 -p "$PGPORT" -U postgres -c "DROP DATABASE IF EXISTS round" \
            -c "CREATE DATABASE round TEMPLATE bench" postgres
    }
    mkdir -p "$TMP/pgdata"
    start_daemon "$TMP/pgdata" -postgres-dsn-file "$TMP/dsn"
    stop_daemon
    t0=$(date +%s)
    fill_postgres bench "$PG_SIZE" "$((PG_SIZE < 100000 ? PG_SIZE : 100000))"
    echo "  filled in $(($(date +%s) - t0)) s"
    measure "pg$PG_SIZE" "$TMP/pgdata" fresh_postgres copy_postgres "$TMP/dsn"
fi

# --- cupsd with one stopped queue, filled with 10,000 jobs.
echo "cupsd, 10,000 jobs"
start_cupsd
$CLIENT fill 127.0.0.1 "$CPORT" /printers/bench "$CURI" - 16 10000 >/dev/null
result "cupsd ipp_get_jobs_10000_ms $($CLIENT getjobs 127.0.0.1 "$CPORT" /printers/bench "$CURI" - 51)"

# --- the figures against their targets.
echo
echo "load average after $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v sizes="$SIZES" '
    { v[$1 " " $2] = $3 }
    function show(name, value, target) { printf "%-58s %10s   %s\n", name, value, target }
    function intake(l,   c) {
        for (c = 1; c <= 16; c += 15)
            show(l ": intake c=" c " /s, fresh /s, ratio", v[l " intake_c" c] " " v[l " fresh_intake_c" c] " " \
                 sprintf("%.2f", v[l " intake_c" c] / v[l " fresh_intake_c" c]), ">= 0.9")
    }
    END {
        n = split(sizes, s, " "); small = "sqlite" s[1]; large = "sqlite" s[n]
        show("fresh TLS: handshake ms", v["fresh tls_handshake_ms"], "")
        show("fresh TLS: first answer after the handshake ms", v["fresh tls_first_answer_after_handshake_ms"], "<= 5")
        show("kept-alive /assets/app.js ms", v["fresh keepalive_assets_app_js_ms"], "< 5")
        for (i = 1; i <= n; i++) {
            l = "sqlite" s[i]
            show(l ": GET /api/jobs admin ms (kept alive)", v[l " api_jobs_admin_ms"], "< 5")
            show(l ": store: one user s 200 newest ms", v[l " store_user_jobs_ms"], "< 5")
            show(l ": store: 200 newest ms", v[l " store_jobs_ms"], "")
            show(l ": IPP Get-Jobs ms", v[l " ipp_get_jobs_ms"], "< 5")
            show(l ": history ms", v[l " history_ms"], "< 5")
            show(l ": store: idle claim ms", v[l " store_claim_ms"], "")
            show(l ": idle CPU % of a core", v[l " idle_cpu_pct"], "< 1")
            intake(l)
            show(l ": syncs per job at c=16", v[l " syncs_per_job_c16"], "<= 1.5")
        }
        for (k in v) if (k ~ /^pg[0-9]+ /) pg = substr(k, 1, index(k, " ") - 1)
        if (pg != "") {
            show(pg ": GET /api/jobs admin ms", v[pg " api_jobs_admin_ms"], "< 5")
            show(pg ": store: one user s 200 newest ms", v[pg " store_user_jobs_ms"], "< 5")
            show(pg ": IPP Get-Jobs ms", v[pg " ipp_get_jobs_ms"], "< 5")
            show(pg ": history ms", v[pg " history_ms"], "< 5")
            show(pg ": idle CPU % of a core", v[pg " idle_cpu_pct"], "< 1")
            intake(pg)
            show(pg ": syncs per job at c=16 (daemon side)", v[pg " syncs_per_job_c16"], "")
        }
        if (n > 0) {
        show(large " / " small ": GET /api/jobs", sprintf("%.2f", v[large " api_jobs_admin_ms"] / v[small " api_jobs_admin_ms"]), "<= 2")
        show(large " / " small ": store user list", sprintf("%.2f", v[large " store_user_jobs_ms"] / v[small " store_user_jobs_ms"]), "<= 2")
        show(large " / " small ": IPP Get-Jobs", sprintf("%.2f", v[large " ipp_get_jobs_ms"] / v[small " ipp_get_jobs_ms"]), "<= 2")
        show(large " / " small ": history", sprintf("%.2f", v[large " history_ms"] / v[small " history_ms"]), "<= 2")
        }
        show("cupsd: Get-Jobs at 10,000 jobs ms", v["cupsd ipp_get_jobs_10000_ms"], "")
        if (v["sqlite10000 ipp_get_jobs_ms"] != "")
            show("Get-Jobs at 10,000: cupsd / zivudezd", sprintf("%.2f", v["cupsd ipp_get_jobs_10000_ms"] / v["sqlite10000 ipp_get_jobs_ms"]), "> 1")
        show("cupsd: non-durable intake c=16 /s", v["cupsd intake_c16"], "")
        show("fresh zivudezd: intake c=16 /s", v["fresh intake_c16"], "")
        show("intake c=16, fresh zivudezd / cupsd (median of rounds)", v["cupsd intake_ratio_c16"], ">= 2")
        show("the two syncs of an intake in a bare loop, 16 threads /s", v["disk syncs_loop_c16"], "")
        show("intake c=16, fresh zivudezd / that loop (median of rounds)", v["disk intake_share_of_syncs_loop_c16"], "")
    }' "$RESULTS"
