#!/bin/sh
# Benchmark, run by hand (not part of `make test`): attachment extraction of
# one 27 MiB message with two 10 MiB base64 PDFs, ours (optimised build)
# beside Python's email package reading the same bytes in the same run.
# Prints both rates, our speed as a multiple of Python's (target: at least
# 5) and our peak memory beside the message and its attachments (target:
# their sum and a small constant).
#
#   internal/emailprint/bench/run.sh [runs]
set -eu
RUNS=${1:-5}
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=$ROOT/build/emailprint-bench
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j3 --target emailprint_bench_parse >/dev/null

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
MESSAGE=$TMP/message.eml

/usr/bin/python3 - "$MESSAGE" <<'PY'
import os, sys
from email.message import EmailMessage
msg = EmailMessage()
msg["From"] = "bob@example.com"
msg["To"] = "print@example.com"
msg["Subject"] = "two scans"
msg.set_content("please print")
for name in ("a.pdf", "b.pdf"):
    data = b"%PDF-1.7\n" + os.urandom(10 * 1024 * 1024 - 9)
    msg.add_attachment(data, maintype="application", subtype="pdf", filename=name)
open(sys.argv[1], "wb").write(bytes(msg))
PY

"$BUILD/bin/emailprint_bench_parse" "$MESSAGE" "$RUNS" | tee "$TMP/ours"

/usr/bin/python3 - "$MESSAGE" "$RUNS" <<'PY' | tee "$TMP/python"
import email, email.policy, sys, time
raw = open(sys.argv[1], "rb").read()
best = 1e9
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    found = [p.get_content() for p in msg.walk() if p.get_filename()]
    best = min(best, time.perf_counter() - start)
print("python: %.1f MiB/s (best of %s, %.3f s), %d attachments" % (len(raw) / 2**20 / best, sys.argv[2], best, len(found)))
PY

OURS=$(sed -n 's/^ours: \([0-9.]*\) MiB.*/\1/p' "$TMP/ours")
PY_RATE=$(sed -n 's/^python: \([0-9.]*\) MiB.*/\1/p' "$TMP/python")
echo "ratio: $(echo "$OURS $PY_RATE" | awk '{ printf "%.1f", $1 / $2 }')x Python's email package"
