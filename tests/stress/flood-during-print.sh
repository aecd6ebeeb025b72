#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A flood of status reads over 127.0.0.1 while usbprint-serve sends a job to the virtual printer
# and follows its print to its end: every request is answered 200, and the printer receives the
# job whole.
#   flood-during-print.sh [SECONDS]   how long the flood lasts at most (default 120); it ends
#                                     with the print
# USBPRINT_SERVE, USBPRINT_SEND and VIRTUAL_PRINTER name the binaries, by default those in build/.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
# shellcheck source=serve-stress.sh source-path=SCRIPTDIR
source "$here/serve-stress.sh"

seconds=${1:-120}
setup send
# The print outlasts the upload; the flood lasts until the print's end.
start_serve --states "NotPrintFinished*15,PrintFinished"
job=$work/flood.gcode
make_job 20000000 "$job"
upload "$job" print=true && expect 201

# Kept-alive readers, and readers that open a connection for each request; bounded in time and
# in count.
python3 - "$port" "$key" "$seconds" "$work/trace" >"$work/flood" <<'PY'
import http.client, sys, threading, time

port, key, seconds, trace = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
paths = ["/api/printer", "/api/job", "/api/connection", "/api/files", "/"]
end = time.monotonic() + seconds
counts, failures, lock = [0], [], threading.Lock()
most = 400000

def reader(keep):
    connection = None
    i = 0
    while time.monotonic() < end:
        with lock:
            if counts[0] >= most:
                return
            counts[0] += 1
        path = paths[i % len(paths)]
        i += 1
        try:
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            connection.request("GET", path, headers={"X-Api-Key": key})
            answer = connection.getresponse()
            answer.read()
            if answer.status != 200:
                with lock:
                    failures.append(f"{path}: {answer.status}")
        except (OSError, http.client.HTTPException) as error:
            with lock:
                failures.append(f"{path}: {error!r}")
            connection = None
        if not keep and connection is not None:
            connection.close()
            connection = None

def printed():
    with open(trace, errors="replace") as lines:
        return any(' REPLY "PrintFinished"' in line for line in lines)

threads = [threading.Thread(target=reader, args=(n < 12,)) for n in range(16)]
for t in threads:
    t.start()
while time.monotonic() < end and not printed():
    time.sleep(0.2)
end = time.monotonic()
for t in threads:
    t.join()
print(counts[0], len(failures))
for line in failures[:10]:
    print(line)
PY
read -r requests failed <"$work/flood"
log "$requests requests in ${seconds}s, $failed failed"
[ "$failed" = 0 ] || fail "requests failed during the print: $(tail -n +2 "$work/flood" | tr '\n' ';')"
# However slow the machine, the readers asked again and again while the job went and printed.
[ "$requests" -ge 16 ] || fail "only $requests requests were made"
wait_for 60 "the print to finish" in_trace ' REPLY "PrintFinished"'
stop_serve TERM
check_received job 20000000 flood.gcode
log "PASS: $requests requests during the print, none failed, the job arrived whole"
