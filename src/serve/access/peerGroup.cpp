// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/peerGroup.h"

#include <arpa/inet.h>
#include <cstring>

QString peerGroup::of(const QString &address) {
    const QByteArray text = address.toLatin1();
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.constData(), &v6) != 1) {
        return address;
    }
    char shown[INET6_ADDRSTRLEN] = "";
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        return inet_ntop(AF_INET, &v6.s6_addr[12], shown, sizeof shown) ? QString::fromLatin1(shown)
                                                                        : address;
    }
    // Zeroes the interface half. For example, "2001:db8:1:2:a:b:c:d" becomes "2001:db8:1:2::/64".
    std::memset(&v6.s6_addr[8], 0, 8);
    return inet_ntop(AF_INET6, &v6, shown, sizeof shown)
               ? QString::fromLatin1(shown) + QLatin1String("/64")
               : address;
}
