# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Sourced by the stress scripts that drive usbprint-serve: the binaries (USBPRINT_SERVE,
# USBPRINT_SEND and VIRTUAL_PRINTER, by default those in build/) and serve-lib.sh.
stress_dir=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
: "${USBPRINT_SERVE:=$stress_dir/../../build/usbprint-serve}"
: "${USBPRINT_SEND:=$stress_dir/../../build/usbprint-send}"
: "${VIRTUAL_PRINTER:=$stress_dir/../../build/tools/virtual-printer/virtual-printer}"
export USBPRINT_SERVE USBPRINT_SEND VIRTUAL_PRINTER
# shellcheck source=../e2e/serve-lib.sh source-path=SCRIPTDIR
source "$stress_dir/../e2e/serve-lib.sh"
