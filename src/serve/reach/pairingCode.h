// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/socket.h>
#include <vector>

// What `usbprint-serve --pair` prints: the page's addresses with the key in the fragment, which
// browsers never send, and the first of them as a QR code for a phone's camera.
class pairingCode {
public:
    // http://ADDRESS:PORT/#key=KEY for every address that a server listening at listening
    // answers on: those beyond loopback first, then hostName's .local name when any is, then
    // the loopback ones. IPv6 link-local addresses are left out: browsers take no zone in a URL.
    static QStringList urls(const std::vector<sockaddr_storage> &listening, const QString &hostName,
                            const QByteArray &key);

    // How the code's modules are drawn.
    enum class ink {
        // Black on white in colours of their own, whatever the terminal's theme.
        coloured,
        // No colour: the light modules are the blocks, as they read on a light-on-dark terminal.
        plain,
    };
    // text as a QR code with its quiet zone, two rows of modules a line in Unicode half blocks;
    // empty when it is too long for one.
    static QString qrText(const QByteArray &text, ink how);
};
