# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# What the end-to-end and stress scripts share: a work folder with a throwaway home, the built
# programs run on the virtual printer, waits for marks in its trace, and the checks of what the
# user and the printer saw. Sourced; a script of cases keeps them in run_case and calls main.
# USBPRINT, USBPRINT_SEND, VIRTUAL_PRINTER and WM_CLOSE name the binaries. KEEP_E2E=1 keeps the
# work folder.

TITLE='USB接続印刷'
# shellcheck disable=SC2034 # read by the scripts
ANSWER_TIMEOUT=10 # the program's transfer timeout, in seconds
CHUNK=1048575     # bytes per upload write
# A write the worker chose before it saw the stop may begin this late after it.
GRACE_MS=50

kind=         # window (usbprint on a private Xvfb) or send (usbprint-send), set by setup
work=         # the case's folder: home/, cwd/ (the working folder), runtime/, the printer's files
home=         # the program's home folder
job=          # the job file
xvfb_pid=
app_pid=      # the program under test (the subshell that runs its virtual printer)
launched=     # what launch started last
holder=       # a second program that a case keeps running alongside
waited=()     # background helpers that end by themselves once the program is gone
mounted=      # a file system a case mounted in its own mount namespace
released=     # a file that lets the case's stalled helpers go on, made first at cleanup
window=
t_press=
t_close= # when close_window closed the window
printer_opts=() # the virtual printer's options for launch
send_env=()     # more NAME=VALUE for the program's environment
declare -A field=()
rest=()

lib_dir=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# A sanitized build reports leaks in the system libraries Qt uses on X; only those are waived.
if [ -z "${LSAN_OPTIONS:-}" ] || [[ $LSAN_OPTIONS != *suppressions=* ]]; then
    export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$lib_dir/../lsan.supp"
fi

log() { printf '%s\n' "$*" >&2; }

# python3 resolved once: a version manager's shim on PATH would cost a few shell scripts a call.
# ctest hands over the one CMake resolved, so that not even once a case pays for the shim.
python3_bin=${USBPRINT_PYTHON3:-}
[ -x "$python3_bin" ] || python3_bin=$(command python3 -c 'import sys; print(sys.executable)')

# Bash's own clock: many cases wait at once, and a date and an awk forked at each turn of a wait
# cost a busy machine more than the cases themselves.
now() { printf '%s\n' "$EPOCHREALTIME"; }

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
    # A case that failed while a helper stalls must not leave it stalled for good.
    [ -z "$released" ] || touch "$released" 2>/dev/null || true
    if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
        kill -TERM "$app_pid" 2>/dev/null || true # the virtual printer passes it on
        for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$app_pid" 2>/dev/null || true
    fi
    # Before the work folder goes, or a helper still writing there makes rm fail.
    [ "${#waited[@]}" -eq 0 ] || wait "${waited[@]}" 2>/dev/null || true
    if [ -n "$holder" ]; then
        kill -TERM "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true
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

# fields KEYS ARGS...: a case row's KEY=VALUE words into the array field, what follows a "--"
# into the array rest. KEYS lists the keys, each as KEY=DEFAULT or as a bare KEY that the row
# must give; a word that is none of KEYS is an error, so a misspelt check cannot go unnoticed.
fields() {
    local -a keys
    read -r -a keys <<<"$1"
    shift
    local -A known=()
    local word
    field=()
    for word in "${keys[@]}"; do
        known[${word%%=*}]=1
        [[ $word != *=* ]] || field[${word%%=*}]=${word#*=}
    done
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        [[ $1 == ?*=* && -n ${known[${1%%=*}]:-} ]] || fail "'$1' is no field here (${keys[*]})"
        field[${1%%=*}]=${1#*=}
        shift
    done
    [ $# -eq 0 ] || shift
    rest=("$@")
    for word in "${!known[@]}"; do
        [[ -v field[$word] ]] || fail "the case gives no $word= (${keys[*]})"
    done
}

# Poll until a command succeeds, for at most $1 seconds: soon at first, then every 0.2 s, since
# each turn forks and a busy machine runs many waits at once.
wait_for() {
    local limit=$1 what=$2
    shift 2
    local end=$((${EPOCHREALTIME/./} + ${limit%.*} * 1000000)) pause=0.025
    until "$@"; do
        [ "${EPOCHREALTIME/./}" -le "$end" ] || fail "timed out after ${limit}s waiting for $what"
        sleep "$pause"
        case $pause in 0.025) pause=0.05 ;; 0.05) pause=0.1 ;; *) pause=0.2 ;; esac
    done
}

# now_true CONDITION: the shell test CONDITION, evaluated afresh at each call, for wait_for.
now_true() { eval "$1"; }

in_trace() { grep -qE -- "$1" "$work/trace" 2>/dev/null; }
in_log() { grep -qF -- "$1" "$work/cwd/printLog.txt" 2>/dev/null; }
app_gone() { ! kill -0 "$app_pid" 2>/dev/null; }
count_polls() { grep -c ' POLL ' "$work/trace" || true; }

# trace_line_at MS: the number of the trace's last line by MS on the monotonic clock
trace_line_at() {
    awk -v at="$1" '
        $2 == "-------" && $4 == "START" { split($5, m, "="); zero = m[2] }
        zero != "" && $1 <= at - zero { n = NR }
        END { if (zero == "") exit 1; print n + 0 }' "$work/trace" || fail "no START line"
}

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

# setup window|send: a fresh work folder for a case of usbprint's window (with its own Xvfb, the
# job where the slicer leaves it, and a log that an earlier run began) or of usbprint-send.
setup() {
    kind=$1
    local -a binaries=(VIRTUAL_PRINTER USBPRINT WM_CLOSE)
    [ "$kind" = window ] || binaries=(VIRTUAL_PRINTER USBPRINT_SEND)
    local v
    for v in "${binaries[@]}"; do
        [ -x "${!v:-}" ] || { log "$v must name an executable"; exit 2; }
    done
    work=$(mktemp -d "/tmp/usbprint-$kind.XXXXXX")
    home=$work/home
    mkdir -p "$home" "$work/cwd" "$work/runtime" "$work/bin"
    chmod 700 "$work/runtime"
    # On PATH rather than a function: a helper started in the background is then the
    # interpreter itself, so that killing $! ends it.
    ln -s "$python3_bin" "$work/bin/python3"
    PATH=$work/bin:$PATH
    if [ "$kind" = window ]; then
        job=$home/.cura/Vantok/temp.gcode
        printf 'earlier run\r\n' >"$work/cwd/printLog.txt"
        start_x
    else
        job=$work/job.gcode
    fi
}

# make_job SIZE PATH [FIRST-LINE]: random bytes, so an offset or a lost chunk cannot go unnoticed;
# "-" makes none, "4G" a sparse file of 4 GiB, "dir" a folder. FIRST-LINE (a slicer's header
# line) opens the SIZE bytes.
make_job() {
    [ "$1" != - ] || return 0
    mkdir -p "$(dirname "$2")"
    case $1 in
    4G) truncate -s 4G "$2" ;;
    dir) mkdir "$2" ;;
    *)
        local first=${3:+$3$'\n'}
        { printf '%s' "$first" && head -c $(($1 - ${#first})) /dev/urandom; } >"$2"
        ;;
    esac
}

# launch PREFIX COMMAND...: COMMAND in the background (its pid in launched) on a virtual printer
# with printer_opts, in the working folder with the throwaway home; the printer's trace and
# captures and COMMAND's output go to files named PREFIX trace, received, announcement, stdout
# and stderr.
launch() {
    local prefix=$1
    shift
    local -a env=(HOME="$home" XDG_RUNTIME_DIR="$work/runtime" LC_ALL=C.UTF-8 "${send_env[@]}")
    if [ "$kind" = window ]; then
        # Only the private buses of a desktop case, never the machine's.
        local session=unix:path=/nonexistent/session system=unix:path=/nonexistent/system
        if [ -n "${PRIVATE_BUSES_DIR:-}" ]; then
            session=$DBUS_SESSION_BUS_ADDRESS
            system=$DBUS_SYSTEM_BUS_ADDRESS
        fi
        env+=(QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="$session"
            DBUS_SYSTEM_BUS_ADDRESS="$system" TZ=JST-9)
    fi
    # The bound is for a case gone wrong, inside ctest's own: a slow machine never meets it.
    (
        cd "$work/cwd" || exit
        exec env "${env[@]}" timeout -k 5 500 "$VIRTUAL_PRINTER" --trace "$work/${prefix}trace" \
            --received "$work/${prefix}received" --announcement "$work/${prefix}announcement" \
            "${printer_opts[@]}" -- "$@" >"$work/${prefix}stdout" 2>"$work/${prefix}stderr"
    ) &
    launched=$!
}

# start COMMAND...: COMMAND is the program under test (launch)
start() {
    launch '' "$@"
    app_pid=$launched
}

# start_usbprint "ARGS" PRINTER-OPTIONS...: usbprint with ARGS (split on spaces) on the printer,
# once its window shows
start_usbprint() {
    local -a args
    read -r -a args <<<"$1"
    shift
    printer_opts=("$@")
    start "$USBPRINT" "${args[@]}"
    window=$(timeout 30 xdotool search --sync --onlyvisible --name "^${TITLE}\$" | head -n 1) ||
        fail "no window titled $TITLE"
}

start_send() { start "$USBPRINT_SEND" "$@"; }

# first_child PID: PID's eldest living child, as /proc lists them: no pgrep, which reads every
# process's status, in the waits that ask for it again and again.
first_child() {
    local task kid=
    for task in /proc/"$1"/task/*/children; do
        read -r kid _ 2>/dev/null <"$task" || [ -n "$kid" ] || continue
        [ -z "$kid" ] || break
    done
    [ -n "$kid" ] && printf '%s\n' "$kid"
}

# pid_under PID: usbprint-send's own pid; PID is the timeout that runs its virtual printer.
pid_under() {
    local printer
    printer=$(first_child "$1") && first_child "$printer"
}

sender_started() { [ -n "$(pid_under "$app_pid")" ]; }

# worker_gone: the program under test runs no worker thread (Qt names each after its class), as
# /proc lists its threads: nothing can reach the printer any more but the close.
worker_gone() {
    local pid
    pid=$(pid_under "$app_pid") || return 0
    ! grep -qsx sendDataThread /proc/"$pid"/task/*/comm
}

# The button has the focus in a window with no other focusable widget; a user presses Space.
press_ok() {
    xdotool windowfocus --sync "$window"
    xdotool key space
}

close_window() {
    "$WM_CLOSE" "$window" || fail "could not send WM_DELETE_WINDOW"
    # shellcheck disable=SC2034 # read by the scripts
    t_close=$(now)
}

# wait_exit SECONDS [RC]: the program ends within SECONDS, with exit code RC (default 0)
wait_exit() {
    wait_for "$1" "the program to exit" app_gone
    local rc=0 want=${2:-0}
    wait "$app_pid" || rc=$?
    app_pid=
    [ "$rc" -eq "$want" ] || fail "exit code $rc, want $want"
}

# stop_send SIGNAL SECONDS [AGAIN]: SIGNAL to usbprint-send (and once more AGAIN seconds later);
# it ends within SECONDS with 128 + the signal's number, and stops as check_stop says, from the
# moment the program took the signal: on a busy machine its loop may come to it late, and a
# write it began meanwhile began before it could know.
stop_send() {
    local sig=$1 pid mark
    pid=$(pid_under "$app_pid")
    mark=$(python3 "$lib_dir/stop-seen.py" "$pid" "$sig" "$work/trace") || fail "the stop"
    if [ -n "${3:-}" ]; then
        sleep "$3"
        kill -"$sig" "$pid"
    fi
    wait_exit "$2" $((128 + $(kill -l "$sig")))
    check_stop "$mark"
}

# check_log OUTCOME-LINES [any-time] ('|' between lines): the log holds what an earlier run left,
# then this run's two header lines, the first at the local time of the press unless any-time,
# then exactly the outcome lines; each line ends CR LF.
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
        # Local time (JST here) between the press and now, to the second, however slow the
        # program was to take the press.
        if ! at_most "$(elapsed "${t_press%.*}" "$t")" 0 || ! at_most "$t" "$(date +%s)"; then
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

# check_received WHAT SIZE [NAME]: what the printer received of the job at $job, SIZE bytes.
#   untouched  the printer was never opened, and nothing arrived
#   nothing    no announcement and no job byte
#   empty      the announcement but no job byte
#   job        the announcement and all of the job
#   kept       the same of the job that was removed meanwhile, kept as $work/job.kept
#   prefix     the announcement and a start of the job, not all of it
#   chunks     the same in whole upload writes
#   part       a start of the job, any or all of it, and the announcement if one was made
# The announcement is "M28 NAME SSIZE" in GBK; NAME is the job file's name by default.
check_received() {
    local what=$1 size=$2 name=${3:-${job##*/}} rx=$work/received n
    # Without a printer there is no file for its bytes.
    n=$(stat -c %s "$rx" 2>/dev/null || echo 0)
    case $what in
    untouched) ! in_trace ' OPEN( |$)' || fail "the printer was opened" ;;&
    untouched | nothing)
        [ ! -s "$work/announcement" ] || fail "announcement '$(cat "$work/announcement")' arrived"
        ;;&
    untouched | nothing | empty) [ "$n" -eq 0 ] || fail "$n job bytes arrived; expected none" ;;
    job) cmp -s "$rx" "$job" || fail "bytes received differ from the job ($n of $size)" ;;
    kept) cmp -s "$rx" "$work/job.kept" || fail "bytes received differ from the removed job" ;;
    prefix | chunks)
        [ "$n" -lt "$size" ] || fail "all $n bytes arrived; expected an interrupted upload"
        ;;&
    prefix | chunks | part)
        if [ "$n" -gt "$size" ] || ! cmp -s -n "$n" "$rx" "$job"; then
            fail "the $n bytes received are not the start of the job"
        fi
        ;;&
    chunks) [ $((n % CHUNK)) -eq 0 ] || fail "$n bytes: a write cut short" ;;
    esac
    case $what in
    untouched | nothing) return 0 ;;
    part) in_trace ' ANNOUNCE ' || return 0 ;;
    esac
    cmp -s "$work/announcement" <(printf 'M28 %s S%s' "$name" "$size" | iconv -t GBK) ||
        fail "announcement '$(iconv -f GBK <"$work/announcement" | cat -A)', want 'M28 $name S$size'"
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

# check_stop MARK: after trace line MARK (the last before the stop) no write began, bar one the
# worker had chosen just before (at most GRACE_MS after it); reads that complete an exchange
# (the answer, a poll's reply) are no writes. The printer was closed after the stop and the end
# of the transfer then in flight, within a generous 30 s (how soon is no matter of the machine's).
check_stop() {
    awk -v mark="$1" -v grace="$GRACE_MS" '
        function bad(m) { print m; err = 1; exit 1 }
        NR == mark { t = $1 }
        $2 == "-------" { next }
        $4 == "OPEN" { opened = 1 }
        $4 == "CLAIM" && $0 !~ /->/ { start = $1; after = NR > mark; dir = ""; next }
        $4 == "SUBMIT" && dir == "" {
            split($5, e, "="); dir = e[2]
            if (dir == "01" && after) {
                if (start > t + grace) bad("a write began " start - t " ms after the stop: " $0)
                if (++late > 1) bad("two writes began after the stop: " $0)
            }
        }
        $4 == "RELEASE" { last = $1 }
        $4 == "CLOSE" { closed = $1 }
        END {
            if (err) exit 1
            if (opened && closed == "") bad("the printer was not closed")
            if (closed - (last > t ? last : t) > 30000) bad("closed " closed - t " ms after the stop")
        }' "$work/trace" || fail "the stop"
}

# check_stdout ok|any|none: usbprint's one close report ("ok" wants the successful one), or
# nothing at all
check_stdout() {
    local out
    out=$(cat "$work/stdout")
    case $1 in
    ok) [ "$out" = "close device successfully" ] || fail "stdout '$out'" ;;
    any) [[ $out == "close device successfully" || $out == "close device fail" || -z $out ]] ||
        fail "stdout '$out'" ;;
    none) [ ! -s "$work/stdout" ] || fail "output on stdout" ;;
    esac
}

# check_stderr MESSAGE: every line is one of usbprint-send's own kinds, with exactly one error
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

# outcome FIELD=VALUE... [-- PRINTER-OPTIONS...]: one send on a printer with PRINTER-OPTIONS and
# all that the user and the printer see of it. The fields of both programs:
#   size=N         the job: N random bytes (default 50000), - none, 4G a sparse one, dir a folder
#   first=LINE     the job's first line, e.g. a slicer's estimate of the print time
#   received=WHAT  what the printer received (check_received)
#   polls=N        how many state queries it answered
#   stdout=WHAT    what the program printed (check_stdout)
# usbprint: a press of OK, the end of the send, a second press (it must do nothing), a close.
#   log=LINES      printLog.txt's outcome lines, '|' between them
#   args=ARGS      its arguments: with any, the job is the one under AppData, else under .cura;
#                  the other file differs, so taking it shows
#   home=NAME      the home folder is $work/NAME
#   after_press=F  the function F runs right after the press
# usbprint-send ARGS, JOB standing for the job file (default: JOB), run to its end.
#   rc=N           its exit code
#   message=TEXT   its one error line holds TEXT (JOB standing for the job file); empty: none
outcome() {
    if [ "$kind" = window ]; then
        fields 'size=50000 first= received polls stdout log args= home= after_press=' "$@"
    else
        fields 'size=50000 first= received polls stdout=none args=JOB rc message' "$@"
    fi
    printer_opts=("${rest[@]}")
    local size=${field[size]} first=${field[first]:-} received=${field[received]}
    local polls=${field[polls]}
    local stdout=${field[stdout]} log_lines=${field[log]:-} arguments=${field[args]}
    local home_name=${field[home]:-} after_press=${field[after_press]:-}
    local want_rc=${field[rc]:-} message=${field[message]:-}
    if [ "$kind" = window ]; then
        if [ -n "$home_name" ]; then
            home=$work/$home_name
            mkdir -p "$home"
        fi
        local vantok=$home/.cura/Vantok/temp.gcode appdata=$home/AppData/Local/cura/temp.gcode
        local other=$appdata
        job=$vantok
        if [ -n "$arguments" ]; then
            job=$appdata
            other=$vantok
        fi
        make_job 777 "$other"
        make_job "$size" "$job" "$first"
        start_usbprint "$arguments" "${printer_opts[@]}"
        t_press=$(now)
        press_ok
        [ -z "$after_press" ] || "$after_press"
        if [ "$polls" -gt 0 ]; then
            wait_for 30 "poll $polls" in_trace " POLL $polls "
        else
            local last=${log_lines##*|}
            wait_for 30 "log line '$last'" in_log "$last"
        fi
        # No poll may follow the last state: once the worker is gone, none can.
        wait_for 30 "the worker's end" worker_gone
        # The window takes the press before the close that follows it on the same display, and
        # a press that sent again would log its two lines at once.
        press_ok
        close_window
        wait_exit 15
        local time_check=
        if [[ " ${printer_opts[*]} " == *" --faketime "* ]]; then
            time_check=any-time
        fi
        check_log "$log_lines" "$time_check"
    else
        local -a argv
        read -r -a argv <<<"${arguments//JOB/$job}"
        make_job "$size" "$job" "$first"
        start_send "${argv[@]}"
        wait_exit 60 "$want_rc"
        check_stderr "${message//JOB/$job}"
    fi
    [[ $size =~ ^[0-9]+$ ]] || size=0
    check_received "$received" "$size"
    [ "$(count_polls)" -eq "$polls" ] || fail "$(count_polls) polls, want $polls"
    [ "$(grep -c ' ANNOUNCE ' "$work/trace" || true)" -le 1 ] || fail "announced twice"
    check_protocol
    check_stdout "$stdout"
}

# main window|send ARGS...: a script's entry. --list prints its case names, the rows of its
# run_case; CASE runs that one case in a fresh work folder (setup).
main() {
    local program=$1
    shift
    if [ "${1:-}" = --list ]; then
        sed -n '/^run_case() {/,/^}/s/^    \([a-z_]*\)) .*/\1/p' "$0" | tr '\n' ' '
        echo
        exit 0
    fi
    if [ $# -ne 1 ]; then
        # The script's head comment, past its SPDX line.
        awk 'NR > 2 && !/^#/ { exit } NR > 2 { sub(/^# ?/, ""); print }' "$0" >&2
        exit 2
    fi
    setup "$program"
    run_case "$1"
    log "PASS: $1"
}
