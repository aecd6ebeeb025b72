#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The push channel's cost, by hand like usbprint_bench (docs/benchmarks.md, figures 8 and 9),
# on the virtual printer:
#   8. the server's CPU while it pushes the state once a second to 10 authed sockets during a
#      print, against the same print with no socket, over SECONDS each (default 60)
#   9. the server's resident size after 10,000 push sockets were opened, authed and closed,
#      against its size after the first
#   bench/push-figures.sh [BUILD [SECONDS]]     BUILD defaults to build/
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
seconds=${2:-60}
serve=$build/usbprint-serve
printer=$build/tools/virtual-printer/virtual-printer
client=$here/../tests/e2e/serve-client.py
for program in "$serve" "$printer"; do
    [ -x "$program" ] || { echo "no $program: build it first" >&2; exit 2; }
done

# shellcheck source=hostBench.sh source-path=SCRIPTDIR
. "$here/hostBench.sh"
serve_printing "$serve" "$printer"
# The server's CPU so far in ns, over its threads (all of them live for the whole print).
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{ sum += $1 } END { printf "%d\n", sum }'; }
rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"; }

echo "usbprint push figures  $(date -u '+%Y-%m-%d %H:%M:%S UTC')  commit $(git -C "$here" describe --always --dirty 2>/dev/null || echo unknown)"
echo "load average at start: $(cat /proc/loadavg)"

start_print
session=$(api -H 'Content-Type: application/json' -d '{"passive": true}' \
    "http://127.0.0.1:$port/api/login" | field '["session"]')

# cpu_over COMMAND...: the server's CPU in ms while COMMAND runs; its output goes to $work/out.
cpu_over() {
    local before after
    before=$(cpu_ns)
    "$@" >"$work/out"
    after=$(cpu_ns)
    awk -v b="$before" -v a="$after" 'BEGIN { printf "%.1f\n", (a - b) / 1e6 }' 
}
quiet=$(cpu_over sleep "$seconds")
pushing=$(cpu_over python3 "$client" ws-watch "$port" "usbprint:$session" 10 "$seconds")
read -r _ currents _ events <"$work/out"
echo "8. CPU during a print, $seconds s each: no socket $quiet ms, 10 sockets $pushing ms" \
    "($currents current messages received over all, $events events)"
awk -v q="$quiet" -v p="$pushing" -v s="$seconds" \
    'BEGIN { printf "   the sockets add %.2f ms of CPU per second, %.3f %% of one core\n", (p - q) / s, (p - q) / s / 10 }'

python3 "$client" ws-churn "$port" "usbprint:$session" 1 >/dev/null
first=$(rss)
went=$(python3 "$client" ws-churn "$port" "usbprint:$session" 9999)
[ "$went" = 9999 ] || { echo "BROKEN: $went of 9999 sockets went through" >&2; exit 1; }
sleep 2
last=$(rss)
echo "9. RSS after the first push socket $first KiB, after 10,000 $last KiB, difference $((last - first)) KiB"
