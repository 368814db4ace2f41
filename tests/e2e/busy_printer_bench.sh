#!/bin/sh
# Twenty jobs of 2 s each for ippeveprinter, which takes one job at a time,
# through the daemon's default workers: the batch's time beside the
# printer's own printing, and their ratio. Run by hand:
#   tests/e2e/busy_printer_bench.sh [build directory] [jobs] [print ms]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target delivery_e2e_test zivudezd
ZIVUDEZ_BATCH_JOBS=${2:-20} ZIVUDEZ_BATCH_PRINT_MS=${3:-2000} \
  exec "$build/tests/e2e/delivery_e2e_test" --gtest_filter='DaemonDelivery.ABusyPrintersBatchPrintsBackToBack'
