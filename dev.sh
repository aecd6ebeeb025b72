#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One entry point for newcomers and CI: install what is missing, build, then run or test.
#   ./dev.sh run [args...]   build and start usbprint
#   ./dev.sh test            build and run the whole test suite
#   ./dev.sh sanitize        the same suite built with AddressSanitizer and UBSan (build-asan/)
#   ./dev.sh tsan            the unit tests and the server's e2e cases under ThreadSanitizer
#                            (build-tsan/), as CI does
#   ./dev.sh build           build only
set -euo pipefail
cd "$(dirname "$0")"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=() pkg
    while read -r pkg; do
        case "$pkg" in '' | '#'*) continue ;; esac
        # PACKAGE:COMMAND wants the command, whichever package brought it (node from elsewhere
        # conflicts with Debian's npm).
        if [[ $pkg == *:* ]]; then
            command -v "${pkg#*:}" >/dev/null && continue
            pkg=${pkg%%:*}
        fi
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
    done <packages.txt
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}"
    fi
}

build() {
    local dir=$1
    shift
    local args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    # Warnings are errors in CI, so a warning never lands unnoticed.
    [ "${CI:-}" = true ] && args+=(-DUSBPRINT_WERROR=ON)
    # Ninja for a new tree: its check of a tree already built takes a fraction of a second, where
    # make's takes seconds, and the suite's package and layer cases build in the tree.
    [ -f "$dir/CMakeCache.txt" ] || args+=(-G Ninja)
    cmake -S . -B "$dir" "${args[@]}" "$@"
    cmake --build "$dir" -j"$(nproc)"
}

# run_tests BUILD JOBS [CTEST-ARGS...]: the suite in BUILD, JOBS cases at once
run_tests() {
    local dir=$1 jobs=$2
    shift 2
    ctest --test-dir "$dir" --output-on-failure --timeout 600 -j"$jobs" "$@"
}

# The sanitized suites run twice as many cases as cores: half a case's time is waiting on the
# printer's pace and the server's timers, and the suite holds at four times the cores.
sanitized_jobs=$((2 * $(nproc)))

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
run)
    install_missing
    build build
    exec ./build/usbprint "$@"
    ;;
test)
    install_missing
    build build
    run_tests build "$(nproc)"
    ;;
sanitize)
    install_missing
    build build-asan -DUSBPRINT_SANITIZE=ON
    # Full stacks on malloc, so the suppression of Qt's own leaks matches their indirect parts too.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_tests build-asan "$sanitized_jobs"
    ;;
tsan)
    install_missing
    build build-tsan -DUSBPRINT_TSAN=ON
    # Qt, glib and libdbus are not built with it: tests/tsan/tsan.supp leaves out what their own
    # code does, and tests/tsan/qtLocks.cpp shows the sanitizer the order of Qt's locks, queued
    # calls, threads and pools where our code relies on it. The suite's other e2e cases drive the
    # same code through the window and the CLI; the TSan build builds only what this run uses.
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
        ctest --test-dir build-tsan --output-on-failure --timeout 900 -j"$sanitized_jobs" \
        -R '^(tst_|e2e\.serve\.)'
    ;;
build)
    install_missing
    build build
    ;;
*)
    sed -n '3,9p' "$0"
    exit 2
    ;;
esac
