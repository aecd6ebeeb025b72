// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/networkAdvert.h"

#include <optional>
#include <sys/socket.h>
#include <vector>

// What the local network is told of this host, so that slicers' "Browse" and farm managers'
// scans find it: an OctoPrint-shaped service on the interface the server listens on.
class hostAdvert {
public:
    // From the addresses the server's sockets are bound to (listenSockets); none when they are
    // loopback alone, or on no interface this machine has.
    static std::optional<networkAdvert::Service>
    forListening(const std::vector<sockaddr_storage> &listening, quint16 port,
                 const QString &printer, const QString &hostName);
};
