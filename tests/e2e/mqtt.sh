#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: usbprint-serve on the virtual printer publishing to the real mosquitto broker on a
# free port of 127.0.0.1, read back with mosquitto_sub: Home Assistant's discovery, the state,
# the status and its will, a broker that goes away and comes back.
#   mqtt.sh CASE     run one case (the table in run_case)
#   mqtt.sh --list   print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the
# work folder.
set -euo pipefail

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$here/serve-lib.sh"

broker_port=
broker_pid=
watch_pid=
serial=SN-7
root=usbprint/SN-7

# broker: mosquitto on 127.0.0.1 alone, anonymous, keeping nothing on disk; the same port again
# after a stop.
broker() {
    [ -n "$broker_port" ] || broker_port=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" \
        >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >>"$work/broker.log" 2>&1 &
    broker_pid=$!
    wait_for 30 "the broker" mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t probe -n 2>/dev/null
}

stop_broker() {
    kill -TERM "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=
}

# serve PRINTER-OPTIONS...: the server on the printer SN-7, publishing to the broker.
serve() {
    serve_opts=(--mqtt "mqtt://127.0.0.1:$broker_port")
    start_serve --serial "$serial" "$@"
}

# retained TOPIC-FILTER: the retained messages under it now, "TOPIC PAYLOAD" a line. A read may
# come short on a loaded machine, so a check that something is there waits with wait_for.
retained() {
    timeout 20 mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t "$1" --retained-only -v -W 2 \
        2>/dev/null || true
}

# latest TOPIC: its retained payload, empty when none.
latest() { retained "$1" | sed -n "s|^$1 ||p" | tail -1; }

is_status() { [ "$(latest "$root/status")" = "$1" ]; }

# watch TOPIC-FILTER: every message under it from now on, "RETAINED TOPIC PAYLOAD" a line, in
# $work/watched.
watch() {
    mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t "$1" -F '%r %t %p' >"$work/watched" 2>&1 &
    watch_pid=$!
    wait_for 10 "the subscription" kill -0 "$watch_pid"
}

# state_is EXPRESSION: the retained state, as s, makes EXPRESSION true.
state_is() {
    local s
    s=$(latest "$root/state")
    [ -n "$s" ] && python3 -c 'import json, sys; s = json.loads(sys.argv[1]); sys.exit(not eval(sys.argv[2]))' "$s" "$1"
}

# discovery_complete: the nine retained configs are there, each parsing as JSON with the keys
# Home Assistant needs.
discovery_complete() {
    retained 'homeassistant/#' >"$work/discovery"
    python3 - "$work/discovery" "$root" <<'PY'
import json, sys
configs = {}
for line in open(sys.argv[1]):
    topic, _, payload = line.rstrip("\n").partition(" ")
    if topic.endswith("/config") and payload:
        configs[topic] = json.loads(payload)
root = sys.argv[2]
assert len(configs) == 9, sorted(configs)
for topic, c in configs.items():
    assert c["availability_topic"] == root + "/status", topic
    assert c["device"]["identifiers"], topic
    if "/device_automation/" in topic:
        assert c["topic"].startswith(root + "/event/"), topic
    else:
        assert c["unique_id"] and c["state_topic"] == root + "/state", topic
PY
}

case_discovery() {
    broker
    serve
    wait_for 30 "online" is_status online
    wait_for 30 "the discovery configs" discovery_complete
    wait_for 30 "the ready state" state_is \
        's["state"] == "ready" and "lastEnd" in s and "upload" in s and "print" in s'
}

# The state follows the printer: printing with the time left and the end, then ready with the
# print finished, and the finished event beside it, not retained.
case_state_follows() {
    broker
    serve --states 'NotPrintFinished*8,PrintFinished'
    wait_for 30 "online" is_status online
    watch "$root/#"
    upload_print ';TIME:3600'
    wait_for 30 "printing" state_is \
        's["state"] == "printing" and s["job"] == "job.gcode" and 3500 <= s["print"]["secondsLeft"] <= 3600 and s["print"]["endsAt"] > 0'
    wait_for 30 "finished" state_is 's["state"] == "ready" and s["lastEnd"] == "finished"'
    wait_for 30 "the finished event" grep -q "^0 $root/event/finished {" "$work/watched"
    grep "^0 $root/event/finished " "$work/watched" | grep -q '"job":"job.gcode"' ||
        fail "event: $(cat "$work/watched")"
}

case_sigterm() {
    broker
    serve
    wait_for 30 "online" is_status online
    kill -TERM "$(pid_under "$app_pid")"
    wait_exit 30 0
    wait_for 30 "offline after SIGTERM" is_status offline
}

case_kill() {
    broker
    serve
    wait_for 30 "online" is_status online
    kill -KILL "$(pid_under "$app_pid")"
    wait_for 30 "the broker's will" is_status offline
}

# answering: /api/job answers while the broker is away.
answering() {
    api GET /api/job
    [ "$status" = 200 ] || fail "/api/job answered $status while the broker was away"
}

# The broker goes away and comes back with nothing retained: online, discovery and the state
# come back by themselves, and the API answered throughout.
case_broker_restart() {
    broker
    serve
    wait_for 30 "online" is_status online
    stop_broker
    wait_for 30 "the server to see the broker gone" grep -q "lost the MQTT broker" "$work/stderr"
    # Away for about 10 s, as a broker's restart or upgrade takes, the API asked throughout.
    local back=$((SECONDS + 10))
    while [ "$SECONDS" -lt "$back" ]; do
        answering
        sleep 0.5
    done
    # A new broker with nothing on disk: what it holds, the server published again.
    broker
    wait_for 90 "online again" is_status online
    wait_for 30 "the discovery configs again" discovery_complete
    wait_for 30 "the state again" state_is 's["state"] == "ready"'
    answering
}

# Home Assistant's start brings the configs again.
case_assistant_start() {
    broker
    serve
    wait_for 30 "the discovery configs" discovery_complete
    local topic
    topic=$(grep -o '^homeassistant/sensor/[^ ]*/state/config' "$work/discovery")
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t "$topic" -r -n
    [ -z "$(latest "$topic")" ] || fail "the config was not cleared"
    mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t homeassistant/status -m online
    wait_for 30 "the configs again" discovery_complete
}

stop_all() {
    [ -z "$watch_pid" ] || kill "$watch_pid" 2>/dev/null || true
    [ -z "$broker_pid" ] || stop_broker
}
trap 'cleanup; stop_all' EXIT

run_case() {
    local n=$1
    case $n in
    discovery)        case_discovery ;;
    state_follows)    case_state_follows ;;
    sigterm)          case_sigterm ;;
    kill)             case_kill ;;
    broker_restart)   case_broker_restart ;;
    assistant_start)  case_assistant_start ;;
    *) log "unknown case $n"; exit 2 ;;
    esac
}

main send "$@"
