#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end, usbprint-serve on the virtual printer over 127.0.0.1, as a slicer drives it:
# where the server listens and how it holds its connections: the addresses it takes and
# refuses, pooled and bounded connections, the advertisement on the network.
#   serve-listen.sh CASE      run one case (the table in run_case)
#   serve-listen.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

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
    got=$(python3 "$client" bound "$port" "$key" 512 "$job")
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
    wait_for 60 "the first advertisement to go" now_true '[ "$("$buses" avahi-services | cut -f1)" = "$name #2" ]'
    kill -TERM "$(pid_under "$second")"
    wait "$second" || fail "the second server's exit: $(cat "$work/2stderr")"
    wait_for 60 "the second advertisement to go" now_true '[ -z "$("$buses" avahi-services)" ]'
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

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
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
    pooled)            case_pooled ;;
    connection_bound)  case_connection_bound ;;
    advertised)        case_advertised ;;
    loopback_unadvertised) case_loopback_unadvertised ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

case ${1:-} in
# Listening on every address of a network namespace that has only its loopback.
listen_beyond | listen_any_inet | listen_any_inet_six) in_network "$1" "$only_loopback" ;;
# An address beyond loopback in a network namespace of its own, on private buses.
advertised) in_network advertised "$veth && $veth_up" --avahi ;;
loopback_unadvertised) on_buses loopback_unadvertised --avahi ;;
esac

main send "$@"
