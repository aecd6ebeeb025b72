#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: the built usbprint-send with the real libusb against the virtual printer, its
# standard error a file as under a slicer or a script.
#   cli.sh CASE        run one case (the table in run_case), e.g. cli.sh finished
#   cli.sh --list      print the case names
# USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work folder.
set -euo pipefail

# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "$0")")/lib.sh"

# name_case file=NAME announced=NAME [slicer=PATH] [-- ARGS...]: the job file NAME, sent with
# ARGS and $SLIC3R_PP_OUTPUT_NAME set to the slicer's PATH (if given), is announced as the
# announced NAME.
name_case() {
    fields 'file announced slicer=' "$@"
    local announced=${field[announced]}
    job=$work/${field[file]}
    [ -z "${field[slicer]}" ] || send_env=("SLIC3R_PP_OUTPUT_NAME=${field[slicer]}")
    make_job 5000 "$job"
    start_send --no-follow "${rest[@]}" "$job"
    wait_exit 60
    check_received job 5000 "$announced"
    grep -qxF "sending $announced (4.9 KiB) to the printer on bus 001 device 002" \
        "$work/stderr" || fail "the announced name is not shown"
}

# stop_case signal=NAME phase=answer|upload|poll: the signal while the answer to the announcement
# is awaited, amid the upload (with a second one while the write in flight ends), or in the wait
# between two polls.
stop_case() {
    fields 'signal phase' "$@"
    local sig=${field[signal]} phase=${field[phase]} size=50000 received=job until again=
    case $phase in
    # No answer comes: the signal meets the wait for it however late it is sent.
    answer) printer_opts=(--hang answer) until=' ANNOUNCE ' received=empty ;;
    # Each chunk takes about 7.7 s, inside the transfer's timeout: the second signal comes well
    # before the one in flight ends, and the stop well before the last, even on a machine so
    # busy that the first signal is seen a second or more late.
    upload) printer_opts=(--urb-delay 120) size=$((12 * CHUNK)) until=' DATA ' received=chunks
        again=0.2 ;;
    poll) printer_opts=(--states NotPrintFinished) until=' REPLY "NotPrintFinished"' ;;
    esac
    make_job "$size" "$job"
    start_send "$job"
    wait_for 30 "the $phase" in_trace "$until"
    sleep 0.3
    stop_send "$sig" 20 "$again"
    check_received "$received" "$size"
    check_protocol
    check_stdout none
    local waiting="usbprint-send: waiting for the printer's current transfer to end (at most 10 s)"
    if [ "$phase" = upload ]; then
        grep -qxF "$waiting" "$work/stderr" || fail "the second signal was not answered"
    fi
    grep -qxF "usbprint-send: stopped by SIG$sig; the printer was closed" "$work/stderr" ||
        fail "no line about the stop"
}

# Progress and states on a pipe: one line per tenth sent and per change of state; --quiet
# leaves nothing.
case_output_on_a_pipe() {
    make_job 3000000 "$job"
    printer_opts=(--states 'NotPrintFinished,NotPrintFinished,PrintPause,PrintFinished')
    start_send "$job"
    wait_exit 60
    local since='0:0[0-9] since the print began'
    printf '%s\n' 'sending job\.gcode \(2\.9 MiB\) to the printer on bus 001 device 002' \
        'sent 30% \(1\.0 MiB of 2\.9 MiB\)' 'sent 60% \(2\.0 MiB of 2\.9 MiB\)' \
        'sent 100% \(2\.9 MiB of 2\.9 MiB\)' 'job sent: 2\.9 MiB in 0:0[0-9]' \
        "printer: printing, $since" "printer: paused, $since" "printer: print finished, $since" \
        >"$work/want"
    paste -d '\n' "$work/want" "$work/stderr" | awk 'NR % 2 { p = $0; next } $0 !~ "^" p "$" {
        print "line " NR / 2 ": \"" $0 "\""; exit 1 }' || fail "stderr is not the plain report"
    [ "$(wc -l <"$work/stderr")" -eq "$(wc -l <"$work/want")" ] || fail "stderr has more lines"
    check_stdout none

    start_send --quiet "$job"
    wait_exit 60
    [ ! -s "$work/stderr" ] || fail "--quiet printed something"
}

# The slicer's estimate in the job: each state line says how long it leaves.
case_estimate_on_a_pipe() {
    make_job 50000 "$job" ';TIME:3600'
    printer_opts=(--states 'NotPrintFinished,PrintFinished')
    start_send "$job"
    wait_exit 60 0
    local since='0:0[0-9] since the print began'
    grep -qx "printer: printing, $since, about 1:00 left (slicer's estimate)" "$work/stderr" ||
        fail "no time left while printing"
    grep -qx "printer: print finished, $since (slicer's estimate 1:00)" "$work/stderr" ||
        fail "no estimate beside the finished print"
}

# On a terminal the report is one line rewritten in place.
case_output_on_a_terminal() {
    make_job 3000000 "$job"
    printer_opts=(--states PrintFinished)
    start script -qefc "$(printf '%q ' "$USBPRINT_SEND" "$job")" /dev/null
    wait_exit 60
    grep -qF $'\r\e[K100%  2.9 MiB of 2.9 MiB' "$work/stdout" || fail "no progress line in place"
    grep -qF $'\r\e[Kprint finished, 0:0' "$work/stdout" || fail "no state in place"
    ! grep -q 'sent [0-9]*% ' "$work/stdout" || fail "plain lines on a terminal"
}

# Two printers: --list names both, in the order the library finds them, with the serial number
# where the device has one; --printer N sends to the N-th of the list and to no other.
case_list_two_printers() {
    make_job 50000 "$job"
    printer_opts=(--printers 2 --serial 'SN-FIRST,none')
    start_send --list
    wait_exit 30
    # The virtual printer names its printers in the library's order.
    local first second
    first=$(sed -n 's/.* PRINTER 0 \([0-9]*\)\/\([0-9]*\) .*/bus \1 device \2/p' "$work/trace")
    second=$(sed -n 's/.* PRINTER 1 \([0-9]*\)\/\([0-9]*\) .*/bus \1 device \2/p' "$work/trace")
    [ "$(cat "$work/stdout")" = "0  $first  serial SN-FIRST"$'\n'"1  $second" ] ||
        fail "the list: $(cat "$work/stdout")"

    start_send --printer 1 --no-follow "$job"
    wait_exit 30
    cmp -s "$work/received.1" "$job" || fail "printer 1 did not get the job"
    [ ! -s "$work/received" ] || fail "printer 0 got bytes"
    check_protocol
}

# --printer by the serial number --list shows; one that no printer has sends nothing.
case_printer_by_serial() {
    make_job 50000 "$job"
    printer_opts=(--printers 2 --serial 'none,SN-SECOND')
    start_send --printer SN-SECOND --no-follow "$job"
    wait_exit 30 0
    cmp -s "$work/received.1" "$job" || fail "the printer with the serial did not get the job"
    [ ! -s "$work/received" ] || fail "the other printer got bytes"
    check_protocol

    start_send --printer SN-NONE "$job"
    wait_exit 30 2
    check_stderr "no printer with the serial number SN-NONE"
    if [ -s "$work/received" ] || [ -s "$work/received.1" ]; then fail "a printer got bytes"; fi
}

case_list_no_printer() {
    printer_opts=(--no-printer)
    start_send --list
    wait_exit 30 2
    [ ! -s "$work/stdout" ] || fail "a list without a printer"
    check_stderr "no printer found"
}

# status_case rc=N stdout=REPLY message=TEXT [-- PRINTER-OPTIONS...]: --status prints the reply
# alone, and exits with N; its error line holds TEXT (none when empty). The virtual printer takes
# the first write of its life for an announcement, so a job goes first.
status_case() {
    fields 'rc stdout message' "$@"
    printer_opts=("${rest[@]}")
    make_job 5000 "$job"
    # shellcheck disable=SC2016 # expanded by the inner shell
    start bash -c '"$0" --no-follow --quiet "$1" && exec "$0" --status' "$USBPRINT_SEND" "$job"
    wait_exit 60 "${field[rc]}"
    [ "$(cat "$work/stdout")" = "${field[stdout]}" ] || fail "stdout '$(cat -A "$work/stdout")'"
    check_stderr "${field[message]}"
    # Two programs on one printer: the trace holds two conversations, the second a single query.
    [ "$(count_polls)" -eq 1 ] || fail "$(count_polls) state queries"
}

# Another usbprint-send follows a print on a printer with the same bus and device: the second
# one is refused before it says a word to its printer and names the first.
case_in_use() {
    make_job 50000 "$job"
    printer_opts=(--states NotPrintFinished)
    launch holder- "$USBPRINT_SEND" "$job"
    holder=$launched
    wait_for 30 "the first one's poll" grep -q ' POLL 1 ' "$work/holder-trace"
    local holder_pid
    holder_pid=$(pid_under "$holder")
    start_send "$job"
    wait_exit 30 2
    check_stderr "is in use by usbprint-send (pid $holder_pid)"
    ! in_trace ' CLAIM ' || fail "the second one spoke to its printer"
    kill -TERM "$holder_pid"
    local holder_rc=0
    wait "$holder" || holder_rc=$?
    holder=
    [ "$holder_rc" -eq 143 ] || fail "the first one ended with $holder_rc"
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    # One run and its exit code (outcome in lib.sh tells the fields; args are JOB by default).
    finished) outcome size=3000000 rc=0 received=job polls=2 message= \
        -- --states NotPrintFinished,PrintFinished ;;
    no_follow) outcome args='--no-follow JOB' rc=0 received=job polls=0 message= ;;
    usage_error) outcome args='--bogus JOB' rc=1 received=untouched polls=0 \
        message='unknown option --bogus' ;;
    job_missing) outcome size=- rc=1 received=untouched polls=0 message='JOB does not exist' ;;
    job_empty) outcome size=0 rc=1 received=untouched polls=0 message='JOB is empty' ;;
    job_too_large) outcome size=4G rc=1 received=untouched polls=0 \
        message='JOB is 4 GiB or larger' ;;
    job_a_folder) outcome size=dir rc=1 received=untouched polls=0 \
        message='cannot open the job file JOB' ;;
    no_printer) outcome rc=2 received=untouched polls=0 message='no printer found' \
        -- --no-printer ;;
    no_printer_at_index) outcome args='--printer 1 JOB' rc=2 received=nothing polls=0 \
        message='no printer at index 1' ;;
    claim_refused) outcome rc=2 received=nothing polls=0 \
        message='install the udev rule 70-usbprint.rules' -- --refuse-claim EPERM ;;
    declined) outcome rc=3 received=empty polls=0 message='declined the job' -- --answer no ;;
    no_answer) outcome rc=4 received=empty polls=0 message='did not answer' \
        -- --hang answer --faketime x20 ;;
    unexpected_answer) outcome rc=4 received=empty polls=0 message='with "xx" instead of "ok"' \
        -- --answer xx ;;
    upload_broken) outcome size=3000000 rc=4 received=prefix polls=0 \
        message='the upload broke off after' -- --unplug-after 1500000 ;;
    print_stopped) outcome rc=5 received=job polls=2 message='the print was stopped' \
        -- --states NotPrintFinished,PrintStop ;;
    poll_write_failed) outcome rc=6 received=job polls=0 message='lost contact' \
        -- --urb-error EPIPE:7 ;;
    replies_missed) outcome rc=6 received=job polls=3 message='lost contact' \
        -- --hang poll --faketime x20 ;;
    in_use) case_in_use ;;
    # The job's name
    name_from_file) name_case file='my job.gcode' announced=my_job.gcode ;;
    name_option) name_case file=job.gcode announced='部品_テスト_2.gcode' \
        -- --name '部品 テスト・2.gcode' ;;
    name_from_slicer) name_case file=tmp41.gcode.pp announced=final_part.gcode \
        slicer='/home/u/out/final part.gcode' ;;
    name_option_first) name_case file=tmp41.gcode.pp announced=mine.gcode \
        slicer='/home/u/out/final.gcode' -- --name mine.gcode ;;
    # Output
    output_on_a_pipe) case_output_on_a_pipe ;;
    output_on_a_terminal) case_output_on_a_terminal ;;
    estimate_on_a_pipe) case_estimate_on_a_pipe ;;
    list_two_printers) case_list_two_printers ;;
    list_no_printer) case_list_no_printer ;;
    printer_by_serial) case_printer_by_serial ;;
    status) status_case rc=0 stdout=PrintPause message= -- --states PrintPause ;;
    status_no_reply) status_case rc=6 stdout= message='no reply' -- --hang poll --faketime x20 ;;
    status_no_printer) outcome size=- args=--status rc=2 received=untouched polls=0 \
        message='no printer found' -- --no-printer ;;
    # Signals
    sigint_answer) stop_case signal=INT phase=answer ;;
    sigterm_answer) stop_case signal=TERM phase=answer ;;
    sigint_upload) stop_case signal=INT phase=upload ;;
    sigterm_upload) stop_case signal=TERM phase=upload ;;
    sigint_poll) stop_case signal=INT phase=poll ;;
    sigterm_poll) stop_case signal=TERM phase=poll ;;
    sighup_poll) stop_case signal=HUP phase=poll ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

main send "$@"
