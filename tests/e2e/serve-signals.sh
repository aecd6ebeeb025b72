#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# End-to-end, usbprint-serve on the virtual printer over 127.0.0.1, as a slicer drives it:
# the stop signals: during the receive, the upload to the printer or the print.
#   serve-signals.sh CASE      run one case (the table in run_case)
#   serve-signals.sh --list    print the case names
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries. KEEP_E2E=1 keeps the work
# folder. The helpers are serve-lib.sh's.
set -euo pipefail
# shellcheck source=serve-lib.sh source-path=SCRIPTDIR
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/serve-lib.sh"

# signal_case SIGNAL PHASE: during the receive, the upload to the printer or the print, the
# server stops, the printer is closed once, no temporary file is left, and it exits 0.
signal_case() {
    local sig=$1 phase=$2
    case $phase in
    receive) start_serve ;;
    upload) start_serve --urb-delay 20 --states NotPrintFinished ;;
    print) start_serve --states NotPrintFinished ;;
    esac
    make_job $((4 * CHUNK)) "$job"
    local mark
    if [ "$phase" = receive ]; then
        python3 "$client" stall "$port" "$key" "$job" 30 >/dev/null &
        wait_for 30 "the file being received" receiving
    else
        upload "$job" print=true && expect 201
        if [ "$phase" = upload ]; then
            wait_for 30 "the upload" in_trace ' DATA '
        else
            wait_for 30 "the print" in_trace ' REPLY "NotPrintFinished"'
        fi
    fi
    # What follows the stop is measured from when the server took the signal, not from the kill.
    mark=$(python3 "$lib_dir/stop-seen.py" "$(pid_under "$app_pid")" "$sig" "$work/trace") ||
        fail "the stop"
    wait_exit 60 0
    no_temporary
    case $phase in
    receive) unclaimed ;;
    upload) check_stop "$mark" && check_received chunks $((4 * CHUNK)) ;;
    print) check_stop "$mark" && check_received job $((4 * CHUNK)) ;;
    esac
    check_protocol
}

# shellcheck disable=SC2317 # called through the table below
run_case() {
    local n=$1
    case $n in
    # Signals:         SIGNAL PHASE
    sigterm_receive)   signal_case TERM receive ;;
    sigint_upload)     signal_case INT upload ;;
    sigterm_upload)    signal_case TERM upload ;;
    sighup_print)      signal_case HUP print ;;
    sigint_print)      signal_case INT print ;;
    *)
        log "unknown case $n"
        exit 2
        ;;
    esac
}

main send "$@"
