#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end, usbprint-serve on the virtual printer over 127.0.0.1, as a slicer drives it:
# the push channel: what a socket hears through an upload and a print, its throttle,
# who may open one, how many the server keeps, and a reader that stops reading.
#   serve-push.sh CASE      run one case (the table in run_case)
#   serve-push.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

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
    # It reads nothing until go: however long the uploads take, never by a clock of its own.
    python3 "$client" ws-stall "$port" "$auth" "$work/go" 600 >"$work/stall" &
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

# Sockets that never authenticate, 40 from ten addresses and opened again as soon as they are
# closed, keep no key holder out: its socket is upgraded and gets the state.
case_push_bounded() {
    start_serve
    local got
    got=$(python3 "$client" ws-crowd "$port" "usbprint:$(session)" 40 30)
    [ "$got" = current ] || fail "a key holder among 40 unauthenticated push sockets: $got"
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    push)              case_push ;;
    push_throttle)     case_push_throttle ;;
    push_unplugged)    case_push_unplugged ;;
    push_bounded)      case_push_bounded ;;
    push_slow_reader)  case_push_slow_reader ;;
    # The push channel's auth: AUTH LONGEST
    push_no_auth)      push_auth_case - 10 ;;
    push_wrong_session) push_auth_case usbprint:0123456789abcdef0123456789abcdef 3 ;;
    push_key_as_session) push_auth_case usbprint:KEY 3 ;;
    push_wrong_user)   push_auth_case _api:SESSION 3 ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

main send "$@"
