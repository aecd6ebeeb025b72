#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: the built usbprint-send with the real libusb against the virtual printer, its
# standard error a file as under a slicer or a script.
#   cli.sh CASE        run one case (the table in run_case), e.g. cli.sh finished
#   cli.sh --list      print the case names
# USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work folder.
set -euo pipefail

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
if [[ ${BASH_SOURCE[0]} == "$0" && ${1:-} == --list ]]; then
    # The case names, from the table below.
    sed -n '/^run_case() {/,/^}/s/^    \([a-z_]*\)) .*/\1/p' "$0" | tr '\n' ' '
    echo
    exit 0
fi
# The window's end-to-end script lends its helpers: wait_for, fail, check_protocol, cleanup...
# shellcheck disable=SC2034 # read by e2e.sh
E2E_BINARIES="USBPRINT_SEND VIRTUAL_PRINTER"
# shellcheck source=e2e.sh source-path=SCRIPTDIR
source "$here/e2e.sh"

job=
rc=
launched=
holder=
printer_opts=()
send_env=()

# launch PREFIX COMMAND...: COMMAND on a virtual printer with printer_opts, in the background
# (its pid in launched); the printer's trace and captures and COMMAND's output go to files
# named PREFIX trace, received, announcement, stdout and stderr.
launch() {
    local prefix=$1
    shift
    (
        cd "$work/cwd"
        exec env HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8 \
            "${send_env[@]}" timeout -k 5 100 "$VIRTUAL_PRINTER" --trace "$work/${prefix}trace" \
            --received "$work/${prefix}received" --announcement "$work/${prefix}announcement" \
            "${printer_opts[@]}" -- "$@" >"$work/${prefix}stdout" 2>"$work/${prefix}stderr"
    ) &
    launched=$!
}

start_send() {
    launch '' "$USBPRINT_SEND" "$@"
    app_pid=$launched
}

# finish_send SECONDS: usbprint-send ends within SECONDS; rc holds its exit code.
finish_send() {
    wait_for "$1" "usbprint-send to exit" app_gone
    rc=0
    wait "$app_pid" || rc=$?
    app_pid=
}

# pid_under PID: usbprint-send's own pid; PID is the timeout that runs its virtual printer.
pid_under() {
    local printer
    printer=$(pgrep -P "$1" | head -n 1) && [ -n "$printer" ] && pgrep -P "$printer" | head -n 1
}

sender_started() { [ -n "$(pid_under "$app_pid")" ]; }

# make_job_file SIZE: the job at $job of SIZE random bytes; "-" makes none, "4G" a sparse one,
# "dir" a folder.
make_job_file() {
    case $1 in
    -) ;;
    4G) truncate -s 4G "$job" ;;
    dir) mkdir "$job" ;;
    *) make_job "$1" "$job" ;;
    esac
}

# check_bytes untouched|nothing|empty|job|prefix|chunks SIZE [NAME]: what reached the printer.
# untouched: it was never opened; nothing: no announcement; empty: announced as NAME (default
# job.gcode, compared in GBK) but no job byte; job: all of it; prefix: a start of it; chunks: a
# start of it in whole upload writes.
check_bytes() {
    local what=$1 size=$2 name=${3:-job.gcode} rx=$work/received n
    # Without a printer there is no file for its bytes.
    n=$(stat -c %s "$rx" 2>/dev/null || echo 0)
    case $what in
    untouched) ! in_trace ' OPEN$' || fail "the printer was opened" ;;&
    untouched | nothing) [ ! -s "$work/announcement" ] || fail "an announcement arrived" ;;&
    untouched | nothing | empty) [ "$n" -eq 0 ] || fail "$n job bytes arrived; expected none" ;;
    job) cmp -s "$rx" "$job" || fail "bytes received differ from the job ($n of $size)" ;;
    prefix | chunks)
        [ "$n" -lt "$size" ] || fail "all $n bytes arrived; expected an interrupted upload"
        cmp -s -n "$n" "$rx" "$job" || fail "the bytes that arrived are not the start of the job"
        [ "$what" = prefix ] || [ $((n % CHUNK)) -eq 0 ] || fail "$n bytes: a write cut short"
        ;;
    esac
    case $what in
    untouched | nothing) ;;
    *)
        cmp -s "$work/announcement" <(printf 'M28 %s S%s' "$name" "$size" | iconv -t GBK) ||
            fail "announcement '$(iconv -f GBK <"$work/announcement")', want 'M28 $name S$size'"
        ;;
    esac
}

# check_stderr MESSAGE: every line is one of the program's own kinds, with exactly one error
# line, holding MESSAGE, or none when MESSAGE is empty.
check_stderr() {
    local errors
    ! grep -vE '^(sending |sent [0-9]+% |job sent: |printer: |usbprint-send: )' "$work/stderr" ||
        fail "stderr holds lines that are not the program's output"
    errors=$(grep -c '^usbprint-send: ' "$work/stderr" || true)
    if [ -z "$1" ]; then
        [ "$errors" -eq 0 ] || fail "an error line on success"
    else
        [ "$errors" -eq 1 ] || fail "$errors error lines, want 1"
        grep -qF -- "$1" "$work/stderr" || fail "the error does not say '$1'"
    fi
}

# check_stop MARK: after trace line MARK (the last before the signal) no write began, bar one
# the worker had chosen just before (at most 50 ms after it); the printer was closed within 2 s
# of the signal or of the end of the transfer then in flight.
check_stop() {
    awk -v mark="$1" -v grace=50 '
        function bad(m) { print m; err = 1; exit 1 }
        NR == mark { t = $1 }
        $2 == "-------" { next }
        $4 == "OPEN" { opened = 1 }
        $4 == "CLAIM" && $0 !~ /->/ { start = $1; after = NR > mark; dir = ""; next }
        $4 == "SUBMIT" && dir == "" {
            split($5, e, "="); dir = e[2]
            if (dir == "01" && after) {
                if (start > t + grace) bad("a write began " start - t " ms after the signal: " $0)
                if (++late > 1) bad("two writes began after the signal: " $0)
            }
        }
        $4 == "RELEASE" { last = $1 }
        $4 == "CLOSE" { closed = $1 }
        END {
            if (err) exit 1
            if (opened && closed == "") bad("the printer was not closed")
            if (closed - (last > t ? last : t) > 2000) bad("closed " closed - t " ms after the signal")
        }' "$work/trace" || fail "the stop"
}

setup_cli() {
    work=$(mktemp -d /tmp/usbprint-cli.XXXXXX)
    mkdir -p "$work/home" "$work/cwd" "$work/runtime"
    chmod 700 "$work/runtime"
    job=$work/job.gcode
}

# outcome SIZE RC RECEIVED POLLS MESSAGE "ARGS" PRINTER-OPTIONS...
# One run of usbprint-send ARGS (split on spaces, JOB standing for the job file; MESSAGE too):
# its exit code, what the printer received (check_bytes), how often it was polled, the lines on
# stderr, nothing on stdout.
outcome() {
    local size=$1 want=$2 received=$3 polls=$4 message=${5//JOB/$job} arguments=${6//JOB/$job}
    shift 6
    printer_opts=("$@")
    local -a argv
    read -r -a argv <<<"$arguments"
    make_job_file "$size"
    start_send "${argv[@]}"
    finish_send 60
    [ "$rc" -eq "$want" ] || fail "exit code $rc, want $want"
    [[ $size =~ ^[0-9]+$ ]] || size=0
    check_bytes "$received" "$size"
    [ "$(count_polls)" -eq "$polls" ] || fail "$(count_polls) polls, want $polls"
    [ ! -s "$work/stdout" ] || fail "output on stdout"
    check_stderr "$message"
    check_protocol
}

# name_case FILE-NAME ANNOUNCED SLICER-OUTPUT ARGS...: the job FILE-NAME, sent with ARGS and
# $SLIC3R_PP_OUTPUT_NAME set to SLICER-OUTPUT (unless empty), is announced as ANNOUNCED.
name_case() {
    local announced=$2
    job=$work/$1
    [ -z "$3" ] || send_env=("SLIC3R_PP_OUTPUT_NAME=$3")
    shift 3
    make_job 5000 "$job"
    start_send --no-follow "$@" "$job"
    finish_send 60
    [ "$rc" -eq 0 ] || fail "exit code $rc"
    check_bytes job 5000 "$announced"
    grep -qxF "sending $announced (4.9 KiB) to the printer on bus 001 device 002" \
        "$work/stderr" || fail "the announced name is not shown"
}

# stop_case SIGNAL PHASE: SIGNAL while the answer to the announcement is awaited, amid the upload
# (with a second one while the write in flight ends), or in the wait between two polls.
stop_case() {
    local sig=$1 phase=$2 size=50000 received=job until
    case $phase in
    answer) printer_opts=(--answer-delay 3000) until=' ANNOUNCE ' received=empty ;;
    upload) printer_opts=(--urb-delay 20) size=$((4 * CHUNK)) until=' DATA ' received=chunks ;;
    poll) printer_opts=(--states NotPrintFinished) until=' REPLY "NotPrintFinished"' ;;
    esac
    make_job "$size" "$job"
    start_send "$job"
    wait_for 30 "the $phase" in_trace "$until"
    sleep 0.3
    local pid mark
    pid=$(pid_under "$app_pid")
    mark=$(wc -l <"$work/trace")
    kill -"$sig" "$pid"
    if [ "$phase" = upload ]; then
        sleep 0.2
        kill -"$sig" "$pid"
    fi
    finish_send 20
    [ "$rc" -eq $((128 + $(kill -l "$sig"))) ] || fail "exit code $rc after SIG$sig"
    check_stop "$mark"
    check_bytes "$received" "$size"
    check_protocol
    [ ! -s "$work/stdout" ] || fail "output on stdout"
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
    finish_send 60
    [ "$rc" -eq 0 ] || fail "exit code $rc"
    local since='0:0[0-9] since the print began'
    printf '%s\n' 'sending job\.gcode \(2\.9 MiB\) to the printer on bus 001 device 002' \
        'sent 30% \(1\.0 MiB of 2\.9 MiB\)' 'sent 60% \(2\.0 MiB of 2\.9 MiB\)' \
        'sent 100% \(2\.9 MiB of 2\.9 MiB\)' 'job sent: 2\.9 MiB in 0:0[0-9]' \
        "printer: printing, $since" "printer: paused, $since" "printer: print finished, $since" \
        >"$work/want"
    paste -d '\n' "$work/want" "$work/stderr" | awk 'NR % 2 { p = $0; next } $0 !~ "^" p "$" {
        print "line " NR / 2 ": \"" $0 "\""; exit 1 }' || fail "stderr is not the plain report"
    [ "$(wc -l <"$work/stderr")" -eq "$(wc -l <"$work/want")" ] || fail "stderr has more lines"
    [ ! -s "$work/stdout" ] || fail "output on stdout"

    start_send --quiet "$job"
    finish_send 60
    [ "$rc" -eq 0 ] || fail "exit code $rc"
    [ ! -s "$work/stderr" ] || fail "--quiet printed something"
}

# On a terminal the report is one line rewritten in place.
case_output_on_a_terminal() {
    make_job 3000000 "$job"
    printer_opts=(--states PrintFinished)
    launch '' script -qefc "$(printf '%q ' "$USBPRINT_SEND" "$job")" /dev/null
    app_pid=$launched
    finish_send 60
    [ "$rc" -eq 0 ] || fail "exit code $rc"
    grep -qF $'\r\e[K100%  2.9 MiB of 2.9 MiB' "$work/stdout" || fail "no progress line in place"
    grep -qF $'\r\e[Kprint finished, 0:0' "$work/stdout" || fail "no state in place"
    ! grep -q 'sent [0-9]*% ' "$work/stdout" || fail "plain lines on a terminal"
}

# Two printers: --list names both, in the order the library finds them, with the serial number
# where the device has one; --printer N sends to the N-th of the list and to no other.
case_list_two_printers() {
    make_job 50000 "$job"
    printer_opts=(--printers 2 --serial SN-FIRST,none)
    start_send --list
    finish_send 30
    [ "$rc" -eq 0 ] || fail "exit code $rc"
    # The virtual printer names its printers in the library's order.
    local first second
    first=$(sed -n 's/.* PRINTER 0 \([0-9]*\)\/\([0-9]*\) .*/bus \1 device \2/p' "$work/trace")
    second=$(sed -n 's/.* PRINTER 1 \([0-9]*\)\/\([0-9]*\) .*/bus \1 device \2/p' "$work/trace")
    [ "$(cat "$work/stdout")" = "0  $first  serial SN-FIRST"$'\n'"1  $second" ] ||
        fail "the list: $(cat "$work/stdout")"

    start_send --printer 1 --no-follow "$job"
    finish_send 30
    [ "$rc" -eq 0 ] || fail "--printer 1: exit code $rc"
    cmp -s "$work/received.1" "$job" || fail "printer 1 did not get the job"
    [ ! -s "$work/received" ] || fail "printer 0 got bytes"
    check_protocol
}

# --printer SERIAL picks the printer with that serial number; an unknown one is refused before
# any printer hears a word.
case_printer_by_serial() {
    make_job 50000 "$job"
    printer_opts=(--printers 2 --serial SN-FIRST,SN-SECOND)
    start_send --printer SN-SECOND --no-follow "$job"
    finish_send 30
    [ "$rc" -eq 0 ] || fail "exit code $rc"
    cmp -s "$work/received.1" "$job" || fail "printer 1 did not get the job"
    [ ! -s "$work/received" ] || fail "printer 0 got bytes"

    start_send --printer SN-NONE --no-follow "$job"
    finish_send 30
    [ "$rc" -eq 2 ] || fail "an unknown serial: exit code $rc"
    check_stderr 'no printer with serial SN-NONE: `usbprint-send --list` shows the printers found'
    ! in_trace ' CLAIM ' || fail "a printer was claimed"
}

case_list_no_printer() {
    printer_opts=(--no-printer)
    start_send --list
    finish_send 30
    [ "$rc" -eq 2 ] || fail "exit code $rc"
    [ ! -s "$work/stdout" ] || fail "a list without a printer"
    check_stderr "no printer found"
}

# status_case RC STDOUT MESSAGE PRINTER-OPTIONS...: --status prints the reply alone. The virtual
# printer takes the first write of its life for an announcement, so a job goes first.
status_case() {
    local want=$1 reply=$2 message=$3
    shift 3
    printer_opts=("$@")
    make_job 5000 "$job"
    # shellcheck disable=SC2016 # expanded by the inner shell
    launch '' bash -c '"$0" --no-follow --quiet "$1" && exec "$0" --status' \
        "$USBPRINT_SEND" "$job"
    app_pid=$launched
    finish_send 60
    [ "$rc" -eq "$want" ] || fail "exit code $rc, want $want"
    [ "$(cat "$work/stdout")" = "$reply" ] || fail "stdout '$(cat -A "$work/stdout")'"
    check_stderr "$message"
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
    finish_send 30
    [ "$rc" -eq 2 ] || fail "exit code $rc"
    check_stderr "is in use by usbprint-send (pid $holder_pid)"
    ! in_trace ' CLAIM ' || fail "the second one spoke to its printer"
    kill -TERM "$holder_pid"
    local holder_rc=0
    wait "$holder" || holder_rc=$?
    holder=
    [ "$holder_rc" -eq 143 ] || fail "the first one ended with $holder_rc"
}

stop_holder() {
    if [ -n "$holder" ]; then
        kill -TERM "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
    fi
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    # The exit code of each outcome:
    #                  SIZE    RC RECEIVED  POLLS MESSAGE  ARGS  PRINTER-OPTIONS
    finished)          outcome 3000000 0 job 2 '' 'JOB' --states NotPrintFinished,PrintFinished ;;
    no_follow)         outcome 50000 0 job       0 '' '--no-follow JOB' ;;
    usage_error)       outcome 50000 1 untouched 0 'unknown option --bogus' '--bogus JOB' ;;
    job_missing)       outcome -     1 untouched 0 'JOB does not exist' 'JOB' ;;
    job_empty)         outcome 0     1 untouched 0 'JOB is empty' 'JOB' ;;
    job_too_large)     outcome 4G    1 untouched 0 'JOB is 4 GiB or larger' 'JOB' ;;
    job_a_folder)      outcome dir   1 untouched 0 'cannot open the job file JOB' 'JOB' ;;
    no_printer)        outcome 50000 2 untouched 0 'no printer found' 'JOB' --no-printer ;;
    no_printer_at_index) outcome 50000 2 nothing 0 'no printer at index 1' '--printer 1 JOB' ;;
    claim_refused)     outcome 50000 2 nothing   0 'install the udev rule 70-usbprint.rules' \
                           'JOB' --refuse-claim EPERM ;;
    declined)          outcome 50000 3 empty     0 'declined the job' 'JOB' --answer no ;;
    no_answer)         outcome 50000 4 empty     0 'did not answer' 'JOB' \
                           --hang answer --faketime x20 ;;
    unexpected_answer) outcome 50000 4 empty     0 'with "xx" instead of "ok"' 'JOB' --answer xx ;;
    upload_broken)     outcome 3000000 4 prefix  0 'the upload broke off after' 'JOB' \
                           --unplug-after 1500000 ;;
    print_stopped)     outcome 50000 5 job       2 'the print was stopped' 'JOB' \
                           --states NotPrintFinished,PrintStop ;;
    poll_write_failed) outcome 50000 6 job       0 'lost contact' 'JOB' --urb-error EPIPE:7 ;;
    replies_missed)    outcome 50000 6 job       3 'lost contact' 'JOB' --hang poll --faketime x20 ;;
    in_use) case_in_use ;;
    # The job's name: FILE-NAME  ANNOUNCED  SLICER-OUTPUT  ARGS
    name_from_file)    name_case 'my job.gcode' my_job.gcode '' ;;
    name_option)       name_case job.gcode '部品_テスト_2.gcode' '' --name '部品 テスト・2.gcode' ;;
    name_from_slicer)  name_case tmp41.gcode.pp final_part.gcode '/home/u/out/final part.gcode' ;;
    name_option_first) name_case tmp41.gcode.pp mine.gcode '/home/u/out/final.gcode' --name mine.gcode ;;
    # Output
    output_on_a_pipe) case_output_on_a_pipe ;;
    output_on_a_terminal) case_output_on_a_terminal ;;
    list_two_printers) case_list_two_printers ;;
    list_no_printer) case_list_no_printer ;;
    printer_by_serial) case_printer_by_serial ;;
    status)            status_case 0 PrintPause '' --states PrintPause ;;
    status_no_reply)   status_case 6 '' 'no reply' --hang poll --faketime x20 ;;
    status_no_printer) outcome - 2 untouched 0 'no printer found' '--status' --no-printer ;;
    # Signals: SIGNAL  PHASE
    sigint_answer)     stop_case INT answer ;;
    sigterm_answer)    stop_case TERM answer ;;
    sigint_upload)     stop_case INT upload ;;
    sigterm_upload)    stop_case TERM upload ;;
    sigint_poll)       stop_case INT poll ;;
    sigterm_poll)      stop_case TERM poll ;;
    sighup_poll)       stop_case HUP poll ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

trap 'stop_holder; cleanup' EXIT
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0
[ $# -eq 1 ] || { sed -n '5,7p' "$0" >&2; exit 2; }
setup_cli
run_case "$1"
log "PASS: $1"
