#!/bin/sh
# Benchmark, run by hand (not part of `make test`): a curl upload of 100 MiB
# over plain FTP and over FTPS (PROT P) into our server, whose driver writes
# and fsyncs the file, and into vsftpd (anonymous upload), beside
# `dd conv=fsync` of 100 MiB on the same disk; also into ours with a driver
# that does not sync, which is what vsftpd does; and a PDF of that size over
# FTPS into the scan inbox of a running zivudezd, timed until the reply that
# follows the filed scan (staged, synced, copied into the scan store, synced
# and recorded). Best of five runs each; prints MiB/s and our share of
# vsftpd's rate. Needs root (vsftpd).
#
#   platform/ftp/bench/run.sh [MiB]
set -eu

MIB=${1:-100}
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=$ROOT/build/ftp-bench

command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
[ -x /usr/sbin/vsftpd ] || { echo "vsftpd is not installed" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "vsftpd needs root" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target ftp_bench_server zivudezd >/dev/null

# Everything on the disk of the build directory (not a tmpfs).
TMP=$(mktemp -d "$BUILD/run.XXXXXX")
SERVER_PID=""
NOSYNC_PID=""
VSFTPD_PID=""
DAEMON_PID=""
cleanup() {
    [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null || true
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -n "$NOSYNC_PID" ] && kill "$NOSYNC_PID" 2>/dev/null || true
    [ -n "$VSFTPD_PID" ] && kill "$VSFTPD_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$TMP/rsa.key" -out "$TMP/rsa.crt" 2>/dev/null
head -c "$((MIB * 1048576))" /dev/urandom >"$TMP/payload"

# Ours: prints its address, serves until its input closes. A second one
# whose driver does not sync shows the engine's own rate beside vsftpd's,
# which does not sync either.
mkdir "$TMP/ours" "$TMP/nosync"
mkfifo "$TMP/in"
"$BUILD/bin/ftp_bench_server" 127.0.0.1:0 "$TMP/ours" "$TMP/rsa.crt" "$TMP/rsa.key" <"$TMP/in" >"$TMP/addr" &
SERVER_PID=$!
"$BUILD/bin/ftp_bench_server" 127.0.0.1:0 "$TMP/nosync" "$TMP/rsa.crt" "$TMP/rsa.key" nosync <"$TMP/in" \
    >"$TMP/addr-nosync" &
NOSYNC_PID=$!
exec 3>"$TMP/in"
while [ ! -s "$TMP/addr" ] || [ ! -s "$TMP/addr-nosync" ]; do sleep 0.1; done
OURS=$(head -n1 "$TMP/addr")
NOSYNC=$(head -n1 "$TMP/addr-nosync")

# vsftpd: anonymous upload into an ftp-owned incoming directory under a
# root-owned anonymous root, in the foreground, stopped by process id.
VSPORT=$(free_port)
mkdir -p "$TMP/anon/incoming" "$TMP/empty"
chmod 755 "$TMP" "$TMP/anon" "$TMP/empty"
chown ftp "$TMP/anon/incoming"
cat >"$TMP/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$VSPORT
background=NO
seccomp_sandbox=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$TMP/anon
write_enable=YES
anon_upload_enable=YES
local_enable=NO
secure_chroot_dir=$TMP/empty
xferlog_enable=NO
vsftpd_log_file=$TMP/vsftpd.log
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
rsa_cert_file=$TMP/rsa.crt
rsa_private_key_file=$TMP/rsa.key
ssl_ciphers=HIGH
require_ssl_reuse=NO
CONF
/usr/sbin/vsftpd "$TMP/vsftpd.conf" &
VSFTPD_PID=$!
until curl -s --max-time 2 "ftp://127.0.0.1:$VSPORT/" --user anonymous: >/dev/null 2>&1; do sleep 0.1; done

now() { date +%s.%N; }
rate() { awk -v mib="$MIB" -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", mib / (b - a) }'; }
best() { printf '%s\n' "$@" | sort -g | tail -n1; }

# One upload under a new name (anonymous vsftpd overwrites nothing), timed
# until the final reply (ours includes the fsync).
upload() {
    url=$1
    shift
    start=$(now)
    curl -sS --fail -k "$@" -T "${UPLOAD_FILE:-$TMP/payload}" "$url" >/dev/null
    rate "$start" "$(now)"
}

# Ours and vsftpd take turns, so a change in the machine's load falls on
# both; the best of RUNS uploads counts for each.
RUNS=5
measure() {
    kind=$1
    tls=$2
    ours=0
    nosync=0
    theirs=0
    for i in $(seq "$RUNS"); do
        r=$(upload "ftp://$OURS/$kind-$i.bin" --user device:secret $tls)
        ours=$(best "$ours" "$r")
        r=$(upload "ftp://$NOSYNC/$kind-$i.bin" --user device:secret $tls)
        nosync=$(best "$nosync" "$r")
        rm -f "$TMP/nosync/$kind-$i.bin"
        r=$(upload "ftp://127.0.0.1:$VSPORT/incoming/$kind-$i.bin" --user anonymous: $tls)
        theirs=$(best "$theirs" "$r")
        # vsftpd does not sync: its file goes before its write-back can
        # slow the next upload.
        rm -f "$TMP/anon/incoming/$kind-$i.bin"
        [ "$kind-$i" = ftps-1 ] || rm -f "$TMP/ours/$kind-$i.bin"
    done
    printf '%-22s %8s MiB/s\n' "ours-$kind" "$ours" "ours-$kind-nosync" "$nosync" "vsftpd-$kind" "$theirs"
    echo "$ours" >"$TMP/ours-$kind.rate"
    echo "$nosync" >"$TMP/nosync-$kind.rate"
    echo "$theirs" >"$TMP/vsftpd-$kind.rate"
}

# The scan inbox of zivudezd: a destination of 100 MiB, FTPS on a free port,
# the same payload as a PDF filed as a scan each time.
daemon_inbox() {
    token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    dport=$(free_port)
    fport=$(free_port)
    ZIVUDEZ_TOKEN=$token "$BUILD/bin/zivudezd" -preload-ppds=false -listen "127.0.0.1:$dport" -data "$TMP/daemon" \
        -tls-cert "$TMP/rsa.crt" -tls-key "$TMP/rsa.key" >"$TMP/daemon.log" 2>&1 &
    DAEMON_PID=$!
    until grep -q 'Zivudez listening' "$TMP/daemon.log"; do sleep 0.1; done
    api() { curl -sS -k -H "Authorization: Bearer $token" -X "$1" --data-binary "$3" "https://127.0.0.1:$dport$2"; }
    dest=$(api POST /api/scan-inboxes '{"name":"Bench","scanner_id":"","owner":"local-admin","enabled":true,"webdav":false,"ftp":false,"ftps":true,"max_mib":100}')
    id=$(printf '%s' "$dest" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
    pw=$(printf '%s' "$dest" | python3 -c 'import json,sys; print(json.load(sys.stdin)["password"])')
    api PUT /api/scan-inboxes/ftp "{\"enabled\":true,\"listen\":\"127.0.0.1:$fport\",\"passive_min\":41000,\"passive_max\":41255}" >/dev/null
    { printf '%%PDF-1.4\n'; head -c "$((MIB * 1048576 - 16))" "$TMP/payload"; printf '\n%%%%EOF\n'; } >"$TMP/payload.pdf"
    inbox=0
    for i in $(seq "$RUNS"); do
        r=$(UPLOAD_FILE="$TMP/payload.pdf" upload "ftp://127.0.0.1:$fport/scan-$i.pdf" --user "$id:$pw" --ssl-reqd)
        inbox=$(best "$inbox" "$r")
    done
    printf '%-22s %8s MiB/s (%s scans filed)\n' "zivudezd-inbox-ftps" "$inbox" \
        "$(sqlite3 -readonly "$TMP/daemon/scans/scans.db" 'SELECT count(*) FROM scans')"
    kill "$DAEMON_PID"
    wait "$DAEMON_PID" 2>/dev/null || true
    DAEMON_PID=""
    echo "$inbox" >"$TMP/inbox.rate"
}

disk() {
    start=$(now)
    dd if="$TMP/payload" of="$TMP/dd.out" bs=1M conv=fsync 2>/dev/null
    end=$(now)
    rm -f "$TMP/dd.out"
    rate "$start" "$end"
}

echo "curl upload of $MIB MiB over loopback, best of $RUNS, $(nproc) cores"
measure plain ""
measure ftps --ssl-reqd
daemon_inbox
dd_best=0
for i in $(seq "$RUNS"); do dd_best=$(best "$dd_best" "$(disk)"); done
printf '%-22s %8s MiB/s\n' "dd conv=fsync" "$dd_best"
cmp -s "$TMP/payload" "$TMP/ours/ftps-1.bin" || { echo "our stored file differs" >&2; exit 1; }
for kind in plain ftps; do
    awk -v a="$(cat "$TMP/ours-$kind.rate")" -v n="$(cat "$TMP/nosync-$kind.rate")" \
        -v b="$(cat "$TMP/vsftpd-$kind.rate")" -v k="$kind" \
        'BEGIN { printf "ratio %-6s %.2f of vsftpd (without our fsync %.2f)\n", k, a / b, n / b }'
done
awk -v a="$(cat "$TMP/inbox.rate")" -v b="$(cat "$TMP/vsftpd-ftps.rate")" -v o="$(cat "$TMP/ours-ftps.rate")" \
    'BEGIN { printf "ratio inbox  %.2f of vsftpd ftps, %.2f of the engine with its synced driver\n", a / b, a / o }'
