#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end, usbprint-serve on the virtual printer over 127.0.0.1, as a slicer drives it:
# a job from the upload to the printer: the API's shapes, print on upload or on select,
# the slicer's estimate, the desktop's sleep lock and notification, busy, held elsewhere, cancel.
#   serve-print.sh CASE      run one case (the table in run_case)
#   serve-print.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

# Every endpoint a slicer or status client reads, in OctoPrint's shape.
case_shapes() {
    start_serve --states NotPrintFinished
    api GET /api/version && expect 200
    check 'j["api"] == "0.1"' 'j["text"].startswith("OctoPrint (usbprint ")' 'j["server"] == "1.5.0"'
    api GET /api/server && expect 200
    check '"version" in j'
    api GET /api/settings && expect 200
    check 'j["api"]["key"] is None' 'all(s in j for s in ("feature", "webcam", "plugins"))'
    api GET /api/printerprofiles && expect 200
    check 'sum(p["current"] for p in j["profiles"].values()) == 1'
    api GET /api/printer && expect 200
    check 'j["state"]["text"] == "Operational"' 'j["state"]["flags"]["ready"]' \
        'set(j["state"]["flags"]) >= {"operational", "printing", "cancelling", "pausing", "resuming", "finishing", "closedOrError", "error", "paused", "ready", "sdReady"}' \
        'j["temperature"]["tool0"]["actual"] is None'
    api GET /api/job && expect 200
    check 'j["state"] == "Operational"' 'set(j["progress"]) >= {"completion", "filepos", "printTime", "printTimeLeft"}' \
        'set(j["job"]["file"]) >= {"name", "path", "size", "origin", "date"}'
    api GET /api/connection && expect 200
    check 'j["current"]["state"] == "Operational"'
    api GET /plugin/appkeys/probe && expect 204
    make_job 5000 "$work/part.gcode"
    upload "$work/part.gcode" && expect 201
    grep -qi "^location: http://127.0.0.1:$port/api/files/local/part.gcode" "$work/headers" ||
        fail "no Location: $(cat "$work/headers")"
    check 'j["done"]' 'not j["effectivePrint"]' 'j["files"]["local"]["name"] == "part.gcode"' \
        'j["files"]["local"]["origin"] == "local"' '"resource" in j["files"]["local"]["refs"]'
    for path in /api/files /api/files/local; do
        api GET "$path" && expect 200
        check '[f["name"] for f in j["files"]] == ["part.gcode"]' 'j["files"][0]["size"] == 5000' \
            'j["files"][0]["type"] == "machinecode"' 'j["free"] > 0'
    done
    api GET /api/files/local/part.gcode && expect 200
    check 'j["name"] == "part.gcode"' 'j["origin"] == "local"'
    api GET /api/files/local/none.gcode && expect 404
    ! grep -qF "$key" "$work/stderr" || fail "the key is in the log"
    grep -qx 'usbprint-serve: GET /api/version 200 [0-9]*' "$work/stderr" || fail "no request line"
    check_received nothing 0
}

case_no_printer() {
    start_serve --no-printer
    api GET /api/printer && expect 409
    check 'j["error"] == "Printer is not operational"'
    api GET /api/job && expect 200
    check 'j["state"] == "Offline"'
    make_job 5000 "$work/part.gcode"
    upload "$work/part.gcode" print=true && expect 409
    [ -f "$jobs/part.gcode" ] || fail "not stored"
}

# print=true: the printer receives exactly the stored file under its announceable name.
case_upload_and_print() {
    start_serve --states NotPrintFinished,NotPrintFinished,PrintFinished
    job=$work/my\ part.gcode
    make_job 3000000 "$job"
    upload "$job" print=true && expect 201
    check 'j["effectivePrint"]' 'j["files"]["local"]["name"] == "my part.gcode"'
    wait_for 30 "the print to finish" in_trace ' REPLY "PrintFinished"'
    api GET /api/job && expect 200
    check 'j["progress"]["completion"] == 100' 'j["job"]["file"]["size"] == 3000000'
    cmp -s "$jobs/my part.gcode" "$job" || fail "the stored job differs"
    stop_serve TERM
    check_received job 3000000 my_part.gcode
    check_protocol
}

# The slicer's estimate in the job: the job status counts the time left from it while printing,
# and a job without one has none.
case_estimate() {
    start_serve --states NotPrintFinished
    make_job 50000 "$job" ';TIME:3600'
    upload "$job" print=true && expect 201
    wait_for 30 "the print" in_trace ' POLL 1 '
    api GET /api/job && expect 200
    check 'j["state"] == "Printing"' 'j["job"]["estimatedPrintTime"] == 3600' \
        'j["progress"]["printTimeLeftOrigin"] == "estimate"' \
        '3500 <= j["progress"]["printTimeLeft"] <= 3600' \
        'j["progress"]["printTime"] + j["progress"]["printTimeLeft"] == 3600'
    stop_serve INT
}

case_no_estimate() {
    start_serve --states NotPrintFinished
    make_job 50000 "$job"
    upload "$job" print=true && expect 201
    wait_for 30 "the print" in_trace ' POLL 1 '
    api GET /api/job && expect 200
    check 'j["state"] == "Printing"' 'j["job"]["estimatedPrintTime"] is None' \
        'j["progress"]["printTimeLeft"] is None' 'j["progress"]["printTimeLeftOrigin"] is None'
    stop_serve INT
}

# On private buses: the sleep lock during the upload to the printer, and the notification of the
# finished print, as the window gives them.
case_desktop() {
    local buses=$here/../desktop/private-buses.sh
    start_serve --urb-delay 20 --states NotPrintFinished,PrintFinished
    make_job 3000000 "$job"
    upload "$job" print=true && expect 201
    wait_for 30 "the upload" in_trace ' DATA '
    wait_for 60 "the sleep lock" now_true '[ "$("$buses" count-calls system Inhibit)" -ge 1 ]'
    # Seen while held, unless a slow machine looked only once the upload was over.
    local held
    held=$("$buses" inhibitors)
    [ "$held" = $'sleep\tusbprint\tSending a print job to the printer\tblock' ] ||
        { [ -z "$held" ] && in_trace ' DATA-END '; } || fail "the sleep lock: $held"
    wait_for 60 "the print to finish" in_trace ' REPLY "PrintFinished"'
    wait_for 60 "the lock to go" now_true '[ -z "$("$buses" inhibitors)" ]'
    wait_for 10 "the notification" sh -c "'$buses' notify-calls | grep -q 'Print finished'"
    "$buses" notify-calls | grep -qF '"job.gcode has finished printing"' ||
        fail "the notification: $("$buses" notify-calls)"
    "$buses" notify-calls | grep -qF '"category": "transfer.complete"' || fail "not a completed transfer"
    stop_serve TERM
    check_received job 3000000
}

# print=false stores and sends nothing; a later select with print sends it.
case_store_then_select() {
    start_serve --states PrintFinished
    make_job 50000 "$job"
    upload "$job" print=false && expect 201
    check_received nothing 0
    api POST /api/files/local/none.gcode -H 'Content-Type: application/json' \
        -d '{"command": "select", "print": true}' && expect 404
    api POST /api/files/local/job.gcode -H 'Content-Type: application/json' \
        -d '{"command": "select", "print": true}' && expect 204
    wait_for 30 "the print" in_trace ' REPLY "PrintFinished"'
    stop_serve TERM
    check_received job 50000
    # A print that the upload had started would show as a second announcement, or as the
    # select's 409.
    [ "$(grep -c ' ANNOUNCE ' "$work/trace")" -eq 1 ] || fail "announced more than once"
}

# A second print while the first prints: stored, 409 saying so, the first unharmed; a delete
# while it is sent and an upload of its name while it is sent get 409.
case_busy() {
    busy_round 4 20 || busy_round 16 40 || fail "each send ended before its requests were answered"
}

# busy_round CHUNKS MS: the case with a job of CHUNKS upload writes, each URB taking MS; 1 when
# the send ended before all the requests made while it went were answered, so they prove
# nothing (a slow machine: the case tries again with a longer send).
busy_round() {
    local size=$(($1 * CHUNK)) second delete again
    start_serve --urb-delay "$2" --states NotPrintFinished
    make_job "$size" "$job"
    make_job 5000 "$work/second.gcode"
    upload "$job" print=true && expect 201
    wait_for 60 "the upload" in_trace ' DATA '
    # The requests go back to back; their answers are looked at once the send is known to go on.
    upload "$work/second.gcode" print=true && second=$status && cp "$work/body" "$work/second"
    api DELETE /api/files/local/job.gcode && delete=$status
    upload "$job" && again=$status
    api GET /api/printer && expect 200
    if in_trace ' DATA-END '; then
        log "the send ended before the requests were answered"
        stop_serve TERM
        return 1
    fi
    check 'j["state"]["text"] == "Sending file to SD"' 'not j["state"]["flags"]["ready"]'
    [ "$delete" = 409 ] || fail "a delete of the job being sent: $delete"
    [ "$again" = 409 ] || fail "an upload of the job being sent: $again"
    cp "$work/second" "$work/body"
    status=$second && expect 409
    check '"second.gcode" in j["error"]' '"being sent" in j["error"]'
    [ -f "$jobs/second.gcode" ] || fail "the second job was not stored"
    wait_for 120 "the print" in_trace ' REPLY "NotPrintFinished"'
    api GET /api/printer && expect 200
    check 'j["state"]["text"] == "Printing"'
    upload "$work/second.gcode" print=true && expect 409
    check '"printing" in j["error"]'
    stop_serve TERM
    check_received job "$size"
}

# Another program holds the printer: not ready, named, and a print is stored but refused.
case_held_elsewhere() {
    make_job 5000 "$work/other.gcode"
    start_serve --states NotPrintFinished --also "$USBPRINT_SEND $work/other.gcode"
    wait_for 30 "the other program's poll" in_trace ' POLL 1 '
    api GET /api/printer && expect 200
    check 'j["state"]["text"].startswith("Printer in use by usbprint-send (pid ")' \
        'not j["state"]["flags"]["ready"]'
    make_job 5000 "$job"
    upload "$job" print=true && expect 409
    check '"in use by usbprint-send" in j["error"]'
    [ -f "$jobs/job.gcode" ] || fail "not stored"
    kill -TERM "$(sed -n 's/.* RUN pid=\([0-9]*\) .*usbprint-send .*/\1/p' "$work/trace")"
    stop_serve TERM
}

# Cancel during the upload stops it as a close does: whole chunks only, then the printer is
# closed and the server is ready again.
case_cancel_upload() {
    start_serve --urb-delay 20 --states NotPrintFinished
    make_job $((6 * CHUNK)) "$job"
    upload "$job" print=true && expect 201
    wait_for 30 "the upload" in_trace ' DATA '
    api POST /api/job -H 'Content-Type: application/json' -d '{"command": "cancel"}' && expect 204
    wait_for 30 "the printer's close" in_trace ' CLOSE$'
    wait_for 10 "the state after the cancel" operational
    stop_serve TERM
    check_received chunks $((6 * CHUNK))
}

# While printing, cancel is refused: the printer's own controls stop a print.
case_cancel_print() {
    start_serve --states NotPrintFinished
    make_job 5000 "$job"
    upload "$job" print=true && expect 201
    wait_for 30 "the print" in_trace ' REPLY "NotPrintFinished"'
    api POST /api/job -H 'Content-Type: application/json' -d '{"command": "cancel"}' && expect 409
    check '"printer" in j["error"]'
    stop_serve TERM
    check_received job 5000
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    shapes)            case_shapes ;;
    no_printer)        case_no_printer ;;
    upload_and_print)  case_upload_and_print ;;
    store_then_select) case_store_then_select ;;
    estimate)          case_estimate ;;
    desktop)           case_desktop ;;
    no_estimate)       case_no_estimate ;;
    busy)              case_busy ;;
    held_elsewhere)    case_held_elsewhere ;;
    cancel_upload)     case_cancel_upload ;;
    cancel_print)      case_cancel_print ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

# The desktop case runs on private buses with mocked services.
[ "${1:-}" != desktop ] || on_buses desktop --notifications --logind

main send "$@"
