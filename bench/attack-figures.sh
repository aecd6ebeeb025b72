#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The print host under attack, by hand like usbprint_bench (docs/benchmarks.md, figure 11):
#   11. a key holder's GET /api/job, five a second for 30 s from 127.0.0.1: p50 and p99 without
#       an attack, then while 127.0.0.2 to 127.0.0.11 hold 40 connections each (slow heads, slow
#       bodies, push sockets that never authenticate, re-opened as closed); target p99 < 500 ms
#       under attack, every read answered. Also the server's RSS then: the bound's memory.
#   bench/attack-figures.sh [BUILD]     BUILD defaults to build/
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build}")
serve=$build/usbprint-serve
slow=$(dirname "$(realpath "$0")")/../tests/e2e/slow-clients.py
[ -x "$serve" ] || { echo "no $serve: build it first" >&2; exit 2; }

# shellcheck source=hostBench.sh source-path=SCRIPTDIR
. "$(dirname "$0")/hostBench.sh"
env "${host_env[@]}" "$serve" --port "$port" 2>"$work/log" &
server_pid=$!
wait_listening

echo "usbprint attack figures  $(date -u '+%Y-%m-%d %H:%M:%S UTC')  commit $(git -C "$(dirname "$0")" describe --always --dirty 2>/dev/null || echo unknown)"
echo "load average at start: $(cat /proc/loadavg)"
quiet=$(python3 "$slow" reader "$port" "$key" 30)
idle=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$server_pid/status")
python3 "$slow" attack "$port" 40 &
attack=$!
sleep 5
under=$(python3 "$slow" reader "$port" "$key" 30)
open=$(find "/proc/$server_pid/fd" -mindepth 1 | wc -l)
held=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$server_pid/status")
wait "$attack"
echo "11. GET /api/job from a key holder, no attack: $quiet"
echo "    under the attack:                       $under"
read -r _ answered _ asked _ _ _ p99 <<<"$under"
[ "$answered" = "$asked" ] && awk -v p="$p99" 'BEGIN { exit !(p < 500) }' &&
    echo "    target p99 < 500 ms, every read answered  PASS" ||
    echo "    target p99 < 500 ms, every read answered  MISS"
echo "    RSS: idle $idle KiB, under the attack $held KiB with $open descriptors open"
