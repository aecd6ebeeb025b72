#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: the built usbprint with the real libusb against the virtual printer, on a private
# Xvfb, driven as a user and a window manager would.
#   e2e.sh CASE        run one case (the table in run_case), e.g. e2e.sh happy_path
#   e2e.sh --list      print the case names
# USBPRINT, VIRTUAL_PRINTER and WM_CLOSE name the binaries. KEEP_E2E=1 keeps the work folder.
set -euo pipefail

# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "$0")")/lib.sh"

window_unmapped() { ! xwininfo -id "$window" 2>/dev/null | grep -q 'IsViewable'; }

case_happy_path() {
    outcome received=job polls=3 log='Send file success ' stdout=ok \
        -- --states NotPrintFinished,PrintPause,PrintFinished
    # The polls wait a moment after the upload and then about 2 s each (tst_printState has the
    # pauses asked); a slow machine only makes them later.
    awk '$4 == "DATA-END" { t = $1 } $4 == "POLL" { if (t == "") exit 1; d = $1 - t;
         if (n++ == 0 ? d < 100 : d < 1500) exit 1; t = $1 }' \
        "$work/trace" || fail "polls sooner than 200 ms after the upload and then every 2 s"
}

# The job goes away between the announcement and the printer's "ok"; the program holds it open.
remove_job_when_announced() {
    wait_for 10 "the announcement" in_trace ' ANNOUNCE '
    ln "$job" "$work/job.kept"
    rm -f "$job"
}

# Every handle opened on the printer has been closed.
printer_closed() {
    awk '$2 == "001/002" && $4 == "OPEN" { n++ } $2 == "001/002" && $4 == "CLOSE" { n-- }
         END { exit n != 0 }' "$work/trace"
}

replies_at_least() { [ "$(grep -c ' REPLY "NotPrintFinished"' "$work/trace")" -ge "$1" ]; }

# Events in the trace must come in this order (extended regexes, first match of each after the
# previous one).
check_order() {
    local what=$1
    shift
    awk -v list="$(printf '%s\n' "$@")" '
        BEGIN { n = split(list, want, "\n") - 1; i = 1 }
        i <= n && $0 ~ want[i] { i++ }
        END { if (i <= n) { print "missing or out of order: " want[i]; exit 1 } }' \
        "$work/trace" || fail "$what"
}

# Closed in the 2 s wait between polls: the printer is closed and no poll follows. That the
# close cuts the pause short is tst_printState's to prove, on a clock that is no machine's pace.
case_close_while_polling() {
    make_job 50000 "$job"
    start_usbprint '' --states NotPrintFinished
    t_press=$(now)
    press_ok
    wait_for 30 "the second poll's reply" replies_at_least 2
    # Measured from when the window went, not from when the close was sent: on a busy machine
    # the program may come to the close late, and a poll it began meanwhile began before it knew.
    local gone
    gone=$("$WM_CLOSE" --wait "$window") || fail "the window did not go after the close"
    t_close=$(now)
    wait_for 30 "the printer to be closed" printer_closed
    log "printer closed $(elapsed "$(now)" "$t_close")s after the close"
    wait_exit 30
    check_stop "$(trace_line_at "$gone")"
    check_log 'Send file success '
    check_protocol
    check_stdout ok
}

# Closed while a transfer is blocked: the window goes (tst_sendAndClose has it hidden within the
# close itself); the process ends when that transfer has timed out, and only then is the printer
# closed.
# close_during_transfer received=WHAT -- PRINTER-OPTIONS...: the printer received WHAT
# (check_received)
close_during_transfer() {
    fields received "$@"
    make_job 50000 "$job"
    start_usbprint '' --states NotPrintFinished "${rest[@]}"
    t_press=$(now)
    press_ok
    wait_for 30 "the blocked transfer" in_trace ' HANG '
    local t_hang
    t_hang=$(now)
    close_window
    wait_for 30 "the window to disappear" window_unmapped
    wait_for $((ANSWER_TIMEOUT + 60)) "the printer to be closed" printer_closed
    log "printer closed $(elapsed "$(now)" "$t_hang")s after the transfer began"
    wait_exit 10
    check_order "the blocked transfer ended before the printer was closed" \
        ' HANG ' ' DISCARD ' ' REAP blocking ' ' RELEASE ' ' CLOSE$'
    ! sed -n '/ DISCARD /,$p' "$work/trace" | grep -qE ' (SUBMIT|DATA) ' ||
        fail "a transfer after the blocked one"
    check_received "${field[received]}" 50000
    check_protocol
    check_stdout ok
}

# TEXT padded with X to the 30 bytes of the state reply buffer, so no NUL reaches the program.
fill30() {
    local s="${1}XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    printf '%s' "${s:0:30}"
}

# Every transfer from the first poll on fails: the job went, the program polls no more and says
# that the contact is lost.
case_urb_error_poll() {
    outcome received=job polls=0 log='Send file success |Connection lost ' stdout=ok \
        -- --urb-error EPIPE:7
    [ "$(grep -c ' URB-ERROR ' "$work/trace")" -eq 1 ] || fail "transfers after the failed poll"
}

# The printer is gone between the scan and the open, and back soon after: the program may well
# have given up before it is back, and the virtual printer then ends with it.
case_vanish_before_open() {
    outcome received=nothing polls=0 log='Send file fail ' stdout=ok -- --vanish 500
    grep -qx 'number of connect device 1' "$work/stderr" || fail "the scan did not list the printer"
    in_trace ' VANISH for 500 ms$' || fail "the printer did not vanish"
}

# Two programs, one printer: the second finds it taken, says by whom, logs a failure and sends
# nothing, while the first goes on following its print.
case_two_programs() {
    make_job 50000 "$job"
    start_usbprint '' --states NotPrintFinished --also "$USBPRINT"
    local first second first_window second_window
    wait_for 60 "both programs" now_true '[ "$(grep -c " RUN pid=" "$work/trace")" -eq 2 ]'
    first=$(sed -n 's/.* RUN pid=\([0-9]*\) .*/\1/p' "$work/trace" | sed -n 1p)
    second=$(sed -n 's/.* RUN pid=\([0-9]*\) .*/\1/p' "$work/trace" | sed -n 2p)
    first_window=$(timeout 30 xdotool search --sync --all --onlyvisible --pid "$first" --name "^${TITLE}\$" |
        head -n 1) || fail "no window of the first program"
    second_window=$(timeout 30 xdotool search --sync --all --onlyvisible --pid "$second" --name "^${TITLE}\$" |
        head -n 1) || fail "no window of the second program"
    window=$first_window
    press_ok
    wait_for 30 "the first program's first poll" in_trace ' POLL 1 '
    window=$second_window
    press_ok
    wait_for 30 "the second program's failure" in_log 'Send file fail '
    grep -q "^printer 001/002 is in use by usbprint (pid $first)\$" "$work/stderr" ||
        fail "the holder is not named on stderr"
    wait_for 30 "a poll after the refusal" in_trace ' POLL 3 '
    # The second program opened the printer and did nothing with it.
    local handle
    handle=$(awk -v pid="$second" '$4 == "OPEN" && $5 == "pid=" pid { print $3 }' "$work/trace")
    [ -n "$handle" ] || fail "the second program never opened the printer"
    ! awk -v h="$handle" '$3 == h && $4 != "OPEN" && $4 != "CLOSE"' "$work/trace" | grep -q . ||
        fail "the second program used the printer"
    "$WM_CLOSE" "$second_window" || fail "could not close the second window"
    window=$first_window
    close_window
    wait_exit 15
    local -a lines
    mapfile -t lines <"$work/cwd/printLog.txt"
    [ "${#lines[@]}" -eq 7 ] || fail "${#lines[@]} log lines, want 7"
    [ "${lines[3]}" = $'Send file success \r' ] || fail "first outcome '${lines[3]}'"
    [ "${lines[6]}" = $'Send file fail \r' ] || fail "second outcome '${lines[6]}'"
    check_received job 50000
}

# The printer stops answering state queries: three without a reply are a lost contact, logged
# once, and polling goes on.
case_lost_contact_silence() {
    make_job 50000 "$job"
    start_usbprint '' --states NotPrintFinished --hang poll:2 --faketime x20
    t_press=$(now)
    press_ok
    wait_for 60 "the lost contact in the log" in_log 'Connection lost '
    wait_for 60 "a fifth poll" in_trace ' POLL 5( |$)'
    close_window
    wait_exit 15
    check_log 'Send file success |Connection lost ' any-time
    check_protocol
    check_stdout ok
}

# Closed part way through the upload: the log says that the printer holds half a job.
case_close_mid_upload() {
    make_job 3000000 "$job"
    start_usbprint '' --urb-delay 20
    t_press=$(now)
    press_ok
    wait_for 30 "the upload" in_trace ' DATA '
    close_window
    wait_exit 15
    check_log 'Send file fail '
    check_received prefix 3000000
}

# Without a display, or with one that cannot be reached, one line and exit code 1; --help and
# --version need no display at all.
case_no_display() {
    local out rc
    for display in '' ':97'; do
        rc=0
        out=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" "$USBPRINT" 2>&1) ||
            rc=$?
        [ "$rc" -eq 1 ] || fail "display '$display': exit code $rc"
        [ "$out" = "usbprint: no display to show the window on; on a terminal, send the job with usbprint-send" ] ||
            fail "display '$display': output '$out'"
    done
    out=$(env -u DISPLAY "$USBPRINT" --version) || fail "--version failed"
    [[ $out =~ ^usbprint\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version says '$out'"
    out=$(env -u DISPLAY "$USBPRINT" --help) || fail "--help failed"
    [[ $out == Usage:\ usbprint* ]] || fail "--help says '$out'"
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    # One press of OK, and what came of it (outcome in lib.sh tells the fields).
    happy_path) case_happy_path ;;
    two_arguments) outcome args='a b' received=job polls=1 log='Send file success ' stdout=ok ;;
    answer_no) outcome received=empty polls=2 log= stdout=ok \
        -- --answer no --states NotPrintFinished,PrintStop ;;
    answer_other) outcome received=empty polls=0 log='Send file fail ' stdout=ok -- --answer xx ;;
    answer_timeout) outcome received=empty polls=0 log='Send file fail ' stdout=ok \
        -- --hang answer --faketime x20 ;;
    unplug_mid_upload) outcome size=3000000 received=prefix polls=0 log='Send file fail ' \
        stdout=any -- --unplug-after 1500000 ;;
    short_chunk_write) outcome size=3000000 received=prefix polls=0 log='Send file fail ' \
        stdout=ok -- --short-write 70 ;;
    claim_refused) outcome received=nothing polls=0 log='Send file fail ' stdout=any \
        -- --refuse-claim EBUSY ;;
    claim_refused_upload) outcome received=empty polls=0 log='Send file fail ' stdout=any \
        -- --refuse-claim EPERM:3 ;;
    no_printer) outcome received=nothing polls=0 log='Device open faile ' stdout=any \
        -- --no-printer ;;
    other_devices_only) outcome received=nothing polls=0 log='Device open faile ' stdout=any \
        -- --no-printer --extra 046d:c077 --extra 1d6b:0002@2 ;;
    printer_behind_others) outcome received=job polls=1 log='Send file success ' stdout=ok \
        -- --extra 046d:c077 --extra 1d6b:0002@2 --printer-bus 2 ;;
    job_missing) outcome size=- received=nothing polls=0 log='File open fail ' stdout=ok ;;
    job_empty) outcome size=0 received=nothing polls=0 log='Send file fail ' stdout=ok ;;
    home_japanese) outcome home='田中' received=job polls=1 log='Send file success ' stdout=ok ;;
    home_latin_accents) outcome home='José Müller' received=job polls=1 log='Send file success ' \
        stdout=ok ;;
    lost_contact_silence) case_lost_contact_silence ;;
    close_mid_upload) case_close_mid_upload ;;
    no_display) case_no_display ;;
    two_programs) case_two_programs ;;
    job_removed) outcome after_press=remove_job_when_announced received=kept polls=1 \
        log='Send file success ' stdout=ok -- --answer-delay 3000 ;;
    large_job) outcome size=$((5 * CHUNK + 128)) received=job polls=1 log='Send file success ' \
        stdout=ok ;;
    # Devices that fail or lie. libusb 0.1 reports a URB's error status as 0 bytes moved and
    # passes on any count the device claims, even one beyond the buffer.
    urb_error) outcome received=nothing polls=0 log='Send file fail ' stdout=ok \
        -- --urb-error EPROTO ;;
    urb_error_upload) outcome received=empty polls=0 log='Send file fail ' stdout=ok \
        -- --urb-error EPIPE:3 ;;
    urb_error_poll) case_urb_error_poll ;;
    overcount) outcome received=prefix polls=0 log='Send file fail ' stdout=ok \
        -- --overcount 16777216 ;;
    overcount_in) outcome received=job polls=2 log='Send file success ' stdout=ok \
        -- --overcount 16777216:in --states NotPrintFinished,PrintFinished ;;
    full_buffer_ok) outcome received=job polls=3 log='Send file success ' stdout=ok \
        -- --answer okXXXXXXXX \
        --states "$(fill30 NotPrintFinished),$(fill30 PrintFinished),PrintStop" ;;
    full_buffer_no) outcome received=empty polls=2 log= stdout=ok \
        -- --answer noXXXXXXXX --states "$(fill30 PrintStop),PrintFinished" ;;
    vanish_before_open) case_vanish_before_open ;;
    # Closing cases
    close_while_polling) case_close_while_polling ;;
    close_while_answer_blocked) close_during_transfer received=empty -- --hang answer ;;
    close_while_poll_read_blocked) close_during_transfer received=job -- --hang poll:2 ;;
    close_while_poll_write_blocked) close_during_transfer received=job -- --hang poll-write:2 ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

main window "$@"
