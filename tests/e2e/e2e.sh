#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: the built usbprint with the real libusb against the virtual printer, on a private
# Xvfb, driven as a user and a window manager would.
#   e2e.sh CASE        run one case (the table in run_case), e.g. e2e.sh happy_path
#   e2e.sh --list      print the case names
# USBPRINT, VIRTUAL_PRINTER and WM_CLOSE name the binaries. KEEP_E2E=1 keeps the work folder.
set -euo pipefail

TITLE='USB接続印刷'
ANSWER_TIMEOUT=10 # the program's transfer timeout, in seconds
CHUNK=1048575     # bytes per upload write

work=
home=
xvfb_pid=
app_pid=
window=
t_press=

log() { printf '%s\n' "$*" >&2; }

now() { date +%s.%N; }

# $1 - $2 in seconds, as a decimal
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }

# true when $1 <= $2 (decimals)
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

fail() {
    log "FAIL: $*"
    if [ -n "$work" ]; then
        for f in stdout stderr cwd/printLog.txt; do
            [ -f "$work/$f" ] && { log "--- $f"; cat -A "$work/$f" | tail -n 20 >&2; }
        done
        if [ -f "$work/trace" ]; then
            log "--- trace (without URB lines)"
            grep -vE ' (SUBMIT|REAP|DATA) ' "$work/trace" | tail -n 40 >&2
        fi
    fi
    exit 1
}

cleanup() {
    local rc=$?
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
        kill -TERM "$app_pid" 2>/dev/null || true # the virtual printer passes it on
        for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$app_pid" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    if [ -n "$work" ]; then
        if [ "${KEEP_E2E:-}" = 1 ]; then
            log "kept $work (exit $rc)"
        else
            rm -rf "$work"
        fi
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Poll until a command succeeds, for at most $1 seconds.
wait_for() {
    local limit=$1 what=$2
    shift 2
    local end
    end=$(awk -v t="$(now)" -v l="$limit" 'BEGIN { printf "%.2f", t + l }')
    until "$@"; do
        at_most "$(now)" "$end" || fail "timed out after ${limit}s waiting for $what"
        sleep 0.05
    done
}

in_trace() { grep -qE -- "$1" "$work/trace" 2>/dev/null; }
in_log() { grep -qF -- "$1" "$work/cwd/printLog.txt" 2>/dev/null; }
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }
window_unmapped() { ! xwininfo -id "$window" 2>/dev/null | grep -q 'IsViewable'; }

start_x() {
    local number_file=$work/display
    # Xvfb picks a free display itself and names it once it accepts clients.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$number_file" \
        >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    wait_for 20 "Xvfb" test -s "$number_file"
    local number
    number=$(head -n 1 "$number_file")
    export DISPLAY=":$number"
}

# make_job SIZE PATH: random bytes, so an offset or a lost chunk cannot go unnoticed
make_job() {
    mkdir -p "$(dirname "$2")"
    head -c "$1" /dev/urandom >"$2"
}

# start_usbprint "ARGS" PRINTER-OPTIONS...: usbprint with ARGS (split on spaces) on the printer
start_usbprint() {
    local -a args
    read -r -a args <<<"$1"
    shift
    (
        cd "$work/cwd"
        # Only the private buses of a desktop case, never the machine's.
        local session=unix:path=/nonexistent/session system=unix:path=/nonexistent/system
        if [ -n "${PRIVATE_BUSES_DIR:-}" ]; then
            session=$DBUS_SESSION_BUS_ADDRESS
            system=$DBUS_SYSTEM_BUS_ADDRESS
        fi
        exec env HOME="$home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb \
            DBUS_SESSION_BUS_ADDRESS="$session" DBUS_SYSTEM_BUS_ADDRESS="$system" \
            LC_ALL=C.UTF-8 TZ=JST-9 \
            timeout -k 5 100 "$VIRTUAL_PRINTER" --trace "$work/trace" --received "$work/received" \
            --announcement "$work/announcement" "$@" -- "$USBPRINT" "${args[@]}" \
            >"$work/stdout" 2>"$work/stderr"
    ) &
    app_pid=$!
    window=$(timeout 30 xdotool search --sync --onlyvisible --name "^${TITLE}\$" | head -n 1) ||
        fail "no window titled $TITLE"
}

# The button has the focus in a window with no other focusable widget; a user presses Space.
press_ok() {
    xdotool windowfocus --sync "$window"
    xdotool key space
}

close_window() {
    "$WM_CLOSE" "$window" || fail "could not send WM_DELETE_WINDOW"
    t_close=$(now)
}

# wait_exit SECONDS: the program ends within SECONDS of the close, with exit code 0
wait_exit() {
    wait_for "$1" "usbprint to exit after the close" app_gone
    local rc=0
    wait "$app_pid" || rc=$?
    app_pid=
    [ "$rc" -eq 0 ] || fail "exit code $rc"
}

# check_log OUTCOME-LINES ('|' between lines): the log holds what an earlier run left, then this
# run's two header lines, then exactly the outcome lines; each line ends CR LF.
check_log() {
    local file=$work/cwd/printLog.txt
    [ -f "$file" ] || fail "no printLog.txt"
    [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "log does not end CR LF"
    local -a lines expected=()
    mapfile -t lines <"$file"
    local i
    for i in "${!lines[@]}"; do
        [[ ${lines[$i]} == *$'\r' ]] || fail "log line $((i + 1)) does not end CR LF"
        lines[i]=${lines[i]%$'\r'}
    done
    [ "${lines[0]}" = "earlier run" ] || fail "the log was not appended to"
    [[ ${lines[1]} =~ ^([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\ ([A-Za-z]+)\ $ ]] ||
        fail "log header '${lines[1]}' is not 'yyyy-MM-dd hh:mm:ss dddd '"
    local stamp=${BASH_REMATCH[1]} day=${BASH_REMATCH[2]} t
    t=$(TZ=JST-9 date -d "$stamp" +%s) || fail "bad time '$stamp'"
    [ "$(TZ=JST-9 LC_ALL=C date -d "$stamp" +%A)" = "$day" ] || fail "weekday $day wrong for $stamp"
    if [ "${2:-}" != any-time ]; then
        # Local time (JST here) at the press, with a generous window.
        if ! at_most "$(elapsed "${t_press%.*}" "$t")" 3 ||
            ! at_most "$(elapsed "$t" "${t_press%.*}")" 3; then
            fail "log time $stamp is not the local time of the press"
        fi
    fi
    [ "${lines[2]}" = "$work/cwd " ] || fail "log line 2 '${lines[2]}' is not the working folder"
    [ -n "$1" ] && IFS='|' read -r -a expected <<<"$1"
    local got=("${lines[@]:3}")
    if [ "${got[*]}" != "${expected[*]}" ] || [ "${#got[@]}" -ne "${#expected[@]}" ]; then
        fail "log outcome lines: got [$(printf '"%s" ' "${got[@]}")]," \
            "want [$(printf '"%s" ' "${expected[@]}")]"
    fi
}

# check_received job|prefix|empty|nothing JOB SIZE
check_received() {
    local rx=$work/received
    case $1 in
    job) cmp -s "$rx" "$2" || fail "bytes received differ from the job ($(stat -c %s "$rx") of $3)" ;;
    kept) cmp -s "$rx" "$work/job.kept" || fail "bytes received differ from the removed job" ;;
    prefix)
        local n
        n=$(stat -c %s "$rx")
        [ "$n" -lt "$3" ] || fail "all $n bytes arrived; expected an interrupted upload"
        cmp -s -n "$n" "$rx" "$2" || fail "the bytes that arrived are not the start of the job"
        ;;
    empty | nothing) [ ! -s "$rx" ] || fail "$(stat -c %s "$rx") job bytes arrived; expected none" ;;
    esac
    if [ "$1" = nothing ]; then
        [ ! -s "$work/announcement" ] || fail "announcement '$(cat "$work/announcement")' arrived"
    else
        [ "$(cat "$work/announcement")" = "M28 temp.gcode S$3" ] ||
            fail "announcement '$(cat -A "$work/announcement")', want 'M28 temp.gcode S$3'"
    fi
}

# The printer's view of the conversation: every transfer is claim, one bulk transfer on one
# endpoint, release; one handle does them all; it closes once, after its last transfer; upload
# writes are CHUNK bytes but the last.
check_protocol() {
    awk -v chunk="$CHUNK" '
        function bad(m) { print m; err = 1; exit 1 }
        $2 == "-------" { next }
        {
            h = $2 " " $3; ev = $4
            if (closed[h]) bad("event after the close of " h ": " $0)
        }
        ev == "CLOSE" {
            if (claimed[h]) bad("closed with the interface claimed: " $0)
            closed[h] = 1; next
        }
        ev == "CLAIM" {
            if ($0 ~ /->/) next
            if (claimed[h]) bad("claimed twice: " $0)
            if (user != "" && user != h) bad("transfers on two handles: " user " and " h)
            user = h; claimed[h] = 1; ep = ""; ndata = 0; next
        }
        ev == "RELEASE" {
            if (!claimed[h]) bad("release without claim: " $0)
            claimed[h] = 0
            if (ndata > 0) { writes[++nw] = ndata }
            next
        }
        ev == "SUBMIT" {
            if (!claimed[h] && $0 !~ /ENODEV/) bad("transfer without a claim: " $0)
            split($5, e, "=")
            if (ep != "" && e[2] != ep) bad("two endpoints in one claim: " $0)
            ep = e[2]
            if ($6 ~ /^len=/) { split($6, l, "="); if (l[2] > 16384) bad("URB over 16 KiB: " $0) }
            next
        }
        ev == "DATA" { ndata += $5 }
        ev == "UNEXPECTED" { bad("unexpected: " $0) }
        END {
            if (err) exit 1
            for (i = 1; i < nw; i++)
                if (writes[i] != chunk) bad("upload write " i " carried " writes[i] " bytes")
            if (nw > 0 && writes[nw] > chunk) bad("last upload write carried " writes[nw])
            if (user != "" && !closed[user]) bad("the printer handle was never closed")
        }' "$work/trace" || fail "conversation with the printer"
}

count_polls() { grep -c ' POLL ' "$work/trace" || true; }

# check_stdout ok|any: one close report; "ok" wants the successful one
check_stdout() {
    local out
    out=$(cat "$work/stdout")
    case $1 in
    ok) [ "$out" = "close device successfully" ] || fail "stdout '$out'" ;;
    any) [[ $out == "close device successfully" || $out == "close device fail" || -z $out ]] ||
        fail "stdout '$out'" ;;
    esac
}

setup() {
    work=$(mktemp -d /tmp/usbprint-e2e.XXXXXX)
    home=$work/home
    mkdir -p "$home" "$work/cwd" "$work/runtime"
    chmod 700 "$work/runtime"
    printf 'earlier run\r\n' >"$work/cwd/printLog.txt"
    start_x
}

# outcome NAME JOB-SIZE "ARGS" RECEIVED POLLS "LOG-LINES" STDOUT PRINTER-OPTIONS...
# One press of OK, let the program finish, a second press (it must do nothing), a close.
outcome() {
    local size=$2 job_args=$3 received=$4 polls=$5 log_lines=$6 stdout=$7
    shift 7
    local job=$home/.cura/Vantok/temp.gcode other=$home/AppData/Local/cura/temp.gcode
    if [ -n "$job_args" ]; then
        job=$other
        other=$home/.cura/Vantok/temp.gcode
    fi
    # The file the program must not take differs, so taking it shows.
    make_job 777 "$other"
    if [ "$size" = - ]; then
        size=0
    else
        make_job "$size" "$job"
    fi
    start_usbprint "$job_args" "$@"
    t_press=$(now)
    press_ok
    [ -z "${after_press:-}" ] || "$after_press" "$job"
    if [ "$polls" -gt 0 ]; then
        wait_for 30 "poll $polls" in_trace " POLL $polls "
        # No poll may follow the last state.
        sleep 3
    else
        local last=${log_lines##*|}
        wait_for 30 "log line '$last'" in_log "$last"
        sleep 1
    fi
    press_ok
    sleep 0.5
    close_window
    wait_exit 15
    local time_check=
    [[ " $* " == *" --faketime "* ]] && time_check=any-time
    check_log "$log_lines" $time_check
    check_received "$received" "$job" "$size"
    [ "$(count_polls)" -eq "$polls" ] || fail "$(count_polls) polls, want $polls"
    [ "$(grep -c ' ANNOUNCE ' "$work/trace" || true)" -le 1 ] || fail "announced twice"
    check_protocol
    check_stdout "$stdout"
}

case_happy_path() {
    outcome happy 50000 '' job 3 'Send file success ' ok \
        --states NotPrintFinished,PrintPause,PrintFinished
    # The polls come every 2 s; bounds are generous.
    awk '$4 == "DATA-END" { t = $1 } $4 == "POLL" { if (t == "") exit 1; d = $1 - t;
         if (n++ == 0 ? d < 100 || d > 3000 : d < 1500 || d > 6000) exit 1; t = $1 }' \
        "$work/trace" || fail "polls not 200 ms after the upload and then every 2 s"
}

# The job goes away between the announcement and the printer's "ok"; the program holds it open.
remove_job_when_announced() {
    wait_for 10 "the announcement" in_trace ' ANNOUNCE '
    ln "$1" "$work/job.kept"
    rm -f "$1"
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

# Closed in the 2 s wait between polls: the printer is closed within a fraction of a second (the
# process exit after it may be slow in a sanitized build), and no poll follows.
case_close_while_polling() {
    make_job 50000 "$work/home/.cura/Vantok/temp.gcode"
    start_usbprint '' --states NotPrintFinished
    t_press=$(now)
    press_ok
    wait_for 30 "the second poll's reply" replies_at_least 2
    sleep 0.1
    local mark
    mark=$(wc -l <"$work/trace")
    close_window
    wait_for 1.5 "the printer to be closed" printer_closed
    log "printer closed $(elapsed "$(now)" "$t_close")s after the close"
    wait_exit 10
    ! tail -n +$((mark + 1)) "$work/trace" | grep -q ' SUBMIT ' || fail "a transfer after the close"
    check_log 'Send file success '
    check_protocol
    check_stdout ok
}

# Closed while a transfer is blocked: the window goes at once; the process ends when that
# transfer has timed out, and only then is the printer closed.
# close_during_transfer RECEIVED PRINTER-OPTIONS...
close_during_transfer() {
    local received=$1 job=$work/home/.cura/Vantok/temp.gcode
    shift
    make_job 50000 "$job"
    start_usbprint '' --states NotPrintFinished "$@"
    t_press=$(now)
    press_ok
    wait_for 30 "the blocked transfer" in_trace ' HANG '
    local t_hang
    t_hang=$(now)
    sleep 1
    close_window
    wait_for 1 "the window to disappear" window_unmapped
    wait_for $((ANSWER_TIMEOUT + 4)) "the printer to be closed" printer_closed
    log "printer closed $(elapsed "$(now)" "$t_hang")s after the transfer began"
    wait_exit 10
    check_order "the blocked transfer ended before the printer was closed" \
        ' HANG ' ' DISCARD ' ' REAP blocking ' ' RELEASE ' ' CLOSE$'
    ! sed -n '/ DISCARD /,$p' "$work/trace" | grep -qE ' (SUBMIT|DATA) ' ||
        fail "a transfer after the blocked one"
    check_received "$received" "$job" 50000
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
    outcome urb_error_poll 50000 '' job 0 'Send file success |Connection lost ' ok \
        --urb-error EPIPE:7
    [ "$(grep -c ' URB-ERROR ' "$work/trace")" -eq 1 ] || fail "transfers after the failed poll"
}

# The printer is gone between the scan and the open, and back soon after.
case_vanish_before_open() {
    outcome vanish_before_open 50000 '' nothing 0 'Send file fail ' ok --vanish 500
    grep -qx 'number of connect device 1' "$work/stderr" || fail "the scan did not list the printer"
    in_trace ' BACK$' || fail "the printer did not come back"
}

# Two programs, one printer: the second finds it taken, says by whom, logs a failure and sends
# nothing, while the first goes on following its print.
case_two_programs() {
    make_job 50000 "$home/.cura/Vantok/temp.gcode"
    start_usbprint '' --states NotPrintFinished --also "$USBPRINT"
    local first second first_window second_window
    wait_for 20 "both programs" test "$(grep -c ' RUN pid=' "$work/trace")" -eq 2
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
    [ "$(cat "$work/announcement")" = "M28 temp.gcode S50000" ] || fail "announcement"
    cmp -s "$work/received" "$home/.cura/Vantok/temp.gcode" || fail "the job did not arrive whole"
}

# in_home NAME COMMAND...: the home folder is $work/NAME for the command
in_home() {
    home=$work/$1
    mkdir -p "$home"
    shift
    "$@"
}

# The printer stops answering state queries: three without a reply are a lost contact, logged
# once, and polling goes on.
case_lost_contact_silence() {
    make_job 50000 "$home/.cura/Vantok/temp.gcode"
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
    local job=$home/.cura/Vantok/temp.gcode
    make_job 3000000 "$job"
    start_usbprint '' --urb-delay 20
    t_press=$(now)
    press_ok
    wait_for 30 "the upload" in_trace ' DATA '
    close_window
    wait_exit 15
    check_log 'Send file fail '
    polls=0 stdout=ok check_received prefix "$job" 3000000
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
    # Outcome cases: outcome NAME  SIZE  ARGS  RECEIVED  POLLS  LOG-LINES  STDOUT  PRINTER-OPTIONS
    happy_path) case_happy_path ;;
    two_arguments)          outcome "$n" 50000   'a b' job     1 'Send file success ' ok ;;
    answer_no)              outcome "$n" 50000   ''    empty   2 ''                   ok \
                                --answer no --states NotPrintFinished,PrintStop ;;
    answer_other)           outcome "$n" 50000   ''    empty   0 'Send file fail '    ok \
                                --answer xx ;;
    answer_timeout)         outcome "$n" 50000   ''    empty   0 'Send file fail '    ok \
                                --hang answer --faketime x20 ;;
    unplug_mid_upload)      outcome "$n" 3000000 ''    prefix  0 'Send file fail '    any \
                                --unplug-after 1500000 ;;
    short_chunk_write)      outcome "$n" 3000000 ''    prefix  0 'Send file fail '    ok \
                                --short-write 70 ;;
    claim_refused)          outcome "$n" 50000   ''    nothing 0 'Send file fail '    any \
                                --refuse-claim EBUSY ;;
    claim_refused_upload)   outcome "$n" 50000   ''    empty   0 'Send file fail '    any \
                                --refuse-claim EPERM:3 ;;
    no_printer)             outcome "$n" 50000   ''    nothing 0 'Device open faile ' any \
                                --no-printer ;;
    other_devices_only)     outcome "$n" 50000   ''    nothing 0 'Device open faile ' any \
                                --no-printer --extra 046d:c077 --extra 1d6b:0002@2 ;;
    printer_behind_others)  outcome "$n" 50000   ''    job     1 'Send file success ' ok \
                                --extra 046d:c077 --extra 1d6b:0002@2 --printer-bus 2 ;;
    job_missing)            outcome "$n" -       ''    nothing 0 'File open fail '    ok ;;
    job_empty)              outcome "$n" 0       ''    nothing 0 'Send file fail '    ok ;;
    home_japanese)          in_home '田中' \
                            outcome "$n" 50000   ''    job     1 'Send file success ' ok ;;
    home_latin_accents)     in_home 'José Müller' \
                            outcome "$n" 50000   ''    job     1 'Send file success ' ok ;;
    lost_contact_silence) case_lost_contact_silence ;;
    close_mid_upload) case_close_mid_upload ;;
    no_display) case_no_display ;;
    two_programs) case_two_programs ;;
    job_removed)            after_press=remove_job_when_announced \
                            outcome "$n" 50000   ''    kept    1 'Send file success ' ok \
                                --answer-delay 3000 ;;
    large_job)              outcome "$n" $((5 * CHUNK + 128)) '' job 1 'Send file success ' ok ;;
    # Devices that fail or lie. libusb 0.1 reports a URB's error status as 0 bytes moved and
    # passes on any count the device claims, even one beyond the buffer.
    urb_error)              outcome "$n" 50000   ''    nothing 0 'Send file fail '    ok \
                                --urb-error EPROTO ;;
    urb_error_upload)       outcome "$n" 50000   ''    empty   0 'Send file fail '    ok \
                                --urb-error EPIPE:3 ;;
    urb_error_poll) case_urb_error_poll ;;
    overcount)              outcome "$n" 50000   ''    prefix  0 'Send file fail '    ok \
                                --overcount 16777216 ;;
    overcount_in)           outcome "$n" 50000   ''    job     2 'Send file success ' ok \
                                --overcount 16777216:in --states NotPrintFinished,PrintFinished ;;
    full_buffer_ok)         outcome "$n" 50000   ''    job     3 'Send file success ' ok \
                                --answer okXXXXXXXX \
                                --states "$(fill30 NotPrintFinished),$(fill30 PrintFinished),PrintStop" ;;
    full_buffer_no)         outcome "$n" 50000   ''    empty   2 ''                   ok \
                                --answer noXXXXXXXX --states "$(fill30 PrintStop),PrintFinished" ;;
    vanish_before_open) case_vanish_before_open ;;
    # Closing cases
    close_while_polling) case_close_while_polling ;;
    close_while_answer_blocked)     close_during_transfer empty --hang answer ;;
    close_while_poll_read_blocked)  close_during_transfer job --hang poll:2 ;;
    close_while_poll_write_blocked) close_during_transfer job --hang poll-write:2 ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

# Sourced, as by the stress test, the file lends its helpers and checks its environment only.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    if [ "${1:-}" = --list ]; then
        # The case names, from the table above.
        sed -n '/^run_case() {/,/^}/s/^    \([a-z_]*\)) .*/\1/p' "$0" | tr '\n' ' '
        echo
        exit 0
    fi
    [ $# -eq 1 ] || { sed -n '5,8p' "$0" >&2; exit 2; }
fi
# A script that sources this one for its helpers may name the binaries it needs instead.
for v in ${E2E_BINARIES:-USBPRINT VIRTUAL_PRINTER WM_CLOSE}; do
    [ -x "${!v:-}" ] || { log "$v must name an executable"; exit 2; }
done
# A sanitized build reports leaks in the system libraries Qt uses on X; only those are waived.
if [ -z "${LSAN_OPTIONS:-}" ] || [[ $LSAN_OPTIONS != *suppressions=* ]]; then
    here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
    export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/../lsan.supp"
fi
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0
setup
run_case "$1"
log "PASS: $1"
