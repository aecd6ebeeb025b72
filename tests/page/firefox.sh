#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One case of the page in Firefox ESR (firefox.mjs) for ctest, through run.sh:
#   firefox.sh CASE     the case; 77 when this machine has no firefox-esr
#   firefox.sh --list   the case names
exec bash "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/run.sh" firefox "$@"
