#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# private-buses.sh as a shell test uses it: what its queries report, the command's exit status
# passed on, and nothing of it left running or on disk, after a normal end or a TERM.
#   check-private-buses.sh CASE     run one case: calls, silent, term
set -euo pipefail

harness=$(cd "$(dirname "$0")" && pwd)/private-buses.sh
py=/usr/bin/python3
scratch=$(mktemp -d /tmp/check-private-buses.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# Processes whose command line names the harness's folder.
left_over() {
    local dir=$1 p
    for p in /proc/[0-9]*; do
        { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF -- "$dir" && echo "${p#/proc/}"
    done
    true
}

check_gone() {
    local dir=$1
    [ -n "$dir" ] || fail "the command never learnt PRIVATE_BUSES_DIR"
    [ ! -e "$dir" ] || fail "$dir is still there"
    local left
    left=$(left_over "$dir")
    [ -z "$left" ] || fail "still running: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
}

# As the program would: a bubble, an inhibitor held while the queries run, a launcher update.
case_calls() {
    local rc=0
    "$harness" --notifications --logind -- bash -c '
        echo "$PRIVATE_BUSES_DIR" >"$1/dir"
        '"$py"' - "$1" "$0" <<"EOF"
import os, subprocess, sys
import dbus
out, harness = sys.argv[1], sys.argv[2]
session = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
system = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
notifications = session.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
notifications.Notify("USB接続印刷", dbus.UInt32(0), "usbprint", "Done", "temp.gcode", [],
                     {"urgency": dbus.Byte(2)}, -1, dbus_interface="org.freedesktop.Notifications")
logind = system.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
lock = logind.Inhibit("sleep", "usbprint", "Sending", "block",
                      dbus_interface="org.freedesktop.login1.Manager")
signal = dbus.lowlevel.SignalMessage("/usbprint", "com.canonical.Unity.LauncherEntry", "Update")
signal.append("application://usbprint.desktop", {"progress": 0.25, "progress-visible": True},
              signature="sa{sv}")
session.send_message(signal)
session.flush()
# A round trip after the signal, so the monitor has it.
session.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId(
    dbus_interface="org.freedesktop.DBus")
for query in (["notify-calls"], ["inhibitors"], ["launcher-updates"],
              ["count-calls", "system", "Inhibit"]):
    with open(os.path.join(out, query[0]), "w") as f:
        subprocess.run([harness] + query, stdout=f, check=True)
EOF
        exit 7' "$harness" "$scratch" || rc=$?
    [ "$rc" -eq 7 ] || fail "exit status $rc, want the command's 7"
    local want
    want='Notify "USB接続印刷" 0 "usbprint" "Done" "temp.gcode" [] {"urgency": 2} -1'
    [ "$(cat "$scratch/notify-calls")" = "$want" ] || fail "notify-calls: $(cat "$scratch/notify-calls")"
    want=$'sleep\tusbprint\tSending\tblock'
    [ "$(cat "$scratch/inhibitors")" = "$want" ] || fail "inhibitors: $(cat "$scratch/inhibitors")"
    want='application://usbprint.desktop progress=0.25 progress-visible=true'
    [ "$(cat "$scratch/launcher-updates")" = "$want" ] ||
        fail "launcher-updates: $(cat "$scratch/launcher-updates")"
    [ "$(cat "$scratch/count-calls")" = 1 ] || fail "count-calls: $(cat "$scratch/count-calls")"
    check_gone "$(cat "$scratch/dir")"
}

# The call reaches the service and is never answered.
case_silent() {
    "$harness" --silent-notifications -- "$py" -c '
import os, dbus
session = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
notifications = session.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
try:
    notifications.Notify("a", dbus.UInt32(0), "", "s", "b", [], {}, -1,
                         dbus_interface="org.freedesktop.Notifications", timeout=2)
except dbus.DBusException as e:
    print(e.get_dbus_name())
print(os.environ["PRIVATE_BUSES_DIR"])
' >"$scratch/out" || fail "the command failed"
    [ "$(head -n 1 "$scratch/out")" = org.freedesktop.DBus.Error.NoReply ] ||
        fail "the silent service answered: $(cat "$scratch/out")"
    check_gone "$(tail -n 1 "$scratch/out")"
}

# A TERM to the harness ends the command and everything else.
case_term() {
    "$harness" --notifications --logind --env-file "$scratch/env" -- \
        bash -c 'echo $$ >"$0/command.pid"; exec sleep 600' "$scratch" &
    local pid=$! i
    for i in $(seq 600); do
        [ -s "$scratch/env" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the harness ended early"
        sleep 0.1
    done
    [ -s "$scratch/env" ] || fail "no env file"
    local dir
    dir=$(sed -n 's/^PRIVATE_BUSES_DIR=//p' "$scratch/env")
    kill -TERM "$pid"
    local rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 143 ] || fail "exit status $rc after TERM"
    check_gone "$dir"
    # Ended before it wrote its pid, or since: gone either way. One left would hold ctest's output
    # open until the case's timeout, so it goes before the case fails.
    local command
    command=$(cat "$scratch/command.pid" 2>/dev/null) || return 0
    if kill -0 "$command" 2>/dev/null; then
        kill -KILL "$command"
        fail "the command is still running"
    fi
}

case ${1:-} in
calls | silent | term) "case_$1" ;;
*)
    sed -n '3,5p' "$0"
    exit 2
    ;;
esac
printf 'PASS: %s\n' "$1"
