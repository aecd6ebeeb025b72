#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Clients that hang up at random byte offsets of an upload's body, against one usbprint-serve on
# the virtual printer. Afterwards no temporary file is left or held open, the printer was never
# claimed and heard nothing, and the server still answers.
#   hangup-at-random.sh [ROUNDS]   ROUNDS hang-ups (default 4 x $STRESS_ROUNDS, else 20)
# STRESS_SEED (default: the time) seeds the offsets and is logged. USBPRINT_SERVE, USBPRINT_SEND
# and VIRTUAL_PRINTER name the binaries, by default those in build/.
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
# shellcheck source=serve-stress.sh source-path=SCRIPTDIR
source "$here/serve-stress.sh"

rounds=${1:-$((4 * ${STRESS_ROUNDS:-5}))}
seed=${STRESS_SEED:-$(date +%s)}
log "seed $seed, $rounds hang-ups"
RANDOM=$seed
setup send
start_serve
make_job 3000000 "$job"
for ((i = 1; i <= rounds; i++)); do
    # An offset anywhere in the body, the headers' end and the file's last bytes included.
    fraction=$(awk -v r="$RANDOM" 'BEGIN { printf "%.5f", r / 32767 * 0.99999 }')
    python3 "$client" cut "$port" "$key" "$job" "$fraction"
done
# The server notices each hang-up as the connection ends; give the last ones a moment.
let_go() { ! receiving && [ -z "$(named_temporaries)" ]; }
wait_for 10 "the cut uploads to go" let_go
[ -z "$(ls -A "$jobs")" ] || fail "kept: $(ls -A "$jobs")"
api GET /api/version && expect 200
stop_serve TERM
unclaimed
log "PASS: $rounds hang-ups"
