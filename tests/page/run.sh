#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One case of the page in Debian's chromium (cases.mjs) or, after `firefox`, in Firefox ESR
# (firefox.mjs), for ctest:
#   run.sh [firefox] CASE     the case; 77 when this machine has no such browser
#   run.sh [firefox] --list   the case names
# The npm packages (playwright-core and puppeteer-core without their browser downloads,
# axe-core) are installed from package-lock.json when missing, once for cases started together.
set -euo pipefail
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
suite=cases.mjs
browser=${CHROMIUM:-/usr/bin/chromium}
if [ "${1:-}" = firefox ]; then
    shift
    suite=firefox.mjs
    browser=${FIREFOX:-/usr/bin/firefox-esr}
fi
if [ "${1:-}" = --list ]; then
    exec node "$here/$suite" --list
fi
if [ ! -x "$browser" ]; then
    echo "no browser at $browser: skipped" >&2
    exit 77
fi
installed() {
    [ -f "$here/node_modules/playwright-core/package.json" ] && [ -f "$here/node_modules/axe-core/axe.min.js" ] &&
        [ -f "$here/node_modules/puppeteer-core/package.json" ]
}
if ! installed; then
    (
        flock 9
        installed || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
            npm ci --prefix "$here" --no-audit --no-fund >&2
    ) 9>"${TMPDIR:-/tmp}/usbprint-page-npm.lock"
fi
exec node "$here/$suite" "$@"
