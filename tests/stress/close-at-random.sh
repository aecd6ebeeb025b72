#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Closes usbprint's window at a random moment of one send on the virtual printer, round after
# round: before the press, just after it, while the answer is awaited, amid the chunks of a
# slowed upload, while polling, or while a transfer is blocked. With --signals, stops
# usbprint-send with a random SIGINT, SIGTERM or SIGHUP instead, at the same kinds of moment.
#   close-at-random.sh [--signals] [ROUNDS]   ROUNDS rounds (default $STRESS_ROUNDS, else 5)
# STRESS_PART=K/N runs only rounds K, K+N, K+2N...: N such runs side by side make the rounds of
# one, as ctest runs them.
# Round i uses the seed STRESS_SEED+i-1 (STRESS_SEED defaults to the time) and logs it;
# STRESS_SEED=SEED close-at-random.sh [--signals] 1 replays that round's plan. USBPRINT,
# USBPRINT_SEND, VIRTUAL_PRINTER and WM_CLOSE name the binaries, by default those in build/.
# KEEP_E2E=1 keeps the work folders.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
build=$here/../../build
: "${USBPRINT:=$build/usbprint}" "${VIRTUAL_PRINTER:=$build/tools/virtual-printer/virtual-printer}"
: "${WM_CLOSE:=$build/tests/e2e/wm-close}" "${USBPRINT_SEND:=$build/usbprint-send}"
export USBPRINT VIRTUAL_PRINTER WM_CLOSE USBPRINT_SEND

# How long the program may take to exit after the close, beyond the transfer timeout.
EXIT_MARGIN=8
PHASES=(idle press announce upload poll blocked)
SIGNAL_PHASES=(start announce upload poll blocked)
STOP_SIGNALS=(INT TERM HUP)
# How far into each phase the close or the signal may come: up to this many ms.
declare -A PHASE_MS=([idle]=1000 [press]=30 [start]=300 [announce]=1500 [upload]=2000
    [poll]=4000 [blocked]=9500)
# A printer that takes its time at every step; the seed adds which transfer hangs.
SLOW_PRINTER=(--answer-delay 1500 --urb-delay 10 --states NotPrintFinished)

# sleep_ms MS
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }

# The log tells what happened: success exactly when the whole job arrived, failure when part of
# it did, else nothing (the user stopped it). When the close met the printer's "ok", the upload
# had begun without a byte sent, and either is true.
check_outcome() {
    local size=$1 pressed=$2 n want=
    check_received part "$size"
    if ! $pressed; then
        [ "$(cat "$work/cwd/printLog.txt")" = $'earlier run\r' ] || fail "a log without a press"
        ! in_trace ' OPEN( |$)' || fail "the printer was opened without a press"
        return
    fi
    if in_trace ' ANNOUNCE '; then
        n=$(stat -c %s "$work/received")
        if [ "$n" -eq "$size" ]; then
            want='Send file success '
        elif [ "$n" -gt 0 ] || [ "$(sed -n '4p' "$work/cwd/printLog.txt")" = $'Send file fail \r' ]; then
            want='Send file fail '
        fi
    fi
    check_log "$want"
}

# wait_for_phase PHASE: until the conversation has reached PHASE's mark, if it has one.
wait_for_phase() {
    case $1 in
    start) wait_for 30 "usbprint-send to start" sender_started ;;
    announce) wait_for 30 "the announcement" in_trace ' ANNOUNCE ' ;;
    upload) wait_for 30 "the upload" in_trace ' DATA ' ;;
    poll) wait_for 60 "the first poll" in_trace ' POLL 1 ' ;;
    blocked) wait_for 60 "the blocked transfer" in_trace ' HANG poll' ;;
    esac
}

# One round: the slow printer, a close at a moment the seed picks. The close is handled before
# the window goes, so that is the stop that check_stop means.
round() {
    RANDOM=$1
    local phase=${PHASES[RANDOM % ${#PHASES[@]}]} hang=poll:3 size=$((3 * CHUNK + RANDOM)) ms
    [ $((RANDOM % 2)) -eq 0 ] || hang=poll-write:3
    ms=$((RANDOM % PHASE_MS[$phase]))
    log "seed $1: close ${ms} ms into phase '$phase' (job $size bytes, hang $hang)"
    setup window
    local pressed=true
    make_job "$size" "$job"
    start_usbprint '' "${SLOW_PRINTER[@]}" --hang "$hang"
    if [ "$phase" = idle ]; then
        pressed=false
    else
        t_press=$(now)
        press_ok
    fi
    wait_for_phase "$phase"
    sleep_ms "$ms"

    local gone
    t_close=$(now)
    gone=$("$WM_CLOSE" --wait "$window") || fail "the window did not go after the close"
    at_most "$(elapsed "$(now)" "$t_close")" 60 || fail "the window went only after 60 s"
    wait_exit $((ANSWER_TIMEOUT + EXIT_MARGIN))
    check_stdout ok
    check_protocol
    check_stop "$(trace_line_at "$gone")"
    check_outcome "$size" "$pressed"
    echo "$phase" >&3
}

# One round of usbprint-send: the same slow printer, a stop signal at a moment the seed picks.
# It ends with 128 + the signal's number, whether the handler or (before it was set up) the
# default action took the signal.
signal_round() {
    RANDOM=$1
    local phase=${SIGNAL_PHASES[RANDOM % ${#SIGNAL_PHASES[@]}]} hang=poll:3
    local size=$((3 * CHUNK + RANDOM)) sig=${STOP_SIGNALS[RANDOM % ${#STOP_SIGNALS[@]}]} ms
    [ $((RANDOM % 2)) -eq 0 ] || hang=poll-write:3
    ms=$((RANDOM % PHASE_MS[$phase]))
    log "seed $1: SIG$sig ${ms} ms into phase '$phase' (job $size bytes, hang $hang)"
    setup send
    make_job "$size" "$job"
    printer_opts=("${SLOW_PRINTER[@]}" --hang "$hang")
    start_send "$job"
    wait_for_phase "$phase"
    sleep_ms "$ms"

    stop_send "$sig" $((ANSWER_TIMEOUT + EXIT_MARGIN))
    check_stdout none
    check_protocol
    check_received part "$size"
    echo "$phase" >&3
}

if [[ ${1:-} == --round || ${1:-} == --signal-round ]]; then
    # shellcheck source=../e2e/lib.sh source-path=SCRIPTDIR
    source "$here/../e2e/lib.sh"
    if [ "$1" = --round ]; then
        round "$2"
    else
        signal_round "$2"
    fi
    exit 0
fi

mode=--round
option=
if [ "${1:-}" = --signals ]; then
    mode=--signal-round
    option='--signals '
    PHASES=("${SIGNAL_PHASES[@]}")
    shift
fi
rounds=${1:-${STRESS_ROUNDS:-5}}
seed=${STRESS_SEED:-$(date +%s)}
part=${STRESS_PART:-1/1}
[[ $part =~ ^([1-9][0-9]*)/([1-9][0-9]*)$ ]] && [ "${BASH_REMATCH[1]}" -le "${BASH_REMATCH[2]}" ] ||
    { echo "STRESS_PART must be K/N with 1 <= K <= N" >&2; exit 2; }
first=$((BASH_REMATCH[1] - 1)) step=${BASH_REMATCH[2]}
declare -A passes=()
failed=()
ran=0
for ((i = first; i < rounds; i += step)); do
    ran=$((ran + 1))
    s=$((seed + i))
    printf 'round %d of %d, ' $((i + 1)) "$rounds" >&2
    # A round's own output goes to standard error, its phase to the tally.
    if phase=$(bash "$0" "$mode" "$s" 3>&1 >&2); then
        passes[$phase]=$((${passes[$phase]:-0} + 1))
    else
        failed+=("$s")
    fi
done
tally=
for p in "${PHASES[@]}"; do tally+=" $p=${passes[$p]:-0}"; done
echo "close-at-random${option:+ ${option% }}: $((ran - ${#failed[@]})) of $ran rounds passed, by phase:$tally" >&2
if [ "${#failed[@]}" -gt 0 ]; then
    echo "failed seeds: ${failed[*]} (replay one: STRESS_SEED=SEED $0 ${option}1)" >&2
    exit 1
fi
