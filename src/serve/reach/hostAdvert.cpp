// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/reach/hostAdvert.h"

#include "serve/api/hostApi.h"
#include "serve/net/listenSockets.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

// Avahi's numbering of the address families.
constexpr int avahiAnyProtocol = -1;
constexpr int avahiIPv4 = 0;
constexpr int avahiIPv6 = 1;

// DNS-SD limits an instance name to 63 bytes of UTF-8.
QString fitted(QString name) {
    // One character is chopped at a time until the name fits in 63 bytes. When a chop would leave
    // a high surrogate at the end, that surrogate goes too, so no half pair is left.
    while (name.toUtf8().size() > 63) {
        name.chop(1);
        if (!name.isEmpty() && name.at(name.size() - 1).isHighSurrogate()) {
            name.chop(1);
        }
    }
    return name;
}

// Only the address bytes of the given family are compared; the ports and every other field are
// ignored.
bool sameAddress(const sockaddr *address, int family, const void *wanted) {
    if (!address || address->sa_family != family) {
        return false;
    }
    if (family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr, wanted,
                           sizeof(in_addr)) == 0;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, wanted,
                       sizeof(in6_addr)) == 0;
}

} // namespace

std::optional<networkAdvert::Service>
hostAdvert::forListening(const std::vector<sockaddr_storage> &listening, quint16 port,
                         const QString &printer, const QString &hostName) {
    networkAdvert::Service service;
    service.name =
        fitted(printer.isEmpty() ? QStringLiteral("usbprint on %1").arg(hostName)
                                 : QStringLiteral("usbprint %1 on %2").arg(printer, hostName));
    service.type = QStringLiteral("_octoprint._tcp");
    service.port = port;
    service.txt = {QByteArrayLiteral("path=/"),
                   QByteArrayLiteral("version=") + QByteArray(hostApi::serverVersion)};

    bool wildcard = false;
    bool v4 = false;
    bool v6 = false;
    int interfaceIndex = 0;
    ifaddrs *interfaces = nullptr;
    // If the interface list cannot be read, no advert is made.
    if (getifaddrs(&interfaces) != 0) {
        return std::nullopt;
    }
    for (const sockaddr_storage &address : listening) {
        // Avahi leaves loopback out by itself.
        if (listenSockets::isLoopback(address)) {
            continue;
        }
        const void *wanted = nullptr;
        if (address.ss_family == AF_INET) {
            const in_addr &a = reinterpret_cast<const sockaddr_in &>(address).sin_addr;
            wildcard = wildcard || a.s_addr == htonl(INADDR_ANY);
            v4 = true;
            wanted = &a;
        } else {
            const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
            // The IPv6 wildcard takes IPv4 as well.
            const bool any = IN6_IS_ADDR_UNSPECIFIED(&a);
            wildcard = wildcard || any;
            v4 = v4 || any;
            v6 = true;
            wanted = &a;
        }
        // The search stops at the first non-loopback interface that holds a bound address, and
        // that interface's index stands for the whole advert. A name that if_nametoindex cannot
        // map gives 0, so the search goes on.
        for (const ifaddrs *entry = interfaces; entry && interfaceIndex == 0;
             entry = entry->ifa_next) {
            if (sameAddress(entry->ifa_addr, address.ss_family, wanted) &&
                !(entry->ifa_flags & IFF_LOOPBACK)) {
                interfaceIndex = int(if_nametoindex(entry->ifa_name));
            }
        }
    }
    freeifaddrs(interfaces);
    if (!wildcard && interfaceIndex <= 0) {
        return std::nullopt;
    }
    // A wildcard address gives -1, which advertises on every interface. Listening on both IPv4 and
    // IPv6 gives the any-protocol value.
    service.interfaceIndex = wildcard ? -1 : interfaceIndex;
    service.protocol = v4 && v6 ? avahiAnyProtocol : v4 ? avahiIPv4 : avahiIPv6;
    return service;
}
