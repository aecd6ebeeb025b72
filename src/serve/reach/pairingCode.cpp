// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/reach/pairingCode.h"

#include "serve/net/listenSockets.h"

#include <QUrl>

#include <netinet/in.h>
#include <qrencode.h>

namespace {

constexpr int quietZone = 4;

bool linkLocal(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 &&
           IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
}

} // namespace

QStringList pairingCode::urls(const std::vector<sockaddr_storage> &listening,
                              const QString &hostName, const QByteArray &key) {
    const QString fragment = QStringLiteral("#key=") + QString::fromLatin1(key);
    QStringList beyond;
    QStringList loopback;
    for (const sockaddr_storage &socket : listening) {
        for (const sockaddr_storage &address : listenSockets::reachable(socket)) {
            QStringList &list = listenSockets::isLoopback(address) ? loopback : beyond;
            const QString url = listenSockets::url(address) + fragment;
            if (!linkLocal(address) && !list.contains(url)) {
                list.append(url);
            }
        }
    }
    // Avahi answers for the host name's first label.
    const QString label = hostName.section(QLatin1Char('.'), 0, 0);
    if (!listening.empty() && !listenSockets::loopbackOnly(listening) && !label.isEmpty() &&
        label.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) {
        QUrl url(listenSockets::url(listening.front()));
        url.setHost(label + QStringLiteral(".local"));
        if (url.isValid()) {
            beyond.append(url.toString() + fragment);
        }
    }
    return beyond + loopback;
}

QString pairingCode::qrText(const QByteArray &text, ink how) {
    QRcode *code = QRcode_encodeString(text.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
        return {};
    }
    const int width = code->width;
    const int size = width + 2 * quietZone;
    // Out of the code is the quiet zone, light; so is the half row under an odd last row.
    const auto dark = [code, width](int x, int y) {
        x -= quietZone;
        y -= quietZone;
        return x >= 0 && y >= 0 && x < width && y < width && (code->data[y * width + x] & 1);
    };
    // Indexed by top + 2 * bottom, each 1 where that half is drawn.
    static const QChar halves[] = {QChar(0x20), QChar(0x2580), QChar(0x2584), QChar(0x2588)};
    const bool coloured = how == ink::coloured;
    QString result;
    for (int y = 0; y < size; y += 2) {
        if (coloured) {
            // Black on white from the 256-colour cube, which themes leave as it is.
            result += QStringLiteral("\x1b[38;5;16;48;5;231m");
        }
        for (int x = 0; x < size; ++x) {
            // Coloured, the blocks are the dark modules; plain, the light ones.
            const int top = dark(x, y) == coloured;
            const int bottom = dark(x, y + 1) == coloured;
            result += halves[top + 2 * bottom];
        }
        // The colours end before the line does, so that a scrolled line keeps none of them.
        result += coloured ? QStringLiteral("\x1b[0m\n") : QStringLiteral("\n");
    }
    QRcode_free(code);
    return result;
}
