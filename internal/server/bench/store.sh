#!/bin/sh
# Benchmark, run by hand (not part of `make test`): the optimised zivudezd as
# its job store grows, beside a private cupsd in the same run.
#
# The servers (zivudezd, cupsd, PostgreSQL, the store's own reads and the
# disk's bounds) run on the cores of CORES (a taskset list, default the
# first half of the machine), the clients (wrk, Python) on the
# others; every intake run prints its server's CPU ms per job.
#
# First one real intake (a Print-Job as every run here sends it, with the
# Basic credentials of a desktop) shows what the rows of a job hold. For
# each size (SQLite: 1,000, 10,000, 100,000 and 1,000,000 jobs; then
# PostgreSQL at 100,000) a store is made by the daemon, stopped, and filled
# by direct SQL with rows like that intake's: the newest jobs (up to
# 100,000) queued on a paused printer, the rest delivered on another, owned
# by up to 50 users so that each owns at least 200 (the length of a list),
# with the events of intake and delivery. Then, with the daemon started on
# it:
#   - GET /api/jobs as the administrator (median ms, one kept-alive
#     connection), IPP Get-Jobs of the paused printer, GET of one old job's
#     history;
#   - the idle daemon's CPU over 10 s (share of one core);
#   - IPP Print-Job of a 10 KB PDF to the paused printer at 1 and 16
#     connections (jobs/s, posted by wrk, as a Python client tops out near
#     cupsd's rate), in $ROUNDS rounds that alternate with the same runs on
#     a fresh store of the same back end (the paused printer alone), medians
#     reported; and fsync+fdatasync calls per job at 1 and 16, counted by
#     perf's syscall tracepoints in every thread of a daemon started under
#     it, over the jobs its store gained. Each of these runs has a new copy
#     of its store, so that every round measures the filled store as
#     filled, not one grown by the jobs of the rounds before it;
# and, the daemon stopped, the store's own reads (queue_scale_bench): the
# 200 newest jobs, one user's 200 newest (the API's list for a user, which
# needs a directory server over HTTP), one history and an idle claim.
# Beside them: kept-alive GET /api/jobs and /assets/app.js, a fresh TLS
# connection's handshake and first answer, and cupsd (its own directories,
# loopback, one stopped queue, default non-durable settings) sent Print-Jobs
# by wrk at 1 and 16 connections (its intake rate and CPU per job; each of
# $ROUNDS rounds on a new cupsd, alternating with a fresh zivudezd store),
# filled up to 10,000 jobs and then asked Get-Jobs (limit 200). Each of
# those rounds also measures what the disk allows at that moment, in C
# (sync_bound.cpp): new documents of the intake's size fsynced by as many
# threads as connections, and the daemon's own syncs of one intake done one
# after another (the document's, the spool's and the marks' directories',
# the log's after a batch of one's pages), each beside the daemon's rate.
#
#   internal/server/bench/store.sh [seconds per intake run]
#   SIZES="1000 100000" PG_SIZE=0 internal/server/bench/store.sh   # fewer sizes, no PostgreSQL
#   SIZES= PG_SIZE=0 ROUNDS=5 internal/server/bench/store.sh   # intake beside cupsd alone
#   BENCH_BUILD=release BENCH_TYPE=RelWithDebInfo internal/server/bench/store.sh   # an existing build
# shellcheck source-path=SCRIPTDIR
set -eu

SECS=${1:-5}
SIZES=${SIZES-"1000 10000 100000 1000000"}
PG_SIZE=${PG_SIZE:-100000}
ROUNDS=${ROUNDS:-3}
# The log pages a batch of intakes writes: a few shared (the tables' and
# indexes' inner pages, the sequence) and some for each intake's rows; the
# chain of one intake's syncs writes a batch of one.
LOG_BATCH_PAGES=${LOG_BATCH_PAGES:-4}
LOG_ITEM_PAGES=${LOG_ITEM_PAGES:-1}
PGBIN=/usr/lib/postgresql/15/bin

BENCH_TOOLS="python3 curl sqlite3 psql perf openssl wrk"
BENCH_BUILD=${BENCH_BUILD:-store-bench}
# shellcheck source=daemon.sh
. "$(dirname "$0")/daemon.sh"
# shellcheck source=cupsd.sh
. "$(dirname "$0")/cupsd.sh"
cmake --build "$BUILD" -j3 --target queue_scale_bench >/dev/null
chmod 755 "$TMP"
CLIENT_PY="$(dirname "$0")/store_client.py"
client() { python3 "$CLIENT_PY" "$@"; }
PAUSED=b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0
OTHER=c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0
RESULTS=$TMP/results
: >"$RESULTS"
result() { echo "$*" >>"$RESULTS"; echo "  $*"; }

# The fill, in the daemon's SQL dialect; psql and sqlite3 differ only in the
# row source and the text functions, given as arguments. Its rows are those
# of a real intake (sample_intake): its title, format, size and options, one
# event on intake, and on delivery the two a delivery over IPP adds and its
# answer in the job's detail.
fill_sql() { # rows-from hex-id two-digit-owner nine-digits jobs backlog
    cat <<EOF
INSERT INTO printers(id,name,uri,formats,paused) VALUES('$PAUSED','held','socket://127.0.0.1:9','["application/pdf"]',1),
  ('$OTHER','done','socket://127.0.0.1:9','["application/pdf"]',0);
INSERT INTO jobs(id,printer_id,owner,title,format,size,state,detail,remote_id,created_at,updated_at)
  SELECT $2, CASE WHEN i>$5-$6 THEN '$PAUSED' ELSE '$OTHER' END, 'user'||$3||'@corp.example', $SAMPLE_TITLE,
         $SAMPLE_FORMAT, $SAMPLE_SIZE, CASE WHEN i>$5-$6 THEN 'queued' ELSE 'submitted' END,
         CASE WHEN i>$5-$6 THEN '' ELSE '$DELIVERED' END, CASE WHEN i>$5-$6 THEN '' ELSE ''||(i%100000+1) END,
         '2026-01-01T00:00:00.'||$4||'Z', '2026-01-01T00:00:01.'||$4||'Z' FROM $1;
INSERT INTO job_options(job_id,options) SELECT id,$SAMPLE_OPTIONS FROM jobs ORDER BY created_at,id;
INSERT INTO ipp_jobs(job_id) SELECT id FROM jobs ORDER BY created_at,id;
INSERT INTO events(job_id,state,detail,at)
  SELECT id, CASE column1 WHEN 1 THEN 'queued' WHEN 2 THEN 'processing' ELSE state END,
         CASE column1 WHEN 1 THEN 'accepted' WHEN 2 THEN 'delivery started' ELSE detail END,
         CASE column1 WHEN 1 THEN created_at ELSE updated_at END
  FROM jobs, (VALUES (1),(2),(3)) AS s WHERE column1=1 OR state='submitted' ORDER BY created_at,column1;
EOF
}
DELIVERED="IPP printer accepted document; physical printing is not confirmed"
# The bytes of one job's rows: its own, its options and its events.
row_bytes() { # database job-id
    sqlite3 "$1" "SELECT (SELECT length(CAST(id||printer_id||owner||title||format||size||state||detail||remote_id||
        created_at||updated_at AS BLOB)) FROM jobs WHERE id='$2') + (SELECT length(CAST(options AS BLOB))
        FROM job_options WHERE job_id='$2') + (SELECT sum(length(CAST(state||detail||at AS BLOB))) FROM events
        WHERE job_id='$2')"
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
      echo "COMMIT; ANALYZE;"; } | psql -q -h "$PGSOCK" -U postgres "$1" >/dev/null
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
# of every answer: "jobs/s jobs server-CPU-ms-per-job", the CPU that of the
# server's process. What earlier runs left unwritten is synced first, so
# that its write-back does not fall into this run.
wrk_submit() { # address path uri auth connections seconds server-pid
    client body "$3" "$TMP/print.bin"
    sync
    cpu0=$(cpu_seconds "$7")
    out=$(BODY="$TMP/print.bin" AUTH="$4" wrk -t "$(( $5 < 4 ? $5 : 4 ))" -c "$5" -d "$6s" \
        -s "$(dirname "$0")/ipp_post.lua" "http://$1$2")
    cpu1=$(cpu_seconds "$7")
    bad=$(echo "$out" | sed -n 's/^BAD \([0-9]*\)$/\1/p')
    [ "$bad" = 0 ] || { echo "$out" >&2; echo "$bad answers were not successful-ok" >&2; exit 1; }
    rate=$(echo "$out" | sed -n 's/^Requests\/sec:[[:space:]]*\([0-9.]*\).*/\1/p')
    jobs=$(echo "$out" | sed -n 's/^[[:space:]]*\([0-9]*\) requests in .*/\1/p')
    awk -v r="$rate" -v j="$jobs" -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%s %s %.3f\n", r, j, (b - a) * 1000 / j }'
}

# Intake at 1 and 16 connections on the daemon started last, appended to a
# file as one line "c1 c16 cpu-ms-c1 cpu-ms-c16".
intake_round() { # file
    o1=$(wrk_submit "$ZADDR" "$(zipp)" "$(zuri)" "$BASIC" 1 "$SECS" "$DAEMON_PID")
    o16=$(wrk_submit "$ZADDR" "$(zipp)" "$(zuri)" "$BASIC" 16 "$SECS" "$DAEMON_PID")
    echo "${o1%% *} ${o16%% *} ${o1##* } ${o16##* }" >>"$1"
}

# The jobs of a store, its database given for PostgreSQL.
jobs_in() { # data-directory [database]
    if [ -n "${2:-}" ]; then
        psql -qAt -h "$PGSOCK" -U postgres -c "SELECT count(*) FROM zivudez_queue.jobs" "$2"
    else
        sqlite3 "$1/queue.db" "SELECT count(*) FROM jobs"
    fi
}

# fsync+fdatasync calls per job at a number of connections, counted by
# perf's syscall tracepoints in every thread of a daemon started for it;
# the jobs are those its store gained. Written to a file, not read through
# a command substitution: run in this shell, the daemon and perf are among
# $PIDS, and a failure ends the benchmark, where a substitution's
# sub-shell could die and leave them holding its pipe, waited on for ever.
syncs_per_job() { # result-file data-directory connections [database [flag...]]
    out=$1
    shift
    d=$1
    conns=$2
    db=${3:-}
    if [ $# -gt 2 ]; then shift 3; else shift 2; fi
    counting start_daemon "$d" "$@"
    before=$(jobs_in "$d" "$db")
    perf_ask enable
    wrk_submit "$ZADDR" "$(zipp)" "$(zuri)" "$BASIC" "$conns" "$SECS" "$DAEMON_PID" >/dev/null
    # The intakes wrk's end cut off finish or fail.
    sleep 1
    perf_ask disable
    after=$(jobs_in "$d" "$db")
    stop_daemon
    awk -v s="$(counted_syncs)" -v j="$((after - before))" 'BEGIN { printf "%.2f", s / j }' >"$out"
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
SAMPLE_TITLE="''" SAMPLE_FORMAT="''" SAMPLE_SIZE=0 SAMPLE_OPTIONS="''" fill_sqlite "$TMP/template" 0 0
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

# What a real intake writes: one Print-Job as the runs below send it, on a
# copy of the template. The fill gives every job its title, format, size and
# options (as SQL literals), and each store's rows are compared with it.
copy_sqlite "$TMP/template" "$TMP/sample"
start_daemon "$TMP/sample"
client body "$(zuri)" "$TMP/print.bin"
curl -sf -o /dev/null -H "Authorization: $BASIC" -H 'Content-Type: application/ipp' \
    --data-binary "@$TMP/print.bin" "$BASE$(zipp)"
stop_daemon
sample() { sqlite3 "$TMP/sample/queue.db" "SELECT $1 FROM jobs j JOIN job_options o ON o.job_id=j.id"; }
SAMPLE_TITLE=$(sample 'quote(title)')
SAMPLE_FORMAT=$(sample 'quote(format)')
SAMPLE_SIZE=$(sample size)
[ -n "$SAMPLE_SIZE" ] || { cat "$TMP/zivudezd.log" >&2; echo "the sample intake made no job" >&2; exit 1; }
SAMPLE_OPTIONS=$(sample 'quote(options)')
SAMPLE_BYTES=$(row_bytes "$TMP/sample/queue.db" "$(sample j.id)")
echo "a real intake: title $SAMPLE_TITLE, options $SAMPLE_OPTIONS, $SAMPLE_BYTES bytes of rows"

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
    result "$label api_jobs_admin_ms $(client get "$(zhost)" "$(zport)" /api/jobs "Bearer $TOKEN" 51)"
    result "$label ipp_get_jobs_ms $(client getjobs "$(zhost)" "$(zport)" "$(zipp)" "$(zuri)" "$BASIC" 51)"
    result "$label history_ms $(client get "$(zhost)" "$(zport)" "/api/jobs/$oldest/events" "Bearer $TOKEN" 51)"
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
    for c in 1 16; do
        $copy "$here" "$TMP/round"
        # shellcheck disable=SC2046
        syncs_per_job "$TMP/syncs.out" "$TMP/round" "$c" "${dsn:+round}" $(with_dsn "$TMP/dsn.round")
        result "$label syncs_per_job_c$c $(cat "$TMP/syncs.out")"
    done
    drop_copy "$TMP/round"
    result "$label fresh_intake_c1 $(median "$TMP/fresh.rounds" 1)"
    result "$label fresh_intake_c16 $(median "$TMP/fresh.rounds" 2)"
    result "$label intake_c1 $(median "$TMP/here.rounds" 1)"
    result "$label intake_c16 $(median "$TMP/here.rounds" 2)"
    result "$label intake_cpu_ms_c1 $(median "$TMP/here.rounds" 3)"
    result "$label intake_cpu_ms_c16 $(median "$TMP/here.rounds" 4)"
    serve "$BUILD/internal/queue/queue_scale_bench" "$here" "$dsn" | sed "s/^/$label /" >>"$RESULTS"
    tail -4 "$RESULTS" | sed 's/^/  /'
}

echo "$(nproc) cores, load average before $(cut -d' ' -f1-3 /proc/loadavg)"

# --- kept-alive routes and TLS on a fresh store.
echo "fresh store"
fresh_sqlite "$TMP/fresh"
start_daemon "$TMP/fresh"
result "fresh keepalive_assets_app_js_ms $(client get "$(zhost)" "$(zport)" /assets/app.js - 51)"
result "fresh idle_cpu_pct $(idle_cpu)"
stop_daemon
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null
chmod 600 "$TMP/key.pem"
start_daemon "$TMP/fresh" -tls-cert "$TMP/cert.pem" -tls-key "$TMP/key.pem"
tls=$(client tls "$(zhost)" "$(zport)" 51)
result "fresh tls_handshake_ms ${tls% *}"
result "fresh tls_first_answer_after_handshake_ms ${tls#* }"
stop_daemon

# --- fresh stores beside new cupsds, in alternating rounds: intake at 1 and
# 16 connections, each beside what the disk allows then.
echo "intake, fresh zivudezd store and new cupsd, $ROUNDS rounds"
for c in 1 16; do
    : >"$TMP/z$c.rounds"
    : >"$TMP/c$c.rounds"
    : >"$TMP/s$c.rounds"
    : >"$TMP/q$c.rounds"
done
for _ in $(seq "$ROUNDS"); do
    for c in 1 16; do
        fresh_sqlite "$TMP/fresh"
        start_daemon "$TMP/fresh"
        wrk_submit "$ZADDR" "$(zipp)" "$(zuri)" "$BASIC" "$c" "$SECS" "$DAEMON_PID" >>"$TMP/z$c.rounds"
        stop_daemon
        start_cupsd
        wrk_submit "127.0.0.1:$CPORT" /printers/bench "$CURI" "" "$c" "$SECS" "$CUPSD_PID" >>"$TMP/c$c.rounds"
        stop_cupsd
        sync_bound docs "$TMP/syncs" "$c" "$SECS" "$SAMPLE_SIZE" >>"$TMP/s$c.rounds"
        retire "$TMP/syncs"
        sync_bound chain "$TMP/syncs" "$SECS" "$SAMPLE_SIZE" "$((LOG_BATCH_PAGES + LOG_ITEM_PAGES))" >>"$TMP/q$c.rounds"
        retire "$TMP/syncs"
    done
done
for c in 1 16; do
    paste "$TMP/z$c.rounds" "$TMP/c$c.rounds" "$TMP/s$c.rounds" "$TMP/q$c.rounds" | awk -v c="$c" '{
        printf "  c=%d: zivudezd %s/s %.3f CPU ms/job, cupsd %s/s %.3f CPU ms/job, ratio %.2f; new documents fsynced %s/s, zivudezd %.2f of it; the intake'"'"'s syncs one after another %s/s, zivudezd %.2f of it\n",
            c, $1, $3, $4, $6, $1 / $4, $7, $1 / $7, $10, $1 / $10 }'
    result "fresh intake_c$c $(median "$TMP/z$c.rounds" 1)"
    result "fresh intake_cpu_ms_c$c $(median "$TMP/z$c.rounds" 3)"
    result "cupsd intake_c$c $(median "$TMP/c$c.rounds" 1)"
    result "cupsd intake_cpu_ms_c$c $(median "$TMP/c$c.rounds" 3)"
    result "disk documents_c$c $(median "$TMP/s$c.rounds" 1)"
    result "disk sync_chain $(median "$TMP/q$c.rounds" 1)"
    result "cupsd intake_ratio_c$c $(median_ratio "$TMP/z$c.rounds" "$TMP/c$c.rounds")"
    result "disk intake_share_of_documents_c$c $(median_ratio "$TMP/z$c.rounds" "$TMP/s$c.rounds")"
    result "disk intake_share_of_sync_chain_c$c $(median_ratio "$TMP/z$c.rounds" "$TMP/q$c.rounds")"
    fresh_sqlite "$TMP/fresh"
    syncs_per_job "$TMP/syncs.out" "$TMP/fresh" "$c"
    result "fresh syncs_per_job_c$c $(cat "$TMP/syncs.out")"
done

# --- SQLite at each size.
for n in $SIZES; do
    echo "SQLite, $n jobs"
    backlog=$((n < 100000 ? n : 100000))
    mkdir -p "$TMP/s$n"
    start_daemon "$TMP/s$n"
    stop_daemon
    t0=$(date +%s)
    fill_sqlite "$TMP/s$n" "$n" "$backlog"
    echo "  filled in $(($(date +%s) - t0)) s; a queued job's rows $(row_bytes "$TMP/s$n/queue.db" "$(printf '%032x' "$n")") bytes, a real intake's $SAMPLE_BYTES"
    measure "sqlite$n" "$TMP/s$n" fresh_sqlite copy_sqlite
    result "sqlite$n keepalive_api_jobs_ms $(grep "^sqlite$n api_jobs_admin_ms" "$RESULTS" | cut -d' ' -f3)"
    retire "$TMP/s$n"
done

# --- PostgreSQL: a private server on loopback.
if [ "$PG_SIZE" -gt 0 ]; then
    echo "PostgreSQL, $PG_SIZE jobs"
    # Its socket alone, in a directory of its own: no TCP port to choose.
    PGSOCK=$TMP/pg
    mkdir -p "$PGSOCK"
    chown postgres "$PGSOCK" 2>/dev/null || true
    as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
    as_pg "$PGBIN/initdb" -D "$PGSOCK/data" -A trust -U postgres >/dev/null
    as_pg taskset -c "$CORES" "$PGBIN/pg_ctl" -D "$PGSOCK/data" -l "$PGSOCK/log" -w \
        -o "-c listen_addresses= -k $PGSOCK -c fsync=on" start >/dev/null
    PGSTOP="as_pg $PGBIN/pg_ctl -D $PGSOCK/data -m fast stop"
    trap '$PGSTOP >/dev/null 2>&1 || true; cleanup' EXIT INT TERM
    psql -q -h "$PGSOCK" -U postgres -c "CREATE DATABASE bench" postgres
    for db in bench fresh round; do
        echo "host=$PGSOCK dbname=$db user=postgres" >"$TMP/dsn.$db"
        chmod 600 "$TMP/dsn.$db"
    done
    mv "$TMP/dsn.bench" "$TMP/dsn"
    # A fresh store: a new database, the paused printer alone.
    fresh_postgres() { # data directory
        retire "$1"
        mkdir -p "$1"
        psql -q -h "$PGSOCK" -U postgres -c "DROP DATABASE IF EXISTS fresh" -c "CREATE DATABASE fresh" postgres
        start_daemon "$1" -postgres-dsn-file "$TMP/dsn.fresh"
        stop_daemon
        fill_postgres fresh 0 0
    }
    # A copy of the filled store for one round: its data directory, and its
    # database as the template of a new one.
    copy_postgres() { # store copy
        drop_copy "$2"
        cp -a "$1" "$2"
        psql -q -h "$PGSOCK" -U postgres -c "DROP DATABASE IF EXISTS round" \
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
client fill 127.0.0.1 "$CPORT" /printers/bench "$CURI" - 16 10000 >/dev/null
result "cupsd ipp_get_jobs_10000_ms $(client getjobs 127.0.0.1 "$CPORT" /printers/bench "$CURI" - 51)"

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
            show(l ": syncs per job at c=1", v[l " syncs_per_job_c1"], "")
            show(l ": syncs per job at c=16", v[l " syncs_per_job_c16"], "<= 1.5")
            show(l ": CPU ms per job at c=1, c=16", v[l " intake_cpu_ms_c1"] " " v[l " intake_cpu_ms_c16"], "")
        }
        for (k in v) if (k ~ /^pg[0-9]+ /) pg = substr(k, 1, index(k, " ") - 1)
        if (pg != "") {
            show(pg ": GET /api/jobs admin ms", v[pg " api_jobs_admin_ms"], "< 5")
            show(pg ": store: one user s 200 newest ms", v[pg " store_user_jobs_ms"], "< 5")
            show(pg ": IPP Get-Jobs ms", v[pg " ipp_get_jobs_ms"], "< 5")
            show(pg ": history ms", v[pg " history_ms"], "< 5")
            show(pg ": idle CPU % of a core", v[pg " idle_cpu_pct"], "< 1")
            intake(pg)
            show(pg ": syncs per job at c=1 (daemon side)", v[pg " syncs_per_job_c1"], "")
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
        for (c = 1; c <= 16; c += 15) {
            show("intake c=" c ": cupsd (non-durable) /s, CPU ms per job", v["cupsd intake_c" c] " " v["cupsd intake_cpu_ms_c" c], "")
            show("intake c=" c ": fresh zivudezd /s, CPU ms per job", v["fresh intake_c" c] " " v["fresh intake_cpu_ms_c" c], "")
            show("intake c=" c ": fresh zivudezd / cupsd (median of rounds)", v["cupsd intake_ratio_c" c], "")
            show("intake c=" c ": CPU per job, fresh zivudezd / cupsd",
                 sprintf("%.2f", v["fresh intake_cpu_ms_c" c] / v["cupsd intake_cpu_ms_c" c]), "")
            show("intake c=" c ": fresh zivudezd syncs per job", v["fresh syncs_per_job_c" c], "")
            show("intake c=" c ": new documents fsynced by c threads /s", v["disk documents_c" c], "")
            show("intake c=" c ": fresh zivudezd / new documents fsynced", v["disk intake_share_of_documents_c" c], c > 1 ? ">= 0.7" : "")
            show("intake c=" c ": fresh zivudezd / its syncs one after another", v["disk intake_share_of_sync_chain_c" c], c == 1 ? ">= 0.8" : "")
        }
    }' "$RESULTS"
