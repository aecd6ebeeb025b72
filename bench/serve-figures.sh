#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The print host's cost, by hand like usbprint_bench (docs/benchmarks.md, figures 6 and 7):
#   6. a 256 MiB upload over loopback (print=false) against the larger of its two floors, both
#      measured in the same round: a durable copy into the jobs folder (dd conv=fsync) and the
#      same form to a sink that only reads and drops it; median of 11 rounds; target <= 1.15
#   7. the server's peak RSS over a 1 GiB upload minus its idle RSS; target < 8 MiB
#   bench/serve-figures.sh [BUILD]     BUILD defaults to build/
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build}")
serve=$build/usbprint-serve
[ -x "$serve" ] || { echo "no $serve: build it first" >&2; exit 2; }

# shellcheck source=hostBench.sh source-path=SCRIPTDIR
. "$(dirname "$0")/hostBench.sh"
# No printer is needed to store a job.
env "${host_env[@]}" "$serve" --port "$port" 2>"$work/log" &
server_pid=$!
wait_listening
jobs=$work/home/.local/share/usbprint/jobs

rss() { awk -v f="$1" '$1 == f ":" { print $2 }' "/proc/$server_pid/status"; }
upload() {
    curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H "X-Api-Key: $key" \
        -F "file=@$1;filename=$2" -F print=false "http://127.0.0.1:$port/api/files/local"
}

echo "usbprint serve figures  $(date -u '+%Y-%m-%d %H:%M:%S UTC')  commit $(git -C "$(dirname "$0")" describe --always --dirty 2>/dev/null || echo unknown)"
echo "load average at start: $(cat /proc/loadavg)"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/job.gcode"
idle=$(rss VmRSS)
# The transport's floor: curl's form over loopback to a listener that reads and drops it,
# answering once the closing delimiter has come; what no server that receives over TCP can beat.
sink_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$sink_port" "$work/sink-ready" <<'PY' &
import socket, sys
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2], "w").close()
buffer = bytearray(1 << 20)
for _ in range(11):
    connection, _ = listener.accept()
    tail = b""
    # Only the last bytes are looked at: the floor copies nothing it does not have to.
    while tail != b"--\r\n" and (n := connection.recv_into(buffer)):
        tail = (tail + bytes(buffer[max(0, n - 4):n]))[-4:]
    connection.sendall(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    connection.close()
PY
sink=$!
for _ in $(seq 300); do [ -e "$work/sink-ready" ] && break; sleep 0.1; done
ratios=()
for round in $(seq 11); do
    read -r code seconds < <(upload "$work/job.gcode" "upload.gcode")
    [ "$code" = 201 ] || { echo "BROKEN: upload answered $code" >&2; exit 1; }
    cmp -s "$work/job.gcode" "$jobs/upload.gcode" || { echo "BROKEN: stored bytes differ" >&2; exit 1; }
    # Each goes to a fresh name: freeing the older job's blocks is no part of either.
    rm -f "$jobs/upload.gcode"
    sync
    # The durable floor: the same bytes into the jobs folder, on disk before it ends, as the
    # server stores a job.
    begin=$(date +%s.%N)
    dd if="$work/job.gcode" of="$jobs/copy.gcode" bs=1M conv=fsync status=none
    end=$(date +%s.%N)
    durable=$(awk -v b="$begin" -v e="$end" 'BEGIN { printf "%.3f", e - b }')
    rm -f "$jobs/copy.gcode"
    sync
    floor=$(curl -sS -o /dev/null -w '%{time_total}' -H 'Expect:' -F "file=@$work/job.gcode;filename=f.gcode" \
        "http://127.0.0.1:$sink_port/api/files/local")
    ratios+=("$(awk -v u="$seconds" -v d="$durable" -v f="$floor" 'BEGIN { printf "%.3f", u / (d > f ? d : f) }')")
    printf '   round %2d: upload %.3f s, durable copy %.3f s, loopback sink %.3f s\n' "$round" "$seconds" "$durable" "$floor"
done
wait "$sink"
median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n 6p)
echo "6. 256 MiB upload / the larger of its floors (durable copy, loopback sink): $median (median of 11; min $(printf '%s\n' "${ratios[@]}" | sort -n | head -1), max $(printf '%s\n' "${ratios[@]}" | sort -n | tail -1))"
awk -v m="$median" 'BEGIN { exit !(m <= 1.15) }' && echo "   target <= 1.15  PASS" || echo "   target <= 1.15  MISS"

rm -f "$work/job.gcode" "$jobs/upload.gcode"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/big.gcode"
read -r code _ < <(upload "$work/big.gcode" "big.gcode")
[ "$code" = 201 ] || { echo "BROKEN: the 1 GiB upload answered $code" >&2; exit 1; }
peak=$(rss VmHWM)
echo "7. RSS: idle $((idle)) KiB, peak over a 1 GiB upload $((peak)) KiB, difference $(((peak - idle) / 1024)) MiB ($((peak - idle)) KiB)"
[ $((peak - idle)) -lt $((8 * 1024)) ] && echo "   target < 8 MiB  PASS" || echo "   target < 8 MiB  MISS"
