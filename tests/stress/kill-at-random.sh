#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# usbprint-serve killed with SIGKILL at random byte offsets of an upload it receives, then
# started again on the same jobs folder: the folder holds only whole jobs, each with the bytes of
# one upload of its name (the older job whole until the new one has replaced it, the new one
# once its upload was answered), the library lists them so, and no temporary is left in the
# folder or held open.
#   kill-at-random.sh [--named] [ROUNDS]   ROUNDS kills (default $STRESS_ROUNDS, else 5)
#   --named   the jobs folder on a file system that makes no unnamed files (bindfs in a mount
#             namespace of its own; root only), so that kills leave temporaries for the restart
# STRESS_SEED (default: the time) seeds the offsets and sizes and is logged. USBPRINT_SERVE,
# USBPRINT_SEND and VIRTUAL_PRINTER name the binaries, by default those in build/.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
named=
if [ "${1:-}" = --named ]; then
    named=1
    shift
    if [ -z "${USBPRINT_OWN_MOUNTS:-}" ]; then
        if [ "$(id -u)" -ne 0 ] || ! command -v bindfs >/dev/null || ! unshare -m true 2>/dev/null; then
            echo "SKIP: --named needs root, bindfs and a mount namespace of its own" >&2
            exit 77
        fi
        USBPRINT_OWN_MOUNTS=1 exec unshare -m --propagation private bash "$0" --named "$@"
    fi
fi
# shellcheck source=serve-stress.sh source-path=SCRIPTDIR
source "$here/serve-stress.sh"

rounds=${1:-${STRESS_ROUNDS:-5}}
seed=${STRESS_SEED:-$(date +%s)}
log "seed $seed, $rounds kills${named:+ with named temporaries}"
RANDOM=$seed
setup send
if [ -n "$named" ]; then
    mkdir -p "$work/store" "$work/home/.local/share"
    bindfs "$work/store" "$work/home/.local/share" || fail "cannot mount bindfs"
    # shellcheck disable=SC2034 # lib.sh's cleanup unmounts it
    mounted=$work/home/.local/share
fi
name=part.gcode

# held_size: the bytes of the upload the server has in its file so far; fails when it holds none.
held_size() {
    local fd
    fd=$(held_temporaries | head -n 1)
    [ -n "$fd" ] && stat -L -c %s "$fd" 2>/dev/null
}

# reached BYTES: the server has received that many bytes of the file (seen is set to how many),
# or the upload is over (seen=over).
reached() {
    local size
    if size=$(held_size) && [ "$size" -ge "$1" ]; then
        seen=$size
    elif ! kill -0 "$uploader" 2>/dev/null; then
        seen=over
    else
        return 1
    fi
}

# check_round N: after the restart, the name holds the older job or upload N, whole.
check_round() {
    local i=$1 listing size
    listing=$(ls -A "$jobs")
    [ "$listing" = "$name" ] || fail "round $i: the folder holds $(echo "$listing" | tr '\n' ' ')"
    if cmp -s "$jobs/$name" "$work/v$i"; then
        stored=$work/v$i
    elif [ "$(cat "$work/code")" = 201 ]; then
        fail "round $i: answered 201, but $name is not the upload"
    elif ! cmp -s "$jobs/$name" "$stored"; then
        fail "round $i: $name ($(stat -c %s "$jobs/$name") bytes) is neither the older job nor the new one"
    fi
    size=$(stat -c %s "$stored")
    api GET /api/files && expect 200
    check "[(f['name'], f['size']) for f in j['files']] == [('$name', $size)]"
    no_temporary
}

start_serve
make_job 2000000 "$work/v0"
api POST /api/files/local -F "file=@$work/v0;filename=$name" && expect 201
stored=$work/v0
middle=0 left=0
# With --named, rounds go on until a kill landed well inside a receive: on a busy machine every
# kill may come only once the upload is over, leaving no temporary to remove.
extra=20
# The upload's pace, in KiB/s: halved after each kill that came only near or after its end, so
# that on a busy machine the next kill has more of a receive to land in.
rate=4096
for ((i = 1; i <= rounds || (${named:-0} && left == 0 && i <= rounds + extra); i++)); do
    size=$((1000000 + RANDOM * 100))
    make_job "$size" "$work/v$i"
    # The first kill halfway, then anywhere from before the first byte to after the last.
    at=$((i == 1 ? size / 2 : RANDOM * size / 32767))
    echo 000 >"$work/code"
    curl -sS -o /dev/null -w '%{http_code}' --max-time 60 --limit-rate "${rate}K" \
        -H "X-Api-Key: $key" -F "file=@$work/v$i;filename=$name" \
        "http://127.0.0.1:$port/api/files/local" \
        >"$work/code" 2>/dev/null &
    uploader=$!
    seen=
    wait_for 30 "the server to receive $at bytes" reached "$at"
    kill -KILL "$(pid_under "$app_pid")"
    wait "$app_pid" || true
    wait "$uploader" || true
    # On a busy machine the kill may land later than it was aimed: after the upload's commit,
    # which the stored job then shows whole. Such a round counts as one that came after the end.
    if [ "$seen" != over ] && [ $((seen + 300000)) -lt "$size" ] && cmp -s "$jobs/$name" "$work/v$i" &&
        [ -z "$(named_temporaries)" ]; then
        seen=over
    fi
    if [ "$seen" = over ] || [ $((seen + 300000)) -ge "$size" ]; then
        [ "$rate" -le 256 ] || rate=$((rate / 2))
    else
        middle=$((middle + 1))
        # Where the file system makes no unnamed files, the temporary outlives its writer.
        if [ -n "$named" ]; then
            [ -n "$(named_temporaries)" ] ||
                fail "round $i: no temporary after the kill at $seen of $size bytes"
            left=$((left + 1))
        fi
    fi
    start_serve
    check_round "$i"
done
[ -z "$named" ] || [ "$left" -gt 0 ] || fail "none of $((i - 1)) kills came well inside a receive"
stop_serve TERM
unclaimed
log "PASS: $((i - 1)) kills, $middle of them well inside a receive${named:+, $left temporaries removed at the restart}"
