# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Sourced by the print host's bench scripts: a scratch home and a free port for one server.
# Sets work (removed on exit, once server_pid, when set, is killed), port and host_env, the
# server's environment: that home, and no bus.
work=$(mktemp -d)
server_pid=
trap 'kill "$server_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
host_env=(HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent)

# api CURL-ARGS...: a request with the key; field EXPRESSION: a part of the JSON on stdin.
api() { curl -sS --max-time 60 -H "X-Api-Key: $key" "$@"; }
field() { python3 -c "import json, sys; print(json.load(sys.stdin)$1)"; }

# serve_printing SERVE PRINTER: the server on the virtual printer, whose print outlasts the
# figures (it answers "printing" to every poll); sets server_pid, key and pid, the server itself
# rather than the printer's wrapper around it.
serve_printing() {
    env "${host_env[@]}" "$2" --states NotPrintFinished -- "$1" --port "$port" 2>"$work/log" &
    server_pid=$!
    wait_listening
    pid=
    for candidate in $(pgrep -x usbprint-serve); do
        tr '\0' ' ' <"/proc/$candidate/cmdline" | grep -q -- "--port $port " && pid=$candidate
    done
    [ -n "$pid" ] || { echo "BROKEN: the server did not start: $(cat "$work/log")" >&2; exit 1; }
}

# start_print: a small job sent and printing, once serve_printing has started the server.
start_print() {
    head -c 20000 /dev/zero | tr '\0' 'G' >"$work/job.gcode"
    api -o /dev/null -F "file=@$work/job.gcode" -F print=true "http://127.0.0.1:$port/api/files/local"
    for _ in $(seq 300); do
        [ "$(api "http://127.0.0.1:$port/api/job" | field '["state"]')" = Printing ] && break
        sleep 0.1
    done
}

# wait_listening: until the server's log ($work/log) says it listens; then sets key.
wait_listening() {
    for _ in $(seq 300); do grep -q 'listening on' "$work/log" && break; sleep 0.1; done
    key=$(cat "$work/home/.config/usbprint/api-key")
}
