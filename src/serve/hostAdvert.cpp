// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/hostAdvert.h"

#include "serve/hostApi.h"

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
    // Chops one UTF-16 unit at a time until the UTF-8 form fits. If a chop leaves a high surrogate
    // at the end, that unit goes too, so a character outside the BMP is never split. For example,
    // 70 ASCII characters lose 7.
    while (name.toUtf8().size() > 63) {
        name.chop(1);
        if (!name.isEmpty() && name.at(name.size() - 1).isHighSurrogate()) {
            name.chop(1);
        }
    }
    return name;
}

// Compares only the address bytes of the given family. A null address, or an address of another
// family, is no match.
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

// listen is tried as IPv4, then as IPv6, and otherwise taken as an interface name. The wildcards
// return at once with no interface index. Otherwise the first matching interface entry decides,
// and it gives none when that entry is loopback or its name has no index.
std::optional<networkAdvert::Service> hostAdvert::forListening(const QString &listen, quint16 port,
                                                               const QString &printer,
                                                               const QString &hostName) {
    networkAdvert::Service service;
    service.name =
        fitted(printer.isEmpty() ? QStringLiteral("usbprint on %1").arg(hostName)
                                 : QStringLiteral("usbprint %1 on %2").arg(printer, hostName));
    service.type = QStringLiteral("_octoprint._tcp");
    service.port = port;
    service.txt = {QByteArrayLiteral("path=/"),
                   QByteArrayLiteral("version=") + QByteArray(hostApi::serverVersion)};

    const QByteArray text = listen.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    int family = AF_UNSPEC; // an interface's name
    const void *address = nullptr;
    if (inet_pton(AF_INET, text.constData(), &v4) == 1) {
        family = AF_INET;
        address = &v4;
        service.protocol = avahiIPv4;
        if (v4.s_addr == htonl(INADDR_ANY)) {
            return service; // Avahi leaves loopback out by itself
        }
    } else if (inet_pton(AF_INET6, text.constData(), &v6) == 1) {
        family = AF_INET6;
        address = &v6;
        service.protocol = avahiIPv6;
        if (IN6_IS_ADDR_UNSPECIFIED(&v6)) {
            service.protocol = avahiAnyProtocol; // the IPv6 wildcard takes IPv4 as well
            return service;
        }
    } else {
        service.protocol = avahiAnyProtocol;
    }

    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return std::nullopt;
    }
    std::optional<networkAdvert::Service> result;
    // The loop stops at the first matching entry even when that entry is refused, so result then
    // stays empty.
    for (const ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
        const bool match = family == AF_UNSPEC ? text == entry->ifa_name
                                               : sameAddress(entry->ifa_addr, family, address);
        if (!match) {
            continue;
        }
        const unsigned index = if_nametoindex(entry->ifa_name);
        // if_nametoindex gives 0 for a name it does not know.
        if (!(entry->ifa_flags & IFF_LOOPBACK) && index > 0) {
            service.interfaceIndex = int(index);
            result = service;
        }
        break;
    }
    freeifaddrs(interfaces);
    return result;
}
