#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: the built usbprint-serve with the real libusb against the virtual printer, driven
# over 127.0.0.1 with curl and serve-client.py as a slicer drives it.
#   serve.sh CASE      run one case (the table in run_case), e.g. serve.sh upload_and_print
#   serve.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder.
set -euo pipefail

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$here/lib.sh"
client=$here/serve-client.py

port=
serve_opts=()
key=
status=
jobs=

# The server's own helpers: start_serve, api, field, stop_serve, held_temporaries,
# receiving, named_temporaries, no_temporary.

# start_serve PRINTER-OPTIONS...: usbprint-serve on a free port of 127.0.0.1, on a virtual
# printer with those options, with serve_opts as the server's own; port and key are set once it
# listens.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_serve() {
    [ -x "${USBPRINT_SERVE:-}" ] || { log "USBPRINT_SERVE must name an executable"; exit 2; }
    printer_opts=("$@")
    port=$(free_port)
    # An earlier server's log must not pass for this one's: launch truncates it only once started.
    rm -f "$work/stderr"
    launch '' "$USBPRINT_SERVE" --port "$port" "${serve_opts[@]}"
    app_pid=$launched
    wait_for 30 "the server to listen" grep -q "listening on" "$work/stderr"
    key=$(cat "$work/home/.config/usbprint/api-key")
    jobs=$work/home/.local/share/usbprint/jobs
}

# api METHOD PATH [CURL-ARGS...]: one request with the key; status and $work/body hold the answer.
api() {
    local method=$1 path=$2
    shift 2
    status=$(curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code}' --max-time 30 \
        -X "$method" -H "X-Api-Key: $key" "$@" "http://127.0.0.1:$port$path")
}

# expect STATUS: the last answer's status.
expect() { [ "$status" = "$1" ] || fail "status $status, want $1: $(cat "$work/body")"; }

# field EXPRESSION: a Python expression on the last answer's JSON as j, printed.
field() { python3 -c "import json, sys; j = json.load(open(sys.argv[1])); print($1)" "$work/body"; }

# check EXPRESSION...: each holds on the last answer's JSON.
check() {
    local e
    for e in "$@"; do
        [ "$(field "$e")" = True ] || fail "not so: $e in $(cat "$work/body")"
    done
}

# upload FILE [CURL-FORM-FIELDS...]: POST FILE to /api/files/local.
upload() {
    local file=$1
    shift
    local fields=() f
    for f in "$@"; do fields+=(-F "$f"); done
    api POST /api/files/local -F "file=@$file" "${fields[@]}"
}

# stop_serve SIGNAL: the server ends with 0 within 20 s of SIGNAL.
stop_serve() {
    kill -"$1" "$(pid_under "$app_pid")"
    wait_exit 20 0
}

operational() {
    api GET /api/printer && [ "$status" = 200 ] && [ "$(field 'j["state"]["text"]')" = Operational ]
}

# unclaimed: nothing reached the printer. The printer watcher's scans and its serial number
# request open the device, but no transfer came, as none can without a claim.
unclaimed() {
    ! in_trace ' CLAIM( |$)' || fail "the printer was claimed"
    check_received nothing 0
}

# held_temporaries: the running server's open files in the jobs folder that bear no job's name
# yet, unnamed ones ("#INODE (deleted)") and named temporaries, as /proc shows them; one a line.
held_temporaries() {
    local pid fd target
    pid=$(pid_under "$app_pid") || return 0
    for fd in /proc/"$pid"/fd/*; do
        target=$(readlink "$fd" 2>/dev/null) || continue
        case $target in "$jobs"/\#*" (deleted)" | "$jobs"/.upload-*) echo "$fd" ;; esac
    done
}

# receiving: the server holds a file that it receives into.
receiving() { [ -n "$(held_temporaries)" ]; }

# named_temporaries: the temporaries in the jobs folder, one a line.
named_temporaries() { find "$jobs" -maxdepth 1 -name '.upload-*' 2>/dev/null; }

no_temporary() {
    local left
    left=$(named_temporaries)
    [ -z "$left" ] || fail "a temporary file is left: $left"
    left=$(held_temporaries)
    [ -z "$left" ] || fail "the server still holds an unfinished upload: $left"
}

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
    wait_for 10 "the sleep lock during the upload" \
        test "$("$buses" inhibitors)" = $'sleep\tusbprint\tSending a print job to the printer\tblock'
    wait_for 60 "the print to finish" in_trace ' REPLY "PrintFinished"'
    wait_for 10 "the lock to go" test -z "$("$buses" inhibitors)"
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
    sleep 1
    check_received nothing 0
    api POST /api/files/local/none.gcode -H 'Content-Type: application/json' \
        -d '{"command": "select", "print": true}' && expect 404
    api POST /api/files/local/job.gcode -H 'Content-Type: application/json' \
        -d '{"command": "select", "print": true}' && expect 204
    wait_for 30 "the print" in_trace ' REPLY "PrintFinished"'
    stop_serve TERM
    check_received job 50000
}

# A second print while the first prints: stored, 409 saying so, the first unharmed; a delete
# while it is sent and an upload of its name while it is sent get 409.
case_busy() {
    start_serve --urb-delay 20 --states NotPrintFinished
    make_job $((4 * CHUNK)) "$job"
    upload "$job" print=true && expect 201
    wait_for 30 "the upload" in_trace ' DATA '
    make_job 5000 "$work/second.gcode"
    upload "$work/second.gcode" print=true && expect 409
    check '"second.gcode" in j["error"]' '"being sent" in j["error"]'
    [ -f "$jobs/second.gcode" ] || fail "the second job was not stored"
    api DELETE /api/files/local/job.gcode && expect 409
    upload "$job" && expect 409
    api GET /api/printer && expect 200
    check 'j["state"]["text"] == "Sending file to SD"' 'not j["state"]["flags"]["ready"]'
    wait_for 60 "the print" in_trace ' REPLY "NotPrintFinished"'
    api GET /api/printer && expect 200
    check 'j["state"]["text"] == "Printing"'
    upload "$work/second.gcode" print=true && expect 409
    check '"printing" in j["error"]'
    stop_serve TERM
    check_received job $((4 * CHUNK))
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

# A farm manager's passive login: the one user and a fresh session that is not the key, by the
# body's flag or the query's; behind the key like the rest of the API.
case_login() {
    start_serve
    local first
    api POST /api/login -H 'Content-Type: application/json' -d '{"passive": true}' && expect 200
    check 'j["name"] == "usbprint"' 'j["active"] and j["user"] and j["admin"]' \
        'j["groups"] == ["admins", "users"]' 'len(j["session"]) >= 32' \
        'int(j["session"], 16) >= 0' "j['session'] != '$key'"
    first=$(field 'j["session"]')
    api POST '/api/login?passive=true' -d '' && expect 200
    check "j['session'] not in ('$first', '$key')" 'len(j["session"]) >= 32'
    api POST /api/login -H 'Content-Type: application/json' -d '{"user": "a", "pass": "b"}' && expect 401
    api GET /api/currentuser && expect 200
    check 'j["name"] == "usbprint"' 'j["groups"][0] == "admins"' 'j["admin"]'
    local path
    for path in /api/login /api/currentuser; do
        status=$(curl -sS -o "$work/body" -w '%{http_code}' -X POST -H 'X-Api-Key: 0123456789abcdef0123456789abcdef' \
            -d '{"passive": true}' "http://127.0.0.1:$port$path")
        expect 403
    done
}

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

# A stored job comes back byte for byte; a missing one is 404, no key is 403, and no name reaches
# outside the jobs folder.
case_download() {
    start_serve
    make_job 3000000 "$work/my part.gcode"
    upload "$work/my part.gcode" && expect 201
    api GET '/downloads/files/local/my%20part.gcode' && expect 200
    cmp -s "$work/body" "$work/my part.gcode" || fail "the download differs"
    api GET /downloads/files/local/none.gcode && expect 404
    status=$(curl -sS -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port/downloads/files/local/my%20part.gcode")
    expect 403
    local path
    for path in '/downloads/files/local/..%2F..%2F..%2F.config%2Fusbprint%2Fapi-key' \
        '/downloads/files/local/../../../.config/usbprint/api-key' \
        '/downloads/files/local/%2E%2E/%2E%2E/%2E%2E/.config/usbprint/api-key'; do
        api GET "$path" --path-as-is
        [[ $status == 4* ]] || fail "$path: $status"
        ! grep -qF "$key" "$work/body" || fail "$path served the key"
    done
}

# The slicer's thumbnail: listed with the job as the thumbnail plugins list it, served behind
# the key byte for byte with its type, and gone with the job it belongs to, whether the job is
# deleted or replaced by one without.
thumbnail_data=$here/../data/thumbnail
thumbnails() { find "$jobs/.thumbnails" -type f 2>/dev/null; }

case_thumbnail() {
    start_serve
    local png=$work/expected.png jpeg=$work/expected.jpg
    # The largest block of the real export, decoded apart from the server.
    python3 - "$thumbnail_data/prusa-2.1-mini-head.gcode" "$png" <<'PY'
import base64, re, sys
text = open(sys.argv[1]).read()
data = re.search(r"; thumbnail begin 220x124 \d+\n(.*?); thumbnail end", text, re.S).group(1)
open(sys.argv[2], "wb").write(base64.b64decode(data.replace("; ", "").replace("\n", "")))
PY
    cp "$thumbnail_data/cube-300.jpg" "$jpeg"
    { cat "$thumbnail_data/prusa-2.1-mini-head.gcode" && head -c 2000000 /dev/urandom; } >"$work/cube 1.gcode"
    make_job 50000 "$work/plain.gcode"
    upload "$work/cube 1.gcode" && expect 201
    upload "$work/plain.gcode" && expect 201
    api GET /api/files && expect 200
    check '[f["name"] for f in j["files"] if "thumbnail" in f or "thumbnail_src" in f] == ["cube 1.gcode"]'
    api GET /api/files/local/cube%201.gcode && expect 200
    check 'j["thumbnail"].startswith("plugin/usbprint/thumbnail/cube%201.gcode?")' \
        'j["thumbnail_src"] == "usbprint"'
    local url
    url=$(field 'j["thumbnail"]')
    api GET "/$url" && expect 200
    cmp -s "$work/body" "$png" || fail "the thumbnail differs from the job's 220x124 PNG"
    grep -qix $'content-type: image/png\r' "$work/headers" || fail "not image/png: $(cat "$work/headers")"
    status=$(curl -sS -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port/$url")
    expect 403
    api GET /plugin/usbprint/thumbnail/plain.gcode && expect 404
    api GET /plugin/usbprint/thumbnail/..%2F..%2F.config%2Fusbprint%2Fapi-key && expect 404
    [ "$(thumbnails | wc -l)" = 1 ] || fail "kept: $(thumbnails)"

    # Replaced by an OrcaSlicer job with JPEGs, then by one without: each time the picture
    # is the new job's, and the old one is gone from the disk.
    { cat "$thumbnail_data/orca-jpg-head.gcode" && head -c 50000 /dev/urandom; } >"$work/cube 1.gcode"
    upload "$work/cube 1.gcode" && expect 201
    api GET /api/files/local/cube%201.gcode && expect 200
    [ "$(field 'j["thumbnail"]')" != "$url" ] || fail "the same URL for another picture"
    api GET "/$(field 'j["thumbnail"]')" && expect 200
    cmp -s "$work/body" "$jpeg" || fail "the thumbnail differs from the job's 300x300 JPEG"
    grep -qix $'content-type: image/jpeg\r' "$work/headers" || fail "not image/jpeg: $(cat "$work/headers")"
    [ "$(thumbnails | wc -l)" = 1 ] || fail "kept: $(thumbnails)"
    make_job 50000 "$work/cube 1.gcode"
    upload "$work/cube 1.gcode" && expect 201
    api GET /api/files/local/cube%201.gcode && expect 200
    check '"thumbnail" not in j and "thumbnail_src" not in j'
    api GET "/$url" && expect 404
    [ -z "$(thumbnails)" ] || fail "left behind: $(thumbnails)"

    { cat "$thumbnail_data/prusa-2.5-mk3s-head.gcode" && head -c 50000 /dev/urandom; } >"$work/cube 1.gcode"
    upload "$work/cube 1.gcode" && expect 201
    [ "$(thumbnails | wc -l)" = 1 ] || fail "kept: $(thumbnails)"
    api DELETE /api/files/local/cube%201.gcode && expect 204
    [ -z "$(thumbnails)" ] || fail "left behind: $(thumbnails)"
    api GET /api/files && expect 200
    check '[f["name"] for f in j["files"]] == ["plain.gcode"]'
    stop_serve TERM
}

# session: a fresh session from a passive login.
session() {
    api POST /api/login -H 'Content-Type: application/json' -d '{"passive": true}' && expect 200
    field 'j["session"]'
}

# lines EXPRESSION FILE: a Python expression on the list of the push messages in FILE as m (the
# "closed" line left out), printed.
lines() {
    python3 -c "import json, sys; m = [json.loads(l) for l in open(sys.argv[1]) if l.startswith('{')]; print($1)" "$2"
}

# watch_push EVENT SECONDS PRINTER-OPTIONS...: a push socket with a live session records, into
# $work/push, all it receives until EVENT while a job of four chunks is uploaded with print.
watch_push() {
    local until=$1 seconds=$2 auth
    shift 2
    start_serve "$@"
    auth=usbprint:$(session)
    python3 "$client" ws "$port" "$auth" "$seconds" '' "$until" >"$work/push" &
    wait_for 10 "the first state" grep -q '"current"' "$work/push"
    make_job $((4 * CHUNK)) "$job"
    upload "$job" print=true && expect 201
    wait "$!"
}

# The push channel through an upload and a print: "connected" first, then the state every
# second, with the stored name while it is sent and printed, and the job's events in order.
case_push() {
    watch_push PrintDone 60 --urb-delay 20 --states NotPrintFinished,NotPrintFinished,PrintFinished
    local e
    for e in 'list(m[0]) == ["connected"]' 'm[0]["connected"]["safe_mode"] is False' \
        'all(k in m[0]["connected"] for k in ("version", "display_version", "branch", "plugin_hash", "config_hash", "debug", "permissions"))' \
        '[x["event"]["type"] for x in m if "event" in x] == ["Upload", "PrintStarted", "PrintDone"]' \
        'all(x["event"]["payload"]["name"] == x["event"]["payload"]["path"] == "job.gcode" for x in m if "event" in x)' \
        'all(set(x["current"]) >= {"state", "job", "progress", "currentZ", "offsets", "temps", "logs", "messages", "resends"} for x in m if "current" in x)' \
        'all(set(x["current"]["state"]) == {"text", "flags", "error"} and x["current"]["resends"] == {"count": 0, "transmitted": 0, "ratio": 0} for x in m if "current" in x)' \
        '{"Sending file to SD", "Printing"} <= {x["current"]["state"]["text"] for x in m if "current" in x}' \
        'all(x["current"]["job"]["file"]["name"] == x["current"]["job"]["file"]["path"] == "job.gcode" for x in m if "current" in x and x["current"]["state"]["text"] != "Operational")'; do
        [ "$(lines "$e" "$work/push")" = True ] || fail "not so: $e in $(cut -c1-400 "$work/push")"
    done
    stop_serve TERM
}

# The printer unplugged during the upload: the print failed and the printer is gone.
case_push_unplugged() {
    watch_push Disconnected 30 --urb-delay 20 --unplug-after $((2 * CHUNK))
    local e
    for e in '[x["event"]["type"] for x in m if "event" in x] == ["Upload", "PrintStarted", "PrintFailed", "Disconnected"]' \
        '[x["event"]["payload"]["reason"] for x in m if "event" in x and x["event"]["type"] == "PrintFailed"] == ["error"]' \
        'all(x["event"]["payload"]["name"] == "job.gcode" for x in m if "event" in x)'; do
        [ "$(lines "$e" "$work/push")" = True ] || fail "not so: $e in $(grep event "$work/push")"
    done
}

offline() {
    api GET /api/printer && [ "$status" = 409 ] && api GET /api/job && [ "$(field 'j["state"]')" = Offline ]
}

# The printer leaves while the server runs and comes back: the status follows within 3 s each
# time, from the watcher's scans alone.
case_replug() {
    start_serve --vanish 6000
    wait_for 10 "the printer to leave" in_trace ' VANISH '
    wait_for 3 "Offline within 3 s of the unplug" offline
    wait_for 10 "the printer to come back" in_trace ' BACK$'
    wait_for 3 "Operational within 3 s of the plug" operational
    api GET /api/connection && expect 200
    check 'j["current"]["state"] == "Operational"' 'j["current"]["port"].startswith("bus 001 device ")'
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

# Sockets that never authenticate, 40 from ten addresses and opened again as soon as they are
# closed, keep no key holder out: its socket is upgraded and gets the state.
case_push_bounded() {
    start_serve
    local got
    got=$(python3 "$client" ws-crowd "$port" "usbprint:$(session)" 40 30)
    [ "$got" = current ] || fail "a key holder among 40 unauthenticated push sockets: $got"
}

# {"throttle": 3}: a state about every third second.
case_push_throttle() {
    start_serve
    local auth
    auth=usbprint:$(session)
    python3 "$client" ws "$port" "$auth" 10 3 >"$work/push"
    local n
    n=$(lines 'sum("current" in x for x in m)' "$work/push")
    [ "$n" -ge 2 ] || fail "$n states in 10 s at throttle 3"
    [ "$n" -le 5 ] || fail "$n states in 10 s at throttle 3"
    python3 "$client" ws "$port" "$auth" 5 >"$work/push"
    n=$(lines 'sum("current" in x for x in m)' "$work/push")
    [ "$n" -ge 3 ] || fail "$n states in 5 s without a throttle"
}

# push_auth_case AUTH LONGEST: with that auth (- for none) only "connected", then closed within
# LONGEST seconds.
push_auth_case() {
    local auth=$1 longest=$2
    start_serve
    local fresh
    fresh=$(session)
    auth=${auth//SESSION/$fresh}
    auth=${auth//KEY/$key}
    python3 "$client" ws "$port" "$auth" 20 >"$work/push"
    [ "$(lines '[list(x) for x in m]' "$work/push")" = "[['connected']]" ] ||
        fail "not only connected: $(cat "$work/push")"
    local closed
    closed=$(sed -n 's/^closed //p' "$work/push")
    [ -n "$closed" ] || fail "not closed: $(cat "$work/push")"
    python3 -c "import sys; sys.exit(not float(sys.argv[1]) <= float(sys.argv[2]))" "$closed" "$longest" ||
        fail "closed after $closed s"
}

# A reader that stops reading while events pile up is dropped; the server's memory stays flat and
# it goes on serving.
case_push_slow_reader() {
    start_serve
    local auth pid before after i
    auth=usbprint:$(session)
    pid=$(pid_under "$app_pid")
    make_job 5000 "$work/$(printf 'n%.0s' {1..200}).gcode"
    upload "$work/"n*.gcode && expect 201
    before=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
    python3 "$client" ws-stall "$port" "$auth" "$work/go" 40 >"$work/stall" &
    wait_for 10 "the slow reader" grep -q ready "$work/stall"
    for ((i = 0; i < 300; i++)); do
        grep -q 'dropped a push socket' "$work/stderr" && break
        upload "$work/"n*.gcode && expect 201
    done
    grep -q 'dropped a push socket' "$work/stderr" || fail "the slow reader was not dropped after $i uploads"
    after=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
    touch "$work/go"
    wait "$!"
    grep -q '^closed ' "$work/stall" || fail "the slow reader's socket: $(cat "$work/stall")"
    [ $((after - before)) -lt 20000 ] || fail "RSS grew from $before kB to $after kB"
    python3 "$client" ws "$port" "$auth" 3 >"$work/push"
    [ "$(lines 'sum("current" in x for x in m) >= 1' "$work/push")" = True ] || fail "no state after the drop"
}

# refusal_case STATUS SIZE FILE-NAME [FORM-FIELDS...]: refused, nothing kept, nothing sent.
refusal_case() {
    local want=$1 size=$2 name=$3
    shift 3
    start_serve
    make_job "$size" "$work/$name"
    if [ "$name" = - ]; then
        api POST /api/files/local -F print=true
    else
        upload "$work/$name" "$@"
    fi
    expect "$want"
    field 'j["error"]' >/dev/null || fail "no error text"
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
    unclaimed
}

# overflow_case FIELD SIZE TAIL: a raw form whose field FIELD of SIZE bytes fills libwebsockets'
# form buffer to within a partial delimiter, then TAIL: "near" (the delimiter less its last
# byte, then more bytes) or "file" (the file part at once). 400, nothing kept, and the server
# takes the next upload whole: a server that crashed or wrote past a buffer fails here.
overflow_case() {
    local name=$1 size=$2 tail=$3 b=------------------------d74496d66958873e
    start_serve --states PrintFinished
    make_job 50000 "$job"
    {
        printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n' "$b" "$name"
        head -c "$size" /dev/zero | tr '\0' "${name:0:1}"
        if [ "$tail" = near ]; then
            printf '\r\n--%sZ' "${b%?}"
            head -c 3000 /dev/zero | tr '\0' Z
        fi
        printf '\r\n--%s\r\nContent-Disposition: form-data; name="file"; filename="big.gcode"\r\n\r\n' "$b"
        cat "$job"
        printf '\r\n--%s--\r\n' "$b"
    } >"$work/form"
    api POST /api/files/local --data-binary "@$work/form" \
        -H "Content-Type: multipart/form-data; boundary=$b" || fail "no answer: the server is gone"
    expect 400
    [ "$(field 'j["error"]')" = "the form field \"$name\" is longer than 1 KiB" ] ||
        fail "the reason: $(cat "$work/body")"
    no_temporary
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
    upload "$job" print=true && expect 201
    wait_for 30 "the print" in_trace ' REPLY "PrintFinished"'
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
    stop_serve TERM
    check_received job 50000
}

case_too_large() {
    start_serve
    [ "$(python3 "$client" huge "$port" "$key")" = 413 ] || fail "a 5 GiB body was not refused"
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
}

# --listen on an address that is not loopback works, and says once that the key is then the only
# guard. It runs in a network namespace of its own, where nothing but its loopback exists.
case_listen_beyond() {
    serve_opts=(--listen 0.0.0.0)
    start_serve
    [ "$(grep -c 'the API key is the only guard' "$work/stderr")" -eq 1 ] ||
        fail "the warning: $(cat "$work/stderr")"
    api GET /api/version && expect 200
    # The key still guards the API.
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 -H 'X-Api-Key: wrong' \
        "http://127.0.0.1:$port/api/version")
    expect 403
    stop_serve TERM
}

# listening PID PORT: the addresses of PID's own listening TCP sockets on PORT, as the kernel
# lists them in /proc/net/tcp and tcp6 (state 0A), matched to its descriptors by inode; sorted.
listening() {
    python3 - "$1" "$2" <<'EOF'
import os, socket, struct, sys
pid, port = sys.argv[1], int(sys.argv[2])
mine = set()
for fd in os.listdir(f'/proc/{pid}/fd'):
    try:
        link = os.readlink(f'/proc/{pid}/fd/{fd}')
    except OSError:
        continue
    if link.startswith('socket:['):
        mine.add(link[8:-1])
found = []
for table, family in (('tcp', socket.AF_INET), ('tcp6', socket.AF_INET6)):
    for line in open(f'/proc/{pid}/net/{table}').readlines()[1:]:
        f = line.split()
        address, hex_port = f[1].split(':')
        if f[3] == '0A' and int(hex_port, 16) == port and f[9] in mine:
            raw = b''.join(struct.pack('<I', int(address[i:i + 8], 16))
                           for i in range(0, len(address), 8))
            found.append(socket.inet_ntop(family, raw))
print(' '.join(sorted(found)))
EOF
}

# listen_case LISTEN SOCKETS [MESSAGE]: with --listen LISTEN (- for none) the server's listening
# sockets are exactly SOCKETS, it says so in one line each and answers on each (a wildcard on
# 127.0.0.1, and :: on ::1 as well); it warns of the network unless they are all loopback. With
# SOCKETS -, it exits 2 saying MESSAGE (PORT for the port) and listens nowhere.
listen_case() {
    local where=$1 want=$2 message=${3:-} pid got address url urls
    [ "$where" = - ] || serve_opts=(--listen "$where")
    if [ "$want" = - ]; then
        port=$(free_port)
        launch '' "$USBPRINT_SERVE" --port "$port" "${serve_opts[@]}"
        app_pid=$launched
        wait_exit 20 2
        grep -qF "${message//PORT/$port}" "$work/stderr" || fail "the message: $(cat "$work/stderr")"
        ! grep -q 'listening' "$work/stderr" || fail "it said it listens"
        return 0
    fi
    start_serve
    pid=$(pid_under "$app_pid")
    got=$(listening "$pid" "$port")
    [ "$got" = "$want" ] || fail "listening on '$got', want '$want'"
    [ "$(grep -c '^usbprint-serve: listening on http' "$work/stderr")" -eq "$(wc -w <<<"$want")" ] ||
        fail "the listening lines: $(cat "$work/stderr")"
    for address in $want; do
        url=http://$address:$port/
        [[ $address != *:* ]] || url=http://[$address]:$port/
        grep -qxF "usbprint-serve: listening on $url" "$work/stderr" || fail "no line for $url"
        case $address in
        0.0.0.0) urls=http://127.0.0.1:$port/ ;;
        ::) urls="http://127.0.0.1:$port/ http://[::1]:$port/" ;;
        *) urls=$url ;;
        esac
        for url in $urls; do
            status=$(curl -sS -g -o "$work/body" -w '%{http_code}' --max-time 30 \
                -H "X-Api-Key: $key" "${url}api/version")
            expect 200
        done
    done
    if [ "$want" = 0.0.0.0 ] || [ "$want" = :: ]; then
        grep -q 'the API key is the only guard' "$work/stderr" || fail "no warning on $want"
    else
        ! grep -q 'not on this machine alone' "$work/stderr" || fail "a warning on loopback"
    fi
    stop_serve TERM
}

# An idle keep-alive connection that a farm manager pools is still open for an upload after 10 s.
case_pooled() {
    start_serve
    make_job 300000 "$job"
    local got
    got=$(python3 "$client" pooled "$port" "$key" "$job" 10)
    [ "$got" = "200 201 same" ] || fail "GET, 10 s idle, upload on the same connection: $got"
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
}

# At the bound of connections a newcomer is answered in the place of the longest idle one; one
# with half an upload's body and one with half its headers are not given up, and complete.
case_connection_bound() {
    start_serve
    make_job 300000 "$job"
    local got
    got=$(python3 "$client" bound "$port" "$key" 64 "$job")
    [ "$got" = "200 closed 1 half 201 200" ] || fail "at the bound: $got"
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
}

# Found on the network: listening on an address beyond loopback, the server is advertised on that
# address's interface, and a second server on the machine under Avahi's alternative name; each
# advertisement goes with its server. Runs in a network namespace whose veth pair holds the
# address, on private buses with the Avahi stand-in.
case_advertised() {
    local buses=$here/../desktop/private-buses.sh index name port2 second
    index=$(ip -o link show v0 | cut -d: -f1)
    serve_opts=(--listen 192.0.2.10)
    start_serve
    wait_for 30 "the advertisement" grep -q 'found on the network as "usbprint on ' "$work/stderr"
    name=$("$buses" avahi-services | cut -f1)
    [ "$("$buses" avahi-services)" = "$name"$'\t_octoprint._tcp\t'"$port"$'\t'"$index"$'\t0\tpath=/\tversion=1.5.0' ] ||
        fail "published: $("$buses" avahi-services)"
    grep -qF "found on the network as \"$name\" (_octoprint._tcp)" "$work/stderr" ||
        fail "the log: $(cat "$work/stderr")"
    port2=$(free_port)
    launch 2 "$USBPRINT_SERVE" --port "$port2" --listen 192.0.2.10
    second=$launched
    wait_for 30 "the second advertisement" grep -qF "found on the network as \"$name #2\"" "$work/2stderr"
    stop_serve TERM
    wait_for 10 "the first advertisement to go" test "$("$buses" avahi-services | cut -f1)" = "$name #2"
    kill -TERM "$(pid_under "$second")"
    wait "$second" || fail "the second server's exit: $(cat "$work/2stderr")"
    wait_for 10 "the second advertisement to go" test -z "$("$buses" avahi-services)"
}

# On loopback alone the server is never advertised, Avahi or not.
case_loopback_unadvertised() {
    local buses=$here/../desktop/private-buses.sh
    start_serve
    api GET /api/version && expect 200
    stop_serve TERM
    [ "$("$buses" count-calls system EntryGroupNew)" -eq 0 ] || fail "Avahi was asked"
    [ -z "$("$buses" avahi-services)" ] || fail "published: $("$buses" avahi-services)"
    ! grep -q 'on the network' "$work/stderr" || fail "the log: $(cat "$work/stderr")"
}

# A jobs folder on a small file system of its own: a body longer than the free space is refused
# at its headers, and nothing is kept. Runs in a mount namespace of its own (root only).
case_no_space() {
    local data=$work/home/.local/share
    mkdir -p "$data"
    mount -t tmpfs -o size=4m usbprint-test "$data" || fail "cannot mount a small file system"
    mounted=$data
    start_serve
    make_job 6000000 "$job"
    upload "$job" print=true && expect 507
    field 'j["error"]' | grep -q 'Insufficient storage' || fail "the reason: $(cat "$work/body")"
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
    make_job 50000 "$work/small.gcode"
    upload "$work/small.gcode" && expect 201
    stop_serve TERM
    unclaimed
}

# A slow disk: while a job goes to disk there (each sync waits 3 s), other requests and the push
# channel are served as ever, and the upload is answered only once its job is stored, whole. The
# jobs folder is on a file system of its own, in a mount namespace of its own (root only).
case_slow_disk() {
    local data=$work/home/.local/share before started took uploader
    mkdir -p "$data" "$work/disk"
    /usr/bin/python3 "$here/slow-sync-fs.py" "$work/disk" "$data" 3 "$work/syncing" \
        2>"$work/fs.log" &
    holder=$!
    mounted=$data
    wait_for 10 "the slow file system" mountpoint -q "$data"
    start_serve
    python3 "$client" ws "$port" "usbprint:$(session)" 30 >"$work/push" &
    wait_for 10 "the first state" grep -q '"current"' "$work/push"
    make_job 2000000 "$job"
    curl -sS -o "$work/upload" -w '%{http_code}' --max-time 60 -H "X-Api-Key: $key" \
        -F "file=@$job" "http://127.0.0.1:$port/api/files/local" >"$work/code" &
    uploader=$!
    wait_for 30 "the job to go to disk" test -e "$work/syncing"
    before=$(grep -c '"current"' "$work/push")
    started=$(now)
    api GET /api/version && expect 200
    took=$(elapsed "$(now)" "$started")
    at_most "$took" 1 || fail "a request waited ${took}s for another upload's sync"
    sleep 2.5
    [ $(($(grep -c '"current"' "$work/push") - before)) -ge 2 ] ||
        fail "the push channel stalled during the sync: $(cat "$work/push")"
    kill -0 "$uploader" 2>/dev/null || fail "the upload was answered before its job was on disk"
    wait "$uploader" || fail "the upload failed: $(cat "$work/upload")"
    [ "$(cat "$work/code")" = 201 ] || fail "the upload: $(cat "$work/code") $(cat "$work/upload")"
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
    no_temporary
}

case_length_required() {
    start_serve
    make_job 5000 "$job"
    api POST /api/files/local -H 'Transfer-Encoding: chunked' -F "file=@$job" && expect 411
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
}

# The name: its last component only, never outside the folder.
case_name_confined() {
    start_serve
    make_job 5000 "$job"
    api POST /api/files/local -F "file=@$job;filename=../../escape.gcode" && expect 201
    check 'j["files"]["local"]["name"] == "escape.gcode"'
    [ -f "$jobs/escape.gcode" ] || fail "not stored"
    [ ! -e "$work/home/.local/escape.gcode" ] || fail "escaped"
    api POST /api/files/local -F "file=@$job;filename=.." && expect 400
}

# key_case STATUS CURL-ARGS...: /api/version with those headers instead of the key.
key_case() {
    local want=$1
    shift
    # A case that needed the key first has its server already.
    [ -n "$port" ] || start_serve
    status=$(curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code}' --max-time 30 "$@" \
        "http://127.0.0.1:$port/api/version${query:-}")
    expect "$want"
    check '"error" in j'
    ! grep -qi '^access-control' "$work/headers" || fail "CORS headers"
}

case_key_in_url() {
    start_serve
    query="?apikey=$key" key_case 403
}

case_bearer() {
    start_serve
    status=$(curl -sS -o "$work/body" -w '%{http_code}' -H "Authorization: Bearer $key" \
        "http://127.0.0.1:$port/api/version")
    expect 200
}

case_foreign_host() {
    start_serve
    local host got
    for host in evil.example 'evil.example:80' '127.0.0.1.evil.example'; do
        got=$(python3 "$client" raw "$port" "$key" "$host")
        [ "$got" = 403 ] || fail "Host $host: $got"
    done
    for host in localhost 'localhost:80' "127.0.0.1:$port" '[::1]:80'; do
        got=$(python3 "$client" raw "$port" "$key" "$host")
        [ "$got" = 200 ] || fail "Host $host: $got"
    done
}

# The key file: made on the first start, 0700 folder, 0600 file, 32 hex characters, and
# --show-key prints it alone.
case_key_file() {
    local shown
    shown=$(env HOME="$work/home" "$USBPRINT_SERVE" --show-key)
    [[ $shown =~ ^[0-9a-f]{32}$ ]] || fail "--show-key printed '$shown'"
    [ "$(stat -c %a "$work/home/.config/usbprint")" = 700 ] || fail "folder mode"
    [ "$(stat -c %a "$work/home/.config/usbprint/api-key")" = 600 ] || fail "file mode"
    [ "$(env HOME="$work/home" "$USBPRINT_SERVE" --show-key)" = "$shown" ] || fail "a new key"
    [ "$(env HOME="$work/home2" XDG_CONFIG_HOME="$work/cfg" "$USBPRINT_SERVE" --show-key)" != "$shown" ] ||
        fail "the same key elsewhere"
    [ -f "$work/cfg/usbprint/api-key" ] || fail "XDG_CONFIG_HOME not followed"
}

# A body cut off half-way, or stalled past the idle time: nothing kept, nothing sent.
case_body_cut() {
    start_serve
    make_job 3000000 "$job"
    python3 "$client" cut "$port" "$key" "$job" 0.5
    sleep 1
    no_temporary
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
    api GET /api/version && expect 200
    unclaimed
}

case_body_stalls() {
    start_serve
    make_job 300000 "$job"
    local got
    got=$(python3 "$client" stall "$port" "$key" "$job" 40)
    [ "$got" = closed ] || [[ $got == 4* ]] || fail "a stalled body got $got"
    no_temporary
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
}

case_two_uploads() {
    start_serve
    make_job 3000000 "$work/one.gcode"
    make_job 2000000 "$work/two.gcode"
    [ "$(python3 "$client" two "$port" "$key" "$work/one.gcode" "$work/two.gcode")" = "201 201" ] ||
        fail "not both stored"
    cmp -s "$jobs/one.gcode" "$work/one.gcode" || fail "the first stored job differs"
    cmp -s "$jobs/two.gcode" "$work/two.gcode" || fail "the second stored job differs"
    no_temporary
}

# signal_case SIGNAL PHASE: during the receive, the upload to the printer or the print, the
# server stops, the printer is closed once, no temporary file is left, and it exits 0.
signal_case() {
    local sig=$1 phase=$2
    case $phase in
    receive) start_serve ;;
    upload) start_serve --urb-delay 20 --states NotPrintFinished ;;
    print) start_serve --states NotPrintFinished ;;
    esac
    make_job $((4 * CHUNK)) "$job"
    local mark
    if [ "$phase" = receive ]; then
        python3 "$client" stall "$port" "$key" "$job" 30 >/dev/null &
        wait_for 10 "the file being received" receiving
    else
        upload "$job" print=true && expect 201
        if [ "$phase" = upload ]; then
            wait_for 30 "the upload" in_trace ' DATA '
        else
            wait_for 30 "the print" in_trace ' REPLY "NotPrintFinished"'
        fi
    fi
    mark=$(wc -l <"$work/trace")
    stop_serve "$sig"
    no_temporary
    case $phase in
    receive) unclaimed ;;
    upload) check_stop "$mark" && check_received chunks $((4 * CHUNK)) ;;
    print) check_stop "$mark" && check_received job $((4 * CHUNK)) ;;
    esac
    check_protocol
}

# qr_decoded FILE [coloured]: what zbarimg reads from the QR code that --pair drew in FILE (past
# its blank line), shown as plain text shows on a light-on-dark terminal: the blocks light,
# spaces dark. Coloured, every line of it is black on white of its own, the blocks dark.
qr_decoded() {
    python3 - "$1" "$work/code.pgm" "${2:-plain}" <<'EOF'
import sys
text = open(sys.argv[1], encoding='utf-8').read().replace('\r', '').split('\n\n', 1)[1]
blocks_light = sys.argv[3] == 'plain'
rows = []
for line in text.splitlines():
    if not blocks_light:
        start, end = '\x1b[38;5;16;48;5;231m', '\x1b[0m'
        if not (line.startswith(start) and line.endswith(end)):
            sys.exit(f'not black on white: {line!r}')
        line = line[len(start):-len(end)]
    rows.append([(c in '\u2580\u2588') == blocks_light for c in line])
    rows.append([(c in '\u2584\u2588') == blocks_light for c in line])
scale = 4
with open(sys.argv[2], 'wb') as out:
    out.write(b'P5 %d %d 255\n' % (len(rows[0]) * scale, len(rows) * scale))
    for row in rows:
        out.write(b''.join(b'\xff' * scale if light else b'\0' * scale for light in row) * scale)
EOF
    timeout 30 zbarimg --raw -q "$work/code.pgm"
}

# pair_case LISTEN HOSTS...: --pair with --listen LISTEN (- for none) prints one URL for each of
# HOSTS (the .local name for LOCAL) with the key and the port, then a QR code of the first; it
# exits 0, makes the key and listens nowhere. By default it works beside a server that holds
# the port.
pair_case() {
    local where=$1 host want=() label got
    shift
    [ "$where" = - ] || serve_opts=(--listen "$where")
    label=$(python3 -c 'import socket; print(socket.gethostname().split(".")[0])')
    port=$(free_port)
    env HOME="$home" timeout 20 "$USBPRINT_SERVE" --pair --port "$port" "${serve_opts[@]}" \
        >"$work/pair" 2>"$work/pair-stderr" || fail "exit $?: $(cat "$work/pair-stderr")"
    [ ! -s "$work/pair-stderr" ] || fail "it said: $(cat "$work/pair-stderr")"
    key=$(cat "$home/.config/usbprint/api-key")
    for host in "$@"; do
        [ "$host" != LOCAL ] || host=$label.local
        want+=("http://$host:$port/#key=$key")
    done
    got=$(sed '/^$/q' "$work/pair")
    [ "$got" = "$(printf '%s\n' "${want[@]}")" ] || fail "printed $got, want ${want[*]}"
    got=$(qr_decoded "$work/pair")
    [ "$got" = "${want[0]}" ] || fail "the QR code reads '$got'"
    ! grep -qi ":$(printf %04X "$port") [0-9A-F:]* 0A " /proc/net/tcp /proc/net/tcp6 ||
        fail "something listens on $port"
    if [ "$where" = - ]; then
        # On a terminal, in colours of its own.
        env HOME="$home" TERM=xterm timeout 20 script -qec "$USBPRINT_SERVE --pair --port $port" \
            /dev/null >"$work/pair-terminal" </dev/null
        got=$(qr_decoded "$work/pair-terminal" coloured)
        [ "$got" = "${want[0]}" ] || fail "the code on a terminal reads '$got'"
        start_serve
        env HOME="$home" timeout 20 "$USBPRINT_SERVE" --pair --port "$port" >"$work/pair" ||
            fail "exit $? beside the server"
        got=$(qr_decoded "$work/pair")
        [ "$got" = "http://127.0.0.1:$port/#key=$key" ] || fail "beside the server: $got"
        stop_serve TERM
    fi
}

# --pair where the server could not listen: its message and exit 2, nothing on stdout, no key.
case_pair_foreign() {
    local rc=0
    port=$(free_port)
    env HOME="$home" timeout 20 "$USBPRINT_SERVE" --pair --listen 192.0.2.1 --port "$port" \
        >"$work/pair" 2>"$work/pair-stderr" || rc=$?
    [ "$rc" = 2 ] || fail "exit $rc"
    grep -qxF "usbprint-serve: cannot listen on 192.0.2.1 port $port: the address is not this machine's" \
        "$work/pair-stderr" || fail "the message: $(cat "$work/pair-stderr")"
    [ ! -s "$work/pair" ] || fail "printed $(cat "$work/pair")"
    [ ! -e "$home/.config/usbprint/api-key" ] || fail "a key made"
}

# The app keys: how an app asks for a key of its own, as the slicers' and phones' clients do.
# ask NAME [CURL-ARGS...]: a request for a key, without one; token is its app_token.
ask() {
    local name=$1
    shift
    status=$(curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code}' --max-time 30 "$@" \
        -H 'Content-Type: application/json' -d "$(python3 -c 'import json, sys; print(json.dumps({"app": sys.argv[1]}))' "$name")" \
        "http://127.0.0.1:$port/plugin/appkeys/request")
    token=
    [ "$status" != 201 ] || token=$(field 'j["app_token"]')
}

# poll TOKEN: the app's poll, without a key.
poll() {
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 \
        "http://127.0.0.1:$port/plugin/appkeys/request/$1")
}

# pending_id NAME: the id under which the page sees NAME's request.
pending_id() {
    api GET /plugin/usbprint/appkeys && expect 200
    field "[p['id'] for p in j['pending'] if p['app'] == '$1'][0]"
}

# decide NAME true|false: the page's answer to NAME's request.
decide() {
    local id
    id=$(pending_id "$1")
    api POST /plugin/usbprint/appkeys/decide -H 'Content-Type: application/json' \
        -d "{\"id\": \"$id\", \"allow\": $2}"
}

# as_app KEY PATH: GET PATH with an app's key.
as_app() {
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 -H "X-Api-Key: $1" \
        "http://127.0.0.1:$port$2")
}

serve_env() { env HOME="$work/home" "$USBPRINT_SERVE" "$@"; }

refused_app() { as_app "$1" /api/job && [ "$status" = 403 ]; }

# appkey_flow_case cli|page: probe, request, pending, allowed, the key in use everywhere the
# main key is, named in the log and as the current user; then revoked by the command line or
# by the page's route, and refused within 2 s.
appkey_flow_case() {
    start_serve
    local file=$work/home/.config/usbprint/app-keys.json own listed
    status=$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/plugin/appkeys/probe")
    expect 204
    ask Phone && expect 201
    [[ $token =~ ^[0-9a-f]{32,}$ ]] || fail "app_token $token"
    grep -qix "location: /plugin/appkeys/request/$token"$'\r' "$work/headers" || fail "Location: $(cat "$work/headers")"
    poll "$token" && expect 202
    api GET /plugin/usbprint/appkeys && expect 200
    check 'len(j["pending"]) == 1' 'j["pending"][0]["app"] == "Phone"' \
        'j["pending"][0]["address"] == "127.0.0.1"' '0 < j["pending"][0]["expiresIn"] <= 300' 'j["apps"] == []'
    ! grep -qF "$token" "$work/body" || fail "the page sees the token"
    decide Phone true && expect 204
    poll "$token" && expect 200
    own=$(field 'j["api_key"]')
    [[ $own =~ ^[0-9a-f]{64}$ ]] && [ "$own" != "$key" ] || fail "app key $own"
    poll "$token" && expect 404
    [ "$(stat -c %a "$file")" = 600 ] || fail "app-keys.json mode"
    ! grep -qF "$own" "$file" || fail "the key itself in $file"
    python3 -c "import hashlib, json, sys; a = json.load(open(sys.argv[1]))['apps']; sys.exit(not (len(a) == 1 and a[0]['name'] == 'Phone' and a[0]['sha256'] == hashlib.sha256(sys.argv[2].encode()).hexdigest() and a[0]['allowed']))" \
        "$file" "$own" || fail "app-keys.json: $(cat "$file")"
    for path in /api/job /api/settings /api/files; do
        as_app "$own" "$path" && expect 200
    done
    as_app "$own" /api/currentuser && expect 200
    check 'j["name"] == "Phone"'
    grep -qx 'usbprint-serve: GET /api/currentuser 200 [0-9]* app "Phone"' "$work/stderr" || fail "no app in the log"
    # An app's key reaches the printer, not the other apps.
    as_app "$own" /plugin/usbprint/appkeys && expect 403
    api GET /api/currentuser && expect 200
    check 'j["name"] == "usbprint"'
    listed=$(serve_env --keys)
    [[ $listed == Phone$'\t'"allowed 20"*$'\t'"last used "* ]] || fail "--keys: $listed"
    case $1 in
    cli) serve_env --revoke Phone || fail "--revoke" ;;
    page) api POST /plugin/usbprint/appkeys/revoke -H 'Content-Type: application/json' -d '{"app": "Phone"}' && expect 204 ;;
    esac
    wait_for 2 "the revoked key refused" refused_app "$own"
    api GET /api/job && expect 200
    [ -z "$(serve_env --keys)" ] || fail "still listed"
    serve_env --revoke Phone 2>/dev/null && fail "--revoke of an app without a key succeeded"
    ! grep -qF -e "$own" -e "$token" "$work/stderr" || fail "a key or token in the log"
    stop_serve TERM
}

case_appkey_deny() {
    start_serve
    ask Slicer && expect 201
    decide Slicer false && expect 204
    poll "$token" && expect 404
    api GET /plugin/usbprint/appkeys && expect 200
    check 'j["pending"] == []' 'j["apps"] == []'
    api POST /plugin/usbprint/appkeys/decide -H 'Content-Type: application/json' -d '{"id": "0", "allow": true}' && expect 404
    stop_serve TERM
}

# Not polled for 10 s: gone; polled every 2 s meanwhile: still pending.
case_appkey_unpolled() {
    start_serve
    local kept i
    ask Kept && expect 201
    kept=$token
    ask Forgotten --interface 127.0.0.2 && expect 201
    for i in 1 2 3 4 5 6; do
        sleep 2
        poll "$kept" && expect 202
    done
    poll "$token" && expect 404
    api GET /plugin/usbprint/appkeys && expect 200
    check '[p["app"] for p in j["pending"]] == ["Kept"]'
    stop_serve TERM
}

# The names refused, the rate per address and the 33rd request waiting at once.
case_appkey_bounds() {
    start_serve
    local name i
    for name in '' "$(printf 'x%.0s' {1..65})" $'tab\there' $'line\nbreak' $'del\x7f' ' '; do
        ask "$name" && expect 400
    done
    for body in '' '{"app": 7}' '["app"]'; do
        status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 \
            -H 'Content-Type: application/json' -d "$body" \
            "http://127.0.0.1:$port/plugin/appkeys/request")
        expect 400
    done
    ask "$(printf 'é%.0s' {1..64})" && expect 201
    ask Again && expect 429
    # One more from each of 31 addresses, answered at once, then one too many.
    local got=
    for i in $(seq 2 33); do
        got+=$(curl -sS -o /dev/null -w ' %{http_code}' --max-time 30 --interface "127.0.0.$i" \
            -H 'Content-Type: application/json' -d "{\"app\": \"App $i\"}" \
            "http://127.0.0.1:$port/plugin/appkeys/request")
    done
    [ "$got" = "$(printf ' 201%.0s' {2..32}) 429" ] || fail "the answers: $got"
    api GET /plugin/usbprint/appkeys && expect 200
    check 'len(j["pending"]) == 32'
    stop_serve TERM
}

# Cura's plugin: probe, request, a poll every second until allowed, then its settings read.
case_appkey_cura() {
    start_serve
    local i own=
    status=$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/plugin/appkeys/probe")
    expect 204
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 -H 'Content-Type: application/json' \
        -d '{"app": "Cura", "user": "someone"}' "http://127.0.0.1:$port/plugin/appkeys/request")
    expect 201
    token=$(field 'j["app_token"]')
    for i in $(seq 20); do
        poll "$token"
        [ "$status" = 200 ] && break
        expect 202
        # The user answers on the page after a few polls.
        [ "$i" != 3 ] || { decide Cura true && expect 204; }
        sleep 1
    done
    own=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["api_key"])' "$work/body" 2>/dev/null) || true
    [ -n "$own" ] || fail "no key after 20 polls"
    as_app "$own" /api/settings && expect 200
    check '"api" in j'
    stop_serve TERM
}

# The page learns of each request and its answer on the push channel, never its token.
case_appkey_push() {
    start_serve
    local auth
    auth=usbprint:$(session)
    python3 "$client" ws "$port" "$auth" 30 '' AppKeyDecided >"$work/push" &
    wait_for 10 "the first state" grep -q '"current"' "$work/push"
    ask Phone && expect 201
    decide Phone false && expect 204
    wait "$!"
    local e
    for e in '[x["event"]["type"] for x in m if "event" in x] == ["AppKeyRequested", "AppKeyDecided"]' \
        '[x["event"]["payload"] for x in m if "event" in x][0] == {"id": [x["event"]["payload"] for x in m if "event" in x][1]["id"], "app": "Phone", "address": "127.0.0.1", "replaces": False}' \
        '[x["event"]["payload"] for x in m if "event" in x][1]["outcome"] == "denied"'; do
        [ "$(lines "$e" "$work/push")" = True ] || fail "not so: $e in $(grep event "$work/push")"
    done
    ! grep -qF "$token" "$work/push" || fail "the token pushed"
    stop_serve TERM
}

# An app's own push socket hears nothing of other apps' requests, which the main key's socket
# hears; and a revoked app's key takes its sessions with it: its push socket is closed within
# 3 s, while the main key's goes on.
case_appkey_revoke_push() {
    start_serve
    local own app_session main_session began
    ask Phone && expect 201
    decide Phone true && expect 204
    poll "$token" && expect 200
    own=$(field 'j["api_key"]')
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 -H "X-Api-Key: $own" \
        -H 'Content-Type: application/json' -d '{"passive": true}' "http://127.0.0.1:$port/api/login")
    expect 200
    app_session=$(field 'j["name"] + ":" + j["session"]')
    main_session=$(session)
    python3 "$client" ws "$port" "$app_session" 30 >"$work/app-push" &
    local app_watch=$!
    python3 "$client" ws "$port" "usbprint:$main_session" 12 >"$work/main-push" &
    local main_watch=$!
    wait_for 10 "the app's first state" grep -q '"current"' "$work/app-push"
    ask Other --interface 127.0.0.2 && expect 201
    decide Other false && expect 204
    wait_for 10 "the main key's socket told of the answer" grep -q AppKeyDecided "$work/main-push"
    grep -q AppKeyRequested "$work/main-push" || fail "the main key's socket heard no request"
    ! grep -q AppKey "$work/app-push" || fail "an app heard of another app: $(grep AppKey "$work/app-push")"
    began=$(now)
    serve_env --revoke Phone || fail "--revoke"
    wait_for 5 "the app's push socket closed" bash -c "! kill -0 $app_watch 2>/dev/null"
    log "the app's socket went $(elapsed "$(now)" "$began") s after the revoke"
    wait "$main_watch"
    [ "$(grep -c '"current"' "$work/main-push")" -ge 10 ] ||
        fail "the main key's socket heard $(grep -c '"current"' "$work/main-push") states in 12 s"
    stop_serve TERM
}

# polled STATUS: the app's poll answers STATUS now.
polled() { poll "$token" && [ "$status" = "$1" ]; }

# appkey_desktop_case allow|deny|page|none: the request asked on the desktop too, on private
# buses: answered there (allow, deny) or on the page, which takes the bubble away; a
# notification service without buttons (none) is shown nothing, and the page answers.
appkey_desktop_case() {
    local buses=$here/../desktop/private-buses.sh answer=$1
    start_serve
    ask Phone && expect 201
    if [ "$answer" = none ]; then
        wait_for 10 "the service's capabilities asked" \
            test "$("$buses" count-calls session GetCapabilities)" -ge 1
        decide Phone true && expect 204
        poll "$token" && expect 200
        [ -z "$("$buses" notify-calls)" ] || fail "a bubble without buttons: $("$buses" notify-calls)"
        stop_serve TERM
        return
    fi
    wait_for 10 "the question on the desktop" sh -c "'$buses' notify-calls | grep -q 'asks to use'"
    local shown
    shown=$("$buses" notify-calls)
    [[ $shown == *'"Phone asks to use this printer"'*'127.0.0.1'*'["allow", "Allow", "deny", "Deny"]'* ]] ||
        fail "the bubble: $shown"
    case $answer in
    allow | deny)
        "$buses" press-action 1 "$answer"
        if [ "$answer" = allow ]; then
            wait_for 10 "the key" polled 200
        else
            wait_for 10 "the refusal" polled 404
        fi
        # The first answer wins: the page has nothing left to decide.
        api GET /plugin/usbprint/appkeys && expect 200
        check 'j["pending"] == []' "[a['app'] for a in j['apps']] == $([ "$answer" = allow ] && echo "['Phone']" || echo '[]')"
        if [ "$answer" = allow ]; then
            # Asked again under its name: the bubble says that allowing replaces the key.
            ask Phone --interface 127.0.0.2 && expect 201
            wait_for 10 "the replacing question" sh -c \
                "'$buses' notify-calls | grep -qF 'Phone already has a key: allowing replaces it'"
        fi
        ;;
    page)
        decide Phone true && expect 204
        wait_for 10 "the bubble taken away" test "$("$buses" count-calls session CloseNotification)" = 1
        poll "$token" && expect 200
        ;;
    esac
    stop_serve TERM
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
    login)             case_login ;;
    farm_reads)        case_farm_reads ;;
    download)          case_download ;;
    thumbnail)         case_thumbnail ;;
    push)              case_push ;;
    push_throttle)     case_push_throttle ;;
    push_unplugged)    case_push_unplugged ;;
    replug)            case_replug ;;
    printer_serial)    case_printer_serial ;;
    farm)              case_farm ;;
    push_bounded)      case_push_bounded ;;
    push_slow_reader)  case_push_slow_reader ;;
    # The push channel's auth: AUTH LONGEST
    push_no_auth)      push_auth_case - 10 ;;
    push_wrong_session) push_auth_case usbprint:0123456789abcdef0123456789abcdef 3 ;;
    push_key_as_session) push_auth_case usbprint:KEY 3 ;;
    push_wrong_user)   push_auth_case _api:SESSION 3 ;;
    # Refusals:        STATUS SIZE FILE-NAME FORM-FIELDS
    no_file_part)      refusal_case 400 0 - ;;
    empty_file)        refusal_case 400 0 empty.gcode print=true ;;
    not_a_job)         refusal_case 415 5000 part.stl print=true ;;
    # Fields to the edge of libwebsockets' form buffer: FIELD SIZE TAIL
    overflow_print)    overflow_case print 4094 near ;;
    overflow_path)     overflow_case path 4076 file ;;
    too_large)         case_too_large ;;
    no_space)          case_no_space ;;
    slow_disk)         case_slow_disk ;;
    listen_beyond)     case_listen_beyond ;;
    # Where it listens: LISTEN SOCKETS [MESSAGE]
    listen_default)    listen_case - '127.0.0.1 ::1' ;;
    listen_inet)       listen_case 127.0.0.1 127.0.0.1 ;;
    listen_inet_six)   listen_case ::1 ::1 ;;
    listen_localhost)  listen_case localhost '127.0.0.1 ::1' ;;
    listen_lo)         listen_case lo '127.0.0.1 ::1' ;;
    listen_any_inet)   listen_case 0.0.0.0 0.0.0.0 ;;
    listen_any_inet_six) listen_case :: :: ;;
    listen_foreign)    listen_case 192.0.2.1 - "cannot listen on 192.0.2.1 port PORT: the address is not this machine's" ;;
    listen_no_such)    listen_case nosuch0 - "cannot listen on nosuch0: it is neither an IP address, localhost nor an interface" ;;
    # Pairing: LISTEN HOSTS... (LOCAL: the machine's .local name)
    pair_default)      pair_case - 127.0.0.1 '[::1]' ;;
    pair_inet)         pair_case 127.0.0.1 127.0.0.1 ;;
    pair_any_inet)     pair_case 0.0.0.0 192.0.2.10 LOCAL 127.0.0.1 ;;
    pair_any_inet_six) pair_case :: 192.0.2.10 '[2001:db8::10]' LOCAL 127.0.0.1 '[::1]' ;;
    pair_foreign)      case_pair_foreign ;;
    pooled)            case_pooled ;;
    connection_bound)  case_connection_bound ;;
    advertised)        case_advertised ;;
    loopback_unadvertised) case_loopback_unadvertised ;;
    length_required)   case_length_required ;;
    name_confined)     case_name_confined ;;
    # Who may ask
    key_missing)       key_case 403 ;;
    key_wrong)         key_case 403 -H 'X-Api-Key: 0123456789abcdef0123456789abcdef' ;;
    key_in_url)        case_key_in_url ;;
    bearer)            case_bearer ;;
    foreign_host)      case_foreign_host ;;
    key_file)          case_key_file ;;
    # Broken bodies
    body_cut)          case_body_cut ;;
    body_stalls)       case_body_stalls ;;
    two_uploads)       case_two_uploads ;;
    # Signals:         SIGNAL PHASE
    sigterm_receive)   signal_case TERM receive ;;
    sigint_upload)     signal_case INT upload ;;
    sigterm_upload)    signal_case TERM upload ;;
    sighup_print)      signal_case HUP print ;;
    sigint_print)      signal_case INT print ;;
    # App keys: HOW-REVOKED
    appkey_flow_cli)   appkey_flow_case cli ;;
    appkey_revoke_push) case_appkey_revoke_push ;;
    appkey_flow_page)  appkey_flow_case page ;;
    appkey_deny)       case_appkey_deny ;;
    appkey_unpolled)   case_appkey_unpolled ;;
    appkey_bounds)     case_appkey_bounds ;;
    appkey_cura)       case_appkey_cura ;;
    appkey_push)       case_appkey_push ;;
    # On the desktop: WHO-ANSWERS
    appkey_desktop_allow) appkey_desktop_case allow ;;
    appkey_desktop_deny) appkey_desktop_case deny ;;
    appkey_desktop_page) appkey_desktop_case page ;;
    appkey_desktop_no_actions) appkey_desktop_case none ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

# The stress script borrows the helpers above.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0
# The desktop case runs on private buses with mocked services, this script again inside them.
if [ "${1:-}" = desktop ] && [ -z "${PRIVATE_BUSES_DIR:-}" ]; then
    exec "$here/../desktop/private-buses.sh" --notifications --logind -- bash "$0" desktop
fi
# The app keys' desktop rows, on private buses with a notification service with buttons, or
# (no_actions) without.
if [[ ${1:-} == appkey_desktop_* ]] && [ -z "${PRIVATE_BUSES_DIR:-}" ]; then
    notifications=--action-notifications
    [ "$1" != appkey_desktop_no_actions ] || notifications=--notifications
    exec "$here/../desktop/private-buses.sh" "$notifications" -- bash "$0" "$1"
fi
# The small file system of no_space is mounted where only this case sees it.
if [ "${1:-}" = no_space ] && [ -z "${USBPRINT_OWN_MOUNTS:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
        log "SKIP: no_space needs root for a mount namespace of its own"
        exit 77
    fi
    USBPRINT_OWN_MOUNTS=1 exec unshare -m --propagation private bash "$0" no_space
fi
# slow_disk mounts its slow file system where only this case sees it.
if [ "${1:-}" = slow_disk ] && [ -z "${USBPRINT_OWN_MOUNTS:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null || ! /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
        log "SKIP: slow_disk needs root for a mount namespace of its own, and python3-fusepy"
        exit 77
    fi
    USBPRINT_OWN_MOUNTS=1 exec unshare -m --propagation private bash "$0" slow_disk
fi
# listen_beyond and the wildcard rows listen on every address of a network namespace that has
# only its loopback.
if [[ ${1:-} =~ ^(listen_beyond|listen_any_inet|listen_any_inet_six)$ ]] && [ -z "${USBPRINT_OWN_NETWORK:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
        log "SKIP: $1 needs root for a network namespace of its own"
        exit 77
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    USBPRINT_OWN_NETWORK=1 exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$1"
fi
# advertised has an address beyond loopback in a network namespace of its own, on private buses.
if [ "${1:-}" = advertised ] && [ -z "${USBPRINT_OWN_NETWORK:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare -n ip link add v0 type veth peer name v1 2>/dev/null; then
        log "SKIP: advertised needs root for a network namespace with a veth pair"
        exit 77
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    USBPRINT_OWN_NETWORK=1 exec unshare -n bash -c '
        ip link set lo up && ip link add v0 type veth peer name v1 &&
            ip addr add 192.0.2.10/24 dev v0 && ip link set v0 up && ip link set v1 up &&
            exec bash "$1" --avahi -- bash "$0" advertised' "$0" "$here/../desktop/private-buses.sh"
fi
# The pairing rows on wildcards list the addresses of a namespace of their own: loopback, and on
# a veth an IPv4, an IPv6 and a link-local address that browsers cannot use.
if [[ ${1:-} =~ ^(pair_any_inet|pair_any_inet_six)$ ]] && [ -z "${USBPRINT_OWN_NETWORK:-}" ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare -n ip link add v0 type veth peer name v1 2>/dev/null; then
        log "SKIP: $1 needs root for a network namespace with a veth pair"
        exit 77
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    USBPRINT_OWN_NETWORK=1 exec unshare -n bash -c '
        ip link set lo up && ip link add v0 type veth peer name v1 &&
            ip addr add 192.0.2.10/24 dev v0 && ip addr add 2001:db8::10/64 dev v0 nodad &&
            ip addr add fe80::10/64 dev v0 nodad && ip link set v0 up && ip link set v1 up && exec bash "$0" "$1"' "$0" "$1"
fi
if [ "${1:-}" = loopback_unadvertised ] && [ -z "${PRIVATE_BUSES_DIR:-}" ]; then
    exec "$here/../desktop/private-buses.sh" --avahi -- bash "$0" loopback_unadvertised
fi
main send "$@"
