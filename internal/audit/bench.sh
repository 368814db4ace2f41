#!/bin/sh
# The job store's event write rate, the SIEM exporter draining 20,000 events
# to rsyslog over tcp:// and tls://, and rsyslog's intake of as many lines
# from logger, in one run. By hand:
#   internal/audit/bench.sh [build directory]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/run}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target audit_bench
exec "$build/internal/audit/audit_bench"
