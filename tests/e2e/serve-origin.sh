#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: who usbprint-serve answers. A Host it does not know, another site's Origin and a
# plain-text body for a JSON route are refused, read from outside as the status a client gets.
#   serve-origin.sh CASE      run one case (the table in run_case)
#   serve-origin.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

# asked_as HOST TYPE [CURL-ARGS...]: an app's request for a key with that Host and Content-Type,
# as a rebound web page or a real app sends it; status and $work/body hold the answer.
asked_as() {
    local host=$1 type=$2
    shift 2
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 "$@" -H "Host: $host" \
        -H "Content-Type: $type" -d '{"app":"Slicer"}' "http://127.0.0.1:$port/plugin/appkeys/request")
}

# On every address (0.0.0.0): a page reached by DNS rebinding names its own host and is refused;
# this machine's names and the one given with --host-name are served.
case_origin_rebinding() {
    serve_opts=(--listen 0.0.0.0 --host-name printer.example)
    start_serve
    asked_as attacker.example text/plain && expect 403
    asked_as "attacker.example:$port" application/json && expect 403
    asked_as "127.0.0.1:$port" text/plain && expect 415
    asked_as "127.0.0.1:$port" application/json --interface 127.0.0.2 && expect 201
    asked_as "printer.example:$port" 'application/json; charset=utf-8' --interface 127.0.0.3 &&
        expect 201
    asked_as "Printer.Example" application/json --interface 127.0.0.4 && expect 201
    local name
    for name in "$(hostname)" "$(hostname -s).local" "printer.example"; do
        api GET /api/version -H "Host: $name:$port" && expect 200
    done
    api GET /api/version -H "Host: printer.example.attacker.example:$port" && expect 403
    stop_serve TERM
}

# Another site's page: refused on every route and on the push channel's upgrade, even with the
# key, and its preflight gets no CORS grant; the server's own page is served.
case_origin_foreign() {
    start_serve
    local own=http://127.0.0.1:$port foreign=http://attacker.example got
    api GET / -H "Origin: $foreign" && expect 403
    api GET /api/version -H "Origin: $foreign" && expect 403
    api GET /api/version -H "Origin: http://127.0.0.1:1" && expect 403
    api GET /api/version -H "Origin: null" && expect 403
    asked_as "127.0.0.1:$port" application/json -H "Origin: $foreign" && expect 403
    api GET / -H "Origin: $own" && expect 200
    api GET /api/version -H "Origin: $own" && expect 200
    asked_as "127.0.0.1:$port" application/json -H "Origin: $own" && expect 201
    status=$(curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code}' --max-time 30 -X OPTIONS \
        -H "Origin: $foreign" -H 'Access-Control-Request-Method: POST' \
        -H 'Access-Control-Request-Headers: content-type' \
        "http://127.0.0.1:$port/plugin/appkeys/request")
    [[ $status =~ ^[45] ]] || fail "the preflight got $status"
    ! grep -qi '^access-control-allow' "$work/headers" || fail "a CORS grant: $(cat "$work/headers")"
    got=$(python3 "$client" ws-origin "$port" "$foreign")
    [ "$got" != 101 ] || fail "the push channel upgraded for $foreign"
    got=$(python3 "$client" ws-origin "$port" "$own")
    [ "$got" = 101 ] || fail "the push channel refused its own page: $got"
    stop_serve TERM
}

run_case() {
    local n=$1
    case $n in
    origin_rebinding)  case_origin_rebinding ;;
    origin_foreign)    case_origin_foreign ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

case ${1:-} in
origin_rebinding) in_network "$1" "$only_loopback" ;;
esac

main send "$@"
