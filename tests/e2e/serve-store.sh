#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end, usbprint-serve on the virtual printer over 127.0.0.1, as a slicer drives it:
# uploads and the job store: downloads, thumbnails, the forms refused and the bodies
# broken, the size and space bounds, a slow disk, the names kept inside the jobs folder.
#   serve-store.sh CASE      run one case (the table in run_case)
#   serve-store.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

# A stored job comes back byte for byte; a missing one is 404, no key is 403, and no name reaches
# outside the jobs folder.
case_download() {
    start_serve
    make_job 3000000 "$work/my part.gcode"
    upload "$work/my part.gcode" && expect 201
    api GET '/downloads/files/local/my%20part.gcode' && expect 200
    cmp -s "$work/body" "$work/my part.gcode" || fail "the download differs"
    # Twice on one connection, with its length and type: the first download ends its exchange.
    local connects
    connects=$(curl -sS -D "$work/heads" -H "X-Api-Key: $key" -w '%{num_connects} ' \
        -o "$work/first" "http://127.0.0.1:$port/downloads/files/local/my%20part.gcode" \
        -o "$work/second" "http://127.0.0.1:$port/downloads/files/local/my%20part.gcode")
    [ "$connects" = '1 0 ' ] || fail "connections made for two downloads: $connects"
    cmp -s "$work/first" "$work/my part.gcode" && cmp -s "$work/second" "$work/my part.gcode" ||
        fail "a download on a kept connection differs"
    [ "$(grep -ci '^content-length: 3000000' "$work/heads")" = 2 ] &&
        [ "$(grep -ci '^content-type: application/octet-stream' "$work/heads")" = 2 ] ||
        fail "the downloads' heads: $(cat "$work/heads")"
    api GET /downloads/files/local/none.gcode && expect 404
    status=$(curl -sS -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port/downloads/files/local/my%20part.gcode")
    expect 403
    local path
    for path in '/downloads/files/local/..%2F..%2F..%2F.config%2Fusbprint%2Fapi-key' \
        '/downloads/files/local/../../../.config/usbprint/api-key' \
        '/downloads/files/local/%2E%2E/%2E%2E/%2E%2E/.config/usbprint/api-key'; do
        api GET "$path" --path-as-is
        [[ $status == 4* ]] || fail "$path: $status"
        ! grep -qF "$key" "$work/body" || fail "$path served the key"
    done
}

# The slicer's thumbnail: listed with the job as the thumbnail plugins list it, served behind
# the key byte for byte with its type, and gone with the job it belongs to, whether the job is
# deleted or replaced by one without.
thumbnail_data=$here/../data/thumbnail
thumbnails() { find "$jobs/.thumbnails" -type f 2>/dev/null; }

case_thumbnail() {
    start_serve
    local png=$work/expected.png jpeg=$work/expected.jpg
    # The largest block of the real export, decoded apart from the server.
    python3 - "$thumbnail_data/prusa-2.1-mini-head.gcode" "$png" <<'PY'
import base64, re, sys
text = open(sys.argv[1]).read()
data = re.search(r"; thumbnail begin 220x124 \d+\n(.*?); thumbnail end", text, re.S).group(1)
open(sys.argv[2], "wb").write(base64.b64decode(data.replace("; ", "").replace("\n", "")))
PY
    cp "$thumbnail_data/cube-300.jpg" "$jpeg"
    { cat "$thumbnail_data/prusa-2.1-mini-head.gcode" && head -c 2000000 /dev/urandom; } >"$work/cube 1.gcode"
    make_job 50000 "$work/plain.gcode"
    upload "$work/cube 1.gcode" && expect 201
    upload "$work/plain.gcode" && expect 201
    api GET /api/files && expect 200
    check '[f["name"] for f in j["files"] if "thumbnail" in f or "thumbnail_src" in f] == ["cube 1.gcode"]'
    api GET /api/files/local/cube%201.gcode && expect 200
    check 'j["thumbnail"].startswith("plugin/usbprint/thumbnail/cube%201.gcode?")' \
        'j["thumbnail_src"] == "usbprint"'
    local url
    url=$(field 'j["thumbnail"]')
    api GET "/$url" && expect 200
    cmp -s "$work/body" "$png" || fail "the thumbnail differs from the job's 220x124 PNG"
    grep -qix $'content-type: image/png\r' "$work/headers" || fail "not image/png: $(cat "$work/headers")"
    status=$(curl -sS -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port/$url")
    expect 403
    api GET /plugin/usbprint/thumbnail/plain.gcode && expect 404
    api GET /plugin/usbprint/thumbnail/..%2F..%2F.config%2Fusbprint%2Fapi-key && expect 404
    [ "$(thumbnails | wc -l)" = 1 ] || fail "kept: $(thumbnails)"

    # Replaced by an OrcaSlicer job with JPEGs, then by one without: each time the picture
    # is the new job's, and the old one is gone from the disk.
    { cat "$thumbnail_data/orca-jpg-head.gcode" && head -c 50000 /dev/urandom; } >"$work/cube 1.gcode"
    upload "$work/cube 1.gcode" && expect 201
    api GET /api/files/local/cube%201.gcode && expect 200
    [ "$(field 'j["thumbnail"]')" != "$url" ] || fail "the same URL for another picture"
    api GET "/$(field 'j["thumbnail"]')" && expect 200
    cmp -s "$work/body" "$jpeg" || fail "the thumbnail differs from the job's 300x300 JPEG"
    grep -qix $'content-type: image/jpeg\r' "$work/headers" || fail "not image/jpeg: $(cat "$work/headers")"
    [ "$(thumbnails | wc -l)" = 1 ] || fail "kept: $(thumbnails)"
    make_job 50000 "$work/cube 1.gcode"
    upload "$work/cube 1.gcode" && expect 201
    api GET /api/files/local/cube%201.gcode && expect 200
    check '"thumbnail" not in j and "thumbnail_src" not in j'
    api GET "/$url" && expect 404
    [ -z "$(thumbnails)" ] || fail "left behind: $(thumbnails)"

    { cat "$thumbnail_data/prusa-2.5-mk3s-head.gcode" && head -c 50000 /dev/urandom; } >"$work/cube 1.gcode"
    upload "$work/cube 1.gcode" && expect 201
    [ "$(thumbnails | wc -l)" = 1 ] || fail "kept: $(thumbnails)"
    api DELETE /api/files/local/cube%201.gcode && expect 204
    [ -z "$(thumbnails)" ] || fail "left behind: $(thumbnails)"
    api GET /api/files && expect 200
    check '[f["name"] for f in j["files"]] == ["plain.gcode"]'
    stop_serve TERM
}

# refusal_case STATUS SIZE FILE-NAME [FORM-FIELDS...]: refused, nothing kept, nothing sent.
refusal_case() {
    local want=$1 size=$2 name=$3
    shift 3
    start_serve
    make_job "$size" "$work/$name"
    if [ "$name" = - ]; then
        api POST /api/files/local -F print=true
    else
        upload "$work/$name" "$@"
    fi
    expect "$want"
    field 'j["error"]' >/dev/null || fail "no error text"
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
    unclaimed
}

# overflow_case FIELD SIZE TAIL: a raw form whose field FIELD of SIZE bytes fills libwebsockets'
# form buffer to within a partial delimiter, then TAIL: "near" (the delimiter less its last
# byte, then more bytes) or "file" (the file part at once). 400, nothing kept, and the server
# takes the next upload whole: a server that crashed or wrote past a buffer fails here.
overflow_case() {
    local name=$1 size=$2 tail=$3 b=------------------------d74496d66958873e
    start_serve --states PrintFinished
    make_job 50000 "$job"
    {
        printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n' "$b" "$name"
        head -c "$size" /dev/zero | tr '\0' "${name:0:1}"
        if [ "$tail" = near ]; then
            printf '\r\n--%sZ' "${b%?}"
            head -c 3000 /dev/zero | tr '\0' Z
        fi
        printf '\r\n--%s\r\nContent-Disposition: form-data; name="file"; filename="big.gcode"\r\n\r\n' "$b"
        cat "$job"
        printf '\r\n--%s--\r\n' "$b"
    } >"$work/form"
    api POST /api/files/local --data-binary "@$work/form" \
        -H "Content-Type: multipart/form-data; boundary=$b" || fail "no answer: the server is gone"
    expect 400
    [ "$(field 'j["error"]')" = "the form field \"$name\" is longer than 1 KiB" ] ||
        fail "the reason: $(cat "$work/body")"
    no_temporary
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
    upload "$job" print=true && expect 201
    wait_for 30 "the print" in_trace ' REPLY "PrintFinished"'
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
    stop_serve TERM
    check_received job 50000
}

case_too_large() {
    start_serve
    [ "$(python3 "$client" huge "$port" "$key")" = 413 ] || fail "a 5 GiB body was not refused"
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
}

# A jobs folder on a small file system of its own: a body longer than the free space is refused
# at its headers, and nothing is kept. Runs in a mount namespace of its own (root only).
case_no_space() {
    local data=$work/home/.local/share
    mkdir -p "$data"
    mount -t tmpfs -o size=4m usbprint-test "$data" || fail "cannot mount a small file system"
    mounted=$data
    start_serve
    make_job 6000000 "$job"
    upload "$job" print=true && expect 507
    field 'j["error"]' | grep -q 'Insufficient storage' || fail "the reason: $(cat "$work/body")"
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
    make_job 50000 "$work/small.gcode"
    upload "$work/small.gcode" && expect 201
    stop_serve TERM
    unclaimed
}

# A slow disk: while a job goes to disk there (each sync held until the case lets it go), other
# requests and the push channel are served as ever, and the upload is answered only once its job
# is stored, whole. The
# jobs folder is on a file system of its own, in a mount namespace of its own (root only).
case_slow_disk() {
    local data=$work/home/.local/share before uploader
    mkdir -p "$data" "$work/disk"
    /usr/bin/python3 "$here/slow-sync-fs.py" "$work/disk" "$data" "$work/release" "$work/syncing" \
        2>"$work/fs.log" &
    holder=$!
    mounted=$data
    wait_for 60 "the slow file system" mountpoint -q "$data"
    start_serve
    python3 "$client" ws "$port" "usbprint:$(session)" 300 >"$work/push" &
    wait_for 60 "the first state" grep -q '"current"' "$work/push"
    make_job 2000000 "$job"
    curl -sS -o "$work/upload" -w '%{http_code}' --max-time 300 -H "X-Api-Key: $key" \
        -F "file=@$job" "http://127.0.0.1:$port/api/files/local" >"$work/code" &
    uploader=$!
    wait_for 60 "the job to go to disk" test -e "$work/syncing"
    # shellcheck disable=SC2034 # read by now_true
    before=$(grep -c '"current"' "$work/push")
    # The sync cannot end before the release: whatever is answered meanwhile did not wait for it.
    api GET /api/version && expect 200
    wait_for 60 "two states on the push channel during the sync" \
        now_true '[ $(($(grep -c "\"current\"" "$work/push") - before)) -ge 2 ]'
    kill -0 "$uploader" 2>/dev/null || fail "the upload was answered before its job was on disk"
    touch "$work/release"
    wait "$uploader" || fail "the upload failed: $(cat "$work/upload")"
    [ "$(cat "$work/code")" = 201 ] || fail "the upload: $(cat "$work/code") $(cat "$work/upload")"
    cmp -s "$jobs/job.gcode" "$job" || fail "the stored job differs"
    no_temporary
}

case_length_required() {
    start_serve
    make_job 5000 "$job"
    api POST /api/files/local -H 'Transfer-Encoding: chunked' -F "file=@$job" && expect 411
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
}

# The name: its last component only, never outside the folder.
case_name_confined() {
    start_serve
    make_job 5000 "$job"
    api POST /api/files/local -F "file=@$job;filename=../../escape.gcode" && expect 201
    check 'j["files"]["local"]["name"] == "escape.gcode"'
    [ -f "$jobs/escape.gcode" ] || fail "not stored"
    [ ! -e "$work/home/.local/escape.gcode" ] || fail "escaped"
    api POST /api/files/local -F "file=@$job;filename=.." && expect 400
}

# A body cut off half-way, or stalled past the idle time: nothing kept, nothing sent.
case_body_cut() {
    start_serve
    make_job 3000000 "$job"
    python3 "$client" cut "$port" "$key" "$job" 0.5
    # The server learns of the hang-up on a later turn of its loop, however busy the machine.
    wait_for 60 "the cut upload's temporary to go" temporaries_gone
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
    api GET /api/version && expect 200
    unclaimed
}

case_body_stalls() {
    start_serve
    make_job 300000 "$job"
    local got
    got=$(python3 "$client" stall "$port" "$key" "$job" 40)
    [ "$got" = closed ] || [[ $got == 4* ]] || fail "a stalled body got $got"
    no_temporary
    [ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
}

case_two_uploads() {
    start_serve
    make_job 3000000 "$work/one.gcode"
    make_job 2000000 "$work/two.gcode"
    [ "$(python3 "$client" two "$port" "$key" "$work/one.gcode" "$work/two.gcode")" = "201 201" ] ||
        fail "not both stored"
    cmp -s "$jobs/one.gcode" "$work/one.gcode" || fail "the first stored job differs"
    cmp -s "$jobs/two.gcode" "$work/two.gcode" || fail "the second stored job differs"
    no_temporary
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    download)          case_download ;;
    thumbnail)         case_thumbnail ;;
    # Refusals:        STATUS SIZE FILE-NAME FORM-FIELDS
    no_file_part)      refusal_case 400 0 - ;;
    empty_file)        refusal_case 400 0 empty.gcode print=true ;;
    not_a_job)         refusal_case 415 5000 part.stl print=true ;;
    # Fields to the edge of libwebsockets' form buffer: FIELD SIZE TAIL
    overflow_print)    overflow_case print 4094 near ;;
    overflow_path)     overflow_case path 4076 file ;;
    too_large)         case_too_large ;;
    no_space)          case_no_space ;;
    slow_disk)         case_slow_disk ;;
    length_required)   case_length_required ;;
    name_confined)     case_name_confined ;;
    # Broken bodies
    body_cut)          case_body_cut ;;
    body_stalls)       case_body_stalls ;;
    two_uploads)       case_two_uploads ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

case ${1:-} in
# The small file system of no_space is mounted where only this case sees it.
no_space) in_mounts no_space ;;
# slow_disk mounts its slow file system where only this case sees it.
slow_disk)
    [ -n "${USBPRINT_OWN_MOUNTS:-}" ] || /usr/bin/python3 -c 'import fusepy' 2>/dev/null ||
        skip "slow_disk needs python3-fusepy"
    in_mounts slow_disk
    ;;
esac

main send "$@"
