#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The print host's status reads under load, by hand like usbprint_bench (docs/benchmarks.md,
# figure 10), on the virtual printer:
#  10. the latency of GET /api/job while a print runs, 256 MiB uploads follow one another and 50
#      clients each poll 5 times a second on a kept-alive connection, over SECONDS (default 30):
#      p50 and p99 (target p99 <= 10 ms), and the server's resident size each second
#   bench/latency-figures.sh [BUILD [SECONDS]]     BUILD defaults to build/
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
seconds=${2:-30}
serve=$build/usbprint-serve
printer=$build/tools/virtual-printer/virtual-printer
for program in "$serve" "$printer"; do
    [ -x "$program" ] || { echo "no $program: build it first" >&2; exit 2; }
done

# shellcheck source=hostBench.sh source-path=SCRIPTDIR
. "$here/hostBench.sh"
serve_printing "$serve" "$printer"

echo "usbprint latency figure  $(date -u '+%Y-%m-%d %H:%M:%S UTC')  commit $(git -C "$here" describe --always --dirty 2>/dev/null || echo unknown)"
echo "load average at start: $(cat /proc/loadavg)"

start_print
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/big.gcode"

# Uploads one after another for as long as the pollers run.
(
    while [ ! -e "$work/done" ]; do
        code=$(api -o /dev/null -w '%{http_code}' -F "file=@$work/big.gcode" -F print=false \
            "http://127.0.0.1:$port/api/files/local")
        echo "$code" >>"$work/uploads"
    done
) &
uploader=$!
(
    while [ ! -e "$work/done" ]; do
        awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status" >>"$work/rss"
        sleep 1
    done
) &
sampler=$!

python3 - "$port" "$key" "$seconds" >"$work/latency" <<'PY'
import http.client, sys, threading, time

port, key, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
samples, failures, lock = [], [], threading.Lock()

def poller():
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    end = time.monotonic() + seconds
    slot = time.monotonic()
    while time.monotonic() < end:
        begin = time.perf_counter()
        try:
            connection.request("GET", "/api/job", headers={"X-Api-Key": key})
            answer = connection.getresponse()
            answer.read()
            ok = answer.status == 200
        except OSError as error:
            ok = False
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        took = time.perf_counter() - begin
        with lock:
            (samples if ok else failures).append(took)
        slot += 0.2
        time.sleep(max(0.0, slot - time.monotonic()))

threads = [threading.Thread(target=poller) for _ in range(50)]
for t in threads:
    t.start()
for t in threads:
    t.join()
samples.sort()
def at(q):
    return samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
print(len(samples), len(failures), f"{at(0.5):.2f}", f"{at(0.99):.2f}", f"{samples[-1] * 1000:.2f}")
PY
touch "$work/done"
wait "$uploader" "$sampler" 2>/dev/null || true
read -r count failed p50 p99 worst <"$work/latency"
uploads=$(grep -c '^201$' "$work/uploads" || true)
others=$(grep -vc '^201$' "$work/uploads" || true)
echo "10. GET /api/job over $seconds s, 50 clients at 5/s, a print and $uploads whole 256 MiB uploads" \
    "($others cut off or refused): $count answers, $failed failed; p50 $p50 ms, p99 $p99 ms, worst $worst ms"
awk -v p="$p99" -v f="$failed" 'BEGIN { exit !(p <= 10 && f == 0) }' && echo "   target p99 <= 10 ms  PASS" ||
    echo "   target p99 <= 10 ms  MISS"
echo "    RSS each second, KiB: first $(head -1 "$work/rss"), min $(sort -n "$work/rss" | head -1), max $(sort -n "$work/rss" | tail -1), last $(tail -1 "$work/rss")"
