#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Screenshots for the user's guide: the real usbprint against the virtual printer, on a private
# Xvfb with a window manager, one PNG of the window per state into docs/screenshots/; then the
# tooltip of a failure, and a notification as a real notification server (dunst) on a private
# session bus shows it.
#   docs/make-screenshots.sh [BUILD-DIR]     BUILD-DIR defaults to build/
# Needs the packages xvfb, openbox, xdotool, imagemagick, fonts-noto-cjk, dunst and dbus-daemon.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${PRIVATE_BUSES_DIR:-}" ]; then
    # Buses of their own, so the notification never reaches the desktop this runs on.
    exec "$here/../tests/desktop/private-buses.sh" -- bash "$0" "$@"
fi
build=$(cd "${1:-$here/../build}" && pwd)
usbprint=$build/usbprint
printer=$build/tools/virtual-printer/virtual-printer
out=$here/screenshots
TITLE='USB接続印刷'
# Big enough that the upload takes several seconds, so the bar can be caught on its way.
SENDING_SIZE=$((96 * 1024 * 1024))

for tool in Xvfb openbox xdotool import dunst; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
for bin in "$usbprint" "$printer"; do
    [ -x "$bin" ] || { echo "$bin is not built" >&2; exit 2; }
done

work=$(mktemp -d /tmp/usbprint-shots.XXXXXX)
xvfb_pid='' wm_pid='' app_pid='' dunst_pid=''

stop_app() {
    if [ -n "$app_pid" ]; then
        # The virtual printer hands the signal on to usbprint.
        kill -TERM "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
        app_pid=
    fi
}

cleanup() {
    stop_app
    for pid in $dunst_pid $wm_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || continue
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Poll a condition for at most 60 s.
wait_for() {
    local what=$1 _
    shift
    for _ in $(seq 1200); do
        "$@" && return 0
        sleep 0.05
    done
    echo "timed out waiting for $what" >&2
    exit 1
}

# Conditions a shot waits for before it is taken.
in_trace() { grep -qF -- "$1" "$run/trace" 2>/dev/null; }
in_log() { grep -qF -- "$1" "$run/cwd/printLog.txt" 2>/dev/null; }
received_at_least() { [ "$(stat -c %s "$run/received" 2>/dev/null || echo 0)" -ge "$1" ]; }
mapped() { true; }
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

start_x() {
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    wait_for Xvfb test -s "$work/display"
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    wm_pid=$!
    wait_for openbox wm_running
}

notifications_served() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
        grep -q 'boolean true'
}

start_notifications() {
    dunst -config /dev/null >"$work/dunst.log" 2>&1 &
    dunst_pid=$!
    wait_for dunst notifications_served
}

# After a shot's condition: what to take. window: the window; tooltip: the window with the status
# label's tooltip; screen: the whole screen, as a notification shows on it.
take=window

# shot NAME JOB-SIZE PRESS CONDITION... -- PRINTER-OPTIONS...
# JOB-SIZE - leaves the job file missing; PRESS is yes or no.
shot() {
    local name=$1 size=$2 press=$3
    shift 3
    local -a condition=()
    while [ "$1" != -- ]; do
        condition+=("$1")
        shift
    done
    shift
    run=$work/$name
    mkdir -p "$run/home/.cura/Vantok" "$run/cwd" "$run/runtime"
    chmod 700 "$run/runtime"
    [ "$size" = - ] || head -c "$size" /dev/urandom >"$run/home/.cura/Vantok/temp.gcode"
    (
        cd "$run/cwd"
        exec env HOME="$run/home" XDG_RUNTIME_DIR="$run/runtime" QT_QPA_PLATFORM=xcb \
            DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system \
            LC_ALL=C.UTF-8 "$printer" --trace "$run/trace" --received "$run/received" "$@" \
            -- "$usbprint" >"$run/stdout" 2>"$run/stderr"
    ) &
    app_pid=$!
    local window
    window=$(timeout 30 xdotool search --sync --onlyvisible --name "^${TITLE}\$" | head -n 1)
    xdotool windowactivate --sync "$window"
    # The button holds the focus; a user presses Space or clicks it.
    [ "$press" = no ] || xdotool key space
    wait_for "$name: ${condition[*]}" "${condition[@]}"
    # Let the window repaint what it was just told.
    sleep 0.7
    case $take in
    window) import -window "$window" -frame "$out/$name.png" ;;
    tooltip)
        # The pointer rests on the status line until its tooltip shows.
        eval "$(xdotool getwindowgeometry --shell "$window")"
        xdotool mousemove $((X + 200)) $((Y + 110))
        sleep 2
        import -window root -crop "700x280+$((X - 10))+$((Y - 45))" +repage "$out/$name.png"
        ;;
    screen)
        sleep 1.5
        import -window root "$out/$name.png"
        ;;
    esac
    stop_app
    echo "$out/$name.png"
}

mkdir -p "$out"
start_x
shot ready 50000 no mapped -- --states PrintFinished
shot sending "$SENDING_SIZE" yes received_at_least $((SENDING_SIZE / 3)) -- --states PrintFinished
if received_at_least "$SENDING_SIZE"; then
    echo "the upload ended before the shot: raise SENDING_SIZE" >&2
    exit 1
fi
# The first poll's answer never comes, so "file sent" stays up until the read times out.
shot sent 50000 yes in_trace ' HANG ' -- --hang poll
shot printing 50000 yes in_trace 'REPLY "NotPrintFinished"' -- --states NotPrintFinished
shot paused 50000 yes in_trace 'REPLY "PrintPause"' -- --states NotPrintFinished,PrintPause
shot finished 50000 yes in_trace 'REPLY "PrintFinished"' -- \
    --states NotPrintFinished,PrintFinished
shot stopped 50000 yes in_trace 'REPLY "PrintStop"' -- --states NotPrintFinished,PrintStop
shot send-failed 50000 yes in_log 'Device open faile' -- --no-printer
take=tooltip shot failure-tooltip 50000 yes in_log 'Send file fail' -- --refuse-claim EPERM
start_notifications
take=screen shot notification 50000 yes in_trace 'REPLY "PrintFinished"' -- \
    --states NotPrintFinished,PrintFinished
shot no-job-file - yes in_log 'File open fail' -- --states PrintFinished
