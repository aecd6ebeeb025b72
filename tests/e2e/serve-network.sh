#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: usbprint-serve against slow and hostile clients on loopback addresses, and a disk
# that is slow or fails, read from outside: statuses, the bytes a client had sent when its answer
# came, the connections the server closed, the push messages that kept coming.
#   serve-network.sh CASE      run one case (the table in run_case)
#   serve-network.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"
slow=$here/slow-clients.py

# A file part whose name is refused is answered as soon as its headers are read: most of a
# 200 MiB body is still unsent, and nothing is kept.
case_early_refusal() {
    start_serve
    local got
    got=$(python3 "$slow" early "$port" "$key" model.stl 200)
    read -r status sent total <<<"$got"
    [ "$status" = 415 ] || fail "model.stl got $got"
    [ "$sent" -lt $((total / 2)) ] || fail "answered after $sent of $total bytes"
    no_temporary
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
}

# Refusals that the head decides come before any 100 Continue: LENGTH STATUS.
expect_case() {
    start_serve
    [ "$(python3 "$slow" expect "$port" "$key" "$1")" = "$2" ] || fail "want $2 for $1 bytes"
}

# An upload under way reserves its length: on a small file system with room for one job, a
# second announced meanwhile gets 507 at its head, and the first is stored. Runs in a mount
# namespace of its own (root only).
case_reserved() {
    local data=$work/home/.local/share
    mkdir -p "$data"
    mount -t tmpfs -o size=8m usbprint-test "$data" || fail "cannot mount a small file system"
    mounted=$data
    start_serve
    make_job 5000000 "$job"
    python3 "$slow" hold "$port" "$key" "$job" "$work/go" >"$work/first" &
    local first=$!
    wait_for 30 "the first upload under way" grep -q holding "$work/first"
    wait_for 30 "its bytes on disk" receiving
    cp "$job" "$work/second.gcode"
    upload "$work/second.gcode" && expect 507
    touch "$work/go"
    wait "$first"
    [ "$(tail -1 "$work/first")" = 201 ] || fail "the first upload: $(cat "$work/first")"
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
    [ ! -e "$jobs/second.gcode" ] || fail "the second job was kept"
}

# A route that takes no body refuses one at once: METHOD PATH.
no_body_case() {
    start_serve
    local got
    got=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 30 -X "$1" -H "X-Api-Key: $key" \
        -H 'Content-Length: 60000' -H 'Expect:' --data-binary @/dev/null \
        "http://127.0.0.1:$port$2" || true)
    [ "$got" = 413 ] || fail "$1 $2 with a body: $got"
}

# A head of BYTES: STATUS and whether the server then closed, "STATUS closed|open".
head_case() {
    start_serve
    local got
    got=$(python3 "$slow" head "$port" "$key" "$1")
    [ "$got" = "$2" ] || fail "a head of $1 bytes got $got, want $2"
}

# A head sent a byte a second loses its connection; the server serves the others meanwhile.
case_slow_head() {
    start_serve
    python3 "$slow" slow-head "$port" 120 >"$work/slow" &
    local slow_pid=$!
    api GET /api/version && expect 200
    wait "$slow_pid"
    [ "$(cat "$work/slow")" = closed ] || fail "the slow head: $(cat "$work/slow")"
}

# 40 connections from one address, mid-request: the server closes the 8 past its bound of 32,
# and another address is served as ever.
case_per_address() {
    start_serve
    python3 "$slow" per-address "$port" 40 127.0.0.5 >"$work/closed" &
    local many=$!
    api GET /api/version && expect 200
    wait "$many"
    [ "$(cat "$work/closed")" = 8 ] || fail "closed $(cat "$work/closed") of 40, want 8"
}

# The attack: 127.0.0.2 to 127.0.0.11, 40 connections each (slow heads, slow bodies, push sockets
# that never authenticate), re-opened as they are closed. A key holder on 127.0.0.1 has every
# read answered, stores 8 MiB and hears its push socket.
case_attack() {
    start_serve
    local auth
    auth=usbprint:$(session)
    python3 "$slow" attack "$port" 45 &
    local attack=$!
    python3 "$client" ws "$port" "$auth" 40 >"$work/push" &
    local push=$!
    python3 "$slow" reader "$port" "$key" 30 >"$work/reads" &
    local reads=$!
    make_job 8388608 "$job"
    upload "$job" && expect 201
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
    wait_for 30 "the state on the push socket" grep -q '"current"' "$work/push"
    wait "$reads"
    read -r _ answered _ asked _ <<<"$(cat "$work/reads")"
    [ "$answered" -gt 0 ] && [ "$answered" = "$asked" ] || fail "reads: $(cat "$work/reads")"
    kill "$attack" "$push" 2>/dev/null || true
    wait "$attack" "$push" 2>/dev/null || true
}

# mount_disk MODE: the jobs folder on slow-sync-fs.py in MODE, in a mount namespace of its own;
# its slow calls wait until the case makes $work/release.
mount_disk() {
    local data=$work/home/.local/share
    mkdir -p "$data" "$work/disk"
    /usr/bin/python3 "$here/slow-sync-fs.py" "$work/disk" "$data" "$work/release" "$work/slowed" "$1" \
        2>"$work/fs.log" &
    holder=$!
    mounted=$data
    released=$work/release
    wait_for 10 "the slow file system" mountpoint -q "$data"
}

states() { grep -c '"current"' "$work/push"; }
more_states() { [ $(($(states) - $1)) -ge 2 ]; }

# push_watched: a key holder's push socket, its messages in $work/push, its first state come.
push_watched() {
    local auth
    auth=usbprint:$(session)
    python3 "$client" ws "$port" "$auth" 120 >"$work/push" &
    wait_for 30 "the first state" grep -q '"current"' "$work/push"
}

# loop_answers WHAT: while the disk is known to hold a WHAT, other requests are answered and the
# push channel keeps its tick; then the disk goes on.
loop_answers() {
    wait_for 30 "a $1 to block" test -e "$work/slowed"
    local before
    before=$(states)
    api GET /api/version && expect 200
    wait_for 30 "two more states" more_states "$before"
    touch "$work/release"
}

# Writes to the disk hang: the loop answers meanwhile, and the upload is stored whole.
case_slow_writes() {
    mount_disk write
    start_serve
    push_watched
    make_job 200000 "$job"
    curl -sS -o "$work/upload" -w '%{http_code}' --max-time 120 -H "X-Api-Key: $key" \
        -F "file=@$job" "http://127.0.0.1:$port/api/files/local" >"$work/code" &
    local uploader=$!
    loop_answers write
    wait "$uploader" || fail "the upload failed: $(cat "$work/upload")"
    [ "$(cat "$work/code")" = 201 ] || fail "the upload: $(cat "$work/code") $(cat "$work/upload")"
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
}

# Reads from the disk hang under a download: the loop answers meanwhile, and the download comes
# whole.
case_slow_reads() {
    touch "$work/release" # the upload's reads pass; the download's wait
    mount_disk read
    start_serve
    push_watched
    make_job 3000000 "$job"
    upload "$job" && expect 201
    rm "$work/release"
    rm -f "$work/slowed" # made by any read before
    curl -sS -o "$work/download" -w '%{http_code}' --max-time 120 -H "X-Api-Key: $key" \
        "http://127.0.0.1:$port/downloads/files/local/job.gcode" >"$work/code" &
    local downloader=$!
    loop_answers read
    wait "$downloader" || fail "the download failed"
    [ "$(cat "$work/code")" = 200 ] || fail "the download: $(cat "$work/code")"
    cmp -s "$work/download" "$job" || fail "the download differs"
}

# The folder will not sync after the rename: the job is in place, so the answer says stored,
# and the failure is logged.
case_folder_sync_fails() {
    mount_disk failing-folder-sync
    start_serve
    make_job 50000 "$job"
    upload "$job" && expect 201
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
    grep -q 'did not sync after storing job.gcode' "$work/stderr" || fail "not logged"
    no_temporary
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    early_refusal)     case_early_refusal ;;
    reserved)          case_reserved ;;
    # Before any 100 Continue: LENGTH STATUS
    expect_too_large)  expect_case 5000000000 413 ;;
    # A body where none is taken: METHOD PATH
    no_body_get)       no_body_case GET /api/version ;;
    no_body_page)      no_body_case POST / ;;
    # A head of BYTES: STATUS closed|open
    head_under)        head_case 8090 '200 open' ;;
    head_over)         head_case 8300 '431 closed' ;;
    head_huge)         head_case 65536 'closed closed' ;;
    slow_head)         case_slow_head ;;
    per_address)       case_per_address ;;
    attack)            case_attack ;;
    slow_writes)       case_slow_writes ;;
    slow_reads)        case_slow_reads ;;
    folder_sync_fails) case_folder_sync_fails ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

case ${1:-} in
# The small and the slow file systems are mounted where only their case sees them.
reserved) in_mounts reserved ;;
slow_writes | slow_reads | folder_sync_fails)
    [ -n "${USBPRINT_OWN_MOUNTS:-}" ] || /usr/bin/python3 -c 'import fusepy' 2>/dev/null ||
        skip "$1 needs python3-fusepy"
    in_mounts "$1"
    ;;
esac

main send "$@"
