#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end, usbprint-serve on the virtual printer over 127.0.0.1, as a slicer drives it:
# who may ask: the API key and where it is taken, the Host header, the key file, the
# passive login, and pairing a phone with --pair.
#   serve-keys.sh CASE      run one case (the table in run_case)
#   serve-keys.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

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

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    login)             case_login ;;
    # Pairing: LISTEN HOSTS... (LOCAL: the machine's .local name)
    pair_default)      pair_case - 127.0.0.1 '[::1]' ;;
    pair_inet)         pair_case 127.0.0.1 127.0.0.1 ;;
    pair_any_inet)     pair_case 0.0.0.0 192.0.2.10 LOCAL 127.0.0.1 ;;
    pair_any_inet_six) pair_case :: 192.0.2.10 '[2001:db8::10]' LOCAL 127.0.0.1 '[::1]' ;;
    pair_foreign)      case_pair_foreign ;;
    # Who may ask
    key_missing)       key_case 403 ;;
    key_wrong)         key_case 403 -H 'X-Api-Key: 0123456789abcdef0123456789abcdef' ;;
    key_in_url)        case_key_in_url ;;
    bearer)            case_bearer ;;
    foreign_host)      case_foreign_host ;;
    key_file)          case_key_file ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

# The pairing rows on wildcards list the addresses of a namespace of their own: loopback, and on
# a veth an IPv4, an IPv6 and a link-local address that browsers cannot use.
case ${1:-} in
pair_any_inet | pair_any_inet_six)
    in_network "$1" "$veth && ip addr add 2001:db8::10/64 dev v0 nodad &&
        ip addr add fe80::10/64 dev v0 nodad && $veth_up"
    ;;
esac

main send "$@"
