#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: the print's end told through the real apprise, whose json:// service posts to a
# small receiver of the test's on 127.0.0.1; usbprint-serve and usbprint-send on the virtual
# printer.
#   notify.sh CASE     run one case (the table in run_case)
#   notify.sh --list   print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder.
set -euo pipefail

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$here/serve-lib.sh"

receiver_pid=
config=
received=
service_query= # Apprise's options for the receiver's URL, as ?NAME=VALUE

# receiver [hang]: the test's service on a free port of 127.0.0.1; its posts go to $received.
receiver() {
    received=$work/received.jsonl
    : >"$received"
    python3 "$here/notify-receiver.py" "$received" "$work/receiver-port" "$@" &
    receiver_pid=$!
    wait_for 120 "the receiver to listen" test -s "$work/receiver-port"
}

# configure TAGS...: an Apprise TEXT configuration, mode 600, that sends the events TAGS to the
# receiver.
configure() {
    config=$home/.config/usbprint/notify.txt
    mkdir -p "$(dirname "$config")"
    local IFS=,
    printf '%s=json://127.0.0.1:%s/%s\n' "$*" "$(cat "$work/receiver-port")" "$service_query" \
        >"$config"
    chmod 600 "$config"
    serve_opts=(--notify "$config")
}

count() { wc -l <"$received"; }

# has_message EXPRESSION: one received post, as m, makes EXPRESSION true.
has_message() {
    python3 -c '
import json, sys
print(any(eval(sys.argv[2], {"m": json.loads(l)}) for l in open(sys.argv[1])))' \
        "$received" "$1" | grep -qx True
}

# apprise_alive: a running apprise child of the program under test, as /proc shows it.
apprise_alive() {
    local pid
    pid=$(pid_under "$app_pid") || return 1
    pgrep -P "$pid" -f apprise >/dev/null
}

# A finished, a stopped and a failed job each arrive once, with the type, title and job name.
end_case() {
    local states=$1 type=$2 title=$3
    shift 3
    receiver
    configure finished stopped failed
    start_serve "$@" --states "$states"
    # The page is told that notifications are on, and nothing of where they go.
    api GET /api/job
    python3 -c 'import json, sys; t = json.load(open(sys.argv[1]))["usbprint"]["told"]; sys.exit(t != {"notifications": True, "mqtt": False})' "$work/body" ||
        fail "told: $(cat "$work/body")"
    ! grep -q "json://" "$work/body" || fail "the API shows a service's address"
    upload_print
    wait_for 60 "the $title message" has_message "m['title'] == '$title'"
    stop_serve TERM 60
    [ "$(count)" = 1 ] || fail "want one message, got: $(cat "$received")"
    has_message "m['type'] == '$type' and 'job.gcode' in m['message']" ||
        fail "not the message wanted: $(cat "$received")"
}

case_finished() { end_case NotPrintFinished,PrintFinished success 'Print finished'; }
case_stopped() { end_case NotPrintFinished,PrintStop warning 'Print stopped'; }
case_failed() {
    end_case NotPrintFinished failure 'Print failed' --answer no
    has_message "'declined' in m['message']" || fail "the reason is missing: $(cat "$received")"
}

# A service tagged failed hears the failure alone, not the finished print before it.
case_tag_failed_only() {
    receiver
    configure failed
    start_serve --states PrintFinished
    upload_print
    wait_for 30 "the print to finish" in_trace ' REPLY "PrintFinished"'
    stop_serve TERM 60
    start_serve --answer no
    upload_print
    wait_for 60 "the failure's message" has_message "m['title'] == 'Print failed'"
    stop_serve TERM 60
    [ "$(count)" = 1 ] || fail "want the failure alone, got: $(cat "$received")"
}

# A service that takes the post and never answers: the API goes on answering while the child
# waits, and the program's own deadline ends it with a log line that says why, without the
# service's address. Apprise's read timeout is set beyond that deadline, so the child is still
# waiting however slowly the API's answer comes.
case_unreachable() {
    receiver hang
    service_query='?rto=600'
    configure finished
    start_serve --states PrintFinished
    upload_print
    wait_for 60 "the service to hold the post" test -s "$received"
    api GET /api/job
    [ "$status" = 200 ] || fail "/api/job answered $status while apprise ran"
    apprise_alive || fail "apprise ended before /api/job answered; nothing shows it waited"
    wait_for 90 "the log line" grep -q "the finished message was not sent: apprise did not finish" \
        "$work/stderr"
    ! grep -q "json://\|127.0.0.1:$(cat "$work/receiver-port")" "$work/stderr" ||
        fail "the log shows the service's address"
    stop_serve TERM 60
}

# No apprise on PATH: one line says so, and the print goes on.
case_missing_apprise() {
    receiver
    configure finished
    mkdir -p "$work/bin"
    ln -s "$(command -v timeout)" "$work/bin/timeout"
    send_env=(PATH="$work/bin")
    start_serve --states NotPrintFinished,PrintFinished
    upload_print
    wait_for 60 "the log line" grep -q "cannot run apprise" "$work/stderr"
    wait_for 30 "the print to finish" in_trace ' REPLY "PrintFinished"'
    api GET /api/job
    [ "$status" = 200 ] || fail "/api/job answered $status"
    stop_serve TERM 60
}

# A configuration that others can read stops both programs at start, naming it and the fix.
case_world_readable() {
    receiver
    configure finished
    chmod 644 "$config"
    launch '' "$USBPRINT_SERVE" --port "$(free_port)" "${serve_opts[@]}"
    app_pid=$launched
    wait_exit 30 2
    if ! grep -qF "$config" "$work/stderr" || ! grep -q "chmod 600" "$work/stderr"; then
        fail "the refusal does not name the file and the fix: $(cat "$work/stderr")"
    fi
    make_job 2000 "$job"
    # The default configuration is checked the same way.
    mv "$config" "$home/.config/usbprint/notify.yml"
    start_send "$job"
    wait_exit 30 2
    grep -q "notify.yml.*chmod 600" "$work/stderr" || fail "usbprint-send: $(cat "$work/stderr")"
    check_received nothing 0
}

# usbprint-send tells the finished print once, before it exits.
case_send_finished() {
    receiver
    configure finished
    make_job 20000 "$job"
    printer_opts=(--states "NotPrintFinished,PrintFinished")
    start_send --notify "$config" "$job"
    wait_exit 90 0
    [ "$(count)" = 1 ] || fail "want one message, got: $(cat "$received")"
    has_message "m['title'] == 'Print finished' and m['type'] == 'success' and 'job.gcode' in m['message']" ||
        fail "not the message wanted: $(cat "$received")"
}

stop_receiver() {
    [ -z "$receiver_pid" ] || kill "$receiver_pid" 2>/dev/null || true
}
trap 'stop_receiver; cleanup' EXIT

run_case() {
    local n=$1
    case $n in
    finished)         case_finished ;;
    stopped)          case_stopped ;;
    failed)           case_failed ;;
    tag_failed_only)  case_tag_failed_only ;;
    unreachable)      case_unreachable ;;
    missing_apprise)  case_missing_apprise ;;
    world_readable)   case_world_readable ;;
    send_finished)    case_send_finished ;;
    *) log "unknown case $n"; exit 2 ;;
    esac
}

main send "$@"
