// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/wire/serverVersion.h"

#ifndef USBPRINT_VERSION
// This is used when the build defines no USBPRINT_VERSION.
#define USBPRINT_VERSION "unknown"
#endif

const char *serverVersion::own() {
    return USBPRINT_VERSION;
}
