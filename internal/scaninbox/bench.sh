#!/bin/sh
# The FTP inbox's memory through connection churn (ftp_churn.py) on an
# optimised daemon. Run by hand:
#   internal/scaninbox/bench.sh [build directory]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target zivudezd
exec /usr/bin/python3 "$root/internal/scaninbox/ftp_churn.py" "$build/bin/zivudezd"
