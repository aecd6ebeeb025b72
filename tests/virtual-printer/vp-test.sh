#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks of the virtual printer itself, with vp-client (real libusb 0.1) as its command.
#   vp-test.sh CASE        run one case (the table in run_case), e.g. vp-test.sh rss_flat
#   vp-test.sh --list      print the case names
# VIRTUAL_PRINTER and VP_CLIENT name the binaries. KEEP_VP=1 keeps the work folder.
set -euo pipefail

work=

log() { printf '%s\n' "$*" >&2; }

fail() {
    log "FAIL: $*"
    for f in out err trace; do
        [ -f "$work/$f" ] && { log "--- $f"; tail -n 20 "$work/$f" >&2; }
    done
    exit 1
}

cleanup() {
    local rc=$?
    if [ "${KEEP_VP:-}" = 1 ]; then
        log "kept $work (exit $rc)"
    else
        rm -rf "$work"
    fi
}

# vp WANT-RC VIRTUAL-PRINTER-ARGS...: run it with stdout and stderr in out and err
vp() {
    local want=$1 rc=0
    shift
    timeout -k 5 90 "$VIRTUAL_PRINTER" "$@" >"$work/out" 2>"$work/err" || rc=$?
    [ "$rc" -eq "$want" ] || fail "exit code $rc, want $want: virtual-printer $*"
}

# out_has LINE: a line of out is exactly LINE
out_has() { grep -qxF -- "$1" "$work/out" || fail "no line '$1' in the output"; }

# Polls cost the printer no memory: RSS late in a long run is about what it was early on.
case_rss_flat() {
    vp 0 --states 'NotPrintFinished*4999,PrintFinished' --trace "$work/trace" \
        -- "$VP_CLIENT" poll 0 5000
    out_has 'replies 1-4999 NotPrintFinished'
    out_has 'replies 5000-5000 PrintFinished'
    local first last
    first=$(awk '$1 == "rss" { print $3; exit }' "$work/out")
    last=$(awk '$1 == "rss" { v = $3 } END { print v }' "$work/out")
    log "RSS at poll 1000: $first kB, at poll 5000: $last kB"
    # It grew by about 2.5 kB a poll when it leaked, 10 MB here.
    [ $((last - first)) -le 2048 ] || fail "RSS grew by $((last - first)) kB over 4000 polls"
}

# REPLY*N answers N polls in a row; the last entry repeats.
case_states_counted() {
    vp 0 --states 'NotPrintFinished*3,PrintPause,PrintFinished*2,PrintStop' -- \
        "$VP_CLIENT" poll 0 9
    out_has 'replies 1-3 NotPrintFinished'
    out_has 'replies 4-4 PrintPause'
    out_has 'replies 5-6 PrintFinished'
    out_has 'replies 7-9 PrintStop'
}

# A malformed count is a usage error, and the command never runs.
case_states_malformed() {
    local s
    for s in 'A*0' 'A*-1' 'A*+2' 'A*x' 'A*' 'A*4294967296' 'A*99999999999999999999' 'A,B*1.5'; do
        vp 2 --states "$s" -- "$VP_CLIENT" poll 0 1
        grep -qF "bad --states entry" "$work/err" || fail "no usage error for --states '$s'"
        [ ! -s "$work/out" ] || fail "the command ran despite --states '$s'"
    done
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    case $1 in
    rss_flat) case_rss_flat ;;
    states_counted) case_states_counted ;;
    states_malformed) case_states_malformed ;;
    *)
        log "unknown case $1"
        exit 2
        ;;
    esac
}

if [ "${1:-}" = --list ]; then
    sed -n '/^run_case() {/,/^}/s/^    \([a-z_]*\)) .*/\1/p' "$0" | tr '\n' ' '
    echo
    exit 0
fi
[ $# -eq 1 ] || { sed -n '4,6p' "$0" >&2; exit 2; }
for v in VIRTUAL_PRINTER VP_CLIENT; do
    [ -x "${!v:-}" ] || { log "$v must name an executable"; exit 2; }
done
# A sanitized build holds freed memory back for a while; that is no growth of ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"
work=$(mktemp -d /tmp/vp-test.XXXXXX)
trap cleanup EXIT
run_case "$1"
log "PASS: $1"
