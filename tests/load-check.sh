#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The suite holds on any machine's pace: the whole suite three times in a row at four times as
# many tests at once as there are cores, then three times at one a core while stress-ng keeps
# every core busy beside it. Stops at the first run that fails.
#   tests/load-check.sh [BUILD]     BUILD defaults to build/ (built with ./dev.sh build)
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../build}")
cores=$(nproc)
command -v stress-ng >/dev/null || { echo "stress-ng is needed (packages.txt)" >&2; exit 2; }

run() {
    echo "== $1" >&2
    ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$2"
}

for i in 1 2 3; do
    run "run $i of 3 at -j$((4 * cores))" $((4 * cores))
done
stress-ng --cpu "$cores" --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT
for i in 1 2 3; do
    run "run $i of 3 at -j$cores beside stress-ng --cpu $cores" "$cores"
done
echo "load check passed: 3 runs at -j$((4 * cores)), 3 at -j$cores beside stress-ng, $cores cores" >&2
