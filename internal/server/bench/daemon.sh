# shellcheck shell=sh disable=SC2034 # what it sets is used by the sourcing benchmark
# Sourced by the benchmarks of this directory: the optimised zivudezd built
# into build/$BENCH_BUILD, a temporary directory $TMP removed on exit with
# every process named in $PIDS, and a daemon on SQLite with a random token.
#
# The servers compared (zivudezd, its peer, their databases) run on the
# cores of CORES (a taskset list; default the first half of the machine),
# the load generators on the others (CLIENT_CORES, default the rest): the
# sourcing shell moves itself there, so that whatever it starts runs there
# unless started through `serve`.
#
#   BENCH_BUILD=ipp-bench BENCH_TOOLS="wrk curl" . "$(dirname "$0")/daemon.sh"
#   (BENCH_TYPE, default Release, is the build type of that directory)
#   start_daemon          # sets DAEMON_PID, ZADDR, BASE, TOKEN, AUTH and BASIC
#   start_daemon DIR FLAG...  # the same on data directory DIR, with flags
#   (DAEMON_BIN, default the build's, is the binary started, and DAEMON_LOG,
#   default $TMP/zivudezd.log, its log)
#   stop_daemon           # SIGTERM, and the wait for its exit
#   serve COMMAND...      # COMMAND on the servers' cores
#   PIDS="$PIDS $!"       # anything else started, stopped on exit
#   cpu_seconds PID; children_cpu FILE; median FILE COLUMN; retire DIR
#   sync_bound docs|chain ...  # what the disk allows, in C (sync_bound.cpp)
#   from_addresses N      # prints a preload that binds connects to N addresses
# Its own tools and the sourcing benchmark's ($BENCH_TOOLS), before the build.
for tool in taskset python3 ${BENCH_TOOLS:-}; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=$ROOT/build/$BENCH_BUILD
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_TYPE:-Release}" >/dev/null
cmake --build "$BUILD" -j3 --target zivudezd >/dev/null

# Every core of the machine, whatever this shell was given.
ALL_CORES=$(getconf _NPROCESSORS_ONLN)
CORES=${CORES:-0-$(( ALL_CORES / 2 > 1 ? ALL_CORES / 2 - 1 : 0 ))}
# The cores of a taskset list, one a line.
cores_of() { # list
    echo "$1" | tr ',' '\n' | awk -F- 'NF { for (c = $1; c <= (NF > 1 ? $2 : $1); c++) print c }'
}
if [ -z "${CLIENT_CORES:-}" ]; then
    CLIENT_CORES=$(cores_of "$CORES" | awk -v n="$ALL_CORES" '{ taken[$1] = 1 }
        END { for (c = 0; c < n; c++) if (!(c in taken)) printf "%s%d", (found++ ? "," : ""), c }')
    # A machine of one core: both sides share it.
    CLIENT_CORES=${CLIENT_CORES:-$CORES}
fi
taskset -pc "$CLIENT_CORES" $$ >/dev/null
serve() { taskset -c "$CORES" "$@"; }
echo "servers on cores $CORES, load generators on cores $CLIENT_CORES"

# Scratch files, Python's compiled modules among them, stay out of the
# checkout.
TMP=$(mktemp -d)
export PYTHONDONTWRITEBYTECODE=1
PIDS=""
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

# The median of one column of a file of numbers.
median() { # file column
    sort -n -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

# A directory moved out of the way until the end, when $TMP goes. Nothing is
# removed before then: a file system without a journal (as ext4 can be)
# skips the inodes freed in the last minutes when it allocates one, scanning
# past each of them, so a large removal slows every file made for minutes
# after it.
retire() { # directory
    [ ! -e "$1" ] || mv "$1" "$TMP/retired.$(date +%s%N)"
}

# The CPU seconds used by the commands this shell has waited for, all of
# them so far, written to a file (`times` run here, not in a subshell, which
# has waited for none).
children_cpu() { # file
    times >"$1.times"
    awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%.3f\n", t }' \
        "$1.times" >"$1"
}

# The CPU seconds a process has used, its threads' and waited children's.
cpu_seconds() { # pid
    sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($12 + $13 + $14 + $15) / hz }'
}

start_daemon() { # [data directory [flag...]]
    data=${1:-$TMP/data}
    [ $# -gt 0 ] && shift
    TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    log=${DAEMON_LOG:-$TMP/zivudezd.log}
    : >"$log"
    # shellcheck disable=SC2086 # $DAEMON_WRAP is a command and its words
    env -i ZIVUDEZ_TOKEN="$TOKEN" PATH=/usr/sbin:/usr/bin:/sbin:/bin $DAEMON_WRAP \
        taskset -c "$CORES" "${DAEMON_BIN:-$BUILD/bin/zivudezd}" -preload-ppds=false -listen 127.0.0.1:0 -data "$data" "$@" \
        2>"$log" &
    DAEMON_PID=$!
    PIDS="$PIDS $DAEMON_PID"
    WRAP_PID=
    if [ -n "$DAEMON_WRAP" ]; then
        # The daemon is the wrapper's child; the wrapper ends with it.
        WRAP_PID=$DAEMON_PID
        DAEMON_PID=
        while [ -z "$DAEMON_PID" ]; do
            kill -0 "$WRAP_PID" 2>/dev/null || { cat "$log" >&2; exit 1; }
            DAEMON_PID=$(cut -d' ' -f1 "/proc/$WRAP_PID/task/$WRAP_PID/children" 2>/dev/null || true)
            [ -n "$DAEMON_PID" ] || sleep 0.05
        done
        PIDS="$PIDS $DAEMON_PID"
    fi
    while ! grep -q 'msg="Zivudez listening"' "$log"; do
        kill -0 "$DAEMON_PID" 2>/dev/null || { cat "$log" >&2; exit 1; }
        sleep 0.1
    done
    ZADDR=$(sed -n 's/.*msg="Zivudez listening" address=\([^ ]*\).*/\1/p' "$log" | head -n1)
    BASE="http://$ZADDR"
    AUTH="Authorization: Bearer $TOKEN"
    # What a desktop's IPP client sends: Basic credentials.
    BASIC="Basic $(printf 'local-admin:%s' "$TOKEN" | base64 -w0)"
}

# A daemon that has not left 30 s after SIGTERM is killed, so that no step
# waits for ever.
stop_daemon() {
    kill "$DAEMON_PID"
    waited=0
    while kill -0 "$DAEMON_PID" 2>/dev/null; do
        waited=$((waited + 1))
        if [ "$waited" -eq 600 ]; then
            echo "zivudezd did not stop within 30 s; killed" >&2
            kill -9 "$DAEMON_PID" 2>/dev/null || true
        fi
        sleep 0.05
    done
    wait "${WRAP_PID:-$DAEMON_PID}" 2>/dev/null || true
}

# What the disk allows a durable intake (sync_bound.cpp: new documents
# fsynced by a number of threads, or the daemon's own syncs of one intake
# one after another), built here for the run and run on the servers' cores.
sync_bound() { # docs DIR THREADS SECONDS SIZE | chain DIR SECONDS SIZE LOG_PAGES
    [ -x "$TMP/sync_bound" ] || ${CXX:-c++} -std=c++20 -O2 -pthread -o "$TMP/sync_bound" "$ROOT/internal/server/bench/sync_bound.cpp"
    sync
    serve "$TMP/sync_bound" "$@"
}

# A preload for the load generator that binds every IPv4 connect of its
# process first to one of N loopback addresses (127.0.0.2 and on) in turn
# (from_addresses.c), built here once; prints its path.
from_addresses() { # N
    [ -e "$TMP/from$1.so" ] ||
        ${CC:-cc} -shared -fPIC -O2 -DADDRESSES="$1" -o "$TMP/from$1.so" "$(dirname "$0")/from_addresses.c" -ldl
    echo "$TMP/from$1.so"
}

# Syncs counted in a daemon's windows: start_daemon within `counting`
# starts it under perf, its counters off; each count_syncs runs a command
# with them on and gives the fsync and fdatasync calls the daemon made
# meanwhile; stop_daemon ends perf with the daemon.
DAEMON_WRAP=
counting() { # command...
    [ -e "$TMP/perf.ctl" ] || mkfifo "$TMP/perf.ctl" "$TMP/perf.ack"
    exec 8<>"$TMP/perf.ctl" 9<>"$TMP/perf.ack"
    DAEMON_WRAP="$(command -v perf) stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync -D -1 --control fd:8,9 -o $TMP/perf.out --"
    "$@"
    DAEMON_WRAP=
}
# perf's answer is awaited for 30 s at most: a perf that has gone (with its
# daemon, or killed) never answers, and the pipes, held open here, never end.
perf_ask() { # enable or disable
    echo "$1" >&8
    timeout 30 head -n1 <&9 >/dev/null || { echo "perf did not answer '$1'" >&2; exit 1; }
}
# The syncs made while the counters were on, once the daemon has stopped.
counted_syncs() {
    awk -F, '/sys_enter_f/ { n += $1 } END { print n + 0 }' "$TMP/perf.out"
}
