#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Private D-Bus session and system buses, with python3-dbusmock services on request, for tests
# that must never reach the machine's own buses.
#
#   private-buses.sh [OPTIONS] -- COMMAND [ARG...]
#       Starts both buses (and the services asked for), runs COMMAND with DBUS_SESSION_BUS_ADDRESS,
#       DBUS_SYSTEM_BUS_ADDRESS and PRIVATE_BUSES_DIR set, stops everything it started (also on
#       failure or a signal) and exits with COMMAND's status. COMMAND keeps this script's stdin.
#     --notifications         dbusmock's notification_daemon on the session bus
#     --action-notifications  the same with the "actions" capability: it shows buttons
#     --silent-notifications  a service that owns org.freedesktop.Notifications and never answers
#     --logind                dbusmock's logind on the system bus
#     --avahi                 a stand-in for Avahi's Server and EntryGroup on the system bus: it
#                             keeps what is committed, refuses a name already in use
#                             (CollisionError) and one over 63 bytes, and drops a client's groups
#                             when the client leaves the bus, as avahi-daemon does
#     --env-file FILE         once all is ready and COMMAND started, write the three variables
#                             to FILE as NAME=VALUE
#                             lines (a shell can source it); for callers that run e.g. `cat` as
#                             COMMAND and stop the buses by closing its stdin
#   KEEP_PRIVATE_BUSES=1 keeps the folder with the logs.
#
# Inside COMMAND (they read PRIVATE_BUSES_DIR and the bus addresses):
#   private-buses.sh notify-calls      the Notify calls so far, one a line, as dbusmock logs them:
#                                      Notify "APP" REPLACES_ID "ICON" "SUMMARY" "BODY" [ACTIONS] {HINTS} TIMEOUT
#   private-buses.sh press-action ID KEY  the --action-notifications service says that the user
#                                      pressed the button KEY on notification ID (ActionInvoked)
#   private-buses.sh inhibitors        logind's ListInhibitors, one a line: WHAT<TAB>WHO<TAB>WHY<TAB>MODE
#   private-buses.sh launcher-updates  the com.canonical.Unity.LauncherEntry Update signals seen so
#                                      far, one a line: URI KEY=VALUE...  (e.g. progress=0.42)
#   private-buses.sh avahi-services    what --avahi publishes now, one a line:
#                                      NAME<TAB>TYPE<TAB>PORT<TAB>INTERFACE<TAB>PROTOCOL<TAB>TXT...
#   private-buses.sh avahi-stand-in    runs the --avahi stand-in in the foreground, for a test
#                                      that starts and stops Avahi itself
#   private-buses.sh count-calls session|system MEMBER
#                                      how many method calls named MEMBER the bus has carried
# dbus-monitor's view of each bus is in $PRIVATE_BUSES_DIR/session-monitor.log and system-monitor.log.
#
# Example: a case of the program's end-to-end tests, then what the services were asked.
#   tests/desktop/private-buses.sh --notifications --logind -- bash -c '
#       bash tests/e2e/e2e.sh happy_path &&
#       tests/desktop/private-buses.sh notify-calls | grep -qF "\"category\": \"transfer.complete\"" &&
#       [ "$(tests/desktop/private-buses.sh count-calls system Inhibit)" -eq 1 ] &&
#       [ -z "$(tests/desktop/private-buses.sh inhibitors)" ]'
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
py=/usr/bin/python3 # Debian's, where python3-dbusmock lives

die() {
    printf 'private-buses: %s\n' "$*" >&2
    exit 1
}

need_dir() {
    [ -n "${PRIVATE_BUSES_DIR:-}" ] || die "$1: run it inside COMMAND (PRIVATE_BUSES_DIR unset)"
}

notify_calls() {
    need_dir notify-calls
    [ -f "$PRIVATE_BUSES_DIR/notifications.log" ] || die "no --notifications service"
    # Drop dbusmock's time stamps.
    sed -n 's/^[0-9.]* \(Notify .*\)$/\1/p' "$PRIVATE_BUSES_DIR/notifications.log"
}

press_action() {
    need_dir press-action
    [ $# -eq 2 ] || die "press-action ID KEY"
    "$py" - "$@" <<'EOF'
import os, sys
import dbus
bus = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'])
mock = bus.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')
mock.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us',
                [dbus.UInt32(int(sys.argv[1])), sys.argv[2]], dbus_interface='org.freedesktop.DBus.Mock')
EOF
}

inhibitors() {
    need_dir inhibitors
    "$py" - <<'EOF'
import os
import dbus
bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
manager = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
for what, who, why, mode, _uid, _pid in manager.ListInhibitors(
        dbus_interface='org.freedesktop.login1.Manager'):
    print(f'{what}\t{who}\t{why}\t{mode}')
EOF
}

# dbus-monitor prints a message over several lines; one line per Update signal here.
launcher_updates() {
    need_dir launcher-updates
    awk '
        function flush() { if (line != "") print line; line = "" }
        /^(signal|method|error)/ {
            flush()
            if ($0 ~ /interface=com\.canonical\.Unity\.LauncherEntry; member=Update$/) { on = 1 }
            else { on = 0 }
            key = ""
            next
        }
        !on { next }
        /^   string "/ && line == "" { s = $0; sub(/^   string "/, "", s); sub(/"$/, "", s); line = s; next }
        /^         string "/ { key = $0; sub(/^ *string "/, "", key); sub(/"$/, "", key); next }
        /^         variant/ && key != "" {
            v = $0; sub(/^ *variant *[a-z0-9]+ /, "", v); line = line " " key "=" v; key = ""
        }
        END { flush() }' "$PRIVATE_BUSES_DIR/session-monitor.log"
}

count_calls() {
    need_dir count-calls
    [ $# -eq 2 ] && [[ $1 == session || $1 == system ]] || die "count-calls session|system MEMBER"
    grep -c "^method call .*; member=$2\$" "$PRIVATE_BUSES_DIR/$1-monitor.log" || true
}

# Avahi's D-Bus API as far as a publisher uses it; what is committed goes to $1, rewritten whole.
avahi_stand_in() {
    # exec: a signal to the caller reaches Python itself
    exec "$py" -c '
import os, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
listing = sys.argv[1]
GROUP = "org.freedesktop.Avahi.EntryGroup"
groups = {}  # path: Group

class CollisionError(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Avahi.CollisionError"

class InvalidServiceNameError(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Avahi.InvalidServiceNameError"

def write_listing():
    rows = [s for g in groups.values() if g.committed for s in g.services]
    with open(listing + ".tmp", "w") as out:
        for s in rows:
            out.write("\t".join(str(v) for v in s) + "\n")
    os.replace(listing + ".tmp", listing)

class Group(dbus.service.Object):
    def __init__(self, path, owner):
        super().__init__(bus, path)
        self.path, self.owner, self.services, self.committed = path, owner, [], False

    @dbus.service.method(GROUP, in_signature="iiussssqaay", out_signature="")
    def AddService(self, interface, protocol, flags, name, kind, domain, host, port, txt):
        if len(name.encode()) > 63:
            raise InvalidServiceNameError("Invalid service name")
        if any(s[0] == name and s[1] == kind for g in groups.values() for s in g.services):
            raise CollisionError("Local name collision")
        self.services.append([str(name), str(kind), int(port), int(interface), int(protocol)] +
                             [bytes(t).decode() for t in txt])

    @dbus.service.method(GROUP, in_signature="", out_signature="")
    def Commit(self):
        self.committed = True
        write_listing()
        GLib.idle_add(lambda: self.StateChanged(2, "") and False)

    @dbus.service.method(GROUP, in_signature="", out_signature="")
    def Reset(self):
        self.services, self.committed = [], False
        write_listing()

    @dbus.service.method(GROUP, in_signature="", out_signature="")
    def Free(self):
        self.drop()

    @dbus.service.signal(GROUP, signature="is")
    def StateChanged(self, state, error):
        pass

    def drop(self):
        groups.pop(self.path, None)
        self.remove_from_connection()
        write_listing()

class Server(dbus.service.Object):
    made = 0

    @dbus.service.method("org.freedesktop.Avahi.Server", in_signature="", out_signature="o",
                         sender_keyword="sender")
    def EntryGroupNew(self, sender):
        Server.made += 1
        path = "/Client1/EntryGroup%d" % Server.made
        groups[path] = Group(path, sender)
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.Avahi.Server", in_signature="s", out_signature="s")
    def GetAlternativeServiceName(self, name):
        base, _, number = name.rpartition(" #")
        return "%s #%d" % (base, int(number) + 1) if base and number.isdigit() else name + " #2"

def owner_changed(name, old, new):
    if not new:
        for g in [g for g in groups.values() if g.owner == name]:
            g.drop()

bus.add_signal_receiver(owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")
write_listing()
name = dbus.service.BusName("org.freedesktop.Avahi", bus)
Server(bus, "/")
GLib.MainLoop().run()
' "$1"
}

avahi_services() {
    need_dir avahi-services
    [ -f "$PRIVATE_BUSES_DIR/avahi.services" ] || die "no --avahi service"
    cat "$PRIVATE_BUSES_DIR/avahi.services"
}

case "${1:-}" in
count-calls)
    shift
    count_calls "$@"
    exit
    ;;
notify-calls) notify_calls; exit ;;
press-action)
    shift
    press_action "$@"
    exit
    ;;
inhibitors) inhibitors; exit ;;
launcher-updates) launcher_updates; exit ;;
avahi-services) avahi_services; exit ;;
avahi-stand-in)
    need_dir avahi-stand-in
    avahi_stand_in "$PRIVATE_BUSES_DIR/avahi.services"
    ;;
esac

want_notifications=
want_logind=
want_avahi=
env_file=
while [ $# -gt 0 ]; do
    case $1 in
    --notifications) want_notifications=mock ;;
    --action-notifications) want_notifications=actions ;;
    --silent-notifications) want_notifications=silent ;;
    --logind) want_logind=1 ;;
    --avahi) want_avahi=1 ;;
    --env-file)
        [ $# -ge 2 ] || die "--env-file needs a path"
        env_file=$2
        shift
        ;;
    --)
        shift
        break
        ;;
    *) die "unknown option $1 (see the top of $self)" ;;
    esac
    shift
done
[ $# -gt 0 ] || die "no COMMAND (see the top of $self)"

dir=
pids=()
cmd_pid=
launching=

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    # A signal that came as the command started finds its pid only in $!.
    [ -n "$cmd_pid" ] || [ -z "$launching" ] || cmd_pid=$!
    if [ -n "$cmd_pid" ] && kill -0 "$cmd_pid" 2>/dev/null; then
        kill -TERM "$cmd_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$cmd_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$cmd_pid" 2>/dev/null || true
    fi
    # Services first, then the buses they are on.
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
    done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        wait "${pids[i]}" 2>/dev/null || true
    done
    if [ -n "$dir" ]; then
        if [ "${KEEP_PRIVATE_BUSES:-}" = 1 ]; then
            printf 'private-buses: kept %s\n' "$dir" >&2
        else
            rm -rf "$dir"
        fi
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Poll until a command succeeds, for at most $1 seconds (generous: the machine may be loaded).
wait_for() {
    local limit=$1 what=$2
    shift 2
    local tries=$((limit * 20))
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || die "timed out after ${limit}s waiting for $what"
        sleep 0.05
    done
}

alive() { kill -0 "$1" 2>/dev/null; }

# start_bus NAME TYPE: a dbus-daemon that activates nothing and allows everything; sets $address.
start_bus() {
    local name=$1 type=$2
    cat >"$dir/$name.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$type</type>
  <listen>unix:path=$dir/$name.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    dbus-daemon --config-file="$dir/$name.conf" --nofork --nosyslog --print-address=3 \
        3>"$dir/$name.address" >"$dir/$name-daemon.log" 2>&1 &
    pids+=($!)
    wait_for 30 "the $name bus" test -s "$dir/$name.address"
    address=$(head -n 1 "$dir/$name.address")
}

has_owner() {
    dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$2" 2>/dev/null | grep -q 'boolean true'
}

# start_service BUS-ADDRESS NAME LOG COMMAND...: COMMAND must come to own NAME on the bus.
start_service() {
    local bus=$1 name=$2 log=$3
    shift 3
    "$@" >"$log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_for 30 "$name" service_up "$pid" "$bus" "$name" "$log"
}

service_up() {
    alive "$1" || die "the service for $3 exited: $(tail -n 5 "$4")"
    has_owner "$2" "$3"
}

silent_notifications() {
    "$py" -c '
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
held = []  # the calls are answered never

class Silent(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u", async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        held.append((reply, error))
        print("Notify", summary, flush=True)

name = dbus.service.BusName("org.freedesktop.Notifications", bus)
Silent(bus, "/org/freedesktop/Notifications")
GLib.MainLoop().run()
' "$dir" # names the folder, as the other processes do
}

dir=$(mktemp -d /tmp/private-buses.XXXXXX)
unset DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE
start_bus session session
export DBUS_SESSION_BUS_ADDRESS=$address
start_bus system system
export DBUS_SYSTEM_BUS_ADDRESS=$address
export PRIVATE_BUSES_DIR=$dir

for bus in session system; do
    address_var=DBUS_${bus^^}_BUS_ADDRESS
    dbus-monitor --address "${!address_var}" >"$dir/$bus-monitor.log" 2>&1 &
    pids+=($!)
    # It prints the loss of its own name once it monitors.
    wait_for 30 "dbus-monitor" grep -q NameLost "$dir/$bus-monitor.log"
done

case $want_notifications in
mock)
    start_service "$DBUS_SESSION_BUS_ADDRESS" org.freedesktop.Notifications "$dir/notifications.out" \
        "$py" -m dbusmock --session --template notification_daemon -l "$dir/notifications.log"
    ;;
actions)
    start_service "$DBUS_SESSION_BUS_ADDRESS" org.freedesktop.Notifications "$dir/notifications.out" \
        "$py" -m dbusmock --session --template notification_daemon -l "$dir/notifications.log" \
        -p '{"capabilities": "actions body"}'
    ;;
silent)
    start_service "$DBUS_SESSION_BUS_ADDRESS" org.freedesktop.Notifications "$dir/notifications.out" \
        silent_notifications
    ;;
esac
if [ -n "$want_logind" ]; then
    start_service "$DBUS_SYSTEM_BUS_ADDRESS" org.freedesktop.login1 "$dir/logind.out" \
        "$py" -m dbusmock --system --template logind -l "$dir/logind.log"
fi

if [ -n "$want_avahi" ]; then
    start_service "$DBUS_SYSTEM_BUS_ADDRESS" org.freedesktop.Avahi "$dir/avahi.out" \
        avahi_stand_in "$dir/avahi.services"
fi

# In the background, so a signal to this script is handled at once; stdin passed on explicitly.
launching=1
"$@" <&0 &
cmd_pid=$!

if [ -n "$env_file" ]; then
    printf 'DBUS_SESSION_BUS_ADDRESS=%s\nDBUS_SYSTEM_BUS_ADDRESS=%s\nPRIVATE_BUSES_DIR=%s\n' \
        "$DBUS_SESSION_BUS_ADDRESS" "$DBUS_SYSTEM_BUS_ADDRESS" "$dir" >"$env_file.tmp"
    mv "$env_file.tmp" "$env_file"
fi
rc=0
wait "$cmd_pid" || rc=$?
cmd_pid=
exit "$rc"
