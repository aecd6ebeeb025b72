#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end: what the window tells the desktop. The built usbprint on the virtual printer, as in
# e2e.sh, with private session and system buses whose notification server and logind are
# python3-dbusmock's (tests/desktop/private-buses.sh).
#   desktop.sh CASE        run one case, e.g. desktop.sh finished
#   desktop.sh --list      print the case names
# USBPRINT, VIRTUAL_PRINTER and WM_CLOSE name the binaries. KEEP_E2E=1 keeps the work folder.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
buses=$here/../desktop/private-buses.sh
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$here/lib.sh"

INHIBITOR=$'sleep\tusbprint\tSending a print job to the printer\tblock'
HINTS_FINISHED='{"category": "transfer.complete", "desktop-entry": "usbprint", "urgency": 1}'
HINTS_TRANSFER='{"category": "transfer.error", "desktop-entry": "usbprint", "urgency": 1}'
HINTS_DEVICE='{"category": "device.error", "desktop-entry": "usbprint", "urgency": 1}'
HINTS_PAUSED='{"category": "device.error", "desktop-entry": "usbprint", "urgency": 2}'

# notify_line REPLACES SUMMARY BODY HINTS: a Notify call as the mock logs it
notify_line() {
    printf 'Notify "USB接続印刷" %s "usbprint" "%s" "%s" [] %s -1' "$1" "$2" "$3" "$4"
}

# check_notified LINE...: the Notify calls of the run are exactly these (extended regexes)
check_notified() {
    local -a got
    mapfile -t got < <("$buses" notify-calls)
    [ "${#got[@]}" -eq $# ] || fail "$(printf '%s\n' "${got[@]}") are ${#got[@]} notifications, want $#"
    local i=0 want
    for want in "$@"; do
        [[ ${got[$i]} =~ ^${want}$ ]] || fail "notification $((i + 1)): '${got[$i]}', want '$want'"
        i=$((i + 1))
    done
}

# An ERE that matches the text as it is.
literal() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|/]/\\&/g'; }

inhibitors_are() { [ "$("$buses" inhibitors)" = "$1" ]; }

case_finished() {
    outcome received=job polls=2 log='Send file success ' stdout=ok \
        -- --states NotPrintFinished,PrintFinished
    # The print began at the first state and took seconds here.
    check_notified "$(literal 'Notify "USB接続印刷" 0 "usbprint" "印刷完了" "temp.gcode: 印刷が完了しました（')[0-9]{2}:[0-9]{2} 開始、所要時間 [0-9]+ 秒）。$(literal "\" [] $HINTS_FINISHED -1")"
}

# The slicer's estimate goes beside the time the print took.
case_finished_estimate() {
    outcome first=';TIME:3600' received=job polls=2 log='Send file success ' stdout=ok \
        -- --states NotPrintFinished,PrintFinished
    check_notified "$(literal 'Notify "USB接続印刷" 0 "usbprint" "印刷完了" "temp.gcode: 印刷が完了しました（')[0-9]{2}:[0-9]{2} 開始、所要時間 [0-9]+ 秒）。 $(literal "スライサーの見積もりは 1 時間 0 分 でした。\" [] $HINTS_FINISHED -1")"
}

case_stopped() {
    outcome received=job polls=1 log='Send file success ' stdout=ok -- --states PrintStop
    check_notified "$(literal "$(notify_line 0 印刷中止 'temp.gcode: プリンターで印刷が中止されました。' "$HINTS_TRANSFER")")"
}

# A pause needs the user; the later end replaces its bubble, and a pause polled twice is told once.
case_one_bubble() {
    outcome received=job polls=4 log='Send file success ' stdout=ok \
        -- --states NotPrintFinished,PrintPause,PrintPause,PrintFinished
    check_notified \
        "$(literal "$(notify_line 0 一時停止 'temp.gcode: プリンターで一時停止されています。再開はプリンターで行ってください。' "$HINTS_PAUSED")")" \
        "$(literal 'Notify "USB接続印刷" 1 "usbprint" "印刷完了" "temp.gcode: 印刷が完了しました（').*$(literal "\" [] $HINTS_FINISHED -1")"
}

# failure [size=N] received=WHAT log=LINE summary=TEXT body=TEXT hints=JSON
#     [-- PRINTER-OPTIONS...]
# A send that fails (outcome, no poll) and the one bubble that says why.
failure() {
    fields 'size=50000 received log summary body hints' "$@"
    local summary=${field[summary]} body=${field[body]} hints=${field[hints]}
    outcome size="${field[size]}" received="${field[received]}" polls=0 log="${field[log]}" \
        stdout=any -- "${rest[@]}"
    check_notified "$(literal "$(notify_line 0 "$summary" "temp.gcode: $body" "$hints")")"
}

# The upload holds the sleep lock from the press until its end, and only then.
case_sleep_lock() {
    make_job 3000000 "$job"
    start_usbprint '' --urb-delay 20 --states NotPrintFinished
    t_press=$(now)
    press_ok
    wait_for 30 "the upload" in_trace ' DATA '
    # The lock is asked for at the press; its reply may come a moment after the first chunk.
    wait_for 10 "the sleep lock during the upload" inhibitors_are "$INHIBITOR"
    ! in_log 'Send file success ' || fail "the sleep lock came only after the upload"
    wait_for 60 "the end of the upload" in_log 'Send file success '
    # The printer prints on until the window closes: a lock that went only with the program would
    # never be seen gone here.
    wait_for 30 "the lock to go with the upload" inhibitors_are ''
    wait_for 30 "a poll" in_trace ' POLL 2 '
    inhibitors_are '' || fail "a sleep lock while the printer prints"
    [ "$("$buses" count-calls system Inhibit)" -eq 1 ] || fail "more than one Inhibit call"
    close_window
    wait_exit 15
}

inhibit_asked() { [ "$("$buses" count-calls system Inhibit)" -ge 1 ]; }

# The upload broke off, or the window was closed mid-upload: the lock goes at once, while the
# program still runs (after a close, a slow chunk keeps it for seconds).
case_sleep_lock_failed_upload() {
    make_job 3000000 "$job"
    start_usbprint '' --urb-delay 20 --short-write 70
    press_ok
    wait_for 30 "the upload" in_trace ' DATA '
    # The upload breaks off after a second or so: on a slow machine the lock's reply may come
    # after that, so the case proves it was asked for and given back, whenever it came.
    wait_for 60 "the failure" in_log 'Send file fail '
    wait_for 60 "the sleep lock asked for" inhibit_asked
    wait_for 30 "the lock to go with the failure" inhibitors_are ''
    ! app_gone || fail "the program ended by itself"
    close_window
    wait_exit 15
}

case_sleep_lock_closed_mid_upload() {
    make_job 3000000 "$job"
    # A chunk takes about 9.6 s, inside the transfer's timeout: after the close the program waits
    # for the one in flight, and the lock must be gone while it still runs.
    start_usbprint '' --urb-delay 150
    press_ok
    wait_for 30 "the upload" in_trace ' DATA '
    wait_for 30 "the sleep lock during the upload" inhibitors_are "$INHIBITOR"
    close_window
    wait_for 30 "the lock to go with the close" inhibitors_are ''
    sender_started || fail "the lock went only with the program"
    wait_exit 30
}

# The launcher's bar rises with a slowed upload, at most once per percent, and goes at its end.
case_launcher() {
    outcome size=$((5 * CHUNK + 128)) received=job polls=1 log='Send file success ' stdout=ok \
        -- --urb-delay 3
    local updates
    updates=$("$buses" launcher-updates)
    awk '
        function bad(m) { print m; exit 1 }
        $1 != "application://usbprint.desktop" { bad("update for " $1) }
        $NF == "progress-visible=false" { hidden = NR; next }
        {
            if (hidden) bad("shown again after the end: " $0)
            if ($3 != "progress-visible=true") bad("not shown: " $0)
            split($2, p, "="); if (p[2] + 0 <= last) bad("progress does not rise: " $0)
            last = p[2] + 0; n++
        }
        END { if (!hidden || hidden != NR) bad("no end"); if (last != 1) bad("ends at " last)
              if (n < 3 || n > 101) bad(n " updates") }' <<<"$updates" ||
        fail "launcher updates: $updates"
}

# A notification server that never answers changes nothing the window does, nor its pace: the
# window's own happy path, on these buses.
case_silent_notifications() { bash "$here/e2e.sh" happy_path; }

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    finished) case_finished ;;
    finished_estimate) case_finished_estimate ;;
    stopped) case_stopped ;;
    one_bubble) case_one_bubble ;;
    no_printer) failure received=nothing log='Device open faile ' summary=送信失敗 \
        body='プリンターが見つかりません。USB ケーブルと電源を確かめてください。' \
        hints="$HINTS_DEVICE" -- --no-printer ;;
    claim_refused) failure received=nothing log='Send file fail ' summary=送信失敗 \
        body='プリンターは見つかりましたが、使用を拒否されました（could not claim interface 0: Operation not permitted）。README の「Troubleshooting: the printer is attached but refused」をご覧ください。' \
        hints="$HINTS_DEVICE" -- --refuse-claim EPERM ;;
    answer_other) failure received=empty log='Send file fail ' summary=送信失敗 \
        body='プリンターが予期しない応答をしました: 「xx」' hints="$HINTS_TRANSFER" -- --answer xx ;;
    answer_timeout) failure received=empty log='Send file fail ' summary=送信失敗 \
        body='プリンターがジョブの通知に 10 秒以内に応答しませんでした。' hints="$HINTS_TRANSFER" \
        -- --hang answer --faketime x20 ;;
    job_missing) failure size=- received=nothing log='File open fail ' summary=ファイルが開けません \
        body="ジョブファイルを開けません: $job" hints="$HINTS_TRANSFER" ;;
    lost_contact) failure received=job log='Send file success |Connection lost ' \
        summary=接続が切れました body='プリンターが状態の問い合わせに応答しなくなりました。' \
        hints="$HINTS_DEVICE" -- --urb-error EPIPE:7 ;;
    sleep_lock) case_sleep_lock ;;
    sleep_lock_failed_upload) case_sleep_lock_failed_upload ;;
    sleep_lock_closed_mid_upload) case_sleep_lock_closed_mid_upload ;;
    launcher) case_launcher ;;
    silent_notifications) case_silent_notifications ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

# The case runs on private buses with mocked services, this script again inside them.
if [ $# -eq 1 ] && [ "$1" != --list ] && [ -z "${PRIVATE_BUSES_DIR:-}" ]; then
    services=(--notifications --logind)
    [ "$1" = silent_notifications ] && services=(--silent-notifications --logind)
    exec "$buses" "${services[@]}" -- bash "$0" "$1"
fi
main window "$@"
