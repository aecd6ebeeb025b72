#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Closes usbprint's window at a random moment of one send on the virtual printer, round after
# round: before the press, just after it, while the answer is awaited, amid the chunks of a
# slowed upload, while polling, or while a transfer is blocked. With --signals, stops
# usbprint-send with a random SIGINT, SIGTERM or SIGHUP instead, at the same kinds of moment.
#   close-at-random.sh [--signals] [ROUNDS]   ROUNDS rounds (default $STRESS_ROUNDS, else 5)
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

# A transfer the worker chose before it saw the stop may begin this late after the window went.
GRACE_MS=50
# How long the program may take to exit after the close, beyond the transfer timeout.
EXIT_MARGIN=8
PHASES=(idle press announce upload poll blocked)

# sleep_ms MS
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }

# The close is handled before the window goes; nothing may be written after that, bar the
# transfer in flight and one the worker had already chosen. Reads that complete an exchange
# (the answer, a poll's reply) are not writes.
check_nothing_written_after() {
    awk -v gone="$1" -v grace="$GRACE_MS" '
        function bad(m) { print m; err = 1; exit 1 }
        $2 == "-------" { if ($4 == "START") { split($5, m, "="); zero = m[2] } next }
        $4 == "CLAIM" && $0 !~ /->/ { start = $1; dir = ""; next }
        $4 == "SUBMIT" && dir == "" {
            split($5, e, "="); dir = e[2]
            if (dir != "01" || start <= gone - zero) next
            if (start > gone - zero + grace) bad("a write began " start - gone + zero " ms after the close: " $0)
            if (++late > 1) bad("two writes began after the close: " $0)
        }
        END { if (!err && zero == "") { print "no START line"; exit 1 } }' "$work/trace" ||
        fail "a write after the close"
}

# The log tells what happened: success exactly when the whole job arrived, failure when part of
# it did, else nothing (the user stopped it). When the close met the printer's "ok", the upload
# had begun without a byte sent, and either is true.
check_outcome() {
    local size=$1 job=$2 pressed=$3 received=$work/received n want=
    n=$(stat -c %s "$received")
    if [ "$n" -gt "$size" ] || ! cmp -s -n "$n" "$received" "$job"; then
        fail "the $n bytes received are not the start of the job"
    fi
    if ! $pressed; then
        [ "$(cat "$work/cwd/printLog.txt")" = $'earlier run\r' ] || fail "a log without a press"
        ! in_trace ' OPEN$' || fail "the printer was opened without a press"
        return
    fi
    if in_trace ' ANNOUNCE '; then
        [ "$(cat "$work/announcement")" = "M28 temp.gcode S$size" ] || fail "bad announcement"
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
    announce) wait_for 30 "the announcement" in_trace ' ANNOUNCE ' ;;
    upload) wait_for 30 "the upload" in_trace ' DATA ' ;;
    poll) wait_for 60 "the first poll" in_trace ' POLL 1 ' ;;
    blocked) wait_for 60 "the blocked transfer" in_trace ' HANG poll' ;;
    esac
}

# One round: a printer that takes its time at every step, a close at a moment the seed picks.
round() {
    RANDOM=$1
    local phase=${PHASES[RANDOM % ${#PHASES[@]}]} hang=poll:3 size=$((3 * CHUNK + RANDOM)) ms
    [ $((RANDOM % 2)) -eq 0 ] || hang=poll-write:3
    case $phase in
    idle) ms=$((RANDOM % 1000)) ;;
    press) ms=$((RANDOM % 30)) ;;
    announce) ms=$((RANDOM % 1500)) ;;
    upload) ms=$((RANDOM % 2000)) ;;
    poll) ms=$((RANDOM % 4000)) ;;
    blocked) ms=$((RANDOM % 9500)) ;;
    esac
    log "seed $1: close ${ms} ms into phase '$phase' (job $size bytes, hang $hang)"
    setup
    local job=$work/home/.cura/Vantok/temp.gcode pressed=true
    make_job "$size" "$job"
    start_usbprint '' --answer-delay 1500 --urb-delay 10 --states NotPrintFinished --hang "$hang"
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
    at_most "$(elapsed "$(now)" "$t_close")" 3 || fail "the window went only after 3 s"
    wait_exit $((ANSWER_TIMEOUT + EXIT_MARGIN))
    check_stdout ok
    check_protocol
    check_nothing_written_after "$gone"
    check_outcome "$size" "$job" "$pressed"
    echo "$phase" >&3
}

SIGNAL_PHASES=(start announce upload poll blocked)
STOP_SIGNALS=(INT TERM HUP)

# One round of usbprint-send: the same slow printer, a stop signal at a moment the seed picks.
# It ends with 128 + the signal's number, whether the handler or (before it was set up) the
# default action took the signal.
signal_round() {
    RANDOM=$1
    local phase=${SIGNAL_PHASES[RANDOM % ${#SIGNAL_PHASES[@]}]} hang=poll:3
    local size=$((3 * CHUNK + RANDOM)) sig=${STOP_SIGNALS[RANDOM % ${#STOP_SIGNALS[@]}]} ms
    [ $((RANDOM % 2)) -eq 0 ] || hang=poll-write:3
    case $phase in
    start) ms=$((RANDOM % 300)) ;;
    announce) ms=$((RANDOM % 1500)) ;;
    upload) ms=$((RANDOM % 2000)) ;;
    poll) ms=$((RANDOM % 4000)) ;;
    blocked) ms=$((RANDOM % 9500)) ;;
    esac
    log "seed $1: SIG$sig ${ms} ms into phase '$phase' (job $size bytes, hang $hang)"
    setup_cli
    make_job "$size" "$job"
    printer_opts=(--answer-delay 1500 --urb-delay 10 --states NotPrintFinished --hang "$hang")
    start_send "$job"
    if [ "$phase" = start ]; then
        wait_for 30 "usbprint-send to start" sender_started
    else
        wait_for_phase "$phase"
    fi
    sleep_ms "$ms"

    local pid mark
    pid=$(pid_under "$app_pid")
    mark=$(wc -l <"$work/trace")
    kill -"$sig" "$pid"
    finish_send $((ANSWER_TIMEOUT + EXIT_MARGIN))
    [ "$rc" -eq $((128 + $(kill -l "$sig"))) ] || fail "exit code $rc after SIG$sig"
    [ ! -s "$work/stdout" ] || fail "output on stdout"
    check_protocol
    check_stop "$mark"
    local n
    n=$(stat -c %s "$work/received")
    if [ "$n" -gt "$size" ] || ! cmp -s -n "$n" "$work/received" "$job"; then
        fail "the $n bytes received are not the start of the job"
    fi
    ! in_trace ' ANNOUNCE ' || [ "$(cat "$work/announcement")" = "M28 job.gcode S$size" ] ||
        fail "bad announcement"
    echo "$phase" >&3
}

if [ "${1:-}" = --round ]; then
    # shellcheck source=../e2e/e2e.sh source-path=SCRIPTDIR
    source "$here/../e2e/e2e.sh"
    round "$2"
    exit 0
fi
if [ "${1:-}" = --signal-round ]; then
    # shellcheck source=../e2e/cli.sh source-path=SCRIPTDIR
    source "$here/../e2e/cli.sh"
    signal_round "$2"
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
declare -A passes=()
failed=()
for ((i = 0; i < rounds; i++)); do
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
echo "close-at-random${option:+ ${option% }}: $((rounds - ${#failed[@]})) of $rounds rounds passed, by phase:$tally" >&2
if [ "${#failed[@]}" -gt 0 ]; then
    echo "failed seeds: ${failed[*]} (replay one: STRESS_SEED=SEED $0 ${option}1)" >&2
    exit 1
fi
