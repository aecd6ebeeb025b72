// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What this server says it is, wherever it says so: the API, the push channel, the page and the
// network advertisement.
namespace serverVersion {
// The OctoPrint version whose API this host speaks, as clients and the network are told.
constexpr char octoPrint[] = "1.5.0";
// usbprint's own version; "unknown" in a build that does not name one.
const char *own();
} // namespace serverVersion
