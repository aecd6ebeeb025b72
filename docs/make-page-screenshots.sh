#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Screenshots of the browser page for the user's guide: the real usbprint-serve against the
# virtual printer, in Debian's chromium (headless), at phone and desktop sizes in light and dark,
# into docs/screenshots/page-*.png.
#   docs/make-page-screenshots.sh [BUILD-DIR]     BUILD-DIR defaults to build/
# Needs the packages chromium, nodejs and npm, and the tests' npm packages (tests/page).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
export USBPRINT_SERVE=$build/usbprint-serve VIRTUAL_PRINTER=$build/tools/virtual-printer/virtual-printer
for bin in "$USBPRINT_SERVE" "$VIRTUAL_PRINTER"; do
    [ -x "$bin" ] || { echo "$bin is not built" >&2; exit 2; }
done
pages=$here/../tests/page
[ -f "$pages/node_modules/playwright-core/package.json" ] ||
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$pages" --no-audit --no-fund >&2
# The times on the page in a fixed zone, so the shots do not depend on where they are made.
TZ=UTC LC_ALL=C.UTF-8 node "$pages/shots.mjs" "$here/screenshots"
