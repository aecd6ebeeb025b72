#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end, usbprint-serve on the virtual printer over 127.0.0.1, as a slicer drives it:
# the app keys: how an app asks for a key of its own, as the slicers' and phones'
# clients do, and how the page, the command line and the desktop answer and revoke it.
#   serve-appkeys.sh CASE      run one case (the table in run_case)
#   serve-appkeys.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

# The app keys: how an app asks for a key of its own, as the slicers' and phones' clients do.
# ask NAME [CURL-ARGS...]: a request for a key, without one; token is its app_token.
ask() {
    local name=$1
    shift
    local body answer location
    # A plain name needs no escaping, nor an interpreter to do it.
    if [[ $name =~ ^[A-Za-z0-9\ ]+$ ]]; then
        body="{\"app\": \"$name\"}"
    else
        body=$(python3 -c 'import json, sys; print(json.dumps({"app": sys.argv[1]}))' "$name")
    fi
    # The token from the answer's Location at once: the request must be polled within 10 s.
    answer=$(curl -sS -o "$work/body" -D "$work/headers" -w '%{http_code} %header{location}' \
        --max-time 30 "$@" -H 'Content-Type: application/json' -d "$body" \
        "http://127.0.0.1:$port/plugin/appkeys/request")
    read -r status location <<<"$answer"
    token=
    [ "$status" != 201 ] || token=${location##*/}
}

# poll TOKEN: the app's poll, without a key.
poll() {
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 \
        "http://127.0.0.1:$port/plugin/appkeys/request/$1")
}

# keep_polled NAME: the app polls $token about every second in the background, as an app does
# while it waits, so that its request never expires however slow the machine; it stops at the
# first answer that is not 202. Each status goes to $work/poll-NAME, the last answer's body to
# $work/poll-NAME.body. One poller of serve-client.py's polls every app of the case.
keep_polled() {
    local name=$1
    : >"$work/poll-$name"
    mkdir -p "$work/polled"
    printf '%s\n' "$token" >"$work/polled/$name.new"
    mv "$work/polled/$name.new" "$work/polled/$name"
    if [ -z "${poller:-}" ]; then
        python3 "$client" keep-polled "$port" "$work/polled" "$(pid_under "$app_pid")" \
            >/dev/null 2>&1 </dev/null &
        poller=$!
        waited+=("$poller")
    fi
}

# poll_ended NAME: the poller of NAME has had its last answer.
poll_ended() { [ -n "$(grep -vx 202 "$work/poll-$1")" ]; }

# polled_until NAME STATUS: NAME's poller ends, within a generous time, on STATUS, having heard
# only 202 before it; its last answer is then in $work/body.
polled_until() {
    wait_for 60 "$1's poll to answer $2" poll_ended "$1"
    [ "$(grep -vx 202 "$work/poll-$1")" = "$2" ] || fail "$1's polls: $(tr '\n' ' ' <"$work/poll-$1")"
    cp "$work/poll-$1.body" "$work/body"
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

refused_app() { as_app "$1" /api/job && [ "$status" = 403 ]; }

# appkey_flow_case cli|page: probe, request, pending, allowed, the key in use everywhere the
# main key is, named in the log and as the current user; then revoked by the command line or
# by the page's route, and refused from then on.
appkey_flow_case() {
    start_serve
    local file=$work/home/.config/usbprint/app-keys.json own listed
    status=$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/plugin/appkeys/probe")
    expect 204
    ask Phone && expect 201
    keep_polled Phone
    [[ $token =~ ^[0-9a-f]{32,}$ ]] || fail "app_token $token"
    check "j['app_token'] == '$token'"
    grep -qix "location: /plugin/appkeys/request/$token"$'\r' "$work/headers" || fail "Location: $(cat "$work/headers")"
    wait_for 60 "the first poll" test -s "$work/poll-Phone"
    [ "$(head -n 1 "$work/poll-Phone")" = 202 ] || fail "the first poll: $(cat "$work/poll-Phone")"
    api GET /plugin/usbprint/appkeys && expect 200
    check 'len(j["pending"]) == 1' 'j["pending"][0]["app"] == "Phone"' \
        'j["pending"][0]["address"] == "127.0.0.1"' '0 < j["pending"][0]["expiresIn"] <= 300' 'j["apps"] == []'
    ! grep -qF "$token" "$work/body" || fail "the page sees the token"
    decide Phone true && expect 204
    polled_until Phone 200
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
    wait_for 60 "the revoked key refused" refused_app "$own"
    api GET /api/job && expect 200
    [ -z "$(serve_env --keys)" ] || fail "still listed"
    serve_env --revoke Phone 2>/dev/null && fail "--revoke of an app without a key succeeded"
    ! grep -qF -e "$own" -e "$token" "$work/stderr" || fail "a key or token in the log"
    stop_serve TERM
}

case_appkey_deny() {
    start_serve
    ask Slicer && expect 201
    keep_polled Slicer
    decide Slicer false && expect 204
    polled_until Slicer 404
    api GET /plugin/usbprint/appkeys && expect 200
    check 'j["pending"] == []' 'j["apps"] == []'
    api POST /plugin/usbprint/appkeys/decide -H 'Content-Type: application/json' -d '{"id": "0", "allow": true}' && expect 404
    stop_serve TERM
}

# Not polled: gone by itself; polled meanwhile: still pending. (How long each may wait is the
# unit test's, on a clock of its own.)
case_appkey_unpolled() {
    start_serve
    local forgotten
    ask Forgotten --interface 127.0.0.2 && expect 201
    forgotten=$token
    ask Kept && expect 201
    keep_polled Kept
    wait_for 120 "the unpolled request to expire" not_pending Forgotten
    poll "$forgotten" && expect 404
    api GET /plugin/usbprint/appkeys && expect 200
    check '[p["app"] for p in j["pending"]] == ["Kept"]'
    ! grep -vx 202 "$work/poll-Kept" || fail "the polled request: $(tr '\n' ' ' <"$work/poll-Kept")"
    stop_serve TERM
}

# not_pending NAME: the page lists no request of NAME's.
not_pending() {
    api GET /plugin/usbprint/appkeys && expect 200
    [ "$(field "'$1' in [p['app'] for p in j['pending']]")" = False ]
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
    keep_polled 1
    # One waits from that address already.
    ask Again && expect 429
    # Each from an address of its own, all kept polled, up to the bound of 32 waiting.
    for i in $(seq 2 32); do
        ask "App $i" --interface 127.0.0.$i && expect 201
        keep_polled "$i"
    done
    # A newcomer past the bound is refused. Where the machine was too slow to keep every app
    # polled within its 10 s, one has gone and the newcomer took its place: the list never holds
    # more than 32, and the next newcomer is tried.
    local n asked
    for n in $(seq 34 60); do
        ask "Newcomer $n" --interface "127.0.0.$n"
        asked=$status
        [ "$asked" != 201 ] || keep_polled "$n"
        api GET /plugin/usbprint/appkeys && expect 200
        check 'len(j["pending"]) <= 32'
        [ "$asked" = 201 ] || break
    done
    status=$asked
    expect 429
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
    python3 "$client" ws "$port" "$auth" 120 '' AppKeyDecided >"$work/push" &
    local watcher=$!
    wait_for 10 "the first state" grep -q '"current"' "$work/push"
    ask Phone && expect 201
    keep_polled Phone
    decide Phone false && expect 204
    wait "$watcher"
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
# hears; and a revoked app's key takes its sessions with it: its push socket is closed, while the
# main key's goes on.
case_appkey_revoke_push() {
    start_serve
    local own app_session main_session states
    ask Phone && expect 201
    keep_polled Phone
    decide Phone true && expect 204
    polled_until Phone 200
    own=$(field 'j["api_key"]')
    status=$(curl -sS -o "$work/body" -w '%{http_code}' --max-time 30 -H "X-Api-Key: $own" \
        -H 'Content-Type: application/json' -d '{"passive": true}' "http://127.0.0.1:$port/api/login")
    expect 200
    app_session=$(field 'j["name"] + ":" + j["session"]')
    main_session=$(session)
    python3 "$client" ws "$port" "$app_session" 300 >"$work/app-push" &
    local app_watch=$!
    python3 "$client" ws "$port" "usbprint:$main_session" 300 >"$work/main-push" &
    holder=$!
    wait_for 60 "the app's first state" grep -q '"current"' "$work/app-push"
    wait_for 60 "the main key's first state" grep -q '"current"' "$work/main-push"
    ask Other --interface 127.0.0.2 && expect 201
    keep_polled Other
    decide Other false && expect 204
    wait_for 60 "the main key's socket told of the answer" grep -q AppKeyDecided "$work/main-push"
    grep -q AppKeyRequested "$work/main-push" || fail "the main key's socket heard no request"
    ! grep -q AppKey "$work/app-push" || fail "an app heard of another app: $(grep AppKey "$work/app-push")"
    serve_env --revoke Phone || fail "--revoke"
    wait_for 60 "the app's push socket closed" bash -c "! kill -0 $app_watch 2>/dev/null"
    grep -q '^closed ' "$work/app-push" || fail "the app's socket was not closed by the server"
    # The main key's socket still hears the states.
    states=$(grep -c '"current"' "$work/main-push")
    wait_for 60 "two more states on the main key's socket" states_beyond $((states + 1)) "$work/main-push"
    ! grep -q '^closed ' "$work/main-push" || fail "the main key's socket was closed"
    stop_serve TERM
}

# states_beyond N FILE: the push socket recording into FILE has had more than N states.
states_beyond() { [ "$(grep -c '"current"' "$2")" -gt "$1" ]; }

# appkey_desktop_case allow|deny|page|none: the request asked on the desktop too, on private
# buses: answered there (allow, deny) or on the page, which takes the bubble away; a
# notification service without buttons (none) is shown nothing, and the page answers.
appkey_desktop_case() {
    local buses=$here/../desktop/private-buses.sh answer=$1
    start_serve
    ask Phone && expect 201
    keep_polled Phone
    if [ "$answer" = none ]; then
        wait_for 60 "the service's capabilities asked" \
            now_true '[ "$("$buses" count-calls session GetCapabilities)" -ge 1 ]'
        decide Phone true && expect 204
        polled_until Phone 200
        [ -z "$("$buses" notify-calls)" ] || fail "a bubble without buttons: $("$buses" notify-calls)"
        stop_serve TERM
        return
    fi
    wait_for 60 "the question on the desktop" sh -c "'$buses' notify-calls | grep -q 'asks to use'"
    local shown
    shown=$("$buses" notify-calls)
    [[ $shown == *'"Phone asks to use this printer"'*'127.0.0.1'*'["allow", "Allow", "deny", "Deny"]'* ]] ||
        fail "the bubble: $shown"
    case $answer in
    allow | deny)
        "$buses" press-action 1 "$answer"
        if [ "$answer" = allow ]; then
            polled_until Phone 200
        else
            polled_until Phone 404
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
        wait_for 60 "the bubble taken away" \
            now_true '[ "$("$buses" count-calls session CloseNotification)" = 1 ]'
        polled_until Phone 200
        ;;
    esac
    stop_serve TERM
}

# One waiting request per client, even once its rate allows another; answered, it may ask again.
case_appkey_one_per_client() {
    start_serve
    local token first i
    ask First --interface 127.0.0.2 && expect 201
    first=$token
    # Past the rate, still waiting: polled, so that it does not expire meanwhile.
    for i in 1 2 3 4 5 6; do
        poll "$first" && expect 202
        sleep 2
    done
    ask Second --interface 127.0.0.2 && expect 429
    grep -q 'waits for an answer already' "$work/body" || fail "the reason: $(cat "$work/body")"
    poll "$first" && expect 202
    decide First false && expect 204
    ask Second --interface 127.0.0.2 && expect 201
    stop_serve TERM
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    # App keys: HOW-REVOKED
    appkey_flow_cli)   appkey_flow_case cli ;;
    appkey_revoke_push) case_appkey_revoke_push ;;
    appkey_flow_page)  appkey_flow_case page ;;
    appkey_deny)       case_appkey_deny ;;
    appkey_unpolled)   case_appkey_unpolled ;;
    appkey_bounds)     case_appkey_bounds ;;
    appkey_one_per_client) case_appkey_one_per_client ;;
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

# The desktop rows, on private buses with a notification service with buttons, or (no_actions)
# without.
case ${1:-} in
appkey_desktop_no_actions) on_buses "$1" --notifications ;;
appkey_desktop_*) on_buses "$1" --action-notifications ;;
esac

main send "$@"
