#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz targets with clang in a folder of their own and runs each in turn.
#   fuzz/run.sh smoke    20 s per target (CI)
#   fuzz/run.sh full     10^6 inputs per target
#   fuzz/run.sh replay   the seeds and the kept regressions only
# FUZZ_BUILD names the build folder (default build-fuzz). New inputs that reach new code go to
# $FUZZ_BUILD/fuzz-corpus, failing inputs to $FUZZ_BUILD/fuzz-artifacts, logs to fuzz-logs.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(fuzz_announcementAnswer fuzz_printStateReplies fuzz_setStatus fuzz_multipartReader
    fuzz_printThumbnail)
case "${1:-}" in
smoke) limit=(-max_total_time=20) ;;
full) limit=(-runs=1000000) ;;
replay) limit=(-runs=0) ;;
*)
    sed -n '3,8p' "$0"
    exit 2
    ;;
esac

build=$(realpath -m "${FUZZ_BUILD:-build-fuzz}")
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -DUSBPRINT_FUZZ=ON -DUSBPRINT_WERROR=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export QT_QPA_PLATFORM=offscreen
# The window's desktop services find no bus, never the machine's.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/session
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system
export UBSAN_OPTIONS=print_stacktrace=1
# Each input writes a job file and takes the printer's lock file: in memory, the disk's syncs do
# not set the pace.
if [ -d /dev/shm ] && scratch=$(mktemp -d /dev/shm/usbprint-fuzz.XXXXXX); then
    trap 'rm -rf "$scratch"' EXIT
    export TMPDIR=$scratch XDG_RUNTIME_DIR=$scratch
fi
failed=()
for target in "${targets[@]}"; do
    corpus=$build/fuzz-corpus/$target
    artifacts=$build/fuzz-artifacts/$target
    log=$build/fuzz-logs/$target.log
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    # The first folder receives what the run finds; the kept inputs are only read.
    inputs=("$corpus" "fuzz/corpus/$target")
    [ -d "fuzz/regressions/$target" ] && inputs+=("fuzz/regressions/$target")
    options=(-timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/")
    [ -f "fuzz/${target#fuzz_}.dict" ] && options+=(-dict="fuzz/${target#fuzz_}.dict")
    echo "== $target ${limit[*]}"
    if "$build/fuzz/$target" "${limit[@]}" "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
        echo "   ok: $runs inputs in ${seconds}s, $((runs / (seconds > 0 ? seconds : 1))) exec/s"
    else
        failed+=("$target")
        echo "   FAILED, see $log and $artifacts/"
        tail -n 30 "$log"
    fi
done
[ ${#failed[@]} -eq 0 ] || {
    echo "failing targets: ${failed[*]}"
    exit 1
}
