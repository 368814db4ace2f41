# Sourced by the benchmarks of this directory: the optimised zivudezd built
# into build/$BENCH_BUILD, a temporary directory $TMP removed on exit with
# every process named in $PIDS, and a daemon on SQLite with a random token.
#
#   BENCH_BUILD=ipp-bench . "$(dirname "$0")/daemon.sh"
#   (BENCH_TYPE, default Release, is the build type of that directory)
#   start_daemon          # sets DAEMON_PID, ZADDR, BASE, TOKEN and AUTH
#   start_daemon DIR FLAG...  # the same on data directory DIR, with flags
#   stop_daemon           # SIGTERM, and the wait for its exit
#   PIDS="$PIDS $!"       # anything else started, stopped on exit
#   free_port; median FILE COLUMN; retire DIR
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=$ROOT/build/$BENCH_BUILD
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_TYPE:-Release}" >/dev/null
cmake --build "$BUILD" -j3 --target zivudezd >/dev/null

TMP=$(mktemp -d)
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_daemon() { # [data directory [flag...]]
    data=${1:-$TMP/data}
    [ $# -gt 0 ] && shift
    TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    : >"$TMP/zivudezd.log"
    env -i ZIVUDEZ_TOKEN="$TOKEN" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        "$BUILD/bin/zivudezd" -preload-ppds=false -listen 127.0.0.1:0 -data "$data" "$@" 2>"$TMP/zivudezd.log" &
    DAEMON_PID=$!
    PIDS="$PIDS $DAEMON_PID"
    while ! grep -q 'msg="Zivudez listening"' "$TMP/zivudezd.log"; do
        kill -0 "$DAEMON_PID" 2>/dev/null || { cat "$TMP/zivudezd.log" >&2; exit 1; }
        sleep 0.1
    done
    ZADDR=$(sed -n 's/.*msg="Zivudez listening" address=\([^ ]*\).*/\1/p' "$TMP/zivudezd.log" | head -n1)
    BASE="http://$ZADDR"
    AUTH="Authorization: Bearer $TOKEN"
}

stop_daemon() {
    kill "$DAEMON_PID"
    wait "$DAEMON_PID" 2>/dev/null || true
}
