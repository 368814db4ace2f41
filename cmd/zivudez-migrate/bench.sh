#!/bin/sh
# Rows per second of zivudez-migrate -execute on 50,000 jobs and 200,000
# events beside sqlite3 | psql \copy of the same rows, one run. By hand:
#   cmd/zivudez-migrate/bench.sh [build directory]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target zivudez-migrate migrate_bench
exec "$build/cmd/zivudez-migrate/migrate_bench" "$build/bin/zivudez-migrate"
