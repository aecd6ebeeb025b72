#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end, usbprint-serve on the virtual printer over 127.0.0.1, as a slicer drives it:
# a farm: what a farm manager reads, printers chosen by serial number, and a printer
# that leaves and comes back.
#   serve-farm.sh CASE      run one case (the table in run_case)
#   serve-farm.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

# What a farm manager reads besides the printer and the job; the page at / needs no key and
# names no job.
case_farm_reads() {
    start_serve --states NotPrintFinished
    api GET /api/users && expect 200
    check '[u["name"] for u in j["users"]] == ["usbprint"]'
    api GET /api/system/commands && expect 200
    check 'j == {"core": [], "custom": []}'
    api GET /api/settings && expect 200
    check 'set(j) >= {"api", "appearance", "feature", "folder", "plugins", "scripts", "serial", "server", "system", "webcam"}' \
        'j["api"]["key"] is None'
    ! grep -qF "$key" "$work/body" || fail "the key is in the settings"
    make_job 5000 "$work/secret-part.gcode"
    upload "$work/secret-part.gcode" print=true && expect 201
    wait_for 30 "the print" in_trace ' REPLY "NotPrintFinished"'
    status=$(curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code}' "http://127.0.0.1:$port/")
    expect 200
    grep -qi '^content-type: text/html' "$work/headers" || fail "not HTML: $(cat "$work/headers")"
    grep -q 'usbprint-serve' "$work/body" || fail "the page: $(cat "$work/body")"
    grep -q 'Printing' "$work/body" || fail "the page: $(cat "$work/body")"
    ! grep -q 'secret-part' "$work/body" || fail "the page names the job"
    stop_serve TERM
}

# A farm: two printers, a server for each by serial number, each printing its own job and
# telling only of that one.
case_farm() {
    local port1 port2 auth1 auth2 printer pid
    port2=$(free_port)
    serve_opts=(--printer FARMA)
    start_serve --urb-delay 5 --printers 2 --serial FARMA,FARMB --states NotPrintFinished,PrintFinished \
        --also "$USBPRINT_SERVE --port $port2 --printer FARMB"
    port1=$port
    wait_for 30 "the second server" grep -q "listening on http://127.0.0.1:$port2/" "$work/stderr"
    auth1=usbprint:$(session)
    port=$port2 && auth2=usbprint:$(session)
    python3 "$client" ws "$port1" "$auth1" 60 '' PrintDone >"$work/push1" &
    local reader1=$!
    python3 "$client" ws "$port2" "$auth2" 60 '' PrintDone >"$work/push2" &
    local reader2=$!
    wait_for 10 "the first states" grep -q '"current"' "$work/push1" "$work/push2"
    make_job $((2 * CHUNK)) "$work/a.gcode"
    make_job $((3 * CHUNK)) "$work/b.gcode"
    port=$port1 && upload "$work/a.gcode" print=true && expect 201
    port=$port2 && upload "$work/b.gcode" print=true && expect 201
    wait "$reader1" "$reader2"
    local events='[(x["event"]["type"], x["event"]["payload"]["name"]) for x in m if "event" in x]'
    [ "$(lines "$events" "$work/push1")" = "[('Upload', 'a.gcode'), ('PrintStarted', 'a.gcode'), ('PrintDone', 'a.gcode')]" ] ||
        fail "the first server's events: $(grep event "$work/push1")"
    [ "$(lines "$events" "$work/push2")" = "[('Upload', 'b.gcode'), ('PrintStarted', 'b.gcode'), ('PrintDone', 'b.gcode')]" ] ||
        fail "the second server's events: $(grep event "$work/push2")"
    printer=$(pgrep -P "$app_pid" | head -n 1)
    for pid in $(pgrep -P "$printer"); do kill -TERM "$pid"; done
    wait_exit 20 0
    cmp -s "$work/received" "$work/a.gcode" || fail "printer FARMA did not get a.gcode"
    cmp -s "$work/received.1" "$work/b.gcode" || fail "printer FARMB did not get b.gcode"
}

# --printer SERIAL: the job goes to the printer of that serial number, here not the first one.
case_printer_serial() {
    local second
    serve_opts=(--printer SER-B)
    start_serve --printers 2 --serial SER-A,SER-B --states PrintFinished
    second=$(sed -n 's/.* PRINTER 1 \([0-9]*\)\/\([0-9]*\) .*/bus \1 device \2/p' "$work/trace")
    api GET /api/connection && expect 200
    check "j['current']['state'] == 'Operational' and j['current']['port'] == '$second'"
    make_job $((2 * CHUNK)) "$job"
    upload "$job" print=true && expect 201
    wait_for 30 "the print to finish" in_trace ' REPLY "PrintFinished"'
    stop_serve TERM
    cmp -s "$work/received.1" "$job" || fail "the printer SER-B did not get the job"
    check_received nothing 0
}

offline() {
    api GET /api/printer && [ "$status" = 409 ] && api GET /api/job && [ "$(field 'j["state"]')" = Offline ]
}

# The printer leaves while the server runs and comes back: the status follows each time, from
# the watcher's scans alone (how soon is the watcher's unit test, on a clock of its own). Gone
# for 20 s, so that even a slow machine looks while it is away.
case_replug() {
    start_serve --vanish 20000
    wait_for 60 "the printer to leave" in_trace ' VANISH '
    wait_for 20 "Offline while the printer is away" offline
    wait_for 60 "the printer to come back" in_trace ' BACK$'
    wait_for 60 "Operational once the printer is back" operational
    api GET /api/connection && expect 200
    check 'j["current"]["state"] == "Operational"' 'j["current"]["port"].startswith("bus 001 device ")'
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    farm_reads)        case_farm_reads ;;
    replug)            case_replug ;;
    printer_serial)    case_printer_serial ;;
    farm)              case_farm ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

main send "$@"
