# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# The server's helpers for the cases beside serve.sh that drive usbprint-serve (notify.sh,
# mqtt.sh): a free port, the server on it, a request with the key, a clean stop. Sourced after
# lib.sh.

port=
key=
status=
serve_opts=() # the server's own options for start_serve

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_serve PRINTER-OPTIONS...: usbprint-serve with serve_opts on a free port of 127.0.0.1, on
# a virtual printer with those options; port and key are set once it listens.
start_serve() {
    [ -x "${USBPRINT_SERVE:-}" ] || { log "USBPRINT_SERVE must name an executable"; exit 2; }
    printer_opts=("$@")
    port=$(free_port)
    # An earlier server's log must not pass for this one's.
    rm -f "$work/stderr"
    launch '' "$USBPRINT_SERVE" --port "$port" "${serve_opts[@]}"
    app_pid=$launched
    wait_for 120 "the server to listen" grep -q "listening on" "$work/stderr"
    key=$(cat "$home/.config/usbprint/api-key")
}

# api METHOD PATH [CURL-ARGS...]: one request with the key; status and $work/body hold the answer.
api() {
    local method=$1 path=$2
    shift 2
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 -X "$method" \
        -H "X-Api-Key: $key" "$@" "http://127.0.0.1:$port$path")
}

# stop_serve: SIGTERM, and the server ends with 0 once its messages are out (each bounded).
stop_serve() {
    kill -TERM "$(pid_under "$app_pid")"
    wait_exit 60 0
}

# upload_print [FIRST-LINE]: a job of 20000 bytes uploaded and printed.
# shellcheck disable=SC2120 # the first line is optional
upload_print() {
    make_job 20000 "$job" "$@"
    api POST /api/files/local -F "file=@$job" -F print=true
    [ "$status" = 201 ] || fail "upload: status $status: $(cat "$work/body")"
}
