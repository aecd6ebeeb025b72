// SPDX-License-Identifier: GPL-3.0-or-later
#include "socketAddresses.h"

#include <QStringList>

#include <cstring>
#include <netdb.h>

// Each space-separated piece is parsed as a numeric host only, with no name lookup. A piece that
// fails to parse is skipped, so the result can be shorter than the text. Only the first address
// found is kept.
std::vector<sockaddr_storage> socketAddresses(const QString &spaced) {
    std::vector<sockaddr_storage> result;
    for (const QString &text : spaced.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo *found = nullptr;
        if (getaddrinfo(text.toLatin1().constData(), nullptr, &hints, &found) == 0) {
            // The storage is zeroed and only ai_addrlen bytes are copied in, so the bytes past the
            // address stay zero.
            sockaddr_storage one{};
            std::memcpy(&one, found->ai_addr, found->ai_addrlen);
            result.push_back(one);
            freeaddrinfo(found);
        }
    }
    return result;
}
