// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/networkAdvert.h"

#include <optional>

// What the local network is told of this host, so that slicers' "Browse" and farm managers'
// scans find it: an OctoPrint-shaped service on the interface the server listens on.
class hostAdvert {
public:
    // None when the server listens on loopback alone, or on an address or interface this
    // machine does not have.
    static std::optional<networkAdvert::Service> forListening(const QString &listen, quint16 port,
                                                              const QString &printer,
                                                              const QString &hostName);
};
