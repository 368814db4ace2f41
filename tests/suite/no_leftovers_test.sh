#!/bin/sh
# scripts/no-leftovers: the command's status passes through when it leaves
# nothing running; a process it leaves behind, even in a session of its own,
# is named, killed and turns the status into 1.
set -u
guard=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

check() {  # name, expected status, command...
    name=$1 want=$2
    shift 2
    NO_LEFTOVERS_GRACE=2 "$guard" "$@" 2>"$dir/err"
    got=$?
    if [ "$got" -ne "$want" ]; then
        echo "FAIL $name: status $got, want $want; stderr:" >&2
        cat "$dir/err" >&2
        failures=$((failures + 1))
    fi
}

check "success" 0 true
check "failure" 3 sh -c 'exit 3'
check "killed by a signal" 137 sh -c 'kill -9 $$'
check "ends within the grace period" 0 sh -c '(sleep 0.3 &); exit 0'

# A daemon of the usual kind: double fork, new session, parent gone.
check "daemon left behind" 1 sh -c '(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"$0/pid")' "$dir"
if ! grep -q "sleep 300" "$dir/err"; then
    echo "FAIL the leftover is not named:" >&2
    cat "$dir/err" >&2
    failures=$((failures + 1))
fi
pid=$(cat "$dir/pid")
if kill -0 "$pid" 2>/dev/null; then
    echo "FAIL the leftover $pid still runs" >&2
    kill -9 "$pid"
    failures=$((failures + 1))
fi

# Processes it did not start are not its business.
sleep 30 &
outside=$!
check "a process it did not start" 0 true
kill "$outside"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "no-leftovers: all cases passed"
