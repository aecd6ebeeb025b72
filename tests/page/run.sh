#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One case of the page in Debian's chromium (cases.mjs), for ctest:
#   run.sh CASE     the case; 77 when this machine has no chromium
#   run.sh --list   the case names
# The npm packages (playwright-core without its browser downloads, axe-core) are installed from
# package-lock.json when missing, once for cases started together.
set -euo pipefail
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
if [ "${1:-}" = --list ]; then
    exec node "$here/cases.mjs" --list
fi
chromium=${CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
    echo "no browser at $chromium: skipped" >&2
    exit 77
fi
installed() { [ -f "$here/node_modules/playwright-core/package.json" ] && [ -f "$here/node_modules/axe-core/axe.min.js" ]; }
if ! installed; then
    (
        flock 9
        installed || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$here" --no-audit --no-fund >&2
    ) 9>"${TMPDIR:-/tmp}/usbprint-page-npm.lock"
fi
exec node "$here/cases.mjs" "$@"
