#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The page's figure (docs/benchmarks.md, figure 12): the page case first_paint in Debian's
# chromium against the real server on the virtual printer, ROUNDS times; the time from
# navigation to the first state (GET /api/job) and to the live state from the push channel,
# median and slowest; target: live < 1 s.
#   bench/page-figures.sh [BUILD [ROUNDS]]     BUILD defaults to build/, ROUNDS to 7
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
build=$(realpath "${1:-$here/../build}")
rounds=${2:-7}
export USBPRINT_SERVE=$build/usbprint-serve USBPRINT_SEND=$build/usbprint-send
export VIRTUAL_PRINTER=$build/tools/virtual-printer/virtual-printer
for binary in "$USBPRINT_SERVE" "$USBPRINT_SEND" "$VIRTUAL_PRINTER"; do
    [ -x "$binary" ] || { echo "no $binary: build it first" >&2; exit 2; }
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT

echo "usbprint page figure  $(date -u '+%Y-%m-%d %H:%M:%S UTC')  commit $(git -C "$here" describe --always --dirty 2>/dev/null || echo unknown)"
echo "load average at start: $(cat /proc/loadavg)"
for ((i = 1; i <= rounds; i++)); do
    bash "$here/../tests/page/run.sh" first_paint 2>&1 | grep '^page: ' >>"$out" ||
        { echo "round $i: the case failed" >&2; exit 1; }
done
tail -n 1 "$out"
awk -v target=1000 '
    { sub(/.*first state /, ""); first[NR] = $1 + 0; sub(/.*push channel /, ""); live[NR] = $1 + 0 }
    function median(a, n,   i, j, t) {
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return a[int((n + 1) / 2)]
    }
    END {
        n = NR
        fm = median(first, n); fx = first[n]; lm = median(live, n); lx = live[n]
        printf "11. first state: median %d ms, slowest %d ms of %d rounds\n", fm, fx, n
        printf "    live state:  median %d ms, slowest %d ms; target < %d ms: %s\n", lm, lx, target,
            lm < target ? "PASS" : "MISS"
    }' "$out"
