# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# What the server's end-to-end scripts (serve-*.sh) and the server's stress scripts share, on top
# of lib.sh: the server started on a free port of 127.0.0.1 on the virtual printer, requests with
# the key, checks of their answers and of what the server holds in the jobs folder, and the
# namespaces and private buses a case runs in. Sourced.
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries.

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$here/lib.sh"
# shellcheck disable=SC2034 # read by the scripts
client=$here/serve-client.py

port=
serve_opts=()
key=
status=
jobs=

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_serve PRINTER-OPTIONS...: usbprint-serve on a free port of 127.0.0.1, on a virtual
# printer with those options, with serve_opts as the server's own; port and key are set once it
# listens.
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

# check EXPRESSION...: each holds on the last answer's JSON; one interpreter reads them all.
check() {
    local wrong
    wrong=$(python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))
for e in sys.argv[2:]:
    try:
        held = str(eval(e)) == "True"
    except Exception:
        held = False
    if not held:
        print(e)
        break' "$work/body" "$@") || wrong="$* (no JSON)"
    [ -z "$wrong" ] || fail "not so: $wrong in $(cat "$work/body")"
}

# upload FILE [CURL-FORM-FIELDS...]: POST FILE to /api/files/local.
upload() {
    local file=$1
    shift
    local fields=() f
    for f in "$@"; do fields+=(-F "$f"); done
    api POST /api/files/local -F "file=@$file" "${fields[@]}"
}

# upload_print [FIRST-LINE]: a job of 20000 bytes uploaded and printed.
# shellcheck disable=SC2120 # the first line is optional
upload_print() {
    make_job 20000 "$job" "$@"
    upload "$job" print=true && expect 201
}

# stop_serve SIGNAL [SECONDS]: the server ends with 0 within SECONDS (20) of SIGNAL.
stop_serve() {
    kill -"$1" "$(pid_under "$app_pid")"
    wait_exit "${2:-20}" 0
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

temporaries_gone() { [ -z "$(named_temporaries)" ] && [ -z "$(held_temporaries)" ]; }

no_temporary() {
    local left
    left=$(named_temporaries)
    [ -z "$left" ] || fail "a temporary file is left: $left"
    left=$(held_temporaries)
    [ -z "$left" ] || fail "the server still holds an unfinished upload: $left"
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

serve_env() { env HOME="$work/home" "$USBPRINT_SERVE" "$@"; }

# The namespaces and buses a case runs in. Each runs the case's script again inside them, once:
# the variable it sets tells the inner run it is there.
skip() {
    log "SKIP: $*"
    exit 77
}

# on_buses CASE OPTIONS...: CASE on private buses with private-buses.sh's OPTIONS.
on_buses() {
    local name=$1
    shift
    [ -n "${PRIVATE_BUSES_DIR:-}" ] || exec "$here/../desktop/private-buses.sh" "$@" -- bash "$0" "$name"
}

# in_mounts CASE: CASE in a mount namespace of its own (root only), where it mounts what it needs.
in_mounts() {
    local name=$1
    [ -z "${USBPRINT_OWN_MOUNTS:-}" ] || return 0
    { [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; } ||
        skip "$name needs root for a mount namespace of its own"
    USBPRINT_OWN_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$name"
}

# in_network CASE SETUP [BUS-OPTIONS...]: CASE in a network namespace of its own (root only), once
# the shell commands SETUP have made its links there; on private buses with BUS-OPTIONS if any.
in_network() {
    local name=$1 setup=$2
    shift 2
    [ -z "${USBPRINT_OWN_NETWORK:-}" ] || return 0
    { [ "$(id -u)" -eq 0 ] && unshare -n bash -c "$setup" 2>/dev/null; } ||
        skip "$name needs root for a network namespace of its own"
    local -a wrap=()
    [ $# -eq 0 ] || wrap=("$here/../desktop/private-buses.sh" "$@" --)
    # shellcheck disable=SC2016 # expanded by the inner shell
    USBPRINT_OWN_NETWORK=1 exec unshare -n bash -c "$setup"' && exec "$@"' bash "${wrap[@]}" \
        bash "$0" "$name"
}

# Links of a network namespace: its loopback, and a veth pair with an IPv4 address.
# shellcheck disable=SC2034 # read by the scripts
{
    only_loopback='ip link set lo up'
    veth="$only_loopback && ip link add v0 type veth peer name v1 && ip addr add 192.0.2.10/24 dev v0"
    veth_up='ip link set v0 up && ip link set v1 up'
}
