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
    # Only a hang's bound, inside ctest's 300 s: a loaded machine may take long over 5000 polls.
    timeout -k 5 280 "$VIRTUAL_PRINTER" "$@" >"$work/out" 2>"$work/err" || rc=$?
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

# Malformed arguments are usage errors, and the command never runs.
case_usage_errors() {
    local args want long
    long=$(printf 'x%.0s' {1..127})
    while IFS='|' read -r args want; do
        read -r -a args <<<"$args"
        vp 2 "${args[@]}" -- "$VP_CLIENT" poll 0 1
        grep -qF -- "$want" "$work/err" || fail "no '$want' for ${args[*]}: $(cat "$work/err")"
        [ ! -s "$work/out" ] || fail "the command ran despite ${args[*]}"
    done <<EOF
--states A*0|bad --states entry 'A*0'
--states A*-1|bad --states entry
--states A*+2|bad --states entry
--states A*x|bad --states entry
--states A*|bad --states entry
--states A*4294967296|bad --states entry
--states A*99999999999999999999|bad --states entry
--states A,B*1.5|bad --states entry 'B*1.5'
--also '|bad --also
--printers 0|--printers
--printers 33|--printers
--serial A,B|--serial names 2 serial numbers for 1 printers
--no-printer --serial A|--serial names 1 serial numbers for 0 printers
--printers 2 --serial A,|bad --serial entry ''
--serial $long|bad --serial entry
EOF
}

# A second program finds interface 0 claimed by the first and gets EBUSY; the trace tells the
# two processes apart; the exit code is the first one's.
case_second_client_locked_out() {
    local second
    second="until grep -q ' CLAIM if=0\$' $(printf %q "$work/trace"); do sleep 0.05; done"
    second+="; exec $(printf %q "$VP_CLIENT") claim 0 0"
    vp 0 --trace "$work/trace" --also "sh -c $(printf %q "$second")" -- "$VP_CLIENT" claim 0 5000
    out_has 'claimed'
    out_has 'claim refused: could not claim interface 0: Device or resource busy'
    awk '$4 == "RUN" { split($5, p, "="); run[++n] = p[2] }
         $4 == "OPEN" { split($5, p, "="); pid[$3] = p[2] }
         $4 == "CLAIM" && $0 ~ /EBUSY/ { busy = pid[$3]; holder = pid[$NF] }
         $4 == "ENDED" { split($5, p, "="); split($6, e, "="); ended[p[2]] = e[2] }
         END { exit !(n == 2 && holder == run[1] && busy == run[2] && ended[run[1]] == "0" &&
                      ended[run[2]] == "1") }' "$work/trace" ||
        fail "the trace does not show the second program refused while the first held the claim"
}

# libusb lists the printers in the order of the trace's PRINTER lines, with their serial numbers.
case_printers_listed() {
    vp 0 --printers 3 --serial 'SN-A,none' --extra 046d:c077 --trace "$work/trace" \
        -- "$VP_CLIENT" list
    local want
    want=$(awk '$4 == "PRINTER" { sub("serial=", "", $7); print $5, $6, ($7 == "none" ? "-" : $7) }' \
        "$work/trace")
    [ "$(cat "$work/out")" = "$want" ] || fail "libusb listed [$(cat "$work/out")], want [$want]"
    [ "$(awk '{ print $3 }' "$work/out" | paste -sd,)" = SN-A,-,VP0003 ] || fail "serial numbers"
}

# A job on the second printer reaches that printer and its files only.
case_second_printer() {
    vp 0 --printers 2 --states NotPrintFinished,PrintFinished --trace "$work/trace" \
        --received "$work/rx" --announcement "$work/ann" -- "$VP_CLIENT" poll 1 2
    out_has 'replies 1-1 NotPrintFinished'
    out_has 'replies 2-2 PrintFinished'
    [ "$(cat "$work/ann.1")" = 'M28 temp.gcode S0' ] || fail "announcement.1 '$(cat "$work/ann.1")'"
    local f
    for f in rx rx.1 ann; do [ -e "$work/$f" ] || fail "no capture file $f"; done
    [ ! -s "$work/ann" ] || fail "printer 0 got an announcement"
    local second
    second=$(awk '$4 == "PRINTER" && $5 == 1 { print $6 }' "$work/trace")
    awk -v d="$second" '$4 ~ /^(POLL|ANNOUNCE|CLAIM)$/ { n++; if ($2 != d) exit 1 }
                        END { exit n != 9 }' "$work/trace" ||
        fail "transfers went elsewhere than printer 1 ($second)"
}

# The exit code is COMMAND's even when the one run alongside ends later with another.
case_also_waited_for() {
    vp 5 --trace "$work/trace" --also "sh -c 'sleep 1; exit 3'" -- sh -c 'exit 5'
    grep -qE ' ENDED pid=[0-9]+ exit=3$' "$work/trace" || fail "the second command was not waited for"
    [ "$(tail -n 1 "$work/trace" | awk '{ print $4, $5 }')" = "EXIT 5" ] || fail "last line not EXIT 5"
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    case $1 in
    rss_flat) case_rss_flat ;;
    states_counted) case_states_counted ;;
    usage_errors) case_usage_errors ;;
    second_client_locked_out) case_second_client_locked_out ;;
    also_waited_for) case_also_waited_for ;;
    printers_listed) case_printers_listed ;;
    second_printer) case_second_printer ;;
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
