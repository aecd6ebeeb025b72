# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the print host's bench scripts: a scratch home and a free port for one server.
# Sets work (removed on exit, once server_pid, when set, is killed), port and host_env, the
# server's environment: that home, and no bus.
work=$(mktemp -d)
server_pid=
trap 'kill "$server_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
host_env=(HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent)

# wait_listening: until the server's log ($work/log) says it listens; then sets key.
wait_listening() {
    for _ in $(seq 300); do grep -q 'listening on' "$work/log" && break; sleep 0.1; done
    key=$(cat "$work/home/.config/usbprint/api-key")
}
