#!/bin/sh
# Probes per second, four at a time, over 200 SNMPv3 and 200 IPP printers,
# beside snmpbulkwalk and ipptool on the same agents. Run by hand:
#   internal/monitoring/bench.sh [build directory]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/run}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target monitoring_bench
exec "$build/internal/monitoring/monitoring_bench"
